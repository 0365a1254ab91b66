// Detection of the media-library device: offered only below SDK 20, when the phone is not excluded
// and both libraries load with every class set; the probe's capture rate and the layout probe.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "audio/devices/media_library_bindings.h"
#include "media_library_test_support.h"
#include "opensles_test_support.h"

namespace kiv_test {
namespace {

using std::chrono::milliseconds;

TEST_F(MediaLibraryTest, OffersOneCardWithTheRowsDelayAndSwitchesVoipAroundTheProbe) {
  media_row().delay_ms = 130;
  detect();
  ASSERT_EQ(manager_->devices.size(), 1u);
  SoundDevice* d = card();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->latency_ms, 130);
  EXPECT_EQ(d->capabilities, kSoundDeviceCapture | kSoundDevicePlayback);
  const MediaStandinStats s = standin().stats();
  EXPECT_EQ(s.voip_on, 1);
  EXPECT_EQ(s.voip_off, 1);
  EXPECT_STREQ(s.last_parameters, "voip=off");
}

TEST_F(MediaLibraryTest, ARowWithTheBuiltInEchoCancellerFlagMarksTheCapability) {
  media_row().flags = kMediaFlagBuiltinEchoCanceller;
  detect();
  ASSERT_NE(card(), nullptr);
  EXPECT_TRUE(card()->capabilities & kSoundDeviceBuiltinEchoCanceller);
}

TEST_F(MediaLibraryTest, AnExcludedPhoneGetsNoCardAndTheLibraryIsNotAsked) {
  media_row().flags = kMediaFlagNoMediaLibrary;
  detect();
  EXPECT_TRUE(manager_->devices.empty());
  EXPECT_EQ(standin().stats().voip_on, 0);
}

struct ProbeCase {
  const char* name;
  int output_rate;
  int recommended_rate;
  std::vector<int> accepted;  // empty: all
  int capture_rate;
  int native_rate;
};

class MediaLibraryProbe : public MediaLibraryTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(MediaLibraryProbe, TheCaptureRateIsTheFirstAcceptedNotAboveTheRateToTry) {
  const ProbeCase& c = GetParam();
  standin().set_output(c.output_rate, c.output_rate / 50, 60);
  standin().set_record_rates(c.accepted.data(), static_cast<int>(c.accepted.size()));
  media_row().recommended_rate = c.recommended_rate;
  detect();
  ASSERT_NE(card(), nullptr);
  // The filters carry the card's rates.
  Filter* reader = sound_device_create_reader(card());
  Filter* writer = sound_device_create_writer(card());
  int rate = 0;
  ASSERT_EQ(filter_call_method(reader, kMethodGetSampleRate, &rate), 0);
  EXPECT_EQ(rate, c.capture_rate);
  ASSERT_EQ(filter_call_method(writer, kMethodGetSampleRate, &rate), 0);
  EXPECT_EQ(rate, c.native_rate);
  // Neither rate can be changed from outside.
  int other = 8000;
  EXPECT_EQ(filter_call_method(reader, kMethodSetSampleRate, &other), -1);
  EXPECT_EQ(filter_call_method(writer, kMethodSetSampleRate, &other), -1);
  filter_destroy(reader);
  filter_destroy(writer);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, MediaLibraryProbe,
    ::testing::Values(ProbeCase{"OutputRate", 48000, 0, {}, 48000, 48000},
                      ProbeCase{"OddOutputRateStartsBelowIt", 24000, 0, {}, 22050, 24000},
                      ProbeCase{"RecommendedRateWins", 48000, 16000, {}, 16000, 16000},
                      ProbeCase{"RefusedRatesAreSkipped", 48000, 44100, {22050, 16000, 8000}, 22050, 44100},
                      ProbeCase{"AllRefusedLeavesTheLastTried", 48000, 44100, {12345}, 8000, 44100}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST_F(MediaLibraryTest, TheLayoutProbeFindsEachObjectsReferencePart) {
  detect();
  ASSERT_NE(card(), nullptr);
  const MediaLibraryBindings& b = media_library_bindings();
  EXPECT_EQ(b.interface_level, 19);
  EXPECT_TRUE(b.new_buffer_layout);
  EXPECT_EQ(b.record_ref_offset, standin().ref_offset(0));
  EXPECT_EQ(b.track_ref_offset, standin().ref_offset(1));
  EXPECT_GT(b.record_ref_offset, 0);  // a virtual base lies behind the object's own part
}

TEST(MediaLibraryRefProbe, TakesTheLastWordNearTheFirstWord) {
  alignas(16) uint64_t object[128] = {};
  object[0] = 0x7f0000100000;
  object[3] = 0x5500000000;    // far away: a heap pointer
  object[9] = 0x7f0000180000;  // a second table pointer, 512 KB on
  object[10] = 0x7f0002000000; // 31 MB on: too far
  EXPECT_EQ(media_library_find_ref_offset(object, sizeof(object)), 9 * 8);
  object[9] = 0;
  EXPECT_EQ(media_library_find_ref_offset(object, sizeof(object)), 0);
}

// ---- In processes of their own: the SDK level and the libraries are read once per process. ----

// Detects in a fresh factory and exits with the number of devices found.
[[noreturn]] void detect_and_exit() {
  FilterFactory* factory = factory_create();
  SoundDeviceManager* manager = sound_device_manager_new(factory);
  sound_device_manager_register(manager, &kMediaLibrarySoundDeviceDesc);
  const int n = static_cast<int>(manager->devices.size());
  sound_device_manager_destroy(manager);
  factory_destroy(factory);
  std::_Exit(n);
}

struct SdkCase {
  const char* name;
  const char* level;
  int devices;
};

class MediaLibrarySdk : public ::testing::TestWithParam<SdkCase> {};

TEST_P(MediaLibrarySdk, TheCardIsOfferedOnlyBelowLevelTwenty) {
  const SdkCase& c = GetParam();
  EXPECT_EXIT(
      {
        set_sdk_property(c.level);
        detect_and_exit();
      },
      ::testing::ExitedWithCode(c.devices), "");
}

INSTANTIATE_TEST_SUITE_P(Levels, MediaLibrarySdk,
                         ::testing::Values(SdkCase{"Level16", "16", 1}, SdkCase{"Level19", "19", 1},
                                           SdkCase{"Level20", "20", 0}, SdkCase{"Level23", "23", 0},
                                           SdkCase{"Unreadable", "", 0}, SdkCase{"NotANumber", "4.4", 0}),
                         [](const ::testing::TestParamInfo<SdkCase>& info) { return info.param.name; });

TEST(MediaLibraryLoad, AMissingSymbolLeavesTheCardAbsent) {
  EXPECT_EXIT(
      {
        media_library_set_folder(KIV_MEDIA_STANDIN_NO_FLUSH_DIR);
        detect_and_exit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MediaLibraryLoad, AFolderWithoutTheLibrariesLeavesTheCardAbsent) {
  EXPECT_EXIT(
      {
        media_library_set_folder("/nonexistent/kiv-media");
        detect_and_exit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MediaLibraryLoad, TheDefaultFolderIsTheSystemLibraryFolder) {
  EXPECT_EXIT(
      {
        media_library_set_folder(nullptr);
        if (media_library_folder() != "/system/lib") std::_Exit(2);
        detect_and_exit();  // no such folder on this host
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs capture and playback for a while with the stand-ins of `folder` and exits with 0 when both
// worked and `check` accepts the bindings and the libraries' statistics, else with a code naming
// what failed.
[[noreturn]] void run_and_exit(const char* folder,
                               const std::function<bool(const MediaLibraryBindings&, const MediaStandinStats&)>& check) {
  media_library_set_folder(folder);
  const MediaStandin& lib = media_standin(folder);
  lib.reset();
  lib.set_output(16000, 320, 60);
  const std::string wav = temp_path("child_capture.wav");
  std::vector<int16_t> samples(16000 * 3);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = ramp(i);
  write_wav(wav, 16000, 1, samples);
  lib.set_capture_wav(wav.c_str());

  FilterFactory* factory = factory_create();
  SoundDeviceManager* manager = sound_device_manager_new(factory);
  factory->sound_device_manager = manager;
  sound_device_manager_register(manager, &kMediaLibrarySoundDeviceDesc);
  if (manager->devices.size() != 1) std::_Exit(10);
  SoundDevice* card = manager->devices[0];
  Filter* reader = sound_device_create_reader(card);
  Filter* writer = sound_device_create_writer(card);
  SampleSink sink;
  filter_link(reader, 0, sink.filter(), 0);
  SampleSource source(160, ramp);
  filter_link(source.filter(), 0, writer, 0);
  Ticker* ticker = ticker_create();
  ticker_attach(ticker, reader);
  ticker_attach(ticker, source.filter());
  const bool captured = sink.wait_for_samples(3200, milliseconds(10000));
  const bool played =
      lib.wait_for([](const MediaStandinStats& s) { return s.bytes_played >= 6400; }, milliseconds(10000));
  ticker_detach(ticker, reader);
  ticker_detach(ticker, source.filter());
  ticker_destroy(ticker);
  const MediaStandinStats s = lib.stats();
  if (!captured || !contiguous_ramp(sink.samples())) std::_Exit(11);
  if (!played) std::_Exit(12);
  if (s.live_threads != 0 || s.live_objects != 0 || s.strong_refs != 0) std::_Exit(13);
  if (!check(media_library_bindings(), s)) std::_Exit(14);
  filter_unlink(reader, 0, sink.filter(), 0);
  filter_unlink(source.filter(), 0, writer, 0);
  filter_destroy(reader);
  filter_destroy(writer);
  factory->sound_device_manager = nullptr;
  sound_device_manager_destroy(manager);
  factory_destroy(factory);
  std::remove(wav.c_str());
  std::_Exit(0);
}

// Older constructors, the older buffer layout, no default constructors and no track minimum: the
// level stays below 19, no layout probe runs, the track's frame count is computed, and the
// recorder gets session 0 as given.
TEST(MediaLibraryLoad, AnOlderLibraryUsesItsOlderConstructorsAndBufferLayout) {
  EXPECT_EXIT(run_and_exit(KIV_MEDIA_STANDIN_JB_DIR,
                           [](const MediaLibraryBindings& b, const MediaStandinStats& s) {
                             return b.interface_level == 0 && !b.new_buffer_layout && b.record_ref_offset == -1 &&
                                    b.track_ref_offset == -1 && s.track_frames == 960 && s.record_session == 0;
                           }),
              ::testing::ExitedWithCode(0), "");
}

// The level-21 constructors, with the platform's unique-id query for sessions.
TEST(MediaLibraryLoad, TheNewestConstructorsAreCalledWithEveryArgument) {
  EXPECT_EXIT(run_and_exit(KIV_MEDIA_STANDIN_L_DIR,
                           [](const MediaLibraryBindings& b, const MediaStandinStats& s) {
                             return b.interface_level == 21 && b.record_ref_offset > 0 && s.record_frames == 2560 &&
                                    s.record_notify == 160 && s.record_flags == 1 && s.record_session > 0 &&
                                    s.track_frames == 960 && s.track_notify == 160 && s.track_transfer == 1 &&
                                    s.track_uid == -1 && s.track_pid == -1 && s.track_session > 0;
                           }),
              ::testing::ExitedWithCode(0), "");
}

// Below SDK 14 the track takes the older channel masks.
TEST(MediaLibraryLoad, AnOldPlatformGetsTheOlderChannelMask) {
  EXPECT_EXIT(
      {
        set_sdk_property("13");
        run_and_exit(KIV_MEDIA_STANDIN_DIR,
                     [](const MediaLibraryBindings&, const MediaStandinStats& s) { return s.track_mask == 4; });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv_test

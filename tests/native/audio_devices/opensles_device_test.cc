// The OpenSL ES kind: detection against the device-table row, opening and closing the reader and
// writer, their methods, and the process settings they apply when created and prepared.
#include <string>
#include <thread>

#include "audio/devices/opensles_bindings.h"
#include "foundation/settings.h"
#include "graph_test_support.h"
#include "opensles_test_support.h"

namespace kiv_test {
namespace {

using std::chrono::milliseconds;

TEST(OpenSlesLibrary, LoadsEverySymbol) {
  // Loading comes first, since the bindings checked below are what it looks up. No card or ticker
  // is involved.
  EXPECT_EQ(opensles_load(), 0);
  const OpenSlBindings& sl = opensles_bindings();
  EXPECT_NE(sl.iid_engine, nullptr);
  EXPECT_NE(sl.iid_record, nullptr);
  EXPECT_NE(sl.iid_play, nullptr);
  EXPECT_NE(sl.create_engine, nullptr);
}

// OpenSL ES states rates in millihertz, so 8000 Hz becomes 8000000. A rate outside the table gives
// 0xFFFFFFFF, which is -1 as an unsigned 32-bit value; the capture tests use 11025 to make a
// recorder fail this way.
TEST(OpenSlesLibrary, RatesOutsideTheTableArePassedAsMinusOne) {
  const struct {
    int hz;
    SLuint32 expected;
  } cases[] = {{8000, 8000000},   {16000, 16000000}, {22050, 22050000},       {32000, 32000000},
               {44100, 44100000}, {48000, 48000000}, {11025, 0xFFFFFFFFu}, {24000, 0xFFFFFFFFu}};
  for (const auto& c : cases) EXPECT_EQ(opensles_sample_rate(c.hz), c.expected) << c.hz;
}

// Adds nothing to the base fixture. Detection is left to the tests, because one of them has to
// change the device row before the card is registered.
class OpenSlesDetect : public OpenSlesTest {};

TEST_F(OpenSlesDetect, RowFlagsDecideWhetherAndHowTheCardIsOffered) {
  // Bit 0x1 alone takes capture away, and adding 0x8 (0x9) gives it back. Bit 0x100 withholds the
  // card altogether, even together with the other two (0x109).
  const struct {
    uint32_t flags;
    bool offered;
    uint32_t capabilities;
  } cases[] = {
      {0x0, true, kSoundDeviceCapture | kSoundDevicePlayback},
      {0x1, true, kSoundDevicePlayback},  // built-in canceller that OpenSL ES capture cannot use
      {0x9, true, kSoundDeviceCapture | kSoundDevicePlayback},
      {0x8, true, kSoundDeviceCapture | kSoundDevicePlayback},
      {0x100, false, 0},
      {0x109, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    SoundDeviceManager* m = sound_device_manager_new(factory_);
    // The row must be filled in before the description is registered below, as registering detects
    // the card from it. That is also why a new manager is made for each row of the table.
    test_platform().row_flags = c.flags;
    test_platform().row_delay_ms = 170;
    sound_device_manager_register(m, &kOpenSlesSoundDeviceDesc);
    SoundDevice* d = sound_device_find_by_id(m, "openSLES: android sound card");
    EXPECT_EQ(d != nullptr, c.offered);
    if (d) {
      EXPECT_EQ(d->capabilities, c.capabilities);
      EXPECT_EQ(sound_device_get_latency(d), 170);
      // Lookup by id and lookup for capture must differ for flags 0x1: the card exists there but
      // may not be offered as a microphone.
      EXPECT_EQ(sound_device_find_capture(m, "openSLES: android sound card") != nullptr,
                (c.capabilities & kSoundDeviceCapture) != 0);
    }
    sound_device_manager_destroy(m);
  }
  EXPECT_TRUE(log_.contains("card->latency=170"));
}

TEST_F(OpenSlesDetect, OpensAndClosesReaderAndWriterOnATicker) {
  detect();
  ASSERT_NE(card(), nullptr);
  Filter* reader = sound_device_create_reader(card());
  Filter* writer = sound_device_create_writer(card());
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  EXPECT_STREQ(reader->desc->name, "KivAndroidSoundRead3");
  EXPECT_STREQ(writer->desc->name, "KivAndroidSoundWrite3");
  SampleSink sink;
  // Silence in blocks of 160 samples, 10 ms at 16 kHz. The content does not matter here, only that
  // the writer has input.
  SampleSource source(160, [](uint64_t) { return int16_t{0}; });
  ASSERT_EQ(filter_link(reader, 0, sink.filter(), 0), 0);
  ASSERT_EQ(filter_link(source.filter(), 0, writer, 0), 0);

  for (int run = 0; run < 2; ++run) {  // a second start on the same filters works as the first
    SCOPED_TRACE(run);
    const SLStandinStats before = standin_stats();
    Ticker* ticker = ticker_create();
    ticker_attach(ticker, reader);
    // Reader and writer sit in two separate graphs. The writer is reached through the source that
    // feeds it, so the source is what gets attached and detached.
    ticker_attach(ticker, source.filter());
    // One clock thread for the recorder and one for the player.
    EXPECT_EQ(standin_stats().live_threads, 2);
    EXPECT_TRUE(wait_for_stats([&](const SLStandinStats& s) {
      return s.buffers_captured > before.buffers_captured + 5 && s.buffers_played > before.buffers_played + 5;
    }, milliseconds(10000)));
    ticker_detach(ticker, reader);
    ticker_detach(ticker, source.filter());
    ticker_destroy(ticker);
    // Closing stops both clock threads and leaves only the device's engine.
    EXPECT_EQ(standin_stats().live_threads, 0);
    EXPECT_EQ(standin_stats().live_objects, 1);
    // Stopping the writer puts the stream type back to -1, so no value from this run is left for
    // the next.
    EXPECT_EQ(settings()->playback_stream_type, -1);
  }
  filter_unlink(reader, 0, sink.filter(), 0);
  filter_unlink(source.filter(), 0, writer, 0);
  filter_destroy(reader);
  filter_destroy(writer);
}

TEST_F(OpenSlesDetect, ReaderRateFollowsTheAudioModeAndChannelsStayMono) {
  detect();
  Filter* reader = sound_device_create_reader(card());
  // A new rate is taken in mode 3 with record type 2 or -1. The other rows return -1 and keep
  // 16000. One reader serves all rows, so the refused ones come first, while it still has its
  // initial rate.
  const struct {
    int audio_mode;
    int record_type;
    int requested;
    int result;
    int rate;
  } cases[] = {
      {0, -1, 48000, -1, 16000}, {2, 2, 48000, -1, 16000}, {3, 1, 48000, -1, 16000},
      {3, 2, 48000, 0, 48000},   {3, -1, 44100, 0, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.audio_mode << "/" << c.record_type);
    settings()->audio_mode = c.audio_mode;
    settings()->record_type = c.record_type;
    EXPECT_EQ(call(reader, kMethodSetSampleRate, c.requested), c.result);
    int rate = 0;
    filter_call_method(reader, kMethodGetSampleRate, &rate);
    EXPECT_EQ(rate, c.rate);
  }
  EXPECT_TRUE(log_.contains("set opensl read rate=48000, audio_mode=0, record_type"));
  // The call reports success for two channels, yet the reader stays mono. A caller has to read the
  // count back instead of relying on the result.
  EXPECT_EQ(call(reader, kMethodSetChannels, 2), 0);
  int channels = 0;
  filter_call_method(reader, kMethodGetChannels, &channels);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(call(reader, kSoundReaderRestart, uint8_t{1}), 0);
  filter_destroy(reader);
}

TEST_F(OpenSlesDetect, WriterChannelsFollowTheEngineSetting) {
  detect();
  Filter* writer = sound_device_create_writer(card());
  // Set after the writer was created, which shows that the setting is read when the method is
  // called. A count that differs from it is refused with -1 and the stored one stays.
  settings()->channels = 2;
  EXPECT_EQ(call(writer, kMethodSetChannels, 2), 0);
  EXPECT_EQ(call(writer, kMethodSetChannels, 1), -1);
  int channels = 0;
  filter_call_method(writer, kMethodGetChannels, &channels);
  EXPECT_EQ(channels, 2);
  // Unlike the reader, the writer takes 44100 without this test choosing an audio mode.
  EXPECT_EQ(call(writer, kMethodSetSampleRate, 44100), 0);
  int rate = 0;
  filter_call_method(writer, kMethodGetSampleRate, &rate);
  EXPECT_EQ(rate, 44100);
  filter_destroy(writer);
}

// Runs reader and writer on a ticker until both have handled a few buffers.
void run_briefly(Filter* reader, Filter* writer) {
  SampleSink sink;
  SampleSource source(160, [](uint64_t) { return int16_t{0}; });
  filter_link(reader, 0, sink.filter(), 0);
  filter_link(source.filter(), 0, writer, 0);
  // Callers run this repeatedly against counters that never restart, so the wait below asks for at
  // least three more buffers on both sides than at this point.
  const SLStandinStats before = standin_stats();
  Ticker* ticker = ticker_create();
  ticker_attach(ticker, reader);
  ticker_attach(ticker, source.filter());
  EXPECT_TRUE(wait_for_stats([&](const SLStandinStats& s) {
    return s.buffers_captured > before.buffers_captured + 2 && s.buffers_played > before.buffers_played + 2;
  }, milliseconds(10000)));
  // The filters are detached and unlinked but not destroyed; they still belong to the caller.
  ticker_detach(ticker, reader);
  ticker_detach(ticker, source.filter());
  ticker_destroy(ticker);
  filter_unlink(reader, 0, sink.filter(), 0);
  filter_unlink(source.filter(), 0, writer, 0);
}

TEST_F(OpenSlesDetect, ProcessSettingsAreAppliedWhenFiltersAreCreatedAndPrepared) {
  // A Java size of -1 leaves the size given to the setter in force; otherwise the Java value wins,
  // so 640 and 960 give way to 320 and 1764. Sizes 0 and 257 are not usable and both sides fall
  // back to 256. The size is in bytes: 1764 is 882 mono samples, 20 ms at 44100 Hz.
  const struct {
    int device_rate;
    int input_bytes;
    int output_bytes;
    int java_input;
    int java_output;
    int channels;
    uint32_t recorder_buffer;
    uint32_t player_buffer;
    uint32_t player_mask;
  } cases[] = {
      {16000, 256, 256, -1, -1, 1, 256, 256, SL_SPEAKER_FRONT_CENTER},
      {48000, 640, 960, -1, -1, 1, 640, 960, SL_SPEAKER_FRONT_CENTER},
      {44100, 640, 960, 320, 1764, 1, 320, 1764, SL_SPEAKER_FRONT_CENTER},  // the Java queries win
      {32000, 256, 1280, -1, -1, 2, 256, 1280, SL_SPEAKER_FRONT_LEFT | SL_SPEAKER_FRONT_RIGHT},
      {16000, 0, 257, -1, -1, 1, 256, 256, SL_SPEAKER_FRONT_CENTER},  // unusable sizes
  };
  detect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_rate);
    // These values must be in place before the two filters are created below, since that is when
    // the device rate is taken over.
    Kiv::setDeviceSampleRate(c.device_rate);
    Kiv::setInputBufferSize(c.input_bytes);
    Kiv::setOutputBufferSize(c.output_bytes);
    test_platform().input_frame_size = c.java_input;
    test_platform().output_frame_size = c.java_output;
    test_platform().stream_type = 0;
    settings()->channels = c.channels;
    Filter* reader = sound_device_create_reader(card());
    Filter* writer = sound_device_create_writer(card());
    // This has to follow the settings()->channels assignment, because the writer accepts only the
    // count found there. In the reverse order the stereo row would be refused.
    call(writer, kMethodSetChannels, c.channels);
    // Changing the rate after creation waits for the next filters.
    Kiv::setDeviceSampleRate(8000);
    run_briefly(reader, writer);
    const SLStandinStats s = standin_stats();
    // The recorder stays at 16000 Hz mono in all rows; the device rate and the channel setting
    // reach the player alone.
    EXPECT_EQ(s.last_recorder_rate_hz, 16000u);
    EXPECT_EQ(s.last_recorder_channels, 1u);
    EXPECT_EQ(s.last_recorder_channel_mask, SL_SPEAKER_FRONT_CENTER);
    EXPECT_EQ(s.last_recorder_buffer_bytes, c.recorder_buffer);
    EXPECT_EQ(s.last_recording_preset, 4);  // voice communication
    // Compares with the row's rate, not the 8000 set after creation, and so proves that the late
    // change had no effect on this writer.
    EXPECT_EQ(s.last_player_rate_hz, static_cast<uint32_t>(c.device_rate));
    EXPECT_EQ(s.last_player_channels, static_cast<uint32_t>(c.channels));
    EXPECT_EQ(s.last_player_channel_mask, c.player_mask);
    EXPECT_EQ(s.last_player_buffer_bytes, c.player_buffer);
    EXPECT_EQ(s.last_stream_type, 0);
    EXPECT_TRUE(log_.contains("opensl read rate=16000, ch=1, bufsize=" + std::to_string(c.recorder_buffer)));
    EXPECT_TRUE(log_.contains("opensl write rate=" + std::to_string(c.device_rate) + ", ch=" +
                              std::to_string(c.channels) + ", bufsize=" + std::to_string(c.player_buffer)));
    filter_destroy(reader);
    filter_destroy(writer);
  }
}

}  // namespace
}  // namespace kiv_test

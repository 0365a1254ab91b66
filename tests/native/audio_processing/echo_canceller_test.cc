// KivAECN: echo removal over a synthetic echo path (ERLE after convergence), near-end speech kept
// without a far end, far-end alignment by the configured delay, bypass conditions, the method
// table, and malformed block sizes.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "audio/echo_canceller.h"
#include "foundation/log_core.h"
#include "graph_test_support.h"
#include "processing_signals.h"
#include "support/log_capture.h"

namespace {

using namespace kiv_test;

// Bytes fed to one pin, one block per pass; `sizes` gives the byte count of each pass's block
// (default: one 10 ms frame). Nothing is sent once the bytes run out.
struct Feed {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  std::function<size_t(int pass)> sizes;
  int pass = 0;

  void set_samples(const std::vector<int16_t>& s) {
    bytes.resize(s.size() * 2);
    if (!s.empty()) std::memcpy(bytes.data(), s.data(), bytes.size());
    pos = 0;
  }
  MessageBlock* next(size_t frame_bytes) {
    size_t n = sizes ? sizes(pass) : frame_bytes;
    ++pass;
    if (pos >= bytes.size()) return nullptr;
    n = std::min(n, bytes.size() - pos);
    MessageBlock* m = block_alloc(n);
    if (n) std::memcpy(m->wptr, bytes.data() + pos, n);
    m->wptr += n;
    pos += n;
    return m;
  }
};

// far source -> KivAECN pin 0 -> far sink; near source -> pin 1 -> near sink, on a stepped ticker.
class EchoRig {
 public:
  EchoRig(int rate, int channels, int delay_ms,
          const std::function<void(EngineSettings&)>& tweak = {}) {
    EngineSettings& s = factory_.get()->settings;
    s.aec_mode = 3;
    if (tweak) tweak(s);
    factory_register_filter(factory_.get(), &kEchoCancellerDesc);
    aec_ = factory_create_filter(factory_.get(), factory_find_desc_by_name(factory_.get(), "KivAECN"));
    EXPECT_EQ(call(aec_, kMethodSetSampleRate, rate), 0);
    EXPECT_EQ(call(aec_, kMethodSetChannels, channels), 0);
    EXPECT_EQ(call(aec_, kAecSetDelay, delay_ms), 0);
    frame_bytes_ = static_cast<size_t>(rate * channels / 100) * 2;
    far_src_ = make_generator_source([this](Filter*) { return far.next(frame_bytes_); });
    near_src_ = make_generator_source([this](Filter*) { return near.next(frame_bytes_); });
    far_sink_ = make_collecting_sink(&far_out_);
    near_sink_ = make_collecting_sink(&near_out_);
    filter_link(far_src_, 0, aec_, kEchoCancellerFarPin);
    filter_link(near_src_, 0, aec_, kEchoCancellerNearPin);
    filter_link(aec_, kEchoCancellerFarPin, far_sink_, 0);
    filter_link(aec_, kEchoCancellerNearPin, near_sink_, 0);
  }
  ~EchoRig() {
    if (attached_) ticker_detach(ticker_.get(), far_src_);
    filter_unlink(far_src_, 0, aec_, kEchoCancellerFarPin);
    filter_unlink(near_src_, 0, aec_, kEchoCancellerNearPin);
    filter_unlink(aec_, kEchoCancellerFarPin, far_sink_, 0);
    filter_unlink(aec_, kEchoCancellerNearPin, near_sink_, 0);
    for (Filter* f : {far_src_, near_src_, aec_, far_sink_, near_sink_}) filter_destroy(f);
  }

  void start() {
    ticker_attach(ticker_.get(), far_src_);
    attached_ = true;
  }
  void stop() {
    ticker_detach(ticker_.get(), far_src_);
    attached_ = false;
  }
  void step(int passes) { ticker_.step(passes); }
  // Runs until both feeds are used up.
  void run_all() {
    if (!attached_) start();
    while (far.pos < far.bytes.size() || near.pos < near.bytes.size()) step(1);
    step(1);
  }

  Filter* aec() const { return aec_; }
  EngineSettings& settings() { return factory_.get()->settings; }
  std::vector<int16_t> near_output() const { return concat(near_out_); }
  std::vector<int16_t> far_output() const { return concat(far_out_); }
  const std::vector<CollectedBlock>& near_blocks() const { return near_out_; }

  Feed far;
  Feed near;

 private:
  static std::vector<int16_t> concat(const std::vector<CollectedBlock>& blocks) {
    std::vector<int16_t> out;
    for (const CollectedBlock& b : blocks) out.insert(out.end(), b.samples.begin(), b.samples.end());
    return out;
  }

  FactoryHolder factory_;
  SteppedTicker ticker_;
  Filter* aec_;
  Filter* far_src_;
  Filter* near_src_;
  Filter* far_sink_;
  Filter* near_sink_;
  std::vector<CollectedBlock> far_out_, near_out_;
  size_t frame_bytes_;
  bool attached_ = false;
};

// Log lines of the "kiv_debug" domain at message level and above, while in scope.
class LogCapture : public kiv_test::LogCapture {
 public:
  LogCapture() : kiv_test::LogCapture(log_get_level_mask(kLogDomain) | LOG_LEVEL_MESSAGE) {}
  // The delay of the last "det delay = N, ..." line, -1 when none.
  int last_detected_delay() const {
    int d = -1;
    for (const std::string& l : lines()) std::sscanf(l.c_str(), "det delay = %d,", &d);
    return d;
  }
};

// ---- echo removal ----

struct ErleCase {
  int rate;
  int channels;
  int echo_delay_ms;       // of the synthetic loudspeaker-to-microphone path
  int configured_delay_ms;  // the far-end delay set on the filter
  double min_erle_db;
};

class EchoRemoval : public ::testing::TestWithParam<ErleCase> {};

// Echo return loss enhancement (near-end energy over output energy) over the last 3 s of a 9 s
// far-end talk, the echo 10 dB below the far end.
TEST_P(EchoRemoval, RemovesTheDelayedFarEndFromTheNearEnd) {
  const ErleCase& c = GetParam();
  EchoRig rig(c.rate, c.channels, c.configured_delay_ms);
  std::vector<int16_t> far = speech_like_noise(c.rate, c.channels, 9000, 3000, 7);
  std::vector<int16_t> near = echo_of(far, c.rate, c.channels, c.echo_delay_ms, 0.3);
  rig.far.set_samples(far);
  rig.near.set_samples(near);
  rig.run_all();

  std::vector<int16_t> out = rig.near_output();
  ASSERT_EQ(out.size(), near.size()) << "every near-end frame comes out once";
  const size_t per_second = static_cast<size_t>(c.rate * c.channels);
  const double erle = ratio_db(near, out, 6 * per_second, 9 * per_second);
  EXPECT_GE(erle, c.min_erle_db) << c.rate << " Hz x" << c.channels;
  EXPECT_EQ(rig.far_output(), far) << "the far end passes unchanged";
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndChannels, EchoRemoval,
    ::testing::Values(ErleCase{16000, 1, 60, 0, 25.0}, ErleCase{16000, 1, 150, 120, 25.0},
                      ErleCase{32000, 1, 80, 40, 25.0}, ErleCase{48000, 1, 60, 0, 25.0},
                      ErleCase{16000, 2, 60, 0, 25.0}, ErleCase{48000, 2, 100, 50, 25.0}),
    [](const ::testing::TestParamInfo<ErleCase>& i) {
      return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.channels) + "ch_echo" +
             std::to_string(i.param.echo_delay_ms) + "ms_set" +
             std::to_string(i.param.configured_delay_ms) + "ms";
    });

TEST(EchoCanceller, KeepsNearEndSpeechWhenThereIsNoFarEnd) {
  LogCapture log;
  EchoRig rig(16000, 1, 0);
  std::vector<int16_t> speech = voiced_signal(16000, 1, 4000, 6000);
  rig.near.set_samples(speech);  // the far pin gets nothing at all
  rig.run_all();
  std::vector<int16_t> out = rig.near_output();
  ASSERT_EQ(out.size(), speech.size());
  // After the first second the filters have settled. The noise suppressor, at its strongest
  // setting, takes 4 to 5 dB off these synthetic syllables; removing the voice would cost 20 dB.
  EXPECT_GT(ratio_db(out, speech, 16000, 64000), -6.0);
  EXPECT_EQ(log.countPrefix("farend not enough"), 1) << "a missing far end is reported once";
}

// Without the noise suppressor (music mode) the canceller itself leaves the voice as it is.
TEST(EchoCanceller, KeepsNearEndSpeechDuringSilentFarEnd) {
  EchoRig rig(48000, 1, 0);
  aec_set_music_mode(rig.aec(), true);
  std::vector<int16_t> speech = voiced_signal(48000, 1, 4000, 6000);
  rig.near.set_samples(speech);
  rig.far.set_samples(std::vector<int16_t>(speech.size(), 0));
  rig.run_all();
  std::vector<int16_t> out = rig.near_output();
  ASSERT_EQ(out.size(), speech.size());
  EXPECT_GT(ratio_db(out, speech, 48000, 192000), -0.5);
}

// The configured delay pre-fills the reference with silence, so the canceller only has to find
// the rest of the echo path: its estimate is the path delay minus the configured one.
struct AlignmentCase {
  int echo_delay_ms;
  int configured_delay_ms;
};

class FarEndAlignment : public ::testing::TestWithParam<AlignmentCase> {};

TEST_P(FarEndAlignment, TheCancellerEstimatesThePathDelayLessTheConfiguredDelay) {
  const AlignmentCase& c = GetParam();
  LogCapture log;
  EchoRig rig(16000, 1, c.configured_delay_ms);
  std::vector<int16_t> far = speech_like_noise(16000, 1, 5000, 3000, 3);
  rig.far.set_samples(far);
  rig.near.set_samples(echo_of(far, 16000, 1, c.echo_delay_ms, 0.3));
  rig.run_all();
  const int residual = c.echo_delay_ms - c.configured_delay_ms;
  const int detected = log.last_detected_delay();
  // The estimate comes in 4 ms blocks; the reference of a frame is analysed after the frame.
  EXPECT_NEAR(detected, residual, 16) << "detected " << detected;
  EXPECT_NE(aec_delay_history().find("," + std::to_string(detected)), std::string::npos)
      << aec_delay_history();
}

INSTANTIATE_TEST_SUITE_P(Delays, FarEndAlignment,
                         ::testing::Values(AlignmentCase{150, 0}, AlignmentCase{150, 120},
                                           AlignmentCase{200, 100}));

TEST(EchoCanceller, AFarEndThatStopsIsPaddedWithSilenceAndReportedOnce) {
  LogCapture log;
  EchoRig rig(16000, 1, 120);
  rig.far.set_samples(speech_like_noise(16000, 1, 500, 3000, 1));
  rig.near.set_samples(speech_like_noise(16000, 1, 3000, 1000, 2));
  rig.run_all();
  EXPECT_EQ(rig.near_output().size(), 48000u) << "the near end is never held back";
  // Once at the start (the pre-fill is all that is held) and once when the far end stops; the
  // episodes are separated by a far end that kept up.
  EXPECT_EQ(log.countPrefix("farend not enough"), 2);
}

// A microphone that stalls while playback goes on must not leave the reference behind for good.
TEST(EchoCanceller, AFarEndBacklogFromAStalledNearEndIsBounded) {
  EchoRig rig(16000, 1, 0);
  std::vector<int16_t> far = speech_like_noise(16000, 1, 9000, 3000, 5);
  std::vector<int16_t> echo = echo_of(far, 16000, 1, 150, 0.3);
  rig.far.set_samples(far);
  // The near end runs for 1 s, stalls for 2 s while playback goes on, then carries the echo of
  // what is being played from then on.
  rig.near.sizes = [](int pass) { return pass >= 100 && pass < 300 ? size_t{0} : size_t{320}; };
  std::vector<int16_t> in(echo.begin(), echo.begin() + 16000);
  in.insert(in.end(), echo.begin() + 48000, echo.end());
  rig.near.set_samples(in);
  rig.run_all();
  std::vector<int16_t> out = rig.near_output();
  ASSERT_EQ(out.size(), in.size());
  // The stall leaves at most 50 ms of extra reference queued: the echo still follows its
  // reference. A reference 2 s late (the whole stall) cannot be cancelled at all.
  EXPECT_GE(ratio_db(in, out, 64000, 112000), 25.0);
}

// ---- when the canceller runs ----

struct ModeCase {
  const char* name;
  std::function<void(EngineSettings&)> tweak;
  uint8_t bypass;
  bool cancels;
};

class CancellationConditions : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CancellationConditions, CancelOrPassUnchanged) {
  const ModeCase& c = GetParam();
  EchoRig rig(16000, 1, 0, c.tweak);
  EXPECT_EQ(call(rig.aec(), kAecSetBypass, c.bypass), 0);
  std::vector<int16_t> far = speech_like_noise(16000, 1, 4000, 3000, 11);
  std::vector<int16_t> near = echo_of(far, 16000, 1, 60, 0.3);
  rig.far.set_samples(far);
  rig.near.set_samples(near);
  rig.run_all();
  std::vector<int16_t> out = rig.near_output();
  ASSERT_EQ(out.size(), near.size());
  if (c.cancels)
    EXPECT_GE(ratio_db(near, out, 32000, 64000), 15.0);
  else
    EXPECT_EQ(out, near);
  EXPECT_EQ(rig.far_output(), far);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CancellationConditions,
    ::testing::Values(
        ModeCase{"AecMode3", [](EngineSettings&) {}, 0, true},
        ModeCase{"AecMode2PassesThrough", [](EngineSettings& s) { s.aec_mode = 2; }, 0, false},
        ModeCase{"BypassFlag", [](EngineSettings&) {}, 1, false},
        ModeCase{"HeadsetPass", [](EngineSettings& s) { s.audio_route = 2; s.headset_aec_pass = 1; }, 0, false},
        ModeCase{"HeadsetNoPass", [](EngineSettings& s) { s.audio_route = 2; s.headset_aec_pass = 0; }, 0, true},
        ModeCase{"HeadsetPassOnLoudspeaker", [](EngineSettings& s) { s.audio_route = 0; s.headset_aec_pass = 1; }, 0, true},
        ModeCase{"BluetoothPass", [](EngineSettings& s) { s.audio_route = 3; s.bluetooth_aec_pass = 1; }, 0, false},
        ModeCase{"BluetoothNoPass", [](EngineSettings& s) { s.audio_route = 3; }, 0, true},
        ModeCase{"ApplicationCapture", [](EngineSettings& s) { s.application_capture = 1; }, 0, false}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST(EchoCanceller, BypassPassesBlocksAsTheyCome) {
  EchoRig rig(16000, 1, 0);
  call(rig.aec(), kAecSetBypass, uint8_t{1});
  rig.near.sizes = [](int pass) { return size_t(pass % 2 ? 101 : 7); };  // not whole frames
  rig.near.set_samples(speech_like_noise(16000, 1, 200, 3000, 4));
  rig.start();
  rig.step(3);
  ASSERT_EQ(rig.near_blocks().size(), 3u);
  EXPECT_EQ(rig.near_blocks()[1].samples.size(), 50u) << "odd sizes are not regrouped in bypass";
}

TEST(EchoCanceller, MusicModeStillCancelsEcho) {
  EchoRig rig(32000, 1, 0);
  aec_set_music_mode(rig.aec(), true);
  std::vector<int16_t> far = speech_like_noise(32000, 1, 6000, 3000, 9);
  std::vector<int16_t> near = echo_of(far, 32000, 1, 60, 0.3);
  rig.far.set_samples(far);
  rig.near.set_samples(near);
  rig.run_all();
  EXPECT_GE(ratio_db(near, rig.near_output(), 4 * 32000, 6 * 32000), 10.0);
}

// Steady noise at the microphone with nothing played: the noise suppressor takes it down, unless
// music plays (music mode keeps the near end as it is).
class MusicMode : public ::testing::TestWithParam<bool> {};

TEST_P(MusicMode, DecidesWhetherSteadyNoiseIsSuppressed) {
  const bool music = GetParam();
  EchoRig rig(16000, 1, 0);
  aec_set_music_mode(rig.aec(), music);
  std::vector<int16_t> noise = white_noise(16000, 1, 4000, 500, 6);
  rig.far.set_samples(std::vector<int16_t>(noise.size(), 0));
  rig.near.set_samples(noise);
  rig.run_all();
  const double kept_db = ratio_db(rig.near_output(), noise, 2 * 16000, 4 * 16000);
  if (music)
    EXPECT_GT(kept_db, -1.0);
  else
    EXPECT_LT(kept_db, -6.0);
}

INSTANTIATE_TEST_SUITE_P(OnOff, MusicMode, ::testing::Bool());

// At 8000 Hz (only below mode 3) WebRTC's components do not run: the near end passes unchanged.
TEST(EchoCanceller, At8000HzTheNearEndPassesUnchanged) {
  EchoRig rig(8000, 1, 0, [](EngineSettings& s) { s.aec_mode = 2; });
  int rate = 0;
  filter_call_method(rig.aec(), kMethodGetSampleRate, &rate);
  ASSERT_EQ(rate, 8000);
  rig.settings().aec_mode = 3;  // even if the mode changes under a running graph
  std::vector<int16_t> near = speech_like_noise(8000, 1, 500, 3000, 2);
  rig.near.set_samples(near);
  rig.far.set_samples(near);
  rig.run_all();
  EXPECT_EQ(rig.near_output(), near);
}

// ---- methods ----

struct RateCase {
  int aec_mode;
  int requested;
  int expected;
};

class EchoCancellerRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(EchoCancellerRate, IsRoundedDownToASupportedRate) {
  const RateCase& c = GetParam();
  EchoRig rig(16000, 1, 0, [&](EngineSettings& s) { s.aec_mode = c.aec_mode; });
  EXPECT_EQ(call(rig.aec(), kMethodSetSampleRate, c.requested), 0);
  int rate = 0;
  EXPECT_EQ(filter_call_method(rig.aec(), kMethodGetSampleRate, &rate), 0);
  EXPECT_EQ(rate, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, EchoCancellerRate,
                         ::testing::Values(RateCase{3, 96000, 48000}, RateCase{3, 48000, 48000},
                                           RateCase{3, 44100, 32000}, RateCase{3, 32000, 32000},
                                           RateCase{3, 22050, 16000}, RateCase{3, 16000, 16000},
                                           RateCase{3, 11025, 16000}, RateCase{2, 11025, 8000},
                                           RateCase{2, 8000, 8000}, RateCase{3, 0, 16000},
                                           RateCase{2, -5, 8000}));

struct IntMethodCase {
  uint32_t id;
  int value;
  int result;
};

class EchoCancellerIntMethods : public ::testing::TestWithParam<IntMethodCase> {};

TEST_P(EchoCancellerIntMethods, AcceptOrRefuse) {
  const IntMethodCase& c = GetParam();
  EchoRig rig(16000, 2, 0);
  EXPECT_EQ(call(rig.aec(), c.id, c.value), c.result) << std::hex << c.id << std::dec << " " << c.value;
  if (c.id == kMethodSetChannels) {
    int channels = 0;
    filter_call_method(rig.aec(), kMethodGetChannels, &channels);
    EXPECT_EQ(channels, c.result == 0 ? c.value : 2) << "a refused count keeps the previous one";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EchoCancellerIntMethods,
    ::testing::Values(IntMethodCase{kMethodSetChannels, 1, 0}, IntMethodCase{kMethodSetChannels, 2, 0},
                      IntMethodCase{kMethodSetChannels, 3, -1}, IntMethodCase{kMethodSetChannels, 0, -1},
                      IntMethodCase{kMethodSetChannels, -1, -1}, IntMethodCase{kAecSetDelay, 0, 0},
                      IntMethodCase{kAecSetDelay, 120, 0}, IntMethodCase{kAecSetDelay, kAecMaxDelayMs, 0},
                      IntMethodCase{kAecSetDelay, -1, -1},
                      IntMethodCase{kAecSetDelay, kAecMaxDelayMs + 1, -1},
                      IntMethodCase{kAecAccepted01, 5, 0}, IntMethodCase{kAecAccepted02, 5, 0},
                      IntMethodCase{0x40040704, 5, -1},   // not in the table
                      IntMethodCase{0x2d0004, 5, -1},     // another filter's method
                      IntMethodCase{kMethodSetBitrate, 5, -1}));

TEST(EchoCancellerMethods, BypassAndStateText) {
  EchoRig rig(16000, 1, 0);
  uint8_t bypass = 7;
  EXPECT_EQ(filter_call_method(rig.aec(), kAecGetBypass, &bypass), 0);
  EXPECT_EQ(bypass, 0);
  EXPECT_EQ(call(rig.aec(), kAecSetBypass, uint8_t{1}), 0);
  EXPECT_EQ(filter_call_method(rig.aec(), kAecGetBypass, &bypass), 0);
  EXPECT_EQ(bypass, 1);

  char text[] = "calibrated";
  EXPECT_EQ(filter_call_method(rig.aec(), kAecSetStateText, text), 0);
  text[0] = 'X';  // the filter keeps its own copy
  const char* got = nullptr;
  EXPECT_EQ(filter_call_method(rig.aec(), kAecGetStateText, &got), 0);
  EXPECT_STREQ(got, "calibrated");
  EXPECT_EQ(filter_call_method(rig.aec(), kAecSetStateText, nullptr), 0);
  filter_call_method(rig.aec(), kAecGetStateText, &got);
  EXPECT_STREQ(got, "");

  for (uint32_t id : {kMethodSetSampleRate, kMethodGetSampleRate, kMethodSetChannels, kMethodGetChannels,
                      kAecSetDelay, kAecSetBypass, kAecGetBypass, kAecGetStateText})
    EXPECT_EQ(filter_call_method(rig.aec(), id, nullptr), -1) << "no argument: " << std::hex << id;
  EXPECT_TRUE(filter_implements_interface(rig.aec(), 0x4004));
}

TEST(EchoCancellerMethods, TheDescriptorIsRegisteredByNameOnly) {
  FactoryHolder factory;
  EXPECT_EQ(factory_find_desc_by_name(factory.get(), "KivAECN"), nullptr) << "the engine registers it";
  factory_register_filter(factory.get(), &kEchoCancellerDesc);
  FilterDesc* d = factory_find_desc_by_name(factory.get(), "KivAECN");
  ASSERT_EQ(d, &kEchoCancellerDesc);
  EXPECT_EQ(d->input_count, 2);
  EXPECT_EQ(d->output_count, 2);
  EXPECT_TRUE(d->flags & kFilterFlagPump);
  EXPECT_EQ(factory_create_filter_by_id(factory.get(), d->id), nullptr);
}

// ---- malformed input ----

struct SizeCase {
  const char* name;
  std::function<size_t(int pass)> near_sizes;
  std::function<size_t(int pass)> far_sizes;
};

class EchoCancellerBlockSizes : public ::testing::TestWithParam<SizeCase> {};

// Blocks of any size, odd byte counts included, are regrouped into whole frames; nothing crashes
// and no near-end byte is lost or invented.
TEST_P(EchoCancellerBlockSizes, AreRegroupedIntoWholeFrames) {
  const SizeCase& c = GetParam();
  for (int channels : {1, 2}) {
    EchoRig rig(32000, channels, 30);
    std::vector<int16_t> far = speech_like_noise(32000, channels, 1000, 3000, 21);
    std::vector<int16_t> near = echo_of(far, 32000, channels, 40, 0.3);
    rig.far.set_samples(far);
    rig.far.sizes = c.far_sizes;
    rig.near.set_samples(near);
    rig.near.sizes = c.near_sizes;
    rig.run_all();
    const size_t frame = static_cast<size_t>(320 * channels);
    EXPECT_EQ(rig.near_output().size(), near.size() / frame * frame) << channels << " channels";
    for (const CollectedBlock& b : rig.near_blocks()) ASSERT_EQ(b.samples.size(), frame);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EchoCancellerBlockSizes,
    ::testing::Values(
        SizeCase{"OddBytes", [](int p) { return size_t(p % 3 == 0 ? 1 : 1279); }, [](int p) { return size_t(p % 2 ? 3 : 1281); }},
        SizeCase{"EmptyBlocks", [](int p) { return size_t(p % 2 ? 0 : 1280); }, [](int p) { return size_t(p % 3 ? 0 : 1920); }},
        SizeCase{"OneHugeBlock", [](int) { return size_t{1} << 20; }, [](int) { return size_t{1} << 20; }},
        SizeCase{"SingleBytes", [](int) { return size_t{1}; }, [](int) { return size_t{640}; }}),
    [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

TEST(EchoCanceller, ProcessingWithoutPreprocessPassesBlocksThrough) {
  FactoryHolder factory;
  factory.get()->settings.aec_mode = 3;
  Filter* aec = filter_new(&kEchoCancellerDesc, factory.get());
  Link far_in, near_in, far_out, near_out;
  for (Link* l : {&far_in, &near_in, &far_out, &near_out}) link_init_detached(l);
  aec->inputs = {&far_in, &near_in};
  aec->outputs = {&far_out, &near_out};
  queue_put(&near_in.q, make_pcm_block({1, 2, 3}));
  kEchoCancellerDesc.process(aec);
  EXPECT_EQ(drain_samples(&near_out.q), (std::vector<int16_t>{1, 2, 3}));
  aec->inputs = {nullptr, nullptr};
  aec->outputs = {nullptr, nullptr};
  filter_destroy(aec);
}

TEST(EchoCanceller, RunsAgainAfterARestart) {
  EchoRig rig(16000, 1, 0);
  std::vector<int16_t> far = speech_like_noise(16000, 1, 8000, 3000, 13);
  std::vector<int16_t> near = echo_of(far, 16000, 1, 60, 0.3);
  rig.far.set_samples(std::vector<int16_t>(far.begin(), far.begin() + 16000));
  rig.near.set_samples(std::vector<int16_t>(near.begin(), near.begin() + 16000));
  rig.run_all();
  rig.stop();
  call(rig.aec(), kMethodSetSampleRate, 48000);  // a new format for the next run
  std::vector<int16_t> far48 = speech_like_noise(48000, 1, 6000, 3000, 17);
  std::vector<int16_t> near48 = echo_of(far48, 48000, 1, 60, 0.3);
  rig.far.set_samples(far48);
  rig.near.set_samples(near48);
  rig.run_all();
  std::vector<int16_t> out = rig.near_output();
  ASSERT_EQ(out.size(), 16000 + near48.size());
  std::vector<int16_t> out48(out.begin() + 16000, out.end());
  EXPECT_GE(ratio_db(near48, out48, 4 * 48000, 6 * 48000), 15.0);
}

}  // namespace

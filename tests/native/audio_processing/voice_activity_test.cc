// KivVad: level events (timing, scale, the faint-sound rule), speech marks and hangover from the
// detector, thresholds, the gain-control path, configuration checks and malformed block sizes.
//
// Debian's WebRTC is built without the RNN detector's weights (its probability is 1 for every
// frame that is not silent), so the filter decides with WebRTC's classic GMM detector. Most tests
// check this filter's own work on top of the detector (thresholds, hangover, marks, events, the
// gain path) with tones; RealSpeechInNoise checks the decision itself on synthetic speech mixed
// with noise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <cstdlib>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "audio/rnn_vad_detector.h"
#include "audio/voice_activity.h"
#include "common_audio/vad/include/webrtc_vad.h"
#include "graph_test_support.h"
#include "processing_signals.h"

namespace {

using namespace kiv_test;

// Drives the voice-activity filter with known signals and checks what comes out: audio blocks with
// their marks, and level events with their ticker times. A test configures the filter of a VadRig,
// feeds samples and steps the ticker; the rig's source cuts the input into blocks, a sink collects
// the output and a callback records the events. Configuration comes before the first step, because
// that step attaches the graph. Since each pass is 10 ms of ticker time, expected event times and
// frame indices can be computed exactly. The detector libraries are also tried directly, without
// the filter.
struct VadEvent {
  uint32_t id;
  int value;
  uint64_t ticker_time;
};

// source -> KivVad -> sink on a stepped ticker; the source sends `block_bytes(pass)` bytes of the
// input each pass (default one 10 ms frame).
class VadRig {
 public:
  explicit VadRig(int agc_mode = 0) {
    factory_.get()->settings.agc_mode = agc_mode;
    // Created from the descriptor: the factory registers it at voice initialisation once the
    // catalogue lists it.
    vad_ = factory_create_filter(factory_.get(), &kVadFilterDesc);
    // Returns a null block once the input is used up, so stepping past the end only moves the
    // ticker on. A size of 0 sends an empty block and leaves pos_ where it was, and the last block
    // is cut to what remains.
    src_ = make_generator_source([this](Filter*) -> MessageBlock* {
      size_t n = block_bytes ? block_bytes(pass_) : frame_bytes;
      ++pass_;
      if (pos_ >= input_.size()) return nullptr;
      n = std::min(n, input_.size() - pos_);
      MessageBlock* m = block_alloc(n);
      if (n) std::memcpy(m->wptr, input_.data() + pos_, n);
      m->wptr += n;
      pos_ += n;
      return m;
    });
    sink_ = make_collecting_sink(&out_);
    filter_link(src_, 0, vad_, 0);
    filter_link(vad_, 0, sink_, 0);
    filter_add_notify_callback(vad_, on_event, this, true);
  }
  // Takes the graph down in order: off the ticker, then unlinked, then destroyed. ticker_ and
  // factory_ are still alive here, as members are destroyed only after this body has run.
  ~VadRig() {
    if (attached_) ticker_detach(ticker_.get(), src_);
    filter_unlink(src_, 0, vad_, 0);
    filter_unlink(vad_, 0, sink_, 0);
    for (Filter* f : {src_, vad_, sink_}) filter_destroy(f);
  }

  // Appends to what is already queued, so several calls make one continuous signal, such as a tone
  // followed by silence.
  void feed(const std::vector<int16_t>& samples) {
    const size_t old = input_.size();
    input_.resize(old + samples.size() * 2);
    if (!samples.empty()) std::memcpy(input_.data() + old, samples.data(), samples.size() * 2);
  }
  void start() {
    ticker_attach(ticker_.get(), src_);
    attached_ = true;
  }
  void step(int passes) {
    if (!attached_) start();
    ticker_.step(passes);
  }
  // Stops when the source has handed out the last byte. A block_bytes that gives 0 on every pass
  // would keep this loop from ending.
  void run_all() {
    if (!attached_) start();
    while (pos_ < input_.size()) ticker_.step(1);
  }

  Filter* vad() const { return vad_; }
  const std::vector<CollectedBlock>& out() const { return out_; }
  const std::vector<VadEvent>& events() const { return events_; }
  std::vector<int16_t> output_samples() const {
    std::vector<int16_t> s;
    for (const CollectedBlock& b : out_) s.insert(s.end(), b.samples.begin(), b.samples.end());
    return s;
  }

  // 160 mono 16-bit samples, 10 ms at 16 kHz. Other formats need rate / 100 * channels * 2, for
  // example 960 at 48 kHz mono.
  size_t frame_bytes = 320;
  std::function<size_t(int pass)> block_bytes;

 private:
  // Runs inside the filter's notification; the value is copied out of arg at once, so nothing
  // depends on how long the pointer stays valid.
  static void on_event(void* user, Filter* f, uint32_t id, void* arg) {
    auto* rig = static_cast<VadRig*>(user);
    rig->events_.push_back({id, *static_cast<int*>(arg), filter_ticker_time(f)});
  }

  FactoryHolder factory_;
  SteppedTicker ticker_;
  Filter* vad_;
  Filter* src_;
  Filter* sink_;
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  int pass_ = 0;
  std::vector<CollectedBlock> out_;
  std::vector<VadEvent> events_;
  bool attached_ = false;
};

// Counts interleaved samples over all channels: 10 ms at 16 kHz mono is 16 * 10 * 1 = 160. The
// rate is divided by 1000 first, so it should be a whole number of kHz.
std::vector<int16_t> constant(int ms, int16_t value, int rate = 16000, int channels = 1) {
  return std::vector<int16_t>(static_cast<size_t>(rate / 1000 * ms * channels), value);
}

// ---- the detector of this build ----

TEST(ThisBuildsDetector, ScoresEverySoundAsSpeechAndSilenceAsNone) {
  RnnVadDetector* d = rnn_vad_create();
  ASSERT_EQ(rnn_vad_init(d), 0);
  // Gives the probability of the last whole 160-sample frame, or -1 for a signal shorter than
  // that. The three signals share one detector, so its state carries over from one to the next.
  auto score = [&](const std::vector<int16_t>& signal) {
    float p = -1;
    std::vector<int16_t> frame(160);
    for (size_t i = 0; i + 160 <= signal.size(); i += 160) {
      bool silence, speech;
      p = rnn_vad_process(d, signal.data() + i, frame.data(), &silence, &speech);
    }
    return p;
  };
  EXPECT_EQ(score(constant(300, 0)), 0.0f);
  const float noise = score(speech_like_noise(16000, 1, 300, 3000, 1));
  const float tone = score(sine(16000, 1, 300, 1000, 3000));
  rnn_vad_destroy(d);
  // The detector is destroyed above because the skip returns from the test at once.
  if (noise != 1.0f || tone != 1.0f)
    GTEST_SKIP() << "this WebRTC has the RNN model (noise " << noise << ", tone " << tone
                 << "): the tests that use tones as speech need real speech instead";
  // The classic GMM detector of the same library is real: it does tell noise from a voice.
  VadInst* gmm = WebRtcVad_Create();
  ASSERT_EQ(WebRtcVad_Init(gmm), 0);
  // Mode 3 is the most aggressive setting, the one slowest to report speech.
  WebRtcVad_set_mode(gmm, 3);
  EXPECT_EQ(WebRtcVad_Process(gmm, 16000, constant(10, 0).data(), 160), 0);
  std::vector<int16_t> voice = voiced_signal(16000, 1, 1000, 8000);
  int voiced_frames = 0;
  for (size_t i = 0; i + 160 <= voice.size(); i += 160)
    voiced_frames += WebRtcVad_Process(gmm, 16000, voice.data() + i, 160) == 1;
  // 1000 ms give 100 frames. More than half must be voiced, not all, since the signal fades to
  // silence between syllables.
  EXPECT_GT(voiced_frames, 50);
  WebRtcVad_Free(gmm);
}

// ---- speech against noise ----

// Speech synthesised at test time (espeak-ng, resampled to 16 kHz by sox): 16-bit mono samples.
std::vector<int16_t> synthesised_speech() {
  const char* base = std::getenv("KIV_TEST_TMPDIR");
  // mkdtemp replaces the six X in place, so after the call dir holds the real path. An empty
  // KIV_TEST_TMPDIR counts as unset.
  std::string dir = std::string(base && *base ? base : "/tmp") + "/vad_speech_XXXXXX";
  if (!mkdtemp(dir.data())) return {};
  const std::string raw = dir + "/speech.raw";
  const std::string cmd =
      "espeak-ng -s 150 --stdout 'The quick brown fox jumps over the lazy dog. "
      "Please call me back when you have a moment, the meeting starts at ten.' 2>/dev/null | "
      "sox -t wav - -r 16000 -c 1 -b 16 -e signed-integer -t raw " + raw + " 2>/dev/null";
  std::vector<int16_t> out;
  // The shell reports the status of the last command in the pipe, which is sox.
  if (std::system(cmd.c_str()) == 0) {
    if (FILE* f = std::fopen(raw.c_str(), "rb")) {
      int16_t buf[4096];
      size_t n;
      while ((n = std::fread(buf, 2, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
      std::fclose(f);
    }
  }
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(raw.c_str());
  rmdir(dir.c_str());
  return out;
}

// Mean power per sample, not the sum, so its square root is an RMS. n must not be 0.
double frame_energy(const int16_t* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e / static_cast<double>(n);
}

class RealSpeechInNoise : public ::testing::TestWithParam<int> {};

// A second of noise alone, then speech in the same noise: the noise is not speech, the words are.
TEST_P(RealSpeechInNoise, SpeechFramesAreSpeechAndNoiseFramesAreNot) {
  const int snr_db = GetParam();
  const std::vector<int16_t> speech = synthesised_speech();
  // More than 32000 samples, which is two seconds at 16 kHz.
  ASSERT_GT(speech.size(), 16000u * 2) << "espeak-ng and sox make the speech (scripts/setup.sh installs them)";
  std::vector<int16_t> clean(16000, 0);  // the noise-only second
  clean.insert(clean.end(), speech.begin(), speech.end());
  // Drops the tail that does not fill a 10 ms frame, so input frames and output blocks have the
  // same index.
  clean.resize(clean.size() / 160 * 160);
  // Frames within 25 dB of the loudest are the words; their mean power sets the noise level.
  const size_t frames = clean.size() / 160;
  double peak = 0, active_sum = 0;
  std::vector<double> energy(frames);
  // The inner assignment stores each frame's power while the loudest one is being found.
  for (size_t i = 0; i < frames; ++i) peak = std::max(peak, energy[i] = frame_energy(&clean[i * 160], 160));
  std::vector<bool> active(frames, false);
  int active_count = 0;
  // Frames 0 to 99 are the noise-only second, so the words are looked for from frame 100.
  for (size_t i = 100; i < frames; ++i) {
    // 25 dB down is a factor of 10^-2.5, about 0.0032 of the peak power.
    active[i] = energy[i] > peak * std::pow(10.0, -2.5);
    if (active[i]) {
      active_sum += energy[i];
      ++active_count;
    }
  }
  ASSERT_GT(active_count, 100);
  // Power ratio to RMS: with a mean word power of 1000000 and 20 dB, the noise power is 10000 and
  // its RMS 100.
  const double noise_rms = std::sqrt(active_sum / active_count / std::pow(10.0, snr_db / 10.0));
  const std::vector<int16_t> noisy = mix(clean, white_noise(16000, 1, static_cast<int>(frames * 10), noise_rms, 9));

  VadRig rig;
  ASSERT_EQ(vad_filter_configure(rig.vad(), 16000, 1, 0, 0.9f), 0);
  rig.feed(noisy);
  rig.run_all();
  ASSERT_EQ(rig.out().size(), frames);
  int noise_as_speech = 0, speech_found = 0;
  for (size_t i = 0; i < frames; ++i) {
    // The timestamp carries the probability x 100, so 90 is the configured threshold of 0.9.
    // Reading it instead of the speech flag leaves the hangover out of the count.
    const bool speech_mark = rig.out()[i].timestamp >= 90;
    if (i >= 20 && i < 100) noise_as_speech += speech_mark;  // after the detector settled
    if (active[i]) speech_found += speech_mark;
  }
  // Frames 20 to 99 are 80 frames. A limit of 0.05 therefore allows at most 3 wrong ones, and 0.3
  // at most 23.
  const double false_alarms = noise_as_speech / 80.0;
  const double detected = static_cast<double>(speech_found) / active_count;
  EXPECT_LT(false_alarms, snr_db >= 10 ? 0.05 : 0.3) << snr_db << " dB: noise taken for speech";
  EXPECT_GT(detected, snr_db >= 10 ? 0.8 : 0.6) << snr_db << " dB: words missed";
  std::printf("SNR %d dB: %.0f %% of the words found, %.0f %% of the noise taken for speech\n", snr_db,
              100 * detected, 100 * false_alarms);
}

INSTANTIATE_TEST_SUITE_P(Snr, RealSpeechInNoise, ::testing::Values(20, 10, 5),
                         [](const auto& info) { return std::to_string(info.param) + "dB"; });

// ---- level events ----

TEST(VadLevelEvents, ComeOnceTheIntervalIsExceeded) {
  // No interval is set here, so the filter's own applies. The elapsed time must exceed 1000 ms,
  // not just reach it: with 10 ms passes the first event comes at 1010, and the next one counts
  // from there, giving 2020. A fourth would need 4040 ms, beyond the 3500 ms fed.
  VadRig rig;
  ASSERT_EQ(vad_filter_configure(rig.vad(), 0, 1, 2500, 0.9f), 0);
  rig.feed(constant(3500, 5000));
  rig.run_all();
  ASSERT_EQ(rig.events().size(), 3u);
  EXPECT_EQ(rig.events()[0].ticker_time, 1010u);
  EXPECT_EQ(rig.events()[1].ticker_time, 2020u);
  EXPECT_EQ(rig.events()[2].ticker_time, 3030u);
}

TEST(VadLevelEvents, FollowTheIntervalSetWhileRunning) {
  VadRig rig;
  vad_filter_configure(rig.vad(), 0, 1, 0, 0.9f);
  rig.feed(constant(3000, 5000));
  // These 50 passes run at ticker times 0 to 490, so the next pass, the first with the new
  // interval, is at 500.
  rig.step(50);
  vad_set_interval(rig.vad(), 200);
  rig.step(50);
  vad_set_interval(rig.vad(), 0);
  rig.step(100);
  vad_set_interval(rig.vad(), -5);
  rig.step(100);
  ASSERT_EQ(rig.events().size(), 3u) << "none with the interval off";
  EXPECT_EQ(rig.events()[0].ticker_time, 500u) << "500 ms since ticker time 0 exceed 200 ms";
  // 700 is exactly 200 ms after the last event and does not count yet; 710 does. After 920 the
  // next would be 1130, but the interval is switched off from 1000 on.
  EXPECT_EQ(rig.events()[1].ticker_time, 710u);
  EXPECT_EQ(rig.events()[2].ticker_time, 920u);
}

struct LevelCase {
  int16_t dc;  // a constant signal: its RMS is the value
  int value;
  uint32_t event;
};

class VadLevelScale : public ::testing::TestWithParam<LevelCase> {};

// level -> (rms + 1) / 22937.6 once settled; the value is the peak x 100000, capped at 30600, / 120,
// except that peaks from 26 on never give 0. Without a detector, values from 16 on count as speech.
TEST_P(VadLevelScale, WithoutADetectorTheLevelDecides) {
  // Rates 0 and -1 both mean level only and must give the same result. 1100 ms hold exactly one
  // event, at 1010. Worked example for 5000: 5001 / 22937.6 = 0.21802, x 100000 = 21802, / 120 =
  // 181.
  const LevelCase& c = GetParam();
  for (int rate : {0, -1}) {
    VadRig rig;
    ASSERT_EQ(vad_filter_configure(rig.vad(), rate, 1, 0, 1.0f), 0);
    rig.feed(constant(1100, c.dc));
    rig.run_all();
    ASSERT_EQ(rig.events().size(), 1u);
    EXPECT_EQ(rig.events()[0].value, c.value) << "dc " << c.dc;
    EXPECT_EQ(rig.events()[0].id, c.event) << "dc " << c.dc;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VadLevelScale,
    ::testing::Values(LevelCase{0, 0, kVadEventNoSpeech},      // peak 4
                      LevelCase{4, 0, kVadEventNoSpeech},      // peak 21
                      LevelCase{10, 1, kVadEventNoSpeech},     // peak 47: faint, not 0
                      LevelCase{100, 3, kVadEventNoSpeech},    // peak 440
                      LevelCase{440, 16, kVadEventSpeech},     // peak 1922
                      LevelCase{5000, 181, kVadEventSpeech},   // peak 21802
                      LevelCase{7000, 254, kVadEventSpeech},   // peak 30522
                      LevelCase{7019, 255, kVadEventSpeech},   // peak 30604, capped at 30600
                      LevelCase{-32768, 255, kVadEventSpeech}));

// The RMS is 32767 / sqrt(2), about 23170, far above the 7019 at which the scale reaches its cap.
TEST(VadLevelEvents, AFullScaleSineGives255) {
  VadRig rig;
  vad_filter_configure(rig.vad(), 0, 1, 0, 0.9f);
  rig.feed(sine(16000, 1, 1100, 440, 32767));
  rig.run_all();
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0].value, 255);
}

// ---- the detector path ----

TEST(VadDetector, SoundThenSilenceGivesSpeechThenNoSpeech) {
  VadRig rig;
  ASSERT_EQ(vad_filter_configure(rig.vad(), 16000, 1, 2500, 0.9f), 0);
  rig.feed(sine(16000, 1, 1000, 700, 3000));
  rig.feed(constant(5000, 0));
  rig.run_all();
  // Events fall at 1010, 2020, 3030, 4040 and 5050 ms. The tone ends at 1000 and the 2500 ms
  // hangover at about 3500, so the fourth event still has speech in its interval and the fifth has
  // none.
  ASSERT_EQ(rig.events().size(), 5u);
  EXPECT_EQ(rig.events()[0].id, kVadEventSpeech);
  EXPECT_GT(rig.events()[0].value, 16);
  EXPECT_EQ(rig.events()[1].id, kVadEventSpeech) << "within the hangover";
  EXPECT_EQ(rig.events()[2].id, kVadEventSpeech) << "within the hangover";
  EXPECT_EQ(rig.events()[3].id, kVadEventSpeech) << "the hangover ends inside this interval";
  EXPECT_EQ(rig.events()[3].value, 0) << "long after the sound: the level is down";
  EXPECT_EQ(rig.events()[4].id, kVadEventNoSpeech);

  // Marks: probability x 100 in the timestamp, speech in flag bit 2, every frame a whole 10 ms.
  ASSERT_EQ(rig.out().size(), 600u);
  EXPECT_EQ(rig.out()[50].timestamp, 100u);
  EXPECT_TRUE(rig.out()[50].flags & kVadFlagSpeech);
  // Frame 400 starts at 4000 ms, past both the tone and the hangover.
  EXPECT_EQ(rig.out()[400].timestamp, 0u);
  EXPECT_FALSE(rig.out()[400].flags & kVadFlagSpeech);
  for (const CollectedBlock& b : rig.out()) {
    ASSERT_EQ(b.samples.size(), 160u);
    EXPECT_FALSE(b.flags & kVadFlagSilence) << "no silence threshold is configured";
  }
  EXPECT_EQ(rig.output_samples(), [] {
    std::vector<int16_t> in = sine(16000, 1, 1000, 700, 3000);
    std::vector<int16_t> z = constant(5000, 0);
    in.insert(in.end(), z.begin(), z.end());
    return in;
  }()) << "without gain control the audio is untouched";
}

// One frame is 10 ms in each format, so frames_held is hangover_ms / 10 with a minimum of 1: 2500
// gives 250, while 0 and 5 both give 1.
struct HangoverCase {
  int rate;
  int channels;
  int hangover_ms;
  int frames_held;  // after the last frame that reached the threshold
};

class VadHangover : public ::testing::TestWithParam<HangoverCase> {};

TEST_P(VadHangover, HoldsTheSpeechMarkAfterTheLastSpeechFrame) {
  const HangoverCase& c = GetParam();
  VadRig rig;
  rig.frame_bytes = static_cast<size_t>(c.rate / 100 * c.channels * 2);
  ASSERT_EQ(vad_filter_configure(rig.vad(), c.rate, c.channels, c.hangover_ms, 0.9f), 0);
  rig.feed(sine(c.rate, c.channels, 500, 700, 3000));
  // The extra second of silence leaves frames after the hangover, so the end of the mark can be
  // seen and the index last_speech + frames_held stays inside the output.
  rig.feed(constant(c.hangover_ms + 1000, 0, c.rate, c.channels));
  rig.run_all();
  int last_speech = -1;
  for (size_t i = 0; i < rig.out().size(); ++i)
    if (rig.out()[i].timestamp >= 90) last_speech = static_cast<int>(i);
  // The tone fills frames 0 to 49. The detector may report speech a little longer, so the hold is
  // counted from the last frame it reported, not from the tone's end.
  ASSERT_GE(last_speech, 49) << "the tone's frames reach the threshold";
  const auto& out = rig.out();
  // The mark must have no gap, from the very first frame to the end of the hold.
  for (int i = 0; i <= last_speech + c.frames_held; ++i)
    ASSERT_TRUE(out[static_cast<size_t>(i)].flags & kVadFlagSpeech) << "frame " << i;
  for (size_t i = static_cast<size_t>(last_speech + c.frames_held + 1); i < out.size(); ++i)
    ASSERT_FALSE(out[i].flags & kVadFlagSpeech) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, VadHangover,
                         ::testing::Values(HangoverCase{16000, 1, 2500, 250},
                                           HangoverCase{48000, 1, 2500, 250},
                                           HangoverCase{8000, 1, 500, 50},
                                           HangoverCase{32000, 2, 2500, 250},  // stereo: same time
                                           HangoverCase{16000, 1, 0, 1},       // at least 10 ms
                                           HangoverCase{16000, 1, 5, 1}));

// The comparison is inclusive: a probability of 1 reaches 1.0 and silence at 0 reaches 0.0. Above
// 1 no frame can be speech, and at 0 or below each one is.
struct ThresholdCase {
  float threshold;
  bool sound_is_speech;
  bool silence_is_speech;
};

class VadThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(VadThreshold, DecidesWhichFramesAreSpeech) {
  const ThresholdCase& c = GetParam();
  VadRig rig;
  ASSERT_EQ(vad_filter_configure(rig.vad(), 16000, 1, 0, c.threshold), 0);
  rig.feed(constant(500, 0));
  rig.feed(voiced_signal(16000, 1, 500, 6000));
  rig.run_all();
  ASSERT_EQ(rig.out().size(), 100u);
  // Frame 30 lies 300 ms into the silence, frame 80 300 ms into the voice.
  EXPECT_EQ(bool(rig.out()[30].flags & kVadFlagSpeech), c.silence_is_speech) << c.threshold;
  EXPECT_EQ(bool(rig.out()[80].flags & kVadFlagSpeech), c.sound_is_speech) << c.threshold;
}

INSTANTIATE_TEST_SUITE_P(Table, VadThreshold,
                         ::testing::Values(ThresholdCase{0.9f, true, false},
                                           ThresholdCase{1.0f, true, false},
                                           ThresholdCase{1.01f, false, false},
                                           ThresholdCase{0.0f, true, true},
                                           ThresholdCase{-1.0f, true, true}));

// With a detector, the rate must be 8, 16, 32 or 48 kHz and the channels 1 or 2. At rate 0 or
// below no detector runs, and even 7 channels are accepted.
struct ConfigureCase {
  int rate;
  int channels;
  int result;
};

class VadConfigure : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(VadConfigure, AcceptsTheFormatsTheDetectorRunsAt) {
  const ConfigureCase& c = GetParam();
  VadRig rig;
  EXPECT_EQ(vad_filter_configure(rig.vad(), c.rate, c.channels, 2500, 0.9f), c.result)
      << c.rate << " x" << c.channels;
}

INSTANTIATE_TEST_SUITE_P(Table, VadConfigure,
                         ::testing::Values(ConfigureCase{8000, 1, 0}, ConfigureCase{16000, 1, 0},
                                           ConfigureCase{32000, 2, 0}, ConfigureCase{48000, 2, 0},
                                           ConfigureCase{44100, 1, -1}, ConfigureCase{24000, 1, -1},
                                           ConfigureCase{11025, 1, -1}, ConfigureCase{16000, 3, -1},
                                           ConfigureCase{16000, 0, -1}, ConfigureCase{0, 1, 0},
                                           ConfigureCase{-1, 1, 0}, ConfigureCase{0, 7, 0}));

// ---- gain control ----

TEST(VadGainControl, RaisesAQuietVoiceWhenTheEngineHasGainControl) {
  VadRig rig(/*agc_mode=*/1);
  ASSERT_EQ(vad_filter_configure(rig.vad(), 16000, 1, 2500, 0.9f), 0);
  std::vector<int16_t> quiet = voiced_signal(16000, 1, 6000, 400);
  rig.feed(quiet);
  rig.run_all();
  std::vector<int16_t> out = rig.output_samples();
  ASSERT_EQ(out.size(), quiet.size());
  // Only seconds 4 to 6 are compared, which leaves the gain time to rise. 6 dB is four times the
  // energy, or about twice the amplitude.
  EXPECT_GT(ratio_db(out, quiet, 4 * 16000, 6 * 16000), 6.0);
  int marked = 0;
  // The last 300 frames, 3 s. A third is enough because the voice fades out between syllables.
  for (size_t i = 300; i < 600; ++i) marked += rig.out()[i].timestamp == 100u;
  EXPECT_GT(marked, 100) << "the detector still marks the voice's frames";
}

TEST(VadGainControl, TheSwitchTurnsTheGainPathOnAndOffWhileRunning) {
  VadRig rig(/*agc_mode=*/0);
  vad_set_gain_control(rig.vad(), true);  // before the graph starts: only stored
  ASSERT_EQ(vad_filter_configure(rig.vad(), 16000, 1, 2500, 0.9f), 0);
  std::vector<int16_t> quiet = voiced_signal(16000, 1, 9000, 400);
  rig.feed(quiet);
  rig.step(300);
  // 300 passes of 160 samples make 48000, and they must equal the input exactly: the stored switch
  // has no effect once the graph starts with agc_mode 0.
  EXPECT_EQ(rig.output_samples(), std::vector<int16_t>(quiet.begin(), quiet.begin() + 48000))
      << "agc_mode 0 decides at start";
  vad_set_gain_control(rig.vad(), true);
  rig.step(500);
  std::vector<int16_t> out = rig.output_samples();
  // The gain went on at 3 s, so the window from 6 to 8 s starts three seconds later.
  EXPECT_GT(ratio_db(out, quiet, 6 * 16000, 8 * 16000), 6.0) << "gain control on: louder";
  vad_set_gain_control(rig.vad(), false);
  rig.step(100);
  out = rig.output_samples();
  // Equal sizes show that switching the gain path on and off neither lost nor added samples.
  ASSERT_EQ(out.size(), quiet.size());
  EXPECT_TRUE(std::equal(out.begin() + 8 * 16000, out.end(), quiet.begin() + 8 * 16000))
      << "gain control off: untouched again";
}

// ---- malformed input ----

struct VadSizeCase {
  const char* name;
  std::function<size_t(int pass)> sizes;
};

class VadBlockSizes : public ::testing::TestWithParam<VadSizeCase> {};

TEST_P(VadBlockSizes, AreRegroupedIntoFramesWithoutLossOrCrash) {
  const VadSizeCase& c = GetParam();
  // Covers level only, the detector, and the detector with agc_mode 1. The input stays the same
  // 24000 samples at every rate, because only counts and value ranges are checked.
  for (int rate : {0, 16000, 48000}) {
    VadRig rig(rate == 48000 ? 1 : 0);
    ASSERT_EQ(vad_filter_configure(rig.vad(), rate, 1, 2500, 0.9f), 0);
    rig.block_bytes = c.sizes;
    std::vector<int16_t> in = speech_like_noise(16000, 1, 1500, 3000, 8);
    rig.feed(in);
    rig.run_all();
    rig.step(2);
    const size_t got = rig.output_samples().size();
    size_t passed_as_blocks = 0;  // level only: blocks pass as they are, odd bytes included
    // Replays the source's cutting. Pairs of 317 and 3 bytes carry 158 + 1 = 159 whole samples
    // instead of 160, and single bytes carry none.
    for (size_t p = 0, left = in.size() * 2; left > 0; ++p) {
      size_t n = std::min(c.sizes(static_cast<int>(p)), left);
      passed_as_blocks += n / 2;
      left -= n;
    }
    if (rate == 0)
      EXPECT_EQ(got, passed_as_blocks);
    else
      EXPECT_EQ(got, in.size() / (rate / 100) * (rate / 100)) << rate;
    for (const VadEvent& e : rig.events()) {
      EXPECT_GE(e.value, 0);
      EXPECT_LE(e.value, 255);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VadBlockSizes,
    ::testing::Values(VadSizeCase{"OddBytes", [](int p) { return size_t(p % 2 ? 3 : 317); }},
                      VadSizeCase{"EmptyBlocks", [](int p) { return size_t(p % 3 ? 0 : 960); }},
                      VadSizeCase{"OneHugeBlock", [](int) { return size_t{1} << 20; }},
                      VadSizeCase{"SingleBytes", [](int) { return size_t{1}; }}),
    [](const ::testing::TestParamInfo<VadSizeCase>& i) { return std::string(i.param.name); });

// Pins the descriptor's fixed values, and that a method call on this filter returns -1.
TEST(VadFilter, TheDescriptor) {
  FactoryHolder factory;
  Filter* f = factory_create_filter(factory.get(), &kVadFilterDesc);
  EXPECT_EQ(f->desc->id, 122u);
  EXPECT_STREQ(f->desc->name, "KivVad");
  EXPECT_EQ(f->desc->input_count, 1);
  EXPECT_EQ(f->desc->output_count, 1);
  EXPECT_EQ(filter_call_method(f, kMethodSetSampleRate, nullptr), -1) << "no methods";
  filter_destroy(f);
}

}  // namespace

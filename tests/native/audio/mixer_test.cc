// KivAudioMixer: liveness and single-input pass-through, gains and saturation, conference mode,
// whole-frame ticks, mode changes and backlog trimming.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/log_core.h"
#include "graph_test_support.h"

namespace {

using namespace kiv_test;

// Frames in tick `n` at `rate`: whole frames following a running frame position.
int frames_in_tick(int rate, uint64_t n) {
  // The tick length is the difference of two rounded-down positions, so fractions carry over
  // instead of being lost. At 22050 Hz tick 0 has 220 - 0 = 220 frames and tick 1 has 441 - 220 =
  // 221. The 64-bit product leaves room for large tick numbers.
  return static_cast<int>((n + 1) * static_cast<uint64_t>(rate) / 100 - n * static_cast<uint64_t>(rate) / 100);
}

// A mixer on a stepped ticker. Each input is fed by a source that asks a per-pin script for the
// blocks of the current pass; each linked output ends in a collecting sink.
class MixerRig {
 public:
  using Script = std::function<std::vector<MessageBlock*>(int pass)>;

  // Script i feeds input pin i, and each pin in `outputs` gets its own sink. collected_ gets its
  // full size up front because the sinks keep pointers to its elements, which a later resize could
  // move.
  MixerRig(int rate, int channels, std::vector<Script> inputs, std::vector<int> outputs = {0})
      : scripts_(std::move(inputs)), collected_(kMixerPins) {
    mixer_ = factory_.create(kMixerId);
    call(mixer_, kMethodSetSampleRate, rate);
    call(mixer_, kMethodSetChannels, channels);
    for (size_t pin = 0; pin < scripts_.size(); ++pin) {
      // The lambda reads pass_ when it runs, so the script sees the number of the pass in
      // progress.
      Filter* src = make_script_filter(&kScriptSource, "in", [this, pin](Filter* f) {
        for (MessageBlock* m : scripts_[pin](pass_)) filter_output_put(f, 0, m);
      });
      filter_link(src, 0, mixer_, static_cast<int>(pin));
      sources_.push_back(src);
    }
    for (int pin : outputs) {
      Filter* sink = make_collecting_sink(&collected_[static_cast<size_t>(pin)]);
      filter_link(mixer_, pin, sink, 0);
      sinks_.push_back({pin, sink});
    }
  }

  ~MixerRig() {
    // All sources must be off the ticker before the first link is removed, because they meet in
    // the same mixer.
    for (Filter* s : sources_) ticker_detach(ticker_.get(), s);
    for (size_t pin = 0; pin < sources_.size(); ++pin) {
      filter_unlink(sources_[pin], 0, mixer_, static_cast<int>(pin));
      filter_destroy(sources_[pin]);
    }
    for (auto [pin, sink] : sinks_) {
      filter_unlink(mixer_, pin, sink, 0);
      filter_destroy(sink);
    }
    filter_destroy(mixer_);
  }

  void start() {
    // Every source is the head of its own branch and is attached separately. Doing this outside
    // the constructor lets a test set gains and flags before the first pass.
    for (Filter* s : sources_) ticker_attach(ticker_.get(), s);
  }
  // Runs one pass; returns the samples each output got in it.
  void step(int passes = 1) {
    for (int i = 0; i < passes; ++i) {
      ticker_.step();
      // Counting after the pass means that scripts see 0 in the first one.
      ++pass_;
    }
  }
  Filter* mixer() const { return mixer_; }
  const std::vector<CollectedBlock>& out(int pin) const { return collected_[static_cast<size_t>(pin)]; }
  std::vector<CollectedBlock>& out(int pin) { return collected_[static_cast<size_t>(pin)]; }
  int pass() const { return pass_; }

 private:
  FactoryHolder factory_;
  SteppedTicker ticker_;
  Filter* mixer_;
  std::vector<Script> scripts_;
  std::vector<Filter*> sources_;
  std::vector<std::pair<int, Filter*>> sinks_;
  std::vector<std::vector<CollectedBlock>> collected_;
  int pass_ = 0;
};

MixerRig::Script constant(int frames, int16_t value, int until_pass = 1 << 30, int from_pass = 0) {
  return [=](int pass) -> std::vector<MessageBlock*> {
    // The range includes from_pass and excludes until_pass: constant(80, 10, 20) sends in passes 0
    // to 19. Outside it the source sends no block at all, which is not the same as sending zeros.
    if (pass < from_pass || pass >= until_pass) return {};
    return {make_pcm_block(std::vector<int16_t>(static_cast<size_t>(frames), value))};
  };
}

int16_t last_value(const std::vector<CollectedBlock>& blocks) {
  // INT16_MIN marks missing output. No test here expects that value, so a silent output fails the
  // comparison.
  return blocks.empty() || blocks.back().samples.empty() ? INT16_MIN : blocks.back().samples.front();
}

// ---- liveness ----

struct LivenessCase {
  const char* what;
  int passes;          // passes run; B stops sending after pass 20 (ticker time 190 ms)
  int16_t expected;    // A sends 100 at gain 0.5, B sends 10: mixing 60 / 50, pass-through 100
};

class MixerLiveness : public ::testing::TestWithParam<LivenessCase> {};

// Pass n runs at ticker time n * 10 ms, and B's last block comes in pass 19, at 190 ms. After 119
// passes the latest ran at 1180 ms, 990 ms later, and B still counts as live. After 120 passes it
// is 1000 ms, and A is left as the single live input.
TEST_P(MixerLiveness, ASilentInputStaysLiveForOneSecond) {
  const LivenessCase& c = GetParam();
  MixerRig rig(8000, 1, {constant(80, 100), constant(80, 10, 20)});
  // The gain makes the two modes distinguishable: a mix with B silent gives 100 * 0.5 = 50, while
  // pass-through ignores the gain and gives 100.
  call(rig.mixer(), kMixerSetInputGain, MixerPinGain{0, 0.5f});
  rig.start();
  rig.step(c.passes);
  EXPECT_EQ(last_value(rig.out(0)), c.expected) << c.what;
  EXPECT_EQ(static_cast<int>(rig.out(0).size()), c.passes) << "one block every pass";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MixerLiveness,
    ::testing::Values(LivenessCase{"both sending: mixing", 5, 60},
                      LivenessCase{"B silent for 500 ms: still mixing", 70, 50},
                      LivenessCase{"B silent for 990 ms: still mixing", 119, 50},
                      LivenessCase{"B silent for 1000 ms: pass-through, no gain", 120, 100}));

TEST(MixerSingleInput, PassesTheBlocksThemselvesToTheOnlyOutput) {
  // The second input is linked but sends nothing, so the mixer has one live input and takes the
  // pass-through route.
  MixerRig rig(8000, 1, {constant(80, 5), [](int) { return std::vector<MessageBlock*>{}; }});
  rig.start();
  rig.step(3);
  ASSERT_EQ(rig.out(0).size(), 3u);
  EXPECT_EQ(rig.out(0)[2].samples, std::vector<int16_t>(80, 5));
}

TEST(MixerSingleInput, DuplicatesToSeveralOutputsAndSkipsItsOwnPinInConference) {
  MixerRig rig(8000, 1, {constant(80, 5)}, {0, 1, 2});
  call(rig.mixer(), kMixerEnableOutput, MixerPinFlag{2, 0});
  rig.start();
  rig.step(2);
  EXPECT_EQ(rig.out(0).size(), 2u);
  EXPECT_EQ(rig.out(1).size(), 2u);
  EXPECT_TRUE(rig.out(2).empty()) << "disabled output";
  // Conference mode is switched on while the graph runs. Output 0 belongs to the one live input
  // and stays at two blocks, while output 1 gets its third.
  call(rig.mixer(), kMixerSetConference, 1);
  rig.step(1);
  EXPECT_EQ(rig.out(0).size(), 2u) << "conference: the live input's own pin gets nothing";
  EXPECT_EQ(rig.out(1).size(), 3u);
}

// ---- gains and saturation ----

struct GainCase {
  float gain;
  int16_t a;
  int16_t b;  // second input, gain 1
  int16_t expected;
};

class MixerGains : public ::testing::TestWithParam<GainCase> {};

TEST_P(MixerGains, ScalesTruncatesAndSaturates) {
  const GainCase& c = GetParam();
  // Both inputs send a block even where b is 0. With one live input the mixer would pass the
  // samples through and ignore the gain under test.
  MixerRig rig(16000, 1, {constant(160, c.a), constant(160, c.b)});
  call(rig.mixer(), kMixerSetInputGain, MixerPinGain{0, c.gain});
  rig.start();
  rig.step(1);
  ASSERT_EQ(rig.out(0).size(), 1u);
  EXPECT_EQ(rig.out(0)[0].samples, std::vector<int16_t>(160, c.expected))
      << "gain " << c.gain << " on " << c.a << " plus " << c.b;
}

// Products and sums are limited alike: 1.5 * -30000 = -45000 becomes -32767, and 30000 + 30000 =
// 60000 becomes 32767. In the last row a gain of 1 still turns -32768 into -32767.
INSTANTIATE_TEST_SUITE_P(Table, MixerGains,
                         ::testing::Values(GainCase{2.0f, 20000, 0, 32767},
                                           GainCase{0.5f, -3, 0, -1},
                                           GainCase{1.5f, -30000, 0, -32767},
                                           GainCase{1.0f, 123, 4, 127},
                                           GainCase{0.0f, 123, 4, 4},
                                           GainCase{1.0f, 30000, 30000, 32767},
                                           GainCase{1.0f, -30000, -30000, -32767},
                                           GainCase{1.0f, -32768, 0, -32767}));

TEST(MixerGains, InactiveInputsAreConsumedButNotMixed) {
  MixerRig rig(8000, 1, {constant(80, 100), constant(80, 10)});
  // Pin 1 keeps sending while inactive. Its 10 is left out of the sum, so the output is 100 and
  // not 110.
  call(rig.mixer(), kMixerSetInputActive, MixerPinFlag{1, 0});
  rig.start();
  rig.step(2);
  EXPECT_EQ(last_value(rig.out(0)), 100);
  // Pins outside the valid range, here 20 and -1, are refused with -1 by all four methods that
  // take a pin.
  EXPECT_EQ(call(rig.mixer(), kMixerSetInputActive, MixerPinFlag{20, 1}), -1);
  EXPECT_EQ(call(rig.mixer(), kMixerSetInputGain, MixerPinGain{-1, 1.0f}), -1);
  EXPECT_EQ(call(rig.mixer(), kMixerEnableOutput, MixerPinFlag{20, 1}), -1);
  EXPECT_EQ(call(rig.mixer(), kMixerFlushInput, 20), -1);
}

// ---- conference ----

struct ConferenceCase {
  const char* what;
  int conference;
  std::vector<int> outputs;
  std::vector<int16_t> expected;  // per listed output
};

class MixerConference : public ::testing::TestWithParam<ConferenceCase> {};

// In conference mode an output gets the full mix minus the input on its own pin, with the gain
// already applied. The mix is 100 * 2 + 7 = 207, so output 0 gets 207 - 200 = 7 and output 1 gets
// 207 - 7 = 200. Pin 5 has no input, so nothing is taken away there.
TEST_P(MixerConference, EachOutputHearsTheOthers) {
  const ConferenceCase& c = GetParam();
  // A on pin 0 sends 100 (gain 2 in the mix), B on pin 1 sends 7.
  MixerRig rig(8000, 1, {constant(80, 100), constant(80, 7)}, c.outputs);
  call(rig.mixer(), kMixerSetInputGain, MixerPinGain{0, 2.0f});
  call(rig.mixer(), kMixerSetConference, c.conference);
  rig.start();
  rig.step(2);
  for (size_t i = 0; i < c.outputs.size(); ++i)
    EXPECT_EQ(last_value(rig.out(c.outputs[i])), c.expected[i]) << c.what << ", output " << c.outputs[i];
}

INSTANTIATE_TEST_SUITE_P(
    Table, MixerConference,
    ::testing::Values(ConferenceCase{"off: everyone gets the whole mix", 0, {0, 1}, {207, 207}},
                      ConferenceCase{"on: output 0 carries only B, output 1 only A", 1, {0, 1}, {7, 200}},
                      ConferenceCase{"on: an output without input gets the whole mix", 1, {0, 1, 5}, {7, 200, 207}}));

// ---- whole frames ----

struct FramesCase {
  int rate;
  int channels;
};

class MixerWholeFrames : public ::testing::TestWithParam<FramesCase> {};

TEST_P(MixerWholeFrames, TicksAreWholeFramesAndKeepTheRate) {
  const FramesCase& c = GetParam();
  auto feed = [c](int16_t v) {
    // The parameters are captured by value because the rig stores this function and calls it
    // later, during the passes.
    return [c, v](int pass) {
      size_t n = static_cast<size_t>(frames_in_tick(c.rate, static_cast<uint64_t>(pass)) * c.channels);
      return std::vector<MessageBlock*>{make_pcm_block(std::vector<int16_t>(n, v))};
    };
  };
  MixerRig rig(c.rate, c.channels, {feed(1), feed(2)});
  rig.start();
  rig.step(100);
  // The sources deliver exactly the frames of each tick. A mixer that asked for even one frame
  // more than had arrived would leave some passes without output.
  ASSERT_EQ(rig.out(0).size(), 100u) << "no tick without output: no backlog builds up";
  size_t total_frames = 0;
  int nominal = c.rate / 100;
  for (const CollectedBlock& b : rig.out(0)) {
    ASSERT_EQ(b.samples.size() % static_cast<size_t>(c.channels), 0u) << "whole frames";
    size_t frames = b.samples.size() / static_cast<size_t>(c.channels);
    // At 22050 Hz ticks alternate between 220 and 221 frames, and at 44100 Hz each tick has 441.
    EXPECT_TRUE(frames == static_cast<size_t>(nominal) || frames == static_cast<size_t>(nominal + 1));
    EXPECT_EQ(b.samples.front(), 3);
    total_frames += frames;
  }
  // Rounding must not add up over time: at 22050 Hz, 50 ticks of 220 and 50 of 221 frames make
  // exactly 22050.
  EXPECT_EQ(total_frames, static_cast<size_t>(c.rate)) << "one second of frames per 100 ticks";
}

INSTANTIATE_TEST_SUITE_P(Table, MixerWholeFrames,
                         ::testing::Values(FramesCase{22050, 1}, FramesCase{22050, 2},
                                           FramesCase{44100, 2}, FramesCase{11025, 1},
                                           FramesCase{48000, 2}));

// ---- mode changes and trimming ----

// Samples carry the pass that produced them, so staleness shows as an old value.
MixerRig::Script numbered(int frames, int extra_first = 0) {
  return [=](int pass) {
    std::vector<MessageBlock*> blocks;
    // The extra blocks all go out in pass 0 and carry the value 0. As one block arrives and one is
    // read in each later pass, that head start remains as a constant lag.
    for (int i = 0; i < 1 + (pass == 0 ? extra_first : 0); ++i)
      blocks.push_back(make_pcm_block(std::vector<int16_t>(static_cast<size_t>(frames), static_cast<int16_t>(pass))));
    return blocks;
  };
}

TEST(MixerModes, ChangingModeFlushesStaleBacklog) {
  // A starts with one tick of backlog; B sends for 10 passes, pauses, then comes back.
  MixerRig rig(8000, 1,
               {numbered(80, 1), [](int pass) {
                  std::vector<MessageBlock*> v;
                  if (pass < 10 || pass >= 200) v.push_back(make_pcm_block(std::vector<int16_t>(80, 1000)));
                  return v;
                }});
  rig.start();
  rig.step(5);
  // The fifth pass is number 4, and with one extra block queued the mixer reads what A sent in
  // pass 3.
  EXPECT_EQ(last_value(rig.out(0)), 1000 + 3) << "mixing lags one tick behind A's backlog";
  rig.step(195);  // B silent since pass 10: pass-through from about pass 110
  // The latest pass is number 199 and its own block comes out, so the lag of one tick is gone.
  EXPECT_EQ(last_value(rig.out(0)), 199);
  rig.step(1);  // B is back: mixing again, with A's current audio
  // Had the old block survived the two mode changes, this would be 1000 + 199.
  EXPECT_EQ(last_value(rig.out(0)), 1000 + 200);
}

TEST(MixerModes, FlushInputDropsABufferedBacklog) {
  MixerRig rig(8000, 1, {numbered(80, 3), constant(80, 1000)});
  rig.start();
  rig.step(2);
  // Pass 0 queues four blocks and reads one. Pass 1 adds one and reads the second block of value
  // 0, which leaves three waiting.
  EXPECT_EQ(last_value(rig.out(0)), 1000 + 0) << "three ticks behind";
  call(rig.mixer(), kMixerFlushInput, 0);
  rig.step(1);
  // The flush removed those three, so the mixer reads the block that arrives in this very pass.
  // Without it the result would still be 1000 + 0.
  EXPECT_EQ(last_value(rig.out(0)), 1000 + 2);
}

// The log handler is a plain function and cannot capture, so the lines go into a global that the
// test clears before use.
std::vector<std::string> g_log_lines;

void capture_log(void*, const char*, unsigned, const char* fmt, va_list args) {
  char line[256];
  // The text is formatted at once because the argument list is valid just for the duration of the
  // call. Lines longer than 255 characters are cut.
  vsnprintf(line, sizeof(line), fmt, args);
  g_log_lines.emplace_back(line);
}

TEST(MixerTrim, ABacklogAbove100MsFor5SecondsIsCutTo50Ms) {
  LogHandler handler{capture_log, nullptr, nullptr, nullptr};
  // The old mask is kept and put back at the end, so the extra log level does not leak into other
  // tests.
  unsigned mask = log_get_level_mask(kLogDomain);
  log_set_level_mask(kLogDomain, mask | LOG_LEVEL_MESSAGE);
  log_add_handler(&handler);
  g_log_lines.clear();

  // A arrives 300 ms ahead and keeps that backlog; B is a steady partner.
  MixerRig rig(8000, 1, {numbered(80, 30), constant(80, 1000)});
  rig.start();
  rig.step(500);  // ticker time 0 .. 4990 ms
  // Pass 0 delivers 31 blocks and one is read, which leaves 30 ticks of 10 ms, or 300 ms, waiting.
  // Pass 499 therefore plays what A sent in pass 469.
  EXPECT_EQ(last_value(rig.out(0)), 1000 + 499 - 30) << "300 ms behind";
  rig.step(1);  // 5000 ms since the window started: this tick reads, then the backlog is cut
  EXPECT_EQ(last_value(rig.out(0)), 1000 + 500 - 30);
  rig.step(1);
  // Going from 30 ticks of lag to 5 drops 25 ticks, the 250 ms named in the log line checked
  // below.
  EXPECT_EQ(last_value(rig.out(0)), 1000 + 501 - 5) << "cut back to 50 ms";
  rig.step(498);
  EXPECT_EQ(last_value(rig.out(0)), 1000 + 999 - 5) << "50 ms is below the threshold: kept";

  // The handler is a local object, so it must be removed before the function returns. The checks
  // above are EXPECTs, which do not leave the test early, so this cleanup is reached even when one
  // fails.
  log_remove_handler(&handler);
  log_set_level_mask(kLogDomain, mask);
  // The whole line has to match, and a count of one shows that the backlog was cut a single time
  // in 1000 passes.
  EXPECT_EQ(std::count(g_log_lines.begin(), g_log_lines.end(), "dropp 0 channel 250 ms"), 1);
}

}  // namespace

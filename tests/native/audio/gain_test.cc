// KivAudioProcessor (ramp, clamp, dB setters, level getters, DC removal, cross-thread setters) and
// KivAudioQueueControl.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "graph_test_support.h"

namespace {

using namespace kiv_test;

// A gain filter on a stepped ticker fed with one scripted block per pass.
class GainRig {
 public:
  // The gain filter sits between a source and a collecting sink, and attaching the source puts the
  // whole chain on the ticker.
  GainRig() {
    gain_ = factory_.create(kGainFilterId);
    src_ = make_generator_source([this](Filter*) -> MessageBlock* {
      if (next_.empty()) return nullptr;
      MessageBlock* m = make_pcm_block(next_);
      // The block holds its own copy of the samples, so clearing here makes a script go out once,
      // and a pass without a new script sends nothing.
      next_.clear();
      return m;
    });
    sink_ = make_collecting_sink(&out_);
    filter_link(src_, 0, gain_, 0);
    filter_link(gain_, 0, sink_, 0);
    ticker_attach(ticker_.get(), src_);
  }
  ~GainRig() {
    // The chain leaves the ticker first, then the links go, then the filters. The factory and
    // ticker are members and so outlive this body.
    ticker_detach(ticker_.get(), src_);
    filter_unlink(src_, 0, gain_, 0);
    filter_unlink(gain_, 0, sink_, 0);
    for (Filter* f : {src_, gain_, sink_}) filter_destroy(f);
  }
  // The pass runs on the calling thread, so its output is already in out_ on return. That list
  // keeps earlier blocks too: an empty argument sends nothing, and the result is then the block
  // from an earlier pass.
  std::vector<int16_t> run(std::vector<int16_t> block) {
    next_ = std::move(block);
    ticker_.step();
    return out_.empty() ? std::vector<int16_t>{} : out_.back().samples;
  }
  Filter* gain() const { return gain_; }
  float get(uint32_t id) {
    // The start value matches no expected level, so a getter that returns 0 without writing its
    // result still fails the test.
    float v = -999;
    EXPECT_EQ(filter_call_method(gain_, id, &v), 0);
    return v;
  }

 private:
  FactoryHolder factory_;
  SteppedTicker ticker_;
  Filter* gain_;
  Filter* src_;
  Filter* sink_;
  std::vector<int16_t> next_;
  std::vector<CollectedBlock> out_;
};

TEST(GainRamp, AfterTheFloorSwitchTheGainClimbsBy80PercentPerBlock) {
  GainRig rig;
  // The target is set before the switch: the switch lowers the current gain to the floor and
  // leaves 4.0 as the value to climb to.
  call(rig.gain(), kGainSetGain, 4.0f);
  // call() hands over the address of its argument, so the argument's type decides how many bytes
  // the method finds there. This one is given a single byte.
  call(rig.gain(), kGainSetFloorSwitch, uint8_t{1});  // current drops to the floor, 0.005
  const double expected_gains[] = {0.009, 0.0162, 0.02916, 0.052488, 0.0944784, 0.17006112};
  for (double g : expected_gains) {
    // For the first block, 0.009 * 4096 = 36.9 becomes 36, and 10000 * 36 / 4096 = 87.9 becomes
    // 87, which lies between the limits 86.5 and 90.
    std::vector<int16_t> out = rig.run(std::vector<int16_t>(8, 10000));
    // Q12 gain and integer samples both truncate: at most 10000/4096 + 1 below the exact value.
    EXPECT_LE(out[0], 10000 * g + 1e-6) << "gain " << g;
    EXPECT_GE(out[0], 10000 * g - 3.5) << "gain " << g;
  }
  // These five blocks take the gain from 0.170 through 0.306, 0.551, 0.992 and 1.785 to 3.213. The
  // next step would give 5.78, so the block after them is the first to meet the cap.
  for (int i = 0; i < 5; ++i) rig.run(std::vector<int16_t>(8, 1000));
  EXPECT_EQ(rig.run(std::vector<int16_t>(8, 1000))[0], 4000) << "capped at exactly 4.0";
  EXPECT_FLOAT_EQ(rig.get(kGainGetTargetGain), 4.0f);
}

TEST(GainRamp, ATargetOfExactlyOneLeavesBlocksUntouched) {
  GainRig rig;
  // With the current gain at the floor, a ramp would shrink 1000 to less than 10. The unchanged
  // samples show that the target decides here, not the current gain.
  call(rig.gain(), kGainSetFloorSwitch, uint8_t{1});
  call(rig.gain(), kGainSetRemoveDc, 1);
  EXPECT_EQ(rig.run({1000, -1000, 7}), (std::vector<int16_t>{1000, -1000, 7}));
}

TEST(GainRamp, TheGainSetterTakesEffectOnTheNextBlockWithoutRamp) {
  GainRig rig;
  EXPECT_EQ(rig.run({100, -100}), (std::vector<int16_t>{100, -100}));
  call(rig.gain(), kGainSetGain, 0.5f);
  // Halves are cut towards zero: -50.5 becomes -50 and 1.5 becomes 1. Rounding down would give -51
  // for the middle sample.
  EXPECT_EQ(rig.run({100, -101, 3}), (std::vector<int16_t>{50, -50, 1}));
}

struct ClampCase {
  float gain;
  int16_t in;
  int16_t out;
};

class GainClamp : public ::testing::TestWithParam<ClampCase> {};

// The range is symmetric, so -32768 does not come out of the scaling even though int16_t can hold
// it.
TEST_P(GainClamp, SaturatesAtPlusMinus32767) {
  const ClampCase& c = GetParam();
  GainRig rig;
  call(rig.gain(), kGainSetGain, c.gain);
  EXPECT_EQ(rig.run({c.in})[0], c.out) << c.gain << " x " << c.in;
}

// In the third row -32768 * 4 = -131072 is far outside 16 bits and must be clamped before it is
// narrowed. In the fourth, -1.5 is cut to -1.
INSTANTIATE_TEST_SUITE_P(Table, GainClamp,
                         ::testing::Values(ClampCase{2.0f, 20000, 32767}, ClampCase{2.0f, -20000, -32767},
                                           ClampCase{4.0f, -32768, -32767}, ClampCase{0.5f, -3, -1},
                                           ClampCase{2.0f, 100, 200}));

TEST(GainSetters, DbFloorAndFactorRules) {
  GainRig rig;
  // Decibels here are 10 * log10(gain), so 3.0103 dB means a factor of 2. On a 20 * log10 scale
  // the same figure would be about 1.41.
  call(rig.gain(), kGainSetGainDb, 10.0f * std::log10(2.0f));
  EXPECT_NEAR(rig.get(kGainGetTargetGain), 2.0f, 1e-5);
  EXPECT_NEAR(rig.get(kGainGetTargetGainDb), 3.0103f, 1e-3);
  EXPECT_EQ(rig.run({1000})[0], 2000);

  // Increase factors of 0.6 and -0.1 are refused and 0.5 is accepted. The accepted value stays set
  // and gives the 50 % step checked at the end of this test.
  EXPECT_EQ(call(rig.gain(), kGainSetIncreaseFactor, 0.6f), -1);
  EXPECT_EQ(call(rig.gain(), kGainSetIncreaseFactor, -0.1f), -1);
  EXPECT_EQ(call(rig.gain(), kGainSetIncreaseFactor, 0.5f), 0);
  EXPECT_EQ(call(rig.gain(), kGainSetStoredRatio, 1.5f), -1);
  EXPECT_EQ(call(rig.gain(), kGainSetStoredRatio, 0.5f), 0);
  for (uint32_t id : {kGainSetStored07, kGainSetStored08, kGainSetStored0a, kGainSetStored0b,
                      kGainSetStored11, kGainSetMode, kMethodSetSampleRate})
    EXPECT_EQ(call(rig.gain(), id, 7), 0) << std::hex << id;
  EXPECT_EQ(filter_call_method(rig.gain(), kGainSetPeer, nullptr), 0);

  // The floor is never below 0.005; with the switch on the gain follows the floor at once.
  call(rig.gain(), kGainSetFloorGain, 0.001f);
  call(rig.gain(), kGainSetFloorSwitch, uint8_t{1});
  call(rig.gain(), kGainSetGain, 4.0f);
  call(rig.gain(), kGainSetFloorSwitch, uint8_t{1});
  // The current gain moves to 0.25, and one step makes it 0.25 * 1.5 = 0.375, so 4000 becomes
  // 1500. Starting from the old floor of 0.005 it would be about 30.
  call(rig.gain(), kGainSetFloorGain, 0.25f);
  EXPECT_NEAR(rig.run({4000})[0], 4000 * 0.25 * 1.5, 1) << "from the new floor, one 50 % step";
}

TEST(GainLevels, EnergyOfSilenceSettlesNearMinus43Point6Db) {
  GainRig rig;
  // The logarithm of zero is not finite, so an energy of 0 is reported as -120 dB.
  EXPECT_FLOAT_EQ(rig.get(kGainGetEnergyDb), -120.0f) << "exactly 0 before any block";
  // The energy approaches its final level over many blocks, so one block of silence would not be
  // enough for the tolerances below.
  for (int i = 0; i < 100; ++i) rig.run(std::vector<int16_t>(80, 0));
  EXPECT_NEAR(rig.get(kGainGetEnergyDb), 10 * std::log10(1 / 22937.6), 0.01);
  EXPECT_NEAR(rig.get(kGainGetEnergy), 1 / 22937.6, 1e-7);
}

TEST(GainLevels, WindowTrackersKeepTheExtremes) {
  GainRig rig;
  for (int i = 0; i < 20; ++i) rig.run(std::vector<int16_t>(80, 16000));
  float loud = rig.get(kGainGetEnergyDb);
  // Passes are 10 ms apart, so the loud and quiet parts together last 400 ms and fall in the same
  // 1 s window.
  for (int i = 0; i < 20; ++i) rig.run(std::vector<int16_t>(80, 100));
  EXPECT_LT(rig.get(kGainGetEnergyDb), loud - 10);
  EXPECT_NEAR(rig.get(kGainGetMaxEnergyDb), loud, 0.01) << "the loudest of this 1 s window";
  EXPECT_NEAR(rig.get(kGainGetMinEnergyDb), rig.get(kGainGetEnergyDb), 0.01)
      << "the energy fell all along: the 30 s minimum is the latest value";
  // That makes 110 blocks, or 1.1 s, so the maximum now comes from a window that held quiet blocks
  // alone.
  for (int i = 0; i < 70; ++i) rig.run(std::vector<int16_t>(80, 100));
  EXPECT_LT(rig.get(kGainGetMaxEnergyDb), loud - 10) << "a new 1 s window forgot the loud part";
}

TEST(GainLevels, GainOnlySkipsMeasurement) {
  GainRig rig;
  call(rig.gain(), kGainSetGainOnly, 1);
  rig.run(std::vector<int16_t>(80, 16000));
  EXPECT_FLOAT_EQ(rig.get(kGainGetEnergy), 0.0f);
}

TEST(GainDc, RemovingDcSubtractsARunningMean) {
  GainRig rig;
  // A target other than 1 is needed, because at exactly 1 the block would pass untouched and no DC
  // would be removed.
  call(rig.gain(), kGainSetGain, 2.0f);
  call(rig.gain(), kGainSetRemoveDc, 1);
  // DC estimates: 0, then (0*7 + 1000) / 8 = 125, then (125*7 + 1000) / 8 = 234.
  EXPECT_EQ(rig.run({1000, 1000})[0], 2000);
  // A block is corrected with the estimate from the blocks before it: (1000 - 125) * 2 = 1750,
  // then (1000 - 234) * 2 = 1532.
  EXPECT_EQ(rig.run({1000, 1000})[0], 1750);
  EXPECT_EQ(rig.run({1000, 1000})[0], 1532);
}

TEST(GainThreads, SettersFromAnotherThreadWhileTheTickerRuns) {
  FactoryHolder factory;
  VirtualClock clock;
  TickerParams params{0, "gain"};
  Ticker* t = ticker_create_with_clock(&params, clock.ticker_clock(), true);
  // The ticker thread must have taken its start time before the clock moves, or the number of
  // passes in 200 ms would depend on thread scheduling.
  clock.wait_until_sleeping();
  Filter* src = make_constant_source(80, 1, 1000);
  Filter* gain = factory.create(kGainFilterId);
  std::vector<CollectedBlock> out;
  Filter* sink = make_collecting_sink(&out);
  filter_link(src, 0, gain, 0);
  filter_link(gain, 0, sink, 0);
  ticker_attach(t, src);
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    for (int i = 0; !stop; ++i) {
      call(gain, kGainSetGain, i % 2 ? 0.5f : 2.0f);
      float level = 0;
      filter_call_method(gain, kGainGetEnergyDb, &level);
      call(gain, kGainSetFloorSwitch, uint8_t(i % 3 == 0));
      std::this_thread::yield();
    }
  });
  // 200 virtual ms at 10 ms per pass give the 20 blocks expected below. The call returns once the
  // passes due have run.
  clock.advance(200);
  stop = true;
  // The setter thread uses the gain filter, so it has to end before that filter is unlinked and
  // destroyed.
  engine.join();
  ticker_detach(t, src);
  EXPECT_EQ(out.size(), 20u);
  // Which setting a block meets depends on scheduling, so the check is a bound: 1000 times the
  // largest gain set, 2.0.
  for (const CollectedBlock& b : out) EXPECT_LE(std::abs(b.samples[0]), 2000);
  filter_unlink(src, 0, gain, 0);
  filter_unlink(gain, 0, sink, 0);
  ticker_destroy(t);
  for (Filter* f : {src, gain, sink}) filter_destroy(f);
}

// ---- queue control ----

struct QueueControlCase {
  const char* what;
  std::vector<bool> concealed;  // per block in order
  std::vector<int> passed;      // indices of the blocks that come out
};

class QueueControl : public ::testing::TestWithParam<QueueControlCase> {};

TEST_P(QueueControl, KeepsConcealmentRunsShort) {
  const QueueControlCase& c = GetParam();
  FactoryHolder factory;
  SteppedTicker ticker;
  Filter* qc = factory.create(kQueueControlId);
  size_t next = 0;
  Filter* src = make_generator_source([&](Filter*) -> MessageBlock* {
    if (next >= c.concealed.size()) return nullptr;
    // The sample value is the block's index, so the output shows which blocks came through and in
    // what order.
    MessageBlock* m = make_pcm_block({static_cast<int16_t>(next)});
    if (c.concealed[next]) m->flags |= kBlockFlagConcealed;
    ++next;
    return m;
  });
  std::vector<CollectedBlock> out;
  Filter* sink = make_collecting_sink(&out);
  filter_link(src, 0, qc, 0);
  filter_link(qc, 0, sink, 0);
  ticker_attach(ticker.get(), src);
  // In the two extra passes the source has nothing left to send, so a block let out late would
  // still be counted.
  ticker.step(static_cast<int>(c.concealed.size()) + 2);
  std::vector<int> passed;
  for (const CollectedBlock& b : out) passed.push_back(b.samples[0]);
  EXPECT_EQ(passed, c.passed) << c.what;
  int rate = 0;
  call(qc, kMethodSetSampleRate, 48000);
  filter_call_method(qc, kMethodGetSampleRate, &rate);
  EXPECT_EQ(rate, 48000);
  ticker_detach(ticker.get(), src);
  filter_unlink(src, 0, qc, 0);
  filter_unlink(qc, 0, sink, 0);
  for (Filter* f : {src, qc, sink}) filter_destroy(f);
}

// In the second row, blocks 0 and 1 form a run of two, block 2 is real and restarts the count, 3
// and 4 pass, and 5 is dropped as the third of its run.
INSTANTIATE_TEST_SUITE_P(
    Table, QueueControl,
    ::testing::Values(
        QueueControlCase{"five concealed in a row: two pass", {1, 1, 1, 1, 1}, {0, 1}},
        QueueControlCase{"a real block resets the run", {1, 1, 0, 1, 1, 1}, {0, 1, 2, 3, 4}},
        QueueControlCase{"real blocks always pass", {0, 0, 0}, {0, 1, 2}},
        QueueControlCase{"runs of two are untouched", {1, 1, 0, 1, 1, 0}, {0, 1, 2, 3, 4, 5}}));

}  // namespace

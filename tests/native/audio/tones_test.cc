// dtmfer and KivToneScan, alone and in a graph of tone generator, mixer, resampler and scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "graph_test_support.h"

namespace {

using namespace kiv_test;

// The position in these tables is the digit in the tone names: 770 Hz is r1 and 1336 Hz is c1,
// which decode_digits uses to find the key.
constexpr int kRowHz[4] = {697, 770, 852, 941};
constexpr int kColHz[4] = {1209, 1336, 1477, 1633};

// The name is cut at the size of the field, and a name that fills it has no terminating zero.
// Shorter names end in zeros because d starts zeroed.
ToneDefinition tone_def(const char* name, int hz, int min_ms, float min_power) {
  ToneDefinition d{};
  std::memcpy(d.name, name, std::min(std::strlen(name), sizeof(d.name)));
  d.frequency = hz;
  d.min_duration_ms = min_ms;
  d.min_power = min_power;
  return d;
}

struct Detection {
  std::string name;
  uint64_t start_ms;
  uint64_t reported_at_ms;
};

struct Detections {
  std::mutex mu;
  std::vector<Detection> list;
  // Stores the event's own start time next to the ticker time at which the callback ran, so a test
  // can tell when a tone began from when it was reported.
  static void on_event(void* user, Filter* f, uint32_t id, void* arg) {
    ASSERT_EQ(id, kToneDetectedEventId);
    auto* self = static_cast<Detections*>(user);
    const auto* ev = static_cast<const ToneDetectedEvent*>(arg);
    std::lock_guard<std::mutex> g(self->mu);
    // The name may fill its field without a terminating zero, so strnlen bounds the copy.
    self->list.push_back({std::string(ev->name, strnlen(ev->name, sizeof(ev->name))), ev->start_ms,
                          filter_ticker_time(f)});
  }
  // Returns a copy made under the lock, so a test can look at it while callbacks may still be
  // adding entries.
  std::vector<Detection> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return list;
  }
};

// Has no lock, unlike Detections: the tests here read the list only between steps of a stepped
// ticker. Events are copied by value, as arg is only borrowed for the call.
struct StartEvents {
  std::vector<ToneStartEvent> list;
  static void on_event(void* user, Filter*, uint32_t id, void* arg) {
    EXPECT_EQ(id, kToneStartEventId);
    static_cast<StartEvents*>(user)->list.push_back(*static_cast<ToneStartEvent*>(arg));
  }
};

// Turns row and column detections that start together back into digits.
std::string decode_digits(std::vector<Detection> d) {
  // Indexed by row, then column, so r1 with c1 gives '5'. The fifth char of each row holds the
  // string's terminating zero.
  static const char kKeys[4][5] = {"123A", "456B", "789C", "*0#D"};
  // Brings the two tones of a digit next to each other. Their order within a pair stays open when
  // they start at the same time, so the loop accepts row first or column first.
  std::sort(d.begin(), d.end(), [](const Detection& a, const Detection& b) { return a.start_ms < b.start_ms; });
  std::string digits;
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    const Detection& a = d[i];
    const Detection& b = d[i + 1];
    // Tones of one digit may start up to 30 ms apart: 60 and 80 pair up, 60 and 260 do not. On a
    // mismatch only a is dropped, and b gets its chance as the first of the next pair. The sort
    // keeps this unsigned difference from going below zero.
    if (b.start_ms - a.start_ms > 30) continue;
    const Detection& row = a.name[0] == 'r' ? a : b;
    const Detection& col = a.name[0] == 'r' ? b : a;
    // Two rows or two columns cannot form a key; whichever way they were assigned above, one of
    // the two names has the wrong letter.
    if (row.name[0] != 'r' || col.name[0] != 'c') continue;
    digits += kKeys[row.name[1] - '0'][col.name[1] - '0'];
    // Skips b as well, since it is used up by this digit.
    ++i;
  }
  return digits;
}

// Registers all eight tones under the names decode_digits expects. A failed ASSERT here returns
// only from this helper; the calling test is marked as failed but runs on.
void add_dtmf_tones(Filter* scanner, int min_ms, float min_power) {
  for (int i = 0; i < 4; ++i) {
    std::string r = "r" + std::to_string(i), c = "c" + std::to_string(i);
    ASSERT_EQ(call(scanner, kToneScanAddTone, tone_def(r.c_str(), kRowHz[i], min_ms, min_power)), 0);
    ASSERT_EQ(call(scanner, kToneScanAddTone, tone_def(c.c_str(), kColHz[i], min_ms, min_power)), 0);
  }
}

// ---- the whole graph ----

struct RateCase {
  int generator_rate;
  int scanner_rate;
};

class ToneGraph : public ::testing::TestWithParam<RateCase> {};

// Runs the ticker on a virtual clock, so the timing of the digits depends on clock.advance and not
// on the speed of the machine.
TEST_P(ToneGraph, DigitsPlayedThroughMixerAndResamplerAreDetected) {
  const RateCase& c = GetParam();
  FactoryHolder factory;
  VirtualClock clock;
  TickerParams params{0, "tones"};
  Ticker* ticker = ticker_create_with_clock(&params, clock.ticker_clock(), true);
  clock.wait_until_sleeping();

  // One 10 ms block, for instance 80 samples at 8 kHz or 480 at 48 kHz.
  const int frames = c.generator_rate / 100;
  Filter* carrier = make_constant_source(frames, 1, 0);
  Filter* partner = make_constant_source(frames, 1, 0);  // keeps the mixer mixing
  Filter* gen = factory.create(kToneGeneratorId);
  Filter* mixer = factory.create(kMixerId);
  Filter* resampler = factory.create(kResamplerId);
  Filter* scanner = factory.create(kToneScannerId);
  std::vector<CollectedBlock> tail;
  Filter* sink = make_collecting_sink(&tail);
  // Everything up to the resampler's input runs at the generator's rate, everything after it at
  // the scanner's. A filter told the wrong rate would take the tones for other frequencies.
  call(gen, kMethodSetSampleRate, c.generator_rate);
  call(mixer, kMethodSetSampleRate, c.generator_rate);
  call(resampler, kMethodSetSampleRate, c.generator_rate);
  call(resampler, kMethodSetOutputSampleRate, c.scanner_rate);
  call(scanner, kMethodSetSampleRate, c.scanner_rate);
  // A played digit lasts 100 ms, so a minimum of 60 ms leaves room for tones that do not begin on
  // a frame boundary: 100 ms always covers at least four whole 20 ms frames, and three are enough.
  add_dtmf_tones(scanner, 60, 0.25f);
  Detections detections;
  filter_add_notify_callback(scanner, Detections::on_event, &detections, false);

  GraphConnectHelper h;
  graph_connect_begin(&h);
  // The two numbers are the input and output pin; -1 marks the end of the chain, where the source
  // has no input and the sink no output.
  ASSERT_EQ(graph_connect_next(&h, carrier, -1, 0), 0);
  ASSERT_EQ(graph_connect_next(&h, gen, 0, 0), 0);
  ASSERT_EQ(graph_connect_next(&h, mixer, 0, 0), 0);
  ASSERT_EQ(graph_connect_next(&h, resampler, 0, 0), 0);
  ASSERT_EQ(graph_connect_next(&h, scanner, 0, 0), 0);
  ASSERT_EQ(graph_connect_next(&h, sink, 0, -1), 0);
  // The partner is a side branch into the mixer's second input, so it is linked by hand and not
  // through the chain helper.
  ASSERT_EQ(filter_link(partner, 0, mixer, 1), 0);
  ASSERT_EQ(ticker_attach(ticker, carrier), 0);

  // '9' and '#' share a column, and '#', '0' and 'D' share a row, so some tones must be detected
  // again in consecutive digits.
  const std::string played = "159#0D";
  clock.advance(50);
  for (char digit : played) {
    ASSERT_EQ(call(gen, kTonePlayDigit, digit), 0);
    // 100 ms of tone and about 100 ms of silence. The gap lets a tone shared with the next digit
    // stop, without which it would not be reported again, and keeps digits much further apart than
    // the 30 ms decode_digits allows within a pair.
    clock.advance(200);
  }
  EXPECT_EQ(decode_digits(detections.snapshot()), played)
      << c.generator_rate << " Hz through " << c.scanner_rate << " Hz";
  // Six digits make twelve detections. decode_digits can skip over a surplus report, so the count
  // is checked separately.
  EXPECT_EQ(detections.snapshot().size(), 2 * played.size()) << "each tone reported once";
  EXPECT_FALSE(tail.empty()) << "the scanner passes the audio on";

  // The graph is detached before any link is removed, so the ticker no longer runs it while it is
  // taken apart. Filters are destroyed last, once nothing links them.
  ticker_detach(ticker, carrier);
  graph_connect_begin(&h);
  graph_disconnect_next(&h, carrier, -1, 0);
  graph_disconnect_next(&h, gen, 0, 0);
  graph_disconnect_next(&h, mixer, 0, 0);
  graph_disconnect_next(&h, resampler, 0, 0);
  graph_disconnect_next(&h, scanner, 0, 0);
  graph_disconnect_next(&h, sink, 0, -1);
  filter_unlink(partner, 0, mixer, 1);
  ticker_destroy(ticker);
  for (Filter* f : {carrier, partner, gen, mixer, resampler, scanner, sink}) filter_destroy(f);
}

// Covers upsampling by 2 and by 3, downsampling by 3, and equal rates on both sides of the
// resampler.
INSTANTIATE_TEST_SUITE_P(Table, ToneGraph,
                         ::testing::Values(RateCase{8000, 16000}, RateCase{16000, 48000},
                                           RateCase{48000, 16000}, RateCase{48000, 48000}));

// ---- generator alone ----

// A tone generator on a stepped ticker; its input gets one block per pass while `feeding`.
class GeneratorRig {
 public:
  explicit GeneratorRig(int rate) : rate_(rate) {
    gen_ = factory_.create(kToneGeneratorId);
    call(gen_, kMethodSetSampleRate, rate);
    // The lambda holds this, so the rig must stay at one address for as long as the source exists.
    src_ = make_generator_source([this](Filter*) -> MessageBlock* {
      // No block at all, as opposed to a block of silence: this is how the tests starve the
      // generator while the ticker goes on.
      if (!feeding) return nullptr;
      return make_pcm_block(std::vector<int16_t>(static_cast<size_t>(rate_ / 100), 0));
    });
    sink_ = make_collecting_sink(&out);
    filter_link(src_, 0, gen_, 0);
    filter_link(gen_, 0, sink_, 0);
    filter_add_notify_callback(gen_, StartEvents::on_event, &starts, false);
    // Attached last, so the first pass finds the links and the callback in place.
    ticker_attach(ticker_.get(), src_);
  }
  // Runs before the members are destroyed, so the ticker, the factory and the output list still
  // exist while the filters are detached and destroyed.
  ~GeneratorRig() {
    ticker_detach(ticker_.get(), src_);
    filter_unlink(src_, 0, gen_, 0);
    filter_unlink(gen_, 0, sink_, 0);
    for (Filter* f : {src_, gen_, sink_}) filter_destroy(f);
  }
  void step(int n = 1) { ticker_.step(n); }
  Filter* gen() const { return gen_; }
  // The input is all zeros, so a nonzero sample must come from the tone. Samples where the wave is
  // exactly zero are missed, which is why the tests compare with a small tolerance.
  size_t tone_samples() const {
    size_t n = 0;
    for (const CollectedBlock& b : out)
      n += static_cast<size_t>(std::count_if(b.samples.begin(), b.samples.end(), [](int16_t s) { return s != 0; }));
    return n;
  }

  bool feeding = true;
  std::vector<CollectedBlock> out;
  StartEvents starts;

 private:
  int rate_;
  FactoryHolder factory_;
  SteppedTicker ticker_;
  Filter* gen_;
  Filter* src_;
  Filter* sink_;
};

// Holds the return value and the audible result separately, because a character can be accepted
// and still play nothing.
struct DigitCase {
  char c;
  int expected;
  bool plays;
};

class DigitValidity : public ::testing::TestWithParam<DigitCase> {};

TEST_P(DigitValidity, OnlyDtmfCharactersPlay) {
  const DigitCase& c = GetParam();
  GeneratorRig rig(8000);
  EXPECT_EQ(call(rig.gen(), kTonePlayDigit, c.c), c.expected) << static_cast<int>(c.c);
  // 150 ms, long enough for a whole 100 ms digit.
  rig.step(15);
  EXPECT_EQ(rig.tone_samples() > 0, c.plays) << static_cast<int>(c.c);
}

// Space and '!' return 0 but stay silent. Lower-case 'a' is refused although 'D' plays, so letters
// are case-sensitive.
INSTANTIATE_TEST_SUITE_P(Table, DigitValidity,
                         ::testing::Values(DigitCase{'5', 0, true}, DigitCase{'#', 0, true},
                                           DigitCase{'*', 0, true}, DigitCase{'D', 0, true},
                                           DigitCase{' ', 0, false}, DigitCase{'!', 0, false},
                                           DigitCase{'E', -1, false}, DigitCase{'\t', -1, false},
                                           DigitCase{'@', -1, false}, DigitCase{'a', -1, false}));

TEST(ToneGenerator, FivePlays770And1336Hz) {
  FactoryHolder factory;
  SteppedTicker ticker;
  Filter* src = make_constant_source(80, 1, 0);
  Filter* gen = factory.create(kToneGeneratorId);
  Filter* scanner = factory.create(kToneScannerId);
  std::vector<CollectedBlock> out;
  Filter* sink = make_collecting_sink(&out);
  // The scanner knows all eight tones, so a wrong frequency from the generator would show up as
  // another name and not just as a missing one.
  add_dtmf_tones(scanner, 40, 0.25f);
  Detections d;
  filter_add_notify_callback(scanner, Detections::on_event, &d, false);
  filter_link(src, 0, gen, 0);
  filter_link(gen, 0, scanner, 0);
  filter_link(scanner, 0, sink, 0);
  ticker_attach(ticker.get(), src);
  call(gen, kTonePlayDigit, '5');
  ticker.step(15);
  std::vector<std::string> names;
  for (const Detection& x : d.snapshot()) names.push_back(x.name);
  // Both tones sound together and may be reported in either order; sorting puts c1 before r1.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c1", "r1"}));  // 1336 Hz and 770 Hz
  ticker_detach(ticker.get(), src);
  filter_unlink(src, 0, gen, 0);
  filter_unlink(gen, 0, scanner, 0);
  filter_unlink(scanner, 0, sink, 0);
  for (Filter* f : {src, gen, scanner, sink}) filter_destroy(f);
}

TEST(ToneGenerator, ADigitLasts100MsAndStartsOnce) {
  GeneratorRig rig(16000);
  call(rig.gen(), kTonePlayDigit, '1');
  // Twice the length of the digit, so a tone that ran on or started again would raise the sample
  // count.
  rig.step(20);
  EXPECT_NEAR(static_cast<double>(rig.tone_samples()), 1600, 20) << "100 ms at 16 kHz";
  ASSERT_EQ(rig.starts.list.size(), 1u);
  EXPECT_EQ(rig.starts.list[0].name[0], '1');
  // The digit was requested before the first pass, so it starts at ticker time 0.
  EXPECT_EQ(rig.starts.list[0].start_ms, 0u);
}

TEST(ToneGenerator, StoppingEarlyStillGives100Ms) {
  GeneratorRig rig(8000);
  call(rig.gen(), kToneStartDigit, '2');  // up to 5 s
  rig.step(3);                            // 30 ms
  // Only 240 samples have been played here. The generator goes on to the minimum of 800 before it
  // falls silent.
  filter_call_method_noarg(rig.gen(), kToneStop);
  rig.step(20);
  EXPECT_NEAR(static_cast<double>(rig.tone_samples()), 800, 10) << "100 ms at 8 kHz";

  GeneratorRig late(8000);
  call(late.gen(), kToneStartDigit, '2');
  late.step(30);  // 300 ms
  // At 300 ms the minimum is long past and 2400 samples are out, so the twenty passes that follow
  // must add nothing.
  filter_call_method_noarg(late.gen(), kToneStop);
  late.step(20);
  EXPECT_NEAR(static_cast<double>(late.tone_samples()), 2400, 10) << "ends at once after 100 ms";
}

TEST(ToneGenerator, WithoutInputItGeneratesItsOwnBlocksAfter100Ms) {
  GeneratorRig rig(8000);
  // Set before the first step, so the generator never sees an input block in this half of the
  // test.
  rig.feeding = false;
  call(rig.gen(), kToneStartDigit, '3');
  rig.step(10);  // 100 ms without input
  EXPECT_TRUE(rig.out.empty()) << "not yet";
  rig.step(1);  // 110 ms
  ASSERT_EQ(rig.out.size(), 1u);
  EXPECT_EQ(rig.out[0].samples.size(), 80u);
  EXPECT_GT(rig.tone_samples(), 0u);

  // A tone in progress continues in generated blocks without starting again.
  GeneratorRig cont(8000);
  call(cont.gen(), kToneStartDigit, '3');
  cont.step(5);
  cont.feeding = false;
  cont.step(20);
  // Losing the input does not count as a new start, so no second event is sent.
  EXPECT_EQ(cont.starts.list.size(), 1u);
  // Passes 6 to 25 have no input: the first ten give nothing, as above, and the other ten give one
  // block each.
  EXPECT_EQ(cont.out.size(), 5u + 10u) << "ten generated blocks after 110 ms without input";
  EXPECT_EQ(cont.out.back().samples.size(), 80u);
  EXPECT_GT(std::count_if(cont.out.back().samples.begin(), cont.out.back().samples.end(),
                          [](int16_t s) { return s != 0; }), 0);
}

TEST(ToneGenerator, TwoLoudTonesSaturateInsteadOfWrapping) {
  GeneratorRig rig(8000);
  CustomTone t{};
  std::memcpy(t.name, "loud", 4);
  t.duration_ms = 100;
  t.frequencies[0] = 400;
  t.frequencies[1] = 400;  // in phase: the sum reaches twice the peak
  t.amplitude = 1.0f;
  ASSERT_EQ(call(rig.gen(), kTonePlayCustom, t), 0);
  rig.step(10);
  int16_t lo = 0, hi = 0;
  for (const CollectedBlock& b : rig.out)
    for (size_t i = 0; i < b.samples.size(); ++i) {
      lo = std::min(lo, b.samples[i]);
      hi = std::max(hi, b.samples[i]);
    }
  EXPECT_EQ(hi, 32767);
  // The limits are symmetric: the lowest value is -32767, not the -32768 that int16_t could hold.
  EXPECT_EQ(lo, -32767);
  // Sample 5 of a 400 Hz tone at 8 kHz is at the crest (sin = 1): saturated, not wrapped negative.
  EXPECT_EQ(rig.out[0].samples[5], 32767);
  // A period is 8000 / 400 = 20 samples, so sample 15, at three quarters, is the trough.
  EXPECT_EQ(rig.out[0].samples[15], -32767);
}

TEST(ToneGenerator, CustomToneRepeatsItsCount) {
  GeneratorRig rig(8000);
  CustomTone t{};
  std::memcpy(t.name, "ring", 4);
  t.duration_ms = 50;
  t.frequencies[0] = 440;
  t.amplitude = 0.5f;
  t.interval_ms = 30;
  // This is the total number of bursts, not the number of extra ones: two starts and 2 x 50 ms =
  // 800 samples are expected below.
  t.repeat_count = 2;
  call(rig.gen(), kTonePlayCustom, t);
  // 400 ms, well beyond the 50 + 30 + 50 ms needed, so a third burst would be counted too.
  rig.step(40);
  ASSERT_EQ(rig.starts.list.size(), 2u);
  EXPECT_STREQ(std::string(rig.starts.list[1].name, 4).c_str(), "ring");
  // The pause comes after the burst, so the second start lies more than the 50 ms burst length
  // behind the first.
  EXPECT_GT(rig.starts.list[1].start_ms, rig.starts.list[0].start_ms + 50);
  EXPECT_NEAR(static_cast<double>(rig.tone_samples()), 800, 10) << "two bursts of 50 ms";
}

TEST(ToneGenerator, SharedInputIsCopiedBeforeTheToneIsWritten) {
  GeneratorRig rig(8000);
  MessageBlock* original = make_pcm_block(std::vector<int16_t>(80, 0));
  // The duplicate refers to the same samples as original, so writing the tone in place would
  // change what original holds.
  MessageBlock* shared = block_dup(original);
  call(rig.gen(), kTonePlayDigit, '9');
  // Stops the rig's own source, leaving the shared block as the only input of the pass.
  rig.feeding = false;
  queue_put(filter_input_queue(rig.gen(), 0), shared);
  rig.step(1);
  EXPECT_EQ(block_samples(original), std::vector<int16_t>(80, 0)) << "the other holder keeps silence";
  EXPECT_GT(rig.tone_samples(), 0u);
  // Only original is freed here; shared was handed over with queue_put.
  block_free_chain(original);
}

// ---- scanner alone ----

// A scanner at `rate` fed with a tone of `tone_ms` (then silence) from a stepped ticker.
struct ScanRun {
  std::vector<Detection> detections;
};

ScanRun scan_tone(int rate, int hz, int tone_ms, int total_ms, int min_ms) {
  FactoryHolder factory;
  SteppedTicker ticker;
  Filter* scanner = factory.create(kToneScannerId);
  call(scanner, kMethodSetSampleRate, rate);
  call(scanner, kToneScanAddTone, tone_def("t", hz, min_ms, 0.5f));
  Detections d;
  filter_add_notify_callback(scanner, Detections::on_event, &d, false);
  // Counts samples across blocks, so the sine goes on without a phase jump at block borders and
  // the tone ends at an exact sample.
  uint64_t n = 0;
  const int frames = rate / 100;
  Filter* src = make_generator_source([&](Filter*) {
    // Starts out as zeros, so samples after the end of the tone are silence without further work.
    // At 16 kHz a 200 ms tone is the first 3200 samples.
    std::vector<int16_t> s(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i, ++n)
      if (n < static_cast<uint64_t>(rate) * tone_ms / 1000)
        s[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(n) / rate));
    return make_pcm_block(s);
  });
  filter_link(src, 0, scanner, 0);
  ticker_attach(ticker.get(), src);
  // One pass is 10 ms, so total_ms should be a multiple of 10; the remainder is dropped.
  ticker.step(total_ms / 10);
  ticker_detach(ticker.get(), src);
  filter_unlink(src, 0, scanner, 0);
  filter_destroy(src);
  filter_destroy(scanner);
  return {d.snapshot()};
}

class ScannerDurations : public ::testing::TestWithParam<int> {};

TEST_P(ScannerDurations, A200MsToneIsReportedOnce100MsAfterItsStartAtEveryRate) {
  int rate = GetParam();
  // The 200 ms of silence after the tone give a late or repeated report time to appear.
  ScanRun run = scan_tone(rate, 1000, 200, 400, 100);
  ASSERT_EQ(run.detections.size(), 1u) << rate;
  // Frames are 20 ms at every rate: the first is complete in the pass at ticker time 10, the fifth
  // (100 ms of tone) in the pass at 90. Frames of 160 samples would report after 33 ms at 48 kHz.
  EXPECT_EQ(run.detections[0].start_ms, 10u) << rate;
  EXPECT_EQ(run.detections[0].reported_at_ms, 90u) << rate;
}

INSTANTIATE_TEST_SUITE_P(Rates, ScannerDurations, ::testing::Values(8000, 16000, 48000));

TEST(ToneScanner, ASecondReportNeedsTheToneToStopFirst) {
  // The tone lasts ten times the minimum, so a scanner that started counting afresh after each
  // report would report it several times.
  EXPECT_EQ(scan_tone(8000, 1000, 1000, 1200, 100).detections.size(), 1u) << "one long tone";
  // 80 ms fill four 20 ms frames, one short of the five that make up 100 ms.
  EXPECT_TRUE(scan_tone(8000, 1000, 80, 400, 100).detections.empty()) << "too short";
}

TEST(ToneScanner, Holds300TonesAtMost) {
  FactoryHolder factory;
  Filter* scanner = factory.create(kToneScannerId);
  // The tones all have the same name and differ only in frequency, so names need not be unique.
  for (int i = 0; i < kToneScannerMaxTones; ++i)
    ASSERT_EQ(call(scanner, kToneScanAddTone, tone_def("x", 500 + i, 100, 0.5f)), 0) << i;
  EXPECT_EQ(call(scanner, kToneScanAddTone, tone_def("y", 100, 100, 0.5f)), -1);
  // Clearing must give the room back: the very tone refused a line earlier is accepted afterwards.
  EXPECT_EQ(filter_call_method_noarg(scanner, kToneScanClear), 0);
  EXPECT_EQ(call(scanner, kToneScanAddTone, tone_def("y", 100, 100, 0.5f)), 0);
  filter_destroy(scanner);
}

}  // namespace

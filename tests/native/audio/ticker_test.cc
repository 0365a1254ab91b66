// The ticker's scheduling, on a real ticker thread driven by a virtual clock: no test sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph_test_support.h"

namespace {

using namespace kiv_test;

// A threaded ticker on a virtual clock, started and settled in its first sleep.
class VirtualTicker {
 public:
  VirtualTicker() {
    TickerParams params{kTickerPriorityNormal, "virtual"};
    ticker_ = ticker_create_with_clock(&params, clock_.ticker_clock(), true);
    clock_.wait_until_sleeping();
  }
  ~VirtualTicker() { ticker_destroy(ticker_); }
  Ticker* get() const { return ticker_; }
  VirtualClock& clock() { return clock_; }
  // Runs the passes due in the next `ms` of virtual time.
  void advance(uint64_t ms) { clock_.advance(ms); }

 private:
  VirtualClock clock_;
  Ticker* ticker_;
};

// Records the order in which filters run; written on the ticker thread, read by the test only
// after the clock handshake. Sources emit one block per pass, the others pass blocks on.
struct RunLog {
  std::vector<std::string> order;
  Filter* add(FilterDesc* desc, const std::string& name) {
    Filter* f = make_script_filter(desc, name, [this, name](Filter* self) {
      order.push_back(name);
      if (self->inputs.empty())
        filter_output_put(self, 0, make_pcm_block({1}));
      else if (self->outputs.empty())
        drop_all(self);
      else
        forward_all(self);
    });
    filters.push_back(f);
    return f;
  }
  ~RunLog() {
    for (Filter* f : filters) filter_destroy(f);
  }
  std::vector<Filter*> filters;
};

TEST(TickerPasses, AFilterWithTwoSourcesRunsOnceAfterBoth) {
  VirtualTicker t;
  RunLog log;
  Filter* a1 = log.add(&kScriptSource, "A1");
  Filter* a2 = log.add(&kScriptSource, "A2");
  Filter* b = log.add(&kScriptJoin, "B");
  Filter* c = log.add(&kScriptSink, "C");
  ASSERT_EQ(filter_link(a1, 0, b, 0), 0);
  ASSERT_EQ(filter_link(a2, 0, b, 1), 0);
  ASSERT_EQ(filter_link(b, 0, c, 0), 0);
  ASSERT_EQ(ticker_attach(t.get(), a1), 0);
  EXPECT_EQ(t.get()->execution, (std::vector<Filter*>{a1, a2}));

  t.advance(10);
  EXPECT_EQ(log.order, (std::vector<std::string>{"A1", "A2", "B", "C"}));
  t.advance(20);
  EXPECT_EQ(log.order.size(), 12u) << "every filter once per pass";
  EXPECT_EQ(script(b)->process_calls, 3);

  EXPECT_EQ(ticker_detach(t.get(), a2), 0);
  EXPECT_TRUE(t.get()->execution.empty());
  EXPECT_EQ(b->ticker, nullptr);
  for (auto [s, sp, d, dp] : {std::tuple{a1, 0, b, 0}, {a2, 0, b, 1}, {b, 0, c, 0}})
    filter_unlink(s, sp, d, dp);
}

TEST(TickerPasses, PumpFiltersRunEveryPassOthersOnlyWithInput) {
  VirtualTicker t;
  std::atomic<int> emit_on_pass{3};
  int pass_count = 0;
  Filter* quiet = make_script_filter(&kScriptSource, "quiet", [](Filter*) {});
  Filter* sometimes = make_script_filter(&kScriptSource, "sometimes", [&](Filter* f) {
    if (++pass_count == emit_on_pass.load()) {
      filter_output_put(f, 0, make_pcm_block({1}));
      filter_output_put(f, 0, make_pcm_block({2}));
    }
  });
  Filter* pump = make_script_filter(&kScriptPumpPass, "pump", drop_all);
  Filter* lazy = make_script_filter(&kScriptPass, "lazy", [](Filter* f) {
    // Consumes one block per call: the ticker calls again while input is queued.
    if (MessageBlock* m = queue_get(filter_input_queue(f, 0))) block_free_chain(m);
  });
  ASSERT_EQ(filter_link(quiet, 0, pump, 0), 0);
  ASSERT_EQ(filter_link(sometimes, 0, lazy, 0), 0);
  Filter* const graphs[] = {quiet, sometimes, nullptr};
  ticker_attach_multiple(t.get(), graphs);

  t.advance(50);
  EXPECT_EQ(script(pump)->process_calls, 5) << "processed every pass with empty inputs";
  EXPECT_EQ(script(lazy)->process_calls, 2) << "only the pass with two blocks, once per block";

  ticker_detach(t.get(), quiet);
  ticker_detach(t.get(), sometimes);
  filter_unlink(quiet, 0, pump, 0);
  filter_unlink(sometimes, 0, lazy, 0);
  for (Filter* f : {quiet, sometimes, pump, lazy}) filter_destroy(f);
}

TEST(TickerPasses, AFilterThatLeavesItsInputDoesNotHoldTheTicker) {
  VirtualTicker t;
  Filter* src = make_script_filter(&kScriptSource, "src",
                                   [](Filter* f) { filter_output_put(f, 0, make_pcm_block({1})); });
  Filter* stuck = make_script_filter(&kScriptPass, "stuck", [](Filter*) {});
  ASSERT_EQ(filter_link(src, 0, stuck, 0), 0);
  ticker_attach(t.get(), src);
  t.advance(30);
  EXPECT_EQ(ticker_get_time(t.get()), 40u) << "the first pass runs when the thread starts";
  EXPECT_EQ(script(stuck)->process_calls, 3);
  ticker_detach(t.get(), src);
  filter_unlink(src, 0, stuck, 0);
  filter_destroy(src);
  filter_destroy(stuck);
}

TEST(TickerAttach, AttachingTwiceKeepsOneEntryAndDetachNeedsASource) {
  VirtualTicker t;
  RunLog log;
  Filter* src = log.add(&kScriptSource, "S");
  Filter* sink = log.add(&kScriptSink, "K");
  ASSERT_EQ(filter_link(src, 0, sink, 0), 0);
  ticker_attach(t.get(), src);
  ticker_attach(t.get(), sink);
  EXPECT_EQ(t.get()->execution.size(), 1u);
  EXPECT_EQ(sink->ticker, t.get());
  EXPECT_EQ(ticker_detach(t.get(), sink), 0);
  EXPECT_EQ(ticker_detach(t.get(), sink), 0) << "not attached: nothing to do";
  filter_unlink(src, 0, sink, 0);

  Filter* lonely = log.add(&kScriptPass, "L");
  ticker_attach(t.get(), lonely);
  EXPECT_TRUE(t.get()->execution.empty());
  EXPECT_EQ(ticker_detach(t.get(), lonely), -1) << "a graph without a source stays attached";
  EXPECT_EQ(lonely->ticker, t.get());
  lonely->ticker = nullptr;
}

TEST(TickerTiming, AStallIsRecordedAndCaughtUpWithoutSleeping) {
  VirtualTicker t;
  std::vector<int> sleeps_at_pass;  // ticker thread only until the handshake
  int passes = 0;
  bool stalled = false;
  VirtualClock& clock = t.clock();
  Filter* src = make_script_filter(&kScriptSource, "staller", [&](Filter*) {
    ++passes;
    sleeps_at_pass.push_back(clock.sleep_calls());
    if (passes == 3 && !stalled) {
      stalled = true;
      clock.jump(100);
    }
  });
  ticker_attach(t.get(), src);
  // The third pass stalls; the clock handshake returns once the ticker has caught up and sleeps.
  t.advance(30);
  // The pass that stalled started on time at ticker time 30; its wait targets 40, so the
  // 100 ms stall leaves the ticker 90 ms (nine intervals) late.
  TickerLateEvent late = ticker_get_late_event(t.get());
  EXPECT_EQ(late.lateness_ms, 90);
  EXPECT_EQ(late.time_ms, clock.now());
  // Passes 4 to 13 catch up back to back: none of them is preceded by a sleep.
  ASSERT_EQ(passes, 13);
  for (int p = 4; p <= 13; ++p) EXPECT_EQ(sleeps_at_pass[p - 1], sleeps_at_pass[2]) << "pass " << p;
  EXPECT_EQ(ticker_get_time(t.get()), 140u) << "no pass was skipped";
  EXPECT_EQ(ticker_get_current_lateness(t.get()), 0);
  // The next lateness below the previous one does not replace the event.
  t.advance(20);
  EXPECT_EQ(ticker_get_late_event(t.get()).lateness_ms, 90);
  ticker_detach(t.get(), src);
  filter_destroy(src);
}

TEST(TickerTiming, SwappingTheTickSourceKeepsTickerTimeContinuous) {
  VirtualTicker t;
  int passes = 0;
  Filter* src = make_script_filter(&kScriptSource, "count", [&](Filter*) { ++passes; });
  ticker_attach(t.get(), src);
  auto passes_in = [&](uint64_t ms) {
    int before = passes;
    t.advance(ms);
    return passes - before;
  };
  ASSERT_EQ(passes_in(50), 5);

  // A card 300 ms behind the monotonic clock takes over: the pass already waited for may come at
  // once, but there is no 30-pass jump in either direction.
  TickSource* card = tick_source_new();
  card->skew_ms.store(307.0);
  ticker_set_tick_source(t.get(), card);
  int after_swap = passes_in(10);
  EXPECT_GE(after_swap, 1);
  EXPECT_LE(after_swap, 2);
  EXPECT_EQ(passes_in(30), 3);

  card->skew_ms.store(317.0);  // the card falls one more tick behind
  EXPECT_EQ(passes_in(10), 0) << "the ticker waits for the card";
  EXPECT_EQ(passes_in(10), 1);

  ticker_set_tick_source(t.get(), nullptr);
  int after_return = passes_in(10);
  EXPECT_GE(after_return, 1) << "no stall when the monotonic clock returns";
  EXPECT_LE(after_return, 2) << "no burst of catch-up passes";
  EXPECT_EQ(passes_in(30), 3);
  ticker_detach(t.get(), src);
  tick_source_destroy(card);
  filter_destroy(src);
}

TEST(TickerTiming, ACaptureThreadUpdatesTheSourceWhileTheTickerReadsIt) {
  VirtualTicker t;
  int passes = 0;
  Filter* src = make_script_filter(&kScriptSource, "count", [&](Filter*) { ++passes; });
  ticker_attach(t.get(), src);
  TickSource* card = tick_source_new();
  ticker_set_tick_source(t.get(), card);
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    // The card delivers 10 ms of samples per update, exactly on time: no drift to follow.
    for (uint64_t samples = 0; !stop; samples += 80) tick_source_update_at(card, samples, 8000, samples / 8);
  });
  t.advance(100);
  stop = true;
  capture.join();
  EXPECT_GE(passes, 10);
  EXPECT_LE(passes, 11) << "at most the pass already waited for comes early at the swap";
  EXPECT_NEAR(card->skew_ms.load(), 0.0, 1e-9);
  ticker_set_tick_source(t.get(), nullptr);
  ticker_detach(t.get(), src);
  tick_source_destroy(card);
  filter_destroy(src);
}

TEST(TickerLifecycle, DestroyWhileSleepingReturns) {
  VirtualClock clock;
  TickerParams params{kTickerPriorityNormal, nullptr};
  Ticker* t = ticker_create_with_clock(&params, clock.ticker_clock(), true);
  clock.wait_until_sleeping();
  EXPECT_STREQ(ticker_get_name(t), "Thread");
  ticker_destroy(t);  // the virtual sleep would never end by itself
}

TEST(TickerLifecycle, DestroyDuringAPassFinishesThePassThenStops) {
  VirtualClock clock;
  TickerParams params{kTickerPriorityNormal, "busy"};
  Ticker* t = ticker_create_with_clock(&params, clock.ticker_clock(), true);
  clock.wait_until_sleeping();

  std::mutex mu;
  std::condition_variable cv;
  bool in_pass = false;
  bool release = false;
  std::atomic<int> calls{0};
  Filter* src = make_script_filter(&kScriptSource, "blocker", [&](Filter*) {
    ++calls;
    std::unique_lock<std::mutex> g(mu);
    in_pass = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  });
  ticker_attach(t, src);
  std::thread advancer([&] { clock.jump(10); clock.advance(1); });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return in_pass; });
  }
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    ticker_destroy(t);
    destroyed = true;
  });
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  destroyer.join();
  advancer.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(calls.load(), 1) << "no pass after the destroy began";
  src->ticker = nullptr;  // its ticker is gone
  filter_destroy(src);
}

TEST(TickerLifecycle, DefaultTickerRunsOnTheMonotonicClockAndStops) {
  TickerParams params{kTickerPriorityNormal, "KivAudio Thread"};
  Ticker* t = ticker_create_with_params(&params);
  EXPECT_STREQ(ticker_get_name(t), "KivAudio Thread");
  EXPECT_EQ(ticker_get_interval(t), 10);
  ticker_destroy(t);
}

struct SkewCase {
  std::vector<std::pair<uint64_t, uint64_t>> updates;  // (samples at 8000 Hz, now ms)
  double expected_skew;
  uint64_t corrected_at_1000;  // corrected clock when the monotonic clock reads 1000
};

class TickSourceSkew : public ::testing::TestWithParam<SkewCase> {};

TEST_P(TickSourceSkew, AveragesTheDriftAgainstTheFirstOffset) {
  const SkewCase& c = GetParam();
  TickSource* s = tick_source_new();
  double skew = 0;
  for (auto [samples, now] : c.updates) skew = tick_source_update_at(s, samples, 8000, now);
  EXPECT_NEAR(skew, c.expected_skew, 1e-9);
  EXPECT_EQ(tick_source_corrected_time(s, 1000), c.corrected_at_1000);
  EXPECT_EQ(s->count.load(), c.updates.size());
  tick_source_destroy(s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TickSourceSkew,
    ::testing::Values(
        // The first update only fixes the offset.
        SkewCase{{{8000, 5000}}, 0.0, 1000},
        // The card lags 1000 ms at once: 1 % of it enters the average.
        SkewCase{{{0, 0}, {8000, 2000}}, 10.0, 990},
        SkewCase{{{0, 0}, {0, 1500}}, 15.0, 990},
        // Negative skews truncate toward zero too.
        SkewCase{{{8000, 1000}, {24000, 2000}}, -10.0, 1010},
        SkewCase{{{8000, 1000}, {16000, 1500}}, -5.0, 1000}));

}  // namespace

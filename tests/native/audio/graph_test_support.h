// Helpers for driving media graphs in tests: scriptable filters, a virtual clock for threaded
// tickers, and a thread-less graph stepped one pass at a time.
#ifndef KIV_TESTS_NATIVE_AUDIO_GRAPH_TEST_SUPPORT_H_
#define KIV_TESTS_NATIVE_AUDIO_GRAPH_TEST_SUPPORT_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/media_graph.h"

namespace kiv_test {

// A filter whose process runs a test-supplied function. Descriptors differ only by pin counts and
// the pump flag.
struct ScriptState {
  std::string name;
  std::function<void(Filter*)> process;
  int process_calls = 0;
};

extern FilterDesc kScriptSource;    // 0 in / 1 out
extern FilterDesc kScriptSink;      // 1 in / 0 out
extern FilterDesc kScriptPass;      // 1 in / 1 out
extern FilterDesc kScriptPumpPass;  // 1 in / 1 out, processed every tick
extern FilterDesc kScriptJoin;      // 2 in / 1 out

// Creates a script filter (outside any factory registry).
Filter* make_script_filter(FilterDesc* desc, std::string name = {},
                           std::function<void(Filter*)> process = {});
ScriptState* script(Filter* f);

// Default behaviours.
void forward_all(Filter* f);  // every input block to output 0
void drop_all(Filter* f);

// PCM helpers.
MessageBlock* make_pcm_block(const std::vector<int16_t>& samples);
std::vector<int16_t> block_samples(const MessageBlock* m);
std::vector<int16_t> drain_samples(MessageQueue* q);  // frees what it takes

// A source producing one block per pass from a generator (null result: nothing this pass).
Filter* make_generator_source(std::function<MessageBlock*(Filter*)> next);
// A source emitting `frames_per_tick` frames of a constant value each pass.
Filter* make_constant_source(int frames_per_tick, int channels, int16_t value);

// A sink keeping every block it receives.
struct CollectedBlock {
  std::vector<int16_t> samples;
  uint32_t timestamp;
  uint32_t flags;
  uint64_t ticker_time;
};
Filter* make_collecting_sink(std::vector<CollectedBlock>* out);

// Virtual time for a threaded ticker: sleeps block until the test advances the clock, so passes
// happen exactly when the test says.
class VirtualClock {
 public:
  explicit VirtualClock(uint64_t start_ms = 1000) : now_ms_(start_ms) {}
  TickerClock ticker_clock();
  uint64_t now() const;
  // Moves time forward 1 ms at a time, each time waiting until the ticker has gone back to sleep
  // (or stopped), so every pass due up to the new time has run.
  void advance(uint64_t ms);
  // Jumps time forward without waiting: called from inside a filter to simulate a stall.
  void jump(uint64_t ms);
  // Waits until the ticker sleeps for the first time (thread started, origin set).
  void wait_until_sleeping();
  int sleep_calls() const;

 private:
  static uint64_t now_fn(void* ctx);
  static void sleep_fn(void* ctx, int ms);
  static void wake_fn(void* ctx);
  bool settled_locked() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_ms_;
  bool sleeping_ = false;
  uint64_t sleep_until_ = 0;
  bool woken_ = false;
  int sleep_calls_ = 0;
};

// A graph on a ticker without a thread: each step() runs one pass and advances ticker time.
class SteppedTicker {
 public:
  SteppedTicker();
  ~SteppedTicker();
  Ticker* get() const { return ticker_; }
  void step(int passes = 1);

 private:
  Ticker* ticker_;
};

// A voice-initialised factory, destroyed with the fixture.
class FactoryHolder {
 public:
  FactoryHolder() : factory_(factory_create_with_voice()) {}
  ~FactoryHolder() { factory_destroy(factory_); }
  FilterFactory* get() const { return factory_; }
  Filter* create(uint32_t id) const { return factory_create_filter_by_id(factory_, id); }

 private:
  FilterFactory* factory_;
};

template <typename T>
int call(Filter* f, uint32_t id, T value) {
  return filter_call_method(f, id, &value);
}

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_AUDIO_GRAPH_TEST_SUPPORT_H_

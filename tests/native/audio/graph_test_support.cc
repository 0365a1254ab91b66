/*
 * Builds small media graphs whose timing and content a test controls. Script filters share one
 * state type and one process routine, which calls the test's function or, without one, forwards
 * the input. Generators put new blocks into the graph, and collecting sinks copy out the samples
 * and free the blocks. Passes are driven either by SteppedTicker on the caller's thread or by a
 * ticker thread that sleeps on VirtualClock. There the two threads share one mutex and one
 * condition variable, and advance() waits for the ticker to sleep again after each millisecond.
 */
#include "graph_test_support.h"

#include <cstring>

namespace kiv_test {

namespace {

void script_init(Filter* f) { f->data = new ScriptState; }
void script_uninit(Filter* f) { delete script(f); }
void script_process(Filter* f) {
  ScriptState* s = script(f);
  ++s->process_calls;
  // Calling an empty std::function throws, so a filter made without a script takes the forwarding
  // path.
  if (s->process)
    s->process(f);
  else
    forward_all(f);
}

}  // namespace

// The descriptors can share one id because script filters are created directly from a descriptor,
// not looked up in a factory.
#define KIV_SCRIPT_DESC(var, label, ins, outs, flag_bits)                                       \
  FilterDesc var = {.id = 1,                                                                    \
                    .name = label,                                                              \
                    .text = label,                                                              \
                    .category = kFilterOther,                                                   \
                    .encoding = nullptr,                                                        \
                    .input_count = ins,                                                         \
                    .output_count = outs,                                                       \
                    .init = script_init,                                                        \
                    .preprocess = nullptr,                                                      \
                    .process = script_process,                                                  \
                    .postprocess = nullptr,                                                     \
                    .uninit = script_uninit,                                                    \
                    .methods = nullptr,                                                         \
                    .flags = flag_bits}

KIV_SCRIPT_DESC(kScriptSource, "TestSource", 0, 1, 0);
KIV_SCRIPT_DESC(kScriptSink, "TestSink", 1, 0, 0);
KIV_SCRIPT_DESC(kScriptPass, "TestPass", 1, 1, 0);
KIV_SCRIPT_DESC(kScriptPumpPass, "TestPumpPass", 1, 1, kFilterFlagPump);
KIV_SCRIPT_DESC(kScriptJoin, "TestJoin", 2, 1, 0);

Filter* make_script_filter(FilterDesc* desc, std::string name, std::function<void(Filter*)> process) {
  Filter* f = filter_new(desc, nullptr);
  // The state is used straight after filter_new, so this relies on script_init having run by then.
  script(f)->name = std::move(name);
  script(f)->process = std::move(process);
  return f;
}

ScriptState* script(Filter* f) { return filter_state<ScriptState>(f); }

void forward_all(Filter* f) {
  for (size_t pin = 0; pin < f->inputs.size(); ++pin) {
    MessageQueue* in = filter_input_queue(f, static_cast<int>(pin));
    // A pin without a queue is skipped. Linked pins are emptied in pin order, so all blocks of pin
    // 0 go out before those of pin 1.
    if (!in) continue;
    while (MessageBlock* m = queue_get(in)) filter_output_put(f, 0, m);
  }
}

void drop_all(Filter* f) {
  for (size_t pin = 0; pin < f->inputs.size(); ++pin)
    if (MessageQueue* in = filter_input_queue(f, static_cast<int>(pin))) queue_flush(in);
}

MessageBlock* make_pcm_block(const std::vector<int16_t>& samples) {
  MessageBlock* m = block_alloc(samples.size() * 2);
  if (!samples.empty()) std::memcpy(m->wptr, samples.data(), samples.size() * 2);
  // The length of a block is what lies between rptr and wptr, so without this step the copied
  // samples would not count.
  m->wptr += samples.size() * 2;
  return m;
}

std::vector<int16_t> block_samples(const MessageBlock* m) {
  std::vector<int16_t> out;
  // A message may be a chain of blocks, and the samples of all its parts are joined in order.
  for (; m; m = m->cont) {
    size_t n = block_len(m) / 2;
    const auto* p = reinterpret_cast<const int16_t*>(m->rptr);
    out.insert(out.end(), p, p + n);
  }
  return out;
}

std::vector<int16_t> drain_samples(MessageQueue* q) {
  std::vector<int16_t> out;
  while (MessageBlock* m = queue_get(q)) {
    std::vector<int16_t> s = block_samples(m);
    out.insert(out.end(), s.begin(), s.end());
    block_free_chain(m);
  }
  return out;
}

Filter* make_generator_source(std::function<MessageBlock*(Filter*)> next) {
  return make_script_filter(&kScriptSource, "generator", [next = std::move(next)](Filter* f) {
    if (MessageBlock* m = next(f)) filter_output_put(f, 0, m);
  });
}

Filter* make_constant_source(int frames_per_tick, int channels, int16_t value) {
  return make_generator_source([=](Filter*) {
    return make_pcm_block(std::vector<int16_t>(static_cast<size_t>(frames_per_tick * channels), value));
  });
}

// The sink keeps the bare pointer, so the vector must outlive the filter and stay at the same
// address.
Filter* make_collecting_sink(std::vector<CollectedBlock>* out) {
  return make_script_filter(&kScriptSink, "collector", [out](Filter* f) {
    MessageQueue* in = filter_input_queue(f, 0);
    while (MessageBlock* m = queue_get(in)) {
      out->push_back({block_samples(m), m->timestamp, m->flags, filter_ticker_time(f)});
      block_free_chain(m);
    }
  });
}

// ---- VirtualClock ----

TickerClock VirtualClock::ticker_clock() { return {now_fn, sleep_fn, wake_fn, this}; }

uint64_t VirtualClock::now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_ms_;
}

// The flag alone is not enough: when time reaches the deadline, sleeping_ stays true until the
// ticker thread gets to run. With a deadline of 1010 and a time of 1010 the ticker still has a
// pass to do.
bool VirtualClock::settled_locked() const { return sleeping_ && sleep_until_ > now_ms_; }

void VirtualClock::advance(uint64_t ms) {
  std::unique_lock<std::mutex> g(mu_);
  for (uint64_t i = 0; i < ms; ++i) {
    ++now_ms_;
    cv_.notify_all();
    // The wait releases the mutex, which the ticker thread needs to read the time and to sleep.
    // Checking woken_ keeps this from hanging once the ticker has been told to stop.
    cv_.wait(g, [this] { return settled_locked() || woken_; });
  }
}

// Waiting here would deadlock, since the caller is the ticker thread itself and cannot go to sleep
// meanwhile.
void VirtualClock::jump(uint64_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  now_ms_ += ms;
}

void VirtualClock::wait_until_sleeping() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [this] { return settled_locked() || woken_; });
}

int VirtualClock::sleep_calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return sleep_calls_;
}

uint64_t VirtualClock::now_fn(void* ctx) { return static_cast<VirtualClock*>(ctx)->now(); }

void VirtualClock::sleep_fn(void* ctx, int ms) {
  auto* c = static_cast<VirtualClock*>(ctx);
  std::unique_lock<std::mutex> g(c->mu_);
  ++c->sleep_calls_;
  c->sleep_until_ = c->now_ms_ + static_cast<uint64_t>(ms);
  c->sleeping_ = true;
  // This wakes a test thread waiting in advance() or wait_until_sleeping(), which uses the same
  // condition variable.
  c->cv_.notify_all();
  c->cv_.wait(g, [c] { return c->now_ms_ >= c->sleep_until_ || c->woken_; });
  c->sleeping_ = false;
}

void VirtualClock::wake_fn(void* ctx) {
  auto* c = static_cast<VirtualClock*>(ctx);
  std::lock_guard<std::mutex> g(c->mu_);
  // The flag is not reset, so later sleeps return at once.
  c->woken_ = true;
  c->cv_.notify_all();
}

// ---- SteppedTicker ----

namespace {
// The clock stands still, so progress comes from the passes that step() runs.
uint64_t zero_clock(void*) { return 0; }
void no_sleep(void*, int) {}
}  // namespace

SteppedTicker::SteppedTicker() {
  TickerParams params{0, "stepped"};
  ticker_ = ticker_create_with_clock(&params, {zero_clock, no_sleep, nullptr, nullptr}, false);
}

SteppedTicker::~SteppedTicker() { ticker_destroy(ticker_); }

void SteppedTicker::step(int passes) {
  for (int i = 0; i < passes; ++i) ticker_run_pass(ticker_);
}

}  // namespace kiv_test

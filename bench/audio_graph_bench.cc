// One 10 ms pass of a conference-sized graph: two sources, each copied ten ways by a KivCopy, into
// a 20-input KivAudioMixer whose mix a KivResampler converts to the other rate. Reports the pass
// time (median and 99th percentile) as a share of the 10 ms budget, and allocations per pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/media_graph.h"

namespace {

// Shared by the allocator hooks and operator new, so a before/after difference covers both.
// Relaxed ordering is enough because no other data is published through it.
std::atomic<uint64_t> g_allocations{0};

void* counting_allocate(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void* counting_reallocate(void* p, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, size);
}
// Release is plain free, which matches blocks from malloc and realloc. Frees are not counted.
constexpr MediaAllocator kCountingAllocator = {counting_allocate, counting_reallocate, std::free};

}  // namespace

// Containers allocate through operator new; count those too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for exhaustion, so an empty request takes
  // one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must call free because the replacement operator new gets its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The phase, in radians, is kept between passes so each block continues the wave where the last
// one ended.
struct SineState {
  int rate;
  double phase;
  double step;
};

// Produces 10 ms of 16-bit samples: at 16000 Hz that is 160 samples, or 320 bytes. The samples are
// written from wptr first, and wptr is then advanced so the block's length covers them.
void sine_process(Filter* f) {
  auto* s = filter_state<SineState>(f);
  const size_t frames = static_cast<size_t>(s->rate / 100);
  MessageBlock* m = block_alloc(frames * 2);
  auto* out = reinterpret_cast<int16_t*>(m->wptr);
  for (size_t i = 0; i < frames; ++i, s->phase += s->step) out[i] = static_cast<int16_t>(3000 * std::sin(s->phase));
  m->wptr += frames * 2;
  filter_output_put(f, 0, m);
}

// Empties the queue on every call so that finished blocks don't pile up from pass to pass.
void drop_process(Filter* f) { queue_flush(filter_input_queue(f, 0)); }

// There is no init hook, so the data pointer has to be set by hand before the first process call.
// Sharing id 1 with the sink is harmless here, since both are created by descriptor and not by id.
FilterDesc kSineDesc = {.id = 1, .name = "BenchSine", .text = "", .category = 0, .encoding = nullptr,
                        .input_count = 0, .output_count = 1, .init = nullptr, .preprocess = nullptr,
                        .process = sine_process, .postprocess = nullptr, .uninit = nullptr,
                        .methods = nullptr, .flags = 0};
FilterDesc kDropDesc = {.id = 1, .name = "BenchDrop", .text = "", .category = 0, .encoding = nullptr,
                        .input_count = 1, .output_count = 0, .init = nullptr, .preprocess = nullptr,
                        .process = drop_process, .postprocess = nullptr, .uninit = nullptr,
                        .methods = nullptr, .flags = 0};

uint64_t frozen_clock(void*) { return 0; }
void no_sleep(void*, int) {}

class ConferenceGraph {
 public:
  ConferenceGraph(int rate, int out_rate) : factory_(factory_create_with_voice()) {
    TickerParams params{0, "bench"};
    ticker_ = ticker_create_with_clock(&params, {frozen_clock, no_sleep, nullptr, nullptr}, false);
    mixer_ = factory_create_filter_by_id(factory_, kMixerId);
    filter_call_method(mixer_, kMethodSetSampleRate, &rate);
    resampler_ = factory_create_filter_by_id(factory_, kResamplerId);
    filter_call_method(resampler_, kMethodSetSampleRate, &rate);
    filter_call_method(resampler_, kMethodSetOutputSampleRate, &out_rate);
    sink_ = factory_create_filter(factory_, &kDropDesc);
    for (int i = 0; i < 2; ++i) {
      Filter* src = factory_create_filter(factory_, &kSineDesc);
      // Radians per sample: 440 Hz at 16000 Hz gives about 0.173. The second source runs at 660
      // Hz.
      sines_.push_back(SineState{rate, 0.0, 2 * M_PI * (440.0 + 220 * i) / rate});
      Filter* tee = factory_create_filter_by_id(factory_, kTeeId);
      links_.push_back({src, 0, tee, 0});
      // The first source fills mixer pins 0 to 9 and the second 10 to 19.
      for (int out = 0; out < kTeeOutputs; ++out) links_.push_back({tee, out, mixer_, i * kTeeOutputs + out});
      sources_.push_back(src);
      tees_.push_back(tee);
    }
    // Done only after the loop, because push_back can move the elements of sines_. The vector must
    // not grow after this point.
    for (size_t i = 0; i < sources_.size(); ++i) sources_[i]->data = &sines_[i];
    // Only even pins get an explicit gain; odd pins keep the mixer's own setting.
    for (int pin = 0; pin < kMixerPins; pin += 2) {
      MixerPinGain g{pin, 0.8f};
      filter_call_method(mixer_, kMixerSetInputGain, &g);
    }
    links_.push_back({mixer_, 0, resampler_, 0});
    links_.push_back({resampler_, 0, sink_, 0});
    for (const LinkSpec& l : links_) filter_link(l.src, l.out, l.dst, l.in);
    ticker_attach(ticker_, sources_[0]);
    for (int i = 0; i < 10; ++i) ticker_run_pass(ticker_);  // settle buffers and converters
  }

  // Undoes the constructor: detach before unlinking, unlink before destroying, and the factory
  // last. The data pointers are cleared because sines_ owns the states, not the filters.
  ~ConferenceGraph() {
    ticker_detach(ticker_, sources_[0]);
    for (const LinkSpec& l : links_) filter_unlink(l.src, l.out, l.dst, l.in);
    for (Filter* f : sources_) f->data = nullptr;
    for (Filter* f : sources_) filter_destroy(f);
    for (Filter* f : tees_) filter_destroy(f);
    for (Filter* f : {mixer_, resampler_, sink_}) filter_destroy(f);
    ticker_destroy(ticker_);
    factory_destroy(factory_);
  }

  void pass() { ticker_run_pass(ticker_); }

 private:
  // Kept as a record so the destructor can unlink exactly what the constructor linked.
  struct LinkSpec {
    Filter* src;
    int out;
    Filter* dst;
    int in;
  };
  FilterFactory* factory_;
  Ticker* ticker_;
  Filter* mixer_;
  Filter* resampler_;
  Filter* sink_;
  std::vector<Filter*> sources_;
  std::vector<Filter*> tees_;
  std::vector<SineState> sines_;
  std::vector<LinkSpec> links_;
};

void BM_ConferencePass(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int out_rate = rate == 48000 ? 16000 : 48000;
  // Set before the graph exists and reset after the inner scope has destroyed it, so blocks are
  // allocated and freed under the same allocator.
  media_set_allocator(&kCountingAllocator);
  {
    ConferenceGraph graph(rate, out_rate);
    std::vector<double> pass_us;
    pass_us.reserve(1 << 20);
    uint64_t allocations = 0;
    for (auto _ : state) {
      // The counter is read outside the two clock readings, and pass_us grows after both, so
      // neither disturbs the figures.
      uint64_t before = g_allocations.load(std::memory_order_relaxed);
      auto t0 = std::chrono::steady_clock::now();
      graph.pass();
      auto t1 = std::chrono::steady_clock::now();
      allocations += g_allocations.load(std::memory_order_relaxed) - before;
      state.PauseTiming();
      pass_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      state.ResumeTiming();
    }
    std::sort(pass_us.begin(), pass_us.end());
    auto percentile = [&](double p) {
      // Truncated rank, clamped to the last element: 150 samples at 0.99 give index 148. With no
      // samples the result is 0.
      return pass_us.empty() ? 0.0 : pass_us[std::min(pass_us.size() - 1, static_cast<size_t>(p * pass_us.size()))];
    };
    constexpr double kBudgetUs = 10000.0;  // one tick
    state.counters["median_us"] = percentile(0.5);
    state.counters["p99_us"] = percentile(0.99);
    // A median of 250 us, for example, reports 2.5.
    state.counters["median_budget_%"] = 100.0 * percentile(0.5) / kBudgetUs;
    state.counters["p99_budget_%"] = 100.0 * percentile(0.99) / kBudgetUs;
    state.counters["allocs_per_pass"] =
        pass_us.empty() ? 0.0 : static_cast<double>(allocations) / static_cast<double>(pass_us.size());
  }
  media_set_allocator(nullptr);
}

// The argument is the source and mixer rate; the output takes the other one.
BENCHMARK(BM_ConferencePass)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

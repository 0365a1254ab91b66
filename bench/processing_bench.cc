// One 10 ms frame through the WebRTC-based processing: the echo canceller's AEC3 with noise
// suppression and high-pass filter, and the voice-activity detector on its RNN and AGC2 paths.
// The "budget_pct" counter is the share of the 10 ms real-time budget one frame takes, in percent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio/aec3_processor.h"
#include "audio/rnn_vad_detector.h"

namespace {

// Gaussian noise with a standard deviation of 3000. The seed is fixed, so the same arguments give
// the same signal on a given build and runs can be compared. Samples are clamped before the cast,
// because converting a double outside the int16_t range is undefined.
std::vector<int16_t> noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> d(0.0, 3000.0);
  std::vector<int16_t> out(n);
  for (int16_t& v : out) v = static_cast<int16_t>(std::clamp(d(gen), -32768.0, 32767.0));
  return out;
}

using Clock = std::chrono::steady_clock;

// Averages wall time over the whole loop, so start must be taken after set-up. A mean of 0.0002 s
// per frame gives 0.0002 / 0.010 * 100 = 2 percent. With no iterations it reports 0 instead of
// dividing by zero.
void report_budget(benchmark::State& state, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double per_frame = state.iterations() ? seconds / static_cast<double>(state.iterations()) : 0;
  state.counters["budget_pct"] = per_frame / 0.010 * 100.0;
}

// Frames run from a 2 s loop of far-end noise and its attenuated, delayed echo.
void BM_Aec3Frame(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  Aec3Processor* p = aec3_create();
  aec3_set_rate(p, rate);
  aec3_set_channels(p, channels);
  // A non-zero third argument, the "music" row, runs with noise suppression off.
  aec3_set_ns_off(p, state.range(2) != 0);
  if (aec3_configure(p) != 0) {
    state.SkipWithError("unsupported format");
    aec3_destroy(p);
    return;
  }
  // Asked for only after aec3_configure has accepted the rate and channel count.
  const size_t frame = static_cast<size_t>(aec3_frame_samples(p));
  const size_t total = frame * 200;
  std::vector<int16_t> far = noise(total, 1);
  std::vector<int16_t> near(total, 0);
  // Six frames of 10 ms put the echo 60 ms behind the far end, at 0.3 of its level. The first six
  // near frames stay zero.
  const size_t delay = frame * 6;
  for (size_t i = delay; i < total; ++i) near[i] = static_cast<int16_t>(far[i - delay] * 0.3);
  std::vector<int16_t> out(frame);
  size_t pos = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    aec3_process(p, near.data() + pos, far.data() + pos, out.data());
    benchmark::DoNotOptimize(out.data());
    // total is a whole number of frames, so pos lands exactly on 0 after the 200th frame and no
    // read passes the end.
    pos = (pos + frame) % total;
  }
  report_budget(state, start);
  aec3_destroy(p);
}
BENCHMARK(BM_Aec3Frame)
    ->ArgNames({"rate", "channels", "music"})
    ->Args({16000, 1, 0})
    ->Args({32000, 1, 0})
    ->Args({48000, 1, 0})
    ->Args({48000, 2, 0})
    ->Args({48000, 1, 1});

void BM_VadFrame(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  RnnVadDetector* d = rnn_vad_create();
  rnn_vad_set_rate(d, rate);
  // gain_control 0 selects the RNN alone; 1 leaves the AGC2 path on.
  rnn_vad_set_rnn_only(d, state.range(1) == 0);
  if (rnn_vad_init(d) != 0) {
    state.SkipWithError("unsupported format");
    rnn_vad_destroy(d);
    return;
  }
  rnn_vad_configure(d, 2500, -1.0f, 0.9f);
  // Samples in 10 ms: 160 at 16 kHz, 480 at 48 kHz.
  const size_t frame = static_cast<size_t>(rate / 100);
  const size_t total = frame * 200;
  std::vector<int16_t> in = noise(total, 2);
  std::vector<int16_t> out(frame);
  size_t pos = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    bool silence, speech;
    benchmark::DoNotOptimize(rnn_vad_process(d, in.data() + pos, out.data(), &silence, &speech));
    pos = (pos + frame) % total;
  }
  report_budget(state, start);
  rnn_vad_destroy(d);
}
BENCHMARK(BM_VadFrame)
    ->ArgNames({"rate", "gain_control"})
    ->Args({16000, 0})
    ->Args({48000, 0})
    ->Args({16000, 1})
    ->Args({48000, 1});

}  // namespace

BENCHMARK_MAIN();

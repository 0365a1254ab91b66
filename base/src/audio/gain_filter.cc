/*
 * Measures the level of each incoming 16-bit block, then scales the samples by a gain that moves
 * towards a target one step per block. Blocks are drained from input 0 and passed to output 0 in
 * order. Levels are taken before scaling, so the getters describe the input, not the result.
 * Setters and getters reach the same state through atomics, while the DC estimate and the window
 * start times are plain fields of the processing side.
 */
#include "audio/gain_filter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

constexpr float kLevelScale = 22937.6f;  // 70 % of full scale
constexpr float kMinFloorGain = 0.005f;
// The range is symmetric, so -32768 is never written by the scaling code.
constexpr int kSampleMax = 32767;
constexpr int kSampleMin = -32767;

enum class Extreme { kMax, kMin };

// The most extreme value of fixed windows of ticker time; read from other threads.
struct LevelTracker {
  // length is in the same milliseconds as the time passed to Update.
  LevelTracker(Extreme e, int64_t length) : extreme(e), length_ms(length) {}
  void Reset() {
    value.store(0.0f);
    previous.store(0.0f);
    // -1 marks that no window is open. This field is not atomic, so Reset must not overlap Update.
    start_ms = -1;
  }
  // Windows follow one another rather than slide. With a length of 1000 and kMax, 0.2 at time 0
  // and 0.5 at 500 give 0.5; 0.1 at 1010 opens a new window, so value drops to 0.1 and previous
  // becomes 0.5. A reader just after a rollover therefore sees little history.
  void Update(int64_t now, float x) {
    if (start_ms < 0 || now - start_ms > length_ms) {
      // A tracker that has no window yet starts one, so the first value always counts.
      if (start_ms >= 0) previous.store(value.load());
      start_ms = now;
      value.store(x);
      return;
    }
    float v = value.load();
    // A separate load and store is enough because one thread at a time updates the tracker.
    if (extreme == Extreme::kMax ? x > v : x < v) value.store(x);
  }
  Extreme extreme;
  int64_t length_ms;
  std::atomic<float> value{0.0f};
  std::atomic<float> previous{0.0f};
  int64_t start_ms = -1;
};

// Each field is atomic by itself, but a setter that writes several is not atomic as a group: a
// block may be processed with the new current gain and the old target.
struct GainFilterState {
  std::atomic<float> energy{0.0f};
  std::atomic<float> peak{0.0f};
  std::atomic<float> instant_level{0.0f};
  std::atomic<float> current_gain{1.0f};
  std::atomic<float> target_gain{1.0f};
  std::atomic<float> static_gain{1.0f};
  int dc = 0;  // ticker thread only
  std::atomic<float> increase_factor{0.8f};
  std::atomic<float> decrease_factor{0.4f};
  std::atomic<float> floor_gain{kMinFloorGain};
  std::atomic<int> rate{8000};
  std::atomic<uint8_t> remove_dc{0};
  std::atomic<int> gain_only{0};
  std::atomic<uint8_t> floor_switch{0};
  LevelTracker max_1s{Extreme::kMax, 1000};
  LevelTracker min_30s{Extreme::kMin, 30000};
  // Accepted and stored; they change nothing in the processing.
  std::atomic<Filter*> peer{nullptr};
  std::atomic<float> stored_ratio{0.0f};
  std::atomic<int> stored_07{0}, stored_08{0}, stored_0a{0}, stored_0b{0}, stored_11{0};
  std::atomic<int> mode{0};
};

GainFilterState* state(Filter* f) { return filter_state<GainFilterState>(f); }

inline int16_t clamp_sample(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, kSampleMin, kSampleMax));
}

// Needs n above zero because it divides by n. The absolute value is taken as int, so -32768 gives
// 32768 without overflow.
void measure(Filter* f, GainFilterState* s, const int16_t* x, size_t n) {
  int largest = 0;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    int v = x[i];
    largest = std::max(largest, v < 0 ? -v : v);
    sum += static_cast<double>(v) * v;
  }
  // Adding 1 keeps digital silence above zero: its level is 1 / 22937.6, about -43.6 dB, rather
  // than the -120 dB of an exact zero.
  float level = static_cast<float>((std::sqrt(sum / static_cast<double>(n)) + 1.0) / kLevelScale);
  // Smooths over blocks: from 0, a constant level of 1.0 gives 0.2, 0.36, 0.488.
  float energy = s->energy.load() * 0.8f + level * 0.2f;
  s->energy.store(energy);
  s->peak.store(static_cast<float>(largest) / kLevelScale);
  s->instant_level.store(level);
  int64_t now = static_cast<int64_t>(filter_ticker_time(f));
  // The trackers receive the smoothed energy, so a single loud block moves them by a fifth of its
  // level.
  s->max_1s.Update(now, energy);
  s->min_30s.Update(now, energy);
}

// Makes one ramp step and then scales the whole block with the result. The ramp is needed after a
// floor setter has moved current_gain away from the target; the gain setters write both at once.
void apply_target_gain(GainFilterState* s, int16_t* x, size_t n) {
  const float target = s->target_gain.load();
  if (target == 1.0f) return;
  float current = s->current_gain.load();
  if (target > current) {
    // Growth is multiplicative, so a current gain of 0 would stay 0 without this lift to the
    // floor. With floor 0.1, target 0.5 and factor 0.8 the steps are 0.18, 0.324, 0.5, the last
    // one capped at the target.
    current = std::max(current, s->floor_gain.load());
    current = std::min(current * (1.0f + s->increase_factor.load()), target);
  } else if (target < current) {
    // Falls by a fixed share per block: from 1.0 to a target of 0.1 with factor 0.4 gives 0.6,
    // 0.36, 0.216, 0.1296, 0.1.
    current = std::max(current * (1.0f - s->decrease_factor.load()), target);
  }
  s->current_gain.store(current);
  // Fixed point with 4096 as unity: gain 0.5 becomes 2048 and sample 1000 becomes 500. The 64-bit
  // product leaves room for large gains before clamping.
  const int64_t q = static_cast<int64_t>(current * 4096.0f);
  if (s->remove_dc.load()) {
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      // The sum must take the sample before the next line overwrites it.
      sum += x[i];
      x[i] = clamp_sample((static_cast<int64_t>(x[i]) - s->dc) * q / 4096);
    }
    int mean = n ? static_cast<int>(sum / static_cast<int64_t>(n)) : 0;
    // This block's mean affects the next block, not this one. With a steady mean of 800 the offset
    // goes 0, 100, 187 and settles at 793 because the division truncates.
    s->dc = (s->dc * 7 + mean) / 8;
  } else if (current != 1.0f) {
    for (size_t i = 0; i < n; ++i) x[i] = clamp_sample(static_cast<int64_t>(x[i]) * q / 4096);
  }
}

void gain_init(Filter* f) { f->data = new GainFilterState; }
void gain_uninit(Filter* f) { delete state(f); }

// Restarts the level windows but keeps the gains, so values set before the graph starts survive.
void gain_preprocess(Filter* f) {
  GainFilterState* s = state(f);
  s->max_1s.Reset();
  s->min_30s.Reset();
}

void gain_process(Filter* f) {
  GainFilterState* s = state(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  while (MessageBlock* m = queue_get(in)) {
    // Counts samples across all channels; an odd last byte is left out. Empty blocks skip the work
    // and are still forwarded.
    size_t n = block_len(m) / 2;
    if (n > 0) {
      // Reads through a const pointer, so a shared payload needs no copy for measuring.
      if (!s->gain_only.load()) measure(f, s, reinterpret_cast<const int16_t*>(m->rptr), n);
      if (s->target_gain.load() != 1.0f) {
        // A duplicated payload (from a tee) is copied before it is scaled in place.
        block_make_writable(m);
        apply_target_gain(s, reinterpret_cast<int16_t*>(m->rptr), n);
      }
    }
    filter_output_put(f, 0, m);
  }
}

// The method id alone fixes the argument's type: passing an int where a float is expected is not
// detected.
float arg_float(void* arg) { return *static_cast<float*>(arg); }
int arg_int(void* arg) { return *static_cast<int*>(arg); }
int put_float(void* arg, float v) {
  *static_cast<float*>(arg) = v;
  return 0;
}

int get_energy_db(Filter* f, void* arg) { return put_float(arg, linear_to_db(state(f)->energy.load())); }
int get_energy(Filter* f, void* arg) { return put_float(arg, state(f)->energy.load()); }

// Writes current and target together, so the new gain applies from the next block without a ramp.
int set_gain(Filter* f, void* arg) {
  GainFilterState* s = state(f);
  float g = arg_float(arg);
  s->current_gain.store(g);
  s->target_gain.store(g);
  s->static_gain.store(g);
  return 0;
}

int set_increase_factor(Filter* f, void* arg) {
  float v = arg_float(arg);
  // Written as a negated range test so that NaN is refused too; a refused value leaves the old
  // factor.
  if (!(v >= 0.0f && v <= 0.5f)) return -1;
  state(f)->increase_factor.store(v);
  return 0;
}

// Switching on drops the current gain to the floor but leaves the target, so the following blocks
// ramp from there. Switching off does not move the gain.
int set_floor_switch(Filter* f, void* arg) {
  GainFilterState* s = state(f);
  uint8_t on = *static_cast<uint8_t*>(arg);
  s->floor_switch.store(on);
  if (on) {
    s->static_gain.store(s->floor_gain.load());
    s->current_gain.store(s->floor_gain.load());
  }
  return 0;
}

int set_floor_gain(Filter* f, void* arg) {
  GainFilterState* s = state(f);
  float v = std::max(arg_float(arg), kMinFloorGain);
  s->floor_gain.store(v);
  if (s->floor_switch.load()) {
    s->static_gain.store(v);
    s->current_gain.store(v);
  }
  return 0;
}

// Uses a divisor of 10, matching linear_to_db: -10 dB stores 0.1, and get_target_db reads back
// -10.
int set_gain_db(Filter* f, void* arg) {
  GainFilterState* s = state(f);
  float g = std::pow(10.0f, arg_float(arg) / 10.0f);
  s->current_gain.store(g);
  s->target_gain.store(g);
  return 0;
}

int get_target(Filter* f, void* arg) { return put_float(arg, state(f)->target_gain.load()); }
int get_target_db(Filter* f, void* arg) {
  return put_float(arg, linear_to_db(state(f)->target_gain.load()));
}
int set_remove_dc(Filter* f, void* arg) {
  state(f)->remove_dc.store(arg_int(arg) != 0);
  return 0;
}
// Reads -120 until a block has been measured after a reset.
int get_min_energy_db(Filter* f, void* arg) {
  return put_float(arg, linear_to_db(state(f)->min_30s.value.load()));
}
int get_max_energy_db(Filter* f, void* arg) {
  return put_float(arg, linear_to_db(state(f)->max_1s.value.load()));
}
// While nonzero, measuring is skipped and the level getters keep returning their last values.
int set_gain_only(Filter* f, void* arg) {
  state(f)->gain_only.store(arg_int(arg));
  return 0;
}
int set_rate(Filter* f, void* arg) {
  state(f)->rate.store(arg_int(arg));
  return 0;
}
// The argument is the filter pointer itself, not a pointer to it as in the numeric setters.
int set_peer(Filter* f, void* arg) {
  state(f)->peer.store(static_cast<Filter*>(arg));
  return 0;
}
int set_stored_ratio(Filter* f, void* arg) {
  float v = arg_float(arg);
  if (!(v >= 0.0f && v <= 1.0f)) return -1;
  state(f)->stored_ratio.store(v);
  return 0;
}
// One instance per field, chosen by the member pointer; a null argument stores 0.
template <std::atomic<int> GainFilterState::*field>
int set_stored(Filter* f, void* arg) {
  (state(f)->*field).store(arg ? arg_int(arg) : 0);
  return 0;
}
int set_mode(Filter* f, void* arg) {
  int v = arg_int(arg);
  // Values other than 0 and 1 are stored as 0 instead of being refused.
  state(f)->mode.store(v == 0 || v == 1 ? v : 0);
  return 0;
}

const FilterMethod kGainMethods[] = {
    {kGainGetEnergyDb, get_energy_db},
    {kGainGetEnergy, get_energy},
    {kGainSetGain, set_gain},
    {kGainSetPeer, set_peer},
    {kGainSetStoredRatio, set_stored_ratio},
    {kGainSetIncreaseFactor, set_increase_factor},
    {kGainSetStored07, set_stored<&GainFilterState::stored_07>},
    {kGainSetStored08, set_stored<&GainFilterState::stored_08>},
    {kGainSetFloorSwitch, set_floor_switch},
    {kGainSetStored0a, set_stored<&GainFilterState::stored_0a>},
    {kGainSetStored0b, set_stored<&GainFilterState::stored_0b>},
    {kGainSetFloorGain, set_floor_gain},
    {kGainSetGainDb, set_gain_db},
    {kGainGetTargetGain, get_target},
    {kGainGetTargetGainDb, get_target_db},
    {kGainSetRemoveDc, set_remove_dc},
    {kGainSetStored11, set_stored<&GainFilterState::stored_11>},
    {kGainGetMinEnergyDb, get_min_energy_db},
    {kGainGetMaxEnergyDb, get_max_energy_db},
    {kGainSetGainOnly, set_gain_only},
    {kGainSetMode, set_mode},
    {kMethodSetSampleRate, set_rate},
    {0, nullptr},
};

}  // namespace

// The zero test avoids log10(0), which is minus infinity. 0.5 gives about -3; negative input gives
// NaN.
float linear_to_db(float value) { return value == 0.0f ? -120.0f : 10.0f * std::log10(value); }

// Not const, because registration sets a bit in flags.
FilterDesc kGainFilterDesc = {
    .id = kGainFilterId,
    .name = "KivAudioProcessor",
    .text = "KivAudioProcessor",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 1,
    .output_count = 1,
    .init = gain_init,
    .preprocess = gain_preprocess,
    .process = gain_process,
    .postprocess = nullptr,
    .uninit = gain_uninit,
    .methods = kGainMethods,
    .flags = 0,
};

/*
 * Mixes 16-bit audio from the linked inputs once per tick. mixer_preprocess fixes the format and
 * sizes the buffers; mixer_process then counts the live inputs and either forwards the blocks of a
 * single one or buffers, scales and sums several into a 32-bit accumulator that is clamped for the
 * outputs. Changing between the two paths discards buffered audio. Settings that stand alone are
 * atomics, while work on the buffers or on derived state happens under the filter's lock.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "foundation/log_core.h"

namespace {

constexpr int kSampleMax = 32767;
// The range is symmetric, so -32768 becomes -32767 when clamped.
constexpr int kSampleMin = -32767;
constexpr int64_t kLiveHoldMs = 1000;  // a silent input stays live this long
constexpr int64_t kTrimWindowMs = 5000;
constexpr int kTrimThresholdTicks = 10;  // 100 ms
// Formats the mixer sizes its buffers for; others are refused.
constexpr int kMixerMinRate = 8000;
constexpr int kMixerMaxRate = 48000;
constexpr int kMixerMaxChannels = 2;

struct MixerPin {
  Bufferizer buffer;
  std::vector<int16_t> scratch;
  std::atomic<float> gain{1.0f};
  // Smallest amount left after a tick's read within the current trim window.
  int min_backlog = -1;      // bytes, -1 none
  int64_t window_start = -1;  // ticker ms
  // Time of the last tick with input, or of the first look at the pin; -1 until then.
  int64_t last_data = -1;     // ticker ms
  std::atomic<uint8_t> active{1};
  std::atomic<uint8_t> output_enabled{1};
};

struct MixerState {
  MixerState() {
    for (MixerPin& p : pins) bufferizer_init(&p.buffer);
  }
  ~MixerState() {
    for (MixerPin& p : pins) bufferizer_uninit(&p.buffer);
  }
  // Requested format, which may be set while ticks run; the tick_ fields hold the one in use.
  std::atomic<int> channels{1};
  std::atomic<int> rate{44100};
  // Ticks are whole frames: at 22050 Hz a 10 ms tick alternates between 220 and 221 frames, so the
  // frame count of each tick follows a running frame position.
  int interval_ms = 10;
  // The format the buffers were sized for at preprocess; a later set only applies at the next one.
  int tick_rate = 0;
  int tick_channels = 1;
  int max_tick_frames = 0;
  // Index of the next mixing tick, from which frames_in_tick derives its length. Ticks that pass a
  // single input through do not advance it.
  uint64_t mix_ticks = 0;
  int bytes_per_frame = 2;
  std::array<MixerPin, kMixerPins> pins;
  // Twenty full-scale samples add up to about 655,000, far inside 32 bits, so clamping can wait
  // until output. It is empty until the first preprocess, which mixer_process uses as its test.
  std::vector<int32_t> accumulator;
  std::vector<int16_t> own_samples;  // conference: accumulation minus one pin
  std::atomic<int> conference{0};
  std::atomic<int> master_channel{-1};
  int trim_threshold = 0;  // bytes
  bool last_single = false;
  bool single_output = false;  // exactly one linked output is enabled
};

MixerState* state(Filter* f) { return filter_state<MixerState>(f); }

inline int16_t clamp_sample(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, kSampleMin, kSampleMax));
}

// Needs f->lock held, and must run again whenever an output is enabled or disabled, because
// pass_single_input moves blocks instead of duplicating them on the strength of this flag.
void compute_single_output(Filter* f, MixerState* s) {
  int enabled = 0;
  for (int pin = 0; pin < kMixerPins; ++pin)
    if (f->outputs[static_cast<size_t>(pin)] && s->pins[static_cast<size_t>(pin)].output_enabled.load())
      ++enabled;
  s->single_output = enabled == 1;
}

void reset_trim(MixerPin& p) {
  p.min_backlog = -1;
  p.window_start = -1;
}

int frames_in_tick(const MixerState* s, uint64_t tick) {
  // Subtracting two rounded-down positions keeps the total exact. At 22050 Hz and 10 ms, tick 0
  // gives 220 - 0 = 220 frames and tick 1 gives 441 - 220 = 221, so no drift builds up.
  uint64_t per_second = static_cast<uint64_t>(s->tick_rate) * static_cast<uint64_t>(s->interval_ms);
  return static_cast<int>((tick + 1) * per_second / 1000 - tick * per_second / 1000);
}

void mixer_init(Filter* f) { f->data = new MixerState; }
void mixer_uninit(Filter* f) { delete state(f); }

void mixer_preprocess(Filter* f) {
  std::lock_guard<std::mutex> g(f->lock);
  MixerState* s = state(f);
  s->interval_ms = filter_ticker_interval(f);
  int channels = s->channels.load();
  int rate = s->rate.load();
  s->tick_rate = rate;
  s->tick_channels = channels;
  s->bytes_per_frame = 2 * channels;
  // Rounded up so the buffers fit the longest tick: 22050 Hz at 10 ms gives 221 frames.
  s->max_tick_frames = (rate * s->interval_ms + 999) / 1000;
  s->mix_ticks = 0;
  size_t samples = static_cast<size_t>(s->max_tick_frames) * static_cast<size_t>(channels);
  for (MixerPin& p : s->pins) {
    p.scratch.assign(samples, 0);
    reset_trim(p);
    p.last_data = -1;
  }
  s->accumulator.assign(samples, 0);
  s->own_samples.assign(samples, 0);
  // At 48000 Hz stereo with 10 ms ticks this is 4800 frames of 4 bytes, or 19200 bytes.
  s->trim_threshold = (rate * s->interval_ms * kTrimThresholdTicks / 1000) * s->bytes_per_frame;
  s->last_single = false;
  compute_single_output(f, s);
}

void mixer_postprocess(Filter* f) {
  std::lock_guard<std::mutex> g(f->lock);
  for (MixerPin& p : state(f)->pins) bufferizer_flush(&p.buffer);
}

// Leftovers in the bufferizers belong to the other mode; keeping them would replay stale audio.
void flush_all_pins(MixerState* s) {
  for (MixerPin& p : s->pins) {
    bufferizer_flush(&p.buffer);
    reset_trim(p);
  }
}

// Forwards blocks without touching samples, so pin gain and the active flag have no effect here.
// With several enabled outputs each gets duplicates sharing the same bytes. In conference mode the
// live pin's own output is skipped, so nobody hears themselves. Whatever is still in the input
// afterwards is freed.
void pass_single_input(Filter* f, MixerState* s, int live_pin) {
  MessageQueue* in = filter_input_queue(f, live_pin);
  bool conference = s->conference.load() != 0;
  for (int pin = 0; pin < kMixerPins; ++pin) {
    MessageQueue* out = filter_output_queue(f, pin);
    if (!out || !s->pins[static_cast<size_t>(pin)].output_enabled.load()) continue;
    if (conference && pin == live_pin) continue;
    // No other output is enabled, so the blocks can be moved and the search ended.
    if (s->single_output) {
      while (MessageBlock* m = queue_get(in)) queue_put(out, m);
      break;
    }
    // The list is circular, so the walk has to stop at the sentinel rather than at null.
    for (MessageBlock* m = queue_peek(in); m; m = (m->next == &in->sentinel ? nullptr : m->next))
      if (MessageBlock* d = block_dup_chain(m)) queue_put(out, d);
  }
  queue_flush(in);
}

void apply_gain(int16_t* samples, size_t n, float gain) {
  // The product is truncated towards zero and then clamped: a gain of 2 turns 20000 into 40000,
  // which is stored as 32767.
  for (size_t i = 0; i < n; ++i) samples[i] = clamp_sample(static_cast<int64_t>(gain * samples[i]));
}

void accumulate(int32_t* acc, const int16_t* samples, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] += samples[i];
}

// Called after the tick's read, so held is what the mixer did not need. The minimum over a window
// is audio that sat there throughout and only adds delay. At 48000 Hz stereo the threshold is
// 19200 bytes; a minimum of 24000 drops 24000 - 9600 = 14400 bytes, or 75 ms, leaving half the
// threshold as a cushion.
void trim_backlog(Filter* f, MixerState* s, int pin, int64_t now) {
  MixerPin& p = s->pins[static_cast<size_t>(pin)];
  int held = static_cast<int>(std::min<uint64_t>(bufferizer_size(&p.buffer), INT32_MAX));
  p.min_backlog = p.min_backlog < 0 ? held : std::min(p.min_backlog, held);
  if (p.window_start < 0) p.window_start = now;
  if (now - p.window_start < kTrimWindowMs) return;
  if (p.min_backlog >= s->trim_threshold) {
    int drop = p.min_backlog - s->trim_threshold / 2;
    // Whole frames only, otherwise the left and right samples would swap places in everything that
    // follows.
    drop -= drop % s->bytes_per_frame;
    if (drop > 0) {
      bufferizer_skip(&p.buffer, static_cast<size_t>(drop));
      int ms = static_cast<int>(static_cast<int64_t>(drop) * 1000 /
                                (static_cast<int64_t>(s->tick_rate) * s->bytes_per_frame));
      log_info_printf("dropp %i channel %i ms", pin, ms);
    }
  }
  // A new window begins whether or not anything was dropped, so each decision rests on fresh
  // measurements.
  p.window_start = now;
  p.min_backlog = -1;
}

// minus, when given, is removed before clamping. With a sum of 40000 and an own sample of 10000
// the result is 30000; clamping first would have left 22767.
MessageBlock* block_from_accumulator(const MixerState* s, size_t n, const int16_t* minus) {
  MessageBlock* m = block_alloc(n * 2);
  auto* out = reinterpret_cast<int16_t*>(m->wptr);
  const int32_t* acc = s->accumulator.data();
  if (minus) {
    for (size_t i = 0; i < n; ++i) out[i] = clamp_sample(static_cast<int64_t>(acc[i]) - minus[i]);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = clamp_sample(acc[i]);
  }
  m->wptr += n * 2;
  return m;
}

// Runs with f->lock held. Every linked pin is buffered and read before any output is built,
// because conference outputs need the complete sum as well as each pin's scratch samples.
void mix_inputs(Filter* f, MixerState* s, int64_t now) {
  const int channels = s->tick_channels;
  const size_t samples = static_cast<size_t>(frames_in_tick(s, s->mix_ticks)) * static_cast<size_t>(channels);
  const size_t bytes = samples * 2;
  ++s->mix_ticks;
  std::fill_n(s->accumulator.begin(), samples, 0);
  bool any_full = false;
  for (int pin = 0; pin < kMixerPins; ++pin) {
    MessageQueue* in = filter_input_queue(f, pin);
    if (!in) continue;
    MixerPin& p = s->pins[static_cast<size_t>(pin)];
    bufferizer_put_from_queue(&p.buffer, in);
    int16_t* scratch = p.scratch.data();
    // A pin with less than a full tick adds nothing and keeps its bytes for the next one.
    if (bufferizer_read(&p.buffer, reinterpret_cast<uint8_t*>(scratch), bytes) == bytes) {
      // An inactive pin is still read, so its backlog drains and its audio is not replayed when it
      // is switched on again. It also counts for any_full, so the outputs get silence instead of a
      // gap.
      if (p.active.load()) {
        float gain = p.gain.load();
        if (gain != 1.0f) apply_gain(scratch, samples, gain);
        accumulate(s->accumulator.data(), scratch, samples);
      }
      any_full = true;
    } else {
      // Clears the previous tick's samples, which the conference branch would otherwise subtract
      // from a sum that never contained them.
      std::fill_n(scratch, samples, 0);
    }
    trim_backlog(f, s, pin, now);
  }
  // Without a full tick from at least one pin nothing is sent.
  if (!any_full) return;

  if (!s->conference.load()) {
    // All outputs carry the same mix, so it is built once, on the first enabled output, and the
    // others share its bytes.
    MessageBlock* mixed = nullptr;
    for (int pin = 0; pin < kMixerPins; ++pin) {
      MessageQueue* out = filter_output_queue(f, pin);
      if (!out || !s->pins[static_cast<size_t>(pin)].output_enabled.load()) continue;
      if (!mixed) {
        mixed = block_from_accumulator(s, samples, nullptr);
        queue_put(out, mixed);
      } else {
        queue_put(out, block_dup(mixed));
      }
    }
    return;
  }
  for (int pin = 0; pin < kMixerPins; ++pin) {
    MessageQueue* out = filter_output_queue(f, pin);
    MixerPin& p = s->pins[static_cast<size_t>(pin)];
    if (!out || !p.output_enabled.load()) continue;
    // An unlinked input pin has a zeroed scratch buffer, so subtracting it removes nothing.
    bool own = filter_input_queue(f, pin) && p.active.load();
    // An inactive pin was never added to the sum; subtracting it would put its inverted audio into
    // the output.
    queue_put(out, block_from_accumulator(s, samples, own ? p.scratch.data() : nullptr));
  }
}

void mixer_process(Filter* f) {
  std::lock_guard<std::mutex> g(f->lock);
  MixerState* s = state(f);
  if (s->accumulator.empty()) return;  // not preprocessed
  const int64_t now = static_cast<int64_t>(filter_ticker_time(f));
  int live = 0;
  int last_live = -1;
  for (int pin = 0; pin < kMixerPins; ++pin) {
    MessageQueue* in = filter_input_queue(f, pin);
    if (!in) continue;
    MixerPin& p = s->pins[static_cast<size_t>(pin)];
    bool is_live = false;
    if (!queue_empty(in)) {
      p.last_data = now;
      is_live = true;
    } else if (p.last_data < 0) {
      // An input first seen empty is not live in this tick, but its hold time starts here.
      p.last_data = now;
    } else {
      // The hold bridges gaps between bursts. Without it, a pause of one tick could switch paths
      // and flush every pin.
      is_live = now - p.last_data < kLiveHoldMs;
    }
    if (is_live) {
      ++live;
      last_live = pin;
    }
  }
  bool single = live == 1;
  // Has to happen before either path runs, so that the first tick in the new mode starts with
  // empty bufferizers.
  if (single != s->last_single) flush_all_pins(s);
  s->last_single = single;
  if (single)
    pass_single_input(f, s, last_live);
  else if (live > 1)
    mix_inputs(f, s, now);
}

int check_pin(int pin) { return pin >= 0 && pin < kMixerPins ? 0 : -1; }

int set_channels(Filter* f, void* arg) {
  const int channels = *static_cast<int*>(arg);
  if (channels < 1 || channels > kMixerMaxChannels) return -1;
  state(f)->channels.store(channels);
  return 0;
}
int get_channels(Filter* f, void* arg) {
  *static_cast<int*>(arg) = state(f)->channels.load();
  return 0;
}
int set_rate(Filter* f, void* arg) {
  const int rate = *static_cast<int*>(arg);
  if (rate < kMixerMinRate || rate > kMixerMaxRate) return -1;
  state(f)->rate.store(rate);
  return 0;
}
int get_rate(Filter* f, void* arg) {
  *static_cast<int*>(arg) = state(f)->rate.load();
  return 0;
}
int set_input_gain(Filter* f, void* arg) {
  const auto* a = static_cast<const MixerPinGain*>(arg);
  if (check_pin(a->pin)) return -1;
  state(f)->pins[static_cast<size_t>(a->pin)].gain.store(a->gain);
  return 0;
}
int set_input_active(Filter* f, void* arg) {
  const auto* a = static_cast<const MixerPinFlag*>(arg);
  if (check_pin(a->pin)) return -1;
  state(f)->pins[static_cast<size_t>(a->pin)].active.store(a->value != 0);
  return 0;
}
int set_conference(Filter* f, void* arg) {
  state(f)->conference.store(*static_cast<int*>(arg));
  return 0;
}
int set_master_channel(Filter* f, void* arg) {
  state(f)->master_channel.store(*static_cast<int*>(arg));
  return 0;
}
int enable_output(Filter* f, void* arg) {
  const auto* a = static_cast<const MixerPinFlag*>(arg);
  if (check_pin(a->pin)) return -1;
  // single_output is a plain bool read during processing, so the flag and the value derived from
  // it change together under the lock.
  std::lock_guard<std::mutex> g(f->lock);
  MixerState* s = state(f);
  s->pins[static_cast<size_t>(a->pin)].output_enabled.store(a->value != 0);
  compute_single_output(f, s);
  return 0;
}
int flush_input(Filter* f, void* arg) {
  int pin = *static_cast<int*>(arg);
  if (check_pin(pin)) return -1;
  // Bufferizers have no locking of their own, and mix_inputs may be reading this one on another
  // thread.
  std::lock_guard<std::mutex> g(f->lock);
  bufferizer_flush(&state(f)->pins[static_cast<size_t>(pin)].buffer);
  return 0;
}

const FilterMethod kMixerMethods[] = {
    {kMethodSetChannels, set_channels},
    {kMethodGetChannels, get_channels},
    {kMethodSetSampleRate, set_rate},
    {kMethodGetSampleRate, get_rate},
    {kMixerSetInputGain, set_input_gain},
    {kMixerSetInputActive, set_input_active},
    {kMixerSetConference, set_conference},
    {kMixerSetMasterChannel, set_master_channel},
    {kMixerEnableOutput, enable_output},
    {kMixerFlushInput, flush_input},
    {0, nullptr},
};

}  // namespace

FilterDesc kMixerDesc = {
    .id = kMixerId,
    .name = "KivAudioMixer",
    .text = "KivAudioMixer",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = kMixerPins,
    .output_count = kMixerPins,
    .init = mixer_init,
    .preprocess = mixer_preprocess,
    .process = mixer_process,
    .postprocess = mixer_postprocess,
    .uninit = mixer_uninit,
    .methods = kMixerMethods,
    .flags = kFilterFlagPump,
};

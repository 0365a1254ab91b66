/*
 * Holds two filters for 16-bit audio. The generator writes one or two sines over passing blocks,
 * or produces blocks itself when input stays away; its methods set up a tone under the filter lock
 * and the process call plays it, moving between tone and silence. The scanner forwards audio
 * unchanged, collects duplicates into 20 ms frames and measures each configured frequency in them.
 * Its rate has to be set before tones are added, because a tone's coefficient is worked out from
 * the rate at that moment.
 */
#include "audio/tones.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int kNoInputGenerateMs = 100;  // generate our own blocks after this long without input
constexpr int kSilenceAfterToneMs = 10000;

// ---------------------------------------------------------------------------------------------
// Tone generator

struct ToneGeneratorState {
  int rate = 8000;
  int channels = 1;
  int length = 800;  // samples per channel
  int position = 0;
  // Cycles per sample: 697 Hz at 8000 Hz is 0.087125.
  float f1 = 0.0f;  // frequency / rate
  float f2 = 0.0f;
  int no_input_ms = 0;
  int silence_ms = 0;
  // Equals 0.2 x 0.7 x 32767, which is what start_digit computes from the default amplitude.
  int peak = 4587;
  float default_amplitude = 0.2f;
  int repetitions = 0;
  CustomTone tone{};
  bool playing = false;
  uint64_t generated_ticks = 0;  // frame position of generated blocks
};

ToneGeneratorState* gen(Filter* f) { return filter_state<ToneGeneratorState>(f); }

// The key's row gives the low frequency and its column the high one, so '5' is 770 and 1336 Hz.
// Letters match in upper case only.
bool dtmf_frequencies(char c, float* low, float* high) {
  static constexpr char kKeys[4][5] = {"123A", "456B", "789C", "*0#D"};
  static constexpr float kRows[4] = {697, 770, 852, 941};
  static constexpr float kCols[4] = {1209, 1336, 1477, 1633};
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k)
      if (kKeys[r][k] == c) {
        *low = kRows[r];
        *high = kCols[k];
        return true;
      }
  return false;
}

// Ends one playing of the tone. With an interval, playing stays set and the tone starts over from
// position 0 once the silence has run out; a repeat count of 3 clears it after the third playing,
// and a count of 0 sets no limit.
void finish_tone(ToneGeneratorState* s) {
  s->position = 0;
  if (s->tone.interval_ms > 0) {
    s->silence_ms = s->tone.interval_ms;
    ++s->repetitions;
    if (s->tone.repeat_count > 0 && s->repetitions >= s->tone.repeat_count) s->playing = false;
  } else {
    s->playing = false;
    // Keeps the generator sending zero blocks for a while after a tone played without input,
    // instead of stopping at once.
    s->silence_ms = kSilenceAfterToneMs;
  }
}

// Writes `frames` frames of tone (zero after the tone's end) over `out`.
void write_tone(ToneGeneratorState* s, int16_t* out, size_t frames) {
  const size_t ch = static_cast<size_t>(std::max(1, s->channels));
  for (size_t i = 0; i < frames; ++i) {
    int16_t v = 0;
    // A tone of zero length ends here, before a sample of it is written.
    if (s->playing && s->silence_ms == 0 && s->position >= s->length) finish_tone(s);
    if (s->playing && s->silence_ms == 0) {
      // The phase follows from the position alone, so the sine continues unbroken from one block
      // to the next.
      double p = static_cast<double>(s->position);
      int sum = static_cast<int>(std::sin(kTwoPi * p * s->f1) * s->peak);
      if (s->f2 != 0.0f) sum += static_cast<int>(std::sin(kTwoPi * p * s->f2) * s->peak);
      // Two tones at full amplitude exceed the sample range; saturate rather than wrap.
      v = static_cast<int16_t>(std::clamp(sum, -32767, 32767));
      // A tone may end inside a block; the frames after it are written as zeros.
      if (++s->position >= s->length) finish_tone(s);
    }
    for (size_t c = 0; c < ch; ++c) out[i * ch + c] = v;
  }
}

// Called whenever playing starts at position 0, so every repetition of a custom tone sends its own
// event.
void notify_start(Filter* f, ToneGeneratorState* s) {
  ToneStartEvent ev{filter_ticker_time(f), {}};
  std::memcpy(ev.name, s->tone.name, sizeof(ev.name));
  filter_notify(f, kToneStartEventId, &ev);
}

void gen_init(Filter* f) { f->data = new ToneGeneratorState; }
void gen_uninit(Filter* f) { delete gen(f); }

void gen_process(Filter* f) {
  // The methods change the same state, possibly from another thread.
  std::lock_guard<std::mutex> g(f->lock);
  ToneGeneratorState* s = gen(f);
  const int tick = filter_ticker_interval(f);
  MessageQueue* in = filter_input_queue(f, 0);
  const size_t ch = static_cast<size_t>(std::max(1, s->channels));
  if (!in || queue_empty(in)) {
    s->no_input_ms += tick;
    // With 10 ms ticks the first ten calls without input send nothing and the eleventh generates.
    // The count keeps growing while idle, so a tone started after a long gap does not wait again.
    if (s->no_input_ms <= kNoInputGenerateMs || !(s->playing || s->silence_ms > 0)) return;
    // Whole frames per tick: the frame count follows a running frame position.
    uint64_t per_second = static_cast<uint64_t>(s->rate) * static_cast<uint64_t>(tick);
    // Taking the difference of two rounded-down positions keeps the long-run rate exact. At 11025
    // Hz and 10 ms, 110.25 frames are due per tick, and the blocks hold 110, 110, 110 and 111.
    size_t frames = static_cast<size_t>((s->generated_ticks + 1) * per_second / 1000 -
                                        s->generated_ticks * per_second / 1000);
    ++s->generated_ticks;
    MessageBlock* m = block_alloc(frames * ch * 2);
    auto* out = reinterpret_cast<int16_t*>(m->wptr);
    if (s->silence_ms > 0) {
      std::memset(out, 0, frames * ch * 2);
      s->silence_ms = std::max(0, s->silence_ms - tick);
    } else {
      if (s->position == 0) notify_start(f, s);
      write_tone(s, out, frames);
    }
    m->wptr += frames * ch * 2;
    filter_output_put(f, 0, m);
    return;
  }
  s->no_input_ms = 0;
  // Only the pause of a repeating tone is counted down here. The silence after a single tone is
  // dropped as soon as real audio arrives, and blocks passing during a pause are left as they are.
  s->silence_ms = s->tone.interval_ms > 0 ? std::max(0, s->silence_ms - tick) : 0;
  while (MessageBlock* m = queue_get(in)) {
    if (s->playing && s->silence_ms == 0) {
      if (s->position == 0) notify_start(f, s);
      // The payload may be shared with a tee's other outputs: copy before writing over it.
      block_make_writable(m);
      // Two bytes per sample and channel: 320 bytes of stereo are 80 frames.
      write_tone(s, reinterpret_cast<int16_t*>(m->rptr), block_len(m) / (2 * ch));
    }
    filter_output_put(f, 0, m);
  }
}

// The length is in tenths of a second: at 8000 Hz, 1 gives 800 samples and 50 gives 40000.
int start_digit(Filter* f, char c, int length_seconds_x10) {
  if (c < ' ' || c > 'D') return -1;
  // Accepted as characters without a tone; whatever is playing goes on.
  if (c == ' ' || c == '!') return 0;
  float low = 0, high = 0;
  if (!dtmf_frequencies(c, &low, &high)) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  ToneGeneratorState* s = gen(f);
  s->length = s->rate * length_seconds_x10 / 10;
  s->position = 0;
  s->f1 = low / static_cast<float>(s->rate);
  s->f2 = high / static_cast<float>(s->rate);
  s->silence_ms = 0;
  // At the default amplitude each sine peaks at 4587, so the sum of both stays below 9175.
  s->peak = static_cast<int>(s->default_amplitude * 32767 * 0.7f);
  // A cleared tone has no interval, so the digit plays once, and the zeros after its character end
  // the event's name.
  s->tone = CustomTone{};
  s->tone.name[0] = c;
  s->playing = true;
  return 0;
}

int play_digit(Filter* f, void* arg) { return start_digit(f, *static_cast<char*>(arg), 1); }
int start_long_digit(Filter* f, void* arg) { return start_digit(f, *static_cast<char*>(arg), 50); }

int stop_tone(Filter* f, void*) {
  std::lock_guard<std::mutex> g(f->lock);
  ToneGeneratorState* s = gen(f);
  std::memset(s->tone.name, 0, sizeof(s->tone.name));
  // Without an interval finish_tone ends the tone for good instead of scheduling a repetition.
  s->tone.interval_ms = 0;
  s->tone.repeat_count = 0;
  int minimum = s->rate / 10;  // a digit lasts at least 100 ms
  // At 8000 Hz the minimum is 800 samples: a stop at position 300 lets 500 more play, while a stop
  // at 2000 ends the tone at once.
  if (s->position < minimum) {
    s->length = minimum;
  } else {
    s->length = 0;
    if (s->playing) finish_tone(s);
  }
  return 0;
}

int play_custom(Filter* f, void* arg) {
  const auto* t = static_cast<const CustomTone*>(arg);
  std::lock_guard<std::mutex> g(f->lock);
  ToneGeneratorState* s = gen(f);
  s->tone = *t;
  // Multiplied in 64 bits, since 48000 Hz times 60000 ms already exceeds an int.
  s->length = static_cast<int>(static_cast<int64_t>(s->rate) * t->duration_ms / 1000);
  s->position = 0;
  s->f1 = t->frequencies[0] / static_cast<float>(s->rate);
  // A second frequency of 0 stays 0 here, and write_tone then leaves out the second sine.
  s->f2 = t->frequencies[1] / static_cast<float>(s->rate);
  s->silence_ms = 0;
  s->repetitions = 0;
  s->peak = static_cast<int>(t->amplitude * 0.7f * 32767);
  s->playing = true;
  return 0;
}

int set_amplitude(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  // Used when the next digit starts; a tone in progress keeps its peak.
  gen(f)->default_amplitude = *static_cast<float*>(arg);
  return 0;
}

int gen_set_rate(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  gen(f)->rate = *static_cast<int*>(arg);
  return 0;
}
int gen_get_rate(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = gen(f)->rate;
  return 0;
}
int gen_set_channels(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  gen(f)->channels = *static_cast<int*>(arg);
  return 0;
}
int gen_get_channels(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = gen(f)->channels;
  return 0;
}

const FilterMethod kToneGeneratorMethods[] = {
    {kMethodSetSampleRate, gen_set_rate},
    {kMethodGetSampleRate, gen_get_rate},
    {kMethodSetChannels, gen_set_channels},
    {kMethodGetChannels, gen_get_channels},
    {kTonePlayDigit, play_digit},
    {kToneStartDigit, start_long_digit},
    {kToneStop, stop_tone},
    {kTonePlayCustom, play_custom},
    {kToneSetAmplitude, set_amplitude},
    {0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Tone scanner

constexpr int kScanFrameMs = 20;
// Energy a 160-sample frame must exceed; frames of other lengths scale it, so the level it stands
// for is the same at every rate.
constexpr double kEnergyThreshold160 = 7515733.855010253;

// The duration counts an unbroken run of matching frames, and the reported mark limits each run to
// one event.
struct ScannedTone {
  ToneDefinition def{};  // frequency 0: a free slot
  uint64_t start_ms = 0;
  int duration_ms = 0;
  float coefficient = 0.0f;
  bool reported = false;
};

struct ToneScannerState {
  ToneScannerState() { bufferizer_init(&buffer); }
  ~ToneScannerState() { bufferizer_uninit(&buffer); }
  std::array<ScannedTone, kToneScannerMaxTones> tones;
  int count = 0;
  Bufferizer buffer;
  int rate = 8000;
  // One frame is always 20 ms of audio, whatever the rate, so durations count real time.
  int frame_samples = 160;
  std::vector<int16_t> frame;
};

ToneScannerState* scan(Filter* f) { return filter_state<ToneScannerState>(f); }

void scan_init(Filter* f) {
  auto* s = new ToneScannerState;
  s->frame.resize(static_cast<size_t>(s->frame_samples));
  f->data = s;
}
void scan_uninit(Filter* f) { delete scan(f); }

// Measures each tone with the Goertzel recursion, which yields the power at a single frequency
// without a full transform.
void analyse_frame(Filter* f, ToneScannerState* s) {
  const size_t n = static_cast<size_t>(s->frame_samples);
  const int16_t* x = s->frame.data();
  float energy = 0.0f;
  for (size_t i = 0; i < n; ++i) energy += static_cast<float>(x[i]) * static_cast<float>(x[i]);
  const double threshold = kEnergyThreshold160 * static_cast<double>(n) / 160.0;
  // A quiet frame breaks every run, so a tone that pauses has to reach its minimum duration
  // afresh.
  if (!(energy > threshold)) {
    for (ScannedTone& t : s->tones) {
      t.duration_ms = 0;
      t.reported = false;
    }
    return;
  }
  for (ScannedTone& t : s->tones) {
    if (t.def.frequency == 0) continue;
    float s1 = 0.0f, s2 = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      float v = static_cast<float>(x[i]) + t.coefficient * s1 - s2;
      s2 = s1;
      s1 = v;
    }
    // Divided by the frame's energy, the result does not depend on loudness: a pure sine at the
    // tone's frequency gives about 1, and two equally strong sines about 0.5 each.
    float power = (s1 * s1 + s2 * s2 - t.coefficient * s1 * s2) /
                  (energy * static_cast<float>(n) * 0.5f);
    if (power >= t.def.min_power) {
      if (t.duration_ms == 0) t.start_ms = filter_ticker_time(f);
      t.duration_ms += kScanFrameMs;
      // Durations grow in steps of 20 ms, so a minimum of 50 is met by the third frame, at 60.
      if (t.duration_ms >= t.def.min_duration_ms && !t.reported) {
        ToneDetectedEvent ev{{}, t.start_ms};
        std::memcpy(ev.name, t.def.name, sizeof(ev.name));
        filter_notify(f, kToneDetectedEventId, &ev);
        t.reported = true;
      }
    } else {
      t.duration_ms = 0;
      t.start_ms = 0;
      t.reported = false;
    }
  }
}

void scan_process(Filter* f) {
  ToneScannerState* s = scan(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  while (MessageBlock* m = queue_get(in)) {
    // Nothing is collected while no tone is configured, as the buffer would then grow without
    // being read. If duplication fails, the block is still forwarded and only the analysis misses
    // it.
    if (s->count > 0)
      if (MessageBlock* d = block_dup_chain(m)) bufferizer_put(&s->buffer, d);
    filter_output_put(f, 0, m);
  }
  if (s->count == 0) return;
  const size_t bytes = static_cast<size_t>(s->frame_samples) * 2;
  while (bufferizer_read(&s->buffer, reinterpret_cast<uint8_t*>(s->frame.data()), bytes) == bytes)
    analyse_frame(f, s);
}

// Takes the first free slot and returns -1 when the table is full.
int scan_add(Filter* f, void* arg) {
  ToneScannerState* s = scan(f);
  for (ScannedTone& t : s->tones) {
    if (t.def.frequency != 0) continue;
    t = ScannedTone{};
    t.def = *static_cast<const ToneDefinition*>(arg);
    // Twice the cosine of the phase step per sample: 1000 Hz at 8000 Hz gives about 1.414.
    t.coefficient = static_cast<float>(
        2.0 * std::cos(kTwoPi * t.def.frequency / static_cast<double>(s->rate)));
    ++s->count;
    return 0;
  }
  return -1;
}

int scan_clear(Filter* f, void*) {
  ToneScannerState* s = scan(f);
  for (ScannedTone& t : s->tones) t = ScannedTone{};
  s->count = 0;
  return 0;
}

int scan_set_rate(Filter* f, void* arg) {
  ToneScannerState* s = scan(f);
  int rate = *static_cast<int*>(arg);
  if (rate <= 0) return -1;
  s->rate = rate;
  // Gives 160 samples at 8000 Hz and 882 at 44100; below 50 Hz the division yields 0, which is
  // raised to 1.
  s->frame_samples = std::max(1, rate * kScanFrameMs / 1000);
  s->frame.assign(static_cast<size_t>(s->frame_samples), 0);
  return 0;
}

const FilterMethod kToneScannerMethods[] = {
    {kToneScanAddTone, scan_add},
    {kToneScanClear, scan_clear},
    {kMethodSetSampleRate, scan_set_rate},
    {0, nullptr},
};

}  // namespace

// The pump flag makes the ticker call the generator even with an empty input queue, without which
// it could not produce blocks of its own.
FilterDesc kToneGeneratorDesc = {
    .id = kToneGeneratorId,
    .name = "dtmfer",
    .text = "dtmfer",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 1,
    .output_count = 1,
    .init = gen_init,
    .preprocess = nullptr,
    .process = gen_process,
    .postprocess = nullptr,
    .uninit = gen_uninit,
    .methods = kToneGeneratorMethods,
    .flags = kFilterFlagPump,
};

FilterDesc kToneScannerDesc = {
    .id = kToneScannerId,
    .name = "KivToneScan",
    .text = "KivToneScan.",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 1,
    .output_count = 1,
    .init = scan_init,
    .preprocess = nullptr,
    .process = scan_process,
    .postprocess = nullptr,
    .uninit = scan_uninit,
    .methods = kToneScannerMethods,
    .flags = 0,
};

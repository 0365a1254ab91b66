/*
 * Tracks the level of 16-bit audio passing through and reports it at intervals as a speech or
 * no-speech event. Configuration is only stored; preprocess turns it into a detector and a buffer
 * for 10 ms frames, and postprocess releases both. With a detector, audio is regrouped into
 * frames, processed in place and judged by it; without one, blocks pass unchanged and the level
 * decides. The filter lock covers the configuration, while a separate lock covers the detector's
 * lifetime.
 */
#include "audio/voice_activity.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "audio/filter_factory.h"
#include "audio/message_block.h"
#include "audio/rnn_vad_detector.h"

namespace {

constexpr double kLevelScale = 22937.6;  // 70 % of full scale
constexpr int kPeakCap = 30600;          // reports 255
constexpr int kLevelStep = 120;
constexpr int kFaintPeak = 26;  // from here on a peak never reports 0
// Level 16 is a peak of 1920, which corresponds to an rms of about 440.
constexpr int kSpeechLevel = 16;  // without a detector, levels from here on count as speech

struct VadFilterState {
  float level = 0.0f;
  uint64_t last_event_ms = 0;
  std::atomic<int> interval_ms{kVadDefaultIntervalMs};
  int peak = 0;          // level x 100000 since the last event
  int speech_seen = -1;  // -1 unknown, 0 no, 1 yes
  // Configuration, under the filter lock; read at preprocess.
  int rate = 0;
  int channels = 1;
  int hangover_ms = 0;
  float silence_threshold = -1.0f;
  float speech_threshold = -1.0f;
  // From preprocess to postprocess.
  int frame_samples = 0;
  Bufferizer* buffer = nullptr;
  RnnVadDetector* detector = nullptr;
  std::mutex detector_lock;  // the detector's lifetime against vad_set_gain_control
  std::atomic<bool> gain_control{false};
};

VadFilterState* state(Filter* f) { return filter_state<VadFilterState>(f); }

void vad_init(Filter* f) { f->data = new VadFilterState; }

// Freed and cleared under one lock, so vad_set_gain_control finds either a live detector or null.
void destroy_detector(VadFilterState* s) {
  std::lock_guard<std::mutex> g(s->detector_lock);
  rnn_vad_destroy(s->detector);
  s->detector = nullptr;
}

void vad_uninit(Filter* f) {
  VadFilterState* s = state(f);
  destroy_detector(s);
  bufferizer_destroy(s->buffer);
  delete s;
}

void vad_preprocess(Filter* f) {
  VadFilterState* s = state(f);
  std::lock_guard<std::mutex> g(f->lock);
  destroy_detector(s);
  bufferizer_destroy(s->buffer);
  s->buffer = nullptr;
  s->frame_samples = 0;
  // Without a rate no detector is built and vad_process only measures the level; a failed init
  // below ends the same way.
  if (s->rate <= 0) return;
  RnnVadDetector* d = rnn_vad_create();
  const int agc_mode = f->factory ? f->factory->settings.agc_mode : EngineSettings{}.agc_mode;
  rnn_vad_set_rnn_only(d, agc_mode <= 0);
  rnn_vad_set_rate(d, s->rate);
  rnn_vad_set_channels(d, s->channels);
  if (rnn_vad_init(d) != 0) {  // vad_filter_configure admits only supported formats
    rnn_vad_destroy(d);
    return;
  }
  rnn_vad_configure(d, s->hangover_ms, s->silence_threshold, s->speech_threshold);
  {
    // Published only when fully configured, so a concurrent gain control call cannot reach a
    // half-prepared detector.
    std::lock_guard<std::mutex> dg(s->detector_lock);
    s->detector = d;
  }
  // Samples of all channels in 10 ms: 48000 Hz stereo gives 960.
  s->frame_samples = s->rate * s->channels / 100;
  s->buffer = bufferizer_new();
}

void vad_postprocess(Filter* f) {
  VadFilterState* s = state(f);
  std::lock_guard<std::mutex> g(f->lock);
  destroy_detector(s);
  bufferizer_destroy(s->buffer);
  s->buffer = nullptr;
  s->frame_samples = 0;
}

// level = level x 0.8 + ((rms + 1) / 22937.6) x 0.2 over every sample of the block.
void update_level(VadFilterState* s, const MessageBlock* m) {
  double sum = 0.0;
  size_t n = 0;
  for (const MessageBlock* part = m; part; part = part->cont) {
    const size_t count = block_len(part) / 2;
    const auto* x = reinterpret_cast<const int16_t*>(part->rptr);
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(x[i]) * x[i];
    n += count;
  }
  if (n == 0) return;  // an empty block carries no level
  const double rms = std::sqrt(sum / static_cast<double>(n));
  // The smoothing makes the level approach a change step by step: from 0, a steady rms of 2293
  // gives 0.02 after one block and tends to 0.1. Digital silence settles near 0.00004, a peak of
  // 4, which reports 0.
  s->level = static_cast<float>(s->level * 0.8 + ((rms + 1.0) / kLevelScale) * 0.2);
}

// Collects the highest level and any speech verdict since the last event, so a single speech frame
// marks the whole interval as speech. A speech value of -1 means there is no verdict.
void report_level(Filter* f, VadFilterState* s, int speech) {
  s->peak = std::max(s->peak, static_cast<int>(s->level * 100000.0f));
  if (speech >= 0) s->speech_seen = std::max(s->speech_seen, speech);
  const int interval = s->interval_ms.load(std::memory_order_relaxed);
  const uint64_t now = filter_ticker_time(f);
  // An interval of 0 or less turns events off.
  if (interval <= 0 || now - s->last_event_ms <= static_cast<uint64_t>(interval)) return;
  // A level of 0.1 is a peak of 10000 and reports 83; peaks from 26 to 119 are raised to 1 below.
  int value = std::min(s->peak, kPeakCap) / kLevelStep;
  if (value == 0 && s->peak >= kFaintPeak) value = 1;  // faint sound never reports 0
  bool speaking;
  if (s->speech_seen >= 0)
    speaking = s->speech_seen == 1;
  else
    speaking = value >= kSpeechLevel;
  s->peak = 0;
  s->speech_seen = -1;
  s->last_event_ms = now;
  filter_notify(f, speaking ? kVadEventSpeech : kVadEventNoSpeech, &value);
}

void vad_process(Filter* f) {
  VadFilterState* s = state(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  if (!s->detector) {
    while (MessageBlock* m = queue_get(in)) {
      update_level(s, m);
      report_level(f, s, -1);
      filter_output_put(f, 0, m);
    }
    return;
  }
  bufferizer_put_from_queue(s->buffer, in);
  const size_t frame_bytes = static_cast<size_t>(s->frame_samples) * 2;
  for (;;) {
    MessageBlock* m = block_alloc(frame_bytes);
    // The block is allocated before it is known whether a full frame is left, so the last one of
    // each call is freed unused.
    if (bufferizer_read(s->buffer, m->wptr, frame_bytes) != frame_bytes) {
      block_free(m);
      break;
    }
    m->wptr += frame_bytes;
    // Done before the timestamp and the speech flags are set, so that it cannot replace them.
    bufferizer_fill_meta(s->buffer, m);
    auto* samples = reinterpret_cast<int16_t*>(m->rptr);
    bool silence = false;
    bool speech = false;
    const float probability = rnn_vad_process(s->detector, samples, samples, &silence, &speech);
    // The timestamp carries the speech probability in percent from here on: 0.5 becomes 50, and a
    // negative result becomes 0.
    m->timestamp = static_cast<uint32_t>(std::max(probability, 0.0f) * 100.0f);
    m->flags = (m->flags & ~(kVadFlagSilence | kVadFlagSpeech)) | (silence ? kVadFlagSilence : 0) |
               (speech ? kVadFlagSpeech : 0);
    // Measured after the detector has worked on the samples in place, so the level is that of the
    // outgoing audio.
    update_level(s, m);
    report_level(f, s, speech ? 1 : 0);
    filter_output_put(f, 0, m);
  }
}

}  // namespace

int vad_filter_configure(Filter* f, int rate, int channels, int hangover_ms, float speech_threshold) {
  // An unsupported format is refused before anything is stored, so the earlier configuration
  // stays. A rate of 0 or less is accepted and selects operation without a detector.
  if (rate > 0 && !rnn_vad_supports(rate, channels)) return -1;
  VadFilterState* s = state(f);
  std::lock_guard<std::mutex> g(f->lock);
  s->rate = rate > 0 ? rate : 0;
  s->channels = channels;
  s->hangover_ms = hangover_ms;
  s->speech_threshold = speech_threshold;
  return 0;
}

void vad_set_interval(Filter* f, int interval_ms) {
  // Atomic, so it can change during processing without the filter lock.
  state(f)->interval_ms.store(interval_ms, std::memory_order_relaxed);
}

void vad_set_gain_control(Filter* f, bool on) {
  VadFilterState* s = state(f);
  s->gain_control.store(on, std::memory_order_relaxed);
  // Keeps the detector from being destroyed between the check and the call. The change reaches
  // only the present detector; preprocess chooses the mode of a new one from the engine settings.
  std::lock_guard<std::mutex> g(s->detector_lock);
  if (s->detector) rnn_vad_set_rnn_only(s->detector, !on);
}

FilterDesc kVadFilterDesc = {
    .id = kVadFilterId,
    .name = "KivVad",
    .text = "KivVad",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 1,
    .output_count = 1,
    .init = vad_init,
    .preprocess = vad_preprocess,
    .process = vad_process,
    .postprocess = vad_postprocess,
    .uninit = vad_uninit,
    .methods = nullptr,
    .flags = 0,
};

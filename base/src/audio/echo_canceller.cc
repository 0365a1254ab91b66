/*
 * Pairs 10 ms microphone frames with a delayed copy of the far end and runs each pair through the
 * AEC3 processor. Far-end blocks go straight on while a copy collects in far_end; near-end blocks
 * collect in near_end and leave as new blocks of exactly one frame. Preprocess turns the
 * configuration into the values of a run and pre-fills far_end with silence, which is what makes
 * the delay; postprocess ends the run, after which blocks pass untouched. Configuration and
 * buffers are under the filter lock, while bypass is an atomic read outside it. The delay history
 * is shared by the whole process and has its own lock.
 */
#include "audio/echo_canceller.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/aec3_processor.h"
#include "audio/filter_factory.h"
#include "audio/message_block.h"
#include "foundation/log_front.h"

namespace {

constexpr size_t kDelayHistoryMax = 511;

std::mutex g_history_lock;
// Returns a reference to the shared text, so callers hold g_history_lock for as long as they use
// it.
std::string& delay_history() {
  static std::string history;
  return history;
}

void append_delay_history(int delay_ms) {
  char item[16];
  int len = std::snprintf(item, sizeof(item), ",%d", delay_ms);
  std::lock_guard<std::mutex> g(g_history_lock);
  std::string& h = delay_history();
  // Items go in whole or not at all. At 508 characters ",120" would make 512 and is dropped, while
  // ",40" makes 511 and still fits.
  if (len > 0 && h.size() + static_cast<size_t>(len) <= kDelayHistoryMax) h.append(item);
}

struct EchoCancellerState {
  Bufferizer far_end;   // the delayed reference the canceller reads
  Bufferizer near_end;
  // Configuration, under the filter lock.
  int channels = 1;
  // Counts the samples of all channels together: 10 ms of stereo at 16000 Hz is 320.
  int frame_samples = 160;
  int rate = 16000;
  int delay_ms = 0;
  int prefill_samples = 0;
  std::string state_text;
  // Ticker thread.
  bool started = false;
  // Limits the log to one line per shortage; a frame that finds enough far end clears it.
  bool far_underrun_reported = false;
  // Zero outside a run, which sends aec_process to pass-through.
  int run_frame_samples = 0;  // the frame size of the current run
  int run_rate = 16000;
  int run_channels = 1;
  std::vector<uint8_t> near_frame, far_frame, out_frame;
  std::atomic<bool> bypass{false};
  Aec3Processor* processor = nullptr;
  int last_delay_ms = 0;
};

EchoCancellerState* state(Filter* f) { return filter_state<EchoCancellerState>(f); }

const EngineSettings& settings_of(const Filter* f) {
  // Static, so the reference returned for a filter without a factory stays valid.
  static const EngineSettings kDefaults{};
  return f->factory ? f->factory->settings : kDefaults;
}

MessageBlock* silent_block(size_t bytes) {
  MessageBlock* m = block_alloc(bytes);
  std::memset(m->wptr, 0, bytes);
  // Moving the write pointer past the zeros is what makes them count as data in the block.
  m->wptr += bytes;
  return m;
}

void aec_init(Filter* f) {
  auto* s = new EchoCancellerState;
  bufferizer_init(&s->far_end);
  bufferizer_init(&s->near_end);
  s->processor = aec3_create();
  f->data = s;
}

void aec_uninit(Filter* f) {
  EchoCancellerState* s = state(f);
  bufferizer_uninit(&s->far_end);
  bufferizer_uninit(&s->near_end);
  aec3_destroy(s->processor);
  delete s;
}

void aec_preprocess(Filter* f) {
  EchoCancellerState* s = state(f);
  const EngineSettings& settings = settings_of(f);
  std::lock_guard<std::mutex> g(f->lock);
  aec3_set_rate(s->processor, s->rate);
  aec3_set_channels(s->processor, s->channels);
  aec3_set_far_end_off(s->processor, !settings.echo_canceller_requested);
  // A negative level leaves the processor's own setting alone.
  if (settings.ios_ns_level >= 0) aec3_set_level(s->processor, settings.ios_ns_level);
  // A failure here is only logged. aec_process asks aec3_is_configured for each frame and copies
  // the near end through when the answer is no.
  if (aec3_configure(s->processor) != 0 && settings.aec_mode >= 3)
    kiv_warning_ext("aec3 not available for rate %d channels %d", s->rate, s->channels);

  s->frame_samples = s->rate * s->channels * 10 / 1000;
  // Whole sample frames only, so the channels of the reference stay interleaved in step.
  s->prefill_samples = s->rate * s->delay_ms / 1000 * s->channels;
  // The setters may change rate and channels in the middle of a run. These copies keep the frame
  // size and the backlog limit matched to the buffers allocated below until the next preprocess.
  s->run_frame_samples = s->frame_samples;
  s->run_rate = s->rate;
  s->run_channels = s->channels;
  const size_t frame_bytes = static_cast<size_t>(s->frame_samples) * 2;
  s->near_frame.assign(frame_bytes, 0);
  s->far_frame.assign(frame_bytes, 0);
  s->out_frame.assign(frame_bytes, 0);
  bufferizer_flush(&s->far_end);
  bufferizer_flush(&s->near_end);
  // The silence sits ahead of the first real reference, so each far-end sample is read that much
  // later. A delay of 40 ms at 16000 Hz mono is 640 samples, or 1280 zero bytes.
  if (s->prefill_samples > 0)
    bufferizer_put(&s->far_end, silent_block(static_cast<size_t>(s->prefill_samples) * 2));
  s->started = false;
  s->far_underrun_reported = false;
  s->last_delay_ms = 0;
}

// Any one of these conditions is enough. They are tested on each process call, so a change takes
// effect at the next one.
bool bypassed(const EchoCancellerState* s, const EngineSettings& settings) {
  if (s->bypass.load(std::memory_order_relaxed)) return true;
  if (settings.application_capture) return true;
  if (settings.audio_route == 2 && settings.headset_aec_pass != 0) return true;
  if (settings.audio_route == 3 && settings.bluetooth_aec_pass != 0) return true;
  return false;
}

// Moves the queued blocks to the output of the same number, which works because far and near use
// the same pin index on both sides.
void pass_through(Filter* f, int pin) {
  if (MessageQueue* in = filter_input_queue(f, pin))
    while (MessageBlock* m = queue_get(in)) filter_output_put(f, pin, m);
}

void aec_process(Filter* f) {
  EchoCancellerState* s = state(f);
  const EngineSettings& settings = settings_of(f);
  // Nothing is buffered while bypassed, so both bufferizers keep what they held when the bypass
  // began.
  if (bypassed(s, settings)) {
    pass_through(f, kEchoCancellerFarPin);
    pass_through(f, kEchoCancellerNearPin);
    return;
  }
  std::lock_guard<std::mutex> g(f->lock);
  if (s->run_frame_samples <= 0) {  // not preprocessed: nothing to align with
    pass_through(f, kEchoCancellerFarPin);
    pass_through(f, kEchoCancellerNearPin);
    return;
  }

  if (MessageQueue* far_in = filter_input_queue(f, kEchoCancellerFarPin)) {
    while (MessageBlock* m = queue_get(far_in)) {
      // Far end that arrives before the first whole near-end frame is passed on but not kept:
      // there is no microphone audio to pair it with yet, and storing it would lengthen the delay.
      // The original block goes on even when the copy fails.
      if (s->started)
        if (MessageBlock* d = block_dup_chain(m)) bufferizer_put(&s->far_end, d);
      filter_output_put(f, kEchoCancellerFarPin, m);
    }
  }
  if (MessageQueue* near_in = filter_input_queue(f, kEchoCancellerNearPin))
    bufferizer_put_from_queue(&s->near_end, near_in);

  const size_t frame_bytes = static_cast<size_t>(s->run_frame_samples) * 2;
  const size_t prefill_bytes = static_cast<size_t>(s->prefill_samples) * 2;
  // The pre-fill, one frame and the allowed backlog, in bytes. At 16000 Hz mono with no delay that
  // is 0 + 320 + 1600 = 1920 bytes, or 60 ms.
  const size_t backlog_limit =
      prefill_bytes + frame_bytes +
      static_cast<size_t>(s->run_rate) * static_cast<size_t>(s->run_channels) * kAecMaxFarBacklogMs /
          1000 * 2;
  if (bufferizer_size(&s->far_end) > backlog_limit) {
    // Whole sample frames, so the channels stay in step.
    size_t excess = static_cast<size_t>(bufferizer_size(&s->far_end)) - backlog_limit;
    const size_t sample_frame = static_cast<size_t>(s->run_channels) * 2;
    // Rounded up, so the rest is at or below the limit: in stereo an excess of 6 bytes skips 8.
    excess = (excess + sample_frame - 1) / sample_frame * sample_frame;
    bufferizer_skip(&s->far_end, excess);
  }

  // The near end sets the pace: one output frame for each whole microphone frame, however much far
  // end has arrived.
  while (bufferizer_read(&s->near_end, s->near_frame.data(), frame_bytes) == frame_bytes) {
    s->started = true;
    const uint64_t held = bufferizer_size(&s->far_end);
    // Reading one frame must leave the pre-fill behind, or the configured delay would shrink. When
    // there is less, a frame of silence is appended, so even an empty buffer can serve the read
    // below.
    if (held < frame_bytes + prefill_bytes) {
      bufferizer_put(&s->far_end, silent_block(frame_bytes));
      if (!s->far_underrun_reported) {
        kiv_info_ext("farend not enough, avail=%d", static_cast<int>(held));
        s->far_underrun_reported = true;
      }
    } else {
      s->far_underrun_reported = false;
    }
    bufferizer_read(&s->far_end, s->far_frame.data(), frame_bytes);

    MessageBlock* out = block_alloc(frame_bytes);
    // set_rate and set_channels reach the processor at once, so its frame size may stop matching
    // this run's buffers. The size test then chooses the plain copy, since the processor would
    // otherwise work on buffers of another length.
    if (settings.aec_mode >= 3 && aec3_is_configured(s->processor) &&
        aec3_frame_samples(s->processor) == s->run_frame_samples) {
      aec3_process(s->processor, reinterpret_cast<const int16_t*>(s->near_frame.data()),
                   reinterpret_cast<const int16_t*>(s->far_frame.data()),
                   reinterpret_cast<int16_t*>(out->wptr));
      const int delay = aec3_get_delay(s->processor);
      // Only a change is handed back to the processor, recorded and logged, so a steady delay does
      // not fill the history.
      if (delay != s->last_delay_ms) {
        s->last_delay_ms = delay;
        aec3_set_buffer_delay(s->processor, delay);
        append_delay_history(delay);
        kiv_info_ext("det delay = %d, %s", delay, aec_delay_history().c_str());
      }
    } else {
      std::memcpy(out->wptr, s->near_frame.data(), frame_bytes);
    }
    out->wptr += frame_bytes;
    bufferizer_fill_meta(&s->near_end, out);
    filter_output_put(f, kEchoCancellerNearPin, out);
  }
}

void aec_postprocess(Filter* f) {
  EchoCancellerState* s = state(f);
  const EngineSettings& settings = settings_of(f);
  std::lock_guard<std::mutex> g(f->lock);
  bufferizer_flush(&s->far_end);
  bufferizer_flush(&s->near_end);
  kiv_info_ext_aliyun("det delay (%d, %s, %s, %s, %p) = %d, %s", settings.audio_route,
                      settings.manufacturer, settings.model, settings.version,
                      static_cast<void*>(s), s->last_delay_ms, aec_delay_history().c_str());
  // The processor object itself lives until aec_uninit, so the next preprocess can configure it
  // again.
  aec3_release(s->processor);
  s->run_frame_samples = 0;
}

// ---- methods ----

template <typename T>
bool read_arg(void* arg, T* out) {
  if (!arg) return false;
  // Copied as bytes, so the argument need not be aligned for T, but it must cover sizeof(T) bytes.
  std::memcpy(out, arg, sizeof(T));
  return true;
}

int set_rate(Filter* f, void* arg) {
  int requested;
  if (!read_arg(arg, &requested)) return -1;
  int rate;
  // Rounds down to a supported rate instead of refusing: 44100 becomes 32000. Below 16000 the
  // result is 8000 when aec_mode is under 3, otherwise 16000, so callers should read the rate
  // back.
  if (requested >= 48000)
    rate = 48000;
  else if (requested >= 32000)
    rate = 32000;
  else if (requested >= 16000)
    rate = 16000;
  else
    rate = settings_of(f).aec_mode < 3 ? 8000 : 16000;
  EchoCancellerState* s = state(f);
  std::lock_guard<std::mutex> g(f->lock);
  s->rate = rate;
  aec3_set_rate(s->processor, rate);
  return 0;
}

int get_rate(Filter* f, void* arg) {
  if (!arg) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = state(f)->rate;
  return 0;
}

int set_channels(Filter* f, void* arg) {
  int channels;
  if (!read_arg(arg, &channels) || (channels != 1 && channels != 2)) return -1;
  EchoCancellerState* s = state(f);
  std::lock_guard<std::mutex> g(f->lock);
  s->channels = channels;
  aec3_set_channels(s->processor, channels);
  return 0;
}

int get_channels(Filter* f, void* arg) {
  if (!arg) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = state(f)->channels;
  return 0;
}

// Reports success for methods that have no effect, so their callers do not see an error.
int accepted(Filter*, void*) { return 0; }

int set_delay(Filter* f, void* arg) {
  int delay;
  // The value is only stored; the pre-fill of a current run stays as preprocess made it.
  if (!read_arg(arg, &delay) || delay < 0 || delay > kAecMaxDelayMs) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  state(f)->delay_ms = delay;
  return 0;
}

int set_bypass(Filter* f, void* arg) {
  uint8_t on;
  if (!read_arg(arg, &on)) return -1;
  // Needs no filter lock, so the switch does not wait for a process call in progress.
  state(f)->bypass.store(on != 0, std::memory_order_relaxed);
  kiv_info_ext("set aec module1 bypass=%d", on);
  return 0;
}

int get_bypass(Filter* f, void* arg) {
  if (!arg) return -1;
  *static_cast<uint8_t*>(arg) = state(f)->bypass.load(std::memory_order_relaxed) ? 1 : 0;
  return 0;
}

// The pointer stays valid until the next set.
int get_state_text(Filter* f, void* arg) {
  if (!arg) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<const char**>(arg) = state(f)->state_text.c_str();
  return 0;
}

int set_state_text(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  // Null stores an empty text.
  state(f)->state_text = arg ? static_cast<const char*>(arg) : "";
  return 0;
}

const FilterMethod kEchoCancellerMethods[] = {
    {kMethodSetSampleRate, set_rate},
    {kMethodGetSampleRate, get_rate},
    {kMethodSetChannels, set_channels},
    {kMethodGetChannels, get_channels},
    {kAecAccepted02, accepted},
    {kAecSetDelay, set_delay},
    {kAecAccepted01, accepted},
    {kAecSetBypass, set_bypass},
    {kAecGetBypass, get_bypass},
    {kAecGetStateText, get_state_text},
    {kAecSetStateText, set_state_text},
    {0, nullptr},
};

}  // namespace

void aec_set_music_mode(Filter* f, bool on) { aec3_set_ns_off(state(f)->processor, on); }

// Returns a copy made under the lock, so the caller can use it while other cancellers append.
std::string aec_delay_history() {
  std::lock_guard<std::mutex> g(g_history_lock);
  return delay_history();
}

FilterDesc kEchoCancellerDesc = {
    .id = kFilterGenericId,
    .name = kEchoCancellerName,
    .text = kEchoCancellerName,
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 2,
    .output_count = 2,
    .init = aec_init,
    .preprocess = aec_preprocess,
    .process = aec_process,
    .postprocess = aec_postprocess,
    .uninit = aec_uninit,
    .methods = kEchoCancellerMethods,
    .flags = kFilterFlagPump,
};

/*
 * Holds one locked state per filter between the writers and the ticker, and picks on each tick
 * where the audio comes from. The process step tries the data callback first, then clock mode, the
 * pull buffer, the NetEq bridge and last the queue of written blocks. net_source_write fills the
 * bridge, the pull buffer or the queue, and shares the byte counts and the pacing value with the
 * process step. The bridge and the resampler exist only between preprocess and postprocess, so the
 * settings they are built from must be in place before the graph starts.
 */
#include "audio/net_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/filter_factory.h"
#include "audio/media_runtime.h"
#include "audio/message_block.h"
#include "audio/neteq_bridge.h"
#include "foundation/log_core.h"
#include "audio/resampler.h"

namespace {

// In bytes this depends on the format: 48 kHz stereo is 192000 bytes a second, so at most 960000
// bytes are held.
constexpr int kMaxHeldSeconds = 5;

constexpr uint64_t kPullStartMs = 500;  // pre-buffer before the first pulled frame
constexpr uint64_t kPullHighMs = 3000;
// The pacing values are the milliseconds a pull-mode writer sleeps for each 10 ms frame it wrote.
// Below 10 the buffer can grow, above 10 it shrinks: two frames at kPacingNormal cost 8 ms for 20
// ms of audio.
constexpr int kPacingFill = 0;  // before the first frame: the writer runs free
constexpr int kPacingLow = 1;
constexpr int kPacingNormal = 4;
constexpr int kPacingDrain = 11;  // slower than real time, so a full buffer drains

struct NetSourceState {
  std::mutex mu;  // orders producer writes against the ticker's process
  int rate = 8000;
  int channels = 1;
  uint8_t clock_mode = 0;
  MessageQueue pushed;
  bool network = false;
  int codec = Kiv::kNetCodecL16;
  uint32_t user_id = 0;
  int min_delay_ms = 0;
  // Network-mode ticks still to pass without output, set in preprocess and counted down in
  // source_process.
  int startup_skip = 0;
  std::unique_ptr<Kiv::NetEqBridge> bridge;
  bool in44_enabled = false;
  int in44_rate = 44100;
  int in44_channels = 1;
  std::unique_ptr<PrivateResampler> in44_resampler;
  bool pull = false;
  Bufferizer pull_buffer;
  int pacing = kPacingFill;
  // Counts only frames read from pull_buffer, not the silence sent before them; zero means the
  // pre-buffer phase is still on.
  uint64_t frames_delivered = 0;
  uint64_t bytes_read = 0;
  NetSourceDataCallback callback = nullptr;
  void* callback_context = nullptr;
  // Sequence number of the first packet that went through the resampler, or -1 before that; the
  // base for the timestamp shift in write_network.
  int first_sequence = -1;
  // Next output timestamp in pull and network mode. Unlike ticks it is not set back in preprocess,
  // so timestamps carry on over a restart.
  uint32_t sample_counter = 0;
  uint64_t ticks = 0;  // 10 ms frames produced outside network mode
  uint64_t pushed_bytes = 0;    // in `pushed`
  uint64_t refused_writes = 0;  // writes refused because too much was held
  bool running = false;  // between preprocess and postprocess
};

NetSourceState* state(Filter* f) { return filter_state<NetSourceState>(f); }

int frame_samples(const NetSourceState* s) { return s->rate * s->channels / 100; }
int bytes_per_10ms(const NetSourceState* s) { return frame_samples(s) * 2; }

// The bytes of the current 10 ms tick in whole frames: where 10 ms are no whole number of frames
// (220.5 at 22050 Hz) the ticks alternate (220, 221), so a stereo frame is never split and the
// rate stays exact.
int tick_bytes(const NetSourceState* s) {
  if (s->rate <= 0 || s->channels <= 0) return 0;
  const auto rate = static_cast<uint64_t>(s->rate);
  // The difference of two rounded-down totals, so rounding never adds up: at 22050 Hz tick 0 gives
  // 220 - 0 = 220 and tick 1 gives 441 - 220 = 221. It holds only if ticks grows by one for each
  // frame produced.
  const uint64_t frames = (s->ticks + 1) * rate / 100 - s->ticks * rate / 100;
  return static_cast<int>(frames * static_cast<uint64_t>(s->channels) * 2);
}

MessageBlock* silent_block(size_t bytes) {
  MessageBlock* m = block_alloc(bytes);
  std::memset(m->wptr, 0, bytes);
  m->wptr += bytes;
  return m;
}

MessageBlock* copy_block(const uint8_t* data, size_t length, uint32_t timestamp) {
  MessageBlock* m = block_alloc(length);
  std::memcpy(m->wptr, data, length);
  m->wptr += length;
  m->timestamp = timestamp;
  return m;
}

// Pull-mode frames carry a running sample count.
uint32_t next_pull_timestamp(NetSourceState* s, int bytes) {
  const uint32_t ts = s->sample_counter;
  // Counts 16-bit samples over all channels: a 1920-byte frame advances the counter by 960, mono
  // or stereo.
  s->sample_counter += static_cast<uint32_t>(bytes / 2);
  return ts;
}

void source_init(Filter* f) {
  auto* s = new NetSourceState;
  queue_init(&s->pushed);
  bufferizer_init(&s->pull_buffer);
  f->data = s;
}

// Takes no lock, because the mutex is deleted with the state. Writers and setters must have
// stopped using the filter before this runs.
void source_uninit(Filter* f) {
  NetSourceState* s = state(f);
  s->bridge.reset();
  s->in44_resampler.reset();
  queue_flush(&s->pushed);
  bufferizer_uninit(&s->pull_buffer);
  delete s;
}

void source_preprocess(Filter* f) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->in44_enabled) {
    s->in44_resampler =
        PrivateResampler::Create(f->factory, s->in44_rate, s->rate, s->in44_channels, std::max(1, s->channels));
    if (!s->in44_resampler) s->network = false;
  }
  // Create gives null for a format it does not accept; net_source_write then refuses packets, as
  // network mode stays on without a bridge.
  if (s->network)
    s->bridge =
        Kiv::NetEqBridge::Create(s->codec, s->rate, s->channels, s->min_delay_ms, s->user_id);
  s->startup_skip = 0;
  s->ticks = 0;
  if (s->min_delay_ms > 0 && f->factory) {
    // Turns a share of the minimum delay into 10 ms ticks: a factor of 0.5 with 200 ms gives 10
    // ticks.
    s->startup_skip = static_cast<int>(f->factory->settings.wait_delay_factor *
                                       static_cast<float>(s->min_delay_ms) / 10.0f);
  }
  s->running = true;
}

// Drops the bridge and the resampler but keeps the queued blocks and the pull buffer, so PCM
// written before or after a stop is still there at the next start.
void source_postprocess(Filter* f) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->bridge.reset();
  s->in44_resampler.reset();
  s->running = false;
}

// Called with the lock held. Sets the pacing that the next write uses, then sends at most one
// frame.
void process_pull(Filter* f, NetSourceState* s) {
  const int frame_bytes = tick_bytes(s);
  if (frame_bytes <= 0) return;
  // Whole frames only: at 8 kHz mono a frame is 160 bytes, so 8000 buffered bytes are 50 frames or
  // 500 ms, just enough to start.
  const uint64_t buffered_ms =
      bufferizer_size(&s->pull_buffer) / static_cast<uint64_t>(frame_bytes) * 10;
  if (buffered_ms < kPullStartMs) {
    s->pacing = kPacingLow;
    // Silence is sent only until the first real frame. After that a low buffer is read down to its
    // last whole frame instead of waiting for 500 ms again.
    if (s->frames_delivered == 0) {
      s->pacing = kPacingFill;
      MessageBlock* m = silent_block(static_cast<size_t>(frame_bytes));
      m->timestamp = next_pull_timestamp(s, frame_bytes);
      ++s->ticks;
      filter_output_put(f, 0, m);
      return;
    }
  } else {
    s->pacing = buffered_ms < kPullHighMs ? kPacingNormal : kPacingDrain;
  }
  // Too little for a frame: nothing is sent, and neither the tick nor the timestamp moves, so the
  // next tick asks for the same size again.
  if (bufferizer_size(&s->pull_buffer) < static_cast<uint64_t>(frame_bytes)) return;
  MessageBlock* m = block_alloc(static_cast<size_t>(frame_bytes));
  bufferizer_read(&s->pull_buffer, m->wptr, static_cast<size_t>(frame_bytes));
  m->wptr += frame_bytes;
  m->timestamp = next_pull_timestamp(s, frame_bytes);
  ++s->ticks;
  ++s->frames_delivered;
  s->bytes_read += static_cast<uint64_t>(frame_bytes);
  filter_output_put(f, 0, m);
}

void source_process(Filter* f) {
  NetSourceState* s = state(f);
  NetSourceDataCallback callback;
  void* context;
  int frame_bytes;
  uint8_t clock_mode;
  {
    // The callback is copied here and called after the lock is released. The mutex is not
    // recursive, so a callback that used a setter or wrote to this source under the lock would
    // deadlock.
    std::lock_guard<std::mutex> lock(s->mu);
    callback = s->callback;
    context = s->callback_context;
    // Must be computed before ticks moves on, since tick_bytes depends on it. Network mode uses
    // the fixed size because the bridge fills exactly rate / 100 samples per channel.
    frame_bytes = s->network ? bytes_per_10ms(s) : tick_bytes(s);
    clock_mode = s->clock_mode;
    // Callback and clock mode always produce this tick's frame.
    if (callback || clock_mode == 1) ++s->ticks;
  }
  if (frame_bytes <= 0) return;
  if (callback) {
    MessageBlock* m = block_alloc(static_cast<size_t>(frame_bytes));
    int n = callback(m->wptr, frame_bytes, context);
    if (n > 0) {
      // A short answer makes a short block; an answer above frame_bytes is cut so that wptr stays
      // inside the block.
      m->wptr += std::min(n, frame_bytes);
      filter_output_put(f, 0, m);
    } else {
      block_free(m);
    }
    return;
  }
  if (clock_mode == 1) {
    filter_output_put(f, 0, silent_block(static_cast<size_t>(frame_bytes)));
    return;
  }

  std::lock_guard<std::mutex> lock(s->mu);
  if (s->pull) {
    process_pull(f, s);
    return;
  }
  if (s->network && s->bridge) {
    // NetEq is not asked for audio during these ticks, so packets that arrive meanwhile build up
    // in its buffer.
    if (s->startup_skip > 0) {
      --s->startup_skip;
      return;
    }
    MessageBlock* m = block_alloc(static_cast<size_t>(frame_bytes));
    int channels = 0;
    int n = s->bridge->GetAudio(reinterpret_cast<int16_t*>(m->wptr), &channels);
    if (n <= 0) {
      block_free(m);
      return;
    }
    m->wptr += frame_bytes;
    m->timestamp = s->sample_counter;
    // GetAudio returns samples per channel, so a 48 kHz stereo frame of 1920 bytes moves the
    // timestamp by 480.
    s->sample_counter += static_cast<uint32_t>(n);
    filter_output_put(f, 0, m);
    return;
  }
  while (MessageBlock* m = queue_get(&s->pushed)) filter_output_put(f, 0, m);
  // The loop has emptied the queue under the same lock that writers take, so the count and the
  // queue agree again.
  s->pushed_bytes = 0;
}

// Called with the lock held and a bridge present. Resamples if set up, puts L16 into network
// order, then inserts the packet.
int write_network(NetSourceState* s, const uint8_t* data, size_t length, uint16_t sequence,
                  uint32_t timestamp) {
  MessageBlock* converted = nullptr;
  if (!data) length = 0;
  if (s->in44_resampler && length > 0) {
    if (s->first_sequence < 0) s->first_sequence = sequence;
    converted = s->in44_resampler->Convert(copy_block(data, length, timestamp));
    const size_t out_bytes = converted ? block_len(converted) : 0;
    // The 16-bit subtraction carries over the sequence wrap: a first packet 65534 followed by 2
    // gives 4.
    const uint16_t since_first =
        static_cast<uint16_t>(sequence - static_cast<uint16_t>(s->first_sequence));
    // The shift grows with the distance from the first packet. For 1920 mono bytes 1920 / 882 is
    // 2, so the fifth packet after the first moves by 2 * 5 * 39 = 390.
    timestamp +=
        static_cast<uint32_t>(out_bytes / 882 / static_cast<size_t>(std::max(1, s->channels))) *
        since_first * 39u;
    data = converted ? converted->rptr : nullptr;
    length = out_bytes;
  }
  std::vector<uint8_t> swapped;
  // Swaps in a copy, as the caller's data is const. An odd last byte stays as it is.
  if (s->codec == Kiv::kNetCodecL16 && length >= 2) {
    // L16 travels in network byte order.
    swapped.assign(data, data + length);
    for (size_t i = 0; i + 1 < length; i += 2) std::swap(swapped[i], swapped[i + 1]);
    data = swapped.data();
  }
  int result = s->bridge->Insert(sequence, timestamp, data, length);
  // Without a swap the inserted data still points into this block, so it can be freed only after
  // Insert.
  if (converted) block_free(converted);
  return result == 0 ? 0 : -1;
}

int set_rate(Filter* f, void* arg) {
  NetSourceState* s = state(f);
  int v = *static_cast<int*>(arg);
  std::lock_guard<std::mutex> lock(s->mu);
  if (v <= 0 || s->running) return -1;  // NetEq and frame sizes are fixed while running
  s->rate = v;
  return 0;
}
int get_rate(Filter* f, void* arg) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  *static_cast<int*>(arg) = s->rate;
  return 0;
}
int set_channels(Filter* f, void* arg) {
  NetSourceState* s = state(f);
  int v = *static_cast<int*>(arg);
  std::lock_guard<std::mutex> lock(s->mu);
  if (v <= 0 || s->running) return -1;
  s->channels = v;
  return 0;
}
int get_channels(Filter* f, void* arg) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  *static_cast<int*>(arg) = s->channels;
  return 0;
}
int set_clock_mode(Filter* f, void* arg) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->clock_mode = *static_cast<uint8_t*>(arg);
  return 0;
}

const FilterMethod kNetSourceMethods[] = {
    {kMethodSetSampleRate, set_rate},         {kMethodGetSampleRate, get_rate},
    {kMethodSetChannels, set_channels},       {kMethodGetChannels, get_channels},
    {kNetSourceSetClockMode, set_clock_mode}, {0, nullptr},
};

}  // namespace

FilterDesc kNetSourceDesc = {
    kNetSourceId,
    "KivSource",
    "KivSource",
    kFilterOther,
    nullptr,
    0,
    1,
    source_init,
    source_preprocess,
    source_process,
    source_postprocess,
    source_uninit,
    kNetSourceMethods,
    {0},
};

// Writes and ticks see the flag at once, but the bridge is built only in preprocess. Switched on
// while running, it makes writes return -1 until the next start.
void net_source_set_network_mode(Filter* f, bool on) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->network = on;
}

void net_source_set_codec(Filter* f, int codec) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->codec = codec;
}

void net_source_set_user_id(Filter* f, uint32_t userId) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->user_id = userId;
}

void net_source_set_44100_input(Filter* f, bool enabled, int rate, int channels) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->in44_enabled = enabled;
  s->in44_rate = rate;
  s->in44_channels = channels;
}

// A non-null callback wins over the pull buffer, whatever `on` says; pass null to have written
// data played.
void net_source_set_pull_mode(Filter* f, bool on, NetSourceDataCallback callback, void* context) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->pull = on;
  s->callback = callback;
  s->callback_context = context;
}

// Without a bridge the value is just stored for the next Create. If NetEq refuses, the old value
// stays. The startup skip of a running source is not worked out again.
int net_source_set_min_delay(Filter* f, int ms) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->bridge && s->bridge->SetMinimumDelay(ms) != 0) return -1;
  s->min_delay_ms = ms;
  return 0;
}

int net_source_buffered_ms(Filter* f) {
  NetSourceState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  return s->network && s->bridge ? s->bridge->BufferedMs() : 0;
}

int net_source_write(Filter* f, const uint8_t* data, size_t length, uint16_t sequence,
                     uint32_t timestamp) {
  NetSourceState* s = state(f);
  int sleep_ms = 0;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->network) {
      // Encoded packets without a jitter buffer (not started, or a refused format) would be
      // played as PCM noise: refuse them.
      if (!s->bridge) return -1;
      return write_network(s, data, length, sequence, timestamp);
    }
    if (!data || length == 0) return -1;
    // Nothing drains these while the ticker is stopped or behind: beyond kMaxHeldSeconds of audio a
    // write is refused (counted, logged once) instead of holding everything.
    const uint64_t held_cap = static_cast<uint64_t>(std::max(s->rate, 8000)) *
                              static_cast<uint64_t>(std::max(s->channels, 1)) * 2 * kMaxHeldSeconds;
    // Each mode has its own store, so only the one this write would fill is measured.
    const uint64_t held = s->pull ? bufferizer_size(&s->pull_buffer) : s->pushed_bytes;
    if (held + length > held_cap) {
      if (s->refused_writes++ == 0) log_warning_printf("net source: %llu bytes held, writes refused", static_cast<unsigned long long>(held));
      return -1;
    }
    MessageBlock* m = copy_block(data, length, timestamp);
    if (s->pull) {
      bufferizer_put(&s->pull_buffer, m);
      const int per_10ms = bytes_per_10ms(s);
      // Read under the lock because process_pull changes the pacing. Writes shorter than one 10 ms
      // frame round down to no sleep.
      if (per_10ms > 0)
        sleep_ms = static_cast<int>(length / static_cast<size_t>(per_10ms)) * s->pacing;
    } else {
      // When the resampler returns no block there is nothing to queue, and the write still counts
      // as accepted.
      if (s->in44_resampler && !(m = s->in44_resampler->Convert(m))) return 0;
      s->pushed_bytes += block_size(m);
      queue_put(&s->pushed, m);
    }
  }
  // The pull-mode writer is paced outside the lock so the ticker never waits for it.
  if (sleep_ms > 0) media_sleep_ms(sleep_ms);
  return 0;
}

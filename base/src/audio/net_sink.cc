/*
 * Hands audio from the filter's ticker to a callback on a separate thread. sink_process resamples
 * blocks if asked and queues them under mu; delivery_loop takes the whole queue at once, releases
 * mu and calls back per message or per fixed-size chunk. A slow callback therefore delays only the
 * delivery thread, and pending_blocks limits how much can pile up. The thread starts in
 * sink_preprocess and is joined before the state it uses without the lock is cleared.
 */
#include "audio/net_sink.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/message_block.h"
#include "audio/resampler.h"
#include "foundation/log_core.h"

namespace {

struct NetSinkState {
  std::mutex mu;
  std::condition_variable cv;
  NetSinkCallback callback = nullptr;
  void* context = nullptr;
  MessageQueue delivery;
  // Used by the delivery thread without mu, so other threads may touch it only before the thread
  // starts or after it is joined.
  Bufferizer chunks;
  std::thread thread;
  bool running = false;
  // Lets sink_process skip the signal while the delivery thread is busy.
  bool waiting = true;
  bool out44_enabled = false;
  int out44_rate = 16000;
  int out44_channels = 1;
  std::unique_ptr<PrivateResampler> resampler;  // ticker thread only
  int rate = 16000;
  // Bytes per callback; zero or less means one callback per message.
  int chunk_size = -1;
  uint16_t delivery_counter = 0;  // delivery thread only
  uint32_t sample_counter = 0;    // delivery thread only
  std::vector<uint8_t> chunk_buffer;  // delivery thread only, kept between wake-ups
  int pending_blocks = 0;         // blocks in `delivery`, under mu
  uint64_t dropped = 0;           // under mu
};

// 2 s of 10 ms blocks waiting for the callback.
constexpr int kMaxPendingBlocks = 200;

NetSinkState* state(Filter* f) { return filter_state<NetSinkState>(f); }

// Takes ownership of m. A chained message is joined into one contiguous buffer, while a single
// block is passed without copying; either way the data is gone after the callback returns. The
// counter advances even without a callback and wraps from 65535 to 0.
void deliver(NetSinkState* s, NetSinkCallback cb, void* ctx, MessageBlock* m) {
  std::vector<uint8_t> joined;
  uint8_t* data = m->rptr;
  size_t length = block_len(m);
  if (m->cont) {
    for (MessageBlock* b = m; b; b = b->cont) joined.insert(joined.end(), b->rptr, b->wptr);
    data = joined.data();
    length = joined.size();
  }
  if (cb) cb(data, static_cast<int>(length), s->delivery_counter, m->timestamp, ctx);
  ++s->delivery_counter;
  block_free_chain(m);
}

void delivery_loop(NetSinkState* s) {
  std::unique_lock<std::mutex> lock(s->mu);
  while (s->running) {
    if (queue_empty(&s->delivery)) {
      s->waiting = true;
      // The predicate is checked under mu, so a block queued or a stop requested just before the
      // wait is not missed.
      s->cv.wait(lock, [s] { return !s->running || !queue_empty(&s->delivery); });
      s->waiting = false;
      continue;
    }
    MessageQueue batch;
    queue_init(&batch);
    int taken = 0;
    // Emptying the queue in one go keeps the lock short and lets the ticker continue during the
    // callbacks.
    while (MessageBlock* m = queue_get(&s->delivery)) {
      queue_put(&batch, m);
      ++taken;
    }
    // Copied under mu for the whole batch. A callback replaced meanwhile takes over with the next
    // batch, so the old context has to stay valid until this one is finished.
    NetSinkCallback cb = s->callback;
    void* ctx = s->context;
    const int chunk = s->chunk_size;
    const int channels = s->out44_enabled ? s->out44_channels : 1;
    lock.unlock();

    if (chunk <= 0) {
      while (MessageBlock* m = queue_get(&batch)) deliver(s, cb, ctx, m);
    } else {
      bufferizer_put_from_queue(&s->chunks, &batch);
      std::vector<uint8_t>& buffer = s->chunk_buffer;
      buffer.resize(static_cast<size_t>(chunk));
      // A remainder smaller than a chunk stays in chunks and is completed by later batches.
      while (bufferizer_read(&s->chunks, buffer.data(), buffer.size()) == buffer.size()) {
        if (cb) cb(buffer.data(), chunk, s->delivery_counter, s->sample_counter, ctx);
        ++s->delivery_counter;
        // Counts frames of 16-bit samples: a 1920-byte stereo chunk adds 1920 / 4 = 480. In chunk
        // mode this running count replaces the message timestamp.
        s->sample_counter += static_cast<uint32_t>(chunk / (2 * channels));
      }
    }
    lock.lock();
    // Subtracted only after delivery, so blocks in the hands of a slow callback still count
    // towards the limit.
    s->pending_blocks -= taken;
  }
}

// Can run twice, since postprocess and uninit both call it; the second time there is no thread
// left to join. mu is released before the join because the loop needs it to see running and exit.
// It must not be called from the callback, where the thread would be joining itself. Blocks still
// queued are freed undelivered.
void stop_thread(NetSinkState* s) {
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->running = false;
    s->cv.notify_all();
  }
  if (s->thread.joinable()) s->thread.join();
  std::lock_guard<std::mutex> lock(s->mu);
  queue_flush(&s->delivery);
  s->pending_blocks = 0;
}

void sink_init(Filter* f) {
  auto* s = new NetSinkState;
  queue_init(&s->delivery);
  bufferizer_init(&s->chunks);
  f->data = s;
}

// A thread that is already running is kept. The resampler is rebuilt from the current settings, so
// a changed rate reaches it only here.
void sink_preprocess(Filter* f) {
  NetSinkState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->running) {
    s->running = true;
    s->thread = std::thread(delivery_loop, s);
  }
  s->resampler.reset();
  if (s->out44_enabled)
    s->resampler =
        PrivateResampler::Create(f->factory, s->rate, s->out44_rate, s->out44_channels, s->out44_channels);
}

void sink_process(Filter* f) {
  NetSinkState* s = state(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  bool wake = false;
  while (MessageBlock* m = queue_get(in)) {
    // Convert takes over the block; a null result leaves nothing to queue, so the loop moves on.
    if (s->resampler && !(m = s->resampler->Convert(m))) continue;
    std::lock_guard<std::mutex> lock(s->mu);
    // Nobody would take the block from the queue once the thread is told to stop.
    if (!s->running) {
      block_free_chain(m);
      continue;
    }
    // A callback slower than the ticker (a blocked observer) must not hold every frame: with
    // kMaxPendingBlocks waiting or being delivered, the oldest queued one (or, when all are being
    // delivered, this one) is dropped, counted and logged once.
    if (s->pending_blocks >= kMaxPendingBlocks) {
      if (s->dropped++ == 0) log_warning_printf("net sink: delivery behind, dropping the oldest blocks");
      MessageBlock* old = queue_get(&s->delivery);
      if (!old) {
        block_free_chain(m);
        continue;
      }
      block_free_chain(old);
      --s->pending_blocks;
    }
    queue_put(&s->delivery, m);
    ++s->pending_blocks;
    // Read under mu: if the thread is not waiting, it checks the queue again before it sleeps, so
    // no signal is needed.
    wake = wake || s->waiting;
  }
  // Signalled once per pass and after the mutex is released: a thread woken while the ticker
  // still holds the mutex would only block on it again, one more context switch per block.
  if (wake) s->cv.notify_one();
}

void sink_postprocess(Filter* f) {
  NetSinkState* s = state(f);
  // Joining comes first, because the loop works on chunks without holding mu.
  stop_thread(s);
  s->resampler.reset();
  bufferizer_flush(&s->chunks);
}

void sink_uninit(Filter* f) {
  NetSinkState* s = state(f);
  stop_thread(s);
  s->resampler.reset();
  bufferizer_uninit(&s->chunks);
  delete s;
}

int set_rate(Filter* f, void* arg) {
  NetSinkState* s = state(f);
  int v = *static_cast<int*>(arg);
  if (v <= 0) return -1;
  std::lock_guard<std::mutex> lock(s->mu);
  s->rate = v;
  return 0;
}
int get_rate(Filter* f, void* arg) {
  NetSinkState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  *static_cast<int*>(arg) = s->rate;
  return 0;
}

const FilterMethod kNetSinkMethods[] = {
    {kMethodSetSampleRate, set_rate}, {kMethodGetSampleRate, get_rate}, {0, nullptr}};

}  // namespace

// The initializers are positional, so their order has to follow the fields of FilterDesc.
FilterDesc kNetSinkDesc = {
    kNetSinkId,
    "KivSink",
    "KivSink",
    kFilterOther,
    nullptr,
    1,
    0,
    sink_init,
    sink_preprocess,
    sink_process,
    sink_postprocess,
    sink_uninit,
    kNetSinkMethods,
    {0},
};

void net_sink_set_callback(Filter* f, NetSinkCallback callback, void* context) {
  NetSinkState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->callback = callback;
  s->context = context;
}

// The delivery thread picks up the channel count with its next batch, whereas the resampler
// changes at the next sink_preprocess.
void net_sink_set_44100_output(Filter* f, bool enabled, int rate, int channels) {
  NetSinkState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->out44_enabled = enabled;
  s->out44_rate = rate;
  s->out44_channels = channels;
}

void net_sink_set_chunk_size(Filter* f, int bytes) {
  NetSinkState* s = state(f);
  std::lock_guard<std::mutex> lock(s->mu);
  s->chunk_size = bytes;
}

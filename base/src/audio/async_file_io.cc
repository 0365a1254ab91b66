/*
 * Moves file input and output, and input pushed as memory blocks, onto a worker thread so that
 * callers do not wait for storage. Each reader or writer owns one AsyncWorker, which runs its
 * tasks one at a time in posting order; seeks, reads and the last flush rely on that order. The
 * reader's tasks fill `held` ahead of the caller, who copies from it or is told to try again. The
 * writer's callers fill `pending`, which tasks empty in page-sized units. Destroying either one
 * joins the worker before freeing the state its tasks point to.
 */
#include "audio/async_file_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log_core.h"

namespace {

size_t page_size() {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

// Reads until `n` bytes came or the file ended; -1 on error.
ssize_t read_full(int fd, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    // A signal may interrupt the call before any byte came; that is neither an error nor the end
    // of the file.
    if (r < 0 && errno == EINTR) continue;
    // Bytes that arrived before the error are still handed over; -1 is returned only when there
    // are none.
    if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool write_full(int fd, const uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too, since retrying it could loop forever.
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Worker

struct AsyncWorker {
  struct Task {
    AsyncTaskFunc fn;
    void* arg;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> fifo;
  bool running = true;
  // Matters only once `running` is false: it decides whether tasks still queued are called or just
  // removed.
  bool run_left = false;
  std::thread thread;
};

namespace {

void worker_loop(AsyncWorker* w) {
  std::unique_lock<std::mutex> g(w->mu);
  for (;;) {
    // The predicate is checked under the mutex, so a post or stop that comes before the wait is
    // not missed.
    w->cv.wait(g, [w] { return !w->fifo.empty() || !w->running; });
    if (w->fifo.empty()) break;  // stopped, nothing left
    AsyncWorker::Task task = w->fifo.front();
    w->fifo.pop_front();
    // Decided under the lock for each task. After a stop without `run_left` the queue is still
    // emptied, but the functions are not called.
    const bool call = w->running || w->run_left;
    // Unlocked during the call so that others can post meanwhile, including the task itself:
    // read_task queues its own successor.
    g.unlock();
    if (call) task.fn(task.arg);
    g.lock();
  }
}

}  // namespace

AsyncWorker* async_worker_new() {
  auto* w = new AsyncWorker;
  w->thread = std::thread(worker_loop, w);
  return w;
}

void async_worker_post(AsyncWorker* w, AsyncTaskFunc fn, void* arg) {
  {
    std::lock_guard<std::mutex> g(w->mu);
    w->fifo.push_back({fn, arg});
  }
  w->cv.notify_one();
}

void async_worker_stop(AsyncWorker* w, bool run_left) {
  if (!w) return;
  {
    std::lock_guard<std::mutex> g(w->mu);
    w->running = false;
    w->run_left = run_left;
  }
  w->cv.notify_one();
  // A task already running is waited for, so once this returns nothing uses the arguments of
  // posted tasks any more. It must not be called from a task, which would make the thread join
  // itself.
  if (w->thread.joinable()) w->thread.join();
  delete w;
}

// ---------------------------------------------------------------------------------------------
// Reader

struct AsyncReader {
  AsyncWorker* worker = nullptr;
  std::mutex mu;
  Bufferizer held;  // read ahead
  int fd = -1;
  // Reads queued or running, including the one that belongs to each posted seek. It is raised when
  // posting and lowered at the end of read_task.
  int pending_reads = 0;
  size_t unit = 0;
  size_t read_ahead = 0;
  std::deque<int64_t> seek_targets;  // one per pending seek, in order
  bool end_of_data = false;
  // Guards `pushed` alone, so a push does not wait for `mu`. Where both are needed, `mu` is taken
  // first.
  std::mutex push_mu;
  Bufferizer pushed;
};

namespace {

// With a unit of 4096 and a read-ahead of 10000, and nobody reading, the tasks stop at 12288
// bytes: 4096 and 8192 are still below the threshold.
size_t read_threshold(const AsyncReader* r) { return std::max(r->unit, r->read_ahead); }

// The reader mutex is held.
void schedule_read_locked(AsyncReader* r);

void read_task(void* arg) {
  auto* r = static_cast<AsyncReader*>(arg);
  MessageBlock* m = block_alloc(r->unit);
  ssize_t got = 0;
  if (r->fd >= 0) {
    // Done without holding `mu`, so a slow disk does not block callers. Only the worker thread
    // moves the file position, which therefore needs no lock.
    got = read_full(r->fd, m->wptr, r->unit);
  } else {
    std::lock_guard<std::mutex> g(r->push_mu);
    // Takes whole units only; a shorter remainder stays in `pushed` until more arrives.
    if (bufferizer_size(&r->pushed) >= r->unit) got = static_cast<ssize_t>(bufferizer_read(&r->pushed, m->wptr, r->unit));
  }
  std::lock_guard<std::mutex> g(r->mu);
  if (got > 0) {
    m->wptr += got;
    bufferizer_put(&r->held, m);
  } else {
    block_free(m);
  }
  // An error (-1) counts as the end as well. For pushed input it only means that less than a unit
  // was there, which is why exhausted_locked also looks at `fd`.
  r->end_of_data = got < static_cast<ssize_t>(r->unit);
  --r->pending_reads;
  // Keep reading while a whole unit came and the read-ahead is not full, so readers of blocks
  // larger than a page never starve.
  if (!r->end_of_data && r->seek_targets.empty() && bufferizer_size(&r->held) < read_threshold(r))
    schedule_read_locked(r);
}

void schedule_read_locked(AsyncReader* r) {
  ++r->pending_reads;
  async_worker_post(r->worker, read_task, r);
}

void seek_task(void* arg) {
  auto* r = static_cast<AsyncReader*>(arg);
  {
    std::lock_guard<std::mutex> g(r->mu);
    int64_t target = r->seek_targets.front();
    r->seek_targets.pop_front();
    if (r->fd >= 0) {
      if (lseek(r->fd, static_cast<off_t>(target), SEEK_SET) < 0)
        log_warning_printf("async reader: seek to %lld failed: %s", static_cast<long long>(target),
                           std::strerror(errno));
    } else {
      std::lock_guard<std::mutex> pg(r->push_mu);
      bufferizer_skip(&r->pushed, static_cast<size_t>(
                                      std::min<uint64_t>(bufferizer_size(&r->pushed), static_cast<uint64_t>(target))));
    }
    // Drops what earlier reads fetched from the old position, including any that finished after
    // the seek was posted.
    bufferizer_flush(&r->held);
    r->end_of_data = false;
  }
  // Called directly rather than posted, so no other task comes between the new position and its
  // first read.
  read_task(r);  // the read counted when the seek was posted
}

// A file reader has nothing more to read until the next seek.
bool exhausted_locked(const AsyncReader* r) { return r->fd >= 0 && r->end_of_data; }

}  // namespace

AsyncReader* async_reader_new(int fd) {
  auto* r = new AsyncReader;
  bufferizer_init(&r->held);
  bufferizer_init(&r->pushed);
  r->fd = fd;
  r->unit = page_size();
  r->worker = async_worker_new();
  // The worker may start the first read at once; it needs this lock to record its result, so the
  // count is raised before it is lowered.
  std::lock_guard<std::mutex> g(r->mu);
  schedule_read_locked(r);
  return r;
}

int async_reader_read(AsyncReader* r, uint8_t* buffer, size_t n) {
  std::lock_guard<std::mutex> g(r->mu);
  // Until the seek has run, the held bytes belong to the old position.
  if (!r->seek_targets.empty()) return kAsyncTryAgain;
  const uint64_t held = bufferizer_size(&r->held);
  if (held < n && r->pending_reads > 0) return kAsyncTryAgain;
  if (r->pending_reads == 0 && held < read_threshold(r) && !exhausted_locked(r)) schedule_read_locked(r);
  // A file that has more to give is waited for rather than cut short.
  if (held < n && r->fd >= 0 && !r->end_of_data) return kAsyncTryAgain;
  // Comes out short, possibly 0, at the end of a file or when too little was pushed: with 300
  // bytes held and 1000 asked for, 300 are returned.
  const size_t k = static_cast<size_t>(std::min<uint64_t>(held, n));
  if (k > 0) bufferizer_read(&r->held, buffer, k);
  return static_cast<int>(k);
}

size_t async_reader_available(AsyncReader* r) {
  std::lock_guard<std::mutex> g(r->mu);
  const uint64_t held = bufferizer_size(&r->held);
  // Starts a read as well, so a caller that only polls this count still gets the buffer filled.
  if (r->pending_reads == 0 && r->seek_targets.empty() && held < read_threshold(r) && !exhausted_locked(r))
    schedule_read_locked(r);
  return static_cast<size_t>(held);
}

bool async_reader_at_end(AsyncReader* r) {
  std::lock_guard<std::mutex> g(r->mu);
  // Bytes read ahead may still be held when this is true. For pushed input it is never true, as
  // more may be pushed.
  return exhausted_locked(r) && r->pending_reads == 0 && r->seek_targets.empty();
}

void async_reader_set_read_ahead(AsyncReader* r, size_t bytes) {
  std::lock_guard<std::mutex> g(r->mu);
  // Only stored here; the next read, availability check or running read task goes by it.
  r->read_ahead = bytes;
}

void async_reader_seek(AsyncReader* r, int64_t offset) {
  std::lock_guard<std::mutex> g(r->mu);
  ++r->pending_reads;
  // Negative offsets become 0. The entry also makes async_reader_read hold back until seek_task
  // has removed it.
  r->seek_targets.push_back(std::max<int64_t>(0, offset));
  async_worker_post(r->worker, seek_task, r);
}

void async_reader_push(AsyncReader* r, MessageBlock* block) {
  std::lock_guard<std::mutex> g(r->push_mu);
  // Starts no read; the data moves to `held` when a read task next runs.
  bufferizer_put(&r->pushed, block);
}

void async_reader_destroy(AsyncReader* r) {
  if (!r) return;
  // Queued reads are skipped, since nobody will take their data. The descriptor is not closed here
  // and must stay open until the worker has stopped.
  async_worker_stop(r->worker, false);
  bufferizer_uninit(&r->held);
  bufferizer_uninit(&r->pushed);
  delete r;
}

// ---------------------------------------------------------------------------------------------
// Writer

struct AsyncWriter {
  AsyncWorker* worker = nullptr;
  std::mutex mu;
  Bufferizer pending;
  int fd = -1;
  size_t unit = 0;
  std::vector<uint8_t> staging;  // worker thread only
  bool failed = false;           // worker thread only
  bool write_posted = false;     // a write task is queued and has not started; under mu
  uint64_t dropped_bytes = 0;    // under mu
};

// Storage slower than the audio must not hold the whole recording in memory.
constexpr uint64_t kMaxPendingWriteBytes = 8u << 20;

namespace {

// Writes units while at least `minimum` bytes are held (1: everything).
void drain(AsyncWriter* w, size_t minimum) {
  // With 10000 bytes held and a unit of 4096, write_task writes twice and leaves 1808 bytes;
  // flush_task, with a minimum of 1, writes those too.
  for (;;) {
    size_t k = 0;
    {
      // Held only while copying to `staging`, so callers can add data during the write itself.
      std::lock_guard<std::mutex> g(w->mu);
      const uint64_t held = bufferizer_size(&w->pending);
      if (held < minimum || held == 0) return;
      k = static_cast<size_t>(std::min<uint64_t>(held, w->unit));
      bufferizer_read(&w->pending, w->staging.data(), k);
    }
    if (w->failed) continue;  // keep draining so memory does not grow
    if (!write_full(w->fd, w->staging.data(), k)) {
      w->failed = true;
      log_error_printf("async writer: write failed: %s", std::strerror(errno));
    }
  }
}

void write_task(void* arg) {
  auto* w = static_cast<AsyncWriter*>(arg);
  {
    std::lock_guard<std::mutex> g(w->mu);
    // Cleared before draining: a block added while the last unit is being handled can then post a
    // new task instead of being left behind.
    w->write_posted = false;
  }
  drain(w, w->unit);
}

void flush_task(void* arg) { drain(static_cast<AsyncWriter*>(arg), 1); }

}  // namespace

AsyncWriter* async_writer_new(int fd) {
  auto* w = new AsyncWriter;
  bufferizer_init(&w->pending);
  w->fd = fd;
  w->unit = page_size();
  w->staging.resize(w->unit);
  w->worker = async_worker_new();
  return w;
}

bool async_writer_write(AsyncWriter* w, MessageBlock* block) {
  std::lock_guard<std::mutex> g(w->mu);
  const uint64_t size = block_size(block);
  // The limit is 8388608 bytes. A block that reaches it exactly is still accepted; one that would
  // pass it is dropped whole.
  if (bufferizer_size(&w->pending) + size > kMaxPendingWriteBytes) {
    // Only the first drop is logged, so storage that stays behind does not flood the log.
    if (w->dropped_bytes == 0) log_warning_printf("async writer: storage behind, dropping data");
    w->dropped_bytes += size;
    // The block is freed on refusal and queued on success, so the caller must not use it after
    // either result.
    block_free_chain(block);
    return false;
  }
  bufferizer_put(&w->pending, block);
  // One queued task drains everything held; more would only pile up behind slow storage.
  if (bufferizer_size(&w->pending) >= w->unit && !w->write_posted) {
    w->write_posted = true;
    async_worker_post(w->worker, write_task, w);
  }
  return true;
}

void async_writer_destroy(AsyncWriter* w) {
  if (!w) return;
  // Posted last, so it runs after any queued write and picks up the tail shorter than a unit. The
  // stop below must run what is left, or that tail would be lost.
  async_worker_post(w->worker, flush_task, w);
  async_worker_stop(w->worker, true);
  bufferizer_uninit(&w->pending);
  delete w;
}

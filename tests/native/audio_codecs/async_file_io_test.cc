// The worker, the read-ahead reader and the write-behind writer: order, completeness, seeks,
// pushed data and threads that end with their owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>

#include "support/log_capture.h"
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "audio/async_file_io.h"
#include "file_test_support.h"

namespace {

using namespace kiv_test;

// The fixed seed gives the same bytes in every run, so a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// Copies the bytes, so the caller may reuse its buffer at once. Moving wptr forward is what marks
// them as content; with n = 0 the block stays empty and p is not read.
MessageBlock* block_of(const uint8_t* p, size_t n) {
  MessageBlock* m = block_alloc(n);
  if (n) std::memcpy(m->wptr, p, n);
  m->wptr += n;
  return m;
}

// Reads until the end of the data, retrying while the reader catches up; n per call from `sizes`.
std::vector<uint8_t> read_all(AsyncReader* r, std::mt19937& rng, size_t max_n) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(max_n);
  // Only waits count towards the limit, so large data is no problem, while a reader that never
  // delivers ends the loop after 100000 pauses of at least 50 µs, about 5 s.
  for (int retries = 0; retries < 100000;) {
    const size_t n = std::uniform_int_distribution<size_t>(1, max_n)(rng);
    int got = async_reader_read(r, buf.data(), n);
    if (got == kAsyncTryAgain) {
      ++retries;
      usleep(50);
      continue;
    }
    EXPECT_GE(got, 0);
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    // A short read means the end of the data. If the data ends exactly with a full read, the next
    // call returns 0, which is less than n because n is at least 1.
    if (static_cast<size_t>(got) < n) break;
  }
  return out;
}

// ---- worker ----

struct Recorder {
  std::mutex mu;
  std::vector<int> order;
};
// Tasks get a pointer to this, so it must stay in place until the task has run or been dropped.
struct TaskArg {
  Recorder* rec;
  int index;
};

void record_task(void* arg) {
  auto* a = static_cast<TaskArg*>(arg);
  std::lock_guard<std::mutex> g(a->rec->mu);
  a->rec->order.push_back(a->index);
}

TEST(AsyncWorker, RunsEveryTaskInOrderWhenStoppedWithRunLeft) {
  const int threads_before = thread_count();
  Recorder rec;
  // Sized up front: growing the vector later would move entries that posted tasks still point to.
  std::vector<TaskArg> args(2000);
  AsyncWorker* w = async_worker_new();
  for (int i = 0; i < 2000; ++i) {
    args[static_cast<size_t>(i)] = {&rec, i};
    async_worker_post(w, record_task, &args[static_cast<size_t>(i)]);
  }
  // Returns after the queued tasks have run, so rec.order can be read below without the lock.
  async_worker_stop(w, true);
  ASSERT_EQ(rec.order.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(rec.order[static_cast<size_t>(i)], i);
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
}

// entered tells the test that the worker is inside the task; open lets the task return.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

void blocking_task(void* arg) {
  auto* g = static_cast<Gate*>(arg);
  g->entered = true;
  while (!g->open) usleep(100);
}

TEST(AsyncWorker, DropsQueuedTasksWhenStoppedWithout) {
  Recorder rec;
  Gate gate;
  std::vector<TaskArg> args(100);
  AsyncWorker* w = async_worker_new();
  // Posted first, so it occupies the worker and the 100 recording tasks behind it stay queued.
  async_worker_post(w, blocking_task, &gate);
  for (int i = 0; i < 100; ++i) {
    args[static_cast<size_t>(i)] = {&rec, i};
    async_worker_post(w, record_task, &args[static_cast<size_t>(i)]);
  }
  // Without this wait, the stop could come before the worker had picked up the blocking task, and
  // no task would be running when the queue is dropped.
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  // The stop below blocks until the running task ends, so another thread has to open the gate.
  // Opening it before the stop would let queued tasks run.
  std::thread opener([&] {
    usleep(20000);
    gate.open = true;
  });
  async_worker_stop(w, false);  // returns once the running task has finished
  opener.join();
  EXPECT_TRUE(rec.order.empty());
}

// ---- writer ----

TEST(AsyncWriter, WritesEveryByteInOrder) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  const std::vector<uint8_t> data = random_bytes(1 << 20, 1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const int threads_before = thread_count();
  AsyncWriter* w = async_writer_new(fd);
  std::mt19937 rng(2);
  size_t pos = 0;
  while (pos < data.size()) {
    // Sizes from a byte to several pages, so single blocks hold many units.
    size_t n = std::min(data.size() - pos, std::uniform_int_distribution<size_t>(1, 20000)(rng));
    async_writer_write(w, block_of(data.data() + pos, n));
    pos += n;
  }
  // Destroying writes out what is still held, so the descriptor must stay open until then. The
  // test closes it itself.
  async_writer_destroy(w);
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
  close(fd);
  EXPECT_EQ(read_file(path), data);
}

// Storage that takes nothing (a pipe nobody reads): the writer holds at most 8 MB and refuses the
// rest, logging once; what it accepted still arrives in order once the storage moves.
TEST(AsyncWriter, SlowStorageBoundsWhatIsHeld) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  kiv_test::LogCapture log;
  AsyncWriter* w = async_writer_new(fds[1]);
  // The same chunk is sent every time, as block_of makes a copy for each call.
  const std::vector<uint8_t> chunk = random_bytes(64 * 1024, 5);
  size_t accepted = 0, refused = 0;
  for (int i = 0; i < 256; ++i) {  // 16 MB
    if (async_writer_write(w, block_of(chunk.data(), chunk.size())))
      ++accepted;
    else
      ++refused;
  }
  EXPECT_GT(refused, 0u);
  // The limit is 9 MB, or 144 of the 256 chunks, so a writer without a bound would fail here.
  EXPECT_LE(accepted * chunk.size(), (8u << 20) + (1u << 20)) << "8 MB held plus what the pipe took";
  EXPECT_EQ(1u, log.count("async writer: storage behind"));
  std::atomic<size_t> drained{0};
  // Started only after the counts are checked, as draining earlier would make room for more
  // blocks. It must run before the destroy, which has to write out everything accepted into a pipe
  // that is already full.
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) drained += static_cast<size_t>(n);
  });
  async_writer_destroy(w);
  // Closing the write end makes read return 0 and ends the reader's loop; without it the join
  // would wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(drained.load(), accepted * chunk.size());
}

TEST(AsyncWriter, FlushesLessThanAUnitOnDestroy) {
  TempDir dir;
  const std::string path = dir.file("small.bin");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  AsyncWriter* w = async_writer_new(fd);
  const std::vector<uint8_t> data = random_bytes(100, 3);
  // 60 and 40 bytes are too few to fill a unit, so they reach the file only through the destroy.
  async_writer_write(w, block_of(data.data(), 60));
  async_writer_write(w, block_of(data.data() + 60, 40));
  async_writer_destroy(w);
  close(fd);
  EXPECT_EQ(read_file(path), data);
}

// ---- reader ----

class AsyncReaderFile : public ::testing::TestWithParam<size_t> {};

TEST_P(AsyncReaderFile, ReadsTheWholeFileInOrder) {
  TempDir dir;
  const std::string path = dir.file("in.bin");
  // 300017 bytes are 73 pages of 4096 and 1009 bytes more, so the last page is only partly filled.
  const std::vector<uint8_t> data = random_bytes(300000 + 17, 4);
  write_file(path, data);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const int threads_before = thread_count();
  AsyncReader* r = async_reader_new(fd);
  std::mt19937 rng(5);
  EXPECT_EQ(read_all(r, rng, GetParam()), data);
  EXPECT_TRUE(async_reader_at_end(r));
  uint8_t b[16];
  // At the end a read gives 0 and not kAsyncTryAgain, so a caller can tell the end from a reader
  // that is still catching up.
  EXPECT_EQ(async_reader_read(r, b, sizeof(b)), 0);
  async_reader_destroy(r);
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
  close(fd);
}

// Reads smaller than a page, and larger ones (a 10 ms block of 96 kHz stereo is 3840 bytes).
INSTANTIATE_TEST_SUITE_P(ReadSizes, AsyncReaderFile, ::testing::Values(size_t{320}, size_t{3840}, size_t{20000}));

TEST(AsyncReader, SeekRestartsFromTheOffset) {
  TempDir dir;
  const std::string path = dir.file("seek.bin");
  const std::vector<uint8_t> data = random_bytes(50000, 6);
  write_file(path, data);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  AsyncReader* r = async_reader_new(fd);
  std::mt19937 rng(7);
  EXPECT_EQ(read_all(r, rng, 1000), data);
  // Each seek starts from a reader that has reached its end, so it must also undo that state. The
  // offsets are the start, a point inside a page (12345 = 3 x 4096 + 57), the last byte, and the
  // end itself, where nothing is left.
  for (int64_t offset : {int64_t{0}, int64_t{12345}, int64_t{49999}, int64_t{50000}}) {
    async_reader_seek(r, offset);
    std::vector<uint8_t> rest = read_all(r, rng, 1000);
    EXPECT_EQ(rest, std::vector<uint8_t>(data.begin() + offset, data.end())) << offset;
  }
  async_reader_destroy(r);
  close(fd);
}

TEST(AsyncReader, PushedDataComesOutInOrder) {
  // There is no file behind this reader; all its data comes from async_reader_push.
  AsyncReader* r = async_reader_new(-1);
  const std::vector<uint8_t> data = random_bytes(64 * 1024, 8);
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(320);
  size_t pushed = 0;
  // The application pushes 10 ms of 16 kHz mono per round while the reader is read.
  for (int round = 0; round < 100000 && out.size() < data.size() - 4096; ++round) {
    if (pushed < data.size()) {
      size_t n = std::min<size_t>(640, data.size() - pushed);
      async_reader_push(r, block_of(data.data() + pushed, n));
      pushed += n;
    }
    int got = async_reader_read(r, buf.data(), buf.size());
    if (got > 0) out.insert(out.end(), buf.begin(), buf.begin() + got);
    if (got <= 0) usleep(50);
  }
  // Pushed data moves in whole pages, so the last part of a page may still be waiting.
  ASSERT_GE(out.size(), data.size() - 4096);
  // Compares only as much as came out, since out may be shorter than data.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  async_reader_destroy(r);
}

TEST(AsyncReader, DestroyWhileReadsArePendingStopsTheThread) {
  TempDir dir;
  const std::string path = dir.file("pending.bin");
  write_file(path, random_bytes(1 << 20, 9));
  const int threads_before = thread_count();
  // A thread left behind in each round would add up to 50, which the final count shows clearly.
  for (int i = 0; i < 50; ++i) {
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    AsyncReader* r = async_reader_new(fd);
    async_reader_set_read_ahead(r, 1 << 20);
    async_reader_seek(r, i * 1000);
    async_reader_available(r);
    // Destroyed with read-ahead possibly still under way and before the descriptor is closed, so
    // the reader's thread does not use a closed one.
    async_reader_destroy(r);
    close(fd);
  }
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
}

}  // namespace

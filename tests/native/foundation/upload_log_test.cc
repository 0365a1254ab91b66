/*
 * Drives the log uploader through its public calls and checks which bytes reach the listener.
 * Lines gather in one shared LogUploader; once it is started, passing roughly 2 KB makes it cut a
 * chunk and hand it to the listener on the thread that appended the line. The recording listener
 * unpacks each chunk's header and LZ4 body so that tests can compare plain text. A second listener
 * blocks inside the callback to check how stopping waits for a delivery in progress. The fixture
 * destroys the uploader around every test, so buffered lines and the started state do not carry
 * over.
 */
#include "foundation/upload_log.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_front.h"

namespace Kiv {
namespace {

// One unpacked chunk. The numbers come from bytes 24 to 79 of the chunk, in the order declared
// here, and text is the decompressed body.
struct DecodedChunk {
  uint32_t version, app_id, room_id, user_id;
  uint64_t cqid, uqid, csid, usid;
  uint32_t raw_length, compressed_length;
  std::string text;
};

// The top byte is cast before its shift because a uint8_t is promoted to signed int, and a value
// of 0x80 or more shifted by 24 would not fit there.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

class RecordingListener : public KivLogUploaderListener {
 public:
  void sendUploadLog(uint8_t* chunk, uint32_t length) override {
    DecodedChunk d{};
    EXPECT_GE(length, 80u);
    d.version = le32(chunk + 24);
    d.app_id = le32(chunk + 28);
    d.room_id = le32(chunk + 32);
    d.user_id = le32(chunk + 36);
    d.cqid = le64(chunk + 40);
    d.uqid = le64(chunk + 48);
    d.csid = le64(chunk + 56);
    d.usid = le64(chunk + 64);
    d.raw_length = le32(chunk + 72);
    d.compressed_length = le32(chunk + 76);
    // The chunk is exactly the 80-byte header plus the compressed body, with no padding or
    // trailer.
    EXPECT_EQ(length, 80u + d.compressed_length);
    d.text.resize(d.raw_length);
    // LZ4_decompress_safe returns the number of bytes written, or a negative value on bad input,
    // so one comparison with raw_length catches both damage and a wrong length.
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(chunk + 80), d.text.data(),
                                static_cast<int>(d.compressed_length), static_cast<int>(d.raw_length));
    EXPECT_EQ(static_cast<int>(d.raw_length), n);
    // A listener that logs (as the connection handler does) must not deadlock the buffer.
    kiv_log_ext("listener got a chunk of %u bytes", length);
    // Locked after the log call above, so the mutex is not held should that call lead back into
    // this listener.
    std::lock_guard<std::mutex> lock(mutex);
    chunks.push_back(d);
  }
  std::mutex mutex;
  std::vector<DecodedChunk> chunks;
};

// The uploader stores the terminator as a newline, so a body of 99 characters takes 100 bytes in
// the buffer.
void appendLine(const std::string& body) {
  std::string line = body;  // the terminator is counted in the length
  LogUploader::instance().append(line.c_str(), line.size() + 1);
}

class UploadLogTest : public ::testing::Test {
 protected:
  void SetUp() override { LogUploader::destroyInstance(); }
  void TearDown() override { LogUploader::destroyInstance(); }
  LogUploader& up() { return LogUploader::instance(); }
  void startWith(RecordingListener* l) {
    kiv_set_upload_log_listener(l);
    kiv_start_upload_log(7, 1234, 99, 11, 12, 13, 14);
  }
};

TEST_F(UploadLogTest, BeforeStartKeepsAbout20KBFromALineBoundary) {
  std::string line(99, 'a');  // 100 bytes with its newline
  // 250 lines of 100 bytes are 25,000 bytes, more than the buffer keeps before start, so the
  // oldest must go. The bounds allow some slack, but the remainder must be a multiple of 100.
  for (int i = 0; i < 250; ++i) appendLine(line);
  size_t kept = up().bufferedBytes();
  EXPECT_GE(kept, 18u * 1024u);
  EXPECT_LE(kept, 21u * 1024u);
  EXPECT_EQ(0u, kept % 100) << "trimming keeps whole lines";
}

TEST_F(UploadLogTest, ChunkCuttingAfterStart) {
  RecordingListener listener;
  startWith(&listener);
  // 21 lines of 100 bytes = 2100 bytes: sent whole.
  for (int i = 0; i < 21; ++i) appendLine(std::string(99, 'b'));
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    ASSERT_GE(listener.chunks.size(), 1u);
    const DecodedChunk& c = listener.chunks[0];
    EXPECT_EQ(2100u, c.raw_length);
    EXPECT_EQ(1u, c.version);
    EXPECT_EQ(7u, c.app_id);
    EXPECT_EQ(1234u, c.room_id);
    EXPECT_EQ(99u, c.user_id);
    // The four ids are different numbers so that two swapped header fields would show.
    EXPECT_EQ(11u, c.cqid);
    EXPECT_EQ(12u, c.uqid);
    EXPECT_EQ(13u, c.csid);
    EXPECT_EQ(14u, c.usid);
    EXPECT_EQ(std::string(21 * 100, 'b').size(), c.text.size());
  }
}

TEST_F(UploadLogTest, OversizedBufferSendsUpToTheLastLineEndAtOrBefore2048) {
  RecordingListener listener;
  // 1500 bytes buffered before start, then a 1500-byte line pushes it to 3000.
  appendLine(std::string(1499, 'c'));
  startWith(&listener);
  appendLine(std::string(1499, 'd'));
  std::lock_guard<std::mutex> lock(listener.mutex);
  ASSERT_GE(listener.chunks.size(), 1u);
  // Lines end at bytes 1500 and 3000. The last end not beyond 2048 is 1500, so the first chunk
  // holds just the first line, while the 2100 bytes of the previous test go out whole.
  EXPECT_EQ(1500u, listener.chunks[0].raw_length);
  EXPECT_EQ(std::string(1499, 'c') + "\n", listener.chunks[0].text);
}

TEST_F(UploadLogTest, StopWithFlushSendsTheRestOnceAndWithoutFlushKeepsIt) {
  RecordingListener listener;
  startWith(&listener);
  for (int i = 0; i < 5; ++i) appendLine(std::string(99, 'e'));
  kiv_stop_upload_log(true);
  // The second stop finds the uploader already stopped and must not deliver another chunk.
  kiv_stop_upload_log(true);
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    ASSERT_EQ(1u, listener.chunks.size());
    EXPECT_EQ(500u, listener.chunks[0].raw_length);
  }
  // Without flush the lines stay and go out first after the next start.
  startWith(&listener);
  appendLine(std::string(99, 'f'));
  // The listener's own log line may be in the buffer too, so the size is measured instead of taken
  // as 100, and the second chunk is searched for the line instead of compared whole.
  const size_t before_stop = up().bufferedBytes();
  kiv_stop_upload_log(false);
  EXPECT_EQ(before_stop, up().bufferedBytes());
  startWith(&listener);
  kiv_stop_upload_log(true);
  std::lock_guard<std::mutex> lock(listener.mutex);
  ASSERT_EQ(2u, listener.chunks.size());
  EXPECT_NE(std::string::npos, listener.chunks[1].text.find(std::string(99, 'f') + "\n"));
}

TEST_F(UploadLogTest, ListenerChangeWhileStartedIsIgnored) {
  RecordingListener first, second;
  startWith(&first);
  kiv_set_upload_log_listener(&second);
  // 2100 bytes are enough for a chunk at once, and it goes to the listener that was set when the
  // upload started.
  appendLine(std::string(2099, 'g'));
  EXPECT_EQ(1u, first.chunks.size());
  EXPECT_EQ(0u, second.chunks.size());
}

TEST_F(UploadLogTest, DisabledIgnoresLinesAndStart) {
  RecordingListener listener;
  kiv_configure_kiv_log(false);
  appendLine("ignored");
  startWith(&listener);
  EXPECT_EQ(0u, up().bufferedBytes());
  EXPECT_FALSE(up().started());
  // Switched on again so that the tests that follow can buffer lines.
  kiv_configure_kiv_log(true);
}

TEST_F(UploadLogTest, FrontLinesCarryPrefixTimeAndNewline) {
  RecordingListener listener;
  kiv_probe_ext("probe %d", 5);
  kiv_log_ext("debug line");  // reaches the buffer whatever the core's mask
  startWith(&listener);
  kiv_stop_upload_log(true);
  std::lock_guard<std::mutex> lock(listener.mutex);
  ASSERT_EQ(1u, listener.chunks.size());
  const std::string& text = listener.chunks[0].text;
  size_t first_end = text.find('\n');
  ASSERT_NE(std::string::npos, first_end);
  std::string probe = text.substr(0, first_end);
  EXPECT_EQ("P:", probe.substr(0, 2));
  // A line is the two-character prefix, the timestamp and the message, here 7 characters. The next
  // line starts right after the newline with its own prefix.
  EXPECT_EQ(2u + kLogTimestampLength + strlen("probe 5"), probe.size());
  EXPECT_EQ("probe 5", probe.substr(2 + kLogTimestampLength));
  EXPECT_EQ("D:", text.substr(first_end + 1, 2));
}

TEST_F(UploadLogTest, LongMessageIsCutTo2047Characters) {
  RecordingListener listener;
  kiv_info_ext("%s", std::string(3000, 'h').c_str());
  startWith(&listener);
  kiv_stop_upload_log(true);
  std::lock_guard<std::mutex> lock(listener.mutex);
  ASSERT_EQ(1u, listener.chunks.size());
  // The limit covers the whole line, so prefix and timestamp use up part of the 2047 characters.
  EXPECT_EQ(2048u, listener.chunks[0].raw_length) << "2047 characters plus the newline";
}

// Holds every chunk in sendUploadLog until released, as a slow network write would.
class BlockingListener : public KivLogUploaderListener {
 public:
  // Waiting gives up the mutex, which lets waitEntered() and release() run while the caller is
  // held here. released_ stays true, so later chunks pass without blocking, and sent_ counts a
  // chunk only once it is through.
  void sendUploadLog(uint8_t*, uint32_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    ++sent_;
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int sent_ = 0;
  bool released_ = false;
};

// The order matters: the logger must be inside the listener before the stopper starts, or the stop
// would have nothing to wait for.
TEST_F(UploadLogTest, StopReturnsOnlyOnceAnotherThreadIsDoneWithTheListener) {
  BlockingListener listener;
  kiv_set_upload_log_listener(&listener);
  kiv_start_upload_log(7, 1234, 99, 11, 12, 13, 14);
  // A logging thread completes a chunk and is held inside the listener.
  std::thread logger([] { appendLine(std::string(2099, 'i')); });
  listener.waitEntered();
  // This append runs on the thread that later calls release(), so it must return while the other
  // chunk is still held; otherwise the test would hang.
  appendLine("the rest");  // queued behind the chunk in flight
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    kiv_stop_upload_log(true);
    stopped = true;
  });
  // Gives the stop time to return too early. A slow machine cannot cause a false failure, since a
  // stopper that has not run yet also leaves the flag false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load()) << "the listener is still in use";
  listener.release();
  stopper.join();
  logger.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(2, listener.sent()) << "the chunk in flight and the flushed rest, both before the stop returned";
}

}  // namespace
}  // namespace Kiv

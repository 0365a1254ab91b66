// The process-wide upload-log buffer: collects every front line and, while started, hands LZ4
// chunks of about 2 KB to a listener (the connection handler), which sends them as payload type 127.
#ifndef KIV_FOUNDATION_UPLOAD_LOG_H_
#define KIV_FOUNDATION_UPLOAD_LOG_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class KivLogUploaderListener {
 public:
  virtual ~KivLogUploaderListener() = default;
  // The chunk is lent for the call; the listener fills its first 24 bytes and sends it.
  virtual void sendUploadLog(uint8_t* chunk, uint32_t length) = 0;
};

namespace Kiv {

struct UploadLogHead {
  uint32_t version = 0;
  uint32_t app_id = 0;
  uint32_t room_id = 0;
  uint32_t user_id = 0;
  uint64_t cqid = 0;
  uint64_t uqid = 0;
  uint64_t csid = 0;
  uint64_t usid = 0;
};

inline constexpr size_t kUploadChunkHeaderSize = 80;
inline constexpr size_t kUploadChunkMin = 2048;
inline constexpr size_t kUploadChunkMax = 2252;
inline constexpr size_t kUploadIdleKeep = 20480;

class LogUploader {
 public:
  static LogUploader& instance();
  static void destroyInstance();
  // The uploader, kept alive for as long as the returned pointer is held (made when there is none).
  static std::shared_ptr<LogUploader> shared();

  void setEnabled(bool enabled) { enabled_.store(enabled); }
  void setListener(KivLogUploaderListener* listener);
  void start(uint32_t app_id, uint32_t room_id, uint32_t user_id, uint64_t cqid, uint64_t uqid,
             uint64_t csid, uint64_t usid);
  // Returns once no other thread is still handing a chunk to the listener it had: after a stop the
  // listener may be destroyed.
  void stop(bool flush);
  // `length` counts the line's terminator, which becomes the newline.
  void append(const char* line, size_t length);

  // For tests.
  size_t bufferedBytes();
  bool started();

 private:
  LogUploader() = default;
  struct Chunk {
    std::vector<uint8_t> bytes;
    KivLogUploaderListener* listener = nullptr;
  };
  // Both run under the lock: a chunk is cut and queued for the listener it was cut for.
  void queueChunk(const uint8_t* raw, size_t raw_length);
  bool buildChunk(const uint8_t* raw, size_t raw_length, Chunk* chunk);
  void deliverPending();
  static size_t lastLineEnd(const std::vector<uint8_t>& buffer);

  std::recursive_mutex mutex_;
  KivLogUploaderListener* listener_ = nullptr;
  bool started_ = false;
  std::atomic<bool> enabled_{true};
  UploadLogHead head_;
  std::vector<uint8_t> buffer_;
  std::deque<Chunk> pending_;
  bool delivering_ = false;
  std::thread::id delivering_thread_;
  std::condition_variable_any delivered_;
};

}  // namespace Kiv

extern "C" {
__attribute__((visibility("default"))) void kiv_configure_kiv_log(bool enabled);
__attribute__((visibility("default"))) void kiv_set_upload_log_listener(KivLogUploaderListener* listener);
__attribute__((visibility("default"))) void kiv_start_upload_log(uint32_t app_id, uint32_t room_id,
                                                                 uint32_t user_id, uint64_t cqid,
                                                                 uint64_t uqid, uint64_t csid,
                                                                 uint64_t usid);
__attribute__((visibility("default"))) void kiv_stop_upload_log(bool flush);
__attribute__((visibility("default"))) void kiv_destroy_upload_log();
}

#endif  // KIV_FOUNDATION_UPLOAD_LOG_H_

#include "foundation/upload_log.h"

#include <lz4.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace Kiv {
namespace {

std::mutex& instanceMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
// Owned here and lent to each caller for the length of its call: destroyInstance waits for the loans
// to come back, so no caller ever works on a deleted uploader.
std::shared_ptr<LogUploader>& instanceSlot() {
  static auto* slot = new std::shared_ptr<LogUploader>();
  return *slot;
}

void putLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLe64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::shared_ptr<LogUploader> LogUploader::shared() {
  std::lock_guard<std::mutex> lock(instanceMutex());
  std::shared_ptr<LogUploader>& slot = instanceSlot();
  if (!slot) slot = std::shared_ptr<LogUploader>(new LogUploader(), [](LogUploader* u) { delete u; });
  return slot;
}

LogUploader& LogUploader::instance() { return *shared(); }

void LogUploader::destroyInstance() {
  std::shared_ptr<LogUploader> gone;
  {
    std::lock_guard<std::mutex> lock(instanceMutex());
    gone = std::move(instanceSlot());
  }
  if (!gone) return;
  // Calls that took the uploader before it was unpublished finish on it first.
  while (gone.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gone.reset();
}

void LogUploader::setListener(KivLogUploaderListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!started_) listener_ = listener;
}

void LogUploader::start(uint32_t app_id, uint32_t room_id, uint32_t user_id, uint64_t cqid,
                        uint64_t uqid, uint64_t csid, uint64_t usid) {
  if (!enabled_.load()) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (started_) return;
  head_ = UploadLogHead{1, app_id, room_id, user_id, cqid, uqid, csid, usid};
  started_ = true;
}

void LogUploader::stop(bool flush) {
  if (enabled_.load()) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (started_) {
        if (flush) {
          if (!buffer_.empty()) {
            queueChunk(buffer_.data(), buffer_.size());
            buffer_.clear();
          }
          head_ = UploadLogHead{};
        }
        started_ = false;
        listener_ = nullptr;
      }
    }
    deliverPending();
  }
  // A logging thread may be inside the listener with a chunk cut before the stop (or have this
  // stop's last chunk still queued): wait until it is done with it.
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  delivered_.wait(lock, [this] { return !delivering_ || delivering_thread_ == std::this_thread::get_id(); });
}

size_t LogUploader::lastLineEnd(const std::vector<uint8_t>& buffer) {
  // The last newline at an index from kUploadChunkMin down to 1; 0 when there is none.
  size_t from = buffer.size() - 1 < kUploadChunkMin ? buffer.size() - 1 : kUploadChunkMin;
  for (size_t i = from; i >= 1; --i) {
    if (buffer[i] == '\n') return i;
  }
  return 0;
}

void LogUploader::append(const char* line, size_t length) {
  if (!enabled_.load() || line == nullptr || length == 0) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    buffer_.insert(buffer_.end(), line, line + length - 1);
    buffer_.push_back('\n');
    const size_t size = buffer_.size();
    if (!started_) {
      if (size > kUploadIdleKeep) {
        size_t end = lastLineEnd(buffer_);
        if (end == 0)
          buffer_.clear();
        else
          buffer_.erase(buffer_.begin(), buffer_.begin() + end + 1);
      }
    } else if (size >= kUploadChunkMin && size <= kUploadChunkMax) {
      queueChunk(buffer_.data(), size);
      buffer_.clear();
    } else if (size > kUploadChunkMax) {
      size_t end = lastLineEnd(buffer_);
      if (end == 0) {
        buffer_.clear();
      } else {
        queueChunk(buffer_.data(), end + 1);
        buffer_.erase(buffer_.begin(), buffer_.begin() + end + 1);
      }
    }
  }
  deliverPending();
}

void LogUploader::queueChunk(const uint8_t* raw, size_t raw_length) {
  Chunk chunk;
  if (buildChunk(raw, raw_length, &chunk)) {
    chunk.listener = listener_;
    pending_.push_back(std::move(chunk));
  }
}

bool LogUploader::buildChunk(const uint8_t* raw, size_t raw_length, Chunk* chunk) {
  const int bound = LZ4_compressBound(static_cast<int>(raw_length));
  chunk->bytes.assign(kUploadChunkHeaderSize + static_cast<size_t>(bound), 0);
  uint8_t* out = chunk->bytes.data();
  const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(raw),
                                              reinterpret_cast<char*>(out + kUploadChunkHeaderSize),
                                              static_cast<int>(raw_length), bound);
  putLe32(out + 24, head_.version);
  putLe32(out + 28, head_.app_id);
  putLe32(out + 32, head_.room_id);
  putLe32(out + 36, head_.user_id);
  putLe64(out + 40, head_.cqid);
  putLe64(out + 48, head_.uqid);
  putLe64(out + 56, head_.csid);
  putLe64(out + 64, head_.usid);
  putLe32(out + 72, static_cast<uint32_t>(raw_length));
  putLe32(out + 76, static_cast<uint32_t>(compressed > 0 ? compressed : 0));
  if (compressed <= 0 || listener_ == nullptr || !started_) return false;
  chunk->bytes.resize(kUploadChunkHeaderSize + static_cast<size_t>(compressed));
  return true;
}

void LogUploader::deliverPending() {
  // The listener sends over the network and logs; it is never called with the buffer's lock held.
  // One thread at a time delivers, in the order the chunks were cut; a line logged by the listener
  // itself only queues its chunk, which the same loop then sends.
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (delivering_) return;
  delivering_ = true;
  delivering_thread_ = std::this_thread::get_id();
  while (!pending_.empty()) {
    Chunk chunk = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    chunk.listener->sendUploadLog(chunk.bytes.data(), static_cast<uint32_t>(chunk.bytes.size()));
    lock.lock();
  }
  delivering_ = false;
  delivering_thread_ = std::thread::id();
  delivered_.notify_all();
}

size_t LogUploader::bufferedBytes() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return buffer_.size();
}

bool LogUploader::started() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return started_;
}

}  // namespace Kiv

extern "C" {
void kiv_configure_kiv_log(bool enabled) { Kiv::LogUploader::shared()->setEnabled(enabled); }
void kiv_set_upload_log_listener(KivLogUploaderListener* listener) {
  Kiv::LogUploader::shared()->setListener(listener);
}
void kiv_start_upload_log(uint32_t app_id, uint32_t room_id, uint32_t user_id, uint64_t cqid,
                          uint64_t uqid, uint64_t csid, uint64_t usid) {
  Kiv::LogUploader::shared()->start(app_id, room_id, user_id, cqid, uqid, csid, usid);
}
void kiv_stop_upload_log(bool flush) { Kiv::LogUploader::shared()->stop(flush); }
void kiv_destroy_upload_log() { Kiv::LogUploader::destroyInstance(); }
}

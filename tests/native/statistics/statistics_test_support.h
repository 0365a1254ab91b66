// Helpers shared by the statistics tests: little-endian reads, a log capture and waiting for an
// asynchronous result.
#ifndef KIV_TESTS_STATISTICS_TEST_SUPPORT_H_
#define KIV_TESTS_STATISTICS_TEST_SUPPORT_H_

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_core.h"

namespace kivtest {

inline uint64_t readLe(const uint8_t* p, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

inline uint32_t readBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Collects every formatted log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    previousMask_ = log_get_level_mask(kLogDomain);
    log_set_level_mask(kLogDomain, LOG_LEVEL_MESSAGE | LOG_LEVEL_WARNING | LOG_LEVEL_ERROR | LOG_LEVEL_FATAL);
    handler_.func = &LogCapture::onLog;
    handler_.destroy = nullptr;
    handler_.domain = nullptr;
    handler_.user = this;
    log_add_handler(&handler_);
  }
  ~LogCapture() {
    log_remove_handler(&handler_);
    log_set_level_mask(kLogDomain, previousMask_);
  }
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void onLog(void* user, const char*, unsigned, const char* fmt, va_list args) {
    char line[2048];
    vsnprintf(line, sizeof(line), fmt, args);
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  LogHandler handler_{};
  unsigned previousMask_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Polls `done` until it holds or `limit` passes; the limit only bounds a failing run.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kivtest

#endif  // KIV_TESTS_STATISTICS_TEST_SUPPORT_H_

// Helpers shared by the connection tests: a log capture and recording fakes of the interfaces the
// connection handler calls.
#ifndef KIV_TESTS_CONNECTION_TEST_SUPPORT_H_
#define KIV_TESTS_CONNECTION_TEST_SUPPORT_H_

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_core.h"

namespace kivtest {

// Collects every message of the log core while it lives (all levels enabled).
class LogCapture {
 public:
  LogCapture() {
    previousMask_ = log_get_level_mask(kLogDomain);
    log_set_level_mask(kLogDomain, 0x3F);
    handler_.func = &LogCapture::onMessage;
    handler_.destroy = nullptr;
    handler_.domain = nullptr;
    handler_.user = this;
    log_add_handler(&handler_);
  }
  ~LogCapture() {
    log_remove_handler(&handler_);
    log_set_level_mask(kLogDomain, previousMask_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(const std::string& text, unsigned level = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos && (level == 0 || line.first == level)) return true;
    }
    return false;
  }
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.second.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.second);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void onMessage(void* user, const char*, unsigned level, const char* fmt, va_list args) {
    char text[2048];
    vsnprintf(text, sizeof(text), fmt, args);
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(level, text);
  }

  LogHandler handler_{};
  unsigned previousMask_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::pair<unsigned, std::string>> lines_;
};

// Polls `done` until it holds or `timeoutMs` passed.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace kivtest

#endif  // KIV_TESTS_CONNECTION_TEST_SUPPORT_H_

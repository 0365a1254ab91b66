// Collects the log lines of the system while a test runs.
#ifndef KIV_TESTS_CHANNEL_CORE_LOG_CAPTURE_H_
#define KIV_TESTS_CHANNEL_CORE_LOG_CAPTURE_H_

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log_core.h"

namespace kivtest {

// Registers a log handler for its lifetime and keeps each formatted line with its level. The
// constructor opens the level mask and the destructor restores it, so captures should end in
// reverse order of creation.
class LogCapture {
 public:
  LogCapture() : savedMask_(log_get_level_mask(kLogDomain)) {
    handler_ = new LogHandler{&LogCapture::handle, &LogCapture::destroy, nullptr, this};
    log_set_level_mask(kLogDomain, 0xff);
    log_add_handler(handler_);
  }
  ~LogCapture() {
    log_remove_handler(handler_);
    log_set_level_mask(kLogDomain, savedMask_);
  }
  // The handler holds a pointer to this object, and a copy would remove the same handler twice.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines(unsigned level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.first == level) out.push_back(line.second);
    }
    return out;
  }
  bool contains(unsigned level, const std::string& text) const {
    // lines() takes the lock itself; holding the non-recursive mutex here would deadlock. The
    // whole line must match.
    for (const auto& line : lines(level)) {
      if (line == text) return true;
    }
    return false;
  }

 private:
  static void handle(void* user, const char*, unsigned level, const char* fmt, va_list args) {
    auto* self = static_cast<LogCapture*>(user);
    char text[2048];
    // Lines beyond 2047 characters are cut.
    vsnprintf(text, sizeof(text), fmt, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(level, text);
  }
  // The destructor leaves freeing the handler to this callback.
  static void destroy(LogHandler* handler) { delete handler; }

  unsigned savedMask_;
  LogHandler* handler_;
  mutable std::mutex mutex_;
  std::vector<std::pair<unsigned, std::string>> lines_;
};

}  // namespace kivtest

#endif  // KIV_TESTS_CHANNEL_CORE_LOG_CAPTURE_H_

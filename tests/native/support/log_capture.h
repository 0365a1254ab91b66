// Collects the log core's lines for a test's lifetime, so a test can ask what was logged.
#ifndef KIV_TESTS_SUPPORT_LOG_CAPTURE_H_
#define KIV_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log_core.h"

namespace kiv_test {

class LogCapture {
 public:
  // Leaves the level mask as the test found it.
  static constexpr unsigned kKeepMask = ~0u;

  // `mask` is set on the system's log domain while the capture lives (every level by default).
  explicit LogCapture(unsigned mask = 0x3f) : savedMask_(log_get_level_mask(kLogDomain)) {
    if (mask != kKeepMask) log_set_level_mask(kLogDomain, mask);
    log_add_handler(&handler_);
  }
  ~LogCapture() {
    // Returns only once no thread is still inside onLog.
    log_remove_handler(&handler_);
    log_set_level_mask(kLogDomain, savedMask_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A line containing `text` (at `level`, unless 0).
  bool contains(const std::string& text, unsigned level = 0) const { return count(text, level) > 0; }
  // A line that is exactly `text` (at `level`, unless 0).
  bool hasLine(const std::string& text, unsigned level = 0) const {
    return matching([&](const std::string& line) { return line == text; }, level) > 0;
  }
  bool hasPrefix(const std::string& prefix) const { return countPrefix(prefix) > 0; }
  int count(const std::string& text, unsigned level = 0) const {
    return matching([&](const std::string& line) { return line.find(text) != std::string::npos; }, level);
  }
  int countPrefix(const std::string& prefix) const {
    return matching([&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; }, 0);
  }
  // Waits up to `timeout` for a line containing `text`.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.second.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Every line, or those at `level` when it is not 0, in the order logged.
  std::vector<std::string> lines(unsigned level = 0) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (level == 0 || line.first == level) out.push_back(line.second);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  template <typename Match>
  int matching(Match match, unsigned level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) {
      if ((level == 0 || line.first == level) && match(line.second)) ++n;
    }
    return n;
  }

  static void onLog(void* user, const char*, unsigned level, const char* fmt, va_list args)
      __attribute__((format(printf, 4, 0))) {
    char text[2048];
    std::vsnprintf(text, sizeof(text), fmt, args);
    auto* self = static_cast<LogCapture*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->lines_.emplace_back(level, text);
    }
    self->changed_.notify_all();
  }

  unsigned savedMask_;
  LogHandler handler_{&LogCapture::onLog, nullptr, nullptr, this};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<unsigned, std::string>> lines_;
};

}  // namespace kiv_test

#endif  // KIV_TESTS_SUPPORT_LOG_CAPTURE_H_

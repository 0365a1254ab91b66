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
#include "support/log_capture.h"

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

class LogCapture : public kiv_test::LogCapture {
 public:
  LogCapture() : kiv_test::LogCapture(LOG_LEVEL_MESSAGE | LOG_LEVEL_WARNING | LOG_LEVEL_ERROR | LOG_LEVEL_FATAL) {}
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

/*
 * Reads the system clocks and reduces them to milliseconds. Seconds are widened to 64 bits before
 * multiplying, so the product cannot overflow a 32-bit type.
 */
#include "foundation/clock.h"

#include <sys/time.h>
#include <time.h>

namespace Kiv {

uint64_t currentTimeMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec)) / 1000u;
}

uint64_t monotonicTimeMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace Kiv

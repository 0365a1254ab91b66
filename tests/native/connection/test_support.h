// Helpers shared by the connection tests: a log capture and recording fakes of the interfaces the
// connection handler calls.
#ifndef KIV_TESTS_CONNECTION_TEST_SUPPORT_H_
#define KIV_TESTS_CONNECTION_TEST_SUPPORT_H_

#include <arpa/inet.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_core.h"
#include "support/log_capture.h"
#include "support/loopback_net.h"

namespace kivtest {

using kiv_test::LogCapture;

// Polls `done` until it holds or `timeoutMs` passed.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Dotted IPv4 text in host order (0 when it is not one).
inline uint32_t hostOrderIpv4(const std::string& dotted) {
  in_addr a{};
  return inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

}  // namespace kivtest

#endif  // KIV_TESTS_CONNECTION_TEST_SUPPORT_H_

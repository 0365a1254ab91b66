// Loads libKivAudioProbe.so (the system's objects linked as a shared library with WebRTC inside)
// and checks that WebRTC's log lines reach the log file through KivLogSink at their real severity.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

TEST(WebRtcInsideSharedLibrary, WarningReachesTheLogFileAsWarning) {
  void* lib = dlopen(KIV_PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  using RoundTrip = int (*)(const char*);
  auto round_trip = reinterpret_cast<RoundTrip>(dlsym(lib, "kivtest_webrtc_log_round_trip"));
  ASSERT_NE(nullptr, round_trip);
  // Nothing but the API is exported: WebRTC's own symbols stay inside.
  EXPECT_EQ(nullptr, dlsym(lib, "_ZN3rtc10LogMessage14AddLogToStreamEPNS_7LogSinkENS_15LoggingSeverityE"));

  std::string path = kivtest::makeTempDir("webrtc-log") + "/kiv.log";
  ASSERT_EQ(0, round_trip(path.c_str()));
  std::string content = kivtest::readFile(path);
  EXPECT_NE(std::string::npos, content.find("kiv_debug-warning: ")) << content;
  EXPECT_NE(std::string::npos, content.find("probe warning line with %s inside")) << content;
  EXPECT_NE(std::string::npos, content.find("kiv_debug-message: ")) << content;
  EXPECT_NE(std::string::npos, content.find("kiv_debug-error: ")) << content;
  EXPECT_EQ(std::string::npos, content.find("probe verbose line")) << "verbose is below the sink's minimum";
  size_t warn = content.find("probe warning line");
  size_t line_start = content.rfind('\n', warn);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  EXPECT_NE(std::string::npos, content.substr(line_start, warn - line_start).find("-warning: "));
  dlclose(lib);
}

}  // namespace

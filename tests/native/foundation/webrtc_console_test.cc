// WebRTC's own console output (on by default in its debug builds) is turned off, so its lines reach
// the application only through KivLogSink.
#include <gtest/gtest.h>

#include <string>

#include "foundation/kiv_log_sink.h"
#include "rtc_base/logging.h"

namespace {

TEST(WebRtcConsole, StaysQuietOnceTurnedOff) {
  // What a debug build of WebRTC starts with: lines from info up printed to stderr.
  rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  rtc::LogMessage::SetLogToStderr(true);
  testing::internal::CaptureStderr();
  RTC_LOG(LS_WARNING) << "console probe before";
  const std::string before = testing::internal::GetCapturedStderr();
  ASSERT_NE(std::string::npos, before.find("console probe before")) << "the capture sees WebRTC's console";

  Kiv::keepWebRtcLogOffTheConsole();
  testing::internal::CaptureStderr();
  RTC_LOG(LS_WARNING) << "console probe after";
  RTC_LOG(LS_ERROR) << "console probe error";
  const std::string after = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, after.find("console probe")) << after;
}

}  // namespace

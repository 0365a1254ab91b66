/*
 * Passes WebRTC's log lines on to the log core. Every OnLogMessage overload ends in Write, which
 * picks the log function by severity. Overloads without a severity count as verbose, and a
 * severity with no case in Write is dropped.
 */
#include "foundation/kiv_log_sink.h"

#include <string>

#include "foundation/log_core.h"

namespace Kiv {

// LS_NONE lies above the real severities, so no message qualifies for the debug output.
void keepWebRtcLogOffTheConsole() {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
}

void KivLogSink::Write(absl::string_view message, rtc::LoggingSeverity severity) {
  // WebRTC's text is logged verbatim, never as a format.
  const int length = static_cast<int>(message.size());
  switch (severity) {
    // A string_view need not end in a terminator, so the precision limits how much is read.
    case rtc::LS_VERBOSE: log_debug_printf("%.*s", length, message.data()); break;
    case rtc::LS_INFO: log_info_printf("%.*s", length, message.data()); break;
    case rtc::LS_WARNING: log_warning_printf("%.*s", length, message.data()); break;
    case rtc::LS_ERROR: log_error_printf("%.*s", length, message.data()); break;
    default: break;
  }
}

void KivLogSink::OnLogMessage(const std::string& msg, rtc::LoggingSeverity severity, const char*) {
  Write(msg, severity);
}
void KivLogSink::OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) {
  Write(message, severity);
}
void KivLogSink::OnLogMessage(const std::string& message) { Write(message, rtc::LS_VERBOSE); }
void KivLogSink::OnLogMessage(absl::string_view msg, rtc::LoggingSeverity severity, const char*) {
  Write(msg, severity);
}
void KivLogSink::OnLogMessage(absl::string_view message, rtc::LoggingSeverity severity) {
  Write(message, severity);
}
void KivLogSink::OnLogMessage(absl::string_view message) { Write(message, rtc::LS_VERBOSE); }
void KivLogSink::OnLogMessage(const rtc::LogLineRef& line) { Write(line.message(), line.severity()); }

}  // namespace Kiv

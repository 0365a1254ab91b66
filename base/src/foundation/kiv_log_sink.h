// Routes WebRTC's own log output into the log core (never to the upload log or the log service).
#ifndef KIV_FOUNDATION_KIV_LOG_SINK_H_
#define KIV_FOUNDATION_KIV_LOG_SINK_H_

#include <string>

#include "absl/strings/string_view.h"
#include "rtc_base/logging.h"

namespace Kiv {

class KivLogSink : public rtc::LogSink {
 public:
  ~KivLogSink() override = default;

  void OnLogMessage(const std::string& msg, rtc::LoggingSeverity severity, const char* tag) override;
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override;
  void OnLogMessage(const std::string& message) override;
  // WebRTC's LogMessage delivers through these; each one must keep the real severity.
  void OnLogMessage(absl::string_view msg, rtc::LoggingSeverity severity, const char* tag) override;
  void OnLogMessage(absl::string_view message, rtc::LoggingSeverity severity) override;
  void OnLogMessage(absl::string_view message) override;
  void OnLogMessage(const rtc::LogLineRef& line) override;

 private:
  static void Write(absl::string_view message, rtc::LoggingSeverity severity);
};

// WebRTC also writes its lines to stderr on its own (debug builds of it do by default): that path is
// turned off so its output reaches the application only through a KivLogSink, at the log level the
// application configured.
void keepWebRtcLogOffTheConsole();

}  // namespace Kiv

#endif  // KIV_FOUNDATION_KIV_LOG_SINK_H_

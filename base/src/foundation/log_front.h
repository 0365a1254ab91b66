// The exported printf-style logging functions of the whole system. One call fans the message out to
// the log core (Android log, log file), the upload-log buffer and, for the _aliyun variants, the
// cloud log-service client.
#ifndef KIV_FOUNDATION_LOG_FRONT_H_
#define KIV_FOUNDATION_LOG_FRONT_H_

#include <cstdarg>
#include <cstddef>

#include "foundation/log_core.h"

#define KIV_EXPORT __attribute__((visibility("default")))

extern "C" {
KIV_EXPORT int kiv_probe_ext(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
KIV_EXPORT int kiv_log_ext(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
KIV_EXPORT int kiv_info_ext(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
KIV_EXPORT int kiv_warning_ext(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
KIV_EXPORT int kiv_error_ext(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
KIV_EXPORT int kiv_probe_ext_aliyun(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
KIV_EXPORT int kiv_log_ext_aliyun(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
KIV_EXPORT int kiv_info_ext_aliyun(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
KIV_EXPORT int kiv_warning_ext_aliyun(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
KIV_EXPORT int kiv_error_ext_aliyun(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
}

namespace Kiv {

// Size of one front line, prefix and terminator included.
inline constexpr size_t kLogLineSize = 2048;
// Length of the "%04u-%02u-%02u %02u:%02u:%02u.%03u " time text.
inline constexpr size_t kLogTimestampLength = 24;

// Writes the 24-character local time, then the message; returns the characters written (at most
// size - 1).
int format_log_timestamp(char* buffer, size_t size);
int format_log_line(char* buffer, size_t size, const char* fmt, va_list args) KIV_PRINTF_FORMAT(3, 0);

// Log-service record levels.
enum LogServiceLevel { kRecordDebug = 1, kRecordInfo = 3, kRecordWarning = 4, kRecordError = 5, kRecordProbe = 7 };

}  // namespace Kiv

#endif  // KIV_FOUNDATION_LOG_FRONT_H_

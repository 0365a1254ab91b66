/*
 * Turns one printf-style call into a dispatch to several log sinks. Each exported function packs
 * its variable arguments and passes them to logFront with a core level, a two-character prefix and
 * a record level; a zero level skips that sink. The core gets the raw format and arguments, while
 * the other sinks share one line stamped with local time and cut to a fixed stack buffer.
 */
#include "foundation/log_front.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/log_service.h"
#include "foundation/upload_log.h"

namespace Kiv {

int format_log_timestamp(char* buffer, size_t size) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &tm);
  int n = snprintf(buffer, size, "%04u-%02u-%02u %02u:%02u:%02u.%03u ",
                   static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                   static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec),
                   static_cast<unsigned>((tv.tv_usec % 1000000) / 1000));
  if (n < 0) return 0;
  // snprintf returns the length it wanted, not what it stored, so a cut text reports size - 1: a
  // size of 10 gives 9, not 24.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

int format_log_line(char* buffer, size_t size, const char* fmt, va_list args) {
  if (size <= kLogTimestampLength) return 0;
  int stamp = format_log_timestamp(buffer, size);
  int n = vsnprintf(buffer + stamp, size - stamp, fmt, args);
  if (n < 0) return stamp;
  size_t room = size - stamp - 1;
  // With size 2046 and a 24-character stamp, room is 2021, so a 3000-character message returns
  // 2045 and the terminator still fits.
  return stamp + static_cast<int>(static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
}

}  // namespace Kiv

namespace {

constexpr unsigned kNoCoreLevel = 0;
constexpr int kNoRecord = 0;

void logFront(unsigned core_level, const char* prefix, int record_level, const char* fmt, va_list args)
    KIV_PRINTF_FORMAT(4, 0);
void logFront(unsigned core_level, const char* prefix, int record_level, const char* fmt, va_list args) {
  if (core_level != kNoCoreLevel) {
    va_list copy;
    // Reading a va_list uses it up, and format_log_line below still needs args, so the core works
    // on a copy.
    va_copy(copy, args);
    log_vprintf(kLogDomain, core_level, fmt, copy);
    va_end(copy);
  }
  char line[Kiv::kLogLineSize];
  memset(line, 0, sizeof(line));
  line[0] = prefix[0];
  line[1] = prefix[1];
  int length = 2 + Kiv::format_log_line(line + 2, Kiv::kLogLineSize - 2, fmt, args);
  if (record_level != kNoRecord) {
    // The record is the line without its prefix; its length counts the terminator.
    Kiv::logServiceAddRecord(record_level, line + 2, static_cast<size_t>(length - 2) + 1);
  }
  // Unlike the record, this text keeps the prefix: for the message "hi" length is 28 and 29 bytes
  // go out, against 27 for the record.
  Kiv::LogUploader::shared()->append(line, static_cast<size_t>(length) + 1);
}

}  // namespace

#define KIV_DEFINE_FRONT(name, core_level, prefix, record_level) \
  extern "C" int name(const char* fmt, ...) {                    \
    va_list args;                                                \
    va_start(args, fmt);                                         \
    logFront(core_level, prefix, record_level, fmt, args);       \
    va_end(args);                                                \
    return 0;                                                    \
  }

// A prefix needs two characters, because logFront copies prefix[0] and prefix[1].
KIV_DEFINE_FRONT(kiv_probe_ext, kNoCoreLevel, "P:", kNoRecord)
KIV_DEFINE_FRONT(kiv_log_ext, LOG_LEVEL_DEBUG, "D:", kNoRecord)
KIV_DEFINE_FRONT(kiv_info_ext, LOG_LEVEL_MESSAGE, "I:", kNoRecord)
KIV_DEFINE_FRONT(kiv_warning_ext, LOG_LEVEL_WARNING, "W:", kNoRecord)
KIV_DEFINE_FRONT(kiv_error_ext, LOG_LEVEL_ERROR, "E:", kNoRecord)
KIV_DEFINE_FRONT(kiv_probe_ext_aliyun, kNoCoreLevel, "P:", Kiv::kRecordProbe)
KIV_DEFINE_FRONT(kiv_log_ext_aliyun, LOG_LEVEL_DEBUG, "D:", Kiv::kRecordDebug)
KIV_DEFINE_FRONT(kiv_info_ext_aliyun, LOG_LEVEL_MESSAGE, "I:", Kiv::kRecordInfo)
KIV_DEFINE_FRONT(kiv_warning_ext_aliyun, LOG_LEVEL_WARNING, "W:", Kiv::kRecordWarning)
KIV_DEFINE_FRONT(kiv_error_ext_aliyun, LOG_LEVEL_ERROR, "E:", Kiv::kRecordError)

#undef KIV_DEFINE_FRONT

// The process-wide leveled logger. A message carries a domain, a level bit and a printf format; the
// core tests the level against a mask and hands the message to every registered handler.
#ifndef KIV_FOUNDATION_LOG_CORE_H_
#define KIV_FOUNDATION_LOG_CORE_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define KIV_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Level bits; a mask is their union.
enum : unsigned {
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_TRACE = 2,
  LOG_LEVEL_MESSAGE = 4,
  LOG_LEVEL_WARNING = 8,
  LOG_LEVEL_ERROR = 16,
  LOG_LEVEL_FATAL = 32,
};

// The mask in force at first use: warning, error and fatal.
inline constexpr unsigned kLogDefaultMask = LOG_LEVEL_WARNING | LOG_LEVEL_ERROR | LOG_LEVEL_FATAL;

// The domain every message of the system is logged under.
inline constexpr char kLogDomain[] = "kiv_debug";

struct LogHandler;
using LogHandlerFunc = void (*)(void* user, const char* domain, unsigned level, const char* fmt,
                                va_list args);
using LogHandlerDestroyFunc = void (*)(LogHandler* handler);
using LogWriterFunc = void (*)(const char* domain, unsigned level, const char* fmt, va_list args);

struct LogHandler {
  LogHandlerFunc func;
  LogHandlerDestroyFunc destroy;  // may be null
  char* domain;                   // null: receives every domain
  void* user;
};

void log_vprintf(const char* domain, unsigned level, const char* fmt, va_list args)
    KIV_PRINTF_FORMAT(3, 0);
bool log_level_enabled(const char* domain, unsigned level);
void log_set_level_mask(const char* domain, unsigned mask);
unsigned log_get_level_mask(const char* domain);
void log_set_level(const char* domain, unsigned level);
void log_add_handler(LogHandler* handler);
// Takes the handler out of the list, then destroys it once no thread is still inside it.
void log_remove_handler(LogHandler* handler);
void log_set_default_writer(LogWriterFunc writer);
void log_flush();
LogHandler* log_file_handler_create(uint64_t max_size, const char* path);
void log_uninit();

// Writers that can be installed with log_set_default_writer.
void log_default_writer(const char* domain, unsigned level, const char* fmt, va_list args)
    KIV_PRINTF_FORMAT(3, 0);
void android_log_writer(const char* domain, unsigned level, const char* fmt, va_list args)
    KIV_PRINTF_FORMAT(3, 0);

// The level name written in log lines ("debug", "message", ..., "badlevel").
const char* log_level_name(unsigned level);

// Printf wrappers with the domain "kiv_debug".
void log_debug_printf(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
void log_info_printf(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
void log_warning_printf(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
void log_error_printf(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);

// The media-graph framework's own mask table; no writer consults it.
void media_log_set_level_mask(const char* domain, unsigned mask);
void media_log_set_level(const char* domain, unsigned level);
unsigned media_log_get_level_mask(const char* domain);

// A newly allocated formatted text (free with free()), null when memory runs out.
char* media_strdup_printf(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);
char* media_strdup_vprintf(const char* fmt, va_list args) KIV_PRINTF_FORMAT(1, 0);

namespace Kiv {

// What building the audio engine does with the core: applies the stored level (SetLogLevel) and
// log file (SetLogFile), installs the Android-log writer and silences the media-graph mask.
// Returns the file handler it added (null when none), which the engine removes when destroyed.
LogHandler* applyStoredLogSettings();

// Process-wide values stored by SetLogFile / SetLogLevel until the next audio engine build.
void storeLogFile(const char* path, int size_kb);
void storeLogLevel(int level);
int storedLogLevel();

}  // namespace Kiv

#endif  // KIV_FOUNDATION_LOG_CORE_H_

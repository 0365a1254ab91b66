/*
 * Filters log messages by level and domain and hands them to a list of handlers. log_vprintf
 * checks the mask, takes a snapshot of the list and calls each matching handler. The built-in
 * handler forwards to a replaceable writer, while file handlers append to a file of limited size.
 * All of them share the one LogCore, whose lists are replaced and never edited. The last part
 * keeps the application's log settings until applyStoredLogSettings puts them into effect.
 */
#include "foundation/log_core.h"

#include <android/log.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Formatting retries grow the buffer up to this; a message that still does not fit is dropped.
constexpr size_t kMaxFormattedSize = 1 << 20;

// A default mask plus named records, newest first. Records are never freed (they live for the
// process), so the lock-free walk of a reader can never touch freed memory.
class LevelMaskTable {
 public:
  // Name and next stay fixed once the record is published; only the mask changes, and it is
  // atomic.
  struct Record {
    std::string name;
    std::atomic<unsigned> mask;
    Record* next;
  };

  // A domain without a record of its own, like a null domain, gets the default mask.
  unsigned mask(const char* domain) const {
    if (domain != nullptr) {
      if (const Record* record = find(domain)) return record->mask.load(std::memory_order_relaxed);
    }
    return default_mask_.load(std::memory_order_relaxed);
  }

  // A null domain changes the default only; domains with a record keep their own mask.
  void setMask(const char* domain, unsigned mask) {
    if (domain == nullptr) {
      default_mask_.store(mask, std::memory_order_relaxed);
      return;
    }
    // Looking up and adding under one lock keeps two threads from creating two records for the
    // same name.
    std::lock_guard<std::mutex> lock(create_mutex_);
    if (Record* record = find(domain)) {
      record->mask.store(mask, std::memory_order_relaxed);
      return;
    }
    auto* record = new Record{domain, {mask}, head_.load(std::memory_order_relaxed)};
    // The release pairs with the acquire in find, so a reader that reaches the record sees it
    // fully built.
    head_.store(record, std::memory_order_release);
  }

 private:
  Record* find(const char* domain) const {
    for (Record* r = head_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      if (r->name == domain) return r;
    }
    return nullptr;
  }

  std::atomic<unsigned> default_mask_{kLogDefaultMask};
  std::atomic<Record*> head_{nullptr};
  std::mutex create_mutex_;
};

// Turns a threshold into a mask: each level whose value is at least `level` is switched on. Fatal
// is on whatever the threshold.
unsigned levelMaskFor(unsigned level) {
  unsigned mask = LOG_LEVEL_FATAL;
  if (level <= LOG_LEVEL_ERROR) mask |= LOG_LEVEL_ERROR;
  if (level <= LOG_LEVEL_WARNING) mask |= LOG_LEVEL_WARNING;
  if (level <= LOG_LEVEL_MESSAGE) mask |= LOG_LEVEL_MESSAGE;
  if (level <= LOG_LEVEL_TRACE) mask |= LOG_LEVEL_TRACE;
  if (level <= LOG_LEVEL_DEBUG) mask |= LOG_LEVEL_DEBUG;
  return mask;
}

// A registered handler. Handlers are destroyed only when the last thread inside them lets go, so
// removing one while others log is safe.
struct HandlerEntry {
  explicit HandlerEntry(LogHandler* h) : handler(h) {}
  ~HandlerEntry() {
    // The basic handler has no destroy function, as it is a member of LogCore and not a heap
    // object.
    if (handler->destroy != nullptr) handler->destroy(handler);
  }
  LogHandler* handler;
};
using HandlerList = std::vector<std::shared_ptr<HandlerEntry>>;

// The writer is atomic so that it can be exchanged while other threads are logging.
struct BasicHandlerState {
  std::atomic<LogWriterFunc> writer{log_default_writer};
};

void basicHandlerFunc(void* user, const char* domain, unsigned level, const char* fmt, va_list args)
    KIV_PRINTF_FORMAT(4, 0);

// The core's process-wide state, built on first use.
struct LogCore {
  // Logging works from the first call, with the basic handler as the only entry. Its null domain
  // lets it receive every domain.
  LogCore() {
    basic_handler.func = basicHandlerFunc;
    basic_handler.destroy = nullptr;
    basic_handler.domain = nullptr;
    basic_handler.user = &basic_state;
    auto list = std::make_shared<HandlerList>();
    list->push_back(std::make_shared<HandlerEntry>(&basic_handler));
    handlers = std::move(list);
  }

  // The returned pointer keeps the list and its handlers alive for as long as the caller holds it,
  // even if a handler is removed meanwhile.
  std::shared_ptr<const HandlerList> snapshot() {
    std::lock_guard<std::mutex> lock(list_mutex);
    return handlers;
  }

  LevelMaskTable masks;
  LevelMaskTable media_masks;
  // Guards the pointer to the current list; a list is never changed once published, so a logging
  // thread walks its snapshot without the lock.
  std::mutex list_mutex;
  std::shared_ptr<const HandlerList> handlers;
  std::mutex file_write_mutex;  // serialises every file write, size count and truncation
  BasicHandlerState basic_state;
  LogHandler basic_handler;
};

LogCore& core() {
  static LogCore* instance = new LogCore();  // never destroyed: threads may log during exit
  return *instance;
}

// A null writer silences this handler without affecting the others.
void basicHandlerFunc(void* user, const char* domain, unsigned level, const char* fmt, va_list args) {
  LogWriterFunc writer = static_cast<BasicHandlerState*>(user)->writer.load();
  if (writer != nullptr) writer(domain, level, fmt, args);
}

// Formats into a heap buffer, 200 bytes first, growing until it fits; null on failure.
char* formatToHeap(const char* fmt, va_list args, int* out_length) KIV_PRINTF_FORMAT(1, 0);
// The caller releases the result with free. The arguments are copied for each try because
// vsnprintf uses them up. A text of 300 characters fails at 200 bytes, reports 300 and fits at
// 301.
char* formatToHeap(const char* fmt, va_list args, int* out_length) {
  size_t size = 200;
  while (size <= kMaxFormattedSize) {
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) return nullptr;
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buffer, size, fmt, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < size) {
      if (out_length != nullptr) *out_length = n;
      return buffer;
    }
    free(buffer);
    size = n < 0 ? size * 2 : static_cast<size_t>(n) + 1;
  }
  return nullptr;
}

struct LocalTime {
  struct tm tm;
  int millisecond;
};

LocalTime localTimeNow() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  LocalTime now{};
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &now.tm);
  now.millisecond = static_cast<int>(tv.tv_usec / 1000);
  return now;
}

void writeLine(FILE* stream, const char* domain, unsigned level, const char* message) {
  LocalTime now = localTimeNow();
  fprintf(stream, "%i-%.2i-%.2i %.2i:%.2i:%.2i:%.3i %s-%s: %s\n", now.tm.tm_year + 1900,
          now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec,
          now.millisecond, domain != nullptr ? domain : kLogDomain, log_level_name(level), message);
}

// The record owns its path, which is needed to reopen the file. A max_size of 0 means no limit,
// and current_size includes what the file held when it was opened.
struct FileHandlerRecord {
  char* path;
  uint64_t max_size;
  int64_t current_size;
  FILE* stream;
};

void fileHandlerWrite(void* user, const char* domain, unsigned level, const char* fmt, va_list args)
    KIV_PRINTF_FORMAT(4, 0);
// Writes one line and then checks the limit, so a line is never split. With a limit of 524,288
// bytes and 524,200 already counted, a line of 100 bytes brings the count to 524,300; the file is
// then emptied, that line included, and counting restarts at 0.
void fileHandlerWrite(void* user, const char* domain, unsigned level, const char* fmt, va_list args) {
  LogCore& c = core();
  auto* record = static_cast<FileHandlerRecord*>(user);
  std::lock_guard<std::mutex> lock(c.file_write_mutex);
  if (record->stream == nullptr) return;  // a reopen failed: drop
  char* message = formatToHeap(fmt, args, nullptr);
  if (message == nullptr) return;
  LocalTime now = localTimeNow();
  int written = fprintf(record->stream, "%i-%.2i-%.2i %.2i:%.2i:%.2i:%.3i %s-%s: %s\n",
                        now.tm.tm_year + 1900, now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_hour,
                        now.tm.tm_min, now.tm.tm_sec, now.millisecond,
                        domain != nullptr ? domain : kLogDomain, log_level_name(level), message);
  // Hands the line to the system at once, so it is not lost in the stream's buffer if the process
  // dies.
  fflush(record->stream);
  free(message);
  if (written > 0 && record->max_size != 0) {
    record->current_size += written;
    if (static_cast<uint64_t>(record->current_size) > record->max_size) {
      fclose(record->stream);
      record->current_size = 0;
      record->stream = fopen(record->path, "w");
    }
  }
}

// Runs when the last holder of the entry lets go. It releases the record and the handler itself,
// so the handler must come from log_file_handler_create.
void fileHandlerDestroy(LogHandler* handler) {
  auto* record = static_cast<FileHandlerRecord*>(handler->user);
  {
    std::lock_guard<std::mutex> lock(core().file_write_mutex);
    if (record->stream != nullptr) fclose(record->stream);
    record->stream = nullptr;
  }
  free(record->path);
  delete record;
  delete handler;
}

}  // namespace

const char* log_level_name(unsigned level) {
  switch (level) {
    case LOG_LEVEL_DEBUG: return "debug";
    case LOG_LEVEL_MESSAGE: return "message";
    case LOG_LEVEL_WARNING: return "warning";
    case LOG_LEVEL_ERROR: return "error";
    case LOG_LEVEL_FATAL: return "fatal";
    default: return "badlevel";
  }
}

// Levels are single bits, so one AND against the domain's mask decides.
bool log_level_enabled(const char* domain, unsigned level) {
  return (core().masks.mask(domain) & level) != 0;
}

// Handlers run without the list lock, so one may itself log, or add and remove handlers. A handler
// is skipped only when both it and the message name a domain and the two differ.
void log_vprintf(const char* domain, unsigned level, const char* fmt, va_list args) {
  LogCore& c = core();
  if (log_level_enabled(domain, level)) {
    std::shared_ptr<const HandlerList> handlers = c.snapshot();
    for (const auto& entry : *handlers) {
      LogHandler* h = entry->handler;
      if (domain != nullptr && h->domain != nullptr && strcmp(h->domain, domain) != 0) continue;
      // Each handler uses up its argument list, so each gets a fresh copy.
      va_list copy;
      va_copy(copy, args);
      h->func(h->user, domain, level, fmt, copy);
      va_end(copy);
    }
  }
  // This stands outside the level check: a fatal message ends the process even when its level is
  // masked off.
  if (level == LOG_LEVEL_FATAL) {
    log_flush();
    __android_log_assert(nullptr, kLogDomain, "Aborting");
  }
}

void log_set_level_mask(const char* domain, unsigned mask) { core().masks.setMask(domain, mask); }
unsigned log_get_level_mask(const char* domain) { return core().masks.mask(domain); }
void log_set_level(const char* domain, unsigned level) {
  core().masks.setMask(domain, levelMaskFor(level));
}

// The list takes over the handler and calls its destroy function, if it has one, when the last
// reference goes. Adding a null or an already listed handler changes nothing.
void log_add_handler(LogHandler* handler) {
  if (handler == nullptr) return;
  LogCore& c = core();
  std::lock_guard<std::mutex> lock(c.list_mutex);
  for (const auto& entry : *c.handlers) {
    if (entry->handler == handler) return;
  }
  // A changed copy replaces the list, because logging threads may be walking the present one.
  auto next = std::make_shared<HandlerList>(*c.handlers);
  next->push_back(std::make_shared<HandlerEntry>(handler));
  c.handlers = std::move(next);
}

void log_remove_handler(LogHandler* handler) {
  if (handler == nullptr) return;
  LogCore& c = core();
  // Declared outside the locked block so that the destroy function does not run under the list
  // lock from here.
  std::shared_ptr<HandlerEntry> removed;
  {
    std::lock_guard<std::mutex> lock(c.list_mutex);
    auto next = std::make_shared<HandlerList>();
    for (const auto& entry : *c.handlers) {
      if (entry->handler == handler)
        removed = entry;
      else
        next->push_back(entry);
    }
    if (!removed) return;
    // If no thread holds a snapshot, this frees the old list and leaves `removed` as the only
    // holder, so the wait below ends at once.
    c.handlers = std::move(next);
  }
  // Callers free what the handler's user pointer names once this returns, so wait (bounded) until
  // no logging thread still holds a list with it. The destroy function runs when the last holder
  // lets go: here, or on the slow logging thread if the wait gave up (a handler removing itself).
  for (int i = 0; i < 1000 && removed.use_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Changes only where the basic handler writes; file handlers carry on as before.
void log_set_default_writer(LogWriterFunc writer) {
  LogCore& c = core();
  // The basic handler never has a domain here, so there is none to clear.
  c.basic_state.writer.store(writer);
}

// Nothing is buffered between calls here: the file handler and the default writer flush after each
// line.
void log_flush() {}

// Opens for appending, so earlier content stays and counts towards the limit. Returns null if the
// file cannot be opened or measured. The result receives messages only once it is passed to
// log_add_handler.
LogHandler* log_file_handler_create(uint64_t max_size, const char* path) {
  core();
  FILE* stream = fopen(path, "a");
  if (stream == nullptr) {
    fprintf(stderr, "error while opening '%s': %s\n", path, strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) {
    fprintf(stderr, "error while gathering info about '%s': %s", path, strerror(errno));
    fclose(stream);
    return nullptr;
  }
  auto* record = new FileHandlerRecord{strdup(path), max_size, static_cast<int64_t>(st.st_size), stream};
  return new LogHandler{fileHandlerWrite, fileHandlerDestroy, nullptr, record};
}

void log_uninit() {}

// Errors and fatal messages go to stderr, the rest to stdout.
void log_default_writer(const char* domain, unsigned level, const char* fmt, va_list args) {
  char* message = formatToHeap(fmt, args, nullptr);
  if (message == nullptr) return;
  FILE* stream = (level == LOG_LEVEL_ERROR || level == LOG_LEVEL_FATAL) ? stderr : stdout;
  writeLine(stream, domain, level, message);
  fflush(stream);
  free(message);
}

// Text beyond 4,095 bytes is cut off. The domain is not used; every line carries the same tag.
void android_log_writer(const char* domain, unsigned level, const char* fmt, va_list args) {
  char buffer[4096];
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  buffer[sizeof(buffer) - 1] = '\0';
  static constexpr int kPriorities[8] = {ANDROID_LOG_INFO,  ANDROID_LOG_WARN,  ANDROID_LOG_DEBUG,
                                         ANDROID_LOG_ERROR, ANDROID_LOG_DEBUG, ANDROID_LOG_DEBUG,
                                         ANDROID_LOG_DEBUG, ANDROID_LOG_ERROR};
  // Subtracting 4 and rotating right by two bits turns the level into a table index: 4 gives 0
  // (info), 8 gives 1 (warning), 16 gives 3 and 32 gives 7 (both error). The rotation moves the
  // low bits to the top, so a level that is not a multiple of 4, such as 1, lands far beyond 7 and
  // is logged as debug.
  uint32_t x = level - 4u;
  uint32_t index = (x >> 2) | (x << 30);
  int priority = index <= 7 ? kPriorities[index] : ANDROID_LOG_DEBUG;
  // The text is already formatted, so it goes through "%s" and any percent sign in it is left
  // alone.
  __android_log_print(priority, kLogDomain, "%s", buffer);
}

namespace {
void logWith(unsigned level, const char* fmt, va_list args) KIV_PRINTF_FORMAT(2, 0);
void logWith(unsigned level, const char* fmt, va_list args) { log_vprintf(kLogDomain, level, fmt, args); }
}  // namespace

#define KIV_DEFINE_LOG_PRINTF(name, level) \
  void name(const char* fmt, ...) {        \
    va_list args;                          \
    va_start(args, fmt);                   \
    logWith(level, fmt, args);             \
    va_end(args);                          \
  }
KIV_DEFINE_LOG_PRINTF(log_debug_printf, LOG_LEVEL_DEBUG)
KIV_DEFINE_LOG_PRINTF(log_info_printf, LOG_LEVEL_MESSAGE)
KIV_DEFINE_LOG_PRINTF(log_warning_printf, LOG_LEVEL_WARNING)
KIV_DEFINE_LOG_PRINTF(log_error_printf, LOG_LEVEL_ERROR)
#undef KIV_DEFINE_LOG_PRINTF

void media_log_set_level_mask(const char* domain, unsigned mask) { core().media_masks.setMask(domain, mask); }
// The media masks form a table of their own, so setting them leaves the log's masks unchanged.
void media_log_set_level(const char* domain, unsigned level) {
  core().media_masks.setMask(domain, levelMaskFor(level));
}
unsigned media_log_get_level_mask(const char* domain) { return core().media_masks.mask(domain); }

// The caller releases the text with free; null means it could not be formatted.
char* media_strdup_vprintf(const char* fmt, va_list args) { return formatToHeap(fmt, args, nullptr); }

char* media_strdup_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* text = media_strdup_vprintf(fmt, args);
  va_end(args);
  return text;
}

namespace Kiv {
namespace {
// The mutex guards path and size, which belong together; the level stands alone and is atomic.
// Until something is stored, the size is 512 KB, the level is 2 and there is no file.
struct StoredLogSettings {
  std::mutex mutex;
  std::string path;
  int size_kb = 512;
  std::atomic<int> level{2};
};
StoredLogSettings& storedLogSettings() {
  static StoredLogSettings* settings = new StoredLogSettings();
  return *settings;
}
}  // namespace

// A null or empty path leaves the earlier path and size in place, so this cannot switch the file
// off.
void storeLogFile(const char* path, int size_kb) {
  if (path == nullptr || path[0] == '\0') return;
  StoredLogSettings& s = storedLogSettings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.path = path;
  s.size_kb = size_kb;
}

// Any number is accepted here; applyStoredLogSettings ignores those outside 0 to 5.
void storeLogLevel(int level) { storedLogSettings().level.store(level); }
int storedLogLevel() { return storedLogSettings().level.load(); }

// Returns the new file handler so that the caller can remove it later, or null if no path is
// stored or the file cannot be opened. Each call that opens the file adds another handler, so an
// earlier one must be removed first or lines are written twice.
LogHandler* applyStoredLogSettings() {
  // Indexed by the stored level: the initial 2 gives the threshold 4, and 0 gives 64.
  static constexpr unsigned kLevelForStored[6] = {64, 1, 4, 8, 16, 32};
  StoredLogSettings& s = storedLogSettings();
  int stored = s.level.load();
  if (stored >= 0 && stored <= 5) log_set_level(nullptr, kLevelForStored[stored]);

  std::string path;
  int size_kb;
  {
    // Copied under the lock so that the file is opened without holding it.
    std::lock_guard<std::mutex> lock(s.mutex);
    path = s.path;
    size_kb = s.size_kb;
  }
  LogHandler* file_handler = nullptr;
  if (!path.empty()) {
    // 512 KB becomes 524,288 bytes; zero or a negative size becomes 0, which means no limit.
    uint64_t limit = size_kb > 0 ? static_cast<uint64_t>(size_kb) * 1024u : 0;
    file_handler = log_file_handler_create(limit, path.c_str());
    // A handler that could not be created is null, which log_add_handler ignores.
    log_add_handler(file_handler);
  }
  log_set_default_writer(android_log_writer);
  media_log_set_level(nullptr, LOG_LEVEL_FATAL);
  return file_handler;
}

}  // namespace Kiv

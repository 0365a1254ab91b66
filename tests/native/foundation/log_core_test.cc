/*
 * Follows log lines from stored settings to their output: a stored level becomes a bit mask, the
 * mask decides which lines pass, and these reach the Android log or a file handler. Tests that use
 * the settings store them first and then call applyStoredLogSettings, which also returns the file
 * handler to be removed later. Level, mask and handlers are shared by the whole process, so the
 * fixture cleans up after each test. Further tests cover handlers that change while threads log,
 * long formatted texts and the abort on a fatal line.
 */
#include "foundation/log_core.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Captures what reaches the Android log through the platform shim.
struct AndroidLogCapture {
  // The shim keeps this object's address, so a capture must stay where it was built, and a second
  // one would take over the hook.
  AndroidLogCapture() { android_log_shim_set_hook(&AndroidLogCapture::hook, this); }
  ~AndroidLogCapture() { android_log_shim_set_hook(nullptr, nullptr); }
  // May run on whichever thread logs, hence the lock. Tag and text are copied into strings because
  // the pointers belong to the caller.
  static void hook(int prio, const char* tag, const char* text, void* user) {
    auto* self = static_cast<AndroidLogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.push_back({prio, tag, text});
  }
  struct Line {
    int prio;
    std::string tag;
    std::string text;
  };
  std::mutex mutex;
  std::vector<Line> lines;
};

class LogCoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Keeping the handler in the fixture gets it removed even when an assertion ends the test
    // early.
    if (file_handler_ != nullptr) log_remove_handler(file_handler_);
    Kiv::storeLogLevel(2);
    log_set_level_mask(nullptr, kLogDefaultMask);
  }
  LogHandler* file_handler_ = nullptr;
};

TEST_F(LogCoreTest, StoredLevelGivesMask) {
  struct Case {
    int stored;
    unsigned mask;
  };
  // 0 and 5 are fatal only; values outside 0..5 leave the mask as it was (56 here).
  const Case cases[] = {{0, 32}, {1, 63}, {2, 60}, {3, 56}, {4, 48}, {5, 32}, {6, 56}, {7, 56}};
  for (const auto& c : cases) {
    // Without this reset the row for 6 would find the 32 left by the row for 5 and not the default
    // mask.
    log_set_level_mask(nullptr, kLogDefaultMask);
    Kiv::storeLogLevel(c.stored);
    Kiv::applyStoredLogSettings();
    EXPECT_EQ(c.mask, log_get_level_mask(nullptr)) << "stored level " << c.stored;
  }
  EXPECT_EQ(static_cast<unsigned>(LOG_LEVEL_FATAL), media_log_get_level_mask(nullptr));
}

TEST_F(LogCoreTest, SetLevelAndNamedDomains) {
  // The argument is a level, not a mask: the bits at or above it are set. So 3 gives 4 + 8 + 16 +
  // 32 = 60, and 64, beyond the highest bit, still leaves fatal, 32.
  log_set_level(nullptr, 64);
  EXPECT_EQ(32u, log_get_level_mask(nullptr));
  log_set_level(nullptr, 3);
  EXPECT_EQ(60u, log_get_level_mask(nullptr));
  // A named record starts from the default mask and is independent afterwards.
  log_set_level_mask("kiv_test_domain", 1);
  EXPECT_TRUE(log_level_enabled("kiv_test_domain", LOG_LEVEL_DEBUG));
  EXPECT_FALSE(log_level_enabled("kiv_test_domain", LOG_LEVEL_ERROR));
  EXPECT_TRUE(log_level_enabled("kiv_other", LOG_LEVEL_ERROR));
  EXPECT_FALSE(log_level_enabled("kiv_other", LOG_LEVEL_DEBUG));
  // The media-graph table is separate.
  media_log_set_level_mask(nullptr, 48);
  EXPECT_EQ(48u, media_log_get_level_mask(nullptr));
  EXPECT_EQ(60u, log_get_level_mask(nullptr));
}

TEST_F(LogCoreTest, FileLineFormatAndLevelNames) {
  std::string dir = kivtest::makeTempDir("logfile");
  std::string path = dir + "/kiv.log";
  Kiv::storeLogLevel(1);
  Kiv::storeLogFile(path.c_str(), 512);
  file_handler_ = Kiv::applyStoredLogSettings();
  ASSERT_NE(nullptr, file_handler_);
  log_debug_printf("debug %d", 1);
  log_info_printf("info %s", "two");
  log_warning_printf("warning");
  log_error_printf("error");
  log_set_level_mask(nullptr, 63);
  // log_vprintf takes a va_list, so a variadic function has to build one; C++ allows no local
  // functions, hence the struct.
  struct Emit {
    static void trace(const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      log_vprintf(kLogDomain, LOG_LEVEL_TRACE, fmt, args);
      va_end(args);
    }
  };
  Emit::trace("trace");
  std::string content = kivtest::readFile(path);
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3} kiv_debug-(debug|message|warning|error|badlevel): .*)");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    lines.push_back(content.substr(start, end - start));
    // Steps over the newline that ends the line just taken.
    start = end + 1;
  }
  // Has to be an ASSERT, since the checks below index lines[0] to lines[4].
  ASSERT_EQ(5u, lines.size()) << content;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(std::string::npos, lines[0].find("kiv_debug-debug: debug 1"));
  EXPECT_NE(std::string::npos, lines[1].find("kiv_debug-message: info two"));
  EXPECT_NE(std::string::npos, lines[2].find("kiv_debug-warning: warning"));
  EXPECT_NE(std::string::npos, lines[3].find("kiv_debug-error: error"));
  // The trace level has no name of its own in the file format and comes out as badlevel.
  EXPECT_NE(std::string::npos, lines[4].find("kiv_debug-badlevel: trace"));
}

TEST_F(LogCoreTest, FileOverItsLimitIsKeptOnOpenAndEmptiedByTheNextLine) {
  std::string dir = kivtest::makeTempDir("logtrunc");
  std::string path = dir + "/kiv.log";
  // The limit is in KB: 600 is already over 512, but the size only matters once a line is written.
  kivtest::writeFile(path, std::string(600 * 1024, 'x'));
  Kiv::storeLogLevel(2);
  Kiv::storeLogFile(path.c_str(), 512);
  file_handler_ = Kiv::applyStoredLogSettings();
  ASSERT_NE(nullptr, file_handler_);
  EXPECT_EQ(600u * 1024u, kivtest::readFile(path).size()) << "opened for appending";
  log_info_printf("crosses the limit");
  EXPECT_EQ(0u, kivtest::readFile(path).size()) << "the crossing line is lost with the truncation";
  log_info_printf("after truncation");
  std::string content = kivtest::readFile(path);
  EXPECT_NE(std::string::npos, content.find("after truncation"));
  EXPECT_EQ(std::string::npos, content.find("crosses"));
}

TEST_F(LogCoreTest, EmptyPathKeepsTheEarlierFile) {
  std::string dir = kivtest::makeTempDir("logkeep");
  std::string path = dir + "/kept.log";
  Kiv::storeLogFile(path.c_str(), 1);
  // Both calls are ignored as a whole, size included. Had 99 KB been taken over, the 1500
  // characters below would fit and the file would not end up empty.
  Kiv::storeLogFile("", 99);
  Kiv::storeLogFile(nullptr, 99);
  file_handler_ = Kiv::applyStoredLogSettings();
  ASSERT_NE(nullptr, file_handler_);
  log_warning_printf("%s", std::string(1500, 'y').c_str());  // 1 KB limit: truncates
  EXPECT_EQ(0u, kivtest::readFile(path).size());
}

TEST_F(LogCoreTest, UnopenableFileGivesNoHandler) {
  EXPECT_EQ(nullptr, log_file_handler_create(1024, "/nonexistent-dir/x/kiv.log"));
}

TEST_F(LogCoreTest, AndroidWriterCutsAt4095AndWritesTextVerbatim) {
  AndroidLogCapture capture;
  Kiv::storeLogLevel(1);
  Kiv::applyStoredLogSettings();
  log_info_printf("%s", std::string(5000, 'a').c_str());
  // The %d is part of the text, not of the format; it would be lost if the writer used the
  // finished text as a format again.
  log_warning_printf("%s", "literal %d stays");
  log_error_printf("e");
  log_debug_printf("d");
  // Declared after capture, so the mutex is released before capture is destroyed.
  std::lock_guard<std::mutex> lock(capture.mutex);
  ASSERT_EQ(4u, capture.lines.size());
  EXPECT_EQ(4095u, capture.lines[0].text.size());
  EXPECT_EQ(ANDROID_LOG_INFO, capture.lines[0].prio);
  EXPECT_EQ("kiv_debug", capture.lines[0].tag);
  EXPECT_EQ("literal %d stays", capture.lines[1].text);
  EXPECT_EQ(ANDROID_LOG_WARN, capture.lines[1].prio);
  EXPECT_EQ(ANDROID_LOG_ERROR, capture.lines[2].prio);
  EXPECT_EQ(ANDROID_LOG_DEBUG, capture.lines[3].prio);
}

TEST_F(LogCoreTest, DisabledLevelReachesNoHandler) {
  AndroidLogCapture capture;
  // Level 3 gives mask 56, which drops info and debug and keeps warnings.
  Kiv::storeLogLevel(3);
  Kiv::applyStoredLogSettings();
  log_info_printf("hidden");
  log_debug_printf("hidden");
  log_warning_printf("shown");
  std::lock_guard<std::mutex> lock(capture.mutex);
  ASSERT_EQ(1u, capture.lines.size());
  EXPECT_EQ("shown", capture.lines[0].text);
}

// The test has no check on file contents: it passes when logging threads survive handlers that
// vanish under them.
TEST_F(LogCoreTest, FileHandlersComeAndGoWhileOtherThreadsLog) {
  std::string dir = kivtest::makeTempDir("lograce");
  Kiv::storeLogLevel(2);
  Kiv::applyStoredLogSettings();
  log_set_default_writer(nullptr);  // keep the console quiet; the file handlers are under test
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 6; ++t) {
    loggers.emplace_back([&, t] {
      while (!stop.load()) log_info_printf("thread %d line", t);
    });
  }
  for (int round = 0; round < 200; ++round) {
    std::string path = dir + "/race" + std::to_string(round % 4) + ".log";
    LogHandler* handler = log_file_handler_create(4096, path.c_str());
    ASSERT_NE(nullptr, handler);
    log_add_handler(handler);
    // If this add counted, the single removal below would leave the handler registered.
    log_add_handler(handler);  // a second add is ignored
    std::this_thread::yield();
    log_remove_handler(handler);
  }
  // The loggers loop until they see the flag, so it must be set before the joins.
  stop.store(true);
  for (auto& th : loggers) th.join();
  // TearDown does not restore the writer, and later tests that capture Android output need it.
  log_set_default_writer(android_log_writer);
}

TEST_F(LogCoreTest, StrdupPrintfGrowsPastItsFirstBuffer) {
  std::string big(1000, 'q');
  char* text = media_strdup_printf("<%s>", big.c_str());
  ASSERT_NE(nullptr, text);
  EXPECT_EQ("<" + big + ">", std::string(text));
  // The text comes from the C heap and belongs to the caller, so it goes back through free.
  free(text);
}

TEST(LogCoreDeathTest, FatalAbortsWithAborting) {
  // This style runs the test binary anew for the dying child instead of continuing from a plain
  // fork, which matters in a process that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The abort takes place in a child process; the check needs both its death and a match for the
  // text on its error output.
  EXPECT_DEATH(
      {
        struct Emit {
          static void fatal(const char* fmt, ...) {
            va_list args;
            va_start(args, fmt);
            log_vprintf(kLogDomain, LOG_LEVEL_FATAL, fmt, args);
            va_end(args);
          }
        };
        Emit::fatal("boom");
      },
      "Aborting");
}

}  // namespace

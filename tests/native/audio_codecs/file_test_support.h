// Temporary files and directory helpers for the file I/O tests.
#ifndef KIV_TESTS_NATIVE_AUDIO_CODECS_FILE_TEST_SUPPORT_H_
#define KIV_TESTS_NATIVE_AUDIO_CODECS_FILE_TEST_SUPPORT_H_

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kiv_test {

// A fresh directory under KIV_TEST_TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("KIV_TEST_TMPDIR");
    std::string root = base && *base ? base : "/tmp";
    mkdir(root.c_str(), 0755);
    std::string tmpl = root + "/kiv-file-io-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data()) ? buf.data() : "";
  }
  ~TempDir() {
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
      }
      closedir(d);
    }
    rmdir(path_.c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t le32_at(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t le16_at(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

inline int count_tasks() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Threads of this process, once the count has settled: a joined thread can stay listed for a
// moment after its join returns. The first thread ever started may bring a runtime thread of its
// own (ThreadSanitizer's), so one is started and joined before the first count.
// Waits (bounded) until the process has exactly `expected` threads; a thread that was joined may
// still be visible in /proc for a moment on a loaded machine. Returns the last count seen.
inline int settled_thread_count(int expected) {
  int now = count_tasks();
  for (int i = 0; i < 1000 && now != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now = count_tasks();
  }
  return now;
}

inline int thread_count() {
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  int previous = count_tasks();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int now = count_tasks();
    if (now == previous) return now;
    previous = now;
  }
  return previous;
}

// Polls `done` every millisecond for up to `limit_ms`.
inline bool eventually(const std::function<bool()>& done, int limit_ms = 5000) {
  for (int i = 0; i < limit_ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_AUDIO_CODECS_FILE_TEST_SUPPORT_H_

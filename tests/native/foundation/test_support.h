// Small helpers shared by the foundation tests.
#ifndef KIV_TESTS_FOUNDATION_TEST_SUPPORT_H_
#define KIV_TESTS_FOUNDATION_TEST_SUPPORT_H_

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kivtest {

// A fresh directory under the build tree's test area (or /tmp).
inline std::string makeTempDir(const std::string& name) {
  const char* base = getenv("KIV_TEST_TMPDIR");
  std::string root = base != nullptr ? base : "/tmp";
  std::string cmd = "mkdir -p '" + root + "'";
  if (system(cmd.c_str()) != 0) return "/tmp";
  std::string pattern = root + "/" + name + "-XXXXXX";
  char* dir = mkdtemp(pattern.data());
  return dir != nullptr ? std::string(dir) : std::string("/tmp");
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace kivtest

#endif  // KIV_TESTS_FOUNDATION_TEST_SUPPORT_H_

/*
 * Checks the path helpers and the directory and file helpers on a real file system. The path
 * functions are pure text work on a bounded buffer and run from one table. The others run in
 * temporary directories of their own and are judged by their return value, 0 or -1, together with
 * what stat or access then finds.
 */
#include "foundation/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace Kiv {
namespace {

// One input with the result of all three functions. size is the buffer size they are told,
// terminator included: with 5, "abcdefgh" keeps four characters.
struct PathCase {
  const char* input;
  size_t size;
  const char* normalized;
  const char* with_slash;
  const char* dir_name;
};

TEST(PathUtilities, Table) {
  const PathCase cases[] = {
      {"", 64, "", "/", ""},
      {"/", 64, "", "/", ""},
      {"a", 64, "a", "a/", "a"},
      {"/sdcard/rec/", 64, "/sdcard/rec", "/sdcard/rec/", "/sdcard/"},
      {"/sdcard/rec//", 64, "/sdcard/rec/", "/sdcard/rec//", "/sdcard/rec/"},
      {"/sdcard/rec/a.wav", 64, "/sdcard/rec/a.wav", "/sdcard/rec/a.wav/", "/sdcard/rec/"},
      {"c:\\dir\\file.wav", 64, "c:/dir/file.wav", "c:\\dir\\file.wav/", "c:/dir/"},
      // The trailing-'/' trim looks at the text before backslashes are turned into '/'.
      {"dir\\", 64, "dir/", "dir\\/", "dir/"},
      {"file.wav", 64, "file.wav", "file.wav/", "file.wav"},
      // Bounded copy: the terminator wins, no '/' is added to a full buffer.
      {"abcdefgh", 5, "abcd", "abcd", "abcd"},
  };
  for (const auto& c : cases) {
    // The buffer is shared by the three calls, so each result is checked before the next call
    // overwrites it.
    char out[64];
    normalizePath(c.input, out, c.size);
    EXPECT_STREQ(c.normalized, out) << "normalizePath(" << c.input << ")";
    ensureTrailingSlash(c.input, out, c.size);
    EXPECT_STREQ(c.with_slash, out) << "ensureTrailingSlash(" << c.input << ")";
    getDirName(c.input, out, c.size);
    EXPECT_STREQ(c.dir_name, out) << "getDirName(" << c.input << ")";
  }
}

// False also when stat fails, so a missing path and a plain file look the same here.
bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(MakeDirs, CreatesMissingLevelsAndAcceptsExistingOnes) {
  std::string root = kivtest::makeTempDir("makedirs");
  std::string path = root + "/one/two";
  EXPECT_EQ(0, makeDirs(path.c_str(), 0755));
  EXPECT_TRUE(isDirectory(root + "/one"));
  EXPECT_TRUE(isDirectory(path));
  // Creating the tree again must succeed, and so must a path with a trailing slash, which has no
  // name behind its last separator.
  EXPECT_EQ(0, makeDirs(path.c_str(), 0755));
  EXPECT_EQ(0, makeDirs((path + "/").c_str(), 0755));
}

TEST(MakeDirs, FailsWhenAComponentIsAFile) {
  std::string root = kivtest::makeTempDir("makedirs-file");
  kivtest::writeFile(root + "/file", "x");
  EXPECT_EQ(-1, makeDirs((root + "/file/sub").c_str(), 0755));
}

TEST(MakeDirs, ConcurrentCreationOfTheSameTreeSucceedsEverywhere) {
  std::string root = kivtest::makeTempDir("makedirs-race");
  for (int round = 0; round < 20; ++round) {
    // A new tree for each round, so the threads compete for four missing levels each time.
    std::string path = root + "/r" + std::to_string(round) + "/a/b/c";
    // -2 is neither of the results the tests expect from makeDirs, so a slot that no thread filled
    // would show up. Each thread writes its own element, which needs no lock, and the join below
    // comes before the reads.
    std::vector<int> results(8, -2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] { results[t] = makeDirs(path.c_str(), 0755); });
    for (auto& th : threads) th.join();
    for (int r : results) EXPECT_EQ(0, r) << path;
  }
}

TEST(Files, CreateIfMissingAndRemove) {
  std::string root = kivtest::makeTempDir("files");
  std::string path = root + "/rec.wav";
  EXPECT_EQ(0, createFileIfMissing(path.c_str(), 0755));
  EXPECT_EQ(0, access(path.c_str(), F_OK));
  EXPECT_EQ(0, createFileIfMissing(path.c_str(), 0755));
  EXPECT_EQ(0, removeFile(path.c_str()));
  EXPECT_NE(0, access(path.c_str(), F_OK));
  // Only the file itself is created: a missing parent directory is an error, so callers need
  // makeDirs first.
  EXPECT_EQ(-1, createFileIfMissing((root + "/missing/dir/x").c_str(), 0755));
}

}  // namespace
}  // namespace Kiv

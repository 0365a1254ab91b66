/*
 * Rewrites paths into buffers supplied by the caller and creates directories and files. The path
 * functions start from a zero-filled, bounded copy, so the result is terminated even when cut
 * short, and they return 0 in every case. getDirName and makeDirs build on the other path
 * functions.
 */
#include "foundation/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Kiv {
namespace {

// Working copies hold at most 511 characters and the terminator.
constexpr size_t kPathBufferSize = 512;

// Zeroes the destination and copies at most size - 1 characters; returns the copied length.
size_t boundedCopy(const char* source, char* destination, size_t size) {
  memset(destination, 0, size);
  if (source == nullptr) return 0;
  strncpy(destination, source, size - 1);
  destination[size - 1] = '\0';
  return strlen(destination);
}

}  // namespace

// Drops one trailing slash and turns backslashes into slashes: "a\b/" becomes "a/b".
int normalizePath(const char* source, char* destination, size_t size) {
  if (destination == nullptr || size == 0) return 0;
  size_t length = boundedCopy(source, destination, size);
  if (length > 0 && destination[length - 1] == '/') destination[length - 1] = '\0';
  for (char* p = destination; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  return 0;
}

// An empty or null source gives "/". The slash is added only if a terminator still fits after it.
int ensureTrailingSlash(const char* source, char* destination, size_t size) {
  if (destination == nullptr || size == 0) return 0;
  size_t length = boundedCopy(source, destination, size);
  if (length == 0) {
    if (size > 1) destination[0] = '/';
    return 0;
  }
  // The byte after the new slash is already zero from boundedCopy.
  if (destination[length - 1] != '/' && length + 1 < size) destination[length] = '/';
  return 0;
}

// Keeps everything up to the last slash: "a/b/c" and "a/b/c/" both give "a/b/". A name without a
// slash is returned whole.
int getDirName(const char* source, char* destination, size_t size) {
  if (destination == nullptr || size == 0) return 0;
  char normalized[kPathBufferSize];
  normalizePath(source, normalized, sizeof(normalized));
  boundedCopy(normalized, destination, size);
  char* last_slash = strrchr(destination, '/');
  if (last_slash != nullptr) last_slash[1] = '\0';
  return 0;
}

// Walks the path from the left and stops at each slash, so parents exist before their children:
// "/a/b" tries "/", "/a/" and "/a/b/". The added trailing slash is what brings in the last
// component.
int makeDirs(const char* path, mode_t mode) {
  char full[kPathBufferSize];
  ensureTrailingSlash(path, full, sizeof(full));
  char prefix[kPathBufferSize];
  for (size_t i = 0; full[i] != '\0'; ++i) {
    if (full[i] != '/') continue;
    memcpy(prefix, full, i + 1);
    prefix[i + 1] = '\0';
    if (access(prefix, F_OK) == 0) continue;
    // Another thread or process may create the same directory between the check and mkdir.
    if (mkdir(prefix, mode) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

int removeFile(const char* path) { return remove(path); }

int createFileIfMissing(const char* path, mode_t mode) {
  if (access(path, F_OK) == 0) return 0;
  int fd = creat(path, mode);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

}  // namespace Kiv

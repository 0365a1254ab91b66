// Path and file helpers.
#ifndef KIV_FOUNDATION_FILE_UTILS_H_
#define KIV_FOUNDATION_FILE_UTILS_H_

#include <cstddef>
#include <sys/types.h>

namespace Kiv {

int normalizePath(const char* source, char* destination, size_t size);
int ensureTrailingSlash(const char* source, char* destination, size_t size);
int getDirName(const char* source, char* destination, size_t size);
// Creates every missing directory of `path` (its last component too); 0 or -1.
int makeDirs(const char* path, mode_t mode);
int removeFile(const char* path);
int createFileIfMissing(const char* path, mode_t mode);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_FILE_UTILS_H_

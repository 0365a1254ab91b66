// 16-bit PCM WAV files for the platform stand-ins: the recorders read their capture from one, the
// players write what they are given to one.
#ifndef KIV_PLATFORM_LINUX_COMMON_WAV_FILE_H_
#define KIV_PLATFORM_LINUX_COMMON_WAV_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kiv_standin {

// The fields of a "fmt " chunk a reader decides on.
struct WavFormat {
  uint16_t format_tag = 0;
  int channels = 0;
  int rate = 0;
  uint16_t bits = 0;
};

// Which formats a reader takes; a "fmt " chunk it refuses makes the file unreadable.
using WavFormatCheck = bool (*)(const WavFormat& format);

// Reads the interleaved samples of the first "data" chunk that follows an accepted "fmt " chunk;
// false when the file is missing, not RIFF/WAVE, refused or has no such data.
bool read_wav_samples(const std::string& path, WavFormatCheck accept, WavFormat* format,
                      std::vector<int16_t>* samples);

// Writes 16-bit PCM; the header is rewritten after every write so the file is complete whenever
// it is read.
class WavFileWriter {
 public:
  WavFileWriter() = default;
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;
  ~WavFileWriter() { close(); }

  bool open(const std::string& path, int rate, int channels);
  void write(const void* bytes, size_t n);
  void close();

 private:
  void write_header();

  FILE* file_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  uint64_t data_bytes_ = 0;
};

}  // namespace kiv_standin

#endif  // KIV_PLATFORM_LINUX_COMMON_WAV_FILE_H_

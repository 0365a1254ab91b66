/*
 * Turns RIFF/WAVE bytes into 16-bit samples and back, assembling little-endian fields byte by byte
 * so that host byte order does not matter. Reading loads the whole file, then walks its chunks
 * from offset 12 until a data chunk follows an accepted format. Writing needs a successful open
 * first. From then on the byte total kept in the writer feeds the header, which is rewritten in
 * place after appended data and again on close.
 */
#include "wav_file.h"

#include <algorithm>
#include <cstring>

namespace kiv_standin {

namespace {

// The top byte is widened before its shift, since 0x80 or more moved up 24 bits would not fit a
// signed int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

}  // namespace

bool read_wav_samples(const std::string& path, WavFormatCheck accept, WavFormat* format,
                      std::vector<int16_t>* samples) {
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, &bytes)) return false;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  bool have_format = false;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint32_t size = le32(&bytes[pos + 4]);
    const size_t body = pos + 8;
    // A declared size running past the end of the file is cut to the bytes present, so a truncated
    // recording still yields its samples.
    const size_t avail = std::min<size_t>(size, bytes.size() - body);
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && avail >= 16) {
      format->format_tag = le16(&bytes[body]);
      format->channels = le16(&bytes[body + 2]);
      format->rate = static_cast<int>(le32(&bytes[body + 4]));
      format->bits = le16(&bytes[body + 14]);
      if (!accept(*format)) return false;
      have_format = true;
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0 && have_format) {
      samples->resize(avail / 2);
      for (size_t i = 0; i < samples->size(); ++i) (*samples)[i] = static_cast<int16_t>(le16(&bytes[body + 2 * i]));
      return true;
    }
    // Chunks start on even offsets, so an odd size of 5 moves on by 6 after the 8-byte chunk
    // header.
    pos = body + size + (size & 1);
  }
  return false;
}

bool WavFileWriter::open(const std::string& path, int rate, int channels) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  rate_ = rate;
  channels_ = channels;
  data_bytes_ = 0;
  write_header();
  return true;
}

void WavFileWriter::write(const void* bytes, size_t n) {
  if (!file_ || n == 0) return;
  std::fwrite(bytes, 1, n, file_);
  data_bytes_ += n;
  write_header();
}

void WavFileWriter::close() {
  if (!file_) return;
  write_header();
  std::fclose(file_);
  file_ = nullptr;
}

void WavFileWriter::write_header() {
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  // Counts everything after the first 8 bytes: 44 - 8 = 36 plus the data, so 320 data bytes give
  // 356.
  put32(h + 4, static_cast<uint32_t>(36 + data_bytes_));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, static_cast<uint16_t>(channels_));
  put32(h + 24, static_cast<uint32_t>(rate_));
  put32(h + 28, static_cast<uint32_t>(rate_ * channels_ * 2));
  put16(h + 32, static_cast<uint16_t>(channels_ * 2));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, static_cast<uint32_t>(data_bytes_));
  const long end = std::ftell(file_);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof(h), file_);
  // On open the position is still 0, so it moves to 44; later calls return to the end, where the
  // next samples belong.
  std::fseek(file_, end < 44 ? 44 : end, SEEK_SET);
  std::fflush(file_);
}

}  // namespace kiv_standin

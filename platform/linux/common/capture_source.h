// What a stand-in recorder captures, as given in its environment variable: a WAV file's path,
// "tone:<hz>[:<amplitude>]", or nothing for silence.
#ifndef KIV_PLATFORM_LINUX_COMMON_CAPTURE_SOURCE_H_
#define KIV_PLATFORM_LINUX_COMMON_CAPTURE_SOURCE_H_

#include <cstdio>
#include <cstring>
#include <string>

namespace kiv_standin {

struct CaptureSource {
  enum Kind { kSilence, kWav, kTone } kind = kSilence;
  std::string path;
  int tone_hz = 0;
  int tone_amplitude = 8000;
};

inline CaptureSource parse_capture(const char* text) {
  CaptureSource source;
  if (text == nullptr || text[0] == '\0') return source;
  if (std::strncmp(text, "tone:", 5) == 0) {
    source.kind = CaptureSource::kTone;
    std::sscanf(text + 5, "%d:%d", &source.tone_hz, &source.tone_amplitude);
    return source;
  }
  source.kind = CaptureSource::kWav;
  source.path = text;
  return source;
}

}  // namespace kiv_standin

#endif  // KIV_PLATFORM_LINUX_COMMON_CAPTURE_SOURCE_H_

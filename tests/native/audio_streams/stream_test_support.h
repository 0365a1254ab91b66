// Shared helpers of the stream tests: a factory holding the filters the streams build on, tone
// packets in L16 and opus, and waiting for conditions that other threads make true.
#ifndef KIV_TESTS_NATIVE_AUDIO_STREAMS_STREAM_TEST_SUPPORT_H_
#define KIV_TESTS_NATIVE_AUDIO_STREAMS_STREAM_TEST_SUPPORT_H_

#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "audio/codec_l16.h"
#include "audio/codec_opus.h"
#include "audio/media_graph.h"
#include "audio/net_sink.h"
#include "audio/net_source.h"
#include "audio/voice_activity.h"
#include "rtc_base/logging.h"

namespace kiv_test {

// A voice-initialised factory that also holds the network filters and codecs, whether or not the
// catalogue registers them yet.
class StreamFactory {
 public:
  StreamFactory() : factory_(factory_create_with_voice()) {
    for (FilterDesc* d : {&kNetSourceDesc, &kNetSinkDesc, &kS16leEncoderDesc, &kS16leDecoderDesc,
                          &kCodecEncoderDesc, &kCodecDecoderDesc, &kVadFilterDesc}) {
      if (!factory_find_desc_by_name(factory_, d->name)) factory_register_filter(factory_, d);
    }
  }
  ~StreamFactory() { factory_destroy(factory_); }
  FilterFactory* get() const { return factory_; }
  Filter* create(const char* name) const {
    return factory_create_filter(factory_, factory_find_desc_by_name(factory_, name));
  }

 private:
  FilterFactory* factory_;
};

// Samples of a sine, continuing from `position` (in samples per channel).
inline std::vector<int16_t> sine(int rate, int channels, int frames, uint64_t position,
                                 double hz = 440, double amplitude = 8000) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames * channels));
  for (int i = 0; i < frames; ++i) {
    auto v = static_cast<int16_t>(
        amplitude * std::sin(2 * M_PI * hz * static_cast<double>(position + i) / rate));
    for (int c = 0; c < channels; ++c) pcm[static_cast<size_t>(i * channels + c)] = v;
  }
  return pcm;
}

inline std::vector<uint8_t> as_bytes(const std::vector<int16_t>& pcm) {
  const auto* p = reinterpret_cast<const uint8_t*>(pcm.data());
  return {p, p + pcm.size() * 2};
}

inline double rms_of(const std::vector<int16_t>& x) {
  double sum = 0;
  for (int16_t v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// One opus packet per call, 20 ms of a sine each.
class OpusTonePackets {
 public:
  OpusTonePackets(int rate, int channels) : rate_(rate), channels_(channels) {
    int error = 0;
    enc_ = opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, &error);
  }
  ~OpusTonePackets() { opus_encoder_destroy(enc_); }
  std::vector<uint8_t> next() {
    const int frames = rate_ / 50;
    std::vector<int16_t> pcm = sine(rate_, channels_, frames, position_);
    position_ += static_cast<uint64_t>(frames);
    std::vector<uint8_t> out(1500);
    int n = opus_encode(enc_, pcm.data(), frames, out.data(), static_cast<opus_int32>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  uint32_t samples_per_packet() const { return static_cast<uint32_t>(rate_ / 50); }

 private:
  int rate_;
  int channels_;
  OpusEncoder* enc_ = nullptr;
  uint64_t position_ = 0;
};

// Keeps WebRTC's own error lines (one per undecodable packet) out of a fuzz run's output.
class QuietWebRtcLog {
 public:
  QuietWebRtcLog() : saved_(rtc::LogMessage::GetLogToDebug()) {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  }
  ~QuietWebRtcLog() { rtc::LogMessage::LogToDebug(saved_); }

 private:
  rtc::LoggingSeverity saved_;
};

inline bool wait_for(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_AUDIO_STREAMS_STREAM_TEST_SUPPORT_H_

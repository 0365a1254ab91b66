// AudioDecoder: one source of a stream. Each started source is a small graph on its own ticker
// (network source -> L16 decoder -> [resampler] -> [voice activity] -> network sink) that turns
// written packets or PCM into 10 ms frames in an output buffer, from which its stream takes one
// frame per mixing round.
#ifndef KIV_AUDIO_AUDIO_SOURCE_H_
#define KIV_AUDIO_AUDIO_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/audio_interfaces.h"
#include "audio/message_block.h"

struct Filter;
struct Ticker;

namespace Kiv {

class StreamMixer;

inline constexpr int kDecodeRawPcm = 0;
inline constexpr int kDecodeNetwork = 1;
// Remote packets carry the 16-byte header and at most this many bytes in all.
inline constexpr int kMaxRemotePacket = 1400;

class AudioSourceBase : public AudioSource {};

class AudioDecoder : public AudioSourceBase {
 public:
  AudioDecoder(StreamMixer* stream, int slot, bool fileSource);
  ~AudioDecoder() override;

  void setEventObserver(EventObserver* observer, int intervalMs, int64_t observerId) override;
  void setDecodeParam(int rate, int channels) override;
  int sourceStart() override;
  bool sourceIsStarted() override { return started_.load(); }
  void pause(bool paused) override {}
  void setMuted(bool muted) override { muted_.store(muted); }
  int writeData(const uint8_t* data, int length) override;
  void adjustVolume(int volume) override;
  int getWrittenSize() override { return 0; }
  int sourceStop() override;
  int getBufferedMs() override;
  int getMinDelayMs() override { return min_delay_ms_.load(); }
  int setMinDelayMs(int ms) override;
  void setDecodeType(int type) override;
  EventObserver* getEventObserver() override;
  void setDataCallback(SourceDataCallback callback, void* context) override;

  // For the stream's mixing: exactly `bytes` bytes of output, or -1 (muted, stopped, not enough
  // buffered, or an uplink pre-buffer not yet reached).
  int read(uint8_t* out, int bytes);
  int slot() const { return slot_.load(); }
  // The stream let go of this source (its slot was freed).
  void releaseSlot() { slot_.store(-1); }
  bool isFileSource() const { return file_source_; }
  float gain() const { return gain_.load(); }

 private:
  static void onFrame(uint8_t* data, int length, uint16_t sequence, uint32_t timestamp, void* ctx);
  static void onVadEvent(void* ctx, Filter* f, uint32_t event, void* arg);
  void teardownLocked();

  StreamMixer* const stream_;
  std::atomic<int> slot_;
  const bool file_source_;
  // Writers hold write_mu_ (a pull-mode write sleeps to pace the writer); start, stop and the
  // format setters hold both, write_mu_ first; mixing reads hold only state_mu_, so pacing never
  // stalls the mix.
  std::mutex write_mu_;
  std::mutex state_mu_;
  std::atomic<bool> started_{false};
  int decode_type_ = kDecodeRawPcm;
  int in_rate_ = 16000;
  int in_channels_ = 1;
  int out_rate_ = 16000;
  int out_channels_ = 1;
  Ticker* ticker_ = nullptr;
  Filter* source_ = nullptr;
  Filter* decoder_ = nullptr;
  Filter* resampler_ = nullptr;
  Filter* vad_ = nullptr;
  Filter* sink_ = nullptr;

  std::mutex buffer_mu_;
  Bufferizer output_;
  uint64_t output_cap_ = 0;

  std::atomic<bool> muted_{false};
  std::atomic<float> gain_{1.0f};
  std::mutex observer_mu_;
  EventObserver* event_observer_ = nullptr;
  int event_interval_ms_ = -1;
  int64_t event_observer_id_ = -1;
  SourceDataCallback data_callback_ = nullptr;
  void* data_context_ = nullptr;
  std::atomic<int> min_delay_ms_{0};
  const bool uplink_;
  bool prebuffer_pending_ = true;
  uint64_t prebuffer_bytes_ = 0;
  int prebuffer_delay_ms_ = 0;
};

}  // namespace Kiv

#endif  // KIV_AUDIO_AUDIO_SOURCE_H_

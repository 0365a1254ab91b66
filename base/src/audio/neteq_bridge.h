// The bridge between a network source and WebRTC's NetEq jitter buffer and decoder: packets go in
// with their sequence number and timestamp, one 10 ms frame of decoded (or concealed) audio comes
// out per tick, and the playout position is reported for audio/video synchronisation.
#ifndef KIV_AUDIO_NETEQ_BRIDGE_H_
#define KIV_AUDIO_NETEQ_BRIDGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace webrtc {
class NetEq;
}

namespace Kiv {

inline constexpr int kNetCodecL16 = 0;
inline constexpr int kNetCodecOpus = 1;

// Receives the playout position (ms) of each decoded block of a user. The video engine installs
// it; until then positions are only kept by the bridge.
using AudioPlayoutReporter = void (*)(uint32_t userId, uint32_t playoutMs);
void set_audio_playout_reporter(AudioPlayoutReporter reporter);

class NetEqBridge {
 public:
  // Null (after the error "invalid codec") for anything but L16 at 8000, 16000, 32000 or 48000 Hz
  // and opus at 8000, 16000 or 48000 Hz, with 1 or 2 channels.
  static std::unique_ptr<NetEqBridge> Create(int codec, int rate, int channels, int minDelayMs,
                                             uint32_t userId);
  ~NetEqBridge();
  NetEqBridge(const NetEqBridge&) = delete;
  NetEqBridge& operator=(const NetEqBridge&) = delete;

  // NetEq's result (0 or -1). An empty payload is an empty packet.
  int Insert(uint16_t sequence, uint32_t timestamp, const uint8_t* payload, size_t length);
  // One 10 ms frame into `out` (room for rate * channels / 100 samples). Returns the samples per
  // channel and sets `channels`, or -1 when NetEq produced nothing.
  int GetAudio(int16_t* out, int* channels);
  int SetMinimumDelay(int ms);  // 0 or -1
  int BufferedMs() const;
  // Samples NetEq had to conceal since it was made (lost audio that no packet, nor a packet's
  // redundant copy, brought).
  uint64_t ConcealedSamples() const;
  uint32_t lastPlayoutMs() const { return last_playout_ms_; }

 private:
  NetEqBridge(int codec, int rate, int channels, uint32_t userId,
              std::unique_ptr<webrtc::NetEq> neteq);

  const int codec_;
  const int rate_;
  const int channels_;
  const uint32_t user_id_;
  std::unique_ptr<webrtc::NetEq> neteq_;
  uint32_t last_playout_ms_ = 0;
};

}  // namespace Kiv

#endif  // KIV_AUDIO_NETEQ_BRIDGE_H_

#include "audio/neteq_bridge.h"

#include <opus/opus.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/audio_codecs/L16/audio_decoder_L16.h"
#include "api/audio_codecs/audio_decoder.h"
#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_format.h"
#include "api/make_ref_counted.h"
#include "api/neteq/neteq.h"
#include "api/rtp_headers.h"
#include "foundation/log_core.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "system_wrappers/include/clock.h"

namespace Kiv {
namespace {

constexpr int kPayloadType = 97;
constexpr uint32_t kSsrc = 12345678;
constexpr int kMaxOpusFrameMs = 120;
constexpr int kNetEqMaxSamples = 5760;  // NetEq's decode buffer, all channels together

std::atomic<AudioPlayoutReporter> g_playout_reporter{nullptr};

// Opus on libopus at the stream's own rate: WebRTC's stock opus decoder only runs at 16 or
// 48 kHz and reads its format from 48 kHz SDP, while packets here are stamped at the sender's
// rate (8, 16 or 48 kHz). Lost packets are concealed by NetEq's own expansion.
class OpusNetEqDecoder final : public webrtc::AudioDecoder {
 public:
  static std::unique_ptr<OpusNetEqDecoder> Create(int rate, int channels) {
    int error = OPUS_OK;
    OpusDecoder* dec = opus_decoder_create(rate, channels, &error);
    if (error != OPUS_OK || !dec) return nullptr;
    return std::unique_ptr<OpusNetEqDecoder>(new OpusNetEqDecoder(dec, rate, channels));
  }
  ~OpusNetEqDecoder() override { opus_decoder_destroy(dec_); }

  void Reset() override { opus_decoder_ctl(dec_, OPUS_RESET_STATE); }
  int SampleRateHz() const override { return rate_; }
  size_t Channels() const override { return static_cast<size_t>(channels_); }
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override {
    if (!encoded || encoded_len == 0) return -1;
    int n = opus_packet_get_nb_samples(encoded, static_cast<opus_int32>(encoded_len), rate_);
    return n > 0 ? n : -1;
  }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int /*sample_rate_hz*/,
                     int16_t* decoded, SpeechType* speech_type) override {
    *speech_type = kSpeech;
    const int max_frame = std::min(rate_ * kMaxOpusFrameMs / 1000, kNetEqMaxSamples / channels_);
    int n = opus_decode(dec_, encoded, static_cast<opus_int32>(encoded_len), decoded, max_frame, 0);
    return n < 0 ? -1 : n * channels_;
  }

 private:
  OpusNetEqDecoder(OpusDecoder* dec, int rate, int channels)
      : dec_(dec), rate_(rate), channels_(channels) {}
  OpusDecoder* dec_;
  const int rate_;
  const int channels_;
};

class OpusDecoderFactory : public webrtc::AudioDecoderFactory {
 public:
  std::vector<webrtc::AudioCodecSpec> GetSupportedDecoders() override { return {}; }
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override {
    return strcasecmp(format.name.c_str(), "opus") == 0;
  }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const webrtc::SdpAudioFormat& format,
      absl::optional<webrtc::AudioCodecPairId> /*codec_pair_id*/) override {
    if (!IsSupportedDecoder(format)) return nullptr;
    return OpusNetEqDecoder::Create(format.clockrate_hz, static_cast<int>(format.num_channels));
  }
};

bool codec_accepted(int codec, int rate, int channels) {
  if (channels != 1 && channels != 2) return false;
  if (codec == kNetCodecL16) return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
  if (codec == kNetCodecOpus) return rate == 8000 || rate == 16000 || rate == 48000;
  return false;
}

}  // namespace

void set_audio_playout_reporter(AudioPlayoutReporter reporter) {
  g_playout_reporter.store(reporter);
}

std::unique_ptr<NetEqBridge> NetEqBridge::Create(int codec, int rate, int channels, int minDelayMs,
                                                 uint32_t userId) {
  log_info_printf("codec:%d, rate: %d, channels: %d", codec, rate, channels);
  if (!codec_accepted(codec, rate, channels)) {
    log_error_printf("invalid codec");
    return nullptr;
  }
  webrtc::NetEq::Config config;
  config.sample_rate_hz = rate;
  config.max_packets_in_buffer = 2000;
  config.max_delay_ms = 5000;
  config.min_delay_ms = minDelayMs;
  config.enable_fast_accelerate = true;

  rtc::scoped_refptr<webrtc::AudioDecoderFactory> decoders =
      codec == kNetCodecL16 ? webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderL16>()
                            : rtc::scoped_refptr<webrtc::AudioDecoderFactory>(
                                  rtc::make_ref_counted<OpusDecoderFactory>());
  std::unique_ptr<webrtc::NetEq> neteq = webrtc::DefaultNetEqFactory().CreateNetEq(
      config, decoders, webrtc::Clock::GetRealTimeClock());
  if (!neteq) return nullptr;

  webrtc::SdpAudioFormat format(codec == kNetCodecL16 ? "L16" : "opus", rate,
                                static_cast<size_t>(channels));
  if (codec == kNetCodecOpus && channels == 2)
    format.parameters = {{"stereo", "1"}, {"useinbandfec", "1"}};
  if (!neteq->RegisterPayloadType(kPayloadType, format)) {
    log_error_printf("invalid codec");
    return nullptr;
  }
  return std::unique_ptr<NetEqBridge>(
      new NetEqBridge(codec, rate, channels, userId, std::move(neteq)));
}

NetEqBridge::NetEqBridge(int codec, int rate, int channels, uint32_t userId,
                         std::unique_ptr<webrtc::NetEq> neteq)
    : codec_(codec), rate_(rate), channels_(channels), user_id_(userId), neteq_(std::move(neteq)) {}

NetEqBridge::~NetEqBridge() = default;

int NetEqBridge::Insert(uint16_t sequence, uint32_t timestamp, const uint8_t* payload,
                        size_t length) {
  webrtc::RTPHeader header;
  header.markerBit = true;
  header.payloadType = kPayloadType;
  header.sequenceNumber = sequence;
  header.timestamp = timestamp;
  header.ssrc = kSsrc;
  header.headerLength = 12;
  header.payload_type_frequency = rate_;
  if (!payload) length = 0;
  return neteq_->InsertPacket(header, rtc::ArrayView<const uint8_t>(payload, length));
}

int NetEqBridge::GetAudio(int16_t* out, int* channels) {
  webrtc::AudioFrame frame;
  bool muted = false;
  if (neteq_->GetAudio(&frame, &muted) != webrtc::NetEq::kOK) return -1;
  if (rate_ >= 1000) last_playout_ms_ = frame.timestamp_ / static_cast<uint32_t>(rate_ / 1000);
  if (AudioPlayoutReporter report = g_playout_reporter.load()) report(user_id_, last_playout_ms_);

  // The frame should be exactly 10 ms at our rate; anything else is cut or padded to that.
  const size_t want = static_cast<size_t>(rate_ * channels_ / 100);
  const size_t have = frame.samples_per_channel_ * frame.num_channels_;
  const size_t n = std::min(want, have);
  if (muted || frame.num_channels_ != static_cast<size_t>(channels_)) {
    std::memset(out, 0, want * sizeof(int16_t));
    if (!muted && frame.num_channels_ == 1 && channels_ == 2) {
      const int16_t* src = frame.data();
      for (size_t i = 0; i < std::min(frame.samples_per_channel_, want / 2); ++i)
        out[2 * i] = out[2 * i + 1] = src[i];
    }
  } else {
    std::memcpy(out, frame.data(), n * sizeof(int16_t));
    if (n < want) std::memset(out + n, 0, (want - n) * sizeof(int16_t));
  }
  *channels = channels_;
  return rate_ / 100;
}

int NetEqBridge::SetMinimumDelay(int ms) { return neteq_->SetMinimumDelay(ms) ? 0 : -1; }

int NetEqBridge::BufferedMs() const {
  return neteq_->CurrentNetworkStatistics().current_buffer_size_ms;
}

}  // namespace Kiv

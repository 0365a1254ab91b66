/*
 * Turns packets that arrive unevenly into steady 10 ms PCM frames with WebRTC's NetEq. Create
 * checks the format, picks a decoder factory (WebRTC's own for L16, the libopus decoder below for
 * opus) and registers one payload type, which Insert puts on each packet. For opus, NetEq has the
 * decoder split a packet into primary and redundant frames and decodes them as playout needs them.
 * GetAudio fits the result to the bridge's rate and channels and passes the playout time to a
 * reporter shared by all bridges.
 */
#include "audio/neteq_bridge.h"

#include <opus/opus.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <memory>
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
#include "rtc_base/buffer.h"
#include "foundation/log_core.h"
#include "modules/audio_coding/neteq/default_neteq_factory.h"
#include "system_wrappers/include/clock.h"

namespace Kiv {
namespace {

// Create registers the decoder under this number and Insert stamps it on packets. The two must
// match, or NetEq finds no decoder for them.
constexpr int kPayloadType = 97;
// The same for each packet, so NetEq sees one unbroken stream.
constexpr uint32_t kSsrc = 12345678;
constexpr int kMaxOpusFrameMs = 120;
// Equals 120 ms of mono or 60 ms of stereo at 48 kHz.
constexpr int kNetEqMaxSamples = 5760;  // NetEq's decode buffer, all channels together

// Atomic because it can be set on one thread while GetAudio reads it on another.
std::atomic<AudioPlayoutReporter> g_playout_reporter{nullptr};

// True when the first frame of an opus packet carries in-band FEC (LBRR) data for the audio before
// it. Only SILK and hybrid frames can; the flag follows the per-frame voice activity bits of each
// channel at the start of the frame's range-coded data.
bool opus_packet_has_fec(const uint8_t* packet, size_t length) {
  if (!packet || length == 0) return false;
  // The top five bits of the first byte select mode, bandwidth and frame size.
  const int config = packet[0] >> 3;
  if (config >= 16) return false;  // CELT only
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  const int count = opus_packet_parse(packet, static_cast<opus_int32>(length), nullptr, frames, sizes, nullptr);
  // An unreadable packet, or a first frame without bytes, has no flag to look at.
  if (count <= 0 || sizes[0] <= 0) return false;
  const int frame_samples = opus_packet_get_samples_per_frame(packet, 48000);
  // SILK codes 20 ms frames: a 10 ms or 20 ms opus frame holds one, 40 ms two, 60 ms three.
  const int silk_frames = std::max(1, frame_samples / 960);
  // Each channel has one activity bit per SILK frame, then its FEC flag. Mono 20 ms puts the flag
  // at bit 1 (mask 0x40); stereo 60 ms puts the second channel's at 2 * 4 - 1 = 7, the last bit of
  // the byte.
  const int channels = opus_packet_get_nb_channels(packet);
  for (int c = 0; c < channels; ++c) {
    const int bit = (c + 1) * (silk_frames + 1) - 1;
    if (bit < 8 && (frames[0][0] & (0x80 >> bit))) return true;
  }
  return false;
}

// Opus on libopus at the stream's own rate: WebRTC's stock opus decoder only runs at 16 or
// 48 kHz and reads its format from 48 kHz SDP, while packets here are stamped at the sender's
// rate (8, 16 or 48 kHz). A packet carrying in-band FEC is also offered as the redundant copy of
// the audio before it: when that packet is lost NetEq decodes the copy instead of concealing.
class OpusNetEqDecoder final : public webrtc::AudioDecoder {
 public:
  // Gives null when libopus refuses the rate or channel count. Otherwise the new object owns the
  // libopus decoder and destroys it.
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
  // Samples per channel for all frames in the packet, at the stream's rate: 20 ms at 16 kHz is
  // 320. Gives -1 for an empty or unreadable packet.
  int PacketDuration(const uint8_t* encoded, size_t encoded_len) const override {
    if (!encoded || encoded_len == 0) return -1;
    int n = opus_packet_get_nb_samples(encoded, static_cast<opus_int32>(encoded_len), rate_);
    return n > 0 ? n : -1;
  }
  // The redundant copy covers one frame: the one before the packet's first.
  int PacketDurationRedundant(const uint8_t* encoded, size_t encoded_len) const override {
    if (!PacketHasFec(encoded, encoded_len)) return 0;
    // One frame, not the whole packet: three 20 ms frames at 48 kHz still give 960.
    const int n = opus_packet_get_samples_per_frame(encoded, rate_);
    return n > 0 ? n : 0;
  }
  bool PacketHasFec(const uint8_t* encoded, size_t encoded_len) const override {
    return opus_packet_has_fec(encoded, encoded_len);
  }

  // Makes one or two frames from a packet. With 20 ms at 48 kHz and timestamp 48000, the redundant
  // copy is placed at 47040 and the primary at 48000.
  std::vector<ParseResult> ParsePayload(rtc::Buffer&& payload, uint32_t timestamp) override {
    std::vector<ParseResult> results;
    const int redundant = PacketDurationRedundant(payload.data(), payload.size());
    if (redundant > 0) {
      // Needs its own bytes, because the payload itself is moved into the primary frame below.
      rtc::Buffer copy(payload.data(), payload.size());
      // Priority 1: used only when the primary copy of that audio never came.
      results.emplace_back(timestamp - static_cast<uint32_t>(redundant), 1,
                           std::make_unique<Frame>(this, std::move(copy), false));
    }
    results.emplace_back(timestamp, 0, std::make_unique<Frame>(this, std::move(payload), true));
    return results;
  }

 protected:
  int DecodeRedundantInternal(const uint8_t* encoded, size_t encoded_len, int /*sample_rate_hz*/,
                              int16_t* decoded, SpeechType* speech_type) override {
    *speech_type = kSpeech;
    // libopus rebuilds the lost audio only when asked for just its length, so the frame size is
    // the redundant duration and not the free room.
    const int frame = PacketDurationRedundant(encoded, encoded_len);
    if (frame <= 0 || frame * channels_ > kNetEqMaxSamples) return -1;
    const int n = opus_decode(dec_, encoded, static_cast<opus_int32>(encoded_len), decoded, frame, 1);
    // NetEq counts samples over all channels, while libopus returns them per channel: 960 in
    // stereo becomes 1920.
    return n < 0 ? -1 : n * channels_;
  }

  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int /*sample_rate_hz*/,
                     int16_t* decoded, SpeechType* speech_type) override {
    *speech_type = kSpeech;
    // The room is per channel: 48 kHz stereo gets min(5760, 2880) = 2880 samples, or 60 ms. For a
    // longer packet libopus returns an error instead of writing past the buffer.
    const int max_frame = std::min(rate_ * kMaxOpusFrameMs / 1000, kNetEqMaxSamples / channels_);
    int n = opus_decode(dec_, encoded, static_cast<opus_int32>(encoded_len), decoded, max_frame, 0);
    return n < 0 ? -1 : n * channels_;
  }

 private:
  // One decodable frame of a packet: the primary audio or its redundant copy of the audio before.
  class Frame final : public webrtc::AudioDecoder::EncodedAudioFrame {
   public:
    // Owns its payload but not the decoder, which must outlive the frame.
    Frame(OpusNetEqDecoder* decoder, rtc::Buffer&& payload, bool primary)
        : decoder_(decoder), payload_(std::move(payload)), primary_(primary) {}
    size_t Duration() const override {
      const int n = primary_ ? decoder_->PacketDuration(payload_.data(), payload_.size())
                             : decoder_->PacketDurationRedundant(payload_.data(), payload_.size());
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Opus marks silence under discontinuous transmission with packets of at most two bytes.
    bool IsDtxPacket() const override { return payload_.size() <= 2; }
    absl::optional<DecodeResult> Decode(rtc::ArrayView<int16_t> decoded) const override {
      SpeechType type = kSpeech;
      // The base class takes the room in bytes, not samples, and checks the expected duration
      // against it before decoding.
      const size_t room = decoded.size() * sizeof(int16_t);
      const int n = primary_ ? decoder_->Decode(payload_.data(), payload_.size(), decoder_->SampleRateHz(), room,
                                                decoded.data(), &type)
                             : decoder_->DecodeRedundant(payload_.data(), payload_.size(), decoder_->SampleRateHz(),
                                                         room, decoded.data(), &type);
      if (n < 0) return absl::nullopt;
      return DecodeResult{static_cast<size_t>(n), type};
    }

   private:
    OpusNetEqDecoder* const decoder_;
    const rtc::Buffer payload_;
    const bool primary_;
  };

  OpusNetEqDecoder(OpusDecoder* dec, int rate, int channels)
      : dec_(dec), rate_(rate), channels_(channels) {}
  OpusDecoder* dec_;
  const int rate_;
  const int channels_;
};

class OpusDecoderFactory : public webrtc::AudioDecoderFactory {
 public:
  // Empty because the bridge never lists formats; it registers the one it wants, which is checked
  // by name in IsSupportedDecoder.
  std::vector<webrtc::AudioCodecSpec> GetSupportedDecoders() override { return {}; }
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat& format) override {
    return strcasecmp(format.name.c_str(), "opus") == 0;
  }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const webrtc::SdpAudioFormat& format,
      absl::optional<webrtc::AudioCodecPairId> /*codec_pair_id*/) override {
    if (!IsSupportedDecoder(format)) return nullptr;
    // The clock rate is used directly as the decoder's rate, so Create must pass the sender's real
    // rate and not the 48 kHz usual in SDP.
    return OpusNetEqDecoder::Create(format.clockrate_hz, static_cast<int>(format.num_channels));
  }
};

// Opus leaves out 32 kHz because libopus cannot decode to it. All accepted rates divide evenly by
// 1000, which the frame sizes and the millisecond time in GetAudio rely on.
bool codec_accepted(int codec, int rate, int channels) {
  if (channels != 1 && channels != 2) return false;
  if (codec == kNetCodecL16) return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
  if (codec == kNetCodecOpus) return rate == 8000 || rate == 16000 || rate == 48000;
  return false;
}

}  // namespace

// Pass null to stop reports. A report that has already loaded the old pointer may still run after
// this returns.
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
  // Only the starting value; SetMinimumDelay can change it on a running bridge.
  config.min_delay_ms = minDelayMs;
  config.enable_fast_accelerate = true;

  rtc::scoped_refptr<webrtc::AudioDecoderFactory> decoders =
      codec == kNetCodecL16 ? webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderL16>()
                            : rtc::scoped_refptr<webrtc::AudioDecoderFactory>(
                                  rtc::make_ref_counted<OpusDecoderFactory>());
  std::unique_ptr<webrtc::NetEq> neteq = webrtc::DefaultNetEqFactory().CreateNetEq(
      config, decoders, webrtc::Clock::GetRealTimeClock());
  if (!neteq) return nullptr;

  // The name must be one the chosen factory knows, and for opus the rate and channels here become
  // the decoder's own.
  webrtc::SdpAudioFormat format(codec == kNetCodecL16 ? "L16" : "opus", rate,
                                static_cast<size_t>(channels));
  // The opus factory above reads only the name, rate and channel count, so these parameters do not
  // change how it decodes.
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
  // The RTP header is built here; only sequence and timestamp differ between packets. The
  // timestamp must count at rate_, as the decoder's durations do.
  webrtc::RTPHeader header;
  header.markerBit = true;
  header.payloadType = kPayloadType;
  header.sequenceNumber = sequence;
  header.timestamp = timestamp;
  header.ssrc = kSsrc;
  header.headerLength = 12;
  header.payload_type_frequency = rate_;
  // Keeps a null pointer from being paired with a length in the view, which does not own the
  // bytes.
  if (!payload) length = 0;
  return neteq_->InsertPacket(header, rtc::ArrayView<const uint8_t>(payload, length));
}

// `out` must have room for rate / 100 samples in each channel, and on success all of it is
// written. On failure it is left untouched and -1 is returned.
int NetEqBridge::GetAudio(int16_t* out, int* channels) {
  webrtc::AudioFrame frame;
  bool muted = false;
  if (neteq_->GetAudio(&frame, &muted) != webrtc::NetEq::kOK) return -1;
  // Changes samples to milliseconds: 96000 at 48 kHz is 96000 / 48 = 2000.
  if (rate_ >= 1000) last_playout_ms_ = frame.timestamp_ / static_cast<uint32_t>(rate_ / 1000);
  // Runs on the caller's thread. source_process calls GetAudio with its lock held, so a reporter
  // that calls back into the same source would deadlock.
  if (AudioPlayoutReporter report = g_playout_reporter.load()) report(user_id_, last_playout_ms_);

  // The frame should be exactly 10 ms at our rate; anything else is cut or padded to that.
  const size_t want = static_cast<size_t>(rate_ * channels_ / 100);
  const size_t have = frame.samples_per_channel_ * frame.num_channels_;
  const size_t n = std::min(want, have);
  // Silence is written first, then a mono frame is copied to both sides of a stereo output. Other
  // channel mismatches stay silent, as their samples would be interleaved wrongly.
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
  // Samples per channel, not the total written: 48 kHz stereo returns 480 after filling 960.
  return rate_ / 100;
}

// NetEq refuses a delay outside its range, such as a negative one, and keeps the one it had.
int NetEqBridge::SetMinimumDelay(int ms) { return neteq_->SetMinimumDelay(ms) ? 0 : -1; }

// A running total since this NetEq was created, so the loss over a period is the difference
// between two readings.
uint64_t NetEqBridge::ConcealedSamples() const { return neteq_->GetLifetimeStatistics().concealed_samples; }

int NetEqBridge::BufferedMs() const {
  return neteq_->CurrentNetworkStatistics().current_buffer_size_ms;
}

}  // namespace Kiv

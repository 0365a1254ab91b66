/*
 * Wraps the H.264 encoders of another factory so that their key frame interval can be set apart
 * from WebRTC's own codec settings. The factory and its encoders share one atomic holding the
 * interval. Each encoder reads it during InitEncode, so a new value reaches a running encoder only
 * when it is initialised again. Encoders for other codecs are returned as the inner factory made
 * them.
 */
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"

#include "api/video_codecs/video_encoder.h"

namespace Kiv {

namespace {

constexpr char kH264[] = "H264";

// An H.264 encoder initialised with the key frame interval the engine was given (the server's
// `key_interval`); everything else goes to the wrapped encoder unchanged.
class KeyIntervalH264Encoder : public webrtc::VideoEncoder {
 public:
  KeyIntervalH264Encoder(std::unique_ptr<webrtc::VideoEncoder> inner, std::shared_ptr<std::atomic<int>> interval)
      : inner_(std::move(inner)), interval_(std::move(interval)) {}

  void SetFecControllerOverride(webrtc::FecControllerOverride* override) override {
    inner_->SetFecControllerOverride(override);
  }
  int InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) override {
    // Null settings leave nothing to copy, so the wrapped encoder decides the result.
    if (codec_settings == nullptr) return inner_->InitEncode(codec_settings, settings);
    // The caller's settings are const, so the interval is changed in a local copy, which lives
    // only until this call returns.
    webrtc::VideoCodec codec = *codec_settings;
    const int frames = interval_->load();
    // Zero or less keeps the interval WebRTC chose: with 3000 in the settings, 60 here gives 60
    // and 0 leaves 3000. The codec type is tested first because H264() is valid only for H.264
    // settings.
    if (codec.codecType == webrtc::kVideoCodecH264 && frames > 0) codec.H264()->keyFrameInterval = frames;
    return inner_->InitEncode(&codec, settings);
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    return inner_->RegisterEncodeCompleteCallback(callback);
  }
  int32_t Release() override { return inner_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override {
    return inner_->Encode(frame, frame_types);
  }
  void SetRates(const RateControlParameters& parameters) override { inner_->SetRates(parameters); }
  void OnPacketLossRateUpdate(float packet_loss_rate) override { inner_->OnPacketLossRateUpdate(packet_loss_rate); }
  void OnRttUpdate(int64_t rtt_ms) override { inner_->OnRttUpdate(rtt_ms); }
  void OnLossNotification(const LossNotification& loss_notification) override {
    inner_->OnLossNotification(loss_notification);
  }
  EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

 private:
  const std::unique_ptr<webrtc::VideoEncoder> inner_;
  // Shared ownership lets an encoder read the interval even after its factory is gone.
  const std::shared_ptr<std::atomic<int>> interval_;
};

}  // namespace

// The interval starts at 0, which means no override.
KivVideoEncoderFactory::KivVideoEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> inner)
    : inner_(std::move(inner)), h264_key_frame_interval_(std::make_shared<std::atomic<int>>(0)) {}

std::vector<webrtc::SdpVideoFormat> KivVideoEncoderFactory::GetSupportedFormats() const {
  return inner_->GetSupportedFormats();
}

webrtc::VideoEncoderFactory::CodecSupport KivVideoEncoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, absl::optional<std::string> scalability_mode) const {
  return inner_->QueryCodecSupport(format, std::move(scalability_mode));
}

std::unique_ptr<webrtc::VideoEncoder> KivVideoEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
  std::unique_ptr<webrtc::VideoEncoder> encoder = inner_->CreateVideoEncoder(format);
  if (encoder && format.name == kH264) {
    return std::make_unique<KeyIntervalH264Encoder>(std::move(encoder), h264_key_frame_interval_);
  }
  return encoder;
}

}  // namespace Kiv

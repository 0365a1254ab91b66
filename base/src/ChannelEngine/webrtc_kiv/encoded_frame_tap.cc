/*
 * Offers received encoded video frames to the application at two points: before WebRTC's frame
 * buffer, through Transform, and at the decoder, through the wrapper the decoder factory puts
 * round H.264 decoders. At either point a callback that returns true consumes the frame. A
 * registration on the transform side also sets one process-wide flag, and while it is set the
 * wrapped decoders report success without decoding. Callback state and sinks have separate locks,
 * so sinks can be changed while a callback runs.
 */
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"

#include "api/video_codecs/video_decoder.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/logging.h"

namespace Kiv {

namespace {

constexpr char kH264[] = "H264";

// Set by H.264 registrations, read by every H.264 decoder of the process; lives for the process.
std::atomic<bool> g_skip_h264_decode{false};

// An H.264 decoder that answers "decoded" without decoding while the skip flag is set.
class SkippableH264Decoder : public webrtc::VideoDecoder {
 public:
  SkippableH264Decoder(std::unique_ptr<webrtc::VideoDecoder> inner, KivDecoderFrameTap tap)
      : inner_(std::move(inner)), tap_(tap) {}

  bool Configure(const Settings& settings) override {
    configured_ = inner_->Configure(settings);
    return configured_;
  }

  int32_t Decode(const webrtc::EncodedImage& input_image, bool missing_frames, int64_t render_time_ms) override {
    // The tap is asked first, even about an empty image, which it gets as a null pointer with size
    // 0.
    if (tap_.callback != nullptr && tap_.context != nullptr &&
        tap_.callback(tap_.context, tap_.uid, kH264, input_image.size() > 0 ? input_image.data() : nullptr,
                      static_cast<uint32_t>(input_image.size()), input_image.Timestamp())) {
      return WEBRTC_VIDEO_CODEC_OK;  // taken by the application: not decoded
    }
    // Only a configured decoder with real data is skipped; otherwise the call goes on to the
    // wrapped decoder, so its own result for an unconfigured or empty decode still reaches WebRTC.
    if (configured_ && input_image.data() && input_image.size() > 0 && g_skip_h264_decode.load()) {
      return WEBRTC_VIDEO_CODEC_OK;
    }
    return inner_->Decode(input_image, missing_frames, render_time_ms);
  }

  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    return inner_->RegisterDecodeCompleteCallback(callback);
  }

  int32_t Release() override {
    // Until the next successful Configure, Decode no longer takes the skip branch.
    configured_ = false;
    return inner_->Release();
  }

  DecoderInfo GetDecoderInfo() const override { return inner_->GetDecoderInfo(); }
  const char* ImplementationName() const override { return inner_->ImplementationName(); }

 private:
  const std::unique_ptr<webrtc::VideoDecoder> inner_;
  const KivDecoderFrameTap tap_;
  bool configured_ = false;  // on the decode queue only
};

}  // namespace

bool RemoteEncodedFrameSkipsH264Decode() { return g_skip_h264_decode.load(); }

void KivRemoteEncodedFrameTap::RegisterRemoteEncodedFrameCallback(void* context, uint32_t uid,
                                                                   const std::string& codec_name,
                                                                   RemoteEncodedFrameCallback callback) {
  RTC_LOG(LS_INFO) << "register encode frame callback: " << context << " for uid: " << uid;
  std::lock_guard<std::mutex> lock(mutex_);
  if (context == context_ && callback == callback_) return;
  // Another codec name leaves the earlier registration and the flag as they were, so clearing with
  // a null callback must name H264 too.
  if (codec_name != kH264) return;
  context_ = context;
  uid_ = uid;
  codec_name_ = codec_name;
  callback_ = callback;
  // Either one being null turns decoding back on for every wrapped decoder.
  g_skip_h264_decode.store(context != nullptr && callback != nullptr);
}

void KivRemoteEncodedFrameTap::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  {
    // Held while the callback runs, so a registration waits for it, and once that returns the old
    // pair is no longer in use. The callback must not register from inside, as this mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_ && context_) {
      rtc::ArrayView<const uint8_t> data = frame->GetData();
      if (callback_(context_, uid_, codec_name_, data.empty() ? nullptr : data.data(),
                    static_cast<uint32_t>(data.size()), frame->GetTimestamp())) {
        return;  // consumed: never reaches WebRTC's frame buffer or decoder
      }
    }
  }
  // The reference taken here keeps the sink alive for the call below, which runs without the lock,
  // even if the sink is unregistered meanwhile.
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink;
  {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    auto it = sinks_by_ssrc_.find(frame->GetSsrc());
    // A sink registered for the frame's SSRC wins over the general one; with neither, the frame is
    // dropped.
    sink = it != sinks_by_ssrc_.end() ? it->second : sink_;
  }
  if (sink) sink->OnTransformedFrame(std::move(frame));
}

void KivRemoteEncodedFrameTap::RegisterTransformedFrameCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  sink_ = std::move(callback);
}

void KivRemoteEncodedFrameTap::RegisterTransformedFrameSinkCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback, uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  sinks_by_ssrc_[ssrc] = std::move(callback);
}

void KivRemoteEncodedFrameTap::UnregisterTransformedFrameCallback() {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  sink_ = nullptr;
}

void KivRemoteEncodedFrameTap::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  sinks_by_ssrc_.erase(ssrc);
}

KivVideoDecoderFactory::KivVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner)
    : inner_(std::move(inner)) {}

KivVideoDecoderFactory::KivVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner,
                                               KivDecoderFrameTap tap)
    : inner_(std::move(inner)), tap_(tap) {}

std::vector<webrtc::SdpVideoFormat> KivVideoDecoderFactory::GetSupportedFormats() const {
  return inner_->GetSupportedFormats();
}

webrtc::VideoDecoderFactory::CodecSupport KivVideoDecoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, bool reference_scaling) const {
  return inner_->QueryCodecSupport(format, reference_scaling);
}

std::unique_ptr<webrtc::VideoDecoder> KivVideoDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  std::unique_ptr<webrtc::VideoDecoder> decoder = inner_->CreateVideoDecoder(format);
  // The name is compared exactly; a null result or a decoder for another codec is returned
  // unwrapped.
  if (decoder && format.name == kH264) return std::make_unique<SkippableH264Decoder>(std::move(decoder), tap_);
  return decoder;
}

}  // namespace Kiv

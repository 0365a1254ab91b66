// What the system adds to WebRTC, built from outside it through WebRTC's public extension points
// (WebRTC is a prebuilt archive here, so nothing inside it can change).
//
// How each piece is plugged in by the video engine:
//  - Frame hooks: make the local source a `KivVideoTrackSource` (`rtc::make_ref_counted`), or a
//    subclass of it such as the application-fed camera source, and send every captured or
//    external frame through its `OnFrame` (a subclass calls it after its own adaptation, in place
//    of `rtc::AdaptedVideoTrackSource::OnFrame`); install and clear the hooks with
//    `RegisterCaptureFrameCallback` and `RegisterBeautyFrameCallback`.
//  - Sent-picture changes (mirror, shared RTP timestamp origin, input size for the statistics):
//    give the send stream a `KivSendFramePath` wrapping the local source
//    (`send_stream->SetSource(&path, BALANCED)`), not the source itself; local views keep
//    taking their frames straight from the source, so they are not mirrored. The path must
//    outlive the send stream (or its `SetSource(nullptr, ...)`).
//  - No random RTP timestamp offset, and the pacing switch: create the call with `CreateKivCall`
//    instead of `webrtc::Call::Create` (it builds the call on a `KivTransportControllerSendFactory`
//    controller); a pacing change is applied at the next packet reported to `Call::OnSentPacket`.
//  - Remote encoded-frame callback: put a new `KivRemoteEncodedFrameTap` into every receive
//    stream's `Config::frame_transformer` before `CreateVideoReceiveStream`, keep it with the
//    stream and call its `RegisterRemoteEncodedFrameCallback` after creation. The receive streams
//    must be created on an `rtc::Thread` (see `KivRemoteEncodedFrameTap`).
//  - H.264 decode skipping: give the receive streams a `KivVideoDecoderFactory` wrapping the
//    decoder factory they would have used.
//  - Receive statistics: keep one `KivReceiveStatsDeltaKeeper` per receive stream and pass every
//    snapshot's totals through `Take`.
#ifndef KIV_CHANNELENGINE_WEBRTC_KIV_WEBRTC_KIV_H_
#define KIV_CHANNELENGINE_WEBRTC_KIV_WEBRTC_KIV_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/frame_transformer_interface.h"
#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video/video_source_interface.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "call/call.h"
#include "call/rtp_transport_controller_send_factory_interface.h"
#include "media/base/adapted_video_track_source.h"

namespace Kiv {

// ---- Process-wide switches: each one whole value, read once per use without a lock. ----

// Wall-clock origin (low 32 bits of Unix ms) of the sent video RTP timestamps; 0 until the video
// engine sets it, or the first sent frame does.
extern std::atomic<uint32_t> video_rtp_start_timestamp;
// Non-zero: WebRTC's own RTP timestamps (capture NTP time, random offset).
extern std::atomic<int> disable_video_time_sync;
// Mirror the sent picture horizontally (I420 frames).
extern std::atomic<bool> mirror_sent_video;
// Non-zero: the pacer sends at an effectively unlimited rate. 1 until a server configuration
// says otherwise.
extern std::atomic<int> disable_video_pacing;

// ---- Frame hooks ----

using FrameHook = void (*)(void* context, webrtc::VideoFrame& frame);

// Each stores its hook with its own context: clearing one hook leaves the other working.
void RegisterCaptureFrameCallback(void* context, FrameHook hook);
void RegisterBeautyFrameCallback(void* context, FrameHook hook);

// Runs the capture hook, then the beauty hook (each when set) on `frame` with its context. Each
// hook is read with its context once per frame, so a change applies from the next frame.
void RunFrameHooks(webrtc::VideoFrame& frame);

// The local video source: every frame handed to `OnFrame` passes the frame hooks, may be
// rewritten by them, and is then adapted and broadcast to the sinks as WebRTC does.
class KivVideoTrackSource : public rtc::AdaptedVideoTrackSource {
 public:
  explicit KivVideoTrackSource(bool is_screencast = false);
  // For sources that need a cropping/scaling alignment (e.g. hardware encoders).
  KivVideoTrackSource(int required_alignment, bool is_screencast);

  // The captured-frame entry (camera or external frames); any thread.
  void OnFrame(const webrtc::VideoFrame& frame);

  // webrtc::VideoTrackSourceInterface
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return is_screencast_; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  const bool is_screencast_;
};

// ---- Sent picture ----

// The RTP timestamp a frame captured at `capture_ntp_ms` (NTP-epoch ms) carries with the shared
// origin `origin_ms` (Unix ms, low 32 bits): 90 x (capture Unix ms - origin), elapsed clamped at
// 0 and taken as 32 bits, modulo 2^32.
uint32_t RtpTimestampFromOrigin(int64_t capture_ntp_ms, uint32_t origin_ms);

// Stands between the local source and the send stream. Every frame on its way to the encoder is
// mirrored while `mirror_sent_video` is set (I420 buffers), is re-stamped so that WebRTC's
// timestamp rule yields `RtpTimestampFromOrigin` while `disable_video_time_sync` is 0 (setting
// `video_rtp_start_timestamp` on the first frame if still 0), and its size is kept for the send
// statistics. One downstream sink (the send stream's encoder).
class KivSendFramePath : public rtc::VideoSourceInterface<webrtc::VideoFrame>,
                         private rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // `source` (may be null: nothing is sent) must outlive this object or be detached first.
  explicit KivSendFramePath(rtc::VideoSourceInterface<webrtc::VideoFrame>* source);
  ~KivSendFramePath() override;

  // rtc::VideoSourceInterface, called by the send stream.
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                       const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;

  // Width and height of the last frame that entered the send stream (0 before the first).
  int last_input_width() const { return last_width_.load(); }
  int last_input_height() const { return last_height_.load(); }

 private:
  void OnFrame(const webrtc::VideoFrame& frame) override;
  void OnDiscardedFrame() override;

  rtc::VideoSourceInterface<webrtc::VideoFrame>* const source_;
  std::mutex mutex_;
  rtc::VideoSinkInterface<webrtc::VideoFrame>* sink_ = nullptr;  // guarded by mutex_
  std::atomic<int> last_width_{0};
  std::atomic<int> last_height_{0};
};

// ---- Send transport controller: no random RTP timestamp offset, pacing switch ----

// Makes WebRTC's own send transport controller, wrapped so that:
//  - while `disable_video_time_sync` is 0 when a send stream is created, its media SSRCs start
//    with RTP timestamp offset 0 (the sequence numbers stay random), so RTP packets and RTCP
//    sender reports carry the frames' own timestamps;
//  - while `disable_video_pacing` is non-zero the pacing rate is raised far above any media rate
//    (WebRTC's own factor otherwise); a change is applied at the next sent packet.
class KivTransportControllerSendFactory : public webrtc::RtpTransportControllerSendFactoryInterface {
 public:
  std::unique_ptr<webrtc::RtpTransportControllerSendInterface> Create(const webrtc::RtpTransportConfig& config,
                                                                      webrtc::Clock* clock) override;
};

// `webrtc::Call::Create` with the controller above (the call itself does not consult
// `Config::rtp_transport_controller_send_factory`). Same threading rules as `Call::Create`.
webrtc::Call* CreateKivCall(const webrtc::Call::Config& config);

// The factor by which the pacing rate exceeds the target rate while pacing is lifted: a 30 kbps
// target still paces at over 1 Gbps.
inline constexpr float kLiftedPacingFactor = 40000.0f;
// WebRTC's own pacing factor (its congestion controller's default).
inline constexpr float kWebRtcPacingFactor = 2.5f;

// ---- Remote encoded frames ----

// (context, uid, codec name, encoded bytes or null, size, RTP timestamp) -> true when consumed.
using RemoteEncodedFrameCallback = bool (*)(void* context, uint32_t uid, const std::string& codec_name,
                                            const uint8_t* data, uint32_t size, uint32_t rtp_timestamp);

// True once an H.264 stream has a callback registered: no H.264 frame of the process is decoded
// then (by decoders made through `KivVideoDecoderFactory`).
bool RemoteEncodedFrameSkipsH264Decode();

// A receive stream's frame transformer: each assembled encoded frame is offered to the registered
// callback and dropped when the callback consumed it; otherwise it goes on unchanged to WebRTC's
// reference finding and decoding. Frames are offered as they are assembled, before WebRTC checks
// that their references arrived.
// WebRTC (this version) posts the frames handed back to it to the rtc::Thread the receive stream
// was created on, so the stream must be created on an rtc::Thread.
class KivRemoteEncodedFrameTap : public webrtc::FrameTransformerInterface {
 public:
  // Only for codec "H264": stores the four values and sets the process-wide skip flag to
  // (context and callback both set). Registering the values already stored does nothing; other
  // codecs store nothing.
  void RegisterRemoteEncodedFrameCallback(void* context, uint32_t uid, const std::string& codec_name,
                                          RemoteEncodedFrameCallback callback);

  // webrtc::FrameTransformerInterface
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

 private:
  std::mutex mutex_;  // guards the four registered values; the callback runs under it
  void* context_ = nullptr;
  uint32_t uid_ = 0;
  std::string codec_name_ = "unknown";
  RemoteEncodedFrameCallback callback_ = nullptr;

  std::mutex sinks_mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink_;
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_by_ssrc_;
};

// Wraps a decoder factory; its H.264 decoders return success without decoding or delivering a
// picture while `RemoteEncodedFrameSkipsH264Decode()` holds. A factory made for one receive
// stream with a tap offers each frame its H.264 decoders are given (the frames WebRTC decided to
// decode, references checked) to the tap's callback first, on the decode thread; a frame the
// callback consumed is not decoded.
struct KivDecoderFrameTap {
  void* context = nullptr;
  uint32_t uid = 0;
  RemoteEncodedFrameCallback callback = nullptr;
};

class KivVideoDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit KivVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner);
  KivVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner, KivDecoderFrameTap tap);

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 bool reference_scaling) const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

 private:
  const std::unique_ptr<webrtc::VideoDecoderFactory> inner_;
  const KivDecoderFrameTap tap_;
};

// Wraps an encoder factory: its H.264 encoders start with the key frame interval (in frames) most
// recently set here instead of the encoder's own default; the other codecs carry theirs in the
// send stream's codec-specific settings.
class KivVideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit KivVideoEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> inner);

  // Taken by every H.264 encoder initialised from now on; 0 or less keeps the encoder's default.
  void SetH264KeyFrameInterval(int frames) { h264_key_frame_interval_->store(frames); }

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  const std::unique_ptr<webrtc::VideoEncoderFactory> inner_;
  // Shared with the encoders made, which may outlive a factory reset.
  const std::shared_ptr<std::atomic<int>> h264_key_frame_interval_;
};

// ---- Receive statistics ----

// Turns a receive stream's running totals into counts since the previous snapshot.
class KivReceiveStatsDeltaKeeper {
 public:
  struct Deltas {
    int32_t frames_dropped = 0;
    int32_t freezes = 0;
  };
  // Current totals minus the kept ones (0 where a total went down); then keeps the current ones.
  Deltas Take(uint32_t frames_dropped_total, uint32_t freeze_count_total);

 private:
  uint32_t last_frames_dropped_ = 0;
  uint32_t last_freezes_ = 0;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_WEBRTC_KIV_WEBRTC_KIV_H_

// The video engine's per-stream objects: the local video source, the sink that feeds a remote
// user's view, the remote user's view item and receive item.
#ifndef KIV_VIDEO_VIDEO_ENGINE_ITEMS_H_
#define KIV_VIDEO_VIDEO_ENGINE_ITEMS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/call/transport.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "call/video_receive_stream.h"
#include "rtc_base/timestamp_aligner.h"
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "video/audio_clock_release.h"
#include "video/video_engine.h"

namespace Kiv {

// The local user's picture enters WebRTC here: each captured (or application-made) frame is
// adapted to what the sinks want, passes the frame hooks and goes to the send stream and the
// local view.
class LocalVideoSource : public KivVideoTrackSource {
 public:
  LocalVideoSource() = default;

  // Any thread that captures; frames of one source come from one thread at a time.
  void onCapturedFrame(const webrtc::VideoFrame& frame);

  // A picture from the Java side (camera or application): its capture time in ns (the sender's
  // clock) is aligned to this process's clock, then it goes on as a captured frame.
  void onJavaFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int rotationDegrees, int64_t timestampNs);

  // A view's renderer (default wants) on and off the source's sinks. Removing waits for a frame
  // that is being delivered to it.
  void addViewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(this)->AddOrUpdateSink(sink, rtc::VideoSinkWants());
  }
  void removeViewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
    static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(this)->RemoveSink(sink);
  }

 private:
  std::mutex alignerMutex_;  // camera and external frames may come from different threads
  rtc::TimestampAligner aligner_;
};

// A remote user's decoded pictures on their way to the application's frame observer and view
// (WebRTC's decode thread). The inner sink is the view's own renderer and can be replaced while
// frames flow; the wrapper's mutex guards it.
class VideoSinkWrapper : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  VideoSinkWrapper(VideoEngine* engine, uint32_t uid) : engine_(engine), uid_(uid) {}
  ~VideoSinkWrapper() override = default;

  void OnFrame(const webrtc::VideoFrame& frame) override;
  void OnDiscardedFrame() override {}

  void setInnerSink(std::unique_ptr<rtc::VideoSinkInterface<webrtc::VideoFrame>> sink);
  uint32_t uid() const { return uid_; }
  // A new receive stream reports its own first decoded picture.
  void resetFirstFrame() { firstFrameSeen_.store(false); }

 private:
  VideoEngine* const engine_;
  std::atomic<bool> firstFrameSeen_{false};
  std::mutex mutex_;
  std::unique_ptr<rtc::VideoSinkInterface<webrtc::VideoFrame>> innerSink_;
  const uint32_t uid_;
};

// One per remote user that had a view or a receive stream; outlives the receive stream.
class RemoteVideoViewItem {
 public:
  explicit RemoteVideoViewItem(VideoEngine* engine, uint32_t uid)
      : sink(std::make_unique<VideoSinkWrapper>(engine, uid)), uid(uid) {}

  std::unique_ptr<VideoSinkWrapper> sink;
  uint64_t view = 0;  // JNI global reference, 0 = none
  int32_t renderMode = 1;
  int32_t mirrorMode = 2;
  uint32_t uid = 0;
  int32_t lastWidth = 0;
  int32_t lastHeight = 0;
};

// One remote user's receive stream; it is also the stream's RTCP transport.
class RemoteVideoReceiverItem : public webrtc::Transport {
 public:
  RemoteVideoReceiverItem(VideoEngine* engine, uint32_t uid, VIDEO_CODEC_TYPE codec);
  ~RemoteVideoReceiverItem() override;

  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

  VideoEngine* const engine;
  const uint32_t remoteSsrc;
  const uint32_t rtxSsrc;
  bool started = false;
  const VIDEO_CODEC_TYPE codec;
  std::unique_ptr<webrtc::VideoReceiveStreamInterface::Config> config;
  webrtc::VideoReceiveStreamInterface* stream = nullptr;  // owned by the call
  // Totals of the previous statistics snapshot, for the counts since then.
  KivReceiveStatsDeltaKeeper statsDeltas;
  // The decoders of an H.264 stream whose frames are offered to the application's remote
  // encoded-frame observer (one was registered as the stream started); null otherwise. Outlives
  // the stream.
  std::unique_ptr<KivVideoDecoderFactory> encodedFrameDecoders;
  // Holds the decoded frames for the user's audio clock; the stream's renderer.
  std::unique_ptr<AudioClockFrameRelease> audioClockRelease;
  int32_t baseDelayMs = 0;  // the minimum playout delay asked for; the hold may add to it
  // Sets WebRTC's minimum playout delay to the asked one plus `extraMs`; on the engine's queue.
  void applyPlayoutDelay(int extraMs);
};

}  // namespace Kiv

#endif  // KIV_VIDEO_VIDEO_ENGINE_ITEMS_H_

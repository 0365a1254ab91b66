// Kiv::VideoEngine: WebRTC's video pipeline without a peer connection. One webrtc::Call carries the
// local user's send stream and one receive stream per remote user; the engine is the send stream's
// transport, so every outgoing RTP and RTCP packet leaves through its VideoDataObserver, and the
// server connection's video payloads come back in through pushRemoteVideoData.
//
// All call and stream work runs on the task queue "KivVideoTaskQueue". Blocking operations post a
// closure there and wait for it (Kiv::SendTask); they must not be called on that queue, nor while
// holding the engine's mutex.
#ifndef KIV_VIDEO_VIDEO_ENGINE_H_
#define KIV_VIDEO_VIDEO_ENGINE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <jni.h>

#include "api/call/transport.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_base.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "rtc_base/thread.h"
#include "ChannelEngine/channel_engine.h"  // BeautyOptions, ExternalVideoFrame, EncodedFrameObserver
#include "connection/conn_observer.h"      // VideoView, VideoEncoderConfiguration
#include "foundation/startup_tables.h"      // OnlineVideoRate
#include "video/video_frame_observer.h"

namespace webrtc {
class Call;
class FieldTrialBasedConfig;
class RtcEventLog;
class RecoveredPacketReceiver;
class TaskQueueFactory;
class VideoBitrateAllocatorFactory;
class VideoDecoderFactory;
class VideoEncoderConfig;
class VideoEncoderFactory;
class VideoSendStream;
}  // namespace webrtc

namespace Kiv {

class FecRepairSender;
class VideoBeautyProcessor;
class LocalVideoSource;
class KivSendFramePath;
class KivVideoEncoderFactory;
class RemoteVideoReceiverItem;
class RemoteVideoViewItem;

// Codec of a stream: payload names "VP8", "H264", "VP9".
enum VIDEO_CODEC_TYPE : int32_t {
  VIDEO_CODEC_VP8 = 1,
  VIDEO_CODEC_H264 = 2,
  VIDEO_CODEC_VP9 = 3,
};

// Render mode of a view, passed to the application's view unchanged (default 1).
using RENDER_MODE_TYPE = int32_t;
// Mirror mode of a view: 0 automatic (front camera mirrored for the local view, never for remote
// views), 1 mirrored, 2 not mirrored.
using MIRROR_MODE_TYPE = int32_t;
inline constexpr MIRROR_MODE_TYPE kMirrorModeAuto = 0;
inline constexpr MIRROR_MODE_TYPE kMirrorModeEnabled = 1;
inline constexpr MIRROR_MODE_TYPE kMirrorModeDisabled = 2;

// RTP payload types of the video path.
inline constexpr int kVideoPayloadType = 96;
inline constexpr int kVideoRtxPayloadType = 121;
// RTP header extension ids of the streams: transport-wide sequence numbers, or absolute send time.
inline constexpr int kTransportSequenceNumberExtensionId = 2;
inline constexpr int kAbsSendTimeExtensionId = 1;
inline constexpr int kUnknownVideoPayloadType = 255;
// Length of the protocol header in front of every received video message.
inline constexpr int kVideoProtocolHeaderLength = 20;

// Packet kinds of VideoDataObserver::sendVideoFrame.
enum VideoPacketKind : int32_t { kVideoPacketRtp = 1, kVideoPacketRtcp = 2 };

// "VP8", "H264", "VP9"; anything else logs and yields "".
std::string codecTypeToString(VIDEO_CODEC_TYPE codec);
// 96 for the three codecs; anything else logs and yields 255.
int codecTypeToPayloadType(VIDEO_CODEC_TYPE codec);
// At least 4 bytes, version bits 10 and packet type 192, 195 or 200..207.
bool isRtcpPacket(const uint8_t* packet, size_t length);
// The retransmission SSRC paired with a media SSRC (and back): bit 31 flipped.
inline uint32_t rtxSsrcFor(uint32_t ssrc) { return ssrc ^ 0x80000000u; }

// Outgoing packets of the engine: implemented by the channel engine, which sends them over the
// server connection. Called on WebRTC's threads.
class VideoDataObserver {
 public:
  // uid 0 for the local send stream, the remote user's uid for RTCP of a receive stream;
  // kind 1 RTP, 2 RTCP; retransmit only for RTP retransmissions.
  virtual void sendVideoFrame(uint32_t uid, const uint8_t* data, size_t length, int32_t kind,
                              bool retransmit) = 0;
  virtual ~VideoDataObserver() = default;
};

// First-frame events of the engine: implemented by the channel engine.
class VideoEventObserver {
 public:
  // Once per engine: the first frame delivered while a local view is set.
  virtual void onFirstLocalVideoFrame(int32_t width, int32_t height) = 0;
  // Once per engine: the first RTP packet sent while publishing is allowed.
  virtual void onFirstLocalVideoFramePublished() = 0;
  // Once per receive stream, on its first RTP packet (480 x 640 always).
  virtual void onFirstRemoteVideoDecoded(uint32_t uid, int32_t width, int32_t height) = 0;
  virtual void onFirstRemoteVideoFrame(uint32_t uid, int32_t width, int32_t height) = 0;
  virtual ~VideoEventObserver() = default;
};

// Runs `closure` on `queue` and returns once it has run. If the queue drops the task instead (it is
// being deleted), the caller is released all the same. Logs a warning each 10 s it keeps waiting.
// Never call it on `queue` itself.
void SendTask(webrtc::TaskQueueBase* queue, std::function<void()> closure);

// The server's online video parameters; -1 = not given.
struct OnlineVideoParams {
  int32_t codec = -1;
  int32_t cap_w = -1;
  int32_t cap_h = -1;
  int32_t en_w = -1;
  int32_t en_h = -1;
  int32_t en_fps = -1;
  int32_t en_min_fps = -1;
  int32_t en_rate = -1;      // bps
  int32_t en_min_rate = -1;  // bps
};

// The encoder parameters in force, as buildEncoderConfig computed them.
struct VideoEncoderParams {
  uint32_t width = 480;
  uint32_t height = 640;
  int32_t frameRate = 15;
  uint32_t minBitrateBps = 50000;
  uint32_t targetBitrateBps = 800000;
  uint32_t maxBitrateBps = 800000;
  VIDEO_CODEC_TYPE codec = VIDEO_CODEC_VP8;
  int32_t keyFrameInterval = 10;
};

// Snapshot of the local send stream for the video quality report.
struct VideoSendStats {
  int32_t inputWidth = 0;   // last frame handed to the send stream
  int32_t inputHeight = 0;
  double inputFrameRate = 0;
  uint32_t ssrc = 0;        // substream with the smallest SSRC; 0 without substreams
  int32_t encodedWidth = 0;
  int32_t encodedHeight = 0;
  int32_t encodeFrameRate = 0;
  int32_t encodeUsagePercent = 0;
  int32_t avgEncodeTimeMs = 0;
  int32_t targetMediaBitrateBps = 0;
  int32_t mediaBitrateBps = 0;
  int32_t retransmitBitrateBps = 0;  // of the smallest-SSRC substream
  uint32_t framesEncoded = 0;
  int32_t sendBandwidthBps = 0;      // the call's estimate
};

// Snapshot of one started receive stream for the video quality report.
struct VideoReceiveStats {
  uint32_t uid = 0;
  uint32_t ssrc = 0;
  int32_t width = 0;  // last rendered frame
  int32_t height = 0;
  int32_t decodeMs = 0;
  int32_t decodeFrameRate = 0;
  int32_t networkFrameRate = 0;
  int32_t renderFrameRate = 0;
  uint32_t freezeCount = 0;          // totals since the stream started
  uint32_t framesDropped = 0;
  int32_t freezesSincePrevious = 0;  // since this stream's previous snapshot
  int32_t framesDroppedSincePrevious = 0;
  uint32_t framesDecoded = 0;
  uint32_t framesRendered = 0;
  int32_t totalBitrateBps = 0;       // media SSRC plus its retransmission SSRC
  int32_t recvBandwidthBps = 0;      // the call's estimate
};

// Size at which the application shows a remote user.
struct RemoteViewSize {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t uid = 0;
};

class VideoEngine : public webrtc::Transport {
 public:
  VideoEngine(VideoDataObserver* dataObserver, VideoEventObserver* eventObserver);
  ~VideoEngine() override;
  VideoEngine(const VideoEngine&) = delete;
  VideoEngine& operator=(const VideoEngine&) = delete;

  // webrtc::Transport of the send stream (WebRTC's threads; no engine lock).
  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

  // The call (blocking).
  void createCall();
  void destroyCall();

  // Encoder configuration: the user's request merged with the server's online parameters.
  void setVideoEncoderConfiguration(const VideoEncoderConfiguration& configuration);
  void setOnlineVideoParams(int32_t codec, int32_t cap_w, int32_t cap_h, int32_t en_w, int32_t en_h,
                            int32_t en_fps, int32_t en_min_fps, int32_t en_rate, int32_t en_min_rate,
                            const std::vector<OnlineVideoRate>& rates);
  void setKeyFrameInterval(int32_t interval);
  void changeVideoEncoderForRemoteViews(int32_t width, int32_t height);

  // Streams (blocking).
  void startVideoSendStream(uint32_t ssrc);
  void stopVideoSendStream();
  void startVideoRecvStream(uint32_t uid, uint32_t localSsrc, VIDEO_CODEC_TYPE codec, int32_t delayMs);
  void stopVideoRecvStream(uint32_t uid);
  void stopAllVideoRecvStream();
  void resetVideoRecvStreamDelay(int32_t delayMs);

  // A received video message, 20-byte protocol header included; returns once it is queued.
  void pushRemoteVideoData(uint32_t uid, const uint8_t* data, int32_t length);
  // A video message rebuilt from repair packets. It goes to the streams as a recovered packet: its
  // late arrival says nothing of the network, so it is kept from the bandwidth estimation and the
  // receive statistics. RTCP is refused; every other check is a received message's.
  void pushRebuiltVideoData(uint32_t uid, const uint8_t* data, int32_t length);
  // RTP packets dropped because their payload type maps to no receive stream, or because they
  // carry an SSRC that is not the sending user's.
  uint64_t unmappedPayloadTypeDrops() const { return unmappedPayloadTypeDrops_.load(); }
  uint64_t foreignSsrcDrops() const { return foreignSsrcDrops_.load(); }
  // The user's audio playout position in ms (blocking).
  void setCurrentAudioTsForVideoRecvStream(uint32_t uid, uint32_t timestampMs);

  // Statistics snapshots. False (and nothing written) when the send stream is not started.
  bool getVideoSendStats(VideoSendStats* stats);
  // Appends one snapshot per started receive stream, in uid order.
  void getVideoReceiveStats(std::vector<VideoReceiveStats>* stats);
  // The call's send and receive bandwidth estimates in bit/s; both 0 without a call.
  void getCallBandwidthStats(int32_t* sendBps, int32_t* recvBps);

  // Views, camera and frame delivery.
  void startLocalCapture(bool start);
  // The same without waiting: the camera opens or closes on the engine's queue, after what was
  // queued before and before what is queued after. For callers on threads that carry media.
  void postLocalCapture(bool start);
  void setLocalVideoSink(bool on);
  void setLocalVideoView(const VideoView& view);
  void setRemoteVideoView(const VideoView& view);
  int setLocalRenderMode(RENDER_MODE_TYPE renderMode, MIRROR_MODE_TYPE mirrorMode);
  int setRemoteRenderMode(uint32_t uid, RENDER_MODE_TYPE renderMode, MIRROR_MODE_TYPE mirrorMode);
  void removeAllRemoteVideoView();
  bool isCameraZoomSupported();
  bool isCameraTorchSupported();
  bool isCameraFocusSupported();
  bool isCameraExposurePositionSupported();
  bool isCameraAutoFocusFaceModeSupported();
  float getCameraMaxZoomFactor();
  int setCameraZoomFactor(float factor);
  int setCameraFocusPositionInPreview(float x, float y);
  int setCameraExposurePosition(float x, float y);
  int setCameraTorchOn(bool on);
  int setCameraAutoFocusFaceModeEnabled(bool enabled);
  std::vector<RemoteViewSize> getRemoteViewSizes();
  // 0 when the frame went into the local source; -1 without external video, a source or a
  // readable frame buffer.
  int pushExternalVideoFrame(ExternalVideoFrame* frame);

  // Frame hooks installed in the local source (context: the engine). The capture hook hands the
  // captured picture to the application's frame observer; the beauty hook runs the beauty
  // processor while the server allows it.
  static void onLocalCapturedFrame(void* engine, webrtc::VideoFrame& frame);
  static void onBeautyFrame(void* engine, webrtc::VideoFrame& frame);
  // Hands a picture to the application's frame observer (and raises the first-local-frame
  // event); writes the observer's changes back into `frame`. Any thread; takes no engine lock.
  static void deliverFrameToObserver(VideoEngine* engine, webrtc::VideoFrame& frame, bool isLocal, uint32_t uid);
  // The first decoded picture of a remote user's receive stream: raises the two first-remote
  // events with its size. The decode thread; takes no engine lock.
  void reportFirstRemoteFrame(uint32_t uid, const webrtc::VideoFrame& frame);
  // The beauty effect switched on (hook installed with this engine, processor enabled) or off
  // (the beauty hook cleared; the capture hook keeps its context), with the options stored.
  void setBeautyEffect(bool enabled, const BeautyOptions& options);

  // State the channel engine reads and writes.
  void setVideoFrameObserver(VideoFrameObserver* observer);
  VideoFrameObserver* videoFrameObserver() const;
  void setVideoEnabled(bool enabled);
  bool videoEnabled() const;
  void setPublishingAllowed(bool allowed);
  bool publishingAllowed() const;
  // Clears the one-shot first-frame flags (first local frame and first published frame).
  void resetFirstFrameFlags();
  void setDefaultCodec(VIDEO_CODEC_TYPE codec);
  VIDEO_CODEC_TYPE defaultCodec() const;
  void setFrontCamera(bool front);
  bool frontCamera() const;
  void setExternalVideoSource(bool enabled, bool useTexture);
  bool externalVideoSourceEnabled() const;
  void setRemoteViewEncode(bool on);
  void setOnlineBeauty(bool on);
  bool onlineBeauty() const;
  void setBeautyOptions(const BeautyOptions& options);
  BeautyOptions beautyOptions() const;
  VideoBeautyProcessor* beautyProcessor() { return beautyProcessor_.get(); }
  bool sendStreamStarted() const;
  bool localViewSet() const;
  bool isCapturing() const;
  // The user's configuration as last merged with the online parameters (re-applied by the channel
  // engine after new online parameters).
  VideoEncoderConfiguration userEncoderConfiguration() const;
  OnlineVideoParams onlineVideoParams() const;
  // Back to -1 each (leaving the room).
  void resetOnlineVideoParams();
  VideoEncoderParams encoderParams() const;
  // The send side's video FEC coder (made when the send stream starts, null otherwise); used by the
  // channel engine on the thread that sends video.
  FecRepairSender* videoFecSender();

  // The task queue "KivVideoTaskQueue".
  webrtc::TaskQueueBase* taskQueue() const;
  // The local video source that captured frames are fed into (made by createCall; null without a
  // call). Its frames reach the send stream and the local view. The reference keeps it alive for
  // a capturer that is still pushing when the call goes.
  rtc::scoped_refptr<LocalVideoSource> localVideoSource();

  // The remote encoded-frame observer of the application, stored process-wide
  // (registerRemoteEncodedFrameObserver).
  static bool forwardRemoteEncodedFrame(void* engine, uint32_t uid, const std::string& codec,
                                        const uint8_t* data, uint32_t size, uint32_t rtpTimestamp);

 private:
  friend class RemoteVideoReceiverItem;

  void buildEncoderConfig();  // under mutex_
  void deliverRemoteVideo(uint32_t uid, const uint8_t* data, int32_t length, bool rebuilt);
  void reconfigureSendStream();
  void doCreateCall();
  void doDestroyCall();
  void doStartVideoSendStream(uint32_t ssrc);
  void doStopVideoSendStream();
  void doStartVideoRecvStream(uint32_t uid, uint32_t localSsrc, VIDEO_CODEC_TYPE codec, int32_t delayMs);
  void doStopVideoRecvStream(uint32_t uid);

  // Views and camera, on the task queue under mutex_.
  // Both on the queue; the start lets go of `lock` (held on entry) before it calls the camera.
  void doStartLocalCapture(bool start);
  void doStartCameraCapture(std::unique_lock<std::recursive_mutex>& lock);
  void doStopCameraCapture(bool externalVideo);
  // A new local reference to the local view (null without one or without a VM).
  jobject newLocalViewRef(JNIEnv* env);
  int cameraPointOnLocalView(const char* name, float x, float y);
  void doSetLocalVideoView(const VideoView& view);
  int doSetLocalRenderMode(RENDER_MODE_TYPE renderMode, MIRROR_MODE_TYPE mirrorMode);
  void doSetLocalVideoSink(bool on);
  void doSetRemoteVideoView(const VideoView& view);
  void doSetRemoteVideoSink(uint32_t uid, bool on);
  int doSetRemoteRenderMode(uint32_t uid, RENDER_MODE_TYPE renderMode, MIRROR_MODE_TYPE mirrorMode);
  void removeLocalSink();
  // initRenderView / deInitRenderView / setRenderMode on the channel observer object (nothing
  // without one), and the release of a view reference the engine let go of: queued under the lock,
  // made by runViewCalls once it is released, in the order queued.
  void initRenderView(uint64_t view);
  void deInitRenderView(uint64_t view);
  void setRenderModeOnView(uint64_t view, int32_t renderMode, int32_t mirrorMode);
  void releaseViewReference(uint64_t view);
  // Makes the queued view calls; call with the engine lock not held.
  void runViewCalls();
  // SendTask on the engine's queue, followed by the view calls the task queued.
  void runOnQueue(std::function<void()> task);
  bool receiveStreamStarted(uint32_t uid) const;
  void setLocalViewRecord(const VideoView& view);
  void releaseCapturerObserver();
  // The same from a queue task that holds `lock`: let go of while the observer is disposed.
  void releaseCapturerObserverUnlocked(std::unique_lock<std::recursive_mutex>& lock);

  // Read by the frame hooks without the engine lock.
  std::atomic<VideoFrameObserver*> frameObserver_{nullptr};
  VideoDataObserver* const dataObserver_;
  VideoEventObserver* const eventObserver_;

  std::unique_ptr<webrtc::RtcEventLog> eventLog_;
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_;
  // "KivVideoTaskQueue": an rtc::Thread, so that WebRTC parts that post back to the thread a
  // stream was made on (the receive side's frame transformer) find one.
  std::unique_ptr<rtc::Thread> taskQueue_;
  std::map<int32_t, int32_t> payloadMediaTypes_;
  std::atomic<uint64_t> unmappedPayloadTypeDrops_{0};
  std::atomic<uint64_t> foreignSsrcDrops_{0};
  std::unique_ptr<rtc::Thread> signalingThread_;
  std::unique_ptr<rtc::Thread> workerThread_;
  std::unique_ptr<webrtc::Call> call_;
  // The call's entry for recovered packets (WebRTC's own FEC uses it); null: they go in as received.
  webrtc::RecoveredPacketReceiver* recoveredReceiver_ = nullptr;
  // The call as the transport operations see it (WebRTC's threads, no lock).
  std::atomic<webrtc::Call*> transportCall_{nullptr};

  mutable std::recursive_mutex mutex_;
  const bool transportWideCc_ = true;
  int32_t callMinBitrateBps_ = 50000;
  int32_t callStartBitrateBps_ = 300000;
  int32_t callMaxBitrateBps_ = -1;
  VideoEncoderParams current_;
  bool suspendBelowMinBitrate_ = false;
  uint32_t minTransmitBitrateBps_ = 0;
  int32_t temporalLayers_ = 1;
  uint32_t sendSsrc_ = 0;
  uint32_t rtxSsrc_ = 0;

  std::unique_ptr<KivVideoEncoderFactory> encoderFactory_;
  std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> bitrateAllocatorFactory_;
  std::unique_ptr<webrtc::VideoEncoderConfig> encoderConfig_;
  webrtc::VideoSendStream* sendStream_ = nullptr;  // owned by the call
  rtc::scoped_refptr<LocalVideoSource> localSource_;
  // The Java capturer observer that feeds localSource_ (global reference; null without a VM).
  jobject capturerObserver_ = nullptr;
  // The local view's renderer, attached to the local source while the local sink is on.
  std::unique_ptr<rtc::VideoSinkInterface<webrtc::VideoFrame>> localSink_;
  // Between the local source and the send stream: mirrors the sent picture when asked, stamps the
  // shared RTP timestamp origin and notes each frame's size.
  std::unique_ptr<KivSendFramePath> sendPath_;
  std::unique_ptr<webrtc::FieldTrialBasedConfig> fieldTrials_;
  std::unique_ptr<webrtc::VideoDecoderFactory> decoderFactory_;

  bool sendStreamStarted_ = false;
  bool videoEnabled_ = false;
  VideoEncoderConfiguration userConfig_{480, 640, 15, -1, 0, 0, 0, 0};
  int32_t largestWidth_ = 480;
  int32_t largestHeight_ = 640;
  VideoView localView_{0, 1, 0, 0, 0};
  std::atomic<bool> localViewPresent_{false};  // localView_.view != 0, for the frame hooks
  bool externalVideo_ = false;
  bool externalVideoUseTexture_ = false;
  bool frontCamera_ = true;
  VIDEO_CODEC_TYPE defaultCodec_ = VIDEO_CODEC_VP8;
  std::map<uint32_t, std::shared_ptr<RemoteVideoReceiverItem>> receivers_;
  std::map<uint32_t, std::shared_ptr<RemoteVideoViewItem>> viewItems_;
  struct ViewCall {
    enum Kind { kInit, kDeInit, kRenderMode, kRelease } kind;
    uint64_t view;
    int32_t renderMode;
    int32_t mirrorMode;
  };
  // Guarded by mutex_.
  std::deque<ViewCall> viewCalls_;
  OnlineVideoParams online_;
  bool remoteViewEncode_ = false;
  std::unique_ptr<VideoBeautyProcessor> beautyProcessor_;
  BeautyOptions beautyOptions_;
  std::atomic<bool> onlineBeauty_{true};
  // The beauty options' smoothing strength and whitening level, for the beauty hook.
  std::atomic<float> beautySmoothing_{0.5f};
  std::atomic<float> beautyWhitening_{0.6f};
  bool beautyHookInstalled_ = false;
  int32_t keyFrameInterval_ = 10;
  std::atomic<bool> firstLocalFrameReported_{false};
  std::atomic<bool> firstPublishedReported_{false};
  std::atomic<bool> publishingAllowed_{false};
  bool capturing_ = false;
  std::unique_ptr<FecRepairSender> videoFec_;
  std::atomic<FecRepairSender*> videoFecView_{nullptr};
  int32_t captureWidth_ = -1;
  int32_t captureHeight_ = -1;
};

}  // namespace Kiv

// The audio engine's playout position of a user, handed on to that user's receive stream; nothing
// for a null engine.
extern "C" __attribute__((visibility("default"))) void setCurrentAudioTsForVideoRecvStream(
    Kiv::VideoEngine* engine, unsigned uid, unsigned timestampMs);

// The process-wide `video_rtp_start_timestamp` and `mirror_sent_video` that the engine writes live
// with the send path (ChannelEngine/webrtc_kiv/webrtc_kiv.h).

#endif  // KIV_VIDEO_VIDEO_ENGINE_H_

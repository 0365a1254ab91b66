// The video half of the shipped media: the video engine and WebRTC's log sink.
#include <condition_variable>
#include <mutex>

#include "ChannelEngine/channel_engine_impl_media_real.h"
#include "connection/statistics_net_stat.h"
#include "foundation/foundation.h"
#include "foundation/kiv_log_sink.h"
#include "video/video_engine.h"

namespace Kiv {

// The video engine reports to the room engine through this; outside attach..stopAllMedia it drops
// everything (the engine is being built or torn down). A report runs without the bridge's lock (it
// reaches the application, which may call back into the SDK); detach waits for the running ones.
class VideoObserverBridge : public VideoDataObserver, public VideoEventObserver {
 public:
  void attach(VideoReports reports) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits until no other thread is inside a report, because report reads reports_ without the
    // lock and the next line replaces it. On a thread that is not itself in a report, tReportDepth
    // is 0 and the wait ends at running_ == 0.
    idle_.wait(lock, [this] { return running_ == tReportDepth; });
    reports_ = std::move(reports);
    live_ = true;
  }
  // Returns once no report is running any more, except one on this very thread (a report that
  // led to the teardown): that one finishes after the detach returns.
  void detach() {
    std::unique_lock<std::mutex> lock(mutex_);
    // New reports must be refused before the wait starts. Otherwise fresh ones could keep raising
    // running_ and the wait might not end.
    live_ = false;
    // The thread's own depth is subtracted from the wait, or a teardown started from inside a
    // report would wait for itself. With two reports running, one of them on this thread, running_
    // is 2 and tReportDepth is 1; the wait ends once the other finishes and running_ drops to 1.
    idle_.wait(lock, [this] { return running_ == tReportDepth; });
  }
  void sendVideoFrame(uint32_t uid, const uint8_t* data, size_t length, int32_t kind, bool retransmit) override {
    // Capturing by reference is enough because report runs the lambda before it returns. The data
    // pointer is passed on without a copy.
    report([&](VideoReports& r) { r.sendVideoFrame(uid, data, static_cast<int>(length), kind, retransmit); });
  }
  void onFirstLocalVideoFrame(int32_t width, int32_t height) override {
    report([&](VideoReports& r) { r.firstLocalFrame(width, height); });
  }
  void onFirstLocalVideoFramePublished() override {
    report([&](VideoReports& r) { r.firstLocalFramePublished(); });
  }
  void onFirstRemoteVideoDecoded(uint32_t uid, int32_t width, int32_t height) override {
    report([&](VideoReports& r) { r.firstRemoteDecoded(uid, width, height); });
  }
  void onFirstRemoteVideoFrame(uint32_t uid, int32_t width, int32_t height) override {
    report([&](VideoReports& r) { r.firstRemoteFrame(uid, width, height); });
  }

 private:
  // Each report passes through three steps: it is counted in under the lock, called without the
  // lock, and counted out under the lock. The callback can thus call back into the SDK, even into
  // detach, without meeting a held mutex.
  template <typename Call>
  void report(Call call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!live_) return;
      // The test of live_ and this increment share one locked section. A concurrent detach
      // therefore either sees the report in running_ and waits for it, or has already cleared
      // live_ and the report is dropped.
      ++running_;
    }
    // A report that triggers another on the same thread raises both counters twice, so the
    // comparison in detach still holds for nested reports.
    ++tReportDepth;
    call(reports_);  // reports_ changes only in attach, before any report can run
    --tReportDepth;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }

  // Guards live_ and running_, and the writing of reports_.
  std::mutex mutex_;
  std::condition_variable idle_;
  bool live_ = false;
  // Counts the running reports of all threads, while tReportDepth counts those of the current
  // thread. Their difference is the number of reports a detach has to wait for.
  int running_ = 0;
  VideoReports reports_;
  // Being static, the depth belongs to the thread and not to one bridge object. It is 0 on any
  // thread that is not inside a report.
  static thread_local int tReportDepth;
};

thread_local int VideoObserverBridge::tReportDepth = 0;

// The video engine's statistics for the connection's video quality records.
class VideoStatsAdapter : public VideoStatsSource {
 public:
  // The engine is borrowed, so the adapter must be unregistered and deleted before the engine
  // goes; destroyVideo keeps that order.
  explicit VideoStatsAdapter(VideoEngine* video) : video_(video) {}
  bool videoSendSnapshot(VideoSendSnapshot* out) override {
    VideoSendStats s;
    // When the engine has no send statistics, *out is left as the caller passed it and must not be
    // read.
    if (!video_->getVideoSendStats(&s)) return false;
    out->inputWidth = s.inputWidth;
    out->inputHeight = s.inputHeight;
    out->inputFrameRate = s.inputFrameRate;
    // An ssrc of 0 stands for no encoded stream. The substream fields below are copied either way,
    // so readers should look at this flag first.
    out->hasSubstream = s.ssrc != 0;
    out->substreamWidth = s.encodedWidth;
    out->substreamHeight = s.encodedHeight;
    out->substreamRetransmitBitrateBps = static_cast<uint32_t>(s.retransmitBitrateBps);
    out->encodeFrameRate = s.encodeFrameRate;
    out->encodeUsagePercent = s.encodeUsagePercent;
    out->avgEncodeTimeMs = s.avgEncodeTimeMs;
    out->targetMediaBitrateBps = static_cast<uint32_t>(s.targetMediaBitrateBps);
    out->mediaBitrateBps = static_cast<uint32_t>(s.mediaBitrateBps);
    return true;
  }
  std::vector<VideoReceiveSnapshot> videoReceiveSnapshots() override {
    std::vector<VideoReceiveStats> stats;
    // The engine fills one entry for each receive stream; without any, the result is an empty
    // vector and not an error.
    video_->getVideoReceiveStats(&stats);
    std::vector<VideoReceiveSnapshot> out;
    for (const VideoReceiveStats& s : stats) {
      VideoReceiveSnapshot r;
      r.ssrc = s.ssrc;
      r.width = s.width;
      r.height = s.height;
      r.decodeMs = s.decodeMs;
      r.decodeFrameRate = s.decodeFrameRate;
      r.networkFrameRate = s.networkFrameRate;
      r.renderFrameRate = s.renderFrameRate;
      r.freezesSinceLast = s.freezesSincePrevious;
      r.framesDroppedSinceLast = s.framesDroppedSincePrevious;
      r.receivedBitrateBps = static_cast<uint32_t>(s.totalBitrateBps);
      out.push_back(r);
    }
    return out;
  }
  void bandwidthEstimates(uint32_t* sendBps, uint32_t* receiveBps) override {
    // Both start at zero, so an estimate the engine does not fill in is reported as 0.
    int32_t send = 0, receive = 0;
    video_->getCallBandwidthStats(&send, &receive);
    *sendBps = static_cast<uint32_t>(send);
    *receiveBps = static_cast<uint32_t>(receive);
  }

 private:
  VideoEngine* const video_;
};

// The caller owns the returned source, but not the engine behind it.
std::unique_ptr<VideoStatsSource> makeVideoStatsSource(VideoEngine* video) {
  return std::make_unique<VideoStatsAdapter>(video);
}

namespace {
// Owned as a raw pointer: buildVideo releases it from its unique_ptr and destroyVideo deletes it
// after unregistering it. Being shared by the process, it can serve only one live media object at
// a time.
VideoStatsSource* g_video_stats = nullptr;  // the registered source (one engine per process)

// Values 1 to 3 are taken as they are and everything else falls back to VP8. So 2 passes through,
// while -1 (not given), 0 and 4 all give VP8. This keeps a raw server or remote value from
// becoming an enum value outside that range.
VIDEO_CODEC_TYPE codecOf(int codec) {
  return codec >= 1 && codec <= 3 ? static_cast<VIDEO_CODEC_TYPE>(codec) : VIDEO_CODEC_VP8;
}
}  // namespace

void RealEngineMedia::buildVideo() {
  // Done before the engine is made, so that what WebRTC logs while it is built already goes to the
  // sink and not to the console.
  keepWebRtcLogOffTheConsole();
  mLogSink = new KivLogSink();
  rtc::LogMessage::AddLogToStream(mLogSink, rtc::LS_INFO);
  mVideoObservers = new VideoObserverBridge();
  // One bridge serves as both data and event observer. It is not live yet, so anything the engine
  // reports before attachVideo is dropped instead of reaching a room engine that is still being
  // built.
  mVideo = new VideoEngine(mVideoObservers, mVideoObservers);
  // The source reads from the engine, so it can be created and registered only once the engine
  // exists.
  g_video_stats = makeVideoStatsSource(mVideo).release();
  setVideoStatsSource(g_video_stats);
}

void RealEngineMedia::attachVideo(VideoReports reports) {
  // There is no bridge when the constructor stopped for want of an audio engine; the reports are
  // then discarded.
  if (mVideoObservers) mVideoObservers->attach(std::move(reports));
}

void RealEngineMedia::destroyVideo() {
  // Teardown runs against the order of dependence: reports stop first, then the statistics reader
  // goes, then the engine, then the bridge it points to, and the log sink last so that it still
  // receives the engine's closing messages. Each pointer is nulled, so a second call does nothing.
  if (mVideoObservers) mVideoObservers->detach();
  if (g_video_stats != nullptr) {
    // Returns once no session check reads it any more.
    setVideoStatsSource(nullptr);
    delete g_video_stats;
    g_video_stats = nullptr;
  }
  delete mVideo;
  mVideo = nullptr;
  delete mVideoObservers;
  mVideoObservers = nullptr;
  if (mLogSink != nullptr) {
    // WebRTC keeps a raw pointer to the sink, so it must be unregistered before the delete.
    rtc::LogMessage::RemoveLogToStream(mLogSink);
    delete mLogSink;
    mLogSink = nullptr;
  }
}

void RealEngineMedia::stopAllMedia() {
  // The bridge closes before the streams stop. Frames that the encoder still delivers while
  // stopping are then dropped and cannot be sent through the connection handler, which goes next.
  // Reports already running on other threads are waited for.
  if (mVideoObservers) mVideoObservers->detach();
  if (mVideo == nullptr) return;
  if (mVideo->videoEnabled()) {
    mVideo->stopVideoSendStream();
    mVideo->stopAllVideoRecvStream();
    // This calls the engine directly, unlike startLocalCapture below, which only posts the
    // request.
    mVideo->startLocalCapture(false);
  }
}

bool RealEngineMedia::videoEnabled() { return mVideo != nullptr && mVideo->videoEnabled(); }
// The local flag is stored even without a video engine, so localVideoEnabled can be true while
// videoEnabled is false.
void RealEngineMedia::setVideoEnabled(bool video, bool localVideo) {
  if (mVideo) mVideo->setVideoEnabled(video);
  mLocalVideoEnabled.store(localVideo);
}
bool RealEngineMedia::sendStreamStarted() { return mVideo != nullptr && mVideo->sendStreamStarted(); }
bool RealEngineMedia::localViewSet() { return mVideo != nullptr && mVideo->localViewSet(); }
void RealEngineMedia::localViewModes(int* renderMode, int* mirrorMode) {
  std::lock_guard<std::mutex> lock(mViewMutex);
  *renderMode = mLocalRenderMode;
  *mirrorMode = mLocalMirrorMode;
}
void RealEngineMedia::setCodec(int codec) {
  if (mVideo) mVideo->setDefaultCodec(codecOf(codec));
}
void RealEngineMedia::createCall() {
  if (mVideo) mVideo->createCall();
}
void RealEngineMedia::destroyCall() {
  if (mVideo) mVideo->destroyCall();
}
void RealEngineMedia::startLocalCapture(bool start) {
  // The room's threads (the networking one among them) do not wait for the camera to open or close.
  if (mVideo) mVideo->postLocalCapture(start);
}
void RealEngineMedia::setLocalVideoSink(bool attach) {
  if (mVideo) mVideo->setLocalVideoSink(attach);
}
void RealEngineMedia::startVideoSendStream(uint32_t localUid) {
  if (mVideo) mVideo->startVideoSendStream(localUid);
}
void RealEngineMedia::stopVideoSendStream() {
  if (mVideo) mVideo->stopVideoSendStream();
}
void RealEngineMedia::startVideoRecvStream(uint32_t uid, uint32_t localUid, int delayMs, int codec) {
  // The engine takes the codec before the delay, the reverse of this method's order. Both are
  // plain integers on this side, so a swap there would be easy to miss.
  if (mVideo) mVideo->startVideoRecvStream(uid, localUid, codecOf(codec), delayMs);
}
void RealEngineMedia::stopVideoRecvStream(uint32_t uid) {
  if (mVideo) mVideo->stopVideoRecvStream(uid);
}
void RealEngineMedia::stopAllVideoRecvStream() {
  if (mVideo) mVideo->stopAllVideoRecvStream();
}
void RealEngineMedia::resetVideoRecvStreamDelay(int delayMs) {
  if (mVideo) mVideo->resetVideoRecvStreamDelay(delayMs);
}
void RealEngineMedia::setPublishingAllowed(bool allowed) {
  if (mVideo) mVideo->setPublishingAllowed(allowed);
}
void RealEngineMedia::resetRoomVideoState() {
  // Puts back the two things that belong to one room: the first-frame flags, so that the next room
  // reports its first frames again, and the server's video parameters.
  if (!mVideo) return;
  mVideo->resetFirstFrameFlags();
  mVideo->resetOnlineVideoParams();
}
void RealEngineMedia::encoderSize(int* width, int* height, int* frameRate) {
  if (!mVideo) {
    *width = *height = *frameRate = 0;
    return;
  }
  // The parameters are fetched once into a local copy, so width, height and frame rate come from
  // the same reading. Without an engine all three are 0, which callers must not take for a real
  // size.
  const VideoEncoderParams p = mVideo->encoderParams();
  *width = static_cast<int>(p.width);
  *height = static_cast<int>(p.height);
  *frameRate = p.frameRate;
}
void RealEngineMedia::pushRemoteVideoData(uint32_t uid, const uint8_t* packet, int length) {
  if (mVideo) mVideo->pushRemoteVideoData(uid, packet, length);
}

void RealEngineMedia::pushRebuiltVideoData(uint32_t uid, const uint8_t* packet, int length) {
  if (mVideo) mVideo->pushRebuiltVideoData(uid, packet, length);
}
FecRepairSender* RealEngineMedia::videoFecSender() { return mVideo ? mVideo->videoFecSender() : nullptr; }
void RealEngineMedia::setLocalVideoView(const VideoView& view) {
  {
    // The modes are remembered even when there is no video engine, so localViewModes reflects the
    // last request. The lock covers only the two stores and is released before the engine call.
    std::lock_guard<std::mutex> lock(mViewMutex);
    mLocalRenderMode = view.renderMode;
    mLocalMirrorMode = view.mirrorMode;
  }
  if (mVideo) mVideo->setLocalVideoView(view);
}
void RealEngineMedia::setRemoteVideoView(const VideoView& view) {
  if (mVideo) mVideo->setRemoteVideoView(view);
}
void RealEngineMedia::setLocalRenderMode(int renderMode, int mirrorMode) {
  {
    // Overwrites the same pair as setLocalVideoView, so whichever of the two was called last
    // decides what localViewModes returns.
    std::lock_guard<std::mutex> lock(mViewMutex);
    mLocalRenderMode = renderMode;
    mLocalMirrorMode = mirrorMode;
  }
  if (mVideo) mVideo->setLocalRenderMode(renderMode, mirrorMode);
}
void RealEngineMedia::setRemoteRenderMode(uint32_t uid, int renderMode, int mirrorMode) {
  if (mVideo) mVideo->setRemoteRenderMode(uid, renderMode, mirrorMode);
}
void RealEngineMedia::toggleCameraFacing(int* newFacing) {
  // Without an engine *newFacing is not written, so the caller should initialise it.
  if (!mVideo) return;
  // The facing is read back from the engine after the switch instead of being assumed from the
  // request. The result is 1 for the front camera and 0 otherwise.
  mVideo->setFrontCamera(!mVideo->frontCamera());
  *newFacing = mVideo->frontCamera() ? 1 : 0;
}
void RealEngineMedia::setVideoEncoderConfiguration(const VideoEncoderConfiguration& configuration) {
  if (mVideo) mVideo->setVideoEncoderConfiguration(configuration);
}
void RealEngineMedia::reapplyVideoEncoderConfiguration() {
  // Sends the application's own configuration through the engine again, so that it is worked out
  // anew against the current server parameters. applyOnlineVideo relies on this.
  if (mVideo) mVideo->setVideoEncoderConfiguration(mVideo->userEncoderConfiguration());
}
void RealEngineMedia::changeVideoEncoderForRemoteViews(int width, int height) {
  if (mVideo) mVideo->changeVideoEncoderForRemoteViews(width, height);
}
std::vector<ViewSize> RealEngineMedia::takeRemoteViewSizes() {
  std::vector<ViewSize> out;
  if (!mVideo) return out;
  for (const RemoteViewSize& v : mVideo->getRemoteViewSizes()) {
    // The fields are filled by position, in the order width, height, uid. Changing the member
    // order of ViewSize would silently mix them up.
    out.push_back({static_cast<uint32_t>(v.width), static_cast<uint32_t>(v.height), v.uid});
  }
  return out;
}
void RealEngineMedia::applyOnlineVideo(const OnlineVideoSettings& v) {
  if (!mVideo) return;
  // A negative value means the key was absent and leaves the current setting alone; 0 switches it
  // off and 1 on. The same holds for the next line.
  if (v.beauty >= 0) mVideo->setOnlineBeauty(v.beauty != 0);
  if (v.remote_view_encode >= 0) mVideo->setRemoteViewEncode(v.remote_view_encode != 0);
  // Unlike the switches above, these values are passed on even when they are -1, so the engine has
  // to tell absent ones apart itself.
  mVideo->setOnlineVideoParams(v.codec, v.cap_w, v.cap_h, v.en_w, v.en_h, v.en_fps, v.en_min_fps, v.en_rate,
                               v.en_min_rate, v.rates);
  // The key interval has its own presence flag, so whatever value it holds is passed on when the
  // flag is set.
  if (v.has_key_interval) mVideo->setKeyFrameInterval(v.key_interval);
  // This comes last, because the encoder configuration has to be applied after all the new
  // parameters are in place.
  reapplyVideoEncoderConfiguration();
}
bool RealEngineMedia::cameraQuery(int which) {
  if (!mVideo) return false;
  // The numbers are shared with cameraCommand, so a new one must be added to both switches. An
  // unknown number counts as unsupported.
  switch (which) {
    case 0: return mVideo->isCameraZoomSupported();
    case 1: return mVideo->isCameraTorchSupported();
    case 2: return mVideo->isCameraFocusSupported();
    case 3: return mVideo->isCameraExposurePositionSupported();
    case 4: return mVideo->isCameraAutoFocusFaceModeSupported();
    default: return false;
  }
}
// Without a video engine the result is -1, which cannot be mistaken for a zoom factor.
float RealEngineMedia::getCameraMaxZoomFactor() { return mVideo ? mVideo->getCameraMaxZoomFactor() : -1.0f; }
void RealEngineMedia::cameraCommand(int which, float a, float b) {
  if (!mVideo) return;
  // The meaning of a and b depends on the command: zoom uses a as the factor, focus and exposure
  // use both as a position, and torch and face focus treat any a other than 0 as on. So (1, 1.0,
  // 0.0) switches the torch on and (1, 0.0, 0.0) switches it off. Unknown numbers are ignored.
  switch (which) {
    case 0: mVideo->setCameraZoomFactor(a); break;
    case 1: mVideo->setCameraTorchOn(a != 0.0f); break;
    case 2: mVideo->setCameraFocusPositionInPreview(a, b); break;
    case 3: mVideo->setCameraExposurePosition(a, b); break;
    case 4: mVideo->setCameraAutoFocusFaceModeEnabled(a != 0.0f); break;
    default: break;
  }
}
int RealEngineMedia::registerVideoFrameObserver(VideoFrameObserver* observer) {
  // Here and in the next two methods, -1 means only that there is no video engine. The 0 says the
  // request was handed over, not that it took effect.
  if (!mVideo) return -1;
  mVideo->setVideoFrameObserver(observer);
  return 0;
}
int RealEngineMedia::setBeautyEffectOptions(bool enabled, const BeautyOptions& options) {
  if (!mVideo) return -1;
  mVideo->setBeautyEffect(enabled, options);
  return 0;
}
int RealEngineMedia::setExternalVideoSource(bool enable, bool useTexture) {
  if (!mVideo) return -1;
  mVideo->setExternalVideoSource(enable, useTexture);
  return 0;
}
int RealEngineMedia::pushExternalVideoFrame(ExternalVideoFrame* frame) {
  // Unlike the methods above, this returns the engine's own result, so a failure can also come
  // from the frame itself.
  return mVideo ? mVideo->pushExternalVideoFrame(frame) : -1;
}

}  // namespace Kiv

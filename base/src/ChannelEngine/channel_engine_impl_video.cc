// The room API's video half (video switches, views, preview, camera, muting of video streams, frames,
// beauty, relay), the video commands the event worker hands back, and the received video packets.
#include <cstring>
#include <vector>

#include "ChannelEngine/channel_engine_impl.h"
#include "ChannelEngine/jni/jni_references.h"
#include "connection/protocol_header.h"
#include "foundation/foundation.h"

namespace Kiv {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = -1;
// Used here only for a beauty level out of range; the other refusals in these methods return
// kFailed.
constexpr int kInvalid = -2;
constexpr size_t kMaxRelayDestinations = 10;
// A signed copy, so that the checks against an int length compare signed with signed and a
// negative length counts as too short.
constexpr int kProtocolHeader = static_cast<int>(kProtocolHeaderSize);

// Appends the raw bytes of each value in argument order, with no padding and in the machine's own
// byte order. Two floats x and y give 8 bytes, x at offset 0 and y at offset 4. The reader of an
// event has to take the same types in the same order, so changing an argument's type or place at a
// call changes the payload layout. Only plain values fit; a string or vector would be copied as
// its internal pointers.
template <typename... T>
std::vector<uint8_t> packed(T... values) {
  std::vector<uint8_t> out;
  (
      [&] {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&values);
        out.insert(out.end(), bytes, bytes + sizeof(values));
      }(),
      ...);
  return out;
}

// The RTP packet behind the protocol header, when it is one (RTCP types 192..223 are not).
bool rtpHeader(const uint8_t* packet, int length, uint32_t* ssrc) {
  // Twelve bytes is the fixed RTP header; the SSRC takes its last four, at offsets 8 to 11. On a
  // false return *ssrc is left untouched.
  if (length < kProtocolHeader + 12) return false;
  const uint8_t* rtp = packet + kProtocolHeader;
  // The top two bits hold the RTP version, so 0x80 gives 2. The second byte is marker bit plus
  // payload type: payload type 96 reads 96, or 224 with the marker set, and both pass, while an
  // RTCP sender report (200) is turned away.
  if ((rtp[0] >> 6) != 2 || (rtp[1] >= 192 && rtp[1] <= 223)) return false;
  *ssrc = readBe32(rtp + 8);
  return true;
}

}  // namespace

// ---- API -----------------------------------------------------------------------------------------

int ChannelEngineImpl::enableVideo() {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call enableVideo");
  // The result tells only whether the event was queued. The switch itself happens later in
  // doEnableVideo, which reports nothing back to this caller.
  return postNormal(makeEvent("", EVENT_UI_ENABLE_VIDEO));
}

int ChannelEngineImpl::disableVideo() {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call disableVideo");
  return postNormal(makeEvent("", EVENT_UI_DISABLE_VIDEO));
}

int ChannelEngineImpl::setVideoEncoderConfiguration(const VideoEncoderConfiguration& c) {
  kiv_info_ext(
      "user call set video encode conf, width: %d, height: %d, framerate: %d, minframerate %d, bitrate: %d, "
      "minbitrate: %d, orientation: %d, mirror: %d",
      c.width, c.height, c.framerate, c.minframerate, c.bitrate, c.minbitrate, c.orientation, c.mirror);
  if (usableHandler() == nullptr) return kFailed;
  // A bitrate of -1 is let through, but only when minbitrate is -1 or lower: bitrate -1 with
  // minbitrate 0 fails the comparison. Equal values pass, so framerate 15 with minframerate 15 is
  // fine. Width, height, orientation and mirror go on unchecked.
  if (!(c.framerate >= c.minframerate && c.framerate > 0 && c.bitrate >= c.minbitrate && c.bitrate >= -1)) {
    kiv_error_ext("set video encode conf with invalid param");
    return kFailed;
  }
  return postNormal(makeVectorEvent("", EVENT_UI_SET_VIDEO_ENCODER_CONF,
                                    packed(c.width, c.height, c.framerate, c.minframerate, c.bitrate, c.minbitrate,
                                           c.orientation, c.mirror)));
}

// The event carries the view reference: one that is dropped unhandled releases it. A refused post
// leaves it to the caller.
int ChannelEngineImpl::postView(EventPtr event, uint64_t view) {
  // Set before the post, because once the event is queued another thread may already be handling
  // it. A view of 0 has no reference to release and gets no hook.
  if (view != 0) event->unhandled = [view] { jni::releaseViewReference(view); };
  // The event is moved into postNormal, so a second pointer is needed to reach it if the post is
  // refused.
  EventPtr kept = event;
  const int result = postNormal(std::move(event));
  // Without this, letting go of the refused event could release a reference that the caller still
  // owns and will release itself.
  if (result != kOk) kept->unhandled = nullptr;
  return result;
}

// Queues a view for the local picture; a view of 0 means off and travels the same way, so on and
// off calls share one queue.
int ChannelEngineImpl::setupLocalVideo(const VideoView& view) {
  if (view.view != 0) {
    kiv_info_ext("user call set local view, render mode: %d, mirror: %d, uid: %u, view: on, %p", view.renderMode,
                 view.mirrorMode, view.uid, reinterpret_cast<void*>(static_cast<uintptr_t>(view.view)));
  } else {
    kiv_info_ext("user call set local view, render mode: %d, mirror: %d, uid: %u, view: off", view.renderMode,
                 view.mirrorMode, view.uid);
  }
  // This return comes before postView, so the view reference stays with the caller, just as after
  // a refused post.
  if (usableHandler() == nullptr) return kFailed;
  return postView(makeVectorEvent("", EVENT_UI_SET_LOCAL_VIEW,
                                  packed(view.view, view.renderMode, view.mirrorMode, view.uid, view.reserved)),
                  view.view);
}

// Same payload layout as setupLocalVideo; here the uid says whose picture the view is for. On any
// failure the view reference stays with the caller.
int ChannelEngineImpl::setupRemoteVideo(const VideoView& view) {
  if (view.view != 0) {
    kiv_info_ext("user call set remote view, render mode: %d, mirror: %d, uid: %u, view: on, %p", view.renderMode,
                 view.mirrorMode, view.uid, reinterpret_cast<void*>(static_cast<uintptr_t>(view.view)));
  } else {
    kiv_info_ext("user call set remote view, render mode: %d, mirror: %d, uid: %u, view: off", view.renderMode,
                 view.mirrorMode, view.uid);
  }
  if (usableHandler() == nullptr) return kFailed;
  return postView(makeVectorEvent("", EVENT_UI_SET_REMOTE_VIEW,
                                  packed(view.view, view.renderMode, view.mirrorMode, view.uid, view.reserved)),
                  view.view);
}

int ChannelEngineImpl::setLocalRenderMode(int renderMode, int mirrorMode) {
  kiv_info_ext("user call set local render mode, render: %d, mirror: %d", renderMode, mirrorMode);
  return postNormal(makeVectorEvent("", EVENT_UI_SET_LOCAL_RENDER_MODE, packed(renderMode, mirrorMode)));
}

int ChannelEngineImpl::setRemoteRenderMode(uint32_t uid, int renderMode, int mirrorMode) {
  kiv_info_ext("user call set remote render mode, uid: %u, render: %d, mirror: %d", uid, renderMode, mirrorMode);
  // The uid goes last in the payload although it is the first parameter: render mode, mirror mode,
  // uid.
  return postNormal(makeVectorEvent("", EVENT_UI_SET_REMOTE_RENDER_MODE, packed(renderMode, mirrorMode, uid)));
}

int ChannelEngineImpl::startPreview() {
  kiv_info_ext("user call start preview");
  // A kOk here does not mean the preview runs. doPreview later needs local video enabled and a
  // local view set, and only logs when either is missing.
  return postNormal(makeEvent("", EVENT_UI_START_PREVIEW));
}

int ChannelEngineImpl::stopPreview() {
  kiv_info_ext("user call stop preview");
  return postNormal(makeEvent("", EVENT_UI_STOP_PREVIEW));
}

int ChannelEngineImpl::switchCamera() {
  kiv_info_ext("user call switch camera");
  return postNormal(makeEvent("", EVENT_UI_SWITCH_CAMERA));
}

int ChannelEngineImpl::enableLocalVideo(bool enable) {
  kiv_info_ext("user call enableLocalVideo: %d", enable ? 1 : 0);
  return postNormal(makeEvent("", enable ? EVENT_UI_ENABLE_LOCAL_VIDEO : EVENT_UI_DISABLE_LOCAL_VIDEO));
}

int ChannelEngineImpl::muteLocalVideoStream(bool muted) {
  ConnHandler* h = usableHandler();
  if (h == nullptr) return kFailed;
  kiv_info_ext("user call muteLocalVideoStream muted=%d", muted ? 1 : 0);
  // Mutes go straight to the connection handler instead of through postNormal. The uid doubles as
  // a selector: 0 is the local user, -1 all remote users, anything else one remote user;
  // doMuteVideo reads it the same way.
  return h->muteVideo(0, muted) ? kOk : kFailed;
}

int ChannelEngineImpl::muteRemoteVideoStream(uint32_t uid, bool muted) {
  ConnHandler* h = usableHandler();
  if (h == nullptr) return kFailed;
  kiv_info_ext("user call muteRemoteVideoStream uid=%d, muted=%d", static_cast<int>(uid), muted ? 1 : 0);
  // Widening from unsigned keeps real uids apart from the -1 selector: uid 4294967295 stays
  // 4294967295 in 64 bits, where a cast through a signed 32-bit int would turn it into -1 and mute
  // everyone.
  return h->muteVideo(static_cast<int64_t>(uid), muted) ? kOk : kFailed;
}

int ChannelEngineImpl::muteAllRemoteVideoStreams(bool muted) {
  ConnHandler* h = usableHandler();
  if (h == nullptr) return kFailed;
  kiv_info_ext("user call muteAllRemoteVideoStreams muted=%d", muted ? 1 : 0);
  return h->muteVideo(-1, muted) ? kOk : kFailed;
}

int ChannelEngineImpl::setDefaultMuteAllRemoteVideoStreams(bool mute) {
  kiv_info_ext("user call setDefaultMuteAllRemoteVideoStreams mute=%d", mute ? 1 : 0);
  // Only stores the flag. Unlike muteAllRemoteVideoStreams, it does not touch streams that are
  // already being received.
  mDefaultMuteAllRemoteVideo = mute;
  return kOk;
}

int ChannelEngineImpl::setCameraCaptureConfig(const CameraCaptureConfig& config) {
  kiv_info_ext("user call set camera capture conf, width: %d, height: %d, direction: %d", config.width,
               config.height, config.direction);
  return kOk;
}

bool ChannelEngineImpl::isCameraZoomSupported() {
  if (usableHandler() == nullptr) return false;
  kiv_info_ext("user call isCameraZoomSupported");
  // Queries ask the media object directly, since the caller waits for the answer. The number is
  // the same one the CameraCommand table below uses: 0 zoom, 1 torch, 2 focus, 3 exposure, 4 face
  // focus. Keep both sets in step.
  return mMedia->cameraQuery(0);
}

bool ChannelEngineImpl::isCameraTorchSupported() {
  if (usableHandler() == nullptr) return false;
  kiv_info_ext("user call isCameraTorchSupported");
  return mMedia->cameraQuery(1);
}

bool ChannelEngineImpl::isCameraFocusPositionInPreviewSupported() {
  if (usableHandler() == nullptr) return false;
  kiv_info_ext("user call isCameraFocusPositionInPreviewSupported");
  return mMedia->cameraQuery(2);
}

bool ChannelEngineImpl::isCameraExposurePositionSupported() {
  if (usableHandler() == nullptr) return false;
  kiv_info_ext("user call isCameraExposurePositionSupported");
  return mMedia->cameraQuery(3);
}

bool ChannelEngineImpl::isCameraAutoFocusFaceModeSupported() {
  if (usableHandler() == nullptr) return false;
  kiv_info_ext("user call isCameraAutoFocusFaceModeSupported");
  return mMedia->cameraQuery(4);
}

float ChannelEngineImpl::getCameraMaxZoomFactor() {
  // A negative factor marks that there was no usable handler to ask.
  if (usableHandler() == nullptr) return -1.0f;
  kiv_info_ext("user call getCameraMaxZoomFactor");
  return mMedia->getCameraMaxZoomFactor();
}

int ChannelEngineImpl::setCameraZoomFactor(float factor) {
  kiv_info_ext("user call setCameraZoomFactor: %f", static_cast<double>(factor));
  // The factor is not range-checked here. Like the other camera setters this only queues;
  // runCamera later decides whether the command can be carried out.
  return postNormal(makeVectorEvent("", EVENT_UI_CAMERA_ZOOM, packed(factor)));
}

int ChannelEngineImpl::setCameraFocusPositionInPreview(float x, float y) {
  kiv_info_ext("user call setCameraFocusPositionInPreview: %f, %f", static_cast<double>(x), static_cast<double>(y));
  return postNormal(makeVectorEvent("", EVENT_UI_CAMERA_FOCUS, packed(x, y)));
}

int ChannelEngineImpl::setCameraExposurePosition(float x, float y) {
  kiv_info_ext("user call setCameraExposurePosition: %f, %f", static_cast<double>(x), static_cast<double>(y));
  return postNormal(makeVectorEvent("", EVENT_UI_CAMERA_EXPOSE, packed(x, y)));
}

int ChannelEngineImpl::setCameraTorchOn(bool on) {
  kiv_info_ext("user call setCameraTorchOn: %d", on ? 1 : 0);
  // One byte, 1 or 0, written out by hand so that the payload size does not hang on the size of a
  // bool.
  return postNormal(makeVectorEvent("", EVENT_UI_CAMERA_TORCH, {static_cast<uint8_t>(on ? 1 : 0)}));
}

int ChannelEngineImpl::setCameraAutoFocusFaceModeEnabled(bool enabled) {
  kiv_info_ext("user call setCameraAutoFocusFaceModeEnabled: %d", enabled ? 1 : 0);
  return postNormal(makeVectorEvent("", EVENT_UI_CAMERA_FACE_FOCUS, {static_cast<uint8_t>(enabled ? 1 : 0)}));
}

int ChannelEngineImpl::registerVideoFrameObserver(VideoFrameObserver* observer) {
  kiv_info_ext("user call registerVideoFrameObserver: %p, joined: %d", static_cast<void*>(observer),
               mJoinCalled.load() ? 1 : 0);
  // The observer can only be changed before a join has been called; afterwards the request is
  // refused and the present one stays.
  if (mJoinCalled.load()) return kFailed;
  return mMedia->registerVideoFrameObserver(observer);
}

int ChannelEngineImpl::setBeautyEffectOptions(bool enabled, const BeautyOptions& options) {
  kiv_info_ext("user call setBeautyEffectOptions: enabled: %d, %d, %f, %f, %f, %f", enabled ? 1 : 0, options.level,
               static_cast<double>(options.lighteningLevel), static_cast<double>(options.smoothnessLevel),
               static_cast<double>(options.rednessLevel), static_cast<double>(options.sharpnessLevel));
  for (float v : {options.lighteningLevel, options.smoothnessLevel, options.rednessLevel, options.sharpnessLevel}) {
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    // 0.0 and 1.0 pass, 1.01 does not. The levels are checked even when the effect is being turned
    // off.
    if (!(v >= 0.0f && v <= 1.0f)) {
      kiv_error_ext("user call setBeautyEffectOptions with invalid param");
      return kInvalid;
    }
  }
  return mMedia->setBeautyEffectOptions(enabled, options);
}

int ChannelEngineImpl::setExternalVideoSource(bool enable, bool useTexture) {
  kiv_info_ext("user call setExternalVideoSource: enable: %d, useTexture: %d, joined: %d", enable ? 1 : 0,
               useTexture ? 1 : 0, mJoinCalled.load() ? 1 : 0);
  // The source has to be chosen before joining, while pushExternalVideoFrame takes frames only
  // after it. The order is therefore: set the source, join, push frames.
  if (mJoinCalled.load()) return kFailed;
  return mMedia->setExternalVideoSource(enable, useTexture);
}

int ChannelEngineImpl::pushExternalVideoFrame(ExternalVideoFrame* frame) {
  // This runs once per frame, so it neither logs nor queues; the frame goes to the media object
  // within the call.
  if (!mJoinCalled.load() || frame == nullptr) return kFailed;
  return mMedia->pushExternalVideoFrame(frame);
}

// Needs a joined handler and between 1 and 10 destinations; an eleventh makes the whole call fail,
// and no shortened list is sent.
int ChannelEngineImpl::startChannelRelay(const std::vector<RelayDestination>& destinations) {
  if (joinedHandler() == nullptr) return kFailed;
  if (destinations.empty()) {
    kiv_info_ext("user call startChannelRelay with empty dest room");
    return kFailed;
  }
  if (destinations.size() > kMaxRelayDestinations) {
    kiv_info_ext("user call startChannelRelay with more that %d dest room", static_cast<int>(kMaxRelayDestinations));
    return kFailed;
  }
  for (const RelayDestination& d : destinations) kiv_info_ext("user call startChannelRelay: %s", d.room.c_str());
  EventPtr event = makeEvent("", EVENT_UI_START_CHANNEL_RELAY);
  // The list is copied into its own event field. It holds strings, which the byte payload made by
  // packed() could not carry.
  event->relayDestinations = destinations;
  return postNormal(std::move(event));
}

int ChannelEngineImpl::updateChannelRelay(const std::vector<RelayDestination>& destinations) {
  if (joinedHandler() == nullptr) return kFailed;
  std::string rooms;
  // Joins the room names with commas for the log, so rooms a and b give "a,b" without a leading
  // comma.
  for (const RelayDestination& d : destinations) rooms += (rooms.empty() ? "" : ",") + d.room;
  kiv_info_ext("user call updateChannelRelay: %s", rooms.c_str());
  // Same upper limit as startChannelRelay, but an empty list is accepted here and posted.
  if (destinations.size() > kMaxRelayDestinations) {
    kiv_info_ext("user call updateChannelRelay with more that %d dest room", static_cast<int>(kMaxRelayDestinations));
    return kFailed;
  }
  EventPtr event = makeEvent("", EVENT_UI_UPDATE_CHANNEL_RELAY);
  event->relayDestinations = destinations;
  return postNormal(std::move(event));
}

int ChannelEngineImpl::stopChannelRelay() {
  if (joinedHandler() == nullptr) return kFailed;
  kiv_info_ext("user call stopChannelRelay");
  return postNormal(makeEvent("", EVENT_UI_STOP_CHANNEL_RELAY));
}

// ---- video commands of the event worker ---------------------------------------------------------------

void ChannelEngineImpl::doEnableVideo(const std::string& room, uint32_t uid, bool enable, int codec) {
  // uid 0 is the local user switching the video engine on or off; any other uid is a remote user
  // whose state has changed. For a remote user the codec is the one that user sends with.
  ConnHandler* h = mConnHandler.load();
  if (uid == 0) {
    if (enable) {
      if (mMedia->videoEnabled()) {
        kiv_info_ext("video already enabled");
        return;
      }
      mMedia->setVideoEnabled(true, true);
      mMedia->setCodec(codec);
      mMedia->createCall();
      // The view may have been set while video was still off. Its stored modes are read back and
      // applied again now that the call exists.
      if (mMedia->localViewSet()) {
        int render = 0, mirror = 0;
        mMedia->localViewModes(&render, &mirror);
        mMedia->setLocalVideoSink(true);
        mMedia->setLocalRenderMode(render, mirror);
      }
      // Everything above also works before joining. Capture and sending wait for a joined master
      // connection.
      if (h == nullptr || !h->isMasterJoined()) return;
      const bool talker = masterIsTalker();
      // The camera runs if either sending or the preview needs it, but only a talker sends.
      if (talker || mMedia->previewOn()) mMedia->startLocalCapture(true);
      if (talker) mMedia->startVideoSendStream(localUid());
      return;
    }
    if (!mMedia->videoEnabled()) {
      kiv_info_ext("video not enabled");
      return;
    }
    // The flag goes down first, then capture, sending and receiving stop, and the call they belong
    // to is destroyed last.
    mMedia->setVideoEnabled(false, false);
    mMedia->startLocalCapture(false);
    mMedia->stopVideoSendStream();
    mMedia->stopAllVideoRecvStream();
    mMedia->destroyCall();
    return;
  }
  std::string name;
  // Media calls and observer notices are collected here while the locks are held and passed to
  // tell() after both are released. An observer may call back into the room API, which would
  // deadlock if it needed a lock still held by this thread.
  Notices deferred;
  const uint32_t self = localUid();
  const int delay = delayForMasterRole();
  {
    // The lock order is mUsersMutex first, then the user's own mutex. doEnableLocalVideo and
    // doMuteVideo keep to it as well; taking them the other way round could deadlock.
    std::lock_guard<std::mutex> lock(mUsersMutex);
    auto it = mUsers.find(uid);
    if (it != mUsers.end()) {
      UserInfo& info = *it->second;
      std::lock_guard<std::mutex> userLock(info.mutex);
      if (info.user) {
        name = info.user->name;
        // Recorded even if video is off on this side or the user is muted, because a later unmute
        // reads it to decide whether there is a stream to start.
        info.user->videoOn = enable;
        if (!enable) {
          if (mMedia->videoEnabled()) deferred.later([this, uid] { mMedia->stopVideoRecvStream(uid); });
        } else {
          info.user->videoCodec = codec;
          // Role 0 is a talker. Receiving starts only if video is on here, the user talks, and
          // neither the mute for all nor the one for this user is set; otherwise just the state
          // and codec are kept.
          if (mMedia->videoEnabled() && info.user->role == 0 && !mMuteAllRemoteVideo.load() && !info.videoMuted) {
            deferred.later([=, this] { mMedia->startVideoRecvStream(uid, self, delay, codec); });
          }
        }
      }
    }
  }
  // Queued after the stream action. It is sent even for a uid that is not in mUsers, with an empty
  // name.
  deferred.push_back([&](ChannelObserver& o) { o.onUserEnableVideo(uid, enable, name.c_str()); });
  tell(deferred);
}

// The lighter switch beside doEnableVideo: for the local user it changes capture, sink and sending
// but leaves the call and the remote streams alone. It does nothing unless video as a whole is
// enabled.
void ChannelEngineImpl::doEnableLocalVideo(const std::string& room, uint32_t uid, bool enable) {
  ConnHandler* h = mConnHandler.load();
  if (uid == 0) {
    if (!mMedia->videoEnabled()) {
      kiv_info_ext(enable ? "local video on but video not enabled yet" : "local video off but video not enabled yet");
      return;
    }
    if (!enable) {
      if (!mMedia->localVideoEnabled()) {
        kiv_info_ext("local video not enabled");
        return;
      }
      mMedia->setLocalVideoEnabledOnly(false);
      mMedia->setLocalVideoSink(false);
      mMedia->startLocalCapture(false);
      mMedia->stopVideoSendStream();
      return;
    }
    if (mMedia->localVideoEnabled()) {
      kiv_info_ext("local video already enabled");
      return;
    }
    mMedia->setLocalVideoEnabledOnly(true);
    // Before the master connection has joined only the flag is changed.
    if (h == nullptr || !h->isMasterJoined()) return;
    if (mMedia->localViewSet()) mMedia->setLocalVideoSink(true);
    const bool talker = masterIsTalker();
    if (talker || mMedia->previewOn()) mMedia->startLocalCapture(true);
    if (talker) mMedia->startVideoSendStream(localUid());
    return;
  }
  std::string name;
  Notices deferred;
  const uint32_t self = localUid();
  const int delay = delayForMasterRole();
  {
    std::lock_guard<std::mutex> lock(mUsersMutex);
    auto it = mUsers.find(uid);
    if (it != mUsers.end()) {
      UserInfo& info = *it->second;
      std::lock_guard<std::mutex> userLock(info.mutex);
      if (info.user) {
        name = info.user->name;
        // videoOn is read but not changed here, so the user still counts as having video on after
        // this stops the stream. For a user with videoOn false only the notice goes out.
        if (mMedia->videoEnabled() && info.user->videoOn) {
          if (!enable) {
            deferred.later([this, uid] { mMedia->stopVideoRecvStream(uid); });
          } else if (info.user->role == 0 && !mMuteAllRemoteVideo.load() && !info.videoMuted) {
            const int codec = info.user->videoCodec;
            deferred.later([=, this] { mMedia->startVideoRecvStream(uid, self, delay, codec); });
          }
        }
      }
    }
  }
  deferred.push_back([&](ChannelObserver& o) { o.onUserEnableLocalVideo(uid, enable, name.c_str()); });
  tell(deferred);
}

// Handles three cases by uid: 0 or the own uid for sending, -1 for all remote users, anything else
// for one remote user. localCommand separates a choice made on this side from a remote user's
// report about its own stream.
void ChannelEngineImpl::doMuteVideo(const std::string& room, int64_t uid, bool mute, bool localCommand) {
  ConnHandler* h = mConnHandler.load();
  const uint32_t self = localUid();
  if (uid == 0 || uid == static_cast<int64_t>(self)) {
    if (!mMedia->localVideoEnabled()) {
      kiv_info_ext("local video not enabled yet");
      return;
    }
    if (mute) {
      mMedia->stopVideoSendStream();
      // Muting stops the camera only when nothing else uses it; a running preview keeps it on.
      if (!mMedia->previewOn() && !mMedia->sendStreamStarted()) mMedia->startLocalCapture(false);
    } else if (h != nullptr && h->isMasterJoined() && masterIsTalker()) {
      mMedia->startVideoSendStream(self);
    }
    return;
  }
  if (localCommand) {
    kiv_info_ext("local mute user %ld: %d", static_cast<long>(uid), mute ? 1 : 0);
  } else {
    kiv_info_ext("remote user %u mute status changed: %d", static_cast<uint32_t>(uid), mute ? 1 : 0);
  }
  if (!mMedia->videoEnabled()) {
    kiv_info_ext("video not enabled yet");
    return;
  }
  std::string name;
  const int delay = delayForMasterRole();
  Notices deferred;
  {
    std::lock_guard<std::mutex> lock(mUsersMutex);
    if (uid == -1) {
      // The mute for all is a flag of its own and leaves each user's videoMuted as it was. With
      // users 5 and 6 both sending and 6 muted singly, muting all and then unmuting all starts 5
      // again and leaves 6 stopped.
      mMuteAllRemoteVideo = mute;
      if (mute) {
        deferred.later([this] { mMedia->stopAllVideoRecvStream(); });
      } else {
        for (auto& entry : mUsers) {
          if (entry.first == self) continue;
          UserInfo& info = *entry.second;
          std::lock_guard<std::mutex> userLock(info.mutex);
          if (info.user && info.user->videoOn && info.user->role == 0 && !info.videoMuted) {
            const uint32_t id = entry.first;
            const int codec = info.user->videoCodec;
            deferred.later([=, this] { mMedia->startVideoRecvStream(id, self, delay, codec); });
          }
        }
      }
    } else {
      const uint32_t id = static_cast<uint32_t>(uid);
      // Keyed by uid apart from mUsers, so the choice is kept even when that user has no entry at
      // the moment.
      if (localCommand) mRemoteVideoMute[id] = mute;
      auto it = mUsers.find(id);
      if (it != mUsers.end()) {
        UserInfo& info = *it->second;
        std::lock_guard<std::mutex> userLock(info.mutex);
        // A remote user's own mute does not set this flag. videoMuted therefore holds only what
        // this side chose, and a remote unmute cannot override it.
        if (localCommand) info.videoMuted = mute;
        if (info.user) name = info.user->name;
        if (!mute && info.user) {
          const bool talker = info.user->role == 0;
          if (!info.user->videoOn || !talker) {
            kiv_info_ext("ignore unmute user %u as video enable: %d, talker: %d, not listen: %d, muteAllRemote: %d", id,
                         info.user->videoOn ? 1 : 0, talker ? 1 : 0, info.videoMuted ? 0 : 1,
                         mMuteAllRemoteVideo.load() ? 1 : 0);
          } else if (info.videoMuted || mMuteAllRemoteVideo.load()) {
            kiv_info_ext("ignore unmute user %u as video enable: %d, talker: %d, not listen: %d, muteAllRemote: %d", id,
                         1, 0, info.videoMuted ? 0 : 1, mMuteAllRemoteVideo.load() ? 1 : 0);
          } else {
            const int codec = info.user->videoCodec;
            deferred.later([=, this] { mMedia->startVideoRecvStream(id, self, delay, codec); });
          }
        }
      }
      // Queued whether or not the uid was found in mUsers.
      if (mute) deferred.later([this, id] { mMedia->stopVideoRecvStream(id); });
    }
  }
  if (!localCommand) {
    const uint32_t id = static_cast<uint32_t>(uid);
    // Captures by value, because id ends with this block while tell() runs after it. Local
    // commands raise no notice: the application made them itself.
    deferred.push_back([id, mute, name](ChannelObserver& o) { o.onUserMuteVideo(id, mute, name.c_str()); });
  }
  tell(deferred);
}

void ChannelEngineImpl::doPreview(const std::string& room, bool start) {
  if (start) {
    // Both conditions are needed, and the first that fails picks the message. Neither failure
    // changes any state.
    if (!mMedia->localVideoEnabled()) {
      kiv_error_ext("start preview failed as local video not enabled");
    } else if (!mMedia->localViewSet()) {
      kiv_error_ext("start preview failed as local view not set");
    } else {
      mMedia->setPreviewOn(true);
      mMedia->setLocalVideoSink(true);
      mMedia->startLocalCapture(true);
    }
    return;
  }
  if (!mMedia->localVideoEnabled()) {
    kiv_error_ext("stop preview failed as local video not enabled");
    return;
  }
  mMedia->setPreviewOn(false);
  // A send stream still needs the camera, so capture goes on if one has started; only the local
  // picture is taken away.
  if (!mMedia->sendStreamStarted()) mMedia->startLocalCapture(false);
  mMedia->setLocalVideoSink(false);
}

void ChannelEngineImpl::doSwitchCamera(const std::string& room) {
  if (!mMedia->localVideoEnabled()) {
    kiv_info_ext("camera switch failed as local video not enabled yet");
    return;
  }
  int facing = 0;
  // The facing is switched before capture is stopped and started, so that the restart comes up
  // with the new camera.
  mMedia->toggleCameraFacing(&facing);
  kiv_info_ext("camera switch to %d", facing);
  mMedia->startLocalCapture(false);
  mMedia->startLocalCapture(true);
}

// No check that video is enabled: a view set early is picked up by doEnableVideo through
// localViewSet().
void ChannelEngineImpl::doSetLocalView(const std::string& room, const VideoView& view) { mMedia->setLocalVideoView(view); }

void ChannelEngineImpl::doSetRemoteView(const std::string& room, const VideoView& view) {
  mMedia->setRemoteVideoView(view);
}

void ChannelEngineImpl::doSetLocalRenderMode(const std::string& room, int renderMode, int mirrorMode) {
  mMedia->setLocalRenderMode(renderMode, mirrorMode);
}

void ChannelEngineImpl::doSetRemoteRenderMode(const std::string& room, uint32_t uid, int renderMode, int mirrorMode) {
  mMedia->setRemoteRenderMode(uid, renderMode, mirrorMode);
}

namespace {
// Which camera command, and its failure texts.
struct CameraCommand {
  // Passed to EngineMedia::cameraCommand and numbered like the cameraQuery calls above.
  int which;
  const char* notEnabled;
  const char* noView;
};
constexpr CameraCommand kZoom{0, "camera zoom failed as local video not enabled", "camera zoom failed as local view not set"};
constexpr CameraCommand kTorch{1, "camera torch failed as local video not enabled", "camera torch failed as local view not set"};
constexpr CameraCommand kFocus{2, "camera focus failed as local video not enabled", "camera focus failed as local view not set"};
constexpr CameraCommand kExpose{3, "camera expose failed as local video not enabled",
                                "camera expose failed as local view not set"};
constexpr CameraCommand kFace{4, "camera focus face failed as local video not enabled",
                              "camera focus face failed as local view not set"};
}  // namespace

// Shared gate for the camera commands: it logs the command's own text and stops if local video is
// off or no view is set. Commands with one value leave b at 0, and switches pass 1.0 for on and
// 0.0 for off in a.
static void runCamera(EngineMedia& media, const CameraCommand& c, float a, float b) {
  if (!media.localVideoEnabled()) {
    kiv_error_ext("%s", c.notEnabled);
  } else if (!media.localViewSet()) {
    kiv_error_ext("%s", c.noView);
  } else {
    media.cameraCommand(c.which, a, b);
  }
}

void ChannelEngineImpl::doCameraZoom(const std::string& room, float factor) { runCamera(*mMedia, kZoom, factor, 0); }
void ChannelEngineImpl::doCameraFocus(const std::string& room, float x, float y) { runCamera(*mMedia, kFocus, x, y); }
void ChannelEngineImpl::doCameraExpose(const std::string& room, float x, float y) { runCamera(*mMedia, kExpose, x, y); }
void ChannelEngineImpl::doCameraTorch(const std::string& room, bool on) { runCamera(*mMedia, kTorch, on ? 1.0f : 0.0f, 0); }
void ChannelEngineImpl::doCameraFocusFace(const std::string& room, bool on) {
  runCamera(*mMedia, kFace, on ? 1.0f : 0.0f, 0);
}

void ChannelEngineImpl::doSetVideoEncoderConfiguration(const std::string& room,
                                                       const VideoEncoderConfiguration& configuration) {
  mMedia->setVideoEncoderConfiguration(configuration);
  // The media object gets the configuration in any case; the handler's copy of width, height and
  // frame rate is updated only if a handler exists.
  if (ConnHandler* h = mConnHandler.load()) {
    h->mVideoWidth = configuration.width;
    h->mVideoHeight = configuration.height;
    h->mVideoFrameRate = configuration.framerate;
  }
}

void ChannelEngineImpl::onRemoteViewEncode(const std::string& room, int width, int height) {
  mMedia->changeVideoEncoderForRemoteViews(width, height);
}

void ChannelEngineImpl::onVideoStatTick(int64_t nowMs) {
  ConnHandler* h = mConnHandler.load();
  if (mClosing.load() || h == nullptr || !h->isMasterJoined()) return;
  std::vector<ViewSize> views;
  // View sizes are taken at most once in more than 4000 ms. With the last update at 10000, a tick
  // at 14000 still sends an empty list and one at 14001 takes the sizes. sendViewUpdate is called
  // on each tick either way.
  if (nowMs - mLastViewUpdateMs.load() > 4000) {
    views = mMedia->takeRemoteViewSizes();
    mLastViewUpdateMs = nowMs;
  }
  h->sendViewUpdate(views);
}

// ---- received video -------------------------------------------------------------------------------

void ChannelEngineImpl::ensureVideoFec(UserInfo& info) {
  {
    // Takes the user's mutex itself, so callers must not hold it: std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard<std::mutex> lock(info.mutex);
    if (info.videoFec) return;
  }
  // Built with the mutex released, so that other threads using this user do not wait for the
  // construction.
  auto fec = std::make_unique<FecRepairReceiver>(FecMedia::kVideo);
  std::lock_guard<std::mutex> lock(info.mutex);
  // Tested again because another thread may have installed a receiver in the meantime. The first
  // one stays, with any packets it has stored, and the spare is destroyed on return.
  if (!info.videoFec) info.videoFec = std::move(fec);
}

// Takes one video packet, protocol header included. Packets of a known remote user are kept for
// later repair when they qualify and then passed to the video engine; those of an unknown user are
// dropped.
void ChannelEngineImpl::onVideoData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                                    int length) {
  if (mClosing.load() || packet == nullptr || length < kProtocolHeader) return;
  ConnHandler* h = mConnHandler.load();
  if (h == nullptr || !h->isMasterJoined()) return;
  // Packets under uid 0 or the own uid skip the user lookup, the mute checks and the repair store.
  if (uid == 0 || uid == localUid()) {
    mMedia->pushRemoteVideoData(uid, packet, length);
    return;
  }
  UserInfoPtr info = findUser(uid);
  if (!info) return;
  // Has to come before the lock below, since it takes the same mutex.
  if (mVideoFecEnabled.load() != 0) ensureVideoFec(*info);
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    // Keeps the low 32 bits of the millisecond clock, which wrap after about 49.7 days. It is set
    // before the mute test, so a muted user who still sends counts as heard from.
    info->lastPacketMs = static_cast<int32_t>(static_cast<uint32_t>(currentTimeMs()));
    if (!info->user || info->videoMuted || mMuteAllRemoteVideo.load()) return;
    uint32_t ssrc = 0;
    // Only packets whose SSRC equals the uid are stored as repair sources. Others, RTCP included,
    // are still passed to the engine below.
    if (mVideoFecEnabled.load() != 0 && info->videoFec && rtpHeader(packet, length, &ssrc) && ssrc == uid) {
      info->videoFec->storeSourcePacket(packet, static_cast<size_t>(length));
    }
  }
  // Outside the user's lock: the video engine raises the application's first-frame events and the
  // packet hook from here, and they may call back into the room API.
  mMedia->pushRemoteVideoData(uid, packet, length);
}

// Feeds a repair packet to the user's receiver and passes on whatever it rebuilds. Nothing happens
// while repair is switched off.
void ChannelEngineImpl::onVideoFecData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                                       int length) {
  if (mClosing.load() || packet == nullptr || length <= 0 || mVideoFecEnabled.load() == 0) return;
  ConnHandler* h = mConnHandler.load();
  if (h == nullptr || !h->isMasterJoined()) return;
  UserInfoPtr info = findUser(uid);
  if (!info) return;
  ensureVideoFec(*info);
  std::vector<std::vector<uint8_t>> rebuilt;
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    // The mutex was free since ensureVideoFec returned, so the user and receiver are tested again
    // under it. Repairing for a muted user would be wasted work.
    if (!info->user || !info->videoFec || info->videoMuted || mMuteAllRemoteVideo.load()) return;
    // The callback runs while the user's mutex is held, so it only copies the bytes out; pushing
    // them from inside it would raise application events under the lock.
    info->videoFec->onRepairPacket(packet, static_cast<size_t>(length), [&](const uint8_t* data, size_t size) {
      rebuilt.emplace_back(data, data + size);
    });
  }
  // Rebuilt packets go on as received ones do: after the user's lock is let go.
  for (const std::vector<uint8_t>& p : rebuilt) mMedia->pushRebuiltVideoData(uid, p.data(), static_cast<int>(p.size()));
}

// ---- video engine events ------------------------------------------------------------------------------

void ChannelEngineImpl::onFirstLocalVideoFrame(int width, int height) {
  // Called by the video engine; without a usable handler the event is dropped.
  if (usableHandler() == nullptr) return;
  const std::string name = localUserName();
  // The lambda refers to this method's locals, so tell() has to be done with it before the method
  // returns. The three handlers below rely on the same thing.
  tell([&](ChannelObserver& o) { o.onFirstLocalVideoFrame(width, height, 0, name.c_str()); });
}

void ChannelEngineImpl::onFirstLocalVideoFramePublished() {
  if (usableHandler() == nullptr) return;
  const std::string name = localUserName();
  tell([&](ChannelObserver& o) { o.onFirstLocalVideoFramePublished(0, name.c_str()); });
}

void ChannelEngineImpl::onFirstRemoteVideoDecoded(uint32_t uid, int width, int height) {
  if (usableHandler() == nullptr) return;
  const std::string name = localUserName();
  tell([&](ChannelObserver& o) { o.onFirstRemoteVideoDecoded(uid, width, height, 0, name.c_str()); });
}

void ChannelEngineImpl::onFirstRemoteVideoFrame(uint32_t uid, int width, int height) {
  if (usableHandler() == nullptr) return;
  const std::string name = localUserName();
  tell([&](ChannelObserver& o) { o.onFirstRemoteVideoFrame(uid, width, height, 0, name.c_str()); });
}

}  // namespace Kiv

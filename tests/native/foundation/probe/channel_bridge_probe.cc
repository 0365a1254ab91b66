// Test entry points of libKivAudioProbe.so that drive the room API's JNI bridges the way the engines will:
// the channel observer bridge through a fixed script of callbacks (texts that are valid and invalid UTF-8,
// uids above 2^31), the PCM bridge with one frame and the frame bridge with one picture.
#include <jni.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ChannelEngine/jni/audio_data_observer_impl.h"
#include "ChannelEngine/jni/channel_observer_impl.h"
#include "ChannelEngine/jni/java_text.h"
#include "ChannelEngine/jni/jni_references.h"
#include "ChannelEngine/jni/video_frame_observer_impl.h"
#include "foundation/jni_env.h"

namespace {

constexpr const char* kRoom = "room-\xe6\x88\xbf\xe9\x97\xb4";  // "room-房间"
constexpr const char* kMicName = "\xf0\x9f\x8e\xa4mic";         // U+1F3A4 then "mic"
constexpr const char* kBrokenName = "bad\xff\xfe\xc0name";      // not UTF-8
constexpr const char* kTruncatedName = "cut\xe6\x88";           // a sequence cut short

void runScript(Kiv::ChannelObserver* observer) {
  observer->onJoinSuccess(kRoom, 4294967295u, 2, true, kMicName);
  observer->onReJoinSuccess(kRoom, 7, 0, false, "");
  observer->onOtherJoin(1001, 1, false, kBrokenName);
  observer->onJoinFail(7, "client baned by server");
  observer->onConnectionBreak();
  observer->onConnectionLost();
  observer->onWarning(1009, "connection interrupt");
  observer->onError(4, "audio device error");
  observer->onLeave();
  observer->onOtherLeave(1001, 5, nullptr);
  const Kiv::AudioVolumeInfo volumes[] = {{0, 1, 80, "me"}, {1001, 0, 12, kBrokenName}, {1002, 1, 255, kMicName}};
  observer->onTalkingVolumeIndication(volumes, 3);
  observer->onMuteStatusChanged(0, true, "me");
  observer->onRoleStatusChanged(2147483648u, 3, kTruncatedName);
  Kiv::NetworkStats stats{};
  stats.upLoss = 5;
  stats.downLoss = 6;
  stats.rtt = 70;
  stats.jitter = 8;
  observer->onNetworkStats(1001, 2, 3, &stats, "peer");
  observer->onAudioRouteChanged(2);
  observer->onSoundStateChanged(4);
  observer->onEffectFinished(12);
  observer->onUserEnableVideo(1001, true, "peer");
  observer->onUserEnableLocalVideo(1001, false, "peer");
  observer->onUserMuteVideo(1001, true, "peer");
  observer->onFirstLocalVideoFrame(480, 640, 0, "me");
  observer->onFirstLocalVideoFramePublished(0, "me");
  observer->onFirstRemoteVideoDecoded(1001, 480, 640, 0, "me");
  observer->onFirstRemoteVideoFrame(1001, 480, 640, 0, "me");
  observer->onReserved1();
  observer->onReserved2();
  observer->onChannelRelayStateChanged(2, 0);
}

void* runScriptThread(void* observer) {
  runScript(static_cast<Kiv::ChannelObserver*>(observer));
  return nullptr;  // the thread's end detaches it
}

}  // namespace

// Binds a bridge to `observer` (then tries `other`, which must be refused), sets the talking-volume targets
// when `volumes` is given, runs the script on this thread or on a new native thread, and tears everything
// down. Returns 0, or the step that went wrong.
extern "C" JNIEXPORT jint JNICALL Java_com_kivaudio_sdk_test_ChannelBridgeProbe_driveChannelObserver(
    JNIEnv* env, jclass, jobject observer, jobject other, jobject volumes, jobjectArray names,
    jboolean onNativeThread) {
  auto bridge = std::make_unique<Kiv::ChannelObserverImpl>();
  if (bridge->setUp(env, observer) != 0) return 1;
  if (other != nullptr && bridge->setUp(env, other) != 0) return 2;  // kept out, but not an error
  if (bridge->setUp(env, observer) != 0) return 3;
  if (volumes != nullptr && !Kiv::jni::setVolumeIndicationTargets(env, volumes, names)) return 4;
  if (onNativeThread) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, runScriptThread, bridge.get()) != 0) return 5;
    pthread_join(thread, nullptr);
  } else {
    runScript(bridge.get());
  }
  bridge.reset();
  Kiv::jni::releaseAllJavaReferences(env);
  return 0;
}

// Hands `frame` to a PCM bridge on `engine`'s `method` with `buffer`; the frame as the bridge left it is
// copied back into the array. Returns 1 or 0 for the bridge's result, -1 when no bridge could be made.
extern "C" JNIEXPORT jint JNICALL Java_com_kivaudio_sdk_test_ChannelBridgeProbe_driveAudioFrame(
    JNIEnv* env, jclass, jobject engine, jstring method, jobject buffer, jbyteArray frame, jlong observerId) {
  Kiv::jni::JavaText method_name(env, method);
  auto bridge = Kiv::AudioDataObserverImpl::create(env, engine, method_name.get(), buffer);
  if (!bridge) return -1;
  std::vector<uint8_t> bytes(static_cast<size_t>(env->GetArrayLength(frame)));
  env->GetByteArrayRegion(frame, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
  bool changed =
      bridge->dataEnabled(observerId) && bridge->onData(bytes.data(), static_cast<int>(bytes.size()), observerId);
  env->SetByteArrayRegion(frame, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
  return changed ? 1 : 0;
}

// Hands one picture (planes filled with 1, 2 and 3) to a frame bridge on `engine`. Returns the bridge's
// result (1 or 0) times 1, plus 10 when the first Y byte came back changed; -1 when no bridge could be made.
extern "C" JNIEXPORT jint JNICALL Java_com_kivaudio_sdk_test_ChannelBridgeProbe_driveVideoFrame(
    JNIEnv* env, jclass, jobject engine, jboolean render, jint uid, jint type, jint width, jint height) {
  auto bridge = Kiv::VideoFrameObserverImpl::create(env, engine, 0, false, false);
  if (!bridge) return -1;
  Kiv::VideoFrameObserver::VideoFrame frame{};
  frame.type = static_cast<uint32_t>(type);
  frame.width = static_cast<uint32_t>(width);
  frame.height = static_cast<uint32_t>(height);
  std::vector<uint8_t> y, u, v;
  if (type != 0) {
    frame.yStride = frame.width * 4;
    y.assign(size_t{frame.yStride} * frame.height, 1);
  } else {
    frame.yStride = frame.width;
    frame.uStride = frame.vStride = (frame.width + 1) / 2;
    y.assign(size_t{frame.yStride} * frame.height, 1);
    u.assign(size_t{frame.uStride} * frame.height / 2, 2);
    v.assign(size_t{frame.vStride} * frame.height / 2, 3);
    frame.uBuffer = u.data();
    frame.vBuffer = v.data();
  }
  frame.yBuffer = y.data();
  frame.rotation = 90;
  frame.renderTimeMs = 123456789012LL;
  bool changed =
      render ? bridge->onRenderVideoFrame(static_cast<uint32_t>(uid), frame) : bridge->onCaptureVideoFrame(frame);
  return (changed ? 1 : 0) + (y[0] != 1 ? 10 : 0);
}

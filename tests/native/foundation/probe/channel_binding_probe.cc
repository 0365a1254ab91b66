// Test entry points of libKivAudioProbe.so that stand a recording room engine behind the JNI natives:
// registered as the channel engine backend, it logs every operation with its arguments (so a Java test sees
// what each native handed on) and can drive the observers the natives gave it.
#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ChannelEngine/channel_engine.h"
#include "ChannelEngine/channel_engine_backend.h"
#include "ChannelEngine/event_object.h"
#include "ChannelEngine/jni/java_text.h"
#include "ChannelEngine/jni/media_observers.h"
#include "connection/conn_observer.h"
#include "foundation/jni_env.h"

namespace {

// Guards g_log, which is written by whichever thread calls the engine and emptied by the Java
// test's thread.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// The attribute lets the compiler check arguments against the format. It stands on a separate
// declaration because GCC rejects it on a definition.
void logCall(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logCall(const char* fmt, ...) {
  // Longer lines are cut to 511 characters plus the terminator. Formatting happens outside the
  // lock, which covers just the append.
  char line[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(line);
}

// A null for %s is undefined behaviour, and the substitute lets the Java test tell null from an
// empty string.
const char* text(const char* s) { return s != nullptr ? s : "(null)"; }
// Says whether a pointer was given and leaves out the address, which would differ from run to run
// and could not be compared.
const char* present(const void* p) { return p != nullptr ? "observer" : "none"; }

// Every operation logs its name and arguments and returns kResult (ints), false (bools) or 2.5.
class RecordingEngine : public Kiv::ChannelEngine {
 public:
  // Neither 0 nor -1, so a test can see that a native passed on the engine's own result and not a
  // status made up on the way.
  static constexpr int kResult = 7;

  // The observer is borrowed: the engine calls it but does not delete it.
  explicit RecordingEngine(Kiv::ChannelObserver* observer) : observer_(observer) {}
  ~RecordingEngine() override {
    logCall("~RecordingEngine()");
    // The engine withdraws itself by its own pointer, because liveRecordingEngine() must not hand
    // out an object that is gone.
    Kiv::unpublishChannelEngine(this);
  }

  Kiv::ChannelObserver* observer_;
  // The index is the `which` of deliverPcm: 0 record, 1 playback, 2 ear monitor, 3 external
  // player. Null means that nothing can be delivered to that slot.
  Kiv::DataObserver* pcm_[4] = {nullptr, nullptr, nullptr, nullptr};
  Kiv::VideoFrameObserver* frames_ = nullptr;

  int setAudioConfig(int profile, int audioMode) override {
    logCall("setAudioConfig(%d, %d)", profile, audioMode);
    return kResult;
  }
  // Shared by the three PCM setters, which supply their own name and slot. A null observer is
  // stored too and clears the slot, after which deliverPcm answers -1 for it.
  int pcmObserver(const char* name, int slot, Kiv::DataObserver* o, int64_t id, int rate, int ch, int size) {
    pcm_[slot] = o;
    logCall("%s(%s, %lld, %d, %d, %d)", name, present(o), static_cast<long long>(id), rate, ch, size);
    return kResult;
  }
  int setRecordDataObserver(Kiv::DataObserver* o, int64_t id, int rate, int ch, int size) override {
    return pcmObserver("setRecordDataObserver", 0, o, id, rate, ch, size);
  }
  int setPlaybackDataObserver(Kiv::DataObserver* o, int64_t id, int rate, int ch, int size) override {
    return pcmObserver("setPlaybackDataObserver", 1, o, id, rate, ch, size);
  }
  int setEarMonitorDataObserver(Kiv::DataObserver* o, int64_t id, int rate, int ch, int size) override {
    return pcmObserver("setEarMonitorDataObserver", 2, o, id, rate, ch, size);
  }
  int setExternalRecorder(bool enable, int rate, int ch) override {
    // A bool is promoted to int in a variadic call, so flags show up in the log as 1 or 0.
    logCall("setExternalRecorder(%d, %d, %d)", enable, rate, ch);
    return kResult;
  }
  int pushExternalRecordFrame(const uint8_t* data, int length) override {
    // An empty frame logs -1 without reading data. A real first byte lies in 0..255, so the two
    // cannot be confused.
    logCall("pushExternalRecordFrame(%d, first %d)", length, length > 0 ? data[0] : -1);
    return kResult;
  }
  int setExternalPlayer(bool enable, Kiv::DataObserver* o, int64_t id, int rate, int ch, int minFrame) override {
    // The slot follows the observer argument alone; enable is logged but does not decide whether
    // the pointer is kept.
    pcm_[3] = o;
    logCall("setExternalPlayer(%d, %s, %lld, %d, %d, %d)", enable, present(o), static_cast<long long>(id), rate, ch,
            minFrame);
    return kResult;
  }
// The operation name is turned into a string and joined with the format that follows, so
// KIV_RECORD_INT(changeRole) called with 2 logs "changeRole(2)". Because of override, a name or
// parameter type that does not match the base class fails to compile.
#define KIV_RECORD_NONE(op) \
  int op() override {       \
    logCall(#op "()");      \
    return kResult;         \
  }
#define KIV_RECORD_INT(op)      \
  int op(int value) override {  \
    logCall(#op "(%d)", value); \
    return kResult;             \
  }
// Separate from the int variant because an override must repeat the parameter type exactly.
#define KIV_RECORD_BOOL(op)     \
  int op(bool value) override { \
    logCall(#op "(%d)", value); \
    return kResult;             \
  }
  KIV_RECORD_INT(setVolumeDetection)
  KIV_RECORD_BOOL(enableLocalAudio)
  KIV_RECORD_NONE(enableAudio)
  KIV_RECORD_NONE(disableAudio)
  int join(const char* token, const char* room, uint32_t uid, const char* name) override {
    // Uids are unsigned: with %d one above 2147483647 would show up negative.
    logCall("join(%s, %s, %u, %s)", text(token), text(room), uid, text(name));
    return kResult;
  }
  KIV_RECORD_BOOL(setSpeakerOn)
  void routeAudioTo(int route) override { logCall("routeAudioTo(%d)", route); }
  KIV_RECORD_INT(changeRole)
  KIV_RECORD_BOOL(muteLocalAudio)
  int muteRemoteAudio(uint32_t uid, bool mute) override {
    logCall("muteRemoteAudio(%u, %d)", uid, mute);
    return kResult;
  }
  KIV_RECORD_BOOL(muteAllRemoteAudio)
  KIV_RECORD_BOOL(setDefaultMuteAllRemoteAudio)
  int adjustUserPlaybackVolume(uint32_t uid, int volume) override {
    logCall("adjustUserPlaybackVolume(%u, %d)", uid, volume);
    return kResult;
  }
  KIV_RECORD_INT(adjustRecordingVolume)
  KIV_RECORD_INT(adjustPlaybackVolume)
  int startRecord(const char* path) override {
    logCall("startRecord(%s)", text(path));
    return kResult;
  }
  KIV_RECORD_NONE(stopRecord)
  KIV_RECORD_BOOL(enableInEarMonitoring)
  KIV_RECORD_INT(setInEarMonitoringVolume)
  KIV_RECORD_NONE(leave)
  int startSoundMixing(const char* path, int loops, bool publish) override {
    logCall("startSoundMixing(%s, %d, %d)", text(path), loops, publish);
    return kResult;
  }
  KIV_RECORD_NONE(stopSoundMixing)
  KIV_RECORD_NONE(pauseSoundMixing)
  KIV_RECORD_NONE(resumeSoundMixing)
  KIV_RECORD_INT(setSoundMixingPosition)
  KIV_RECORD_NONE(getSoundMixingCurrentPosition)
  KIV_RECORD_NONE(getSoundMixingDuration)
  KIV_RECORD_INT(setSoundMixingPitch)
  KIV_RECORD_INT(adjustSoundMixingVolume)
  KIV_RECORD_INT(adjustSoundMixingPlayoutVolume)
  KIV_RECORD_INT(adjustSoundMixingPublishVolume)
  KIV_RECORD_NONE(getSoundMixingPlayoutVolume)
  KIV_RECORD_NONE(getSoundMixingPublishVolume)
  int playEffect(int id, const char* path, int loops, bool publish) override {
    logCall("playEffect(%d, %s, %d, %d)", id, text(path), loops, publish);
    return kResult;
  }
  KIV_RECORD_INT(stopEffect)
  KIV_RECORD_NONE(stopAllEffects)
  KIV_RECORD_INT(pauseEffect)
  KIV_RECORD_NONE(pauseAllEffects)
  KIV_RECORD_INT(resumeEffect)
  KIV_RECORD_NONE(resumeAllEffects)
  KIV_RECORD_NONE(getEffectsVolume)
  KIV_RECORD_INT(setEffectsVolume)
  int setVolumeOfEffect(int id, int volume) override {
    logCall("setVolumeOfEffect(%d, %d)", id, volume);
    return kResult;
  }
  KIV_RECORD_NONE(enableVideo)
  KIV_RECORD_NONE(disableVideo)
  int setVideoEncoderConfiguration(const Kiv::VideoEncoderConfiguration& c) override {
    // The fields are logged in a fixed order, so a native that mixes up two of them, such as width
    // and height, shows in the line if their values differ.
    logCall("setVideoEncoderConfiguration(%d, %d, %d, %d, %d, %d, %d, %d)", c.width, c.height, c.framerate,
            c.minframerate, c.bitrate, c.minbitrate, c.orientation, c.mirror);
    return kResult;
  }
  // Common to both set-up calls. The view handle is reduced to "view" or "none" since its value is
  // not predictable for a test.
  int view(const char* name, const Kiv::VideoView& v) {
    logCall("%s(%s, %d, %d, %u)", name, v.view != 0 ? "view" : "none", v.renderMode, v.mirrorMode, v.uid);
    return kResult;
  }
  int setupLocalVideo(const Kiv::VideoView& v) override { return view("setupLocalVideo", v); }
  int setupRemoteVideo(const Kiv::VideoView& v) override { return view("setupRemoteVideo", v); }
  int setLocalRenderMode(int render, int mirror) override {
    logCall("setLocalRenderMode(%d, %d)", render, mirror);
    return kResult;
  }
  int setRemoteRenderMode(uint32_t uid, int render, int mirror) override {
    logCall("setRemoteRenderMode(%u, %d, %d)", uid, render, mirror);
    return kResult;
  }
  KIV_RECORD_NONE(startPreview)
  KIV_RECORD_NONE(stopPreview)
  KIV_RECORD_NONE(switchCamera)
  KIV_RECORD_BOOL(enableLocalVideo)
  KIV_RECORD_BOOL(muteLocalVideoStream)
  int muteRemoteVideoStream(uint32_t uid, bool muted) override {
    logCall("muteRemoteVideoStream(%u, %d)", uid, muted);
    return kResult;
  }
  KIV_RECORD_BOOL(muteAllRemoteVideoStreams)
  KIV_RECORD_BOOL(setDefaultMuteAllRemoteVideoStreams)
  int setCameraCaptureConfig(const Kiv::CameraCaptureConfig& c) override {
    logCall("setCameraCaptureConfig(%d, %d, %d)", c.width, c.height, c.direction);
    return kResult;
  }
// For yes-or-no queries, which must return bool and therefore cannot share the macro that returns
// kResult.
#define KIV_RECORD_QUERY(op) \
  bool op() override {       \
    logCall(#op "()");       \
    return false;            \
  }
  KIV_RECORD_QUERY(isCameraZoomSupported)
  KIV_RECORD_QUERY(isCameraTorchSupported)
  KIV_RECORD_QUERY(isCameraFocusPositionInPreviewSupported)
  KIV_RECORD_QUERY(isCameraExposurePositionSupported)
  KIV_RECORD_QUERY(isCameraAutoFocusFaceModeSupported)
  float getCameraMaxZoomFactor() override {
    logCall("getCameraMaxZoomFactor()");
    // 2.5 is exact in binary floating point, so the caller can compare it without a tolerance.
    return 2.5f;
  }
  int setCameraZoomFactor(float f) override {
    // %g drops trailing zeros: 2.5 is logged as 2.5 and 1.0 as 1.
    logCall("setCameraZoomFactor(%g)", f);
    return kResult;
  }
  int setCameraFocusPositionInPreview(float x, float y) override {
    logCall("setCameraFocusPositionInPreview(%g, %g)", x, y);
    return kResult;
  }
  int setCameraExposurePosition(float x, float y) override {
    logCall("setCameraExposurePosition(%g, %g)", x, y);
    return kResult;
  }
  KIV_RECORD_BOOL(setCameraTorchOn)
  KIV_RECORD_BOOL(setCameraAutoFocusFaceModeEnabled)
  int registerVideoFrameObserver(Kiv::VideoFrameObserver* o) override {
    // Kept for deliverPicture; registering null clears it, and deliverPicture then returns -1.
    frames_ = o;
    logCall("registerVideoFrameObserver(%s)", present(o));
    return kResult;
  }
  int setBeautyEffectOptions(bool enabled, const Kiv::BeautyOptions& o) override {
    logCall("setBeautyEffectOptions(%d, %d, %g, %g, %g, %g)", enabled, o.level, o.lighteningLevel, o.smoothnessLevel,
            o.rednessLevel, o.sharpnessLevel);
    return kResult;
  }
  int setExternalVideoSource(bool enable, bool texture) override {
    logCall("setExternalVideoSource(%d, %d)", enable, texture);
    return kResult;
  }
  int pushExternalVideoFrame(Kiv::ExternalVideoFrame* f) override {
    // Logs whether a buffer came along, not its contents, and keeps no pointer to the frame after
    // the call.
    logCall("pushExternalVideoFrame(%d, %s, %d, %lld)", f->format, f->buffer != nullptr ? "buffer" : "none",
            f->rotation, static_cast<long long>(f->timestampNs));
    return kResult;
  }
  // Flattens the destinations into one line: rooms a and b with tokens x and y give
  // "startChannelRelay(a:x, b:y)". The separator is left out while the list is still empty. A long
  // list is subject to the cut in logCall.
  int relay(const char* name, const std::vector<Kiv::RelayDestination>& destinations) {
    std::string list;
    for (const auto& d : destinations) list += (list.empty() ? "" : ", ") + d.room + ":" + d.token;
    logCall("%s(%s)", name, list.c_str());
    return kResult;
  }
  int startChannelRelay(const std::vector<Kiv::RelayDestination>& d) override { return relay("startChannelRelay", d); }
  int updateChannelRelay(const std::vector<Kiv::RelayDestination>& d) override {
    return relay("updateChannelRelay", d);
  }
  KIV_RECORD_NONE(stopChannelRelay)
  Kiv::ChannelPlayer* createChannelPlayer(int rate, int ch) override { return nullptr; }
  // Like the factory above, it makes no player and logs nothing, so neither request appears in
  // takeCalls.
  Kiv::ChannelPlayer* createChannelPublishPlayer(int rate, int ch) override { return nullptr; }
  void setCallVolume(int volume) override { logCall("setCallVolume(%d)", volume); }
};

// Read at the moment an engine is created, so changing it has no effect on one that already
// exists.
bool g_buildable = true;

Kiv::ChannelEngine* createRecordingEngine(Kiv::ChannelObserver* observer) {
  // Logged before the flag is looked at, so a build that is made to fail still leaves its
  // "create()" line.
  logCall("create()");
  return g_buildable ? new RecordingEngine(observer) : nullptr;
}

// Registered by address, so it has static storage and outlives the call that registers it.
const Kiv::ChannelEngineBackend kRecordingBackend = {createRecordingEngine, nullptr};

// The cast is unchecked: it holds only while the live engine was made by createRecordingEngine.
// Null stays null, which the callers test for.
RecordingEngine* liveRecordingEngine() { return static_cast<RecordingEngine*>(Kiv::liveChannelEngine()); }

}  // namespace

// Registers the recording engine as this library's room engine; `buildable` false makes every build fail.
// Clears the call log.
extern "C" JNIEXPORT void JNICALL
Java_com_kivaudio_sdk_test_ChannelBindingProbe_installRecordingEngine(JNIEnv*, jclass, jboolean buildable) {
  g_buildable = buildable;
  Kiv::registerChannelEngineBackend(&kRecordingBackend);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Comes last, so lines logged during the registration are dropped as well and the test starts
  // from an empty log.
  g_log.clear();
}

// The operations logged since the last call, oldest first.
extern "C" JNIEXPORT jobjectArray JNICALL Java_com_kivaudio_sdk_test_ChannelBindingProbe_takeCalls(JNIEnv* env,
                                                                                                   jclass) {
  std::vector<std::string> calls;
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Taking the lines and emptying the log is one step under the lock, so a line logged meanwhile
    // is neither lost nor reported twice. The JNI calls below then run without the lock.
    calls.swap(g_log);
  }
  jclass string_class = env->FindClass("java/lang/String");
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(calls.size()), string_class, nullptr);
  env->DeleteLocalRef(string_class);
  // A failed allocation gives a null array; the loop is then skipped and null returned, with the
  // Java exception still pending.
  for (size_t i = 0; array != nullptr && i < calls.size(); ++i) {
    jstring s = Kiv::jni::newJavaString(env, calls[i].c_str());
    env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
    // Local references would otherwise pile up until the native returns, one for each logged line.
    env->DeleteLocalRef(s);
  }
  return array;
}

// Reports through the observer the engine was built with: a join success, a remote user and two talking
// volumes. False without a live engine.
extern "C" JNIEXPORT jboolean JNICALL Java_com_kivaudio_sdk_test_ChannelBindingProbe_reportToObserver(JNIEnv*, jclass) {
  RecordingEngine* engine = liveRecordingEngine();
  if (engine == nullptr) return JNI_FALSE;
  engine->observer_->onJoinSuccess("room", 5, 0, false, "me");
  // The uid does not fit a signed 32-bit int: 4000000000 becomes -294967296 as a Java int, so this
  // shows how the bridge carries large uids.
  engine->observer_->onOtherJoin(4000000000u, 1, true, "peer");
  // The array lives on this stack frame, so the observer may read it during the call but must not
  // keep the pointer.
  const Kiv::AudioVolumeInfo volumes[] = {{0, 1, 40, "me"}, {77, 1, 90, "peer"}};
  engine->observer_->onTalkingVolumeIndication(volumes, 2);
  return JNI_TRUE;
}

// Hands `frame` to the PCM observer the engine was given in slot `which` (record, playback, ear monitor,
// external player); copies the frame back. -1 without an engine or observer, else 1 or 0.
extern "C" JNIEXPORT jint JNICALL Java_com_kivaudio_sdk_test_ChannelBindingProbe_deliverPcm(JNIEnv* env, jclass,
                                                                                            jint which,
                                                                                            jbyteArray frame) {
  RecordingEngine* engine = liveRecordingEngine();
  // The range test comes before the index, so a wrong slot number gives -1 without reading outside
  // pcm_.
  if (engine == nullptr || which < 0 || which > 3 || engine->pcm_[which] == nullptr) return -1;
  // The observer works on a native copy; Java sees its changes only once the copy is written back.
  std::vector<uint8_t> bytes(static_cast<size_t>(env->GetArrayLength(frame)));
  env->GetByteArrayRegion(frame, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
  // The last argument encodes the slot: 2, the ear monitor, arrives as 42, so the receiver can
  // tell which slot was used.
  bool changed = engine->pcm_[which]->onData(bytes.data(), static_cast<int>(bytes.size()), 40 + which);
  // Written back even when the observer returns false, so a test also notices bytes that were
  // altered without being reported.
  env->SetByteArrayRegion(frame, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
  return changed ? 1 : 0;
}

// Hands a 1x1 RGBA picture to the frame observer the engine was given: -1 without one, else 1 or 0.
extern "C" JNIEXPORT jint JNICALL Java_com_kivaudio_sdk_test_ChannelBindingProbe_deliverPicture(JNIEnv*, jclass) {
  RecordingEngine* engine = liveRecordingEngine();
  if (engine == nullptr || engine->frames_ == nullptr) return -1;
  // One RGBA pixel takes four bytes, which is also the row stride set below. Pixel and frame live
  // on this stack frame and are valid during the call only.
  uint8_t pixel[4] = {1, 1, 1, 1};
  // The braces zero the fields that are not set below, among them the U and V planes, which packed
  // RGBA does not use.
  Kiv::VideoFrameObserver::VideoFrame frame{};
  frame.type = Kiv::VideoFrameObserver::kFrameTypeRgba;
  frame.width = frame.height = 1;
  frame.yStride = 4;
  frame.yBuffer = pixel;
  return engine->frames_->onCaptureVideoFrame(frame) ? 1 : 0;
}

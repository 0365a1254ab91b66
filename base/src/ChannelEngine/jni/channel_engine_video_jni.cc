// JNI natives of com.kivaudio.sdk.channel.ChannelEngine: the room API's video half, the camera and channel
// relay. Argument checks come first (-2), then the handle (-1), as in the audio natives.
#include <jni.h>

#include <vector>

#include "ChannelEngine/channel_engine.h"
#include "ChannelEngine/event_object.h"
#include "ChannelEngine/jni/bridges.h"
#include "ChannelEngine/jni/java_text.h"
#include "ChannelEngine/jni/jni_references.h"
#include "ChannelEngine/jni/native_support.h"
#include "connection/conn_observer.h"
#include "foundation/log_front.h"

using Kiv::ChannelEngine;
using Kiv::jni::engineFromHandle;
using Kiv::jni::isTrue;
using Kiv::jni::JavaText;
using Kiv::jni::kFailed;
using Kiv::jni::kInvalidArgument;

namespace {

// The view record carries a global reference: the event takes it to the video engine's thread, which
// keeps it while the view is shown and deletes it when the view is replaced or removed.
uint64_t globalViewReference(JNIEnv* env, jobject view) {
  // A null view gives 0, which the rest of the path reads as no view. A jobject argument is a
  // local reference that dies when the native returns, so only a global one can travel to another
  // thread inside an integer field.
  if (view == nullptr) return 0;
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(env->NewGlobalRef(view)));
}

// A refused view operation hands the reference back: nobody else will delete it.
int keptOrReleased(JNIEnv* env, int result, uint64_t view) {
  // With result 0 the reference now belongs to the receiver and must not be touched here. With
  // result -1 and a real view it is deleted; with result -1 and view 0 there is nothing to delete.
  // The result itself passes through unchanged.
  if (result != 0 && view != 0) env->DeleteGlobalRef(reinterpret_cast<jobject>(static_cast<uintptr_t>(view)));
  return result;
}

// Reads the relay destinations pairwise. -1 for arrays of different lengths, -2 for a null array or element;
// 0 with `out` filled otherwise.
int readRelayDestinations(JNIEnv* env, jobjectArray rooms, jobjectArray tokens,
                          std::vector<Kiv::RelayDestination>* out) {
  // Checked before GetArrayLength, which must not be given a null array.
  if (rooms == nullptr || tokens == nullptr) return kInvalidArgument;
  const jsize count = env->GetArrayLength(rooms);
  // Two rooms and one token end here with -1, before an element is read. Two empty arrays pass,
  // and the function returns 0 with nothing added to the list.
  if (count != env->GetArrayLength(tokens)) return kFailed;
  out->reserve(static_cast<size_t>(count));
  for (jsize i = 0; i < count; ++i) {
    auto room = static_cast<jstring>(env->GetObjectArrayElement(rooms, i));
    auto token = static_cast<jstring>(env->GetObjectArrayElement(tokens, i));
    // Both texts are read with str() after the local references below are deleted, so JavaText
    // must not need its jstring once it has been constructed.
    JavaText room_text(env, room);
    JavaText token_text(env, token);
    // Dropping the references in each pass keeps at most two element references alive at a time.
    // Without this a long list would pile up two per destination until the native returned, and
    // the local reference table is limited.
    if (room != nullptr) env->DeleteLocalRef(room);
    if (token != nullptr) env->DeleteLocalRef(token);
    // A null at index 2 returns -2 with pairs 0 and 1 already in the list. The callers return at
    // once on a non-zero result, so the partial list is never passed on; a new caller must do the
    // same.
    if (room_text.null() || token_text.null()) return kInvalidArgument;
    out->push_back(Kiv::RelayDestination{room_text.str(), token_text.str()});
  }
  return 0;
}

// The engine for a camera native: the handle must be live and the capturer given; the first capturer is kept
// while none is.
Kiv::ChannelEngineRef cameraEngine(JNIEnv* env, jobject capturer, jlong handle, const char* native) {
  // The handle is looked at before the capturer, so a dead handle returns quietly and only a
  // missing capturer is logged. Either way the caller gets an empty reference and turns it into
  // the failure value of its own return type.
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return engine;
  if (capturer == nullptr) {
    kiv_error_ext("call %s with null capture", native);
    return Kiv::ChannelEngineRef();
  }
  // Runs on every camera call that passes both checks, and before the caller starts its engine
  // operation.
  Kiv::jni::keepCapturerJavaObject(env, capturer);
  return engine;
}

}  // namespace

// ---- Video switches and the encoder ----

KIV_FORWARD_NONE(nativeEnableVideo, enableVideo)
KIV_FORWARD_NONE(nativeDisableVideo, disableVideo)

KIV_JNI_NATIVE(jint, nativeSetVideoEncoderConfiguration)(JNIEnv*, jobject, jlong handle, jint width, jint height,
                                                         jint frameRate, jint minFrameRate, jint bitrate,
                                                         jint minBitrate, jint orientation, jint mirror) {
  // The eight values are copied field by field with no range check, so zero or negative sizes and
  // rates reach the engine as given and its result is what Java sees. The mirror setting is an int
  // like the rest, not a boolean, and is not normalised.
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  Kiv::VideoEncoderConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  configuration.framerate = frameRate;
  configuration.minframerate = minFrameRate;
  configuration.bitrate = bitrate;
  configuration.minbitrate = minBitrate;
  configuration.orientation = orientation;
  configuration.mirror = mirror;
  return engine->setVideoEncoderConfiguration(configuration);
}

// ---- Views and preview ----

KIV_JNI_NATIVE(jint, nativeSetupLocalVideo)(JNIEnv* env, jobject, jlong handle, jobject view, jint renderMode,
                                            jint mirrorMode) {
  // The engine is resolved before the global reference is made, so the early return has no
  // reference to give back. Swapping the two steps would leak one on each call with a dead handle.
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  Kiv::VideoView record;
  record.view = globalViewReference(env, view);
  record.renderMode = renderMode;
  record.mirrorMode = mirrorMode;
  // The Java signature has no user id for the local view, so the record gets a fixed 0.
  record.uid = 0;
  return keptOrReleased(env, engine->setupLocalVideo(record), record.view);
}

KIV_JNI_NATIVE(jint, nativeSetupRemoteVideo)(JNIEnv* env, jobject, jlong handle, jobject view, jint uid,
                                             jint renderMode, jint mirrorMode) {
  // Follows the same order as the local view: handle first, then the reference, then the engine
  // call whose result decides who deletes the reference.
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  Kiv::VideoView record;
  record.view = globalViewReference(env, view);
  record.renderMode = renderMode;
  record.mirrorMode = mirrorMode;
  // Java has no unsigned int, so ids above 2147483647 arrive negative. The cast restores the bits:
  // -1 becomes 4294967295. The other natives here that take a remote uid do the same.
  record.uid = static_cast<uint32_t>(uid);
  return keptOrReleased(env, engine->setupRemoteVideo(record), record.view);
}

KIV_JNI_NATIVE(jint, nativeSetLocalRenderMode)(JNIEnv*, jobject, jlong handle, jint renderMode, jint mirrorMode) {
  auto engine = engineFromHandle(handle);
  // No view or reference is involved, so there is nothing to give back on failure and the engine's
  // result is returned directly.
  return engine != nullptr ? engine->setLocalRenderMode(renderMode, mirrorMode) : kFailed;
}

KIV_JNI_NATIVE(jint, nativeSetRemoteRenderMode)(JNIEnv*, jobject, jlong handle, jint uid, jint renderMode,
                                                jint mirrorMode) {
  auto engine = engineFromHandle(handle);
  return engine != nullptr ? engine->setRemoteRenderMode(static_cast<uint32_t>(uid), renderMode, mirrorMode) : kFailed;
}

KIV_FORWARD_NONE(nativeStartPreview, startPreview)
KIV_FORWARD_NONE(nativeStopPreview, stopPreview)
KIV_FORWARD_NONE(nativeSwitchCamera, switchCamera)
KIV_FORWARD_BOOL(nativeEnableLocalVideo, enableLocalVideo)

// ---- Muting video ----

KIV_FORWARD_BOOL(nativeMuteLocalVideoStream, muteLocalVideoStream)

KIV_JNI_NATIVE(jint, nativeMuteRemoteVideoStream)(JNIEnv*, jobject, jlong handle, jint uid, jboolean muted) {
  auto engine = engineFromHandle(handle);
  // The uid is reinterpreted as unsigned, and isTrue turns the JNI byte into a C++ bool before the
  // engine sees it.
  return engine != nullptr ? engine->muteRemoteVideoStream(static_cast<uint32_t>(uid), isTrue(muted)) : kFailed;
}

KIV_FORWARD_BOOL(nativeMuteAllRemoteVideoStreams, muteAllRemoteVideoStreams)

// ---- Frames, beauty, external video ----

KIV_JNI_NATIVE(jint, nativeRegisterVideoFrameObserver)(JNIEnv* env, jobject thiz, jlong handle, jint format,
                                                       jboolean rotationApplied, jboolean mirrorApplied) {
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  // The bridge is built around thiz, the Java engine object itself; the native has no separate
  // observer argument. The raw pointer stays owned outside this function, which does not delete it
  // on any path.
  Kiv::VideoFrameObserverImpl* bridge =
      Kiv::jni::videoFrameBridge(env, thiz, format, isTrue(rotationApplied), isTrue(mirrorApplied));
  // A failed bridge ends in -1 before the engine is called, so no null observer is registered by
  // this route.
  if (bridge == nullptr) return kFailed;
  return engine->registerVideoFrameObserver(bridge);
}

KIV_JNI_NATIVE(jint, nativeSetBeautyEffectOptions)(JNIEnv*, jobject, jlong handle, jboolean enabled, jint level,
                                                   jfloat lightening, jfloat smoothness, jfloat redness,
                                                   jfloat sharpness) {
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  // The four levels are filled in and passed along even when enabled is false; the switch travels
  // beside the options and not inside them.
  Kiv::BeautyOptions options;
  options.level = level;
  options.lighteningLevel = lightening;
  options.smoothnessLevel = smoothness;
  options.rednessLevel = redness;
  options.sharpnessLevel = sharpness;
  return engine->setBeautyEffectOptions(isTrue(enabled), options);
}

KIV_JNI_NATIVE(jint, nativeSetExternalVideoSource)(JNIEnv*, jobject, jlong handle, jboolean enable,
                                                   jboolean useTexture) {
  auto engine = engineFromHandle(handle);
  return engine != nullptr ? engine->setExternalVideoSource(isTrue(enable), isTrue(useTexture)) : kFailed;
}

KIV_JNI_NATIVE(jint, nativePushExternalVideoFrame)(JNIEnv*, jobject, jlong handle, jint format, jint rotation,
                                                   jlong timestampNs, jobject frameBuffer) {
  // The argument check precedes the handle check, so a null buffer combined with a dead handle
  // gives -2, not -1.
  if (frameBuffer == nullptr) return kInvalidArgument;
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  Kiv::ExternalVideoFrame frame;
  frame.format = format;
  // This is the call's own local reference, valid only on this thread and until the native
  // returns, and the frame record lives on this stack. The engine must finish with both, or take
  // its own reference or copy, before pushExternalVideoFrame returns.
  frame.buffer = frameBuffer;
  frame.rotation = rotation;
  frame.timestampNs = timestampNs;
  return engine->pushExternalVideoFrame(&frame);
}

// ---- Channel relay ----

KIV_JNI_NATIVE(jint, nativeStartChannelRelay)(JNIEnv* env, jobject, jlong handle, jobjectArray rooms,
                                              jobjectArray tokens) {
  std::vector<Kiv::RelayDestination> destinations;
  // The lists are read before the handle is looked up, and a non-zero check goes to Java as it is.
  // Java therefore sees -1 both for arrays of different lengths and for a dead handle, while -2
  // means a null array or element.
  if (int checked = readRelayDestinations(env, rooms, tokens, &destinations); checked != 0) return checked;
  auto engine = engineFromHandle(handle);
  return engine != nullptr ? engine->startChannelRelay(destinations) : kFailed;
}

KIV_JNI_NATIVE(jint, nativeUpdateChannelRelay)(JNIEnv* env, jobject, jlong handle, jobjectArray rooms,
                                               jobjectArray tokens) {
  std::vector<Kiv::RelayDestination> destinations;
  // The update reads a full list just as the start does. Two empty arrays are not refused here:
  // the engine is called with an empty list.
  if (int checked = readRelayDestinations(env, rooms, tokens, &destinations); checked != 0) return checked;
  auto engine = engineFromHandle(handle);
  return engine != nullptr ? engine->updateChannelRelay(destinations) : kFailed;
}

KIV_FORWARD_NONE(nativeStopChannelRelay, stopChannelRelay)

// ---- Camera: the capturer object first, then the handle ----

#define KIV_CAMERA_QUERY(native, operation)                                                 \
  KIV_JNI_NATIVE(jboolean, native)(JNIEnv* env, jobject, jobject capturer, jlong handle) {  \
    auto engine = cameraEngine(env, capturer, handle, #native);                             \
    if (engine == nullptr) return Kiv::jni::kCameraQueryFailed;                             \
    return static_cast<jboolean>(engine->operation() ? 1 : 0);                              \
  }

KIV_CAMERA_QUERY(nativeIsCameraZoomSupported, isCameraZoomSupported)
KIV_CAMERA_QUERY(nativeIsCameraTorchSupported, isCameraTorchSupported)
KIV_CAMERA_QUERY(nativeIsCameraFocusSupported, isCameraFocusPositionInPreviewSupported)
KIV_CAMERA_QUERY(nativeIsCameraExposurePositionSupported, isCameraExposurePositionSupported)
KIV_CAMERA_QUERY(nativeIsCameraAutoFocusFaceModeSupported, isCameraAutoFocusFaceModeSupported)

KIV_JNI_NATIVE(jfloat, nativeGetCameraMaxZoomFactor)(JNIEnv* env, jobject, jobject capturer, jlong handle) {
  // The return type is jfloat, so failure has its own constant here instead of the integer
  // kFailed. The name is passed as text because cameraEngine uses it only for its log line.
  auto engine = cameraEngine(env, capturer, handle, "nativeGetCameraMaxZoomFactor");
  return engine != nullptr ? engine->getCameraMaxZoomFactor() : Kiv::jni::kZoomQueryFailed;
}

KIV_JNI_NATIVE(jint, nativeSetCameraZoomFactor)(JNIEnv* env, jobject, jobject capturer, jlong handle, jfloat factor) {
  auto engine = cameraEngine(env, capturer, handle, "nativeSetCameraZoomFactor");
  // A dead handle and a null capturer both come back as -1, since cameraEngine folds them into one
  // empty reference. This differs from the natives that answer -2 for a null argument.
  return engine != nullptr ? engine->setCameraZoomFactor(factor) : kFailed;
}

KIV_JNI_NATIVE(jint, nativeSetCameraFocusPositionInPreview)(JNIEnv* env, jobject, jobject capturer, jlong handle,
                                                            jfloat x, jfloat y) {
  // The coordinates are handed on as given, without clamping or conversion, so their range is for
  // the engine to judge.
  auto engine = cameraEngine(env, capturer, handle, "nativeSetCameraFocusPositionInPreview");
  return engine != nullptr ? engine->setCameraFocusPositionInPreview(x, y) : kFailed;
}

KIV_JNI_NATIVE(jint, nativeSetCameraExposurePosition)(JNIEnv* env, jobject, jobject capturer, jlong handle, jfloat x,
                                                      jfloat y) {
  auto engine = cameraEngine(env, capturer, handle, "nativeSetCameraExposurePosition");
  return engine != nullptr ? engine->setCameraExposurePosition(x, y) : kFailed;
}

KIV_JNI_NATIVE(jint, nativeSetCameraTorchOn)(JNIEnv* env, jobject, jobject capturer, jlong handle, jboolean on) {
  auto engine = cameraEngine(env, capturer, handle, "nativeSetCameraTorchOn");
  // The result is the engine's own when the checks pass, so a -1 can come either from cameraEngine
  // or from the operation.
  return engine != nullptr ? engine->setCameraTorchOn(isTrue(on)) : kFailed;
}

KIV_JNI_NATIVE(jint, nativeSetCameraAutoFocusFaceModeEnabled)(JNIEnv* env, jobject, jobject capturer, jlong handle,
                                                              jboolean enabled) {
  auto engine = cameraEngine(env, capturer, handle, "nativeSetCameraAutoFocusFaceModeEnabled");
  return engine != nullptr ? engine->setCameraAutoFocusFaceModeEnabled(isTrue(enabled)) : kFailed;
}

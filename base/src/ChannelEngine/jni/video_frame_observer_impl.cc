/*
 * Passes captured and rendered video frames to methods of a Java engine object and returns their
 * boolean answer. The factory looks up both callbacks and gives no observer when the class has
 * neither; otherwise the observer owns a global reference to the object until it is destroyed.
 * Both frame callbacks go through one delivery routine, which wraps the planes in direct buffers,
 * calls Java and turns an exception into false.
 */
#include "ChannelEngine/jni/video_frame_observer_impl.h"

#include "foundation/jni_env.h"

namespace Kiv {
namespace {

// A missing method leaves NoSuchMethodError pending, and it must be cleared before the next
// lookup, since most JNI calls are not allowed with an exception pending.
jmethodID optionalMethod(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  jmethodID id = env->GetMethodID(cls, name, signature);
  if (id == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  return id;
}

// Wraps the memory without copying, so what Java writes into the buffer changes the frame itself.
// An absent plane is passed as a zero-length buffer.
jobject planeBuffer(JNIEnv* env, void* address, int64_t size) {
  if (address == nullptr || size <= 0) return env->NewDirectByteBuffer(nullptr, 0);
  return env->NewDirectByteBuffer(address, size);
}

}  // namespace

std::unique_ptr<VideoFrameObserverImpl> VideoFrameObserverImpl::create(JNIEnv* env, jobject engineObject,
                                                                       int32_t format, bool rotationApplied,
                                                                       bool mirrorApplied) {
  if (env == nullptr || engineObject == nullptr) return nullptr;
  jclass cls = env->GetObjectClass(engineObject);
  jmethodID capture = optionalMethod(env, cls, "onCaptureVideoFrame",
                                     "(IIIIIILjava/nio/ByteBuffer;Ljava/nio/"
                                     "ByteBuffer;Ljava/nio/ByteBuffer;IJ)Z");
  // Takes one more leading int than the capture method, the uid, so the two argument lists in
  // deliver() must stay in step with these signatures.
  jmethodID render = optionalMethod(env, cls, "onRenderVideoFrame",
                                    "(IIIIIIILjava/nio/ByteBuffer;Ljava/nio/"
                                    "ByteBuffer;Ljava/nio/ByteBuffer;IJ)Z");
  env->DeleteLocalRef(cls);
  if (capture == nullptr && render == nullptr) return nullptr;
  return std::unique_ptr<VideoFrameObserverImpl>(new VideoFrameObserverImpl(
      env->NewGlobalRef(engineObject), capture, render, format, rotationApplied, mirrorApplied));
}

// Takes ownership of `engineObject`, which must already be a global reference because the
// destructor deletes it as one.
VideoFrameObserverImpl::VideoFrameObserverImpl(jobject engineObject, jmethodID capture, jmethodID render,
                                               int32_t format, bool rotationApplied, bool mirrorApplied)
    : engine_(engineObject),
      capture_(capture),
      render_(render),
      format_(format),
      rotationApplied_(rotationApplied),
      mirrorApplied_(mirrorApplied) {}

VideoFrameObserverImpl::~VideoFrameObserverImpl() {
  if (JNIEnv* env = getJniEnv()) env->DeleteGlobalRef(engine_);
}

bool VideoFrameObserverImpl::onCaptureVideoFrame(VideoFrame& frame) { return deliver(false, 0, frame); }

bool VideoFrameObserverImpl::onRenderVideoFrame(uint32_t uid, VideoFrame& frame) { return deliver(true, uid, frame); }

bool VideoFrameObserverImpl::deliver(bool render, uint32_t uid, VideoFrame& frame) {
  jmethodID method = render ? render_ : capture_;
  // Either callback may be missing on its own; its frames are then answered with false before any
  // JNI work.
  if (method == nullptr) return false;
  JNIEnv* env = getJniEnv();
  if (env == nullptr) return false;
  // The local frame has room for the three plane buffers, and popping it frees them after each
  // video frame; on a long-running engine thread they would otherwise pile up.
  if (env->PushLocalFrame(4) != 0) {
    clearJniException(env, "PushLocalFrame");
    return false;
  }
  int64_t y_size, u_size, v_size;
  if (frame.type != VideoFrameObserver::kFrameTypeYuv420) {
    // Other types are sized as a single plane of 4 bytes per pixel from the width, not the stride:
    // 640 x 360 gives 921600 bytes. Widening to 64 bits first keeps the product from overflowing
    // an int.
    y_size = int64_t{frame.width} * frame.height * 4;
    u_size = v_size = 0;
  } else {
    y_size = int64_t{frame.yStride} * frame.height;
    // Chroma planes have half the rows: with a uStride of 320 and a height of 360, 320 * 360 / 2 =
    // 57600 bytes, against 640 * 360 = 230400 for luma.
    u_size = int64_t{frame.uStride} * frame.height / 2;
    v_size = int64_t{frame.vStride} * frame.height / 2;
  }
  jobject y = planeBuffer(env, frame.yBuffer, y_size);
  jobject u = planeBuffer(env, frame.uBuffer, u_size);
  jobject v = planeBuffer(env, frame.vBuffer, v_size);
  jboolean changed = JNI_FALSE;
  // Making a buffer can throw, and Java must not be called with an exception pending; `changed`
  // then stays false.
  if (!env->ExceptionCheck()) {
    const jint type = static_cast<jint>(frame.type), width = static_cast<jint>(frame.width),
               height = static_cast<jint>(frame.height), ys = static_cast<jint>(frame.yStride),
               us = static_cast<jint>(frame.uStride), vs = static_cast<jint>(frame.vStride);
    changed =
        render ? env->CallBooleanMethod(engine_, method, static_cast<jint>(uid), type, width, height, ys, us, vs, y, u,
                                        v, static_cast<jint>(frame.rotation), static_cast<jlong>(frame.renderTimeMs))
               : env->CallBooleanMethod(engine_, method, type, width, height, ys, us, vs, y, u, v,
                                        static_cast<jint>(frame.rotation), static_cast<jlong>(frame.renderTimeMs));
  }
  // The result of a call that threw has no meaning, so it is replaced by false, and the cleared
  // exception does not reach the engine's thread.
  if (clearJniException(env, render ? "onRenderVideoFrame" : "onCaptureVideoFrame")) changed = JNI_FALSE;
  env->PopLocalFrame(nullptr);
  return changed != JNI_FALSE;
}

}  // namespace Kiv

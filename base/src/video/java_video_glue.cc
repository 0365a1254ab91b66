/*
 * Carries video between the SDK's Java classes and the native pipeline in both directions. Native
 * frames reach a Java VideoSink through a wrapper that copies each picture into a new Java I420
 * buffer. Captured Java frames come in through a registered native method, are copied into a
 * native I420 buffer and go to the LocalVideoSource behind the observer's handle. All paths share
 * one table of class references and method ids, loaded on first use. Pixels are copied each way,
 * so neither side keeps pointers into the other's memory.
 */
#include "video/java_video_glue.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/jni_env.h"
#include "foundation/log_front.h"
#include "libyuv/planar_functions.h"
#include "video/video_engine_items.h"

namespace Kiv {
namespace {

constexpr char kVideoSinkClass[] = "com/kivaudio/sdk/video/VideoSink";
constexpr char kVideoFrameClass[] = "com/kivaudio/sdk/video/VideoFrame";
constexpr char kBufferClass[] = "com/kivaudio/sdk/video/VideoFrame$Buffer";
constexpr char kI420BufferClass[] = "com/kivaudio/sdk/video/VideoFrame$I420Buffer";
constexpr char kJavaI420BufferClass[] = "com/kivaudio/sdk/video/JavaI420Buffer";
constexpr char kCapturerObserverClass[] = "com/kivaudio/sdk/video/NativeCapturerObserver";

// Classes and method ids of the SDK's video types, looked up once (from any thread, through the
// captured class loader) and kept for the life of the process.
struct JavaVideoTypes {
  // Set as the last step of loadTypes(), so a table that lacks something is never cached.
  bool ok = false;
  jclass videoSink = nullptr;
  jclass videoFrame = nullptr;
  jclass javaI420Buffer = nullptr;
  jclass capturerObserver = nullptr;
  // Global, because JavaBufferToI420 tests each incoming buffer against it from whatever thread
  // delivers the frame.
  jclass buffer = nullptr;
  jmethodID sinkOnFrame = nullptr;
  jmethodID frameInit = nullptr;
  jmethodID allocate = nullptr;
  jmethodID toI420 = nullptr;
  jmethodID bufferWidth = nullptr;
  jmethodID bufferHeight = nullptr;
  jmethodID bufferRelease = nullptr;
  jmethodID dataY = nullptr;
  jmethodID dataU = nullptr;
  jmethodID dataV = nullptr;
  jmethodID strideY = nullptr;
  jmethodID strideU = nullptr;
  jmethodID strideV = nullptr;
  jmethodID observerInit = nullptr;
  // Returns the native handle as a long, which DisposeJavaCapturerObserver then deletes.
  jmethodID observerDispose = nullptr;
};

void JNICALL nativeCapturerStarted(JNIEnv*, jclass, jlong, jboolean success) {
  kiv_info_ext("camera capturer started: %d", success ? 1 : 0);
}

void JNICALL nativeCapturerStopped(JNIEnv*, jclass, jlong) { kiv_info_ext("camera capturer stopped"); }

// `nativeSource` is the address of the heap-allocated scoped_refptr made by
// CreateJavaCapturerObserver. It must still be alive here, so no frame may be delivered with it
// after the observer is disposed.
void JNICALL nativeOnFrameCaptured(JNIEnv* env, jclass, jlong nativeSource, jint width, jint height, jint rotation,
                                   jlong timestampNs, jobject buffer) {
  auto* source = reinterpret_cast<rtc::scoped_refptr<LocalVideoSource>*>(nativeSource);
  if (source == nullptr || *source == nullptr || buffer == nullptr) return;
  // This is a deep copy, so the Java side may reuse or release its buffer as soon as the call
  // returns.
  rtc::scoped_refptr<webrtc::I420Buffer> picture = JavaBufferToI420(env, buffer);
  // A buffer whose converted size differs from the announced one is dropped instead of being
  // passed on with the wrong dimensions.
  if (!picture || picture->width() != width || picture->height() != height) return;
  (*source)->onJavaFrame(picture, rotation, timestampNs);
}

// Cached classes are used from several threads and after this call ends, which a local reference
// would not survive.
jclass globalClass(JNIEnv* env, const char* name) {
  jclass local = findClassAnyThread(env, name);
  if (local == nullptr) return nullptr;
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

// Every failure returns the table with ok still false, and types() then tries again at a later
// call.
JavaVideoTypes loadTypes(JNIEnv* env) {
  JavaVideoTypes t;
  t.videoSink = globalClass(env, kVideoSinkClass);
  t.videoFrame = globalClass(env, kVideoFrameClass);
  t.javaI420Buffer = globalClass(env, kJavaI420BufferClass);
  t.capturerObserver = globalClass(env, kCapturerObserverClass);
  t.buffer = globalClass(env, kBufferClass);
  // A local reference is enough for the lookups below; t.buffer is the lasting one for the same
  // class.
  jclass buffer = findClassAnyThread(env, kBufferClass);
  jclass i420 = findClassAnyThread(env, kI420BufferClass);
  if (!t.videoSink || !t.videoFrame || !t.javaI420Buffer || !t.capturerObserver || !buffer || !i420) {
    kiv_error_ext("video: the SDK's video classes are missing");
    if (buffer) env->DeleteLocalRef(buffer);
    if (i420) env->DeleteLocalRef(i420);
    return t;
  }
  t.sinkOnFrame = env->GetMethodID(t.videoSink, "onFrame", "(Lcom/kivaudio/sdk/video/VideoFrame;)V");
  // Constructor arguments are the buffer, an int rotation and a long timestamp in nanoseconds.
  t.frameInit = env->GetMethodID(t.videoFrame, "<init>", "(Lcom/kivaudio/sdk/video/VideoFrame$Buffer;IJ)V");
  t.allocate = env->GetStaticMethodID(t.javaI420Buffer, "allocate", "(II)Lcom/kivaudio/sdk/video/JavaI420Buffer;");
  t.toI420 = env->GetMethodID(buffer, "toI420", "()Lcom/kivaudio/sdk/video/VideoFrame$I420Buffer;");
  t.bufferWidth = env->GetMethodID(buffer, "getWidth", "()I");
  t.bufferHeight = env->GetMethodID(buffer, "getHeight", "()I");
  t.bufferRelease = env->GetMethodID(buffer, "release", "()V");
  t.dataY = env->GetMethodID(i420, "getDataY", "()Ljava/nio/ByteBuffer;");
  t.dataU = env->GetMethodID(i420, "getDataU", "()Ljava/nio/ByteBuffer;");
  t.dataV = env->GetMethodID(i420, "getDataV", "()Ljava/nio/ByteBuffer;");
  t.strideY = env->GetMethodID(i420, "getStrideY", "()I");
  t.strideU = env->GetMethodID(i420, "getStrideU", "()I");
  t.strideV = env->GetMethodID(i420, "getStrideV", "()I");
  t.observerInit = env->GetMethodID(t.capturerObserver, "<init>", "(J)V");
  t.observerDispose = env->GetMethodID(t.capturerObserver, "dispose", "()J");
  env->DeleteLocalRef(buffer);
  env->DeleteLocalRef(i420);
  // Names and signatures must match the Java declarations. In the frame callback, JIIIJ stands for
  // the handle, width, height, rotation and timestamp.
  const JNINativeMethod natives[] = {
      {const_cast<char*>("nativeCapturerStarted"), const_cast<char*>("(JZ)V"),
       reinterpret_cast<void*>(&nativeCapturerStarted)},
      {const_cast<char*>("nativeCapturerStopped"), const_cast<char*>("(J)V"),
       reinterpret_cast<void*>(&nativeCapturerStopped)},
      {const_cast<char*>("nativeOnFrameCaptured"), const_cast<char*>("(JIIIJLcom/kivaudio/sdk/video/VideoFrame$Buffer;)V"),
       reinterpret_cast<void*>(&nativeOnFrameCaptured)},
  };
  const bool registered = env->RegisterNatives(t.capturerObserver, natives, 3) == JNI_OK;
  if (clearJniException(env, "video class set-up") || !registered || !t.sinkOnFrame || !t.frameInit ||
      !t.allocate || !t.toI420 || !t.dataY || !t.strideY || !t.observerInit || !t.observerDispose) {
    kiv_error_ext("video: the SDK's video classes lack a method");
    return t;
  }
  t.ok = true;
  return t;
}

const JavaVideoTypes* types(JNIEnv* env) {
  static std::mutex mutex;
  static std::atomic<const JavaVideoTypes*> loaded{nullptr};
  // Every captured frame asks: once loaded, no lock.
  if (const JavaVideoTypes* ready = loaded.load(std::memory_order_acquire)) return ready;
  // Threads that arrive during the first load wait here, then find the finished table in the
  // second check instead of building another.
  std::lock_guard<std::mutex> lock(mutex);
  if (loaded.load() == nullptr && env != nullptr) {
    JavaVideoTypes t = loadTypes(env);
    if (!t.ok) return nullptr;  // tried again next time (the classes may come later)
    // Never freed: frames may arrive from threads that outlive statics.
    loaded.store(new JavaVideoTypes(t), std::memory_order_release);
  }
  return loaded.load();
}

// Direct memory of a ByteBuffer returned by a call on `object`; null when it is not direct or is
// smaller than `needed`.
uint8_t* directPlane(JNIEnv* env, jobject object, jmethodID method, int64_t needed, jobject* ref) {
  *ref = nullptr;
  // Lets calls be made in a row: after one getter throws, the next directPlane call returns null
  // without entering Java again.
  if (env->ExceptionCheck()) return nullptr;
  *ref = env->CallObjectMethod(object, method);
  // From here on `*ref` may be set even though null is returned, for instance for a plane that is
  // too small. The caller deletes the reference in either case.
  if (env->ExceptionCheck() || *ref == nullptr) return nullptr;
  void* address = env->GetDirectBufferAddress(*ref);
  // JNI reports -1 for a buffer without direct access, which also fails the test against `needed`.
  const jlong capacity = env->GetDirectBufferCapacity(*ref);
  if (address == nullptr || capacity < needed) return nullptr;
  return static_cast<uint8_t*>(address);
}

// Owns the global reference to the Java sink and drops it when destroyed. The type table is only
// borrowed, which is fine because it is never freed.
class JavaVideoSinkWrapper : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  JavaVideoSinkWrapper(jobject sink, const JavaVideoTypes* t) : sink_(sink), t_(t) {}
  ~JavaVideoSinkWrapper() override {
    if (JNIEnv* env = getJniEnv()) env->DeleteGlobalRef(sink_);
  }

  // Delivers one frame synchronously on the calling thread. Each failure drops just this frame,
  // and exceptions thrown by the Java sink are cleared here so they cannot affect later JNI calls
  // on the thread.
  void OnFrame(const webrtc::VideoFrame& frame) override {
    JNIEnv* env = getJniEnv();
    if (env == nullptr) return;
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    if (!i420) return;
    jobject buffer = NativeToJavaI420Buffer(env, *i420);
    if (buffer == nullptr) return;
    // Java takes nanoseconds and the native frame has microseconds: 33333 us becomes 33333000 ns.
    // The cast to 64 bits comes before the multiplication.
    jobject javaFrame = env->NewObject(t_->videoFrame, t_->frameInit, buffer, static_cast<jint>(frame.rotation()),
                                       static_cast<jlong>(frame.timestamp_us()) * 1000);
    if (!clearJniException(env, "video frame") && javaFrame != nullptr) {
      env->CallVoidMethod(sink_, t_->sinkOnFrame, javaFrame);
      clearJniException(env, "VideoSink.onFrame");
    }
    // A native thread that stays attached does not return to Java between frames, so undeleted
    // local references would pile up until the VM's table is full.
    if (javaFrame != nullptr) env->DeleteLocalRef(javaFrame);
    env->DeleteLocalRef(buffer);
  }

 private:
  const jobject sink_;  // global
  const JavaVideoTypes* const t_;
};

}  // namespace

// Returns null for a missing sink, an object of another class or unavailable types; otherwise the
// caller owns the wrapper.
std::unique_ptr<rtc::VideoSinkInterface<webrtc::VideoFrame>> JavaToNativeVideoSink(JNIEnv* env, jobject sink) {
  if (env == nullptr || sink == nullptr) return nullptr;
  const JavaVideoTypes* t = types(env);
  if (t == nullptr) return nullptr;
  if (!env->IsInstanceOf(sink, t->videoSink)) {
    kiv_error_ext("video view is not a com.kivaudio.sdk.video.VideoSink");
    return nullptr;
  }
  // The wrapper outlives this call, so it needs its own global reference; its destructor deletes
  // it.
  return std::make_unique<JavaVideoSinkWrapper>(env->NewGlobalRef(sink), t);
}

// The Java observer carries the address of a heap scoped_refptr as a long, and that reference
// keeps the source alive for as long as the observer may deliver frames. The result is a global
// reference that the caller must pass to DisposeJavaCapturerObserver.
jobject CreateJavaCapturerObserver(JNIEnv* env, rtc::scoped_refptr<LocalVideoSource> source) {
  if (env == nullptr || !source) return nullptr;
  const JavaVideoTypes* t = types(env);
  if (t == nullptr) return nullptr;
  auto* handle = new rtc::scoped_refptr<LocalVideoSource>(std::move(source));
  jobject local = env->NewObject(t->capturerObserver, t->observerInit, reinterpret_cast<jlong>(handle));
  if (clearJniException(env, "capturer observer") || local == nullptr) {
    // No Java object took over the handle, so it is freed here; otherwise the source would never
    // lose this reference.
    delete handle;
    return nullptr;
  }
  jobject global = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  return global;
}

// Undoes CreateJavaCapturerObserver: dispose gives the handle back, and deleting it drops the
// reference on the source. If dispose throws there is no usable handle, so only the global
// reference goes.
void DisposeJavaCapturerObserver(JNIEnv* env, jobject observer) {
  if (env == nullptr || observer == nullptr) return;
  const JavaVideoTypes* t = types(env);
  if (t != nullptr) {
    const jlong handle = env->CallLongMethod(observer, t->observerDispose);
    if (!clearJniException(env, "capturer observer dispose")) {
      delete reinterpret_cast<rtc::scoped_refptr<LocalVideoSource>*>(handle);
    }
  }
  env->DeleteGlobalRef(observer);
}

// Returns a new local reference that the caller deletes, or null when the buffer could not be
// allocated or one of its planes is not direct or is too small.
jobject NativeToJavaI420Buffer(JNIEnv* env, const webrtc::I420BufferInterface& picture) {
  const JavaVideoTypes* t = types(env);
  if (t == nullptr || env == nullptr) return nullptr;
  const int width = picture.width();
  const int height = picture.height();
  // Chroma sizes round up so that an odd last column or row keeps its samples: a 5x3 picture has
  // 3x2 chroma planes.
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  jobject buffer = env->CallStaticObjectMethod(t->javaI420Buffer, t->allocate, width, height);
  if (clearJniException(env, "video buffer allocate") || buffer == nullptr) return nullptr;
  jobject y = nullptr, u = nullptr, v = nullptr;
  // The sizes assume rows without padding: a 5x3 picture needs 15 luma bytes and 3 * 2 = 6 bytes
  // for each chroma plane.
  uint8_t* dy = directPlane(env, buffer, t->dataY, int64_t{width} * height, &y);
  uint8_t* du = directPlane(env, buffer, t->dataU, int64_t{chromaWidth} * chromaHeight, &u);
  uint8_t* dv = directPlane(env, buffer, t->dataV, int64_t{chromaWidth} * chromaHeight, &v);
  const bool filled = dy != nullptr && du != nullptr && dv != nullptr;
  if (filled) {
    // The destination strides equal the plane widths, which matches the sizes checked above;
    // source strides may be larger.
    libyuv::I420Copy(picture.DataY(), picture.StrideY(), picture.DataU(), picture.StrideU(), picture.DataV(),
                     picture.StrideV(), dy, width, du, chromaWidth, dv, chromaWidth, width, height);
  }
  // A plane getter may have thrown; the exception is cleared so that the null result is all the
  // caller has to handle.
  clearJniException(env, "video buffer planes");
  for (jobject ref : {y, u, v}) {
    if (ref != nullptr) env->DeleteLocalRef(ref);
  }
  if (!filled) {
    env->DeleteLocalRef(buffer);
    return nullptr;
  }
  return buffer;
}

// Asks the buffer for its I420 form, checks the layout it reports and copies the planes. Null
// means an unusable buffer or a failed call, and no exception is left pending.
rtc::scoped_refptr<webrtc::I420Buffer> JavaBufferToI420(JNIEnv* env, jobject buffer) {
  const JavaVideoTypes* t = types(env);
  if (env == nullptr || buffer == nullptr || t == nullptr || t->buffer == nullptr) return nullptr;
  // The toI420 id is valid only for objects of this class, so calling it on something else would
  // be undefined.
  if (!env->IsInstanceOf(buffer, t->buffer)) {
    kiv_error_ext("video frame buffer is not a com.kivaudio.sdk.video.VideoFrame.Buffer");
    return nullptr;
  }
  rtc::scoped_refptr<webrtc::I420Buffer> result;
  jobject i420 = env->CallObjectMethod(buffer, t->toI420);
  if (!env->ExceptionCheck() && i420 != nullptr) {
    // Each call is checked before the next: no JNI call may follow a pending exception.
    auto intOf = [&](jmethodID id) -> jint {
      if (env->ExceptionCheck()) return 0;
      const jint value = env->CallIntMethod(i420, id);
      return env->ExceptionCheck() ? 0 : value;
    };
    const jint width = intOf(t->bufferWidth);
    const jint height = intOf(t->bufferHeight);
    const jint sy = intOf(t->strideY);
    const jint su = intOf(t->strideU);
    const jint sv = intOf(t->strideV);
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    // A stride below the row width would make rows overlap, and a negative one would spoil the
    // size sums below. A getter that threw is caught here as well.
    if (!env->ExceptionCheck() && width > 0 && height > 0 && sy >= width && su >= chromaWidth && sv >= chromaWidth) {
      jobject y = nullptr, u = nullptr, v = nullptr;
      // The last row needs only its own width.
      uint8_t* dy = directPlane(env, i420, t->dataY, int64_t{sy} * (height - 1) + width, &y);
      // With a chroma stride of 4 and a 3x2 plane, 4 * 1 + 3 = 7 bytes are enough; demanding 8
      // would refuse buffers that end right after the last sample.
      uint8_t* du = directPlane(env, i420, t->dataU, int64_t{su} * (chromaHeight - 1) + chromaWidth, &u);
      uint8_t* dv = directPlane(env, i420, t->dataV, int64_t{sv} * (chromaHeight - 1) + chromaWidth, &v);
      if (dy != nullptr && du != nullptr && dv != nullptr) {
        // The pixels are copied before the release below, after which the Java memory may be
        // reused.
        result = webrtc::I420Buffer::Copy(width, height, dy, sy, du, su, dv, sv);
      }
      for (jobject ref : {y, u, v}) {
        if (ref != nullptr) env->DeleteLocalRef(ref);
      }
    }
    // A toI420() that made a new buffer hands it over; the caller's buffer is the caller's.
    if (!env->ExceptionCheck() && !env->IsSameObject(i420, buffer)) env->CallVoidMethod(i420, t->bufferRelease);
  }
  // Catches whatever toI420, a getter or release threw, so the caller can go on making JNI calls.
  clearJniException(env, "video frame buffer");
  if (i420 != nullptr) env->DeleteLocalRef(i420);
  return result;
}

}  // namespace Kiv

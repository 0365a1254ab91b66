// Kiv::VideoEngine: views, camera and frame delivery. The camera, the local preview and the remote
// views live on the application's Java side: the channel observer object carries the view and
// capture methods, the camera capturer object the camera controls. Pictures reach the views
// through native sinks over the SDK's Java views, and the application's frame observer through
// the frame hooks of the local source and the remote users' sink wrappers.
#include <jni.h>

#include <cstdarg>
#include <utility>
#include <vector>

#include "api/video/i420_buffer.h"
#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"

#include "ChannelEngine/jni/jni_references.h"
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "foundation/jni_env.h"
#include "foundation/log_front.h"
#include "video/gpu/gpu_filters.h"
#include "video/java_texture_buffer.h"
#include "video/java_video_glue.h"
#include "video/video_engine.h"
#include "video/video_engine_items.h"

namespace Kiv {

namespace {

// Takes one View and returns nothing; initRenderView and deInitRenderView share it.
constexpr char kViewSignature[] = "(Landroid/view/View;)V";
constexpr char kSurfaceViewRendererClass[] = "com/kivaudio/sdk/video/SurfaceViewRenderer";

// View records keep the JNI reference as a 64-bit number. The step through uintptr_t makes the
// conversion valid where pointers have 32 bits.
jobject viewObject(uint64_t view) { return reinterpret_cast<jobject>(static_cast<uintptr_t>(view)); }

// The method `name` of `object`'s class; the class reference is released again.
jmethodID methodOf(JNIEnv* env, jobject object, const char* name, const char* signature) {
  jclass cls = env->GetObjectClass(object);
  jmethodID id = env->GetMethodID(cls, name, signature);
  env->DeleteLocalRef(cls);
  // A failed lookup leaves NoSuchMethodError pending, and most JNI calls are forbidden until it is
  // cleared.
  if (id == nullptr) clearJniException(env, name);
  return id;
}

// Calls `call` (env, object, method) on the channel observer object's method `name`; false, and
// nothing called, without a VM, an observer object or the method.
template <typename Call>
bool onObserverObject(const char* name, const char* signature, Call call) {
  JNIEnv* env = getJniEnv();
  if (env == nullptr) return false;
  jobject observer = jni::newObserverJavaObjectRef(env);
  if (observer == nullptr) return false;
  jmethodID id = methodOf(env, observer, name, signature);
  if (id != nullptr) {
    // An exception thrown by the Java method is cleared but the call still counts as made, so the
    // result says only whether the method was found and called.
    call(env, observer, id);
    clearJniException(env, name);
  }
  env->DeleteLocalRef(observer);
  return id != nullptr;
}

// The same on the camera capturer object.
template <typename Call>
bool onCapturerObject(const char* name, const char* signature, Call call) {
  JNIEnv* env = getJniEnv();
  if (env == nullptr) return false;
  jobject capturer = jni::newCapturerJavaObjectRef(env);
  if (capturer == nullptr) return false;
  jmethodID id = methodOf(env, capturer, name, signature);
  if (id != nullptr) {
    call(env, capturer, id);
    // Unlike on the observer object, an exception here turns the result into false.
    if (clearJniException(env, name)) id = nullptr;
  }
  // Released at once, because a native thread that does not return to Java keeps its local
  // references until it detaches.
  env->DeleteLocalRef(capturer);
  return id != nullptr;
}

bool callCapturerBool(const char* name) {
  // Stays false when there is no capturer object, so a camera that is not running reports every
  // feature as unsupported.
  bool result = false;
  onCapturerObject(name, "()Z", [&](JNIEnv* env, jobject object, jmethodID id) {
    result = env->CallBooleanMethod(object, id) != JNI_FALSE;
  });
  return result;
}

// The engine took over the reference in a view record.
void deleteViewReference(uint64_t view) {
  if (view == 0) return;
  if (JNIEnv* env = getJniEnv()) env->DeleteGlobalRef(viewObject(view));
}

// Whether two view references name one Java object.
bool sameView(uint64_t a, uint64_t b) {
  // Equal numbers, two zeros included, need no JVM. Otherwise IsSameObject must decide, because
  // each global reference to one object can have a different value.
  if (a == b) return true;
  if (a == 0 || b == 0) return false;
  JNIEnv* env = getJniEnv();
  return env != nullptr && env->IsSameObject(viewObject(a), viewObject(b));
}

// A second reference to the view the engine already holds: the engine keeps its own and lets
// the new one go, so that nothing leaks.
void dropDuplicateReference(uint64_t kept, uint64_t given) {
  // When both are the same number there is only one reference, and deleting it would destroy the
  // one the engine keeps.
  if (given != kept) deleteViewReference(given);
}

std::unique_ptr<rtc::VideoSinkInterface<webrtc::VideoFrame>> makeViewSink(uint64_t view) {
  return JavaToNativeVideoSink(getJniEnv(), viewObject(view));
}

libyuv::RotationMode rotationMode(webrtc::VideoRotation rotation) {
  // WebRTC's value is the clockwise turn that makes the picture upright, and libyuv turns
  // clockwise too, so the values map one to one.
  switch (rotation) {
    case webrtc::kVideoRotation_90:
      return libyuv::kRotate90;
    case webrtc::kVideoRotation_180:
      return libyuv::kRotate180;
    case webrtc::kVideoRotation_270:
      return libyuv::kRotate270;
    case webrtc::kVideoRotation_0:
      break;
  }
  return libyuv::kRotate0;
}

// Packed I420 planes of one picture (strides width and (width + 1) / 2), in a buffer the frame can
// adopt when the observer changed the picture.
struct Planes {
  // Rounding up keeps the last column's colour: width 5 needs 3 chroma samples. Members are
  // initialised in the order of declaration, so chromaWidth must stay declared before `buffer`,
  // which uses it.
  Planes(int width, int height)
      : width(width),
        height(height),
        chromaWidth((width + 1) / 2),
        buffer(webrtc::I420Buffer::Create(width, height, width, chromaWidth, chromaWidth)) {}
  uint8_t* y() { return buffer->MutableDataY(); }
  uint8_t* u() { return buffer->MutableDataU(); }
  uint8_t* v() { return buffer->MutableDataV(); }
  int width, height, chromaWidth;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer;
};

}  // namespace

// ---- frame delivery ----

void VideoEngine::onLocalCapturedFrame(void* engine, webrtc::VideoFrame& frame) {
  // The registered context is the engine, and local pictures go under user id 0.
  deliverFrameToObserver(static_cast<VideoEngine*>(engine), frame, true, 0);
}

void VideoEngine::onBeautyFrame(void* context, webrtc::VideoFrame& frame) {
  auto* engine = static_cast<VideoEngine*>(context);
  // Checked for every frame, with the switch and both strengths read atomically, so a changed
  // setting shows in the next frame without the engine's lock.
  if (engine == nullptr || !engine->onlineBeauty_.load() || !engine->beautyProcessor_) return;
  engine->beautyProcessor_->process(frame, engine->beautySmoothing_.load(), engine->beautyWhitening_.load());
}

void VideoEngine::setBeautyEffect(bool enabled, const BeautyOptions& options) {
  // Options first, then the processor, then the hook, so the first frame through the hook already
  // finds its settings. Disabling switches the processor off and then removes the hook.
  setBeautyOptions(options);
  if (beautyProcessor_) beautyProcessor_->setEnabled(enabled);
  RegisterBeautyFrameCallback(enabled ? this : nullptr, enabled ? &VideoEngine::onBeautyFrame : nullptr);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  beautyHookInstalled_ = enabled;
}

// The common path for local and remote pictures. It copies the frame into packed planes, turned
// and mirrored if asked, lets the application look at or change them, and gives the frame the new
// planes only if they were changed. Call it without the engine's or a sink's lock, since the
// application's code runs inside.
void VideoEngine::deliverFrameToObserver(VideoEngine* engine, webrtc::VideoFrame& frame, bool isLocal, uint32_t uid) {
  if (engine == nullptr) return;
  // The exchange is the last condition, so frames that come before a local view exists do not use
  // up the one report.
  if (isLocal && engine->eventObserver_ != nullptr && engine->localViewPresent_.load() &&
      !engine->firstLocalFrameReported_.exchange(true)) {
    engine->eventObserver_->onFirstLocalVideoFrame(frame.width(), frame.height());
  }
  VideoFrameObserver* observer = engine->frameObserver_.load();
  if (observer == nullptr) return;
  // Asked for every frame and before the conversion, so an observer that wants nothing costs
  // almost nothing.
  const int32_t format = observer->getVideoFormatPreference();
  if (format != 0 && format != 1 && format != 2) return;
  // For a picture that is already I420 this can be the very buffer that other sinks share, so it
  // is only read from here on.
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  if (!i420 || i420->width() <= 0 || i420->height() <= 0) return;
  const int width = i420->width();
  const int height = i420->height();

  const bool r = observer->getRotationApplied();
  const bool m = observer->getMirrorApplied();
  const webrtc::VideoRotation rotation = frame.rotation();
  const bool rotate = r && rotation != webrtc::kVideoRotation_0;
  // A quarter turn swaps the sides; a half turn keeps them.
  const bool swap = rotate && (rotation == webrtc::kVideoRotation_90 || rotation == webrtc::kVideoRotation_270);
  // Sized for the result: a 1280x720 picture turned by 90 degrees needs 720x1280 planes, with
  // chroma rows of 360 bytes.
  Planes out(swap ? height : width, swap ? width : height);
  if (rotate) {
    Planes* target = &out;
    std::unique_ptr<Planes> turned;
    // Mirroring needs a source separate from its target, so the turned picture goes to a second
    // set of planes. Turning comes first, which makes the mirror swap left and right of the
    // upright picture.
    if (m) {
      turned = std::make_unique<Planes>(out.width, out.height);
      target = turned.get();
    }
    // libyuv wants the size of the source, hence width and height before the swap, while the
    // strides are those of the turned target.
    libyuv::I420Rotate(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
                       i420->StrideV(), target->y(), target->width, target->u(), target->chromaWidth,
                       target->v(), target->chromaWidth, width, height, rotationMode(rotation));
    if (m) {
      libyuv::I420Mirror(turned->y(), turned->width, turned->u(), turned->chromaWidth, turned->v(),
                         turned->chromaWidth, out.y(), out.width, out.u(), out.chromaWidth, out.v(),
                         out.chromaWidth, out.width, out.height);
    }
  } else if (m) {
    // Without turning, the picture is mirrored as it lies in memory, and its rotation is still
    // reported to the observer below.
    libyuv::I420Mirror(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
                       i420->StrideV(), out.y(), out.width, out.u(), out.chromaWidth, out.v(),
                       out.chromaWidth, width, height);
  } else {
    // Copied even though nothing is transformed, because the observer may write into the planes
    // and the frame's own buffer may be in use elsewhere.
    libyuv::I420Copy(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
                     i420->StrideV(), out.y(), out.width, out.u(), out.chromaWidth, out.v(),
                     out.chromaWidth, width, height);
  }

  // Starts as all zeros, so for RGBA the chroma pointers stay null and their strides 0.
  VideoFrameObserver::VideoFrame record{};
  record.width = static_cast<uint32_t>(out.width);
  record.height = static_cast<uint32_t>(out.height);
  // WebRTC's rotation values are the degrees themselves, so the cast gives 0, 90, 180 or 270.
  record.rotation = rotate ? 0 : static_cast<int32_t>(rotation);
  record.renderTimeMs = frame.render_time_ms();
  std::vector<uint8_t> rgba;
  if (format == 2) {
    // The cast comes first so that the product is computed in size_t. A 1280x720 picture takes
    // 3,686,400 bytes.
    rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
    // libyuv's ABGR is R, G, B, A in memory.
    libyuv::I420ToABGR(out.y(), out.width, out.u(), out.chromaWidth, out.v(), out.chromaWidth,
                       rgba.data(), out.width * 4, out.width, out.height);
    record.type = VideoFrameObserver::kFrameTypeRgba;
    record.yStride = record.width * 4;
    record.yBuffer = rgba.data();
  } else {
    record.type = VideoFrameObserver::kFrameTypeYuv420;
    record.yStride = static_cast<uint32_t>(out.width);
    record.uStride = static_cast<uint32_t>(out.chromaWidth);
    record.vStride = static_cast<uint32_t>(out.chromaWidth);
    record.yBuffer = out.y();
    record.uBuffer = out.u();
    record.vBuffer = out.v();
  }

  // The capture or decode thread waits here for the application. The record and the pixel pointers
  // belong to this call, so the observer must copy what it wants to keep.
  const bool changed = isLocal ? observer->onCaptureVideoFrame(record) : observer->onRenderVideoFrame(uid, record);
  // An unchanged picture leaves the frame wholly alone: the turned and mirrored copy is thrown
  // away and the original keeps its rotation.
  if (!changed) return;
  // Written back from the engine's own planes and size: the record's fields are the
  // application's to read, not to resize.
  if (format == 2) {
    // The application changed the RGBA bytes, so the planes are made again from them. The alpha
    // channel has no place in I420 and is lost.
    libyuv::ABGRToI420(rgba.data(), out.width * 4, out.y(), out.width, out.u(), out.chromaWidth,
                       out.v(), out.chromaWidth, out.width, out.height);
  }
  // The frame adopts the buffer without another copy. If mirroring was asked for, it is now part
  // of the picture for everything that comes after.
  frame.set_video_frame_buffer(out.buffer);
  // The pixels are upright already; keeping the old value would make a renderer turn them a second
  // time.
  if (rotate) frame.set_rotation(webrtc::kVideoRotation_0);
}

void VideoSinkWrapper::OnFrame(const webrtc::VideoFrame& frame) {
  // The stream's first decoded picture, with its real size; the application hears of it (and its
  // frame observer gets the picture) without any engine or sink lock held.
  if (engine_ != nullptr && !firstFrameSeen_.exchange(true)) engine_->reportFirstRemoteFrame(uid_, frame);
  // The incoming frame is const. This cheap copy shares its buffer and can take the observer's
  // changed one.
  webrtc::VideoFrame delivered(frame);
  VideoEngine::deliverFrameToObserver(engine_, delivered, false, uid_);
  // Held only for the view, so setInnerSink waits for a frame being drawn but not for the
  // application's observer. With no inner sink the observer still gets its pictures.
  std::lock_guard<std::mutex> lock(mutex_);
  if (innerSink_) innerSink_->OnFrame(delivered);
}

void VideoEngine::reportFirstRemoteFrame(uint32_t uid, const webrtc::VideoFrame& frame) {
  if (eventObserver_ == nullptr) return;
  eventObserver_->onFirstRemoteVideoDecoded(uid, frame.width(), frame.height());
  eventObserver_->onFirstRemoteVideoFrame(uid, frame.width(), frame.height());
}

// ---- capture ----

void VideoEngine::startLocalCapture(bool start) {
  // Returns after the change and the view calls it queued have been carried out.
  runOnQueue([this, start] { doStartLocalCapture(start); });
}

void VideoEngine::postLocalCapture(bool start) {
  // Does not wait for the result. Since it bypasses runOnQueue, it must run the queued view calls
  // itself; starting the camera queues at least the render mode when a local view is set.
  taskQueue_->PostTask([this, start] {
    doStartLocalCapture(start);
    runViewCalls();
  });
}

void VideoEngine::doStartLocalCapture(bool start) {
  // Capture changes run only on this queue. The lock guards what other threads read; the
  // camera's own start and stop (the stop joins its preview thread, whose frames may be waiting
  // in the application's code) run without it.
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (!start) {
    if (!capturing_) {
      kiv_info_ext("video capture not started yet");
      return;
    }
    kiv_info_ext("stop video capture");
    // The state is reset and the hook removed while the lock is held, so other threads see capture
    // as stopped before the slow camera stop begins.
    capturing_ = false;
    captureWidth_ = captureHeight_ = -1;
    RegisterCaptureFrameCallback(nullptr, nullptr);
    // Read under the lock and passed on, because the member may change once the lock is released.
    const bool external = externalVideo_;
    lock.unlock();
    doStopCameraCapture(external);
    kiv_info_ext("video capture stopped");
    return;
  }
  // -1 stands for not set, and each side falls back by itself: cap_w 640 with cap_h -1 and a
  // largest height of 720 gives 640x720.
  const int32_t width = online_.cap_w != -1 ? online_.cap_w : largestWidth_;
  const int32_t height = online_.cap_h != -1 ? online_.cap_h : largestHeight_;
  if (capturing_) {
    // Only a different size restarts the camera, so calling start again with the same settings is
    // harmless.
    if (width == captureWidth_ && height == captureHeight_) {
      kiv_info_ext("video capture started already");
      return;
    }
    kiv_info_ext("camera capture param changed, stop first");
    const bool external = externalVideo_;
    lock.unlock();
    doStopCameraCapture(external);
    lock.lock();
    captureWidth_ = captureHeight_ = -1;
  }
  kiv_info_ext("start video capture");
  // The hook and the capture state are in place before the camera starts, so that its first frame
  // already passes the observer.
  RegisterCaptureFrameCallback(this, &VideoEngine::onLocalCapturedFrame);
  captureWidth_ = width;
  captureHeight_ = height;
  capturing_ = true;
  // May come back with the lock released, so nothing below this call may touch guarded state.
  doStartCameraCapture(lock);
  kiv_info_ext("video capture started");
}

void VideoEngine::doStartCameraCapture(std::unique_lock<std::recursive_mutex>& lock) {
  // An automatic mirror mode depends on which camera is used, so it is worked out again at each
  // start. Without a local view this changes nothing and its -1 is ignored.
  doSetLocalRenderMode(localView_.renderMode, localView_.mirrorMode);
  if (!localSource_) {
    kiv_error_ext("start camera capture but local source is null");
    return;
  }
  // Pictures then come in through pushExternalVideoFrame. The hook and the capturing state set by
  // the caller stay, so they pass the same observer.
  if (externalVideo_) {
    kiv_info_ext("no need to start camera capture as external video enabled");
    return;
  }
  // The capturer observer changes only on this queue, so it stays valid once the lock is let go.
  jobject capturerObserver = capturerObserver_;
  // Everything the Java call needs is copied while the lock is still held.
  const bool front = frontCamera_;
  const jint height = static_cast<jint>(captureHeight_);
  const jint width = static_cast<jint>(captureWidth_);
  const jint frameRate = static_cast<jint>(userConfig_.framerate);
  // Releases the caller's own lock object, which is why it is passed by reference, and does not
  // take it again. Camera frames and application code that need the lock can therefore proceed
  // during the Java call.
  lock.unlock();
  JNIEnv* env = getJniEnv();
  jmethodID startCapture = jni::startCaptureMethod();
  jobject observer = env != nullptr ? jni::newObserverJavaObjectRef(env) : nullptr;
  if (observer == nullptr || startCapture == nullptr) {
    // The observer reference may exist while the method is missing, so this exit has to free it as
    // well.
    if (observer != nullptr) env->DeleteLocalRef(observer);
    return;
  }
  // Height first, then width.
  env->CallVoidMethod(observer, startCapture, capturerObserver, static_cast<jboolean>(front ? JNI_TRUE : JNI_FALSE),
                      height, width, frameRate);
  clearJniException(env, "startCapture");
  env->DeleteLocalRef(observer);
}

// Runs without the engine's lock, so the mode is a parameter and the member is not read here.
void VideoEngine::doStopCameraCapture(bool externalVideo) {
  if (externalVideo) {
    kiv_info_ext("no need to stop camera capture as external video enabled");
    return;
  }
  JNIEnv* env = getJniEnv();
  if (env == nullptr) return;
  jmethodID stopCapture = jni::stopCaptureMethod();
  jobject observer = jni::newObserverJavaObjectRef(env);
  if (observer != nullptr && stopCapture != nullptr) {
    env->CallVoidMethod(observer, stopCapture);
    clearJniException(env, "stopCapture");
  }
  if (observer != nullptr) env->DeleteLocalRef(observer);
  // Done whether or not the stop method could be called. Afterwards the camera controls find no
  // capturer object until a new one is made.
  jni::releaseCapturerJavaObject(env);
}

void VideoEngine::releaseCapturerObserver() {
  // Calling it again is harmless, as the pointer is cleared after the disposal.
  if (capturerObserver_ == nullptr) return;
  DisposeJavaCapturerObserver(getJniEnv(), capturerObserver_);
  capturerObserver_ = nullptr;
}

// The lock must be held on entry, and only once by this thread, because unlocking a recursive
// mutex that is held twice would not let anyone else in. It is held again on return, but guarded
// state may have changed in between.
void VideoEngine::releaseCapturerObserverUnlocked(std::unique_lock<std::recursive_mutex>& lock) {
  // The disposal waits for a camera frame in flight, whose callbacks may want the lock.
  lock.unlock();
  releaseCapturerObserver();
  lock.lock();
}

int VideoEngine::pushExternalVideoFrame(ExternalVideoFrame* frame) {
  if (frame == nullptr || frame->buffer == nullptr) return -1;
  // A counted reference, so the source lives until the frame is delivered even if the engine drops
  // it meanwhile.
  rtc::scoped_refptr<LocalVideoSource> source;
  bool useTexture = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Pictures from the application are accepted only in external mode and once a source exists.
    if (!externalVideo_ || !localSource_) return -1;
    source = localSource_;
    useTexture = externalVideoUseTexture_;
  }
  JNIEnv* env = getJniEnv();
  const auto buffer = static_cast<jobject>(frame->buffer);
  rtc::scoped_refptr<webrtc::I420Buffer> picture;
  if (IsJavaTextureBuffer(env, buffer)) {
    if (!useTexture) {
      kiv_error_ext("texture frame pushed but the external video source does not take textures");
      return -1;
    }
    // Read back here: the application's EGL context is current on the pushing thread.
    picture = JavaTextureBufferToI420(env, buffer);
  } else {
    picture = JavaBufferToI420(env, buffer);
  }
  // The conversion gave no picture, so nothing is sent on.
  if (!picture) return -1;
  // The frame passes the hooks and reaches the encoder and the view outside the engine lock.
  source->onJavaFrame(picture, frame->rotation, frame->timestampNs);
  // Means that the frame was handed to the source, not that it was sent: the source may still drop
  // it to meet the wanted frame rate.
  return 0;
}

// ---- the local view ----

void VideoEngine::setLocalViewRecord(const VideoView& view) {
  // Change the local view only through here. The atomic copies whether a view exists for the
  // capture thread, which reads it without the lock in deliverFrameToObserver.
  localView_ = view;
  localViewPresent_.store(view.view != 0);
}

void VideoEngine::removeLocalSink() {
  if (!localSink_) return;
  // Taken off the source before it is destroyed. The removal waits for a frame being delivered, so
  // none can be inside the sink when it is freed.
  if (localSource_) localSource_->removeViewSink(localSink_.get());
  localSink_.reset();
  kiv_info_ext("local video removed");
}

void VideoEngine::setLocalVideoView(const VideoView& view) {
  runOnQueue([this, view] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    doSetLocalVideoView(view);
  });
}

// Takes over the global reference in `view`. It is stored in the record, or dropped at once as a
// duplicate, and a stored one is released when the view is replaced or removed.
void VideoEngine::doSetLocalVideoView(const VideoView& view) {
  if (view.view == 0) {
    kiv_info_ext("remove local video view");
    if (localView_.view != 0) {
      // Frames stop first, then the Java view is shut down, then its reference is released. The
      // last two are only queued but keep this order.
      doSetLocalVideoSink(false);
      deInitRenderView(localView_.view);
      releaseViewReference(localView_.view);
      // Only the view is cleared. The modes and the user id are carried over from the old record.
      setLocalViewRecord(VideoView{0, localView_.renderMode, localView_.mirrorMode, localView_.uid, 0});
    }
    return;
  }
  // The same view given again keeps its sink and gets only the new modes at the end.
  if (sameView(localView_.view, view.view)) {
    kiv_info_ext("local view has been set already");
    dropDuplicateReference(localView_.view, view.view);
  } else {
    kiv_info_ext("set local video view");
    if (localView_.view != 0) {
      doSetLocalVideoSink(false);
      deInitRenderView(localView_.view);
      releaseViewReference(localView_.view);
    }
    // The record comes before the sink, because doSetLocalVideoSink builds the sink from
    // localView_.view.
    setLocalViewRecord(VideoView{view.view, view.renderMode, view.mirrorMode, view.uid, 0});
    initRenderView(view.view);
    doSetLocalVideoSink(true);
  }
  // Reached for a new and for a known view. For a new one the call is queued behind its
  // initialisation.
  doSetLocalRenderMode(view.renderMode, view.mirrorMode);
}

void VideoEngine::setLocalVideoSink(bool on) {
  runOnQueue([this, on] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    doSetLocalVideoSink(on);
  });
}

void VideoEngine::doSetLocalVideoSink(bool on) {
  if (!on) {
    kiv_info_ext("remove local video sink");
    removeLocalSink();
    return;
  }
  kiv_info_ext("set local video sink");
  // A sink that already exists is used again; registering it once more only updates its entry at
  // the source.
  if (!localSink_) {
    if (localView_.view == 0) return;
    kiv_info_ext("create local video sink");
    localSink_ = makeViewSink(localView_.view);
    if (!localSink_) return;
  }
  // Without a source the finished sink is kept, and a later call attaches it.
  if (localSource_) {
    kiv_info_ext("add local video sink");
    localSource_->addViewSink(localSink_.get());
    kiv_info_ext("local video sink set");
  }
}

int VideoEngine::setLocalRenderMode(RENDER_MODE_TYPE renderMode, MIRROR_MODE_TYPE mirrorMode) {
  int result = -1;
  // The reference to `result` is valid because runOnQueue waits for the task.
  runOnQueue([&] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    result = doSetLocalRenderMode(renderMode, mirrorMode);
  });
  return result;
}

int VideoEngine::doSetLocalRenderMode(RENDER_MODE_TYPE renderMode, MIRROR_MODE_TYPE mirrorMode) {
  if (localView_.view == 0) {
    kiv_warning_ext("doSetLocalRenderMode but local view is null");
    return -1;
  }
  // The asked mode is stored and not the resolved one, so that automatic can be worked out afresh
  // when the camera changes.
  localView_.renderMode = renderMode;
  localView_.mirrorMode = mirrorMode;
  MIRROR_MODE_TYPE resolved = mirrorMode;
  // Automatic shows the front camera like a mirror and the back camera as it is.
  if (resolved == kMirrorModeAuto) resolved = frontCamera_ ? kMirrorModeEnabled : kMirrorModeDisabled;
  setRenderModeOnView(localView_.view, renderMode, resolved);
  return 0;
}

// This and the next helpers only add to a list, as they are called with the engine's lock held.
// runViewCalls makes the calls later, in the order in which they were added.
void VideoEngine::initRenderView(uint64_t view) { viewCalls_.push_back(ViewCall{ViewCall::kInit, view, 0, 0}); }

void VideoEngine::deInitRenderView(uint64_t view) { viewCalls_.push_back(ViewCall{ViewCall::kDeInit, view, 0, 0}); }

void VideoEngine::setRenderModeOnView(uint64_t view, int32_t renderMode, int32_t mirrorMode) {
  viewCalls_.push_back(ViewCall{ViewCall::kRenderMode, view, renderMode, mirrorMode});
}

// After the calls queued before it, which still name the view.
void VideoEngine::releaseViewReference(uint64_t view) {
  if (view != 0) viewCalls_.push_back(ViewCall{ViewCall::kRelease, view, 0, 0});
}

// The application may call the engine from these methods, or wait there for a thread that does.
void VideoEngine::runViewCalls() {
  for (;;) {
    ViewCall call;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      // One call at a time is taken out under the lock and made without it. It leaves the list
      // first, so a nested run cannot repeat it, and calls added meanwhile are picked up by this
      // same loop.
      if (viewCalls_.empty()) return;
      call = viewCalls_.front();
      viewCalls_.pop_front();
    }
    const jobject view = viewObject(call.view);
    switch (call.kind) {
      case ViewCall::kInit:
        // If there is no Java observer object, the call is dropped and not kept for later.
        onObserverObject("initRenderView", kViewSignature,
                         [&](JNIEnv* env, jobject observer, jmethodID id) { env->CallVoidMethod(observer, id, view); });
        break;
      case ViewCall::kDeInit:
        onObserverObject("deInitRenderView", kViewSignature,
                         [&](JNIEnv* env, jobject observer, jmethodID id) { env->CallVoidMethod(observer, id, view); });
        break;
      case ViewCall::kRenderMode:
        onObserverObject("setRenderMode", "(Landroid/view/View;II)V", [&](JNIEnv* env, jobject observer, jmethodID id) {
          env->CallVoidMethod(observer, id, view, static_cast<jint>(call.renderMode), static_cast<jint>(call.mirrorMode));
        });
        break;
      case ViewCall::kRelease:
        // By now the earlier calls for this view have been made, so the reference may go.
        deleteViewReference(call.view);
        break;
    }
  }
}

// Waits until the task and the view calls are done, which is why callers may capture locals by
// reference. The task must have released the engine's lock when it returns; otherwise the Java
// calls would run with it held.
void VideoEngine::runOnQueue(std::function<void()> task) {
  SendTask(taskQueue_.get(), [this, task = std::move(task)] {
    task();
    runViewCalls();
  });
}

// ---- remote views ----

bool VideoEngine::receiveStreamStarted(uint32_t uid) const {
  // The caller must hold the engine's lock, since this looks into receivers_.
  auto it = receivers_.find(uid);
  return it != receivers_.end() && it->second->started;
}

void VideoEngine::setRemoteVideoView(const VideoView& view) {
  runOnQueue([this, view] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    doSetRemoteVideoView(view);
  });
}

void VideoEngine::doSetRemoteVideoView(const VideoView& view) {
  const uint32_t uid = view.uid;
  if (view.view == 0) {
    kiv_info_ext("remove remote video view for user %u", uid);
    auto it = viewItems_.find(uid);
    // Removing a view that was never set, or is already gone, does nothing.
    if (it == viewItems_.end() || it->second->view == 0) return;
    RemoteVideoViewItem& item = *it->second;
    // Waits for a frame being drawn, so none goes to the old view after this.
    item.sink->setInnerSink(nullptr);
    // Preparing and shutting down come in pairs tied to the stream. If no stream runs, the view
    // was not prepared, or doStopVideoRecvStream has already shut it down.
    if (receiveStreamStarted(uid)) deInitRenderView(item.view);
    releaseViewReference(item.view);
    // The item stays, because a running stream still sends its frames through the item's sink.
    item.view = 0;
    return;
  }
  // The view may come before the user's stream. The item then waits in the map until
  // doStartVideoRecvStream finds it and prepares the view.
  std::shared_ptr<RemoteVideoViewItem>& slot = viewItems_[uid];
  if (!slot) slot = std::make_shared<RemoteVideoViewItem>(this, uid);
  RemoteVideoViewItem& item = *slot;
  if (sameView(item.view, view.view)) {
    kiv_info_ext("remote view for user %u has been set already", uid);
    // The stored reference is kept and the new one is let go, so only the modes below take effect.
    dropDuplicateReference(item.view, view.view);
  } else {
    kiv_info_ext("set remote video view for user %u", uid);
    if (item.view != 0) {
      kiv_info_ext("remove remote video sink for user %u", uid);
      item.sink->setInnerSink(nullptr);
      if (receiveStreamStarted(uid)) deInitRenderView(item.view);
      releaseViewReference(item.view);
    }
    // Stored before the sink is made, because doSetRemoteVideoSink reads the view from the item.
    item.view = view.view;
    item.renderMode = view.renderMode;
    item.mirrorMode = view.mirrorMode;
    item.uid = uid;
    if (receiveStreamStarted(uid)) initRenderView(item.view);
    doSetRemoteVideoSink(uid, true);
  }
  doSetRemoteRenderMode(uid, view.renderMode, view.mirrorMode);
}

void VideoEngine::doSetRemoteVideoSink(uint32_t uid, bool on) {
  if (!on) {
    kiv_info_ext("remove remote video sink for user %u", uid);
    auto it = viewItems_.find(uid);
    if (it != viewItems_.end()) it->second->sink->setInnerSink(nullptr);
    return;
  }
  kiv_info_ext("set remote video sink for user %u", uid);
  auto it = viewItems_.find(uid);
  if (it == viewItems_.end()) return;
  kiv_info_ext("remote video sink for user %u added", uid);
  // An item without a view gets a null sink, which also detaches whatever was there.
  it->second->sink->setInnerSink(it->second->view != 0 ? makeViewSink(it->second->view) : nullptr);
}

int VideoEngine::setRemoteRenderMode(uint32_t uid, RENDER_MODE_TYPE renderMode, MIRROR_MODE_TYPE mirrorMode) {
  int result = -1;
  runOnQueue([&] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    result = doSetRemoteRenderMode(uid, renderMode, mirrorMode);
  });
  return result;
}

int VideoEngine::doSetRemoteRenderMode(uint32_t uid, RENDER_MODE_TYPE renderMode, MIRROR_MODE_TYPE mirrorMode) {
  auto it = viewItems_.find(uid);
  if (it == viewItems_.end() || it->second->view == 0) {
    kiv_error_ext("doSetRemoteRenderMode for user %u but remote view is null", uid);
    return -1;
  }
  RemoteVideoViewItem& item = *it->second;
  item.mirrorMode = mirrorMode;
  item.renderMode = renderMode;
  // Automatic means not mirrored for a remote user, while the item remembers the mode that was
  // asked for.
  setRenderModeOnView(item.view, renderMode, mirrorMode == kMirrorModeAuto ? kMirrorModeDisabled : mirrorMode);
  return 0;
}

void VideoEngine::removeAllRemoteVideoView() {
  runOnQueue([this] {
    kiv_info_ext("remove all remote video view");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The items stay in the map and running streams go on; only their views are detached and
    // released.
    for (auto& [uid, item] : viewItems_) {
      if (item->view == 0) continue;
      kiv_info_ext("remove remote video sink for user %u", uid);
      item->sink->setInnerSink(nullptr);
      if (receiveStreamStarted(uid)) deInitRenderView(item->view);
      releaseViewReference(item->view);
      item->view = 0;
    }
  });
}

// Returns just the views whose size differs from the last one seen, so a caller that polls gets an
// empty list while nothing changes.
std::vector<RemoteViewSize> VideoEngine::getRemoteViewSizes() {
  std::vector<RemoteViewSize> sizes;
  JNIEnv* env = getJniEnv();
  if (env == nullptr) return sizes;
  // The views are asked with the lock let go: the caller's own references, since the queue may
  // replace a view meanwhile.
  struct Asked {
    uint32_t uid;
    jobject view;
  };
  std::vector<Asked> asked;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!remoteViewEncode_) return sizes;
    for (auto& [uid, item] : viewItems_) {
      // The local reference is taken under the lock, since the queue may delete the global one as
      // soon as the lock is free. It keeps the Java view alive for the questions below.
      if (item->view != 0) asked.push_back(Asked{uid, env->NewLocalRef(viewObject(item->view))});
    }
  }
  if (asked.empty()) return sizes;
  // Both run parallel to `asked`: entry i holds the answer for view i.
  std::vector<std::pair<int32_t, int32_t>> measured(asked.size(), {-1, -1});
  std::vector<bool> answered(asked.size(), false);
  jobject observer = jni::newObserverJavaObjectRef(env);
  // Each step depends on the one before. Without an observer or the method, `renderer` stays null,
  // and the loop then asks nothing but still frees its references.
  jmethodID id = observer != nullptr
                     ? methodOf(env, observer, "getSurfaceViewSize", "(Lcom/kivaudio/sdk/video/SurfaceViewRenderer;)J")
                     : nullptr;
  jclass renderer = id != nullptr ? findClassAnyThread(env, kSurfaceViewRendererClass) : nullptr;
  for (size_t i = 0; i < asked.size(); ++i) {
    // Only the SDK's renderer can be asked for its size.
    if (renderer != nullptr && asked[i].view != nullptr && env->IsInstanceOf(asked[i].view, renderer)) {
      const jlong size = env->CallLongMethod(observer, id, asked[i].view);
      if (!clearJniException(env, "getSurfaceViewSize")) {
        // Java packs both sides into one long, the width in the low 32 bits and the height in the
        // high 32. A 720x1280 view arrives as (1280 << 32) + 720, and a half of 0xFFFFFFFF comes
        // out as -1.
        measured[i] = {static_cast<int32_t>(static_cast<uint64_t>(size) & 0xFFFFFFFFu),
                       static_cast<int32_t>(static_cast<uint64_t>(size) >> 32)};
        answered[i] = true;
      }
    }
    // Freed inside the loop, as the table of local references is limited.
    if (asked[i].view != nullptr) env->DeleteLocalRef(asked[i].view);
  }
  if (renderer != nullptr) env->DeleteLocalRef(renderer);
  if (observer != nullptr) env->DeleteLocalRef(observer);

  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (size_t i = 0; i < asked.size(); ++i) {
    if (!answered[i]) continue;
    // Looked up again by user id, because the map may have changed while the views were being
    // asked.
    auto it = viewItems_.find(asked[i].uid);
    if (it == viewItems_.end()) continue;
    RemoteVideoViewItem& item = *it->second;
    const auto [width, height] = measured[i];
    if (width == item.lastWidth && height == item.lastHeight) continue;
    // A negative size is remembered but not reported. A view that goes from 640x360 to -1 and back
    // is therefore reported again when it returns.
    item.lastWidth = width;
    item.lastHeight = height;
    if (width >= 0 && height >= 0) sizes.push_back(RemoteViewSize{width, height, asked[i].uid});
  }
  return sizes;
}

// ---- camera controls ----
// On the caller's thread and without the engine's lock: a frame callback may ask the camera while
// the queue waits for that camera's preview thread to stop.

bool VideoEngine::isCameraZoomSupported() { return callCapturerBool("isCameraZoomSupported"); }
bool VideoEngine::isCameraTorchSupported() { return callCapturerBool("isCameraTorchSupported"); }
bool VideoEngine::isCameraFocusSupported() { return callCapturerBool("isCameraFocusSupported"); }
bool VideoEngine::isCameraExposurePositionSupported() { return callCapturerBool("isCameraExposurePositionSupported"); }
bool VideoEngine::isCameraAutoFocusFaceModeSupported() {
  return callCapturerBool("isCameraAutoFocusFaceModeSupported");
}

float VideoEngine::getCameraMaxZoomFactor() {
  // Remains 0 when no capturer object exists or the Java method cannot be called.
  float result = 0.0f;
  onCapturerObject("getCameraMaxZoomFactor", "()F",
                   [&](JNIEnv* env, jobject object, jmethodID id) { result = env->CallFloatMethod(object, id); });
  return result;
}

int VideoEngine::setCameraZoomFactor(float factor) {
  // Also the answer when nobody was called, so 0 alone does not show that the camera took the
  // factor.
  int result = 0;
  onCapturerObject("setCameraZoomFactor", "(F)I", [&](JNIEnv* env, jobject object, jmethodID id) {
    result = env->CallIntMethod(object, id, static_cast<jfloat>(factor));
  });
  return result;
}

jobject VideoEngine::newLocalViewRef(JNIEnv* env) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The result is the caller's own local reference, to be deleted by the caller. It is null
  // without a view or an environment.
  return localView_.view != 0 && env != nullptr ? env->NewLocalRef(viewObject(localView_.view)) : nullptr;
}

// `name` serves both as the Java method to call and as the text of the warning. The view goes
// along with the point so that the Java side can relate x and y to it.
int VideoEngine::cameraPointOnLocalView(const char* name, float x, float y) {
  JNIEnv* env = getJniEnv();
  // The caller's own reference: the view may be replaced meanwhile on the engine's queue.
  jobject view = newLocalViewRef(env);
  // Also covers a missing environment, for which newLocalViewRef gives null, so `env` is valid
  // further down.
  if (view == nullptr) {
    kiv_warning_ext("%s but local view is null", name);
    return -1;
  }
  int result = 0;
  onCapturerObject(name, "(Landroid/view/View;FF)I", [&](JNIEnv* e, jobject object, jmethodID id) {
    result = e->CallIntMethod(object, id, view, static_cast<jfloat>(x), static_cast<jfloat>(y));
  });
  // Freed only after the call has returned, since the lambda passes this reference to Java.
  env->DeleteLocalRef(view);
  return result;
}

int VideoEngine::setCameraFocusPositionInPreview(float x, float y) {
  return cameraPointOnLocalView("setCameraFocusPositionInPreview", x, y);
}

int VideoEngine::setCameraExposurePosition(float x, float y) {
  return cameraPointOnLocalView("setCameraExposurePosition", x, y);
}

int VideoEngine::setCameraTorchOn(bool on) {
  int result = 0;
  onCapturerObject("setCameraTorchOn", "(Z)I", [&](JNIEnv* env, jobject object, jmethodID id) {
    // The Java parameter is a boolean, so the value is turned into JNI's own type before it goes
    // through the variable arguments.
    result = env->CallIntMethod(object, id, static_cast<jboolean>(on ? JNI_TRUE : JNI_FALSE));
  });
  return result;
}

int VideoEngine::setCameraAutoFocusFaceModeEnabled(bool enabled) {
  int result = 0;
  onCapturerObject("setCameraAutoFocusFaceModeEnabled", "(Z)I", [&](JNIEnv* env, jobject object, jmethodID id) {
    result = env->CallIntMethod(object, id, static_cast<jboolean>(enabled ? JNI_TRUE : JNI_FALSE));
  });
  return result;
}

}  // namespace Kiv

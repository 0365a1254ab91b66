/*
 * Recognises the SDK's Java texture buffers and turns them into native I420 pictures. The Java
 * class and method ids are looked up once, cached for the process and shared by all entry points.
 * A pushed buffer is queried through those ids, its values are gathered in a TextureFrame, and
 * ReadTextureFrameToI420 does the read-back. Java can also start the same read-back through
 * nativeToI420, which receives the values as arguments and returns a Java I420 buffer. Both ways
 * have to run on a thread where the texture's GL context is current.
 */
#include "video/java_texture_buffer.h"

#include <atomic>
#include <mutex>

#include "foundation/jni_env.h"
#include "foundation/log_front.h"
#include "video/java_video_glue.h"
#include "video/texture_frame_reader.h"

namespace Kiv {
namespace {

constexpr char kTextureBufferClass[] = "com/kivaudio/sdk/video/VideoFrame$TextureBuffer";
constexpr char kTextureTypeClass[] = "com/kivaudio/sdk/video/VideoFrame$TextureBuffer$Type";
constexpr char kTextureBufferImplClass[] = "com/kivaudio/sdk/video/TextureBufferImpl";
constexpr jint kGlTextureExternalOes = 0x8D65;
constexpr jint kGlTexture2d = 0x0DE1;

// textureBuffer is a global reference, which keeps the class loaded and so keeps the ids taken
// from it valid across threads.
struct TextureTypes {
  jclass textureBuffer = nullptr;
  jmethodID getType = nullptr;
  jmethodID getTextureId = nullptr;
  jmethodID getTransformMatrix = nullptr;
  jmethodID getWidth = nullptr;
  jmethodID getHeight = nullptr;
  // Belongs to the Type class: it is called on the object that getType returns, not on the buffer.
  jmethodID glTarget = nullptr;
};

// Null tells Java that the read-back failed. Unlike JavaTextureBufferToI420, this entry refuses a
// missing matrix instead of taking it as the identity.
jobject JNICALL nativeToI420(JNIEnv* env, jclass, jint id, jboolean oes, jfloatArray matrix, jint width,
                             jint height) {
  TextureFrame frame;
  frame.textureId = static_cast<uint32_t>(id);
  frame.type = oes ? TextureFrameType::kOes : TextureFrameType::kRgb;
  frame.width = width;
  frame.height = height;
  // transformMatrix takes 16 floats, a 4x4 matrix; a shorter array would make GetFloatArrayRegion
  // throw.
  if (matrix == nullptr || env->GetArrayLength(matrix) != 16) return nullptr;
  env->GetFloatArrayRegion(matrix, 0, 16, frame.transformMatrix);
  rtc::scoped_refptr<webrtc::I420Buffer> picture = ReadTextureFrameToI420(frame);
  return picture ? NativeToJavaI420Buffer(env, *picture) : nullptr;
}

// A local reference ends when the native call returns to Java, so a class that is cached needs a
// global one.
jclass globalClass(JNIEnv* env, const char* name) {
  jclass local = findClassAnyThread(env, name);
  if (local == nullptr) return nullptr;
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

// Gives a complete table or null, never a partly filled one, so callers need not check single ids.
const TextureTypes* load(JNIEnv* env) {
  TextureTypes t;
  t.textureBuffer = globalClass(env, kTextureBufferClass);
  jclass type = findClassAnyThread(env, kTextureTypeClass);
  jclass impl = findClassAnyThread(env, kTextureBufferImplClass);
  bool ok = t.textureBuffer && type && impl;
  if (ok) {
    t.getType =
        env->GetMethodID(t.textureBuffer, "getType", "()Lcom/kivaudio/sdk/video/VideoFrame$TextureBuffer$Type;");
    t.getTextureId = env->GetMethodID(t.textureBuffer, "getTextureId", "()I");
    t.getTransformMatrix = env->GetMethodID(t.textureBuffer, "getTransformMatrix", "()[F");
    t.getWidth = env->GetMethodID(t.textureBuffer, "getWidth", "()I");
    t.getHeight = env->GetMethodID(t.textureBuffer, "getHeight", "()I");
    t.glTarget = env->GetMethodID(type, "getGlTarget", "()I");
    // The signature has to match the Java declaration exactly: int, boolean, float array, int,
    // int, returning a JavaI420Buffer.
    const JNINativeMethod natives[] = {
        {const_cast<char*>("nativeToI420"), const_cast<char*>("(IZ[FII)Lcom/kivaudio/sdk/video/JavaI420Buffer;"),
         reinterpret_cast<void*>(&nativeToI420)},
    };
    const bool registered = env->RegisterNatives(impl, natives, 1) == JNI_OK;
    // The exception is cleared first in the chain, so it does not stay pending whatever the other
    // checks give.
    ok = !clearJniException(env, "texture class set-up") && registered && t.getType && t.getTextureId &&
         t.getTransformMatrix && t.getWidth && t.getHeight && t.glTarget;
  }
  if (type) env->DeleteLocalRef(type);
  if (impl) env->DeleteLocalRef(impl);
  if (!ok) {
    // Covers the path where a class was not found and the check above never ran.
    clearJniException(env, "texture class set-up");
    kiv_error_ext("video: the SDK's texture buffer classes are missing");
    if (t.textureBuffer) env->DeleteGlobalRef(t.textureBuffer);
    return nullptr;
  }
  // Never freed: frames may arrive from threads that outlive statics.
  return new TextureTypes(t);
}

// The first load is checked again under the mutex, so two threads cannot both build a table. A
// failed load stores null, so the next call tries again. Once loaded, the table is returned even
// for a null env.
const TextureTypes* types(JNIEnv* env) {
  static std::mutex mutex;
  static std::atomic<const TextureTypes*> loaded{nullptr};
  if (const TextureTypes* ready = loaded.load(std::memory_order_acquire)) return ready;
  if (env == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (loaded.load() == nullptr) loaded.store(load(env), std::memory_order_release);
  return loaded.load();
}

}  // namespace

bool LoadJavaTextureTypes(JNIEnv* env) { return types(env) != nullptr; }

// The null test is needed because JNI's IsInstanceOf answers true for a null object.
bool IsJavaTextureBuffer(JNIEnv* env, jobject buffer) {
  const TextureTypes* t = types(env);
  return t != nullptr && buffer != nullptr && env->IsInstanceOf(buffer, t->textureBuffer);
}

rtc::scoped_refptr<webrtc::I420Buffer> JavaTextureBufferToI420(JNIEnv* env, jobject buffer) {
  const TextureTypes* t = types(env);
  if (t == nullptr || buffer == nullptr || !env->IsInstanceOf(buffer, t->textureBuffer)) return nullptr;
  TextureFrame frame;
  bool ok = true;
  // After the first exception `ok` stays false and later calls return 0 without entering Java,
  // since calling a method with an exception pending is not allowed.
  auto intOf = [&](jobject object, jmethodID id) -> jint {
    if (!ok) return 0;
    const jint value = env->CallIntMethod(object, id);
    ok = !env->ExceptionCheck();
    return ok ? value : 0;
  };
  frame.width = intOf(buffer, t->getWidth);
  frame.height = intOf(buffer, t->getHeight);
  frame.textureId = static_cast<uint32_t>(intOf(buffer, t->getTextureId));
  jobject type = ok ? env->CallObjectMethod(buffer, t->getType) : nullptr;
  ok = ok && !env->ExceptionCheck() && type != nullptr;
  // The type object answers with a GL target: 0x8D65 selects kOes and 0x0DE1 kRgb. Other values
  // are refused before the matrix is fetched.
  const jint target = ok ? intOf(type, t->glTarget) : 0;
  if (type) env->DeleteLocalRef(type);
  if (ok && target != kGlTextureExternalOes && target != kGlTexture2d) {
    kiv_error_ext("texture frame of an unknown type: %x", target);
    ok = false;
  }
  frame.type = target == kGlTextureExternalOes ? TextureFrameType::kOes : TextureFrameType::kRgb;
  jobject matrix = ok ? env->CallObjectMethod(buffer, t->getTransformMatrix) : nullptr;
  ok = ok && !env->ExceptionCheck();
  if (ok && matrix != nullptr) {
    // A missing matrix is the identity; any other length is refused.
    if (env->GetArrayLength(static_cast<jfloatArray>(matrix)) != 16) {
      kiv_error_ext("texture frame transform matrix needs 16 values");
      ok = false;
    } else {
      env->GetFloatArrayRegion(static_cast<jfloatArray>(matrix), 0, 16, frame.transformMatrix);
    }
  }
  if (matrix) env->DeleteLocalRef(matrix);
  // clearJniException stands first so that it runs even when `ok` is already false; otherwise the
  // exception would surface later in the caller's Java code.
  if (clearJniException(env, "texture frame buffer") || !ok) return nullptr;
  return ReadTextureFrameToI420(frame);
}

}  // namespace Kiv

// Bound by name as well, so TextureBufferImpl.toI420 works in a process that loaded the library
// before any engine looked the texture classes up.
extern "C" JNIEXPORT jobject JNICALL Java_com_kivaudio_sdk_video_TextureBufferImpl_nativeToI420(
    JNIEnv* env, jclass cls, jint id, jboolean oes, jfloatArray matrix, jint width, jint height) {
  // The exported symbol follows JNI's naming scheme, so the VM can find it without
  // RegisterNatives.
  return Kiv::nativeToI420(env, cls, id, oes, matrix, width, height);
}

// Shared helpers of the ChannelEngine natives: export names, the handle check, argument checks.
#ifndef KIV_CHANNELENGINE_JNI_NATIVE_SUPPORT_H_
#define KIV_CHANNELENGINE_JNI_NATIVE_SUPPORT_H_

#include <jni.h>

#include <cstdint>

#include "ChannelEngine/channel_engine.h"
#include "ChannelEngine/channel_engine_backend.h"

#define KIV_JNI_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_kivaudio_sdk_channel_ChannelEngine_##name

namespace Kiv::jni {

inline constexpr jint kFailed = -1;
inline constexpr jint kInvalidArgument = -2;
// What the camera capability queries return without an engine or capturer.
inline constexpr jboolean kCameraQueryFailed = static_cast<jboolean>(255);
inline constexpr jfloat kZoomQueryFailed = -1.0f;

// The engine a Java handle names, held for as long as the returned hold lives (a concurrent Destroy waits
// for it), or empty when the handle is 0, stale or unknown: only the live engine is ever called.
inline ChannelEngineRef engineFromHandle(jlong handle) {
  return acquireChannelEngine(reinterpret_cast<const void*>(static_cast<intptr_t>(handle)));
}

inline jlong handleOf(ChannelEngine* engine) { return static_cast<jlong>(reinterpret_cast<intptr_t>(engine)); }

// Java booleans are read on their low byte.
inline bool isTrue(jboolean value) { return (value & 0xFF) != 0; }

// A direct buffer's memory; empty for null or non-direct buffers.
struct DirectBuffer {
  uint8_t* data = nullptr;
  int64_t capacity = -1;
  bool valid() const { return data != nullptr && capacity >= 0; }
};

inline DirectBuffer directBuffer(JNIEnv* env, jobject buffer) {
  DirectBuffer view;
  if (buffer == nullptr) return view;
  view.data = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
  view.capacity = env->GetDirectBufferCapacity(buffer);
  return view;
}

}  // namespace Kiv::jni

// Natives that forward to the same-named engine operation with no argument, one int or one boolean.
#define KIV_FORWARD_NONE(native, operation)                             \
  KIV_JNI_NATIVE(jint, native)(JNIEnv*, jobject, jlong handle) {        \
    auto engine = Kiv::jni::engineFromHandle(handle);    \
    return engine != nullptr ? engine->operation() : Kiv::jni::kFailed; \
  }
#define KIV_FORWARD_INT(native, operation)                                   \
  KIV_JNI_NATIVE(jint, native)(JNIEnv*, jobject, jlong handle, jint value) { \
    auto engine = Kiv::jni::engineFromHandle(handle);         \
    return engine != nullptr ? engine->operation(value) : Kiv::jni::kFailed; \
  }
#define KIV_FORWARD_BOOL(native, operation)                                                    \
  KIV_JNI_NATIVE(jint, native)(JNIEnv*, jobject, jlong handle, jboolean value) {               \
    auto engine = Kiv::jni::engineFromHandle(handle);                           \
    return engine != nullptr ? engine->operation(Kiv::jni::isTrue(value)) : Kiv::jni::kFailed; \
  }

#endif  // KIV_CHANNELENGINE_JNI_NATIVE_SUPPORT_H_

/*
 * Passes the engine's PCM frames to Java through one shared direct buffer. create() checks the
 * buffer, looks up the method and holds both Java objects by global references; onData() then
 * copies a frame in, calls Java and copies it back if asked. The destructor releases both
 * references, so the engine must have stopped calling onData() by then.
 */
#include "ChannelEngine/jni/audio_data_observer_impl.h"

#include <cstring>

#include "foundation/jni_env.h"
#include "foundation/log_front.h"

namespace Kiv {

std::unique_ptr<AudioDataObserverImpl> AudioDataObserverImpl::create(JNIEnv* env, jobject engineObject,
                                                                     const char* method, jobject buffer) {
  if (env == nullptr || engineObject == nullptr || buffer == nullptr) return nullptr;
  void* address = env->GetDirectBufferAddress(buffer);
  jlong capacity = env->GetDirectBufferCapacity(buffer);
  if (address == nullptr || capacity < 0) return nullptr;
  jclass cls = env->GetObjectClass(engineObject);
  jmethodID id = env->GetMethodID(cls, method, "(IJ)Z");
  env->DeleteLocalRef(cls);
  // A failed lookup leaves a Java exception pending, and calls such as NewGlobalRef are not
  // allowed until it is cleared.
  if (id == nullptr) {
    clearJniException(env, method);
    return nullptr;
  }
  // The name pointer is kept, not copied, so `method` must outlive the bridge; a string constant
  // does.
  return std::unique_ptr<AudioDataObserverImpl>(
      new AudioDataObserverImpl(env->NewGlobalRef(engineObject), id, env->NewGlobalRef(buffer),
                                static_cast<uint8_t*>(address), capacity, method));
}

AudioDataObserverImpl::AudioDataObserverImpl(jobject engineObject, jmethodID method, jobject buffer, uint8_t* address,
                                             int64_t capacity, const char* name)
    : engine_(engineObject), method_(method), buffer_(buffer), address_(address), capacity_(capacity), name_(name) {}

AudioDataObserverImpl::~AudioDataObserverImpl() {
  JNIEnv* env = getJniEnv();
  if (env == nullptr) return;
  env->DeleteGlobalRef(engine_);
  env->DeleteGlobalRef(buffer_);
}

bool AudioDataObserverImpl::onData(uint8_t* data, int length, int64_t observerId) {
  if (data == nullptr || length < 0) return false;
  if (length > capacity_) {
    // exchange() returns the earlier value, so only the first oversized frame is logged, whichever
    // thread brings it.
    if (!oversizeLogged_.exchange(true)) {
      kiv_warning_ext("%s skipped a frame of %d bytes: the buffer holds %lld", name_, length,
                      static_cast<long long>(capacity_));
    }
    return false;
  }
  JNIEnv* env = getJniEnv();
  if (env == nullptr) return false;
  memcpy(address_, data, static_cast<size_t>(length));
  jboolean changed =
      env->CallBooleanMethod(engine_, method_, static_cast<jint>(length), static_cast<jlong>(observerId));
  // After an exception the returned value means nothing, so the frame is left as it was.
  if (clearJniException(env, name_)) return false;
  if (!changed) return false;
  memcpy(data, address_, static_cast<size_t>(length));
  return true;
}

}  // namespace Kiv

/*
 * Keeps one process-wide record of global references, method ids and the talking-volume buffer
 * address, with a single mutex around every access. Setters create the new global reference and
 * drop the old one, while getters hand out a fresh local reference made under the lock, which the
 * caller owns. The engine, observer and volume targets are replaced by a later call, whereas the
 * capturer and decoder class keep the first object given. Volume reports are written straight into
 * the application's buffer and name array while the lock is held.
 */
#include "ChannelEngine/jni/jni_references.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "foundation/jni_env.h"

namespace Kiv::jni {
namespace {

// Three 32-bit integers per entry, matching the `values` array that fillVolumeIndication copies.
constexpr int kVolumeEntryBytes = 12;

// `mutex` guards the other fields. `volumeAddress` points into the memory of `volumeBuffer`, so it
// may be used only while that global reference is held, and the two change together.
struct References {
  std::mutex mutex;
  jobject engine = nullptr;
  jobject observer = nullptr;
  jmethodID startCapture = nullptr;
  jmethodID stopCapture = nullptr;
  jobject capturer = nullptr;
  jclass fileDecoderClass = nullptr;
  jobject volumeBuffer = nullptr;
  uint8_t* volumeAddress = nullptr;
  jlong volumeCapacity = 0;
  jobjectArray volumeNames = nullptr;
};

References& refs() {
  static References* r = new References();  // never destroyed: engine threads may outlive statics
  return *r;
}

// Nulls the caller's variable, so a second release of the same field does nothing. The caller
// holds the lock when `ref` is a shared field.
void release(JNIEnv* env, jobject& ref) {
  if (ref != nullptr && env != nullptr) env->DeleteGlobalRef(ref);
  ref = nullptr;
}

// Must run under the lock: otherwise another thread could delete the global reference before the
// local one is made.
jobject newLocal(JNIEnv* env, jobject global) {
  return global != nullptr && env != nullptr ? env->NewLocalRef(global) : nullptr;
}

// Entries the targets hold; the caller holds the lock.
int capacityLocked(JNIEnv* env, References& r) {
  if (r.volumeAddress == nullptr || r.volumeNames == nullptr) return 0;
  // Whole entries only: a 100-byte buffer holds 100 / 12 = 8, so with 10 name slots the capacity
  // is 8, and with 5 it is 5.
  jlong by_buffer = r.volumeCapacity / kVolumeEntryBytes;
  jlong by_names = env->GetArrayLength(r.volumeNames);
  return static_cast<int>(std::min(by_buffer, by_names));
}

}  // namespace

void replaceEngineJavaObject(JNIEnv* env, jobject engine) {
  // The new reference is made before the old one is released, so passing the object that is
  // already kept works. A null `engine` just clears the entry.
  jobject global = engine != nullptr ? env->NewGlobalRef(engine) : nullptr;
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  release(env, r.engine);
  r.engine = global;
}

jobject newEngineJavaObjectRef(JNIEnv* env) {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  return newLocal(env, r.engine);
}

// The ids belong to the observer's class, so they are replaced in the same locked step as the
// object.
void setObserverJavaObject(JNIEnv* env, jobject observer, jmethodID startCapture, jmethodID stopCapture) {
  jobject global = observer != nullptr ? env->NewGlobalRef(observer) : nullptr;
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  release(env, r.observer);
  r.observer = global;
  r.startCapture = startCapture;
  r.stopCapture = stopCapture;
}

jobject newObserverJavaObjectRef(JNIEnv* env) {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  return newLocal(env, r.observer);
}

jmethodID startCaptureMethod() {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.startCapture;
}

jmethodID stopCaptureMethod() {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.stopCapture;
}

void keepCapturerJavaObject(JNIEnv* env, jobject capturer) {
  if (capturer == nullptr) return;
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The first capturer wins: later ones are ignored until releaseCapturerJavaObject empties the
  // entry.
  if (r.capturer == nullptr) r.capturer = env->NewGlobalRef(capturer);
}

jobject newCapturerJavaObjectRef(JNIEnv* env) {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  return newLocal(env, r.capturer);
}

// `view` is a global reference carried as an integer, with 0 meaning no view. This deletes the
// reference itself, so the value must not be used or released again.
void releaseViewReference(uint64_t view) {
  if (view == 0) return;
  if (JNIEnv* env = getJniEnv()) env->DeleteGlobalRef(reinterpret_cast<jobject>(static_cast<uintptr_t>(view)));
}

void releaseCapturerJavaObject(JNIEnv* env) {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  release(env, r.capturer);
}

void keepFileDecoderJavaClass(JNIEnv* env, jclass decoderClass) {
  if (decoderClass == nullptr) return;
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.fileDecoderClass == nullptr) r.fileDecoderClass = static_cast<jclass>(env->NewGlobalRef(decoderClass));
}

bool hasFileDecoderJavaClass() {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.fileDecoderClass != nullptr;
}

jclass newFileDecoderJavaClassRef(JNIEnv* env) {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<jclass>(newLocal(env, r.fileDecoderClass));
}

bool setVolumeIndicationTargets(JNIEnv* env, jobject buffer, jobjectArray names) {
  void* address = buffer != nullptr ? env->GetDirectBufferAddress(buffer) : nullptr;
  jlong capacity = buffer != nullptr ? env->GetDirectBufferCapacity(buffer) : -1;
  // Checked before anything changes, so rejected arguments leave the earlier targets in place.
  if (address == nullptr || capacity < 0 || names == nullptr) return false;
  jobject buffer_ref = env->NewGlobalRef(buffer);
  auto names_ref = static_cast<jobjectArray>(env->NewGlobalRef(names));
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  release(env, r.volumeBuffer);
  // release() takes a jobject&, to which a jobjectArray field cannot bind, so a copy is released
  // and the field is overwritten below.
  jobject old_names = r.volumeNames;
  release(env, old_names);
  r.volumeBuffer = buffer_ref;
  r.volumeAddress = static_cast<uint8_t*>(address);
  r.volumeCapacity = capacity;
  r.volumeNames = names_ref;
  return true;
}

// The targets may be replaced once the lock is dropped, so the result is only a hint for how many
// names to prepare; fillVolumeIndication works out the capacity again.
int volumeIndicationCapacity(JNIEnv* env) {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  return capacityLocked(env, r);
}

// `volumes` must have at least as many entries as `names`, since both are read with the same
// index.
int fillVolumeIndication(JNIEnv* env, const AudioVolumeInfo* volumes, const std::vector<jstring>& names) {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.volumeAddress == nullptr || r.volumeNames == nullptr) return -1;
  // With 8 entries of capacity and 3 names, 3 are written; with 12 names, 8 are, and the rest are
  // dropped.
  int count = std::min(capacityLocked(env, r), static_cast<int>(names.size()));
  for (int i = 0; i < count; ++i) {
    const int32_t values[3] = {volumes[i].uid, volumes[i].voice, volumes[i].level};
    // Entry i starts at byte i * 12, so entry 2 starts at 24. The integers are in native byte
    // order, which the Java reader has to set on its ByteBuffer, as the default there is
    // big-endian. memcpy also copes with an unaligned buffer address.
    memcpy(r.volumeAddress + static_cast<size_t>(i) * kVolumeEntryBytes, values, sizeof(values));
    env->SetObjectArrayElement(r.volumeNames, i, names[i]);
    if (env->ExceptionCheck()) {  // an array of another element type
      env->ExceptionClear();
      // Entry i already has its numbers in the buffer but no name, so it is left out of the count.
      return i;
    }
  }
  return count;
}

void releaseAllJavaReferences(JNIEnv* env) {
  References& r = refs();
  std::lock_guard<std::mutex> lock(r.mutex);
  release(env, r.engine);
  release(env, r.observer);
  r.startCapture = nullptr;
  r.stopCapture = nullptr;
  // The camera capturer and the file decoder class outlive the engine: the video engine releases the
  // capturer when its capture stops, and the decoder class is process-wide.
  release(env, r.volumeBuffer);
  // A null address marks the targets as unset: from here the capacity is 0 and
  // fillVolumeIndication returns -1.
  r.volumeAddress = nullptr;
  r.volumeCapacity = 0;
  jobject names = r.volumeNames;
  release(env, names);
  r.volumeNames = nullptr;
}

}  // namespace Kiv::jni

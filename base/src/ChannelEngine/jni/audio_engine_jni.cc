// JNI natives of the audio-only Java API (com.kivaudio.sdk: AudioFactory, AudioEngine, AudioStream,
// AudioSource), bound by their exported names. Objects cross as 64-bit handles of the native
// pointers; Java observers are wrapped in bridges that call back on the engine's threads.
#include <android/log.h>
#include <jni.h>

#include <algorithm>
#include <cstring>

#include "audio/audio_engine.h"
#include "audio/audio_engine_platform.h"
#include "ChannelEngine/jni/java_text.h"
#include "ChannelEngine/jni/native_support.h"
#include "foundation/jni_env.h"
#include "foundation/log_core.h"
#include "foundation/settings.h"

// The macros paste the method name onto the exported prefix: nativeEngineStart becomes
// Java_com_kivaudio_sdk_AudioEngine_nativeEngineStart. The Java VM finds a native by exactly this
// symbol, and extern "C" keeps C++ from mangling it. A name must therefore match the Java
// declaration letter for letter, including spellings such as "Obsever"; changing one side alone
// makes the Java call fail with an UnsatisfiedLinkError.
#define KIV_AUDIO_FACTORY_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_kivaudio_sdk_AudioFactory_##name
#define KIV_AUDIO_ENGINE_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_kivaudio_sdk_AudioEngine_##name
#define KIV_AUDIO_STREAM_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_kivaudio_sdk_AudioStream_##name
#define KIV_AUDIO_SOURCE_NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_kivaudio_sdk_AudioSource_##name

namespace Kiv {
// The engine GetEngineInstance handed out and not yet deleted (audio_engine.cc).
bool isLiveAudioEngine(const AudioEngine* engine);
}  // namespace Kiv

namespace {

// Turns a Java handle back into the engine, or null for 0 and for a handle that is not the live
// engine. The pointer is only compared, not followed, before it is known to be live. The
// AudioEngine natives below that use their handle go through here and treat null as "do nothing"
// or return a failure value.
Kiv::AudioEngine* engineOf(jlong handle) {
  auto* engine = reinterpret_cast<Kiv::AudioEngine*>(static_cast<intptr_t>(handle));
  // Only the live engine is called: a stale handle after nativeEngineDelete is refused.
  return engine != nullptr && Kiv::isLiveAudioEngine(engine) ? engine : nullptr;
}

// Stream and source handles are plain casts with no check for life: 0 becomes null, which the
// natives test, but any other value is followed as it is. Java must therefore drop these handles
// once the object behind them is gone, for instance after nativeSourceDelete.
Kiv::AudioStream* streamOf(jlong handle) { return reinterpret_cast<Kiv::AudioStream*>(static_cast<intptr_t>(handle)); }
Kiv::AudioSource* sourceOf(jlong handle) { return reinterpret_cast<Kiv::AudioSource*>(static_cast<intptr_t>(handle)); }

// Going through intptr_t keeps the conversion valid on 32-bit and 64-bit builds alike. A null
// object gives 0, which the natives read back as "no object".
template <class T>
jlong handleOf(T* object) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(object));
}

using Kiv::jni::isTrue;

// A method of the observer's class, or null (the exception a missing method raises is cleared).
jmethodID observerMethod(JNIEnv* env, jobject observer, const char* name, const char* signature) {
  jclass cls = env->GetObjectClass(observer);
  jmethodID method = env->GetMethodID(cls, name, signature);
  // A missing method leaves NoSuchMethodError pending. It has to be cleared here because the
  // bridge constructors go straight on to the next lookup, which must not run with an exception
  // pending.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    method = nullptr;
  }
  // Only the local class reference goes; the method id stays valid while the class is loaded, and
  // the bridge's global reference to the observer keeps it loaded.
  env->DeleteLocalRef(cls);
  return method;
}

// Forwards engine events and volume levels to a Java observer. Each Java method is optional: a
// missing one leaves a null id, and its callback then does nothing or answers false. Every
// callback asks for the JNIEnv anew, because a JNIEnv belongs to one thread and the engine may
// call from a different one than the one that built the bridge.
class EventObserverImpl : public Kiv::EventObserver {
 public:
  // The `observer` argument is a local reference that ends with the native call, so a global one
  // is taken for later callbacks.
  EventObserverImpl(JNIEnv* env, jobject observer)
      : observer_(env->NewGlobalRef(observer)),
        enabled_(observerMethod(env, observer, "eventEnabled", "(J)Z")),
        on_event_(observerMethod(env, observer, "onEvent", "(IJ)V")),
        on_volume_(observerMethod(env, observer, "onVolume", "(IIJ)V")) {}

  ~EventObserverImpl() override {
    __android_log_print(ANDROID_LOG_DEBUG, kLogDomain, "~EventObserverImpl");
    if (JNIEnv* env = Kiv::getJniEnv()) env->DeleteGlobalRef(observer_);
  }

  bool eventEnabled(int64_t observerId) override {
    JNIEnv* env = Kiv::getJniEnv();
    if (!env || !enabled_) return false;
    bool result = env->CallBooleanMethod(observer_, enabled_, static_cast<jlong>(observerId)) == JNI_TRUE;
    // When Java threw, the returned boolean is undefined, so the answer becomes false whatever was
    // read. Clearing the exception also lets this thread make further JNI calls.
    if (Kiv::clearJniException(env, "eventEnabled")) return false;
    return result;
  }

  void onEvent(int event, int64_t observerId) override {
    JNIEnv* env = Kiv::getJniEnv();
    if (!env || !on_event_) return;
    env->CallVoidMethod(observer_, on_event_, event, static_cast<jlong>(observerId));
    // There is no Java caller above an engine thread to catch the exception, so it ends here and
    // does not disturb the next callback.
    Kiv::clearJniException(env, "onEvent");
  }

  void onVolume(int voice, int level, int64_t observerId) override {
    JNIEnv* env = Kiv::getJniEnv();
    if (!env || !on_volume_) return;
    env->CallVoidMethod(observer_, on_volume_, voice, level, static_cast<jlong>(observerId));
    Kiv::clearJniException(env, "onVolume");
  }

 private:
  jobject observer_;
  jmethodID enabled_;
  jmethodID on_event_;
  jmethodID on_volume_;
};

// The Java method names of the three data bridges.
struct DataMethods {
  // Signature "(J)Z": takes the observer id and tells whether data is wanted.
  const char* enabled;
  // Signature "(IJ)Z": takes the byte count and observer id, and returns true when Java changed
  // the buffer.
  const char* data;
};
constexpr DataMethods kSinkMethods = {"dataEnabled", "onData"};
constexpr DataMethods kRecordMethods = {"recordDataEnabled", "recordOnData"};
constexpr DataMethods kPlaybackMethods = {"playbackDataEnabled", "playbackOnData"};

// Hands PCM to a Java observer through the application's direct buffer. One class serves sink,
// record and playback, which differ only in the Java method names given by DataMethods. The buffer
// is reused for each frame, so its content is good only during the Java call.
class DataObserverImpl : public Kiv::DataObserver {
 public:
  // A null buffer is allowed: the bridge is still made and dataEnabled() still asks Java, but
  // onData() returns before calling it. A buffer that is not direct ends the same way, since JNI
  // reports a null address and capacity -1 for it.
  DataObserverImpl(JNIEnv* env, jobject observer, jobject buffer, const DataMethods& methods)
      : observer_(env->NewGlobalRef(observer)),
        buffer_ref_(buffer ? env->NewGlobalRef(buffer) : nullptr),
        buffer_(buffer ? static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer)) : nullptr),
        capacity_(buffer ? env->GetDirectBufferCapacity(buffer) : -1),
        enabled_(observerMethod(env, observer, methods.enabled, "(J)Z")),
        on_data_(observerMethod(env, observer, methods.data, "(IJ)Z")) {}

  ~DataObserverImpl() override {
    __android_log_print(ANDROID_LOG_DEBUG, kLogDomain, "~DataObserverImpl");
    if (JNIEnv* env = Kiv::getJniEnv()) {
      env->DeleteGlobalRef(observer_);
      if (buffer_ref_) env->DeleteGlobalRef(buffer_ref_);
    }
  }

  bool dataEnabled(int64_t observerId) override {
    JNIEnv* env = Kiv::getJniEnv();
    if (!env || !enabled_) return false;
    bool result = env->CallBooleanMethod(observer_, enabled_, static_cast<jlong>(observerId)) == JNI_TRUE;
    if (Kiv::clearJniException(env, "dataEnabled")) return false;
    return result;
  }

  bool onData(uint8_t* data, int length, int64_t observerId) override {
    JNIEnv* env = Kiv::getJniEnv();
    if (!env || !on_data_ || !buffer_ || capacity_ <= 0 || !data || length <= 0) return false;
    // The buffer's capacity bounds what the application sees (and may change) of a longer frame.
    const int n = static_cast<int>(std::min<int64_t>(length, capacity_));
    // With a capacity of 1920, a frame of 3840 bytes gives n = 1920: Java is told 1920, and the
    // copy back touches only those bytes, so the second half of the frame keeps the engine's data.
    std::memcpy(buffer_, data, static_cast<size_t>(n));
    bool changed = env->CallBooleanMethod(observer_, on_data_, n, static_cast<jlong>(observerId)) == JNI_TRUE;
    // Tested before the copy back, so a throwing observer cannot leave a half-written buffer in
    // the engine's frame.
    if (Kiv::clearJniException(env, "onData")) return false;
    if (changed) std::memcpy(data, buffer_, static_cast<size_t>(n));
    return false;
  }

 private:
  jobject observer_;
  jobject buffer_ref_;  // keeps the buffer's memory alive while the engine may write into it
  // Points into the Java buffer's own memory and is valid only while buffer_ref_ is held.
  uint8_t* buffer_;
  int64_t capacity_;
  jmethodID enabled_;
  jmethodID on_data_;
};

}  // namespace

// ---- AudioFactory ----

KIV_AUDIO_FACTORY_NATIVE(void, SetLogFile)(JNIEnv* env, jclass, jstring path, jint sizeKb) {
  Kiv::jni::JavaText text(env, path);
  Kiv::AudioFactory::SetLogFile(text.get(), sizeKb);
}

KIV_AUDIO_FACTORY_NATIVE(void, SetLogLevel)(JNIEnv*, jclass, jint level) { Kiv::AudioFactory::SetLogLevel(level); }

KIV_AUDIO_FACTORY_NATIVE(jstring, GetError)(JNIEnv* env, jclass) {
  return Kiv::jni::newJavaString(env, Kiv::AudioFactory::GetError());
}

KIV_AUDIO_FACTORY_NATIVE(jlong, nativeGetAudioInstance)(JNIEnv* env, jclass cls) {
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  if (!engine) return 0;
  // The class is handed over only once an engine exists; nativeEngineDelete takes it back by
  // passing null.
  Kiv::setAudioFactoryJavaClass(env, cls);
  return handleOf(engine);
}

KIV_AUDIO_FACTORY_NATIVE(void, setEffectChecked)(JNIEnv*, jclass, jboolean checked) {
  Kiv::setEffectChecked(isTrue(checked));
}
KIV_AUDIO_FACTORY_NATIVE(void, setDeviceSampleRate)(JNIEnv*, jclass, jint rate) { Kiv::setDeviceSampleRate(rate); }
KIV_AUDIO_FACTORY_NATIVE(void, setInputBufferSize)(JNIEnv*, jclass, jint size) { Kiv::setInputBufferSize(size); }
KIV_AUDIO_FACTORY_NATIVE(void, setOutputBufferSize)(JNIEnv*, jclass, jint size) { Kiv::setOutputBufferSize(size); }

// ---- AudioEngine ----

KIV_AUDIO_ENGINE_NATIVE(void, nativeSetAudioParams)(JNIEnv*, jobject, jlong handle, jint p0, jint p1, jint p2, jint p3,
                                                   jint p4, jint p5, jint p6, jint p7, jint p8, jint p9) {
  Kiv::AudioEngine* engine = engineOf(handle);
  if (!engine) return;
  // The defaults, by position. The three arrays run in parallel, so a new or moved element must
  // change in all of them and in the native's parameter list.
  int params[10] = {0, 3, 1, 3, 0, 0, 0, 48000, 1, 48000};
  const jint given[10] = {p0, p1, p2, p3, p4, p5, p6, p7, p8, p9};
  // The lowest valid value of each element; anything below keeps the default.
  constexpr int kMinimum[10] = {0, -1, 0, 0, -1, -1, 0, 1, 1, 1};
  // Each element is judged alone, so one bad value does not spoil the others. p7 = 0 is below its
  // minimum 1 and leaves 48000; p1 = -1 meets its minimum -1 and replaces the default 3. No upper
  // limit is checked here.
  for (int i = 0; i < 10; ++i)
    if (given[i] >= kMinimum[i]) params[i] = given[i];
  engine->setAudioParams(params);
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeSetEncodeType)(JNIEnv*, jobject, jlong, jint) {}
KIV_AUDIO_ENGINE_NATIVE(void, nativeSetAudioScene)(JNIEnv*, jobject, jlong, jint) {}

KIV_AUDIO_ENGINE_NATIVE(jlong, nativeGetOutputStream)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioEngine* engine = engineOf(handle);
  // The Java side gets 0 both for a refused engine handle and for an engine that returns no
  // stream. The stream belongs to the engine, so its handle must not be used after
  // nativeEngineDelete.
  return engine ? handleOf(engine->getOutputStream()) : 0;
}

KIV_AUDIO_ENGINE_NATIVE(jlong, nativeGetInputStream)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioEngine* engine = engineOf(handle);
  return engine ? handleOf(engine->getInputStream()) : 0;
}

KIV_AUDIO_ENGINE_NATIVE(jint, nativeDetectEcho)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioEngine* engine = engineOf(handle);
  return engine ? engine->detectEcho() : -1;
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeSetRecordEventObsever)(JNIEnv* env, jobject, jlong handle, jobject observer,
                                                          jint intervalMs, jlong observerId) {
  Kiv::AudioEngine* engine = engineOf(handle);
  if (!engine) return;
  log_info_printf("nativeSetRecordEventObsever interval=%d, observerId=%lld", intervalMs,
                  static_cast<long long>(observerId));
  // The first observer stays for the engine's life. The test comes before the bridge is made,
  // since a second bridge put in its place would leave the first with nobody to delete it.
  if (!observer || engine->getRecordEventObserver()) return;
  // The engine only borrows the bridge; nativeEngineDelete fetches it again and deletes it.
  engine->setRecordEventObsever(new EventObserverImpl(env, observer), intervalMs, observerId);
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeSetRecordDataObsever)(JNIEnv* env, jobject, jlong handle, jobject observer,
                                                         jobject buffer, jlong observerId, jint rate, jint channels,
                                                         jint bufSize) {
  Kiv::AudioEngine* engine = engineOf(handle);
  if (!engine) return;
  log_info_printf("nativeSetRecordDataObsever observerId=%lld", static_cast<long long>(observerId));
  if (!observer || engine->getRecordDataObserver()) return;
  // rate, channels and bufSize go to the engine unchecked. What protects the Java buffer is the
  // bound in DataObserverImpl::onData, which uses the buffer's real capacity and not bufSize.
  engine->setRecordDataObsever(new DataObserverImpl(env, observer, buffer, kRecordMethods), observerId, rate, channels,
                               bufSize);
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeSetPlaybackDataObsever)(JNIEnv* env, jobject, jlong handle, jobject observer,
                                                           jobject buffer, jlong observerId, jint rate, jint channels,
                                                           jint bufSize) {
  Kiv::AudioEngine* engine = engineOf(handle);
  if (!engine) return;
  log_info_printf("nativeSetPlaybackDataObsever observerId=%lld", static_cast<long long>(observerId));
  if (!observer || engine->getPlaybackDataObserver()) return;
  // Same ownership as the record observer: set once, then deleted by nativeEngineDelete after the
  // engine.
  engine->setPlaybackDataObsever(new DataObserverImpl(env, observer, buffer, kPlaybackMethods), observerId, rate,
                                 channels, bufSize);
}

KIV_AUDIO_ENGINE_NATIVE(jint, nativeEngineStart)(JNIEnv*, jobject, jlong handle, jint mode) {
  Kiv::AudioEngine* engine = engineOf(handle);
  // Only modes 0 and 1 reach the engine; another mode gives the same -1 as a refused handle.
  if (!engine || (mode != 0 && mode != 1)) return -1;
  return engine->engineStart(mode);
}

KIV_AUDIO_ENGINE_NATIVE(jboolean, nativeEngineIsStarted)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioEngine* engine = engineOf(handle);
  return engine && engine->engineIsStarted() ? JNI_TRUE : JNI_FALSE;
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeAdjustMicVolume)(JNIEnv*, jobject, jlong handle, jint volume) {
  if (Kiv::AudioEngine* engine = engineOf(handle)) engine->adjustMicVolume(volume);
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeAdjustPlayVolume)(JNIEnv*, jobject, jlong handle, jint volume) {
  if (Kiv::AudioEngine* engine = engineOf(handle)) engine->adjustPlayVolume(volume);
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeEnableHowlingSuppression)(JNIEnv*, jobject, jlong handle, jboolean enable) {
  if (Kiv::AudioEngine* engine = engineOf(handle)) engine->enableHowlingSuppression(isTrue(enable));
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeStartRecord)(JNIEnv* env, jobject, jlong handle, jstring path) {
  Kiv::AudioEngine* engine = engineOf(handle);
  if (!engine) return;
  Kiv::jni::JavaText text(env, path);
  // A null path starts no recording. The method returns void, so Java gets no sign of it.
  if (!text.null()) engine->startRecord(text.get());
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeStopRecord)(JNIEnv*, jobject, jlong handle) {
  if (Kiv::AudioEngine* engine = engineOf(handle)) engine->stopRecord();
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeEngineStop)(JNIEnv*, jobject, jlong handle) {
  if (Kiv::AudioEngine* engine = engineOf(handle)) engine->engineStop();
}

KIV_AUDIO_ENGINE_NATIVE(void, nativeEngineDelete)(JNIEnv* env, jobject, jlong handle) {
  Kiv::AudioEngine* engine = engineOf(handle);
  if (!engine) return;
  // The bridges are collected first, because the getters cannot be called once the engine is gone.
  // Slots that were never filled need no test later: deleting a null pointer does nothing. A
  // second call with the same handle stops at engineOf().
  Kiv::DataObserver* playback = engine->getPlaybackDataObserver();
  Kiv::DataObserver* record = engine->getRecordDataObserver();
  Kiv::DataObserver* sink = engine->getUplinkStream()->getAudioSink();
  Kiv::EventObserver* events = engine->getRecordEventObserver();
  // Deleting the engine stops every thread that could still call the bridges.
  delete engine;
  delete playback;
  delete record;
  delete sink;
  delete events;
  // Drops the class that nativeGetAudioInstance set, so it is not kept without an engine.
  Kiv::setAudioFactoryJavaClass(env, nullptr);
}

// ---- AudioStream ----

KIV_AUDIO_STREAM_NATIVE(jlong, nativeCreateRemoteSource)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioStream* stream = streamOf(handle);
  return stream ? handleOf(stream->createRemoteSource()) : 0;
}

KIV_AUDIO_STREAM_NATIVE(jlong, nativeCreateFileSource)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioStream* stream = streamOf(handle);
  return stream ? handleOf(stream->createFileSource()) : 0;
}

KIV_AUDIO_STREAM_NATIVE(void, nativeSetAudioSink)(JNIEnv* env, jobject, jlong handle, jobject observer, jobject buffer,
                                                 jlong observerId) {
  Kiv::AudioStream* stream = streamOf(handle);
  if (!stream) return;
  log_info_printf("nativeSetAudioSink observerId=%lld", static_cast<long long>(observerId));
  // As with the engine's observers, a stream keeps its first sink and a later call is ignored.
  if (!observer || stream->getAudioSink()) return;
  stream->setAudioSink(new DataObserverImpl(env, observer, buffer, kSinkMethods), observerId);
}

// ---- AudioSource ----

KIV_AUDIO_SOURCE_NATIVE(void, nativeSetEventObserver)(JNIEnv* env, jobject, jlong handle, jobject observer,
                                                     jint intervalMs, jlong observerId) {
  Kiv::AudioSource* source = sourceOf(handle);
  if (!source) return;
  log_info_printf("AudioSource %p nativeSetEventObserver interval=%d, observerId=%lld", static_cast<void*>(source),
                  intervalMs, static_cast<long long>(observerId));
  // A source also takes one observer only; it stays until nativeSourceDelete removes both.
  if (!observer || source->getEventObserver()) return;
  source->setEventObserver(new EventObserverImpl(env, observer), intervalMs, observerId);
}

KIV_AUDIO_SOURCE_NATIVE(void, nativeSetDecodeParam)(JNIEnv*, jobject, jlong handle, jint rate, jint channels) {
  if (Kiv::AudioSource* source = sourceOf(handle)) source->setDecodeParam(rate, channels);
}

KIV_AUDIO_SOURCE_NATIVE(void, nativeSetDecodeType)(JNIEnv*, jobject, jlong, jint) {}

KIV_AUDIO_SOURCE_NATIVE(jint, nativeSourceStart)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioSource* source = sourceOf(handle);
  return source ? source->sourceStart() : -1;
}

KIV_AUDIO_SOURCE_NATIVE(jboolean, nativeSourceIsStart)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioSource* source = sourceOf(handle);
  return source && source->sourceIsStarted() ? JNI_TRUE : JNI_FALSE;
}

KIV_AUDIO_SOURCE_NATIVE(void, nativePause)(JNIEnv*, jobject, jlong handle, jboolean paused) {
  if (Kiv::AudioSource* source = sourceOf(handle)) source->pause(isTrue(paused));
}

KIV_AUDIO_SOURCE_NATIVE(jint, nativeSourceWrite)(JNIEnv* env, jobject, jlong handle, jobject data, jint len) {
  Kiv::AudioSource* source = sourceOf(handle);
  if (!source || !data || len <= 0) return -1;
  const Kiv::jni::DirectBuffer buffer = Kiv::jni::directBuffer(env, data);
  // Never read past the buffer the application handed in.
  if (!buffer.data || buffer.capacity < len) return -1;
  return source->writeData(buffer.data, len);
}

KIV_AUDIO_SOURCE_NATIVE(void, nativeAdjustVolume)(JNIEnv*, jobject, jlong handle, jfloat volume) {
  // The cast drops the fraction, so 99.9 becomes 99 and 0.5 becomes 0.
  if (Kiv::AudioSource* source = sourceOf(handle)) source->adjustVolume(static_cast<int>(volume));
}

KIV_AUDIO_SOURCE_NATIVE(jint, nativeGetWritedSize)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioSource* source = sourceOf(handle);
  return source ? source->getWrittenSize() : -1;
}

KIV_AUDIO_SOURCE_NATIVE(jint, nativeSourceStop)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioSource* source = sourceOf(handle);
  return source ? source->sourceStop() : -1;
}

KIV_AUDIO_SOURCE_NATIVE(void, nativeSourceDelete)(JNIEnv*, jobject, jlong handle) {
  Kiv::AudioSource* source = sourceOf(handle);
  if (!source) return;
  // The observer is read before the source goes and deleted after it, so the source never holds a
  // pointer to a deleted bridge.
  Kiv::EventObserver* observer = source->getEventObserver();
  delete source;
  delete observer;
}

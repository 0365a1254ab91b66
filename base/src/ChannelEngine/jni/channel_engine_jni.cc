// JNI natives of com.kivaudio.sdk.channel.ChannelEngine, bound by their exported names: the process-wide
// natives and the room API's audio half. Every native that takes a handle checks its Java arguments first
// (null strings, arrays and buffers: -2), then the handle against the live engine (0, stale or unknown: -1),
// and only then calls the engine.
#include <jni.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "ChannelEngine/channel_engine.h"
#include "ChannelEngine/jni/bridges.h"
#include "ChannelEngine/jni/java_text.h"
#include "ChannelEngine/jni/jni_references.h"
#include "ChannelEngine/jni/native_support.h"
#include "foundation/foundation.h"

namespace Kiv {
// The connection layer's process-wide DNS settings; absent from builds without it.
void setDnsServer(const std::string& region, const std::string& servers) __attribute__((weak));
}  // namespace Kiv

using Kiv::ChannelEngine;
using Kiv::jni::engineFromHandle;
using Kiv::jni::isTrue;
using Kiv::jni::JavaText;
using Kiv::jni::kFailed;
using Kiv::jni::kInvalidArgument;

namespace {

constexpr const char* kFileDecoderClass = "com/kivaudio/sdk/channel/AndroidFileDecoder";

// The shared body of the three PCM observer setters.
jint setPcmObserver(JNIEnv* env, jobject thiz, jlong handle, Kiv::jni::AudioBridge which, jobject buffer,
                    jint observerId, jint sampleRate, jint channels, jint bufferSize,
                    int (ChannelEngine::*setter)(Kiv::DataObserver*, int64_t, int, int, int)) {
  Kiv::jni::DirectBuffer view = Kiv::jni::directBuffer(env, buffer);
  // bufferSize is the part of the buffer the engine may use, so it cannot exceed the capacity:
  // 3840 on a buffer of 1920 bytes gives -2. A size of 0 passes and is left to the engine to
  // judge.
  if (!view.valid() || bufferSize < 0 || bufferSize > view.capacity) return kInvalidArgument;
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  // Made only after the handle proved good, so a stale handle does not leave a bridge behind.
  // `thiz` is the object whose Java method the bridge will call.
  Kiv::AudioDataObserverImpl* bridge = Kiv::jni::audioDataBridge(env, which, thiz, buffer);
  if (bridge == nullptr) return kFailed;
  // The setter is a pointer to a member function, which lets the three natives share this body.
  // The brackets around the ->* part are needed because a call binds tighter than ->*.
  return (engine.get()->*setter)(bridge, observerId, sampleRate, channels, bufferSize);
}

}  // namespace

// ---- Process-wide natives ----

KIV_JNI_NATIVE(void, SetLogFile)(JNIEnv* env, jclass, jstring path, jint size_kb) {
  JavaText text(env, path);
  ChannelEngine::SetLogFile(text.get(), size_kb);
}

KIV_JNI_NATIVE(void, SetLogLevel)(JNIEnv*, jclass, jint level) {
  ChannelEngine::SetLogLevel(static_cast<Kiv::LogLevel>(level));
}

KIV_JNI_NATIVE(jstring, GetError)(JNIEnv* env, jclass) {
  return Kiv::jni::newJavaString(env, ChannelEngine::GetError());
}

KIV_JNI_NATIVE(jstring, GetKivVersion)(JNIEnv* env, jclass) {
  const char* version = ChannelEngine::GetKivVersion();
  // A missing version reaches Java as a null string.
  return version != nullptr ? Kiv::jni::newJavaString(env, version) : nullptr;
}

KIV_JNI_NATIVE(void, setEffectChecked)(JNIEnv*, jclass, jboolean checked) { Kiv::setEffectChecked(isTrue(checked)); }
KIV_JNI_NATIVE(void, setDeviceSampleRate)(JNIEnv*, jclass, jint rate) { Kiv::setDeviceSampleRate(rate); }
KIV_JNI_NATIVE(void, setInputBufferSize)(JNIEnv*, jclass, jint size) { Kiv::setInputBufferSize(size); }
KIV_JNI_NATIVE(void, setOutputBufferSize)(JNIEnv*, jclass, jint size) { Kiv::setOutputBufferSize(size); }
KIV_JNI_NATIVE(void, setLowLatencySupported)(JNIEnv*, jclass, jboolean supported) {
  Kiv::setLowLatencySupported(isTrue(supported));
}

KIV_JNI_NATIVE(void, nativeSetDnsServer)(JNIEnv* env, jclass, jstring region, jstring servers) {
  JavaText region_text(env, region);
  JavaText servers_text(env, servers);
  // Both texts are required. When both are null, the log names only the region. The native returns
  // void, so a refusal shows in the log alone.
  if (region_text.null() || servers_text.null()) {
    kiv_error_ext("nativeSetDnsServer with null %s", region_text.null() ? "region" : "servers");
    return;
  }
  // A weak function that no library defines has the address null. Without this test the call below
  // would jump to address 0 in such a build.
  if (Kiv::setDnsServer == nullptr) {
    kiv_warning_ext("nativeSetDnsServer ignored: no connection layer in this library");
    return;
  }
  Kiv::setDnsServer(region_text.str(), servers_text.str());
}

KIV_JNI_NATIVE(jlong, nativeGetChannelInstance)(JNIEnv* env, jobject thiz, jstring appKey) {
  // One step with nativeDestroy: a bridge that a concurrent destroy is about to delete never reaches a new
  // engine.
  std::lock_guard<std::recursive_mutex> lifecycle(Kiv::room_api_mutex());
  // The bridge comes before the engine because GetChannelInstance takes it as an argument. It has
  // no Java observer from this call; nativeSetObserver supplies one later.
  Kiv::ChannelObserverImpl* bridge = Kiv::jni::ensureChannelObserverBridge();
  JavaText key(env, appKey);
  ChannelEngine* engine = ChannelEngine::GetChannelInstance(key.get(), bridge);
  // Done only when there is an engine, so a failed call leaves the Java object kept so far in
  // place.
  if (engine != nullptr) Kiv::jni::replaceEngineJavaObject(env, thiz);
  return Kiv::jni::handleOf(engine);
}

KIV_JNI_NATIVE(void, nativeDestroy)(JNIEnv* env, jclass) {
  // The lock below cannot turn such a call away: a recursive mutex lets the thread that already
  // owns it pass. This check therefore has to come first, before anything is torn down.
  if (Kiv::channelEngineHeldByThisThread()) {
    // From a callback made inside one of the engine's calls: that call is still running on the engine.
    kiv_error_ext("nativeDestroy ignored: called from inside a call on the engine");
    return;
  }
  std::lock_guard<std::recursive_mutex> lifecycle(Kiv::room_api_mutex());
  // The order matters: the engine holds raw pointers to the bridges, so it must be gone before
  // they are deleted. The lock is held across all three steps, so nativeGetChannelInstance cannot
  // build a new engine in between.
  ChannelEngine::Destroy();
  // With the engine gone nothing reports to the bridges or reads the references any more.
  Kiv::jni::deleteAllBridges();
  Kiv::jni::releaseAllJavaReferences(env);
}

// ---- Audio configuration, observers and external audio ----

KIV_JNI_NATIVE(jint, nativeSetAudioConfig)(JNIEnv*, jobject, jlong handle, jint profile, jint audioMode) {
  kiv_info_ext("set config %d, %d", profile, audioMode);
  // Both values must lie in 0 to 3. Unlike a null argument, a value out of range gives -1, the
  // same result as a bad handle.
  if (profile < 0 || profile > 3 || audioMode < 0 || audioMode > 3) return kFailed;
  auto engine = engineFromHandle(handle);
  return engine != nullptr ? engine->setAudioConfig(profile, audioMode) : kFailed;
}

KIV_JNI_NATIVE(jint, nativeSetObserver)(JNIEnv* env, jobject, jlong handle, jobject observer) {
  if (observer == nullptr) return kInvalidArgument;
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  // Only looks the bridge up and does not make one: the engine reports to the bridge it was given
  // in nativeGetChannelInstance, so a new one made here would never be called.
  Kiv::ChannelObserverImpl* bridge = Kiv::jni::channelObserverBridge();
  if (bridge == nullptr) return kFailed;
  // The observer is set on the existing bridge, so the engine keeps its pointer and needs no
  // notice of the change.
  return bridge->setUp(env, observer);
}

KIV_JNI_NATIVE(jint, nativeSetRecordDataObserver)(JNIEnv* env, jobject thiz, jlong handle, jobject buffer,
                                                  jint observerId, jint sampleRate, jint channels, jint bufferSize) {
  // The bridge id selects the Java method (recordOnData here) and the member pointer selects the
  // engine's setter. The two must name the same stream, or frames would arrive at the wrong Java
  // method.
  return setPcmObserver(env, thiz, handle, Kiv::jni::kRecordBridge, buffer, observerId, sampleRate, channels,
                        bufferSize, &ChannelEngine::setRecordDataObserver);
}

KIV_JNI_NATIVE(jint, nativeSetPlaybackDataObserver)(JNIEnv* env, jobject thiz, jlong handle, jobject buffer,
                                                    jint observerId, jint sampleRate, jint channels, jint bufferSize) {
  return setPcmObserver(env, thiz, handle, Kiv::jni::kPlaybackBridge, buffer, observerId, sampleRate, channels,
                        bufferSize, &ChannelEngine::setPlaybackDataObserver);
}

KIV_JNI_NATIVE(jint, nativeSetEarMonitorDataObserver)(JNIEnv* env, jobject thiz, jlong handle, jobject buffer,
                                                      jint observerId, jint sampleRate, jint channels,
                                                      jint bufferSize) {
  return setPcmObserver(env, thiz, handle, Kiv::jni::kEarMonitorBridge, buffer, observerId, sampleRate, channels,
                        bufferSize, &ChannelEngine::setEarMonitorDataObserver);
}

KIV_JNI_NATIVE(jint, nativeSetExternalRecorder)(JNIEnv*, jobject, jlong handle, jboolean enable, jint sampleRate,
                                                jint channels) {
  auto engine = engineFromHandle(handle);
  return engine != nullptr ? engine->setExternalRecorder(isTrue(enable), sampleRate, channels) : kFailed;
}

KIV_JNI_NATIVE(jint, nativePushExternalRecordFrame)(JNIEnv* env, jobject, jlong handle, jobject data, jint length) {
  Kiv::jni::DirectBuffer view = Kiv::jni::directBuffer(env, data);
  // length may be smaller than the buffer, and then only its first part is used; a length beyond
  // the capacity is refused, so the engine cannot read past the end.
  if (!view.valid() || length < 0 || length > view.capacity) return kInvalidArgument;
  auto engine = engineFromHandle(handle);
  return engine != nullptr ? engine->pushExternalRecordFrame(view.data, length) : kFailed;
}

KIV_JNI_NATIVE(jint, nativeSetExternalPlayer)(JNIEnv* env, jobject thiz, jlong handle, jboolean enable, jobject buffer,
                                              jint observerId, jint sampleRate, jint channels, jint minFrameSize) {
  // Switching on needs a buffer and a bridge. Switching off works with neither, and the engine
  // then gets the bridge made earlier or null.
  const bool on = isTrue(enable);
  Kiv::jni::DirectBuffer view = Kiv::jni::directBuffer(env, buffer);
  // Switching external playback off needs no buffer; switching it on needs one that holds a frame.
  if (buffer != nullptr || on) {
    if (!view.valid()) return kInvalidArgument;
    const int64_t frame = std::max<int64_t>(int64_t{sampleRate} * channels / 50, minFrameSize);
    if (on && frame > view.capacity) return kInvalidArgument;
  }
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  // A given buffer may make the bridge; without one only a bridge from an earlier call is used.
  // Since a null buffer was already refused when switching on, the second branch runs only when
  // switching off.
  Kiv::AudioDataObserverImpl* bridge =
      buffer != nullptr ? Kiv::jni::audioDataBridge(env, Kiv::jni::kExternalPlaybackBridge, thiz, buffer)
                        : Kiv::jni::existingAudioDataBridge(Kiv::jni::kExternalPlaybackBridge);
  // Without a bridge there is no Java method to fetch the sound from. When switching off, null is
  // passed on.
  if (on && bridge == nullptr) return kFailed;
  return engine->setExternalPlayer(on, bridge, observerId, sampleRate, channels, minFrameSize);
}

KIV_JNI_NATIVE(jint, nativeSetVolumeDetection)(JNIEnv* env, jobject, jlong handle, jobject buffer, jint intervalMs,
                                               jobjectArray names) {
  // Without a buffer or a name array only the interval changes; the targets set before stay.
  const bool targets = buffer != nullptr && names != nullptr;
  // A buffer that is not direct is refused even when `names` is null and the buffer would not be
  // used, so the mistake shows at once and before the interval changes.
  if (buffer != nullptr && !Kiv::jni::directBuffer(env, buffer).valid()) return kInvalidArgument;
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  int result = engine->setVolumeDetection(intervalMs);
  // Set whatever the engine answered for the interval; `result` speaks of the interval only, and a
  // problem with the targets does not reach Java through it.
  if (targets) Kiv::jni::setVolumeIndicationTargets(env, buffer, names);
  return result;
}

// The forwarding macros cover natives that add nothing of their own: the first name is the Java
// native, the second the engine method. Natives that check strings or buffers, convert a user id
// or adjust a value are written out in full.
KIV_FORWARD_BOOL(nativeSetSpeakerOn, setSpeakerOn)

KIV_JNI_NATIVE(jint, nativeRouteAudioTo)(JNIEnv*, jobject, jlong handle, jint route) {
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  // Returns 0 once the engine was reached. It says nothing about whether the route was really
  // changed.
  engine->routeAudioTo(route);
  return 0;
}

// ---- Joining, roles, muting, volumes ----

KIV_JNI_NATIVE(jint, nativeJoin)(JNIEnv* env, jobject, jlong handle, jstring token, jstring room, jint uid,
                                 jstring userName) {
  JavaText token_text(env, token);
  JavaText room_text(env, room);
  JavaText name_text(env, userName);
  // Only the room is required. A null token is turned into an empty string for the engine, while
  // the user name is handed on as it came.
  if (room_text.null()) return kInvalidArgument;
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  // Java has no unsigned int, so user ids above 2147483647 arrive as negative numbers. The cast
  // restores them: -1 becomes 4294967295. The other natives that take a uid must cast in the same
  // way to mean the same user.
  int result = engine->join(token_text.null() ? "" : token_text.get(), room_text.get(), static_cast<uint32_t>(uid),
                            name_text.get());
  // AndroidFileDecoder::create() returns null while its Java class is unknown, so the class is
  // looked up here, whatever join() returned. Once it is kept, later joins skip the lookup; if it
  // is not found, nothing is stored and the next join tries again.
  if (!Kiv::jni::hasFileDecoderJavaClass()) {
    if (jclass decoder = Kiv::findClassAnyThread(env, kFileDecoderClass)) {
      Kiv::jni::keepFileDecoderJavaClass(env, decoder);
      // keepFileDecoderJavaClass has been given the class by now, so the local reference is no
      // longer needed.
      env->DeleteLocalRef(decoder);
    }
  }
  return result;
}

KIV_JNI_NATIVE(jint, nativeChangeRole)(JNIEnv*, jobject, jlong handle, jint role) {
  auto engine = engineFromHandle(handle);
  // Any role other than 0 counts as 1, so 2 or -1 reaches the engine as 1.
  return engine != nullptr ? engine->changeRole(role != 0 ? 1 : 0) : kFailed;
}

KIV_FORWARD_BOOL(nativeMuteLocalAudio, muteLocalAudio)

KIV_JNI_NATIVE(jint, nativeMuteRemoteAudio)(JNIEnv*, jobject, jlong handle, jint uid, jboolean mute) {
  auto engine = engineFromHandle(handle);
  // The uid is converted as in nativeJoin, so an id that is negative in Java still finds its user.
  return engine != nullptr ? engine->muteRemoteAudio(static_cast<uint32_t>(uid), isTrue(mute)) : kFailed;
}

KIV_FORWARD_BOOL(nativeMuteAllRemoteAudio, muteAllRemoteAudio)
KIV_FORWARD_BOOL(nativeSetDefaultMuteAllRemoteAudio, setDefaultMuteAllRemoteAudio)

KIV_JNI_NATIVE(jint, nativeAdjustUserPlaybackVolume)(JNIEnv*, jobject, jlong handle, jint uid, jint volume) {
  auto engine = engineFromHandle(handle);
  // The volume goes on as given; any limit on it is up to the engine.
  return engine != nullptr ? engine->adjustUserPlaybackVolume(static_cast<uint32_t>(uid), volume) : kFailed;
}

KIV_FORWARD_INT(nativeAdjustRecordingVolume, adjustRecordingVolume)
KIV_FORWARD_INT(nativeAdjustPlaybackVolume, adjustPlaybackVolume)

// ---- Recording, in-ear monitoring, leaving ----

KIV_JNI_NATIVE(jint, nativeStartRecord)(JNIEnv* env, jobject, jlong handle, jstring filePath) {
  JavaText path(env, filePath);
  // The path is tested before the handle, so a null path gives -2 even when the handle is stale as
  // well.
  if (path.null()) return kInvalidArgument;
  auto engine = engineFromHandle(handle);
  return engine != nullptr ? engine->startRecord(path.get()) : kFailed;
}

KIV_FORWARD_NONE(nativeStopRecord, stopRecord)
KIV_FORWARD_BOOL(nativeEnableInEarMonitoring, enableInEarMonitoring)
KIV_FORWARD_INT(nativeSetInEarMonitoringVolume, setInEarMonitoringVolume)
KIV_FORWARD_NONE(nativeLeave, leave)

// ---- Sound mixing and effects ----

KIV_JNI_NATIVE(jint, nativeStartSoundMixing)(JNIEnv* env, jobject, jlong handle, jstring filePath, jint loopCount,
                                             jboolean publish) {
  JavaText path(env, filePath);
  if (path.null()) return kInvalidArgument;
  auto engine = engineFromHandle(handle);
  // loopCount is not checked here and reaches the engine unchanged, as it does in
  // nativePlayEffect.
  return engine != nullptr ? engine->startSoundMixing(path.get(), loopCount, isTrue(publish)) : kFailed;
}

KIV_FORWARD_NONE(nativeStopSoundMixing, stopSoundMixing)
KIV_FORWARD_NONE(nativePauseSoundMixing, pauseSoundMixing)
KIV_FORWARD_NONE(nativeResumeSoundMixing, resumeSoundMixing)
KIV_FORWARD_INT(nativeSetSoundMixingPosition, setSoundMixingPosition)
KIV_FORWARD_NONE(nativeGetSoundMixingCurrentPosition, getSoundMixingCurrentPosition)
KIV_FORWARD_NONE(nativeGetSoundMixingDuration, getSoundMixingDuration)
KIV_FORWARD_INT(nativeSetSoundMixingPitch, setSoundMixingPitch)
KIV_FORWARD_INT(nativeAdjustSoundMixingVolume, adjustSoundMixingVolume)
KIV_FORWARD_INT(nativeAdjustSoundMixingPlayoutVolume, adjustSoundMixingPlayoutVolume)
KIV_FORWARD_INT(nativeAdjustSoundMixingPublishVolume, adjustSoundMixingPublishVolume)
KIV_FORWARD_NONE(nativeGetSoundMixingPlayoutVolume, getSoundMixingPlayoutVolume)
KIV_FORWARD_NONE(nativeGetSoundMixingPublishVolume, getSoundMixingPublishVolume)

KIV_JNI_NATIVE(jint, nativePlayEffect)(JNIEnv* env, jobject, jlong handle, jint effectId, jstring filePath,
                                       jint loopCount, jboolean publish) {
  JavaText path(env, filePath);
  if (path.null()) return kInvalidArgument;
  auto engine = engineFromHandle(handle);
  // effectId is chosen by the Java caller. The natives that stop, pause or resume one effect, or
  // set its volume, take the same kind of id.
  return engine != nullptr ? engine->playEffect(effectId, path.get(), loopCount, isTrue(publish)) : kFailed;
}

KIV_FORWARD_INT(nativeStopEffect, stopEffect)
KIV_FORWARD_INT(nativePauseEffect, pauseEffect)
KIV_FORWARD_INT(nativeResumeEffect, resumeEffect)
KIV_FORWARD_NONE(nativeStopAllEffects, stopAllEffects)
KIV_FORWARD_NONE(nativePauseAllEffects, pauseAllEffects)
KIV_FORWARD_NONE(nativeResumeAllEffects, resumeAllEffects)
KIV_FORWARD_NONE(nativeGetEffectsVolume, getEffectsVolume)
KIV_FORWARD_INT(nativeSetEffectsVolume, setEffectsVolume)

KIV_JNI_NATIVE(jint, nativeSetVolumeOfEffect)(JNIEnv*, jobject, jlong handle, jint effectId, jint volume) {
  auto engine = engineFromHandle(handle);
  // Concerns the one effect named by effectId, whereas nativeSetEffectsVolume takes a volume and
  // no id.
  return engine != nullptr ? engine->setVolumeOfEffect(effectId, volume) : kFailed;
}

// ---- Audio switches ----

KIV_FORWARD_NONE(nativeEnableAudio, enableAudio)
KIV_FORWARD_NONE(nativeDisableAudio, disableAudio)
KIV_FORWARD_BOOL(nativeEnableLocalAudio, enableLocalAudio)

KIV_JNI_NATIVE(jint, nativeSetCallVolume)(JNIEnv*, jobject, jlong handle, jint volume) {
  auto engine = engineFromHandle(handle);
  if (engine == nullptr) return kFailed;
  // As in nativeRouteAudioTo, 0 means only that the call was passed to a live engine; a volume the
  // engine did not apply would not show in the result.
  engine->setCallVolume(volume);
  return 0;
}

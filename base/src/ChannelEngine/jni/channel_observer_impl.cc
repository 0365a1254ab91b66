/*
 * Carries the engine's channel events to methods of a Java observer. setUp looks up the method ids
 * once and then publishes the observer; each event opens a Call, which checks that observer,
 * method and thread environment are there, converts the arguments and invokes the Java method.
 * Events with the same Java parameter list share a helper. An observer may implement just some of
 * the callbacks, and an event without a matching method is dropped silently. Ids are written
 * before the observer pointer is stored with release order, and a Call loads that pointer with
 * acquire order before it reads an id.
 */
#include "ChannelEngine/jni/channel_observer_impl.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "ChannelEngine/jni/java_text.h"
#include "ChannelEngine/jni/jni_references.h"
#include "foundation/jni_env.h"
#include "foundation/log_front.h"

namespace Kiv {
namespace {

// One Java method to look up. The name also labels the exception cleared after a call, so it
// serves lookup and logging alike.
struct JavaCallback {
  const char* name;
  // A JNI descriptor: "(JIZLjava/lang/String;)V" takes a long, an int, a boolean and a String and
  // returns nothing. The arguments given to invoke must follow it in order and type, because the
  // variadic JNI call does not compare them.
  const char* signature;
};

// In the order of ChannelObserverImpl::Callback.
constexpr JavaCallback kJavaCallbacks[ChannelObserverImpl::kCallbackCount] = {
    {"onJoinSuccess", "(Ljava/lang/String;JIZLjava/lang/String;)V"},
    {"onReJoinSuccess", "(Ljava/lang/String;JIZLjava/lang/String;)V"},
    {"onOtherJoin", "(JIZLjava/lang/String;)V"},
    {"onJoinFail", "(ILjava/lang/String;)V"},
    {"onConnectionBreak", "()V"},
    {"onConnectionLost", "()V"},
    {"onWarning", "(ILjava/lang/String;)V"},
    {"onError", "(ILjava/lang/String;)V"},
    {"onLeave", "()V"},
    {"onOtherLeave", "(JILjava/lang/String;)V"},
    {"onTalkingVolumeIndication", "(I)V"},
    {"onMuteStatusChanged", "(JZLjava/lang/String;)V"},
    {"onRoleStatusChanged", "(JILjava/lang/String;)V"},
    {"onNetworkStats", "(JIIIIIILjava/lang/String;)V"},
    {"onAudioRouteChanged", "(I)V"},
    {"onSoundStateChanged", "(I)V"},
    {"onEffectFinished", "(I)V"},
    {"onUserEnableVideo", "(JZLjava/lang/String;)V"},
    {"onUserEnableLocalVideo", "(JZLjava/lang/String;)V"},
    {"onUserMuteVideo", "(JZLjava/lang/String;)V"},
    {"onFirstLocalVideoFrame", "(IIILjava/lang/String;)V"},
    {"onFirstLocalVideoFramePublished", "(ILjava/lang/String;)V"},
    {"onFirstRemoteVideoDecoded", "(JIIILjava/lang/String;)V"},
    {"onFirstRemoteVideoFrame", "(JIIILjava/lang/String;)V"},
    {"onChannelRelayStateChanged", "(II)V"},
};

// Shared by all bridges in the process and taken only in setUp. Events do not take it; they rely
// on the atomic observer pointer.
std::mutex g_setup_mutex;

// For example, 4294967295 stays 4294967295 in the jlong, where a jint would show -1.
jlong javaUid(uint32_t uid) { return static_cast<jlong>(uid); }  // widened without sign
// Folds each non-zero role into 1, so a role of 2 reaches Java as 1.
jint javaRole(int role) { return role != 0 ? 1 : 0; }
jboolean javaBool(bool value) { return value ? JNI_TRUE : JNI_FALSE; }

// A failed GetMethodID leaves NoSuchMethodError pending, and further lookups are not allowed until
// it is cleared. The null id is the answer that callers store and test.
jmethodID optionalMethod(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  jmethodID id = env->GetMethodID(cls, name, signature);
  if (id == nullptr && env->ExceptionCheck()) env->ExceptionClear();  // the observer may lack it
  return id;
}

}  // namespace

// One callback's JNI scope: the thread's environment, a local frame for the strings it makes, and any
// exception the application's method threw cleared before returning to the engine.
class ChannelObserverImpl::Call {
 public:
  // Each early return leaves ready_ false, which tells the event method to stop and the destructor
  // to do nothing.
  Call(const ChannelObserverImpl& bridge, Callback which) : which_(which) {
    // The ids are read only once the observer is seen: setUp writes them before publishing it.
    observer_ = bridge.observer_.load(std::memory_order_acquire);
    if (observer_ == nullptr) return;
    method_ = bridge.methods_[which];
    if (method_ == nullptr) return;
    env_ = getJniEnv();
    if (env_ == nullptr) return;
    // The frame collects the local references of one event. Engine threads may stay attached for
    // long without returning to Java, so strings would otherwise pile up. On failure no frame
    // exists, so the exception is cleared and ready_ stays false, which prevents an unmatched pop.
    if (env_->PushLocalFrame(16) != 0) {
      clearJniException(env_, "PushLocalFrame");
      return;
    }
    ready_ = true;
  }
  ~Call() {
    if (!ready_) return;
    // Clearing comes before the pop, so a local reference made while handling the exception goes
    // with the frame too.
    clearJniException(env_, kJavaCallbacks[which_].name);
    env_->PopLocalFrame(nullptr);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool ready() const { return ready_; }
  JNIEnv* env() const { return env_; }
  // The string belongs to the frame pushed by the constructor, so callers need not delete it, but
  // must not keep it after the Call ends.
  jstring text(const char* value) const { return jni::newJavaString(env_, value); }

  // The arguments go through C varargs, which do not convert to the descriptor's types. Callers
  // therefore pass jint, jlong and jboolean explicitly; a 32-bit uid where the descriptor says J
  // would be read wrongly.
  template <typename... Args>
  void invoke(Args... args) const {
    env_->CallVoidMethod(observer_, method_, args...);
  }

 private:
  Callback which_;
  // Borrowed from the bridge, not a reference of its own, so the bridge must outlive the Call.
  jobject observer_ = nullptr;
  jmethodID method_ = nullptr;
  JNIEnv* env_ = nullptr;
  bool ready_ = false;
};

int ChannelObserverImpl::setUp(JNIEnv* env, jobject observer) {
  if (env == nullptr || observer == nullptr) return -2;
  // Held from the check to the store, so of two simultaneous calls one publishes and the other
  // finds an observer and returns 0 with its own object ignored.
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  // The first observer stays for the life of the bridge; a later one changes nothing.
  if (observer_.load(std::memory_order_acquire) != nullptr) return 0;
  jclass cls = env->GetObjectClass(observer);
  // The ids are gathered in a local array first, so a refused object leaves methods_ as it was.
  jmethodID methods[kCallbackCount];
  bool any = false;
  for (int i = 0; i < kCallbackCount; ++i) {
    methods[i] = optionalMethod(env, cls, kJavaCallbacks[i].name, kJavaCallbacks[i].signature);
    any = any || methods[i] != nullptr;
  }
  // One matching method out of the whole table is enough to be accepted. The two capture methods
  // below are not counted, so an object with only those is refused with -2.
  if (!any) {
    // Not an observer: taking it would leave the application without callbacks for good.
    env->DeleteLocalRef(cls);
    kiv_error_ext("nativeSetObserver refused: the object has none of the observer's callbacks");
    return -2;
  }
  // Missing methods are copied as null, which is what a Call tests for. This has to come before
  // the store of observer_, since a Call on another thread may read the ids as soon as it sees the
  // pointer.
  std::copy(methods, methods + kCallbackCount, methods_.begin());
  // Also optional: a null id is passed on when the object has no such method.
  jmethodID start_capture =
      optionalMethod(env, cls, "startCapture", "(Lcom/kivaudio/sdk/video/CapturerObserver;ZIII)V");
  jmethodID stop_capture = optionalMethod(env, cls, "stopCapture", "()V");
  env->DeleteLocalRef(cls);
  jni::setObserverJavaObject(env, observer, start_capture, stop_capture);
  // The parameter is a local reference of the calling native, so a global one is kept for later
  // events. The release order makes the ids visible to a thread that loads this pointer with
  // acquire.
  observer_.store(env->NewGlobalRef(observer), std::memory_order_release);
  return 0;
}

ChannelObserverImpl::~ChannelObserverImpl() {
  // The pointer is taken out before its reference is deleted. It is null when setUp never accepted
  // an observer, and then there is nothing to release.
  jobject observer = observer_.exchange(nullptr);
  if (observer == nullptr) return;
  if (JNIEnv* env = getJniEnv()) env->DeleteGlobalRef(observer);
}

// Serves both join callbacks, whose descriptors are equal. Changing one of them in the table means
// giving it its own method.
void ChannelObserverImpl::joinSuccess(Callback which, const char* room, uint32_t uid, int role, bool muted,
                                      const char* userName) {
  // The Call lives until the end of the function, so its destructor runs after the Java method
  // returns, clearing what it threw and freeing both strings.
  Call call(*this, which);
  if (!call.ready()) return;
  call.invoke(call.text(room), javaUid(uid), javaRole(role), javaBool(muted), call.text(userName));
}

// Behind onJoinFail, onWarning and onError, which all take an int and then a String.
void ChannelObserverImpl::codeAndMessage(Callback which, int code, const char* message) {
  Call call(*this, which);
  if (!call.ready()) return;
  call.invoke(static_cast<jint>(code), call.text(message));
}

void ChannelObserverImpl::noArguments(Callback which) {
  Call call(*this, which);
  if (!call.ready()) return;
  call.invoke();
}

void ChannelObserverImpl::oneInt(Callback which, int value) {
  Call call(*this, which);
  if (!call.ready()) return;
  call.invoke(static_cast<jint>(value));
}

// Used by the mute status event and the three user video events; which selects both the method id
// and the name used in the log.
void ChannelObserverImpl::uidFlagName(Callback which, uint32_t uid, bool flag, const char* userName) {
  Call call(*this, which);
  if (!call.ready()) return;
  call.invoke(javaUid(uid), javaBool(flag), call.text(userName));
}

// The two remote frame events share this order: uid, width, height, elapsed time, name. Three
// neighbouring ints have the same type, so a swap among them would go unnoticed by the compiler
// and by JNI.
void ChannelObserverImpl::remoteFrame(Callback which, uint32_t uid, int width, int height, int elapsedMs,
                                      const char* userName) {
  Call call(*this, which);
  if (!call.ready()) return;
  call.invoke(javaUid(uid), static_cast<jint>(width), static_cast<jint>(height), static_cast<jint>(elapsedMs),
              call.text(userName));
}

void ChannelObserverImpl::onJoinSuccess(const char* room, uint32_t uid, int role, bool muted, const char* userName) {
  joinSuccess(kOnJoinSuccess, room, uid, role, muted, userName);
}

void ChannelObserverImpl::onReJoinSuccess(const char* room, uint32_t uid, int role, bool muted, const char* userName) {
  joinSuccess(kOnReJoinSuccess, room, uid, role, muted, userName);
}

void ChannelObserverImpl::onOtherJoin(uint32_t uid, int role, bool muted, const char* userName) {
  Call call(*this, kOnOtherJoin);
  if (!call.ready()) return;
  call.invoke(javaUid(uid), javaRole(role), javaBool(muted), call.text(userName));
}

void ChannelObserverImpl::onJoinFail(int code, const char* message) { codeAndMessage(kOnJoinFail, code, message); }
void ChannelObserverImpl::onConnectionBreak() { noArguments(kOnConnectionBreak); }
void ChannelObserverImpl::onConnectionLost() { noArguments(kOnConnectionLost); }
void ChannelObserverImpl::onWarning(int code, const char* message) { codeAndMessage(kOnWarning, code, message); }
void ChannelObserverImpl::onError(int code, const char* message) { codeAndMessage(kOnError, code, message); }
void ChannelObserverImpl::onLeave() { noArguments(kOnLeave); }

void ChannelObserverImpl::onOtherLeave(uint32_t uid, int role, const char* userName) {
  Call call(*this, kOnOtherLeave);
  if (!call.ready()) return;
  // The role goes out unchanged here, without javaRole: a 2 arrives as 2, while onOtherJoin would
  // send 1.
  call.invoke(javaUid(uid), static_cast<jint>(role), call.text(userName));
}

void ChannelObserverImpl::onTalkingVolumeIndication(const AudioVolumeInfo* volumes, int count) {
  Call call(*this, kOnTalkingVolumeIndication);
  // Null data or a negative count is dropped without a callback. A count of 0 continues with no
  // names and can still reach Java.
  if (!call.ready() || volumes == nullptr || count < 0) return;
  JNIEnv* env = call.env();
  // The names are made before the targets' lock is taken: making a string runs Java code.
  int room = std::min(count, jni::volumeIndicationCapacity(env));
  // The frame guarantees 16 local references, and there may be more names than that. With 20
  // entries and a capacity of 30, room is 20 and space for 20 is requested; with a capacity of 5,
  // only the first 5 entries get names.
  if (room > 0 && env->EnsureLocalCapacity(room) != 0) {
    clearJniException(env, "EnsureLocalCapacity");
    return;
  }
  std::vector<jstring> names;
  names.reserve(static_cast<size_t>(room));
  for (int i = 0; i < room; ++i) names.push_back(call.text(volumes[i].userName));
  // names[i] belongs to volumes[i], so both must keep the same order. The details go into the
  // registered Java targets, and the callback carries only the number written.
  int written = jni::fillVolumeIndication(env, volumes, names);
  // Done before the result is tested, so the names are released when there are no targets as well.
  for (jstring name : names) env->DeleteLocalRef(name);
  if (written < 0) return;  // no targets registered
  call.invoke(static_cast<jint>(written));
}

void ChannelObserverImpl::onMuteStatusChanged(uint32_t uid, bool muted, const char* userName) {
  uidFlagName(kOnMuteStatusChanged, uid, muted, userName);
}

void ChannelObserverImpl::onRoleStatusChanged(uint32_t uid, int role, const char* userName) {
  Call call(*this, kOnRoleStatusChanged);
  if (!call.ready()) return;
  // Unlike onOtherLeave, this event folds the role to 0 or 1.
  call.invoke(javaUid(uid), javaRole(role), call.text(userName));
}

void ChannelObserverImpl::onNetworkStats(uint32_t uid, int txQuality, int rxQuality, const NetworkStats* stats,
                                         const char* userName) {
  Call call(*this, kOnNetworkStats);
  if (!call.ready()) return;
  // Stands in when stats is null, so Java still receives the two quality values along with the
  // defaults of an empty record, instead of losing the event.
  const NetworkStats none{};
  const NetworkStats& s = stats != nullptr ? *stats : none;
  // The six ints after the uid are told apart only by position: both qualities, then up loss, down
  // loss, rtt and jitter.
  call.invoke(javaUid(uid), static_cast<jint>(txQuality), static_cast<jint>(rxQuality), static_cast<jint>(s.upLoss),
              static_cast<jint>(s.downLoss), static_cast<jint>(s.rtt), static_cast<jint>(s.jitter),
              call.text(userName));
}

void ChannelObserverImpl::onAudioRouteChanged(int route) { oneInt(kOnAudioRouteChanged, route); }
void ChannelObserverImpl::onSoundStateChanged(int state) { oneInt(kOnSoundStateChanged, state); }
void ChannelObserverImpl::onEffectFinished(int effectId) { oneInt(kOnEffectFinished, effectId); }

void ChannelObserverImpl::onUserEnableVideo(uint32_t uid, bool enabled, const char* userName) {
  uidFlagName(kOnUserEnableVideo, uid, enabled, userName);
}

void ChannelObserverImpl::onUserEnableLocalVideo(uint32_t uid, bool enabled, const char* userName) {
  uidFlagName(kOnUserEnableLocalVideo, uid, enabled, userName);
}

void ChannelObserverImpl::onUserMuteVideo(uint32_t uid, bool muted, const char* userName) {
  uidFlagName(kOnUserMuteVideo, uid, muted, userName);
}

void ChannelObserverImpl::onFirstLocalVideoFrame(int width, int height, int elapsedMs, const char* userName) {
  Call call(*this, kOnFirstLocalVideoFrame);
  if (!call.ready()) return;
  // There is no uid in this descriptor, so remoteFrame cannot serve this event.
  call.invoke(static_cast<jint>(width), static_cast<jint>(height), static_cast<jint>(elapsedMs), call.text(userName));
}

void ChannelObserverImpl::onFirstLocalVideoFramePublished(int elapsedMs, const char* userName) {
  Call call(*this, kOnFirstLocalVideoFramePublished);
  if (!call.ready()) return;
  call.invoke(static_cast<jint>(elapsedMs), call.text(userName));
}

void ChannelObserverImpl::onFirstRemoteVideoDecoded(uint32_t uid, int width, int height, int elapsedMs,
                                                    const char* userName) {
  remoteFrame(kOnFirstRemoteVideoDecoded, uid, width, height, elapsedMs, userName);
}

void ChannelObserverImpl::onFirstRemoteVideoFrame(uint32_t uid, int width, int height, int elapsedMs,
                                                  const char* userName) {
  remoteFrame(kOnFirstRemoteVideoFrame, uid, width, height, elapsedMs, userName);
}

void ChannelObserverImpl::onChannelRelayStateChanged(int state, int code) {
  Call call(*this, kOnChannelRelayStateChanged);
  if (!call.ready()) return;
  // Both values are passed as plain ints with no mapping, and no string is made.
  call.invoke(static_cast<jint>(state), static_cast<jint>(code));
}

}  // namespace Kiv

/*
 * Chooses capture and playback types from the engine settings and applies the matching Android
 * state through short-lived AndroidAudioManager objects, which look the service up over JNI when
 * they are built. The recorder side may rewrite the preset it is handed and may set the mode; the
 * playback side returns a stream type and also switches SCO and speakerphone. Both may set the
 * same AudioManager mode, so the later call wins.
 */
#include "audio/devices/audio_routing.h"

#include <android/log.h>

#include <cstdarg>

#include "audio/filter_factory.h"
#include "foundation/jni_env.h"

namespace {

// Record types 1..4: OpenSL ES recording preset and Java capture source.
struct RecordTypeRow {
  int preset;
  int source;
};
constexpr RecordTypeRow kVoiceCommunication = {4, 7};
// Indexed by type minus one, so row order matters: type 3 gives 5 for OpenSL ES and 9 for Java
// capture. The first row is named because it also serves types outside 1 to 4.
constexpr RecordTypeRow kRecordTypes[] = {
    kVoiceCommunication,  // 1
    {3, 6},               // 2 voice recognition
    {5, 9},               // 3 unprocessed
    {1, 1},               // 4 generic / microphone
};

bool is_record_type(int type) { return type >= 1 && type <= 4; }

void log_android_error(const char* text) { __android_log_write(ANDROID_LOG_ERROR, kLogDomain, text); }

// The Application of the process, or null (logged) when the platform offers none.
jobject current_application(JNIEnv* env) {
  jclass activity_thread = Kiv::findClassAnyThread(env, "android/app/ActivityThread");
  if (!activity_thread) {
    log_android_error("Cannot find class: android.app.ActivityThread");
    return nullptr;
  }
  jmethodID current =
      env->GetStaticMethodID(activity_thread, "currentApplication", "()Landroid/app/Application;");
  if (!current) {
    // A failed method lookup leaves a Java exception pending, and it has to go before further JNI
    // work.
    Kiv::clearJniException(env, "ActivityThread.currentApplication");
    log_android_error("Cannot find method: currentApplication() in ActivityThread.");
    env->DeleteLocalRef(activity_thread);
    return nullptr;
  }
  jobject application = env->CallStaticObjectMethod(activity_thread, current);
  if (Kiv::clearJniException(env, "ActivityThread.currentApplication")) application = nullptr;
  env->DeleteLocalRef(activity_thread);
  return application;
}

// Returns a local reference the caller must delete, or null when a step fails.
jobject audio_service(JNIEnv* env, jobject context) {
  jclass context_class = Kiv::findClassAnyThread(env, "android/content/Context");
  if (!context_class) return nullptr;
  jobject manager = nullptr;
  jfieldID name_field = env->GetStaticFieldID(context_class, "AUDIO_SERVICE", "Ljava/lang/String;");
  jobject name = name_field ? env->GetStaticObjectField(context_class, name_field) : nullptr;
  // Clearing comes first in the condition so that it runs in either case; NewStringUTF must not be
  // called with an exception pending.
  if (Kiv::clearJniException(env, "Context.AUDIO_SERVICE") || !name) name = env->NewStringUTF("audio");
  jmethodID get_service =
      env->GetMethodID(context_class, "getSystemService", "(Ljava/lang/String;)Ljava/lang/Object;");
  if (get_service && name) manager = env->CallObjectMethod(context, get_service, name);
  // Also clears the exception left when getSystemService itself was not found and the call was
  // skipped.
  if (Kiv::clearJniException(env, "Context.getSystemService")) manager = nullptr;
  if (name) env->DeleteLocalRef(name);
  env->DeleteLocalRef(context_class);
  return manager;
}

}  // namespace

void devices_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(kLogDomain, LOG_LEVEL_DEBUG, format, args);
  va_end(args);
}

// With -1, audio mode 3 becomes type 4 and other modes type 1: for mode 3 the result is 1 either
// way, for mode 0 it is 4 with OpenSL ES and 7 without.
int getRecordType(int record_type, int audio_mode, bool opensles) {
  int type = record_type == -1 ? (audio_mode == 3 ? 4 : 1) : record_type;
  const RecordTypeRow& row = is_record_type(type) ? kRecordTypes[type - 1] : kVoiceCommunication;
  int ret = opensles ? row.preset : row.source;
  devices_log("getRecordType record_type=%d, audio_mode=%d, ret=%d", record_type, audio_mode, ret);
  return ret;
}

void setRecorderAudioMode(EngineSettings* s, bool opensles, int* preset) {
  if (!s || !preset) return;
  if (!(s->audio_mode < 3 || s->record_type == 1)) return;
  const int route = s->audio_route;
  // The override needs a configured type of 1 to 4; with -1 the caller's preset stays as it was.
  if (s->headset_need_restart != 0) {
    if (route == kRouteWiredHeadset && is_record_type(s->headset_record_type))
      *preset = getRecordType(s->headset_record_type, s->audio_mode, opensles);
    else if (route == kRouteBluetooth && is_record_type(s->bluetooth_record_type))
      *preset = getRecordType(s->bluetooth_record_type, s->audio_mode, opensles);
  }
  // On the earpiece and wired headset the mode is left alone, as it is on Bluetooth outside audio
  // mode 0.
  if (route == kRouteLoudspeaker || (route == kRouteBluetooth && s->audio_mode == 0)) {
    AndroidAudioManager manager;
    manager.setMode(kModeInCommunication);
  }
  devices_log("setRecorderAudioMode type=%d, audio_route=%d, opensles=%d, stream_type=%d",
              s->record_type, route, opensles ? 1 : 0, *preset);
}

int setPlaybackAudioMode(EngineSettings* s, int route) {
  if (!s) return kStreamMusic;
  const bool talk = s->engine_mode == 1;
  const bool communication = s->audio_mode == 0 || s->audio_mode == 2;
  // SCO is asked for when forced, or allowed (non-zero) in the voice-call audio mode.
  const bool sco_allowed =
      s->bluetooth_force_use_sco == 1 || (s->bluetooth_force_use_sco != 0 && s->audio_mode == 0);

  // Stands for the loudspeaker, earpiece and unknown routes; the headset and Bluetooth branches
  // replace it. In audio mode 0 it is voice call even when engine_mode is not 1, while a wired
  // headset would then give music.
  int stream = (s->audio_mode == 0 || (s->audio_mode == 2 && talk)) ? kStreamVoiceCall : kStreamMusic;
  if (route == kRouteWiredHeadset) {
    if (talk && s->headset_playback_type != -1)
      stream = s->headset_playback_type;
    else
      stream = (talk && communication) ? kStreamVoiceCall : kStreamMusic;
  } else if (route == kRouteBluetooth) {
    if (sco_allowed) {
      if (talk)
        stream = s->bluetooth_playback_type_sco == -1 ? kStreamVoiceCall : s->bluetooth_playback_type_sco;
      else
        stream = s->bluetooth_playback_type_a2dp == -1 ? kStreamMusic : s->bluetooth_playback_type_a2dp;
    } else {
      stream = kStreamMusic;
    }
  }

  AndroidAudioManager manager;
  // Returns early because the common path below stops SCO and would undo this.
  if (route == kRouteBluetooth && talk && sco_allowed) {
    manager.setMode(kModeInCommunication);
    manager.startBluetoothSco();
    manager.setBluetoothScoOn(true);
    manager.setSpeakerphoneOn(false);
    return stream;
  }
  // A configured stream other than these two leaves the mode unchanged.
  if (stream == kStreamMusic)
    manager.setMode(kModeNormal);
  else if (stream == kStreamVoiceCall)
    manager.setMode(kModeInCommunication);
  if (route >= kRouteLoudspeaker && route <= kRouteBluetooth) {
    manager.stopBluetoothSco();
    manager.setBluetoothScoOn(false);
    manager.setSpeakerphoneOn(route == kRouteLoudspeaker);
  }
  return stream;
}

// The environment and local references belong to the constructing thread, so the object must be
// used and destroyed there.
AndroidAudioManager::AndroidAudioManager() {
  env_ = Kiv::getJniEnv();
  if (!env_) return;
  jobject application = current_application(env_);
  // Without an Application there is no service to ask; the calls below then do nothing.
  if (!application) return;
  manager_ = audio_service(env_, application);
  env_->DeleteLocalRef(application);
  if (manager_) class_ = env_->GetObjectClass(manager_);
  // Keeps class_ and manager_ both set or both null, so the call helpers need to test only
  // manager_.
  if (!class_ && manager_) {
    env_->DeleteLocalRef(manager_);
    manager_ = nullptr;
  }
}

AndroidAudioManager::~AndroidAudioManager() {
  if (!env_) return;
  if (class_) env_->DeleteLocalRef(class_);
  if (manager_) env_->DeleteLocalRef(manager_);
}

// The VM reads the variadic arguments by the signature text, which the compiler cannot check, so
// callers cast each one to its JNI type. A Java exception is cleared and not reported to the
// caller.
void AndroidAudioManager::callVoid(const char* name, const char* signature, ...) {
  if (!manager_) return;
  jmethodID method = env_->GetMethodID(class_, name, signature);
  if (!method) {
    Kiv::clearJniException(env_, name);
    return;
  }
  va_list args;
  va_start(args, signature);
  env_->CallVoidMethodV(manager_, method, args);
  va_end(args);
  Kiv::clearJniException(env_, name);
}

int AndroidAudioManager::callInt(const char* name, const char* signature, ...) {
  if (!manager_) return -1;
  jmethodID method = env_->GetMethodID(class_, name, signature);
  if (!method) {
    Kiv::clearJniException(env_, name);
    return -1;
  }
  va_list args;
  va_start(args, signature);
  jint result = env_->CallIntMethodV(manager_, method, args);
  va_end(args);
  // The result means nothing after an exception, so -1 replaces it.
  return Kiv::clearJniException(env_, name) ? -1 : result;
}

void AndroidAudioManager::setMode(int mode) { callVoid("setMode", "(I)V", static_cast<jint>(mode)); }
void AndroidAudioManager::startBluetoothSco() { callVoid("startBluetoothSco", "()V"); }
void AndroidAudioManager::stopBluetoothSco() { callVoid("stopBluetoothSco", "()V"); }
void AndroidAudioManager::setBluetoothScoOn(bool on) {
  callVoid("setBluetoothScoOn", "(Z)V", static_cast<jboolean>(on ? JNI_TRUE : JNI_FALSE));
}
void AndroidAudioManager::setSpeakerphoneOn(bool on) {
  callVoid("setSpeakerphoneOn", "(Z)V", static_cast<jboolean>(on ? JNI_TRUE : JNI_FALSE));
}
int AndroidAudioManager::getStreamMaxVolume(int stream) {
  return callInt("getStreamMaxVolume", "(I)I", static_cast<jint>(stream));
}
int AndroidAudioManager::getStreamVolume(int stream) {
  return callInt("getStreamVolume", "(I)I", static_cast<jint>(stream));
}
void AndroidAudioManager::setStreamVolume(int stream, int index, int flags) {
  callVoid("setStreamVolume", "(III)V", static_cast<jint>(stream), static_cast<jint>(index),
           static_cast<jint>(flags));
}

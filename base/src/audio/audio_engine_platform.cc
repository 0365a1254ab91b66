// The engine's answers to what the sound devices ask of the platform: this phone's device-table
// row, the routing decisions, the platform effects and the application's Java buffer-size and
// route queries.
#include "audio/audio_engine_platform.h"

#include <mutex>

#include "audio/devices/audio_routing.h"
#include "audio/devices/device_table.h"
#include "audio/devices/java_sound_device.h"
#include "audio/devices/media_library_device.h"
#include "audio/devices/opensles_device.h"
#include "audio/devices/platform_effects.h"
#include "audio/filter_factory.h"
#include "foundation/jni_env.h"

namespace Kiv {
namespace jni {
// The room API binding's Java ChannelEngine object; weak so the audio engine links without it.
jobject newEngineJavaObjectRef(JNIEnv* env) __attribute__((weak));
}  // namespace jni

namespace {

// Guards g_audio_factory_class. The setter may delete the global reference while another thread is
// about to use it, so readers take their own local reference while holding this lock.
std::mutex g_class_mutex;
jclass g_audio_factory_class = nullptr;  // global reference

void opensles_row(FilterFactory* factory, uint32_t* flags, int* delay_ms) {
  device_table_current_row(factory, flags, delay_ms);
}

// Resolves the current row to plain values first, because this hook also reports the row's sample
// rate, which the three-argument device_table_current_row does not hand back.
void media_library_row(FilterFactory* factory, uint32_t* flags, int* delay_ms, int* rate) {
  DeviceRowValues values = device_table_values(device_table_current(factory_get_device_table(factory)));
  *flags = values.flags;
  *delay_ms = values.echo_delay_ms;
  *rate = values.sample_rate;
}

// The class asked for buffer sizes: the room API's ChannelEngine, else the audio API's AudioFactory.
// A new local reference, or null.
jclass registeredJavaClass(JNIEnv* env) {
  // A weak function that nothing defines has a null address, so it has to be tested before the
  // call; calling it unresolved would jump to address zero.
  if (jni::newEngineJavaObjectRef) {
    jobject engine = jni::newEngineJavaObjectRef(env);
    if (engine) {
      jclass cls = env->GetObjectClass(engine);
      env->DeleteLocalRef(engine);
      // Without an engine object or its class, control falls through to the AudioFactory class
      // below.
      if (cls) return cls;
    }
  }
  std::lock_guard<std::mutex> lock(g_class_mutex);
  // The local reference is made under the lock, so the class stays usable for the caller even if
  // setAudioFactoryJavaClass drops the global one right afterwards. The caller deletes it.
  return g_audio_factory_class ? static_cast<jclass>(env->NewLocalRef(g_audio_factory_class)) : nullptr;
}

// Calls a static Java method taking two ints and returning an int. Having no JNI environment, no
// class or no such method gives -1, as does an exception thrown by the method, so callers have one
// failure value to test.
int javaFrameSize(const char* method_name, int rate, int channels) {
  JNIEnv* env = getJniEnv();
  if (!env) return -1;
  jclass cls = registeredJavaClass(env);
  if (!cls) return -1;
  int result = -1;
  jmethodID method = env->GetStaticMethodID(cls, method_name, "(II)I");
  // The exception check comes first in the condition so that it runs even when the method is null:
  // a failed lookup leaves a Java exception pending, and most JNI calls are not allowed until it
  // is cleared.
  if (clearJniException(env, method_name) || !method) {
    result = -1;
  } else {
    result = env->CallStaticIntMethod(cls, method, rate, channels);
    if (clearJniException(env, method_name)) result = -1;
  }
  // Native threads that stay attached do not return to Java, so local references are not released
  // for them automatically and would pile up with every query.
  env->DeleteLocalRef(cls);
  return result;
}

int min_input_frame_size(int rate, int channels) { return javaFrameSize("getMinInputFrameSize", rate, channels); }
int min_output_frame_size(int rate, int channels) { return javaFrameSize("getMinOutputFrameSize", rate, channels); }

// These tables are filled by position. Some neighbours share a signature, such as the input and
// output frame-size functions, so swapping them would still compile.
const OpenSlPlatform kOpenSlPlatform = {opensles_row,         getRecordType,        setRecorderAudioMode,
                                        setPlaybackAudioMode, min_input_frame_size, min_output_frame_size};

const JavaSoundPlatform kJavaSoundPlatform = {device_table_current_rate,       getRecordType,
                                              setRecorderAudioMode,            setPlaybackAudioMode,
                                              enable_platform_echo_canceller, enable_platform_noise_suppressor,
                                              disable_platform_gain_control,  release_platform_effects};

const MediaLibraryPlatform kMediaLibraryPlatform = {media_library_row, enable_platform_echo_canceller,
                                                    release_platform_effects};

// Gets the Application through the static ActivityThread.currentApplication(), so no Context has
// to be passed in. Returns a local reference the caller must delete, or null when the lookup or
// call fails or no application exists yet.
jobject currentApplicationObject(JNIEnv* env) {
  jclass cls = findClassAnyThread(env, "android/app/ActivityThread");
  if (!cls) return nullptr;
  jmethodID method = env->GetStaticMethodID(cls, "currentApplication", "()Landroid/app/Application;");
  jobject application = nullptr;
  if (!clearJniException(env, "ActivityThread.currentApplication") && method) {
    application = env->CallStaticObjectMethod(cls, method);
    if (clearJniException(env, "ActivityThread.currentApplication()")) application = nullptr;
  }
  env->DeleteLocalRef(cls);
  return application;
}

}  // namespace

// The devices receive pointers to tables with static storage duration, so the tables stay valid
// until the restore puts null in their place.
void installAudioDevicePlatforms() {
  opensles_set_platform(&kOpenSlPlatform);
  java_sound_set_platform(&kJavaSoundPlatform);
  media_library_set_platform(&kMediaLibraryPlatform);
}

void restoreAudioDevicePlatforms() {
  opensles_set_platform(nullptr);
  java_sound_set_platform(nullptr);
  media_library_set_platform(nullptr);
}

// A class reference passed into a native method is local to that call and thread, so a global one
// is made for later queries from other threads. The previous one is deleted first; without an
// environment nothing changes.
void setAudioFactoryJavaClass(JNIEnv* env, jclass cls) {
  if (!env) return;
  std::lock_guard<std::mutex> lock(g_class_mutex);
  if (g_audio_factory_class) env->DeleteGlobalRef(g_audio_factory_class);
  g_audio_factory_class = cls ? static_cast<jclass>(env->NewGlobalRef(cls)) : nullptr;
}

// Unlike the buffer-size queries, this has no fallback to the AudioFactory class.
// AudioEngineImpl::startLocked ignores a negative answer and keeps the route it has.
int askJavaAudioRoute() {
  if (!jni::newEngineJavaObjectRef) return -1;
  JNIEnv* env = getJniEnv();
  if (!env) return -1;
  jobject engine = jni::newEngineJavaObjectRef(env);
  if (!engine) return -1;
  jclass cls = env->GetObjectClass(engine);
  env->DeleteLocalRef(engine);
  if (!cls) return -1;
  int route = -1;
  jmethodID method = env->GetStaticMethodID(cls, "getAudioRoute", "()I");
  if (!clearJniException(env, "ChannelEngine.getAudioRoute") && method) {
    route = env->CallStaticIntMethod(cls, method);
    if (clearJniException(env, "ChannelEngine.getAudioRoute()")) route = -1;
  }
  env->DeleteLocalRef(cls);
  return route;
}

bool androidBluetoothScoOn() {
  JNIEnv* env = getJniEnv();
  if (!env) return false;
  jobject application = currentApplicationObject(env);
  if (!application) return false;
  bool on = false;
  jclass context = env->GetObjectClass(application);
  jmethodID get_service = env->GetMethodID(context, "getSystemService", "(Ljava/lang/String;)Ljava/lang/Object;");
  jstring name = env->NewStringUTF("audio");
  jobject manager = nullptr;
  // The service call is made only when both the method and the name string exist. The check after
  // it also runs when the call was skipped, so nothing stays pending for the calls that follow.
  if (!clearJniException(env, "Context.getSystemService") && get_service && name)
    manager = env->CallObjectMethod(application, get_service, name);
  if (clearJniException(env, "Context.getSystemService()")) manager = nullptr;
  if (manager) {
    jclass manager_class = env->GetObjectClass(manager);
    jmethodID is_on = env->GetMethodID(manager_class, "isBluetoothScoOn", "()Z");
    if (!clearJniException(env, "AudioManager.isBluetoothScoOn") && is_on) {
      on = env->CallBooleanMethod(manager, is_on) == JNI_TRUE;
      // A call that threw has no meaningful return value, so the answer is put back to false.
      if (clearJniException(env, "AudioManager.isBluetoothScoOn()")) on = false;
    }
    env->DeleteLocalRef(manager_class);
    env->DeleteLocalRef(manager);
  }
  if (name) env->DeleteLocalRef(name);
  env->DeleteLocalRef(context);
  env->DeleteLocalRef(application);
  return on;
}

}  // namespace Kiv

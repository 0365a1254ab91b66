/*
 * Switches Android's built-in audio effects on or off for a capture session through JNI. Each
 * enable or disable call looks up the effect class, asks whether it is available, creates an
 * effect on the session, sets its state and stores a global reference in a map keyed by session
 * id. The release function takes a session's entries out of that map and then releases the Java
 * objects. A mutex guards the map, and sessions that are not released keep their references.
 */
#include "audio/devices/platform_effects.h"

#include <jni.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/jni_env.h"
#include "foundation/log_core.h"

namespace {

// The effects made for each capture session, until it is released.
std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}
std::multimap<int, jobject>& kept() {
  // Never deleted, so no destructor runs on it at process exit. A multimap, because one session
  // can hold an echo canceller, a noise suppressor and a gain control at once.
  static auto* effects = new std::multimap<int, jobject>();
  return *effects;
}

// One android.media.audiofx effect kind, looked up for one call.
class EffectKind {
 public:
  // The name is kept as a pointer, so it must outlive the object; the callers pass literals. If
  // the environment or class is missing, class_ stays null and available() returns false. The
  // other methods do not check for that, so available() must have returned true first.
  explicit EffectKind(const char* simple_name) : name_(simple_name) {
    env_ = Kiv::getJniEnv();
    if (!env_) return;
    const std::string path = std::string("android/media/audiofx/") + simple_name;
    class_ = Kiv::findClassAnyThread(env_, path.c_str());
  }
  ~EffectKind() {
    if (env_ && class_) env_->DeleteLocalRef(class_);
  }
  EffectKind(const EffectKind&) = delete;
  EffectKind& operator=(const EffectKind&) = delete;

  // The static isAvailable(); false when it is missing or throws.
  bool available() {
    if (!class_) return false;
    jmethodID is_available = env_->GetStaticMethodID(class_, "isAvailable", "()Z");
    // A failed method lookup leaves a Java exception pending, which has to be cleared before
    // further JNI calls.
    if (!is_available) return cleared(false);
    jboolean result = env_->CallStaticBooleanMethod(class_, is_available);
    if (Kiv::clearJniException(env_, name_)) return false;
    return result == JNI_TRUE;
  }

  // A new effect on the session (local reference), or null.
  jobject create(int session_id) {
    // For NoiseSuppressor this gives "(I)Landroid/media/audiofx/NoiseSuppressor;", as the factory
    // method returns its own class.
    const std::string signature = std::string("(I)Landroid/media/audiofx/") + name_ + ";";
    jmethodID create = env_->GetStaticMethodID(class_, "create", signature.c_str());
    if (!create) return cleared(nullptr);
    jobject effect = env_->CallStaticObjectMethod(class_, create, static_cast<jint>(session_id));
    if (Kiv::clearJniException(env_, name_)) return nullptr;
    return effect;
  }

  // getEnabled() on the effect's base class; false when it fails.
  bool enabled(jobject effect) {
    jmethodID get_enabled = base_method("getEnabled", "()Z");
    if (!get_enabled) return false;
    jboolean result = env_->CallBooleanMethod(effect, get_enabled);
    if (Kiv::clearJniException(env_, name_)) return false;
    return result == JNI_TRUE;
  }

  // setEnabled(enable); its result, or -1 when the call failed.
  int set_enabled(jobject effect, bool enable) {
    jmethodID set_enabled = base_method("setEnabled", "(Z)I");
    if (!set_enabled) return -1;
    jint result = env_->CallIntMethod(effect, set_enabled, static_cast<jboolean>(enable));
    if (Kiv::clearJniException(env_, name_)) return -1;
    return result;
  }

  // Keeps the effect for its session and drops the local reference.
  void keep(int session_id, jobject effect) {
    jobject global = env_->NewGlobalRef(effect);
    // The local reference is dropped even if no global one could be made; the effect is then not
    // kept.
    env_->DeleteLocalRef(effect);
    if (!global) return;
    std::lock_guard<std::mutex> lock(kept_mutex());
    kept().emplace(session_id, global);
  }

 private:
  template <typename T>
  T cleared(T value) {
    Kiv::clearJniException(env_, name_);
    return value;
  }

  jmethodID base_method(const char* method, const char* signature) {
    jclass base = Kiv::findClassAnyThread(env_, "android/media/audiofx/AudioEffect");
    if (!base) return nullptr;
    jmethodID id = env_->GetMethodID(base, method, signature);
    // The method ID does not depend on this local reference and stays valid while the class is
    // loaded.
    env_->DeleteLocalRef(base);
    return id ? id : cleared<jmethodID>(nullptr);
  }

  const char* name_;
  JNIEnv* env_ = nullptr;
  jclass class_ = nullptr;
};

}  // namespace

void release_platform_effects(int session_id) {
  std::vector<jobject> effects;
  {
    std::lock_guard<std::mutex> lock(kept_mutex());
    auto range = kept().equal_range(session_id);
    for (auto it = range.first; it != range.second; ++it) effects.push_back(it->second);
    // Taken out of the map under the lock, while the Java calls follow outside it. A second
    // release for the same session finds nothing to do.
    kept().erase(range.first, range.second);
  }
  if (effects.empty()) return;
  JNIEnv* env = Kiv::getJniEnv();
  if (!env) return;  // no VM to release them in: the references go with the process
  jclass base = Kiv::findClassAnyThread(env, "android/media/audiofx/AudioEffect");
  jmethodID release = base ? env->GetMethodID(base, "release", "()V") : nullptr;
  // Without the method the effects cannot be released explicitly, but their global references are
  // still deleted below.
  if (!release) Kiv::clearJniException(env, "AudioEffect.release");
  for (jobject effect : effects) {
    if (release) {
      env->CallVoidMethod(effect, release);
      Kiv::clearJniException(env, "AudioEffect.release()");
    }
    env->DeleteGlobalRef(effect);
  }
  if (base) env->DeleteLocalRef(base);
}

bool platform_echo_canceller_available() {
  EffectKind kind("AcousticEchoCanceler");
  return kind.available();
}

void enable_platform_echo_canceller(int session_id, bool enable) {
  EffectKind kind("AcousticEchoCanceler");
  if (!kind.available()) return;
  jobject effect = kind.create(session_id);
  if (!effect) return;
  kind.enabled(effect);
  int result = kind.set_enabled(effect, enable);
  // A failure is only logged; the effect is kept all the same, so the session's release still
  // covers it.
  if (result != 0)
    log_error_printf("Could not enable AcousticEchoCanceler: %i, enable:%d", result, enable ? 1 : 0);
  kind.keep(session_id, effect);
}

void enable_platform_noise_suppressor(int session_id) {
  EffectKind kind("NoiseSuppressor");
  if (!kind.available()) return;
  jobject effect = kind.create(session_id);
  if (!effect) return;
  // enabled() also returns false when the query fails, so in that case switching it on is still
  // tried.
  if (!kind.enabled(effect)) kind.set_enabled(effect, true);
  kind.keep(session_id, effect);
}

void disable_platform_gain_control(int session_id) {
  EffectKind kind("AutomaticGainControl");
  if (!kind.available()) return;
  jobject effect = kind.create(session_id);
  if (!effect) return;
  // Here a failed query counts as already off, and the effect is left alone.
  if (kind.enabled(effect)) kind.set_enabled(effect, false);
  kind.keep(session_id, effect);
}

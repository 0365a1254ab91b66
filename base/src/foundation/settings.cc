/*
 * Gathers the phone's identity from system properties and Java, and keeps it beside the
 * process-wide audio and channel flags. Order matters: setDeviceInfoContext stores the JNI
 * pointers, loadDeviceInfo then collects a temporary list and copies its values into the shared
 * texts, and until that has run the text getters return empty strings. One mutex guards texts and
 * pointers, while the numbers and flags are separate atomics with preset values.
 */
#include "foundation/settings.h"

#include <sys/system_properties.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/jni_env.h"

namespace Kiv {
namespace {

// The mutex covers every field. env and application are kept as handed over, with no new reference
// taken, so they must stay valid until loadDeviceInfo has used them. A JNIEnv belongs to one
// thread, so the load has to run on the thread whose env was stored.
struct DeviceInfoTexts {
  std::mutex mutex;
  std::string manufacturer, model, platform, version, package, device_id;
  JNIEnv* env = nullptr;
  jobject application = nullptr;
};

// Allocated on first use and not deleted, so code still running at process exit does not meet a
// destroyed mutex or text.
DeviceInfoTexts& deviceInfo() {
  static DeviceInfoTexts* texts = new DeviceInfoTexts();
  return *texts;
}

// Each value is atomic by itself; reading two of them does not guarantee that they were set
// together.
std::atomic<int32_t> g_device_sample_rate{16000};
std::atomic<int32_t> g_input_buffer_size{256};
std::atomic<int32_t> g_output_buffer_size{256};
std::atomic<bool> g_low_latency_supported{false};
std::atomic<bool> g_effect_checked{false};
std::atomic<bool> g_channel_engine_mode{false};
std::atomic<bool> g_channel_joined{false};
std::atomic<uint32_t> g_last_user_id{0};

// An Android id that many devices report and that identifies none.
constexpr char kMeaninglessAndroidId[] = "9774d56d682e549c";

// An unset or empty property yields the word "nothing", so callers cannot detect a missing value
// by testing for an empty string.
std::string readProperty(const char* name) {
  char value[PROP_VALUE_MAX + 1];
  memset(value, 0, sizeof(value));
  __system_property_get(name, value);
  return value[0] != '\0' ? std::string(value) : std::string("nothing");
}

// Consumes the local reference: `text` must not be used after this call. A null string, or one
// whose characters cannot be obtained, gives an empty result.
std::string javaString(JNIEnv* env, jstring text) {
  if (text == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  std::string result = chars != nullptr ? chars : "";
  if (chars != nullptr) env->ReleaseStringUTFChars(text, chars);
  env->DeleteLocalRef(text);
  return result;
}

std::string packageName(JNIEnv* env, jobject application) {
  if (env == nullptr || application == nullptr) return std::string();
  jclass cls = env->GetObjectClass(application);
  jmethodID method = env->GetMethodID(cls, "getPackageName", "()Ljava/lang/String;");
  // The method id stays usable after this release, because the application object keeps its class
  // loaded.
  env->DeleteLocalRef(cls);
  if (clearJniException(env, "getPackageName") || method == nullptr) return std::string();
  auto name = static_cast<jstring>(env->CallObjectMethod(application, method));
  if (clearJniException(env, "getPackageName()")) return std::string();
  return javaString(env, name);
}

// Reads Settings.Secure.ANDROID_ID through the application's content resolver. The checks are
// nested instead of returning early, so a failure at any depth leaves `id` empty and still reaches
// the releases of the references obtained so far.
std::string androidId(JNIEnv* env, jobject application) {
  if (env == nullptr || application == nullptr) return std::string();
  jclass settings = findClassAnyThread(env, "android/provider/Settings$Secure");
  jclass context = findClassAnyThread(env, "android/content/Context");
  std::string id;
  if (settings != nullptr && context != nullptr) {
    jmethodID get_resolver =
        env->GetMethodID(context, "getContentResolver", "()Landroid/content/ContentResolver;");
    jfieldID id_field = env->GetStaticFieldID(settings, "ANDROID_ID", "Ljava/lang/String;");
    jmethodID get_string = env->GetStaticMethodID(
        settings, "getString", "(Landroid/content/ContentResolver;Ljava/lang/String;)Ljava/lang/String;");
    if (!clearJniException(env, "Settings$Secure lookup") && get_resolver != nullptr &&
        id_field != nullptr && get_string != nullptr) {
      jobject resolver = env->CallObjectMethod(application, get_resolver);
      if (!clearJniException(env, "getContentResolver()") && resolver != nullptr) {
        jobject key = env->GetStaticObjectField(settings, id_field);
        if (!clearJniException(env, "ANDROID_ID") && key != nullptr) {
          auto value = static_cast<jstring>(env->CallStaticObjectMethod(settings, get_string, resolver, key));
          if (!clearJniException(env, "Settings$Secure.getString()")) id = javaString(env, value);
          env->DeleteLocalRef(key);
        }
        env->DeleteLocalRef(resolver);
      }
    }
  }
  if (settings != nullptr) env->DeleteLocalRef(settings);
  if (context != nullptr) env->DeleteLocalRef(context);
  return id;
}

}  // namespace

void setDeviceInfoContext(JNIEnv* env, jobject application) {
  DeviceInfoTexts& d = deviceInfo();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.env = env;
  d.application = application;
}

// Appends to whatever `list` already holds and returns just the number added: 7 normally, or 6
// when the Android id is the meaningless one. The entries are heap objects that the caller must
// release with clearDeviceInfoList.
int collectDeviceInfo(JNIEnv* env, jobject application, DevInfoList* list) {
  const size_t before = list->size();
  list->push_back(new DevInfo("manufacturer", readProperty("ro.product.manufacturer")));
  list->push_back(new DevInfo("model", readProperty("ro.product.model")));
  list->push_back(new DevInfo("platform", readProperty("ro.board.platform")));
  list->push_back(new DevInfo("version", readProperty("ro.build.version.release")));
  list->push_back(new DevInfo("package", packageName(env, application)));
  std::string device_id = androidId(env, application);
  // For the shared id the android_id entry is left out, yet deviceId is still added with an empty
  // value. An id that could not be read is also empty but takes the other branch, so both entries
  // appear.
  if (device_id == kMeaninglessAndroidId) {
    device_id.clear();
  } else {
    list->push_back(new DevInfo("android_id", device_id));
  }
  list->push_back(new DevInfo("deviceId", device_id));
  return static_cast<int>(list->size() - before);
}

// The first match wins. A missing key and a key with an empty value both return an empty string.
std::string findDeviceInfoValue(const DevInfoList& list, const char* key) {
  for (const DevInfo* info : list) {
    if (info->key == key) return info->value;
  }
  return std::string();
}

// The vector holds raw pointers, so clearing it without these deletes would leak the entries.
void clearDeviceInfoList(DevInfoList* list) {
  for (DevInfo* info : *list) delete info;
  list->clear();
}

bool loadDeviceInfo() {
  DeviceInfoTexts& d = deviceInfo();
  JNIEnv* env;
  jobject application;
  {
    // Only the pointers are copied under the lock. The property reads and Java calls then run
    // without it, so the text getters do not wait for them.
    std::lock_guard<std::mutex> lock(d.mutex);
    env = d.env;
    application = d.application;
  }
  DevInfoList list;
  int count = collectDeviceInfo(env, application, &list);
  if (count >= 0) {
    // All six texts are replaced under one lock, but each getter locks separately, so two getter
    // calls around a reload can return values from different loads.
    std::lock_guard<std::mutex> lock(d.mutex);
    d.manufacturer = findDeviceInfoValue(list, "manufacturer");
    d.model = findDeviceInfoValue(list, "model");
    d.platform = findDeviceInfoValue(list, "platform");
    d.version = findDeviceInfoValue(list, "version");
    d.package = findDeviceInfoValue(list, "package");
    d.device_id = findDeviceInfoValue(list, "deviceId");
  }
  clearDeviceInfoList(&list);
  return count >= 0;
}

// Each generated getter returns a copy made while the lock is held, so a later reload cannot
// change the text under its caller.
#define KIV_DEVICE_TEXT_GETTER(name, field)              \
  std::string name() {                                   \
    DeviceInfoTexts& d = deviceInfo();                   \
    std::lock_guard<std::mutex> lock(d.mutex);           \
    return d.field;                                      \
  }
KIV_DEVICE_TEXT_GETTER(getDeviceManufacturer, manufacturer)
KIV_DEVICE_TEXT_GETTER(getDeviceModel, model)
KIV_DEVICE_TEXT_GETTER(getDevicePlatform, platform)
KIV_DEVICE_TEXT_GETTER(getDeviceVersion, version)
KIV_DEVICE_TEXT_GETTER(getDeviceId, device_id)
KIV_DEVICE_TEXT_GETTER(getDevicePackage, package)
#undef KIV_DEVICE_TEXT_GETTER

void setDeviceSampleRate(int32_t rate) { g_device_sample_rate.store(rate); }
int32_t getDeviceSampleRate() { return g_device_sample_rate.load(); }
void setInputBufferSize(int32_t size) { g_input_buffer_size.store(size); }
int32_t getInputBufferSize() { return g_input_buffer_size.load(); }
void setOutputBufferSize(int32_t size) { g_output_buffer_size.store(size); }
int32_t getOutputBufferSize() { return g_output_buffer_size.load(); }
void setLowLatencySupported(bool supported) { g_low_latency_supported.store(supported); }
bool isLowLatencySupported() { return g_low_latency_supported.load(); }
void setEffectChecked(bool checked) { g_effect_checked.store(checked); }
bool isEffectChecked() { return g_effect_checked.load(); }

void setChannelEngineMode(bool on) { g_channel_engine_mode.store(on); }
bool isChannelEngineMode() { return g_channel_engine_mode.load(); }
void setChannelJoined(bool joined) { g_channel_joined.store(joined); }
bool isChannelJoined() { return g_channel_joined.load(); }
void setLastUserId(uint32_t uid) { g_last_user_id.store(uid); }
uint32_t getLastUserId() { return g_last_user_id.load(); }
bool markJoinState(bool joined) { return joined; }

bool getOnlineProfileEnabled() { return false; }
int getOnlineMicGain() { return -2; }
int getOnlinePlayGain() { return -2; }
bool getUseOpenSlesCapture() { return true; }
bool getUseOpenSlesPlayback() { return true; }
std::string getServerOverride1() { return std::string(); }
std::string getServerOverride2() { return std::string(); }
std::string getServerOverride3() { return std::string(); }

}  // namespace Kiv

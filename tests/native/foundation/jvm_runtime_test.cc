// The runtime's JNI side against a real in-process JVM: per-thread environments, class look-up
// from native threads and the device information read from the Android stand-ins.
#include <gtest/gtest.h>
#include <jni.h>
#include <pthread.h>

#include <string>

#include "foundation/foundation.h"
#include "test_support.h"
#include "jvm_fixture.h"

namespace {

// Both stay null until the fixture has run. A JNIEnv belongs to one thread, so g_main_env must
// stay on the thread that runs the tests, while g_vm may be used from others, as nativeThread
// does.
JavaVM* g_vm = nullptr;
JNIEnv* g_main_env = nullptr;

// Being a global environment, it runs once ahead of the tests, which is the one moment when the
// answer for a VM not yet known can still be checked.
class JvmEnvironment : public kiv_test::AndroidStubsJvm {
 public:
  JvmEnvironment() : AndroidStubsJvm(&g_vm, &g_main_env) {}
  void SetUp() override {
    // Before the VM is known nothing can be attached.
    ASSERT_EQ(nullptr, Kiv::getJniEnv());
    // A failed assertion above returns from SetUp, so the base set-up is then skipped.
    AndroidStubsJvm::SetUp();
  }
};
// Registered during static initialisation, so the file needs no main of its own. GoogleTest takes
// ownership of the object, which must not be deleted here.
const auto* const kJvm = ::testing::AddGlobalTestEnvironment(new JvmEnvironment);

// Works on a global reference from another thread: Java counts an attached native thread as alive
// until it is detached, so false here proves the detach.
bool javaThreadAlive(JNIEnv* env, jobject thread) {
  jclass cls = env->FindClass("java/lang/Thread");
  jmethodID is_alive = env->GetMethodID(cls, "isAlive", "()Z");
  bool alive = env->CallBooleanMethod(thread, is_alive);
  env->DeleteLocalRef(cls);
  return alive;
}

// The result is a local reference: it is valid on env's thread alone, and the caller deletes it.
jobject currentJavaThread(JNIEnv* env) {
  jclass cls = env->FindClass("java/lang/Thread");
  jmethodID current = env->GetStaticMethodID(cls, "currentThread", "()Ljava/lang/Thread;");
  jobject t = env->CallStaticObjectMethod(cls, current);
  env->DeleteLocalRef(cls);
  return t;
}

// explicit_detach goes in, the other fields come out. The object lives on the test's stack and is
// read after the join, so it needs no lock.
struct ThreadResult {
  bool explicit_detach = false;
  JNIEnv* first = nullptr;
  JNIEnv* second = nullptr;
  jobject java_thread = nullptr;
  bool same_java_thread = false;
  bool found_class = false;
  // Starts as JNI_OK so that a probe that did not run cannot pass for JNI_EDETACHED.
  int env_state_after_detach = JNI_OK;
};

void* nativeThread(void* arg) {
  auto* r = static_cast<ThreadResult*>(arg);
  r->first = Kiv::getJniEnv();
  r->second = Kiv::getJniEnv();
  // Leaves first null; the test then stops at its ASSERT_NE, before it touches java_thread.
  if (r->first == nullptr) return nullptr;
  jobject a = currentJavaThread(r->first);
  jobject b = currentJavaThread(r->second);
  // Two local references to one object may differ as pointers, so identity has to be asked of the
  // VM.
  r->same_java_thread = r->first->IsSameObject(a, b);
  // Local references end with the detach; the global one lets the main thread ask about this
  // thread later. The test deletes it.
  r->java_thread = r->first->NewGlobalRef(a);
  // An application class is found from a native thread through the captured loader.
  jclass stub = Kiv::findClassAnyThread(r->first, "android/provider/Settings$Secure");
  r->found_class = stub != nullptr;
  if (stub != nullptr) r->first->DeleteLocalRef(stub);
  // A missing class is a null result with no exception left pending.
  EXPECT_EQ(nullptr, Kiv::findClassAnyThread(r->first, "com/kivaudio/NoSuchClass"));
  EXPECT_FALSE(r->first->ExceptionCheck());
  r->first->DeleteLocalRef(a);
  r->first->DeleteLocalRef(b);
  // Without this branch the thread returns while still attached, which leaves the detach to the
  // thread's end.
  if (r->explicit_detach) {
    Kiv::detachJniEnv(r->first);
    JNIEnv* probe = nullptr;
    // The environment is unusable after the detach, so the state is asked of the VM, which answers
    // without attaching the thread again.
    r->env_state_after_detach = g_vm->GetEnv(reinterpret_cast<void**>(&probe), JNI_VERSION_1_6);
  }
  return nullptr;
}

TEST(JniEnv, NativeThreadAttachesOnceAndIsDetachedWhenItEnds) {
  for (bool explicit_detach : {false, true}) {
    ThreadResult result;
    result.explicit_detach = explicit_detach;
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, nativeThread, &result));
    // The join makes the result fields readable and ensures that the thread's exit work is over
    // before isAlive is asked.
    pthread_join(thread, nullptr);
    ASSERT_NE(nullptr, result.first);
    EXPECT_EQ(result.first, result.second);
    EXPECT_TRUE(result.same_java_thread);
    EXPECT_TRUE(result.found_class);
    if (explicit_detach) {
      EXPECT_EQ(JNI_EDETACHED, result.env_state_after_detach);
    }
    EXPECT_FALSE(javaThreadAlive(g_main_env, result.java_thread)) << "explicit detach: " << explicit_detach;
    g_main_env->DeleteGlobalRef(result.java_thread);
  }
}

// The main thread was not attached by getJniEnv, so a detach request must leave it attached with
// the same environment.
TEST(JniEnv, ThreadTheVmOwnsIsNeverDetachedByUs) {
  JNIEnv* env = Kiv::getJniEnv();
  EXPECT_EQ(g_main_env, env);
  Kiv::detachJniEnv(env);
  JNIEnv* still = nullptr;
  EXPECT_EQ(JNI_OK, g_vm->GetEnv(reinterpret_cast<void**>(&still), JNI_VERSION_1_6));
  EXPECT_EQ(g_main_env, still);
  Kiv::detachJniEnv(nullptr);  // does nothing
}

// A null value is stored as a Java null, which is a different case from an empty string.
void putAndroidId(JNIEnv* env, jobject app, const char* value) {
  jclass secure = env->FindClass("android/provider/Settings$Secure");
  jclass context = env->FindClass("android/content/Context");
  jmethodID get_resolver = env->GetMethodID(context, "getContentResolver", "()Landroid/content/ContentResolver;");
  jmethodID put = env->GetStaticMethodID(secure, "putString",
                                         "(Landroid/content/ContentResolver;Ljava/lang/String;Ljava/lang/String;)Z");
  jobject resolver = env->CallObjectMethod(app, get_resolver);
  jstring name = env->NewStringUTF("android_id");
  jstring v = value != nullptr ? env->NewStringUTF(value) : nullptr;
  env->CallStaticBooleanMethod(secure, put, resolver, name, v);
  ASSERT_FALSE(env->ExceptionCheck());
}

jobject currentApplication(JNIEnv* env) {
  jclass at = env->FindClass("android/app/ActivityThread");
  jmethodID m = env->GetStaticMethodID(at, "currentApplication", "()Landroid/app/Application;");
  return env->CallStaticObjectMethod(at, m);
}

TEST(DeviceInfo, CollectedFromPropertiesAndStandIns) {
  std::string props = kivtest::makeTempDir("props") + "/build.prop";
  kivtest::writeFile(props,
                     "ro.product.manufacturer=KivTest\n"
                     "ro.product.model=Model 7\n"
                     "ro.board.platform=\n"
                     "ro.build.version.release=13\n");
  setenv("KIV_SYSTEM_PROPERTIES", props.c_str(), 1);
  JNIEnv* env = g_main_env;
  jobject app = currentApplication(env);
  ASSERT_NE(nullptr, app);

  // The last field tells apart two cases that both give an empty id: the shared id
  // 9774d56d682e549c adds no entry to the list, an empty setting does.
  struct Case {
    const char* android_id;
    const char* device_id;
    bool android_id_entry;
  };
  const Case cases[] = {
      {"0123456789abcdef", "0123456789abcdef", true},
      {"9774d56d682e549c", "", false},  // reported by many devices, identifies none
      {"", "", true},
      {nullptr, "", true},  // no id at all
  };
  for (const auto& c : cases) {
    putAndroidId(env, app, c.android_id);
    Kiv::DevInfoList list;
    EXPECT_GE(Kiv::collectDeviceInfo(env, app, &list), 0);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ("KivTest", Kiv::findDeviceInfoValue(list, "manufacturer"));
    EXPECT_EQ("Model 7", Kiv::findDeviceInfoValue(list, "model"));
    EXPECT_EQ("nothing", Kiv::findDeviceInfoValue(list, "platform")) << "an empty property";
    EXPECT_EQ("13", Kiv::findDeviceInfoValue(list, "version"));
    EXPECT_EQ("com.kivaudio.test", Kiv::findDeviceInfoValue(list, "package"));
    EXPECT_EQ(c.device_id, Kiv::findDeviceInfoValue(list, "deviceId"));
    bool has_entry = false;
    // A missing key reads as an empty text, as "manu" shows below, so the presence of the entry
    // has to be found by walking the list.
    for (auto* info : list) has_entry |= info->key == "android_id";
    EXPECT_EQ(c.android_id_entry, has_entry) << (c.android_id ? c.android_id : "null");
    EXPECT_EQ("", Kiv::findDeviceInfoValue(list, "manu")) << "a prefix is no key";
    Kiv::clearDeviceInfoList(&list);
    EXPECT_TRUE(list.empty());
  }

  // This id is not in the table above, so getDeviceId can match only if loadDeviceInfo collects
  // afresh from the stored context.
  putAndroidId(env, app, "feedfacecafebeef");
  Kiv::setDeviceInfoContext(env, app);
  EXPECT_TRUE(Kiv::loadDeviceInfo());
  EXPECT_EQ("KivTest", Kiv::getDeviceManufacturer());
  EXPECT_EQ("Model 7", Kiv::getDeviceModel());
  EXPECT_EQ("nothing", Kiv::getDevicePlatform());
  EXPECT_EQ("13", Kiv::getDeviceVersion());
  EXPECT_EQ("com.kivaudio.test", Kiv::getDevicePackage());
  EXPECT_EQ("feedfacecafebeef", Kiv::getDeviceId());

  // Without properties or a Java context every text falls back.
  unsetenv("KIV_SYSTEM_PROPERTIES");
  // The null context replaces the earlier one, and the load must run again before the getters show
  // it. It still reports success.
  Kiv::setDeviceInfoContext(nullptr, nullptr);
  EXPECT_TRUE(Kiv::loadDeviceInfo());
  EXPECT_EQ("nothing", Kiv::getDeviceManufacturer());
  EXPECT_EQ("", Kiv::getDevicePackage());
  EXPECT_EQ("", Kiv::getDeviceId());
}

}  // namespace

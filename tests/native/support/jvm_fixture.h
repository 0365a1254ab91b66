// An in-process JVM for native tests: the Android stand-ins on its class path, JNI checks on, and
// the runtime told about it the way JNI_OnLoad would. One per test binary, registered as a gtest
// global environment.
#ifndef KIV_TESTS_NATIVE_SUPPORT_JVM_FIXTURE_H_
#define KIV_TESTS_NATIVE_SUPPORT_JVM_FIXTURE_H_

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "foundation/jni_env.h"

namespace kiv_test {

// Starts the JVM in SetUp and stores it and the main thread's environment in the given places.
class AndroidStubsJvm : public ::testing::Environment {
 public:
  AndroidStubsJvm(JavaVM** vm, JNIEnv** main_env) : vm_(vm), main_env_(main_env) {}

  void SetUp() override {
    std::string class_path = std::string("-Djava.class.path=") + KIV_ANDROID_STUBS_JAR;
    JavaVMOption options[2];
    options[0].optionString = const_cast<char*>(class_path.c_str());
    options[1].optionString = const_cast<char*>("-Xcheck:jni");
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = 2;
    args.options = options;
    ASSERT_EQ(JNI_OK, JNI_CreateJavaVM(vm_, reinterpret_cast<void**>(main_env_), &args));
    Kiv::initJniEnvKey(*vm_);
    Kiv::captureClassLoader(*main_env_, "android/app/ActivityThread");
  }

 private:
  JavaVM** vm_;
  JNIEnv** main_env_;
};

// A stand-in class looked up from the main thread; a failed look-up fails the test.
inline jclass find_stand_in(JNIEnv* env, const char* name) {
  jclass cls = env->FindClass(name);
  EXPECT_NE(nullptr, cls) << name;
  return cls;
}

// Calls a static void method of a stand-in; a missing method or a thrown exception fails the test.
inline void call_stand_in_static_void(JNIEnv* env, const char* cls_name, const char* method, const char* sig,
                                      va_list args) {
  jclass cls = find_stand_in(env, cls_name);
  jmethodID id = env->GetStaticMethodID(cls, method, sig);
  ASSERT_NE(nullptr, id) << method;
  env->CallStaticVoidMethodV(cls, id, args);
  ASSERT_FALSE(env->ExceptionCheck()) << method;
  env->DeleteLocalRef(cls);
}

// The strings a stand-in's static "()[Ljava/lang/String;" method returns (its recorded calls, say).
inline std::vector<std::string> stand_in_strings(JNIEnv* env, const char* cls_name, const char* method) {
  std::vector<std::string> out;
  jclass cls = find_stand_in(env, cls_name);
  jmethodID id = env->GetStaticMethodID(cls, method, "()[Ljava/lang/String;");
  EXPECT_NE(nullptr, id) << method;
  auto array = id ? static_cast<jobjectArray>(env->CallStaticObjectMethod(cls, id)) : nullptr;
  EXPECT_FALSE(env->ExceptionCheck()) << method;
  for (jsize i = 0; array && i < env->GetArrayLength(array); ++i) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    const char* chars = env->GetStringUTFChars(s, nullptr);
    out.emplace_back(chars);
    env->ReleaseStringUTFChars(s, chars);
    env->DeleteLocalRef(s);
  }
  if (array) env->DeleteLocalRef(array);
  env->DeleteLocalRef(cls);
  return out;
}

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_SUPPORT_JVM_FIXTURE_H_

/*
 * Gives native threads a JNI environment and a way to find application classes. initJniEnvKey must
 * run first, since the other functions rely on the stored VM and the thread key. getJniEnv records
 * an environment in the key only when it attached the thread itself, and both detach paths rely on
 * that mark. captureClassLoader keeps a loader once, which findClassAnyThread then uses from any
 * thread.
 */
#include "foundation/jni_env.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include "foundation/log_front.h"

namespace Kiv {
namespace {

std::atomic<JavaVM*> g_vm{nullptr};
pthread_key_t g_env_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
std::atomic<jobject> g_class_loader{nullptr};
std::atomic<jmethodID> g_load_class{nullptr};

// Runs at the exit of a thread that getJniEnv attached (only those are stored in the key).
void detachAtThreadExit(void* value) {
  JavaVM* vm = g_vm.load();
  if (value != nullptr && vm != nullptr) vm->DetachCurrentThread();
}

void createKey() { pthread_key_create(&g_env_key, detachAtThreadExit); }

}  // namespace

void initJniEnvKey(JavaVM* vm) {
  g_vm.store(vm);
  pthread_once(&g_key_once, createKey);
}

JavaVM* getJavaVM() { return g_vm.load(); }

JNIEnv* getJniEnv() {
  JavaVM* vm = g_vm.load();
  if (vm == nullptr) return nullptr;
  // This is set only on threads attached below, so they skip the VM lookup on later calls.
  if (void* stored = pthread_getspecific(g_env_key)) return static_cast<JNIEnv*>(stored);
  JNIEnv* env = nullptr;
  // A thread the VM already knows (a Java thread, or one attached elsewhere) is not ours to detach.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return nullptr;
  // Marks the thread as attached here, which arms the detach at its exit.
  pthread_setspecific(g_env_key, env);
  return env;
}

void detachJniEnv(JNIEnv* env) {
  JavaVM* vm = g_vm.load();
  if (env == nullptr || vm == nullptr) return;
  if (pthread_getspecific(g_env_key) != env) return;  // not attached by us
  // Cleared before detaching so that the key's destructor does not detach a second time at thread
  // exit.
  pthread_setspecific(g_env_key, nullptr);
  vm->DetachCurrentThread();
}

bool clearJniException(JNIEnv* env, const char* what) {
  if (env == nullptr || !env->ExceptionCheck()) return false;
  env->ExceptionClear();
  kiv_warning_ext("jni exception cleared after %s", what);
  return true;
}

// Takes the loader of the anchor class, or else the current thread's context class loader. Once a
// loader is stored, later calls do nothing; if none can be had, nothing is stored and a later call
// may try again.
void captureClassLoader(JNIEnv* env, const char* anchor_class_name) {
  if (env == nullptr || g_class_loader.load() != nullptr) return;
  jclass anchor = env->FindClass(anchor_class_name);
  // Most JNI calls are not allowed while an exception is pending, so it must go before the next
  // lookup.
  if (env->ExceptionCheck()) env->ExceptionClear();  // the anchor is optional
  jobject loader = nullptr;
  if (anchor != nullptr) {
    jclass class_class = env->FindClass("java/lang/Class");
    jmethodID get_loader = env->GetMethodID(class_class, "getClassLoader", "()Ljava/lang/ClassLoader;");
    loader = env->CallObjectMethod(anchor, get_loader);
    clearJniException(env, "getClassLoader()");
    env->DeleteLocalRef(class_class);
    env->DeleteLocalRef(anchor);
  }
  if (loader == nullptr) {
    jclass thread_class = env->FindClass("java/lang/Thread");
    jmethodID current = env->GetStaticMethodID(thread_class, "currentThread", "()Ljava/lang/Thread;");
    jmethodID get_context = env->GetMethodID(thread_class, "getContextClassLoader", "()Ljava/lang/ClassLoader;");
    jobject thread = env->CallStaticObjectMethod(thread_class, current);
    if (!clearJniException(env, "currentThread()") && thread != nullptr) {
      loader = env->CallObjectMethod(thread, get_context);
      clearJniException(env, "getContextClassLoader()");
      env->DeleteLocalRef(thread);
    }
    env->DeleteLocalRef(thread_class);
  }
  if (loader == nullptr) return;
  jclass loader_class = env->FindClass("java/lang/ClassLoader");
  jmethodID load_class = env->GetMethodID(loader_class, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  env->DeleteLocalRef(loader_class);
  if (clearJniException(env, "ClassLoader.loadClass lookup") || load_class == nullptr) {
    env->DeleteLocalRef(loader);
    return;
  }
  // Stored before the loader: a reader that sees the loader then also sees the method.
  g_load_class.store(load_class);
  // A local reference is valid only in this thread and native call, so a global one is kept for
  // the others.
  g_class_loader.store(env->NewGlobalRef(loader));
  env->DeleteLocalRef(loader);
}

// Returns a local reference, which belongs to the calling thread.
jclass findClassAnyThread(JNIEnv* env, const char* name) {
  if (env == nullptr || name == nullptr) return nullptr;
  jobject loader = g_class_loader.load();
  jmethodID load_class = g_load_class.load();
  if (loader != nullptr && load_class != nullptr) {
    // loadClass expects dots where FindClass expects slashes: "java/lang/String" becomes
    // "java.lang.String". The original name is kept for the fallback.
    std::string dotted(name);
    for (char& c : dotted) {
      if (c == '/') c = '.';
    }
    jstring java_name = env->NewStringUTF(dotted.c_str());
    if (java_name != nullptr) {
      auto found = static_cast<jclass>(env->CallObjectMethod(loader, load_class, java_name));
      env->DeleteLocalRef(java_name);
      if (env->ExceptionCheck()) {
        env->ExceptionClear();  // fall back to FindClass below
      } else if (found != nullptr) {
        return found;
      }
    }
  }
  jclass found = env->FindClass(name);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    kiv_warning_ext("jni class not found: %s", name);
    return nullptr;
  }
  return found;
}

}  // namespace Kiv

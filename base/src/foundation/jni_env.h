// The Java VM, each thread's JNI environment and the class references native threads need.
#ifndef KIV_FOUNDATION_JNI_ENV_H_
#define KIV_FOUNDATION_JNI_ENV_H_

#include <jni.h>

namespace Kiv {

// Keeps the VM and creates the thread-local key whose destructor detaches threads we attached.
void initJniEnvKey(JavaVM* vm);
JavaVM* getJavaVM();

// The calling thread's environment; a thread the VM does not know yet is attached on first use.
// Null when no VM is stored or attaching fails.
JNIEnv* getJniEnv();

// Detaches the calling thread when it was attached by getJniEnv; threads the VM owns are left alone.
void detachJniEnv(JNIEnv* env);

// Finds a class from any thread: through the class loader captured at load time (native threads
// only see the system class loader), then FindClass. Clears and logs any exception; null on failure.
jclass findClassAnyThread(JNIEnv* env, const char* name);

// Clears a pending exception, logging it once under `what`; true when one was pending.
bool clearJniException(JNIEnv* env, const char* what);

// Captures the class loader of `anchor_class_name` (called from JNI_OnLoad, where FindClass sees the
// application's classes).
void captureClassLoader(JNIEnv* env, const char* anchor_class_name);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_JNI_ENV_H_

// The library's load entry point. No natives are registered: every native method of the Java side
// is bound by its exported name.
#include <jni.h>

#include "foundation/jni_env.h"
#include "foundation/kiv_log_sink.h"

extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  Kiv::initJniEnvKey(vm);
  // Before any engine exists: the audio-only API builds WebRTC objects without a channel engine.
  Kiv::keepWebRtcLogOffTheConsole();
  // A Linux build of WebRTC has no Android JNI layer to initialise; what the later subsystems need of
  // it (the VM and a class loader that sees the application's classes) is kept here instead.
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK)
    Kiv::captureClassLoader(env, "com/kivaudio/sdk/channel/ChannelEngine");
  return JNI_VERSION_1_6;
}

// JNI natives of com.kivaudio.sdk.channel.ChannelEngine, bound by their exported names.
#include <jni.h>

#include <string>

#include "ChannelEngine/channel_engine.h"
#include "foundation/foundation.h"

#define KIV_JNI_NATIVE(ret, name) \
  extern "C" JNIEXPORT ret JNICALL Java_com_kivaudio_sdk_channel_ChannelEngine_##name

namespace {

// Reads a Java string as UTF-8 for the duration of a call.
class JavaUtf {
 public:
  JavaUtf(JNIEnv* env, jstring text)
      : env_(env), text_(text), chars_(text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
  ~JavaUtf() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
  }
  JavaUtf(const JavaUtf&) = delete;
  JavaUtf& operator=(const JavaUtf&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_;
};

}  // namespace

KIV_JNI_NATIVE(void, SetLogFile)(JNIEnv* env, jclass, jstring path, jint size_kb) {
  JavaUtf utf(env, path);
  Kiv::ChannelEngine::SetLogFile(utf.get(), size_kb);
}

KIV_JNI_NATIVE(void, SetLogLevel)(JNIEnv*, jclass, jint level) {
  Kiv::ChannelEngine::SetLogLevel(static_cast<Kiv::LogLevel>(level));
}

KIV_JNI_NATIVE(jstring, GetKivVersion)(JNIEnv* env, jclass) {
  const char* version = Kiv::ChannelEngine::GetKivVersion();
  return version != nullptr ? env->NewStringUTF(version) : nullptr;
}

KIV_JNI_NATIVE(void, setEffectChecked)(JNIEnv*, jclass, jboolean checked) {
  Kiv::setEffectChecked((checked & 0xFF) != 0);
}
KIV_JNI_NATIVE(void, setDeviceSampleRate)(JNIEnv*, jclass, jint rate) { Kiv::setDeviceSampleRate(rate); }
KIV_JNI_NATIVE(void, setInputBufferSize)(JNIEnv*, jclass, jint size) { Kiv::setInputBufferSize(size); }
KIV_JNI_NATIVE(void, setOutputBufferSize)(JNIEnv*, jclass, jint size) { Kiv::setOutputBufferSize(size); }
KIV_JNI_NATIVE(void, setLowLatencySupported)(JNIEnv*, jclass, jboolean supported) {
  Kiv::setLowLatencySupported((supported & 0xFF) != 0);
}

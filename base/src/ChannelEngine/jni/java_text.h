// Text across the JNI boundary as standard UTF-8. Java strings are read through String.getBytes(UTF_8) and
// native text becomes a Java string through new String(bytes, UTF_8), so bytes that are not valid UTF-8
// (names and messages from the network) turn into replacement characters instead of reaching the VM as
// malformed modified UTF-8.
#ifndef KIV_CHANNELENGINE_JNI_JAVA_TEXT_H_
#define KIV_CHANNELENGINE_JNI_JAVA_TEXT_H_

#include <jni.h>

#include <string>

namespace Kiv::jni {

// A Java string's UTF-8 bytes, copied for the duration of a call. A null string gives null().
class JavaText {
 public:
  JavaText(JNIEnv* env, jstring text);
  bool null() const { return null_; }
  // Null for a null string.
  const char* get() const { return null_ ? nullptr : text_.c_str(); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
  bool null_ = true;
};

// A new local Java string decoded from `text` as UTF-8; a null text gives an empty string. Null only when the
// VM cannot make it (any exception is cleared).
jstring newJavaString(JNIEnv* env, const char* text);

}  // namespace Kiv::jni

#endif  // KIV_CHANNELENGINE_JNI_JAVA_TEXT_H_

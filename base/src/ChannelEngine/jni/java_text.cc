/*
 * Converts strings in both directions through a Java byte array and the UTF_8 Charset object. Both
 * paths get their String method id from one caching helper and the charset from another, then copy
 * the bytes between the array and native memory. Exceptions raised by the lookups and conversions
 * are cleared here, so callers see failure only as an empty text or a null string.
 */
#include "ChannelEngine/jni/java_text.h"

#include <atomic>
#include <cstring>

#include "foundation/jni_env.h"

namespace Kiv::jni {
namespace {

// Method and field ids of boot classes stay valid for the life of the VM; the classes themselves are looked
// up per call so that no global reference outlives its user.
std::atomic<jmethodID> g_get_bytes{nullptr};
std::atomic<jmethodID> g_string_ctor{nullptr};
std::atomic<jfieldID> g_utf8_field{nullptr};

// Returns a new local reference that the caller deletes, or null with the exception cleared. Only
// the field id is cached; the Charset object is read again on each call.
jobject utf8Charset(JNIEnv* env) {
  jclass charsets = env->FindClass("java/nio/charset/StandardCharsets");
  if (charsets == nullptr) {
    clearJniException(env, "StandardCharsets lookup");
    return nullptr;
  }
  jfieldID field = g_utf8_field.load();
  if (field == nullptr) {
    field = env->GetStaticFieldID(charsets, "UTF_8", "Ljava/nio/charset/Charset;");
    if (field == nullptr) {
      clearJniException(env, "StandardCharsets.UTF_8 lookup");
      env->DeleteLocalRef(charsets);
      return nullptr;
    }
    g_utf8_field.store(field);
  }
  jobject charset = env->GetStaticObjectField(charsets, field);
  env->DeleteLocalRef(charsets);
  return charset;
}

// A filled slot is returned without looking at `name` or `signature`, so each slot must serve one
// method only. Threads that race on an empty slot both look the method up and store the same id.
jmethodID stringMethod(JNIEnv* env, jclass string_class, std::atomic<jmethodID>& slot, const char* name,
                       const char* signature) {
  jmethodID id = slot.load();
  if (id != nullptr) return id;
  id = env->GetMethodID(string_class, name, signature);
  if (id == nullptr) {
    clearJniException(env, "String method lookup");
    return nullptr;
  }
  slot.store(id);
  return id;
}

}  // namespace

JavaText::JavaText(JNIEnv* env, jstring text) {
  if (env == nullptr || text == nullptr) return;
  // Set before the conversion can fail: a failed conversion reads as an empty text, and null()
  // stays true only for a null string or a null env.
  null_ = false;
  jclass string_class = env->GetObjectClass(text);
  jmethodID get_bytes = stringMethod(env, string_class, g_get_bytes, "getBytes", "(Ljava/nio/charset/Charset;)[B");
  env->DeleteLocalRef(string_class);
  jobject charset = get_bytes != nullptr ? utf8Charset(env) : nullptr;
  if (charset == nullptr) return;
  auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(text, get_bytes, charset));
  env->DeleteLocalRef(charset);
  if (clearJniException(env, "String.getBytes") || bytes == nullptr) return;
  jsize length = env->GetArrayLength(bytes);
  text_.resize(static_cast<size_t>(length));
  // The length counts bytes, not Java chars: a one-char string "é" gives 2. A U+0000 in the string
  // becomes a zero byte, which str() keeps but a reader of get() takes as the end.
  if (length > 0) env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(text_.data()));
  env->DeleteLocalRef(bytes);
}

jstring newJavaString(JNIEnv* env, const char* text) {
  if (env == nullptr) return nullptr;
  const jsize length = text != nullptr ? static_cast<jsize>(strlen(text)) : 0;
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) {
    clearJniException(env, "String lookup");
    return nullptr;
  }
  jmethodID ctor = stringMethod(env, string_class, g_string_ctor, "<init>", "([BLjava/nio/charset/Charset;)V");
  jobject charset = ctor != nullptr ? utf8Charset(env) : nullptr;
  jstring result = nullptr;
  if (charset != nullptr) {
    jbyteArray bytes = env->NewByteArray(length);
    if (bytes != nullptr) {
      // The array goes through the Charset constructor because NewStringUTF expects modified
      // UTF-8, which encodes characters outside the BMP differently.
      if (length > 0) env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte*>(text));
      result = static_cast<jstring>(env->NewObject(string_class, ctor, bytes, charset));
      if (clearJniException(env, "new String(bytes, UTF_8)")) result = nullptr;
      env->DeleteLocalRef(bytes);
    } else {
      clearJniException(env, "NewByteArray");
    }
    env->DeleteLocalRef(charset);
  }
  // Local references are deleted by hand because a native thread that stays attached does not
  // return to Java, where they would be freed.
  env->DeleteLocalRef(string_class);
  return result;
}

}  // namespace Kiv::jni

// libKivAudioProbe.so: the library's own objects, linked with the same recipe as libKivAudio.so,
// plus a few entry points that reach parts of the runtime no SDK call reaches yet.
#include <jni.h>
#include <pthread.h>

#include <string>

#include "foundation/foundation.h"
#include "foundation/kiv_log_sink.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "rtc_base/logging.h"

#define KIVTEST_EXPORT extern "C" __attribute__((visibility("default")))

// Applies `log_path` as the log file, routes WebRTC's log through KivLogSink, logs one WebRTC line
// of each severity and creates a WebRTC object. Returns 0 when every step worked.
KIVTEST_EXPORT int kivtest_webrtc_log_round_trip(const char* log_path) {
  Kiv::storeLogLevel(1);
  Kiv::storeLogFile(log_path, 512);
  LogHandler* file = Kiv::applyStoredLogSettings();
  if (file == nullptr) return 1;
  Kiv::KivLogSink sink;
  rtc::LogMessage::AddLogToStream(&sink, rtc::LS_INFO);
  RTC_LOG(LS_VERBOSE) << "probe verbose line";
  RTC_LOG(LS_INFO) << "probe info line";
  RTC_LOG(LS_WARNING) << "probe warning line with %s inside";
  RTC_LOG(LS_ERROR) << "probe error line";
  rtc::scoped_refptr<webrtc::AudioMixerImpl> mixer = webrtc::AudioMixerImpl::Create();
  rtc::LogMessage::RemoveLogToStream(&sink);
  log_remove_handler(file);
  return mixer != nullptr ? 0 : 2;
}

namespace {

jobject currentApplication(JNIEnv* env) {
  jclass activity_thread = Kiv::findClassAnyThread(env, "android/app/ActivityThread");
  if (activity_thread == nullptr) return nullptr;
  jmethodID current = env->GetStaticMethodID(activity_thread, "currentApplication", "()Landroid/app/Application;");
  jobject app = nullptr;
  if (!Kiv::clearJniException(env, "currentApplication lookup") && current != nullptr) {
    app = env->CallStaticObjectMethod(activity_thread, current);
    Kiv::clearJniException(env, "currentApplication()");
  }
  env->DeleteLocalRef(activity_thread);
  return app;
}

struct AttachProbe {
  jobject thread_object = nullptr;  // global ref of the Java Thread that stood for the native one
  int attachments = 0;
};

void* attachTwice(void* arg) {
  auto* probe = static_cast<AttachProbe*>(arg);
  JNIEnv* first = Kiv::getJniEnv();
  JNIEnv* second = Kiv::getJniEnv();
  if (first == nullptr || second == nullptr) return nullptr;
  jclass thread_class = first->FindClass("java/lang/Thread");
  jmethodID current = first->GetStaticMethodID(thread_class, "currentThread", "()Ljava/lang/Thread;");
  jobject a = first->CallStaticObjectMethod(thread_class, current);
  if (Kiv::clearJniException(first, "currentThread()")) return nullptr;
  jobject b = second->CallStaticObjectMethod(thread_class, current);
  if (Kiv::clearJniException(second, "currentThread()")) return nullptr;
  probe->attachments = (first == second && first->IsSameObject(a, b)) ? 1 : 2;
  probe->thread_object = first->NewGlobalRef(a);
  first->DeleteLocalRef(a);
  first->DeleteLocalRef(b);
  first->DeleteLocalRef(thread_class);
  return nullptr;  // ends without detaching: the key's destructor must do it
}

}  // namespace

extern "C" JNIEXPORT jboolean JNICALL
Java_com_kivaudio_sdk_test_NativeProbe_loadDeviceInfoFromStandIns(JNIEnv* env, jclass) {
  jobject app = currentApplication(env);
  Kiv::setDeviceInfoContext(env, app);
  bool ok = Kiv::loadDeviceInfo();
  Kiv::setDeviceInfoContext(nullptr, nullptr);
  if (app != nullptr) env->DeleteLocalRef(app);
  return ok ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jobjectArray JNICALL Java_com_kivaudio_sdk_test_NativeProbe_deviceInfo(JNIEnv* env, jclass) {
  const std::string values[] = {Kiv::getDeviceManufacturer(), Kiv::getDeviceModel(), Kiv::getDevicePlatform(),
                                Kiv::getDeviceVersion(),      Kiv::getDevicePackage(), Kiv::getDeviceId()};
  jclass string_class = env->FindClass("java/lang/String");
  jobjectArray array = env->NewObjectArray(6, string_class, nullptr);
  for (int i = 0; i < 6 && array != nullptr; ++i) {
    jstring s = env->NewStringUTF(values[i].c_str());
    if (s == nullptr) return nullptr;  // OutOfMemoryError pending for the caller
    env->SetObjectArrayElement(array, i, s);
    env->DeleteLocalRef(s);
  }
  env->DeleteLocalRef(string_class);
  return array;
}

extern "C" JNIEXPORT jint JNICALL Java_com_kivaudio_sdk_test_NativeProbe_attachDetachCycle(JNIEnv* env, jclass) {
  AttachProbe probe;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, attachTwice, &probe) != 0) return -1;
  pthread_join(thread, nullptr);
  if (probe.thread_object == nullptr) return -1;
  // A thread that is still attached would still be alive as a Java thread.
  jclass thread_class = env->FindClass("java/lang/Thread");
  jmethodID is_alive = env->GetMethodID(thread_class, "isAlive", "()Z");
  jboolean alive = env->CallBooleanMethod(probe.thread_object, is_alive);
  if (Kiv::clearJniException(env, "isAlive()")) alive = JNI_TRUE;
  env->DeleteLocalRef(thread_class);
  env->DeleteGlobalRef(probe.thread_object);
  return alive ? -1 : probe.attachments;
}

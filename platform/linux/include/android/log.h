// Linux stand-in for the subset of Android's liblog the system calls. Written from the documented
// behaviour: lines go to stderr as "prio/tag: message" (or to the file named by KIV_ANDROID_LOG_PATH),
// and a hook lets tests read them.
#ifndef KIV_PLATFORM_ANDROID_LOG_H_
#define KIV_PLATFORM_ANDROID_LOG_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_write(int prio, const char* tag, const char* text);
void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...)
    __attribute__((noreturn, format(printf, 3, 4)));

// Linux only: every line written is also passed to the hook (null to remove it).
typedef void (*android_log_shim_hook)(int prio, const char* tag, const char* text, void* user);
void android_log_shim_set_hook(android_log_shim_hook hook, void* user);

#ifdef __cplusplus
}
#endif

#endif  // KIV_PLATFORM_ANDROID_LOG_H_

/*
 * Turns log calls into "letter/tag: text" entries, sent to a file or to stderr, and hands the same
 * entry to an optional hook. The formatting functions fill a local buffer and end in
 * __android_log_write, which does its output and the hook call under the mutex that also guards
 * changing the hook.
 */
#include <android/log.h>

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static android_log_shim_hook g_hook;
static void* g_hook_user;
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

static char priority_letter(int prio) {
  /* The priority is the index: 3 gives 'D', and 8, the silent level, gives 'S'. */
  static const char letters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

void android_log_shim_set_hook(android_log_shim_hook hook, void* user) {
  pthread_mutex_lock(&g_mutex);
  g_hook = hook;
  g_hook_user = user;
  pthread_mutex_unlock(&g_mutex);
}

int __android_log_write(int prio, const char* tag, const char* text) {
  if (tag == NULL) tag = "";
  if (text == NULL) text = "";
  pthread_mutex_lock(&g_mutex);
  const char* path = getenv("KIV_ANDROID_LOG_PATH");
  FILE* out = NULL;
  if (path != NULL && path[0] != '\0') out = fopen(path, "a");
  fprintf(out != NULL ? out : stderr, "%c/%s: %s\n", priority_letter(prio), tag, text);
  if (out != NULL) fclose(out);
  /* Runs with g_mutex held, so a hook must not log or change the hook itself. */
  if (g_hook != NULL) g_hook(prio, tag, text, g_hook_user);
  pthread_mutex_unlock(&g_mutex);
  return 1;
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  return __android_log_write(prio, tag, buffer);
}

void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  __android_log_write(ANDROID_LOG_FATAL, tag, buffer);
  (void)cond;
  abort();
}

/*
 * Resolves the OpenSL ES symbols at run time into one process-wide table and builds the PCM
 * description from a rate and channel count. The load runs once, and its result is kept for later
 * callers, so a failure is not retried. Callers check for a result of 0 before using the table,
 * since a missing symbol leaves its entry null.
 */
#include "audio/devices/opensles_bindings.h"

#include <dlfcn.h>

#include <mutex>

namespace {

OpenSlBindings g_bindings;
int g_load_result = -1;
std::once_flag g_load_once;

// Each interface id is exported as a variable holding the id.
SLInterfaceID lookup_iid(void* library, const char* name, int* missing) {
  // dlsym gives the address of the exported variable, so one more dereference is needed to reach
  // the id itself.
  auto* symbol = static_cast<const SLInterfaceID*>(dlsym(library, name));
  if (!symbol) {
    ++*missing;
    return nullptr;
  }
  return *symbol;
}

void load() {
  // Never closed: the ids and entry points stay in use for the life of the process.
  void* library = dlopen("libOpenSLES.so", RTLD_NOW);
  if (!library) return;
  int missing = 0;
  g_bindings.iid_engine = lookup_iid(library, "SL_IID_ENGINE", &missing);
  g_bindings.iid_android_simple_buffer_queue = lookup_iid(library, "SL_IID_ANDROIDSIMPLEBUFFERQUEUE", &missing);
  g_bindings.iid_android_configuration = lookup_iid(library, "SL_IID_ANDROIDCONFIGURATION", &missing);
  g_bindings.iid_record = lookup_iid(library, "SL_IID_RECORD", &missing);
  g_bindings.iid_volume = lookup_iid(library, "SL_IID_VOLUME", &missing);
  g_bindings.iid_play = lookup_iid(library, "SL_IID_PLAY", &missing);
  g_bindings.create_engine = reinterpret_cast<decltype(g_bindings.create_engine)>(dlsym(library, "slCreateEngine"));
  if (!g_bindings.create_engine) ++missing;
  // Reached only when the library opened; otherwise the initial -1 stands.
  g_load_result = missing;
}

}  // namespace

int opensles_load() {
  std::call_once(g_load_once, load);
  return g_load_result;
}

const OpenSlBindings& opensles_bindings() { return g_bindings; }

SLuint32 opensles_sample_rate(int rate_hz) {
  switch (rate_hz) {
    case 8000:
    case 16000:
    case 22050:
    case 32000:
    case 44100:
    case 48000:
      // OpenSL ES takes rates in millihertz: 16000 Hz becomes 16000000.
      return static_cast<SLuint32>(rate_hz) * 1000;
    default:
      return static_cast<SLuint32>(-1);
  }
}

SLDataFormat_PCM opensles_pcm_format(int rate_hz, int channels, SLuint32 channel_mask) {
  return SLDataFormat_PCM{SL_DATAFORMAT_PCM,          static_cast<SLuint32>(channels), opensles_sample_rate(rate_hz),
                          SL_PCMSAMPLEFORMAT_FIXED_16, SL_PCMSAMPLEFORMAT_FIXED_16,    channel_mask,
                          SL_BYTEORDER_LITTLEENDIAN};
}

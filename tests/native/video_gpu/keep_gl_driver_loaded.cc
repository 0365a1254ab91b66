// Mesa unloads its EGL vendor library and its driver when the last display is terminated, and
// the tests create and terminate many. Allocations still referenced from the unloaded
// libraries' statics would then look leaked to LeakSanitizer; keeping both loaded for the whole
// run keeps those references visible. Harmless when the files are not there.
#include <dlfcn.h>

namespace {

struct KeepGlDriverLoaded {
  KeepGlDriverLoaded() {
    dlopen("libEGL_mesa.so.0", RTLD_NOW | RTLD_NODELETE);
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
  }
} keepGlDriverLoaded;

}  // namespace

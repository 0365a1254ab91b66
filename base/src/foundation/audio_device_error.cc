// Kept in a unit of its own: a test of the sound devices may define notifyAudioDeviceError itself to
// record the reports, and then this unit is simply not linked in.
#include "foundation/audio_device_error.h"

#include <atomic>

namespace Kiv {

namespace {
std::atomic<AudioDeviceErrorHandler> g_handler{nullptr};
}  // namespace

void setAudioDeviceErrorHandler(AudioDeviceErrorHandler handler) { g_handler.store(handler); }

void notifyAudioDeviceError(int kind, int code) {
  if (AudioDeviceErrorHandler handler = g_handler.load()) handler(kind, code);
}

}  // namespace Kiv

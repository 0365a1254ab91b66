// The sound device of old phones (below SDK level 20): capture and playback through the platform's
// private native AudioRecord and AudioTrack in callback mode, reached at run time in libmedia.so
// and libutils.so. Its kind ("libmedia") adds one device, "android sound card", whose reader
// (KivAndroidSoundRead) clocks its ticker by the card and whose writer (KivAndroidSoundWrite)
// plays what the graph delivers; the platform's VoIP mode is on while either runs.
#ifndef KIV_AUDIO_DEVICES_MEDIA_LIBRARY_DEVICE_H_
#define KIV_AUDIO_DEVICES_MEDIA_LIBRARY_DEVICE_H_

#include <cstdint>
#include <string>

#include "audio/devices/sound_device.h"
#include "audio/filter.h"

struct FilterFactory;

extern const SoundDeviceDesc kMediaLibrarySoundDeviceDesc;

// Never registered in the factory: created only by the device.
extern FilterDesc kMediaLibraryReaderDesc;  // KivAndroidSoundRead
extern FilterDesc kMediaLibraryWriterDesc;  // KivAndroidSoundWrite

// The folder both libraries are loaded from (default "/system/lib"; null or empty restores it).
// Read once, at the first detection.
void media_library_set_folder(const char* folder);
std::string media_library_folder();

// The platform's SDK level ("ro.build.version.sdk"), read once per process; 0 when unknown.
int media_library_sdk_level();

// Device-table flags the device reads.
inline constexpr uint32_t kMediaFlagBuiltinEchoCanceller = 0x1;
inline constexpr uint32_t kMediaFlagMicrophoneSource = 0x4;
inline constexpr uint32_t kMediaFlagNoFastOutput = 0x10;
inline constexpr uint32_t kMediaFlagNoFastInput = 0x20;
inline constexpr uint32_t kMediaFlagNoMediaLibrary = 0x40;

// What the device asks of the rest of the engine: this phone's device-table row and the platform
// echo canceller on a capture session. The engine installs its own; the defaults stand for a phone
// without a row and a platform without effects.
struct MediaLibraryPlatform {
  // This phone's row: flags, echo delay (ms) and recommended rate (0: none).
  void (*device_row)(FilterFactory* factory, uint32_t* flags, int* delay_ms, int* recommended_rate);
  void (*enable_echo_canceller)(int session_id, bool enable);
  // Releases the effects made for the session (when its recorder goes); may be null.
  void (*release_effects)(int session_id);
};
const MediaLibraryPlatform& media_library_default_platform();
// Null restores the defaults. Set while no graph of the device runs.
void media_library_set_platform(const MediaLibraryPlatform* platform);
const MediaLibraryPlatform& media_library_platform();

#endif  // KIV_AUDIO_DEVICES_MEDIA_LIBRARY_DEVICE_H_

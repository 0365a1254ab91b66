// The low-latency sound device: capture and playback through the platform's OpenSL ES library. Its
// kind ("openSLES") adds one device, "android sound card", whose reader (KivAndroidSoundRead3)
// records through an Android simple buffer queue and clocks its ticker by the card, and whose writer
// (KivAndroidSoundWrite3) plays what the graph delivers through a second queue.
#ifndef KIV_AUDIO_DEVICES_OPENSLES_DEVICE_H_
#define KIV_AUDIO_DEVICES_OPENSLES_DEVICE_H_

#include <cstdint>

#include "audio/devices/sound_device.h"
#include "audio/filter.h"

struct EngineSettings;
struct FilterFactory;

extern const SoundDeviceDesc kOpenSlesSoundDeviceDesc;

// Never registered in the factory: created only by the device.
extern FilterDesc kOpenSlesReaderDesc;  // KivAndroidSoundRead3
extern FilterDesc kOpenSlesWriterDesc;  // KivAndroidSoundWrite3

// Device-table flags the device reads.
inline constexpr uint32_t kDeviceFlagBuiltinEchoCanceller = 0x1;
inline constexpr uint32_t kDeviceFlagEchoCancellerWithOpenSles = 0x8;
inline constexpr uint32_t kDeviceFlagNoOpenSles = 0x100;

// What the device asks of the rest of the engine when it is detected and when its filters start:
// this phone's device-table row, the routing decisions (recording preset, Android mode, playback
// stream type) and the application's Java buffer-size queries. The engine installs its own; the
// defaults stand for a phone without a table row, the routing tables without Java, and an
// application class without the queries.
struct OpenSlPlatform {
  // This phone's row: flags and echo delay (ms).
  void (*device_row)(FilterFactory* factory, uint32_t* flags, int* delay_ms);
  // The recording preset for a record type.
  int (*record_type)(int record_type, int audio_mode, bool opensles);
  // May replace the preset and set the Android mode before capture starts.
  void (*recorder_audio_mode)(EngineSettings* settings, bool opensles, int* preset);
  // The playback stream type for a route; applies the Android mode for it.
  int (*playback_audio_mode)(EngineSettings* settings, int route);
  // Buffer bytes for (rate, channels) from the application's Java class; <= 0 when it has no such
  // method.
  int (*min_input_frame_size)(int rate, int channels);
  int (*min_output_frame_size)(int rate, int channels);
};
const OpenSlPlatform& opensles_default_platform();
// Null restores the defaults. Set while no OpenSL ES graph runs.
void opensles_set_platform(const OpenSlPlatform* platform);
const OpenSlPlatform& opensles_platform();

// Reports capture trouble (kind 1) to the server connection: code 8 "capture device occupied",
// code 18 "start capture device fail". Nothing happens in a build without the connection handler.
void opensles_report_capture_error(int code);

#endif  // KIV_AUDIO_DEVICES_OPENSLES_DEVICE_H_

// The application-fed sound device: when the application supplies its own audio, the engine
// captures from its Kiv::CustomRecorder and plays to its Kiv::CustomPlayer (or a raw playback
// callback) instead of a platform device. Its kind ("KivAudio") always adds one device, "Custom
// Sound Drive". The reader (KivReadSound) delivers on each tick every PCM buffer the application
// pushed; the writer (KivWriteSound) hands played PCM in fixed-size chunks from its own thread.
#ifndef KIV_AUDIO_DEVICES_CUSTOM_DEVICE_H_
#define KIV_AUDIO_DEVICES_CUSTOM_DEVICE_H_

#include <cstdint>

#include "audio/devices/sound_device.h"
#include "audio/filter.h"

namespace Kiv {
class CustomRecorder;
class CustomPlayer;
}  // namespace Kiv

extern const SoundDeviceDesc kCustomSoundDeviceDesc;
inline constexpr char kCustomSoundDeviceId[] = "KivAudio: Custom Sound Drive";

// Never registered in the factory: created only by the device.
inline constexpr uint32_t kCustomReaderId = 136;
inline constexpr uint32_t kCustomWriterId = 137;
extern FilterDesc kCustomReaderDesc;  // KivReadSound
extern FilterDesc kCustomWriterDesc;  // KivWriteSound

using CustomPlaybackCallback = void (*)(const uint8_t* pcm, int bytes, void* context);

// Configuration of a reader or writer before its preprocess; filters of other kinds are ignored.
void custom_set_recorder(Filter* reader, Kiv::CustomRecorder* recorder);
void custom_set_player(Filter* writer, Kiv::CustomPlayer* player);
void custom_set_playback_callback(Filter* writer, CustomPlaybackCallback callback, void* context);
void custom_set_chunk_size(Filter* writer, int bytes);

#endif  // KIV_AUDIO_DEVICES_CUSTOM_DEVICE_H_

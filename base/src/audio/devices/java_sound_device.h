// The portable sound device: capture through the Java android.media.AudioRecord and playback
// through android.media.AudioTrack, each driven over JNI from a thread of its own. Its kind
// ("Old Android Sound") adds one device, "android sound card", whose reader (KivAndroidSoundRead2)
// hands the graph 20 ms frames of what the recorder captured and clocks its ticker by the card, and
// whose writer (KivAndroidSoundWrite2) plays what the graph delivers in 20 ms chunks.
#ifndef KIV_AUDIO_DEVICES_JAVA_SOUND_DEVICE_H_
#define KIV_AUDIO_DEVICES_JAVA_SOUND_DEVICE_H_

#include "audio/devices/sound_device.h"
#include "audio/filter.h"

struct EngineSettings;
struct FilterFactory;

extern const SoundDeviceDesc kJavaSoundDeviceDesc;

// Never registered in the factory: created only by the device.
extern FilterDesc kJavaSoundReaderDesc;  // KivAndroidSoundRead2
extern FilterDesc kJavaSoundWriterDesc;  // KivAndroidSoundWrite2

// What the device asks of the rest of the engine when its filters are created and started: this
// phone's recommended rate from the device table, the routing decisions (capture source, Android
// mode, playback stream type) and the platform effects on a capture session. The engine installs
// its own; the defaults stand for a phone without a table row, the routing tables without Java and
// a platform without effects.
struct JavaSoundPlatform {
  // This phone's recommended sample rate; 0 for none.
  int (*recommended_rate)(FilterFactory* factory);
  // The capture source for a record type.
  int (*record_type)(int record_type, int audio_mode, bool opensles);
  // May replace the source and set the Android mode before capture starts.
  void (*recorder_audio_mode)(EngineSettings* settings, bool opensles, int* source);
  // The playback stream type for a route; applies the Android mode for it.
  int (*playback_audio_mode)(EngineSettings* settings, int route);
  // The platform's echo canceller, noise suppressor and gain control on a capture session.
  void (*enable_echo_canceller)(int session_id, bool enable);
  void (*enable_noise_suppressor)(int session_id);
  void (*disable_gain_control)(int session_id);
  // Releases the effects made for the session (when the recorder is released); may be null.
  void (*release_effects)(int session_id);
};
const JavaSoundPlatform& java_sound_default_platform();
// Null restores the defaults. Set while no Java sound graph runs.
void java_sound_set_platform(const JavaSoundPlatform* platform);
const JavaSoundPlatform& java_sound_platform();

// Codes reported with kind 1 (capture) and kind 2 (playback) through the process-wide audio-device
// report.
inline constexpr int kJavaSoundKindCapture = 1;
inline constexpr int kJavaSoundKindPlayback = 2;
inline constexpr int kJavaCaptureNoStartMethod = 1;
inline constexpr int kJavaCaptureNoClass = 2;
inline constexpr int kJavaCaptureNoConstructor = 3;
inline constexpr int kJavaCaptureNoMinBufferSize = 4;
inline constexpr int kJavaCaptureNoGetState = 5;
inline constexpr int kJavaCaptureStalled = 8;       // warning 1012 "capture device occupied"
inline constexpr int kJavaCaptureClockSkew = 11;
inline constexpr int kJavaCaptureStartFailed = 18;  // error 3 "start capture device fail"
inline constexpr int kJavaPlaybackBacklogFlushed = 1;

#endif  // KIV_AUDIO_DEVICES_JAVA_SOUND_DEVICE_H_

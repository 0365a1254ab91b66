// What the audio engine asks of the Android platform and of the application's Java classes.
#ifndef KIV_AUDIO_AUDIO_ENGINE_PLATFORM_H_
#define KIV_AUDIO_AUDIO_ENGINE_PLATFORM_H_

#include <jni.h>

namespace Kiv {

// Wires the sound devices' platform hooks to the device table, routing and platform effects; the
// restore puts the devices' defaults back. Called while no device graph runs.
void installAudioDevicePlatforms();
void restoreAudioDevicePlatforms();

// The audio-only API's Java AudioFactory class, asked for buffer sizes when the room API's
// ChannelEngine is not there. Kept as a global reference; null drops it.
void setAudioFactoryJavaClass(JNIEnv* env, jclass cls);

// The room API's static ChannelEngine.getAudioRoute(), or -1 when the class is not known.
int askJavaAudioRoute();

// AudioManager.isBluetoothScoOn() of the application; false without Java.
bool androidBluetoothScoOn();

}  // namespace Kiv

#endif  // KIV_AUDIO_AUDIO_ENGINE_PLATFORM_H_

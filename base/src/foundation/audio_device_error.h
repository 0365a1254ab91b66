// The sound devices' trouble reports, from the audio engine's device threads to whoever turns them
// into the application's warnings and errors (the server connection). Both sides link this unit;
// until a handler is installed the reports go nowhere.
#ifndef KIV_FOUNDATION_AUDIO_DEVICE_ERROR_H_
#define KIV_FOUNDATION_AUDIO_DEVICE_ERROR_H_

namespace Kiv {

// kind 1 capture, 2 playback; code as the device gives it.
using AudioDeviceErrorHandler = void (*)(int kind, int code);

// Installs the process-wide handler (null removes it).
void setAudioDeviceErrorHandler(AudioDeviceErrorHandler handler);

// Hands a device error to the installed handler, if any. Safe from any thread.
void notifyAudioDeviceError(int kind, int code);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_AUDIO_DEVICE_ERROR_H_

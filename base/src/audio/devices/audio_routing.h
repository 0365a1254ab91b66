// How the engine's audio settings and the current route become Android terms: the capture source
// or OpenSL ES recording preset, the playback stream type, and the AudioManager's mode, Bluetooth
// SCO and speakerphone state. The sound devices call these when they start; the engine calls the
// playback function when it refreshes the audio mode.
#ifndef KIV_AUDIO_DEVICES_AUDIO_ROUTING_H_
#define KIV_AUDIO_DEVICES_AUDIO_ROUTING_H_

#include <jni.h>

#include "foundation/log_core.h"

struct EngineSettings;

// Audio routes.
inline constexpr int kRouteLoudspeaker = 0;
inline constexpr int kRouteEarpiece = 1;
inline constexpr int kRouteWiredHeadset = 2;
inline constexpr int kRouteBluetooth = 3;

// Android stream types and modes.
inline constexpr int kStreamVoiceCall = 0;
inline constexpr int kStreamMusic = 3;
inline constexpr int kModeNormal = 0;
inline constexpr int kModeInCommunication = 3;

// The capture preset (OpenSL ES) or the Java capture source for a record type; -1 picks by the
// audio mode.
int getRecordType(int record_type, int audio_mode, bool opensles);

// May replace the preset with the route's configured record type and puts Android in
// communication mode before capture starts.
void setRecorderAudioMode(EngineSettings* settings, bool opensles, int* preset);

// The playback stream type for a route; applies the Android mode, SCO and speakerphone for it.
int setPlaybackAudioMode(EngineSettings* settings, int route);

// A debug line of the sound devices.
void devices_log(const char* format, ...) KIV_PRINTF_FORMAT(1, 2);

// The application's AudioManager, reached through the calling thread's JNI environment. Without a
// VM, an Application or the service every call does nothing and the getters return -1.
class AndroidAudioManager {
 public:
  AndroidAudioManager();
  ~AndroidAudioManager();
  AndroidAudioManager(const AndroidAudioManager&) = delete;
  AndroidAudioManager& operator=(const AndroidAudioManager&) = delete;

  bool valid() const { return manager_ != nullptr; }
  void setMode(int mode);
  void startBluetoothSco();
  void stopBluetoothSco();
  void setBluetoothScoOn(bool on);
  void setSpeakerphoneOn(bool on);
  int getStreamMaxVolume(int stream);
  int getStreamVolume(int stream);
  void setStreamVolume(int stream, int index, int flags);

 private:
  void callVoid(const char* name, const char* signature, ...);
  int callInt(const char* name, const char* signature, ...);

  JNIEnv* env_ = nullptr;
  jobject manager_ = nullptr;  // local reference
  jclass class_ = nullptr;     // local reference
};

#endif  // KIV_AUDIO_DEVICES_AUDIO_ROUTING_H_

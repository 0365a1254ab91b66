// The process-wide audio engine: Kiv::AudioFactory builds it once, the room API and the audio-only
// Java API drive it through Kiv::AudioEngine. Statics and operations return 0 for success and -1
// for failure; the engine never owns or deletes an observer.
#ifndef KIV_AUDIO_AUDIO_ENGINE_H_
#define KIV_AUDIO_AUDIO_ENGINE_H_

#include <cstdint>

#include "audio/audio_interfaces.h"

#define KIV_AUDIO_API __attribute__((visibility("default")))

struct FilterFactory;

namespace Kiv {

struct AudioConfig;  // ChannelEngine/audio_config.h
class CustomRecorder;  // ChannelEngine/sound_card.h
class CustomPlayer;

// Audio routes.
inline constexpr int kAudioRouteSpeaker = 0;
inline constexpr int kAudioRouteEarpiece = 1;
inline constexpr int kAudioRouteHeadset = 2;
inline constexpr int kAudioRouteBluetooth = 3;

// Engine work modes.
inline constexpr int kWorkModeListen = 0;
inline constexpr int kWorkModeTalk = 1;

// The event a record event observer receives as onEvent(-1, id) when the capture device fails.
inline constexpr uint32_t kCaptureDeviceErrorEvent = 0x423a35d3;

// The operations are declared in their interface order; keep it.
class KIV_AUDIO_API AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // params[7] is the sample rate, params[8] the channel count; the rest is ignored.
  virtual void setAudioParams(const int params[10]) = 0;
  virtual AudioStream* getOutputStream() = 0;
  virtual AudioStream* getDownlinkStream() = 0;
  virtual AudioStream* getInputStream() = 0;
  virtual AudioStream* getUplinkStream() = 0;
  // Measures the echo delay of the current devices; the delay in ms, or a negative value.
  virtual int detectEcho() = 0;
  virtual void setRecordEventObsever(EventObserver* observer, int intervalMs, int64_t observerId) = 0;
  virtual void setRecordDataObsever(DataObserver* observer, int64_t observerId, int samplerate,
                                    int channels, int bufSize) = 0;
  virtual void setPlaybackDataObsever(DataObserver* observer, int64_t observerId, int samplerate,
                                      int channels, int bufSize) = 0;
  // Audio-only API start (mode 1 talk, 0 listen); -1 when the process runs the channel engine,
  // 1 when already started.
  virtual int engineStart(int mode) = 0;
  virtual bool engineIsStarted() = 0;
  // 0..400, 100 = unchanged; the gain is capped at 4.0.
  virtual void adjustMicVolume(int volume) = 0;
  virtual void adjustPlayVolume(int volume) = 0;
  virtual void enableHowlingSuppression(bool enable) = 0;
  // Records the call (microphone and what is played) into a WAV file; only while started.
  virtual int startRecord(const char* path) = 0;
  virtual void stopRecord() = 0;
  virtual int setInEarMonitoringDataObserver(DataObserver* observer, int64_t observerId, int samplerate,
                                             int channels, int bufSize) = 0;
  virtual int enableInEarMonitoring(bool enable) = 0;
  // 0..100.
  virtual int setInEarMonitoringVolume(int volume) = 0;
  virtual void engineStop() = 0;
  virtual AudioConfig* getAudioConfig() = 0;
  virtual int reservedQuery() = 0;
  virtual FilterFactory* getFilterFactory() = 0;
  // Application-fed capture and playback devices (not owned); null clears.
  virtual void setCustomRecorder(CustomRecorder* recorder) = 0;
  virtual void setCustomPlayer(CustomPlayer* player) = 0;
  // Takes effect at the next start.
  virtual void setAudioConfig(const AudioConfig& config) = 0;
  virtual void reservedStore(const int32_t block[7]) = 0;
  virtual void refreshAudioMode(bool speaker) = 0;
  virtual void setMusicPlaying(bool playing) = 0;
  // 1 opus with packet header, other values L16; used when the uplink graph is next built.
  virtual void setUplinkEncodeMode(int mode) = 0;
  // Music quality (true) or voice quality for the uplink encoder.
  virtual void improveAudioQuality(bool music) = 0;
  // False zeroes the captured frames before mixing, observers and encoding.
  virtual void setCaptureEnabled(bool enabled) = 0;
  virtual int reservedSize() = 0;
  // Bytes captured since the last start in talk mode; -1 when stopped or listening.
  virtual int64_t getCapturedBytes() = 0;
  virtual int64_t getStartTimeMs() = 0;
  virtual void setAudioRoute(int route) = 0;
  virtual int changeEngineMode(int mode) = 0;
  virtual int getUplinkEncodeMode() = 0;
  // One mixed downlink frame (length in bytes) towards the playback device.
  virtual void pushPlaybackData(int16_t* pcm, int length) = 0;
  virtual int getSampleRate() = 0;
  virtual EventObserver* getRecordEventObserver() = 0;
  virtual DataObserver* getRecordDataObserver() = 0;
  virtual DataObserver* getPlaybackDataObserver() = 0;
  // 1 talk, 0 listen, without a restart; -1 when stopped or unchanged.
  virtual int changeWorkmode(int workmode) = 0;
  // Room API start; -1 unless the process runs the channel engine, 1 when already started.
  virtual int channelEngineStart(int mode) = 0;
  virtual void setCallVolume(int volume) = 0;
  virtual bool engineIsRunning() = 0;
};

class KIV_AUDIO_API AudioEngineBase : public AudioEngine {};
class KIV_AUDIO_API AudioEngineBase2 : public AudioEngineBase {};

class KIV_AUDIO_API AudioFactory {
 public:
  // The single engine, built on the first call; null when the build fails (the next call tries
  // again).
  static AudioEngine* GetEngineInstance();
  // Text of the last build error, "" when none.
  static const char* GetError();
  // Kept for the next build; a null or empty path is ignored. sizeKb defaults to 512.
  static void SetLogFile(const char* path, int sizeKb = 512);
  // 0..5 (0 and 5 fatal only, 1 debug, 2 info, 3 warning, 4 error); kept for the next build.
  static void SetLogLevel(int level);
};

}  // namespace Kiv

#endif  // KIV_AUDIO_AUDIO_ENGINE_H_

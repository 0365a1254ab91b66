// The room API: Kiv::ChannelEngine, reached from Java through the JNI binding or by native callers.
#ifndef KIV_CHANNELENGINE_CHANNEL_ENGINE_H_
#define KIV_CHANNELENGINE_CHANNEL_ENGINE_H_

#include <cstdint>
#include <vector>

#include "ChannelEngine/channel_observer.h"

#define KIV_API __attribute__((visibility("default")))

namespace Kiv {

// Log levels of SetLogLevel.
enum LogLevel : int {
  LOG_LEVEL_NONE = 0,
  LOG_LEVEL_DEBUG_ALL = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARN = 3,
  LOG_LEVEL_ERR = 4,
  LOG_LEVEL_FATAL_ONLY = 5,
};

// Records owned by the engines behind the room API; the API only passes them through.
class DataObserver;        // PCM and packet observer of the audio engine
class VideoFrameObserver;  // decoded-frame observer of the video engine
class ChannelPlayer;       // application-fed source of one audio stream
struct VideoView;          // view object, render and mirror mode, uid
struct VideoEncoderConfiguration;
struct RelayDestination;  // {room, token}

// Beauty filter options: a level and four strengths, each in [0, 1].
struct BeautyOptions {
  int32_t level = 1;
  float lighteningLevel = 0.6f;  // whitening
  float smoothnessLevel = 0.5f;  // skin smoothing
  float rednessLevel = 0.1f;
  float sharpnessLevel = 0.3f;
};

// An application-made video frame: the Java frame buffer object and its timing.
struct ExternalVideoFrame {
  int32_t format = 0;
  void* buffer = nullptr;  // JNI reference to the frame buffer object, valid during the call
  uint64_t reserved[2] = {0, 0};
  int32_t rotation = 0;  // degrees
  int64_t timestampNs = 0;
};

struct CameraCaptureConfig {
  int32_t width = 0;
  int32_t height = 0;
  int32_t direction = 0;
};

// Results: 0 success, -1 closing, no connection, not joined or refused, -2 invalid argument; getters return
// the value or -1.
class KIV_API ChannelEngine {
 public:
  // The one engine of the process: made on the first call with a non-null app key and observer, returned
  // unchanged (arguments ignored) while it exists; null when it cannot be made (GetError says why).
  static ChannelEngine* GetChannelInstance(const char* appKey, ChannelObserver* observer);
  static void Destroy();
  static const char* GetError();
  // "V_VIDEO_1.6.2"
  static const char* GetKivVersion();
  // Take effect when the audio engine is next built; an empty path keeps the earlier one.
  static void SetLogFile(const char* path, int size_kb);
  static void SetLogLevel(LogLevel level);

  // Audio configuration, data observers and external audio.
  virtual int setAudioConfig(int profile, int audioMode) = 0;
  virtual int setRecordDataObserver(DataObserver* observer, int64_t observerId, int sampleRate, int channels,
                                    int bufferSize) = 0;
  virtual int setPlaybackDataObserver(DataObserver* observer, int64_t observerId, int sampleRate, int channels,
                                      int bufferSize) = 0;
  virtual int setEarMonitorDataObserver(DataObserver* observer, int64_t observerId, int sampleRate, int channels,
                                        int bufferSize) = 0;
  virtual int setExternalRecorder(bool enable, int sampleRate, int channels) = 0;
  virtual int pushExternalRecordFrame(const uint8_t* data, int length) = 0;
  virtual int setExternalPlayer(bool enable, DataObserver* observer, int64_t observerId, int sampleRate, int channels,
                                int minFrameSize) = 0;
  virtual int setVolumeDetection(int intervalMs) = 0;
  virtual int enableLocalAudio(bool enable) = 0;
  virtual int enableAudio() = 0;
  virtual int disableAudio() = 0;

  // Joining; token and user name may be null.
  virtual int join(const char* token, const char* roomName, uint32_t uid, const char* userName) = 0;
  virtual int setSpeakerOn(bool on) = 0;
  virtual void routeAudioTo(int route) = 0;
  virtual int changeRole(int role) = 0;  // 0 talker, 1 audience

  // Muting and volumes (0..400, 100 = unchanged).
  virtual int muteLocalAudio(bool mute) = 0;
  virtual int muteRemoteAudio(uint32_t uid, bool mute) = 0;
  virtual int muteAllRemoteAudio(bool mute) = 0;
  virtual int setDefaultMuteAllRemoteAudio(bool mute) = 0;
  virtual int adjustUserPlaybackVolume(uint32_t uid, int volume) = 0;
  virtual int adjustRecordingVolume(int volume) = 0;
  virtual int adjustPlaybackVolume(int volume) = 0;

  // Recording and in-ear monitoring.
  virtual int startRecord(const char* filePath) = 0;
  virtual int stopRecord() = 0;
  virtual int enableInEarMonitoring(bool enable) = 0;
  virtual int setInEarMonitoringVolume(int volume) = 0;
  virtual int leave() = 0;

  // Sound mixing (volumes 0..100); loop count -1 plays endlessly.
  virtual int startSoundMixing(const char* filePath, int loopCount, bool publish) = 0;
  virtual int stopSoundMixing() = 0;
  virtual int pauseSoundMixing() = 0;
  virtual int resumeSoundMixing() = 0;
  virtual int setSoundMixingPosition(int positionMs) = 0;
  virtual int getSoundMixingCurrentPosition() = 0;
  virtual int getSoundMixingDuration() = 0;
  virtual int setSoundMixingPitch(int pitch) = 0;
  virtual int adjustSoundMixingVolume(int volume) = 0;
  virtual int adjustSoundMixingPlayoutVolume(int volume) = 0;
  virtual int adjustSoundMixingPublishVolume(int volume) = 0;
  virtual int getSoundMixingPlayoutVolume() = 0;
  virtual int getSoundMixingPublishVolume() = 0;

  // Effects.
  virtual int playEffect(int effectId, const char* filePath, int loopCount, bool publish) = 0;
  virtual int stopEffect(int effectId) = 0;
  virtual int stopAllEffects() = 0;
  virtual int pauseEffect(int effectId) = 0;
  virtual int pauseAllEffects() = 0;
  virtual int resumeEffect(int effectId) = 0;
  virtual int resumeAllEffects() = 0;
  virtual int getEffectsVolume() = 0;
  virtual int setEffectsVolume(int volume) = 0;
  virtual int setVolumeOfEffect(int effectId, int volume) = 0;

  // Video, views and preview.
  virtual int enableVideo() = 0;
  virtual int disableVideo() = 0;
  virtual int setVideoEncoderConfiguration(const VideoEncoderConfiguration& configuration) = 0;
  virtual int setupLocalVideo(const VideoView& view) = 0;
  virtual int setupRemoteVideo(const VideoView& view) = 0;
  virtual int setLocalRenderMode(int renderMode, int mirrorMode) = 0;
  virtual int setRemoteRenderMode(uint32_t uid, int renderMode, int mirrorMode) = 0;
  virtual int startPreview() = 0;
  virtual int stopPreview() = 0;
  virtual int switchCamera() = 0;
  virtual int enableLocalVideo(bool enable) = 0;
  virtual int muteLocalVideoStream(bool muted) = 0;
  virtual int muteRemoteVideoStream(uint32_t uid, bool muted) = 0;
  virtual int muteAllRemoteVideoStreams(bool muted) = 0;
  virtual int setDefaultMuteAllRemoteVideoStreams(bool mute) = 0;

  // Camera.
  virtual int setCameraCaptureConfig(const CameraCaptureConfig& config) = 0;
  virtual bool isCameraZoomSupported() = 0;
  virtual bool isCameraTorchSupported() = 0;
  virtual bool isCameraFocusPositionInPreviewSupported() = 0;
  virtual bool isCameraExposurePositionSupported() = 0;
  virtual bool isCameraAutoFocusFaceModeSupported() = 0;
  virtual float getCameraMaxZoomFactor() = 0;
  virtual int setCameraZoomFactor(float factor) = 0;
  virtual int setCameraFocusPositionInPreview(float x, float y) = 0;
  virtual int setCameraExposurePosition(float x, float y) = 0;
  virtual int setCameraTorchOn(bool on) = 0;
  virtual int setCameraAutoFocusFaceModeEnabled(bool enabled) = 0;

  // Frames in and out, beauty, relay.
  virtual int registerVideoFrameObserver(VideoFrameObserver* observer) = 0;
  virtual int setBeautyEffectOptions(bool enabled, const BeautyOptions& options) = 0;
  virtual int setExternalVideoSource(bool enable, bool useTexture) = 0;
  virtual int pushExternalVideoFrame(ExternalVideoFrame* frame) = 0;
  virtual int startChannelRelay(const std::vector<RelayDestination>& destinations) = 0;
  virtual int updateChannelRelay(const std::vector<RelayDestination>& destinations) = 0;
  virtual int stopChannelRelay() = 0;

 protected:
  // Only Destroy deletes the engine.
  virtual ~ChannelEngine() = default;

 public:
  // Players fed by the application: heard locally, or sent to the room. Null unless joined.
  virtual ChannelPlayer* createChannelPlayer(int sampleRate, int channels) = 0;
  virtual ChannelPlayer* createChannelPublishPlayer(int sampleRate, int channels) = 0;
  virtual void setCallVolume(int volume) = 0;
};

// Packet hooks: one process-wide function each, stored atomically; null clears it.
using PacketObserver = void (*)(unsigned uid, int type, unsigned char* bytes, int length);
// Returns true when it consumed the frame.
using EncodedFrameObserver = bool (*)(unsigned uid, const char* codecName, const uint8_t* bytes, unsigned size,
                                      unsigned rtpTimestamp);
KIV_API void registerAudioPacketObserver(PacketObserver observer);
KIV_API void registerVideoPacketObserver(PacketObserver observer);
KIV_API void registerRemoteEncodedFrameObserver(EncodedFrameObserver observer);

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_CHANNEL_ENGINE_H_

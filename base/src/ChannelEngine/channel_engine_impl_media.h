// What the room engine drives below it: the process-wide audio engine with its two streams, the
// application-fed sound cards, the video engine and the mixer manager. The room engine reaches all
// of them through this one seam, so its own logic (users, reactions, room API) stays the same
// whichever of those components a build carries, and tests can stand in for them.
#ifndef KIV_CHANNELENGINE_CHANNEL_ENGINE_IMPL_MEDIA_H_
#define KIV_CHANNELENGINE_CHANNEL_ENGINE_IMPL_MEDIA_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_interfaces.h"
#include "connection/conn_handler.h"
#include "foundation/startup_tables.h"

namespace Kiv {

class ChannelEngineImpl;
class ChannelPlayer;
class FecRepairSender;
class MixerCommands;
class VideoFrameObserver;
struct AudioConfig;
struct BeautyOptions;
struct ExternalVideoFrame;
struct OnlineEngineValues;

// The server's video parameters, as the video engine takes them (-1: not given).
struct OnlineVideoSettings {
  int32_t beauty = -1;              // -1 absent, else 0 / 1
  int32_t codec = -1;               // raw value
  int32_t cap_w = -1, cap_h = -1, en_w = -1, en_h = -1, en_fps = -1, en_min_fps = -1, en_rate = -1,
          en_min_rate = -1;
  int32_t remote_view_encode = -1;  // -1 absent, else 0 / 1
  std::vector<OnlineVideoRate> rates;
  int32_t key_interval = -1;        // -1 absent
  bool has_key_interval = false;
};

class EngineMedia {
 public:
  virtual ~EngineMedia() = default;

  // Called once by the engine's constructor, after the connection handler exists: the media side
  // wires its observers to the engine and hands the handler what it needs (video engine, mixer).
  virtual void attach(ChannelEngineImpl* engine, ConnHandler* handler) = 0;
  // Teardown, before the connection handler goes: nothing may send through it afterwards.
  virtual void stopAllMedia() = 0;
  // Teardown, after the connection handler went: mixer manager first, then (deleteAudioEngine)
  // the audio engine, the video engine and the rest.
  virtual void destroyMixer() = 0;
  virtual void destroyAll() = 0;

  // ---- audio engine
  virtual bool hasAudioEngine() = 0;
  virtual void useCustomDevices(bool recorder, bool player) = 0;
  virtual void setUplinkEncodeMode(int mode) = 0;
  virtual int getUplinkEncodeMode() = 0;
  virtual int getSampleRate() = 0;
  // Channels of the audio engine's current configuration.
  virtual int audioChannels() = 0;
  virtual void setAudioConfig(const AudioConfig& config) = 0;
  virtual void engineStop() = 0;
  virtual bool engineIsStarted() = 0;
  virtual int channelEngineStart(int mode) = 0;
  virtual int changeEngineMode(int mode) = 0;
  virtual void adjustMicVolume(int volume) = 0;
  virtual void adjustPlayVolume(int volume) = 0;
  virtual void setRecordEventObserver(EventObserver* observer, int intervalMs, int64_t observerId) = 0;
  virtual void setUplinkSink(DataObserver* observer, int64_t observerId) = 0;
  // A remote source of the downlink stream; null when every slot is taken.
  virtual AudioSource* createRemoteSource() = 0;
  virtual int startRecord(const char* path) = 0;
  virtual void stopRecord() = 0;
  virtual void refreshAudioMode(bool speaker) = 0;
  virtual void setCaptureEnabled(bool enabled) = 0;
  virtual int enableInEarMonitoring(bool enable) = 0;
  virtual int setInEarMonitoringVolume(int volume) = 0;
  virtual void setCallVolume(int volume) = 0;
  virtual void setAudioRoute(int route) = 0;
  virtual void setRecordDataObserver(DataObserver* o, int64_t id, int rate, int channels, int size) = 0;
  virtual void setPlaybackDataObserver(DataObserver* o, int64_t id, int rate, int channels, int size) = 0;
  virtual void setInEarMonitoringDataObserver(DataObserver* o, int64_t id, int rate, int channels, int size) = 0;
  // The pacing values of the server's configuration (packet interval and loss for the opus
  // encoders, audio/video synchronisation and video pacing switches), applied before audio starts.
  virtual void applyServerTuning(int packetIntervalMs, int packetLossPerc, int disableAvSync, int disablePacing) = 0;
  // A player fed by the application: heard locally (publish false) or sent to the room.
  virtual ChannelPlayer* createChannelPlayer(bool publish, int rate, int channels) = 0;

  // ---- application-fed sound cards
  virtual void configureExternalRecorder(int rate, int channels) = 0;
  // False when the recorder is not running.
  virtual bool pushExternalRecordFrame(const uint8_t* data, int length) = 0;
  virtual void configureExternalPlayer(DataObserver* observer, int64_t observerId, int rate, int channels,
                                       int frameSize) = 0;

  // ---- mixer manager (false / -1 when there is none)
  virtual bool hasMixer() = 0;
  virtual int getSoundPosition() = 0;
  virtual int getSoundDuration() = 0;
  virtual int setSoundVolume(int volume) = 0;
  virtual int setSoundPlayoutVolume(int volume) = 0;
  virtual int setSoundPublishVolume(int volume) = 0;
  virtual int getSoundPlayoutVolume() = 0;
  virtual int getSoundPublishVolume() = 0;
  virtual int getEffectsVolume() = 0;
  virtual int setEffectsVolume(int volume) = 0;
  virtual int setVolumeOfEffect(int effectId, int volume) = 0;
  virtual void stopSound() = 0;
  virtual void stopAllEffects() = 0;
  // The file decoder's values from the server's audio configuration.
  virtual void applyFileDecoderSettings(const OnlineEngineValues& values) = 0;

  // ---- video engine
  virtual bool videoEnabled() = 0;
  virtual bool localVideoEnabled() = 0;
  virtual void setVideoEnabled(bool video, bool localVideo) = 0;
  virtual void setLocalVideoEnabledOnly(bool localVideo) = 0;
  virtual bool previewOn() = 0;
  virtual void setPreviewOn(bool on) = 0;
  virtual bool sendStreamStarted() = 0;
  virtual bool localViewSet() = 0;
  virtual void localViewModes(int* renderMode, int* mirrorMode) = 0;
  virtual void setCodec(int codec) = 0;
  virtual void createCall() = 0;
  virtual void destroyCall() = 0;
  virtual void startLocalCapture(bool start) = 0;
  virtual void setLocalVideoSink(bool attach) = 0;
  virtual void startVideoSendStream(uint32_t localUid) = 0;
  virtual void stopVideoSendStream() = 0;
  virtual void startVideoRecvStream(uint32_t uid, uint32_t localUid, int delayMs, int codec) = 0;
  virtual void stopVideoRecvStream(uint32_t uid) = 0;
  virtual void stopAllVideoRecvStream() = 0;
  virtual void resetVideoRecvStreamDelay(int delayMs) = 0;
  virtual void setPublishingAllowed(bool allowed) = 0;
  // Back to the state before any room: first-frame flags, online video parameters.
  virtual void resetRoomVideoState() = 0;
  virtual void encoderSize(int* width, int* height, int* frameRate) = 0;
  virtual void pushRemoteVideoData(uint32_t uid, const uint8_t* packet, int length) = 0;
  // A video packet rebuilt from repair packets, as received (protocol header included).
  virtual void pushRebuiltVideoData(uint32_t uid, const uint8_t* packet, int length) = 0;
  // The send stream's video FEC coder: made and freed with the send stream by the video engine,
  // null without one. Only the thread that sends video uses it.
  virtual FecRepairSender* videoFecSender() = 0;
  virtual void setLocalVideoView(const VideoView& view) = 0;
  virtual void setRemoteVideoView(const VideoView& view) = 0;
  virtual void setLocalRenderMode(int renderMode, int mirrorMode) = 0;
  virtual void setRemoteRenderMode(uint32_t uid, int renderMode, int mirrorMode) = 0;
  virtual void toggleCameraFacing(int* newFacing) = 0;
  virtual void setVideoEncoderConfiguration(const VideoEncoderConfiguration& configuration) = 0;
  virtual void reapplyVideoEncoderConfiguration() = 0;
  virtual void changeVideoEncoderForRemoteViews(int width, int height) = 0;
  virtual std::vector<ViewSize> takeRemoteViewSizes() = 0;
  virtual void applyOnlineVideo(const OnlineVideoSettings& values) = 0;
  // Camera queries and commands.
  virtual bool cameraQuery(int which) = 0;  // 0 zoom, 1 torch, 2 focus, 3 exposure, 4 face focus
  virtual float getCameraMaxZoomFactor() = 0;
  virtual void cameraCommand(int which, float a, float b) = 0;  // as cameraQuery
  virtual int registerVideoFrameObserver(VideoFrameObserver* observer) = 0;
  virtual int setBeautyEffectOptions(bool enabled, const BeautyOptions& options) = 0;
  virtual int setExternalVideoSource(bool enable, bool useTexture) = 0;
  virtual int pushExternalVideoFrame(ExternalVideoFrame* frame) = 0;
};

// The media of this build: the real audio engine (null when it cannot be made; AudioFactory says
// why), video engine and mixer manager when the build carries them.
std::unique_ptr<EngineMedia> makeEngineMedia();
// The text of the last failure of makeEngineMedia.
const char* engineMediaError();

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_CHANNEL_ENGINE_IMPL_MEDIA_H_

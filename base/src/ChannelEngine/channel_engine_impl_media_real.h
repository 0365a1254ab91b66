// The media of the shipped library: the process-wide audio engine, the application-fed sound cards,
// the mixer manager, the video engine and WebRTC's log sink. Its audio half and its video half live in
// two units (their headers cannot meet in one).
#ifndef KIV_CHANNELENGINE_CHANNEL_ENGINE_IMPL_MEDIA_REAL_H_
#define KIV_CHANNELENGINE_CHANNEL_ENGINE_IMPL_MEDIA_REAL_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "ChannelEngine/channel_engine_impl_media.h"

namespace Kiv {

// Forward declarations are enough here because the members below are only pointers. Including the
// full headers instead would bring the audio and video headers together in both units.
class AudioEngine;
class CustomPlayer;
class CustomRecorder;
class KivLogSink;
class MixerManager;
class VideoEngine;
class MixerListenerBridge;
class VideoObserverBridge;

// What the video engine reports, towards the room engine.
struct VideoReports {
  // The bridge calls these functions without testing for an empty one, so whoever fills the struct
  // must set all five. They may run on the video engine's own threads and can still be running
  // until the bridge's detach returns.
  std::function<void(uint32_t uid, const uint8_t* data, int length, int kind, bool retransmit)> sendVideoFrame;
  std::function<void(int width, int height)> firstLocalFrame;
  std::function<void()> firstLocalFramePublished;
  std::function<void(uint32_t uid, int width, int height)> firstRemoteDecoded;
  std::function<void(uint32_t uid, int width, int height)> firstRemoteFrame;
};

// Only the name is needed for the factory's declaration below. Code that destroys the returned
// pointer needs the full type, as the video unit has.
class VideoStatsSource;

// The video engine's send and receive snapshots and the call's estimates as the connection's video
// quality records read them (registered with setVideoStatsSource while the video engine lives).
std::unique_ptr<VideoStatsSource> makeVideoStatsSource(VideoEngine* video);

// Stores the server configuration's tuning in the process-wide switches of the audio codecs and
// the video stack (the connection handler has already applied the defaults of absent keys).
void applyServerTuningSwitches(int packetIntervalMs, int packetLossPerc, int disableAvSync, int disablePacing);

class RealEngineMedia : public EngineMedia {
 public:
  // Builds the audio engine, then the video side and the sound cards. No mixer manager exists and
  // video reports are dropped until attach runs.
  RealEngineMedia();
  // Defined in the audio unit because the unique_ptr members need the complete types of the sound
  // cards and the listener bridge to delete them. A defaulted destructor in this header would not
  // compile in units that see only the forward declarations.
  ~RealEngineMedia() override;

  void attach(ChannelEngineImpl* engine, ConnHandler* handler) override;
  // Implemented in the video half: it closes the report path and then stops the video streams and
  // the capture. It does not touch the audio engine, which is stopped through engineStop.
  void stopAllMedia() override;
  void destroyMixer() override;
  void destroyAll() override;

  // False both when construction failed and after destroyAll, since each leaves mAudio null.
  bool hasAudioEngine() override { return mAudio != nullptr; }
  void useCustomDevices(bool recorder, bool player) override;
  void setUplinkEncodeMode(int mode) override;
  int getUplinkEncodeMode() override;
  int getSampleRate() override;
  int audioChannels() override;
  void setAudioConfig(const AudioConfig& config) override;
  void engineStop() override;
  bool engineIsStarted() override;
  int channelEngineStart(int mode) override;
  int changeEngineMode(int mode) override;
  void adjustMicVolume(int volume) override;
  void adjustPlayVolume(int volume) override;
  void setRecordEventObserver(EventObserver* observer, int intervalMs, int64_t observerId) override;
  void setUplinkSink(DataObserver* observer, int64_t observerId) override;
  AudioSource* createRemoteSource() override;
  int startRecord(const char* path) override;
  void stopRecord() override;
  void refreshAudioMode(bool speaker) override;
  void setCaptureEnabled(bool enabled) override;
  int enableInEarMonitoring(bool enable) override;
  int setInEarMonitoringVolume(int volume) override;
  void setCallVolume(int volume) override;
  void setAudioRoute(int route) override;
  void setRecordDataObserver(DataObserver* o, int64_t id, int rate, int channels, int size) override;
  void setPlaybackDataObserver(DataObserver* o, int64_t id, int rate, int channels, int size) override;
  void setInEarMonitoringDataObserver(DataObserver* o, int64_t id, int rate, int channels, int size) override;
  ChannelPlayer* createChannelPlayer(bool publish, int rate, int channels) override;
  void applyServerTuning(int packetIntervalMs, int packetLossPerc, int disableAvSync, int disablePacing) override;

  void configureExternalRecorder(int rate, int channels) override;
  bool pushExternalRecordFrame(const uint8_t* data, int length) override;
  void configureExternalPlayer(DataObserver* observer, int64_t observerId, int rate, int channels,
                               int frameSize) override;

  // True only between attach and destroyMixer.
  bool hasMixer() override { return mMixer != nullptr; }
  int getSoundPosition() override;
  int getSoundDuration() override;
  int setSoundVolume(int volume) override;
  int setSoundPlayoutVolume(int volume) override;
  int setSoundPublishVolume(int volume) override;
  int getSoundPlayoutVolume() override;
  int getSoundPublishVolume() override;
  int getEffectsVolume() override;
  int setEffectsVolume(int volume) override;
  int setVolumeOfEffect(int effectId, int volume) override;
  void stopSound() override;
  void stopAllEffects() override;
  void applyFileDecoderSettings(const OnlineEngineValues& values) override;

  bool videoEnabled() override;
  // The local video flag is kept here and not in the video engine, so it can be read even when
  // there is no video engine. It says what was asked for, not whether the camera runs.
  bool localVideoEnabled() override { return mLocalVideoEnabled.load(); }
  void setVideoEnabled(bool video, bool localVideo) override;
  // Unlike setVideoEnabled, this leaves the video engine's own switch untouched.
  void setLocalVideoEnabledOnly(bool localVideo) override { mLocalVideoEnabled.store(localVideo); }
  // The preview state is a plain record for the room engine. Setting it neither starts nor stops
  // the capture; that takes a separate startLocalCapture call.
  bool previewOn() override { return mPreviewOn.load(); }
  void setPreviewOn(bool on) override { mPreviewOn.store(on); }
  bool sendStreamStarted() override;
  bool localViewSet() override;
  // Returns the last modes stored by setLocalVideoView or setLocalRenderMode, both read under one
  // lock so that they belong together.
  void localViewModes(int* renderMode, int* mirrorMode) override;
  void setCodec(int codec) override;
  void createCall() override;
  void destroyCall() override;
  void startLocalCapture(bool start) override;
  void setLocalVideoSink(bool attach) override;
  void startVideoSendStream(uint32_t localUid) override;
  void stopVideoSendStream() override;
  void startVideoRecvStream(uint32_t uid, uint32_t localUid, int delayMs, int codec) override;
  void stopVideoRecvStream(uint32_t uid) override;
  void stopAllVideoRecvStream() override;
  void resetVideoRecvStreamDelay(int delayMs) override;
  void setPublishingAllowed(bool allowed) override;
  void resetRoomVideoState() override;
  void encoderSize(int* width, int* height, int* frameRate) override;
  void pushRemoteVideoData(uint32_t uid, const uint8_t* packet, int length) override;
  void pushRebuiltVideoData(uint32_t uid, const uint8_t* packet, int length) override;
  FecRepairSender* videoFecSender() override;
  void setLocalVideoView(const VideoView& view) override;
  void setRemoteVideoView(const VideoView& view) override;
  void setLocalRenderMode(int renderMode, int mirrorMode) override;
  void setRemoteRenderMode(uint32_t uid, int renderMode, int mirrorMode) override;
  void toggleCameraFacing(int* newFacing) override;
  void setVideoEncoderConfiguration(const VideoEncoderConfiguration& configuration) override;
  void reapplyVideoEncoderConfiguration() override;
  void changeVideoEncoderForRemoteViews(int width, int height) override;
  std::vector<ViewSize> takeRemoteViewSizes() override;
  void applyOnlineVideo(const OnlineVideoSettings& values) override;
  bool cameraQuery(int which) override;
  float getCameraMaxZoomFactor() override;
  void cameraCommand(int which, float a, float b) override;
  int registerVideoFrameObserver(VideoFrameObserver* observer) override;
  int setBeautyEffectOptions(bool enabled, const BeautyOptions& options) override;
  int setExternalVideoSource(bool enable, bool useTexture) override;
  int pushExternalVideoFrame(ExternalVideoFrame* frame) override;

 private:
  // Video half (its own unit).
  void buildVideo();
  // Opens the observer bridge, so video reports reach the room engine from this call on.
  void attachVideo(VideoReports reports);
  void destroyVideo();

  // Owned although it is a raw pointer: it comes from AudioFactory and destroyAll deletes it.
  AudioEngine* mAudio = nullptr;
  // The two sound cards are lent to the audio engine as raw pointers by useCustomDevices. They
  // must be taken out of it before they are reset.
  std::unique_ptr<CustomRecorder> mRecorder;
  std::unique_ptr<CustomPlayer> mPlayer;
  // Lent to the mixer manager, so it must stay alive until destroyMixer has run.
  std::unique_ptr<MixerListenerBridge> mMixerListener;
  // Owned here and also known to the connection handler through setMixerManager. The handler
  // therefore has to be gone before destroyMixer deletes it.
  MixerManager* mMixer = nullptr;
  // Owned; it holds pointers to mVideoObservers, so destroyVideo deletes the engine before the
  // bridge.
  VideoEngine* mVideo = nullptr;
  // Owned; deleted by destroyVideo (their types are complete only in the video unit).
  VideoObserverBridge* mVideoObservers = nullptr;
  // Registered with WebRTC's logging for as long as it exists; it has to be removed there before
  // it is deleted.
  KivLogSink* mLogSink = nullptr;
  // This flag and the next are atomic because they are read and written without mViewMutex. They
  // are independent of each other, so no lock has to tie them together.
  std::atomic<bool> mLocalVideoEnabled{false};
  std::atomic<bool> mPreviewOn{false};
  // Guards only the two modes below, so a reader cannot get the render mode of one call with the
  // mirror mode of another. It is released before the video engine is called.
  std::mutex mViewMutex;
  // These defaults are what localViewModes returns until a local view or mode has been set.
  int mLocalRenderMode = 1;
  int mLocalMirrorMode = 0;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_CHANNEL_ENGINE_IMPL_MEDIA_REAL_H_

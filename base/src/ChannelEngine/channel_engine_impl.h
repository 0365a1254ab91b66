// Kiv::ChannelEngineImpl: the one room engine of the process. It owns the connection handler with its
// join sequence and the media below it (EngineMedia), keeps the table of remote users with their audio
// sources and FEC receivers, turns the connection handler's reports into changes of that table and of
// the media, and into the application's ChannelObserver callbacks.
//
// Locks: mUsersMutex guards the user table and the per-user mute maps; a UserInfo's own mutex guards
// its fields and is always taken after mUsersMutex. Observer callbacks and the packet hook are never
// made while mUsersMutex is held: what is to be told is collected under the lock and told after it,
// so an application may call back into the engine from any callback.
#ifndef KIV_CHANNELENGINE_CHANNEL_ENGINE_IMPL_H_
#define KIV_CHANNELENGINE_CHANNEL_ENGINE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChannelEngine/audio_config.h"
#include "ChannelEngine/channel_engine.h"
#include "ChannelEngine/channel_engine_impl_media.h"
#include "ChannelEngine/channel_observer.h"
#include "ChannelEngine/fec_coder.h"
#include "audio/audio_interfaces.h"
#include "connection/conn_handler.h"
#include "connection/conn_observer.h"
#include "connection/join_sequence.h"

namespace Kiv {

class ChannelEngineBase : public ChannelEngine {
 protected:
  ~ChannelEngineBase() override = default;
};

// The public state of one remote user.
class ChannelUser {
 public:
  virtual ~ChannelUser() = default;
  uint32_t uid = 0;
  bool muted = false;  // the user muted its own audio
  int32_t role = 0;    // 0 talker, 1 audience
  int32_t bufferedMs = 0;
  int32_t receiveRate = 0;
  int32_t lossPercent = 0;
  int32_t delayMs = 0;
  int32_t volume = 100;
  char name[32] = {};
  bool videoOn = false;
  int32_t videoCodec = 1;
};

// One remote user, held by shared pointer in the user table.
struct UserInfo {
  uint32_t uid = 0;
  uint32_t roomId = 0;
  std::string room;
  int32_t addedMs = 0;
  int32_t lastPacketMs = 0;
  int32_t receivedBytes = 0;
  int32_t expectedSeq = -1;  // -1: counting starts again at the next packet
  int32_t lastHeartbeatSeq = -1;
  int32_t seqGaps = 0;
  int32_t firstPacketMs = 0;
  bool audioMuted = false;
  bool videoMuted = false;
  std::mutex mutex;
  bool musicMode = false;
  bool firstMusicRestart = true;
  std::unique_ptr<ChannelUser> user;
  std::unique_ptr<AudioSource> source;  // null for an audience member (or when no slot was free)
  bool audioFecActive = false;
  std::unique_ptr<FecRepairReceiver> audioFec;  // made on the first music packet
  std::unique_ptr<FecRepairReceiver> videoFec;  // made when the user's first video arrives
};
using UserInfoPtr = std::shared_ptr<UserInfo>;

// Where channel dump files go (the application's dump folder); "" means the working directory. Names
// from the server are bare file names inside it.
void setChannelDumpFolder(const std::string& folder);
std::string channelDumpFolder();

class ChannelEngineImpl : public ConnObserver,
                          public ChannelEngineBase,
                          public DataObserver,
                          public EventObserver {
 public:
  static constexpr int64_t kLocalObserverId = -99;

  // Builds the engine on `media` (which must carry an audio engine).
  explicit ChannelEngineImpl(std::unique_ptr<EngineMedia> media);
  ~ChannelEngineImpl() override;
  ChannelEngineImpl(const ChannelEngineImpl&) = delete;
  ChannelEngineImpl& operator=(const ChannelEngineImpl&) = delete;

  void setObserver(ChannelObserver* observer) { mObserver.store(observer); }
  ChannelObserver* observer() const { return mObserver.load(); }
  ConnHandler* connHandler() const { return mConnHandler.load(); }
  EngineMedia* media() const { return mMedia.get(); }

  // ---- ConnObserver
  void onAudioConf(const std::string& room, const nlohmann::json& audioConfigs) override;
  void onJoinFail(const std::string& room, int code, const std::string& message) override;
  void onUserList(const std::string& room, const UserList& users, uint32_t timeMs, bool joinReply) override;
  void onUserHeartbeat(const std::string& room, uint32_t uid, uint32_t timeMs, uint32_t firstSeq,
                       uint32_t lastSeq, uint32_t rttMs) override;
  void onNetStat(const std::string& room, uint32_t uid, uint32_t roomId, int txQuality, int rxQuality,
                 int upLoss, int downLoss, int rtt, int jitter) override;
  void onAudioData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                   int length) override;
  void onAudioFecData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                      int length) override;
  void onSelfRoleChanged(const std::string& room, const UserList& users) override;
  void onUserAudioMute(const std::string& room, int64_t uid, bool muted) override;
  void onMuteResult(const std::string& room, int64_t uid, bool muted) override;
  void onUserLeft(const std::string& room, uint32_t uid) override;
  void onAudioLevels(const std::string& room, int voice, int level, int64_t observerId) override;
  void onLeave(const std::string& room, bool relayOnly, bool notifyUsers) override;
  void onConnInterrupt(const std::string& room) override;
  void onConnLost() override;
  void onError(const std::string& room, int code, const char* message) override;
  void onWarning(const std::string& room, int code, const char* message) override;
  void doStartRecord(const std::string& room, const std::string& filePath) override;
  void doStopRecord(const std::string& room) override;
  void doAudioModeSwitch(const std::string& room, bool flag) override;
  void doEnableAudio(const std::string& room, bool enable) override;
  void onVideoData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                   int length) override;
  void onVideoFecData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                      int length) override;
  void doEnableVideo(const std::string& room, uint32_t uid, bool enable, int codec) override;
  void doEnableLocalVideo(const std::string& room, uint32_t uid, bool enable) override;
  void doSetLocalView(const std::string& room, const VideoView& view) override;
  void doSetRemoteView(const std::string& room, const VideoView& view) override;
  void doSetLocalRenderMode(const std::string& room, int renderMode, int mirrorMode) override;
  void doSetRemoteRenderMode(const std::string& room, uint32_t uid, int renderMode, int mirrorMode) override;
  void doMuteVideo(const std::string& room, int64_t uid, bool mute, bool localCommand) override;
  void doPreview(const std::string& room, bool start) override;
  void doSwitchCamera(const std::string& room) override;
  void doCameraZoom(const std::string& room, float factor) override;
  void doCameraFocus(const std::string& room, float x, float y) override;
  void doCameraExpose(const std::string& room, float x, float y) override;
  void doCameraTorch(const std::string& room, bool on) override;
  void doCameraFocusFace(const std::string& room, bool on) override;
  void doSetVideoEncoderConfiguration(const std::string& room,
                                      const VideoEncoderConfiguration& configuration) override;
  void onRemoteViewEncode(const std::string& room, int width, int height) override;
  void onChannelRelayStateChanged(int state, int code) override;
  void onVideoStatTick(int64_t nowMs) override;

  // ---- ChannelEngine: audio
  int setAudioConfig(int profile, int audioMode) override;
  int setRecordDataObserver(DataObserver* observer, int64_t observerId, int sampleRate, int channels,
                            int bufferSize) override;
  int setPlaybackDataObserver(DataObserver* observer, int64_t observerId, int sampleRate, int channels,
                              int bufferSize) override;
  int setEarMonitorDataObserver(DataObserver* observer, int64_t observerId, int sampleRate, int channels,
                                int bufferSize) override;
  int setExternalRecorder(bool enable, int sampleRate, int channels) override;
  int pushExternalRecordFrame(const uint8_t* data, int length) override;
  int setExternalPlayer(bool enable, DataObserver* observer, int64_t observerId, int sampleRate, int channels,
                        int minFrameSize) override;
  int setVolumeDetection(int intervalMs) override;
  int enableLocalAudio(bool enable) override;
  int enableAudio() override;
  int disableAudio() override;
  int join(const char* token, const char* roomName, uint32_t uid, const char* userName) override;
  int setSpeakerOn(bool on) override;
  void routeAudioTo(int route) override;
  int changeRole(int role) override;
  int muteLocalAudio(bool mute) override;
  int muteRemoteAudio(uint32_t uid, bool mute) override;
  int muteAllRemoteAudio(bool mute) override;
  int setDefaultMuteAllRemoteAudio(bool mute) override;
  int adjustUserPlaybackVolume(uint32_t uid, int volume) override;
  int adjustRecordingVolume(int volume) override;
  int adjustPlaybackVolume(int volume) override;
  int startRecord(const char* filePath) override;
  int stopRecord() override;
  int enableInEarMonitoring(bool enable) override;
  int setInEarMonitoringVolume(int volume) override;
  int leave() override;
  int startSoundMixing(const char* filePath, int loopCount, bool publish) override;
  int stopSoundMixing() override;
  int pauseSoundMixing() override;
  int resumeSoundMixing() override;
  int setSoundMixingPosition(int positionMs) override;
  int getSoundMixingCurrentPosition() override;
  int getSoundMixingDuration() override;
  int setSoundMixingPitch(int pitch) override;
  int adjustSoundMixingVolume(int volume) override;
  int adjustSoundMixingPlayoutVolume(int volume) override;
  int adjustSoundMixingPublishVolume(int volume) override;
  int getSoundMixingPlayoutVolume() override;
  int getSoundMixingPublishVolume() override;
  int playEffect(int effectId, const char* filePath, int loopCount, bool publish) override;
  int stopEffect(int effectId) override;
  int stopAllEffects() override;
  int pauseEffect(int effectId) override;
  int pauseAllEffects() override;
  int resumeEffect(int effectId) override;
  int resumeAllEffects() override;
  int getEffectsVolume() override;
  int setEffectsVolume(int volume) override;
  int setVolumeOfEffect(int effectId, int volume) override;
  ChannelPlayer* createChannelPlayer(int sampleRate, int channels) override;
  ChannelPlayer* createChannelPublishPlayer(int sampleRate, int channels) override;
  void setCallVolume(int volume) override;

  // ---- ChannelEngine: video, camera, relay
  int enableVideo() override;
  int disableVideo() override;
  int setVideoEncoderConfiguration(const VideoEncoderConfiguration& configuration) override;
  int setupLocalVideo(const VideoView& view) override;
  int setupRemoteVideo(const VideoView& view) override;
  int setLocalRenderMode(int renderMode, int mirrorMode) override;
  int setRemoteRenderMode(uint32_t uid, int renderMode, int mirrorMode) override;
  int startPreview() override;
  int stopPreview() override;
  int switchCamera() override;
  int enableLocalVideo(bool enable) override;
  int muteLocalVideoStream(bool muted) override;
  int muteRemoteVideoStream(uint32_t uid, bool muted) override;
  int muteAllRemoteVideoStreams(bool muted) override;
  int setDefaultMuteAllRemoteVideoStreams(bool mute) override;
  int setCameraCaptureConfig(const CameraCaptureConfig& config) override;
  bool isCameraZoomSupported() override;
  bool isCameraTorchSupported() override;
  bool isCameraFocusPositionInPreviewSupported() override;
  bool isCameraExposurePositionSupported() override;
  bool isCameraAutoFocusFaceModeSupported() override;
  float getCameraMaxZoomFactor() override;
  int setCameraZoomFactor(float factor) override;
  int setCameraFocusPositionInPreview(float x, float y) override;
  int setCameraExposurePosition(float x, float y) override;
  int setCameraTorchOn(bool on) override;
  int setCameraAutoFocusFaceModeEnabled(bool enabled) override;
  int registerVideoFrameObserver(VideoFrameObserver* observer) override;
  int setBeautyEffectOptions(bool enabled, const BeautyOptions& options) override;
  int setExternalVideoSource(bool enable, bool useTexture) override;
  int pushExternalVideoFrame(ExternalVideoFrame* frame) override;
  int startChannelRelay(const std::vector<RelayDestination>& destinations) override;
  int updateChannelRelay(const std::vector<RelayDestination>& destinations) override;
  int stopChannelRelay() override;

  // ---- DataObserver: the uplink stream's encoded packets (observer id -99)
  bool dataEnabled(int64_t observerId) override { return true; }
  bool onData(uint8_t* data, int length, int64_t observerId) override;
  // ---- EventObserver: local and remote levels, device errors
  bool eventEnabled(int64_t observerId) override { return true; }
  void onEvent(int event, int64_t observerId) override;
  void onVolume(int voice, int level, int64_t observerId) override;

  // ---- reports of the components below (reached through the media seam)
  void onSoundStateChanged(int state);
  void onEffectFinished(int effectId);
  void onFirstLocalVideoFrame(int width, int height);
  void onFirstLocalVideoFramePublished();
  void onFirstRemoteVideoDecoded(uint32_t uid, int width, int height);
  void onFirstRemoteVideoFrame(uint32_t uid, int width, int height);
  // One outgoing video packet of the video engine (kind 1 RTP, 2 RTCP).
  void sendVideoFrame(uint32_t uid, const uint8_t* packet, int length, int kind, bool retransmission);

  // ---- for tests and the teardown
  size_t userCount();
  // The uid's record, or null.
  UserInfoPtr findUser(uint32_t uid);
  std::string channelDumpName();
  bool channelDumpOpen();

 private:
  // What is collected under mUsersMutex and done once it is released: video stream changes (they
  // wait for the video task queue, whose reports may need the table), then the observer callbacks.
  using Notice = std::function<void(ChannelObserver&)>;
  struct Notices {
    std::vector<std::function<void()>> media;
    std::vector<Notice> calls;
    void push_back(Notice n) { calls.push_back(std::move(n)); }
    void later(std::function<void()> op) { media.push_back(std::move(op)); }
  };
  void tell(Notices& notices);
  void tell(const Notice& notice);
  class NoticeScope;
  void waitForNotices();

  // Users table (mUsersMutex held by the caller where noted).
  void addOtherUser(const std::string& room, const UserUnit& unit, uint32_t timeAdded, bool replace,
                    Notices* notices);  // held
  void removeUser(const UserInfoPtr& info, bool notify, Notices* notices);  // held
  void doChangeRole(UserInfo& info, const UserUnit& unit, int role, Notices* notices);  // held
  void makeSource(UserInfo& info, uint8_t codec, uint32_t sampleRate);
  // The user's video repair receiver, built outside every lock when the user's video first arrives.
  void ensureVideoFec(UserInfo& info);
  // Local mute state for a talker first seen or turned talker (held).
  void takeMuteState(UserInfo& info);
  void doJoinSuccess(const std::string& room, bool muted, int role);
  void closeChannel(const std::string& room, bool relayOnly, bool notify);
  void updateTalkingVolume(int64_t uid, int voice, int level);
  bool deliverable(const UserInfo& info) const;

  // Audio configuration used at join success and role change.
  void applyChosenAudioConfig();
  int delayForMasterRole();
  bool masterIsTalker();
  uint32_t localUid();
  std::string localUserName();

  // Channel dump.
  void openDumpFile(const std::string& masterRoom);
  void closeDumpFile();
  void writeDumpRecord(uint32_t uid, const uint8_t* packet, int length);

  // Whether a room-API call may act: not closing and with a handler (and joined when asked).
  ConnHandler* usableHandler();
  ConnHandler* joinedHandler();
  bool lockRoomApi(std::unique_lock<std::recursive_mutex>* lock);
  int postGated(EventPtr event);
  int postNormal(EventPtr event);
  int postView(EventPtr event, uint64_t view);

  std::atomic<ConnHandler*> mConnHandler{nullptr};
  std::atomic<ChannelObserver*> mObserver{nullptr};
  std::atomic<int> mNoticesInFlight{0};
  std::mutex mUsersMutex;
  std::map<uint32_t, UserInfoPtr> mUsers;
  int32_t mUserCount = 0;
  std::unique_ptr<EngineMedia> mMedia;
  std::unique_ptr<JoinSequence> mJoinSequence;
  std::atomic<bool> mClosing{false};

  std::mutex mVolumeMutex;  // the talking-volume collection
  int64_t mLastVolumeReportMs = 0;
  struct VolumeEntry {
    int32_t uid;
    int32_t voice;
    int32_t level;
    std::string name;
  };
  std::map<uint32_t, VolumeEntry> mVolumeEntries;
  int32_t mLocalMaxLevel = 0;
  int32_t mLocalMaxVoice = 0;
  std::atomic<int32_t> mVolumeIntervalMs{1000};

  std::atomic<bool> mMuteAllRemoteAudio{false};
  std::atomic<bool> mJoinCalled{false};

  // The audio configurations: written by the event worker and the API, read by the worker.
  std::mutex mConfigMutex;
  std::map<int32_t, std::shared_ptr<AudioConfig>> mOnlineAudioConfigs;
  AudioConfig mOfflineAudioConfig;
  std::string mLocalUserName;  // given to join

  std::atomic<bool> mExternalRecorderEnabled{false};
  std::atomic<bool> mExternalPlayerEnabled{false};
  std::map<uint32_t, bool> mRemoteAudioMute;        // mUsersMutex
  std::map<uint32_t, bool> mAudioMuteAtFirstSight;  // mUsersMutex
  std::atomic<bool> mDefaultMuteAllRemoteAudio{false};

  // The dump file: opened by the worker, written by the networking thread.
  std::mutex mDumpMutex;
  bool mChannelDumpEnabled = false;
  std::string mChannelDumpName;
  FILE* mChannelDumpFile = nullptr;
  // Whether a dump file is open: read without the lock by every received packet.
  std::atomic<bool> mDumpFileOpen{false};

  std::atomic<int32_t> mAudienceDelayMs{500};
  std::atomic<int32_t> mTalkerDelayMs{0};
  std::atomic<int32_t> mAudienceMusicDelayMs{1500};
  std::atomic<int32_t> mTalkerMusicDelayMs{500};
  std::atomic<int32_t> mMusicDelayControl{1};
  std::atomic<int32_t> mCurrentDelayMs{0};
  std::atomic<int32_t> mRecordingVolume{100};
  std::atomic<int32_t> mPlaybackVolume{100};
  std::atomic<bool> mAudioEnabled{true};
  // Sending side of audio repair: only the uplink stream's delivery thread uses it.
  std::unique_ptr<FecRepairSender> mAudioFecEncoder;
  std::atomic<int32_t> mAudioFecEnabled{1};
  std::atomic<int32_t> mVideoFecEnabled{1};

  std::atomic<bool> mMuteAllRemoteVideo{false};
  std::map<uint32_t, bool> mRemoteVideoMute;        // mUsersMutex
  std::map<uint32_t, bool> mVideoMuteAtFirstSight;  // mUsersMutex
  std::atomic<bool> mDefaultMuteAllRemoteVideo{false};
  std::atomic<int64_t> mLastViewUpdateMs{0};
};

// Process-wide values of the engine.
int sourceEventIntervalMs();
void setSourceEventIntervalMs(int ms);
bool newEffectsEnabled();
void setNewEffectsEnabled(bool on);

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_CHANNEL_ENGINE_IMPL_H_

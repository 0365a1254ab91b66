// The room API's audio half: joining and leaving, audio switches, volumes, external audio, recording,
// in-ear monitoring, sound mixing and effects, and the application-fed players.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "ChannelEngine/channel_engine_backend.h"
#include "ChannelEngine/channel_engine_impl.h"
#include "foundation/foundation.h"

namespace Kiv {
namespace {

// kFailed mostly means the engine is in no state to take the call, kInvalid that an argument was
// refused. Two cases differ: join returns kInvalid without an audio engine, and the recording and
// playback volumes return kFailed when out of range.
constexpr int kOk = 0;
constexpr int kFailed = -1;
constexpr int kInvalid = -2;

// setAudioConfig's profiles: rate and channels.
void profileFormat(int profile, int* rate, int* channels) {
  switch (profile) {
    case 1: *rate = 16000; *channels = 2; break;
    case 2: *rate = 48000; *channels = 1; break;
    case 3: *rate = 48000; *channels = 2; break;
    // Any other profile number, 0 or 7 for example, ends here as 16000 mono instead of being
    // refused.
    default: *rate = 16000; *channels = 1; break;
  }
}

// Accepts -1 and everything from 1 up; 0 and -2 are refused.
bool validLoopCount(int loopCount) { return loopCount == -1 || loopCount >= 1; }

}  // namespace

// join and leave hold the room API mutex. Destroy holds it while the event worker is stopped, and
// the worker may be inside a callback whose application calls join or leave: waiting for the mutex
// there would never end, so a closing engine gives up instead. Before the teardown starts Destroy holds
// it while it waits for the calls inside the engine to return, this one among them.
bool ChannelEngineImpl::lockRoomApi(std::unique_lock<std::recursive_mutex>* lock) {
  *lock = std::unique_lock<std::recursive_mutex>(room_api_mutex(), std::defer_lock);
  // Polling with try_lock lets the closing flags be read again between attempts, which a blocking
  // lock() would not allow. The mutex is recursive, so a thread that already holds it gets through
  // at the first try.
  while (!lock->try_lock()) {
    // The flags are read only after a failed attempt, so a free mutex is taken even while the
    // engine closes; join and leave therefore still ask usableHandler afterwards. On false the
    // lock owns nothing and its destructor releases nothing.
    if (mClosing.load() || channelEngineDestroyPending(this)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The handler is fetched again here although most callers have just checked it, because it may
// have gone in between. kOk means that postEvent took the event, not that the action has been
// carried out.
int ChannelEngineImpl::postGated(EventPtr event) {
  ConnHandler* h = usableHandler();
  if (h == nullptr) return kFailed;
  return h->postEvent(std::move(event), kEventKindGated) ? kOk : kFailed;
}

// Same path as postGated with the other event kind; the event is moved, so the caller must not use
// it afterwards.
int ChannelEngineImpl::postNormal(EventPtr event) {
  ConnHandler* h = usableHandler();
  if (h == nullptr) return kFailed;
  return h->postEvent(std::move(event), kEventKindNormal) ? kOk : kFailed;
}

// ---- configuration, observers, external audio -----------------------------------------------------

int ChannelEngineImpl::setAudioConfig(int profile, int audioMode) {
  const AudioConfig defaults = builtInAudioConfig(audioMode);
  kiv_info_ext(
      "set AudioConfig1 ch=%d, rate=%d, audio_mode=%d, record_type=%d, playback_type=%d, "
      "opensles_record_mode=%d,opensles_playback_mode=%d, aec_delay=%d, aec_mode=%d, agc_mode=%d, ans_mode=%d",
      1, 16000, audioMode, defaults.record_type, defaults.playback_type, defaults.opensles_record_mode,
      defaults.opensles_playback_mode, defaults.aec_delay, defaults.aec_mode, defaults.agc_mode, defaults.ans_mode);
  // Starts from the mode's built-in values and replaces four fields. Profile 3 with audioMode 3
  // gives 48000, 2 channels, audio_mode 3 and agc_mode 1; the rest stays as builtInAudioConfig
  // returned it.
  AudioConfig config = defaults;
  profileFormat(profile, &config.samplerate, &config.channels);
  config.audio_mode = audioMode;
  // Overrides the mode's built-in agc_mode in both directions: 1 for mode 3, 0 for every other
  // mode.
  config.agc_mode = audioMode == 3 ? 1 : 0;
  {
    // The lock covers just the stored copy. The media layer is called after the scope ends, so
    // mConfigMutex is not held during that call.
    std::lock_guard<std::mutex> lock(mConfigMutex);
    mOfflineAudioConfig = config;
  }
  mMedia->setAudioConfig(config);
  return kOk;
}

int ChannelEngineImpl::setRecordDataObserver(DataObserver* observer, int64_t observerId, int sampleRate,
                                             int channels, int bufferSize) {
  // The arguments are passed on unchecked and kOk is returned whatever the media layer does with
  // them; the two observer setters below work the same way.
  mMedia->setRecordDataObserver(observer, observerId, sampleRate, channels, bufferSize);
  return kOk;
}

int ChannelEngineImpl::setPlaybackDataObserver(DataObserver* observer, int64_t observerId, int sampleRate,
                                               int channels, int bufferSize) {
  mMedia->setPlaybackDataObserver(observer, observerId, sampleRate, channels, bufferSize);
  return kOk;
}

int ChannelEngineImpl::setEarMonitorDataObserver(DataObserver* observer, int64_t observerId, int sampleRate,
                                                 int channels, int bufferSize) {
  mMedia->setInEarMonitoringDataObserver(observer, observerId, sampleRate, channels, bufferSize);
  return kOk;
}

int ChannelEngineImpl::setExternalRecorder(bool enable, int sampleRate, int channels) {
  // Kept apart from the format: join hands this flag to useCustomDevices, routeAudioTo leaves the
  // media route alone while it is set, and pushExternalRecordFrame drops frames while it is clear.
  // Switching off leaves the configured format as it was.
  mExternalRecorderEnabled = enable;
  if (enable) mMedia->configureExternalRecorder(sampleRate, channels);
  return kOk;
}

int ChannelEngineImpl::pushExternalRecordFrame(const uint8_t* data, int length) {
  // A frame that arrives while the recorder is off, or that is null or empty, is dropped and still
  // answered with kOk, so the application cannot tell from the result whether it was used.
  if (mExternalRecorderEnabled.load() && data != nullptr && length > 0) mMedia->pushExternalRecordFrame(data, length);
  return kOk;
}

int ChannelEngineImpl::setExternalPlayer(bool enable, DataObserver* observer, int64_t observerId, int sampleRate,
                                         int channels, int minFrameSize) {
  // Monitoring is switched off before the flag is set: with the flag set the switch-off itself would
  // be ignored and monitoring would keep running beside the external player.
  if (enable) enableInEarMonitoring(false);
  mExternalPlayerEnabled = enable;
  if (enable) {
    // A fiftieth of a second, 20 ms, counted in samples over all channels: 48000 stereo gives
    // 1920, 16000 mono gives 320. The larger of this and minFrameSize is used, so with a minimum
    // of 1024 the first stays 1920 and the second becomes 1024.
    const int frame = sampleRate * channels / 50;
    mMedia->configureExternalPlayer(observer, observerId, sampleRate, channels,
                                    frame > minFrameSize ? frame : minFrameSize);
  }
  return kOk;
}

int ChannelEngineImpl::setVolumeDetection(int intervalMs) {
  // The interval goes to two places, the source event setting and this engine's own member; change
  // both together or they will disagree.
  setSourceEventIntervalMs(intervalMs);
  mVolumeIntervalMs = intervalMs;
  return kOk;
}

int ChannelEngineImpl::enableLocalAudio(bool enable) {
  kiv_info_ext("user call enableLocalAudio %d", enable ? 1 : 0);
  // Needs the audio engine but no connection, so capture can be switched before joining. leave
  // turns capture on again, so a switch-off does not outlast the room.
  if (!mMedia->hasAudioEngine()) return kFailed;
  mMedia->setCaptureEnabled(enable);
  return kOk;
}

int ChannelEngineImpl::enableAudio() {
  kiv_info_ext("user call enableAudio");
  // The wish is stored before the handler is asked for, so it is kept when there is no usable
  // connection; the result is kOk in both cases. disableAudio mirrors this.
  mAudioEnabled = true;
  if (ConnHandler* h = usableHandler()) h->enableAudio(true);
  return kOk;
}

int ChannelEngineImpl::disableAudio() {
  kiv_info_ext("user call disableAudio");
  mAudioEnabled = false;
  if (ConnHandler* h = usableHandler()) h->enableAudio(false);
  return kOk;
}

// ---- joining and leaving ------------------------------------------------------------------------------

int ChannelEngineImpl::join(const char* token, const char* roomName, uint32_t uid, const char* userName) {
  std::unique_lock<std::recursive_mutex> lock;
  // All checks down to the handler come before the first change, so a refused join leaves the
  // devices, the stored user name and mJoinCalled as they were.
  if (!lockRoomApi(&lock)) {
    kiv_warning_ext("user call join ignored: engine closing");
    return kFailed;
  }
  kiv_info_ext("user call join %s", roomName != nullptr ? roomName : "");
  if (!mMedia->hasAudioEngine()) {
    kiv_error_ext_aliyun("user call join error, mEngine is null");
    return kInvalid;
  }
  if (roomName == nullptr || roomName[0] == '\0') {
    kiv_error_ext_aliyun("user call join error, roomName is invalid");
    return kInvalid;
  }
  // strlen counts bytes, not characters: 15 bytes pass and 16 are refused, so a name of six
  // three-byte UTF-8 characters is already too long. A null name is allowed and skips the check.
  if (userName != nullptr && strlen(userName) >= 16) {
    kiv_error_ext_aliyun("user call join error, name length large than 15");
    return kInvalid;
  }
  ConnHandler* h = usableHandler();
  if (h == nullptr) {
    // Nothing was queued: the application must not wait for a join result.
    kiv_warning_ext("user call join ignored: engine closing or without connection");
    return kFailed;
  }
  // Devices and encode mode must be set before the identity is built, since the sample rate and
  // encode mode are read back from the media layer just below.
  mMedia->useCustomDevices(mExternalRecorderEnabled.load(), mExternalPlayerEnabled.load());
  mMedia->setUplinkEncodeMode(1);
  // The identity travels with the command: the worker reads it, and a refused join keeps the old one.
  JoinIdentity identity;
  // Sixteen bits are enough for the rates of profileFormat: 48000 is below the limit of 65535.
  identity.sampleRate = static_cast<uint16_t>(mMedia->getSampleRate());
  // Taken from the mode the media layer reports, not assumed from the request above, so the
  // identity tells what is really in use.
  identity.opus = mMedia->getUplinkEncodeMode() == 1 ? 1 : 0;
  identity.uid = uid;
  if (userName != nullptr) {
    identity.hasUserName = true;
    identity.userName = userName;
    // This lock ends with the if block and is no longer held when h->join runs. Without a user
    // name the block is skipped and mLocalUserName keeps its earlier value.
    std::lock_guard<std::mutex> names(mConfigMutex);
    mLocalUserName = userName;
  }
  // A null token is turned into an empty string, because a null pointer must not reach a string
  // parameter. The return value below says that the command was handed over, not that the room was
  // entered.
  h->join(roomName, token != nullptr ? token : "", 0, identity);
  // Set as soon as the command is given, before the join has succeeded. The three sound mixing
  // volume setters test this flag, so they work while the connection is still being made.
  mJoinCalled = true;
  return kOk;
}

int ChannelEngineImpl::leave() {
  std::unique_lock<std::recursive_mutex> lock;
  // Giving up counts as success for the caller, but nothing below has run: mJoinCalled and the
  // capture switch keep their values.
  if (!lockRoomApi(&lock)) return kOk;
  if (ConnHandler* h = usableHandler()) {
    kiv_info_ext("user call leave %s", h->getMasterRoomName().c_str());
    {
      // Scoped so that the config mutex is free again before the mixer and the handler are called.
      std::lock_guard<std::mutex> config(mConfigMutex);
      mOnlineAudioConfigs.clear();
    }
    // Stops the mixers by direct calls, not through postGated as stopSoundMixing does, so they are
    // told to stop before h->leave() is given. Both volumes go back to 100, so the next room does
    // not inherit the levels of this one.
    if (newEffectsEnabled() && mMedia->hasMixer()) {
      kiv_info_ext("leave called, stop all mixers");
      mMedia->stopSound();
      mMedia->stopAllEffects();
      mMedia->setSoundVolume(100);
      mMedia->setEffectsVolume(100);
    }
    h->leave();
  }
  // Outside the handler branch, so the flag is cleared and capture restored even when no usable
  // connection is left.
  mJoinCalled = false;
  // Undoes an earlier enableLocalAudio(false); without it the next room would start with capture
  // off.
  if (mMedia->hasAudioEngine()) mMedia->setCaptureEnabled(true);
  return kOk;
}

int ChannelEngineImpl::setSpeakerOn(bool on) {
  if (ConnHandler* h = usableHandler()) h->postAudioModeSwitch(on);
  return kOk;
}

void ChannelEngineImpl::routeAudioTo(int route) {
  if (ConnHandler* h = usableHandler()) h->setAudioRoute(static_cast<uint32_t>(route));
  // The handler has been told the route by now; the media layer is left alone when the application
  // supplies the recorder or the player, or when there is no audio engine.
  if (mExternalRecorderEnabled.load() || mExternalPlayerEnabled.load() || !mMedia->hasAudioEngine()) return;
  mMedia->setAudioRoute(route);
  // Both volumes are applied again after the switch, so the new route runs at the application's
  // levels. They include values that were set before joining.
  mMedia->adjustMicVolume(mRecordingVolume.load());
  mMedia->adjustPlayVolume(mPlaybackVolume.load());
}

int ChannelEngineImpl::changeRole(int role) {
  kiv_info_ext("user call changeRole role=%d", role);
  if (ConnHandler* h = usableHandler()) h->changeRole(role);
  return kOk;
}

// ---- muting and volumes ----------------------------------------------------------------------------

int ChannelEngineImpl::muteLocalAudio(bool mute) {
  kiv_info_ext("user call muteLocalAudio mute=%d", mute ? 1 : 0);
  ConnHandler* h = usableHandler();
  if (h == nullptr) return kFailed;
  // The target is a signed 64-bit number shared by the three mute calls: 0 for the local user, -1
  // for all remote users, otherwise the uid.
  return h->mute(0, mute) ? kOk : kFailed;
}

int ChannelEngineImpl::muteRemoteAudio(uint32_t uid, bool mute) {
  kiv_info_ext("user call muteRemoteAudio uid=%u, mute=%d", uid, mute ? 1 : 0);
  ConnHandler* h = usableHandler();
  if (h == nullptr) return kFailed;
  // 0 would reach mute as the local user, so it is refused here along with the user's own uid;
  // muteLocalAudio is the way to mute oneself.
  if (uid == 0 || uid == h->mUid.load()) return kInvalid;
  // Widening keeps the largest uid, 4294967295, a positive number; in 32 signed bits it would
  // become -1 and mute everybody.
  return h->mute(static_cast<int64_t>(uid), mute) ? kOk : kFailed;
}

int ChannelEngineImpl::muteAllRemoteAudio(bool mute) {
  kiv_info_ext("user call muteAllRemoteAudio mute=%d", mute ? 1 : 0);
  ConnHandler* h = usableHandler();
  if (h == nullptr) return kFailed;
  return h->mute(-1, mute) ? kOk : kFailed;
}

int ChannelEngineImpl::setDefaultMuteAllRemoteAudio(bool mute) {
  kiv_info_ext("user call defaultMuteAllRemoteAudio mute=%d", mute ? 1 : 0);
  // Only the default is changed here; no mute command is sent to the handler, unlike in
  // muteAllRemoteAudio.
  mDefaultMuteAllRemoteAudio = mute;
  return kOk;
}

int ChannelEngineImpl::adjustUserPlaybackVolume(uint32_t uid, int volume) {
  if (joinedHandler() == nullptr) return kFailed;
  kiv_info_ext("user call adjustUserPlaybackVolume uid=%u, vol=%d", uid, volume);
  // The map lock is taken first and the user's own lock second, and both are held during the
  // change. Code that needs both must keep this order or two threads can block each other.
  std::lock_guard<std::mutex> lock(mUsersMutex);
  auto it = mUsers.find(uid);
  // An unknown uid is answered with kOk, and the volume is not remembered for a user who arrives
  // later.
  if (it == mUsers.end()) return kOk;
  std::lock_guard<std::mutex> userLock(it->second->mutex);
  // Both parts must exist: with a user but no source, the volume is neither applied nor stored.
  if (it->second->user && it->second->source) {
    it->second->source->adjustVolume(volume);
    it->second->user->volume = volume;
  }
  return kOk;
}

int ChannelEngineImpl::adjustRecordingVolume(int volume) {
  // The cast checks both ends at once: -1 becomes 4294967295 and fails like 401 does, while 0 and
  // 400 pass.
  if (static_cast<unsigned>(volume) > 400u) return kFailed;
  // Stored before the room check, so a call outside a room returns kFailed yet its value is kept,
  // and routeAudioTo applies it later.
  mRecordingVolume = volume;
  if (joinedHandler() == nullptr) return kFailed;
  kiv_info_ext("user call adjustRecordingVolume vol=%d", volume);
  mMedia->adjustMicVolume(volume);
  return kOk;
}

int ChannelEngineImpl::adjustPlaybackVolume(int volume) {
  if (static_cast<unsigned>(volume) > 400u) return kFailed;
  // Kept even if the next line returns kFailed, in the same way as the recording volume.
  mPlaybackVolume = volume;
  if (joinedHandler() == nullptr) return kFailed;
  kiv_info_ext("user call adjustPlaybackVolume vol=%d", volume);
  mMedia->adjustPlayVolume(volume);
  return kOk;
}

// ---- recording and in-ear monitoring ----------------------------------------------------------------

int ChannelEngineImpl::startRecord(const char* filePath) {
  // The room check comes first, so a null path outside a room gives kFailed and not kInvalid.
  if (joinedHandler() == nullptr) return kFailed;
  if (filePath == nullptr) return kInvalid;
  kiv_info_ext("user call start record: %s", filePath);
  EventPtr event = makeEvent("", EVENT_UI_START_RECORD);
  event->filePath = filePath;
  // kOk says that the request was queued; whether the file could be opened is not known at this
  // point.
  return postGated(std::move(event));
}

int ChannelEngineImpl::stopRecord() {
  if (joinedHandler() == nullptr) return kFailed;
  kiv_info_ext("user call stop record");
  return postGated(makeEvent("", EVENT_UI_STOP_RECORD));
}

int ChannelEngineImpl::enableInEarMonitoring(bool enable) {
  if (joinedHandler() == nullptr) return kFailed;
  kiv_info_ext("user call enable in ear monitoring: %d", enable ? 1 : 0);
  // Refuses switching off as well as on, which is why setExternalPlayer has to call this before it
  // sets the flag.
  if (mExternalPlayerEnabled.load()) {
    kiv_info_ext("ignore ear monitoring as external playback");
    return kFailed;
  }
  return mMedia->enableInEarMonitoring(enable);
}

int ChannelEngineImpl::setInEarMonitoringVolume(int volume) {
  if (joinedHandler() == nullptr) return kFailed;
  return mMedia->setInEarMonitoringVolume(volume);
}

// ---- sound mixing ------------------------------------------------------------------------------------

int ChannelEngineImpl::startSoundMixing(const char* filePath, int loopCount, bool publish) {
  // Asks for a usable handler, not a joined one as startRecord does; the other mixing and effect
  // requests do the same.
  if (usableHandler() == nullptr) return kFailed;
  if (filePath == nullptr || !validLoopCount(loopCount)) {
    kiv_info_ext("user call startSoundMixing with invalid param");
    return kInvalid;
  }
  kiv_info_ext("user call startSoundMixing: %s, %d, %d", filePath, loopCount, publish ? 1 : 0);
  // After the event type come effect id, path, loop count, publish, position and pitch; requests
  // that need fewer fill the rest with zeros or an empty path. The path is copied into a
  // std::string, so the caller may free its buffer once this returns.
  return postGated(makeMixingEvent("", EVENT_UI_PLAY_SOUND, 0, std::string(filePath), loopCount, publish, 0, 0));
}

int ChannelEngineImpl::stopSoundMixing() {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call stopSoundMixing");
  return postGated(makeEvent("", EVENT_UI_STOP_SOUND));
}

int ChannelEngineImpl::pauseSoundMixing() {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call pauseSoundMixing");
  return postGated(makeEvent("", EVENT_UI_PAUSE_SOUND));
}

int ChannelEngineImpl::resumeSoundMixing() {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call resumeSoundMixing");
  return postGated(makeEvent("", EVENT_UI_RESUME_SOUND));
}

int ChannelEngineImpl::setSoundMixingPosition(int positionMs) {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call setSoundMixingPosition, pos: %d", positionMs);
  // Position 0 is valid. The upper end is not compared with the duration here.
  if (positionMs < 0) {
    kiv_info_ext("user call setSoundMixingPosition with invalid param");
    return kInvalid;
  }
  return postGated(makeMixingEvent("", EVENT_UI_SET_SOUND_POSITION, 0, std::string(), 0, false, positionMs, 0));
}

int ChannelEngineImpl::getSoundMixingCurrentPosition() {
  // Read directly from the media layer, not through an event, so the mixer must exist already.
  // Start and stop requests do not test for it.
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  return mMedia->getSoundPosition();
}

int ChannelEngineImpl::getSoundMixingDuration() {
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  return mMedia->getSoundDuration();
}

int ChannelEngineImpl::setSoundMixingPitch(int pitch) {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call setSoundMixingPitch, pitch: %d", pitch);
  // Both ends are included: -12 and 12 pass, -13 and 13 are refused before anything is queued.
  if (pitch < -12 || pitch > 12) {
    kiv_info_ext("user call setSoundMixingPitch with invalid param");
    return kInvalid;
  }
  return postGated(makeMixingEvent("", EVENT_UI_SET_SOUND_PITCH, 0, std::string(), 0, false, 0, pitch));
}

int ChannelEngineImpl::adjustSoundMixingVolume(int volume) {
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  kiv_info_ext("user call adjustSoundMixingVolume, vol: %d, joined: %d", volume, mJoinCalled.load() ? 1 : 0);
  // Tested before the range, so 150 gives kFailed before join and kInvalid after it. From leave
  // until the next join the setter is closed again.
  if (!mJoinCalled.load()) return kFailed;
  if (static_cast<unsigned>(volume) > 100u) {
    kiv_info_ext("user call adjustSoundMixingVolume with invalid param");
    return kInvalid;
  }
  return mMedia->setSoundVolume(volume);
}

int ChannelEngineImpl::adjustSoundMixingPlayoutVolume(int volume) {
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  kiv_info_ext("user call adjustSoundMixingPlayoutVolume, vol: %d, joined: %d", volume, mJoinCalled.load() ? 1 : 0);
  if (!mJoinCalled.load()) return kFailed;
  // Unlike the recording and playback volumes, which go up to 400, the mixing volumes end at 100.
  if (static_cast<unsigned>(volume) > 100u) {
    kiv_info_ext("user call adjustSoundMixingPlayoutVolume with invalid param");
    return kInvalid;
  }
  return mMedia->setSoundPlayoutVolume(volume);
}

int ChannelEngineImpl::adjustSoundMixingPublishVolume(int volume) {
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  kiv_info_ext("user call adjustSoundMixingPublishVolume, vol: %d, joined: %d", volume, mJoinCalled.load() ? 1 : 0);
  if (!mJoinCalled.load()) return kFailed;
  if (static_cast<unsigned>(volume) > 100u) {
    kiv_info_ext("user call adjustSoundMixingPublishVolume with invalid param");
    return kInvalid;
  }
  return mMedia->setSoundPublishVolume(volume);
}

int ChannelEngineImpl::getSoundMixingPlayoutVolume() {
  // Reading needs the mixer but no join, so the playout and publish levels can be queried when
  // their setters still refuse.
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  kiv_log_ext("user call getSoundMixingPlayoutVolume");
  return mMedia->getSoundPlayoutVolume();
}

int ChannelEngineImpl::getSoundMixingPublishVolume() {
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  kiv_log_ext("user call getSoundMixingPublishVolume");
  return mMedia->getSoundPublishVolume();
}

// ---- effects --------------------------------------------------------------------------------------

int ChannelEngineImpl::playEffect(int effectId, const char* filePath, int loopCount, bool publish) {
  if (usableHandler() == nullptr) return kFailed;
  // The path and loop count follow the rules of startSoundMixing; effectId is passed on as given,
  // negative numbers included.
  if (filePath == nullptr || !validLoopCount(loopCount)) {
    kiv_info_ext("user call playEffect with invalid param");
    return kInvalid;
  }
  kiv_info_ext("user call playEffect: %d, %s, %d, %d", effectId, filePath, loopCount, publish ? 1 : 0);
  return postGated(
      makeMixingEvent("", EVENT_UI_PLAY_EFFECT, effectId, std::string(filePath), loopCount, publish, 0, 0));
}

int ChannelEngineImpl::stopEffect(int effectId) {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call stopEffect: %d", effectId);
  // Only the id matters for a single effect, so the other fields are fillers. The requests for all
  // effects need no id and use makeEvent.
  return postGated(makeMixingEvent("", EVENT_UI_STOP_EFFECT, effectId, std::string(), 0, false, 0, 0));
}

int ChannelEngineImpl::stopAllEffects() {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call stopAllEffects");
  return postGated(makeEvent("", EVENT_UI_STOP_ALL_EFFECTS));
}

int ChannelEngineImpl::pauseEffect(int effectId) {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call pauseEffect: %d", effectId);
  return postGated(makeMixingEvent("", EVENT_UI_PAUSE_EFFECT, effectId, std::string(), 0, false, 0, 0));
}

int ChannelEngineImpl::pauseAllEffects() {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call pauseAllEffects");
  return postGated(makeEvent("", EVENT_UI_PAUSE_ALL_EFFECTS));
}

int ChannelEngineImpl::resumeEffect(int effectId) {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call resumeEffect: %d", effectId);
  return postGated(makeMixingEvent("", EVENT_UI_RESUME_EFFECT, effectId, std::string(), 0, false, 0, 0));
}

int ChannelEngineImpl::resumeAllEffects() {
  if (usableHandler() == nullptr) return kFailed;
  kiv_info_ext("user call resumeAllEffects");
  return postGated(makeEvent("", EVENT_UI_RESUME_ALL_EFFECTS));
}

int ChannelEngineImpl::getEffectsVolume() {
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  kiv_log_ext("user call getEffectsVolume");
  return mMedia->getEffectsVolume();
}

int ChannelEngineImpl::setEffectsVolume(int volume) {
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  kiv_info_ext("user call setEffectsVolume, vol: %d", volume);
  // There is no mJoinCalled test here, so effect volumes can be set before join; leave may put the
  // common one back to 100.
  if (static_cast<unsigned>(volume) > 100u) {
    kiv_info_ext("user call setEffectsVolume with invalid param");
    return kInvalid;
  }
  return mMedia->setEffectsVolume(volume);
}

int ChannelEngineImpl::setVolumeOfEffect(int effectId, int volume) {
  if (usableHandler() == nullptr || !mMedia->hasMixer()) return kFailed;
  kiv_info_ext("user call setVolumeOfEffect, %d %d", effectId, volume);
  if (static_cast<unsigned>(volume) > 100u) {
    kiv_info_ext("user call setVolumeOfEffect with invalid param");
    return kInvalid;
  }
  return mMedia->setVolumeOfEffect(effectId, volume);
}

// ---- players and call volume ------------------------------------------------------------------------

ChannelPlayer* ChannelEngineImpl::createChannelPlayer(int sampleRate, int channels) {
  // Outside a room the result is a null pointer, which the application has to check before it
  // feeds the player.
  if (joinedHandler() == nullptr) return nullptr;
  return mMedia->createChannelPlayer(false, sampleRate, channels);
}

ChannelPlayer* ChannelEngineImpl::createChannelPublishPlayer(int sampleRate, int channels) {
  if (joinedHandler() == nullptr) return nullptr;
  // The first argument is the sole difference between the two factories: true for the publishing
  // player, false for the other.
  return mMedia->createChannelPlayer(true, sampleRate, channels);
}

void ChannelEngineImpl::setCallVolume(int volume) {
  kiv_info_ext("user change call volume vol=%d", volume);
  // Nothing is returned, so the application does not learn that the call was skipped for lack of a
  // usable connection; the log line above is written in either case.
  if (usableHandler() != nullptr) mMedia->setCallVolume(volume);
}

}  // namespace Kiv

// The engine's reactions to the connection handler's reports (audio side) and to the audio engine's
// packets and events, and the audio commands the event worker hands back.
#include <algorithm>
#include <cstring>

#include "ChannelEngine/channel_engine_backend.h"
#include "ChannelEngine/channel_engine_impl.h"
#include "connection/channel_conn_info.h"
#include "connection/protocol_header.h"
#include "foundation/foundation.h"

namespace Kiv {
namespace {

// Keeps the low 32 bits of the clock, so the value wraps after about 49.7 days and can be negative
// as a signed number. Use it for differences taken in unsigned arithmetic, as onUserHeartbeat
// does, not for comparing two times directly.
int32_t nowMs32() { return static_cast<int32_t>(static_cast<uint32_t>(currentTimeMs())); }

// Tests bit 5 of the first byte without any check, so callers must have ruled out a null or short
// packet first; onAudioData and onData both do that against kAudioPacketHeaderSize.
bool musicQuality(const uint8_t* packet) { return (packet[0] & 0x20) != 0; }

NetworkStats makeStats(int upLoss, int downLoss, int rtt, int jitter) {
  NetworkStats stats{};
  stats.upLoss = upLoss;
  stats.downLoss = downLoss;
  stats.rtt = rtt;
  stats.jitter = jitter;
  return stats;
}

}  // namespace

// ---- helpers of the room-API side ------------------------------------------------------------------

ConnHandler* ChannelEngineImpl::usableHandler() {
  // A closing engine reports no handler even if the pointer is still set, so a caller needs just
  // one null test to cover both cases.
  if (mClosing.load()) return nullptr;
  return mConnHandler.load();
}

ConnHandler* ChannelEngineImpl::joinedHandler() {
  ConnHandler* h = usableHandler();
  return h != nullptr && h->isMasterJoined() ? h : nullptr;
}

// Decides whether a remote user's packets reach the playback source. The caller must hold
// info.mutex, because user, source and the mute flags change under it.
bool ChannelEngineImpl::deliverable(const UserInfo& info) const {
  if (!info.user || !info.source || info.user->muted) return false;
  ConnHandler* h = mConnHandler.load();
  const bool typed = h != nullptr && h->mMuteAllType.load() != 0;
  // With a non-zero mMuteAllType the per-user flag decides alone, since onMuteResult has already
  // written a mute-all into each user. Otherwise either flag blocks: with mute-all on and
  // audioMuted false, the user is blocked in the second mode but heard in the first.
  return typed ? !info.audioMuted : !(info.audioMuted || mMuteAllRemoteAudio.load());
}

// ---- audio configuration ----------------------------------------------------------------------------

void ChannelEngineImpl::onAudioConf(const std::string& room, const nlohmann::json& audioConfigs) {
  // The offline configuration is copied under the lock so that the JSON can be read without
  // holding mConfigMutex; the lock is taken again below just to store the results.
  AudioConfig offline;
  {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    offline = mOfflineAudioConfig;
  }
  const OnlineAudioSettings settings =
      readOnlineAudioSettings(audioConfigs, offline, audioFecParams(), videoFecParams());
  publishOnlineFecParams(settings);
  ConnHandler* h = mConnHandler.load();
  {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    for (const OnlineAudioConfig& c : settings.configs) {
      // A new object replaces the stored pointer instead of being edited in place, so code still
      // holding the earlier shared_ptr keeps an unchanged configuration.
      mOnlineAudioConfigs[c.mode] = std::make_shared<AudioConfig>(c.config);
      // The handler carries a single sample rate, so it is updated just for the mode currently
      // chosen in the offline configuration.
      if (c.mode == mOfflineAudioConfig.audio_mode && h != nullptr) {
        h->mSampleRate = static_cast<uint16_t>(c.config.samplerate);
      }
    }
  }
  const OnlineEngineValues& e = settings.engine;
  // The engine values are optional: one that the server did not send leaves the present setting as
  // it is, rather than resetting it to zero.
  if (e.audience_delay_ms) mAudienceDelayMs = *e.audience_delay_ms;
  if (e.talker_delay_ms) mTalkerDelayMs = *e.talker_delay_ms;
  if (e.audience_music_delay_ms) mAudienceMusicDelayMs = *e.audience_music_delay_ms;
  if (e.talker_music_delay_ms) mTalkerMusicDelayMs = *e.talker_music_delay_ms;
  if (e.music_delay_control) mMusicDelayControl = *e.music_delay_control;
  if (e.channel_dump_enable || e.channel_dump_name) {
    // One lock covers both assignments, so a reader that takes mDumpMutex never sees a new enable
    // flag paired with an old name.
    std::lock_guard<std::mutex> lock(mDumpMutex);
    if (e.channel_dump_enable) mChannelDumpEnabled = *e.channel_dump_enable;
    if (e.channel_dump_name) mChannelDumpName = *e.channel_dump_name;
  }
  if (e.new_effects) {
    setNewEffectsEnabled(*e.new_effects);
    if (h != nullptr) h->mNewEffects = *e.new_effects;
  }
  if (e.fec_enabled) mAudioFecEnabled = *e.fec_enabled;
  if (e.video_fec_enabled) mVideoFecEnabled = *e.video_fec_enabled;
  mMedia->applyFileDecoderSettings(e);
  if (settings.video) {
    // The handler's codec changes just for values 1 to 3; with 0 or 4 it keeps the codec it had.
    if (settings.video->codec && *settings.video->codec >= 1 && *settings.video->codec <= 3 && h != nullptr) {
      h->mVideoCodec = *settings.video->codec;
    }
    const OnlineVideoValues& v = *settings.video;
    OnlineVideoSettings out;
    if (v.beauty) out.beauty = *v.beauty != 0 ? 1 : 0;
    // Here -1 stands for a codec that was not sent, while the other plain fields are handed on as
    // they were read.
    out.codec = v.codec.value_or(-1);
    out.cap_w = v.cap_w;
    out.cap_h = v.cap_h;
    out.en_w = v.en_w;
    out.en_h = v.en_h;
    out.en_fps = v.en_fps;
    out.en_min_fps = v.en_min_fps;
    out.en_rate = v.en_rate;
    out.en_min_rate = v.en_min_rate;
    if (v.remote_view_encode) out.remote_view_encode = *v.remote_view_encode != 0 ? 1 : 0;
    out.rates = v.rates;
    if (v.key_interval) {
      out.has_key_interval = true;
      out.key_interval = *v.key_interval;
    }
    mMedia->applyOnlineVideo(out);
  }
}

// ---- joining, users, leaving -------------------------------------------------------------------------

void ChannelEngineImpl::onJoinFail(const std::string& room, int code, const std::string& message) {
  kiv_warning_ext_aliyun("onJoinFail code=%d, msg=%s for room: %s", code, message.c_str(), room.c_str());
  // The channel is closed before the observer hears of the failure, so a callback that reacts at
  // once finds the room already shut.
  closeChannel(room, false, false);
  tell([&](ChannelObserver& o) { o.onJoinFail(code, message.c_str()); });
}

// Merges a room's user list into mUsers. A join reply first has the local user taken out; then a
// reconnect is compared with the users already known, while a first connection simply adds
// everyone. Observer calls are gathered in notices and made after mUsersMutex is released, so a
// callback can enter the engine again without meeting that lock.
void ChannelEngineImpl::onUserList(const std::string& room, const UserList& users, uint32_t timeMs,
                                   bool joinReply) {
  // Copies the list because entries are erased below as they are dealt with; the caller's list
  // keeps its own entries, though both share the same UserUnit objects.
  UserList list = users;
  ConnHandler* h = mConnHandler.load();
  if (h == nullptr) return;
  if (joinReply) {
    const uint32_t self = localUid();
    for (auto it = list.begin(); it != list.end(); ++it) {
      // The local user may appear under id 0 or under the real id. The entry must leave the list,
      // or the local user would be added below as a remote one.
      if (*it && ((*it)->userId == 0 || (*it)->userId == self)) {
        // The unit is copied before the erase makes the iterator invalid; for the same reason the
        // loop ends right after handling it.
        const UserUnit unit = **it;
        list.erase(it);
        if (room == h->getMasterRoomName()) doJoinSuccess(room, unit.audioMuted != 0, unit.role);
        break;
      }
    }
  }
  Notices notices;
  {
    std::lock_guard<std::mutex> lock(mUsersMutex);
    // After a reconnect, known users are matched against the new list. With A and B known and B
    // and C listed, A is removed, B is updated in place, and C is what remains in the list to be
    // added.
    if (h->isReconnect(room)) {
      for (auto it = mUsers.begin(); it != mUsers.end();) {
        // This copy of the shared pointer keeps the user alive through removeUser and the map
        // erase.
        UserInfoPtr info = it->second;
        // mUsers holds users of several rooms, and this list speaks for one of them, so the others
        // must be skipped or they would be taken for users who left.
        if (info->room != room) {
          ++it;
          continue;
        }
        auto unit = std::find_if(list.begin(), list.end(),
                                 [&](const std::shared_ptr<UserUnit>& u) { return u && u->userId == info->uid; });
        if (unit == list.end()) {
          // Gone while the connection was down.
          removeUser(info, true, &notices);
          it = mUsers.erase(it);
          --mUserCount;
          continue;
        }
        {
          // Locks are taken in the order mUsersMutex, then the user's mutex, here and in the other
          // handlers that need both. Reversing it anywhere could deadlock.
          std::lock_guard<std::mutex> userLock(info->mutex);
          if (info->user) {
            doChangeRole(*info, **unit, (*unit)->role, &notices);
            const bool muted = (*unit)->audioMuted != 0;
            if (muted != info->user->muted) {
              info->user->muted = muted;
              if (info->user->role == 0) {
                const uint32_t uid = info->uid;
                const std::string name = info->user->name;
                notices.push_back([uid, muted, name](ChannelObserver& o) { o.onMuteStatusChanged(uid, muted, name.c_str()); });
              }
            }
          }
        }
        // Matched units are taken out so that the loop after this one adds just the users not
        // known before.
        list.erase(unit);
        ++it;
      }
      for (const auto& unit : list) {
        if (unit) addOtherUser(room, *unit, timeMs, false, &notices);
      }
    } else {
      for (const auto& unit : list) {
        if (unit) addOtherUser(room, *unit, timeMs, true, &notices);
      }
    }
  }
  tell(notices);
}

void ChannelEngineImpl::onUserHeartbeat(const std::string& room, uint32_t uid, uint32_t timeMs, uint32_t firstSeq,
                                        uint32_t lastSeq, uint32_t rttMs) {
  // A range that is empty or runs backwards gives no usable span, and uid 0 names no remote user.
  if (uid == 0 || lastSeq <= firstSeq) return;
  ConnHandler* h = mConnHandler.load();
  ChannelPtr master = h != nullptr ? h->getMasterChannel() : nullptr;
  const int32_t masterRtt = master ? master->mUdpRoundTripMs.load() : 0;
  UserInfoPtr info = findUser(uid);
  if (!info) return;
  std::lock_guard<std::mutex> lock(info->mutex);
  if (!info->user || info->user->role != 0 || info->user->muted || !info->source || !info->source->sourceIsStarted()) {
    return;
  }
  // Loss is measured since the previous heartbeat, or since firstSeq if there was none. With a
  // last heartbeat at 1000, lastSeq 1200 and 5 gaps, the span is 200 and the loss 2.5, stored as
  // 2.
  const int64_t base = info->lastHeartbeatSeq == -1 ? static_cast<int64_t>(firstSeq) : info->lastHeartbeatSeq;
  const int64_t span = static_cast<int64_t>(lastSeq) - base;
  // A heartbeat that does not move past the last one says nothing about loss.
  if (span > 0) {
    info->user->lossPercent = static_cast<int32_t>(static_cast<float>(info->seqGaps) / static_cast<float>(span) * 100.0f);
  }
  // Unsigned subtraction gives the right distance even when the 32-bit clock wrapped in between.
  // The signed test then rejects zero, which would divide by zero, and a time before the first
  // packet.
  const uint32_t elapsed = static_cast<uint32_t>(timeMs) - static_cast<uint32_t>(info->firstPacketMs);
  if (static_cast<int32_t>(elapsed) >= 1) {
    info->user->receiveRate =
        static_cast<int32_t>(static_cast<uint32_t>(info->receivedBytes) * 1000u / elapsed);
  }
  info->user->bufferedMs = info->source->getBufferedMs();
  // Half of the two round trips together estimates the one-way delay: 40 ms here and 60 ms on the
  // other side give 50 ms.
  info->user->delayMs = (masterRtt + static_cast<int32_t>(rttMs)) / 2;
  // Setting -1 makes the next packet in onAudioData restart the byte count, gap count and start
  // time, so the next heartbeat measures a fresh period.
  info->expectedSeq = -1;
  info->lastHeartbeatSeq = static_cast<int32_t>(lastSeq);
}

void ChannelEngineImpl::onNetStat(const std::string& room, uint32_t uid, uint32_t roomId, int txQuality,
                                  int rxQuality, int upLoss, int downLoss, int rtt, int jitter) {
  const NetworkStats stats = makeStats(upLoss, downLoss, rtt, jitter);
  // Id 0 means the local user, who is not looked up in mUsers and is reported to the observer
  // under id 0 as well.
  if (uid == 0) {
    kiv_info_ext("self netstat, uid=%u, txq=%d, rxq=%d, uploss=%d, downloss = %d, rtt=%d, jitter=%d", localUid(),
                 txQuality, rxQuality, upLoss, downLoss, rtt, jitter);
    const std::string name = localUserName();
    tell([&](ChannelObserver& o) { o.onNetworkStats(0, txQuality, rxQuality, &stats, name.c_str()); });
    return;
  }
  kiv_info_ext("other netstat, uid=%u, txq=%d, rxq=%d, uploss=%d, downloss = %d, rtt=%d, jitter=%d", uid, txQuality,
               rxQuality, upLoss, downLoss, rtt, jitter);
  if (mObserver.load() == nullptr) return;
  UserInfoPtr info = findUser(uid);
  if (!info) return;
  std::string name;
  {
    // The name is copied under the user's lock and the observer is called after it is released, so
    // the callback does not run with the lock held.
    std::lock_guard<std::mutex> lock(info->mutex);
    if (!info->user) return;
    name = info->user->name;
  }
  tell([&](ChannelObserver& o) { o.onNetworkStats(uid, txQuality, rxQuality, &stats, name.c_str()); });
}

// Applies role changes from the server. The local user's entry switches the audio mode, the delay
// and the video sending; other entries go through doChangeRole if the user is known. Notices are
// sent at the end, when the media has already changed over and no user lock is held.
void ChannelEngineImpl::onSelfRoleChanged(const std::string& room, const UserList& users) {
  const uint32_t self = localUid();
  Notices notices;
  for (const auto& unit : users) {
    if (!unit) continue;
    if (unit->userId == self) {
      // Any non-zero role counts as 1 here. Role 0 is the one that captures and sends video below.
      const int role = unit->role != 0 ? 1 : 0;
      kiv_info_ext("self changeRole role=%d", role);
      applyChosenAudioConfig();
      if (mAudioEnabled.load()) {
        mMedia->changeEngineMode(role == 0 ? 1 : 0);
        // The stored volumes are set again after the mode change so that the user's chosen levels
        // hold in the new mode.
        mMedia->adjustMicVolume(mRecordingVolume.load());
        mMedia->adjustPlayVolume(mPlaybackVolume.load());
      }
      const int delay = delayForMasterRole();
      // Audio sources are not touched here: onAudioData compares each source's minimum delay with
      // this value and adjusts it as packets arrive. Video receive streams are reset directly
      // below.
      mCurrentDelayMs = delay;
      if (mMedia->videoEnabled()) {
        mMedia->resetVideoRecvStreamDelay(delay);
        if (mMedia->localVideoEnabled()) {
          if (role != 0) {
            mMedia->stopVideoSendStream();
            // Capture is called with false just when neither the preview nor a send stream still
            // needs the camera, so leaving role 0 does not disturb a running preview.
            if (!mMedia->previewOn() && !mMedia->sendStreamStarted()) mMedia->startLocalCapture(false);
          } else {
            mMedia->startLocalCapture(true);
            mMedia->startVideoSendStream(self);
          }
        }
      }
      const std::string name = localUserName();
      const bool muted = unit->audioMuted != 0;
      notices.push_back([role, name](ChannelObserver& o) { o.onRoleStatusChanged(0, role, name.c_str()); });
      notices.push_back([muted, name](ChannelObserver& o) { o.onMuteStatusChanged(0, muted, name.c_str()); });
      continue;
    }
    if (mObserver.load() == nullptr) continue;
    std::lock_guard<std::mutex> lock(mUsersMutex);
    auto it = mUsers.find(unit->userId);
    if (it == mUsers.end()) continue;
    std::lock_guard<std::mutex> userLock(it->second->mutex);
    if (it->second->user) doChangeRole(*it->second, *unit, unit->role, &notices);
  }
  tell(notices);
}

// Records that a remote user muted or unmuted their own microphone. An id of 1 or more selects one
// user, and a negative id applies to everyone in mUsers. This flag is separate from audioMuted,
// the local choice set in onMuteResult, and deliverable tests both.
void ChannelEngineImpl::onUserAudioMute(const std::string& room, int64_t uid, bool muted) {
  if (uid == 0 || uid == static_cast<int64_t>(localUid()) || mObserver.load() == nullptr) return;
  Notices notices;
  {
    std::lock_guard<std::mutex> lock(mUsersMutex);
    for (auto& entry : mUsers) {
      if (uid >= 1 && entry.first != static_cast<uint32_t>(uid)) continue;
      UserInfo& info = *entry.second;
      std::lock_guard<std::mutex> userLock(info.mutex);
      if (!info.user) continue;
      info.user->muted = muted;
      // The observer hears of mute changes just for users in role 0, though the flag is stored for
      // the others too.
      if (info.user->role == 0) {
        const uint32_t id = info.uid;
        const std::string name = info.user->name;
        notices.push_back([id, muted, name](ChannelObserver& o) { o.onMuteStatusChanged(id, muted, name.c_str()); });
      }
    }
  }
  tell(notices);
}

// Applies the local user's confirmed choice not to hear others. An id of 1 or more means one user;
// a negative id means everyone.
void ChannelEngineImpl::onMuteResult(const std::string& room, int64_t uid, bool muted) {
  if (uid == 0 || uid == static_cast<int64_t>(localUid())) return;
  ConnHandler* h = mConnHandler.load();
  std::lock_guard<std::mutex> lock(mUsersMutex);
  auto apply = [muted](UserInfo& info) {
    std::lock_guard<std::mutex> userLock(info.mutex);
    info.audioMuted = muted;
    if (info.source) info.source->setMuted(muted);
  };
  if (uid >= 1) {
    const uint32_t id = static_cast<uint32_t>(uid);
    // The choice is stored even if the user is not in mUsers at the moment, so it does not depend
    // on the user being present.
    mRemoteAudioMute[id] = muted;
    auto it = mUsers.find(id);
    if (it != mUsers.end()) apply(*it->second);
    return;
  }
  mMuteAllRemoteAudio = muted;
  // In this mode mute-all overwrites the individual choices, so a later unmute-all also frees
  // users muted one by one. With mMuteAllType at 0 just the global flag changes, and a user muted
  // individually stays muted after unmute-all.
  if (h != nullptr && h->mMuteAllType.load() != 0) {
    for (auto& entry : mRemoteAudioMute) entry.second = muted;
    for (auto& entry : mUsers) apply(*entry.second);
  }
}

void ChannelEngineImpl::onUserLeft(const std::string& room, uint32_t uid) {
  if (uid == 0) return;
  Notices notices;
  {
    std::lock_guard<std::mutex> lock(mUsersMutex);
    auto it = mUsers.find(uid);
    if (it == mUsers.end()) return;
    kiv_info_ext("user %u left from room: %s, but user is in room: %s", uid, room.c_str(), it->second->room.c_str());
    // A leave report counts just for the room the user is now filed under. If a user is filed
    // under room B and a leave arrives from room A, the entry stays.
    if (it->second->room != room) return;
    removeUser(it->second, true, &notices);
    mUsers.erase(it);
    --mUserCount;
  }
  tell(notices);
}

void ChannelEngineImpl::onAudioLevels(const std::string& room, int voice, int level, int64_t observerId) {
  updateTalkingVolume(observerId, voice, level);
}

void ChannelEngineImpl::onLeave(const std::string& room, bool relayOnly, bool notifyUsers) {
  closeChannel(room, relayOnly, notifyUsers);
  // When only a relay ends, the local user is still in the main room, so publishing goes on and
  // the observer gets no leave notice.
  if (relayOnly) return;
  mMedia->setPublishingAllowed(false);
  tell([](ChannelObserver& o) { o.onLeave(); });
}

void ChannelEngineImpl::onConnInterrupt(const std::string& room) {
  kiv_warning_ext("onConnInterrupt for room: %s", room.c_str());
  tell([](ChannelObserver& o) { o.onConnectionBreak(); });
}

void ChannelEngineImpl::onConnLost() {
  kiv_warning_ext("onConnLost");
  tell([](ChannelObserver& o) { o.onConnectionLost(); });
}

void ChannelEngineImpl::onError(const std::string& room, int code, const char* message) {
  // A null message becomes an empty string, because both the log's %s and the observer need a
  // valid pointer.
  const char* text = message != nullptr ? message : "";
  kiv_warning_ext_aliyun("onError %d, msg: %s", code, text);
  tell([&](ChannelObserver& o) { o.onError(code, text); });
}

void ChannelEngineImpl::onWarning(const std::string& room, int code, const char* message) {
  const char* text = message != nullptr ? message : "";
  kiv_warning_ext_aliyun("onWarning %d, msg: %s", code, text);
  tell([&](ChannelObserver& o) { o.onWarning(code, text); });
}

void ChannelEngineImpl::onChannelRelayStateChanged(int state, int code) {
  tell([&](ChannelObserver& o) { o.onChannelRelayStateChanged(state, code); });
}

// ---- the audio commands of the event worker ----------------------------------------------------

void ChannelEngineImpl::doStartRecord(const std::string& room, const std::string& filePath) {
  if (joinedHandler() == nullptr || !mMedia->hasAudioEngine()) return;
  mMedia->startRecord(filePath.c_str());
}

void ChannelEngineImpl::doStopRecord(const std::string& room) {
  if (joinedHandler() == nullptr || !mMedia->hasAudioEngine()) return;
  mMedia->stopRecord();
}

void ChannelEngineImpl::doAudioModeSwitch(const std::string& room, bool flag) {
  if (mMedia->hasAudioEngine()) mMedia->refreshAudioMode(flag);
}

void ChannelEngineImpl::doEnableAudio(const std::string& room, bool enable) {
  if (!mMedia->hasAudioEngine()) return;
  if (!enable) {
    mMedia->engineStop();
    return;
  }
  // The engine is started before the volumes are set, so the stored levels are applied to the
  // running engine.
  mMedia->channelEngineStart(masterIsTalker() ? 1 : 0);
  mMedia->adjustMicVolume(mRecordingVolume.load());
  mMedia->adjustPlayVolume(mPlaybackVolume.load());
}

// ---- received audio --------------------------------------------------------------------------------

void ChannelEngineImpl::onAudioData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                                    int length) {
  if (mClosing.load() || packet == nullptr || length < kAudioPacketHeaderSize) return;
  ConnHandler* h = mConnHandler.load();
  if (h == nullptr || !h->isMasterJoined()) return;
  const int32_t now = nowMs32();
  UserInfoPtr info = findUser(uid);
  if (!info) return;
  bool delivered = false;
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    info->lastPacketMs = now;
    const uint16_t seq = readLe16(packet + 2);
    // The value -1 marks the start of a measuring period, set by onUserHeartbeat, so this packet
    // is taken as the first and cannot count as a gap.
    if (info->expectedSeq == -1) {
      info->receivedBytes = 0;
      info->expectedSeq = seq;
      info->seqGaps = 0;
      info->firstPacketMs = now;
    } else if (info->expectedSeq != seq) {
      // Counts breaks in the order, not the packets lost: for 10, 11, 14, 15 the counter rises
      // once, at 14, although two are absent. A late packet raises it as well.
      ++info->seqGaps;
    }
    // 16-bit sequence numbers: the one after 65535 is 0.
    info->expectedSeq = (seq + 1) & 0xffff;
    info->receivedBytes += 2 * length;

    if (deliverable(*info)) {
      AudioSource& source = *info->source;
      if (source.writeData(packet, length) == -1) kiv_error_ext("write audio data from %d failed", static_cast<int>(uid));
      delivered = true;
      int delay = mCurrentDelayMs.load();
      const int control = mMusicDelayControl.load();
      // At 0 the music bit is ignored and the ordinary delay holds; from 1 on, music gets its own
      // delay; from 2 on, the first music packet may also restart the source.
      if (control >= 1) {
        if (!musicQuality(packet)) {
          info->musicMode = false;
        } else {
          delay = masterIsTalker() ? mTalkerMusicDelayMs.load() : mAudienceMusicDelayMs.load();
          // The restart puts the music delay in force at once, at the cost of a break in playback.
          // Clearing firstMusicRestart below limits it to one per user while the flag stays
          // cleared; later switches to music change the delay on the running source.
          if (!info->musicMode && control >= 2 && info->firstMusicRestart) {
            source.sourceStop();
            source.setMinDelayMs(delay);
            source.sourceStart();
          }
          info->musicMode = true;
          info->firstMusicRestart = false;
        }
      }
      if (source.getMinDelayMs() != delay) {
        const int result = source.setMinDelayMs(delay);
        kiv_error_ext("set %d buffer_size %d , result=%d", static_cast<int>(uid), delay, result);
      }
      // Music packets are kept so that a later repair packet can rebuild a lost one from its
      // neighbours. When music ends, the receiver is dropped, and onAudioFecData ignores repair
      // packets until music returns.
      if (info->musicMode) {
        info->audioFecActive = true;
        if (!info->audioFec) info->audioFec = std::make_unique<FecRepairReceiver>(FecMedia::kAudio);
        info->audioFec->storeSourcePacket(packet, static_cast<size_t>(length));
      } else if (info->audioFecActive) {
        info->audioFec.reset();
        info->audioFecActive = false;
      }
    }
  }
  if (!delivered) return;
  // Runs after the user's lock is released, so a slow hook or dump does not hold up other work on
  // this user.
  if (PacketObserver hook = audioPacketObserver()) hook(uid, 0, const_cast<unsigned char*>(packet), length);
  writeDumpRecord(uid, packet, length);
}

void ChannelEngineImpl::onAudioFecData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                                       int length) {
  if (mClosing.load() || packet == nullptr || length <= 0 || mAudioFecEnabled.load() == 0) return;
  ConnHandler* h = mConnHandler.load();
  if (h == nullptr || !h->isMasterJoined()) return;
  UserInfoPtr info = findUser(uid);
  if (!info) return;
  std::lock_guard<std::mutex> lock(info->mutex);
  if (!info->audioFecActive || !info->audioFec) return;
  info->lastPacketMs = nowMs32();
  if (!deliverable(*info)) return;
  AudioSource* source = info->source.get();
  // Rebuilt packets go straight to the source and skip onAudioData, so they do not touch the
  // sequence or byte counters. The callback captures by reference and relies on info->mutex, so it
  // must finish before onRepairPacket returns.
  info->audioFec->onRepairPacket(packet, static_cast<size_t>(length), [&](const uint8_t* rebuilt, size_t size) {
    if (source->writeData(rebuilt, static_cast<int>(size)) == -1) {
      kiv_error_ext("write audio data from %d failed", static_cast<int>(uid));
    }
  });
}

// ---- the local user's audio -----------------------------------------------------------------------

bool ChannelEngineImpl::onData(uint8_t* data, int length, int64_t observerId) {
  if (mClosing.load()) return false;
  ConnHandler* h = mConnHandler.load();
  if (h == nullptr || !h->isMasterJoined()) return false;
  // Packets from another observer, or too short to hold a header, are not sent but still return
  // true; false is kept for an engine that is closing or not joined.
  if (observerId != kLocalObserverId || data == nullptr || length < kAudioPacketHeaderSize) return true;
  h->sendAudioPacket(data, length);
  if (mAudioFecEnabled.load() == 0) return true;
  if (!musicQuality(data)) {
    // Speech is sent without repair packets. Dropping the encoder means the next music packet
    // starts with a new one, so blocks do not mix packets from before and after the speech.
    mAudioFecEncoder.reset();
    return true;
  }
  if (!mAudioFecEncoder) mAudioFecEncoder = std::make_unique<FecRepairSender>(FecMedia::kAudio);
  mAudioFecEncoder->addSourcePacket(data, static_cast<size_t>(length), [&](uint8_t* repair, size_t size) {
    h->sendAudioFecPacket(repair, static_cast<int>(size));
  });
  return true;
}

void ChannelEngineImpl::sendVideoFrame(uint32_t uid, const uint8_t* packet, int length, int kind, bool retransmission) {
  constexpr int kHeaderRoom = static_cast<int>(kProtocolHeaderSize);
  constexpr int kMaxVideoPacket = 1392;
  // The upper limit also protects the fixed stack buffer below, which has room for the header plus
  // 1392 bytes.
  if (mClosing.load() || packet == nullptr || length <= 0 || length > kMaxVideoPacket) return;
  ConnHandler* h = mConnHandler.load();
  if (h == nullptr || !h->isMasterJoined()) return;
  // The header room is filled in by the send; only it needs clearing, the packet follows it.
  uint8_t buffer[kHeaderRoom + kMaxVideoPacket];
  memset(buffer, 0, kHeaderRoom);
  memcpy(buffer + kHeaderRoom, packet, static_cast<size_t>(length));
  h->sendVideoPacket(uid, buffer, length + kHeaderRoom, kind);
  if (kind != 1 || retransmission || mVideoFecEnabled.load() == 0) return;
  // The coder belongs to the send stream, so a new stream starts a new block.
  FecRepairSender* fec = mMedia->videoFecSender();
  if (fec == nullptr) return;
  // The repair coder is fed after the send because it covers the header that the send wrote into
  // the buffer; in the opposite order it would protect zeros. Retransmissions are turned away
  // above, so a packet does not enter the coder twice.
  fec->addSourcePacket(buffer, static_cast<size_t>(length + kHeaderRoom), [&](uint8_t* repair, size_t size) {
    h->sendVideoFecPacket(repair, static_cast<int>(size));
  });
}

void ChannelEngineImpl::onEvent(int event, int64_t observerId) {
  kiv_warning_ext("onEvent event_id=%d", event);
  // Of the engine's events just -1 reaches the observer, as error 4; the others are merely logged.
  if (event == -1) tell([](ChannelObserver& o) { o.onError(4, "audio device error"); });
}

void ChannelEngineImpl::onVolume(int voice, int level, int64_t observerId) {
  if (mClosing.load()) return;
  ConnHandler* h = mConnHandler.load();
  if (h == nullptr || !h->isMasterJoined()) return;
  // The observer id travels inside the pointer argument as a plain number, so it must be cast back
  // and never dereferenced.
  h->postAudioLevel(voice, level, reinterpret_cast<void*>(static_cast<intptr_t>(observerId)));
}

void ChannelEngineImpl::onSoundStateChanged(int state) {
  tell([&](ChannelObserver& o) { o.onSoundStateChanged(state); });
}

void ChannelEngineImpl::onEffectFinished(int effectId) {
  tell([&](ChannelObserver& o) { o.onEffectFinished(effectId); });
}

}  // namespace Kiv

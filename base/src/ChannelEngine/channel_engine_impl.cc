// The engine object: construction and teardown, the table of remote users with their sources, join
// success, role changes, closing a room, the channel dump and the talking-volume indication.
#include "ChannelEngine/channel_engine_impl.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "ChannelEngine/channel_engine_backend.h"
#include "connection/channel_conn_info.h"
#include "connection/protocol_header.h"
#include "foundation/foundation.h"

namespace Kiv {
namespace {

// The setter only stores this value. makeSource reads it when a user's source is made and
// doJoinSuccess reads it for the recorder, so a change does not by itself reach sources already
// started.
std::atomic<int32_t> g_source_event_interval_ms{800};
// When false, closeChannel stops the mixer's sound and effects and puts both volumes back to 100.
std::atomic<bool> g_new_effects{true};

// A std::string must not be read while another thread assigns it, so the setter and the getter
// both lock and the getter returns a copy.
std::mutex g_dump_folder_mutex;
std::string g_dump_folder;

unsigned long long threadId() { return static_cast<unsigned long long>(pthread_self()); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A name inside the dump folder: anything that could leave it becomes '_'.
std::string bareName(std::string name) {
  // Separators go first, then pairs of dots: "a/../b" becomes "a_.._b" and then "a____b". Each
  // replacement takes two dots out of the name, so the loop below ends; a single dot, as in
  // ".kbin", stays.
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  while (name.find("..") != std::string::npos) name.replace(name.find(".."), 2, "__");
  return name;
}

}  // namespace

int sourceEventIntervalMs() { return g_source_event_interval_ms.load(); }
void setSourceEventIntervalMs(int ms) { g_source_event_interval_ms.store(ms); }
bool newEffectsEnabled() { return g_new_effects.load(); }
void setNewEffectsEnabled(bool on) { g_new_effects.store(on); }

void setChannelDumpFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_dump_folder_mutex);
  g_dump_folder = folder;
}

std::string channelDumpFolder() {
  std::lock_guard<std::mutex> lock(g_dump_folder_mutex);
  return g_dump_folder;
}

// ---- construction and teardown -----------------------------------------------------------------

ChannelEngineImpl::ChannelEngineImpl(std::unique_ptr<EngineMedia> media) : mMedia(std::move(media)) {
  kiv_info_ext("create channel by thread %llu", threadId());
  // Made before the handler, which is given a bare pointer to it.
  mJoinSequence = std::make_unique<JoinSequence>();
  // The engine owns this object through the atomic mConnHandler, not a smart pointer; the
  // destructor takes it out and deletes it.
  auto* handler = new ConnHandler();
  handler->setChannelEventHandler(mJoinSequence.get());
  handler->setConnObserver(this);
  handler->mAppKey = app_key_string();
  // Stored before attach, so connHandler() already answers while the media side sets up its links.
  mConnHandler.store(handler);
  // The media side builds its engines' links (video engine, mixer manager, their observers) on it.
  mMedia->attach(this, handler);
  // The zeros are what the handler gets if encoderSize leaves a value unwritten.
  int width = 0, height = 0, fps = 0;
  mMedia->encoderSize(&width, &height, &fps);
  handler->mVideoWidth = width;
  handler->mVideoHeight = height;
  handler->mVideoFrameRate = fps;
  sleepMs(1);
}

// The order matters: leave the room while the handler exists, stop media, delete the handler,
// empty the user table, silence the observer, and only then destroy the media objects that earlier
// steps still call.
ChannelEngineImpl::~ChannelEngineImpl() {
  kiv_info_ext("destroy channel begin by thread %llu", threadId());
  // Set before anything is stopped, so a join success arriving from now on neither starts media
  // nor reports to the application.
  mClosing.store(true);
  sleepMs(30);
  if (ConnHandler* handler = mConnHandler.load()) {
    handler->initMasterLogParam();
    handler->leave();
  }
  sleepMs(30);
  // Media stops before the handler goes, so no capture or video thread sends through it afterwards.
  mMedia->engineStop();
  mMedia->stopAllMedia();
  kiv_stop_upload_log(true);
  // The exchange makes mConnHandler null before the delete, so later loads, such as the one in
  // localUid, find null and take their no-handler path.
  if (ConnHandler* handler = mConnHandler.exchange(nullptr)) delete handler;
  kiv_info_ext("destroy mixer");
  mMedia->destroyMixer();
  kiv_info_ext("destroy mixer end");
  // removeUser is called with notify false, so this collects video stream stops and no observer
  // calls.
  Notices none;
  {
    std::lock_guard<std::mutex> lock(mUsersMutex);
    for (auto& entry : mUsers) {
      removeUser(entry.second, false, &none);
      --mUserCount;
    }
    mUsers.clear();
    // mUserCount is kept by hand next to mUsers, so a remainder here means some add or removal did
    // not adjust both.
    if (mUserCount != 0) {
      kiv_warning_ext_aliyun("user size not equal 0, something wrong");
      mUserCount = 0;
    }
  }
  tell(none);  // the receive streams' stops; nobody is notified
  // Cleared before the wait: a notice that starts later reads null, and one that read the pointer
  // earlier is already counted in mNoticesInFlight.
  mObserver.store(nullptr);
  // The application's observer (and the bridge behind it) may go as soon as the engine is deleted.
  waitForNotices();
  kiv_info_ext("start delete video engine");
  mMedia->destroyAll();
  kiv_info_ext("delete video engine end");
  unpublishChannelEngine(this);
  kiv_info_ext("destroy channel end by thread %llu", threadId());
  kiv_destroy_aliyun_log();
  kiv_info_ext("destroy aliyun log end");
  kiv_destroy_upload_log();
  kiv_info_ext("destroy log uploader end");
  closeDumpFile();
  // The uplink thread that uses the encoder has no more work by now, since media was stopped
  // above.
  mAudioFecEncoder.reset();
}

// ---- observer calls --------------------------------------------------------------------------

// A notice counts as in flight from before it reads the observer until the observer returns, so the
// teardown can wait for the ones that read it before it was cleared.
class ChannelEngineImpl::NoticeScope {
 public:
  explicit NoticeScope(ChannelEngineImpl& engine) : engine_(engine) {
    // Must come before the observer is loaded. With both atomics sequentially consistent, either
    // the teardown sees this count or the notice sees the cleared observer.
    engine_.mNoticesInFlight.fetch_add(1);
    ++t_notice_depth;
  }
  ~NoticeScope() {
    --t_notice_depth;
    engine_.mNoticesInFlight.fetch_sub(1);
  }
  NoticeScope(const NoticeScope&) = delete;
  NoticeScope& operator=(const NoticeScope&) = delete;

  static int depthOnThisThread() { return t_notice_depth; }

 private:
  // One counter per thread, so a teardown can tell the notices on its own stack from those of
  // other threads.
  static thread_local int t_notice_depth;
  ChannelEngineImpl& engine_;
};

thread_local int ChannelEngineImpl::NoticeScope::t_notice_depth = 0;

// Media operations run first, whether or not an observer is set; the calls are dropped when there
// is none. Both lists are emptied, so a second tell with the same object repeats nothing. Call it
// without mUsersMutex.
void ChannelEngineImpl::tell(Notices& notices) {
  for (const auto& op : notices.media) op();
  notices.media.clear();
  {
    // One scope covers the whole batch, because the observer pointer loaded below is used for
    // every call in it.
    NoticeScope scope(*this);
    ChannelObserver* o = mObserver.load();
    if (o != nullptr) {
      for (const Notice& n : notices.calls) n(*o);
    }
  }
  notices.calls.clear();
}

void ChannelEngineImpl::tell(const Notice& notice) {
  NoticeScope scope(*this);
  if (ChannelObserver* o = mObserver.load()) notice(*o);
}

// Example: a teardown inside a callback has a depth of 1. With a count of 1 it goes on at once;
// with a count of 2 another thread is still in a notice, and it polls each millisecond until that
// one returns.
void ChannelEngineImpl::waitForNotices() {
  // A notice on this very thread (a teardown started from a callback) cannot be waited for.
  const int own = NoticeScope::depthOnThisThread();
  while (mNoticesInFlight.load() > own) sleepMs(1);
}

// ---- small queries ----------------------------------------------------------------------------

uint32_t ChannelEngineImpl::localUid() {
  ConnHandler* h = mConnHandler.load();
  // 0 means there is no handler; addOtherUser refuses uid 0, so it never names a remote user.
  return h != nullptr ? h->mUid.load() : 0;
}

std::string ChannelEngineImpl::localUserName() {
  std::lock_guard<std::mutex> lock(mConfigMutex);
  return mLocalUserName;
}

bool ChannelEngineImpl::masterIsTalker() {
  ConnHandler* h = mConnHandler.load();
  // Without a handler the answer is false, so delayForMasterRole falls back to the audience delay.
  return h != nullptr && h->getMasterRole() == 0;
}

int ChannelEngineImpl::delayForMasterRole() {
  return masterIsTalker() ? mTalkerDelayMs.load() : mAudienceDelayMs.load();
}

void ChannelEngineImpl::applyChosenAudioConfig() {
  AudioConfig chosen;
  bool online = false;
  {
    // The mode of the offline configuration picks the online one. A missing or null entry falls
    // back to the offline configuration. The choice is copied under the lock so that
    // setAudioConfig runs without it.
    std::lock_guard<std::mutex> lock(mConfigMutex);
    auto it = mOnlineAudioConfigs.find(mOfflineAudioConfig.audio_mode);
    online = it != mOnlineAudioConfigs.end() && it->second;
    chosen = online ? *it->second : mOfflineAudioConfig;
  }
  kiv_info_ext(online ? "use OnlinAudioeConfig" : "use OfflineAudioeConfig");
  mMedia->setAudioConfig(chosen);
}

size_t ChannelEngineImpl::userCount() {
  std::lock_guard<std::mutex> lock(mUsersMutex);
  return mUsers.size();
}

// The shared pointer keeps the record alive after it leaves the table, but its user may have been
// reset by removeUser meanwhile. Lock the record's mutex and test user before reading it.
UserInfoPtr ChannelEngineImpl::findUser(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mUsersMutex);
  auto it = mUsers.find(uid);
  return it != mUsers.end() ? it->second : nullptr;
}

// ---- users ------------------------------------------------------------------------------------

void ChannelEngineImpl::makeSource(UserInfo& info, uint8_t codec, uint32_t sampleRate) {
  AudioSource* source = mMedia->createRemoteSource();
  if (source == nullptr) {
    // Every source of the downlink stream is taken: this user stays without audio.
    kiv_warning_ext("no audio source left for uid=%u", info.uid);
    // info.source stays null, which callers must check before using it.
    return;
  }
  source->setDecodeType(codec == 1 ? 1 : 0);
  source->setDecodeParam(static_cast<int>(sampleRate), mMedia->audioChannels());
  // The uid serves as observer id and so tells whose event arrives. Widened to 64 bits it is never
  // negative, so it cannot collide with kLocalObserverId (-99).
  source->setEventObserver(this, sourceEventIntervalMs(), static_cast<int64_t>(info.uid));
  source->sourceStart();
  info.source.reset(source);
}

void ChannelEngineImpl::takeMuteState(UserInfo& info) {
  const uint32_t uid = info.uid;
  ConnHandler* h = mConnHandler.load();
  // The first match decides: an explicit choice for this uid, then mute-all, then the default. The
  // caller holds mUsersMutex, which guards these maps.
  auto explicitAudio = mRemoteAudioMute.find(uid);
  if (explicitAudio != mRemoteAudioMute.end()) {
    info.audioMuted = explicitAudio->second;
  } else if (mMuteAllRemoteAudio.load() && h != nullptr && h->mMuteAllType.load() != 0) {
    // With mute-all type 0 the flag alone silences everyone; per-user states stay untouched.
    info.audioMuted = true;
  } else {
    // emplace keeps an existing entry, so the default in force when the user was first seen lasts.
    // A user seen with default false stays unmuted after the default turns true, until removeUser
    // drops the entry.
    auto first = mAudioMuteAtFirstSight.emplace(uid, mDefaultMuteAllRemoteAudio.load()).first;
    info.audioMuted = first->second;
  }
  auto explicitVideo = mRemoteVideoMute.find(uid);
  // Mute-all for video is not folded into this flag; doChangeRole tests mMuteAllRemoteVideo
  // separately.
  if (explicitVideo != mRemoteVideoMute.end()) {
    info.videoMuted = explicitVideo->second;
  } else {
    info.videoMuted = mVideoMuteAtFirstSight.emplace(uid, mDefaultMuteAllRemoteVideo.load()).first->second;
  }
}

void ChannelEngineImpl::addOtherUser(const std::string& room, const UserUnit& unit, uint32_t timeAdded,
                                     bool replace, Notices* notices) {
  ConnHandler* h = mConnHandler.load();
  const std::string master = h != nullptr ? h->getMasterRoomName() : std::string();
  const uint32_t uid = unit.userId;
  kiv_info_ext("other join uid=%d from room: %s, master room: %s, shouldDelete=%d", static_cast<int>(uid),
               room.c_str(), master.c_str(), replace ? 1 : 0);
  // The local user can appear in the reported list too, and must not get a record or a source.
  if (uid == 0 || uid == localUid()) return;

  bool rejoin = false;
  int oldRole = 0;
  bool muted = unit.audioMuted != 0;
  auto it = mUsers.find(uid);
  if (it != mUsers.end()) {
    // Without replace, a known user is left exactly as it is.
    if (!replace) return;
    kiv_info_ext("uid=%u is already in user map", uid);
    UserInfoPtr known = it->second;
    if (known->room != room) {
      // A report from the master room does not move a user known under another room; a report from
      // a different room does, and the record keeps its source and state.
      if (room == master) return;
      kiv_info_ext("change uid=%u room from %s to %s", uid, known->room.c_str(), room.c_str());
      std::lock_guard<std::mutex> lock(known->mutex);
      known->room = room;
      return;
    }
    kiv_info_ext("uid=%u, rejoin", uid);
    {
      // This inner block gives the mutex back before removeUser locks the same one, which is not
      // recursive.
      std::lock_guard<std::mutex> lock(known->mutex);
      if (known->user) {
        oldRole = known->user->role;
        muted = known->user->muted;
      }
    }
    // No leave is reported: to the application a rejoin is at most a change of role or mute state.
    // `known` holds the record alive past the erase.
    removeUser(known, false, notices);
    mUsers.erase(it);
    --mUserCount;
    rejoin = true;
  }

  auto user = std::make_unique<ChannelUser>();
  user->uid = uid;
  user->muted = muted;
  user->role = unit.role != 0 ? 1 : 0;
  user->volume = 100;
  // The source needs no terminator. At most 31 bytes are copied into the 32-byte name, leaving
  // room for the zero: a 31-byte name ends with name[31] = 0.
  const size_t nameLength = strnlen(unit.userName, std::min<size_t>(sizeof(unit.userName), 31));
  memcpy(user->name, unit.userName, nameLength);
  user->name[nameLength] = '\0';
  user->videoCodec = 1;

  auto info = std::make_shared<UserInfo>();
  info->uid = uid;
  info->roomId = h != nullptr ? h->getMasterRoomId() : 0;
  info->room = room;
  info->addedMs = static_cast<int32_t>(timeAdded);
  info->lastPacketMs = info->addedMs;
  // Copied before user is moved away, and captured by value because the notices run after the lock
  // is released, when the record may be gone.
  const int role = user->role;
  const std::string name = user->name;
  info->user = std::move(user);
  // Only a talker gets a source and a mute state; doChangeRole supplies them when an audience
  // member becomes a talker.
  if (role == 0) {
    makeSource(*info, unit.opus, unit.sampleRate);
    takeMuteState(*info);
    if (info->source) info->source->setMuted(info->audioMuted);
  }
  mUsers[uid] = info;
  ++mUserCount;

  if (!rejoin) {
    notices->push_back([uid, role, muted, name](ChannelObserver& o) { o.onOtherJoin(uid, role, muted, name.c_str()); });
    return;
  }
  if (role != oldRole) {
    notices->push_back([uid, role, name](ChannelObserver& o) { o.onRoleStatusChanged(uid, role, name.c_str()); });
  }
  if (muted != (unit.audioMuted != 0)) {
    notices->push_back([uid, muted, name](ChannelObserver& o) { o.onMuteStatusChanged(uid, muted, name.c_str()); });
  }
}

// Empties the record but touches neither mUsers nor mUserCount: the caller, holding mUsersMutex,
// erases the entry and lowers the count.
void ChannelEngineImpl::removeUser(const UserInfoPtr& info, bool notify, Notices* notices) {
  std::lock_guard<std::mutex> lock(info->mutex);
  if (info->source) {
    info->source->sourceStop();
    info->source.reset();
  }
  if (info->user) {
    if (info->user->videoOn) {
      const uint32_t uid = info->uid;
      // The uid is captured rather than the record, as the operation runs after the locks are
      // released.
      notices->later([this, uid] { mMedia->stopVideoRecvStream(uid); });
    }
    // Forgotten so that a returning user takes the default then in force. Explicit choices in
    // mRemoteAudioMute and mRemoteVideoMute are kept and apply again.
    mAudioMuteAtFirstSight.erase(info->uid);
    mVideoMuteAtFirstSight.erase(info->uid);
    if (notify) {
      const uint32_t uid = info->uid;
      const int role = info->user->role;
      const std::string name = info->user->name;
      notices->push_back([uid, role, name](ChannelObserver& o) { o.onOtherLeave(uid, role, name.c_str()); });
    }
    // A null user marks the record as removed for anyone still holding it, and a second removal
    // would then report nothing.
    info->user.reset();
  }
  info->audioFec.reset();
  info->audioFecActive = false;
}

void ChannelEngineImpl::doChangeRole(UserInfo& info, const UserUnit& unit, int role, Notices* notices) {
  // info.user must not be null here; the caller checks it.
  ChannelUser& user = *info.user;
  const uint32_t uid = info.uid;
  kiv_info_ext("doChangeRole1 uid=%u, role=%d", uid, role);
  // Any nonzero role counts as audience: role 2 for a user already at 1 is no change and returns
  // below.
  const int newRole = role != 0 ? 1 : 0;
  if (newRole == user.role) {
    kiv_info_ext("doChangeRole2 uid=%u, role=%d", uid, role);
    return;
  }
  if (newRole != 0) {
    kiv_info_ext("doChangeRole4 uid=%u, role=%d", uid, role);
    if (info.source) {
      info.source->sourceStop();
      info.source.reset();
    }
    // videoOn is left as it was, so a later turn back to talker can restart the stream.
    notices->later([this, uid] { mMedia->stopVideoRecvStream(uid); });
    info.firstMusicRestart = true;
  } else {
    kiv_info_ext("doChangeRole3 uid=%u, role=%d", uid, 0);
    takeMuteState(info);
    if (!info.source) makeSource(info, unit.opus, unit.sampleRate);
    // Tested again because makeSource leaves it null when no source is free; the role change is
    // reported all the same.
    if (info.source) {
      info.source->setMinDelayMs(mCurrentDelayMs.load());
      info.source->sourceStart();
      info.source->setMuted(info.audioMuted);
    }
    if (user.videoOn && !mMuteAllRemoteVideo.load() && !info.videoMuted && mMedia->videoEnabled()) {
      // Worked out now and captured by value, since the stream is started later from tell.
      const uint32_t self = localUid();
      const int delay = delayForMasterRole();
      const int codec = user.videoCodec;
      notices->later([this, uid, self, delay, codec] { mMedia->startVideoRecvStream(uid, self, delay, codec); });
    }
  }
  user.role = newRole;
  const std::string name = user.name;
  notices->push_back([uid, newRole, name](ChannelObserver& o) { o.onRoleStatusChanged(uid, newRole, name.c_str()); });
}

// ---- join success and closing ------------------------------------------------------------------

void ChannelEngineImpl::doJoinSuccess(const std::string& room, bool muted, int role) {
  ConnHandler* h = mConnHandler.load();
  if (h == nullptr) {
    kiv_error_ext("%s called, muted=%d, role=%d, conn handler null", "doJoinSuccess", muted ? 1 : 0, role);
    return;
  }
  const bool reconnect = h->isReconnect(room);
  kiv_info_ext_aliyun("%s called, muted=%d, role=%d, reconnect=%d", "doJoinSuccess", muted ? 1 : 0, role,
                      reconnect ? 1 : 0);
  setChannelJoined(true);
  // The handler's master role decides what is started; the role argument goes only into the log
  // and the callback.
  const bool talker = h->getMasterRole() == 0;
  mCurrentDelayMs.store(talker ? mTalkerDelayMs.load() : mAudienceDelayMs.load());
  // Stopped even if it was running, as after a reconnect, so tuning and configuration are applied
  // before the restart. While closing, it stays stopped.
  mMedia->engineStop();
  if (!mClosing.load()) {
    mMedia->applyServerTuning(h->mPacketIntervalMs.load(), h->mPacketLossPerc.load(), h->mDisableAvSync.load(),
                              h->mDisablePacing.load());
    mMedia->setRecordEventObserver(this, sourceEventIntervalMs(), kLocalObserverId);
    mMedia->setUplinkSink(this, kLocalObserverId);
    applyChosenAudioConfig();
    if (mAudioEnabled.load()) {
      // A failed start is only logged, and the join is still reported. The stored volumes are
      // applied after the start.
      if (mMedia->channelEngineStart(talker ? 1 : 0) != 0) kiv_warning_ext("engine start failed");
      mMedia->adjustMicVolume(mRecordingVolume.load());
      mMedia->adjustPlayVolume(mPlaybackVolume.load());
    }
    if (mMedia->videoEnabled() && mMedia->localVideoEnabled()) {
      // An audience member captures only for a preview and never starts the send stream; a talker
      // does both.
      if (talker || mMedia->previewOn()) mMedia->startLocalCapture(true);
      if (mMedia->localViewSet()) mMedia->setLocalVideoSink(true);
      if (talker) mMedia->startVideoSendStream(localUid());
    }
    mMedia->setPublishingAllowed(true);
  }
  openDumpFile(h->getMasterRoomName());
  // Checked again because the teardown may have begun during the media work above.
  if (mClosing.load() || mConnHandler.load() == nullptr) return;
  const uint32_t uid = localUid();
  const std::string name = localUserName();
  const int wireRole = role != 0 ? 1 : 0;
  // Capturing by reference is fine here: tell runs the lambda before it returns.
  tell([&](ChannelObserver& o) {
    if (reconnect) {
      o.onReJoinSuccess(room.c_str(), uid, wireRole, muted, name.c_str());
    } else {
      o.onJoinSuccess(room.c_str(), uid, wireRole, muted, name.c_str());
    }
  });
}

// With relayOnly, just the users of `room` go and the rest of the engine runs on; otherwise the
// table is emptied and media, tuning and dump are closed as well.
void ChannelEngineImpl::closeChannel(const std::string& room, bool relayOnly, bool notify) {
  Notices notices;
  {
    std::lock_guard<std::mutex> lock(mUsersMutex);
    for (auto it = mUsers.begin(); it != mUsers.end();) {
      if (it->second->room == room) {
        // `notify` applies to users of this room; those of other rooms are dropped silently
        // further down.
        removeUser(it->second, notify, &notices);
        it = mUsers.erase(it);
        --mUserCount;
      } else {
        ++it;
      }
    }
    if (!relayOnly) {
      for (auto& entry : mUsers) {
        removeUser(entry.second, false, &notices);
        --mUserCount;
      }
      mUsers.clear();
    }
  }
  tell(notices);
  if (relayOnly) return;
  {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    mOnlineAudioConfigs.clear();
  }
  {
    std::lock_guard<std::mutex> lock(mUsersMutex);
    if (mUserCount != 0) {
      kiv_warning_ext("user size not equal 0, something wrong");
      mUserCount = 0;
    }
  }
  if (!newEffectsEnabled() && mMedia->hasMixer()) {
    kiv_info_ext("do close, stop all mixers");
    mMedia->stopSound();
    mMedia->stopAllEffects();
    mMedia->setSoundVolume(100);
    mMedia->setEffectsVolume(100);
  }
  if (mMedia->engineIsStarted()) mMedia->engineStop();
  if (mMedia->videoEnabled()) {
    mMedia->stopVideoSendStream();
    mMedia->stopAllVideoRecvStream();
    // Capture goes on while a preview needs it or a send stream is still started.
    if (!mMedia->previewOn() && !mMedia->sendStreamStarted()) mMedia->startLocalCapture(false);
    mMedia->destroyCall();
    mMedia->setVideoEnabled(false, false);
  }
  mMedia->resetRoomVideoState();
  set_online_rate_table({});
  setChannelJoined(false);
  // This also clears the enabled flag and the name, so the next join opens no dump unless it is
  // enabled again.
  closeDumpFile();
}

// ---- channel dump --------------------------------------------------------------------------------

void ChannelEngineImpl::openDumpFile(const std::string& masterRoom) {
  std::lock_guard<std::mutex> lock(mDumpMutex);
  if (!mChannelDumpEnabled) return;
  // A name already set is kept. Otherwise it is built from room and time: room "a/b" at 1000 gives
  // "a_b_1000.kbin".
  if (mChannelDumpName.empty()) {
    mChannelDumpName = bareName(masterRoom + "_" + std::to_string(currentTimeMs()) + ".kbin");
  }
  // On a reconnect the file may still be open. It is closed first, and the "wb" mode below starts
  // the file anew.
  if (mChannelDumpFile != nullptr) {
    fclose(mChannelDumpFile);
    mChannelDumpFile = nullptr;
    mDumpFileOpen.store(false);
  }
  const std::string folder = channelDumpFolder();
  const std::string path = folder.empty() ? mChannelDumpName : folder + "/" + mChannelDumpName;
  mChannelDumpFile = fopen(path.c_str(), "wb");
  if (mChannelDumpFile == nullptr) kiv_warning_ext("cannot open channel dump %s", path.c_str());
  // Set from the pointer, so a failed open leaves the per-packet check in writeDumpRecord false.
  mDumpFileOpen.store(mChannelDumpFile != nullptr);
}

void ChannelEngineImpl::closeDumpFile() {
  std::lock_guard<std::mutex> lock(mDumpMutex);
  if (mChannelDumpFile != nullptr) {
    fclose(mChannelDumpFile);
    mChannelDumpFile = nullptr;
    mDumpFileOpen.store(false);
  }
  mChannelDumpEnabled = false;
  mChannelDumpName.clear();
}

void ChannelEngineImpl::writeDumpRecord(uint32_t uid, const uint8_t* packet, int length) {
  if (!mDumpFileOpen.load()) return;  // nearly every session: no lock per packet
  std::lock_guard<std::mutex> lock(mDumpMutex);
  // The first check was made without the lock, so the file may have been closed since. A negative
  // length would turn into a huge size in fwrite.
  if (!mChannelDumpEnabled || mChannelDumpFile == nullptr || length < 0) return;
  // Each record is a 16-byte head, with time at 0, uid at 8 and length at 12, then the packet: 100
  // bytes of packet take 116 in the file.
  uint8_t head[16];
  writeLe64(head, currentTimeMs());
  writeLe32(head + 8, uid);
  writeLe32(head + 12, static_cast<uint32_t>(length));
  fwrite(head, 1, sizeof(head), mChannelDumpFile);
  fwrite(packet, 1, static_cast<size_t>(length), mChannelDumpFile);
}

std::string ChannelEngineImpl::channelDumpName() {
  std::lock_guard<std::mutex> lock(mDumpMutex);
  return mChannelDumpName;
}

bool ChannelEngineImpl::channelDumpOpen() {
  std::lock_guard<std::mutex> lock(mDumpMutex);
  return mChannelDumpFile != nullptr;
}

// ---- talking volume -------------------------------------------------------------------------------

void ChannelEngineImpl::updateTalkingVolume(int64_t uid, int voice, int level) {
  std::string name;
  // The name is fetched before mVolumeMutex is taken, so the table and record locks are never held
  // inside it. Silent reports need no name, as they make no entry.
  if (uid != kLocalObserverId && (voice > 0 || level > 0)) {
    UserInfoPtr info = findUser(static_cast<uint32_t>(uid));
    if (info) {
      std::lock_guard<std::mutex> lock(info->mutex);
      if (info->user) name = info->user->name;
    }
  }
  std::vector<VolumeEntry> local;
  std::vector<VolumeEntry> remote;
  {
    std::lock_guard<std::mutex> lock(mVolumeMutex);
    if (uid == kLocalObserverId) {
      // The local user is reported by the peak of the interval: levels 10, 40 and 20 give 40.
      mLocalMaxLevel = std::max(mLocalMaxLevel, level);
      mLocalMaxVoice = std::max(mLocalMaxVoice, voice);
    } else if (voice > 0 || level > 0) {
      const uint32_t key = static_cast<uint32_t>(uid);
      // A remote user is reported by the latest non-silent value, which replaces the earlier one:
      // 40 then 20 gives 20, and a silent report after that leaves the 20.
      mVolumeEntries[key] = VolumeEntry{static_cast<int32_t>(key), voice, level, name};
    }
    const int64_t now = static_cast<int64_t>(currentTimeMs());
    // The interval must be exceeded: with 1000 ms and a last report at 5000, a call at 6000
    // returns and one at 6001 reports. No timer runs; an incoming level triggers the report.
    if (now - mLastVolumeReportMs <= mVolumeIntervalMs.load()) return;
    ConnHandler* h = mConnHandler.load();
    ChannelPtr master = h != nullptr ? h->getMasterChannel() : nullptr;
    const bool overRtmp = master && master->mStreamMode.load() == 1;
    // The local entry goes out as uid 0, and only for a talker whose master channel is not in
    // stream mode 1.
    if (!overRtmp && h != nullptr && h->getMasterRole() == 0) {
      local.push_back(VolumeEntry{0, mLocalMaxVoice, mLocalMaxLevel, std::string()});
    }
    for (auto& entry : mVolumeEntries) remote.push_back(entry.second);
    // Cleared even when no local entry was made, so an old peak does not leak into the next
    // interval.
    mVolumeEntries.clear();
    mLocalMaxLevel = 0;
    mLocalMaxVoice = 0;
    mLastVolumeReportMs = now;
  }
  auto report = [this](const std::vector<VolumeEntry>& entries) {
    if (entries.empty()) return;
    std::vector<AudioVolumeInfo> infos;
    infos.reserve(entries.size());
    // The name pointers borrow from `entries` and hold only during the callback; an observer that
    // keeps a name must copy it.
    for (const VolumeEntry& e : entries) infos.push_back({e.uid, e.voice, e.level, e.name.c_str()});
    tell([&](ChannelObserver& o) { o.onTalkingVolumeIndication(infos.data(), static_cast<int>(infos.size())); });
  };
  // Filled in here because localUserName takes mConfigMutex, which is thus not nested in
  // mVolumeMutex.
  if (!local.empty()) local.front().name = localUserName();
  // Local and remote levels go out as two separate callbacks, and an empty list makes none.
  report(local);
  report(remote);
}

}  // namespace Kiv

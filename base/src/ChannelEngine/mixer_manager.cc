/*
 * Runs the items that play files and keeps their volumes. A play call deletes the item it
 * replaces, then starts a new one: the decoder comes first, because the players are created with
 * the sample rate and channel count it reports. From then on PCM is pulled, each player asking
 * dataEnabled and then onData, which reads that player's queue in the decoder. At the end of the
 * file the item calls back into the manager, which deletes that same item. Commands take mLock
 * themselves, while the private helpers for music mode, reports and effect volumes rely on their
 * caller holding it.
 */
#include "ChannelEngine/mixer_manager.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "ChannelEngine/channel_engine.h"
#include "ChannelEngine/sound_card.h"
#include "audio/audio_engine.h"
#include "foundation/log_front.h"

namespace Kiv {
namespace {

// Observer ids the items register with their players.
constexpr int64_t kLocalPlayerId = 0;
constexpr int64_t kRemotePlayerId = 1;

// Pause between two tries for the manager's lock. It also bounds how late a waiting notice thread
// sees that its item is dying, and so how long the deletion may be held up.
constexpr auto kNoticeLockStep = std::chrono::milliseconds(1);

// The cast turns a negative volume into a huge unsigned number, so one comparison checks both
// ends: -1 becomes 4294967295 and is refused, 0 and 100 pass.
bool volumeInRange(int32_t volume) { return static_cast<uint32_t>(volume) <= 100; }

// The sound mixer's players play at 60 % of the set volume.
int soundPlayerVolume(int32_t volume) { return volume * 6 / 10; }

}  // namespace

// One running sound or effect: its decoder feeds a local player (id 0) and, when published, a
// remote player (id 1), which pull PCM from their audio threads.
class MixerManager::MixerItem : public DataObserver, public FileDecoderStateListener {
 public:
  // Only records the settings; nothing is opened or played before start(). The effect id is read
  // only when isEffect is set, so the sound passes 0.
  MixerItem(MixerManager* manager, bool isEffect, int32_t effectId, const std::string& filePath, int32_t loopCount,
            bool publish)
      : mManager(manager),
        mIsEffect(isEffect),
        mEffectId(effectId),
        mFilePath(filePath),
        mPublish(publish),
        mLoopCount(loopCount) {}

  ~MixerItem() override {
    // A notice thread waiting for the manager's lock gives up once it sees this.
    mDying.store(true);
    // The players go before the decoder because their audio threads read mDecoder in onData;
    // releasing it first would leave them pulling from a deleted object.
    if (mLocalPlayer) {
      mLocalPlayer->stop();
      mLocalPlayer.reset();
    }
    if (mRemotePlayer) {
      mRemotePlayer->stop();
      mRemotePlayer.reset();
    }
    mDecoder.reset();
  }

  // Makes the decoder and the players and starts them at the given player volumes; false when
  // something could not be made (what was made is released again).
  bool start(int localVolume, int remoteVolume) {
    mDecoder.reset();
    mDecoder = mManager->mDecoderFactory ? mManager->mDecoderFactory() : createAndroidFileDecoder();
    if (!mDecoder) {
      kiv_error_ext("new file decoder error: %s", mFilePath.c_str());
      return false;
    }
    // The listener is in place before the decoder starts, so the end of even a very short file
    // reaches this item.
    mDecoder->setStateListener(this);
    mDecoder->setFile(mFilePath);
    if (mDecoder->start(mLoopCount, mPublish) != 0) {
      kiv_error_ext("new file decoder error: %s", mFilePath.c_str());
      mDecoder.reset();
      return false;
    }
    // Asked for only after a successful start; both players are then created to match these
    // values.
    const int rate = mDecoder->getSampleRate();
    const int channels = mDecoder->getChannels();
    ChannelEngine* engine = mManager->mChannelEngine;
    // A null engine counts as a failed creation, so an item without an engine does not start.
    if (mPublish && !mRemotePlayer) {
      mRemotePlayer.reset(engine ? engine->createChannelPublishPlayer(rate, channels) : nullptr);
      if (!mRemotePlayer) {
        kiv_error_ext("create remote player failed: %s", mFilePath.c_str());
        mDecoder.reset();
        return false;
      }
      // The observer must be set before start(): ChannelPlayerImpl refuses a new observer once its
      // source is started.
      mRemotePlayer->setDataObserver(this, kRemotePlayerId);
    }
    if (!mLocalPlayer) {
      mLocalPlayer.reset(engine ? engine->createChannelPlayer(rate, channels) : nullptr);
      if (!mLocalPlayer) {
        kiv_error_ext("create local player failed: %s", mFilePath.c_str());
        // Undoes the remote player made above, again before the decoder it would read from. For an
        // unpublished item it is null and the reset does nothing.
        mRemotePlayer.reset();
        mDecoder.reset();
        return false;
      }
      mLocalPlayer->setDataObserver(this, kLocalPlayerId);
    }
    if (mPublish) {
      // The volume is set before the start so that the first samples already play at the wanted
      // level.
      mRemotePlayer->setVolume(remoteVolume);
      mRemotePlayer->start();
    }
    mLocalPlayer->setVolume(localVolume);
    mLocalPlayer->start();
    kiv_info_ext("mixer start success: %s", mFilePath.c_str());
    return true;
  }

  // Tells the consumers first and the decoder last; resume() keeps the same order. The remote
  // player exists only for a published item.
  void pause() {
    if (mLocalPlayer) mLocalPlayer->pause(true);
    if (mPublish && mRemotePlayer) mRemotePlayer->pause(true);
    if (mDecoder) mDecoder->pause();
  }

  void resume() {
    if (mLocalPlayer) mLocalPlayer->pause(false);
    if (mPublish && mRemotePlayer) mRemotePlayer->pause(false);
    if (mDecoder) mDecoder->resume();
  }

  void setLocalVolume(int volume) {
    if (mLocalPlayer) mLocalPlayer->setVolume(volume);
  }
  void setRemoteVolume(int volume) {
    if (mRemotePlayer) mRemotePlayer->setVolume(volume);
  }

  // Borrowed pointer: it is valid only while the item lives, so callers use it with the manager's
  // lock held.
  FileDecoder* decoder() const { return mDecoder.get(); }
  bool published() const { return mPublish; }
  // Lets stopSound() tell a file that ran out from a sound stopped by command.
  bool finished() const { return mFinished.load(); }
  const std::string& filePath() const { return mFilePath; }

  // DataObserver, from the players' audio threads: only the decoder's own lock is taken.
  bool dataEnabled(int64_t observerId) override {
    // After the end of the file neither player gets any more data, even while the item still waits
    // to be deleted.
    if (mFinished.load()) return false;
    if (observerId == kRemotePlayerId) return mPublish;
    return true;
  }

  // True means the whole buffer was filled, which is what ChannelPlayerImpl::onPull relies on. A
  // short read counts as no data: 320 bytes for a request of 640 answers false.
  bool onData(uint8_t* data, int length, int64_t observerId) override {
    if (observerId != kLocalPlayerId && observerId != kRemotePlayerId) return false;
    if (observerId == kRemotePlayerId && !mPublish) return false;
    if (!mDecoder || length <= 0) return false;
    // Each player has its own queue, so the local and the remote side do not take data away from
    // each other.
    const int queue = observerId == kLocalPlayerId ? kFileDecoderLocalQueue : kFileDecoderRemoteQueue;
    return mDecoder->readData(data, length, queue) == length;
  }

  // FileDecoderStateListener, from the decoder's notice thread at the end of the file.
  void onStateChanged(int state) override {
    if (state != kFileDecoderFinished) return;
    // Set before waiting for the lock, so the audio threads stop pulling at once and stopSound()
    // can later report the natural end.
    mFinished.store(true);
    // Kept in a local because the stop calls below delete this item, and the unlock at the end
    // still needs the manager. No member may be touched after either call.
    MixerManager* manager = mManager;
    // The holder of the lock may be deleting this very item, and its decoder waits for this
    // thread: give up once the item is dying rather than wait for the lock forever.
    while (!manager->mLock.try_lock()) {
      if (mDying.load()) return;
      std::this_thread::sleep_for(kNoticeLockStep);
    }
    // Checked again because the item may have begun dying between the last failed try and getting
    // the lock.
    if (!mDying.load()) {
      // Either call deletes this item.
      if (mIsEffect) {
        kiv_info_ext("mixer onStateChanged stop effect mixer: %d", mEffectId);
        // The lock is recursive, so this thread can take it again inside the stop call. The
        // decoder is thereby destroyed from within its own callback, which an implementation of
        // FileDecoder has to allow.
        manager->stopEffect(mEffectId);
      } else {
        kiv_info_ext("mixer onStateChanged stop sound mixer");
        manager->stopSound();
      }
    }
    manager->mLock.unlock();
  }

 private:
  // Not owned. The manager deletes its items in its own destructor, so it outlives them.
  MixerManager* const mManager;
  const bool mIsEffect;
  const int32_t mEffectId;
  std::unique_ptr<FileDecoder> mDecoder;
  std::unique_ptr<ChannelPlayer> mLocalPlayer;
  // Null unless the item is published.
  std::unique_ptr<ChannelPlayer> mRemotePlayer;
  std::string mFilePath;
  const bool mPublish;
  // Written by the decoder's notice thread and read by the audio threads without the manager's
  // lock, hence atomic.
  std::atomic<bool> mFinished{false};
  const int32_t mLoopCount;
  // Set by the deleting thread while it holds the manager's lock, and read by the notice thread
  // that cannot get that lock.
  std::atomic<bool> mDying{false};
};

// The pointers are borrowed and must outlive the manager. A null audio engine or listener is
// simply skipped, whereas a null channel engine makes every play call fail.
MixerManager::MixerManager(ChannelEngine* channelEngine, AudioEngine* audioEngine, ConnHandler* connHandler,
                           MixerListener* listener, DecoderFactory decoderFactory)
    : mChannelEngine(channelEngine),
      mAudioEngine(audioEngine),
      mConnHandler(connHandler),
      mDecoderFactory(std::move(decoderFactory)),
      mListener(listener) {}

// Deleting the items under the lock does not block on a notice thread waiting for it, because each
// item marks itself dying first.
MixerManager::~MixerManager() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  mSoundItem.reset();
  for (auto& [id, item] : mEffects) item.reset();
  mEffects.clear();
  mEffectVolumes.clear();
}

// Reports are made under this same lock, so once this returns no other thread is still inside a
// call to the old listener.
void MixerManager::setListener(MixerListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  if (listener != nullptr) {
    kiv_info_ext("mixer listener set");
  } else {
    kiv_info_ext("clear mixer listener");
  }
  mListener = listener;
}

// Flips both audio engine settings together; the log lines about the aec pass mark the calls to
// it.
void MixerManager::musicMode(bool on) {
  if (mAudioEngine == nullptr) return;
  mAudioEngine->setMusicPlaying(on);
  mAudioEngine->improveAudioQuality(on);
}

// The listener runs with mLock held, so it must not wait for another thread that itself needs the
// manager.
void MixerManager::reportSound(int state) {
  if (mListener != nullptr) mListener->onSoundStateChanged(state);
}

void MixerManager::reportEffectFinished(int32_t effectId) {
  if (mListener != nullptr) mListener->onEffectFinished(effectId);
}

// The old sound is deleted before the new one starts, so a failed start leaves no sound at all.
// The replaced sound gets no stopped report; the listener sees only playing or start failed.
int MixerManager::playSound(const std::string& filePath, int32_t loopCount, bool publish) {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer playSound: %s, %d, %d", filePath.c_str(), loopCount, publish ? 1 : 0);
  // A replaced published sound must not leave the engine in music mode.
  std::string replacedPublished;
  // Copied, because the path belongs to the item that is deleted just below.
  if (mSoundItem && mSoundItem->published()) replacedPublished = mSoundItem->filePath();
  const bool hadPublished = mSoundItem && mSoundItem->published();
  mSoundItem.reset();

  auto item = std::make_unique<MixerItem>(this, false, 0, filePath, loopCount, publish);
  // If the file ends during start(), its notice thread waits for mLock until the item is stored in
  // mSoundItem, so stopSound() finds it there.
  if (!item->start(soundPlayerVolume(mSoundPlayoutVolume), soundPlayerVolume(mSoundPublishVolume))) {
    kiv_error_ext("start sound mixer failed, filePath: %s", filePath.c_str());
    item.reset();
    if (hadPublished) {
      kiv_info_ext("set aec pass false for mixer, filePath: %s", replacedPublished.c_str());
      musicMode(false);
    }
    reportSound(kSoundStateStartFailed);
    return -1;
  }
  mSoundItem = std::move(item);
  kiv_info_ext("start sound mixer success, filePath: %s", filePath.c_str());
  if (publish) {
    kiv_info_ext("set aec pass true for sound mixer filePath: %s", filePath.c_str());
    musicMode(true);
  } else if (hadPublished) {
    // Reached when an unpublished sound replaces a published one. If neither was published, music
    // mode is left as it is.
    kiv_info_ext("set aec pass false for mixer, filePath: %s", replacedPublished.c_str());
    musicMode(false);
  }
  reportSound(kSoundStatePlaying);
  return 0;
}

// Serves both the stop command and the end of the file. A finished sound gives two reports,
// finished while the item still exists and stopped after it is gone; a commanded stop gives only
// the second.
int MixerManager::stopSound() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer stopSound");
  if (!mSoundItem) return -1;
  kiv_info_ext("set aec pass false for mixer, filePath: %s", mSoundItem->filePath().c_str());
  musicMode(false);
  if (mSoundItem->finished()) reportSound(kSoundStateFinished);
  mSoundItem.reset();
  reportSound(kSoundStateStopped);
  return 0;
}

// Music mode goes off even for an unpublished sound, while resumeSound() turns it on again only
// for a published one.
int MixerManager::pauseSound() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer pauseSound");
  if (!mSoundItem) return -1;
  mSoundItem->pause();
  kiv_info_ext("set aec pass false for mixer, filePath: %s", mSoundItem->filePath().c_str());
  musicMode(false);
  reportSound(kSoundStatePaused);
  return 0;
}

int MixerManager::resumeSound() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer resumeSound");
  if (!mSoundItem) return -1;
  mSoundItem->resume();
  if (mSoundItem->published()) {
    kiv_info_ext("set aec pass true for mixer, filePath: %s", mSoundItem->filePath().c_str());
    musicMode(true);
  }
  reportSound(kSoundStatePlaying);
  return 0;
}

int MixerManager::setSoundPosition(int32_t positionMs) {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer setSoundPosition: %d", positionMs);
  if (!mSoundItem || mSoundItem->decoder() == nullptr) return -1;
  // Any non-zero result of the decoder becomes -1.
  return mSoundItem->decoder()->seekTo(positionMs) == 0 ? 0 : -1;
}

int MixerManager::getSoundPosition() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  if (!mSoundItem || mSoundItem->decoder() == nullptr) return -1;
  return mSoundItem->decoder()->getCurPosition();
}

int MixerManager::getSoundDuration() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  if (!mSoundItem || mSoundItem->decoder() == nullptr) return -1;
  return mSoundItem->decoder()->getDuration();
}

int MixerManager::setSoundPitch(int32_t pitch) {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer setSoundPitch: %d", pitch);
  if (!mSoundItem) return -1;
  if (FileDecoder* decoder = mSoundItem->decoder()) decoder->setPitch(pitch);
  return 0;
}

// The volumes are stored even when nothing plays, so the next playSound() starts with them. They
// are kept unscaled: 50 is stored as 50 while the players get 30, and 1 reaches them as 0 through
// integer division.
int MixerManager::setSoundVolume(int32_t volume) {
  kiv_info_ext("mixer setSoundVolume: %d", volume);
  if (!volumeInRange(volume)) return -1;
  std::lock_guard<std::recursive_mutex> lock(mLock);
  mSoundPlayoutVolume = volume;
  mSoundPublishVolume = volume;
  if (mSoundItem) {
    mSoundItem->setLocalVolume(soundPlayerVolume(volume));
    mSoundItem->setRemoteVolume(soundPlayerVolume(volume));
  }
  return 0;
}

int MixerManager::setSoundPlayoutVolume(int32_t volume) {
  kiv_info_ext("mixer setSoundPlayoutVolume: %d", volume);
  if (!volumeInRange(volume)) return -1;
  std::lock_guard<std::recursive_mutex> lock(mLock);
  mSoundPlayoutVolume = volume;
  if (mSoundItem) mSoundItem->setLocalVolume(soundPlayerVolume(volume));
  return 0;
}

// An unpublished sound has no remote player, so only the stored value changes until a published
// one is started.
int MixerManager::setSoundPublishVolume(int32_t volume) {
  kiv_info_ext("mixer setSoundPublishVolume: %d", volume);
  if (!volumeInRange(volume)) return -1;
  std::lock_guard<std::recursive_mutex> lock(mLock);
  mSoundPublishVolume = volume;
  if (mSoundItem) mSoundItem->setRemoteVolume(soundPlayerVolume(volume));
  return 0;
}

int MixerManager::getSoundPlayoutVolume() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_log_ext("mixer getSoundPlayoutVolume");
  return mSoundPlayoutVolume;
}

int MixerManager::getSoundPublishVolume() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_log_ext("mixer getSoundPublishVolume");
  return mSoundPublishVolume;
}

// An effect without a stored volume counts as 100. With effects volume 50 and effect volume 30 the
// player gets 15; 33 and 50 give 16, the half being cut off.
int MixerManager::effectPlayerVolume(int32_t effectId) {
  auto it = mEffectVolumes.find(effectId);
  const int32_t effect_volume = it != mEffectVolumes.end() ? it->second : 100;
  // effects volume / 100 x effect volume / 100 x 100, truncated; exact in integers.
  return mEffectsVolume * effect_volume / 100;
}

// Ids that are not playing are skipped: a volume can be stored for an effect before it is started.
void MixerManager::applyEffectVolume(int32_t effectId) {
  auto it = mEffects.find(effectId);
  if (it == mEffects.end() || !it->second) return;
  const int volume = effectPlayerVolume(effectId);
  it->second->setLocalVolume(volume);
  it->second->setRemoteVolume(volume);
}

int MixerManager::playEffect(int32_t effectId, const std::string& filePath, int32_t loopCount, bool publish) {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer playEffect: %d, %s, %d, %d", effectId, filePath.c_str(), loopCount, publish ? 1 : 0);
  if (auto it = mEffects.find(effectId); it != mEffects.end()) {
    // Restarting a running effect reports nothing for the old item and leaves its stored volume in
    // place.
    it->second.reset();
    mEffects.erase(it);
  }
  // emplace does not overwrite an existing entry: a volume of 40 set beforehand stays 40, and only
  // an unknown id gets 100.
  mEffectVolumes.emplace(effectId, 100);
  // A reference into a std::map stays valid until its own entry is erased, so slot must not be
  // used after the erase in the failure branch.
  auto& slot = mEffects[effectId];
  slot = std::make_unique<MixerItem>(this, true, effectId, filePath, loopCount, publish);
  const int volume = effectPlayerVolume(effectId);
  if (!slot->start(volume, volume)) {
    kiv_error_ext("start effect mixer failed, mixerId: %d, filePath: %s", effectId, filePath.c_str());
    slot.reset();
    mEffects.erase(effectId);
    // A failed start is reported as finished, so the listener hears of an end for an effect that
    // never played.
    reportEffectFinished(effectId);
    return -1;
  }
  kiv_info_ext("start effect mixer success, mixerId: %d, filePath: %s", effectId, filePath.c_str());
  return 0;
}

int MixerManager::stopEffect(int32_t effectId) {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer stopEffect: %d", effectId);
  auto it = mEffects.find(effectId);
  if (it == mEffects.end()) return -1;
  it->second.reset();
  mEffects.erase(it);
  // Forgets the effect's own volume, so its next play starts at 100 unless one is set again.
  mEffectVolumes.erase(effectId);
  // Reported after both maps are updated, so the listener may start the same id again from this
  // call.
  reportEffectFinished(effectId);
  return 0;
}

// Each effect is reported while its item still exists and the loop is walking mEffects, so a
// listener must not start or stop effects from this report. Unlike stopEffect(), it keeps the
// stored volumes.
int MixerManager::stopAllEffects() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer stopAllEffects");
  for (auto& [id, item] : mEffects) {
    reportEffectFinished(id);
    item.reset();
  }
  mEffects.clear();
  return 0;
}

int MixerManager::pauseEffect(int32_t effectId) {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer pauseEffect: %d", effectId);
  auto it = mEffects.find(effectId);
  if (it == mEffects.end()) return -1;
  // No null check is needed: playEffect() erases a slot whose start failed before it releases the
  // lock.
  it->second->pause();
  return 0;
}

int MixerManager::resumeEffect(int32_t effectId) {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer resumeEffect: %d", effectId);
  auto it = mEffects.find(effectId);
  if (it == mEffects.end()) return -1;
  it->second->resume();
  return 0;
}

int MixerManager::pauseAllEffects() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer pauseAllEffects");
  for (auto& [id, item] : mEffects) item->pause();
  return 0;
}

// Also resumes effects that were paused one by one with pauseEffect().
int MixerManager::resumeAllEffects() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer resumeAllEffects");
  for (auto& [id, item] : mEffects) item->resume();
  return 0;
}

int MixerManager::getEffectsVolume() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  kiv_info_ext("mixer getEffectsVolume");
  return mEffectsVolume;
}

int MixerManager::setEffectsVolume(int32_t volume) {
  kiv_info_ext("mixer setEffectsVolume: %d", volume);
  if (!volumeInRange(volume)) return -1;
  std::lock_guard<std::recursive_mutex> lock(mLock);
  mEffectsVolume = volume;
  // Walking the volumes reaches every running effect, since playEffect() makes sure each has an
  // entry.
  for (const auto& [id, effect_volume] : mEffectVolumes) applyEffectVolume(id);
  return 0;
}

int MixerManager::setVolumeOfEffect(int32_t effectId, int32_t volume) {
  kiv_info_ext("mixer setVolumeOfEffect: %d, %d", effectId, volume);
  if (!volumeInRange(volume)) return -1;
  std::lock_guard<std::recursive_mutex> lock(mLock);
  // Stored even when the effect is not playing; the next playEffect() with this id picks it up.
  mEffectVolumes[effectId] = volume;
  applyEffectVolume(effectId);
  return 0;
}

}  // namespace Kiv

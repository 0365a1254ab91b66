// MixerManager: plays one music file (the sound mixer) and any number of short effects (keyed by an
// effect id) into the call. Each running mixer is a MixerItem owning a file decoder and one or two
// channel players: a local one feeding what the user hears and, when the sound is published, a
// remote one feeding what the room hears. The manager keeps the volumes, switches the audio engine
// into music mode while a published sound plays, and reports state changes to its MixerListener.
//
// The play/stop/pause/resume/seek/pitch commands arrive from the event worker; volumes and getters
// from application threads; the end of a file from the decoder's notice thread. One recursive lock
// serialises them all (listener calls are made with it held); the players' audio threads pull PCM
// without it.
#ifndef KIV_CHANNELENGINE_MIXER_MANAGER_H_
#define KIV_CHANNELENGINE_MIXER_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ChannelEngine/file_decoder.h"
#include "connection/mixer_commands.h"

namespace Kiv {

class AudioEngine;
class ChannelEngine;
class ConnHandler;

// Codes of onSoundStateChanged.
inline constexpr int kSoundStatePlaying = 0;
inline constexpr int kSoundStatePaused = 1;
inline constexpr int kSoundStateStopped = 2;
inline constexpr int kSoundStateStartFailed = 3;
inline constexpr int kSoundStateFinished = 4;  // the file ended; always followed by kSoundStateStopped

// The channel engine's side of the manager.
class MixerListener {
 public:
  virtual void onSoundStateChanged(int state) = 0;
  virtual void onEffectFinished(int effectId) = 0;

 protected:
  ~MixerListener() = default;
};

class MixerManager : public MixerCommands {
 public:
  // Makes the decoder of each new mixer item; by default the Java-backed one.
  using DecoderFactory = std::function<std::unique_ptr<FileDecoder>()>;

  // The channel engine makes the players; the audio engine is switched into music mode; the
  // connection handler is kept for the engine's use only.
  MixerManager(ChannelEngine* channelEngine, AudioEngine* audioEngine, ConnHandler* connHandler,
               MixerListener* listener = nullptr, DecoderFactory decoderFactory = nullptr);
  // Deletes the sound and every effect without reports.
  ~MixerManager() override;
  MixerManager(const MixerManager&) = delete;
  MixerManager& operator=(const MixerManager&) = delete;

  void setListener(MixerListener* listener);
  ConnHandler* connHandler() const { return mConnHandler; }

  // The sound mixer. Results: 0 success, -1 failure or no sound playing.
  int playSound(const std::string& filePath, int32_t loopCount, bool publish) override;
  int stopSound() override;
  int pauseSound() override;
  int resumeSound() override;
  int setSoundPosition(int32_t positionMs) override;
  int setSoundPitch(int32_t pitch) override;
  // In ms; -1 without a sound.
  int getSoundPosition();
  int getSoundDuration();
  // Volumes 0..100; the players get volume x 0.6.
  int setSoundVolume(int32_t volume);
  int setSoundPlayoutVolume(int32_t volume);
  int setSoundPublishVolume(int32_t volume);
  int getSoundPlayoutVolume();
  int getSoundPublishVolume();

  // Effects. Results: 0 success, -1 failure or no such effect.
  int playEffect(int32_t effectId, const std::string& filePath, int32_t loopCount, bool publish) override;
  int stopEffect(int32_t effectId) override;
  int stopAllEffects() override;
  int pauseEffect(int32_t effectId) override;
  int resumeEffect(int32_t effectId) override;
  int pauseAllEffects() override;
  int resumeAllEffects() override;
  // Volumes 0..100; the players get effects volume / 100 x effect volume / 100 x 100.
  int getEffectsVolume();
  int setEffectsVolume(int32_t volume);
  int setVolumeOfEffect(int32_t effectId, int32_t volume);

  class MixerItem;

 private:
  void musicMode(bool on);
  void applySoundVolumes();
  void applyEffectVolume(int32_t effectId);
  int effectPlayerVolume(int32_t effectId);
  void reportSound(int state);
  void reportEffectFinished(int32_t effectId);

  ChannelEngine* const mChannelEngine;
  AudioEngine* const mAudioEngine;
  ConnHandler* const mConnHandler;
  const DecoderFactory mDecoderFactory;

  // A decoder's notice thread only tries it (and gives up once its item is being deleted by the
  // holder), so deleting an item under it never waits for a thread that waits for it.
  std::recursive_mutex mLock;
  MixerListener* mListener = nullptr;
  int32_t mEffectsVolume = 100;
  int32_t mSoundPlayoutVolume = 100;
  int32_t mSoundPublishVolume = 100;
  std::unique_ptr<MixerItem> mSoundItem;
  std::map<int32_t, std::unique_ptr<MixerItem>> mEffects;
  std::map<int32_t, int32_t> mEffectVolumes;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_MIXER_MANAGER_H_

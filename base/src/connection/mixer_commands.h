// The sound mixing and effect operations the event worker runs for the room API's mixing events;
// implemented by the channel engine's mixer manager. Each returns 0 on success.
#ifndef KIV_CONNECTION_MIXER_COMMANDS_H_
#define KIV_CONNECTION_MIXER_COMMANDS_H_

#include <cstdint>
#include <string>

namespace Kiv {

class MixerCommands {
 public:
  virtual ~MixerCommands() = default;
  virtual int playSound(const std::string& filePath, int32_t loopCount, bool publish) = 0;
  virtual int stopSound() = 0;
  virtual int pauseSound() = 0;
  virtual int resumeSound() = 0;
  virtual int setSoundPosition(int32_t positionMs) = 0;
  virtual int setSoundPitch(int32_t pitch) = 0;
  virtual int playEffect(int32_t soundId, const std::string& filePath, int32_t loopCount, bool publish) = 0;
  virtual int stopEffect(int32_t soundId) = 0;
  virtual int stopAllEffects() = 0;
  virtual int pauseEffect(int32_t soundId) = 0;
  virtual int pauseAllEffects() = 0;
  virtual int resumeEffect(int32_t soundId) = 0;
  virtual int resumeAllEffects() = 0;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_MIXER_COMMANDS_H_

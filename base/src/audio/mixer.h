// KivAudioMixer: mixes up to twenty inputs into up to twenty outputs, passes a single live input
// through untouched and trims inputs whose backlog never drains.
#ifndef KIV_AUDIO_MIXER_H_
#define KIV_AUDIO_MIXER_H_

#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kMixerId = 71;
inline constexpr int kMixerPins = 20;
extern FilterDesc kMixerDesc;

struct MixerPinGain {
  int pin;
  float gain;
};
struct MixerPinFlag {
  int pin;
  int value;  // non-zero: on
};

inline constexpr uint32_t kMixerSetInputGain = 0x470008;      // MixerPinGain
inline constexpr uint32_t kMixerSetInputActive = 0x470108;    // MixerPinFlag
inline constexpr uint32_t kMixerSetConference = 0x470204;     // int, 0 off
inline constexpr uint32_t kMixerSetMasterChannel = 0x470304;  // int, stored only
inline constexpr uint32_t kMixerEnableOutput = 0x470408;      // MixerPinFlag
inline constexpr uint32_t kMixerFlushInput = 0x470504;        // int pin

#endif  // KIV_AUDIO_MIXER_H_

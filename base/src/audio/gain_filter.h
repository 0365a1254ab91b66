// KivAudioProcessor: software gain with a smooth ramp, plus level measurement for the level
// getters. Setters may be called from any thread while the graph runs; each writes whole atomic
// fields, read by the ticker thread once per block.
#ifndef KIV_AUDIO_GAIN_FILTER_H_
#define KIV_AUDIO_GAIN_FILTER_H_

#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kGainFilterId = 45;
extern FilterDesc kGainFilterDesc;

inline constexpr uint32_t kGainGetEnergyDb = 0x2d0004;       // float out
inline constexpr uint32_t kGainGetEnergy = 0x2d0104;         // float out
inline constexpr uint32_t kGainSetGain = 0x2d0204;           // float
inline constexpr uint32_t kGainSetPeer = 0x2d0480;           // Filter*, stored only
inline constexpr uint32_t kGainSetStoredRatio = 0x2d0504;    // float 0..1, stored only
inline constexpr uint32_t kGainSetIncreaseFactor = 0x2d0604;  // float 0..0.5
inline constexpr uint32_t kGainSetStored07 = 0x2d0704;       // stored only
inline constexpr uint32_t kGainSetStored08 = 0x2d0804;       // stored only
inline constexpr uint32_t kGainSetFloorSwitch = 0x2d0904;    // byte
inline constexpr uint32_t kGainSetStored0a = 0x2d0a04;       // stored only
inline constexpr uint32_t kGainSetStored0b = 0x2d0b04;       // stored only
inline constexpr uint32_t kGainSetFloorGain = 0x2d0c04;      // float
inline constexpr uint32_t kGainSetGainDb = 0x2d0d04;         // float dB
inline constexpr uint32_t kGainGetTargetGain = 0x2d0e04;     // float out
inline constexpr uint32_t kGainGetTargetGainDb = 0x2d0f04;   // float out
inline constexpr uint32_t kGainSetRemoveDc = 0x2d1004;       // int
inline constexpr uint32_t kGainSetStored11 = 0x2d1104;       // stored only
inline constexpr uint32_t kGainGetMinEnergyDb = 0x2d1204;    // float out, 30 s window
inline constexpr uint32_t kGainGetMaxEnergyDb = 0x2d1304;    // float out, 1 s window
inline constexpr uint32_t kGainSetGainOnly = 0x2d1404;       // int
inline constexpr uint32_t kGainSetMode = 0x2d1504;           // int, stored only

// 10 * log10 of a linear value, -120 for 0.
float linear_to_db(float value);

#endif  // KIV_AUDIO_GAIN_FILTER_H_

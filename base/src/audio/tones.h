// dtmfer writes DTMF digits or custom tones into the audio passing through it (or generates its
// own blocks when no audio arrives); KivToneScan listens for configured tones and notifies when one
// has lasted long enough.
#ifndef KIV_AUDIO_TONES_H_
#define KIV_AUDIO_TONES_H_

#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kToneGeneratorId = 15;
inline constexpr uint32_t kToneScannerId = 85;
inline constexpr int kToneScannerMaxTones = 300;
extern FilterDesc kToneGeneratorDesc;
extern FilterDesc kToneScannerDesc;

struct CustomTone {
  char name[8];
  int32_t duration_ms;
  float frequencies[2];  // the second may be 0
  float amplitude;       // 0..1
  int32_t interval_ms;   // between repetitions; 0 plays once
  int32_t repeat_count;  // 0 repeats while the interval is set
};
static_assert(sizeof(CustomTone) == 32);

struct ToneDefinition {
  char name[8];
  int32_t frequency;
  int32_t min_duration_ms;
  float min_power;  // normalised
};
static_assert(sizeof(ToneDefinition) == 20);

struct ToneStartEvent {
  uint64_t start_ms;  // ticker time
  char name[8];
};

struct ToneDetectedEvent {
  char name[8];
  uint64_t start_ms;  // ticker time of the first frame that matched
};

// dtmfer methods.
inline constexpr uint32_t kTonePlayDigit = 0xf0001;    // char, 100 ms
inline constexpr uint32_t kToneStartDigit = 0xf0101;   // char, up to 5 s
inline constexpr uint32_t kToneStop = 0xf0200;
inline constexpr uint32_t kTonePlayCustom = 0xf0320;   // CustomTone
inline constexpr uint32_t kToneSetAmplitude = 0xf0404;  // float
inline constexpr uint32_t kToneStartEventId = 0xf0010;  // event, ToneStartEvent

// KivToneScan methods.
inline constexpr uint32_t kToneScanAddTone = 0x550014;  // ToneDefinition
inline constexpr uint32_t kToneScanClear = 0x550100;
inline constexpr uint32_t kToneDetectedEventId = 0x550010;  // event, ToneDetectedEvent

#endif  // KIV_AUDIO_TONES_H_

// KivVad: measures the level of the audio passing through it, marks each 10 ms frame as speech or
// not, and notifies its listeners once per interval with a level from 0 to 255 and a speech or
// no-speech event. Without a detector (rate 0 or less) the events are decided by the level alone.
//
// Events are delivered synchronously on the ticker thread: listeners must not block.
#ifndef KIV_AUDIO_VOICE_ACTIVITY_H_
#define KIV_AUDIO_VOICE_ACTIVITY_H_

#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kVadFilterId = 122;
extern FilterDesc kVadFilterDesc;

// Events; the argument is an int, the level 0..255.
inline constexpr uint32_t kVadEventSpeech = 0x400c0104;
inline constexpr uint32_t kVadEventNoSpeech = 0x400c0000;

// Frame marks written into each output block when a detector runs: the timestamp word holds the
// speech probability x 100; these flag bits hold the decisions (with hangover).
inline constexpr uint32_t kVadFlagSilence = 1u << 0;
inline constexpr uint32_t kVadFlagSpeech = 1u << 2;

inline constexpr int kVadDefaultIntervalMs = 1000;

// Before preprocess. A rate of 0 or less means level measurement only; otherwise the rate must be
// 8000, 16000, 32000 or 48000 Hz and the channels 1 or 2 (else -1, nothing changed).
int vad_filter_configure(Filter* f, int rate, int channels, int hangover_ms, float speech_threshold);
// Event interval in ms; 0 or less: no events.
void vad_set_interval(Filter* f, int interval_ms);
// Gain control on runs the frames through the gain controller; may be called while running.
void vad_set_gain_control(Filter* f, bool on);

#endif  // KIV_AUDIO_VOICE_ACTIVITY_H_

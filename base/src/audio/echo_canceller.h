// KivAECN: removes the loudspeaker echo from the microphone signal.
//
// Pin 0 carries the far end (what is about to be played) and passes it on unchanged; pin 1 carries
// the near end (the microphone) and leaves cleaned, in 10 ms frames. The far end is delayed by the
// configured amount so that it lines up with its echo. The cancellation runs only when the
// factory's aec_mode is 3 or more; below that the near end passes unchanged after the alignment
// work. Rate, channels and delay take effect at the next preprocess; bypass and music mode may be
// switched from any thread while the graph runs.
#ifndef KIV_AUDIO_ECHO_CANCELLER_H_
#define KIV_AUDIO_ECHO_CANCELLER_H_

#include <cstdint>
#include <string>

#include "audio/filter.h"

// Registered by the engine after it creates the factory; created by name.
extern FilterDesc kEchoCancellerDesc;
inline constexpr char kEchoCancellerName[] = "KivAECN";

inline constexpr int kEchoCancellerFarPin = 0;
inline constexpr int kEchoCancellerNearPin = 1;

// Echo-canceller interface (owner 0x4004).
inline constexpr uint32_t kAecSetDelay = 0x40040004;        // int ms, 0..kAecMaxDelayMs
inline constexpr uint32_t kAecAccepted01 = 0x40040104;      // int, accepted, no effect
inline constexpr uint32_t kAecAccepted02 = 0x40040204;      // int, accepted, no effect
inline constexpr uint32_t kAecSetBypass = 0x40040301;       // uint8_t
inline constexpr uint32_t kAecGetBypass = 0x40040401;       // uint8_t out
inline constexpr uint32_t kAecGetStateText = 0x40040508;    // const char* out
inline constexpr uint32_t kAecSetStateText = 0x40040601;    // const char* (copied)

// The longest far-end delay accepted: a pre-fill beyond this is a configuration error.
inline constexpr int kAecMaxDelayMs = 5000;
// How far the far end may run ahead of the near end beyond the configured delay before its oldest
// samples are dropped. Far-end audio queued while the microphone stalled makes the reference late
// against its echo, for good: past a few frames the echo would come before its reference and
// could not be cancelled at all.
inline constexpr int kAecMaxFarBacklogMs = 50;

// Music playing: no noise suppression and no high-pass filtering.
void aec_set_music_mode(Filter* f, bool on);

// Every echo-path delay the cancellers of this process detected, as ",<ms>" each (at most 511
// characters; later ones are dropped once it is full).
std::string aec_delay_history();

#endif  // KIV_AUDIO_ECHO_CANCELLER_H_

// KivCopy: copies its input to up to ten outputs; output 1 can feed a PCM callback and convert to
// its own format.
#ifndef KIV_AUDIO_TEE_H_
#define KIV_AUDIO_TEE_H_

#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kTeeId = 30;
inline constexpr int kTeeOutputs = 10;
extern FilterDesc kTeeDesc;

inline constexpr uint32_t kTeeMuteOutput = 0x1e0104;    // int pin
inline constexpr uint32_t kTeeUnmuteOutput = 0x1e0004;  // int pin

// Receives PCM of the callback format; the two integers are always 0.
using TeePcmCallback = void (*)(const uint8_t* pcm, int bytes, int unused1, int unused2, void* context);

// Both are configuration set before preprocess. Only output pin 1 has a format of its own.
int tee_set_output_format(Filter* tee, int pin, int in_rate, int in_channels, int out_rate,
                          int out_channels);
// mode 1 with a callback; chunk_bytes <= 0 hands each block to the callback as it comes.
void tee_set_pcm_callback(Filter* tee, int mode, TeePcmCallback callback, void* context, int rate,
                          int channels, int chunk_bytes);

#endif  // KIV_AUDIO_TEE_H_

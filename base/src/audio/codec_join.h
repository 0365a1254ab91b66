// KivJoin: merges two inputs into one output, everything waiting on input 0 first, then input 1.
#ifndef KIV_AUDIO_CODEC_JOIN_H_
#define KIV_AUDIO_CODEC_JOIN_H_

#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kJoinId = 42;
extern FilterDesc kJoinDesc;

#endif  // KIV_AUDIO_CODEC_JOIN_H_

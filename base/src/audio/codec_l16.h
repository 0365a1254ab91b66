// KivS16leEnc and KivS16leDec: raw 16-bit little-endian PCM carried as encoding "L16". The
// encoder cuts its input into packets of one packet time stamped with a sample count; the decoder
// passes packets through unchanged.
#ifndef KIV_AUDIO_CODEC_L16_H_
#define KIV_AUDIO_CODEC_L16_H_

#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kS16leEncoderId = 108;
inline constexpr uint32_t kS16leDecoderId = 109;
extern FilterDesc kS16leEncoderDesc;
extern FilterDesc kS16leDecoderDesc;

// Packet size in bytes, overriding the one computed from the packet time (int).
inline constexpr uint32_t kS16leSetPacketSize = 0x6c0004;

#endif  // KIV_AUDIO_CODEC_L16_H_

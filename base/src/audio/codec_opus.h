// KivCodecEncoder and KivCodecDecoder: the opus codec as media-graph filters (encoding "opus").
//
// The encoder turns 16-bit PCM into one opus packet per packet time (several opus frames joined
// into one packet for 80, 100 and 120 ms), stamped with an RTP-style sample timestamp. The
// decoder turns packets back into PCM and conceals missing packets when its ticker time runs
// ahead of what it has received.
#ifndef KIV_AUDIO_CODEC_OPUS_H_
#define KIV_AUDIO_CODEC_OPUS_H_

#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kCodecEncoderId = 116;
inline constexpr uint32_t kCodecDecoderId = 117;
extern FilterDesc kCodecEncoderDesc;
extern FilterDesc kCodecDecoderDesc;

// Audio encoder interface (owner 0x400b).
inline constexpr uint32_t kEncoderSetPacketTime = 0x400b0004;  // int ms
inline constexpr uint32_t kEncoderGetPacketTime = 0x400b0104;  // int ms out
inline constexpr uint32_t kEncoderCapability = 0x400b0404;     // int out, always 1

// Audio decoder interface (owner 0x4007).
inline constexpr uint32_t kDecoderConcealmentQuery = 0x40070004;  // int out, always 1
inline constexpr uint32_t kDecoderSetPayloadPicker = 0x40070110;  // PayloadPicker

// Asked by a decoder about to conceal whether the packet with this sequence number is at hand.
// Returns non-zero when it is.
using PayloadPickerFunc = int (*)(void* context, uint16_t sequence_number);
struct PayloadPicker {
  PayloadPickerFunc pick;
  void* context;
};

inline constexpr int kOpusApplicationVoice = 2048;
inline constexpr int kOpusApplicationAudio = 2049;

// Encoder operations the uplink stream uses besides the methods. DTX becomes `allowed` when the
// factory's use_dtx setting is on and off otherwise, applied at once when the encoder runs; the
// complexity override (-1: none) and the application take effect at the next start.
void codec_encoder_set_dtx_allowed(Filter* encoder, bool allowed);
void codec_encoder_set_complexity(Filter* encoder, int complexity);
void codec_encoder_set_application(Filter* encoder, int application);

// What the running opus encoder is configured with, read back from the codec itself.
struct OpusEncoderSettings {
  int rate;
  int channels;
  int application;
  int bitrate;
  int max_bandwidth;  // OPUS_BANDWIDTH_*
  int complexity;
  int vbr;
  int inband_fec;
  int dtx;
  int packet_loss_perc;
  int force_channels;  // OPUS_AUTO or 1
};
// -1 while the encoder is not running.
int codec_encoder_read_settings(Filter* encoder, OpusEncoderSettings* out);

#endif  // KIV_AUDIO_CODEC_OPUS_H_

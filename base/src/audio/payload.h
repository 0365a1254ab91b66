// Payload types, RTP profiles and fmtp parameter lookup.
#ifndef KIV_AUDIO_PAYLOAD_H_
#define KIV_AUDIO_PAYLOAD_H_

#include <cstddef>
#include <cstdint>

inline constexpr int kPayloadAudio = 0;
inline constexpr int kPayloadTypeOwnedCopy = 1 << 0;  // this record owns its texts
inline constexpr int kRtpProfileSlots = 128;

struct PayloadType {
  int type;
  int clock_rate;
  int8_t bits_per_sample;
  int normal_bitrate;
  const char* mime_type;
  int channels;
  const char* recv_fmtp;
  const char* send_fmtp;
  int flags;
  void* user_data;
};

struct RtpProfile {
  char* name;
  PayloadType* payload[kRtpProfileSlots];
};

RtpProfile* rtp_profile_new(const char* name);
// Ignored unless 0 <= index <= 127.
void rtp_profile_set_payload(RtpProfile* profile, int index, PayloadType* pt);
PayloadType* rtp_profile_get_payload(const RtpProfile* profile, int index);
// Frees the name and every payload type that is an owned copy.
void rtp_profile_destroy(RtpProfile* profile);

PayloadType* payload_type_clone(const PayloadType* pt);
// Only on owned copies; null clears the text.
void payload_type_set_send_fmtp(PayloadType* pt, const char* fmtp);
void payload_type_destroy(PayloadType* pt);

// Looks `name` up in an fmtp text ("a=1;b=2"). Returns 1 and the value (cut to output_size - 1
// bytes) when found, 0 with an empty output otherwise.
int fmtp_get_value(const char* fmtp, const char* name, char* output, size_t output_size);

#endif  // KIV_AUDIO_PAYLOAD_H_

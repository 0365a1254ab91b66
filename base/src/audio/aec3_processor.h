// Aec3Processor: one 10 ms frame at a time through WebRTC's AEC3 echo controller, its noise
// suppressor and its high-pass filter. Keeps WebRTC's headers out of the filter code.
//
// Rate, channels, level and the far-end switch take effect at the next aec3_configure; the
// noise-suppression switch (music mode) may be flipped from any thread while frames run.
#ifndef KIV_AUDIO_AEC3_PROCESSOR_H_
#define KIV_AUDIO_AEC3_PROCESSOR_H_

#include <cstdint>

struct Aec3Processor;

// 16000 Hz, mono, noise-suppression level 3; nothing allocated until aec3_configure.
Aec3Processor* aec3_create();
void aec3_destroy(Aec3Processor* p);

void aec3_set_rate(Aec3Processor* p, int rate);
void aec3_set_channels(Aec3Processor* p, int channels);
// 0..3 = 6, 12, 18, 21 dB of suppression; larger values suppress 21 dB.
void aec3_set_level(Aec3Processor* p, int level);
// With the far end off no echo is cancelled: the capture only gets the filters.
void aec3_set_far_end_off(Aec3Processor* p, bool off);
// Music mode: no noise suppression and no high-pass filtering.
void aec3_set_ns_off(Aec3Processor* p, bool off);
bool aec3_ns_off(const Aec3Processor* p);

// Builds the echo controller, the filters and the buffers for the current rate and channels,
// replacing earlier ones. -1 (nothing built) for a rate other than 16000, 32000 or 48000 Hz or a
// channel count other than 1 or 2: WebRTC's components run only there.
int aec3_configure(Aec3Processor* p);
bool aec3_is_configured(const Aec3Processor* p);
// Frees what aec3_configure built.
void aec3_release(Aec3Processor* p);

// Samples of one interleaved 10 ms frame (rate x channels / 100) of the configured format.
int aec3_frame_samples(const Aec3Processor* p);
// One frame each of near end, far end and output (16-bit interleaved; output may alias near).
// -1 when not configured.
int aec3_process(Aec3Processor* p, const int16_t* near_end, const int16_t* far_end, int16_t* out);
// The echo controller's current echo-path delay estimate in ms (0 when not configured).
int aec3_get_delay(const Aec3Processor* p);
void aec3_set_buffer_delay(Aec3Processor* p, int delay_ms);

#endif  // KIV_AUDIO_AEC3_PROCESSOR_H_

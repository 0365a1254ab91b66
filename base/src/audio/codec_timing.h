// Process-wide tuning integers that shape opus packets and their timestamps. The server
// connection and the video engine write them; encoders read them. Each is a whole 32-bit value
// read and written without a lock; a change is picked up by the next packet (or encoder) that
// reads it.
#ifndef KIV_AUDIO_CODEC_TIMING_H_
#define KIV_AUDIO_CODEC_TIMING_H_

#include <cstdint>

#define KIV_CODEC_EXPORT __attribute__((visibility("default")))

extern "C" {

// Opus packet duration in ms, read when an encoder is created (default 20).
KIV_CODEC_EXPORT extern int32_t PACKET_INTERVAL_TIME;
// Expected packet loss in percent, given to each opus encoder at start (default 10).
KIV_CODEC_EXPORT extern int32_t PACKET_LOSS_PERC;
// Opus application given to each encoder at creation: 2048 voice, 2049 audio (default 2048).
KIV_CODEC_EXPORT extern int32_t KIV_AUDIO_SCENE;
// Wall-clock origin in ms of audio timestamps; 0 until set (by the video engine or the first
// encoded packet).
KIV_CODEC_EXPORT extern uint32_t audio_rtp_start_timestamp;
// Non-zero: audio timestamps count samples from 0 instead of from the origin.
KIV_CODEC_EXPORT extern int32_t disable_audio_time_sync;

KIV_CODEC_EXPORT void setAudioRtpStartTimestamp(unsigned ms);
KIV_CODEC_EXPORT void disableAudioTimeSync(int disable);

}  // extern "C"

// Whole-value accesses for the system's own code, so readers on the ticker thread never see a
// torn or compiler-cached value.
template <typename T>
inline T codec_timing_load(const T& global) {
  return __atomic_load_n(&global, __ATOMIC_RELAXED);
}
template <typename T>
inline void codec_timing_store(T& global, T value) {
  __atomic_store_n(&global, value, __ATOMIC_RELAXED);
}

#endif  // KIV_AUDIO_CODEC_TIMING_H_

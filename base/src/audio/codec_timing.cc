/*
 * Defines the opus tuning and timestamp globals with their starting values, and two C-linkage
 * setters that write through codec_timing_store as atomic whole values.
 */
#include "audio/codec_timing.h"

extern "C" {

int32_t PACKET_INTERVAL_TIME = 20;
int32_t PACKET_LOSS_PERC = 10;
int32_t KIV_AUDIO_SCENE = 2048;
uint32_t audio_rtp_start_timestamp = 0;
int32_t disable_audio_time_sync = 0;

void setAudioRtpStartTimestamp(unsigned ms) {
  codec_timing_store(audio_rtp_start_timestamp, static_cast<uint32_t>(ms));
}

void disableAudioTimeSync(int disable) {
  codec_timing_store(disable_audio_time_sync, static_cast<int32_t>(disable));
}

}  // extern "C"

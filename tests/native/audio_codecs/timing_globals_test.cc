// The exported tuning integers: C names, defaults and setters. Declared here by hand, as a C
// caller of the library would, so a change of linkage or type fails to link or compile.
#include <gtest/gtest.h>

#include <cstdint>

extern "C" {
extern int32_t PACKET_INTERVAL_TIME;
extern int32_t PACKET_LOSS_PERC;
extern int32_t KIV_AUDIO_SCENE;
extern uint32_t audio_rtp_start_timestamp;
extern int32_t disable_audio_time_sync;
void setAudioRtpStartTimestamp(unsigned ms);
void disableAudioTimeSync(int disable);
}

namespace {

TEST(TimingGlobals, StartWithTheirDefaults) {
  EXPECT_EQ(PACKET_INTERVAL_TIME, 20);
  EXPECT_EQ(PACKET_LOSS_PERC, 10);
  EXPECT_EQ(KIV_AUDIO_SCENE, 2048);
  EXPECT_EQ(audio_rtp_start_timestamp, 0u);
  EXPECT_EQ(disable_audio_time_sync, 0);
}

TEST(TimingGlobals, SettersStoreTheirArgument) {
  const uint32_t origin = audio_rtp_start_timestamp;
  const int32_t disable = disable_audio_time_sync;
  setAudioRtpStartTimestamp(0xfffffff0u);
  EXPECT_EQ(audio_rtp_start_timestamp, 0xfffffff0u);
  setAudioRtpStartTimestamp(1234);
  EXPECT_EQ(audio_rtp_start_timestamp, 1234u);
  disableAudioTimeSync(7);
  EXPECT_EQ(disable_audio_time_sync, 7);
  disableAudioTimeSync(0);
  EXPECT_EQ(disable_audio_time_sync, 0);
  audio_rtp_start_timestamp = origin;
  disable_audio_time_sync = disable;
}

}  // namespace

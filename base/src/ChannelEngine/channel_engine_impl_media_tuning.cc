// The server configuration's process-wide tuning: opus packet interval and expected loss, the
// audio/video synchronisation switches of both media, and the video pacing switch.
#include "ChannelEngine/channel_engine_impl_media_real.h"
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "audio/codec_timing.h"

namespace Kiv {

void applyServerTuningSwitches(int packetIntervalMs, int packetLossPerc, int disableAvSync, int disablePacing) {
  codec_timing_store(PACKET_INTERVAL_TIME, static_cast<int32_t>(packetIntervalMs));
  codec_timing_store(PACKET_LOSS_PERC, static_cast<int32_t>(packetLossPerc));
  // One server key turns synchronisation off for both media, so their timestamps stay comparable.
  disableAudioTimeSync(disableAvSync);
  disable_video_time_sync.store(disableAvSync);
  // Picked up by the pacer from the next sent packet.
  disable_video_pacing.store(disablePacing);
}

}  // namespace Kiv

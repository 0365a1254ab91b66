// The shipped media's source for the connection's video quality records, over a real video engine:
// what the send and receive records get from the streams, and nothing without a call.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ChannelEngine/channel_engine_impl_media_real.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "connection/statistics_net_stat.h"
#include "rtc_base/time_utils.h"
#include "video/video_engine.h"
#include "video/video_engine_items.h"

namespace {

// Drops what the engine sends: the records need the streams, not a peer.
class NullLink : public Kiv::VideoDataObserver {
 public:
  void sendVideoFrame(uint32_t, const uint8_t*, size_t, int32_t, bool) override {}
};

webrtc::VideoFrame grayFrame(int width, int height) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  webrtc::I420Buffer::SetBlack(buffer.get());
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_us(rtc::TimeMicros())
      .set_rotation(webrtc::kVideoRotation_0)
      .build();
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(ChannelEngineVideoStats, TheRecordsSeeTheVideoEnginesStreams) {
  NullLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  std::unique_ptr<Kiv::VideoStatsSource> source = Kiv::makeVideoStatsSource(&engine);

  // No call: no send record, no receive records, no estimates.
  Kiv::VideoSendSnapshot send;
  EXPECT_FALSE(source->videoSendSnapshot(&send));
  EXPECT_TRUE(source->videoReceiveSnapshots().empty());
  uint32_t sendBps = 1, receiveBps = 1;
  source->bandwidthEstimates(&sendBps, &receiveBps);
  EXPECT_EQ(sendBps, 0u);
  EXPECT_EQ(receiveBps, 0u);

  engine.createCall();
  EXPECT_FALSE(source->videoSendSnapshot(&send)) << "no send stream yet";
  engine.startVideoSendStream(5);
  ASSERT_TRUE(source->videoSendSnapshot(&send));

  // The width and height of the frames handed to the send stream reach the send record.
  rtc::scoped_refptr<Kiv::LocalVideoSource> local = engine.localVideoSource();
  ASSERT_NE(local, nullptr);
  for (int i = 0; i < 3; ++i) local->onCapturedFrame(grayFrame(320, 240));
  EXPECT_TRUE(waitUntil(
      [&] { return source->videoSendSnapshot(&send) && send.inputWidth == 320 && send.inputHeight == 240; }, 5000))
      << send.inputWidth << "x" << send.inputHeight;
  Kiv::VideoSendStats stats;
  ASSERT_TRUE(engine.getVideoSendStats(&stats));
  EXPECT_EQ(send.hasSubstream, stats.ssrc != 0);

  // One receive record per started stream, for that stream's SSRC.
  engine.startVideoRecvStream(42, 5, Kiv::VIDEO_CODEC_VP8, 0);
  engine.startVideoRecvStream(43, 5, Kiv::VIDEO_CODEC_VP8, 0);
  std::vector<Kiv::VideoReceiveStats> streams;
  engine.getVideoReceiveStats(&streams);
  const std::vector<Kiv::VideoReceiveSnapshot> received = source->videoReceiveSnapshots();
  ASSERT_EQ(received.size(), streams.size());
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].ssrc, 42u) << "a remote user's stream carries the user id as its SSRC";
  EXPECT_EQ(received[1].ssrc, 43u);
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].ssrc, streams[i].ssrc);
    EXPECT_EQ(received[i].freezesSinceLast, 0) << "nothing has played yet";
    EXPECT_EQ(received[i].framesDroppedSinceLast, 0);
  }
  source->bandwidthEstimates(&sendBps, &receiveBps);
  int32_t engineSend = 0, engineReceive = 0;
  engine.getCallBandwidthStats(&engineSend, &engineReceive);
  EXPECT_EQ(sendBps > 0, engineSend > 0) << "the call's send estimate";

  engine.stopAllVideoRecvStream();
  EXPECT_TRUE(source->videoReceiveSnapshots().empty());
  engine.stopVideoSendStream();
  EXPECT_FALSE(source->videoSendSnapshot(&send));
  engine.destroyCall();
}

}  // namespace

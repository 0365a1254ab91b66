// The application's remote encoded-frame observer: registered before a user's H.264 stream starts,
// it is offered every assembled frame of that user; a frame it consumes is never decoded. Its own
// executable, since taking H.264 frames stops H.264 decoding for the whole process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "ChannelEngine/channel_engine.h"
#include "video/video_engine.h"
#include "video_test_support.h"

namespace {

using kiv_video_test::LoopbackLink;
using kiv_video_test::PatternCapturer;
using kiv_video_test::SentPacket;
using kiv_video_test::waitUntil;

constexpr uint32_t kUidA = 31;
constexpr uint32_t kUidB = 32;

std::atomic<int> g_frames{0};
std::atomic<int> g_bad{0};

bool takeFrame(unsigned uid, const char* codec, const uint8_t* bytes, unsigned size, unsigned rtpTimestamp) {
  if (uid != kUidA || std::string(codec) != "H264" || bytes == nullptr || size == 0) g_bad.fetch_add(1);
  (void)rtpTimestamp;
  g_frames.fetch_add(1);
  return true;
}

std::vector<Kiv::VideoReceiveStats> receiveStats(Kiv::VideoEngine& engine) {
  std::vector<Kiv::VideoReceiveStats> stats;
  engine.getVideoReceiveStats(&stats);
  return stats;
}

// Two engines with A sending `codec` to B, whose receive stream starts while `observer` is
// registered.
struct Loop {
  Loop(Kiv::VIDEO_CODEC_TYPE codec, Kiv::EncodedFrameObserver observer) {
    a = std::make_unique<Kiv::VideoEngine>(&linkA, nullptr);
    b = std::make_unique<Kiv::VideoEngine>(&linkB, nullptr);
    linkA.setDeliver([this](const SentPacket&, const uint8_t* m, int n) { b->pushRemoteVideoData(kUidA, m, n); });
    linkB.setDeliver([this](const SentPacket&, const uint8_t* m, int n) { a->pushRemoteVideoData(kUidB, m, n); });
    a->setDefaultCodec(codec);
    a->setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{320, 240, 15, 7, 0, 0, 0, 0});
    a->createCall();
    b->createCall();
    Kiv::registerRemoteEncodedFrameObserver(observer);
    b->startVideoRecvStream(kUidA, kUidB, codec, 0);
    a->startVideoSendStream(kUidA);
  }
  ~Loop() {
    Kiv::registerRemoteEncodedFrameObserver(nullptr);
    linkA.stop();
    linkB.stop();
    b.reset();
    a.reset();
  }
  LoopbackLink linkA, linkB;
  std::unique_ptr<Kiv::VideoEngine> a, b;
};

// Declared first so it runs before H.264 decoding is switched off.
TEST(RemoteEncodedFrames, OtherCodecsAreDecodedAsUsual) {
  g_frames = 0;
  Loop loop(Kiv::VIDEO_CODEC_VP8, &takeFrame);
  PatternCapturer capturer(loop.a.get(), 320, 240, 15);
  EXPECT_TRUE(waitUntil(
      [&] {
        auto stats = receiveStats(*loop.b);
        return !stats.empty() && stats[0].framesDecoded >= 10;
      },
      std::chrono::seconds(60)));
  capturer.stop();
  EXPECT_EQ(0, g_frames.load()) << "only H.264 frames are offered";
}

TEST(RemoteEncodedFrames, H264FramesGoToTheObserverInsteadOfTheDecoder) {
  g_frames = 0;
  Loop loop(Kiv::VIDEO_CODEC_H264, &takeFrame);
  Kiv::VideoEngine* a = loop.a.get();
  Kiv::VideoEngine* b = loop.b.get();
  LoopbackLink& linkA = loop.linkA;
  {
    PatternCapturer capturer(a, 320, 240, 15);
    EXPECT_TRUE(waitUntil([] { return g_frames.load() >= 10; }, std::chrono::seconds(60)))
        << g_frames.load() << " frames offered, " << linkA.rtpCount() << " RTP packets sent";
    capturer.stop();
  }
  EXPECT_EQ(0, g_bad.load());
  const auto stats = receiveStats(*b);
  ASSERT_EQ(1u, stats.size());
  EXPECT_EQ(0u, stats[0].framesDecoded) << "consumed frames are not decoded";
}

}  // namespace

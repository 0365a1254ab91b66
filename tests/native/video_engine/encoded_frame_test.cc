// The application's remote encoded-frame observer: registered before a user's H.264 stream starts,
// it is offered every frame of that user WebRTC decides to decode (so after a loss nothing that
// misses its references); a frame it consumes is never decoded, and other users' H.264 streams are
// decoded as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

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

TEST(RemoteEncodedFrames, TakingOneUsersFramesLeavesOtherH264StreamsDecoding) {
  g_frames = 0;
  g_bad = 0;
  constexpr uint32_t kUidC = 33;
  Loop loop(Kiv::VIDEO_CODEC_H264, &takeFrame);
  Kiv::registerRemoteEncodedFrameObserver(nullptr);
  // A third user sends H.264 to B too; its stream starts without an observer.
  LoopbackLink linkC;
  Kiv::VideoEngine c(&linkC, nullptr);
  linkC.setDeliver([&](const SentPacket&, const uint8_t* m, int n) { loop.b->pushRemoteVideoData(kUidC, m, n); });
  c.setDefaultCodec(Kiv::VIDEO_CODEC_H264);
  c.setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{320, 240, 15, 7, 0, 0, 0, 0});
  c.createCall();
  loop.b->startVideoRecvStream(kUidC, kUidB, Kiv::VIDEO_CODEC_H264, 0);
  Kiv::registerRemoteEncodedFrameObserver(&takeFrame);  // A's stream keeps offering its frames
  c.startVideoSendStream(kUidC);
  auto decodedOf = [&](uint32_t uid) {
    for (const Kiv::VideoReceiveStats& s : receiveStats(*loop.b)) {
      if (s.uid == uid) return s.framesDecoded;
    }
    return 0u;
  };
  {
    PatternCapturer fromA(loop.a.get(), 320, 240, 15);
    PatternCapturer fromC(&c, 320, 240, 15);
    EXPECT_TRUE(waitUntil([&] { return g_frames.load() >= 5 && decodedOf(kUidC) >= 5; }, std::chrono::seconds(60)))
        << g_frames.load() << " of A's frames taken, " << decodedOf(kUidC) << " of C's decoded";
  }
  EXPECT_EQ(0u, decodedOf(kUidA)) << "A's frames were taken, not decoded";
  EXPECT_EQ(0, g_bad.load());
  linkC.stop();
  loop.b->stopVideoRecvStream(kUidC);
  c.destroyCall();
}

// What an observer was offered, in order: RTP timestamp and whether the frame is a key frame.
struct Offered {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, bool>> frames;
};
Offered* g_offered = nullptr;

bool isKeyFrame(const uint8_t* bytes, unsigned size) {
  // Annex B: any IDR slice (NAL type 5) after a start code.
  for (unsigned i = 0; i + 3 < size; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

bool recordFrame(unsigned uid, const char* codec, const uint8_t* bytes, unsigned size, unsigned rtpTimestamp) {
  std::lock_guard<std::mutex> lock(g_offered->mutex);
  g_offered->frames.emplace_back(rtpTimestamp, bytes != nullptr && isKeyFrame(bytes, size));
  return true;
}

uint32_t rtpTimestampOf(const SentPacket& p) {
  return (uint32_t{p.bytes[4]} << 24) | (uint32_t{p.bytes[5]} << 16) | (uint32_t{p.bytes[6]} << 8) | p.bytes[7];
}

TEST(RemoteEncodedFrames, AfterALostFrameTheNextFrameOfferedIsAKeyFrame) {
  Offered offered;
  g_offered = &offered;
  // Every packet (first sending and retransmissions) of two delta frames is lost.
  std::mutex sentMutex;
  std::vector<uint32_t> sent;  // media frames in sending order
  std::set<uint32_t> lost;
  Loop loop(Kiv::VIDEO_CODEC_H264, &recordFrame);
  loop.linkA.setDeliver([&](const SentPacket& p, const uint8_t* m, int n) {
    if (p.kind == Kiv::kVideoPacketRtp && p.bytes.size() >= 12) {
      const int type = p.bytes[1] & 0x7F;
      const uint32_t ts = rtpTimestampOf(p);
      std::lock_guard<std::mutex> lock(sentMutex);
      if (type == Kiv::kVideoPayloadType && (sent.empty() || sent.back() != ts)) {
        sent.push_back(ts);
        if (sent.size() == 20 || sent.size() == 45) lost.insert(ts);
      }
      if ((type == Kiv::kVideoPayloadType || type == Kiv::kVideoRtxPayloadType) && lost.count(ts) != 0) return;
    }
    loop.b->pushRemoteVideoData(kUidA, m, n);
  });
  {
    PatternCapturer capturer(loop.a.get(), 320, 240, 15);
    EXPECT_TRUE(waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(offered.mutex);
          return offered.frames.size() >= 70;
        },
        std::chrono::seconds(60)));
    capturer.stop();
  }
  loop.linkA.stop();
  std::lock_guard<std::mutex> sentLock(sentMutex);
  std::lock_guard<std::mutex> lock(offered.mutex);
  ASSERT_EQ(2u, lost.size());
  // Walk the offered frames against the sent order: a frame whose predecessor was not offered
  // must be a key frame, and no lost frame is ever offered.
  std::set<uint32_t> offeredSet;
  for (const auto& [ts, key] : offered.frames) offeredSet.insert(ts);
  int gaps = 0;
  for (size_t i = 1; i < sent.size(); ++i) {
    const uint32_t ts = sent[i];
    if (offeredSet.count(ts) == 0 || offeredSet.count(sent[i - 1]) != 0) continue;
    ++gaps;
    bool key = false;
    for (const auto& [t, k] : offered.frames) key = key || (t == ts && k);
    EXPECT_TRUE(key) << "frame " << i << " was offered after a lost one without being a key frame";
  }
  EXPECT_GE(gaps, 1);
  for (uint32_t ts : lost) EXPECT_EQ(0u, offeredSet.count(ts));
  g_offered = nullptr;
}

}  // namespace

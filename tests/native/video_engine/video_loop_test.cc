// End to end inside the process: a test pattern goes into engine A's local source, A's send stream
// encodes it and hands RTP out through its data observer, a loopback link carries it (behind the
// 20-byte protocol header) into engine B's receive stream, which decodes it; B's RTCP comes back
// to A the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ChannelEngine/channel_engine.h"
#include "modules/rtp_rtcp/include/rtp_header_extension_map.h"
#include "modules/rtp_rtcp/source/rtcp_packet/common_header.h"
#include "modules/rtp_rtcp/source/rtcp_packet/rtpfb.h"
#include "modules/rtp_rtcp/source/rtcp_packet/transport_feedback.h"
#include "modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "audio/codec_timing.h"
#include "foundation/clock.h"
#include "support/log_capture.h"
#include "video/video_engine.h"
#include "video_test_support.h"

namespace {

using kiv_video_test::completesElsewhere;
using kiv_video_test::LoopbackLink;
using kiv_video_test::PatternCapturer;
using kiv_video_test::RecordingEventObserver;
using kiv_video_test::SentPacket;
using kiv_video_test::waitUntil;

constexpr uint32_t kUidA = 1001;
constexpr uint32_t kUidB = 2002;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr auto kTimeout = std::chrono::seconds(60);

// What the raw-packet hook saw.
std::atomic<int> g_hookPackets{0};
std::atomic<int> g_hookWrongCodec{0};
std::atomic<int> g_hookRtcp{0};
std::atomic<int> g_hookExpectedCodec{0};
// The engine whose packets the hook sees, and how often the hook ran under one of its locks.
Kiv::VideoEngine* g_hookEngine = nullptr;
std::atomic<int> g_hookUnderLock{0};
void countingHook(unsigned uid, int type, unsigned char* bytes, int length) {
  if (Kiv::VideoEngine* engine = g_hookEngine; engine != nullptr && g_hookPackets.load() < 3) {
    if (!kiv_video_test::completesElsewhere([engine] { engine->isCameraZoomSupported(); })) g_hookUnderLock.fetch_add(1);
  }
  g_hookPackets.fetch_add(1);
  if (uid != kUidA || type != g_hookExpectedCodec.load()) g_hookWrongCodec.fetch_add(1);
  if (Kiv::isRtcpPacket(bytes, static_cast<size_t>(length))) g_hookRtcp.fetch_add(1);
}

struct Pair {
  LoopbackLink linkA;  // A's packets, delivered into B
  LoopbackLink linkB;  // B's packets, delivered into A
  RecordingEventObserver eventsA;
  RecordingEventObserver eventsB;
  std::unique_ptr<Kiv::VideoEngine> a;
  std::unique_ptr<Kiv::VideoEngine> b;
  std::atomic<int> rtcpFromBForA{0};
  std::atomic<int> retransmissions{0};
  // RTP timestamps of A's media packets against the wall clock when they were sent.
  std::atomic<int> mediaPackets{0};
  std::atomic<int> offOrigin{0};

  explicit Pair(Kiv::VIDEO_CODEC_TYPE codec) {
    a = std::make_unique<Kiv::VideoEngine>(&linkA, &eventsA);
    b = std::make_unique<Kiv::VideoEngine>(&linkB, &eventsB);
    linkA.setDeliver([this](const SentPacket& p, const uint8_t* message, int length) {
      if (p.retransmit) retransmissions.fetch_add(1);
      noteTimestamp(p);
      // The server relays A's packets to B as A's.
      b->pushRemoteVideoData(kUidA, message, length);
    });
    linkB.setDeliver([this](const SentPacket& p, const uint8_t* message, int length) {
      // B's receive stream reports about A's stream under A's uid.
      if (p.kind == Kiv::kVideoPacketRtcp && p.uid == kUidA) rtcpFromBForA.fetch_add(1);
      a->pushRemoteVideoData(kUidB, message, length);
    });
    a->setDefaultCodec(codec);
    a->setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{kWidth, kHeight, 15, 7, 0, 0, 0, 0});
    a->createCall();
    b->createCall();
    b->startVideoRecvStream(kUidA, kUidB, codec, 0);
    a->setPublishingAllowed(true);
    a->startVideoSendStream(kUidA);
  }

  ~Pair() {
    // Links first: nothing crosses between the engines while they go.
    linkA.stop();
    linkB.stop();
    b.reset();
    a.reset();
  }

  // Audio and video share one RTP origin: a media packet's timestamp is 90 x (capture ms - origin),
  // so against the send time it can only lag, by the capture-to-send delay.
  void noteTimestamp(const SentPacket& p) {
    if (p.kind != Kiv::kVideoPacketRtp || p.retransmit || p.bytes.size() < 12) return;
    if ((p.bytes[1] & 0x7F) != Kiv::kVideoPayloadType) return;  // media, not RTX padding
    const uint32_t rtp = (uint32_t{p.bytes[4]} << 24) | (uint32_t{p.bytes[5]} << 16) | (uint32_t{p.bytes[6]} << 8) |
                         uint32_t{p.bytes[7]};
    const uint32_t nowTicks = 90u * (static_cast<uint32_t>(Kiv::currentTimeMs()) - Kiv::video_rtp_start_timestamp.load());
    const int64_t lagMs = static_cast<int32_t>(nowTicks - rtp) / 90;
    mediaPackets.fetch_add(1);
    if (lagMs < -50 || lagMs > 10000) offOrigin.fetch_add(1);
  }

  Kiv::VideoReceiveStats receiveStats() {
    std::vector<Kiv::VideoReceiveStats> stats;
    b->getVideoReceiveStats(&stats);
    return stats.empty() ? Kiv::VideoReceiveStats{} : stats.front();
  }
};

class VideoLoop : public ::testing::TestWithParam<Kiv::VIDEO_CODEC_TYPE> {};

TEST_P(VideoLoop, PatternIsEncodedCarriedAndDecoded) {
  g_hookPackets = 0;
  g_hookWrongCodec = 0;
  g_hookRtcp = 0;
  g_hookExpectedCodec = static_cast<int>(GetParam());
  g_hookUnderLock = 0;
  Kiv::registerVideoPacketObserver(&countingHook);
  Pair pair(GetParam());
  g_hookEngine = pair.b.get();
  // The application may call the engine from each event: none is raised under an engine lock.
  std::atomic<int> eventsUnderLock{0};
  pair.eventsB.reenter = [&] {
    Kiv::VideoEngine* b = pair.b.get();
    if (!completesElsewhere([b] { b->isCameraZoomSupported(); })) eventsUnderLock.fetch_add(1);
  };
  {
    PatternCapturer capturer(pair.a.get(), kWidth, kHeight, 15);

    // Decoded at the size that was sent.
    ASSERT_TRUE(waitUntil([&] { return pair.receiveStats().framesDecoded >= 10; }, kTimeout))
        << "decoded " << pair.receiveStats().framesDecoded << " of " << capturer.framesPushed() << " pushed, "
        << pair.linkA.rtpCount() << " RTP packets sent";
    const Kiv::VideoReceiveStats recv = pair.receiveStats();
    EXPECT_EQ(kUidA, recv.uid);
    EXPECT_EQ(kUidA, recv.ssrc);
    EXPECT_EQ(kWidth, recv.width);
    EXPECT_EQ(kHeight, recv.height);

    // RTCP flows back from B's receive stream to A.
    EXPECT_TRUE(waitUntil([&] { return pair.rtcpFromBForA.load() > 0; }, kTimeout));
    // ...and A's sender reports reach B.
    EXPECT_GT(pair.linkA.rtcpCount(), 0);

    Kiv::VideoSendStats send;
    ASSERT_TRUE(pair.a->getVideoSendStats(&send));
    EXPECT_EQ(kWidth, send.inputWidth);
    EXPECT_EQ(kHeight, send.inputHeight);
    EXPECT_GT(send.framesEncoded, 0u);
    EXPECT_EQ(kUidA, send.ssrc) << "the media SSRC is below its RTX SSRC";
    EXPECT_EQ(kWidth, send.encodedWidth);
    EXPECT_GT(send.sendBandwidthBps, 0);
    EXPECT_GT(pair.mediaPackets.load(), 0);
    EXPECT_EQ(0, pair.offOrigin.load()) << "RTP timestamps count from the shared origin, without a random offset";
    EXPECT_EQ(Kiv::video_rtp_start_timestamp.load(), codec_timing_load(audio_rtp_start_timestamp));
    capturer.stop();
  }

  // Each first-frame event once, the remote ones from the first decoded picture with its size.
  EXPECT_EQ(1, pair.eventsA.count("published"));
  EXPECT_EQ(0, pair.eventsA.count("localFrame")) << "A has no local view";
  EXPECT_EQ(0, pair.eventsB.count("localFrame")) << "a remote picture is not a local one";
  EXPECT_EQ(0, pair.eventsA.count("remoteDecoded")) << "A receives only RTCP";
  EXPECT_EQ(1, pair.eventsB.count("remoteDecoded"));
  EXPECT_EQ(1, pair.eventsB.count("remoteFrame"));
  EXPECT_EQ(0, pair.eventsB.count("published")) << "B never published";
  const auto events = pair.eventsB.events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("remoteDecoded", events[0].name);
  EXPECT_EQ("remoteFrame", events[1].name);
  for (const auto& e : events) {
    EXPECT_EQ(kUidA, e.uid);
    EXPECT_EQ(kWidth, e.width);
    EXPECT_EQ(kHeight, e.height);
  }
  EXPECT_EQ(0, eventsUnderLock.load()) << "an event was raised under the engine's lock";

  // The hook saw A's RTP at B (never RTCP), with the receive stream's codec, outside the locks.
  EXPECT_GT(g_hookPackets.load(), 0);
  EXPECT_EQ(0, g_hookWrongCodec.load());
  EXPECT_EQ(0, g_hookRtcp.load());
  EXPECT_EQ(0, g_hookUnderLock.load()) << "the packet hook ran under the engine's lock";
  Kiv::registerVideoPacketObserver(nullptr);
  g_hookEngine = nullptr;

  // A restarted receive stream reports its own first picture.
  pair.b->stopVideoRecvStream(kUidA);
  pair.b->startVideoRecvStream(kUidA, kUidB, GetParam(), 0);
  PatternCapturer again(pair.a.get(), kWidth, kHeight, 15);
  EXPECT_TRUE(waitUntil([&] { return pair.eventsB.count("remoteFrame") == 2; }, kTimeout));
  again.stop();
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoLoop,
                         ::testing::Values(Kiv::VIDEO_CODEC_VP8, Kiv::VIDEO_CODEC_VP9, Kiv::VIDEO_CODEC_H264),
                         [](const ::testing::TestParamInfo<Kiv::VIDEO_CODEC_TYPE>& info) {
                           return Kiv::codecTypeToString(info.param);
                         });

// Whether an H.264 RTP packet carries (the start of) an IDR slice.
bool startsH264KeyFrame(const std::vector<uint8_t>& rtp) {
  if (rtp.size() < 14) return false;
  const size_t header = 12 + 4 * (rtp[0] & 0x0F) + ((rtp[0] & 0x10) ? 4 + 4 * ((rtp[12 + 4 * (rtp[0] & 0x0F) + 2] << 8) |
                                                                          rtp[12 + 4 * (rtp[0] & 0x0F) + 3]) : 0);
  if (rtp.size() <= header + 1) return false;
  const uint8_t type = rtp[header] & 0x1F;
  if (type == 5) return true;
  if (type == 28) return (rtp[header + 1] & 0x80) && (rtp[header + 1] & 0x1F) == 5;  // FU-A start
  if (type == 24) {  // STAP-A: walk the aggregated units
    for (size_t at = header + 1; at + 2 < rtp.size();) {
      const size_t size = (rtp[at] << 8) | rtp[at + 1];
      if (at + 2 < rtp.size() && (rtp[at + 2] & 0x1F) == 5) return true;
      at += 2 + size;
    }
  }
  return false;
}

// A packet rebuilt from repair packets comes a block after it was due. It must fill its frame, but its
// arrival says nothing of the network: reported to the sender as received that late, it reads as a
// queue building up and pulls the sender's bitrate down. A's media packets are held back now and then
// (retransmissions never arrive) and handed to B as rebuilt 20 packets later: B decodes on, and its
// congestion feedback never reports a held packet as received.
TEST(VideoLoopRebuiltPackets, FillTheirFramesAndStayOutOfTheCongestionFeedback) {
  Pair pair(Kiv::VIDEO_CODEC_VP8);
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> held;  // messages waiting to come back rebuilt
  std::set<uint16_t> heldSequence;          // their transport-wide sequence numbers
  std::set<uint16_t> reported;              // transport-wide sequence numbers B reported received
  int media = 0;
  int rebuilt = 0;
  webrtc::RtpHeaderExtensionMap extensions;
  extensions.Register<webrtc::TransportSequenceNumber>(Kiv::kTransportSequenceNumberExtensionId);

  pair.linkA.setDeliver([&](const SentPacket& p, const uint8_t* message, int length) {
    if (p.kind != Kiv::kVideoPacketRtp) return pair.b->pushRemoteVideoData(kUidA, message, length);
    if (p.retransmit) return;  // only the rebuild can fill a gap
    std::vector<std::vector<uint8_t>> release;
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const bool isMedia = p.bytes.size() > 12 && (p.bytes[1] & 0x7F) == Kiv::kVideoPayloadType;
      if (isMedia && ++media % 20 == 0) {
        release.swap(held);
      }
      webrtc::RtpPacketReceived parsed(&extensions);
      uint16_t transportSequence = 0;
      if (isMedia && media % 7 == 3 && parsed.Parse(p.bytes.data(), p.bytes.size()) &&
          parsed.GetExtension<webrtc::TransportSequenceNumber>(&transportSequence)) {
        hold = true;
        held.emplace_back(message, message + length);
        heldSequence.insert(transportSequence);
      }
      rebuilt += static_cast<int>(release.size());
    }
    if (!hold) pair.b->pushRemoteVideoData(kUidA, message, length);
    for (const auto& m : release) pair.b->pushRebuiltVideoData(kUidA, m.data(), static_cast<int>(m.size()));
  });
  pair.linkB.setDeliver([&](const SentPacket& p, const uint8_t* message, int length) {
    if (p.kind == Kiv::kVideoPacketRtcp) {
      const uint8_t* rtcp = p.bytes.data();
      const uint8_t* end = rtcp + p.bytes.size();
      webrtc::rtcp::CommonHeader header;
      while (rtcp < end && header.Parse(rtcp, static_cast<size_t>(end - rtcp))) {
        webrtc::rtcp::TransportFeedback feedback;
        if (header.type() == webrtc::rtcp::Rtpfb::kPacketType &&
            header.fmt() == webrtc::rtcp::TransportFeedback::kFeedbackMessageType && feedback.Parse(header)) {
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& received : feedback.GetReceivedPackets()) reported.insert(received.sequence_number());
        }
        rtcp = header.NextPacket();
      }
    }
    pair.a->pushRemoteVideoData(kUidB, message, length);
  });

  {
    PatternCapturer capturer(pair.a.get(), kWidth, kHeight, 15);
    ASSERT_TRUE(waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return rebuilt >= 20 && pair.receiveStats().framesDecoded >= 30;
        },
        kTimeout))
        << "decoded " << pair.receiveStats().framesDecoded << ", rebuilt " << rebuilt;
    // The feedback that covers the last rebuilt packets.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    capturer.stop();
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(reported.empty()) << "B sends transport-wide feedback";
  int reportedHeld = 0;
  for (uint16_t sequence : heldSequence) reportedHeld += reported.count(sequence) ? 1 : 0;
  EXPECT_EQ(reportedHeld, 0) << "of " << heldSequence.size() << " packets that came back rebuilt";
}

TEST(VideoLoopKeyFrames, TheServersKeyIntervalReachesTheH264Encoder) {
  std::mutex mutex;
  std::set<uint32_t> frames, keyFrames;
  LoopbackLink link;
  link.setDeliver([&](const SentPacket& p, const uint8_t*, int) {
    if (p.kind != Kiv::kVideoPacketRtp || p.retransmit || p.bytes.size() < 12) return;
    if ((p.bytes[1] & 0x7F) != Kiv::kVideoPayloadType) return;
    const uint32_t ts = (uint32_t{p.bytes[4]} << 24) | (uint32_t{p.bytes[5]} << 16) | (uint32_t{p.bytes[6]} << 8) |
                        p.bytes[7];
    std::lock_guard<std::mutex> lock(mutex);
    frames.insert(ts);
    if (startsH264KeyFrame(p.bytes)) keyFrames.insert(ts);
  });
  Kiv::VideoEngine engine(&link, nullptr);
  engine.setDefaultCodec(Kiv::VIDEO_CODEC_H264);
  engine.setKeyFrameInterval(5);
  engine.setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{kWidth, kHeight, 15, 7, 0, 0, 0, 0});
  engine.createCall();
  engine.startVideoSendStream(kUidA);
  {
    PatternCapturer capturer(&engine, kWidth, kHeight, 15);
    EXPECT_TRUE(waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return frames.size() >= 30;
        },
        kTimeout));
  }
  engine.stopVideoSendStream();
  link.stop();
  std::lock_guard<std::mutex> lock(mutex);
  // One key frame every 5 frames (WebRTC's own H.264 default is one in 3000).
  EXPECT_GE(keyFrames.size() * 5 + 5, frames.size()) << keyFrames.size() << " key frames in " << frames.size();
  engine.destroyCall();
}

TEST(VideoLoopPackets, DropsWhatNoStartedStreamWants) {
  LoopbackLink link;
  RecordingEventObserver events;
  Kiv::VideoEngine engine(&link, &events);
  engine.createCall();
  engine.startVideoRecvStream(kUidA, kUidB, Kiv::VIDEO_CODEC_VP8, 0);

  std::vector<uint8_t> rtp(20 + 12, 0);
  rtp[20] = 0x80;
  rtp[21] = 96;
  for (int i = 0; i < 4; ++i) rtp[28 + i] = static_cast<uint8_t>(kUidA >> (24 - 8 * i));  // the user's SSRC
  std::vector<uint8_t> rr(20 + 8, 0);
  rr[20] = 0x81;
  rr[21] = 201;
  rr[23] = 1;

  engine.pushRemoteVideoData(kUidA, rtp.data(), 19);                 // shorter than the header
  engine.pushRemoteVideoData(kUidA, rtp.data(), 20 + 11);            // shorter than an RTP header
  engine.pushRemoteVideoData(kUidB, rtp.data(), 32);                 // no stream for this user
  engine.pushRemoteVideoData(kUidA, rr.data(), static_cast<int>(rr.size()));  // RTCP: no events
  engine.pushRemoteVideoData(kUidA, nullptr, 40);
  // A packet that decodes to nothing is no first picture.
  engine.pushRemoteVideoData(kUidA, rtp.data(), static_cast<int>(rtp.size()));
  engine.pushRemoteVideoData(kUidA, rtp.data(), static_cast<int>(rtp.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(events.events().empty());
  engine.destroyCall();
  link.stop();
}

TEST(VideoLoopPackets, PublishedEventWaitsForPermission) {
  LoopbackLink link;
  RecordingEventObserver events;
  Kiv::VideoEngine engine(&link, &events);
  webrtc::PacketOptions options;
  const uint8_t rtp[12] = {0x80, 96};
  const uint8_t sr[8] = {0x80, 200, 0, 1};
  engine.SendRtp(rtp, sizeof(rtp), options);
  EXPECT_EQ(0, events.count("published")) << "publishing not allowed yet";
  engine.setPublishingAllowed(true);
  engine.SendRtcp(sr, sizeof(sr));
  EXPECT_EQ(0, events.count("published")) << "RTCP does not count";
  engine.SendRtp(rtp, sizeof(rtp), options);
  engine.SendRtp(rtp, sizeof(rtp), options);
  EXPECT_EQ(1, events.count("published"));
  engine.resetFirstFrameFlags();
  engine.SendRtp(rtp, sizeof(rtp), options);
  EXPECT_EQ(2, events.count("published")) << "a new room reports again";
  EXPECT_TRUE(waitUntil([&] { return link.rtpCount() == 4 && link.rtcpCount() == 1; }, kTimeout));
  link.stop();
}

}  // namespace

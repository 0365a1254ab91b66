// What a room member can send to a receiving video engine: packets that once reached WebRTC's
// debug checks (an unmapped payload type, key frames with random RTP timestamps, mutated RTX),
// packets under another user's SSRC,
// and a seeded mutation loop over a real call's RTP and RTCP in both directions. The engine must
// survive all of it and decode again once clean packets return.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "video/video_engine.h"
#include "video_test_support.h"

namespace {

using kiv_video_test::LoopbackLink;
using kiv_video_test::PatternCapturer;
using kiv_video_test::RecordingEventObserver;
using kiv_video_test::SentPacket;
using kiv_video_test::waitUntil;

constexpr uint32_t kUidA = 3003;
constexpr uint32_t kUidB = 4004;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr auto kTimeout = std::chrono::seconds(60);

std::vector<uint8_t> withHeaderRoom(const std::vector<uint8_t>& rtp) {
  std::vector<uint8_t> message(Kiv::kVideoProtocolHeaderLength + rtp.size(), 0);
  std::copy(rtp.begin(), rtp.end(), message.begin() + Kiv::kVideoProtocolHeaderLength);
  return message;
}

void putRtpHeader(std::vector<uint8_t>& p, uint8_t payloadType, bool marker, uint16_t seq, uint32_t ts,
                  uint32_t ssrc) {
  p.resize(std::max<size_t>(p.size(), 12));
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
}

// One engine sends the test pattern to the other; `mutate` (on the link threads) may change, drop
// (return false) or keep each packet in either direction.
struct MutatedPair {
  using Mutator = std::function<bool(std::vector<uint8_t>& bytes, bool fromSender)>;

  LoopbackLink linkA;  // A's packets into B
  LoopbackLink linkB;  // B's packets into A
  RecordingEventObserver eventsA;
  RecordingEventObserver eventsB;
  std::unique_ptr<Kiv::VideoEngine> a;
  std::unique_ptr<Kiv::VideoEngine> b;
  std::mutex mutex;
  Mutator mutate;
  std::vector<std::vector<uint8_t>> seen;  // A's clean RTP, kept for replays

  explicit MutatedPair(Kiv::VIDEO_CODEC_TYPE codec) {
    a = std::make_unique<Kiv::VideoEngine>(&linkA, &eventsA);
    b = std::make_unique<Kiv::VideoEngine>(&linkB, &eventsB);
    linkA.setDeliver([this](const SentPacket& p, const uint8_t*, int) { carry(p, true); });
    linkB.setDeliver([this](const SentPacket& p, const uint8_t*, int) { carry(p, false); });
    a->setDefaultCodec(codec);
    a->setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{kWidth, kHeight, 15, 7, 0, 0, 0, 0});
    a->createCall();
    b->createCall();
    b->startVideoRecvStream(kUidA, kUidB, codec, 0);
    a->setPublishingAllowed(true);
    a->startVideoSendStream(kUidA);
  }

  ~MutatedPair() {
    linkA.stop();
    linkB.stop();
    b.reset();
    a.reset();
  }

  void setMutator(Mutator m) {
    std::lock_guard<std::mutex> lock(mutex);
    mutate = std::move(m);
  }

  void carry(const SentPacket& p, bool fromSender) {
    std::vector<uint8_t> bytes = p.bytes;
    Mutator m;
    {
      std::lock_guard<std::mutex> lock(mutex);
      m = mutate;
      if (fromSender && p.kind == Kiv::kVideoPacketRtp && seen.size() < 400) seen.push_back(bytes);
    }
    if (m && !m(bytes, fromSender)) return;
    std::vector<uint8_t> message = withHeaderRoom(bytes);
    // The server relays A's packets to B as A's, and B's feedback to A as B's.
    (fromSender ? b : a)->pushRemoteVideoData(fromSender ? kUidA : kUidB, message.data(),
                                              static_cast<int>(message.size()));
  }

  uint32_t framesDecoded() {
    std::vector<Kiv::VideoReceiveStats> stats;
    b->getVideoReceiveStats(&stats);
    return stats.empty() ? 0 : stats.front().framesDecoded;
  }

  std::vector<std::vector<uint8_t>> seenPackets() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

// The mutations a hostile or broken peer produces.
class PacketMutator {
 public:
  explicit PacketMutator(uint32_t seed) : rng_(seed) {}

  // Returns false to drop the packet.
  bool operator()(std::vector<uint8_t>& p, bool fromSender) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int what = pick(0, 13);
    if (p.empty()) return true;
    switch (what) {
      case 0:  // untouched
        return true;
      case 1:  // lost
        return false;
      case 2: {  // bit flips
        const int flips = pick(1, 8);
        for (int i = 0; i < flips; ++i) p[pick(0, static_cast<int>(p.size()) - 1)] ^= 1u << pick(0, 7);
        return true;
      }
      case 3:  // truncation
        p.resize(pick(0, static_cast<int>(p.size())));
        return true;
      case 4:  // CSRC count 15, whether the CSRCs are there or not
        p[0] = static_cast<uint8_t>((p[0] & 0xF0) | 0x0F);
        return true;
      case 5: {  // a bogus header extension
        if (p.size() < 12) return true;
        p[0] |= 0x10;
        std::vector<uint8_t> ext = {0xBE, 0xDE, static_cast<uint8_t>(pick(0, 255)), static_cast<uint8_t>(pick(0, 255))};
        const int words = pick(0, 6);
        for (int i = 0; i < words * 4; ++i) ext.push_back(static_cast<uint8_t>(pick(0, 255)));
        const size_t at = std::min(p.size(), size_t{12} + 4 * (p[0] & 0x0F));
        p.insert(p.begin() + at, ext.begin(), ext.end());
        return true;
      }
      case 6:  // padding bit with a padding length of 0xFF
        p[0] |= 0x20;
        p.back() = 0xFF;
        return true;
      case 7:  // payload type swapped (media, RTX, unmapped)
        if (p.size() >= 2 && fromSender) {
          static const uint8_t kTypes[] = {0, 96, 97, 100, 120, 121, 127};
          p[1] = static_cast<uint8_t>((p[1] & 0x80) | kTypes[pick(0, 6)]);
        }
        return true;
      case 8:  // sequence number jump
        if (p.size() >= 4) {
          const uint16_t seq = static_cast<uint16_t>(((p[2] << 8) | p[3]) + pick(-30000, 30000));
          p[2] = static_cast<uint8_t>(seq >> 8);
          p[3] = static_cast<uint8_t>(seq);
        }
        return true;
      case 9:  // timestamp jump, backwards or forwards, up to the whole 32-bit range
        if (p.size() >= 8) {
          const uint32_t ts = static_cast<uint32_t>(rng_());
          for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        }
        return true;
      case 10: {  // RTCP garbage: a valid-looking common header over random bytes
        const int len = pick(4, 80) & ~3;
        p.assign(len, 0);
        for (auto& b : p) b = static_cast<uint8_t>(pick(0, 255));
        p[0] = static_cast<uint8_t>(0x80 | pick(0, 31));
        p[1] = static_cast<uint8_t>(pick(192, 223));
        p[2] = 0;
        p[3] = static_cast<uint8_t>(pick(0, 40));
        return true;
      }
      case 11:  // RTX: the packet re-sent under the RTX stream, with a random original sequence
        if (p.size() >= 12 && fromSender && (p[1] & 0x7F) == Kiv::kVideoPayloadType) {
          const uint32_t rtx = Kiv::rtxSsrcFor(kUidA);
          for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(rtx >> (24 - 8 * i));
          p[1] = static_cast<uint8_t>((p[1] & 0x80) | Kiv::kVideoRtxPayloadType);
          const size_t at = std::min(p.size(), size_t{12} + 4 * (p[0] & 0x0F));
          const uint8_t osn[2] = {static_cast<uint8_t>(pick(0, 255)), static_cast<uint8_t>(pick(0, 255))};
          p.insert(p.begin() + at, osn, osn + 2);
        }
        return true;
      case 12: {  // random bytes of random length
        p.resize(pick(0, 1400));
        for (auto& b : p) b = static_cast<uint8_t>(pick(0, 255));
        return true;
      }
      default:  // version bits off
        p[0] &= 0x3F;
        return true;
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mutex mutex_;
  std::mt19937 rng_;
};

class HostileRtp : public ::testing::TestWithParam<Kiv::VIDEO_CODEC_TYPE> {};

// Each packet that aborted the receiver when WebRTC's debug checks were live, and a mutation loop
// after which clean packets decode again.
TEST_P(HostileRtp, ReceiverSurvivesAndRecovers) {
  MutatedPair pair(GetParam());
  PatternCapturer capturer(pair.a.get(), kWidth, kHeight, 15);
  ASSERT_TRUE(waitUntil([&] { return pair.framesDecoded() >= 5; }, kTimeout)) << "no clean decode to start from";
  std::mt19937 rng(20240521u + static_cast<uint32_t>(GetParam()));

  // A 12-byte RTP packet for the started stream with payload types no stream maps.
  const uint64_t dropsBefore = pair.b->unmappedPayloadTypeDrops();
  for (uint8_t pt : {uint8_t{97}, uint8_t{0}, uint8_t{127}}) {
    std::vector<uint8_t> rtp;
    putRtpHeader(rtp, pt, true, 1, 1234, kUidA);
    std::vector<uint8_t> message = withHeaderRoom(rtp);
    pair.b->pushRemoteVideoData(kUidA, message.data(), static_cast<int>(message.size()));
  }
  EXPECT_EQ(dropsBefore + 3, pair.b->unmappedPayloadTypeDrops());

  // Another user's packets carrying this user's SSRC (or any other) never reach this user's
  // stream: the call routes by SSRC, so they would be decoded as this user's video.
  constexpr uint32_t kUidC = 5005;
  pair.b->startVideoRecvStream(kUidC, kUidB, GetParam(), 0);
  const uint64_t foreignBefore = pair.b->foreignSsrcDrops();
  for (uint32_t ssrc : {kUidA, Kiv::rtxSsrcFor(kUidA), 0u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> rtp;
    putRtpHeader(rtp, Kiv::kVideoPayloadType, true, 7, 1234, ssrc);
    rtp.resize(40, 0x11);
    std::vector<uint8_t> message = withHeaderRoom(rtp);
    pair.b->pushRemoteVideoData(kUidC, message.data(), static_cast<int>(message.size()));
  }
  EXPECT_EQ(foreignBefore + 4, pair.b->foreignSsrcDrops());

  // Recorded media re-sent through the RTX stream with mutated original sequence numbers and
  // bodies.
  for (std::vector<uint8_t> rtp : pair.seenPackets()) {
    if (rtp.size() < 12 || (rtp[1] & 0x7F) != Kiv::kVideoPayloadType) continue;
    const uint32_t rtx = Kiv::rtxSsrcFor(kUidA);
    for (int i = 0; i < 4; ++i) rtp[8 + i] = static_cast<uint8_t>(rtx >> (24 - 8 * i));
    rtp[1] = static_cast<uint8_t>((rtp[1] & 0x80) | Kiv::kVideoRtxPayloadType);
    const size_t at = std::min(rtp.size(), size_t{12} + 4 * (rtp[0] & 0x0F));
    const uint8_t osn[2] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    rtp.insert(rtp.begin() + at, osn, osn + 2);
    if (rtp.size() > at + 2 && rng() % 2) rtp[at + 2 + rng() % (rtp.size() - at - 2)] ^= 0x5A;
    std::vector<uint8_t> message = withHeaderRoom(rtp);
    pair.b->pushRemoteVideoData(kUidA, message.data(), static_cast<int>(message.size()));
  }

  // The seeded mutation loop over the live call, both directions.
  auto mutator = std::make_shared<PacketMutator>(7u + static_cast<uint32_t>(GetParam()));
  pair.setMutator([mutator](std::vector<uint8_t>& bytes, bool fromSender) { return (*mutator)(bytes, fromSender); });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  pair.setMutator(nullptr);

  // Clean again: the receiver asks for a key frame and decodes on.
  const uint32_t decoded = pair.framesDecoded();
  EXPECT_TRUE(waitUntil([&] { return pair.framesDecoded() >= decoded + 10; }, kTimeout))
      << "decoded " << pair.framesDecoded() << " (was " << decoded << ") after the mutations stopped";

  // Last, as they may leave the stream frozen (see below): single-packet key frames (VP8's
  // layout; garbage to the other decoders) with random sequence numbers and timestamps.
  for (int i = 0; i < 60; ++i) {
    std::vector<uint8_t> rtp;
    putRtpHeader(rtp, Kiv::kVideoPayloadType, true, static_cast<uint16_t>(rng()), static_cast<uint32_t>(rng()),
                 kUidA);
    // VP8 descriptor (start of partition 0), frame tag (key frame, shown), start code, 32 x 32.
    const uint8_t vp8[] = {0x10, 0x50, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x20, 0x00, 0x20, 0x00};
    rtp.insert(rtp.end(), vp8, vp8 + sizeof(vp8));
    for (int k = 0; k < 64; ++k) rtp.push_back(static_cast<uint8_t>(rng()));
    std::vector<uint8_t> message = withHeaderRoom(rtp);
    pair.b->pushRemoteVideoData(kUidA, message.data(), static_cast<int>(message.size()));
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));  // through the decoders
  // Survived; the engine still answers. Decoding may stay stalled: frames far "ahead" by sequence
  // number make WebRTC's frame buffer take the sender's real frames for old ones.
  std::vector<Kiv::VideoReceiveStats> stats;
  pair.b->getVideoReceiveStats(&stats);
  ASSERT_EQ(2u, stats.size());
  for (const Kiv::VideoReceiveStats& s : stats) {
    if (s.uid == kUidC) EXPECT_EQ(0u, s.framesDecoded) << "nothing of A's may be decoded as C's";
  }
  capturer.stop();
}

INSTANTIATE_TEST_SUITE_P(Codecs, HostileRtp,
                         ::testing::Values(Kiv::VIDEO_CODEC_VP8, Kiv::VIDEO_CODEC_VP9, Kiv::VIDEO_CODEC_H264),
                         [](const ::testing::TestParamInfo<Kiv::VIDEO_CODEC_TYPE>& info) {
                           return Kiv::codecTypeToString(info.param);
                         });

}  // namespace

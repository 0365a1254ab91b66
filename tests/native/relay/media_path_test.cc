// The media paths of the connection handler without a server: which channels get each kind of
// packet, how RTMP-carried packets are adapted and refused, the delay measurement over RTMP, the
// stream-switch request and answer, and how quickly the puller stops.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/conn_handler.h"
#include "connection/loopback_peer.h"
#include "connection/protocol_header.h"
#include "connection/rtmp_puller.h"
#include "connection/test_support.h"
#include "foundation/clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kivtest::waitFor;

// Signed, so that a test can subtract a delay from it to backdate a heartbeat or a window start.
// It reads the monotonic clock, so a change of the wall clock does not disturb those differences.
int64_t nowMs() { return static_cast<int64_t>(Kiv::monotonicTimeMs()); }

// Stands in for the handler behind each channel's packet builder: records what would go out and
// what would be delivered.
class RecordingListener : public Kiv::PacketListener {
 public:
  struct Sent {
    uint32_t roomId;
    Bytes bytes;
  };
  struct Delivered {
    std::string slot;
    Bytes bytes;
  };

  void onAudio(uint32_t, uint32_t, const uint8_t* p, int n) override { deliver("audio", p, n); }
  void onVideo(uint32_t, uint32_t, const uint8_t* p, int n) override { deliver("video", p, n); }
  void onVideoFec(uint32_t, uint32_t, const uint8_t* p, int n) override { deliver("videofec", p, n); }
  void onAudioFec(uint32_t, uint32_t, const uint8_t* p, int n) override { deliver("audiofec", p, n); }
  void onControlResponse(uint8_t, uint16_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*, int,
                         int) override {}
  void onControlRequest(uint8_t, uint16_t, uint32_t, uint32_t, const uint8_t*, int, int) override {}
  // Copies the bytes under the lock, so the record stays as sent whatever happens to the caller's
  // buffer later. Returning the full length reports the packet as sent whole.
  int32_t sendUdpPacket(uint32_t roomId, const uint8_t* bytes, int length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    udp_.push_back({roomId, Bytes(bytes, bytes + length)});
    return length;
  }
  // Records the frame like a datagram but in its own list. The completion argument is not invoked,
  // so a test that depends on it needs a change here.
  int32_t sendTcpPacket(uint32_t roomId, uint8_t* frame, int length, Kiv::WriteCompletion) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tcp_.push_back({roomId, Bytes(frame, frame + length)});
    return length;
  }

  // Returns a snapshot rather than a reference, so callers can walk it without holding the lock
  // while other threads go on recording.
  std::vector<Sent> udp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return udp_;
  }
  std::vector<Sent> tcp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tcp_;
  }
  std::vector<Delivered> delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  // The JSON bodies of the stream-switch requests sent over TCP.
  std::vector<std::string> switchRequests() const {
    // The lock is taken inside tcp(); holding it here as well would deadlock, because the mutex is
    // not recursive.
    std::vector<std::string> out;
    for (const Sent& s : tcp()) {
      // The size check comes first because byte 5 is read next. The top bit of that byte is masked
      // off before the type is compared. A frame of exactly the minimum size counts as a request
      // with an empty body.
      if (s.bytes.size() >= Kiv::kTcpMinMessageSize && (s.bytes[5] & 0x7F) == Kiv::PT_STREAM_SWITCH) {
        out.emplace_back(s.bytes.begin() + Kiv::kTcpMinMessageSize, s.bytes.end());
      }
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    udp_.clear();
    tcp_.clear();
    delivered_.clear();
  }

 private:
  // The slot name is the only trace of which callback ran, so the tests compare it to prove that a
  // packet took the right route.
  void deliver(const char* slot, const uint8_t* p, int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.push_back({slot, Bytes(p, p + n)});
  }
  mutable std::mutex mutex_;
  std::vector<Sent> udp_;
  std::vector<Sent> tcp_;
  std::vector<Delivered> delivered_;
};

// A handler with hand-made channels behind a recording listener.
struct Bench {
  // The handler sends nothing until it is started, as the "not started" case shows, so every bench
  // starts it up front.
  Bench() { handler.setStarted(true); }
  ~Bench() { handler.setStarted(false); }

  // Builds a channel that is already joined, with no server exchange. The user id is derived from
  // the room, so room 2 sends as user 5002 and a test can work out the expected ids from the room
  // alone. The returned pointer shares the channel with the handler, so a test can change its
  // state afterwards.
  Kiv::ChannelPtr addChannel(const char* room, int kind, uint32_t roomId) {
    auto c = std::make_shared<Kiv::ChannelConnInfo>(kind, room);
    c->mRoomId = roomId;
    c->mPacketCmd.setRoomId(roomId);
    c->mPacketCmd.setUserId(5000 + roomId);
    c->mPacketCmd.setListener(&listener);
    c->mStatus = Kiv::kStatusJoined;
    if (kind == Kiv::kMasterChannel) {
      handler.setMasterChannel(c);
    } else {
      handler.addChannel(c);
    }
    return c;
  }
  // Keeps the order of sending and any duplicates, so comparing with a list of rooms also catches
  // a packet sent twice or in another order.
  std::vector<uint32_t> udpRooms() const {
    std::vector<uint32_t> rooms;
    for (const auto& s : listener.udp()) rooms.push_back(s.roomId);
    return rooms;
  }

  // Declared before the handler, so it is destroyed after it: the channels hold a plain pointer to
  // this listener.
  RecordingListener listener;
  Kiv::ConnHandler handler;
};

// The first field is stored low byte first, so byte 0 is 0x50 and byte 1 is 0x61, which is 97. The
// timestamp grows by 960 per packet: sequence 3 gives 2880. Header bytes that are not written stay
// zero, and the payload runs 1, 8, 15 and so on, so shifted or lost bytes show up.
Bytes audioPacket(uint16_t sequence, size_t payload) {
  Bytes p(Kiv::kAudioHeaderSize + payload);
  Kiv::writeLe16(p.data(), 0x6150);
  Kiv::writeLe16(p.data() + 2, sequence);
  Kiv::writeLe32(p.data() + 4, 960u * sequence);
  for (size_t i = 0; i < payload; ++i) p[Kiv::kAudioHeaderSize + i] = static_cast<uint8_t>(i * 7 + 1);
  return p;
}

// Leaves the header zeroed for the handler to fill in. Payload bytes count up from 0x80, so a
// header written too far would be noticed against them.
Bytes roomForHeader(size_t payload) {
  Bytes p(Kiv::kProtocolHeaderSize + payload);
  for (size_t i = 0; i < payload; ++i) p[Kiv::kProtocolHeaderSize + i] = static_cast<uint8_t>(0x80 + i);
  return p;
}

// ---- which channels get which packet -------------------------------------------------------------

enum class Send { kAudio, kAudioFec, kVideoRtp, kVideoRtcp, kVideoFec };

struct EligibilityCase {
  const char* name;
  Send send;
  // Applied to the relay "a" (sorts first), the master "b" and the relay "c".
  std::function<void(Kiv::ConnHandler&, Kiv::ChannelConnInfo& a, Kiv::ChannelConnInfo& b)> setup;
  // An empty list means that no channel may get the packet.
  std::vector<uint32_t> rooms;  // rooms that get the packet, in order
};

// Relay "a" is the one made ineligible in most single-channel cases because it is visited first: a
// loop that stopped at the first unusable channel, instead of skipping it, would miss rooms 2 and
// 3. Role, status and server mute act on one channel, while the local mutes, the wanted role and
// the video switch sit on the handler and act on all channels at once.
TEST(MediaSend, EachEligibleChannelGetsThePacketAndIneligibleOnesAreSkipped) {
  auto none = [](Kiv::ConnHandler&, Kiv::ChannelConnInfo&, Kiv::ChannelConnInfo&) {};
  auto videoOn = [](Kiv::ConnHandler& h, Kiv::ChannelConnInfo&, Kiv::ChannelConnInfo&) { h.mVideoEnabled = 1; };
  const std::vector<EligibilityCase> cases = {
      {"all joined", Send::kAudio, none, {1, 2, 3}},
      {"a relay still connecting sorts first", Send::kAudio,
       [](auto&, auto& a, auto&) { a.mStatus = Kiv::kStatusConnectingServer; }, {2, 3}},
      {"a relay that was rejected", Send::kAudio, [](auto&, auto& a, auto&) { a.mStatus = Kiv::kStatusRejected; },
       {2, 3}},
      {"audience on the relay", Send::kAudio, [](auto&, auto& a, auto&) { a.mRole = 1; }, {2, 3}},
      {"muted by the server on the relay", Send::kAudio, [](auto&, auto& a, auto&) { a.mAckedAudioMute = 1; },
       {2, 3}},
      {"muted by the server on the master", Send::kAudio, [](auto&, auto&, auto& b) { b.mAckedAudioMute = 1; },
       {1, 3}},
      {"muted locally", Send::kAudio, [](auto& h, auto&, auto&) { h.mLocalAudioMute = 1; }, {}},
      {"audio repair like audio", Send::kAudioFec, [](auto&, auto& a, auto&) { a.mRole = 1; }, {2, 3}},
      {"audio repair muted locally", Send::kAudioFec, [](auto& h, auto&, auto&) { h.mLocalAudioMute = 1; }, {}},
      {"video off", Send::kVideoRtp, none, {}},
      {"video rtp", Send::kVideoRtp, videoOn, {1, 2, 3}},
      {"video rtp skips a connecting relay", Send::kVideoRtp,
       [](auto& h, auto& a, auto&) {
         // Video has to be on here; otherwise the packet would reach no room at all and the
         // skipped relay would prove nothing.
         h.mVideoEnabled = 1;
         a.mStatus = Kiv::kStatusHandshaking;
       },
       {2, 3}},
      {"video rtp while audience", Send::kVideoRtp,
       [](auto& h, auto&, auto&) {
         // With video on, the wanted role is the only thing left that can stop the packet.
         h.mVideoEnabled = 1;
         h.mWantedRole = 1;
       },
       {}},
      {"video rtp while video-muted", Send::kVideoRtp,
       [](auto& h, auto&, auto&) {
         h.mVideoEnabled = 1;
         h.mLocalVideoMute = 1;
       },
       {}},
      {"video rtcp while audience", Send::kVideoRtcp,
       [](auto& h, auto&, auto&) {
         // RTCP still goes out for an audience member or while video is muted, unlike RTP; only
         // switching video off stops it.
         h.mVideoEnabled = 1;
         h.mWantedRole = 1;
       },
       {1, 2, 3}},
      {"video rtcp while video-muted", Send::kVideoRtcp,
       [](auto& h, auto&, auto&) {
         h.mVideoEnabled = 1;
         h.mLocalVideoMute = 1;
       },
       {1, 2, 3}},
      {"video rtcp with video off", Send::kVideoRtcp, none, {}},
      {"video repair", Send::kVideoFec, videoOn, {1, 2, 3}},
      {"video repair while audience", Send::kVideoFec,
       [](auto& h, auto&, auto&) {
         h.mVideoEnabled = 1;
         h.mWantedRole = 1;
       },
       {}},
      {"not started", Send::kAudio, [](auto& h, auto&, auto&) { h.setStarted(false); }, {}},
  };
  for (const EligibilityCase& t : cases) {
    SCOPED_TRACE(t.name);
    Bench bench;
    Kiv::ChannelPtr a = bench.addChannel("a", Kiv::kRelayChannel, 1);
    Kiv::ChannelPtr b = bench.addChannel("b", Kiv::kMasterChannel, 2);
    bench.addChannel("c", Kiv::kRelayChannel, 3);
    // Runs after the channels are added, because addChannel marks them joined and would overwrite
    // a status set earlier.
    t.setup(bench.handler, *a, *b);
    Bytes audio = audioPacket(3, 40);
    Bytes media = roomForHeader(60);
    switch (t.send) {
      case Send::kAudio: bench.handler.sendAudioPacket(audio.data(), static_cast<int>(audio.size())); break;
      case Send::kAudioFec: bench.handler.sendAudioFecPacket(media.data(), static_cast<int>(media.size())); break;
      // The last argument tells RTP (1) from RTCP (2), and the two follow different rules for role
      // and mute.
      case Send::kVideoRtp: bench.handler.sendVideoPacket(0, media.data(), static_cast<int>(media.size()), 1); break;
      case Send::kVideoRtcp:
        bench.handler.sendVideoPacket(42, media.data(), static_cast<int>(media.size()), 2);
        break;
      case Send::kVideoFec: bench.handler.sendVideoFecPacket(media.data(), static_cast<int>(media.size())); break;
    }
    EXPECT_EQ(bench.udpRooms(), t.rooms);
    // The counter goes up once per audio packet, not once per channel: three rooms still give 1.
    // Repair and video packets leave it at 0.
    EXPECT_EQ(bench.handler.mAudioSent.load(), t.send == Send::kAudio && !t.rooms.empty() ? 1 : 0);
    // Each channel's copy carries that channel's ids.
    for (const auto& s : bench.listener.udp()) {
      ASSERT_GE(s.bytes.size(), Kiv::kAudioHeaderSize);
      // For room 2 this expects 5002 at offset 8 and 2 at offset 12. Ids stamped once and reused
      // for all channels would fail here.
      EXPECT_EQ(Kiv::readLe32(s.bytes.data() + 8), 5000 + s.roomId);
      EXPECT_EQ(Kiv::readLe32(s.bytes.data() + 12), s.roomId);
    }
  }
}

// One channel gets three packets in a fixed order, so entries 0, 1 and 2 of the record are the
// audio, RTCP and video repair packets.
TEST(MediaSend, PacketsCarryTheirTypesAndTheRestUnchanged) {
  Bench bench;
  bench.addChannel("m", Kiv::kMasterChannel, 9);
  bench.handler.mVideoEnabled = 1;
  Bytes audio = audioPacket(11, 30);
  bench.handler.sendAudioPacket(audio.data(), static_cast<int>(audio.size()));
  Bytes rtcp = roomForHeader(28);
  bench.handler.sendVideoPacket(77, rtcp.data(), static_cast<int>(rtcp.size()), 2);
  Bytes fec = roomForHeader(50);
  Kiv::writeLe16(fec.data() + 2, 321);  // the repair coder's own fields stay
  Kiv::writeLe32(fec.data() + 16, 0xABCD);
  // Saved before the call, so that a header written in place cannot change the expected bytes too.
  const Bytes fecBefore = fec;
  bench.handler.sendVideoFecPacket(fec.data(), static_cast<int>(fec.size()));

  const auto sent = bench.listener.udp();
  ASSERT_EQ(sent.size(), 3u);
  // Audio: the flags byte loses 0x10, the type is 97, the ids replace the sink id and the second
  // timestamp, the first datagram of a session ends with the packet's length.
  Bytes wanted = audio;
  // The builder starts the packet with 0x50; without 0x10 that is 0x40.
  wanted[0] = 0x40;
  wanted[1] = Kiv::PT_AUDIO;
  Kiv::writeLe32(wanted.data() + 8, 5009);
  Kiv::writeLe32(wanted.data() + 12, 9);
  // The length goes low byte first. The high byte is a plain 0, so the audio packet built above
  // must stay under 256 bytes.
  wanted.push_back(static_cast<uint8_t>(audio.size()));
  wanted.push_back(0);
  EXPECT_EQ(sent[0].bytes, wanted);
  EXPECT_EQ(sent[1].bytes[1], Kiv::PT_VIDEO);
  // The first argument of sendVideoPacket ends up in the four bytes at offset 16, which is why the
  // comparison with the input starts only at 20.
  EXPECT_EQ(Kiv::readLe32(sent[1].bytes.data() + 16), 77u);
  EXPECT_EQ(Bytes(sent[1].bytes.begin() + 20, sent[1].bytes.end()), Bytes(rtcp.begin() + 20, rtcp.end()));
  Bytes wantedFec = fecBefore;
  // Just the flags, the type and the two ids may differ. Sequence 321, the value at 16 and the
  // overall length must come through as they were, with no length added at the end.
  wantedFec[0] = 0x40;
  wantedFec[1] = Kiv::PT_VIDEO_FEC;
  Kiv::writeLe32(wantedFec.data() + 8, 5009);
  Kiv::writeLe32(wantedFec.data() + 12, 9);
  EXPECT_EQ(sent[2].bytes, wantedFec);
}

// ---- RTMP-carried packets --------------------------------------------------------------------------

// A packet as the server's RTMP copy carries it: version 1, zero bytes inserted at 16.
Bytes rtmpCopy(uint8_t type, size_t length, uint8_t version = 1) {
  // From byte 2 on, each byte holds its own index, so a removal is visible: with ten bytes taken
  // out at 16, the value 15 is followed by 26. The length must be at least 1, since byte 0 is
  // written unconditionally.
  Bytes p(length);
  p[0] = static_cast<uint8_t>(0x40 | version);
  if (length > 1) p[1] = type;
  for (size_t i = 2; i < length; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

struct AdaptCase {
  const char* name;
  Bytes packet;
  // 1 while the channel pulls over RTMP, 0 while it is on UDP; media copies arriving over RTMP in
  // mode 0 are dropped.
  int streamMode;
  const char* slot;  // nullptr: nothing delivered
  int deliveredLength;
  size_t removedAt16;  // bytes the adaptation takes out at offset 16
};

TEST(RtmpData, PacketsAreAdaptedOrRefusedWithoutReadingPastTheirEnd) {
  // The limit for audio follows from the ten inserted bytes: 26 - 10 leaves 16, which is accepted,
  // while 25 would leave 15 and is refused. Both repair types lose the same ten bytes, but video
  // passes through untouched, version bits included.
  const std::vector<AdaptCase> cases = {
      {"audio of 26 bytes becomes 16", rtmpCopy(97, 26), 1, "audio", 16, 10},
      {"audio with payload", rtmpCopy(97, 70), 1, "audio", 60, 10},
      {"audio of 25 bytes", rtmpCopy(97, 25), 1, nullptr, 0, 0},
      {"audio repair", rtmpCopy(107, 40), 1, "audiofec", 30, 10},
      {"video repair", rtmpCopy(106, 40), 1, "videofec", 30, 10},
      {"video as it is", rtmpCopy(98, 40), 1, "video", 40, 0},
      {"version 2", rtmpCopy(97, 40, 2), 1, nullptr, 0, 0},
      {"unknown type", rtmpCopy(99, 40), 1, nullptr, 0, 0},
      {"heartbeat marker", Bytes{'k', 'i', 'v', ' ', 'h', 't'}, 1, nullptr, 0, 0},
      {"audio while on udp", rtmpCopy(97, 40), 0, nullptr, 0, 0},
      {"video while on udp", rtmpCopy(98, 40), 0, nullptr, 0, 0},
      {"heartbeat of 47 bytes", rtmpCopy(113, 47), 1, nullptr, 0, 0},
  };
  for (const AdaptCase& t : cases) {
    SCOPED_TRACE(t.name);
    Bench bench;
    Kiv::ChannelPtr c = bench.addChannel("m", Kiv::kMasterChannel, 77);
    c->mStreamMode = t.streamMode;
    // Exactly sized, so that a read past the end is caught by the address sanitizer.
    auto bytes = std::make_unique<uint8_t[]>(t.packet.size());
    std::copy(t.packet.begin(), t.packet.end(), bytes.get());
    bench.handler.onRtmpData(77, bytes.get(), static_cast<int>(t.packet.size()));
    const auto got = bench.listener.delivered();
    if (t.slot == nullptr) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].slot, t.slot);
    ASSERT_EQ(static_cast<int>(got[0].bytes.size()), t.deliveredLength);
    Bytes wanted = t.packet;
    if (t.removedAt16 > 0) {
      // Adapted packets also lose the version in the low four bits, so 0x41 becomes 0x40.
      wanted[0] &= 0xF0;
      wanted.erase(wanted.begin() + 16, wanted.begin() + 16 + static_cast<std::ptrdiff_t>(t.removedAt16));
    }
    EXPECT_EQ(got[0].bytes, wanted);
  }
}

TEST(RtmpData, ShortPacketsOfEveryLengthAreDropped) {
  Bench bench;
  Kiv::ChannelPtr c = bench.addChannel("m", Kiv::kMasterChannel, 77);
  // RTMP mode is set so that the packets are dropped for their length and not for the mode.
  c->mStreamMode = 1;
  kivtest::LogCapture logs;
  bench.handler.onRtmpData(77, nullptr, 0);
  // Covers lengths 1 to 15 with each known type, because every type has its own path and none may
  // read a header that is not there. Length 0 is tried separately above with a null pointer.
  for (int n = 1; n < 16; ++n) {
    for (uint8_t type : {97, 98, 106, 107, 113}) {
      auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(n));
      bytes[0] = 0x41;
      if (n > 1) bytes[1] = type;
      bench.handler.onRtmpData(77, bytes.get(), n);
    }
  }
  EXPECT_TRUE(bench.listener.delivered().empty());
  EXPECT_TRUE(logs.contains("invalid rtp packet from rtmp, len: 0"));
  EXPECT_TRUE(logs.contains("invalid rtp packet from rtmp, len: 15"));
  // A packet for a room no channel has is not looked at.
  Bytes audio = rtmpCopy(97, 40);
  // The same packet would be delivered for room 77, so the unknown room is the only reason it is
  // dropped.
  bench.handler.onRtmpData(78, audio.data(), static_cast<int>(audio.size()));
  EXPECT_TRUE(bench.listener.delivered().empty());
}

// ---- delay measurement ---------------------------------------------------------------------------------

struct Heartbeat {
  uint32_t userId;
  uint16_t sequence;
  int64_t udpDelayMs;  // how long before its RTMP copy the UDP copy came; < 0: never came
};

struct DelayCase {
  const char* name;
  std::vector<Heartbeat> beats;
  // The mean has to exceed this for a switch. The value -1 makes any mean of zero or more count as
  // poor, so a false match with an empty table entry cannot hide behind a high threshold.
  int32_t thresholdMs;
  bool switchRequested;
};

// A request needs at least three matched samples and a mean above the threshold. Delays of 5001,
// 5003 and 5002 average 5002, over 5000, so it is sent; two samples of 9000 are too few; 400, 450
// and 500 average 450, which is poor only against the lower threshold of 300.
TEST(RtmpDelay, AWindowWithAPoorMeanAsksForUdpOnce) {
  const std::vector<DelayCase> cases = {
      {"three samples above the threshold", {{7, 1, 5001}, {7, 2, 5003}, {8, 1, 5002}}, 5000, true},
      {"two samples of 9000 ms", {{7, 1, 9000}, {7, 2, 9000}}, 5000, false},
      {"three samples below", {{7, 1, 100}, {7, 2, 200}, {7, 3, 150}}, 5000, false},
      {"keys the table does not hold", {{7, 1, -1}, {7, 2, -1}, {7, 3, -1}}, 5000, false},
      {"the server's threshold", {{7, 1, 400}, {7, 2, 450}, {7, 3, 500}}, 300, true},
      {"heartbeats of user 0 match no empty entry", {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}}, -1, false},
  };
  for (const DelayCase& t : cases) {
    SCOPED_TRACE(t.name);
    Bench bench;
    kivtest::LogCapture logs;
    Kiv::ChannelPtr c = bench.addChannel("m", Kiv::kMasterChannel, 77);
    c->mStreamMode = 1;
    bench.handler.mRtmpPoorDelayMs = t.thresholdMs;
    c->mDelayWindowStartMs = nowMs();
    // Feeds the RTMP copy of a heartbeat. The sequence at offset 2 and the user id at offset 8 are
    // what the handler matches against the recorded UDP arrivals.
    auto pull = [&](uint32_t userId, uint16_t sequence) {
      Bytes p = rtmpCopy(113, 68);
      Kiv::writeLe16(p.data() + 2, sequence);
      Kiv::writeLe32(p.data() + 8, userId);
      bench.handler.onRtmpData(77, p.data(), static_cast<int>(p.size()));
    };
    for (const Heartbeat& b : t.beats) {
      // The user id fills the upper 32 bits and the sequence the lower ones: user 7 with sequence
      // 2 gives 0x0000000700000002. This must stay the same layout the handler uses for its
      // lookup.
      const uint64_t key = (static_cast<uint64_t>(b.userId) << 32) | b.sequence;
      // The UDP arrival is recorded first and backdated, so the RTMP copy that follows at once is
      // measured as late by that amount without any waiting. A negative delay leaves no entry to
      // match.
      if (b.udpDelayMs >= 0) c->recordHeartbeat(key, nowMs() - b.udpDelayMs);
      pull(b.userId, b.sequence);
    }
    EXPECT_TRUE(bench.listener.switchRequests().empty()) << "the window is still open";
    // The window ends with the next heartbeat after 5001 ms.
    c->mDelayWindowStartMs = nowMs() - 5001;
    // User 9 has no recorded arrival, so this heartbeat adds no sample and merely triggers the
    // evaluation.
    pull(9, 9);
    const auto requests = bench.listener.switchRequests();
    if (t.switchRequested) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0], R"({"mode":"udp","phase":"live"})");
      EXPECT_TRUE(logs.contains("rtmp poor, request switch to udp, delay: "));
    } else {
      EXPECT_TRUE(requests.empty());
    }
    // A fresh window: the next heartbeat asks nothing, even with old samples around.
    EXPECT_EQ(c->mDelayCount, 0);
    pull(9, 10);
    EXPECT_EQ(bench.listener.switchRequests().size(), requests.size());
  }
}

// ---- stream switch --------------------------------------------------------------------------------------

struct SwitchRequestCase {
  int type;
  bool live;
  // Any value other than 0 turns the request into one for UDP, even when type 1 asks for RTMP, and
  // is written as "force":1; the 3 below is not passed on.
  uint32_t forceUdp;
  const char* json;  // nullptr: nothing sent
};

TEST(StreamSwitch, RequestsSayWhatTheServerIsAskedFor) {
  const std::vector<SwitchRequestCase> cases = {
      {0, false, 0, R"({"mode":"udp","phase":"join"})"},
      {1, false, 0, R"({"mode":"rtmp","phase":"join"})"},
      {1, true, 0, R"({"mode":"rtmp","phase":"live"})"},
      {0, true, 0, R"({"mode":"udp","phase":"live"})"},
      {1, false, 1, R"({"mode":"udp","force":1,"phase":"join"})"},
      {0, true, 3, R"({"mode":"udp","force":1,"phase":"live"})"},
      {2, false, 0, nullptr},
  };
  for (const SwitchRequestCase& t : cases) {
    SCOPED_TRACE(std::to_string(t.type) + "/" + std::to_string(t.live) + "/" + std::to_string(t.forceUdp));
    Bench bench;
    kivtest::LogCapture logs;
    Kiv::ChannelPtr c = bench.addChannel("m", Kiv::kMasterChannel, 77);
    c->mForceUdpPull = t.forceUdp;
    bench.handler.sendSwitchStream(c, t.type, t.live);
    const auto requests = bench.listener.switchRequests();
    if (t.json == nullptr) {
      EXPECT_TRUE(requests.empty());
      EXPECT_TRUE(logs.contains("unknown stream type: 2"));
    } else {
      ASSERT_EQ(requests.size(), 1u);
      // Compared as text, so the order of the JSON keys matters as well.
      EXPECT_EQ(requests[0], t.json);
    }
  }
}

std::string urlOfClosedPort() {
  // The port number is read while the peer is alive; its destructor closes the socket on return.
  kivtest::TcpPeer peer;  // bound and closed again: nothing listens there afterwards
  return "rtmp://127.0.0.1:" + std::to_string(peer.port()) + "/live/room1";
}

TEST(StreamSwitch, AnswersMoveTheChannelBetweenUdpAndRtmp) {
  Bench bench;
  kivtest::LogCapture logs;
  Kiv::ChannelPtr c = bench.addChannel("m", Kiv::kMasterChannel, 77);
  // The URL must be in place before an answer starts the puller. Nothing listens there, but the
  // puller keeps retrying, so it still counts as running below.
  c->mRtmpPuller.setUrl(urlOfClosedPort(), "kiv=1", 5);
  auto answer = [&](const std::string& text) {
    bench.handler.onStreamSwitchResponse(c, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  };
  // The channel is already on UDP, so the answer is accepted and logged but switches nothing.
  answer(R"({"mode":"udp"})");
  EXPECT_TRUE(logs.contains("switch response mode: 0"));
  EXPECT_FALSE(logs.contains("try to switch stream"));
  // An empty body, cut-off JSON, a mode in the wrong case, a mode that is not a string and a body
  // that is not an object: each must leave both the mode and the puller alone.
  for (const char* bad : {"", "{", R"({"mode":"RTMP"})", R"({"mode":1})", "[]"}) {
    SCOPED_TRACE(bad);
    // Cleared for each body, so that the message found belongs to this one and not to the one
    // before.
    logs.clear();
    answer(bad);
    EXPECT_TRUE(logs.contains("invalid rtmp switch response, mode: "));
    EXPECT_EQ(c->mStreamMode.load(), 0);
    EXPECT_FALSE(c->mRtmpPuller.isRunning());
  }
  answer(R"({"mode":"rtmp"})");
  EXPECT_TRUE(logs.contains("try to switch stream for 0 to 1"));
  EXPECT_EQ(c->mStreamMode.load(), 1);
  EXPECT_TRUE(c->mRtmpPuller.isRunning());
  EXPECT_EQ(c->mDelayCount, 0);
  // Going to RTMP opens a delay window with no samples; going back to UDP resets its start to 0,
  // as checked at the end.
  EXPECT_NE(c->mDelayWindowStartMs, 0);
  logs.clear();
  // Repeating the current mode must not start a second switch.
  answer(R"({"mode":"rtmp"})");
  EXPECT_FALSE(logs.contains("try to switch stream"));
  answer(R"({"mode":"udp"})");
  EXPECT_TRUE(logs.contains("try to switch stream for 1 to 0"));
  EXPECT_EQ(c->mStreamMode.load(), 0);
  EXPECT_FALSE(c->mRtmpPuller.isRunning());
  EXPECT_EQ(c->mDelayWindowStartMs, 0);
}

// ---- the puller ----------------------------------------------------------------------------------------

class CountingRtmpListener : public Kiv::KivRtmpDataListener {
 public:
  void onRtmpData(int32_t, uint8_t*, int) override { ++data; }
  void onRtmpFailure(int32_t) override { ++failures; }
  // Atomic because the callbacks come from the pulling thread while the test reads the counts.
  std::atomic<int> data{0};
  std::atomic<int> failures{0};
};

// The time-outs are set through a free function and outlive a test, so they are put back even when
// an ASSERT returns early. Declare the guard first in a test: it is then destroyed last, after the
// puller has gone.
struct TimeoutsGuard {
  ~TimeoutsGuard() { Kiv::setRtmpTimeouts(500, 5000); }
};

TEST(RtmpPuller, StopCutsAConnectionThatHangsShort) {
  TimeoutsGuard restore;
  // A server that accepts and never answers the handshake; the time-out is far away.
  constexpr uint32_t kTimeoutMs = 20000;
  Kiv::setRtmpTimeouts(kTimeoutMs, kTimeoutMs);
  kivtest::TcpPeer server;
  CountingRtmpListener listener;
  Kiv::KivRtmpPuller puller;
  ASSERT_EQ(puller.setListener(3, &listener), 0);
  puller.setUrl("rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/room3", "", 1);
  ASSERT_EQ(puller.start(), 0);
  EXPECT_EQ(puller.setListener(4, &listener), -1) << "not while running";
  // The connection must be up before stop() is called, so that the puller is really waiting for a
  // peer that stays silent.
  ASSERT_TRUE(server.accept());
  std::vector<uint8_t> c0c1;
  // The client opens with one version byte and a 1536-byte block, 1537 bytes in all.
  ASSERT_TRUE(server.read(1537, &c0c1)) << "the handshake starts";
  EXPECT_EQ(c0c1[0], 3) << "RTMP version 3";
  const auto start = std::chrono::steady_clock::now();
  puller.stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // A quarter of the time-out is 5000 ms. A stop that merely waited for the time-out would take
  // about 20 seconds and fail clearly, while a slow machine still has room.
  EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs / 4));
  EXPECT_FALSE(puller.isRunning());
  EXPECT_EQ(listener.data.load(), 0);
  EXPECT_TRUE(server.waitClosed());
}

TEST(RtmpPuller, AServerThatIsNotThereIsReportedAndRetried) {
  TimeoutsGuard restore;
  // Short time-outs let two attempts fit well within the ten second wait below.
  Kiv::setRtmpTimeouts(200, 300);
  kivtest::LogCapture logs;
  CountingRtmpListener listener;
  {
    Kiv::KivRtmpPuller puller;
    puller.setListener(3, &listener);
    puller.setUrl(urlOfClosedPort(), "a=b", 1);
    puller.start();
    // The second start is refused with a log line and leaves the running thread as it is.
    puller.start();
    EXPECT_TRUE(logs.contains("the kiv stream pulling thread is already running"));
    // One failure would show only the report; the second one proves that the puller tried again.
    ASSERT_TRUE(waitFor([&] { return listener.failures.load() >= 2; }, 10000));
    // The puller goes with its owner.
  }
  // Checked after the inner scope, because the line about the thread ending is logged once the
  // puller's destruction stops it. The listener is declared outside, so it outlives that thread.
  EXPECT_TRUE(logs.contains("kiv stream is created"));
  EXPECT_TRUE(logs.contains("kiv stream handshake failed"));
  EXPECT_TRUE(logs.contains("init kiv stream audio failed"));
  EXPECT_TRUE(logs.contains("the kiv stream pulling thread is ending"));
  EXPECT_EQ(listener.data.load(), 0);
}

}  // namespace

// The protocol header, the payload-type admissibility, TCP framing and every message PacketCmd
// builds, against byte fixtures of the wire format.
#include "connection/packet_cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_listener.h"
#include "test_support.h"

namespace {

using kivtest::Bytes;
using kivtest::FakeListener;

// Each byte differs, so a swapped or shifted field shows up in the fixtures: on the wire this id
// reads 0D 0C 0B 0A.
constexpr uint32_t kUid = 0x0A0B0C0D;
constexpr uint32_t kRoom = 0x11223344;

// Gives each test a PacketCmd with known ids, whose output lands in the listener's `tcp` and `udp`
// lists instead of on a socket.
class PacketCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd.setUserId(kUid);
    cmd.setRoomId(kRoom);
    cmd.setListener(&listener);
  }
  Kiv::PacketCmd cmd;
  FakeListener listener;
};

// Pins the 20-byte header in both directions: flags at 0, type at 1, sequence at 2, send time at
// 4, user at 8, room at 12 and status at 16. The response flag shares the type byte, so a response
// of type 110 (0x6E) is written as 0xEE.
TEST(ProtocolHeaderTest, HeaderLayoutIsLittleEndian) {
  Kiv::ProtocolHeader h;
  h.flags = 0x40;
  h.response = true;
  h.payloadType = 110;
  h.sequence = 0x0102;
  h.sendTime = 0x03040506;
  h.userId = kUid;
  h.roomId = kRoom;
  h.status = 0x7F000001;
  uint8_t bytes[20];
  Kiv::writeHeader(h, bytes);
  const Bytes expected = {0x40, 0xEE, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0D, 0x0C,
                          0x0B, 0x0A, 0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x00, 0x7F};
  EXPECT_EQ(Bytes(bytes, bytes + 20), expected);
  const Kiv::ProtocolHeader back = Kiv::readHeader(bytes);
  EXPECT_TRUE(back.response);
  EXPECT_EQ(back.payloadType, 110);
  EXPECT_EQ(back.sequence, 0x0102);
  EXPECT_EQ(back.status, 0x7F000001u);
}

// One log field serves both transports because no row expects a message on more than one of them;
// types refused on both are refused silently.
struct AdmissibilityCase {
  uint8_t type;
  bool tcp;
  bool udp;
  const char* log;  // the rejection line, null when dropped silently
};

class AdmissibilityTest : public ::testing::TestWithParam<AdmissibilityCase> {};

TEST_P(AdmissibilityTest, FollowsTheTransportTable) {
  const AdmissibilityCase& c = GetParam();
  const char* log = nullptr;
  EXPECT_EQ(Kiv::isAdmissible(c.type, Kiv::kTransportTcp, &log), c.tcp);
  if (!c.tcp) {
    EXPECT_STREQ(log, c.log);
  }
  // Cleared again so that a line left by the TCP call cannot satisfy the UDP check. For silent
  // types both sides stay null, which EXPECT_STREQ treats as equal.
  log = nullptr;
  EXPECT_EQ(Kiv::isAdmissible(c.type, Kiv::kTransportUdp, &log), c.udp);
  if (!c.udp) {
    EXPECT_STREQ(log, c.log);
  }
}

// Types 113 and 120 pass on both transports. Types 97 and 98 are refused on both, even though
// dispatchMedia() delivers them, so media must not be routed through this check.
INSTANTIATE_TEST_SUITE_P(
    PayloadTypes, AdmissibilityTest,
    ::testing::Values(AdmissibilityCase{106, false, true, "received video fec from tcp"},
                      AdmissibilityCase{107, false, true, "received fec from tcp"},
                      AdmissibilityCase{108, true, false, "received video cmd from udp"},
                      AdmissibilityCase{109, true, false, "received pt kick from udp"},
                      AdmissibilityCase{110, true, false, "received pt join from udp"},
                      AdmissibilityCase{111, true, false, "received pt leave from udp"},
                      AdmissibilityCase{116, true, false, "received pt mute from udp"},
                      AdmissibilityCase{117, true, false, "received pt unmute from udp"},
                      AdmissibilityCase{118, true, false, "received pt talker from udp"},
                      AdmissibilityCase{119, true, false, "received pt audience from udp"},
                      AdmissibilityCase{121, true, false, "received pt certificate from udp"},
                      AdmissibilityCase{125, false, true, "received pt statistics from tcp"},
                      AdmissibilityCase{126, true, false, "received pt rtmp switch from udp"},
                      AdmissibilityCase{113, true, true, nullptr}, AdmissibilityCase{120, true, true, nullptr},
                      AdmissibilityCase{97, false, false, nullptr}, AdmissibilityCase{98, false, false, nullptr},
                      AdmissibilityCase{112, false, false, nullptr}, AdmissibilityCase{122, false, false, nullptr},
                      AdmissibilityCase{105, false, false, nullptr}, AdmissibilityCase{127, false, false, nullptr}));

// Over UDP the return value is the sequence number used, starting at 0, and not a byte count. A
// null payload of length 0 is valid and leaves the bare 20-byte header.
TEST_F(PacketCmdTest, UdpCommandIsHeaderAndPayloadAndReturnsItsSequence) {
  const uint8_t payload[] = {0xAA, 0xBB};
  EXPECT_EQ(cmd.sendCommand(113, 0x01020304, payload, 2, Kiv::kTransportUdp, nullptr), 0);
  EXPECT_EQ(cmd.sendCommand(113, 0x01020304, nullptr, 0, Kiv::kTransportUdp, nullptr), 1);
  ASSERT_EQ(listener.udp.size(), 2u);
  const Bytes expected = {0x40, 0x71, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B,
                          0x0A, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB};
  EXPECT_EQ(listener.udp[0], expected);
  EXPECT_EQ(listener.udp[1].size(), 20u);
  EXPECT_EQ(listener.udp[1][2], 1);  // the shared counter moved on
}

// Over TCP the return value is the frame size: prefix 4 + header 20 + payload 2 = 26, or 0x1A. The
// prefix counts its own 4 bytes and is big-endian, unlike the little-endian header behind it.
TEST_F(PacketCmdTest, TcpCommandIsFramedByASelfCountingBigEndianLength) {
  const uint8_t payload[] = {'{', '}'};
  EXPECT_EQ(cmd.sendCommand(111, 7, payload, 2, Kiv::kTransportTcp, [](int) {}), 26);
  ASSERT_EQ(listener.tcp.size(), 1u);
  const Bytes& frame = listener.tcp[0];
  ASSERT_EQ(frame.size(), 26u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x00, 0x00, 0x00, 0x1A, 0x40, 0x6F}));
  EXPECT_EQ(frame[24], '{');
  EXPECT_EQ(listener.completions, 1);
}

// The result 0 looks the same as the first UDP sequence number, so only the empty list shows that
// nothing was sent.
TEST_F(PacketCmdTest, CommandWithoutListenerSendsNothing) {
  cmd.setListener(nullptr);
  EXPECT_EQ(cmd.sendCommand(113, 0, nullptr, 0, Kiv::kTransportUdp, nullptr), 0);
  EXPECT_TRUE(listener.udp.empty());
}

// The payload limit is 1392 bytes. One byte more returns -1 before anything reaches the listener,
// while exactly 1392 goes out as a 1416-byte frame.
TEST_F(PacketCmdTest, OversizedCommandPayloadIsRefused) {
  std::vector<uint8_t> big(1393, 'x');
  EXPECT_EQ(cmd.sendCommand(113, 0, big.data(), 1393, Kiv::kTransportTcp, nullptr), -1);
  EXPECT_TRUE(listener.tcp.empty());
  big.resize(1392);
  EXPECT_EQ(cmd.sendCommand(113, 0, big.data(), 1392, Kiv::kTransportTcp, nullptr), 1392 + 24);
}

// makeJoinPacket() only fills the caller's buffer and sends nothing, because the join travels
// inside the handshake. The four payload bytes give 28 (0x1C), and a 27-byte buffer yields 0.
TEST_F(PacketCmdTest, JoinFrameUsesFlags0x50AndType110) {
  const uint8_t payload[] = {1, 2, 3, 4};
  uint8_t out[64] = {};
  EXPECT_EQ(cmd.makeJoinPacket(0x0A000000, payload, 4, out, sizeof(out)), 28);
  const Bytes expected = {0x00, 0x00, 0x00, 0x1C, 0x50, 0x6E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x0D, 0x0C,
                          0x0B, 0x0A, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 1,    2,    3,    4};
  EXPECT_EQ(Bytes(out, out + 28), expected);
  EXPECT_TRUE(listener.tcp.empty());
  EXPECT_EQ(cmd.makeJoinPacket(0, payload, 4, out, 27), 0);  // does not fit
}

// Builds an encoder-style packet with the sequence in bytes 2 and 3; `length` must be at least 4
// for these writes. The 0x5A filler makes it visible which header fields sendAudio() overwrites.
Bytes audioPacket(uint16_t sequence, size_t length, bool music) {
  Bytes p(length, 0x5A);
  p[0] = music ? 0x70 : 0x50;  // 0x6150 or 0x6170, little-endian
  p[1] = 0x61;
  p[2] = static_cast<uint8_t>(sequence);
  p[3] = static_cast<uint8_t>(sequence >> 8);
  return p;
}

// Each datagram is the current packet, then the previous one if there is any, then a 16-bit
// little-endian length. The loss of one datagram can thus be made good from the next.
TEST_F(PacketCmdTest, AudioDatagramRepeatsThePreviousPacket) {
  const Bytes first = audioPacket(7, 30, false);
  const Bytes second = audioPacket(8, 40, true);
  cmd.sendAudio(97, first.data(), 30);
  cmd.sendAudio(97, second.data(), 40);
  ASSERT_EQ(listener.udp.size(), 2u);

  const Bytes& d1 = listener.udp[0];
  ASSERT_EQ(d1.size(), 32u);  // packet + 16-bit length
  EXPECT_EQ(d1[0], 0x40);     // bit 0x10 cleared
  EXPECT_EQ(d1[1], 97);
  EXPECT_EQ(Kiv::readLe32(d1.data() + 8), kUid);
  EXPECT_EQ(Kiv::readLe32(d1.data() + 12), kRoom);
  EXPECT_EQ(Kiv::readLe16(d1.data() + 30), 30);

  const Bytes& d2 = listener.udp[1];
  // 40 bytes now, 30 from before and 2 for the trailer. The trailer holds only the current size,
  // 40, which tells a reader where the repeated packet starts.
  ASSERT_EQ(d2.size(), 72u);  // current + previous + length
  EXPECT_EQ(d2[0], 0x60);     // music-quality bit kept
  // The repeat matches the packet as sent, with its flag bit cleared and its ids filled in, not
  // the raw input.
  EXPECT_EQ(Bytes(d2.begin() + 40, d2.begin() + 70), Bytes(d1.begin(), d1.begin() + 30));
  EXPECT_EQ(Kiv::readLe16(d2.data() + 70), 40);
  EXPECT_EQ(cmd.lastAudioSequence(), 8u);
  // Still 7 after the second packet: the first sequence moves on only with a heartbeat.
  EXPECT_EQ(cmd.firstAudioSequence(), 7u);
}

// 1390 bytes is the largest packet accepted. The 1391-byte and 15-byte ones are dropped whole, so
// only two of the four calls produce a datagram.
TEST_F(PacketCmdTest, AudioPacketSizeLimits) {
  const Bytes atLimit = audioPacket(1, 1390, false);
  const Bytes over = audioPacket(2, 1391, false);
  const Bytes tooShort = audioPacket(3, 15, false);
  cmd.sendAudio(97, atLimit.data(), 1390);
  cmd.sendAudio(97, over.data(), 1391);
  cmd.sendAudio(97, tooShort.data(), 15);
  const Bytes next = audioPacket(4, 20, false);
  cmd.sendAudio(97, next.data(), 20);
  ASSERT_EQ(listener.udp.size(), 2u);
  // The dropped packets did not replace the previous one.
  EXPECT_EQ(listener.udp[1].size(), 20u + 1390u + 2u);
}

// The heartbeat payload is the first audio sequence at 20, the last at 24 and the round trip at
// 28, each 32 bits, with the token bytes from 32 on.
TEST_F(PacketCmdTest, HeartbeatCarriesAudioSequencesRoundTripAndToken) {
  const uint8_t token[4] = {9, 8, 7, 6};
  cmd.reset();
  cmd.sendUdpHeartbeat(100, 33, token, 4);
  ASSERT_EQ(listener.udp.size(), 1u);
  const Bytes& hb = listener.udp[0];
  ASSERT_EQ(hb.size(), 20u + 12u + 4u);
  EXPECT_EQ(hb[1], 113);
  // After reset() no audio has been sent, and all ones marks that; 0 would be a valid sequence
  // number.
  EXPECT_EQ(Kiv::readLe32(hb.data() + 20), 0xFFFFFFFFu);
  EXPECT_EQ(Kiv::readLe32(hb.data() + 24), 0xFFFFFFFFu);
  EXPECT_EQ(Kiv::readLe32(hb.data() + 28), 33u);
  EXPECT_EQ(Bytes(hb.begin() + 32, hb.end()), Bytes(token, token + 4));

  const Bytes a = audioPacket(5, 20, false), b = audioPacket(6, 20, false);
  cmd.sendAudio(97, a.data(), 20);
  cmd.sendAudio(97, b.data(), 20);
  // A null token of length 0 is accepted.
  cmd.sendUdpHeartbeat(100, 0, nullptr, 0);
  EXPECT_EQ(Kiv::readLe32(listener.udp.back().data() + 20), 5u);
  EXPECT_EQ(Kiv::readLe32(listener.udp.back().data() + 24), 6u);
  // The next heartbeat's range therefore begins at the sequence where this one ended.
  EXPECT_EQ(cmd.firstAudioSequence(), 6u);  // first follows last after a heartbeat
}

// The caller reserves the first 20 bytes of each buffer for the header. The 0xEE filler shows
// which of them are written: video gets a complete header, while FEC packets keep what the coder
// put there.
TEST_F(PacketCmdTest, VideoAndFecHeaders) {
  Bytes video(20 + 12, 0xEE);
  cmd.sendVideo(0x55, video.data(), static_cast<int>(video.size()));
  Bytes fec(20 + 8, 0xEE);
  cmd.sendVideoFec(fec.data(), static_cast<int>(fec.size()));
  Bytes afec(20 + 8, 0xEE);
  cmd.sendAudioFec(afec.data(), static_cast<int>(afec.size()));
  ASSERT_EQ(listener.udp.size(), 3u);
  const Bytes& v = listener.udp[0];
  // Sequence and send time are zero for video; the first argument, 0x55, lands in the status word
  // at offset 16.
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 8), (Bytes{0x40, 98, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Kiv::readLe32(v.data() + 8), kUid);
  EXPECT_EQ(Kiv::readLe32(v.data() + 12), kRoom);
  EXPECT_EQ(Kiv::readLe32(v.data() + 16), 0x55u);
  const Bytes& f = listener.udp[1];
  EXPECT_EQ(f[1], 106);
  EXPECT_EQ(f[2], 0xEE);  // the coder's own fields stay
  EXPECT_EQ(Kiv::readLe32(f.data() + 16), 0xEEEEEEEEu);
  EXPECT_EQ(listener.udp[2][1], 107);
}

// Both calls expect 24 bytes of room in front of the data and put their first argument in the
// header's status word, at frame offset 20 (prefix 4 + 16).
TEST_F(PacketCmdTest, StatisticsAndLogPacketsCarryTheAppIdAsStatus) {
  Bytes stats(24 + 10, 0);
  // For statistics the caller writes the length prefix, and it must equal the size passed in. 34
  // matches and is sent, while 99 in a 30-byte buffer returns -1.
  Kiv::writeBe32(stats.data(), static_cast<uint32_t>(stats.size()));
  EXPECT_EQ(cmd.sendStatisticsPacket(77, 5, stats.data(), static_cast<int>(stats.size()), nullptr), 34);
  Bytes mismatched(30, 0);
  Kiv::writeBe32(mismatched.data(), 99);
  EXPECT_EQ(cmd.sendStatisticsPacket(77, 5, mismatched.data(), 30, nullptr), -1);

  Bytes chunk(24 + 50, 0x33);
  cmd.sendLogPacket(78, 6, chunk.data(), static_cast<int>(chunk.size()));
  // Two frames from three calls: the mismatched one never reached the listener.
  ASSERT_EQ(listener.tcp.size(), 2u);
  EXPECT_EQ(listener.tcp[0][5], 125);
  EXPECT_EQ(Kiv::readLe32(listener.tcp[0].data() + 20), 77u);
  // The chunk was filled with 0x33 throughout, so the 74 found here was written by
  // sendLogPacket(), which sets the prefix itself.
  EXPECT_EQ(Kiv::readBe32(listener.tcp[1].data()), 74u);
  EXPECT_EQ(listener.tcp[1][5], 127);
  EXPECT_EQ(Kiv::readLe32(listener.tcp[1].data() + 20), 78u);
  EXPECT_EQ(listener.tcp[1][24], 0x33);
}

struct ReceiveCase {
  const char* name;
  int transport;
  size_t length;
  const char* log;  // expected rejection log, null when dispatched
};

class ReceiveLengthTest : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveLengthTest, ShortMessagesAreRejectedWithTheirLine) {
  const ReceiveCase& c = GetParam();
  kivtest::LogCapture logs;
  FakeListener listener;
  Kiv::PacketCmd cmd;
  cmd.setUserId(1);
  cmd.setListener(&listener);
  Bytes message(c.length, 0);
  // TCP messages carry the 4-byte prefix, which moves the type byte from index 1 to index 5.
  const size_t header = c.transport == Kiv::kTransportTcp ? 4 : 0;
  // The response bit also keeps the filter on the local user's own requests from being the cause
  // of a missing dispatch.
  if (c.length > header + 1) message[header + 1] = 0x80 | 113;
  cmd.onMessage(message.data(), static_cast<int>(message.size()), c.transport);
  if (c.log != nullptr) {
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    EXPECT_TRUE(listener.control.empty());
  } else {
    ASSERT_EQ(listener.control.size(), 1u);
    // A message that is exactly one header long is valid and arrives with an empty payload.
    EXPECT_TRUE(listener.control[0].payload.empty());
  }
}

// The shortest valid messages are 20 bytes for UDP and 24 for TCP. At 11 and 15 bytes the log line
// gives only the length; at 19 and 23 it adds the type with the response bit removed. The TCP
// prefix is left zero, so Tcp24 also shows that dispatch goes by the length argument.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ReceiveLengthTest,
    ::testing::Values(ReceiveCase{"Udp11", Kiv::kTransportUdp, 11, "invalid udp msg received, len: 11"},
                      ReceiveCase{"Udp19", Kiv::kTransportUdp, 19, "invalid udp msg received, len: 19, pt: 113"},
                      ReceiveCase{"Udp20", Kiv::kTransportUdp, 20, nullptr},
                      ReceiveCase{"Tcp15", Kiv::kTransportTcp, 15, "invalid tcp msg received, len: 15"},
                      ReceiveCase{"Tcp23", Kiv::kTransportTcp, 23, "invalid tcp msg received, len: 23, pt: 113"},
                      ReceiveCase{"Tcp24", Kiv::kTransportTcp, 24, nullptr}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

// The same frame is sent three times with only the header changed. A request bearing the local id
// is dropped, one from user 99 is delivered, and a response bearing the local id is delivered too,
// because replies to the user's own commands carry that id.
TEST_F(PacketCmdTest, RequestsFromTheLocalUserAreNotDispatched) {
  Kiv::ProtocolHeader h;
  h.flags = 0x40;
  h.payloadType = 116;
  h.userId = kUid;
  h.roomId = kRoom;
  Bytes frame(24, 0);
  Kiv::writeBe32(frame.data(), 24);
  Kiv::writeHeader(h, frame.data() + 4);
  cmd.onMessage(frame.data(), 24, Kiv::kTransportTcp);
  EXPECT_TRUE(listener.control.empty());

  h.userId = 99;
  Kiv::writeHeader(h, frame.data() + 4);
  cmd.onMessage(frame.data(), 24, Kiv::kTransportTcp);
  ASSERT_EQ(listener.control.size(), 1u);
  EXPECT_FALSE(listener.control[0].response);
  EXPECT_EQ(listener.control[0].userId, 99u);

  h.userId = kUid;
  // The response flag alone lifts the filter; the user id is the same one that was dropped in the
  // first step.
  h.response = true;
  h.status = 3;
  Kiv::writeHeader(h, frame.data() + 4);
  cmd.onMessage(frame.data(), 24, Kiv::kTransportTcp);
  ASSERT_EQ(listener.control.size(), 2u);
  EXPECT_TRUE(listener.control[1].response);
  EXPECT_EQ(listener.control[1].status, 3u);
}

struct MediaCase {
  uint8_t type;
  size_t length;
  const char* slot;  // null: not dispatched
};

class DispatchMediaTest : public ::testing::TestWithParam<MediaCase> {};

// Audio needs 16 bytes and video 20 before it is delivered, and the listener then gets the user id
// read from offset 8.
TEST_P(DispatchMediaTest, MediaNeedsItsHeaderBeforeAnyFieldIsRead) {
  FakeListener listener;
  Kiv::PacketCmd cmd;
  cmd.setListener(&listener);
  Bytes packet(GetParam().length, 0);
  // The length guards keep the setup inside the buffer: a 1-byte packet has no type byte, and the
  // id is written only when at least 16 bytes exist.
  if (packet.size() > 1) packet[1] = GetParam().type;
  if (packet.size() >= 16) Kiv::writeLe32(packet.data() + 8, 42);
  cmd.dispatchMedia(packet.data(), static_cast<int>(packet.size()));
  if (GetParam().slot == nullptr) {
    EXPECT_TRUE(listener.media.empty());
  } else {
    ASSERT_EQ(listener.media.size(), 1u);
    EXPECT_EQ(listener.media[0].slot, GetParam().slot);
    EXPECT_EQ(listener.media[0].userId, 42u);
  }
}

// The 15/16 and 19/20 pairs sit on either side of each minimum. Type 113 is ignored even at 40
// bytes because it is not a media type, whatever its length.
INSTANTIATE_TEST_SUITE_P(Types, DispatchMediaTest,
                         ::testing::Values(MediaCase{97, 15, nullptr}, MediaCase{97, 16, "audio"},
                                           MediaCase{98, 19, nullptr}, MediaCase{98, 20, "video"},
                                           MediaCase{106, 20, "videofec"}, MediaCase{107, 20, "audiofec"},
                                           MediaCase{113, 40, nullptr}, MediaCase{97, 1, nullptr}));

}  // namespace

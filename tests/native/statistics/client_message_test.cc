// Byte layouts of every statistics record, checked against the protocol's record tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "connection/client_message.h"
#include "connection/statistics_manager.h"
#include "statistics_test_support.h"

namespace Kiv {
namespace {

using kivtest::readBe32;
using kivtest::readLe;

// Builds statistics records from fixed input and reads them back at the offsets the wire format
// gives. A table pairs a factory with the expected type, size, numbers and texts; one loop runs
// the table, and a helper checks the head that the records share. The join report, whose body is
// JSON, has its own tests for member order and for oversized device texts. The last tests wrap
// records in packets and check the packet header, so a layout change must be made in the writer
// and in these numbers together.
constexpr uint64_t kTime = 0x0000018C0A0B0C0DULL;

// The bytes within an id all differ, so a wrong byte order or two ids exchanged in the head makes
// expectHead fail: appId must read back as 0x11223344, not 0x44332211.
StatisticsIds testIds() {
  StatisticsIds ids;
  ids.appId = 0x11223344;
  ids.roomId = 0x55667788;
  ids.userId = 0x99AABBCC;
  ids.channelQueryId = 0x0102030405060708ULL;
  ids.userQueryId = 0x1112131415161718ULL;
  ids.channelSessionId = 0x2122232425262728ULL;
  ids.userSessionId = 0x3132333435363738ULL;
  return ids;
}

uint32_t ipv4(const char* text) { return inet_addr(text); }  // network order, as the reports store it

// A number read little-endian from size bytes at offset, counted from the start of the record.
// Bytes that no Field names are not compared, so a field added to a record needs an entry in the
// table to be covered.
struct Field {
  size_t offset;
  size_t size;
  uint64_t value;
};

// The text is what should remain after clipping, and its length must equal the length byte. The
// characters start at offset + 1.
struct TextField {
  size_t offset;  // of the length byte
  std::string text;
};

struct LayoutCase {
  const char* name;
  // Called while the case runs, after its name is on the trace, so a failure is reported under the
  // right case.
  std::function<ClientMessagePtr()> make;
  uint16_t type;
  size_t size;
  std::vector<Field> fields;
  std::vector<TextField> texts;
};

// The substream values are filled in whatever the flag says. That way the case without a substream
// proves that the writer goes by hasSubstream: 640, 360 and 12345 are present, yet zeros are
// expected at 61, 63 and 77.
VideoSendSnapshot sendSnapshot(bool withSubstream) {
  VideoSendSnapshot s;
  s.inputWidth = 1280;
  s.inputHeight = 720;
  // Together with 24.4 below this pins rounding to the nearest integer: the record must hold 30
  // and 24, where truncation would give 29 and rounding up would give 25.
  s.inputFrameRate = 29.6;
  s.hasSubstream = withSubstream;
  s.substreamWidth = 640;
  s.substreamHeight = 360;
  s.substreamRetransmitBitrateBps = 12345;
  s.encodeFrameRate = 24.4;
  s.encodeUsagePercent = 37;
  s.avgEncodeTimeMs = 9;
  s.targetMediaBitrateBps = 800000;
  s.mediaBitrateBps = 750000;
  return s;
}

// The fields of a record's own start at 56, right behind the head. A duration of -1 marks a
// failure and is expected as 0xFFFF, the 16-bit pattern of -1.
const std::vector<LayoutCase>& layoutCases() {
  static const std::vector<LayoutCase> cases = {
      {"leave", [] { return newLeaveReport(testIds(), kTime, 0); }, 1, 58, {{56, 2, 0}}, {}},
      {"leave after interruption", [] { return newLeaveReport(testIds(), kTime, 1); }, 1, 58, {{56, 2, 1}}, {}},
      {"dns",
       [] { return newDnsReport(testIds(), kTime, "key-abc", "room-1", 57, "center.kiv.test"); },
       3,
       221,
       {{154, 2, 57}},
       {{56, "key-abc"}, {89, "room-1"}, {156, "center.kiv.test"}}},
      {"dns failed", [] { return newDnsReport(testIds(), kTime, "k", "r", -1, "d"); }, 3, 221, {{154, 2, 0xFFFF}},
       {{56, "k"}, {89, "r"}, {156, "d"}}},
      {"dns with long texts",
       [] {
         // Each text is longer than its slot, which holds 32, 64 and 64 characters plus a length
         // byte. The offsets follow from that: 56 + 33 = 89, 89 + 65 = 154, two bytes of time,
         // then 156 + 65 = 221, the record size. Without clipping, a long key would run into the
         // room name.
         return newDnsReport(testIds(), kTime, std::string(40, 'a'), std::string(70, 'b'), 5, std::string(80, 'c'));
       },
       3,
       221,
       {{154, 2, 5}},
       {{56, std::string(32, 'a')}, {89, std::string(64, 'b')}, {156, std::string(64, 'c')}}},
      {"center connect",
       [] { return newCenterConnectReport(testIds(), kTime, "key", "room", 123, ipv4("10.1.2.3")); },
       4,
       160,
       {{154, 2, 123}, {156, 1, 10}, {157, 1, 1}, {158, 1, 2}, {159, 1, 3}},
       {{56, "key"}, {89, "room"}}},
      {"center connect failed",
       [] { return newCenterConnectReport(testIds(), kTime, "key", "room", -1, ipv4("10.1.2.3")); },
       4,
       160,
       {{154, 2, 0xFFFF}},
       {}},
      {"center query",
       [] { return newQueryReport(testIds(), kTime, "key", "room", 40, 41, ipv4("192.168.7.9")); },
       5,
       162,
       {{154, 2, 40}, {156, 2, 41}, {158, 1, 192}, {159, 1, 168}, {160, 1, 7}, {161, 1, 9}},
       {{56, "key"}, {89, "room"}}},
      {"server connect",
       [] { return newServerConnectReport(testIds(), kTime, "key", "room", 77, ipv4("127.0.0.5")); },
       6,
       160,
       {{154, 2, 77}, {156, 1, 127}, {159, 1, 5}},
       {{56, "key"}, {89, "room"}}},
      {"audio route", [] { return newAudioRouteReport(testIds(), kTime, 3); }, 8, 58, {{56, 2, 3}}, {}},
      {"network statistics",
       [] {
         NetStatReportFields f;
         f.cpuPercent = 12;
         f.txQuality = 2;
         f.rxQuality = 3;
         f.upLoss = 4;
         f.downLoss = 5;
         // Two different bytes, so that a swapped order shows. Five single-byte values fill 56 to
         // 60 and 61 must be zero, which puts this value at 62.
         f.rtt = 0x0123;
         f.jitter = 0x0456;
         f.bytesSentPerSecond = 0x01020304;
         f.audioBytesReceivedPerSecond = 0x05060708;
         return newNetStatReport(testIds(), kTime, f);
       },
       11,
       74,
       {{56, 1, 12}, {57, 1, 2}, {58, 1, 3}, {59, 1, 4}, {60, 1, 5}, {61, 1, 0}, {62, 2, 0x0123}, {64, 2, 0x0456},
        {66, 4, 0x01020304}, {70, 4, 0x05060708}},
       {}},
      {"server probe",
       [] { return newServerProbeReport(testIds(), kTime, 7, 8, 300, 25, 0x7F000001, 9010); },
       12,
       70,
       {{56, 1, 7}, {57, 1, 8}, {58, 2, 300}, {60, 2, 25}, {62, 4, 0x7F000001}, {66, 4, 9010}},
       {}},
      {"event without data", [] { return newEventReport(testIds(), kTime, 6, nullptr); }, 13, 90,
       {{56, 2, 6}, {58, 8, 0}, {66, 8, 0}, {74, 8, 0}, {82, 8, 0}}, {}},
      {"event with data",
       [] {
         uint8_t data[32];
         // The data area runs from 58 to 89, 32 bytes, so the last byte checked is 0xA0 + 31 =
         // 0xBF at 89.
         for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
         return newEventReport(testIds(), kTime, 2, data, sizeof(data));
       },
       13,
       90,
       {{56, 2, 2}, {58, 1, 0xA0}, {59, 1, 0xA1}, {89, 1, 0xBF}},
       {}},
      {"event with two data bytes",
       [] {
         // Read as one little-endian number at 58, these bytes give 1. The area behind them must
         // be zero-filled and the record keeps its 90 bytes, however short the data is.
         const uint8_t data[2] = {1, 0};  // acknowledged role and mute
         return newEventReport(testIds(), kTime, 3, data, sizeof(data));
       },
       13,
       90,
       {{56, 2, 3}, {58, 2, 1}, {60, 8, 0}, {82, 8, 0}},
       {}},
      {"video send",
       [] { return newVideoSendReport(testIds(), kTime, sendSnapshot(true), 900000); },
       14,
       85,
       {{56, 2, 1280}, {58, 2, 720}, {60, 1, 30}, {61, 2, 640}, {63, 2, 360}, {65, 1, 24}, {66, 1, 37}, {67, 2, 9},
        {69, 4, 800000}, {73, 4, 750000}, {77, 4, 12345}, {81, 4, 900000}},
       {}},
      {"video send without substream",
       [] { return newVideoSendReport(testIds(), kTime, sendSnapshot(false), 900000); },
       14,
       85,
       {{56, 2, 1280}, {61, 2, 0}, {63, 2, 0}, {77, 4, 0}, {81, 4, 900000}},
       {}},
      {"video send from an empty snapshot", [] { return newVideoSendReport(testIds(), kTime, {}, 0); }, 14, 85,
       {{56, 8, 0}, {64, 8, 0}, {72, 8, 0}, {77, 8, 0}}, {}},
      {"video receive",
       [] {
         VideoReceiveSnapshot s;
         s.ssrc = 0xCAFEBABE;
         s.width = 640;
         s.height = 480;
         s.decodeMs = 6;
         // The three frame rates differ by one, so exchanging any two of the bytes at 66 to 68
         // fails the case.
         s.decodeFrameRate = 25;
         s.networkFrameRate = 26;
         s.renderFrameRate = 24;
         s.freezesSinceLast = 2;
         s.framesDroppedSinceLast = 11;
         s.receivedBitrateBps = 654321;
         return newVideoReceiveReport(testIds(), kTime, s, 1500000);
       },
       15,
       81,
       {{56, 4, 0xCAFEBABE}, {60, 2, 640}, {62, 2, 480}, {64, 2, 6}, {66, 1, 25}, {67, 1, 26}, {68, 1, 24},
        {69, 2, 2}, {71, 2, 11}, {73, 4, 654321}, {77, 4, 1500000}},
       {}},
  };
  return cases;
}

// The head takes 8 + 2 + 2 + 3 x 4 + 4 x 8 = 56 bytes. They are read through a raw pointer, so
// callers check the record's size first.
void expectHead(const ClientMessage& record, uint16_t type) {
  const uint8_t* p = record.bytes.data();
  EXPECT_EQ(readLe(p + 0, 8), kTime);
  EXPECT_EQ(readLe(p + 8, 2), 1u) << "version";
  EXPECT_EQ(readLe(p + 10, 2), type);
  EXPECT_EQ(readLe(p + 12, 4), 0x11223344u) << "application id";
  EXPECT_EQ(readLe(p + 16, 4), 0x55667788u) << "room id";
  EXPECT_EQ(readLe(p + 20, 4), 0x99AABBCCu) << "user id";
  EXPECT_EQ(readLe(p + 24, 8), 0x0102030405060708ULL) << "cqid";
  EXPECT_EQ(readLe(p + 32, 8), 0x1112131415161718ULL) << "uqid";
  EXPECT_EQ(readLe(p + 40, 8), 0x2122232425262728ULL) << "csid";
  EXPECT_EQ(readLe(p + 48, 8), 0x3132333435363738ULL) << "usid";
}

TEST(ClientMessageLayout, EveryRecordTypeMatchesItsTable) {
  for (const LayoutCase& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    ClientMessagePtr record = c.make();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, c.type);
    EXPECT_EQ(record->roomId, 0x55667788u);
    // Must stay an ASSERT ahead of the reads below, which go through raw pointers and would run
    // past the end of a record that is too short.
    ASSERT_EQ(record->bytes.size(), c.size);
    EXPECT_EQ(clientMessageSize(*record), c.size);
    expectHead(*record, c.type);
    for (const Field& f : c.fields) {
      EXPECT_EQ(readLe(record->bytes.data() + f.offset, f.size), f.value) << "offset " << f.offset;
    }
    for (const TextField& t : c.texts) {
      EXPECT_EQ(record->bytes[t.offset], t.text.size()) << "length byte at " << t.offset;
      // The length is passed explicitly because the slot carries a length byte in front; the read
      // does not depend on a terminator.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->bytes.data()) + t.offset + 1, t.text.size()), t.text);
    }
  }
}

TEST(ClientMessageLayout, SizesOfRecordsWithoutWriters) {
  struct SizeCase {
    uint16_t type;
    size_t n;  // the count at 58 for types 9 and 10
    size_t size;
  };
  // Types 9 and 10 are 60 bytes plus the count, so 17 gives 77. Type 16 gets a 60-byte buffer and
  // must still yield 0, which shows that the size comes from the type and not from the vector.
  const SizeCase cases[] = {{2, 0, 60}, {7, 0, 60}, {9, 0, 60}, {9, 5, 65}, {10, 17, 77}, {16, 0, 0}};
  for (const SizeCase& c : cases) {
    ClientMessage record;
    record.type = c.type;
    record.bytes.assign(60 + c.n, 0);
    record.bytes[58] = static_cast<uint8_t>(c.n);
    EXPECT_EQ(clientMessageSize(record), c.size) << "type " << c.type;
  }
}

JoinReportFacts joinFacts() {
  JoinReportFacts f;
  f.clientIp = "203.0.113.9:40022";
  f.appKey = "app-key";
  f.roomName = "room-9";
  f.authTime = 1;
  f.dnsResolveTime = 2;
  f.connectCenterTime = 3;
  f.tcpQueryCenterTime = 4;
  f.udpQueryCenterTime = 5;
  f.connectServerTime = 6;
  f.networkStatus = 7;
  f.earPhoneStatus = 8;
  f.audioProfile = 9;
  f.channelProfile = 10;
  f.role = 1;
  return f;
}

// The braces fill the members by position, so this order has to follow the declaration of
// DeviceDescription.
DeviceDescription device() { return DeviceDescription{"com.kiv.demo", "Maker", "Model X", "board", "13"}; }

TEST(JoinReport, HeadThenJsonMembersInOrder) {
  ClientMessagePtr record = newJoinReport(testIds(), kTime, 1, device(), joinFacts());
  ASSERT_GT(record->bytes.size(), kClientMessageHeadSize);
  expectHead(*record, 0);
  std::string text(record->bytes.begin() + kClientMessageHeadSize, record->bytes.end());
  // The ordered variant keeps the members as they were written. Plain nlohmann::json sorts its
  // keys, and the comparison with order would then say nothing about the wire.
  auto json = nlohmann::ordered_json::parse(text);
  const std::vector<std::string> order = {
      "status", "devPackage", "manufacturer", "model", "platform", "osVersion", "kivVersion", "ip",
      "region", "appKey", "roomName", "authTime", "dnsResolveTime", "connectCenterTime", "tcpQueryCenterTime",
      "udpQueryCenterTime", "connectServerTime", "networkStatus", "earPhoneStatus", "audioProfile",
      "channelProfile", "role"};
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, order);
  EXPECT_EQ(json["status"], 1);
  EXPECT_EQ(json["devPackage"], "com.kiv.demo");
  EXPECT_EQ(json["model"], "Model X");
  EXPECT_EQ(json["kivVersion"], "220909_30cbfa98");
  EXPECT_EQ(json["ip"], "203.0.113.9");
  EXPECT_EQ(json["region"], "");
  EXPECT_EQ(json["roomName"], "room-9");
  EXPECT_EQ(json["udpQueryCenterTime"], 5);
  EXPECT_EQ(json["channelProfile"], 10);
  EXPECT_EQ(json["role"], 1);
  EXPECT_EQ(text.back(), '}') << "no terminator on the wire";
}

TEST(JoinReport, OddDeviceTextsStillGiveValidJsonThatFitsThePacket) {
  DeviceDescription d = device();
  // The bytes 0xff and 0xfe do not occur in valid UTF-8. The space after them also matters to the
  // compiler, since a hex digit there would be taken into the escape.
  d.model = std::string("\xff\xfe bad utf-8 ") + std::string(3000, 'm');
  // Escaped, this text alone grows to 500 x 6 = 3000 characters. Shortening must respect the
  // escapes, because parse throws on JSON that is cut in the middle of one.
  d.manufacturer = std::string(500, '\x01');  // escapes to six bytes each
  ClientMessagePtr record = newJoinReport(testIds(), kTime, 0, d, joinFacts());
  // Copied out here because the record itself is moved away at the end of the test.
  std::string text(record->bytes.begin() + kClientMessageHeadSize, record->bytes.end());
  EXPECT_LE(text.size(), kMaxJoinJsonSize);
  auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["status"], 0);
  EXPECT_EQ(json["roomName"], "room-9");
  EXPECT_TRUE(StatisticsManager::messageToPacket(std::move(record)));
}

TEST(StatisticsPacket, FrameLengthAndRoomIdInTheHeader) {
  TcpRTPPacket packet(0x0A0B0C0D);
  EXPECT_EQ(packet.length(), 24u);
  // The frame length is big-endian and counts the whole packet, its own four bytes included, while
  // the room id at 4 + 12 = 16 is little-endian.
  EXPECT_EQ(readBe32(packet.data()), 24u);
  EXPECT_EQ(readLe(packet.data() + 4 + 12, 4), 0x0A0B0C0Du);
  EXPECT_EQ(packet.roomId(), 0x0A0B0C0Du);
  // Just the first byte is 1, which marks where the record begins in the packet. Appending must
  // also rewrite the length: 24 + 74 = 98.
  uint8_t record[74] = {1};
  ASSERT_TRUE(packet.append(record, sizeof(record)));
  EXPECT_EQ(readBe32(packet.data()), 98u);
  EXPECT_EQ(packet.data()[24], 1);
}

TEST(StatisticsPacket, RecordsSentAtOnceGetPacketsOfTheirOwn) {
  struct Case {
    const char* name;
    std::function<ClientMessagePtr()> make;
    size_t packetLength;  // 0: no packet
  };
  // A packet is the 24-byte header plus the record: 24 + 90 = 114 for the event and 24 + 58 = 82
  // for the leave report. The two types with 0 must come back as a null pointer.
  const Case cases[] = {
      {"event", [] { return newEventReport(testIds(), kTime, 2, nullptr); }, 114},
      {"leave", [] { return newLeaveReport(testIds(), kTime, 0); }, 82},
      {"route", [] { return newAudioRouteReport(testIds(), kTime, 1); }, 0},
      {"dns", [] { return newDnsReport(testIds(), kTime, "k", "r", 1, "d"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpRTPPacketPtr packet = StatisticsManager::messageToPacket(c.make());
    if (c.packetLength == 0) {
      EXPECT_FALSE(packet);
      continue;
    }
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->length(), c.packetLength);
    EXPECT_EQ(readBe32(packet->data()), c.packetLength);
    EXPECT_EQ(packet->roomId(), 0x55667788u);
    // The first record was given away to messageToPacket, so a second one is made to learn the
    // type. It sits at 24 + 10, the type's place in the head.
    EXPECT_EQ(readLe(packet->data() + 24 + 10, 2), c.make()->type) << "record at 24";
  }

  ClientMessagePtr join = newJoinReport(testIds(), kTime, 1, device(), joinFacts());
  // Taken before the move below, after which join can no longer be asked for its size.
  size_t jsonLength = join->bytes.size() - kClientMessageHeadSize;
  TcpRTPPacketPtr packet = StatisticsManager::messageToPacket(std::move(join));
  ASSERT_TRUE(packet);
  // 80 is the 24-byte packet header plus the 56-byte record head.
  EXPECT_EQ(packet->length(), jsonLength + 80);
  EXPECT_EQ(packet->data()[80], '{') << "JSON from 80";
}

}  // namespace
}  // namespace Kiv

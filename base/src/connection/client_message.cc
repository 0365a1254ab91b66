/*
 * Builds the statistics records as ready wire bytes and puts them into TCP frames. The builders
 * for fixed-layout records get a zeroed buffer with a filled head from newRecord, then write their
 * own fields at fixed offsets from byte 56 on; the join report appends JSON text instead.
 * packetForRecord copies a finished record behind the frame's length prefix and header space. The
 * offsets written, the sizes passed to newRecord and the table in clientMessageSize describe the
 * same layouts, so a change to one must be made in the others. Nothing here keeps state between
 * calls.
 */
#include "connection/client_message.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/settings.h"

namespace Kiv {

namespace {

// Writing byte by byte makes the result independent of the host's byte order and allows odd
// offsets, which the packed records do use (61, 63, 67 and 69 in the video send report).
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A length byte and at most `capacity` text bytes; the rest of the field stays zero.
void putText(uint8_t* p, size_t capacity, const std::string& text) {
  // The field takes capacity + 1 bytes, and because the length is a single byte, capacity must not
  // exceed 255. The cut counts bytes, so a long UTF-8 text may end inside a character here, unlike
  // in the JSON texts.
  size_t n = text.size() < capacity ? text.size() : capacity;
  p[0] = static_cast<uint8_t>(n);
  memcpy(p + 1, text.data(), n);
}

uint8_t roundedByte(double v) {
  if (!(v > 0)) return 0;  // also NaN
  // Rounds to nearest instead of truncating: 29.97 is stored as 30, 0.4 as 0.
  return static_cast<uint8_t>(static_cast<uint64_t>(std::llround(v)));
}

// The type and room id are kept both in the struct and in the head bytes: clientMessageSize and
// packetForRecord read the struct, the receiver reads the bytes. `size` must be at least the 56
// head bytes, because the head is written without a check.
ClientMessagePtr newRecord(const StatisticsIds& ids, uint64_t timeMs, uint16_t type, size_t size) {
  auto record = std::make_unique<ClientMessage>();
  record->type = type;
  record->roomId = ids.roomId;
  // Builders rely on this zero fill for whatever they skip: text padding, unused event data and
  // the substream fields.
  record->bytes.assign(size, 0);
  uint8_t* p = record->bytes.data();
  putLe64(p + 0, timeMs);
  putLe16(p + 8, kClientMessageVersion);
  putLe16(p + 10, type);
  putLe32(p + 12, ids.appId);
  putLe32(p + 16, ids.roomId);
  putLe32(p + 20, ids.userId);
  putLe64(p + 24, ids.channelQueryId);
  putLe64(p + 32, ids.userQueryId);
  putLe64(p + 40, ids.channelSessionId);
  putLe64(p + 48, ids.userSessionId);
  return record;
}

// The application key and room name that open the connection reports (offsets 56 to 153).
void putKeyAndRoom(uint8_t* p, const std::string& appKey, const std::string& roomName) {
  // The key takes 1 + 32 bytes from 56 to 88, the room name 1 + 64 bytes from 89 to 153, so the
  // first free offset is 154.
  putText(p + 56, 32, appKey);
  putText(p + 89, 64, roomName);
}

// The sizes follow from the last field: the domain at 156 takes 1 + 64 bytes, giving 221; a
// four-byte address at 156 ends at 160, and one at 158 ends at 162.
constexpr size_t kDnsSize = 221;
constexpr size_t kConnectSize = 160;
constexpr size_t kQuerySize = 162;

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[n] is the first byte to be dropped. While it is a continuation byte (10xxxxxx), the cut
  // lies inside a character and moves back to its lead byte. With the bytes C3 A9 and limit 1,
  // text[1] is A9, so n becomes 0 and the whole character goes.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string joinJson(int status, const DeviceDescription& device, const JoinReportFacts& facts,
                     size_t textLimit) {
  auto cut = [textLimit](const std::string& s) { return cutUtf8(s, textLimit); };
  std::string ip = facts.clientIp.substr(0, facts.clientIp.find(':'));
  // ordered_json writes the keys in the order they are assigned below, where the plain json type
  // would sort them by name.
  nlohmann::ordered_json j;
  j["status"] = status;
  j["devPackage"] = cut(device.devPackage);
  j["manufacturer"] = cut(device.manufacturer);
  j["model"] = cut(device.model);
  j["platform"] = cut(device.platform);
  j["osVersion"] = cut(device.osVersion);
  j["kivVersion"] = kivVersionText();
  j["ip"] = cut(ip);
  j["region"] = "";
  j["appKey"] = cut(facts.appKey);
  j["roomName"] = cut(facts.roomName);
  j["authTime"] = facts.authTime;
  j["dnsResolveTime"] = facts.dnsResolveTime;
  j["connectCenterTime"] = facts.connectCenterTime;
  j["tcpQueryCenterTime"] = facts.tcpQueryCenterTime;
  j["udpQueryCenterTime"] = facts.udpQueryCenterTime;
  j["connectServerTime"] = facts.connectServerTime;
  j["networkStatus"] = facts.networkStatus;
  j["earPhoneStatus"] = facts.earPhoneStatus;
  j["audioProfile"] = facts.audioProfile;
  j["channelProfile"] = facts.channelProfile;
  j["role"] = facts.role;
  // Device texts come from system properties: bytes that are not UTF-8 are replaced, not thrown on.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

size_t clientMessageSize(const ClientMessage& record) {
  switch (record.type) {
    case kMsgLeave:
    case kMsgAudioRoute:
      return 58;
    case kMsgReserved2:
    case kMsgReserved7:
      return 60;
    case kMsgDns:
      return kDnsSize;
    case kMsgCenterConnect:
    case kMsgServerConnect:
      return kConnectSize;
    case kMsgCenterQuery:
      return kQuerySize;
    case kMsgReserved9:
    case kMsgReserved10:
      // The count occupies bytes 58 and 59, so a shorter record cannot be read and yields 0. A
      // count of 12 gives 72; the result is not compared with the bytes the record really holds.
      if (record.bytes.size() < 60) return 0;
      return 60 + getLe16(record.bytes.data() + 58);
    case kMsgNetStat:
      return 74;
    case kMsgServerProbe:
      return 70;
    case kMsgEvent:
      return 90;
    case kMsgVideoSend:
      return 85;
    case kMsgVideoReceive:
      return 81;
    default:
      return 0;
  }
}

DeviceDescription DeviceDescription::fromSettings() {
  DeviceDescription d;
  d.devPackage = getDevicePackage();
  d.manufacturer = getDeviceManufacturer();
  d.model = getDeviceModel();
  d.platform = getDevicePlatform();
  d.osVersion = getDeviceVersion();
  return d;
}

std::string kivVersionText() {
  char text[64];
  snprintf(text, sizeof(text), "%d_%s", kKivBuildNumber, kKivBuildTag);
  return text;
}

std::string buildJoinReportJson(int status, const DeviceDescription& device, const JoinReportFacts& facts) {
  // In practice the texts are short and the first pass fits; the cuts only bound odd inputs.
  for (size_t limit : {size_t{1336}, size_t{96}, size_t{48}, size_t{16}, size_t{0}}) {
    // The limit applies to each text before escaping, and escaping can lengthen it (a quote
    // becomes two bytes, a control character up to six). That is why the finished JSON is measured
    // and rebuilt with a smaller limit if it is too long.
    std::string json = joinJson(status, device, facts, limit);
    if (json.size() <= kMaxJoinJsonSize) return json;
  }
  return std::string();  // not reached: with empty texts the JSON is a few hundred bytes
}

ClientMessagePtr newJoinReport(const StatisticsIds& ids, uint64_t timeMs, int status,
                               const DeviceDescription& device, const JoinReportFacts& facts) {
  std::string json = buildJoinReportJson(status, device, facts);
  // Starts with the head alone, and the JSON sets the final length. At the largest, 56 + 1336 =
  // 1392 bytes, which with the 24 bytes before the records fills the 1416-byte packet exactly.
  auto record = newRecord(ids, timeMs, kMsgJoin, kClientMessageHeadSize);
  record->bytes.insert(record->bytes.end(), json.begin(), json.end());
  return record;
}

ClientMessagePtr newLeaveReport(const StatisticsIds& ids, uint64_t timeMs, uint16_t reason) {
  auto record = newRecord(ids, timeMs, kMsgLeave, 58);
  putLe16(record->bytes.data() + 56, reason);
  return record;
}

ClientMessagePtr newDnsReport(const StatisticsIds& ids, uint64_t timeMs, const std::string& appKey,
                              const std::string& roomName, int16_t costMs, const std::string& domain) {
  auto record = newRecord(ids, timeMs, kMsgDns, kDnsSize);
  uint8_t* p = record->bytes.data();
  putKeyAndRoom(p, appKey, roomName);
  // A negative cost keeps its two's complement bits, so -1 is stored as FF FF.
  putLe16(p + 154, static_cast<uint16_t>(costMs));
  putText(p + 156, 64, domain);
  return record;
}

ClientMessagePtr newCenterConnectReport(const StatisticsIds& ids, uint64_t timeMs, const std::string& appKey,
                                        const std::string& roomName, int16_t costMs, uint32_t ipv4) {
  auto record = newRecord(ids, timeMs, kMsgCenterConnect, kConnectSize);
  uint8_t* p = record->bytes.data();
  putKeyAndRoom(p, appKey, roomName);
  putLe16(p + 154, static_cast<uint16_t>(costMs));
  // The value is already in network order, so its bytes are copied as they lie in memory; putLe32
  // would reverse them on a big-endian host.
  memcpy(p + 156, &ipv4, 4);
  return record;
}

ClientMessagePtr newQueryReport(const StatisticsIds& ids, uint64_t timeMs, const std::string& appKey,
                                const std::string& roomName, int16_t tcpCostMs, int16_t udpCostMs,
                                uint32_t ipv4) {
  auto record = newRecord(ids, timeMs, kMsgCenterQuery, kQuerySize);
  uint8_t* p = record->bytes.data();
  putKeyAndRoom(p, appKey, roomName);
  putLe16(p + 154, static_cast<uint16_t>(tcpCostMs));
  putLe16(p + 156, static_cast<uint16_t>(udpCostMs));
  memcpy(p + 158, &ipv4, 4);
  return record;
}

ClientMessagePtr newServerConnectReport(const StatisticsIds& ids, uint64_t timeMs, const std::string& appKey,
                                        const std::string& roomName, int16_t costMs, uint32_t ipv4) {
  // Both connect reports share one layout, so only the type differs. It has to be replaced in the
  // struct and at head offset 10, or the two would disagree.
  auto record = newCenterConnectReport(ids, timeMs, appKey, roomName, costMs, ipv4);
  record->type = kMsgServerConnect;
  putLe16(record->bytes.data() + 10, kMsgServerConnect);
  return record;
}

ClientMessagePtr newAudioRouteReport(const StatisticsIds& ids, uint64_t timeMs, uint16_t route) {
  auto record = newRecord(ids, timeMs, kMsgAudioRoute, 58);
  putLe16(record->bytes.data() + 56, route);
  return record;
}

ClientMessagePtr newNetStatReport(const StatisticsIds& ids, uint64_t timeMs, const NetStatReportFields& f) {
  auto record = newRecord(ids, timeMs, kMsgNetStat, 74);
  uint8_t* p = record->bytes.data();
  p[56] = f.cpuPercent;
  p[57] = f.txQuality;
  p[58] = f.rxQuality;
  p[59] = f.upLoss;
  p[60] = f.downLoss;
  // Filler that puts the 16-bit rtt at offset 62.
  p[61] = 0;
  putLe16(p + 62, f.rtt);
  putLe16(p + 64, f.jitter);
  putLe32(p + 66, f.bytesSentPerSecond);
  putLe32(p + 70, f.audioBytesReceivedPerSecond);
  return record;
}

ClientMessagePtr newServerProbeReport(const StatisticsIds& ids, uint64_t timeMs, uint8_t upLoss, uint8_t downLoss,
                                      uint16_t rtt, uint16_t jitter, uint32_t probeValue1, uint32_t probeValue2) {
  auto record = newRecord(ids, timeMs, kMsgServerProbe, 70);
  uint8_t* p = record->bytes.data();
  p[56] = upLoss;
  p[57] = downLoss;
  putLe16(p + 58, rtt);
  putLe16(p + 60, jitter);
  putLe32(p + 62, probeValue1);
  putLe32(p + 66, probeValue2);
  return record;
}

ClientMessagePtr newEventReport(const StatisticsIds& ids, uint64_t timeMs, uint16_t kind, const uint8_t* data,
                                size_t length) {
  auto record = newRecord(ids, timeMs, kMsgEvent, 90);
  uint8_t* p = record->bytes.data();
  putLe16(p + 56, kind);
  // With null data the 32 bytes stay zero whatever the length says. Longer input is cut, as 58 +
  // 32 already reaches the record's 90 bytes.
  if (data != nullptr) memcpy(p + 58, data, length < kEventDataSize ? length : kEventDataSize);
  return record;
}

ClientMessagePtr newVideoSendReport(const StatisticsIds& ids, uint64_t timeMs, const VideoSendSnapshot& s,
                                    uint32_t sendBandwidthBps) {
  auto record = newRecord(ids, timeMs, kMsgVideoSend, 85);
  uint8_t* p = record->bytes.data();
  putLe16(p + 56, static_cast<uint16_t>(s.inputWidth));
  putLe16(p + 58, static_cast<uint16_t>(s.inputHeight));
  p[60] = roundedByte(s.inputFrameRate);
  // Without a substream, bytes 61 to 64 and 77 to 80 stay zero; the offsets of the other fields do
  // not move.
  if (s.hasSubstream) {
    putLe16(p + 61, static_cast<uint16_t>(s.substreamWidth));
    putLe16(p + 63, static_cast<uint16_t>(s.substreamHeight));
    putLe32(p + 77, s.substreamRetransmitBitrateBps);
  }
  p[65] = roundedByte(s.encodeFrameRate);
  p[66] = static_cast<uint8_t>(s.encodeUsagePercent);
  putLe16(p + 67, static_cast<uint16_t>(s.avgEncodeTimeMs));
  putLe32(p + 69, s.targetMediaBitrateBps);
  putLe32(p + 73, s.mediaBitrateBps);
  putLe32(p + 81, sendBandwidthBps);
  return record;
}

ClientMessagePtr newVideoReceiveReport(const StatisticsIds& ids, uint64_t timeMs, const VideoReceiveSnapshot& s,
                                       uint32_t receiveBandwidthBps) {
  auto record = newRecord(ids, timeMs, kMsgVideoReceive, 81);
  uint8_t* p = record->bytes.data();
  putLe32(p + 56, s.ssrc);
  putLe16(p + 60, static_cast<uint16_t>(s.width));
  putLe16(p + 62, static_cast<uint16_t>(s.height));
  putLe16(p + 64, static_cast<uint16_t>(s.decodeMs));
  p[66] = static_cast<uint8_t>(s.decodeFrameRate);
  p[67] = static_cast<uint8_t>(s.networkFrameRate);
  p[68] = static_cast<uint8_t>(s.renderFrameRate);
  putLe16(p + 69, static_cast<uint16_t>(s.freezesSinceLast));
  putLe16(p + 71, static_cast<uint16_t>(s.framesDroppedSinceLast));
  putLe32(p + 73, s.receivedBitrateBps);
  putLe32(p + 77, receiveBandwidthBps);
  return record;
}

TcpRTPPacket::TcpRTPPacket(uint32_t roomId) {
  // The room id lies 12 bytes into the header, which itself follows the 4-byte length prefix, so
  // it starts at buffer offset 16.
  putLe32(buffer_.data() + 4 + 12, roomId);
  setLength(kRecordsOffset);
}

// Read back from the frame bytes, not from a separate member, so a write through data() over
// offsets 16 to 19 changes the result.
uint32_t TcpRTPPacket::roomId() const {
  const uint8_t* p = buffer_.data() + 4 + 12;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool TcpRTPPacket::append(const uint8_t* bytes, size_t size) {
  // length_ starts at 24 and grows only by sizes accepted here, so the subtraction cannot wrap,
  // while length_ + size could for a huge size. On refusal the packet is left unchanged.
  // kMergeLimit is not checked here; only the full capacity counts.
  if (size > kCapacity - length_) return false;
  memcpy(buffer_.data() + length_, bytes, size);
  setLength(length_ + size);
  return true;
}

// Keeps the member and the frame's prefix in step, so length changes must go through here. The
// prefix is big-endian, unlike the record fields: one 58-byte record gives 24 + 58 = 82, stored as
// 00 00 00 52.
void TcpRTPPacket::setLength(size_t length) {
  length_ = length;
  uint32_t v = static_cast<uint32_t>(length);
  buffer_[0] = static_cast<uint8_t>(v >> 24);
  buffer_[1] = static_cast<uint8_t>(v >> 16);
  buffer_[2] = static_cast<uint8_t>(v >> 8);
  buffer_[3] = static_cast<uint8_t>(v);
}

TcpRTPPacketPtr packetForRecord(const ClientMessage& record) {
  auto packet = std::make_shared<TcpRTPPacket>(record.roomId);
  // A record of more than 1416 - 24 = 1392 bytes does not fit and gives a null pointer, which the
  // caller has to handle.
  if (!packet->append(record.bytes.data(), record.bytes.size())) return nullptr;
  return packet;
}

}  // namespace Kiv

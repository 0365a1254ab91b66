// Statistics records (Kiv::ClientMessage) that each channel reports to its media server as payload
// type 125, and the frame buffer (TcpRTPPacket) they travel in. Every record starts with the same
// 56-byte head; integers are little-endian, records are packed, and texts in fixed fields are a
// length byte followed by the text bytes.
#ifndef KIV_CONNECTION_CLIENT_MESSAGE_H_
#define KIV_CONNECTION_CLIENT_MESSAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kiv {

// Record types.
enum ClientMessageType : uint16_t {
  kMsgJoin = 0,
  kMsgLeave = 1,
  kMsgReserved2 = 2,
  kMsgDns = 3,
  kMsgCenterConnect = 4,
  kMsgCenterQuery = 5,
  kMsgServerConnect = 6,
  kMsgReserved7 = 7,
  kMsgAudioRoute = 8,
  kMsgReserved9 = 9,
  kMsgReserved10 = 10,
  kMsgNetStat = 11,
  kMsgServerProbe = 12,
  kMsgEvent = 13,
  kMsgVideoSend = 14,
  kMsgVideoReceive = 15,
};
inline constexpr uint16_t kMaxClientMessageType = 15;

// Event kinds of type 13 records.
enum StatEventKind : uint16_t {
  kEventJoinAck = 0,
  kEventLeave = 1,
  kEventFirstAudio = 2,
  kEventOwnRecord = 3,
  kEventAudioRoute = 5,
  kEventConnectionInterrupted = 6,
  kEventRejoinAck = 7,
};

inline constexpr size_t kClientMessageHeadSize = 56;
inline constexpr uint16_t kClientMessageVersion = 1;
inline constexpr size_t kEventDataSize = 32;

// The identifiers every record head carries; the caller reads them from the handler and the
// channel record at the time the record is made.
struct StatisticsIds {
  uint32_t appId = 0;
  uint32_t roomId = 0;  // the channel key from the center reply, 0 before it
  uint32_t userId = 0;
  uint64_t channelQueryId = 0;
  uint64_t userQueryId = 0;
  uint64_t channelSessionId = 0;
  uint64_t userSessionId = 0;
};

// One record, held as the bytes it has on the wire (head included). A type 0 record holds the head
// followed by its JSON text.
struct ClientMessage {
  uint16_t type = 0;
  uint32_t roomId = 0;
  std::vector<uint8_t> bytes;
};
using ClientMessagePtr = std::unique_ptr<ClientMessage>;

// Size on the wire of a record of `type`; for types 9 and 10 it depends on the 16-bit count at 58,
// so the record is needed. 0 for type 0 (variable) and for unknown types.
size_t clientMessageSize(const ClientMessage& record);

// What the join report tells besides the device texts, read from the handler and the channel
// record when the report is made.
struct JoinReportFacts {
  std::string clientIp;  // the client address from the center reply, possibly "ip:port"
  std::string appKey;
  std::string roomName;
  int32_t authTime = 0;
  int32_t dnsResolveTime = 0;
  int32_t connectCenterTime = 0;
  int32_t tcpQueryCenterTime = 0;
  int32_t udpQueryCenterTime = 0;
  int32_t connectServerTime = 0;
  int32_t networkStatus = 0;
  int32_t earPhoneStatus = 0;
  int32_t audioProfile = 0;
  int32_t channelProfile = 0;
  int32_t role = 0;
};

// The device description of the join report; `fromSettings` reads the process-wide device texts.
struct DeviceDescription {
  std::string devPackage;
  std::string manufacturer;
  std::string model;
  std::string platform;
  std::string osVersion;
  static DeviceDescription fromSettings();
};

// The build the join report names: "%d_%s" of the build number and the build tag.
inline constexpr int kKivBuildNumber = 220909;
inline constexpr char kKivBuildTag[] = "30cbfa98";
std::string kivVersionText();

// Most JSON bytes a join report may carry (the 1416-byte packet less the frame header and the head).
inline constexpr size_t kMaxJoinJsonSize = 1336;

// The join report's JSON text; texts are shortened (never cut inside a UTF-8 sequence, invalid
// bytes replaced) until the text fits kMaxJoinJsonSize.
std::string buildJoinReportJson(int status, const DeviceDescription& device, const JoinReportFacts& facts);

// Records; `timeMs` is the wall-clock time the record is made (currentTimeMs()).
ClientMessagePtr newJoinReport(const StatisticsIds& ids, uint64_t timeMs, int status,
                               const DeviceDescription& device, const JoinReportFacts& facts);
ClientMessagePtr newLeaveReport(const StatisticsIds& ids, uint64_t timeMs, uint16_t reason);
ClientMessagePtr newDnsReport(const StatisticsIds& ids, uint64_t timeMs, const std::string& appKey,
                              const std::string& roomName, int16_t costMs, const std::string& domain);
// `ipv4` is the address in network order, stored as its four bytes.
ClientMessagePtr newCenterConnectReport(const StatisticsIds& ids, uint64_t timeMs, const std::string& appKey,
                                        const std::string& roomName, int16_t costMs, uint32_t ipv4);
ClientMessagePtr newQueryReport(const StatisticsIds& ids, uint64_t timeMs, const std::string& appKey,
                                const std::string& roomName, int16_t tcpCostMs, int16_t udpCostMs,
                                uint32_t ipv4);
ClientMessagePtr newServerConnectReport(const StatisticsIds& ids, uint64_t timeMs, const std::string& appKey,
                                        const std::string& roomName, int16_t costMs, uint32_t ipv4);
ClientMessagePtr newAudioRouteReport(const StatisticsIds& ids, uint64_t timeMs, uint16_t route);

struct NetStatReportFields {
  uint8_t cpuPercent = 0;
  uint8_t txQuality = 0;
  uint8_t rxQuality = 0;
  uint8_t upLoss = 0;
  uint8_t downLoss = 0;
  uint16_t rtt = 0;
  uint16_t jitter = 0;
  uint32_t bytesSentPerSecond = 0;
  uint32_t audioBytesReceivedPerSecond = 0;
};
ClientMessagePtr newNetStatReport(const StatisticsIds& ids, uint64_t timeMs, const NetStatReportFields& fields);

ClientMessagePtr newServerProbeReport(const StatisticsIds& ids, uint64_t timeMs, uint8_t upLoss, uint8_t downLoss,
                                      uint16_t rtt, uint16_t jitter, uint32_t probeValue1, uint32_t probeValue2);
// The first `length` bytes of `data` (at most 32) fill the event data; the rest stays zero.
ClientMessagePtr newEventReport(const StatisticsIds& ids, uint64_t timeMs, uint16_t kind,
                                const uint8_t* data = nullptr, size_t length = 0);

// The video engine's send statistics snapshot, reduced to what the type 14 record reports. Without a
// video engine no such record is made.
struct VideoSendSnapshot {
  int32_t inputWidth = 0;  // of the last frame handed to the send stream
  int32_t inputHeight = 0;
  double inputFrameRate = 0;
  bool hasSubstream = false;  // the values below describe the substream with the smallest SSRC
  int32_t substreamWidth = 0;
  int32_t substreamHeight = 0;
  uint32_t substreamRetransmitBitrateBps = 0;
  double encodeFrameRate = 0;
  int32_t encodeUsagePercent = 0;
  int32_t avgEncodeTimeMs = 0;
  uint32_t targetMediaBitrateBps = 0;
  uint32_t mediaBitrateBps = 0;
};

// One started receive stream's snapshot for the type 15 record.
struct VideoReceiveSnapshot {
  uint32_t ssrc = 0;
  int32_t width = 0;  // of the last rendered frame
  int32_t height = 0;
  int32_t decodeMs = 0;
  int32_t decodeFrameRate = 0;
  int32_t networkFrameRate = 0;
  int32_t renderFrameRate = 0;
  int32_t freezesSinceLast = 0;
  int32_t framesDroppedSinceLast = 0;
  uint32_t receivedBitrateBps = 0;  // media SSRC plus its retransmission SSRC
};

ClientMessagePtr newVideoSendReport(const StatisticsIds& ids, uint64_t timeMs, const VideoSendSnapshot& snapshot,
                                    uint32_t sendBandwidthBps);
ClientMessagePtr newVideoReceiveReport(const StatisticsIds& ids, uint64_t timeMs,
                                       const VideoReceiveSnapshot& snapshot, uint32_t receiveBandwidthBps);

// A statistics frame: 32-bit big-endian total length (counting itself and the header), the 20-byte
// protocol header (filled when sent; the room id is put at header offset 12 when the packet is
// made), then records back to back.
class TcpRTPPacket {
 public:
  static constexpr size_t kCapacity = 1416;
  static constexpr size_t kRecordsOffset = 24;
  // A merged packet stays below this length.
  static constexpr size_t kMergeLimit = 366;

  explicit TcpRTPPacket(uint32_t roomId);
  uint8_t* data() { return buffer_.data(); }
  const uint8_t* data() const { return buffer_.data(); }
  size_t length() const { return length_; }
  uint32_t roomId() const;
  // Appends when the bytes fit the buffer; false otherwise.
  bool append(const uint8_t* bytes, size_t size);

 private:
  void setLength(size_t length);
  std::array<uint8_t, kCapacity> buffer_{};
  size_t length_ = kRecordsOffset;
};
using TcpRTPPacketPtr = std::shared_ptr<TcpRTPPacket>;

// A packet holding the one record (any type; type 0 carries at most kMaxJoinJsonSize JSON bytes).
TcpRTPPacketPtr packetForRecord(const ClientMessage& record);

}  // namespace Kiv

#endif  // KIV_CONNECTION_CLIENT_MESSAGE_H_

// The media service's wire format: the 20-byte protocol header, the payload types with the
// transports each may use, and the framing of TCP messages (a 32-bit big-endian length that counts
// itself, then header and payload).
#ifndef KIV_CONNECTION_PROTOCOL_HEADER_H_
#define KIV_CONNECTION_PROTOCOL_HEADER_H_

#include <cstddef>
#include <cstdint>

namespace Kiv {

inline constexpr size_t kProtocolHeaderSize = 20;
// Audio packets use only the first 16 bytes of the header.
inline constexpr size_t kAudioHeaderSize = 16;
inline constexpr size_t kTcpLengthSize = 4;
inline constexpr size_t kTcpMinMessageSize = kTcpLengthSize + kProtocolHeaderSize;
inline constexpr size_t kMaxCommandPayload = 1392;
inline constexpr size_t kMaxTcpFrameLength = 1310700;

inline constexpr uint8_t kFlagsCommand = 0x40;
inline constexpr uint8_t kFlagsJoin = 0x50;
inline constexpr uint8_t kResponseBit = 0x80;

enum PayloadType : uint8_t {
  PT_AUDIO = 97,
  PT_VIDEO = 98,
  PT_VIDEO_FEC = 106,
  PT_AUDIO_FEC = 107,
  PT_VIDEO_CMD = 108,
  PT_KICK = 109,
  PT_JOIN = 110,
  PT_LEAVE = 111,
  PT_HEARTBEAT = 113,
  PT_MUTE = 116,
  PT_UNMUTE = 117,
  PT_TALKER = 118,
  PT_AUDIENCE = 119,
  PT_NET_STAT = 120,
  PT_CERTIFICATE = 121,
  PT_STATISTICS = 125,
  PT_STREAM_SWITCH = 126,
  PT_UPLOAD_LOG = 127,
};

// The transport a message came over, as `onMessage` and the listener slots see it.
enum MessageTransport : int { kTransportTcp = 0, kTransportUdp = 1 };

struct ProtocolHeader {
  uint8_t flags = 0;
  bool response = false;
  uint8_t payloadType = 0;
  uint16_t sequence = 0;
  uint32_t sendTime = 0;
  uint32_t userId = 0;
  uint32_t roomId = 0;
  uint32_t status = 0;
};

// Reads 20 bytes; the caller has checked the length.
ProtocolHeader readHeader(const uint8_t* data);
void writeHeader(const ProtocolHeader& header, uint8_t* data);

uint16_t readLe16(const uint8_t* p);
uint32_t readLe32(const uint8_t* p);
uint64_t readLe64(const uint8_t* p);
uint32_t readBe32(const uint8_t* p);
void writeLe16(uint8_t* p, uint16_t v);
void writeLe32(uint8_t* p, uint32_t v);
void writeLe64(uint8_t* p, uint64_t v);
void writeBe32(uint8_t* p, uint32_t v);

// Admissibility of a received control message. Returns true when the type may be handled over
// `transport`; otherwise sets `rejectLog` to the error line to log (null when the type is dropped
// silently).
bool isAdmissible(uint8_t payloadType, int transport, const char** rejectLog);

}  // namespace Kiv

#endif  // KIV_CONNECTION_PROTOCOL_HEADER_H_

/*
 * Moves protocol values between byte buffers and the header struct one byte at a time, so neither
 * host byte order nor alignment matters, and decides which control types may arrive over which
 * transport. The 64-bit helpers are built on the 32-bit ones, and the header functions on the
 * little-endian ones. No function here checks a buffer's size, so the caller must have the full
 * width of the value, or 20 bytes for a header, available.
 */
#include "connection/protocol_header.h"

namespace Kiv {

uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t readLe64(const uint8_t* p) {
  return static_cast<uint64_t>(readLe32(p)) | (static_cast<uint64_t>(readLe32(p + 4)) << 32);
}

uint32_t readBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void writeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void writeLe64(uint8_t* p, uint64_t v) {
  writeLe32(p, static_cast<uint32_t>(v));
  writeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

void writeBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

ProtocolHeader readHeader(const uint8_t* data) {
  ProtocolHeader h;
  h.flags = data[0];
  h.response = (data[1] & kResponseBit) != 0;
  // Byte 1 holds two fields: 0xF1 gives response true and type 113, a heartbeat.
  h.payloadType = data[1] & 0x7F;
  h.sequence = readLe16(data + 2);
  h.sendTime = readLe32(data + 4);
  h.userId = readLe32(data + 8);
  h.roomId = readLe32(data + 12);
  h.status = readLe32(data + 16);
  return h;
}

void writeHeader(const ProtocolHeader& header, uint8_t* data) {
  data[0] = header.flags;
  // The mask keeps a type of 128 or more from setting the response bit by accident.
  data[1] = static_cast<uint8_t>((header.payloadType & 0x7F) | (header.response ? kResponseBit : 0));
  writeLe16(data + 2, header.sequence);
  writeLe32(data + 4, header.sendTime);
  writeLe32(data + 8, header.userId);
  writeLe32(data + 12, header.roomId);
  writeLe32(data + 16, header.status);
}

bool isAdmissible(uint8_t payloadType, int transport, const char** rejectLog) {
  const bool tcp = transport == kTransportTcp;
  const char* log = nullptr;
  bool ok = false;
  // Types without a case, such as PT_AUDIO or PT_UPLOAD_LOG, reach the default with `log` still
  // null, which makes the refusal silent.
  switch (payloadType) {
    case PT_VIDEO_FEC: ok = !tcp; log = "received video fec from tcp"; break;
    case PT_AUDIO_FEC: ok = !tcp; log = "received fec from tcp"; break;
    case PT_VIDEO_CMD: ok = tcp; log = "received video cmd from udp"; break;
    case PT_KICK: ok = tcp; log = "received pt kick from udp"; break;
    case PT_JOIN: ok = tcp; log = "received pt join from udp"; break;
    case PT_LEAVE: ok = tcp; log = "received pt leave from udp"; break;
    case PT_MUTE: ok = tcp; log = "received pt mute from udp"; break;
    case PT_UNMUTE: ok = tcp; log = "received pt unmute from udp"; break;
    case PT_TALKER: ok = tcp; log = "received pt talker from udp"; break;
    case PT_AUDIENCE: ok = tcp; log = "received pt audience from udp"; break;
    case PT_CERTIFICATE: ok = tcp; log = "received pt certificate from udp"; break;
    case PT_STATISTICS: ok = !tcp; log = "received pt statistics from tcp"; break;
    case PT_STREAM_SWITCH: ok = tcp; log = "received pt rtmp switch from udp"; break;
    case PT_HEARTBEAT:
    case PT_NET_STAT: ok = true; break;
    default: ok = false; break;
  }
  // The cases set `log` even when they accept, so it is cleared here on success.
  if (rejectLog != nullptr) *rejectLog = ok ? nullptr : log;
  return ok;
}

}  // namespace Kiv

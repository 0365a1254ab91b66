/*
 * Builds and parses the packets exchanged with the server for one room. Outgoing commands, media
 * and heartbeats are stamped with the user and room id and handed to the PacketListener, over UDP
 * as bare header and payload, over TCP behind a big-endian length; the join frame alone is
 * returned to the caller instead. Incoming bytes go the other way: onMessage splits control
 * traffic into responses and requests, and dispatchMedia sorts media by payload type, both for the
 * same listener. Commands share one sequence counter, and audio keeps its previous packet and
 * sequence range between calls until reset clears them.
 */
#include "connection/packet_cmd.h"

#include <cstring>

#include "foundation/log_front.h"

namespace Kiv {

void PacketCmd::reset() {
  sequence_.store(0, std::memory_order_relaxed);
  // All ones means that no audio was sent yet; it cannot be mistaken for a real value because
  // audio sequences have 16 bits.
  lastAudioSeq_.store(0xFFFFFFFFu, std::memory_order_relaxed);
  firstAudioSeq_.store(0xFFFFFFFFu, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(audioMutex_);
  memset(datagram_, 0, sizeof(datagram_));
  memset(previous_, 0, sizeof(previous_));
  previousLength_ = 0;
}

// Each call takes the next sequence number, so the senders call it only after their arguments have
// passed the checks.
ProtocolHeader PacketCmd::commandHeader(uint8_t payloadType, uint32_t sendTime, uint32_t status) {
  ProtocolHeader header;
  header.flags = kFlagsCommand;
  header.payloadType = payloadType;
  header.sequence = nextSequence();
  header.sendTime = sendTime;
  header.userId = userId();
  header.roomId = getRoomId();
  header.status = status;
  return header;
}

// Returns 0 without a listener and -1 for too long a payload; otherwise UDP gives the sequence
// number and TCP the listener's result. The completion is passed on for TCP only, so a caller that
// waits for it must not choose UDP.
int32_t PacketCmd::sendCommand(uint8_t payloadType, uint32_t sendTime, const uint8_t* payload,
                               int payloadLength, int transport, WriteCompletion completion) {
  PacketListener* target = listener();
  if (target == nullptr) return 0;
  if (payload == nullptr || payloadLength < 0) payloadLength = 0;
  if (static_cast<size_t>(payloadLength) > kMaxCommandPayload) {
    kiv_error_ext("command payload too long: %d, pt: %d", payloadLength, payloadType);
    return -1;
  }
  uint8_t frame[kTcpLengthSize + kProtocolHeaderSize + kMaxCommandPayload];
  const ProtocolHeader header = commandHeader(payloadType, sendTime, 0);
  writeHeader(header, frame + kTcpLengthSize);
  if (payloadLength > 0) memcpy(frame + kTcpMinMessageSize, payload, static_cast<size_t>(payloadLength));
  if (transport == kTransportUdp) {
    target->sendUdpPacket(header.roomId, frame + kTcpLengthSize,
                          static_cast<int>(kProtocolHeaderSize) + payloadLength);
    return header.sequence;
  }
  // The length counts its own four bytes: a 10 byte payload behind the 20 byte header gives 34.
  const int total = static_cast<int>(kTcpMinMessageSize) + payloadLength;
  writeBe32(frame, static_cast<uint32_t>(total));
  return target->sendTcpPacket(header.roomId, frame, total, std::move(completion));
}

// Needs 16 writable bytes, which the callers check. Bytes 2 to 7 keep what the caller put there.
void PacketCmd::stampMediaHeader(uint8_t* packet, uint8_t payloadType) {
  packet[0] = kFlagsCommand;
  packet[1] = payloadType;
  writeLe32(packet + 8, userId());
  writeLe32(packet + 12, getRoomId());
}

void PacketCmd::sendAudio(uint8_t payloadType, const uint8_t* packet, int length) {
  if (packet == nullptr || length < static_cast<int>(kAudioHeaderSize) || length > kMaxAudioPacket) return;
  // The lock spans the send as well, since the listener is given the shared buffer the datagram is
  // built in.
  std::lock_guard<std::mutex> lock(audioMutex_);
  uint8_t* current = datagram_;
  memcpy(current, packet, static_cast<size_t>(length));
  // The flags byte loses 0x10, the response bit stays, the type replaces bits 8-14.
  uint16_t word = readLe16(current);
  // For example, bytes 90 00 with type 5 read as 0x0090; the mask leaves 0x0080, and the result
  // 0x0580 is written back as 80 05.
  word = static_cast<uint16_t>((word & 0x80EF) | (static_cast<uint16_t>(payloadType & 0x7F) << 8));
  writeLe16(current, word);
  writeLe32(current + 8, userId());
  writeLe32(current + 12, getRoomId());

  PacketListener* target = listener();
  if (target != nullptr) {
    const uint32_t sequence = readLe16(current + 2);
    lastAudioSeq_.store(sequence, std::memory_order_relaxed);
    if (firstAudioSeq_.load(std::memory_order_relaxed) == 0xFFFFFFFFu) {
      firstAudioSeq_.store(sequence, std::memory_order_relaxed);
    }
    int total = length;
    // The previous packet is repeated behind the current one, so a single lost datagram costs no
    // audio if the next arrives. The trailing length of the current packet shows where the repeat
    // begins: 80 bytes sent after 60 give 80 + 60 + 2 = 142, ending in the value 80.
    if (previousLength_ > 0) {
      memcpy(datagram_ + total, previous_, static_cast<size_t>(previousLength_));
      total += previousLength_;
    }
    writeLe16(datagram_ + total, static_cast<uint16_t>(length));
    total += 2;
    target->sendUdpPacket(getRoomId(), datagram_, total);
  }
  // The packet is kept already stamped, ready to be repeated. The start of datagram_ still holds
  // it unchanged, because the additions went behind it.
  memcpy(previous_, current, static_cast<size_t>(length));
  previousLength_ = length;
}

void PacketCmd::sendVideo(uint32_t userId, uint8_t* packet, int length) {
  PacketListener* target = listener();
  if (target == nullptr || packet == nullptr || length < static_cast<int>(kProtocolHeaderSize)) return;
  // The caller's buffer is overwritten: bytes 2 to 7 become zero, the own user id goes to byte 8,
  // and the userId argument, which hides the method of that name, to byte 16.
  writeLe16(packet, static_cast<uint16_t>(kFlagsCommand | (PT_VIDEO << 8)));
  writeLe16(packet + 2, 0);
  writeLe32(packet + 4, 0);
  writeLe32(packet + 8, this->userId());
  writeLe32(packet + 12, getRoomId());
  writeLe32(packet + 16, userId);
  target->sendUdpPacket(getRoomId(), packet, length);
}

void PacketCmd::sendVideoFec(uint8_t* packet, int length) {
  PacketListener* target = listener();
  if (target == nullptr || packet == nullptr || length < static_cast<int>(kProtocolHeaderSize)) return;
  stampMediaHeader(packet, PT_VIDEO_FEC);
  target->sendUdpPacket(getRoomId(), packet, length);
}

void PacketCmd::sendAudioFec(uint8_t* packet, int length) {
  PacketListener* target = listener();
  if (target == nullptr || packet == nullptr || length < static_cast<int>(kProtocolHeaderSize)) return;
  stampMediaHeader(packet, PT_AUDIO_FEC);
  target->sendUdpPacket(getRoomId(), packet, length);
}

// Builds the join frame into out without sending it. A result of 0 means bad arguments or too
// little room, found before a sequence number is taken.
int PacketCmd::makeJoinPacket(uint32_t sendTime, const uint8_t* payload, int length, uint8_t* out,
                              size_t outSize) {
  if (out == nullptr || length < 0 || (length > 0 && payload == nullptr)) return 0;
  const size_t total = kTcpMinMessageSize + static_cast<size_t>(length);
  if (total > outSize) return 0;
  ProtocolHeader header = commandHeader(PT_JOIN, sendTime, 0);
  header.flags = kFlagsJoin;
  writeBe32(out, static_cast<uint32_t>(total));
  writeHeader(header, out + kTcpLengthSize);
  if (length > 0) memcpy(out + kTcpMinMessageSize, payload, static_cast<size_t>(length));
  return static_cast<int>(total);
}

int32_t PacketCmd::sendStatisticsPacket(uint32_t appId, uint32_t sendTime, uint8_t* frame, int length,
                                        WriteCompletion completion) {
  PacketListener* target = listener();
  if (target == nullptr) return 0;
  // The caller leaves room for the header and has already written the length, which must match;
  // only the header is filled in here, with appId in its status field. sendLogPacket, by contrast,
  // writes the length itself.
  if (frame == nullptr || length < static_cast<int>(kTcpMinMessageSize) ||
      readBe32(frame) != static_cast<uint32_t>(length)) {
    return -1;
  }
  writeHeader(commandHeader(PT_STATISTICS, sendTime, appId), frame + kTcpLengthSize);
  return target->sendTcpPacket(getRoomId(), frame, length, std::move(completion));
}

int32_t PacketCmd::sendLogPacket(uint32_t appId, uint32_t sendTime, uint8_t* chunk, int totalLength) {
  PacketListener* target = listener();
  if (target == nullptr) return 0;
  if (chunk == nullptr || totalLength < static_cast<int>(kTcpMinMessageSize)) return -1;
  writeBe32(chunk, static_cast<uint32_t>(totalLength));
  writeHeader(commandHeader(PT_UPLOAD_LOG, sendTime, appId), chunk + kTcpLengthSize);
  return target->sendTcpPacket(getRoomId(), chunk, totalLength, nullptr);
}

int32_t PacketCmd::sendUdpHeartbeat(uint32_t sendTime, uint32_t lastRtt, const uint8_t* token,
                                    int tokenLength) {
  constexpr int kMaxToken = 64;
  if (token == nullptr || tokenLength < 0) tokenLength = 0;
  if (tokenLength > kMaxToken) tokenLength = kMaxToken;
  uint8_t payload[12 + kMaxToken];
  // Read once, so the end reported now is also the next start: after packets 100 to 149 the
  // heartbeat reports 100 and 149, and after 150 to 199 the next reports 149 and 199.
  const uint32_t last = lastAudioSeq_.load(std::memory_order_relaxed);
  writeLe32(payload, firstAudioSeq_.load(std::memory_order_relaxed));
  writeLe32(payload + 4, last);
  writeLe32(payload + 8, lastRtt);
  if (tokenLength > 0) memcpy(payload + 12, token, static_cast<size_t>(tokenLength));
  const int32_t result = sendCommand(PT_HEARTBEAT, sendTime, payload, 12 + tokenLength, kTransportUdp, nullptr);
  firstAudioSeq_.store(last, std::memory_order_relaxed);
  return result;
}

void PacketCmd::onMessage(const uint8_t* bytes, int length, int transport) {
  if (bytes == nullptr || length < 0) return;
  if (transport == kTransportUdp) {
    if (length < static_cast<int>(kProtocolHeaderSize)) {
      if (length < 12) {
        kiv_error_ext_aliyun("invalid udp msg received, len: %d", length);
      } else {
        kiv_error_ext_aliyun("invalid udp msg received, len: %d, pt: %d", length, bytes[1] & 0x7F);
      }
      return;
    }
  } else {
    if (length < static_cast<int>(kTcpMinMessageSize)) {
      if (length < 16) {
        kiv_error_ext_aliyun("invalid tcp msg received, len: %d", length);
      } else {
        kiv_error_ext_aliyun("invalid tcp msg received, len: %d, pt: %d", length, bytes[5] & 0x7F);
      }
      return;
    }
    bytes += kTcpLengthSize;
    length -= static_cast<int>(kTcpLengthSize);
  }
  PacketListener* target = listener();
  if (target == nullptr) return;
  const ProtocolHeader header = readHeader(bytes);
  const uint8_t* payload = bytes + kProtocolHeaderSize;
  const int payloadLength = length - static_cast<int>(kProtocolHeaderSize);
  if (header.response) {
    target->onControlResponse(header.payloadType, header.sequence, header.sendTime, header.roomId,
                              header.status, header.userId, payload, payloadLength, transport);
  } else if (header.userId != userId()) {
    // Requests carrying the own user id do not get here, so a message of ours that comes back is
    // ignored; responses are passed on whatever id they carry.
    target->onControlRequest(header.payloadType, header.sequence, header.userId, header.roomId, payload,
                             payloadLength, transport);
  }
}

void PacketCmd::dispatchMedia(const uint8_t* packet, int length) {
  PacketListener* target = listener();
  if (target == nullptr || packet == nullptr || length < 2) return;
  const uint8_t type = packet[1] & 0x7F;
  // Audio carries only the first 16 header bytes; every other media type the full 20.
  const int minimum = type == PT_AUDIO ? static_cast<int>(kAudioHeaderSize) : static_cast<int>(kProtocolHeaderSize);
  if (length < minimum) return;
  const uint32_t userId = readLe32(packet + 8);
  const uint32_t roomId = readLe32(packet + 12);
  switch (type) {
    // The listener gets the whole packet, header included; other types are dropped.
    case PT_AUDIO: target->onAudio(userId, roomId, packet, length); break;
    case PT_VIDEO: target->onVideo(userId, roomId, packet, length); break;
    case PT_VIDEO_FEC: target->onVideoFec(userId, roomId, packet, length); break;
    case PT_AUDIO_FEC: target->onAudioFec(userId, roomId, packet, length); break;
    default: break;
  }
}

}  // namespace Kiv

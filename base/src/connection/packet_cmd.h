// Kiv::PacketCmd: one per room connection. Builds every message the client sends to its media
// server behind the protocol header, and validates and first dispatches what it receives.
#ifndef KIV_CONNECTION_PACKET_CMD_H_
#define KIV_CONNECTION_PACKET_CMD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "connection/packet_listener.h"
#include "connection/protocol_header.h"

namespace Kiv {

class PacketCmd {
 public:
  static constexpr int kMaxAudioPacket = 1390;
  static constexpr size_t kAudioSlot = 1400;

  PacketCmd() = default;
  virtual ~PacketCmd() = default;
  PacketCmd(const PacketCmd&) = delete;
  PacketCmd& operator=(const PacketCmd&) = delete;

  void setUserId(uint32_t uid) { userId_.store(uid, std::memory_order_relaxed); }
  uint32_t userId() const { return userId_.load(std::memory_order_relaxed); }
  void setRoomId(uint32_t roomId) { roomId_.store(roomId, std::memory_order_relaxed); }
  uint32_t getRoomId() const { return roomId_.load(std::memory_order_relaxed); }
  void setListener(PacketListener* listener) { listener_.store(listener); }
  PacketListener* listener() const { return listener_.load(); }

  // Counter 0, both audio sequences -1, audio buffers cleared; ids and listener stay.
  void reset();

  // A command over UDP returns the sequence number used; over TCP the write's result. 0 and nothing
  // sent without a listener; -1 for a payload over the command limit.
  int32_t sendCommand(uint8_t payloadType, uint32_t sendTime, const uint8_t* payload, int payloadLength,
                      int transport, WriteCompletion completion);

  // `packet` is the audio engine's packet behind its 16-byte audio header.
  void sendAudio(uint8_t payloadType, const uint8_t* packet, int length);
  // `packet` starts with 20 bytes of room for the header; `length` counts them.
  void sendVideo(uint32_t userId, uint8_t* packet, int length);
  void sendVideoFec(uint8_t* packet, int length);
  void sendAudioFec(uint8_t* packet, int length);

  // Writes a complete join frame into `out` (capacity `outSize`); returns its length, 0 when it does
  // not fit.
  int makeJoinPacket(uint32_t sendTime, const uint8_t* payload, int length, uint8_t* out, size_t outSize);

  // `frame` is a whole frame whose big-endian length is set and equals `length`.
  int32_t sendStatisticsPacket(uint32_t appId, uint32_t sendTime, uint8_t* frame, int length,
                               WriteCompletion completion);
  // `chunk` leaves its first 24 bytes free for the length and header.
  int32_t sendLogPacket(uint32_t appId, uint32_t sendTime, uint8_t* chunk, int totalLength);
  int32_t sendUdpHeartbeat(uint32_t sendTime, uint32_t lastRtt, const uint8_t* token, int tokenLength);

  // Validation and dispatch of a received control message; `transport` 0 TCP (a whole frame), 1 UDP.
  void onMessage(const uint8_t* bytes, int length, int transport);
  void dispatchMedia(const uint8_t* packet, int length);

  uint32_t lastAudioSequence() const { return lastAudioSeq_.load(std::memory_order_relaxed); }
  uint32_t firstAudioSequence() const { return firstAudioSeq_.load(std::memory_order_relaxed); }

 private:
  uint16_t nextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed); }
  ProtocolHeader commandHeader(uint8_t payloadType, uint32_t sendTime, uint32_t status);
  void stampMediaHeader(uint8_t* packet, uint8_t payloadType);

  std::atomic<uint32_t> userId_{0};
  std::atomic<uint32_t> roomId_{0};
  std::atomic<PacketListener*> listener_{nullptr};
  std::atomic<uint16_t> sequence_{0};
  std::atomic<uint32_t> lastAudioSeq_{0xFFFFFFFFu};
  std::atomic<uint32_t> firstAudioSeq_{0xFFFFFFFFu};
  // The audio sender's datagram (current packet, previous packet, 16-bit length) and its copy of
  // the previous packet; the lock only keeps reset() from racing the sender.
  std::mutex audioMutex_;
  uint8_t datagram_[2 * kAudioSlot] = {};
  uint8_t previous_[kAudioSlot] = {};
  int previousLength_ = 0;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_PACKET_CMD_H_

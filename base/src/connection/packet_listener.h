// The interfaces through which a channel's packet builder and the received-message dispatch reach
// the connection handler.
#ifndef KIV_CONNECTION_PACKET_LISTENER_H_
#define KIV_CONNECTION_PACKET_LISTENER_H_

#include <cstdint>
#include <functional>

namespace Kiv {

// Called once a TCP write has left (status 0) or failed (a non-zero error), on the networking thread.
using WriteCompletion = std::function<void(int status)>;

class PacketListener {
 public:
  // Media from a media server's UDP port: the whole packet including its header.
  virtual void onAudio(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) = 0;
  virtual void onVideo(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) = 0;
  virtual void onVideoFec(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) = 0;
  // Validated control messages; `transport` is 0 for TCP, 1 for UDP.
  virtual void onControlResponse(uint8_t type, uint16_t sequence, uint32_t sendTime, uint32_t roomId,
                                 uint32_t status, uint32_t userId, const uint8_t* payload, int length,
                                 int transport) = 0;
  virtual void onControlRequest(uint8_t type, uint16_t sequence, uint32_t userId, uint32_t roomId,
                                const uint8_t* payload, int length, int transport) = 0;
  virtual int32_t sendUdpPacket(uint32_t roomId, const uint8_t* bytes, int length) = 0;
  // Protects `frame` in place and writes it; the caller gives up the frame's plain content.
  virtual int32_t sendTcpPacket(uint32_t roomId, uint8_t* frame, int length, WriteCompletion completion) = 0;
  virtual void onAudioFec(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) = 0;
  virtual ~PacketListener() = default;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_PACKET_LISTENER_H_

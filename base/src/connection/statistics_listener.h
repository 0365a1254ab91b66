// The two interfaces through which the statistics modules reach the connection handler: the
// statistics manager hands finished record packets to a KivStatisticsListener, the client quality
// statistics send their reports and results through an RtcStatListener.
#ifndef KIV_CONNECTION_STATISTICS_LISTENER_H_
#define KIV_CONNECTION_STATISTICS_LISTENER_H_

#include <cstdint>

#include "connection/client_message.h"

namespace Kiv {

class KivStatisticsListener {
 public:
  // Sends `packet` (a whole frame, length already set) as payload type 125 over the TCP connection
  // of the channel with `roomId`; a packet for a room that has no channel is dropped. The packet is
  // given up: the send may encipher it in place.
  virtual void sendStatistics(uint32_t roomId, TcpRTPPacketPtr packet) = 0;
  virtual ~KivStatisticsListener() = default;
};

// The quality figures of one measurement (the four reported fields of the network statistics
// record).
struct NetQualityRecord {
  int32_t mUpLossRate = 0;
  int32_t mDownLossRate = 0;
  int32_t mRttAverage = 0;
  int32_t mJitter = 0;
};

class RtcStatListener {
 public:
  // Sends `bytes` as a payload type 125 command over the channel's UDP path.
  virtual void sendRtcStat(uint32_t roomId, const uint8_t* bytes, int length) = 0;
  // Sends a probe datagram (header with room id `roomId`, then `bytes`) to `address`:`port` on the
  // channel's UDP socket. `address` is the IPv4 address in host order.
  virtual void sendProbe(uint32_t roomId, uint32_t address, uint16_t port, const uint8_t* bytes, int length) = 0;
  // The quality levels and figures of a closed period; `uid` is 0 (the local user).
  virtual void onNetStat(uint32_t roomId, uint32_t uid, int txLevel, int rxLevel, const NetQualityRecord& record) = 0;
  // The result of probing an edge router (`address` in host order).
  virtual void onServerProbeStat(uint32_t roomId, uint32_t address, uint16_t port, const NetQualityRecord& record) = 0;

 protected:
  ~RtcStatListener() = default;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_STATISTICS_LISTENER_H_

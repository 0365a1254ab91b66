// Helpers shared by the files of the join sequence.
#ifndef KIV_CONNECTION_JOIN_SEQUENCE_INTERNAL_H_
#define KIV_CONNECTION_JOIN_SEQUENCE_INTERNAL_H_

#include <cstdint>
#include <string>

#include "connection/channel_conn_info.h"
#include "connection/client_message.h"
#include "connection/conn_handler.h"
#include "foundation/clock.h"

namespace Kiv {
namespace join_detail {

// Longest a query or a handshake may stay unanswered before the channel moves on as after a failed
// connection (the connects themselves have the socket service's 3 s time-out).
inline constexpr int64_t kQueryTimeoutMs = 3000;
inline constexpr int64_t kHandshakeTimeoutMs = 5000;

inline int64_t nowMs() { return static_cast<int64_t>(monotonicTimeMs()); }

inline StatisticsIds statisticsIds(ConnHandler& h, const ChannelConnInfo& c) {
  StatisticsIds ids;
  ids.appId = h.mAppId.load();
  ids.roomId = c.mRoomId.load();
  ids.userId = c.mAckedUid.load() != 0 ? c.mAckedUid.load() : h.mUid.load();
  ids.channelQueryId = c.mChannelQueryId.load();
  ids.userQueryId = c.mUserQueryId.load();
  ids.channelSessionId = c.mChannelSessionId.load();
  ids.userSessionId = c.mUserSessionId.load();
  return ids;
}

inline JoinReportFacts joinFacts(ConnHandler& h, const ChannelConnInfo& c) {
  JoinReportFacts f;
  f.clientIp = h.mClientIp;
  f.appKey = h.mAppKey;
  f.roomName = c.roomName();
  f.dnsResolveTime = c.mDnsCostMs;
  f.connectCenterTime = c.mQueryConnectCostMs;
  f.tcpQueryCenterTime = c.mTcpQueryCostMs;
  f.udpQueryCenterTime = c.mUdpQueryCostMs;
  f.connectServerTime = c.mServerConnectCostMs;
  f.role = h.mWantedRole.load();
  return f;
}

// An event for the room of `c`, tagged with the channel's generation and due `delayMs` from now.
inline EventPtr channelEvent(const ChannelConnInfo& c, int32_t id, int64_t delayMs) {
  EventPtr e = makeEvent(c.roomName(), id);
  e->flag = c.mGeneration;
  if (delayMs > 0) e->time = nowMs() + delayMs;
  return e;
}

inline uint32_t networkOrder(const std::string& host) {
  uint32_t a = 0;
  if (!parseIpv4(host, &a)) return 0;
  return ((a & 0xFF) << 24) | ((a & 0xFF00) << 8) | ((a >> 8) & 0xFF00) | (a >> 24);
}

}  // namespace join_detail
}  // namespace Kiv

#endif  // KIV_CONNECTION_JOIN_SEQUENCE_INTERNAL_H_

// The seam between the connection core and the join sequence built on it: the channel-creating
// commands, the network events of a channel, the supervision of joined channels, and the received
// messages and reports that only the join sequence knows what to do with. The connection handler
// calls it; until one is installed those events are dropped.
#ifndef KIV_CONNECTION_CHANNEL_EVENT_HANDLER_H_
#define KIV_CONNECTION_CHANNEL_EVENT_HANDLER_H_

#include <cstdint>

#include "ChannelEngine/event_object.h"
#include "connection/channel_conn_info.h"
#include "connection/statistics_listener.h"

namespace Kiv {

class ConnHandler;

class ChannelEventHandler {
 public:
  virtual ~ChannelEventHandler() = default;
  // Join, leave and channel relay (4115, 4118, 4155 to 4157), on the event worker.
  virtual void onChannelCommand(ConnHandler& handler, const EventPtr& event) = 0;
  // Network events 1025 to 1041, on the event worker (only while a join is under way).
  virtual void onChannelEvent(ConnHandler& handler, const EventPtr& event) = 0;
  // The supervision of the channels (heartbeats, time-outs, resends), on the event worker after each
  // pass that executed an event or waited in vain; due delayed events were re-posted just before.
  virtual void superviseChannels(ConnHandler& handler) = 0;
  // Control messages that passed the admissibility check; `transport` 0 TCP, 1 UDP.
  virtual void onControlResponse(ConnHandler& handler, uint8_t type, uint16_t sequence, uint32_t sendTime,
                                 uint32_t roomId, uint32_t status, uint32_t userId, const uint8_t* payload,
                                 int length, int transport) = 0;
  virtual void onControlRequest(ConnHandler& handler, uint8_t type, uint16_t sequence, uint32_t userId,
                                uint32_t roomId, const uint8_t* payload, int length, int transport) = 0;
  // Media packets (97, 98, 106, 107) of a known sender and room, on the networking thread; at least
  // 16 bytes for audio and 20 for the rest.
  virtual void onMedia(ConnHandler& handler, uint8_t type, uint32_t userId, uint32_t roomId,
                       const uint8_t* packet, int length) = 0;
  // A server report (UDP type 125, status 0): the bytes after the header, for the client statistics.
  virtual void onServerReport(ConnHandler& handler, const ChannelPtr& channel, const uint8_t* report,
                              int length) = 0;
  // The media server TCP connection of a channel closed (worker, just before EVENT_SERVER_CLOSED
  // is handled): the place to stop the channel's statistics.
  virtual void onServerTcpClosed(ConnHandler& handler, const ChannelPtr& channel) = 0;
  // The client statistics' period results and probe results (their threads).
  virtual void onNetStat(ConnHandler& handler, const ChannelPtr& channel, uint32_t uid, int txLevel, int rxLevel,
                         const NetQualityRecord& record) = 0;
  virtual void onServerProbeStat(ConnHandler& handler, const ChannelPtr& channel, uint32_t address, uint16_t port,
                                 const NetQualityRecord& record) = 0;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_CHANNEL_EVENT_HANDLER_H_

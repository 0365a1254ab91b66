// Kiv::JoinSequence: what makes a join travel from name resolution through the center query, the
// media server connection and the handshake to a joined channel, and keeps it there. It is the
// connection handler's ChannelEventHandler: the join, leave and relay commands, the network events
// of every channel, the control messages the server sends, and the session check of joined
// channels all run here, on the event worker (media and reports on the networking thread).
#ifndef KIV_CONNECTION_JOIN_SEQUENCE_H_
#define KIV_CONNECTION_JOIN_SEQUENCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "connection/channel_event_handler.h"
#include "connection/conn_observer.h"

namespace Kiv {

class JoinSequence : public ChannelEventHandler {
 public:
  JoinSequence() = default;
  JoinSequence(const JoinSequence&) = delete;
  JoinSequence& operator=(const JoinSequence&) = delete;

  // ChannelEventHandler
  void onChannelCommand(ConnHandler& handler, const EventPtr& event) override;
  void onChannelEvent(ConnHandler& handler, const EventPtr& event) override;
  void superviseChannels(ConnHandler& handler) override;
  void onControlResponse(ConnHandler& handler, uint8_t type, uint16_t sequence, uint32_t sendTime,
                         uint32_t roomId, uint32_t status, uint32_t userId, const uint8_t* payload, int length,
                         int transport) override;
  void onControlRequest(ConnHandler& handler, uint8_t type, uint16_t sequence, uint32_t userId, uint32_t roomId,
                        const uint8_t* payload, int length, int transport) override;
  void onMedia(ConnHandler& handler, uint8_t type, uint32_t userId, uint32_t roomId, const uint8_t* packet,
               int length) override;
  void onServerReport(ConnHandler& handler, const ChannelPtr& channel, const uint8_t* report, int length) override;
  void onServerTcpClosed(ConnHandler& handler, const ChannelPtr& channel) override;
  void onNetStat(ConnHandler& handler, const ChannelPtr& channel, uint32_t uid, int txLevel, int rxLevel,
                 const NetQualityRecord& record) override;
  void onServerProbeStat(ConnHandler& handler, const ChannelPtr& channel, uint32_t address, uint16_t port,
                         const NetQualityRecord& record) override;

 private:
  // Join, leave and relay commands.
  void join(ConnHandler& h, const EventObject& event);
  void leave(ConnHandler& h);
  ChannelPtr relayMaster(ConnHandler& h, const char* action);
  void startRelay(ConnHandler& h, const EventObject& event);
  void updateRelay(ConnHandler& h, const EventObject& event);
  void stopRelay(ConnHandler& h);
  bool createRelayChannel(ConnHandler& h, const RelayDestination& destination);
  void removeRelayChannel(ConnHandler& h, const ChannelPtr& channel);

  // State machine steps (1025 to 1041).
  void onDnsStart(ConnHandler& h, const ChannelPtr& c);
  void onDnsSuccess(ConnHandler& h, const ChannelPtr& c);
  void onDnsFailed(ConnHandler& h, const ChannelPtr& c);
  void onQueryConnected(ConnHandler& h, const ChannelPtr& c, const EventObject& event);
  void onQueryConnectFailed(ConnHandler& h, const ChannelPtr& c);
  void onQueryClosed(ConnHandler& h, const ChannelPtr& c, const EventObject& event);
  void onQueryPacket(ConnHandler& h, const ChannelPtr& c, const EventObject& event);
  void onServerConnected(ConnHandler& h, const ChannelPtr& c);
  void onServerConnectFailed(ConnHandler& h, const ChannelPtr& c);
  void onServerClosed(ConnHandler& h, const ChannelPtr& c);
  void onServerTcpPacket(ConnHandler& h, const ChannelPtr& c, const EventObject& event);
  void onReconnect(ConnHandler& h, const ChannelPtr& c);
  void onKicked(ConnHandler& h, const ChannelPtr& c);
  void postReconnect(ConnHandler& h, const ChannelPtr& c, uint32_t delayMs);
  void closeChannelTransports(ConnHandler& h, const ChannelPtr& c);

  // Center query.
  void sendQuery(ConnHandler& h, const ChannelPtr& c, bool overTcp);
  void applyReply(ConnHandler& h, const ChannelPtr& c, const uint8_t* body, size_t length);

  // Received control messages; `c` is the channel the message arrived on.
  void handleUserList(ConnHandler& h, const ChannelPtr& c, uint8_t type, const uint8_t* payload, int length,
                      bool isResponse, UserList* list);
  void onJoinAck(ConnHandler& h, const ChannelPtr& c, uint32_t userId, const uint8_t* payload, int length);
  void handleVideoCmd(ConnHandler& h, const ChannelPtr& c, const std::string& text, uint32_t userId,
                      bool isResponse);
  ChannelPtr messageChannel(ConnHandler& h, uint32_t roomId);

  // Outgoing commands.
  void sendMute(ConnHandler& h, const ChannelPtr& c);
  void sendChangeRole(ConnHandler& h, const ChannelPtr& c);
  void sendVideoMute(ConnHandler& h, const ChannelPtr& c);
  void sendVideoChangeRole(ConnHandler& h, const ChannelPtr& c);
  void sendLocalVideoChangeRole(ConnHandler& h, const ChannelPtr& c);
  int sendJson(const ChannelPtr& c, uint8_t type, const std::string& text);
  // Sends {"type": kind} and waits at most 100 ms for the write to complete.
  void sendGoodbyeAndWait(const ChannelPtr& c, const char* kind);

  void logJoinProgress(ConnHandler& h, int64_t now);

  // The channel whose message the worker is handing to its packet parser right now.
  ChannelPtr current_;
  // The master generation whose loss was reported (a kick is reported once).
  int32_t lostReported_ = 0;
  int64_t lastVideoQosMs_ = 0;  // the last video quality tick
};

// The JSON text of the TCP heartbeat.
// The TCP heartbeat's JSON; always within the command payload limit (see the mute lists inside).
std::string buildHeartbeatJson(ConnHandler& handler, ChannelConnInfo& channel, bool includeDevice);
// The join command payload (count, own record, application key, its length, room name field).
std::vector<uint8_t> buildJoinPayload(ConnHandler& handler, const ChannelConnInfo& channel);
// Builds the join frame into `out`; returns its total length (0 when it does not fit).
int buildJoinCommand(ConnHandler& handler, ChannelConnInfo& channel, std::vector<uint8_t>* out);

}  // namespace Kiv

#endif  // KIV_CONNECTION_JOIN_SEQUENCE_H_

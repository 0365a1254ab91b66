// The channel connection state machine (network events 1025 to 1041) and the join, leave and relay
// commands.
#include "connection/join_sequence.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "connection/center_query.h"
#include "connection/join_sequence_internal.h"
#include "connection/protocol_header.h"
#include "foundation/log_front.h"
#include "foundation/log_service.h"
#include "foundation/upload_log.h"

namespace Kiv {

using join_detail::channelEvent;
using join_detail::joinFacts;
using join_detail::nowMs;
using join_detail::statisticsIds;

namespace {

// Names are cut to kRoomNameField - 1 bytes before a channel is created from them, and before they
// are compared with an existing channel's name. An uncut long name would not match the channel
// that was built from it. Shorter names come back unchanged.
std::string cutRoom(const std::string& room) { return room.substr(0, ChannelConnInfo::kRoomNameField - 1); }

// Gives the %d in the log lines a plain 0 or 1.
int started(ConnHandler& h) { return h.isStarted() ? 1 : 0; }

// The DNS report (statistics record type 3) of the resolution that just ended, cost -1 for a
// failure. Made here on the worker rather than on "drt": the application key may change under a
// center reply, and only the worker writes it.
void queueDnsReport(ConnHandler& h, const ChannelPtr& c, int32_t costMs) {
  // Stays empty when mDomainIndex points at no entry, for example -1 after onReconnect; the report
  // is made all the same.
  std::string domain;
  {
    // The list is fetched before the channel's lock is taken, so the handler is not called with
    // c->mMutex held.
    const auto domains = h.serverDomains();
    std::lock_guard<std::recursive_mutex> lock(c->mMutex);
    if (c->mDomainIndex >= 0 && static_cast<size_t>(c->mDomainIndex) < domains.size()) domain = domains[c->mDomainIndex];
  }
  // The cost is clamped before it is narrowed to 16 bits: -1 stays the mark of a failure, and
  // 40000 ms becomes 32767 instead of wrapping to -25536.
  c->mStatisticsManager.pushMessage(newDnsReport(statisticsIds(h, *c), currentTimeMs(), h.mAppKey, c->roomName(),
                                                 static_cast<int16_t>(std::clamp(costMs, -1, 32767)), domain));
}

}  // namespace

// ---- dispatch ------------------------------------------------------------------------------------

void JoinSequence::onChannelCommand(ConnHandler& h, const EventPtr& event) {
  // Joining and starting a relay merely prepare the channels and post EVENT_DNS_START; connecting
  // then proceeds through onChannelEvent. Other ids are ignored.
  switch (event->id) {
    case EVENT_UI_JOIN: join(h, *event); break;
    case EVENT_UI_LEAVE: leave(h); break;
    case EVENT_UI_START_CHANNEL_RELAY: startRelay(h, *event); break;
    case EVENT_UI_UPDATE_CHANNEL_RELAY: updateRelay(h, *event); break;
    case EVENT_UI_STOP_CHANNEL_RELAY: stopRelay(h); break;
    default: break;
  }
}

// Finds the channel by the event's room name, drops the sequence's own events of an older
// generation, and hands the rest to one handler per event. The handlers compare mStatus
// themselves, because an event can arrive after the channel has moved on. That check, more than
// the order of the events, keeps the state machine consistent.
void JoinSequence::onChannelEvent(ConnHandler& h, const EventPtr& eventPtr) {
  const EventObject& event = *eventPtr;
  const int id = event.id;
  ChannelPtr c = h.findChannel(event.room);
  // An event can outlive its channel. Nothing is done for it but a log line, and ids without a
  // line here, such as EVENT_SERVER_UDP_MESSAGE, are dropped silently.
  if (!c) {
    const char* line = nullptr;
    switch (id) {
      case EVENT_DNS_START: line = "start dns resolve for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_DNS_SUCCESS: line = "dns resolve success for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_DNS_FAILED: line = "dns resolve failed for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_QUERY_TCP_CONNECTED:
      case EVENT_QUERY_UDP_CONNECTED: line = "query connect success for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_QUERY_TCP_CONNECT_FAILED:
        line = "tcp query connect failed for room: %s, but channel is null, isStarted=%d";
        break;
      case EVENT_QUERY_TCP_CLOSED: line = "tcp query closed for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_QUERY_TCP_PACKET:
      case EVENT_QUERY_UDP_PACKET:
        // Logged on the spot because this format takes a third argument, the event id, which the
        // shared call below does not pass.
        kiv_warning_ext("query packet received for room: %s, but channel is null, isStarted=%d, type=%d",
                        event.room.c_str(), started(h), id);
        return;
      case EVENT_SERVER_CONNECTED: line = "connect server successfully for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_SERVER_CONNECT_FAILED: line = "connect server failed for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_SERVER_CLOSED: line = "tcp connect close event for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_SERVER_TCP_PACKET: line = "tcp packet for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_RECONNECT: line = "event reconnect for room: %s, but channel is null, isStarted=%d"; break;
      case EVENT_KICKED: line = "event kicked for room: %s, but channel is null, isStarted=%d"; break;
      default: break;
    }
    // One call serves the formats chosen above, so a new one must take the room as %s and then
    // isStarted as %d, in that order.
    if (line != nullptr) kiv_warning_ext(line, event.room.c_str(), started(h));
    return;
  }
  // Events this sequence posted for itself carry the channel's generation: one left over from an
  // earlier session of the same room must not act on this one.
  if ((id == EVENT_DNS_START || id == EVENT_RECONNECT || id == EVENT_KICKED || id == EVENT_CONNECT_CENTER) &&
      event.flag != 0 && event.flag != c->mGeneration) {
    kiv_info_ext("drop event %d of an earlier session for room: %s", id, event.room.c_str());
    return;
  }
  // Events with flag 0 get here whatever the channel's generation is. DNS results, transport
  // events and packets are not compared by generation at all; their handlers rely on mStatus and,
  // for TCP queries, on the peer address.
  switch (id) {
    case EVENT_DNS_START: onDnsStart(h, c); break;
    case EVENT_DNS_SUCCESS: onDnsSuccess(h, c); break;
    case EVENT_DNS_FAILED: onDnsFailed(h, c); break;
    case EVENT_QUERY_TCP_CONNECTED:
    case EVENT_QUERY_UDP_CONNECTED: onQueryConnected(h, c, event); break;
    case EVENT_QUERY_TCP_CONNECT_FAILED: onQueryConnectFailed(h, c); break;
    case EVENT_QUERY_TCP_CLOSED: onQueryClosed(h, c, event); break;
    case EVENT_QUERY_TCP_PACKET:
    case EVENT_QUERY_UDP_PACKET: onQueryPacket(h, c, event); break;
    case EVENT_SERVER_CONNECTED: onServerConnected(h, c); break;
    case EVENT_SERVER_CONNECT_FAILED: onServerConnectFailed(h, c); break;
    case EVENT_SERVER_CLOSED: onServerClosed(h, c); break;
    case EVENT_SERVER_TCP_PACKET: onServerTcpPacket(h, c, event); break;
    case EVENT_RECONNECT: onReconnect(h, c); break;
    case EVENT_CONNECT_CENTER:
      // The back-off before the next center address ended; the attempt still stands only while the
      // channel is connecting to the center.
      if (c->mStatus.load() == kStatusConnectingCenter && event.payload.size() >= 4) {
        // The payload's first four bytes are a little-endian number that is handed on to
        // openCenter. A shorter payload fails the check above and the attempt is dropped.
        h.openCenter(c, static_cast<int32_t>(readLe32(event.payload.data())));
      }
      break;
    case EVENT_SERVER_UDP_MESSAGE:
      // current_ is set just for the duration of onMessage, here and in both branches of
      // onServerTcpPacket, and is emptied right after. Code that reads it must therefore run
      // inside such a call.
      current_ = c;
      // The smaller of the two lengths counts: a payloadLength of 200 over 120 stored bytes passes
      // on 120, so nothing is read past the buffer.
      c->mPacketCmd.onMessage(event.payload.data(), std::min<int>(event.payloadLength, static_cast<int>(event.payload.size())),
                              kTransportUdp);
      current_.reset();
      break;
    case EVENT_KICKED: onKicked(h, c); break;
    default: break;
  }
}

// ---- state machine -------------------------------------------------------------------------------

void JoinSequence::postReconnect(ConnHandler& h, const ChannelPtr& c, uint32_t delayMs) {
  // Posts the event and leaves mStatus alone; onReconnect resets the state once the delay has
  // passed. Until then the handlers still see the status the caller left, so a caller that wants
  // further close events ignored has to change it first, as onServerClosed does.
  h.postEvent(channelEvent(*c, EVENT_RECONNECT, delayMs), kEventKindNormal);
}

// Closes the query and the server connections of this one channel. mStatus is not touched: after a
// failed handshake the caller moves it away from kStatusHandshaking first, so that a close event
// does not enter the interrupt branch of onServerClosed.
void JoinSequence::closeChannelTransports(ConnHandler& h, const ChannelPtr& c) {
  SocketService& s = h.socketService();
  s.close(c->mQueryTcpIndex);
  s.close(c->mServerTcpIndex);
  s.close(c->mServerUdpIndex);
  s.close(c->mQueryUdpIndex);
}

void JoinSequence::onDnsStart(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("start %s channel %s dns resolve, status is=%d, isStarted=%d", c->kindName(), c->mRoomName,
               c->mStatus.load(), started(h));
  // Only an idle channel starts resolving, so a second EVENT_DNS_START during an attempt has no
  // effect. For the same reason onReconnect and onDnsFailed set kStatusIdle before they post the
  // event.
  if (c->mStatus.load() != kStatusIdle) return;
  // mJoinStage records how far the attempt got: 1 here, 2 after resolution, 3 at a query reply, 5
  // once the server is connected, 6 for a rejection. The max keeps a repeated earlier step from
  // lowering it; onReconnect and leave put it back to 0.
  c->mJoinStage = std::max(c->mJoinStage, 1);
  c->mStatus = kStatusResolving;
  c->mDnsStartMs = nowMs();
  h.startDnsResolve(c);
}

void JoinSequence::onDnsSuccess(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("dns resolve success for %s channel %s, status is=%d, isStarted=%d", c->kindName(), c->mRoomName,
               c->mStatus.load(), started(h));
  // Reported before the status check, so a resolution that ends too late to be used is still
  // counted. A start time of 0, as leave sets it, or a cost that is not positive suppresses the
  // report.
  if (c->mDnsStartMs.load() != 0 && c->mDnsCostMs > 0) queueDnsReport(h, c, c->mDnsCostMs);
  if (c->mStatus.load() != kStatusResolving) {
    kiv_warning_ext("resolve success but connStatus not resolving");
    return;
  }
  c->mJoinStage = std::max(c->mJoinStage, 2);
  c->mStatus = kStatusConnectingCenter;
  h.startSocketService();
  h.setChannelFraming(c);
  CenterAddr first;
  {
    // Index and list are touched under one lock. Index 0 matches the front entry that is opened
    // below.
    std::lock_guard<std::recursive_mutex> lock(c->mMutex);
    c->mAddrIndex = 0;
    // Nothing can be opened without an address. The status stays kStatusConnectingCenter until the
    // delayed EVENT_RECONNECT sets it to idle and resolution begins again.
    if (c->mCenterAddrs.empty()) {
      kiv_error_ext("start query server connect but ip list empty");
      postReconnect(h, c, c->mAsReconnectDelayMs);
      return;
    }
    // Copied so that the sockets can be set up after the lock is released.
    first = c->mCenterAddrs.front();
  }
  SocketService& s = h.socketService();
  // TCP and UDP ask the same center host side by side, each on its own port. Each connect event
  // leads to its own sendQuery in onQueryConnected.
  s.setRemoteEndpoint(c->mQueryTcpIndex, first.host, static_cast<uint16_t>(first.tcpPort));
  s.setRemoteEndpoint(c->mQueryUdpIndex, first.host, static_cast<uint16_t>(first.udpPort));
  s.setTcpKeepAlive(4, 4, 2);
  s.open(c->mQueryTcpIndex, ChannelKind::kTcpClient);
  s.open(c->mQueryUdpIndex, ChannelKind::kUdpClient);
  // Kept as "host:tcpPort" because it is compared with the peer text of TCP connect events to
  // recognize connections to an earlier center. Where the host alone is needed, the handlers cut
  // the string at the ':', so the format must stay as it is.
  c->mCurrentCenterAddr = first.host + ":" + std::to_string(first.tcpPort);
  // Both costs count from this moment, so they include connecting as well as the query itself.
  c->mTcpQueryStartMs = c->mUdpQueryStartMs = nowMs();
  c->mQuerySentMs = 0;
}

void JoinSequence::onDnsFailed(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("dns resolve failed for %s channel %s, status is=%d, isStarted=%d", c->kindName(), c->mRoomName,
               c->mStatus.load(), started(h));
  // A cost of -1 marks the failure. As on success, the report is made before the status check, so
  // a late failure is counted too.
  queueDnsReport(h, c, -1);
  if (c->mStatus.load() != kStatusResolving) {
    kiv_warning_ext("resolve failed but connStatus not resolving");
    return;
  }
  ConnObserver* o = h.observer();
  // The application hears of the failure for the master channel alone; a relay channel's failure
  // shows up just in the log.
  if (c->isMaster() && o) o->onWarning(c->roomName(), 1001, "dns resolve fail");
  int32_t domainIndex;
  {
    std::lock_guard<std::recursive_mutex> lock(c->mMutex);
    domainIndex = c->mDomainIndex;
  }
  // onDnsStart ignores a channel that is not idle, so this has to precede the posted event.
  c->mStatus = kStatusIdle;
  // After the last domain the retry waits 1000 ms, otherwise it follows at once. With three
  // domains, index 0 or 1 continues immediately and index 2 waits, since 2 + 1 equals the size. An
  // empty list with index -1 waits as well (0 equals 0), which keeps it from spinning.
  if (domainIndex + 1 == static_cast<int32_t>(h.serverDomains().size())) {
    kiv_info_ext("all dns tried, retry later");
    h.postEvent(channelEvent(*c, EVENT_DNS_START, 1000), kEventKindNormal);
  } else {
    h.postEvent(channelEvent(*c, EVENT_DNS_START, 0), kEventKindNormal);
  }
}

void JoinSequence::onQueryConnected(ConnHandler& h, const ChannelPtr& c, const EventObject& event) {
  kiv_info_ext("query connect success %d for %s channel %s, status is=%d, isStarted=%d", event.id, c->kindName(),
               c->mRoomName, c->mStatus.load(), started(h));
  const bool tcp = event.id == EVENT_QUERY_TCP_CONNECTED;
  if (tcp) {
    const std::string peer(event.payload.begin(), event.payload.end());
    // Later close and packet events are matched by transport index, so the peer is remembered
    // under that index here. onQueryClosed and onQueryPacket look it up to tell the current center
    // connection from an older one.
    c->mQueryTransportAddrs[static_cast<uint32_t>(event.transportIndex)] = peer;
    // A connection to a center that has since been given up may still report success. With
    // mRejectFixOn set it is ignored; an empty peer text cannot be compared and is let through.
    if (h.mRejectFixOn.load() && !peer.empty() && peer != c->mCurrentCenterAddr) {
      kiv_info_ext("ignore overdue query tcp connect success for room: %s", c->mRoomName);
      return;
    }
    // A start time of 0 means that nothing is being measured. A cost of 0 ms is neither logged nor
    // reported.
    if (c->mTcpQueryStartMs > 0) {
      c->mQueryConnectCostMs = static_cast<int32_t>(nowMs() - c->mTcpQueryStartMs);
      if (c->mQueryConnectCostMs > 0) {
        kiv_info_ext("tcp query connect successfully %d cost %d ms for room: %s", event.id, c->mQueryConnectCostMs,
                     c->mRoomName);
        std::string host = c->mCurrentCenterAddr.substr(0, c->mCurrentCenterAddr.find(':'));
        // The cost is capped at 32767 to fit the 16-bit field. inet_addr yields the address in
        // network byte order.
        c->mStatisticsManager.pushMessage(newCenterConnectReport(statisticsIds(h, *c), currentTimeMs(), h.mAppKey,
                                                                 c->roomName(), static_cast<int16_t>(std::min(c->mQueryConnectCostMs, 32767)),
                                                                 inet_addr(host.c_str())));
      }
    }
  }
  const int32_t status = c->mStatus.load();
  // kStatusQuerying is accepted too because TCP and UDP both report here: the first to connect
  // moves the status on, and the second must still send its own query.
  if (status == kStatusConnectingCenter || status == kStatusQuerying) {
    c->mStatus = kStatusQuerying;
    sendQuery(h, c, tcp);
  } else {
    kiv_warning_ext("ignore query connect type %d success for room: %s", event.id, c->mRoomName);
  }
}

void JoinSequence::onQueryConnectFailed(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext_aliyun("tcp query connect failed for %s channel %s, status is=%d, isStarted=%d", c->kindName(),
                      c->mRoomName, c->mStatus.load(), started(h));
  {
    // The lock covers reading mCurrentCenterAddr and queuing the report built from it. The cost of
    // -1 in that report stands for a failed connect.
    std::lock_guard<std::recursive_mutex> lock(c->mMutex);
    std::string host = c->mCurrentCenterAddr.substr(0, c->mCurrentCenterAddr.find(':'));
    kiv_upload_aliyun_exception("tcp query connect center failed, %s", host.c_str());
    c->mStatisticsManager.pushMessage(newCenterConnectReport(statisticsIds(h, *c), currentTimeMs(), h.mAppKey,
                                                             c->roomName(), -1, inet_addr(host.c_str())));
  }
  const int32_t status = c->mStatus.load();
  // UDP may already have moved the status to kStatusQuerying when TCP fails. A failed TCP connect
  // gives up this center in either status and goes on to the next one.
  if (status == kStatusConnectingCenter || status == kStatusQuerying) {
    c->mStatisticsManager.reportJoin(statisticsIds(h, *c), 0, joinFacts(h, *c), &h);
    ConnObserver* o = h.observer();
    if (c->isMaster() && o) o->onWarning(c->roomName(), 1002, "find center server failed");
    h.connectNextServer(c);
  } else {
    kiv_warning_ext("ignore query tcp connect fail for room: %s", c->mRoomName);
  }
}

void JoinSequence::onQueryClosed(ConnHandler& h, const ChannelPtr& c, const EventObject& event) {
  kiv_info_ext("tcp query closed for %s channel %s, status is=%d, isStarted=%d", c->kindName(), c->mRoomName,
               c->mStatus.load(), started(h));
  if (h.mRejectFixOn.load()) {
    // A transport that was never recorded counts as overdue, just like one whose peer is no longer
    // the current center. Without this check, the close of an abandoned connection would make the
    // channel skip a center that is still being asked.
    auto it = c->mQueryTransportAddrs.find(static_cast<uint32_t>(event.transportIndex));
    if (it == c->mQueryTransportAddrs.end() || it->second != c->mCurrentCenterAddr) {
      kiv_info_ext("ignore overdue query tcp disconnect for room: %s", c->mRoomName);
      return;
    }
  }
  // A close while the query is still open is treated as a refusal, and the next center is tried.
  // In any other status the close needs no action.
  if (c->mStatus.load() == kStatusQuerying) {
    ConnObserver* o = h.observer();
    if (c->isMaster() && o) o->onWarning(c->roomName(), 1005, "find center server rejected");
    h.connectNextServer(c);
  }
}

void JoinSequence::onQueryPacket(ConnHandler& h, const ChannelPtr& c, const EventObject& event) {
  const int64_t now = nowMs();
  const bool tcp = event.id == EVENT_QUERY_TCP_PACKET;
  if (tcp) {
    // The same test as in onQueryClosed, made before measuring, so that a reply from an abandoned
    // center neither counts as this center's cost nor reaches applyReply.
    if (h.mRejectFixOn.load()) {
      auto it = c->mQueryTransportAddrs.find(static_cast<uint32_t>(event.transportIndex));
      if (it == c->mQueryTransportAddrs.end() || it->second != c->mCurrentCenterAddr) {
        kiv_info_ext("ignore overdue query tcp packet for room: %s", c->mRoomName);
        return;
      }
    }
    if (c->mTcpQueryStartMs > 0) {
      c->mTcpQueryCostMs = static_cast<int32_t>(now - c->mTcpQueryStartMs);
      if (c->mTcpQueryCostMs > 0) {
        kiv_info_ext_aliyun("tcp query %d cost %d ms for %s channel %s", event.id, c->mTcpQueryCostMs, c->kindName(),
                            c->mRoomName);
        std::string host = c->mCurrentCenterAddr.substr(0, c->mCurrentCenterAddr.find(':'));
        // One report carries both costs. The UDP value is whatever mUdpQueryCostMs holds when the
        // TCP reply comes in, limited to -1 to 32767.
        c->mStatisticsManager.pushMessage(newQueryReport(
            statisticsIds(h, *c), currentTimeMs(), h.mAppKey, c->roomName(),
            static_cast<int16_t>(std::min(c->mTcpQueryCostMs, 32767)),
            static_cast<int16_t>(std::clamp(c->mUdpQueryCostMs, -1, 32767)), inet_addr(host.c_str())));
      }
    }
  } else if (c->mUdpQueryStartMs > 0) {
    // The UDP cost is stored and logged but not reported by itself; it goes out with the report
    // for a TCP reply.
    c->mUdpQueryCostMs = static_cast<int32_t>(now - c->mUdpQueryStartMs);
    if (c->mUdpQueryCostMs > 0) {
      kiv_info_ext_aliyun("udp query %d cost %d ms for %s channel %s", event.id, c->mUdpQueryCostMs, c->kindName(),
                          c->mRoomName);
    }
  }
  // Checked after the measuring on purpose: when both transports answer, the reply that comes too
  // late still supplies its cost while its content is ignored.
  if (c->mStatus.load() != kStatusQuerying) {
    kiv_warning_ext("ignore query packet %d, status=%d for room: %s", event.id, c->mStatus.load(), c->mRoomName);
    return;
  }
  c->mJoinStage = std::max(c->mJoinStage, 3);
  // A negative payloadLength counts as 0, and a length beyond the stored bytes is cut to them.
  // Without the max, the cast to size_t would turn -1 into a huge number.
  const size_t size = std::min<size_t>(event.payload.size(), static_cast<size_t>(std::max(event.payloadLength, 0)));
  if (tcp) {
    // A TCP message begins with a 4-byte length field that a datagram does not have, so a 120-byte
    // TCP reply passes on 116 bytes from offset 4. A reply too short for the field goes to
    // applyReply as an empty one.
    if (size < 4) {
      kiv_error_ext("query reply too short: %d for room: %s", static_cast<int>(size), c->mRoomName);
      applyReply(h, c, nullptr, 0);
      return;
    }
    applyReply(h, c, event.payload.data() + 4, size - 4);
  } else {
    applyReply(h, c, event.payload.data(), size);
  }
}

void JoinSequence::onServerConnected(ConnHandler& h, const ChannelPtr& c) {
  // Only the status kStatusConnectingServer expects this event. A connection that completes after
  // a reconnect has begun must not start a handshake for the new attempt.
  if (c->mStatus.load() != kStatusConnectingServer) {
    kiv_info_ext("ignore server connected event: %d for %s channel %s", c->mStatus.load(), c->kindName(),
                 c->mRoomName);
    return;
  }
  const int64_t now = nowMs();
  if (c->mServerConnectStartMs > 0) {
    c->mServerConnectCostMs = static_cast<int32_t>(now - c->mServerConnectStartMs);
    if (c->mServerConnectCostMs > 0) {
      kiv_info_ext_aliyun("connect server successfully cost %d ms for room: %s", c->mServerConnectCostMs, c->mRoomName);
      c->mStatisticsManager.pushMessage(newServerConnectReport(statisticsIds(h, *c), currentTimeMs(), h.mAppKey,
                                                               c->roomName(), static_cast<int16_t>(std::min(c->mServerConnectCostMs, 32767)),
                                                               inet_addr(c->mServerHost.c_str())));
    }
  }
  // Set before anything is written, because onServerTcpPacket decides by this status whether a
  // packet is the handshake reply.
  c->mStatus = kStatusHandshaking;
  c->mJoinStage = std::max(c->mJoinStage, 5);
  std::vector<uint8_t> joinFrame;
  // The join command is built first because it travels inside the handshake; no separate join
  // message follows. A length of 0 or less means that it could not be built.
  const int joinLength = buildJoinCommand(h, *c, &joinFrame);
  std::vector<uint8_t> handshake;
  if (joinLength > 0) {
    // The application key serves as both s1 and s2, the room name as s3 and the user name as s4.
    // The first three must not be empty or the result is empty; s4 is not part of that condition.
    handshake = buildHandshake(c->mHandshake, h.mAppKey, h.mAppKey, c->roomName(), h.mUserName, joinFrame.data(),
                               static_cast<size_t>(joinLength));
  }
  // Covers two cases: buildHandshake returned nothing, or it was not called because there was no
  // join command.
  if (handshake.empty()) {
    kiv_error_ext("gen handshake data error for room: %s", c->mRoomName);
    ConnObserver* o = h.observer();
    if (c->isMaster() && o) o->onError(c->roomName(), 1, "handshake error");
    return;
  }
  kiv_info_ext("send join payload len: %u, handshake len: %u for room: %s", static_cast<unsigned>(joinLength),
               static_cast<unsigned>(handshake.size()), c->mRoomName);
  c->mHandshakeSentMs = now;
  h.writeTcp(c->serverTcp(), handshake.data(), static_cast<int>(handshake.size()), nullptr);
}

void JoinSequence::onServerConnectFailed(ConnHandler& h, const ChannelPtr& c) {
  if (c->mStatus.load() != kStatusConnectingServer) {
    kiv_info_ext("ignore server connect fail event: %d for %s channel %s", c->mStatus.load(), c->kindName(),
                 c->mRoomName);
    return;
  }
  // The cost of -1 marks the failed connect, in the same report type that onServerConnected fills
  // with the measured time.
  c->mStatisticsManager.pushMessage(newServerConnectReport(statisticsIds(h, *c), currentTimeMs(), h.mAppKey,
                                                           c->roomName(), -1, inet_addr(c->mServerHost.c_str())));
  c->mStatisticsManager.reportJoin(statisticsIds(h, *c), 0, joinFacts(h, *c), &h);
  kiv_upload_aliyun_exception("connect server failed, %s, %d for room: %s", c->mServerHost.c_str(), c->mServerPort,
                              c->mRoomName);
  ConnObserver* o = h.observer();
  if (c->isMaster() && o) o->onWarning(c->roomName(), 1007, "connect server failed");
  // The whole sequence starts over from DNS after the delay, rather than trying another address of
  // the last reply here.
  postReconnect(h, c, c->mAsReconnectDelayMs);
}

// What a close means depends on how far the session got. During the handshake or after joining it
// is an interruption and a reconnect follows. After a kick or a rejection the session is over, so
// the application is told and no reconnect is posted. In any other status the close is just
// logged.
void JoinSequence::onServerClosed(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("tcp connect close event for %s channel %s, status is=%d, isStarted=%d", c->kindName(), c->mRoomName,
               c->mStatus.load(), started(h));
  ConnObserver* o = h.observer();
  const int32_t status = c->mStatus.load();
  if (status == kStatusHandshaking || status == kStatusJoined) {
    c->mStatisticsManager.pushMessage(newLeaveReport(statisticsIds(h, *c), currentTimeMs(), 1));
    // Only a session that had been joined turns the next join into a reconnect; a close during the
    // handshake leaves the flag as it was.
    if (status == kStatusJoined) c->mIsReconnect = true;
    // Cleared so that receive and heartbeat times of the closed connection do not carry over to
    // the next one.
    c->mLastTcpHeartbeatReplyMs = 0;
    c->mLastUdpHeartbeatReplyMs = 0;
    c->mLastReceiveMs = 0;
    c->mLastUdpReceiveMs = 0;
    // A new server connection starts from a fresh transport: nothing may wait on the old one.
    c->mStatus = kStatusConnectingServer;
    if (c->isMaster()) kiv_stop_upload_log(false);
    if (o) {
      o->onConnInterrupt(c->roomName());
      o->onWarning(c->roomName(), 1009, "connection interrupt");
    }
    c->mStatisticsManager.postEventReport(statisticsIds(h, *c), 6, nullptr, 0, &h);
    c->stopRtmpPull();
    c->clearDelayTable();
    c->mAckedVideoOn = 0;
    c->mAckedVideoMute = 0;
    // The status was changed above, so a second close event before the delay ends matches no
    // branch and cannot post another reconnect.
    postReconnect(h, c, c->mAsReconnectDelayMs);
  } else if (status == kStatusKicked) {
    // lostReported_ holds the generation for which onConnLost was last raised. onKicked uses the
    // same member, so whichever path comes first reports the loss and the other stays silent.
    if (c->isMaster() && o && lostReported_ != c->mGeneration) {
      lostReported_ = c->mGeneration;
      o->onConnLost();
    }
    if (c->isMaster()) kiv_stop_upload_log(false);
    c->stopRtmpPull();
    c->mIsReconnect = false;
    c->clearDelayTable();
  } else if (status == kStatusRejected) {
    // The server refused the application key, so trying again would not help: the master's
    // observer gets both a join failure and an error, each with code 6.
    c->mJoinStage = std::max(c->mJoinStage, 6);
    if (c->isMaster() && o) {
      o->onJoinFail(c->roomName(), 6, "connect server with invalid appkey");
      o->onError(c->roomName(), 6, "appkey invalid");
    }
  }
}

void JoinSequence::onServerTcpPacket(ConnHandler& h, const ChannelPtr& c, const EventObject& event) {
  const int32_t status = c->mStatus.load();
  const size_t size = std::min<size_t>(event.payload.size(), static_cast<size_t>(std::max(event.payloadLength, 0)));
  if (status == kStatusHandshaking) {
    // The reply is passed on whole, since it has its own format. On success the call has also
    // installed the session cipher that the token below and later packets need.
    std::vector<uint8_t> ack = parseHandshakeReply(c->mHandshake, event.payload.data(), size);
    if (ack.empty()) {
      kiv_error_ext_aliyun("valid data handshake data error for room: %s", c->mRoomName);
      kiv_upload_aliyun_exception("valid data handshake data error");
      ConnObserver* o = h.observer();
      if (c->isMaster() && o) o->onWarning(c->roomName(), 1010, "connect server handshake error");
      // Only this channel's transports: the other channels keep their sessions.
      c->mStatus = kStatusConnectingServer;
      closeChannelTransports(h, c);
      postReconnect(h, c, c->mAsReconnectDelayMs);
      return;
    }
    // Set before the acknowledgement is processed, so that onMessage already sees a joined channel
    // and may itself move the status on.
    c->mStatus = kStatusJoined;
    const int64_t now = nowMs();
    // Starts the UDP receive clock at the join instead of leaving the 0 that onServerClosed or
    // leave may have set.
    c->mLastUdpReceiveMs = now;
    c->mDeviceInfoFlag = true;
    // Has to follow parseHandshakeReply: the token is made from the installed session cipher, and
    // without one its length would be 0.
    c->mUdpTokenLength = buildUdpToken(h.mAppKey, c->mHandshake, c->mUdpToken.data());
    // A media server given by name: the address its name resolved to for the connection that
    // just shook hands, so that the source check lets the server's datagrams through.
    uint32_t address = 0;
    if (!parseIpv4(c->mServerHost, &address)) {
      TransportPtr tcp = c->serverTcp();
      address = tcp ? tcp->remoteAddress() : 0;
    }
    if (address != 0) {
      // Media datagrams use the TCP port plus 10, so a server on port 8000 is expected to send
      // from 8010.
      c->setServerUdpAddress(address, static_cast<uint16_t>(c->mServerPort + 10));
    } else {
      kiv_error_ext("no address for media server %s of room: %s", c->mServerHost.c_str(), c->mRoomName);
    }
    current_ = c;
    // The acknowledgement embedded in the reply is handled like a message received over TCP. It
    // comes deciphered from parseHandshakeReply, so unprotectFrame must not be applied to it.
    c->mPacketCmd.onMessage(ack.data(), static_cast<int>(ack.size()), kTransportTcp);
    current_.reset();
    // Checked again because processing the acknowledgement may have taken the channel out of the
    // joined state, and then no stream request may follow.
    if (c->mStatus.load() == kStatusJoined) {
      // Role 1 is the audience, as the time accounting in leave shows. A channel that is about to
      // talk sends no request for a stream type.
      if (h.mWantedRole.load() == 1) {
        h.sendSwitchStream(c, c->mDefaultStreamType.load(), false);
      } else {
        kiv_info_ext("not send switch request as will become TALKER for room: %s", c->mRoomName);
      }
    }
    return;
  }
  if (status == kStatusJoined) {
    // unprotectFrame works in place and the event is const, so the bytes are copied first.
    std::vector<uint8_t> frame(event.payload.begin(), event.payload.begin() + static_cast<std::ptrdiff_t>(size));
    // The shared pointer keeps this cipher alive for the whole packet, even if a new handshake
    // installs another one meanwhile.
    std::shared_ptr<const AesContext> cipher = c->mHandshake.sessionCipher();
    if (!cipher) return;
    unprotectFrame(*cipher, frame.data(), frame.size());
    current_ = c;
    c->mPacketCmd.onMessage(frame.data(), static_cast<int>(frame.size()), kTransportTcp);
    current_.reset();
  }
}

void JoinSequence::onReconnect(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext("event reconnect for %s channel %s status=%d, isStarted=%d, mIsReconnect=%d", c->kindName(),
               c->mRoomName, c->mStatus.load(), started(h), c->mIsReconnect.load() ? 1 : 0);
  {
    // Forgets the addresses and the domain position of the last attempt, so that the new one
    // resolves from scratch. Index -1 stands for no domain chosen yet.
    std::lock_guard<std::recursive_mutex> lock(c->mMutex);
    c->mCenterAddrs.clear();
    c->mDomainIndex = -1;
    c->mAddrIndex = 0;
  }
  // The old server connection must not report into the new attempt.
  h.socketService().close(c->mServerTcpIndex);
  h.socketService().close(c->mServerUdpIndex);
  // onDnsStart acts on an idle channel alone, so the event posted below would be ignored without
  // this.
  c->mStatus = kStatusIdle;
  c->mRejoinStartMs = nowMs();
  c->mRejoinReportCount = 0;
  // Back to 0, since the later steps only ever raise the stage; otherwise the new attempt would
  // appear to have got as far as the last one.
  c->mJoinStage = 0;
  h.postEvent(channelEvent(*c, EVENT_DNS_START, 0), kEventKindNormal);
}

void JoinSequence::onKicked(ConnHandler& h, const ChannelPtr& c) {
  kiv_info_ext_aliyun("user kicked for %s channel %s status is=%d, isStarted=%d", c->kindName(), c->mRoomName,
                      c->mStatus.load(), started(h));
  c->mIsReconnect = false;
  // A kick ends the session for the relay channels too, not just for the channel that received it.
  // Each goodbye is waited for before closeAllChannels, since closing earlier would cancel the
  // write.
  for (const auto& entry : h.copyChannels()) {
    kiv_stop_upload_log(true);
    sendGoodbyeAndWait(entry.second, "kick");
    h.eventQueue().setGate(false);
    entry.second->stopRtmpPull();
    entry.second->clearDelayTable();
  }
  h.closeAllChannels();
  // The close of the kicked connection finds the channel idle; the application still has to learn
  // that the server ended the session.
  ChannelPtr master = h.getMasterChannel();
  ConnObserver* o = h.observer();
  // The same once-per-generation rule as in onServerClosed. If that path has already reported the
  // loss for this master, nothing is raised here.
  if (o && master && lostReported_ != master->mGeneration) {
    lostReported_ = master->mGeneration;
    o->onConnLost();
  }
}

// ---- commands ------------------------------------------------------------------------------------

void JoinSequence::join(ConnHandler& h, const EventObject& event) {
  ConnObserver* o = h.observer();
  // A second join is refused and the running session stays untouched. The error carries an empty
  // room name.
  if (h.isStarted()) {
    ChannelPtr master = h.getMasterChannel();
    kiv_info_ext_aliyun("ui start status is=%d, isStarted=%d", master ? master->mStatus.load() : 0, 1);
    kiv_warning_ext("already join, should call leave first");
    if (o) o->onError("", 1, "already joined");
    return;
  }
  kiv_info_ext_aliyun("ui start status is=%d, isStarted=%d", 0, 0);
  h.takeJoinIdentity(event);
  // Set before the first event is posted, so that the connection steps already run as part of a
  // started session.
  h.setStarted(true);
  // Mutes queued for a previous session mean nothing to this one.
  h.mPendingMutes.clear();
  auto master = std::make_shared<ChannelConnInfo>(kMasterChannel, cutRoom(event.room).c_str());
  master->mToken = event.token;
  // In a join command flag carries the zone. In the events the sequence posts for itself, the same
  // field holds the channel's generation.
  master->mZone = event.flag;
  master->mReconnectDelayMs = 100;
  h.setMasterChannel(master);
  h.closeAllChannels();
  h.loadServerDomains();
  kiv_create_aliyun_exception_log(h.mLogEndpoint.c_str(), h.mLogProject.c_str(), h.mLogStore.c_str(),
                                  h.mLogAccessId.c_str(), h.mLogAccessKey.c_str(), h.mAppKey.c_str());
  kiv_init_aliyun_exception_param(master->mRoomName, h.mUid.load());
  // join ends without waiting for a connection: resolution, center query, server connection and
  // handshake follow as events, and failures reach the application through the observer.
  h.postEvent(channelEvent(*master, EVENT_DNS_START, 0), kEventKindNormal);
  if (o && h.mVideoEnabled.load()) o->doEnableVideo(master->roomName(), 0, true, h.mVideoCodec);
  if (o && h.mLocalVideoEnabled.load()) o->doEnableLocalVideo(master->roomName(), 0, true);
}

// Sends PT_LEAVE with a small JSON body, such as {"type":"quit"}, and blocks the calling thread
// for up to about 100 ms until the write has completed. Callers close the transports afterwards,
// which would cancel a pending write.
void JoinSequence::sendGoodbyeAndWait(const ChannelPtr& c, const char* kind) {
  // The completion runs on the networking thread, possibly after this wait gave up: it holds the
  // shared state, never this frame.
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  // Worked out beforehand so that the completion captures a bool and not the caller's string
  // pointer.
  const bool kick = strcmp(kind, "kick") == 0;
  nlohmann::json body = {{"type", kind}};
  const std::string text = body.dump();
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = c->mPacketCmd.sendCommand(
      PT_LEAVE, static_cast<uint32_t>(currentTimeMs()), reinterpret_cast<const uint8_t*>(text.data()),
      static_cast<int>(text.size()), kTransportTcp, [wait, kick](int status) {
        if (status == 0) {
          kiv_info_ext(kick ? "send the kick leave signal success" : "send the quit leave signal success");
        }
        {
          // The flag is set under the mutex; otherwise the completion could fall between the
          // waiter's check and its sleep, and the notification would be lost.
          std::lock_guard<std::mutex> lock(wait->mutex);
          wait->done = true;
        }
        wait->cv.notify_all();
      });
  // The command was not accepted for sending, so there is nothing to wait for.
  if (result < 0) return;
  std::unique_lock<std::mutex> lock(wait->mutex);
  // The predicate guards against wake-ups without a completion. If the write finished before the
  // lock was taken, the wait is skipped.
  if (!wait->done) wait->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return wait->done; });
  // Counted from before sendCommand, so time spent in that call adds to the 100 ms as well.
  if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100)) {
    kiv_info_ext(kick ? "wait the kick leave signal timeout" : "wait the quit leave signal timeout");
  }
}

void JoinSequence::leave(ConnHandler& h) {
  ConnObserver* o = h.observer();
  // Leaving without a session still closes the channels and ends with onMuteResult, as a real
  // leave does. The error is raised only while mLogParamsSet is false.
  if (!h.isStarted()) {
    kiv_info_ext("call leave while isstarted=%d, join=%d, rejoin=%d", 0, 0, 0);
    kiv_warning_ext("already leave");
    h.closeAllChannels();
    if (!h.mLogParamsSet && o) o->onError("", 1, "already leave");
    if (o) o->onMuteResult("", -1, false);
    return;
  }
  const int64_t now = nowMs();
  // Winds up the channels one by one while their connections are still open: book the times,
  // report, flush, say goodbye. The transports are closed after the loop, because flush and
  // goodbye need them.
  for (const auto& entry : h.copyChannels()) {
    const ChannelPtr& c = entry.second;
    kiv_info_ext("call leave for %s channel %s while isstarted=%d, join=%d, rejoin=%d", c->kindName(), c->mRoomName,
                 started(h), c->mJoinStartMs == 0 ? 1 : 0, c->mRejoinStartMs == 0 ? 1 : 0);
    c->mIsReconnect = false;
    c->mStreamMode = 0;
    c->mReconnectDelayMs = 100;
    c->mLastTcpHeartbeatReplyMs = 0;
    c->mLastUdpHeartbeatReplyMs = 0;
    c->mLastReceiveMs = 0;
    c->mLastUdpReceiveMs = 0;
    // The connect and query handlers measure only from a start time above 0, so clearing these
    // keeps a late event from reporting a cost for the ended session.
    c->mDnsStartMs = 0;
    c->mTcpQueryStartMs = 0;
    c->mUdpQueryStartMs = 0;
    c->mServerConnectStartMs = 0;
    c->mHandshakeSentMs = 0;
    // Call bookkeeping.
    if (c->isMaster()) {
      kiv_info_ext_aliyun("user route status: %d", static_cast<int>(c->mRouteSummary));
      kiv_info_ext_aliyun("user role status: %d", c->mWasTalker ? 1 : 0);
      if (c->mJoinedMs.load() != 0) {
        kiv_info_ext_aliyun("user call time: %d", static_cast<int>((now - c->mJoinedMs.load()) / 1000));
      }
    }
    // Closes the role period still running; 0 means that none is. Whole seconds are added to the
    // total of the current role, so 5500 ms count as 5. This must happen before the totals are
    // logged and then cleared below.
    if (c->mRoleTimerMs != 0) {
      const uint32_t seconds = static_cast<uint32_t>((now - c->mRoleTimerMs) / 1000);
      if (c->mRole.load() == 1) {
        c->mAudienceSeconds += seconds;
      } else {
        c->mTalkerSeconds += seconds;
      }
      if (c->isMaster()) {
        kiv_info_ext_aliyun("user audience time: %d", static_cast<int>(c->mAudienceSeconds));
        kiv_info_ext_aliyun("user talker time: %d", static_cast<int>(c->mTalkerSeconds));
      }
    }
    if (c->mRouteTimerMs != 0) {
      const uint32_t seconds = static_cast<uint32_t>((now - c->mRouteTimerMs) / 1000);
      // The same for the audio route: route 0 has its own total and any other route goes to the
      // second one. The log calls them speaker and headset time.
      if (c->mCurrentRoute != 0) {
        c->mOtherRouteSeconds += seconds;
      } else {
        c->mRoute0Seconds += seconds;
      }
      if (c->isMaster()) {
        kiv_info_ext_aliyun("user speaker time: %d", static_cast<int>(c->mRoute0Seconds));
        kiv_info_ext_aliyun("user headset time: %d", static_cast<int>(c->mOtherRouteSeconds));
      }
    }
    c->mRouteSummary = 0;
    c->mWasTalker = false;
    c->mJoinedMs = 0;
    c->mRoleTimerMs = 0;
    c->mTalkerSeconds = c->mAudienceSeconds = 0;
    c->mRouteTimerMs = 0;
    c->mRoute0Seconds = c->mOtherRouteSeconds = 0;

    // Taken once and used for both the leave report and the event report.
    const StatisticsIds ids = statisticsIds(h, *c);
    h.sendStatistics(c->mRoomId.load(), StatisticsManager::messageToPacket(newLeaveReport(ids, currentTimeMs(), 0)));
    c->mStatisticsManager.postEventReport(ids, 1, nullptr, 0, &h);
    h.setStarted(false);
    c->mFirstAudioReported = false;
    c->mJoinReportCount = c->mRejoinReportCount = 0;
    c->mJoinStartMs = 0;
    c->mRejoinStartMs = 0;
    c->mRouteSet = false;
    c->mJoinStage = 0;
    if (c->isMaster()) kiv_stop_upload_log(true);
    // Measuring ends first, so that its last report goes out with the flush instead of after it.
    c->mClientStat.stop();
    // Must come before unregisterListener and before the connection closes, as it sends out what
    // has been collected so far.
    c->mStatisticsManager.flush(c->mRoomId.load());
    sendGoodbyeAndWait(c, "quit");
    if (c->isMaster() && !h.mNewEffects.load()) h.eventQueue().setGate(false);
    c->stopRtmpPull();
    c->mStatisticsManager.unregisterListener(c->mRoomId.load());
    c->clearDelayTable();
    c->mAckedVideoOn = 0;
    c->mAckedLocalVideo = 0;
    c->mAckedVideoMute = 0;
    // A relay channel's leave is reported from inside the loop; the master's follows once, after
    // the loop.
    if (!c->isMaster() && o) o->onLeave(c->roomName(), true, false);
  }
  // Repeated outside the loop so that the flag is also cleared when there was no channel to go
  // through.
  h.setStarted(false);
  kiv_info_ext("call onleave");
  ChannelPtr master = h.getMasterChannel();
  // The application gets its final onLeave in either case, with an empty room name if there is no
  // master channel.
  if (master) {
    if (o) o->onLeave(master->roomName(), false, false);
  } else {
    kiv_error_ext_aliyun("ui stop but master channel info is null");
    if (o) o->onLeave("", false, false);
  }
  // Gives up this function's reference before the channels are closed and their threads joined.
  master.reset();
  kiv_unInit_aliyun_log();
  kiv_unInit_aliyun_exception();
  h.closeAllChannels();
  h.joinAllChannelThreads();
  // Mute requests and states belong to the session that just ended and must not leak into the next
  // one.
  h.mPendingMutes.clear();
  h.mAudioMuteMap.clear();
  h.mVideoMuteMap.clear();
  if (o) o->onMuteResult("", -1, false);
}

bool JoinSequence::createRelayChannel(ConnHandler& h, const RelayDestination& d) {
  auto relay = std::make_shared<ChannelConnInfo>(kRelayChannel, cutRoom(d.room).c_str());
  // Each relay channel needs its own range of connection indexes. When none is left the result is
  // false, and both callers stop creating channels, as the next request would meet the same
  // shortage.
  const int32_t base = h.allocConnIndex();
  if (base < 0) {
    kiv_error_ext("no available relay conn index");
    return false;
  }
  // Set before the channel is added and its first event posted, so that it is not found with
  // unassigned connection indexes.
  relay->setConnIndexBase(base);
  relay->mToken = d.token;
  h.addChannel(relay);
  h.postEvent(channelEvent(*relay, EVENT_DNS_START, 0), kEventKindNormal);
  // State 1 is raised once connecting has been requested, not when the relay room is joined.
  if (ConnObserver* o = h.observer()) o->onChannelRelayStateChanged(1, 0);
  return true;
}

// The master channel a relay command works on, with the command's log line; null without one.
ChannelPtr JoinSequence::relayMaster(ConnHandler& h, const char* action) {
  ChannelPtr master = h.getMasterChannel();
  if (!master) {
    kiv_info_ext("event %s channel relay status is=%d, isStarted=%d", action, 0, started(h));
    return nullptr;
  }
  kiv_info_ext("event %s channel relay for %s channel %s status is=%d, isStarted=%d", action, master->kindName(),
               master->mRoomName, master->mStatus.load(), started(h));
  return master;
}

void JoinSequence::startRelay(ConnHandler& h, const EventObject& event) {
  ChannelPtr master = relayMaster(h, "start");
  if (!master) return;
  // Role 0 is the talker; relaying is refused for the other roles.
  if (h.mWantedRole.load() != 0) {
    kiv_warning_ext("channel relay only allowed for talker");
    return;
  }
  // The registry includes the master, so two or more entries mean that a relay is already running.
  if (h.copyChannels().size() >= 2) {
    kiv_info_ext("channel is relaying, need stop first");
    return;
  }
  for (const RelayDestination& d : event.relayDestinations) {
    RelayDestination cut{cutRoom(d.room), d.token};
    // Compared after cutting, since the master's name was cut in join. Relaying a room into itself
    // is skipped, and the remaining destinations go on.
    if (cut.room == master->roomName()) {
      kiv_warning_ext("relay room is same with master room");
      continue;
    }
    // Channels created before the shortage stay in place and keep connecting.
    if (!createRelayChannel(h, cut)) break;
  }
}

// Winds up one relay channel in the same order as leave, then closes its transports. The registry
// entry remains: both callers remove it with removeChannel afterwards, because the goodbye needs
// the channel and its connection.
void JoinSequence::removeRelayChannel(ConnHandler& h, const ChannelPtr& c) {
  const StatisticsIds ids = statisticsIds(h, *c);
  h.sendStatistics(c->mRoomId.load(), StatisticsManager::messageToPacket(newLeaveReport(ids, currentTimeMs(), 0)));
  c->mStatisticsManager.postEventReport(ids, 1, nullptr, 0, &h);
  // As at leave: measuring ends, and what is merged goes out while the connection is up.
  c->mClientStat.stop();
  c->mStatisticsManager.flush(c->mRoomId.load());
  // Waited for like at leave: closing the transports right after the write would cancel it.
  sendGoodbyeAndWait(c, "quit");
  c->stopRtmpPull();
  c->mStatisticsManager.unregisterListener(c->mRoomId.load());
  closeChannelTransports(h, c);
}

// Brings the running relays in line with the new list by difference. With relays A and B and a
// request for B and C, A is wound up, B keeps its connection and C is created. Removing comes
// first, before new connection indexes are requested.
void JoinSequence::updateRelay(ConnHandler& h, const EventObject& event) {
  ChannelPtr master = relayMaster(h, "update");
  if (!master) return;
  if (h.mWantedRole.load() != 0) {
    kiv_warning_ext("channel relay only allowed for talker");
    return;
  }
  std::set<std::string> wanted;
  std::vector<RelayDestination> destinations;
  for (const RelayDestination& d : event.relayDestinations) {
    destinations.push_back(RelayDestination{cutRoom(d.room), d.token});
    wanted.insert(destinations.back().room);
  }
  std::vector<std::string> gone;
  for (const auto& entry : h.copyChannels()) {
    // The master is exempt: it is normally absent from the list and must not be closed by a relay
    // command.
    if (entry.second->mChannelKind != kMasterChannel && wanted.count(entry.second->roomName()) == 0) {
      gone.push_back(entry.second->roomName());
    }
  }
  for (const std::string& room : gone) {
    ChannelPtr c = h.findChannel(room);
    if (!c) break;
    removeRelayChannel(h, c);
    h.removeChannel(room);
  }
  std::vector<RelayDestination> fresh;
  {
    // Read again after the removals. The master is part of it, so a destination that names the
    // master's own room counts as known and gets no relay channel.
    const auto registry = h.copyChannels();
    for (const RelayDestination& d : destinations) {
      bool known = false;
      for (const auto& entry : registry) known = known || entry.second->roomName() == d.room;
      if (!known) fresh.push_back(d);
    }
  }
  for (const RelayDestination& d : fresh) {
    if (!createRelayChannel(h, d)) break;
  }
}

void JoinSequence::stopRelay(ConnHandler& h) {
  ChannelPtr master = relayMaster(h, "stop");
  if (!master) return;
  // Goes through a copy of the registry, so removeChannel inside the loop does not disturb the
  // iteration.
  for (const auto& entry : h.copyChannels()) {
    if (entry.second->mChannelKind == kMasterChannel) continue;
    removeRelayChannel(h, entry.second);
    // The third argument is true here and false for the relay channels that end in leave.
    if (ConnObserver* o = h.observer()) o->onLeave(entry.second->roomName(), true, true);
    h.removeChannel(entry.second->roomName());
  }
  // State 0 is raised once at the end, even if no relay was running.
  if (ConnObserver* o = h.observer()) o->onChannelRelayStateChanged(0, 0);
}

}  // namespace Kiv

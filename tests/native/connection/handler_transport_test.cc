// The connection handler on real loopback sockets: which events the four channels of a room
// connection produce, which UDP sources are accepted, the protected TCP send, and name resolution
// against a test DNS responder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "connection/connection.h"
#include "foundation/clock.h"
#include "fake_observer.h"
#include "loopback_peer.h"
#include "test_support.h"

#ifdef KIV_HAVE_DNS_RESPONDER
#include "dns/dns_responder.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using kivtest::waitFor;

// Runs a real handler against loopback peers. Tests drive sockets through the handler's socket
// service, and whatever the handler reports comes back in two ways: events are collected in a list
// under the mutex, and direct calls end up as text in the log of the fake channel events. Both are
// filled while the test thread is running, so tests poll with waitFor instead of checking once.
class HandlerTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  // The handler has to go before the other members. Left to the destructor, events and mutex would
  // be destroyed first, being declared after it, and a late event would then reach the callback
  // and touch a dead list.
  void TearDown() override { handler.reset(); }

  // Brings the fixture to the state where a test can open sockets at once: observers in place,
  // join running, master channel registered, socket service started. No connection is opened here,
  // so each test chooses which of the channel's transports it wants and which peer it points to.
  void build() {
    handler = std::make_unique<Kiv::ConnHandler>();
    handler->setConnObserver(&observer);
    handler->setChannelEventHandler(&channels);
    // Set before join, so that events from the start-up are recorded too.
    channels.onEvent = [this](const Kiv::EventPtr& e) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
    };
    handler->join("room", "", 0);
    // The start completes asynchronously, hence the wait. If it times out, the assertion returns
    // from build with a fatal failure, and googletest then skips the test body.
    ASSERT_TRUE(waitFor([&] { return handler->isStarted(); }));
    channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
    handler->setMasterChannel(channel);
    channel->mPacketCmd.setListener(handler.get());  // as the join command does
    handler->startSocketService();
    handler->setChannelFraming(channel);
  }

  // Polls the list for the oldest event with this id and returns null when the time runs out.
  // Events are not removed once found, so a second wait for the same id returns the first event
  // again at once; a test that needs a later one has to count or compare.
  Kiv::EventPtr waitEvent(int id, int timeoutMs = 3000) {
    Kiv::EventPtr found;
    waitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& e : events) {
        if (e->id == id) {
          found = e;
          return true;
        }
      }
      return false;
    }, timeoutMs);
    return found;
  }
  // Looks at the list once, without waiting. A false result means something only after the handler
  // has had time to post.
  bool sawEvent(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(events.begin(), events.end(), [id](const Kiv::EventPtr& e) { return e->id == id; });
  }

  // Points the media transport at the peer, then opens it; the endpoint is set first because
  // opening uses it. The transport appears on the channel some time after open returns, so the
  // wait is needed before a send. The channel's own record of the server address is a separate
  // setting, which tests make with setServerUdpAddress.
  void openServerUdp(kivtest::UdpPeer& server) {
    handler->socketService().setRemoteEndpoint(channel->mServerUdpIndex, "127.0.0.1", server.port());
    handler->socketService().open(channel->mServerUdpIndex, Kiv::ChannelKind::kUdpClient);
    ASSERT_TRUE(waitFor([&] { return channel->serverUdp() != nullptr; }));
  }

  kivtest::FakeObserver observer;
  kivtest::FakeChannelEvents channels;
  std::unique_ptr<Kiv::ConnHandler> handler;
  Kiv::ChannelPtr channel;
  // Guards events, which the handler's callback fills while the test thread searches it.
  std::mutex mutex;
  std::vector<Kiv::EventPtr> events;
};

TEST_F(HandlerTransportTest, QueryTcpEventsCarryThePeerAndTransport) {
  kivtest::TcpPeer center;
  handler->socketService().setRemoteEndpoint(channel->mQueryTcpIndex, "127.0.0.1", center.port());
  handler->socketService().open(channel->mQueryTcpIndex, Kiv::ChannelKind::kTcpClient);
  ASSERT_TRUE(center.accept());
  Kiv::EventPtr connected = waitEvent(Kiv::EVENT_QUERY_TCP_CONNECTED);
  ASSERT_NE(connected, nullptr);
  // The connected event carries the peer as "host:port" text in its payload bytes, without a
  // terminating zero.
  EXPECT_EQ(std::string(connected->payload.begin(), connected->payload.end()),
            "127.0.0.1:" + std::to_string(center.port()));
  ASSERT_NE(channel->queryTcp(), nullptr);
  // The transport id ties later events to this connection: the packet and closed events below must
  // carry the same one.
  EXPECT_EQ(connected->transportIndex, static_cast<int32_t>(channel->queryTcp()->id()));
  EXPECT_EQ(connected->room, "room");

  Bytes reply(30, 0x42);
  // The first four bytes hold the frame length in big-endian order and count themselves, so 30
  // stands for the whole buffer. The event then delivers the frame complete, prefix included.
  Kiv::writeBe32(reply.data(), 30);
  center.send(reply);
  Kiv::EventPtr packet = waitEvent(Kiv::EVENT_QUERY_TCP_PACKET);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->payload, reply);
  EXPECT_EQ(packet->transportIndex, connected->transportIndex);

  center.closeClient();
  Kiv::EventPtr closed = waitEvent(Kiv::EVENT_QUERY_TCP_CLOSED);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->transportIndex, connected->transportIndex);
}

TEST_F(HandlerTransportTest, ServerTcpConnectFailureAndClose) {
  // The listener lives just long enough to supply a port number. Once it is destroyed nobody
  // listens there, and the connect is refused quickly instead of running into a timeout.
  uint16_t deadPort = 0;
  {
    kivtest::TcpPeer gone;
    deadPort = gone.port();
  }
  handler->socketService().setRemoteEndpoint(channel->mServerTcpIndex, "127.0.0.1", deadPort);
  handler->socketService().open(channel->mServerTcpIndex, Kiv::ChannelKind::kTcpClient);
  EXPECT_NE(waitEvent(Kiv::EVENT_SERVER_CONNECT_FAILED), nullptr);

  kivtest::TcpPeer server;
  // The same transport index is used again after the failed attempt, which shows that a failure
  // does not block a later open.
  handler->socketService().setRemoteEndpoint(channel->mServerTcpIndex, "127.0.0.1", server.port());
  handler->socketService().open(channel->mServerTcpIndex, Kiv::ChannelKind::kTcpClient);
  ASSERT_TRUE(server.accept());
  EXPECT_NE(waitEvent(Kiv::EVENT_SERVER_CONNECTED), nullptr);
  // A bare 24-byte header with no payload, zero except for its length.
  Bytes message(24, 0);
  Kiv::writeBe32(message.data(), 24);
  server.send(message);
  Kiv::EventPtr packet = waitEvent(Kiv::EVENT_SERVER_TCP_PACKET);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->payload, message);
  EXPECT_GT(channel->mLastReceiveMs.load(), 0);
  server.closeClient();
  EXPECT_NE(waitEvent(Kiv::EVENT_SERVER_CLOSED), nullptr);
  // Checked without a wait, so the serverClosed call has to be made before the closed event
  // becomes visible to the test.
  EXPECT_TRUE(channels.log.has("serverClosed(room)"));
  // Stopping the statistics waits for their thread: never on the thread that carries the media.
  EXPECT_NE(channels.serverClosedOn(), "knet");
}

TEST_F(HandlerTransportTest, QueryConnectGivesUpAfterThreeSeconds) {
  // A listener whose accept queue is full drops further SYNs.
  kivtest::TcpPeer center("127.0.0.1", 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that gets no answer would otherwise hold up the test itself.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = kivtest::loopbackAddr("127.0.0.1", center.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(fd);
  }
  // Lets the fillers occupy the queue before the measured connect starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  handler->socketService().setRemoteEndpoint(channel->mQueryTcpIndex, "127.0.0.1", center.port());
  handler->socketService().open(channel->mQueryTcpIndex, Kiv::ChannelKind::kTcpClient);
  // The limit is raised to 5000 ms because the default of 3000 would run out at about the moment
  // the failure is due.
  ASSERT_NE(waitEvent(Kiv::EVENT_QUERY_TCP_CONNECT_FAILED, 5000), nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
  // Closed only now: the fillers must keep the queue full for the whole measurement.
  for (int fd : fillers) close(fd);
}

TEST_F(HandlerTransportTest, ProtectedTcpSendNeedsASessionKey) {
  kivtest::TcpPeer server;
  handler->socketService().setRemoteEndpoint(channel->mServerTcpIndex, "127.0.0.1", server.port());
  handler->socketService().open(channel->mServerTcpIndex, Kiv::ChannelKind::kTcpClient);
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(waitFor([&] { return channel->serverTcp() != nullptr; }));
  // The handler finds the channel by mRoomId, while the packet sender keeps its own copy of the
  // id; both must be 5 for the send to find its transport.
  channel->mRoomId = 5;
  channel->mPacketCmd.setRoomId(5);
  channel->mPacketCmd.setListener(handler.get());

  const uint8_t payload[] = {'{', '}'};
  // The connection is up but no session cipher is installed, so the command is refused with -1
  // rather than sent unprotected.
  EXPECT_EQ(channel->mPacketCmd.sendCommand(111, 1, payload, 2, Kiv::kTransportTcp, nullptr), -1);
  EXPECT_EQ(handler->sendTcpPacket(6, nullptr, 0, nullptr), -1);  // unknown room id

  uint8_t key[32] = {7};
  auto cipher = std::make_shared<Kiv::AesContext>();
  Kiv::aesInitContext(cipher.get(), key);
  channel->mHandshake.installSessionCipher(cipher);
  // Starts at -1 so that a completion with 0 can be told from a callback that has not run. The
  // wait at the end also keeps this local alive until the callback has used it.
  std::atomic<int> status{-1};
  // The result is the frame size: 24 header bytes plus the 2 payload bytes.
  EXPECT_EQ(channel->mPacketCmd.sendCommand(111, 1, payload, 2, Kiv::kTransportTcp, [&](int s) { status = s; }), 26);
  Bytes got;
  ASSERT_TRUE(server.read(26, &got));
  // The length is read before the frame is unprotected: it travels in clear, so a receiver can cut
  // frames out of the stream without the key. The type at offset 5 and the payload at offset 24
  // are checked after unprotectFrame has restored the buffer in place.
  EXPECT_EQ(Kiv::readBe32(got.data()), 26u);
  Kiv::unprotectFrame(*cipher, got.data(), got.size());
  EXPECT_EQ(got[5], 111);
  EXPECT_EQ(got[24], '{');
  EXPECT_TRUE(waitFor([&] { return status.load() == 0; }));
}

TEST_F(HandlerTransportTest, MediaUdpOnlyFromTheServerAndProbeTargets) {
  kivtest::UdpPeer server;
  kivtest::UdpPeer stranger;
  kivtest::UdpPeer probe;
  openServerUdp(server);
  // The address is an integer with the first octet highest, so 0x7F000001 is 127.0.0.1. The server
  // and the probe peer share it, which leaves the port to tell them apart.
  channel->setServerUdpAddress(0x7F000001, server.port());
  channel->mRoomId = 9;

  // The handler's own send reaches the server, which learns the client's address from it.
  const Bytes hello(20, 0x40);
  // A successful send returns the byte count. For an unknown room this call returns 0, where
  // sendTcpPacket returns -1, and the byte counter checked below stays at the 20 bytes that went
  // out.
  EXPECT_EQ(handler->sendUdpPacket(9, hello.data(), 20), 20);
  EXPECT_EQ(handler->sendUdpPacket(10, hello.data(), 20), 0);  // unknown room id
  Bytes got;
  sockaddr_in client{};
  ASSERT_TRUE(server.receive(&got, &client));
  EXPECT_EQ(channel->mUdpBytesSent.load(), 20u);

  // A 40-byte audio datagram with its sender id at offset 8 in little-endian order. The id shows
  // up as the second figure of the logged media call, so each datagram can be recognised: sender
  // 10 gives "media(97,10,0,40)".
  auto audio = [](uint32_t sender) {
    Bytes p(40, 0);
    p[0] = 0x40;
    p[1] = 97;
    Kiv::writeLe32(p.data() + 8, sender);
    return p;
  };
  stranger.sendTo(audio(1), client);
  probe.sendTo(audio(2), client);
  server.sendTo(audio(10), client);  // handled after the two above
  // The server's datagram serves as a barrier. Datagrams sent over loopback to one socket queue up
  // in order, so once sender 10 is logged, senders 1 and 2 have been dealt with, and their absence
  // below needs no sleep.
  ASSERT_TRUE(waitFor([&] { return channels.log.has("media(97,10,0,40)"); }));
  // The same peer whose sender 2 was dropped is admitted from here on; sender 4 is the barrier for
  // sender 3.
  channel->addProbeTarget(0x7F000001, probe.port());
  probe.sendTo(audio(3), client);
  server.sendTo(audio(4), client);
  ASSERT_TRUE(waitFor([&] { return channels.log.has("media(97,4,0,40)"); }));
  EXPECT_TRUE(channels.log.has("media(97,3,0,40)"));
  EXPECT_FALSE(channels.log.has("media(97,1,0,40)"));
  EXPECT_FALSE(channels.log.has("media(97,2,0,40)"));
  EXPECT_GT(channel->mLastUdpReceiveMs.load(), 0);
}

// A send error that is not a failure of the socket loses that datagram only: the socket, and with it
// the port the server knows, stays, and the sender never waits for the networking thread.
TEST_F(HandlerTransportTest, TransientUdpSendErrorDropsOneDatagramAndKeepsThePort) {
  kivtest::UdpPeer server;
  openServerUdp(server);
  channel->setServerUdpAddress(0x7F000001, server.port());
  channel->mRoomId = 9;
  channel->mStatus = Kiv::kStatusJoined;
  const Bytes hello(20, 0x40);
  ASSERT_EQ(handler->sendUdpPacket(9, hello.data(), 20), 20);
  Bytes got;
  sockaddr_in before{};
  ASSERT_TRUE(server.receive(&got, &before));

  // Over the datagram limit: the kernel refuses it (EMSGSIZE), as it refuses one when the buffer is full.
  const Bytes oversize(70000, 0x40);
  // The largest UDP payload over IPv4 is 65507 bytes (65535 less 20 for IP and 8 for UDP), so
  // 70000 fails on any machine. The caller sees a negative result and the drop counter goes up by
  // one.
  EXPECT_LT(handler->sendUdpPacket(9, oversize.data(), static_cast<int>(oversize.size())), 0);
  EXPECT_EQ(channel->mUdpSendDrops.load(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a reopen, were one asked
  ASSERT_EQ(handler->sendUdpPacket(9, hello.data(), 20), 20);
  sockaddr_in after{};
  ASSERT_TRUE(server.receive(&got, &after));
  // An unchanged source port, as the server sees it, shows that the socket was kept; a new socket
  // would normally be given another port.
  EXPECT_EQ(after.sin_port, before.sin_port);
}

// The first group concerns one datagram, a full buffer or the route, and can pass while the
// descriptor stays usable. The second group says that the descriptor itself no longer works, so a
// retry on it cannot succeed.
TEST(UdpSendErrors, OnlyAFailedSocketIsReopened) {
  for (int e : {EAGAIN, EWOULDBLOCK, ENOBUFS, ENOMEM, EINTR, EMSGSIZE, ENETUNREACH, EHOSTUNREACH, EPERM, ENOTCONN}) {
    EXPECT_FALSE(Kiv::udpSendErrorIsFatal(e)) << strerror(e);
  }
  for (int e : {EBADF, ENOTSOCK, EPIPE}) EXPECT_TRUE(Kiv::udpSendErrorIsFatal(e)) << strerror(e);
}

TEST_F(HandlerTransportTest, StatisticsSlotsSendOverTheChannel) {
  kivtest::UdpPeer server;
  kivtest::UdpPeer edge;
  openServerUdp(server);
  channel->setServerUdpAddress(0x7F000001, server.port());
  channel->mRoomId = 21;
  channel->mPacketCmd.setRoomId(21);
  // The user id is held by the handler and by the packet sender, like the room id, and the two are
  // set alike.
  handler->mUid = 300;
  channel->mPacketCmd.setUserId(300);

  const Bytes probe = {1, 2, 3, 4};
  handler->sendProbe(21, 0x7F000001, edge.port(), probe.data(), 4);
  Bytes got;
  sockaddr_in from{};
  ASSERT_TRUE(edge.receive(&got, &from));
  // 20 header bytes plus the 4 probe bytes. The header holds the type at offset 1, the user id at
  // 8, the room id at 12 and the status at 16, the last three little-endian.
  ASSERT_EQ(got.size(), 24u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), (Bytes{0x40, 125, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Kiv::readLe32(got.data() + 8), 300u);
  EXPECT_EQ(Kiv::readLe32(got.data() + 12), 21u);
  EXPECT_EQ(Kiv::readLe32(got.data() + 16), 0u);
  EXPECT_EQ(Bytes(got.begin() + 20, got.end()), probe);

  // Same kind of packet, but sent to the media server, whereas the probe above went to the address
  // given in the call.
  handler->sendRtcStat(21, probe.data(), 4);
  ASSERT_TRUE(server.receive(&got, &from));
  EXPECT_EQ(got[1], 125);
  EXPECT_EQ(got.size(), 24u);

  // A statistics frame goes out protected over TCP with the application id as status word.
  kivtest::TcpPeer tcpServer;
  handler->socketService().setRemoteEndpoint(channel->mServerTcpIndex, "127.0.0.1", tcpServer.port());
  handler->socketService().open(channel->mServerTcpIndex, Kiv::ChannelKind::kTcpClient);
  ASSERT_TRUE(tcpServer.accept());
  ASSERT_TRUE(waitFor([&] { return channel->serverTcp() != nullptr; }));
  uint8_t key[32] = {3};
  auto cipher = std::make_shared<Kiv::AesContext>();
  Kiv::aesInitContext(cipher.get(), key);
  channel->mHandshake.installSessionCipher(cipher);
  handler->mAppId = 77;
  auto packet = std::make_shared<Kiv::TcpRTPPacket>(21);
  const uint8_t record[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(packet->append(record, sizeof(record)));
  handler->sendStatistics(21, packet);
  handler->sendStatistics(22, std::make_shared<Kiv::TcpRTPPacket>(22));  // no such room: dropped
  // 24 header bytes plus the 10-byte record. The TCP header is four bytes longer than the UDP one
  // because of the length prefix, which moves the status word from offset 16 to 20.
  ASSERT_TRUE(tcpServer.read(34, &got));
  Kiv::unprotectFrame(*cipher, got.data(), got.size());
  EXPECT_EQ(Kiv::readBe32(got.data()), 34u);
  EXPECT_EQ(got[5], 125);
  EXPECT_EQ(Kiv::readLe32(got.data() + 20), 77u);
  EXPECT_EQ(got[24], 9);

  Kiv::NetQualityRecord quality;
  quality.mRttAverage = 45;
  // The handler is given a room id and reports the room's name: 21 becomes "room" in the logged
  // call.
  handler->onNetStat(21, 0, 2, 3, quality);
  handler->onServerProbeStat(21, 0x7F000001, 9020, quality);
  handler->onNetStat(99, 0, 2, 3, quality);  // unknown room
  EXPECT_TRUE(channels.log.has("netStat(room,0,2,3,45)"));
  // 2130706433 is 0x7F000001 in decimal, the address passed in above.
  EXPECT_TRUE(channels.log.has("probeStat(room,2130706433,9020,0)"));
}

TEST_F(HandlerTransportTest, QueryUdpOnlyFromTheCenterItAsked) {
  kivtest::UdpPeer center;
  kivtest::UdpPeer stranger;
  handler->socketService().setRemoteEndpoint(channel->mQueryUdpIndex, "127.0.0.1", center.port());
  handler->socketService().open(channel->mQueryUdpIndex, Kiv::ChannelKind::kUdpClient);
  ASSERT_NE(waitEvent(Kiv::EVENT_QUERY_UDP_CONNECTED), nullptr);
  const Bytes query = {1};
  // The client speaks first because the center can learn the client's port only from a datagram it
  // receives.
  handler->socketService().sendTo(channel->queryUdp(), query.data(), 1);
  Bytes got;
  sockaddr_in client{};
  ASSERT_TRUE(center.receive(&got, &client));
  // Sent before the center's reply on purpose: when the reply arrives, the stranger's datagram has
  // already been through the source check, and a count of one proves that it was dropped.
  stranger.sendTo({0xEE}, client);
  center.sendTo({0xCC, 0xDD}, client);
  Kiv::EventPtr packet = waitEvent(Kiv::EVENT_QUERY_UDP_PACKET);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->payload, (Bytes{0xCC, 0xDD}));
  // Held until the body ends, which is before TearDown destroys the handler, so a callback waiting
  // for the lock cannot stall the shutdown.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Kiv::EventPtr& e) { return e->id == Kiv::EVENT_QUERY_UDP_PACKET; }),
            1);
}

// One row of the routing table. A null channelCall or logLine skips that check and does not assert
// that nothing was called or logged; posted is checked both ways.
struct UdpRouteCase {
  const char* name;
  Bytes datagram;
  const char* channelCall;  // join-sequence call expected, null for none
  bool posted;              // EVENT_SERVER_UDP_MESSAGE expected
  const char* logLine;
};

// Builds a zeroed datagram and writes a field only when the length has room for it, so the short
// cases stay within their buffer: with 19 bytes the type is set and the status is left out.
Bytes datagram(uint8_t type, size_t length, uint32_t status = 0) {
  Bytes d(length, 0);
  if (length > 1) d[1] = type;
  if (length >= 20) Kiv::writeLe32(d.data() + 16, status);
  return d;
}

class UdpRouteTest : public HandlerTransportTest, public ::testing::WithParamInterface<UdpRouteCase> {};

// Hands the datagram straight to the handler on the test thread. No socket and no sender address
// are involved, so this covers the choice by type, length and status, and not the source check.
TEST_P(UdpRouteTest, RoutesByPayloadType) {
  kivtest::LogCapture logs;
  const UdpRouteCase& c = GetParam();
  Bytes copy = c.datagram;
  handler->onUdpPacket(channel, copy.data(), static_cast<int>(copy.size()));
  if (c.posted) {
    Kiv::EventPtr e = waitEvent(Kiv::EVENT_SERVER_UDP_MESSAGE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->payloadLength, static_cast<int32_t>(c.datagram.size()));
  } else {
    // An absence cannot be waited for, so the test allows a fixed time in which a wrongly posted
    // event would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_FALSE(sawEvent(Kiv::EVENT_SERVER_UDP_MESSAGE));
  }
  if (c.channelCall != nullptr) {
    EXPECT_TRUE(channels.log.has(c.channelCall)) << c.channelCall;
  }
  if (c.logLine != nullptr) {
    EXPECT_TRUE(logs.contains(c.logLine)) << c.logLine;
  }
}

// Rows sit on the limits. Audio is delivered from 16 bytes and 15 is the short case. Statistics
// need the 20-byte header, so 19 is logged as invalid, while 32 bytes with status 0 are passed on
// as a report of 12, the length after the header. The same packet with status 4 must not be
// posted.
INSTANTIATE_TEST_SUITE_P(
    Types, UdpRouteTest,
    ::testing::Values(UdpRouteCase{"Audio", datagram(97, 16), "media(97,0,0,16)", false, nullptr},
                      UdpRouteCase{"ShortAudio", datagram(97, 15), nullptr, false, nullptr},
                      UdpRouteCase{"Video", datagram(98, 20), "media(98,0,0,20)", false, nullptr},
                      UdpRouteCase{"ServerReport", datagram(125, 32), "report(room,12)", false, nullptr},
                      UdpRouteCase{"ReportWithStatus", datagram(125, 32, 4), nullptr, false, nullptr},
                      UdpRouteCase{"ShortStatistics", datagram(125, 19), nullptr, false,
                                   "invalid statistics msg received, len: 19"},
                      UdpRouteCase{"Heartbeat", datagram(113, 40), nullptr, true, nullptr},
                      UdpRouteCase{"OneByte", datagram(0, 1), nullptr, false, nullptr}),
    [](const ::testing::TestParamInfo<UdpRouteCase>& info) { return info.param.name; });

TEST_F(HandlerTransportTest, AudienceOnRtmpDropsUdpMedia) {
  // Both conditions hold here: the wanted role is 1 and the stream mode is 1. At 30 bytes the
  // datagram is long enough to be delivered otherwise, so the length check is not what drops it.
  handler->mWantedRole = 1;
  channel->mStreamMode = 1;
  Bytes d = datagram(97, 30);
  handler->onUdpPacket(channel, d.data(), 30);
  EXPECT_FALSE(channels.log.has("media(97,0,0,30)"));
}

TEST_F(HandlerTransportTest, AdmissibilityRejectionsAreLogged) {
  kivtest::LogCapture logs;
  // Each call pairs a packet type with a transport. Type 110 is refused over UDP and type 125 over
  // TCP, both with an error line; type 97 over TCP shows up merely by being missing from the
  // delivered list; type 116 over TCP goes through.
  handler->onControlRequest(110, 0, 3, 1, nullptr, 0, Kiv::kTransportUdp);
  handler->onControlResponse(125, 0, 0, 1, 0, 3, nullptr, 0, Kiv::kTransportTcp);
  handler->onControlRequest(97, 0, 3, 1, nullptr, 0, Kiv::kTransportTcp);
  handler->onControlRequest(116, 0, 3, 1, nullptr, 0, Kiv::kTransportTcp);
  EXPECT_TRUE(logs.contains("received pt join from udp", LOG_LEVEL_ERROR));
  EXPECT_TRUE(logs.contains("received pt statistics from tcp", LOG_LEVEL_ERROR));
  std::vector<std::string> delivered;
  // Keeps the calls whose text begins with "request" or "response", so other entries in the shared
  // log do not affect the exact comparison.
  for (const auto& call : channels.log.calls()) {
    if (call.rfind("request", 0) == 0 || call.rfind("response", 0) == 0) delivered.push_back(call);
  }
  EXPECT_EQ(delivered, std::vector<std::string>{"request(116,3,1,0,0)"});
}

#ifdef KIV_HAVE_DNS_RESPONDER

// Has no SetUp that builds the handler: a test must start its responder first, because the server
// string passed to build is known only then.
class DnsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The DNS settings belong to the process, not to the handler, so they are cleared for the next
    // test, after the handler and its look-ups are gone.
    handler.reset();
    Kiv::setDnsServer("CN", "");
    Kiv::setCenterDomainOverride({});
  }
  // Builds the handler after the DNS settings, as the application must.
  void build(const std::string& servers) {
    Kiv::setDnsServer("CN", servers);
    Kiv::setCenterDomainOverride({"center.kiv-test.example"});
    handler = std::make_unique<Kiv::ConnHandler>();
    handler->setChannelEventHandler(&channels);
    handler->join("room", "", 0);
    ASSERT_TRUE(waitFor([&] { return handler->isStarted(); }));
    handler->loadServerDomains();
    channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
    handler->setMasterChannel(channel);
  }
  // Copies the list under the channel's own lock, since the resolution thread fills it.
  std::vector<Kiv::CenterAddr> addrs() {
    std::lock_guard<std::recursive_mutex> lock(channel->mMutex);
    return channel->mCenterAddrs;
  }

  kivtest::FakeChannelEvents channels;
  std::unique_ptr<Kiv::ConnHandler> handler;
  Kiv::ChannelPtr channel;
};

kivpeer::DnsResponder::Options responderOptions(const std::string& ip, kivpeer::DnsMode mode,
                                                std::vector<std::string> addresses) {
  kivpeer::DnsResponder::Options o;
  o.address = ip;
  // Port 0 lets the system pick a free port; tests read the real one through server() after Start.
  o.port = 0;
  o.mode = mode;
  o.addresses = std::move(addresses);
  return o;
}

TEST_F(DnsTest, TwelveAddressesGiveTheFirstTenShuffledWithCenterPorts) {
  const auto twelve = kivpeer::DnsResponder::LoopbackAddresses(12, 0, 91);
  kivpeer::DnsResponder responder(responderOptions(kiv_test::loopbackIp(0, 53), kivpeer::DnsMode::kAnswer, twelve));
  std::string error;
  ASSERT_TRUE(responder.Start(&error)) << error;
  build(responder.server());
  kivtest::LogCapture logs;
  channel->mDnsStartMs = static_cast<int64_t>(Kiv::monotonicTimeMs()) - 5;
  handler->startDnsResolve(channel);
  // In these tests event 1026 reports a finished resolution and 1027 a failed one.
  ASSERT_TRUE(waitFor([&] { return channels.log.has("event(1026,room)"); }, 5000));
  const auto got = addrs();
  ASSERT_EQ(got.size(), 10u);
  std::set<std::string> hosts;
  std::vector<std::string> order;
  for (const auto& a : got) {
    EXPECT_EQ(a.tcpPort, 9018u);
    EXPECT_EQ(a.udpPort, 9019u);
    hosts.insert(a.host);
    order.push_back(a.host);
  }
  // The set compares content without order: the ten must be the first ten of the answer, so the
  // cut comes before the shuffle. Shuffling first could let the last two addresses in.
  EXPECT_EQ(hosts, std::set<std::string>(twelve.begin(), twelve.begin() + 10));
  // A uniform shuffle of ten leaves the order unchanged once in 3,628,800 runs, so this check can
  // fail by chance, though very rarely.
  EXPECT_NE(order, std::vector<std::string>(twelve.begin(), twelve.begin() + 10));
  EXPECT_TRUE(logs.contains("resolve dns center.kiv-test.example success for room: room"));
  EXPECT_TRUE(logs.contains("dns resolve successfully cost"));
  EXPECT_EQ(channel->mDomainIndex, 0);
}

TEST_F(DnsTest, SingleAddressIsKept) {
  kivpeer::DnsResponder responder(responderOptions(kiv_test::loopbackIp(0, 54), kivpeer::DnsMode::kAnswer, {"127.0.0.9"}));
  std::string error;
  ASSERT_TRUE(responder.Start(&error)) << error;
  build(responder.server());
  handler->startDnsResolve(channel);
  ASSERT_TRUE(waitFor([&] { return channels.log.has("event(1026,room)"); }, 5000));
  const auto got = addrs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].host, "127.0.0.9");
}

TEST_F(DnsTest, RefusedNameFailsAtOnce) {
  kivpeer::DnsResponder responder(responderOptions(kiv_test::loopbackIp(0, 55), kivpeer::DnsMode::kNxDomain, {}));
  std::string error;
  ASSERT_TRUE(responder.Start(&error)) << error;
  build(responder.server());
  kivtest::LogCapture logs;
  handler->startDnsResolve(channel);
  // An answer that the name does not exist is final, so failure is reported without going through
  // a timeout, and the address list stays empty.
  ASSERT_TRUE(waitFor([&] { return channels.log.has("event(1027,room)"); }, 3000));
  EXPECT_TRUE(logs.contains("dns resolve failed, center.kiv-test.example for room: room"));
  EXPECT_TRUE(addrs().empty());
}

TEST_F(DnsTest, SilentServersFailAfterOneSecondEach) {
  kivpeer::DnsResponder a(responderOptions(kiv_test::loopbackIp(0, 56), kivpeer::DnsMode::kSilent, {}));
  kivpeer::DnsResponder b(responderOptions(kiv_test::loopbackIp(0, 57), kivpeer::DnsMode::kSilent, {}));
  kivpeer::DnsResponder c(responderOptions(kiv_test::loopbackIp(0, 58), kivpeer::DnsMode::kSilent, {}));
  std::string error;
  ASSERT_TRUE(a.Start(&error) && b.Start(&error) && c.Start(&error)) << error;
  build(a.server() + "," + b.server() + "," + c.server());
  // The comma-separated string has been split into three servers.
  EXPECT_EQ(handler->mDnsServerCount, 3);
  kivtest::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  handler->startDnsResolve(channel);
  ASSERT_TRUE(waitFor([&] { return channels.log.has("event(1027,room)"); }, 6000));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Three silent servers at one second each give about 3000 ms. The lower bound shows that each
  // was given its time; the upper one leaves room for a slow machine but not for a second round.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
  EXPECT_TRUE(logs.contains("dns resolve failed, center.kiv-test.example for room: room"));
}

// Leave joins the channels' look-ups: each is cancelled rather than waited out on silent servers.
TEST_F(DnsTest, LeaveCancelsARunningResolution) {
  kivpeer::DnsResponder a(responderOptions(kiv_test::loopbackIp(0, 60), kivpeer::DnsMode::kSilent, {}));
  kivpeer::DnsResponder b(responderOptions(kiv_test::loopbackIp(0, 61), kivpeer::DnsMode::kSilent, {}));
  kivpeer::DnsResponder c(responderOptions(kiv_test::loopbackIp(0, 62), kivpeer::DnsMode::kSilent, {}));
  std::string error;
  ASSERT_TRUE(a.Start(&error) && b.Start(&error) && c.Start(&error)) << error;
  build(a.server() + "," + b.server() + "," + c.server());
  handler->startDnsResolve(channel);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the query is out
  const auto start = std::chrono::steady_clock::now();
  handler->joinAllChannelThreads();
  // Waiting out the three servers would take about three seconds, so a return within 500 ms shows
  // that the look-up was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(channels.log.has("event(1027,room)"));  // a cancelled look-up reports nothing
}

TEST_F(DnsTest, ResolutionOutlivingItsChannelIsWaitedFor) {
  kivpeer::DnsResponder responder(responderOptions(kiv_test::loopbackIp(0, 59), kivpeer::DnsMode::kSilent, {}));
  std::string error;
  ASSERT_TRUE(responder.Start(&error)) << error;
  build(responder.server());
  kivtest::LogCapture logs;
  handler->startDnsResolve(channel);
  // The channel leaves the registry while "drt" still runs; the handler waits for the thread.
  handler->removeChannel("room");
  // Returns once the look-up thread has ended, so the log line checked next has already been
  // written.
  handler.reset();
  EXPECT_TRUE(logs.contains("dns resolve callback called but channel info is nullptr"));
}

#endif  // KIV_HAVE_DNS_RESPONDER

}  // namespace

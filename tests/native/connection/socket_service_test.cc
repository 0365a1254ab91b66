// The socket service against real loopback sockets: framing of split and coalesced frames, the
// frame length limit, the connect time-out, close events, serialised writes and UDP datagrams.
#include "connection/socket_service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "connection/dns_resolver.h"
#include "connection/protocol_header.h"
#include "loopback_peer.h"
#include "test_support.h"

#ifdef KIV_HAVE_DNS_RESPONDER
#include "dns/dns_responder.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Collects the service's events.
class EventSink {
 public:
  // Runs on the service's side, so the event is copied into the queue under the lock for the test
  // thread to pick up later.
  void operator()(Kiv::NetworkEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // The next event of `kind` on `channel`, waiting up to `timeoutMs`.
  bool next(Kiv::NetEventKind kind, int channel, Kiv::NetworkEvent* out, int timeoutMs = 3000) {
    // Events that don't match stay queued for later calls. A test can therefore ask for events in
    // another order than they arrived, and order across kinds or channels is not checked.
    std::unique_lock<std::mutex> lock(mutex_);
    // The deadline is fixed once, so wake-ups for other events don't lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->kind == kind && it->channel == channel) {
          *out = *it;
          events_.erase(it);
          return true;
        }
      }
      // The wait releases the mutex, which lets the callback add events meanwhile; after a wake-up
      // the whole queue is searched again.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }
  // Counts the events that no call to next has taken yet.
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Kiv::NetworkEvent> events_;
};

// The length includes its own four bytes: frame(24, 1) is the number 24 followed by twenty bytes
// of 1. The length must be at least 4, or writing it would run past the buffer.
Bytes frame(uint32_t length, uint8_t fill) {
  Bytes f(length, fill);
  Kiv::writeBe32(f.data(), length);
  return f;
}

class SocketServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback and the framing are in place before the start, so no event can arrive without a
    // receiver.
    service.setEventCallback([this](Kiv::NetworkEvent& e) { sink(e); });
    service.setLengthFraming(0, Kiv::kMaxTcpFrameLength);
    ASSERT_TRUE(service.start());
  }
  // Opens channel 0 to the peer and returns the open event's transport.
  Kiv::TransportPtr connect(kivtest::TcpPeer& peer) {
    service.setRemoteEndpoint(0, peer.ip(), peer.port());
    // A true result means the attempt was started; whether it succeeded comes later in the status
    // of the open event. These checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(service.open(0, Kiv::ChannelKind::kTcpClient));
    EXPECT_TRUE(peer.accept());
    Kiv::NetworkEvent open;
    EXPECT_TRUE(sink.next(Kiv::kNetOpen, 0, &open));
    EXPECT_EQ(open.status, 0);
    return open.transport;
  }

  EventSink sink;
  // Declared after the sink and so destroyed before it, because the callback refers to the sink.
  Kiv::SocketService service{8};
};

TEST_F(SocketServiceTest, OpenReportsThePeerAddress) {
  kivtest::TcpPeer peer("127.0.0.1");
  Kiv::TransportPtr t = connect(peer);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->remoteText(), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(t->channel(), 0);
  EXPECT_EQ(t->kind(), Kiv::ChannelKind::kTcpClient);
}

struct FramingCase {
  const char* name;
  // Each length counts its own four bytes, so 4 stands for a frame with no content.
  std::vector<uint32_t> frameLengths;
  size_t chunk;  // the peer writes the concatenation in pieces of this size (0: all at once)
};

class FramingTest : public SocketServiceTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, DeliversWholeFramesIncludingTheLength) {
  kivtest::TcpPeer peer;
  connect(peer);
  Bytes stream;
  std::vector<Bytes> frames;
  uint8_t fill = 1;
  for (uint32_t length : GetParam().frameLengths) {
    // Each frame has its own fill byte, so frames that were swapped or merged would not compare
    // equal.
    frames.push_back(frame(length, fill++));
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }
  // With chunk 0 the loop sends the stream in one piece; with lengths 24 and 31 and chunk 1 it
  // makes 55 sends.
  const size_t chunk = GetParam().chunk == 0 ? stream.size() : GetParam().chunk;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    ASSERT_TRUE(peer.send(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + chunk))));
    // The pause makes it likely that the pieces arrive in separate reads instead of being joined
    // by TCP.
    if (GetParam().chunk != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The sink hands out the oldest match first, so this checks the order of the frames as well as
  // their bytes.
  for (const Bytes& expected : frames) {
    Kiv::NetworkEvent packet;
    ASSERT_TRUE(sink.next(Kiv::kNetPacket, 0, &packet));
    EXPECT_EQ(packet.packet, expected);
  }
}

// In SplitAcrossTheLength the first length, 300, is 00 00 01 2C, so a 3-byte piece ends just
// before its last byte. The second frame starts at offset 300, a multiple of 3, and its length is
// split the same way. LargestFrame has exactly the permitted length, the accepted side of the
// limit that BadLengthTest exceeds by one.
INSTANTIATE_TEST_SUITE_P(
    Streams, FramingTest,
    ::testing::Values(FramingCase{"Coalesced", {24, 30, 4, 100}, 0},
                      FramingCase{"SplitByteByByte", {24, 31}, 1},
                      FramingCase{"SplitAcrossTheLength", {300, 24}, 3},
                      FramingCase{"LargestFrame", {static_cast<uint32_t>(Kiv::kMaxTcpFrameLength), 24}, 65536}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

struct BadLengthCase {
  const char* name;
  uint32_t length;
  int status;
};

class BadLengthTest : public SocketServiceTest, public ::testing::WithParamInterface<BadLengthCase> {};

TEST_P(BadLengthTest, ClosesTheConnection) {
  kivtest::TcpPeer peer;
  connect(peer);
  // No content follows the four bytes, so the service has to refuse on the length alone, without
  // waiting for the rest of the frame.
  Bytes header(4);
  Kiv::writeBe32(header.data(), GetParam().length);
  ASSERT_TRUE(peer.send(header));
  Kiv::NetworkEvent close;
  ASSERT_TRUE(sink.next(Kiv::kNetClose, 0, &close));
  EXPECT_EQ(close.status, GetParam().status);
  EXPECT_TRUE(peer.waitClosed());
  // The open event was taken in connect and the close event just above, so an empty sink proves
  // that no packet was delivered.
  EXPECT_EQ(sink.size(), 0u);  // no packet
}

// A length below 4 cannot even cover its own field and gives EBADMSG, while one above the limit
// gives EMSGSIZE. 0xFFFFFFFF would be -1 as a signed 32-bit number and pass a signed comparison
// with the limit.
INSTANTIATE_TEST_SUITE_P(Lengths, BadLengthTest,
                         ::testing::Values(BadLengthCase{"OverLimit", Kiv::kMaxTcpFrameLength + 1, EMSGSIZE},
                                           BadLengthCase{"Huge", 0xFFFFFFFFu, EMSGSIZE},
                                           BadLengthCase{"BelowItself", 3, EBADMSG},
                                           BadLengthCase{"Zero", 0, EBADMSG}),
                         [](const ::testing::TestParamInfo<BadLengthCase>& info) { return info.param.name; });

TEST_F(SocketServiceTest, LocalCloseReportsACloseEvent) {
  kivtest::TcpPeer peer;
  connect(peer);
  service.close(0);
  Kiv::NetworkEvent close;
  ASSERT_TRUE(sink.next(Kiv::kNetClose, 0, &close));
  // Status 0 marks a close requested on this side; a close by the peer is reported as ECONNRESET.
  EXPECT_EQ(close.status, 0);
  EXPECT_TRUE(peer.waitClosed());
}

// Each close waits for the peer's end of stream; that wait must not hold the networking thread,
// which carries every channel's datagrams.
TEST_F(SocketServiceTest, ClosingSilentConnectionsDoesNotHoldTheNetworkingThread) {
  // The TCP connections use channels 0 to 6 and the datagram channel uses 7.
  constexpr int kTcp = 7;
  std::vector<std::unique_ptr<kivtest::TcpPeer>> peers;
  for (int c = 0; c < kTcp; ++c) {
    peers.push_back(std::make_unique<kivtest::TcpPeer>());
    service.setRemoteEndpoint(c, peers.back()->ip(), peers.back()->port());
    ASSERT_TRUE(service.open(c, Kiv::ChannelKind::kTcpClient));
    ASSERT_TRUE(peers.back()->accept());
    Kiv::NetworkEvent open;
    ASSERT_TRUE(sink.next(Kiv::kNetOpen, c, &open));
  }
  kivtest::UdpPeer server;
  service.setRemoteEndpoint(kTcp, "127.0.0.1", server.port());
  ASSERT_TRUE(service.open(kTcp, Kiv::ChannelKind::kUdpClient));
  Kiv::NetworkEvent udp;
  ASSERT_TRUE(sink.next(Kiv::kNetOpen, kTcp, &udp));
  const Bytes hello = {1};
  // The server learns the client's address from this datagram and needs it to send one back later.
  ASSERT_EQ(service.sendTo(udp.transport, hello.data(), hello.size()), 1);
  Bytes got;
  sockaddr_in client{};
  ASSERT_TRUE(server.receive(&got, &client));

  const auto start = std::chrono::steady_clock::now();
  // The peers keep their ends open, so each close is still waiting for an end of stream when the
  // datagram below is sent.
  for (int c = 0; c < kTcp; ++c) service.close(c);
  server.sendTo({2, 2}, client);
  Kiv::NetworkEvent packet;
  ASSERT_TRUE(sink.next(Kiv::kNetPacket, kTcp, &packet));
  // Closes may finish in any order; asking by channel leaves the others queued in the sink.
  for (int c = 0; c < kTcp; ++c) {
    Kiv::NetworkEvent close;
    ASSERT_TRUE(sink.next(Kiv::kNetClose, c, &close));
  }
  // Seven lingering closes one after the other took 700 ms; in parallel they take none.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // Each peer still sees an orderly end of stream.
  for (auto& p : peers) EXPECT_TRUE(p->waitClosed());
}

TEST_F(SocketServiceTest, PeerCloseReportsACloseEvent) {
  kivtest::TcpPeer peer;
  connect(peer);
  // Even an orderly close by the peer is reported with an error status, which sets it apart from a
  // local close.
  peer.closeClient();
  Kiv::NetworkEvent close;
  ASSERT_TRUE(sink.next(Kiv::kNetClose, 0, &close));
  EXPECT_EQ(close.status, ECONNRESET);
}

TEST_F(SocketServiceTest, StopReportsCloseForOpenTransports) {
  kivtest::TcpPeer peer;
  connect(peer);
  service.stop();
  Kiv::NetworkEvent close;
  // The wait is short because the close event should be there by the time stop returns, or very
  // soon after.
  ASSERT_TRUE(sink.next(Kiv::kNetClose, 0, &close, 100));
  EXPECT_FALSE(service.isRunning());
  // A stopped service refuses at once through the return value, with no open event to wait for.
  EXPECT_FALSE(service.open(0, Kiv::ChannelKind::kTcpClient));
  ASSERT_TRUE(service.start());  // restartable
}

TEST(SocketServiceStopTest, StopFromAnEventCallbackDoesNotWaitForItself) {
  Kiv::SocketService service(4);
  std::atomic<int> closes{0};
  service.setEventCallback([&](Kiv::NetworkEvent& e) {
    // The callback runs on the service's own thread, and a thread that joined itself would never
    // finish.
    if (e.kind == Kiv::kNetOpen) service.stop();
    if (e.kind == Kiv::kNetClose) ++closes;
  });
  ASSERT_TRUE(service.start());
  // A datagram channel needs no peer to accept it, so the open event that triggers the stop comes
  // without further steps.
  kivtest::UdpPeer peer;
  service.setRemoteEndpoint(0, "127.0.0.1", peer.port());
  ASSERT_TRUE(service.open(0, Kiv::ChannelKind::kUdpClient));
  // The stop happens on another thread, so the test polls for it instead of assuming it is done
  // when open returns.
  ASSERT_TRUE(kivtest::waitFor([&] { return !service.isRunning(); }));
  EXPECT_TRUE(kivtest::waitFor([&] { return closes.load() == 1; }));
  ASSERT_TRUE(service.start());  // joins the ended thread first
  // The callback refers to the close counter, which is destroyed before the service, so the
  // service must be stopped first.
  service.stop();
}

TEST_F(SocketServiceTest, RefusedConnectFailsTheOpen) {
  uint16_t port = 0;
  {
    // The inner scope closes the listener but keeps its port number, so the connect below meets a
    // port where nothing listens.
    kivtest::TcpPeer gone;
    port = gone.port();
  }
  service.setRemoteEndpoint(0, "127.0.0.1", port);
  ASSERT_TRUE(service.open(0, Kiv::ChannelKind::kTcpClient));
  Kiv::NetworkEvent open;
  ASSERT_TRUE(sink.next(Kiv::kNetOpen, 0, &open));
  // The refusal arrives in the event, although open itself returned true.
  EXPECT_EQ(open.status, ECONNREFUSED);
}

TEST_F(SocketServiceTest, ConnectTimeOutFires) {
  // A listener whose accept queue is full drops further SYNs, so the connect never completes.
  kivtest::TcpPeer peer("127.0.0.1", 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so a connect that gets no answer does not hold up the test itself.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = kivtest::loopbackAddr("127.0.0.1", peer.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The descriptors stay open until the end, since closing them early could give up their places
    // in the accept queue.
    fillers.push_back(fd);
  }
  // Gives the connects time to fill the queue before the service tries its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Set before the open so that the coming attempt uses it; the 3000 ms wait below leaves ample
  // room for it to expire.
  service.setConnectTimeoutMs(300);
  service.setRemoteEndpoint(0, "127.0.0.1", peer.port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.open(0, Kiv::ChannelKind::kTcpClient));
  Kiv::NetworkEvent open;
  ASSERT_TRUE(sink.next(Kiv::kNetOpen, 0, &open, 3000));
  EXPECT_EQ(open.status, ETIMEDOUT);
  // The lower bound shows that the time-out was really waited for; the 10 ms of slack allow for
  // timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  for (int fd : fillers) close(fd);
}

TEST_F(SocketServiceTest, WritesFromManyThreadsNeverInterleave) {
  kivtest::TcpPeer peer;
  Kiv::TransportPtr t = connect(peer);
  constexpr int kThreads = 6;
  constexpr int kFrames = 50;
  constexpr uint32_t kLength = 3000;
  std::atomic<int> completed{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kFrames; ++i) {
        // Each writer fills its frames with its own byte, 1 to 6, so a frame that holds two
        // different bytes was mixed from two writers.
        Bytes f = frame(kLength, static_cast<uint8_t>(w + 1));
        // The return value is the number of bytes taken on; the outcome of the write comes later
        // through the callback, which is why the counters are atomic.
        EXPECT_EQ(service.write(t, std::move(f), [&](int status) {
          (status == 0 ? completed : failed)++;
        }), static_cast<int>(kLength));
      }
    });
  }
  // Reading goes on while the writers are still running, so the socket buffers drain; all 300
  // frames together are 900000 bytes.
  for (int n = 0; n < kThreads * kFrames; ++n) {
    Bytes got;
    ASSERT_TRUE(peer.read(kLength, &got));
    ASSERT_EQ(Kiv::readBe32(got.data()), kLength);
    // Byte 4 is the first after the length, and the rest must equal it. Nothing is assumed about
    // which writer's frame comes next.
    for (size_t i = 4; i < got.size(); ++i) ASSERT_EQ(got[i], got[4]) << "interleaved write";
  }
  for (auto& w : writers) w.join();
  // The peer can have read the last bytes before their callback has run, so the count is polled.
  EXPECT_TRUE(kivtest::waitFor([&] { return completed.load() == kThreads * kFrames; }));
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(SocketServiceTest, WritesAfterCloseAreRefusedOrCancelled) {
  kivtest::TcpPeer peer;
  Kiv::TransportPtr t = connect(peer);
  service.close(0);
  Kiv::NetworkEvent close;
  // Waiting for the close event makes the result below definite: the transport is closed, although
  // the test still holds a reference to it.
  ASSERT_TRUE(sink.next(Kiv::kNetClose, 0, &close));
  EXPECT_EQ(service.write(t, frame(24, 1), nullptr), -1);
}

TEST_F(SocketServiceTest, UdpDatagramsBothWaysWithTheirSource) {
  kivtest::UdpPeer server;
  // A second sender the client has never contacted; its datagram must be delivered too, with its
  // own source port.
  kivtest::UdpPeer stranger;
  service.setRemoteEndpoint(2, "127.0.0.1", server.port());
  ASSERT_TRUE(service.open(2, Kiv::ChannelKind::kUdpClient));
  Kiv::NetworkEvent open;
  ASSERT_TRUE(sink.next(Kiv::kNetOpen, 2, &open));
  ASSERT_EQ(open.status, 0);
  EXPECT_EQ(open.transport->remoteText(), "127.0.0.1:" + std::to_string(server.port()));

  const Bytes hello = {1, 2, 3};
  EXPECT_EQ(service.sendTo(open.transport, hello.data(), hello.size()), 3);
  Bytes got;
  sockaddr_in client{};
  ASSERT_TRUE(server.receive(&got, &client));
  EXPECT_EQ(got, hello);

  server.sendTo({9, 9}, client);
  stranger.sendTo({7}, client);
  for (int i = 0; i < 2; ++i) {
    Kiv::NetworkEvent packet;
    ASSERT_TRUE(sink.next(Kiv::kNetPacket, 2, &packet));
    // Two senders have no fixed order, so the size tells them apart: two bytes came from the
    // server, one from the stranger.
    const uint16_t expectedPort = packet.packet.size() == 2 ? server.port() : stranger.port();
    EXPECT_EQ(packet.sourcePort, expectedPort);
    EXPECT_EQ(packet.sourceAddress, 0x7F000001u);
  }

  EXPECT_GT(service.setSendBufferSize(open.transport, 65536), 0);
  EXPECT_EQ(service.reopenUdp(open.transport), 0);
  // The same transport object must still reach the server after its socket was reopened.
  EXPECT_EQ(service.sendTo(open.transport, hello.data(), hello.size()), 3);
  ASSERT_TRUE(server.receive(&got, &client));
}

TEST_F(SocketServiceTest, HostThatDoesNotResolveFailsTheOpen) {
  Kiv::setNameServers("127.0.0.1:1");  // nothing answers there
  service.setRemoteEndpoint(1, "media.kiv-test.example", 9);
  // The name is looked up after open has returned, so the failure shows in the event and not here.
  ASSERT_TRUE(service.open(1, Kiv::ChannelKind::kTcpClient));
  Kiv::NetworkEvent open;
  ASSERT_TRUE(sink.next(Kiv::kNetOpen, 1, &open));
  EXPECT_EQ(open.status, EHOSTUNREACH);
  // The name servers are set by a free function and not on the fixture's service, so the setting
  // would otherwise carry over into later tests.
  Kiv::setNameServers("");
}

struct ServerCase {
  const char* name;
  int family;
  // The function under test gets a pointer without a length, so the byte count must fit the
  // family: 4 for AF_INET and 16 for AF_INET6.
  std::vector<uint8_t> address;
  bool usable;
};

class SystemServerTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(SystemServerTest, LoopbackAndLinkLocalServersAreNotUsed) {
  EXPECT_EQ(Kiv::isUsableSystemServer(GetParam().family, GetParam().address.data()), GetParam().usable);
}

// Varies the first byte and ends in 1: v6(0x20) is 2000::1.
Bytes v6(uint8_t first) {
  Bytes a(16, 0);
  a[0] = first;
  a[15] = 1;
  return a;
}

// The IPv6 cases differ in the first byte alone: 0x20 is accepted, while 0x0F and 0xFE are
// refused.
INSTANTIATE_TEST_SUITE_P(Servers, SystemServerTest,
                         ::testing::Values(ServerCase{"Loopback", AF_INET, {127, 0, 0, 1}, false},
                                           ServerCase{"LinkLocal", AF_INET, {169, 254, 1, 1}, false},
                                           ServerCase{"Public", AF_INET, {192, 0, 2, 53}, true},
                                           ServerCase{"V6LinkLocal", AF_INET6, v6(0xFE), false},
                                           ServerCase{"V6Global", AF_INET6, v6(0x20), true},
                                           ServerCase{"V6Low", AF_INET6, v6(0x0F), false}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

#ifdef KIV_HAVE_DNS_RESPONDER
TEST_F(SocketServiceTest, HostNamesAreResolvedWithTheResolverChannel) {
  kivpeer::DnsResponder::Options options;
  options.address = kiv_test::loopbackIp(0, 60);
  options.port = 0;
  options.addresses = {"127.0.0.1"};
  kivpeer::DnsResponder responder(options);
  std::string error;
  ASSERT_TRUE(responder.Start(&error)) << error;
  // The address is read after the start, because port 0 leaves the choice of port to the system.
  Kiv::setNameServers(responder.server());
  kivtest::TcpPeer peer;
  service.setRemoteEndpoint(0, "media.kiv-test.example", peer.port());
  ASSERT_TRUE(service.open(0, Kiv::ChannelKind::kTcpClient));
  ASSERT_TRUE(peer.accept());
  Kiv::NetworkEvent open;
  ASSERT_TRUE(sink.next(Kiv::kNetOpen, 0, &open));
  EXPECT_EQ(open.status, 0);
  // The transport reports the numeric address that the name resolved to, not the name given to
  // setRemoteEndpoint.
  EXPECT_EQ(open.transport->remoteText(), "127.0.0.1:" + std::to_string(peer.port()));
  Kiv::setNameServers("");
}
#endif

}  // namespace

// The connection core against the loopback media service: the handshake carrying a join, the
// session key protecting later TCP messages both ways, and the UDP token the service checks.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "connection/connection.h"
#include "fake_observer.h"
#include "foundation/clock.h"
#include "media_service/media_service.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kivtest::waitFor;

// The join command payload: count 1, the local record, the key, its length, the room field.
Bytes joinPayload(const std::string& appKey, const std::string& room, const std::string& user) {
  Kiv::UserUnit unit{};
  unit.opus = 1;
  unit.role = 1;
  unit.sampleRate = 16000;
  unit.userNameLength = static_cast<uint8_t>(std::min<size_t>(user.size(), 15));
  memcpy(unit.userName, user.data(), unit.userNameLength);
  // The buffer is zero-filled, so the unused part of the 64-byte room field stays zero. With an
  // 11-character key the key starts at 80, its length at 91 and the room at 95, for 159 bytes in
  // total.
  Bytes payload(4 + sizeof(unit) + appKey.size() + 4 + 64, 0);
  Kiv::writeLe32(payload.data(), 1);
  memcpy(payload.data() + 4, &unit, sizeof(unit));
  // The fixed offset 80 is the 4-byte count plus a 76-byte UserUnit; if that struct changed size,
  // the key would no longer follow it directly.
  memcpy(payload.data() + 80, appKey.data(), appKey.size());
  Kiv::writeLe32(payload.data() + 80 + appKey.size(), static_cast<uint32_t>(appKey.size()));
  // Copying at most 63 bytes keeps a terminating zero in the 64-byte field.
  memcpy(payload.data() + 84 + appKey.size(), room.data(), std::min<size_t>(room.size(), 63));
  return payload;
}

// One run of the whole exchange per application key. The ports 9011 and 9020 are fixed in the
// test, so each case has its own host to keep the service addresses apart.
struct KeyCase {
  const char* name;
  std::string appKey;
  const char* tokenState;
  int host;  // the service listens on this host of loopback network 0
};

class MediaServiceTest : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override {
    kivpeer::MediaService::Options options;
    options.address = kiv_test::loopbackIp(0, GetParam().host);
    service = std::make_unique<kivpeer::MediaService>(options);
    std::string error;
    ASSERT_TRUE(service->Start(&error)) << error;

    handler = std::make_unique<Kiv::ConnHandler>();
    handler->setChannelEventHandler(&channels);
    // The callback appends to the same vector that takeEvent() searches and erases from, so both
    // hold `mutex`.
    channels.onEvent = [this](const Kiv::EventPtr& e) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
    };
    handler->join("room", "", 0);
    // join() may return before the handler is running, so the start is polled before the channel
    // is attached.
    ASSERT_TRUE(waitFor([&] { return handler->isStarted(); }));
    channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
    // PacketCmd sends through its listener and sends nothing without one, so the handler is set
    // before the channel is put to use.
    channel->mPacketCmd.setListener(handler.get());
    handler->setMasterChannel(channel);
    handler->startSocketService();
    handler->setChannelFraming(channel);
  }
  // The handler goes first, while everything its event callback touches still exists. Left to the
  // member destructors, `events` and `mutex` would be destroyed before it, since they are declared
  // later.
  void TearDown() override {
    handler.reset();
    service.reset();
  }

  // Waits for the oldest event with this id and removes it, so a second call with the same id
  // yields the next one. Events with other ids stay queued, and a time-out returns null.
  Kiv::EventPtr takeEvent(int id, int timeoutMs = 3000) {
    Kiv::EventPtr found;
    waitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = events.begin(); it != events.end(); ++it) {
        if ((*it)->id == id) {
          // The pointer is copied out before erase() invalidates the iterator.
          found = *it;
          events.erase(it);
          return true;
        }
      }
      return false;
    }, timeoutMs);
    return found;
  }

  std::unique_ptr<kivpeer::MediaService> service;
  kivtest::FakeChannelEvents channels;
  std::unique_ptr<Kiv::ConnHandler> handler;
  Kiv::ChannelPtr channel;
  std::mutex mutex;
  std::vector<Kiv::EventPtr> events;
};

// The steps build on each other: the handshake reply supplies the ids and the session state that
// the TCP heartbeat and then the UDP heartbeat depend on. ASSERT is used where a later step would
// dereference or read the result.
TEST_P(MediaServiceTest, HandshakeSessionKeyAndUdpToken) {
  kivtest::LogCapture logs;
  const std::string& appKey = GetParam().appKey;
  const std::string host = kiv_test::loopbackIp(0, GetParam().host);
  Kiv::SocketService& sockets = handler->socketService();
  sockets.setRemoteEndpoint(channel->mServerTcpIndex, host, 9011);
  sockets.open(channel->mServerTcpIndex, Kiv::ChannelKind::kTcpClient);
  ASSERT_NE(takeEvent(Kiv::EVENT_SERVER_CONNECTED), nullptr);

  // The handshake carrying the join frame.
  const Bytes payload = joinPayload(appKey, "room", "alice");
  // The 24 extra bytes hold the 4-byte length prefix and the 20-byte protocol header in front of
  // the payload.
  Bytes joinFrame(payload.size() + 24);
  const int joinLength = channel->mPacketCmd.makeJoinPacket(static_cast<uint32_t>(Kiv::currentTimeMs()),
                                                            payload.data(), static_cast<int>(payload.size()),
                                                            joinFrame.data(), joinFrame.size());
  ASSERT_GT(joinLength, 0);
  const Bytes request = Kiv::buildHandshake(channel->mHandshake, appKey, appKey, "room", "alice", joinFrame.data(),
                                            static_cast<size_t>(joinLength));
  ASSERT_FALSE(request.empty());
  ASSERT_GT(handler->writeTcp(channel->serverTcp(), request.data(), static_cast<int>(request.size()), nullptr), 0);

  Kiv::EventPtr replyEvent = takeEvent(Kiv::EVENT_SERVER_TCP_PACKET);
  ASSERT_NE(replyEvent, nullptr);
  // The same mHandshake object built the request, and it later provides the session cipher and
  // takes part in building the UDP token, so it must be carried through the test.
  const Bytes ack = Kiv::parseHandshakeReply(channel->mHandshake, replyEvent->payload.data(), replyEvent->payload.size());
  // Room for the prefix (4), header (20) and record count (4), then one 76-byte user record. This
  // guards the fixed-offset reads below.
  ASSERT_GE(ack.size(), 28u + 76u);
  const Kiv::ProtocolHeader ackHeader = Kiv::readHeader(ack.data() + 4);
  EXPECT_TRUE(ackHeader.response);
  EXPECT_EQ(ackHeader.payloadType, 110);
  EXPECT_EQ(ackHeader.status, 0u);
  EXPECT_EQ(Kiv::readLe32(ack.data() + 24), 1u);  // the joiner's own record
  // Later packets carry these ids in their headers. They come from the service's reply, so they
  // are stored before any heartbeat goes out.
  channel->mPacketCmd.setUserId(ackHeader.userId);
  channel->mPacketCmd.setRoomId(ackHeader.roomId);
  channel->mRoomId = ackHeader.roomId;
  ASSERT_TRUE(service->WaitFor([&](const kivpeer::MediaService& s) { return !s.Sessions().empty(); },
                               std::chrono::seconds(2)));
  const auto session = service->SessionOf(ackHeader.userId);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->app_key, appKey);
  EXPECT_EQ(session->room, "room");
  EXPECT_EQ(session->user_name, "alice");

  // A protected TCP heartbeat, and its protected response.
  const std::string json = "{\"type\":\"heartbeat\"}";
  ASSERT_GT(channel->mPacketCmd.sendCommand(113, static_cast<uint32_t>(Kiv::currentTimeMs()),
                                            reinterpret_cast<const uint8_t*>(json.data()),
                                            static_cast<int>(json.size()), Kiv::kTransportTcp, nullptr),
            0);
  ASSERT_TRUE(service->WaitFor(
      [&](const kivpeer::MediaService& s) { return s.SessionOf(ackHeader.userId)->heartbeats.size() == 1; },
      std::chrono::seconds(2)));
  Kiv::EventPtr response = takeEvent(Kiv::EVENT_SERVER_TCP_PACKET);
  ASSERT_NE(response, nullptr);
  // A copy is taken because unprotectFrame() works on the buffer in place, and onMessage() then
  // parses that same buffer.
  Bytes frame = response->payload;
  auto cipher = channel->mHandshake.sessionCipher();
  ASSERT_NE(cipher, nullptr);
  Kiv::unprotectFrame(*cipher, frame.data(), frame.size());
  channel->mPacketCmd.onMessage(frame.data(), static_cast<int>(frame.size()), Kiv::kTransportTcp);
  EXPECT_TRUE(waitFor([&] {
    for (const auto& c : channels.log.calls()) {
      // rfind() with position 0 can match only at the start, which makes this a prefix test on the
      // recorded call.
      if (c.rfind("response(113", 0) == 0) return true;
    }
    return false;
  }));

  // The UDP heartbeat with the token binds the media endpoint; the reply comes back from it.
  uint8_t token[Kiv::kUdpTokenCapacity];
  const int tokenLength = Kiv::buildUdpToken(appKey, channel->mHandshake, token);
  ASSERT_GT(tokenLength, 0);
  sockets.setRemoteEndpoint(channel->mServerUdpIndex, host, 9020);
  sockets.open(channel->mServerUdpIndex, Kiv::ChannelKind::kUdpClient);
  // The UDP socket may not exist yet when open() returns, and the heartbeat below needs it.
  ASSERT_TRUE(waitFor([&] { return channel->serverUdp() != nullptr; }));
  uint32_t address = 0;
  ASSERT_TRUE(Kiv::parseIpv4(host, &address));
  channel->setServerUdpAddress(address, 9020);
  channel->mPacketCmd.sendUdpHeartbeat(static_cast<uint32_t>(Kiv::currentTimeMs()), 0, token, tokenLength);
  ASSERT_TRUE(service->WaitFor(
      [&](const kivpeer::MediaService& s) { return s.SessionOf(ackHeader.userId)->udp_heartbeats >= 1; },
      std::chrono::seconds(2)));
  // The 11- and 32-character keys are expected to give "ok", while the 40-character key gives
  // "unverified"; the heartbeat is counted in each case.
  EXPECT_EQ(service->SessionOf(ackHeader.userId)->token_state, GetParam().tokenState);
  Kiv::EventPtr udpReply = takeEvent(Kiv::EVENT_SERVER_UDP_MESSAGE);
  ASSERT_NE(udpReply, nullptr);
  // A UDP message has no length prefix, so the type byte is at index 1. It reads 0xF1: response
  // bit 0x80 plus type 113.
  EXPECT_EQ(udpReply->payload[1], 0x80 | 113);

  // Nothing logged the application key.
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(appKey), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(AppKeys, MediaServiceTest,
                         ::testing::Values(KeyCase{"Key11", "k11-abcdefg", "ok", 81},
                                           KeyCase{"Key32", "0123456789abcdefghijklmnopqrstuv", "ok", 82},
                                           KeyCase{"Key40", "0123456789abcdefghijklmnopqrstuvWXYZ!@#$", "unverified",
                                                   83}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace

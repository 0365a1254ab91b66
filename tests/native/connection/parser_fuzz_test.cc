// Malformed and short input never crashes the parsers: random and mutated messages, handshake
// replies, datagrams, TCP streams and event payloads, a bounded number of each (run under
// AddressSanitizer to catch any read out of bounds).
#include <gtest/gtest.h>

#include <random>

#include "connection/connection.h"
#include "fake_listener.h"
#include "fake_observer.h"
#include "loopback_peer.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The message test runs this many rounds; the handshake and datagram tests run a quarter of it,
// 5000.
constexpr int kIterations = 20000;

// The length is drawn from 0 to maxLength inclusive, so empty buffers occur too. The vector is
// allocated at its exact length, which lets AddressSanitizer notice a read even one byte past the
// end.
Bytes randomBytes(std::mt19937& rng, size_t maxLength) {
  std::uniform_int_distribution<size_t> length(0, maxLength);
  Bytes b(length(rng));
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Mostly plausible headers: valid flags, known types, lengths around the limits.
Bytes plausibleMessage(std::mt19937& rng, bool tcp) {
  // These are single bytes, so sizeof gives the number of entries. They all lie below 128, which
  // leaves the top bit free for the 0x80 added below.
  static const uint8_t kTypes[] = {97, 98, 106, 107, 108, 109, 110, 111, 113, 116, 117, 118, 119, 120, 121, 125, 126};
  Bytes b = randomBytes(rng, 64);
  const size_t header = tcp ? 4 : 0;
  // Both header bytes must exist before they are written: at least 6 bytes for TCP, where the
  // length comes first, and 2 for UDP. Shorter buffers stay random.
  if (b.size() > header + 1) {
    b[header] = 0x40;
    b[header + 1] = static_cast<uint8_t>(kTypes[rng() % sizeof(kTypes)] | (rng() % 2 ? 0x80 : 0));
  }
  // The length counts its own four bytes, so a 30-byte buffer starts with 30.
  if (tcp && b.size() >= 4) Kiv::writeBe32(b.data(), static_cast<uint32_t>(b.size()));
  return b;
}

TEST(ParserFuzzTest, ReceivedMessagesAndMedia) {
  kivtest::FakeListener listener;
  Kiv::PacketCmd cmd;
  cmd.setUserId(1);
  cmd.setListener(&listener);
  // A fixed seed repeats the same inputs on the next run, so a failure can be reproduced.
  std::mt19937 rng(20261221);
  for (int i = 0; i < kIterations; ++i) {
    const bool tcp = i % 2 == 0;
    // The divisors 2 and 3 are independent, so six rounds cover both random and plausible bytes on
    // both transports: round 0 is random TCP, 1 plausible UDP, 2 plausible TCP and 3 random UDP.
    Bytes b = i % 3 == 0 ? randomBytes(rng, 48) : plausibleMessage(rng, tcp);
    cmd.onMessage(b.data(), static_cast<int>(b.size()), tcp ? Kiv::kTransportTcp : Kiv::kTransportUdp);
    cmd.dispatchMedia(b.data(), static_cast<int>(b.size()));
  }
  // A null pointer with a positive length gets past a check that looks at the length alone.
  cmd.onMessage(nullptr, 10, Kiv::kTransportUdp);
  cmd.dispatchMedia(nullptr, 10);
  SUCCEED();
}

TEST(ParserFuzzTest, HandshakeReplies) {
  std::mt19937 rng(7);
  Kiv::HandshakeContext context;
  Bytes join(28, 0);
  Kiv::writeBe32(join.data(), 28);
  // The context is filled once by building a request and then reused for all replies, so whatever
  // one reply leaves in it is there for the next.
  Kiv::buildHandshake(context, "fuzz-app-key", "fuzz-app-key", "room", "", join.data(), join.size());
  for (int i = 0; i < kIterations / 4; ++i) {
    Bytes reply = randomBytes(rng, 400);
    // Half the replies get a consistent outer length, so the deeper checks are reached.
    if (i % 2 == 0 && reply.size() >= 8) {
      Kiv::writeBe32(reply.data(), static_cast<uint32_t>(reply.size()));
    }
    Kiv::parseHandshakeReply(context, reply.data(), reply.size());
  }
  uint8_t token[Kiv::kUdpTokenCapacity];
  // Key lengths run 0, 7, 14 up to 196 while the output array keeps its fixed capacity, so a copy
  // sized by the key could overrun it.
  for (size_t length = 0; length < 200; length += 7) {
    Kiv::buildUdpToken(std::string(length, 'k'), context, token);
  }
  SUCCEED();
}

TEST(ParserFuzzTest, MediaServerDatagramsAndEventPayloads) {
  // The fakes are declared before the handler, so they are destroyed after it and its pointers to
  // them stay valid.
  kivtest::FakeObserver observer;
  kivtest::FakeChannelEvents channels;
  kivtest::FakeMixer mixer;
  Kiv::ConnHandler handler;
  handler.setConnObserver(&observer);
  handler.setChannelEventHandler(&channels);
  handler.setMixerManager(&mixer);
  handler.join("room", "", 0);
  ASSERT_TRUE(kivtest::waitFor([&] { return handler.isStarted(); }));
  auto channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  // Messages parsed from the datagrams come back to the handler as listener calls, so its own
  // handling is exercised as well.
  channel->mPacketCmd.setListener(&handler);
  handler.setMasterChannel(channel);

  std::mt19937 rng(99);
  for (int i = 0; i < kIterations / 4; ++i) {
    Bytes b = i % 2 ? randomBytes(rng, 40) : plausibleMessage(rng, false);
    handler.onUdpPacket(channel, b.data(), static_cast<int>(b.size()));
  }
  // Every API id with random, mostly short payloads.
  for (int i = 0; i < 2000; ++i) {
    // Every fourth round sends an audio level; the others draw an id from 4116 to 4154.
    const int id = i % 4 == 0 ? Kiv::EVENT_AUDIO_LEVEL : 4116 + static_cast<int>(rng() % 39);
    if (id == Kiv::EVENT_UI_LEAVE || id == Kiv::EVENT_UI_JOIN) continue;
    Kiv::EventPtr e = Kiv::makeVectorEvent("", id, randomBytes(rng, 40));
    // The claim ranges from 0 to 63 against at most 40 bytes held, so a reader that trusts it
    // would run past the vector.
    e->payloadLength = static_cast<int32_t>(rng() % 64);  // may claim more than it holds
    handler.postEvent(e, 1);
  }
  // Without this wait the test could end with payloads still queued and never parsed.
  ASSERT_TRUE(kivtest::waitFor([&] { return handler.eventQueue().normalSize() == 0; }, 10000));
  SUCCEED();
}

TEST(ParserFuzzTest, RandomTcpStreamsIntoTheFramer) {
  std::mt19937 rng(3);
  Kiv::SocketService service(4);
  // Atomic because the callback runs on the service's side while the test thread reads the count.
  std::atomic<int> events{0};
  service.setEventCallback([&](Kiv::NetworkEvent& e) {
    if (e.kind == Kiv::kNetPacket) {
      // A delivered frame always holds exactly its own length.
      EXPECT_EQ(Kiv::readBe32(e.packet.data()), e.packet.size());
    }
    ++events;
  });
  service.setLengthFraming(0, 4096);
  ASSERT_TRUE(service.start());
  for (int round = 0; round < 40; ++round) {
    kivtest::TcpPeer peer;
    service.setRemoteEndpoint(0, "127.0.0.1", peer.port());
    ASSERT_TRUE(service.open(0, Kiv::ChannelKind::kTcpClient));
    ASSERT_TRUE(peer.accept());
    for (int piece = 0; piece < 20; ++piece) {
      Bytes b = randomBytes(rng, 64);
      // The written length is 4 to 63 and need not match the piece. A length of 40 on a 25-byte
      // piece takes 15 bytes from what follows, so frames start in the middle of later pieces.
      if (piece % 3 == 0 && b.size() >= 4) Kiv::writeBe32(b.data(), static_cast<uint32_t>(4 + rng() % 60));
      // A bad length makes the service close the connection, so a failed send is an expected end
      // of the round and not a test failure.
      if (!peer.send(b)) break;
    }
    // Channel 0 is used again in the next round, so this connection is closed before another is
    // opened on it.
    service.close(0);
    peer.waitClosed(1000);
  }
  // The counter is declared after the service and destroyed before it, so the service has to stop
  // while the callback can still reach the counter.
  service.stop();
  EXPECT_GT(events.load(), 0);
}

}  // namespace

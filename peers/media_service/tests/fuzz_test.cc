// Random and mutated input over every parser of the service, and over a running service's sockets.
// Bounded in count so it runs in CI (also under AddressSanitizer); it must never crash or hang.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "media_service/media_service.h"
#include "media_service/tests/test_client.h"
#include "support/loopback_net.h"

namespace kivpeer {
namespace {

using testing::TestClient;

// KIV_FUZZ_ROUNDS raises the count for longer local runs.
int Rounds() {
  const char* env = std::getenv("KIV_FUZZ_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 4000;
}

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  Bytes Random(size_t max_len) {
    Bytes b(Below(max_len + 1));
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }

  // Flips, overwrites, truncates or extends a valid input; lengths are the favourite target.
  Bytes Mutate(Bytes b) {
    const int edits = 1 + static_cast<int>(Below(4));
    for (int e = 0; e < edits; ++e) {
      switch (Below(6)) {
        case 0:
          if (!b.empty()) b[Below(b.size())] ^= static_cast<uint8_t>(1u << Below(8));
          break;
        case 1:
          if (!b.empty()) b[Below(b.size())] = static_cast<uint8_t>(rng_());
          break;
        case 2: b.resize(Below(b.size() + 1)); break;
        case 3: b.insert(b.end(), Below(64), static_cast<uint8_t>(rng_())); break;
        case 4:  // a length-looking word set to an extreme
          if (b.size() >= 4) {
            const size_t at = Below(b.size() - 3);
            const uint32_t v = Below(2) ? 0xffffffffu : static_cast<uint32_t>(Below(b.size() * 2 + 1));
            WriteBe32(b.data() + at, v);
          }
          break;
        default:
          if (b.size() >= 2) WriteLe16(b.data() + Below(b.size() - 1), static_cast<uint16_t>(rng_()));
          break;
      }
    }
    return b;
  }

  size_t Below(size_t n) { return n == 0 ? 0 : rng_() % n; }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

Bytes ValidHandshake() {
  Header h;
  h.flags = 0x50;
  h.type = kPtJoin;
  UserUnit u;
  u.uid = 5;
  return BuildHandshakeRequest("key", "key", "room", "me", BuildJoinFrame(h, u, "key", "room"));
}

Bytes ValidReply() {
  Header ack;
  ack.type = kPtJoin;
  ack.response = true;
  return BuildHandshakeReply("key", ack, std::vector<UserUnit>(2), AesKey{});
}

Bytes ValidStats() {
  Bytes r(74 * 2 + 90, 0);
  WriteLe16(r.data() + 10, 11);
  WriteLe16(r.data() + 74 + 10, 11);
  WriteLe16(r.data() + 148 + 10, 13);
  return r;
}

TEST(Fuzz, ParsersSurviveRandomAndMutatedInput) {
  Mutator m(12345);
  const Bytes seeds[] = {ValidHandshake(), ValidReply(), ProtectQuery(R"({"cmd":"query","roomName":"r"})"),
                         ValidStats(), BuildUserList(std::vector<UserUnit>(3))};
  const int rounds = Rounds();
  for (int i = 0; i < rounds; ++i) {
    const Bytes& seed = seeds[i % std::size(seeds)];
    const Bytes in = (i % 3 == 0) ? m.Random(600) : m.Mutate(seed);
    std::string why;
    ParseHandshakeRequest(in.data(), in.size(), &why);
    ParseHandshakeReply("key", in, &why);
    UnprotectQuery(in);
    UnprotectReply(in);
    ParseStatRecords(in.data(), in.size(), &why);
    ParseUploadLogChunk(in.data(), in.size(), &why);
    SplitAudioDatagram(in.data(), in.size());
    ParseClientReport(in.data(), in.size());
    ParseUserList(in.data(), in.size());
    ParseRoleCommand(in.data(), in.size());
    ParseHeader(in.data(), in.size());
    AdaptForRtmp(in.data(), in.size());
  }
  // Empty and null inputs.
  std::string why;
  EXPECT_FALSE(ParseHandshakeRequest(nullptr, 0, &why));
  EXPECT_FALSE(ParseUploadLogChunk(nullptr, 0, &why));
  EXPECT_FALSE(SplitAudioDatagram(nullptr, 0));
  EXPECT_FALSE(ParseHeader(nullptr, 0));
}

TEST(Fuzz, ServiceSurvivesHostileClients) {
  const std::string address = kiv_test::loopbackIp(54, 10);
  MediaService::Options o;
  o.address = address;
  MediaService service(o);
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  Mutator m(777);
  asio::io_context io;
  const auto addr = asio::ip::make_address_v4(address);

  // Garbage handshakes and center queries, each on a fresh connection.
  for (int i = 0; i < 150; ++i) {
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    const bool media = i % 2 == 0;
    s.connect(asio::ip::tcp::endpoint(addr, media ? 9011 : 9018), ec);
    ASSERT_FALSE(ec) << ec.message();
    Bytes bytes = media ? m.Mutate(ValidHandshake())
                        : m.Mutate(FrameQueryTcp(ProtectQuery(R"({"roomName":"x"})")));
    asio::write(s, asio::buffer(bytes), ec);
    s.close(ec);
  }
  // Garbage datagrams to both UDP ports.
  asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  for (int i = 0; i < 2000; ++i) {
    Bytes d = m.Random(300);
    if (d.size() >= 2 && i % 2) d[1] = static_cast<uint8_t>(96 + m.Below(32));
    asio::error_code ec;
    u.send_to(asio::buffer(d), asio::ip::udp::endpoint(addr, i % 3 ? 9020 : 9019), 0, ec);
  }

  // A joined client sending garbage inside its protected connection and over UDP.
  TestClient::Config c;
  c.address = address;
  c.uid = 1;
  TestClient hostile(c);
  ASSERT_TRUE(hostile.Join(&error)) << error;
  for (int i = 0; i < 400; ++i) {
    const uint8_t type = static_cast<uint8_t>(96 + m.Below(32));
    hostile.SendCommand(type, m.Random(200));
    Header h = hostile.CommandHeader(type);
    hostile.SendUdp(h, m.Random(200));
  }
  // Raw unprotected bytes with lengths that lie: the service may close the connection.
  hostile.SendRawTcp(Bytes{0x00, 0x00, 0x00, 0x02});

  // The service still serves a well-behaved client.
  c.uid = 2;
  TestClient good(c);
  ASSERT_TRUE(good.Join(&error)) << error;
  good.SendJson(kPtHeartbeat, nlohmann::json::object());
  EXPECT_TRUE(good.WaitFor([](const testing::Received& r) {
    return !r.udp && r.header.type == kPtHeartbeat && r.header.response;
  }));
  EXPECT_FALSE(service.Stats().errors.empty()) << "the garbage was noticed";
}

}  // namespace
}  // namespace kivpeer

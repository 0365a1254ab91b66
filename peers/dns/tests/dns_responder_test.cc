/*
 * Checks the DNS wire functions on hand-built messages, then the running responder through c-ares.
 * The wire tests pass the raw query both to ParseDnsQuery and, with the parsed question, to
 * BuildDnsReply, and look at single reply bytes. The resolver test starts a responder on a free
 * port, changes its addresses and mode between lookups, and reads back the recorded queries at the
 * end. The suite sets up c-ares before its first lookup and cleans it up after the last.
 */
#include "dns/dns_responder.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <sys/select.h>

#include <chrono>
#include <random>

namespace kivpeer {
namespace {

// Builds a query with one question of class IN and recursion desired. Each label becomes a length
// byte and its characters, so "a.b" is 1 'a' 1 'b' 0.
std::vector<uint8_t> Query(const std::string& name, uint16_t type, uint16_t id = 0x1234) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00,
                            0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // The last label moves `start` to size + 1, which ends the loop.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(0);
  q.push_back(1);
  return q;
}

TEST(DnsWire, QueryAndReplyLayout) {
  const auto q = Query("center.kiv.test", 1);
  auto parsed = ParseDnsQuery(q.data(), q.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "center.kiv.test");
  EXPECT_EQ(parsed->type, 1);
  EXPECT_EQ(parsed->id, 0x1234);
  const auto r = BuildDnsReply(q.data(), *parsed, DnsMode::kAnswer, {0x7f000001, 0x7f000002}, 60);
  // An A record takes 16 bytes: name pointer 2, type 2, class 2, TTL 4, length 2, address 4.
  ASSERT_EQ(r.size(), q.size() + 2 * 16);
  EXPECT_EQ(r[0], 0x12);
  EXPECT_EQ(r[2] & 0x80, 0x80) << "a response";
  EXPECT_EQ(r[3] & 0x0f, 0) << "NOERROR";
  EXPECT_EQ(r[7], 2) << "two answers";
  const size_t a = q.size();
  // 0xc00c is a compression pointer to offset 12, where the question's name begins after the
  // header.
  EXPECT_EQ(r[a], 0xc0);
  EXPECT_EQ(r[a + 1], 0x0c);
  EXPECT_EQ(r[a + 11], 4) << "rdlength";
  EXPECT_EQ(r[a + 12], 127);
  EXPECT_EQ(r[a + 15], 1);

  EXPECT_EQ(BuildDnsReply(q.data(), *parsed, DnsMode::kRefuse, {1}, 60)[3] & 0x0f, 5);
  EXPECT_EQ(BuildDnsReply(q.data(), *parsed, DnsMode::kNxDomain, {1}, 60)[3] & 0x0f, 3);
  const auto aaaa = Query("center.kiv.test", 28);
  auto p6 = ParseDnsQuery(aaaa.data(), aaaa.size());
  EXPECT_EQ(BuildDnsReply(aaaa.data(), *p6, DnsMode::kAnswer, {1}, 60)[7], 0) << "no AAAA records";

  // Too many records for 512 bytes: cut, with TC set.
  const auto big = BuildDnsReply(q.data(), *parsed, DnsMode::kAnswer, std::vector<uint32_t>(100, 1), 60);
  // All 100 records would need 1600 bytes.
  EXPECT_LE(big.size(), 512u);
  EXPECT_EQ(big[2] & 0x02, 0x02);
}

TEST(DnsWire, MalformedQueriesAreRefused) {
  const auto good = Query("a.b", 1);
  std::vector<std::vector<uint8_t>> bad = {{}, {1, 2, 3}};
  auto reply = good;
  reply[2] |= 0x80;
  bad.push_back(reply);
  auto two = good;
  two[5] = 2;
  bad.push_back(two);
  auto cut = good;
  // Leaves one byte of the type and no class.
  cut.resize(cut.size() - 3);
  bad.push_back(cut);
  auto pointer = good;
  // Byte 12 is the first label's length; with both top bits set it reads as a compression pointer.
  pointer[12] = 0xc0;
  bad.push_back(pointer);
  for (const auto& b : bad) EXPECT_FALSE(ParseDnsQuery(b.data(), b.size()));
  // The fixed seed repeats the same mutations on each run. Replies are not compared: the loop only
  // has to get through lengths from 0 to 7 bytes past the good query.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    auto m = good;
    m[rng() % m.size()] = static_cast<uint8_t>(rng());
    m.resize(rng() % (m.size() + 8));
    if (auto q = ParseDnsQuery(m.data(), m.size()))
      BuildDnsReply(m.data(), *q, DnsMode::kAnswer, {1, 2, 3}, 60);
  }
}

// Resolves `name` through c-ares against one server, the way the client's DNS thread does.
struct Resolution {
  int status = -1;
  std::vector<std::string> addresses;
};

Resolution Resolve(const std::string& server, const std::string& name) {
  Resolution res;
  ares_channel channel;
  ares_options opts{};
  opts.timeout = 1000;
  opts.tries = 1;
  // Keeps local search domains from being tried, and the "b" below keeps the hosts file out of the
  // lookup.
  opts.flags = ARES_FLAG_NOSEARCH;
  opts.lookups = const_cast<char*>("b");
  EXPECT_EQ(ares_init_options(&channel, &opts,
                              ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS),
            ARES_SUCCESS);
  EXPECT_EQ(ares_set_servers_ports_csv(channel, server.c_str()), ARES_SUCCESS);
  bool done = false;
  struct Ctx {
    Resolution* res;
    bool* done;
  } ctx{&res, &done};
  ares_gethostbyname(
      channel, name.c_str(), AF_INET,
      [](void* arg, int status, int, hostent* host) {
        auto* c = static_cast<Ctx*>(arg);
        c->res->status = status;
        if (status == ARES_SUCCESS && host)
          for (char** a = host->h_addr_list; *a; ++a) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, *a, text, sizeof(text));
            c->res->addresses.push_back(text);
          }
        *c->done = true;
      },
      &ctx);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    const int nfds = ares_fds(channel, &r, &w);
    if (nfds == 0) break;
    // The short wait lets ares_process run with no socket ready, which is how c-ares gets to
    // notice a query that timed out.
    timeval tv{0, 100000};
    select(nfds, &r, &w, nullptr, &tv);
    ares_process(channel, &r, &w);
  }
  // Calls back a query that is still pending, so `res`, `done` and `ctx` must be alive here.
  ares_destroy(channel);
  return res;
}

class DnsResponderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS); }
  static void TearDownTestSuite() { ares_library_cleanup(); }
};

TEST_F(DnsResponderTest, ServesCaresInEveryMode) {
  DnsResponder::Options o;
  o.address = "127.0.56.10";
  o.port = 0;
  o.addresses = DnsResponder::LoopbackAddresses(12, 0, 77);
  DnsResponder dns(o);
  std::string error;
  ASSERT_TRUE(dns.Start(&error)) << error;

  Resolution r = Resolve(dns.server(), "center.kiv.test");
  EXPECT_EQ(r.status, ARES_SUCCESS);
  EXPECT_EQ(r.addresses.size(), 12u);
  EXPECT_EQ(r.addresses[0], "127.0.77.1");

  ASSERT_TRUE(dns.SetAddresses({"127.0.0.9"}));
  r = Resolve(dns.server(), "center.kiv.test");
  ASSERT_EQ(r.addresses.size(), 1u);
  EXPECT_EQ(r.addresses[0], "127.0.0.9");
  EXPECT_FALSE(dns.SetAddresses({"not-an-address"}));

  dns.SetMode(DnsMode::kRefuse);
  // c-ares reports a refusing only server as a refused connection.
  const int refused = Resolve(dns.server(), "center.kiv.test").status;
  EXPECT_TRUE(refused == ARES_EREFUSED || refused == ARES_ECONNREFUSED) << refused;
  dns.SetMode(DnsMode::kNxDomain);
  EXPECT_EQ(Resolve(dns.server(), "center.kiv.test").status, ARES_ENOTFOUND);
  dns.SetMode(DnsMode::kSilent);
  // One try of 1000 ms, so this lookup takes about a second.
  EXPECT_EQ(Resolve(dns.server(), "center.kiv.test").status, ARES_ETIMEOUT);

  const auto seen = dns.queries();
  // Five lookups were made above; a resolver may repeat a query, hence no exact count.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].name, "center.kiv.test");
  EXPECT_EQ(seen[0].type, 1);
}

}  // namespace
}  // namespace kivpeer

// Upload type 1 resolves the log host the way the socket service resolves its own host names: on
// the resolver channel, with the name servers the connection handler hands it.
#include <ares.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "connection/dns_resolver.h"
#include "foundation/log_producer.h"
#include "foundation/log_producer_group.h"
#include "foundation/log_upload_transport.h"
#include "log_service_peer.h"

namespace {

using kiv_peer::LogServicePeer;

constexpr char kKeyId[] = "AKID42";
constexpr char kKey[] = "s3cr3t-key";
constexpr char kStore[] = "kiv_store";

class SocketServiceUpload : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS); }
  void TearDown() override {
    Kiv::SetLogSocketServiceResolver(nullptr);
    Kiv::setNameServers("");
    Kiv::SetLogUploadType(Kiv::kLogUploadSocketService);
    Kiv::SetLogServicePort(80);
    Kiv::SetLogDnsServers("");
    ares_library_cleanup();
  }

  Kiv::LogPostResult post(const Kiv::LogServiceTarget& target, const Kiv::LogSenderMonitor* monitor = nullptr) {
    Kiv::LogGroupBuilder builder;
    const Kiv::LogPair pairs[] = {{"level", "info"}, {"content", "resolved"}};
    builder.addLog(1797847200, pairs, 2);
    std::vector<uint8_t> raw = builder.finish("kiv_log", "", {{"appkey", "app"}, {"os", "Android"}});
    std::vector<uint8_t> compressed;
    Kiv::CompressLogGroup(raw, &compressed);
    Kiv::LogGroupBuffer buffer{compressed.data(), compressed.size(), raw.size()};
    Kiv::LogPostOption option;
    option.connect_timeout_s = 2;
    option.operation_timeout_s = 2;
    return Kiv::PostLogGroup(target, buffer, &option, monitor);
  }
};

TEST_F(SocketServiceUpload, ResolvesTheLogHostWithTheSocketServicesNameServers) {
  // A name only the responder knows: the system resolver cannot find it.
  const Kiv::LogServiceTarget target{"logservice.test", kKeyId, kKey, "", "kivlog", kStore};
  LogServicePeer peer(LogServicePeer::Mode::kHttpLibrary, {Kiv::LogServiceHost(target), kStore, kKeyId, kKey});
  kiv_peer::DnsResponder names;
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(names.start());
  // The handler gives the socket service its servers; the log list of types 2 and 3 stays empty, so
  // only the socket service's resolver can answer.
  Kiv::setNameServers("127.0.0.1:" + std::to_string(names.port()));
  Kiv::installLogUploadResolver();
  Kiv::SetLogDnsServers("");
  Kiv::SetLogUploadType(Kiv::kLogUploadSocketService);
  Kiv::SetLogServicePort(peer.port());

  Kiv::LogPostResult result = post(target);
  EXPECT_EQ(result.status, 200) << result.message;
  EXPECT_GE(names.queryCount(), 1u);
  ASSERT_EQ(peer.requestCount(), 1u);
  EXPECT_EQ(peer.groups()[0].error, "");
}

TEST_F(SocketServiceUpload, AHostItsResolverCannotFindFailsWithinThePost) {
  const Kiv::LogServiceTarget target{"logservice.test", kKeyId, kKey, "", "kivlog", kStore};
  // A name server that never answers (nothing listens there) and a post of one 2 s deadline.
  Kiv::setNameServers("127.0.0.1:9");
  Kiv::installLogUploadResolver();
  Kiv::SetLogUploadType(Kiv::kLogUploadSocketService);
  const auto begin = std::chrono::steady_clock::now();
  Kiv::LogPostResult result = post(target);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.message, "unknown error");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2600));
}

TEST_F(SocketServiceUpload, AStoppedSenderEndsTheResolution) {
  // A name server that takes the query and never answers.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Kiv::setNameServers("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  Kiv::installLogUploadResolver();
  Kiv::SetLogUploadType(Kiv::kLogUploadSocketService);

  const Kiv::LogServiceTarget target{"logservice.test", kKeyId, kKey, "", "kivlog", kStore};
  Kiv::LogSenderMonitor monitor;
  std::thread stopper([&monitor] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    monitor.stop.store(true);
  });
  const auto begin = std::chrono::steady_clock::now();
  Kiv::LogPostResult result = post(target, &monitor);
  const auto took = std::chrono::steady_clock::now() - begin;
  stopper.join();
  close(silent);
  EXPECT_EQ(result.status, -1);
  // The post's own deadline is 2 s; the stop ends the wait within one slice of it.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

}  // namespace

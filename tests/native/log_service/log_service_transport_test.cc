// The three upload transports against the loopback log service.
#include <gtest/gtest.h>

#include "foundation/log_producer.h"
#include "foundation/log_upload_transport.h"
#include "log_service_test_support.h"

namespace {

using namespace std::chrono_literals;
using Kiv::LogSendResultCode;
using kiv_peer::LogServiceFault;
using kiv_peer::LogServicePeer;

constexpr char kKeyId[] = "AKID42";
constexpr char kKey[] = "s3cr3t-key";
constexpr char kStore[] = "kiv_store";

// Type 1 resolves through the system resolver, so it gets a host that is its own address; types 2
// and 3 resolve the named host through c-ares and the loopback DNS responder.
Kiv::LogServiceTarget targetFor(int type) {
  // The project stands fifth, after the endpoint and the keys, so the two halves appear in
  // reverse. LogServiceHost needs them the other way round to form the loopback address.
  if (type == Kiv::kLogUploadSocketService) return {"0.0.1", kKeyId, kKey, "", "127", kStore};
  return {"logservice.test", kKeyId, kKey, "", "kivlog", kStore};
}

// Used in test names, which is why the words are joined by underscores. Type 3 is the default
// case.
const char* typeName(int type) {
  switch (type) {
    case Kiv::kLogUploadSocketService: return "socket_service";
    case Kiv::kLogUploadBlockingSocket: return "blocking_socket";
    default: return "http_library";
  }
}

// A loopback service and resolver, wired into the transport settings.
class LoopbackService {
 public:
  LoopbackService(LogServicePeer::Mode mode, int type)
      : target_(targetFor(type)),
        peer_(mode, {Kiv::LogServiceHost(target_), kStore, kKeyId, kKey}) {
    // A constructor cannot use ASSERT_TRUE, so the outcome is kept for the test to check through
    // started(). If the peer fails to start, the resolver is not tried.
    started_ = peer_.start() && dns_.start();
    Kiv::SetLogUploadType(type);
    Kiv::SetLogServicePort(peer_.port());
    Kiv::SetLogDnsServers(("127.0.0.1:" + std::to_string(dns_.port())).c_str());
    // The host name is the same in each test of a type, so an address cached by the previous test
    // has to go before this one counts its lookups.
    Kiv::ForgetLogHost(Kiv::LogServiceHost(target_));
  }
  // The body runs before the members are destroyed, so the global settings stop pointing at the
  // peer and the resolver while both still exist.
  ~LoopbackService() {
    Kiv::ForgetLogHost(Kiv::LogServiceHost(target_));
    Kiv::SetLogUploadType(Kiv::kLogUploadSocketService);
    Kiv::SetLogServicePort(80);
    Kiv::SetLogDnsServers("");
  }

  bool started() const { return started_; }
  const Kiv::LogServiceTarget& target() const { return target_; }
  LogServicePeer& peer() { return peer_; }
  kiv_peer::DnsResponder& dns() { return dns_; }

 private:
  // Must stay declared before peer_: members are initialised in this order, and the initialiser of
  // peer_ reads target_ for the host it expects.
  Kiv::LogServiceTarget target_;
  LogServicePeer peer_;
  kiv_peer::DnsResponder dns_;
  bool started_ = false;
};

// One small compressed group, as the producer would seal it.
struct SampleGroup {
  std::vector<uint8_t> raw;
  std::vector<uint8_t> compressed;
  // The buffer points into `compressed` without owning it, so the SampleGroup has to live until
  // the post returns. The last value is the size before compression, which LZ4 data does not carry
  // itself.
  Kiv::LogGroupBuffer buffer() const { return {compressed.data(), compressed.size(), raw.size()}; }
};

SampleGroup sampleGroup() {
  Kiv::LogGroupBuilder builder;
  const Kiv::LogPair pairs[] = {{"level", "info"}, {"content", "hello"}};
  // The fixed time keeps the group the same on every run. The 2 is the number of pairs in the
  // array.
  builder.addLog(1797847200, pairs, 2);
  SampleGroup group;
  group.raw = builder.finish("kiv_log", "", {{"appkey", "app"}, {"os", "Android"}});
  Kiv::CompressLogGroup(group.raw, &group.compressed);
  return group;
}

// Short limits keep the fault tests quick, because a silent or slow peer holds a post until its
// time is up. The bound in HostileAnswers is chosen to fit these 2 seconds.
Kiv::LogPostOption producerOption() {
  Kiv::LogPostOption option;
  option.connect_timeout_s = 2;
  option.operation_timeout_s = 2;
  return option;
}

// --- one request, every transport -------------------------------------------------------------------

class EveryTransport : public testing::TestWithParam<int> {};

TEST_P(EveryTransport, DeliversASignedCompressedGroup) {
  LoopbackService service(LogServicePeer::Mode::kHttpLibrary, GetParam());
  ASSERT_TRUE(service.started());
  SampleGroup group = sampleGroup();
  Kiv::LogPostOption option = producerOption();
  // Posts directly, without a producer, so no retry or batching can hide what the transport did.
  // The null monitor means that nothing can stop the post early.
  Kiv::LogPostResult result = Kiv::PostLogGroup(service.target(), group.buffer(), &option, nullptr);
  EXPECT_EQ(result.status, 200) << result.message;
  EXPECT_FALSE(result.request_id.empty());

  auto groups = service.peer().groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].error, "");
  EXPECT_TRUE(groups[0].compressed);
  EXPECT_FALSE(groups[0].has_token);
  ASSERT_EQ(groups[0].logs.size(), 1u);
  EXPECT_EQ(groups[0].logs[0].contents, (kiv_peer::KeyValues{{"level", "info"}, {"content", "hello"}}));
  EXPECT_EQ(groups[0].tags, (kiv_peer::KeyValues{{"appkey", "app"}, {"os", "Android"}}));
}

TEST_P(EveryTransport, WrongKeyFailsAndCarriesTheServicesRefusal) {
  LoopbackService service(LogServicePeer::Mode::kHttpLibrary, GetParam());
  ASSERT_TRUE(service.started());
  Kiv::LogServiceTarget wrong = service.target();
  // Changes a copy, so the peer still expects the right key. Host and store stay as they were, and
  // the request arrives with the signature as its one mistake.
  wrong.access_key = "not-the-key";
  SampleGroup group = sampleGroup();
  Kiv::LogPostOption option = producerOption();
  Kiv::LogPostResult result = Kiv::PostLogGroup(wrong, group.buffer(), &option, nullptr);
  // A failed post is -1 whatever the transport; the service's own answer goes along beside it.
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.service_status, 401);
  ASSERT_EQ(service.peer().requestCount(), 1u);
  // The peer keeps a refused group together with its reason, which shows that the signature failed
  // and not the body or the compression.
  EXPECT_EQ(service.peer().groups()[0].error, "signature");
}

INSTANTIATE_TEST_SUITE_P(Types, EveryTransport,
                         testing::Values(Kiv::kLogUploadSocketService, Kiv::kLogUploadBlockingSocket,
                                         Kiv::kLogUploadHttpLibrary),
                         [](const testing::TestParamInfo<int>& info) { return std::string(typeName(info.param)); });

// --- server faults -------------------------------------------------------------------------------

struct FaultCase {
  LogServiceFault fault;
  int type;
  int status;
  // The exact text, which depends on the transport as well as the fault. A closed connection is
  // "sock recv error" for the blocking socket, "unknown error" for the socket service and
  // "unknown" for the HTTP library.
  const char* message;
  int service_status = 0;  // the refusal that goes along with a failed post
};

class ServerFaults : public testing::TestWithParam<FaultCase> {};

// Besides the result, this checks that one call makes one request: a transport does not repeat a
// failed post by itself, since retries belong to the producer.
TEST_P(ServerFaults, GiveTheRightResult) {
  const FaultCase& c = GetParam();
  // Relies on the order of the enum. Faults up to kServerBusy can be played by the HTTP library
  // peer, while later ones need the raw socket, so the place of a new fault in the enum decides
  // how it is served. Types 1 and 2 use the raw socket for every fault.
  LoopbackService service(c.type == Kiv::kLogUploadHttpLibrary && c.fault <= LogServiceFault::kServerBusy
                              ? LogServicePeer::Mode::kHttpLibrary
                              : LogServicePeer::Mode::kRawSocket,
                          c.type);
  ASSERT_TRUE(service.started());
  service.peer().setFault(c.fault);
  SampleGroup group = sampleGroup();
  Kiv::LogPostOption option = producerOption();
  Kiv::LogPostResult result = Kiv::PostLogGroup(service.target(), group.buffer(), &option, nullptr);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(result.service_status, c.service_status);
  // A failed post promises no request id, so it is looked at only after success.
  if (result.status == 200) {
    EXPECT_FALSE(result.request_id.empty());
  }
  // Whatever the answer, the request itself reached the service intact.
  ASSERT_EQ(service.peer().requestCount(), 1u);
  EXPECT_EQ(service.peer().groups()[0].error, "");
}

constexpr int kSocketService = Kiv::kLogUploadSocketService;
constexpr int kBlocking = Kiv::kLogUploadBlockingSocket;
constexpr int kHttpLib = Kiv::kLogUploadHttpLibrary;

// A header that arrives in pieces or is very long still counts as a success. Only the rows where
// the service gave a proper refusal have a service status, 401 or 503; a closed, silent or garbled
// answer leaves it at 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerFaults,
    testing::Values(
        FaultCase{LogServiceFault::kNone, kBlocking, 200, ""},
        FaultCase{LogServiceFault::kNoRequestId, kBlocking, -1, "find x-log-requestid error"},
        FaultCase{LogServiceFault::kUnauthorized, kBlocking, -1, "error http header", 401},
        FaultCase{LogServiceFault::kServerBusy, kBlocking, -1, "error http header", 503},
        FaultCase{LogServiceFault::kSplitHeader, kBlocking, 200, ""},
        FaultCase{LogServiceFault::kLongHeader, kBlocking, 200, ""},
        FaultCase{LogServiceFault::kClose, kBlocking, -1, "sock recv error"},
        FaultCase{LogServiceFault::kSilence, kBlocking, -1, "sock recv error"},
        FaultCase{LogServiceFault::kGarbage, kBlocking, -1, "error http header"},
        FaultCase{LogServiceFault::kNone, kSocketService, 200, ""},
        FaultCase{LogServiceFault::kNoRequestId, kSocketService, -1, "find x-log-requestid error"},
        FaultCase{LogServiceFault::kUnauthorized, kSocketService, -1, "error http header", 401},
        FaultCase{LogServiceFault::kServerBusy, kSocketService, -1, "error http header", 503},
        FaultCase{LogServiceFault::kSplitHeader, kSocketService, 200, ""},
        FaultCase{LogServiceFault::kLongHeader, kSocketService, 200, ""},
        FaultCase{LogServiceFault::kClose, kSocketService, -1, "unknown error"},
        FaultCase{LogServiceFault::kSilence, kSocketService, -1, "unknown error"},
        FaultCase{LogServiceFault::kGarbage, kSocketService, -1, "error http header"},
        FaultCase{LogServiceFault::kNone, kHttpLib, 200, ""},
        FaultCase{LogServiceFault::kNoRequestId, kHttpLib, -1, "unknown"},
        FaultCase{LogServiceFault::kUnauthorized, kHttpLib, -1, "unknown", 401},
        FaultCase{LogServiceFault::kServerBusy, kHttpLib, -1, "unknown", 503},
        FaultCase{LogServiceFault::kSplitHeader, kHttpLib, 200, ""},
        FaultCase{LogServiceFault::kLongHeader, kHttpLib, 200, ""},
        FaultCase{LogServiceFault::kClose, kHttpLib, -1, "unknown"},
        FaultCase{LogServiceFault::kSilence, kHttpLib, -1, "unknown"},
        FaultCase{LogServiceFault::kGarbage, kHttpLib, -1, "unknown"}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      // Each fault appears once per type, so the type is needed in the name to keep it unique.
      return std::string(typeName(info.param.type)) + "_" + kiv_peer::LogServiceFaultName(info.param.fault);
    });

// --- what the producer makes of them --------------------------------------------------------------

struct RetryCase {
  LogServiceFault fault;
  // Counts the first attempt as well: with max_retries at 2, a fault that is retried to the end
  // gives 1 + 2 = 3 requests.
  size_t requests;
  LogSendResultCode final_code;
};

class FaultRetries : public testing::TestWithParam<RetryCase> {};

TEST_P(FaultRetries, RetryWhatMaySucceedLater) {
  const RetryCase& c = GetParam();
  LoopbackService service(LogServicePeer::Mode::kRawSocket, kBlocking);
  ASSERT_TRUE(service.started());
  service.peer().setFault(c.fault);

  const Kiv::LogServiceTarget& t = service.target();
  auto config = Kiv::CreateLogProducerConfig(t.endpoint, t.project, t.log_store, t.access_key_id, t.access_key,
                                             "kiv_log", {{"appkey", "app"}, {"os", "Android"}});
  ASSERT_TRUE(config);
  // One log already fills a package, so it is sent without waiting for more.
  config->package_max_count = 1;
  config->max_retries = 2;
  // A short pause between attempts keeps the three-attempt cases quick.
  config->retry_base_backoff_ms = 10;
  // Declared before the producer, whose callback points to it, so that it is destroyed after the
  // producer even when an assertion leaves the test early.
  kiv_test::ResultLog results;
  auto producer = Kiv::LogProducer::Create(*config, results.callback());
  const Kiv::LogPair pairs[] = {{"content", "x"}};
  ASSERT_EQ(producer->addLog(pairs, 1), Kiv::LogAddResult::kOk);
  ASSERT_TRUE(results.waitForFinal(1, 20s));
  // The producer is ended before the requests are counted, so that no late attempt can change the
  // number.
  producer.reset();

  EXPECT_EQ(service.peer().requestCount(), c.requests);
  // The earlier results were marked for another try, so the last one holds the code the producer
  // settled on.
  EXPECT_EQ(results.results().back().code, c.final_code);
}

// A refused key is final after one request, as the same signature would fail again. A busy server,
// a missing request id and a broken answer may pass, so they use up both retries. The silent case
// also waits out a time limit on each attempt.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultRetries,
    testing::Values(RetryCase{LogServiceFault::kNone, 1, LogSendResultCode::kOk},
                    RetryCase{LogServiceFault::kNoRequestId, 3, LogSendResultCode::kNetworkError},
                    RetryCase{LogServiceFault::kUnauthorized, 1, LogSendResultCode::kUnauthorized},
                    RetryCase{LogServiceFault::kServerBusy, 3, LogSendResultCode::kServerError},
                    RetryCase{LogServiceFault::kSplitHeader, 1, LogSendResultCode::kOk},
                    RetryCase{LogServiceFault::kLongHeader, 1, LogSendResultCode::kOk},
                    RetryCase{LogServiceFault::kClose, 3, LogSendResultCode::kNetworkError},
                    RetryCase{LogServiceFault::kSilence, 3, LogSendResultCode::kNetworkError},
                    RetryCase{LogServiceFault::kGarbage, 3, LogSendResultCode::kNetworkError}),
    [](const testing::TestParamInfo<RetryCase>& info) {
      return std::string(kiv_peer::LogServiceFaultName(info.param.fault));
    });

// --- name resolution -----------------------------------------------------------------------------

class Resolution : public testing::TestWithParam<int> {};

TEST_P(Resolution, FailedConnectDropsTheCachedAddress) {
  LoopbackService service(LogServicePeer::Mode::kHttpLibrary, GetParam());
  ASSERT_TRUE(service.started());
  service.dns().setAddress("127.0.0.2");  // nothing listens there
  SampleGroup group = sampleGroup();
  Kiv::LogPostOption option = producerOption();
  Kiv::LogPostResult first = Kiv::PostLogGroup(service.target(), group.buffer(), &option, nullptr);
  EXPECT_EQ(first.status, -1);
  // Exactly one query shows that the lookup itself worked, so the failure came from the connect.
  EXPECT_EQ(service.dns().queryCount(), 1u);

  service.dns().setAddress("127.0.0.1");
  Kiv::LogPostResult second = Kiv::PostLogGroup(service.target(), group.buffer(), &option, nullptr);
  EXPECT_EQ(second.status, 200) << second.message;
  // The second query is the proof that the failed connect removed the address. Had it stayed
  // cached, this post would have gone to the dead address again and the count would still be 1.
  EXPECT_EQ(service.dns().queryCount(), 2u);

  // A working address stays cached.
  Kiv::LogPostResult third = Kiv::PostLogGroup(service.target(), group.buffer(), &option, nullptr);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(service.dns().queryCount(), 2u);
}

TEST_P(Resolution, EmptyResolverListFailsTheLookup) {
  LoopbackService service(LogServicePeer::Mode::kHttpLibrary, GetParam());
  ASSERT_TRUE(service.started());
  // Comes after the LoopbackService constructor, which would otherwise put its own resolver back
  // into the list.
  Kiv::SetLogDnsServers("");
  kiv_test::LogCapture capture(kiv_test::LogCapture::kKeepMask);
  SampleGroup group = sampleGroup();
  Kiv::LogPostOption option = producerOption();
  Kiv::LogPostResult result = Kiv::PostLogGroup(service.target(), group.buffer(), &option, nullptr);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.message, "dns resolve error");
  EXPECT_TRUE(capture.contains("log ares init failed: dns server empty"));
  // The post ends at the lookup, so the running peer must not see a connection turn into a
  // request.
  EXPECT_EQ(service.peer().requestCount(), 0u);
}

// Type 1 is left out because it uses the system resolver and would not add to the responder's
// query count.
INSTANTIATE_TEST_SUITE_P(CachedTypes, Resolution, testing::Values(kBlocking, kHttpLib),
                         [](const testing::TestParamInfo<int>& info) { return std::string(typeName(info.param)); });

TEST(SocketServiceResolution, DoesNotUseTheLogResolverList) {
  LoopbackService service(LogServicePeer::Mode::kHttpLibrary, kSocketService);
  ASSERT_TRUE(service.started());
  Kiv::SetLogDnsServers("");
  SampleGroup group = sampleGroup();
  Kiv::LogPostOption option = producerOption();
  // The same empty list that fails the other two types must make no difference here.
  EXPECT_EQ(Kiv::PostLogGroup(service.target(), group.buffer(), &option, nullptr).status, 200);
}

TEST(SocketServiceStop, SenderStopEndsTheWait) {
  LoopbackService service(LogServicePeer::Mode::kRawSocket, kSocketService);
  ASSERT_TRUE(service.started());
  service.peer().setFault(LogServiceFault::kSilence);
  Kiv::LogSenderMonitor monitor;
  std::thread stopper([&] {
    // Waiting for the request puts the stop in the middle of the wait for an answer and not before
    // the post has begun. If no request arrives in 5 seconds the stop is set all the same, so the
    // post does not run for its full minute.
    service.peer().waitForRequests(1, 5s);
    monitor.stop.store(true);
  });
  SampleGroup group = sampleGroup();
  Kiv::LogPostOption option;
  option.connect_timeout_s = 60;  // the wait would otherwise last a minute
  option.operation_timeout_s = 60;
  auto started = std::chrono::steady_clock::now();
  Kiv::LogPostResult result = Kiv::PostLogGroup(service.target(), group.buffer(), &option, &monitor);
  // The thread uses the monitor and the service on this stack, so it is joined before either goes
  // away.
  stopper.join();
  EXPECT_EQ(result.status, -1);
  // Half of the 60 second limit: far more than a stop needs, yet too little for the time limit to
  // have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// --- hostile answers: one deadline per post, bounded reads, only whole answers ---------------------

struct HostileCase {
  LogServiceFault fault;
  int type;
};

class HostileAnswers : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileAnswers, FailWithinTheDeadlineAndReadBoundedBytes) {
  // Each of these peers goes on sending, or could, for longer than a post may take. The transport
  // has to give up by itself, on time or on size.
  const HostileCase& c = GetParam();
  LoopbackService service(LogServicePeer::Mode::kRawSocket, c.type);
  ASSERT_TRUE(service.started());
  service.peer().setFault(c.fault);
  SampleGroup group = sampleGroup();
  Kiv::LogPostOption option = producerOption();  // 2 s for the whole post
  const auto started = std::chrono::steady_clock::now();
  Kiv::LogPostResult result = Kiv::PostLogGroup(service.target(), group.buffer(), &option, nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.status, -1) << result.message;
  // Leaves 1.5 seconds over the 2 second limit for slow machines. If the limit began anew with
  // every read, a slow drip would keep the post alive well past this.
  EXPECT_LT(took, 3500ms) << "one deadline for the whole post";
  // 64 << 20 is 67,108,864 bytes. The count is taken at the sender and can include data still in
  // socket buffers, so the bound is a generous one. The cast makes the shift and the comparison 64
  // bits wide.
  EXPECT_LT(service.peer().answerBytesSent(), uint64_t{64} << 20) << "the answer was read without a bound";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileAnswers,
    testing::Values(HostileCase{LogServiceFault::kSlowDrip, kSocketService},
                    HostileCase{LogServiceFault::kSlowDrip, kBlocking},
                    HostileCase{LogServiceFault::kSlowDrip, kHttpLib},
                    HostileCase{LogServiceFault::kEndlessHeader, kSocketService},
                    HostileCase{LogServiceFault::kEndlessHeader, kBlocking},
                    HostileCase{LogServiceFault::kEndlessHeader, kHttpLib},
                    HostileCase{LogServiceFault::kHugeBody, kSocketService},
                    HostileCase{LogServiceFault::kHugeBody, kBlocking},
                    HostileCase{LogServiceFault::kHugeBody, kHttpLib}),
    [](const testing::TestParamInfo<HostileCase>& info) {
      return std::string(typeName(info.param.type)) + "_" + kiv_peer::LogServiceFaultName(info.param.fault);
    });

class SenderStop : public testing::TestWithParam<int> {};

TEST_P(SenderStop, EndsThePostOfEveryTransport) {
  LoopbackService service(LogServicePeer::Mode::kRawSocket, GetParam());
  ASSERT_TRUE(service.started());
  // With a slow drip data keeps coming in, so the transport has to look at the stop flag between
  // reads as well. The silent peer in SocketServiceStop tests only the idle wait.
  service.peer().setFault(LogServiceFault::kSlowDrip);
  Kiv::LogSenderMonitor monitor;
  std::thread stopper([&] {
    service.peer().waitForRequests(1, 5s);
    monitor.stop.store(true);
  });
  SampleGroup group = sampleGroup();
  Kiv::LogPostOption option;
  option.connect_timeout_s = 60;  // without the stop the post could last a minute
  option.operation_timeout_s = 60;
  const auto started = std::chrono::steady_clock::now();
  Kiv::LogPostResult result = Kiv::PostLogGroup(service.target(), group.buffer(), &option, &monitor);
  stopper.join();
  EXPECT_EQ(result.status, -1);
  // Much tighter than the 60 second limits, so the post can only have ended through the flag, and
  // soon after it was set.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
}

INSTANTIATE_TEST_SUITE_P(Types, SenderStop, testing::Values(kSocketService, kBlocking, kHttpLib),
                         [](const testing::TestParamInfo<int>& info) { return std::string(typeName(info.param)); });

}  // namespace

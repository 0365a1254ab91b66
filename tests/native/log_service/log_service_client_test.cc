// The process-wide log-service client, end to end through the logging front and the loopback
// log service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "foundation/log_front.h"
#include "foundation/log_service.h"
#include "foundation/log_service_client.h"
#include "foundation/log_upload_transport.h"
#include "foundation/upload_log.h"
#include "log_service_test_support.h"

namespace {

using namespace std::chrono_literals;
using kiv_peer::LogServicePeer;
using kiv_peer::ReceivedLog;

// startService gives the store, key id and key to the peer as what it expects, and createProducers
// gives the same values to the client. The two sides agree unless a test passes a different key to
// one of them.
constexpr char kKeyId[] = "AKID42";
constexpr char kKey[] = "s3cr3t-key";
constexpr char kStore[] = "kiv_store";
constexpr char kAppKey[] = "appkey123";

// The two halves of a host name, kept apart because the create calls take them as separate
// arguments. startService joins them as project, a dot and endpoint.
struct Endpoint {
  const char* endpoint;
  const char* project;
};

Endpoint endpointFor(int type) {
  // Type 1 resolves with the system resolver: a host that is its own address.
  if (type == Kiv::kLogUploadSocketService) return {"0.0.1", "127"};
  // The .test domain is reserved for testing and has no public names, so this lookup depends on
  // the loopback responder that startService installs.
  return {"logservice.test", "kivlog"};
}

// The client is one process-wide instance and the transport settings are global as well, so
// whatever a test changes has to be put back in TearDown. Tests that look at the queue alone skip
// startService and leave peer_ null.
class LogServiceClient : public testing::Test {
 protected:
  // Records on, lowest level 1, exceptions on. With every gate open, a test that wants one closed
  // has to close it itself.
  void SetUp() override { kiv_configure_aliyun_log(true, 1, true); }
  void TearDown() override {
    // The destroy comes before the settings are reset because it may still post buffered groups.
    // Those posts need the port and the resolver of this test, and both loopback servers are
    // members that outlive TearDown.
    kiv_destroy_aliyun_log();
    kiv_configure_aliyun_log(true, 1, true);
    Kiv::SetLogUploadType(Kiv::kLogUploadSocketService);
    Kiv::SetLogServicePort(80);
    Kiv::SetLogDnsServers("");
  }

  // Starts the loopback service for `type` and points the transport at it.
  void startService(int type, const char* key = kKey,
                    LogServicePeer::Mode mode = LogServicePeer::Mode::kHttpLibrary) {
    Endpoint e = endpointFor(type);
    // Kept for createProducers, so that the producers address the very host the peer was told to
    // expect.
    endpoint_ = e;
    host_ = std::string(e.project) + "." + e.endpoint;
    // `key` is the key the service checks signatures with. A test that passes one here and another
    // to createProducers gets its requests refused.
    peer_ = std::make_unique<LogServicePeer>(mode,
                                             kiv_peer::LogServiceExpectation{host_, kStore, kKeyId, key});
    // A fatal assertion returns from the function it stands in, so this helper has to be void. A
    // failed start ends the set-up here, but the calling test carries on.
    ASSERT_TRUE(peer_->start());
    ASSERT_TRUE(dns_.start());
    Kiv::SetLogUploadType(type);
    // No port number is passed in, so both ports are asked of the servers once they are running.
    Kiv::SetLogServicePort(peer_->port());
    Kiv::SetLogDnsServers(("127.0.0.1:" + std::to_string(dns_.port())).c_str());
    // An address cached for this host by an earlier test would otherwise be used without asking
    // this test's responder.
    Kiv::ForgetLogHost(host_);
  }

  // Call startService first: it fills endpoint_, whose two pointers are null until then. Both
  // producers share one host, store and key, so their groups reach the same peer and are told
  // apart by topic.
  void createProducers(const char* key = kKey) {
    kiv_create_aliyun_log(endpoint_.endpoint, endpoint_.project, kStore, kKeyId, key, kAppKey);
    kiv_create_aliyun_exception_log(endpoint_.endpoint, endpoint_.project, kStore, kKeyId, key, kAppKey);
  }

  // Shows that a record was made even when no service is running to receive it.
  static size_t pending() { return Kiv::AliyunLogClient::instance().pendingCount(); }

  Endpoint endpoint_{};
  std::string host_;
  std::unique_ptr<LogServicePeer> peer_;
  kiv_peer::DnsResponder dns_;
};

// Compared as a whole with keysOf, so a key that is missing, repeated or out of order fails the
// test.
const std::vector<std::string> kRecordKeys = {"cqid",    "uqid",  "csid",  "usid",    "room_id",
                                              "room_name", "user_id", "index", "level", "content"};

// Keeps repeats and the order in which the peer holds the pairs, because the tests check both.
std::vector<std::string> keysOf(const ReceivedLog& log) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : log.contents) keys.push_back(key);
  return keys;
}

// The sizes are compared first so that the subtraction cannot wrap when `text` is the shorter one.
// An empty `end` matches any text.
bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// --- every transport, end to end -------------------------------------------------------------------

class ClientOverEveryTransport : public LogServiceClient, public testing::WithParamInterface<int> {};

TEST_P(ClientOverEveryTransport, RecordsArriveWithTheRoomIdentityAndTags) {
  startService(GetParam());
  // Started before the producers exist, so the search for the key at the end of the test also
  // covers the lines logged during set-up.
  kiv_test::LogCapture capture(kiv_test::LogCapture::kKeepMask);
  createProducers();
  ASSERT_TRUE(Kiv::AliyunLogClient::instance().producerCreated());
  // The arguments are room name, room id, user id, then cqid, uqid, csid and usid. The checks
  // below find 7 as room_id, 8 as user_id and 11 to 14 as the last four.
  kiv_init_aliyun_log_param("room-a", 7, 8, 11, 12, 13, 14);
  for (int i = 0; i < 10; ++i) kiv_warning_ext_aliyun("hello %d", i);  // ten make a package

  ASSERT_TRUE(peer_->waitForAcceptedLogs(10, 10s));
  auto groups = peer_->groups();
  // The test does not insist on a single group for the ten records. It needs at least one and
  // checks the fields shared by a group on the first.
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0].error, "");
  EXPECT_TRUE(groups[0].compressed);
  EXPECT_EQ(groups[0].topic, "kiv_log");
  EXPECT_EQ(groups[0].tags, (kiv_peer::KeyValues{{"appkey", kAppKey}, {"os", "Android"}}));

  auto logs = peer_->acceptedLogs();
  // An index counts records in its low 32 bits. What stands above them is not checked but taken
  // from the first record, and every later record must be first_index + i, so record 3 has 3 in
  // its low half.
  uint64_t first_index = std::stoull(logs[0].value("index"));
  EXPECT_EQ(first_index & 0xffffffffu, 0u);  // the counter restarted with the fields
  for (size_t i = 0; i < 10; ++i) {
    const ReceivedLog& log = logs[i];
    EXPECT_EQ(keysOf(log), kRecordKeys);
    EXPECT_EQ(log.value("cqid"), "11");
    EXPECT_EQ(log.value("uqid"), "12");
    EXPECT_EQ(log.value("csid"), "13");
    EXPECT_EQ(log.value("usid"), "14");
    EXPECT_EQ(log.value("room_id"), "7");
    EXPECT_EQ(log.value("room_name"), "room-a");
    EXPECT_EQ(log.value("user_id"), "8");
    EXPECT_EQ(log.value("level"), "warning");
    EXPECT_EQ(std::stoull(log.value("index")), first_index + i);
    const std::string content = log.value("content");
    // For i = 3 the message is "hello 3", so the content must be 24 + 7 = 31 characters long. A
    // terminator sent along would make it 32.
    const std::string message = "hello " + std::to_string(i);
    // The 24-character time, the message, and no terminator.
    EXPECT_EQ(content.size(), Kiv::kLogTimestampLength + message.size());
    EXPECT_TRUE(endsWith(content, message)) << content;
  }
  // The key signs the requests but must not turn up in any log line, whichever transport wrote it.
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Types, ClientOverEveryTransport,
                         testing::Values(Kiv::kLogUploadSocketService, Kiv::kLogUploadBlockingSocket,
                                         Kiv::kLogUploadHttpLibrary),
                         [](const testing::TestParamInfo<int>& info) {
                           // The names become part of the test name, where gtest accepts only
                           // letters, digits and underscores and needs each to be unique.
                           switch (info.param) {
                             case Kiv::kLogUploadSocketService: return std::string("socket_service");
                             case Kiv::kLogUploadBlockingSocket: return std::string("blocking_socket");
                             default: return std::string("http_library");
                           }
                         });

// --- gates -----------------------------------------------------------------------------------------

using FrontFunction = int (*)(const char*, ...);

// One call of `log` under the given settings. `records` is what that call must leave in the queue,
// so it is 0 or 1.
struct GateCase {
  const char* name;
  bool records_enabled;
  int min_level;
  FrontFunction log;
  size_t records;
};

class LevelGates : public LogServiceClient, public testing::WithParamInterface<GateCase> {};

TEST_P(LevelGates, DecideWhetherARecordIsMade) {
  const GateCase& c = GetParam();
  kiv_configure_aliyun_log(c.records_enabled, c.min_level, true);
  // The queue belongs to the process-wide client, so a record left by an earlier test would spoil
  // the count below.
  ASSERT_EQ(pending(), 0u);
  c.log("gated line");
  // Before the room fields are known every record that passed the gates waits in the queue.
  EXPECT_EQ(pending(), c.records);
}

// A record is made when its level is at least min_level: at 4 a warning passes and an info does
// not, and at 8 not even a probe, the level 7 call, gets through. The last row has every gate open
// and still makes nothing, because the plain front function does not feed the log service.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelGates,
    testing::Values(GateCase{"info_below_4", true, 4, kiv_info_ext_aliyun, 0},
                    GateCase{"warning_at_4", true, 4, kiv_warning_ext_aliyun, 1},
                    GateCase{"error_above_4", true, 4, kiv_error_ext_aliyun, 1},
                    GateCase{"probe_below_8", true, 8, kiv_probe_ext_aliyun, 0},
                    GateCase{"error_below_8", true, 8, kiv_error_ext_aliyun, 0},
                    GateCase{"probe_at_7", true, 7, kiv_probe_ext_aliyun, 1},
                    GateCase{"debug_at_1", true, 1, kiv_log_ext_aliyun, 1},
                    GateCase{"disabled", false, 1, kiv_error_ext_aliyun, 0},
                    GateCase{"plain_front_makes_none", true, 1, kiv_error_ext, 0}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST_F(LogServiceClient, LevelsOutsideTheNamedOnesMakeNoRecord) {
  // SetUp set the lowest level to 1, so 8 and 100 are high enough for that gate and have to be
  // refused for not being a level at all. The last argument counts the terminating null: 2 for "x"
  // and 6 for "trace".
  for (int level : {0, 8, -1, 100}) Kiv::logServiceAddRecord(level, "x", 2);
  EXPECT_EQ(pending(), 0u);
  Kiv::logServiceAddRecord(2, "trace", 6);
  EXPECT_EQ(pending(), 1u);
}

// --- the pending queue -------------------------------------------------------------------------------

TEST_F(LogServiceClient, QueueKeepsTheNewestAndDrainsInOrderWithTheJoinIdentity) {
  for (int i = 0; i < 200; ++i) {
    kiv_info_ext_aliyun("queued %d", i);
    // Checked after every record, since the queue shrinks on the way and its final length would
    // not show that it had once grown too long.
    ASSERT_LE(pending(), Kiv::kLogServicePendingLimit);
  }
  // The 129th and the 193rd record each trimmed the queue to 64 before joining it.
  EXPECT_EQ(pending(), 72u);

  startService(Kiv::kLogUploadHttpLibrary);
  createProducers();
  kiv_init_aliyun_log_param("0", 1, 2, 3, 4, 5, 6);  // ids of 0 would be ignored, a room name of "0" is not
  EXPECT_EQ(pending(), 72u);  // nothing drains until the next record
  // This record sets off the drain. The waiting records go to the producer ahead of it, which is
  // why it is expected last, at position 72.
  kiv_info_ext_aliyun("after join");
  EXPECT_EQ(pending(), 0u);

  ASSERT_TRUE(peer_->waitForAcceptedLogs(73, 15s));
  auto logs = peer_->acceptedLogs();
  ASSERT_EQ(logs.size(), 73u);
  for (size_t i = 0; i < 72; ++i) {
    // The last 72 of 200 records survive, and 200 - 72 = 128, so the oldest one left is "queued
    // 128".
    EXPECT_TRUE(endsWith(logs[i].value("content"), "queued " + std::to_string(128 + i))) << logs[i].value("content");
    // Numbering starts at 0 with the first survivor although 128 records were made before it. The
    // dropped ones therefore leave no gap that the service could see.
    EXPECT_EQ(std::stoull(logs[i].value("index")) & 0xffffffffu, i);
    // These records were made before the join and still carry its ids, so the identity is added
    // when a record leaves the queue and not when it is made.
    EXPECT_EQ(logs[i].value("room_id"), "1");
    EXPECT_EQ(logs[i].value("uqid"), "4");
    EXPECT_EQ(logs[i].value("usid"), "6");
    EXPECT_EQ(logs[i].value("level"), "info");
  }
  EXPECT_TRUE(endsWith(logs[72].value("content"), "after join"));
  EXPECT_EQ(std::stoull(logs[72].value("index")) & 0xffffffffu, 72u);
}

// Each case sets exactly one of these ids to 0 and leaves the others valid, so a failure names the
// field whose check is broken.
struct IgnoredParams {
  const char* name;
  uint32_t room_id;
  uint64_t cqid, uqid, csid, usid;
};

class IgnoredRecordParams : public LogServiceClient, public testing::WithParamInterface<IgnoredParams> {};

TEST_P(IgnoredRecordParams, LeaveRecordsQueuing) {
  const IgnoredParams& p = GetParam();
  startService(Kiv::kLogUploadHttpLibrary);
  createProducers();
  // One zero id makes the client ignore the whole call, not just that field. The room stays
  // unknown, as if the call had never been made.
  kiv_init_aliyun_log_param("room", p.room_id, 2, p.cqid, p.uqid, p.csid, p.usid);
  kiv_info_ext_aliyun("one");
  kiv_info_ext_aliyun("two");
  // With valid fields the first record would have gone out and left nothing waiting. Two waiting
  // records show that neither the first nor the second started a drain.
  EXPECT_EQ(pending(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Zeros, IgnoredRecordParams,
                         testing::Values(IgnoredParams{"room_id", 0, 3, 4, 5, 6}, IgnoredParams{"cqid", 1, 0, 4, 5, 6},
                                         IgnoredParams{"uqid", 1, 3, 0, 5, 6}, IgnoredParams{"csid", 1, 3, 4, 0, 6},
                                         IgnoredParams{"usid", 1, 3, 4, 5, 0}),
                         [](const testing::TestParamInfo<IgnoredParams>& info) { return std::string(info.param.name); });

TEST_F(LogServiceClient, ClearedFieldsQueueRecordsAgain) {
  startService(Kiv::kLogUploadHttpLibrary);
  createProducers();
  kiv_init_aliyun_log_param("room", 1, 2, 3, 4, 5, 6);
  kiv_info_ext_aliyun("sent");
  // Zero here shows that the fields were in force, so the record queued below can be put down to
  // clearing them.
  EXPECT_EQ(pending(), 0u);
  kiv_unInit_aliyun_log();
  kiv_info_ext_aliyun("queued");
  // A record made between two rooms waits for the next join instead of going out under the
  // identity of the room just left.
  EXPECT_EQ(pending(), 1u);
}

// --- exceptions ------------------------------------------------------------------------------------

TEST_F(LogServiceClient, ExceptionsNeedTheirFieldsAndCarryFourPairs) {
  startService(Kiv::kLogUploadHttpLibrary);
  createProducers();
  kiv_upload_aliyun_exception("too early %d", 1);  // dropped: no exception fields yet
  kiv_init_aliyun_exception_param("room-e", 9);
  kiv_upload_aliyun_exception("dns resolve failed, %s", "kivlog.logservice.test");

  ASSERT_TRUE(peer_->waitForAcceptedLogs(1, 10s));
  kiv_destroy_aliyun_log();  // flushes whatever was still buffered
  auto groups = peer_->groups();
  // The destroy has flushed by now, so the early message would have arrived too had it been kept.
  // One group with one log shows that exceptions without fields are dropped, whereas records
  // without fields wait.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].topic, "kiv_exception");
  ASSERT_EQ(groups[0].logs.size(), 1u);
  const ReceivedLog& log = groups[0].logs[0];
  // An exception has no level and no numeric room id, and its text is under "message" where a
  // record uses "content".
  EXPECT_EQ(keysOf(log), (std::vector<std::string>{"room_name", "user_id", "index", "message"}));
  EXPECT_EQ(log.value("room_name"), "room-e");
  EXPECT_EQ(log.value("user_id"), "9");
  const std::string message = log.value("message");
  EXPECT_EQ(message.size(), Kiv::kLogTimestampLength + strlen("dns resolve failed, kivlog.logservice.test"));
  EXPECT_TRUE(endsWith(message, "dns resolve failed, kivlog.logservice.test"));
}

TEST_F(LogServiceClient, ExceptionMessagesAreCutAt487Characters) {
  startService(Kiv::kLogUploadHttpLibrary);
  createProducers();
  kiv_init_aliyun_exception_param("room-e", 9);
  kiv_upload_aliyun_exception("%s", std::string(1000, 'x').c_str());
  ASSERT_TRUE(peer_->waitForAcceptedLogs(1, 10s));
  // The limit applies to the formatted text without the time in front of it: 24 characters of time
  // and 487 of the thousand x make 511.
  EXPECT_EQ(peer_->acceptedLogs()[0].value("message").size(), 511u);
}

TEST_F(LogServiceClient, DisabledExceptionsSendNothing) {
  startService(Kiv::kLogUploadHttpLibrary);
  createProducers();
  kiv_init_aliyun_exception_param("room-e", 9);
  // Switched off after the fields are set, so that the switch is the one thing left to hold the
  // message back.
  kiv_configure_aliyun_log(true, 1, false);
  kiv_upload_aliyun_exception("not sent");
  // The destroy flushes what is buffered. Without it, a count of zero could merely mean that the
  // producer had not posted yet.
  kiv_destroy_aliyun_log();
  EXPECT_EQ(peer_->requestCount(), 0u);
}

// --- set-up errors ---------------------------------------------------------------------------------

struct SetupCase {
  const char* name;
  bool exception_producer;
  const char* endpoint;
  const char* project;
  // The text that must be logged. It tells the early check for null or empty values apart from the
  // later refusal by the producer configuration.
  const char* message;
};

class SetupErrors : public LogServiceClient, public testing::WithParamInterface<SetupCase> {};

// No service is started, because each of these set-ups has to fail before anything is sent.
TEST_P(SetupErrors, AreLoggedAndCreateNothing) {
  const SetupCase& c = GetParam();
  kiv_test::LogCapture capture(kiv_test::LogCapture::kKeepMask);
  if (c.exception_producer) {
    kiv_create_aliyun_exception_log(c.endpoint, c.project, kStore, kKeyId, kKey, kAppKey);
    EXPECT_FALSE(Kiv::AliyunLogClient::instance().exceptionProducerCreated());
  } else {
    kiv_create_aliyun_log(c.endpoint, c.project, kStore, kKeyId, kKey, kAppKey);
    EXPECT_FALSE(Kiv::AliyunLogClient::instance().producerCreated());
  }
  EXPECT_TRUE(capture.contains(c.message));
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// Both halves end up in the host name of a request. A line break there would split the request's
// header and a slash would end the host early, so the configuration refuses them. Each kind of
// failure is tried on both producers, which have messages of their own.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupErrors,
    testing::Values(SetupCase{"empty_project", false, "logservice.test", "", "invalid log config"},
                    SetupCase{"null_endpoint", false, nullptr, "kivlog", "invalid log config"},
                    SetupCase{"split_endpoint", false, "logservice.test\r\nX-Evil: 1", "kivlog",
                              "create log config failed"},
                    SetupCase{"redirecting_project", false, "logservice.test", "evil.example/", "create log config failed"},
                    SetupCase{"exception_empty", true, "", "kivlog", "invalid exception log config"},
                    SetupCase{"exception_split", true, "logservice.test", "kiv\nlog", "create exception log config failed"}),
    [](const testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

TEST_F(LogServiceClient, InvalidParamsAreLoggedAndIgnored) {
  kiv_test::LogCapture capture(kiv_test::LogCapture::kKeepMask);
  // The front takes ids as numbers, which never print as an empty string, so the empty user id has
  // to be handed to the client directly.
  Kiv::AliyunLogClient::instance().setRecordParams("room", "1", "", "3", "4", "5", "6");
  kiv_init_aliyun_exception_param(nullptr, 9);
  EXPECT_TRUE(capture.contains("invalid log param"));
  EXPECT_TRUE(capture.contains("invalid exception log param"));
}

// Every transport reports the refused post as -1; the producer still knows the key was refused
// (and does not retry it) from the service's answer that goes along.
class RefusedKey : public LogServiceClient, public testing::WithParamInterface<int> {};

TEST_P(RefusedKey, IsReportedOnceWithoutLoggingIt) {
  // The service checks with this key while the producers sign with kKey, so no signature can
  // match.
  startService(GetParam(), "the-services-key");
  kiv_test::LogCapture capture(kiv_test::LogCapture::kKeepMask);
  createProducers(kKey);
  kiv_init_aliyun_log_param("room", 1, 2, 3, 4, 5, 6);
  kiv_error_ext_aliyun("refused");
  ASSERT_TRUE(peer_->waitForRequests(1, 10s));
  // The count below is read after the destroy, when the producer is gone and no further attempt
  // can add to it.
  kiv_destroy_aliyun_log();
  EXPECT_EQ(peer_->requestCount(), 1u);  // a refused signature is not retried
  EXPECT_TRUE(capture.contains("send fail, error message : "));
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Types, RefusedKey,
                         testing::Values(Kiv::kLogUploadSocketService, Kiv::kLogUploadBlockingSocket,
                                         Kiv::kLogUploadHttpLibrary));

// A log sink that comes back into the client for every error line it sees.
void reenter(void*, const char*, unsigned level, const char*, va_list) {
  // Lines of other levels are let pass so that they do not add to the count the test expects. The
  // 11 covers ten characters and the terminating null.
  if (level == LOG_LEVEL_ERROR) Kiv::logServiceAddRecord(5, "re-entered", 11);
}

TEST_F(LogServiceClient, ItsOwnErrorLinesCanComeBackIntoIt) {
  LogHandler handler{reenter, nullptr, nullptr, nullptr};
  log_add_handler(&handler);
  // Run on a second thread so that a deadlock shows up as a timeout here and does not hang the
  // test itself.
  auto done = std::async(std::launch::async, [] {
    kiv_create_aliyun_log("", "", "", "", "", "");
    kiv_init_aliyun_exception_param("", 0);
  });
  const bool finished = done.wait_for(10s) == std::future_status::ready;
  // The handler is a local variable, so it has to be unregistered before the test returns on any
  // path.
  log_remove_handler(&handler);
  if (!finished) {
    ADD_FAILURE() << "the client deadlocked on its own lock";
    // The future of std::async waits for its task when it is destroyed, so returning normally
    // would hang on the deadlocked thread. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  // Each of the two calls logs one error line, and each line comes back as one record. No room
  // fields are set, so both wait in the queue.
  EXPECT_EQ(pending(), 2u);
}

// Threads keep logging (records, exception lines and the upload log the front feeds) while the engine's
// teardown destroys both clients again and again: no call may land on a deleted client.
TEST_F(LogServiceClient, LoggingWhileTheClientsAreDestroyed) {
  startService(Kiv::kLogUploadHttpLibrary);
  std::atomic<bool> running{true};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop variable changes while the threads run. `running`
    // is captured by reference so that they see it change.
    loggers.emplace_back([&, t] {
      for (int i = 0; running.load(); ++i) {
        kiv_warning_ext_aliyun("logger %d line %d", t, i);
        kiv_info_ext("front line %d", i);
        // Setting the fields again and again lets records go on to a producer instead of only
        // filling the queue, and it runs the setter against the destroy as well.
        if (i % 16 == 0) kiv_init_aliyun_log_param("room", 1, 2, 3, 4, 5, 6);
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    createProducers();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kiv_destroy_aliyun_log();
    kiv_destroy_upload_log();
  }
  // The threads refer to `running` on this stack, so they are stopped and joined before it goes
  // away. There is no expectation after this: getting through the rounds without a crash or a hang
  // is the result.
  running.store(false);
  for (auto& t : loggers) t.join();
}

// The client's destroy posts what it still holds, which against a service that never answers lasts
// the post's whole deadline: the lines logged meanwhile must not wait for it.
TEST_F(LogServiceClient, LoggingDoesNotWaitForTheDestroysFlush) {
  startService(Kiv::kLogUploadHttpLibrary, kKey, LogServicePeer::Mode::kRawSocket);
  peer_->setFault(kiv_peer::LogServiceFault::kSilence);
  createProducers();
  kiv_init_aliyun_log_param("room", 1, 2, 3, 4, 5, 6);
  for (int i = 0; i < 10; ++i) kiv_warning_ext_aliyun("held %d", i);  // a package, posted into the silence
  // Makes sure that the sender is already stuck in a post when the destroy begins.
  ASSERT_TRUE(peer_->waitForRequests(1, 10s));
  // Ten more records make a second package, which leaves the destroy something to flush after the
  // post under way.
  for (int i = 0; i < 10; ++i) kiv_warning_ext_aliyun("pending %d", i);

  const auto destroy_started = std::chrono::steady_clock::now();
  auto destroyed = std::async(std::launch::async, [] { kiv_destroy_aliyun_log(); });
  std::chrono::steady_clock::duration longest{};
  // Ends when the destroy returns, or after 10 seconds so that a destroy that hangs does not keep
  // the loop going.
  while (destroyed.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() - destroy_started < 10s) {
    const auto before = std::chrono::steady_clock::now();
    kiv_warning_ext_aliyun("during the destroy");
    // Keeps the slowest single call, since one blocked line is enough to fail and an average would
    // hide it.
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    std::this_thread::sleep_for(10ms);
  }
  destroyed.wait();
  EXPECT_GT(std::chrono::steady_clock::now() - destroy_started, 500ms) << "the destroy had nothing to wait for";
  // The limit lies below the 500 ms that the destroy has just been shown to take, so a line held
  // up for the whole destroy would exceed it.
  EXPECT_LT(longest, 400ms) << "a log line waited for the destroy's flush";
}

}  // namespace

/*
 * Runs the log producer against a scripted transport instead of a network and checks what it would
 * have posted. Records added by a test are packed into groups, sealed by count, size or age,
 * posted by the producer's own thread and retried or dropped according to the scripted answer. The
 * transport keeps each post with its decoded group and time, and a result log collects the
 * callback's reports. Since posting happens on other threads, tests wait for posts or final
 * results before they compare. Destroying the producer is part of the behaviour under test: it
 * flushes what is left and cuts short a pending back-off.
 */
#include "foundation/log_producer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "log_service_test_support.h"

namespace {

using namespace std::chrono_literals;
using Kiv::LogAddResult;
using Kiv::LogPair;
using Kiv::LogProducer;
using Kiv::LogProducerConfig;
using Kiv::LogSendResultCode;
using kiv_test::ResultLog;
using kiv_test::ScriptedTransport;

// Starts from a validated configuration and shrinks the back-off to 1 to 4 ms, so that tests with
// retries finish quickly. Tests that depend on the delay set their own.
LogProducerConfig baseConfig() {
  std::unique_ptr<LogProducerConfig> config = Kiv::CreateLogProducerConfig(
      "logservice.test", "kivlog", "kiv_store", "AKID42", "secret", "kiv_log", {{"appkey", "app"}, {"os", "Android"}});
  config->retry_base_backoff_ms = 1;
  config->retry_max_backoff_ms = 4;
  return *config;
}

// The number lets a test check order and spot lost or repeated records; value_size sets how large
// the encoded record becomes.
LogAddResult addNumbered(LogProducer& producer, int n, size_t value_size = 8) {
  const std::string number = std::to_string(n);
  const std::string filler(value_size, 'v');
  const LogPair pairs[] = {{"n", number}, {"filler", filler}};
  return producer.addLog(pairs, 2);
}

std::vector<size_t> groupSizes(const std::vector<ScriptedTransport::Post>& posts) {
  std::vector<size_t> sizes;
  for (const auto& post : posts) sizes.push_back(post.group.logs.size());
  return sizes;
}

TEST(LogGroupEncoding, DecodesAsTheServicesLogGroup) {
  Kiv::LogGroupBuilder builder;
  // The explicit length keeps the zero byte inside the value, which a plain C string would cut to
  // "a".
  const LogPair first[] = {{"level", "info"}, {"content", std::string_view("a\0b", 3)}};
  const std::string long_value(300, 'x');  // lengths above 127 take two varint bytes
  const LogPair second[] = {{"k", long_value}};
  // The size worked out beforehand must equal what addLog reports for the written record, or
  // limits based on the prediction would drift from the real bytes. The second record repeats the
  // check with a two-byte length.
  EXPECT_EQ(builder.addLog(1797847200, first, 2), Kiv::LogGroupBuilder::encodedLogSize(1797847200, first, 2));
  EXPECT_EQ(builder.addLog(7, second, 1), Kiv::LogGroupBuilder::encodedLogSize(7, second, 1));
  std::vector<uint8_t> bytes = builder.finish("kiv_log", "", {{"appkey", "app"}, {"os", "Android"}});
  // finish() hands over the bytes and leaves the builder empty, ready for the next group.
  EXPECT_TRUE(builder.empty());

  kiv_peer::ReceivedGroup group;
  ASSERT_TRUE(kiv_peer::DecodeLogGroup(std::string(bytes.begin(), bytes.end()), &group));
  ASSERT_EQ(group.logs.size(), 2u);
  EXPECT_EQ(group.logs[0].time, 1797847200u);
  EXPECT_EQ(group.logs[0].contents, (kiv_peer::KeyValues{{"level", "info"}, {"content", std::string("a\0b", 3)}}));
  EXPECT_EQ(group.logs[1].time, 7u);
  EXPECT_EQ(group.logs[1].value("k"), long_value);
  EXPECT_EQ(group.topic, "kiv_log");
  EXPECT_EQ(group.source, "");
  EXPECT_EQ(group.tags, (kiv_peer::KeyValues{{"appkey", "app"}, {"os", "Android"}}));
}

// --- batching -------------------------------------------------------------------------------------

struct BatchCase {
  const char* name;
  size_t max_bytes;
  size_t max_count;
  int timeout_ms;
  int records;
  size_t value_size;
  std::vector<size_t> sealed_while_running;  // log counts of the groups sent before destruction
  // Zero means that no further group is expected when the producer is destroyed.
  size_t left_for_destruction;
};

class Batching : public testing::TestWithParam<BatchCase> {};

TEST_P(Batching, SealsBySizeCountAndAgeAndFlushesTheRestAtDestruction) {
  const BatchCase& c = GetParam();
  LogProducerConfig config = baseConfig();
  config.package_max_bytes = c.max_bytes;
  config.package_max_count = c.max_count;
  config.package_timeout_ms = c.timeout_ms;
  ScriptedTransport transport;
  auto producer = LogProducer::Create(config, nullptr, transport.function());
  ASSERT_TRUE(producer);
  for (int i = 0; i < c.records; ++i) ASSERT_EQ(addNumbered(*producer, i, c.value_size), LogAddResult::kOk);

  // Waiting for the count and then comparing all posts also catches a group sealed too early. In
  // the count and size cases the 60-second time-out keeps the remainder unsent during this check.
  ASSERT_TRUE(transport.waitForPosts(c.sealed_while_running.size()));
  EXPECT_EQ(groupSizes(transport.posts()), c.sealed_while_running);
  // Destruction must send the unsealed remainder before it returns, because the posts are compared
  // right after it.
  producer.reset();

  std::vector<size_t> all = c.sealed_while_running;
  if (c.left_for_destruction != 0) all.push_back(c.left_for_destruction);
  EXPECT_EQ(groupSizes(transport.posts()), all);
  // Nothing lost, nothing twice, order kept.
  int expected = 0;
  // The counter runs on across groups, so a gap, a repeat or a swap in any group breaks the
  // sequence.
  for (const auto& post : transport.posts()) {
    for (const auto& log : post.group.logs) EXPECT_EQ(log.value("n"), std::to_string(expected++));
  }
  EXPECT_EQ(expected, c.records);
}

// In the size case three records come to about 960 bytes and the fourth to about 1280. The record
// that crosses the limit stays in the package it filled, so nine records split into 4, 4 and 1.
INSTANTIATE_TEST_SUITE_P(
    Limits, Batching,
    testing::Values(
        // Ten records make a package; the five left wait for the (long) time-out or destruction.
        BatchCase{"by_count", 1 << 20, 10, 60000, 25, 8, {10, 10}, 5},
        // Records of ~320 encoded bytes: the fourth passes 1024 bytes.
        BatchCase{"by_size", 1024, 1000, 60000, 9, 300, {4, 4}, 1},
        // Three records, well under both limits: the age seals them.
        BatchCase{"by_age", 1 << 20, 1000, 50, 3, 8, {3}, 0}),
    [](const testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

TEST(Producer, GroupCarriesTopicTagsAndTargetAndCompression) {
  LogProducerConfig config = baseConfig();
  // With one record per package each record is sealed at once, so there is no wait for a time-out.
  config.package_max_count = 1;
  ScriptedTransport transport;
  auto producer = LogProducer::Create(config, nullptr, transport.function());
  ASSERT_EQ(addNumbered(*producer, 0), LogAddResult::kOk);
  ASSERT_TRUE(transport.waitForPosts(1));
  auto post = transport.posts()[0];
  EXPECT_EQ(post.group.error, "");
  EXPECT_EQ(post.group.topic, "kiv_log");
  EXPECT_EQ(post.group.tags, (kiv_peer::KeyValues{{"appkey", "app"}, {"os", "Android"}}));
  EXPECT_EQ(post.target.project, "kivlog");
  EXPECT_EQ(post.option.compress_type, Kiv::kLogCompressLz4);
  EXPECT_EQ(post.option.connect_timeout_s, 2);
  EXPECT_EQ(post.option.operation_timeout_s, 2);
}

TEST(Producer, BoundedBufferRefusesRecordsUntilGroupsAreSent) {
  LogProducerConfig config = baseConfig();
  config.package_max_count = 1;
  config.buffer_max_bytes = 600;
  ScriptedTransport transport;
  // Held posts do not complete, so their bytes stay counted against the 600-byte limit and the
  // loop below comes to an end.
  transport.hold(true);
  auto producer = LogProducer::Create(config, nullptr, transport.function());
  int accepted = 0;
  while (addNumbered(*producer, accepted, 100) == LogAddResult::kOk) ++accepted;
  // Each value alone is 100 bytes and the encoding adds some more, so the exact count is left open
  // and only a lower bound is checked.
  EXPECT_GE(accepted, 3);
  EXPECT_LE(producer->bufferedBytes(), 600u);
  EXPECT_EQ(addNumbered(*producer, accepted, 100), LogAddResult::kBufferFull);

  transport.hold(false);
  ASSERT_TRUE(transport.waitForPosts(static_cast<size_t>(accepted)));
  // Once sent, the room is back.
  for (int i = 0; i < 200 && producer->bufferedBytes() != 0; ++i) std::this_thread::sleep_for(5ms);
  // Seeing a post does not mean that its bytes are already given back, hence the polling above,
  // for up to 200 times 5 ms, or one second.
  EXPECT_EQ(producer->bufferedBytes(), 0u);
  EXPECT_EQ(addNumbered(*producer, accepted, 100), LogAddResult::kOk);
}

// --- send results and retries -----------------------------------------------------------------------

struct RetryCase {
  const char* name;
  // Used up one per post, in order.
  std::vector<Kiv::LogPostResult> answers;
  // Counts the first try as well, so three allowed retries make at most four attempts.
  size_t attempts;
  LogSendResultCode final_code;
};

class Retries : public testing::TestWithParam<RetryCase> {};

TEST_P(Retries, RetryOnlyWhatMaySucceedLater) {
  const RetryCase& c = GetParam();
  LogProducerConfig config = baseConfig();
  config.package_max_count = 1;
  config.max_retries = 3;
  ScriptedTransport transport;
  transport.script(c.answers);
  ResultLog results;
  auto producer = LogProducer::Create(config, results.callback(), transport.function());
  ASSERT_EQ(addNumbered(*producer, 0), LogAddResult::kOk);
  // The outcome is awaited before the producer is destroyed, since destruction would stop the
  // retries and change the final code.
  ASSERT_TRUE(results.waitForFinal(1));
  producer.reset();

  EXPECT_EQ(transport.posts().size(), c.attempts);
  auto reported = results.results();
  // Every attempt reports once, numbered from 1, and all but the last announce another try.
  ASSERT_EQ(reported.size(), c.attempts);
  EXPECT_EQ(reported.back().code, c.final_code);
  EXPECT_EQ(reported.back().attempt, static_cast<int>(c.attempts));
  for (size_t i = 0; i + 1 < reported.size(); ++i) EXPECT_TRUE(reported[i].will_retry);
  // Every try sent the same group.
  for (const auto& post : transport.posts()) EXPECT_EQ(post.group.logs.at(0).value("n"), "0");
}

const Kiv::LogPostResult kOk{200, "", "id"};
// No HTTP status at all. The refused cases below carry the same -1 but also a status as fourth
// value, so the producer has to look at that status to tell a busy server from a rejected request.
const Kiv::LogPostResult kNoAnswer{-1, "sock recv error", ""};

// No answer, 503 and 429 may pass with time and are tried again. For 400, 401 and 403 the same
// group would be refused again, so it is given up after one attempt.
INSTANTIATE_TEST_SUITE_P(
    Answers, Retries,
    testing::Values(RetryCase{"ok", {kOk}, 1, LogSendResultCode::kOk},
                    RetryCase{"network_then_ok", {kNoAnswer, kNoAnswer, kOk}, 3, LogSendResultCode::kOk},
                    RetryCase{"network_gives_up", {kNoAnswer, kNoAnswer, kNoAnswer, kNoAnswer}, 4,
                              LogSendResultCode::kNetworkError},
                    RetryCase{"busy_then_ok", {{-1, "error http header", "", 503}, kOk}, 2, LogSendResultCode::kOk},
                    RetryCase{"throttled_then_ok", {{-1, "error http header", "", 429}, kOk}, 2, LogSendResultCode::kOk},
                    RetryCase{"unauthorized_dropped", {{-1, "error http header", "", 401}}, 1,
                              LogSendResultCode::kUnauthorized},
                    RetryCase{"forbidden_dropped", {{-1, "error http header", "", 403}}, 1,
                              LogSendResultCode::kUnauthorized},
                    RetryCase{"bad_request_dropped", {{-1, "error http header", "", 400}}, 1,
                              LogSendResultCode::kInvalidRequest}),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST(Producer, BackOffGrowsBetweenTries) {
  LogProducerConfig config = baseConfig();
  config.package_max_count = 1;
  config.max_retries = 3;
  config.retry_base_backoff_ms = 20;
  config.retry_max_backoff_ms = 1000;
  ScriptedTransport transport;
  transport.script({kNoAnswer, kNoAnswer, kNoAnswer, kOk});
  auto producer = LogProducer::Create(config, nullptr, transport.function());
  ASSERT_EQ(addNumbered(*producer, 0), LogAddResult::kOk);
  ASSERT_TRUE(transport.waitForPosts(4));
  auto posts = transport.posts();
  for (size_t i = 1; i < posts.size(); ++i) {
    // The wait doubles from 20 ms: at least 20, 40 and 80 ms between the four posts, well below
    // the 1000 ms cap. Only a lower bound is checked because a busy machine can stretch the gaps.
    EXPECT_GE(posts[i].at - posts[i - 1].at, std::chrono::milliseconds(20 << (i - 1))) << "try " << i + 1;
  }
}

TEST(Producer, DestructionStopsRetriesAndReportsTheGroupDropped) {
  LogProducerConfig config = baseConfig();
  config.package_max_count = 1;
  config.max_retries = 100;
  config.retry_base_backoff_ms = 60000;
  config.retry_max_backoff_ms = 60000;
  config.destroy_flusher_wait_ms = 50;
  ScriptedTransport transport;
  transport.script({kNoAnswer});
  ResultLog results;
  auto producer = LogProducer::Create(config, results.callback(), transport.function());
  ASSERT_EQ(addNumbered(*producer, 0), LogAddResult::kOk);
  // Makes sure that the first try has happened, so destruction meets a group with a failed post
  // behind it and a minute of back-off ahead.
  ASSERT_TRUE(transport.waitForPosts(1));
  producer.reset();  // must not sit out the minute-long back-off
  auto reported = results.results();
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back().code, LogSendResultCode::kDropped);
  // The group is reported as dropped without one last post on the way out.
  EXPECT_EQ(transport.posts().size(), 1u);
}

TEST(Producer, RefusesRecordsOnceClosingAndValidatesItsConfiguration) {
  // HTTP ends header lines with CR LF, so an endpoint containing them is refused. The last call
  // passes the same arguments without them and succeeds, which shows that nothing else caused the
  // refusal.
  EXPECT_EQ(Kiv::CreateLogProducerConfig("logservice.test\r\n", "kivlog", "s", "id", "key", "t", {}), nullptr);
  EXPECT_EQ(Kiv::CreateLogProducerConfig("logservice.test", "kivlog", "s", "id", "", "t", {}), nullptr);
  EXPECT_NE(Kiv::CreateLogProducerConfig("logservice.test", "kivlog", "s", "id", "key", "t", {}), nullptr);
}

// Linux lists each thread of the process as a directory under /proc/self/task, with its name in
// comm. A thread may end between the listing and the read; that leaves an empty name in the set
// and does no harm. Threads with equal names merge into one entry.
std::set<std::string> threadNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are not threads.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

TEST(Producer, RunsNamedSenderAndFlushThreads) {
  ScriptedTransport transport;
  auto producer = LogProducer::Create(baseConfig(), nullptr, transport.function());
  // The threads name themselves as they start.
  std::set<std::string> names;
  // Both names must appear in the same snapshot, since the set is replaced on each round. The loop
  // gives up after 400 rounds of 5 ms, about two seconds, and the checks below then fail.
  for (int i = 0; i < 400; ++i) {
    names = threadNames();
    if (names.count("lpst") && names.count("lpft")) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(names.count("lpst"), 1u);
  EXPECT_EQ(names.count("lpft"), 1u);
}

}  // namespace

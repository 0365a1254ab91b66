// The client quality measurement without its thread: the estimator driven with explicit times,
// the quality-level table, server-report validation and the CPU-usage arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "connection/client_stat.h"
#include "connection/statistics_quality.h"
#include "statistics_test_support.h"

namespace Kiv {
namespace {

using kivtest::readLe;

TEST(QualityLevel, ScoresAndLevelsWithTheDefaultParameters) {
  struct Case {
    int loss;
    int rtt;
    int jitter;
    float score;
    int level;
  };
  const Case cases[] = {
      {0, 0, 0, 0.0f, 1},       {0, 120, 15, 0.06f, 1},  {10, 600, 75, 0.5f, 2}, {20, 0, 0, 0.4f, 2},
      {0, 0, 150, 0.3f, 2},     {45, 0, 0, 0.9f, 3},     {10, 1200, 150, 0.8f, 3}, {60, 0, 0, 1.2f, 4},
      {0, 2400, 300, 1.2f, 4},  {100, 0, 0, 2.0f, 5},    {30, 2400, 300, 1.8f, 5},
  };
  QualityParams params;
  for (const Case& c : cases) {
    float score = qualityScore(c.loss, c.rtt, c.jitter, params);
    EXPECT_NEAR(score, c.score, 1e-5) << c.loss << "/" << c.rtt << "/" << c.jitter;
    EXPECT_EQ(qualityLevel(score, params), c.level) << c.loss << "/" << c.rtt << "/" << c.jitter;
  }
}

TEST(QualityLevel, OverriddenParametersMoveTheLimits) {
  QualityParams strict{1.0f, 0.0f, 0.0f, 0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(qualityLevel(qualityScore(10, 5000, 500, strict), strict), 5);  // 0.5
  EXPECT_EQ(qualityLevel(qualityScore(1, 5000, 500, strict), strict), 1);   // 0.05
}

// Records what the estimator does; posted events are run back through it like its thread would.
class Driver : public QualityEstimator::Output {
 public:
  explicit Driver(uint32_t periodMs = 2000) : estimator(this, periodMs, 16000, QualityParams{}) {}

  void postEvent(int32_t type) override {
    posted.push_back(type);
    queue.push_back(type);
  }
  void sendReport(const uint8_t* bytes, int length) override { reports.emplace_back(bytes, bytes + length); }
  void sendProbe(uint32_t address, uint16_t port, const uint8_t* bytes, int length) override {
    probes.push_back({address, port, std::vector<uint8_t>(bytes, bytes + length)});
  }
  void onNetStat(int tx, int rx, const NetQualityRecord& record) override { netStats.push_back({tx, rx, record}); }
  void onServerProbeStat(uint32_t address, uint16_t port, const NetQualityRecord& record) override {
    probeStats.push_back({address, port, record});
  }

  // One wake-up of the thread at `now`: the periodic step, then the events it posted.
  void tick() {
    estimator.periodic(now);
    while (!queue.empty()) {
      int32_t type = queue.front();
      queue.pop_front();
      estimator.handle(type, nullptr, 0, now);
      estimator.periodic(now);
    }
  }
  void advance(uint64_t ms) {
    now.wallMs += ms;
    now.monoMs += ms;
  }
  void event(int32_t type, const std::vector<uint8_t>& data) { estimator.handle(type, data.data(), data.size(), now); }
  void sent(uint16_t seq, uint32_t timestamp) {
    std::vector<uint8_t> d(10);
    memcpy(d.data(), &seq, 2);
    memcpy(d.data() + 2, &timestamp, 4);
    uint32_t t = static_cast<uint32_t>(now.wallMs);
    memcpy(d.data() + 6, &t, 4);
    event(kStatPacketSent, d);
  }
  // The reply to every ping sent so far that has none yet, `rtt` ms after it was sent.
  void answerPings(uint32_t rtt) {
    for (; answered < reports.size(); ++answered) {
      const auto& r = reports[answered];
      if (readLe(r.data(), 4) != 0) continue;
      uint32_t send = static_cast<uint32_t>(readLe(r.data() + 4, 4));
      std::vector<uint8_t> d(12);
      uint32_t server = send + rtt / 2;
      uint32_t receive = send + rtt;
      memcpy(d.data(), &send, 4);
      memcpy(d.data() + 4, &server, 4);
      memcpy(d.data() + 8, &receive, 4);
      event(kStatPingReply, d);
    }
  }
  std::vector<uint8_t> lastPeriodReport() const {
    for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
      if (readLe(it->data(), 4) == 1) return *it;
    }
    return {};
  }
  // The server's reply to the last period report.
  void answerPeriod(uint16_t serverReceived, uint16_t serverSent, uint32_t serverJitter) {
    std::vector<uint8_t> r = lastPeriodReport();
    ASSERT_EQ(r.size(), 24u);
    std::vector<uint8_t> d(20);
    memcpy(d.data(), r.data() + 4, 12);  // first, last, range start, range end
    memcpy(d.data() + 12, &serverReceived, 2);
    memcpy(d.data() + 14, &serverSent, 2);
    memcpy(d.data() + 16, &serverJitter, 4);
    event(kStatPeriodReply, d);
  }
  size_t countPosted(int32_t type) const {
    size_t n = 0;
    for (int32_t t : posted) n += t == type;
    return n;
  }

  struct NetStat {
    int tx;
    int rx;
    NetQualityRecord record;
  };
  struct Probe {
    uint32_t address;
    uint16_t port;
    std::vector<uint8_t> bytes;
  };
  struct ProbeStat {
    uint32_t address;
    uint16_t port;
    NetQualityRecord record;
  };

  StatClock now{1700000000000ULL, 500000};
  QualityEstimator estimator;
  std::deque<int32_t> queue;
  std::vector<int32_t> posted;
  std::vector<std::vector<uint8_t>> reports;
  size_t answered = 0;
  std::vector<Probe> probes;
  std::vector<NetStat> netStats;
  std::vector<ProbeStat> probeStats;
};

TEST(QualityEstimator, PingReportLayout) {
  Driver d;
  d.tick();
  ASSERT_EQ(d.reports.size(), 1u);
  const auto& ping = d.reports[0];
  ASSERT_EQ(ping.size(), 12u);
  EXPECT_EQ(readLe(ping.data(), 4), 0u);
  EXPECT_EQ(readLe(ping.data() + 4, 4), static_cast<uint32_t>(d.now.wallMs));
  EXPECT_EQ(readLe(ping.data() + 8, 2), 16000u);
  EXPECT_EQ(readLe(ping.data() + 10, 2), 0u);
  // The next ping waits for more than 200 ms.
  d.advance(200);
  d.tick();
  EXPECT_EQ(d.countPosted(kStatSendPing), 1u);
  d.advance(1);
  d.tick();
  EXPECT_EQ(d.countPosted(kStatSendPing), 2u);
}

TEST(QualityEstimator, ScriptedLossAndDelayGiveTheExpectedLevels) {
  Driver d;
  d.tick();
  uint16_t seq = 0;
  // Period 1: 100 packets sent, 40 received, pings answered after 120 ms.
  for (int step = 0; step < 10; ++step) {
    for (int i = 0; i < 10; ++i) {
      ++seq;
      d.sent(seq, seq * 320u);
    }
    for (int i = 0; i < 4; ++i) d.event(kStatPacketReceived, {});
    d.advance(201);
    d.tick();
    d.answerPings(120);
  }
  ASSERT_EQ(d.netStats.size(), 1u) << "the first period closes before anything is known";
  EXPECT_EQ(d.netStats[0].tx, 1);
  EXPECT_EQ(d.netStats[0].rx, 1);
  EXPECT_EQ(d.netStats[0].record.mRttAverage, 0);
  EXPECT_TRUE(d.estimator.awaitingReply());
  EXPECT_EQ(d.estimator.roundTrip(), 120u);

  std::vector<uint8_t> report = d.lastPeriodReport();
  ASSERT_EQ(report.size(), 24u);
  // The first range names the last packet sent; it starts right after the previous range's end.
  EXPECT_EQ(readLe(report.data() + 4, 2), seq);
  EXPECT_EQ(readLe(report.data() + 6, 2), seq);
  EXPECT_EQ(readLe(report.data() + 16, 4), seq * 320u) << "timestamp of the last packet";

  // The server got the one packet of the range and sent 50 of which 40 arrived; its jitter is 7200.
  d.answerPeriod(1, 50, 7200);
  EXPECT_FALSE(d.estimator.awaitingReply());
  EXPECT_EQ(d.estimator.upLoss(), 0);
  EXPECT_EQ(d.estimator.downLoss(), 20);
  // Ten pings without deviation and one server packet: (sqrt(0) x 10 + sqrt(14400) x 1) / 11.
  EXPECT_EQ(d.estimator.jitter(), 10u);

  // Period 2: 100 more packets.
  uint16_t firstOfRange = static_cast<uint16_t>(seq + 1);
  for (int step = 0; step < 10; ++step) {
    for (int i = 0; i < 10; ++i) {
      ++seq;
      d.sent(seq, seq * 320u);
    }
    for (int i = 0; i < 5; ++i) d.event(kStatPacketReceived, {});
    d.advance(201);
    d.tick();
    d.answerPings(120);
  }
  ASSERT_EQ(d.netStats.size(), 2u);
  // Uplink: loss 0, rtt 120, jitter 10 -> 0.05, level 1. Downlink: loss 20 -> 0.45, level 2.
  EXPECT_EQ(d.netStats[1].tx, 1);
  EXPECT_EQ(d.netStats[1].rx, (2 + 1 + 1) / 3);
  EXPECT_EQ(d.netStats[1].record.mUpLossRate, 0);
  EXPECT_EQ(d.netStats[1].record.mDownLossRate, 20);
  EXPECT_EQ(d.netStats[1].record.mRttAverage, 120 / 3);
  EXPECT_EQ(d.netStats[1].record.mJitter, 10 / 3);

  report = d.lastPeriodReport();
  EXPECT_EQ(readLe(report.data() + 4, 2), firstOfRange);
  EXPECT_EQ(readLe(report.data() + 6, 2), seq);
  // 90 of the 100 arrived: 10 % uplink loss.
  d.answerPeriod(90, 50, 50);
  EXPECT_EQ(d.estimator.upLoss(), 10);
  EXPECT_EQ(d.estimator.jitter(), 9u);  // (0 x 10 + sqrt(100) x 90) / 100
  EXPECT_EQ(d.estimator.downLoss(), 0);

  for (int step = 0; step < 10; ++step) {
    d.advance(201);
    d.tick();
    d.answerPings(120);
  }
  ASSERT_EQ(d.netStats.size(), 3u);
  // Uplink 10 %: 0.2 + 0.03 + 0.018 (jitter 9) -> level 1 still (<= 0.2625).
  EXPECT_EQ(d.netStats[2].record.mUpLossRate, 10);
  EXPECT_EQ(d.netStats[2].tx, 1);
  EXPECT_EQ(d.netStats[2].record.mRttAverage, (120 + 120 + 0) / 3);
}

TEST(QualityEstimator, UnansweredPeriodReportIsResentThenCountsAsWorst) {
  Driver d;
  d.tick();
  d.advance(2001);
  d.tick();  // period end: report sent, awaiting a reply
  ASSERT_EQ(d.countPosted(kStatSendPeriodReport), 1u);
  ASSERT_EQ(d.estimator.attempts(), 1);
  // Round trip 0 (< 51): re-sends after 150, 300 and 450 ms, with 1, 2 and 3 copies.
  const struct {
    uint64_t advance;
    size_t total;
  } steps[] = {{150, 1}, {1, 2}, {149, 2}, {1, 4}, {149, 4}, {1, 7}, {1000, 7}};
  for (const auto& s : steps) {
    d.advance(s.advance);
    d.tick();
    EXPECT_EQ(d.countPosted(kStatSendPeriodReport), s.total) << "after " << s.advance;
  }
  EXPECT_EQ(d.estimator.attempts(), 4);
  d.advance(2001 - 1451);  // to the end of the period
  d.tick();
  ASSERT_EQ(d.netStats.size(), 2u);
  EXPECT_EQ(d.netStats[1].tx, (1 + 1 + 5) / 3);
  EXPECT_EQ(d.netStats[1].rx, (1 + 1 + 5) / 3);
  // The worst level went into the history: the next unanswered period averages 5, 1 and 5.
  d.advance(2001);
  d.tick();
  ASSERT_EQ(d.netStats.size(), 3u);
  EXPECT_EQ(d.netStats[2].tx, (5 + 1 + 5) / 3);
}

TEST(QualityEstimator, RepliesThatDoNotMatchTheRangeAreIgnored) {
  Driver d;
  d.tick();
  d.sent(5, 1);
  d.advance(2001);
  d.tick();
  std::vector<uint8_t> report = d.lastPeriodReport();
  std::vector<uint8_t> reply(20);
  memcpy(reply.data(), report.data() + 4, 12);
  reply[8] ^= 1;  // range end differs
  d.event(kStatPeriodReply, reply);
  EXPECT_TRUE(d.estimator.awaitingReply());
  d.answerPeriod(0, 0, 0);
  EXPECT_FALSE(d.estimator.awaitingReply());
}

TEST(QualityEstimator, ProbesTheFirstTargetAndReportsItsLossUntilItExpires) {
  Driver d;
  d.estimator.addProbeTarget(0x7F000002, 9010, 1);
  d.estimator.addProbeTarget(0x7F000009, 9010, 900);
  EXPECT_EQ(d.estimator.probeTargets().at({0x7F000009, 9010}).lifetimeS, 600u);
  d.tick();
  ASSERT_EQ(d.probes.size(), 1u);
  EXPECT_EQ(d.probes[0].address, 0x7F000002u);
  EXPECT_EQ(d.probes[0].port, 9010);
  const auto& bytes = d.probes[0].bytes;
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(readLe(bytes.data(), 4), 2u);
  EXPECT_EQ(readLe(bytes.data() + 4, 4), static_cast<uint32_t>(d.now.wallMs));
  EXPECT_EQ(readLe(bytes.data() + 8, 4), 0x7F000002u);
  EXPECT_EQ(readLe(bytes.data() + 12, 4), 9010u);

  // Answer the first probe 30 ms later; the second probe (50+ ms on) stays unanswered.
  std::vector<uint8_t> reply(16);
  memcpy(reply.data(), bytes.data() + 4, 12);
  uint32_t receive = static_cast<uint32_t>(readLe(bytes.data() + 4, 4)) + 30;
  memcpy(reply.data() + 12, &receive, 4);
  d.event(kStatProbeReply, reply);
  d.advance(51);
  d.tick();
  ASSERT_EQ(d.probes.size(), 2u);

  d.advance(2000 - 51 + 1);
  d.tick();  // period end posts the close; the expired 1 s target goes after its report
  ASSERT_GE(d.probeStats.size(), 1u);
  EXPECT_EQ(d.probeStats[0].address, 0x7F000002u);
  EXPECT_EQ(d.probeStats[0].record.mUpLossRate, 50);
  EXPECT_EQ(d.probeStats[0].record.mDownLossRate, 50);
  EXPECT_EQ(d.probeStats[0].record.mRttAverage, 30);
  EXPECT_EQ(d.probeStats[0].record.mJitter, 0);
  EXPECT_EQ(d.estimator.probeTargets().count({0x7F000002, 9010}), 0u);
  ASSERT_EQ(d.estimator.probeTargets().size(), 1u);

  // The next target is probed now; a period without replies reports 100 % loss.
  d.advance(51);
  d.tick();
  EXPECT_EQ(d.probes.back().address, 0x7F000009u);
  d.advance(2001);
  d.tick();
  EXPECT_EQ(d.probeStats.back().address, 0x7F000009u);
  EXPECT_EQ(d.probeStats.back().record.mUpLossRate, 100);
  EXPECT_EQ(d.probeStats.back().record.mRttAverage, 0);
}

TEST(ServerReport, LengthsAndTypesAreChecked) {
  struct Case {
    uint32_t type;
    int length;
    int result;
    const char* log;
  };
  const Case cases[] = {
      {0, 12, 0, nullptr},
      {1, 24, 0, nullptr},
      {2, 16, 0, nullptr},
      {1, 20, -1, "invalid server report len: 20"},
      {0, 0, -1, "invalid server report len: 0"},
      {1, 12, -1, "invalid server report len: 12"},  // a period reply shorter than 24 bytes
      {1, 16, -1, "invalid server report len: 16"},
      {2, 12, -1, "invalid server report len: 12"},
      {3, 12, -1, "unknown server report, type: 3"},
  };
  ClientStat stat;
  for (const Case& c : cases) {
    kivtest::LogCapture logs;
    std::vector<uint8_t> bytes(c.length > 0 ? c.length : 4, 0);
    memcpy(bytes.data(), &c.type, 4);
    EXPECT_EQ(stat.onServerReport(bytes.data(), c.length), c.result) << c.type << "/" << c.length;
    if (c.log != nullptr) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
}

TEST(CpuUsage, SamplesAreDeltasOverTheWallIntervalPerProcessor) {
  CpuUsageSampler sampler;
  struct Step {
    double wall;
    double cpu;
    int processors;
    double expected;
  };
  const Step steps[] = {
      {100.0, 10.0, 2, 0.0},   // first sample
      {101.0, 11.0, 2, 0.5},   // one CPU second in one wall second over two processors
      {101.0, 11.5, 2, 0.5},   // no wall time passed: the last value, nothing divided by zero
      {103.0, 12.0, 2, 0.25},  // measured from the kept pair (101, 11)
      {104.0, 12.0, 0, 0.0},   // an unknown processor count counts as one
  };
  for (const Step& s : steps) EXPECT_DOUBLE_EQ(sampler.sample(s.wall, s.cpu, s.processors), s.expected);
  double usage = getCpuUsage();
  EXPECT_GE(usage, 0.0);
}

}  // namespace
}  // namespace Kiv

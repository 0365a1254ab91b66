// Statistics end to end: a join against the loopback media service, and what the service reads
// back of the client's statistics records (payload type 125 over TCP), its quality reports over
// UDP and its network statistics messages (payload type 120), and what the application is told
// through onNetStat. Loss and round trip are scripted at the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connection/client_message.h"
#include "connection/statistics_net_stat.h"
#include "e2e_rig.h"
#include "foundation/clock.h"
#include "media_service/tests/test_client.h"

namespace {

using kive2e::NetStatCall;
using kive2e::Rig;
using kive2e::RigOptions;
using kivtest::waitFor;

// A payload type 120 message as the service received it.
struct NetStatMessage {
  // Stays all zero when the message can't be decoded. The cases look for levels from 1 to 5, so an
  // undecoded message can't pass for a measured one.
  int tx = 0, rx = 0, upLoss = 0, downLoss = 0, rtt = 0, jitter = 0;
};

// Reads little-endian fields at fixed offsets: the two levels in the first 8 bytes, then loss,
// round trip and jitter in the last 16 (60 to 75). The 52 bytes between them are skipped. The
// exact size check comes first, because the reads up to byte 75 rely on it; any other size yields
// the zeroed struct.
NetStatMessage decodeNetStat(const kivpeer::Bytes& b) {
  NetStatMessage m;
  if (b.size() != 76) return m;
  m.tx = static_cast<int>(kivpeer::ReadLe32(b.data()));
  m.rx = static_cast<int>(kivpeer::ReadLe32(b.data() + 4));
  m.upLoss = static_cast<int>(kivpeer::ReadLe32(b.data() + 60));
  m.downLoss = static_cast<int>(kivpeer::ReadLe32(b.data() + 64));
  m.rtt = static_cast<int>(kivpeer::ReadLe32(b.data() + 68));
  m.jitter = static_cast<int>(kivpeer::ReadLe32(b.data() + 72));
  return m;
}

// Decodes the messages of the latest session of `room` only, in the order the service stored them.
// The result is empty as long as no session exists, so a caller waits for a minimum count before
// it uses back() or an index.
std::vector<NetStatMessage> netStatMessages(const Rig& r, const std::string& room = "room") {
  std::vector<NetStatMessage> out;
  auto s = r.session(room);
  if (!s) return out;
  for (const auto& b : s->net_stats) out.push_back(decodeNetStat(b));
  return out;
}

// Counts from the start of the rig, not from the call. A case that wants new reports takes the
// current count first and asks for that count plus n.
bool localNetStats(Rig& r, size_t n, int timeoutMs = 20000) {
  return waitFor([&] { return r.observer.localNetStats().size() >= n; }, timeoutMs);
}

// Waits for a report to the application that satisfies `p`.
bool netStatWhere(Rig& r, const std::function<bool(const NetStatCall&)>& p, int timeoutMs = 25000) {
  // Each poll scans the whole history and not just the newest report, so a level that was reached
  // briefly between two polls is still found.
  return waitFor(
      [&] {
        for (const auto& c : r.observer.localNetStats()) {
          if (p(c)) return true;
        }
        return false;
      },
      timeoutMs);
}

// `m` is the master channel record (kept by the caller past a leave).
void expectHeadOfTheSession(const kivpeer::StatRecord& rec, Rig& r, const Kiv::ChannelPtr& m) {
  // Compares with the latest session of "room", so it does not fit records of a relay channel. The
  // ids given out by the server come from the service's session, the query and session ids from
  // the client's own channel record. A fatal failure here ends only this function, not the case
  // that called it.
  auto s = r.session();
  ASSERT_TRUE(s.has_value());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(rec.version, 1);
  EXPECT_EQ(rec.app_id, 1u);
  EXPECT_EQ(rec.room_id, s->room_id);
  EXPECT_EQ(rec.uid, s->uid);
  EXPECT_EQ(rec.cqid, m->mChannelQueryId.load());
  EXPECT_EQ(rec.uqid, m->mUserQueryId.load());
  EXPECT_EQ(rec.csid, m->mChannelSessionId.load());
  EXPECT_EQ(rec.usid, m->mUserSessionId.load());
  // The record's time must lie within the last two minutes and not in the future: one stamped 119
  // s ago passes, one stamped 120 s ago fails.
  const uint64_t now = Kiv::currentTimeMs();
  EXPECT_LE(rec.time_ms, now);
  EXPECT_GT(rec.time_ms + 120000, now);
}

// The video engine's statistics, as a registered source hands them to the session check.
class FakeVideoStats : public Kiv::VideoStatsSource {
 public:
  // The values differ from field to field, so that a mix-up in the record shows. The two frame
  // rates are fractional on purpose: 14.6 and 15.2 both have to arrive as 15, which only rounding
  // to the nearest number gives.
  bool videoSendSnapshot(Kiv::VideoSendSnapshot* s) override {
    s->inputWidth = 640;
    s->inputHeight = 360;
    s->inputFrameRate = 14.6;
    s->hasSubstream = true;
    s->substreamWidth = 320;
    s->substreamHeight = 180;
    s->substreamRetransmitBitrateBps = 1200;
    s->encodeFrameRate = 15.2;
    s->encodeUsagePercent = 33;
    s->avgEncodeTimeMs = 7;
    s->targetMediaBitrateBps = 500000;
    s->mediaBitrateBps = 480000;
    return true;
  }
  // Returns two streams that differ only in their ssrc, so a pass over them must yield two receive
  // records. The call is counted because the freeze and drop figures are "since last": a second
  // reading in the same tick would consume them.
  std::vector<Kiv::VideoReceiveSnapshot> videoReceiveSnapshots() override {
    ++receiveReadings_;
    Kiv::VideoReceiveSnapshot a;
    a.ssrc = 1111;
    a.width = 320;
    a.height = 240;
    a.decodeMs = 4;
    a.decodeFrameRate = 15;
    a.networkFrameRate = 16;
    a.renderFrameRate = 14;
    a.freezesSinceLast = 1;
    a.framesDroppedSinceLast = 2;
    a.receivedBitrateBps = 300000;
    Kiv::VideoReceiveSnapshot b = a;
    b.ssrc = 2222;
    return {a, b};
  }
  // The two estimates end up in different records: the send value in the type 14 record as
  // send_bwe, the receive value in the type 15 records as recv_bwe.
  void bandwidthEstimates(uint32_t* send, uint32_t* receive) override {
    *send = 900000;
    *receive = 800000;
  }
  int receiveReadings() const { return receiveReadings_.load(); }

 private:
  // Atomic, so the test body can read the count while another thread takes the readings.
  std::atomic<int> receiveReadings_{0};
};

// Registers a source for the scope of a case, so a failed case cannot leave a dangling one.
struct VideoSourceRegistration {
  // Must be declared after its source in a case: locals are destroyed in reverse order, so the
  // pointer is cleared before the source goes away. The handler outlives both, since the Rig
  // belongs to the caller of `run`.
  explicit VideoSourceRegistration(Kiv::VideoStatsSource* source) { Kiv::setVideoStatsSource(source); }
  ~VideoSourceRegistration() { Kiv::setVideoStatsSource(nullptr); }
};

// One row of the table. The options are only stored here; the Rig is built from them when the test
// runs, and `run` then gets it already started. The name becomes the suffix of the test's name, so
// it must be unique and made of letters, digits or underscores.
struct StatsCase {
  const char* name;
  RigOptions options;
  std::function<void(Rig&)> run;
};

// Builds the options of a case on network 31. The host number sets the case apart: host 1 puts the
// services on network 31 and the DNS responder on network 32, both as host 1, with the silent
// responder at host 101. A new case takes a host number no other row uses.
RigOptions at(int host, std::function<void(kivpeer::Scenario&)> script = nullptr, bool slowDns = false,
              kivpeer::DnsMode mode = kivpeer::DnsMode::kAnswer) {
  RigOptions o;
  o.net = 31;
  o.host = host;
  o.script = std::move(script);
  o.slowDns = slowDns;
  o.dnsMode = mode;
  return o;
}

// A rule for UDP messages of one payload type; `delayMs` matters for kDelay. The cases need it to
// act through several measuring periods and not just on the first message, hence the count of -1.
kivpeer::MediaRule udpRule(int pt, kivpeer::FaultAction action, int delayMs = 0) {
  kivpeer::MediaRule rule;
  rule.payload_type = pt;
  rule.udp = true;
  rule.action = action;
  rule.delay_ms = delayMs;
  rule.count = -1;
  return rule;
}

// Joins and waits for the talker role (the state in which audio is sent).
void joinAsTalker(Rig& r) {
  // The default time-out of joinedAsTalker covers the join, its acknowledgement and the role
  // change that follows. Cases that need a fault during the join call r.join() themselves.
  r.join();
  ASSERT_TRUE(r.joinedAsTalker());
}

// The table is built once, on the first call. Record types as the cases use them: 0 join, 1 leave,
// 3 name resolution, 4 connect to the center, 5 center query, 6 connect to the media server, 8
// audio route, 11 network, 12 edge probe, 13 event, 14 video sent, 15 video received. Of the
// events, kind 0 is the acknowledgement, 3 the own user record and 5 a route change.
const std::vector<StatsCase>& statsCases() {
  static const std::vector<StatsCase> table = {
      {"JoinReportsEveryStepOnce",
       // The first DNS server stays silent, so the resolution has a cost; the center answers late.
       // Only the TCP query is answered: its reply decides, and it carries the query record.
       at(1,
          [](kivpeer::Scenario& s) {
            // The delay gives the query a cost that can be checked even on loopback: the measured
            // TCP cost must be at least 30 ms.
            s.center.delay_ms = 30;
            s.center.answer_udp = false;
          },
          true),
       [](Rig& r) {
         joinAsTalker(r);
         Kiv::ChannelPtr m = r.master();
         // Waits for the four kinds of record that surely come. Types 4 and 6 are left out of the
         // condition, since a connect that took 0 ms sends none and the wait would run into its
         // time-out.
         ASSERT_TRUE(r.serviceSees([&] {
           return !r.records(3).empty() && !r.records(5).empty() && !r.records(0).empty() && !r.events(0).empty();
         })) << "records: 3:" << r.records(3).size() << " 5:" << r.records(5).size() << " 0:" << r.records(0).size()
             << " event 0:" << r.events(0).size();
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may follow
         const auto s = r.session();

         // Exactly one record, not at least one: the pause above gave a repeated report the time
         // to arrive.
         const auto dns = r.records(3);
         ASSERT_EQ(dns.size(), 1u);
         EXPECT_EQ(dns[0].fields["app_key"], "kivtestkey1");
         EXPECT_EQ(dns[0].fields["room_name"], "room");
         EXPECT_EQ(dns[0].fields["domain"], r.domain);
         EXPECT_EQ(dns[0].fields["cost_ms"], m->mDnsCostMs);
         EXPECT_GE(m->mDnsCostMs, 900);  // the silent server's time-out

         // Connection costs on loopback may be 0 ms; only measured costs are reported.
         const auto centerConnects = r.records(4);
         ASSERT_EQ(centerConnects.size(), m->mQueryConnectCostMs > 0 ? 1u : 0u);
         if (!centerConnects.empty()) {
           EXPECT_EQ(centerConnects[0].fields["cost_ms"], m->mQueryConnectCostMs);
           EXPECT_EQ(centerConnects[0].fields["address"], r.ip);
         }
         const auto queries = r.records(5);
         ASSERT_EQ(queries.size(), 1u);
         EXPECT_EQ(queries[0].fields["tcp_cost_ms"], m->mTcpQueryCostMs);
         EXPECT_GE(m->mTcpQueryCostMs, 30);
         EXPECT_EQ(queries[0].fields["address"], r.ip);
         EXPECT_EQ(queries[0].fields["room_name"], "room");
         const auto serverConnects = r.records(6);
         ASSERT_EQ(serverConnects.size(), m->mServerConnectCostMs > 0 ? 1u : 0u);
         if (!serverConnects.empty()) {
           EXPECT_EQ(serverConnects[0].fields["cost_ms"], m->mServerConnectCostMs);
           EXPECT_EQ(serverConnects[0].fields["address"], r.ip);
           EXPECT_EQ(serverConnects[0].room_id, s->room_id);
         }

         const auto joins = r.records(0);
         ASSERT_EQ(joins.size(), 1u);
         expectHeadOfTheSession(joins[0], r, m);
         // Checked to be an object before the fields are read, because indexing a const json value
         // requires the key to exist. The reference stays valid as long as `joins` holds the
         // record.
         const nlohmann::json& j = joins[0].fields["json"];
         ASSERT_TRUE(j.is_object()) << joins[0].fields.dump();
         EXPECT_EQ(j["status"], 1);
         EXPECT_EQ(j["appKey"], "kivtestkey1");
         EXPECT_EQ(j["roomName"], "room");
         EXPECT_EQ(j["kivVersion"], "220909_30cbfa98");
         EXPECT_EQ(j["ip"], r.handler->mClientIp.substr(0, r.handler->mClientIp.find(':')));
         EXPECT_EQ(j["dnsResolveTime"], m->mDnsCostMs);
         EXPECT_EQ(j["tcpQueryCenterTime"], m->mTcpQueryCostMs);
         EXPECT_EQ(j["role"], 0);
         const std::vector<std::string> keys = {"status", "devPackage", "manufacturer", "model", "platform",
                                                "osVersion", "kivVersion", "ip", "region", "appKey", "roomName",
                                                "authTime", "dnsResolveTime", "connectCenterTime",
                                                "tcpQueryCenterTime", "udpQueryCenterTime", "connectServerTime",
                                                "networkStatus", "earPhoneStatus", "audioProfile",
                                                "channelProfile", "role"};
         std::vector<std::string> got;
         for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
         std::sort(got.begin(), got.end());
         std::vector<std::string> wanted = keys;
         std::sort(wanted.begin(), wanted.end());
         // Both lists are sorted, so the comparison ignores order but fails on a missing key as
         // well as on an extra one. A new field in the join record has to be added to `keys`.
         EXPECT_EQ(got, wanted);

         const auto acks = r.events(0);
         ASSERT_EQ(acks.size(), 1u);
         expectHeadOfTheSession(acks[0], r, m);
         // The own record: as audience in the acknowledgement, then as talker after the role change.
         ASSERT_TRUE(r.serviceSees([&] { return r.events(3).size() >= 2; }));
         // The first and the last record are compared, not the first two, so a further record in
         // between does no harm.
         const auto own = r.events(3);
         EXPECT_EQ(own[0].fields["data"][0], 1);
         EXPECT_EQ(own.back().fields["data"][0], 0);
       }},
      {"FailedStepsAreReportedOnceJoined",
       // The name does not resolve at first, then the named media server refuses.
       at(2, [](kivpeer::Scenario& s) { s.center.config["host"] = kiv_test::loopbackIp(36, 2); }, false,
          kivpeer::DnsMode::kNxDomain),
       [](Rig& r) {
         // The order of the steps matters. Resolution has to fail before the DNS responder starts
         // to answer, and the named server has to refuse twice before its name is removed from the
         // center's reply; otherwise the failures checked below might not have happened.
         r.join();
         ASSERT_TRUE(waitFor([&] { return r.observer.warnings(1001) >= 1; }, 8000));
         r.dns->SetMode(kivpeer::DnsMode::kAnswer);
         ASSERT_TRUE(waitFor([&] { return r.observer.warnings(1007) >= 2; }, 10000));
         // Edits a copy of the current scenario rather than setting a new one, which keeps the
         // short reconnect delays the Rig put into the same config.
         kivpeer::Scenario fixed = r.service->GetScenario();
         fixed.center.config.erase("host");
         r.service->SetScenario(fixed);
         ASSERT_TRUE(r.joinedAsTalker(15000));
         // Held while no listener existed, they go out after the acknowledgement.
         ASSERT_TRUE(r.serviceSees([&] {
           // A record without a status reads as -1 and so counts neither as a failed join (0) nor
           // as a successful one (1).
           int failedJoins = 0;
           for (const auto& j : r.records(0)) failedJoins += j.fields["json"].value("status", -1) == 0 ? 1 : 0;
           return failedJoins >= 2;
         }));
         bool failedDns = false;
         // A step that failed carries a cost of -1, which can't be confused with a measured cost
         // of 0 ms.
         for (const auto& d : r.records(3)) failedDns = failedDns || d.fields["cost_ms"] == -1;
         EXPECT_TRUE(failedDns);
         int refused = 0;
         for (const auto& c : r.records(6)) {
           if (c.fields["cost_ms"] == -1) {
             ++refused;
             EXPECT_EQ(c.fields["address"], kiv_test::loopbackIp(36, 2));
           }
         }
         EXPECT_GE(refused, 2);
         int succeeded = 0;
         for (const auto& j : r.records(0)) succeeded += j.fields["json"].value("status", -1) == 1 ? 1 : 0;
         EXPECT_EQ(succeeded, 1);
         // The refused attempts went to another address, so this service must have seen the
         // successful session only.
         EXPECT_EQ(r.service->Sessions().size(), 1u);
       }},
      {"CleanPathReportsTheBestLevels", at(3),
       [](Rig& r) {
         joinAsTalker(r);
         r.startAudio();
         ASSERT_TRUE(localNetStats(r, 5, 25000));
         const auto calls = r.observer.localNetStats();
         // Starts at the second report: the first has no predecessor to measure the interval
         // against, and its values are left unchecked.
         for (size_t i = 1; i < calls.size(); ++i) {
           EXPECT_EQ(calls[i].room, "room");
           EXPECT_EQ(calls[i].tx, 1) << i;
           EXPECT_EQ(calls[i].rx, 1) << i;
           EXPECT_EQ(calls[i].upLoss, 0) << i;
           EXPECT_EQ(calls[i].downLoss, 0) << i;
           // The interval below is computed in 64 signed bits. With the 32-bit unsigned times, a
           // step back from 5000 to 4990 would wrap to a huge number and pass; as signed numbers
           // it gives -10 and fails.
           EXPECT_LT(calls[i].rtt, 500);
           // At most once a second.
           EXPECT_GE(static_cast<int64_t>(calls[i].timeMs) - static_cast<int64_t>(calls[i - 1].timeMs), 990);
         }
         ASSERT_TRUE(r.serviceSees([&] { return netStatMessages(r).size() >= 4; }));
         const NetStatMessage last = netStatMessages(r).back();
         EXPECT_EQ(last.tx, 1);
         EXPECT_EQ(last.rx, 1);
         EXPECT_EQ(last.upLoss, 0);
         // The quality reports over UDP: pings with the sample rate, period reports naming the audio sent.
         const auto s = r.session();
         int pings = 0;
         bool rangeWithAudio = false;
         for (const auto& rep : s->reports) {
           if (rep.type == 0) {
             ++pings;
             EXPECT_EQ(rep.sample_rate, 16000);
           }
           // The Rig numbers its audio from 1 and skips 0 when it wraps, so a first_seq of 0 can't
           // name one of its packets. A last_seq above first_seq means that the range covers more
           // than one packet.
           if (rep.type == 1 && rep.first_seq != 0 && rep.last_seq > rep.first_seq) rangeWithAudio = true;
         }
         // Five reports at least 990 ms apart span about 3960 ms, so 20 pings ask for roughly one
         // every 200 ms.
         EXPECT_GE(pings, 20);
         EXPECT_TRUE(rangeWithAudio);
         // Joins the sending thread, so no audio packet is sent while the channel is being left.
         r.stopAudio();

         // Every report also became a type 11 record; none is lost across packets or at leave.
         r.leave();
         // Read after leave(), which returns once the leave has run on the worker. A count taken
         // earlier could miss a report made in between, and the sizes would differ.
         const auto reported = r.observer.localNetStats();
         ASSERT_TRUE(r.serviceSees([&] { return r.records(11).size() >= reported.size(); }));
         const auto records = r.records(11);
         // The wait above accepts any count from reported.size() up; this check then rules out
         // surplus records, and the loop can pair both lists by index.
         ASSERT_EQ(records.size(), reported.size());
         bool rateSeen = false;
         for (size_t i = 0; i < records.size(); ++i) {
           EXPECT_EQ(records[i].fields["tx_level"], reported[i].tx) << i;
           EXPECT_EQ(records[i].fields["rx_level"], reported[i].rx) << i;
           EXPECT_EQ(records[i].fields["rtt"], reported[i].rtt) << i;
           EXPECT_LE(records[i].fields["cpu"].get<int>(), 100);
           // The Rig sends 56 bytes every 20 ms, which is 50 packets or 2800 bytes a second, well
           // above the limit of 1000. One such record is enough, as a period may begin before the
           // audio does.
           rateSeen = rateSeen || records[i].fields["bytes_sent_per_s"].get<uint32_t>() > 1000;
         }
         EXPECT_TRUE(rateSeen);
       }},
      {"DelayedRepliesRaiseTheRoundTrip",
       at(4, [](kivpeer::Scenario& s) { s.media_rules.push_back(udpRule(125, kivpeer::FaultAction::kDelay, 1300)); }),
       [](Rig& r) {
         joinAsTalker(r);
         // 1300 ms scores 0.325: level 2 once it fills the history of three periods.
         ASSERT_TRUE(netStatWhere(r, [](const NetStatCall& c) { return c.tx == 2 && c.rx == 2; }));
         // Earlier reports may still show level 1 while the history fills, but none may go past 2.
         // Those at level 2 must carry the delay as round trip, with 100 ms of slack below the
         // scripted 1300.
         for (const auto& c : r.observer.localNetStats()) {
           EXPECT_LE(c.tx, 2);
           if (c.tx == 2) {
             EXPECT_GE(c.rtt, 1200);
           }
         }
         // The message to the server must carry the same finding as the report to the application,
         // so the levels and the round trip are looked for in one message.
         ASSERT_TRUE(r.serviceSees([&] {
           for (const auto& m : netStatMessages(r)) {
             if (m.tx == 2 && m.rx == 2 && m.rtt >= 1200) return true;
           }
           return false;
         }));
       }},
      {"QualityConfigsOfTheCenterReplyWeighTheRoundTrip",
       // 100 ms of round trip weighs 100 / 1200 x 10 = 0.83: level 3 instead of 1.
       at(14,
          [](kivpeer::Scenario& s) {
            // The 0.83 lies between `good` (0.55) and `poor` (1.0), which makes it level 3. With a
            // round trip weight of 0.3 the same delay would score 100 / 1200 x 0.3 = 0.025, far
            // below `vgood` (0.2625).
            s.media_rules.push_back(udpRule(125, kivpeer::FaultAction::kDelay, 100));
            s.center.config["quality_configs"] = {{"loss", 0.4}, {"rtt", 10}, {"jitter", 0.3}, {"vgood", 0.2625},
                                                  {"good", 0.55}, {"poor", 1.0}, {"bad", 1.25}};
          }),
       [](Rig& r) {
         joinAsTalker(r);
         // Shows that the weights came from the center's reply: loss, round trip and jitter in
         // this order, printed with six decimals.
         EXPECT_TRUE(r.logs.contains("override quality param, 0.400000, 10.000000, 0.300000"));
         ASSERT_TRUE(netStatWhere(r, [](const NetStatCall& c) { return c.tx == 3 && c.rx == 3; }));
       }},
      {"UnansweredReportsAverageInTheWorstLevel",
       at(5, [](kivpeer::Scenario& s) { s.media_rules.push_back(udpRule(125, kivpeer::FaultAction::kDrop)); }),
       [](Rig& r) {
         joinAsTalker(r);
         ASSERT_TRUE(localNetStats(r, 4));
         const auto calls = r.observer.localNetStats();
         // The first period was not yet reported on; then each unanswered period averages in a 5.
         const int wanted[] = {1, 2, 3, 5};
         // The levels fit a truncated average over three periods that starts out at 1: (1+1+5)/3 =
         // 2.33 gives 2, (1+5+5)/3 = 3.67 gives 3, and three fives give 5. Rounding to the nearest
         // would give 4 in the third report.
         for (size_t i = 0; i < 4; ++i) {
           EXPECT_EQ(calls[i].tx, wanted[i]) << i;
           EXPECT_EQ(calls[i].rx, wanted[i]) << i;
           // No reply means no measured round trip, and that is reported as 0. The bad level has
           // to come from the missing answers alone.
           EXPECT_EQ(calls[i].rtt, 0);
           EXPECT_EQ(calls[i].upLoss, 0);
         }
         ASSERT_TRUE(r.serviceSees([&] { return netStatMessages(r).size() >= 4; }));
         const auto messages = netStatMessages(r);
         for (size_t i = 0; i < 4; ++i) EXPECT_EQ(messages[i].tx, wanted[i]) << i;
       }},
      {"LostUplinkAudioWorsensOnlyTheUplink",
       at(6, [](kivpeer::Scenario& s) { s.media_rules.push_back(udpRule(97, kivpeer::FaultAction::kDrop)); }),
       [](Rig& r) {
         joinAsTalker(r);
         r.startAudio();
         // The rule drops only the audio (payload type 97). The quality reports (125) still get
         // through, which is how the client learns that none of its packets arrived.
         ASSERT_TRUE(netStatWhere(r, [](const NetStatCall& c) { return c.tx == 5; }));
         for (const auto& c : r.observer.localNetStats()) {
           EXPECT_EQ(c.rx, 1);
           EXPECT_EQ(c.downLoss, 0);
           if (c.tx == 5) {
             EXPECT_EQ(c.upLoss, 100);
           }
         }
         ASSERT_TRUE(r.serviceSees([&] {
           for (const auto& m : netStatMessages(r)) {
             if (m.tx == 5 && m.rx == 1 && m.upLoss == 100) return true;
           }
           return false;
         }));
       }},
      {"EdgeRouterFromTheCenterReplyIsProbed",
       at(7,
          [](kivpeer::Scenario& s) {
            // Two routers are offered. The second can't be resolved, as .invalid is a reserved
            // top-level domain, so the probe records must name the first one only.
            s.center.config["edgeRouters"] = nlohmann::json::array(
                {{{"host", kiv_test::loopbackIp(33, 7)}, {"port", 9010}}, {{"host", "edge.invalid"}, {"port", 9010}}});
          }),
       [](Rig& r) {
         // Another service answers the probes: its media UDP port is the edge router's.
         kivpeer::MediaService::Options o;
         // An address outside the network of the Rig's own service, so both can run side by side
         // on the same ports.
         o.address = kiv_test::loopbackIp(33, 7);
         kivpeer::MediaService edge(o);
         std::string error;
         ASSERT_TRUE(edge.Start(&error)) << error;
         joinAsTalker(r);
         ASSERT_TRUE(localNetStats(r, 3));
         r.leave();
         ASSERT_TRUE(r.serviceSees([&] { return r.records(12).size() >= 2; }));
         bool answered = false;
         for (const auto& p : r.records(12)) {
           EXPECT_EQ(p.fields["probe_a"], kive2e::hostOrder(kiv_test::loopbackIp(33, 7)));
           // The record holds the port that was probed, which is ten above the configured 9010.
           EXPECT_EQ(p.fields["probe_b"], 9020);
           // Loss and round trip must be good in the same record. One answered probe is enough,
           // since single probes may be late or lost.
           answered = answered || (p.fields["up_loss"].get<int>() < 50 && p.fields["rtt"].get<int>() < 500);
         }
         EXPECT_TRUE(answered);
         // `edge` is a local of this case and is destroyed before the Rig. Resetting the handler
         // here ends the client while the probed service is still up; the reset in the Rig's
         // destructor then finds nothing left to do.
         r.handler.reset();
       }},
      {"RelayChannelReportsOnlyToItsServer", at(8),
       [](Rig& r) {
         joinAsTalker(r);
         // The relay starts through an event posted to the handler, with the destination's room
         // name and token, and joins beside the master channel. The state change awaited below
         // tells when it is running.
         Kiv::EventPtr e = Kiv::makeEvent("", Kiv::EVENT_UI_START_CHANNEL_RELAY);
         e->relayDestinations.push_back({"relayA", "t-relayA"});
         r.handler->postEvent(e, Kiv::kEventKindNormal);
         ASSERT_TRUE(waitFor([&] { return r.observer.log.has("onChannelRelayStateChanged(2,0)"); }, 8000));
         ASSERT_TRUE(r.serviceSees([&] { return netStatMessages(r, "relayA").size() >= 2; }, 15000));
         ASSERT_TRUE(localNetStats(r, 2));
         // Looks at the reports about all users, not only the local one: the relay channel is
         // measured too, but its reports must not reach the application.
         for (const auto& c : r.observer.netStats()) EXPECT_EQ(c.room, "room");
         // Each channel's records reach that channel's own server session.
         ASSERT_TRUE(r.serviceSees([&] { return !r.records(0, "relayA").empty(); }));
         for (const auto& j : r.records(0, "relayA")) EXPECT_EQ(j.fields["json"]["roomName"], "relayA");
         for (const auto& j : r.records(0, "room")) EXPECT_EQ(j.fields["json"]["roomName"], "room");
         EXPECT_EQ(r.records(0, "room").size(), 1u);
         // session("relayA") surely has a value here, because records of that room were awaited
         // above.
         for (const auto& rec : r.records(0)) EXPECT_NE(rec.room_id, r.session("relayA")->room_id);
       }},
      {"RouteChangesAreReported", at(9),
       [](Rig& r) {
         joinAsTalker(r);
         // Two different routes in a known order, so that the events and later the records can be
         // checked for content and order.
         r.handler->setAudioRoute(2);
         r.handler->setAudioRoute(0);
         // The route events go out at once, the route records with the merged ones.
         ASSERT_TRUE(r.serviceSees([&] { return r.events(5).size() >= 2; }));
         const auto events = r.events(5);
         EXPECT_EQ(events[0].fields["data"][0], 2);
         EXPECT_EQ(events[1].fields["data"][0], 0);
         expectHeadOfTheSession(events[0], r, r.master());
         r.leave();
         ASSERT_TRUE(r.serviceSees([&] { return r.records(8).size() >= 2; }));
         const auto routes = r.records(8);
         ASSERT_EQ(routes.size(), 2u);
         EXPECT_EQ(routes[0].fields["route"], 2);
         EXPECT_EQ(routes[1].fields["route"], 0);
       }},
      {"LeaveFlushesWhatIsMerged", at(10),
       [](Rig& r) {
         joinAsTalker(r);
         ASSERT_TRUE(localNetStats(r, 1));
         // One network record is far from filling a packet: it waits in the merge.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         EXPECT_TRUE(r.records(11).empty());
         r.leave();
         // Counted after the leave, since another report may have been made since the first one;
         // each has to have its record.
         const size_t reported = r.observer.localNetStats().size();
         ASSERT_TRUE(r.serviceSees([&] { return r.records(11).size() >= reported; }));
         EXPECT_EQ(r.records(11).size(), reported);
         const auto leaves = r.records(1);
         ASSERT_EQ(leaves.size(), 1u);
         EXPECT_EQ(leaves[0].fields["reason"], 0);
         EXPECT_EQ(r.events(1).size(), 1u);
       }},
      {"KickEndsTheMeasurement", at(15),
       [](Rig& r) {
         joinAsTalker(r);
         Kiv::ChannelPtr m = r.master();
         // Makes sure the measurement was running before the kick; otherwise the unchanged count
         // at the end would prove nothing.
         ASSERT_TRUE(r.serviceSees([&] { return r.session()->reports.size() >= 3; }));
         ASSERT_TRUE(r.service->Kick(m->mAckedUid.load()));
         ASSERT_TRUE(waitFor([&] { return r.observer.log.has("onConnLost()"); }));
         EXPECT_FALSE(m->mClientStat.isRunning());
         // No more pings or period reports once the session is over.
         const size_t reports = r.session()->reports.size();
         // Long enough for about three pings at the rate the clean-path case asks for, so a timer
         // that went on running would show.
         std::this_thread::sleep_for(std::chrono::milliseconds(600));
         EXPECT_EQ(r.session()->reports.size(), reports);
       }},
      {"NoVideoRecordsWithoutAVideoEngine", at(11),
       [](Rig& r) {
         // Both video switches are on, so the missing registration of a source is what keeps the
         // video records away.
         r.handler->mVideoEnabled = 1;
         r.handler->mLocalVideoEnabled = 1;
         joinAsTalker(r);
         ASSERT_TRUE(localNetStats(r, 2));
         r.leave();
         // The network records show that the merged statistics have arrived. Only then does the
         // absence of video records mean anything.
         ASSERT_TRUE(r.serviceSees([&] { return !r.records(11).empty(); }));
         // Nothing measured the video: an all-zero record would read as a stalled stream.
         EXPECT_TRUE(r.records(14).empty());
         EXPECT_TRUE(r.records(15).empty());
       }},
      {"OneVideoReadingPerTickIsSharedByTheChannels", at(17),
       [](Rig& r) {
         FakeVideoStats source;
         VideoSourceRegistration registration(&source);
         r.handler->mVideoEnabled = 1;
         joinAsTalker(r);
         // A second joined channel (a relay without a server: its sends go nowhere).
         auto relay = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kRelayChannel, "relayroom");
         // Marked as joined by hand, before the handler gets to know the channel, since no server
         // will ever acknowledge it.
         relay->mStatus = Kiv::kStatusJoined;
         r.handler->addChannel(relay);
         // Readings taken during the join are subtracted, as the relay did not exist yet.
         const int before = source.receiveReadings();
         std::this_thread::sleep_for(std::chrono::milliseconds(4500));
         const int readings = source.receiveReadings() - before;
         r.handler->removeChannel("relayroom");
         // Two ticks in 4.5 s; a reading per channel would take the freeze counts from the relay.
         EXPECT_GE(readings, 2);
         // Three allows for the phase of the ticks within the 4.5 s. A reading per channel would
         // give at least four, two ticks times two channels.
         EXPECT_LE(readings, 3);
       }},
      {"VideoRecordsCarryTheVideoEngineSnapshots", at(12),
       [](Rig& r) {
         FakeVideoStats source;
         VideoSourceRegistration registration(&source);
         r.handler->mVideoEnabled = 1;
         r.handler->mLocalVideoEnabled = 1;
         joinAsTalker(r);
         const Kiv::ChannelPtr m = r.master();
         ASSERT_TRUE(localNetStats(r, 2));
         r.leave();
         ASSERT_TRUE(r.serviceSees([&] { return !r.records(14).empty() && r.records(15).size() >= 2; }));
         const auto send = r.records(14);
         const nlohmann::json& f = send[0].fields;
         EXPECT_EQ(f["input_width"], 640);
         EXPECT_EQ(f["input_height"], 360);
         // Rounded from 14.6; cutting off the fraction would give 14.
         EXPECT_EQ(f["input_fps"], 15);
         // The encoded size is that of the substream, which the snapshot marks as present, and not
         // the 640 x 360 of the input.
         EXPECT_EQ(f["encoded_width"], 320);
         EXPECT_EQ(f["encoded_height"], 180);
         EXPECT_EQ(f["encode_fps"], 15);
         EXPECT_EQ(f["encode_usage"], 33);
         EXPECT_EQ(f["avg_encode_ms"], 7);
         EXPECT_EQ(f["target_bitrate"], 500000);
         EXPECT_EQ(f["media_bitrate"], 480000);
         EXPECT_EQ(f["rtx_bitrate"], 1200);
         EXPECT_EQ(f["send_bwe"], 900000);
         expectHeadOfTheSession(send[0], r, m);
         const auto receive = r.records(15);
         ASSERT_EQ(receive.size(), 2 * send.size());  // two streams per pass
         EXPECT_EQ(receive[0].fields["ssrc"], 1111);
         EXPECT_EQ(receive[1].fields["ssrc"], 2222);
         EXPECT_EQ(receive[0].fields["freezes"], 1);
         EXPECT_EQ(receive[0].fields["dropped"], 2);
         EXPECT_EQ(receive[0].fields["bitrate"], 300000);
         EXPECT_EQ(receive[1].fields["recv_bwe"], 800000);
         // Send and receive records of one pass share a time stamp, which lets the service put
         // them together.
         EXPECT_EQ(receive[0].time_ms, send[0].time_ms);
       }},
      {"AudioFromAPeerCountsForTheDownlink",
       at(16),
       [](Rig& r) {
         joinAsTalker(r);
         kivpeer::testing::TestClient::Config c;
         c.address = r.ip;
         c.app_key = "kivtestkey1";
         c.room = "room";
         c.name = "peer";
         kivpeer::testing::TestClient peer(c);
         std::string error;
         ASSERT_TRUE(peer.Join(&error)) << error;
         // The server learns the peer's UDP address from this heartbeat. The wait for udp_bound
         // follows, so that no audio is sent before the server can assign it to the session.
         peer.SendUdpHeartbeat();
         ASSERT_TRUE(r.serviceSees([&] {
           auto s = r.service->SessionOf(peer.uid());
           return s && s->udp_bound;
         }));
         const size_t before = r.observer.localNetStats().size();
         std::atomic<bool> talking{true};
         std::thread talker([&] {
           const kivpeer::Bytes encoded(40, 0x21);
           // A packet every 20 ms, with the time stamp moving on by 320 samples, which is 20 ms at
           // 16 kHz. Every fifth packet is followed by a heartbeat, so about one every 100 ms.
           for (uint16_t seq = 1; talking.load(); ++seq) {
             peer.SendAudio(seq, seq * 320u, encoded);
             if (seq % 5 == 0) peer.SendUdpHeartbeat();
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
           }
         });
         // The result is kept and asserted only after the join below. A failing ASSERT returns at
         // once, and destroying a thread that is still joinable would end the whole test process.
         const bool reported = localNetStats(r, before + 5);
         talking = false;
         talker.join();
         ASSERT_TRUE(reported);
         const uint32_t self = r.master()->mAckedUid.load();
         auto session = r.service->SessionOf(self);
         ASSERT_TRUE(session.has_value());
         // 50 packets are one second of talk; five reports at most one a second take about four
         // seconds, so the limit leaves ample room.
         EXPECT_GT(session->audio_out, 50u) << "the server forwarded the peer's audio";
         // What the server says it sent is set against what reached the handler, period by period:
         // an uncounted receive would read as total downlink loss. The first periods may straddle
         // the start of the talk.
         const auto calls = r.observer.localNetStats();
         // Skips the first two reports since the talk began. As at least five were awaited, three
         // or more are still checked.
         for (size_t i = before + 2; i < calls.size(); ++i) {
           EXPECT_LE(calls[i].downLoss, 10) << i;
           EXPECT_EQ(calls[i].rx, 1) << i;
         }
       }},
      {"VideoQosReportOffSendsNoVideoRecords",
       at(13, [](kivpeer::Scenario& s) { s.center.config["video_qos_report"] = 0; }),
       [](Rig& r) {
         r.handler->mVideoEnabled = 1;
         r.handler->mLocalVideoEnabled = 1;
         joinAsTalker(r);
         ASSERT_TRUE(localNetStats(r, 2));
         r.leave();
         ASSERT_TRUE(r.serviceSees([&] { return !r.records(11).empty(); }));
         EXPECT_TRUE(r.records(14).empty());
         EXPECT_TRUE(r.records(15).empty());
       }},
  };
  return table;
}

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// StatsCase. Without it a failure would print the raw bytes of the struct instead of the name.
void PrintTo(const StatsCase& c, std::ostream* out) { *out << c.name; }

class StatisticsEndToEnd : public ::testing::TestWithParam<StatsCase> {};

// Each case gets a Rig of its own. The constructor can only note a failed start, so it is asserted
// here before the case runs. The Rig's destructor then checks that the service received no
// malformed input, also when the case failed.
TEST_P(StatisticsEndToEnd, Case) {
  Rig rig(GetParam().options);
  ASSERT_TRUE(rig.started);
  GetParam().run(rig);
}

// The name function makes the case name part of the test's name instead of an index, so a single
// case can be picked with a filter and keeps its name when rows are added.
INSTANTIATE_TEST_SUITE_P(Cases, StatisticsEndToEnd, ::testing::ValuesIn(statsCases()),
                         [](const ::testing::TestParamInfo<StatsCase>& info) { return std::string(info.param.name); });

}  // namespace

// The two ways log lines leave the device while in a room, end to end: upload-log chunks to the
// media server (payload type 127, LZ4) and records posted to the cloud log service, configured by
// the center reply. The loopback media service decodes the chunks; the loopback log service checks
// each request's signature and decodes its log group.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "e2e_rig.h"
#include "foundation/log_front.h"
#include "foundation/log_service.h"
#include "foundation/log_upload_transport.h"
#include "foundation/upload_log.h"
#include "log_service_peer.h"

namespace {

using kive2e::Rig;
using kive2e::RigOptions;
using kivtest::waitFor;

// The cases in this suite pass hosts 1 to 3 and 11 to 15 under the same net, and no two share a
// number. The optional script edits the peer's scenario for one case, which is how the center
// configuration below is set.
RigOptions at(int host, std::function<void(kivpeer::Scenario&)> script = nullptr) {
  RigOptions o;
  o.net = 34;
  o.host = host;
  o.script = std::move(script);
  return o;
}

// Returns void because gtest's ASSERT macros need that. A failed ASSERT here ends only this
// helper: the failure is recorded and the calling case runs on.
void joinAsTalker(Rig& r) {
  r.join();
  ASSERT_TRUE(r.joinedAsTalker());
}

// ---- upload-log chunks ------------------------------------------------------------------------

std::vector<kivpeer::UploadLogChunk> chunks(const Rig& r) {
  // Collects across sessions in the order the service lists them, so the chunks sent after a
  // reconnect are part of the same result as those sent before it.
  std::vector<kivpeer::UploadLogChunk> out;
  for (const auto& s : r.service->Sessions()) {
    if (s.room == "room") out.insert(out.end(), s.upload_logs.begin(), s.upload_logs.end());
  }
  return out;
}

// Joins the chunk texts with nothing between them. Searches for markers therefore see one
// continuous log, whichever chunk a line was put in.
std::string uploadedText(const Rig& r) {
  std::string text;
  for (const auto& c : chunks(r)) text += c.text;
  return text;
}

// Counts matches that don't overlap, since each search resumes behind the last match: "aa" occurs
// twice in "aaaa". The searched text must not be empty, as the position would then never advance.
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// "X:YYYY-MM-DD HH:MM:SS.mmm " and the message: the upload-log line form.
bool wellFormedLine(const std::string& line) {
  static const std::string prefixes = "PDIWE";
  // The 26 bytes are the two of the level prefix plus the 24 of the stamp with its trailing space,
  // so the substr below is always full length. A line with an empty message still passes.
  if (line.size() < 26 || prefixes.find(line[0]) == std::string::npos || line[1] != ':') return false;
  const std::string stamp = line.substr(2, 24);
  const char* shape = "dddd-dd-dd dd:dd:dd.ddd ";
  for (size_t i = 0; i < 24; ++i) {
    // A 'd' in the shape wants a digit and any other character must match exactly. Only the form
    // is checked, so a month of 99 would pass. The cast matters because isdigit is undefined for
    // negative char values.
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != shape[i]) return false;
  }
  return true;
}

// Requires that a chunk ends at a line end, so no log line is split between two chunks. For
// "a\nb\n" the start moves 0, 2, 4 and the loop ends.
void expectWholeLines(const kivpeer::UploadLogChunk& chunk) {
  ASSERT_FALSE(chunk.text.empty());
  EXPECT_EQ(chunk.text.back(), '\n');
  size_t start = 0;
  while (start < chunk.text.size()) {
    const size_t end = chunk.text.find('\n', start);
    // Has to stop the walk here: npos + 1 wraps to 0, and the loop would start over from the first
    // line for good.
    ASSERT_NE(end, std::string::npos);
    const std::string line = chunk.text.substr(start, end - start);
    EXPECT_TRUE(wellFormedLine(line)) << line;
    start = end + 1;
  }
}

// Compares the chunk head with both sides: room and user ids with what the service recorded for
// the session, the four query and session ids with the client's current values. Those are read at
// the time of the call, so it fits only chunks of the connection that is still up.
void expectHeadOf(const kivpeer::UploadLogChunk& chunk, const kivpeer::ClientSession& s, const Kiv::ChannelConnInfo& m) {
  EXPECT_EQ(chunk.version, 1u);
  EXPECT_EQ(chunk.app_id, 1u);
  EXPECT_EQ(chunk.room_id, s.room_id);
  EXPECT_EQ(chunk.uid, s.uid);
  EXPECT_EQ(chunk.cqid, m.mChannelQueryId.load());
  EXPECT_EQ(chunk.uqid, m.mUserQueryId.load());
  EXPECT_EQ(chunk.csid, m.mChannelSessionId.load());
  EXPECT_EQ(chunk.usid, m.mUserSessionId.load());
}

// A line of about 120 bytes in the upload log.
void logNumbered(const char* tag, int i) {
  kiv_info_ext("%s %03d %s", tag, i, "................................................................................");
}

// One row of the table: the rig is built from options and handed to run, which is the whole test
// body. The name becomes part of the gtest name, so it must be unique and hold only letters,
// digits and underscores.
struct UploadCase {
  const char* name;
  RigOptions options;
  std::function<void(Rig&)> run;
};

const std::vector<UploadCase>& uploadCases() {
  static const std::vector<UploadCase> table = {
      {"ChunksCarryTheLinesLoggedWhileJoined", at(1),
       [](Rig& r) {
         kiv_info_ext("e2e line logged before the join");
         joinAsTalker(r);
         // Forty lines of about 120 bytes make some 4.8 KB, which is more than two chunks of 2 KB.
         // Part of it goes out while joined and a remainder can be left for the leave.
         constexpr int kLines = 40;
         for (int i = 0; i < kLines; ++i) logNumbered("e2e joined line", i);
         // Lines kept from before the start go out first; about 2 KB per chunk.
         ASSERT_TRUE(r.serviceSees([&] {
           const std::string text = uploadedText(r);
           return text.find("e2e line logged before the join") != std::string::npos &&
                  text.find("e2e joined line 020") != std::string::npos;
         }));
         // The session and the master channel are fetched while still joined, as expectHeadOf
         // needs the live ids.
         const auto session = r.session();
         Kiv::ChannelPtr m = r.master();
         for (const auto& c : chunks(r)) {
           expectHeadOf(c, *session, *m);
           expectWholeLines(c);
           EXPECT_LE(c.text.size(), Kiv::kUploadChunkMax);
         }
         // The rest goes out as a last chunk at leave.
         r.leave();
         ASSERT_TRUE(r.serviceSees([&] { return uploadedText(r).find("e2e joined line 039") != std::string::npos; }));
         const std::string text = uploadedText(r);
         size_t previous = 0;
         for (int i = 0; i < kLines; ++i) {
           char marker[64];
           // The zero padding and the trailing space make each marker match a single line number.
           snprintf(marker, sizeof(marker), "e2e joined line %03d ", i);
           EXPECT_EQ(occurrences(text, marker), 1) << marker;
           // A missing marker already fails the count above. Its position is then npos, so later
           // markers that are present fail the order check too.
           const size_t at = text.find(marker);
           EXPECT_GE(at, previous) << marker;  // in the order logged
           previous = at;
         }
         EXPECT_EQ(occurrences(text, "e2e line logged before the join"), 1);
         // The streamed front() is evaluated only when the expectation fails, that is when errors
         // has an element.
         EXPECT_TRUE(r.session()->errors.empty()) << r.session()->errors.front();
       }},
      {"ReconnectKeepsTheLinesForTheNextSession", at(2),
       [](Rig& r) {
         joinAsTalker(r);
         // Taken before the break, because the service is told by uid which connection to close.
         const uint32_t uid = r.master()->mAckedUid.load();
         kiv_info_ext("e2e line logged before the interruption");
         ASSERT_TRUE(r.service->CloseConnection(uid));
         // The join count is needed besides isMasterJoined, which may still be true from the first
         // join just after the connection is closed.
         ASSERT_TRUE(waitFor([&] { return r.observer.joins() >= 2 && r.handler->isMasterJoined(); }, 10000));
         for (int i = 0; i < 30; ++i) logNumbered("e2e rejoined line", i);
         r.leave();
         ASSERT_TRUE(r.serviceSees([&] {
           const std::string text = uploadedText(r);
           return text.find("e2e rejoined line 029") != std::string::npos &&
                  text.find("e2e line logged before the interruption") != std::string::npos;
         }));
         // Sent exactly once: in the first session, or kept over the break for the second.
         EXPECT_EQ(occurrences(uploadedText(r), "e2e line logged before the interruption"), 1);
         const auto sessions = r.service->Sessions();
         // An ASSERT, as the checks below index the second session.
         ASSERT_EQ(sessions.size(), 2u);
         ASSERT_FALSE(sessions[1].upload_logs.empty());
         Kiv::ChannelPtr m = r.master();
         // Compared with the second session's own record: lines kept over the break must go out
         // under the new session's ids, not those they were logged under.
         for (const auto& c : sessions[1].upload_logs) {
           EXPECT_EQ(c.uid, sessions[1].uid);
           EXPECT_EQ(c.room_id, sessions[1].room_id);
           expectWholeLines(c);
         }
       }},
      {"DisabledByTheCenterNothingIsUploaded",
       at(3, [](kivpeer::Scenario& s) { s.center.config["log_configs"] = {{"kiv_enable", false}}; }),
       [](Rig& r) {
         // Turns the upload log back on when the lambda is left, also when an ASSERT returns
         // early. Without it the switch would stay off for later cases in the same process.
         struct Restore {
           ~Restore() { kiv_configure_kiv_log(true); }
         } restore;
         joinAsTalker(r);
         // The same number of lines that fills several chunks in the first case, so an empty
         // result can't come from having logged too little.
         for (int i = 0; i < 40; ++i) logNumbered("e2e disabled line", i);
         // An absence can be judged only after something else has arrived. Two heartbeats give the
         // uploader time while joined, and the quit message shows that the leave reached the
         // service, so a last chunk had its chance as well.
         ASSERT_TRUE(r.serviceSees([&] { return r.session()->heartbeats.size() >= 2; }));
         r.leave();
         ASSERT_TRUE(r.serviceSees([&] { return !r.session()->quit_messages.empty(); }));
         EXPECT_TRUE(chunks(r).empty());
       }},
  };
  return table;
}

// gtest finds this by argument-dependent lookup and prints the case name in place of the raw bytes
// of the struct.
void PrintTo(const UploadCase& c, std::ostream* out) { *out << c.name; }

class UploadLogEndToEnd : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadLogEndToEnd, Case) {
  Rig rig(GetParam().options);
  ASSERT_TRUE(rig.started);
  GetParam().run(rig);
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadLogEndToEnd, ::testing::ValuesIn(uploadCases()),
                         [](const ::testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

// ---- the cloud log service ----------------------------------------------------------------------

constexpr char kLogStore[] = "kiv_e2e";
// The store, id and key are used on both sides: the peer expects them and the center reply hands
// them to the client. If the two differ, the peer's check of the request fails.
constexpr char kAccessId[] = "AKID-e2e";
constexpr char kAccessKey[] = "secret-e2e-key";
// Project "127" and endpoint "0.0.1" make the log host 127.0.0.1, where the loopback service listens.
constexpr char kLogHost[] = "127.0.0.1";

// One way of sending combined with one level. uploadType goes into the center reply and is read
// back through GetLogUploadType, so it must be a value the client takes over unchanged.
struct LogServiceCase {
  const char* name;
  int host;
  int uploadType;
  const char* level;
  bool infoRecords;  // whether info records pass the configured level
};

void PrintTo(const LogServiceCase& c, std::ostream* out) { *out << c.name; }

class LogServiceFixture : public ::testing::Test {
 protected:
  // Only this case's records: nothing queued by an earlier case drains into it.
  void SetUp() override { kiv_destroy_aliyun_log(); }
  // The producer, upload type and port are set through free functions and outlive the rig. gtest
  // runs TearDown after a failed ASSERT too, so the next case starts from these values whatever
  // happened here.
  void TearDown() override {
    kiv_destroy_aliyun_log();
    kiv_configure_aliyun_log(true, 1, true);
    Kiv::SetLogUploadType(Kiv::kLogUploadSocketService);
    Kiv::SetLogServicePort(80);
  }
};

// WithParamInterface adds the parameter on top of the plain fixture, which lets the TEST_F further
// down share the same set-up and clean-up.
class LogServiceEndToEnd : public LogServiceFixture, public ::testing::WithParamInterface<LogServiceCase> {};

TEST_P(LogServiceEndToEnd, RecordsOfTheRoomArriveConfiguredByTheCenter) {
  const LogServiceCase& c = GetParam();
  // Declared before the rig and so destroyed after it: the service stays up for as long as the
  // client can post to it.
  kiv_peer::LogServicePeer peer(kiv_peer::LogServicePeer::Mode::kHttpLibrary,
                                kiv_peer::LogServiceExpectation{kLogHost, kLogStore, kAccessId, kAccessKey});
  ASSERT_TRUE(peer.start());
  // The port is known only once the peer has started, and it must be set before the join, since
  // the center reply carries a host but no port.
  Kiv::SetLogServicePort(peer.port());
  Kiv::ForgetLogHost(kLogHost);

  Rig r(at(c.host, [&](kivpeer::Scenario& s) {
    s.center.config["logEndPoint"] = "0.0.1";
    s.center.config["logProject"] = "127";
    s.center.config["logStore"] = kLogStore;
    s.center.config["logAccessId"] = kAccessId;
    s.center.config["logAccessKey"] = kAccessKey;
    s.center.config["log_configs"] = {{"upload_type", c.uploadType}, {"level", c.level}, {"aliyun_enable", true}};
  }));
  ASSERT_TRUE(r.started);
  joinAsTalker(r);
  EXPECT_EQ(Kiv::GetLogUploadType(), c.uploadType);
  kiv_warning_ext_aliyun("e2e warning record while joined");
  kiv_info_ext_aliyun("e2e info record while joined");

  // Returns a copy of the first accepted record whose content contains the text. It asks the peer
  // anew on each call, so it can be polled by waitFor.
  auto find = [&](const std::string& text) -> std::optional<kiv_peer::ReceivedLog> {
    for (const auto& log : peer.acceptedLogs()) {
      if (log.value("content").find(text) != std::string::npos) return log;
    }
    return std::nullopt;
  };
  // A warning passes each level in the table (debug, info and warn), which makes it the one record
  // that all four cases can wait for.
  ASSERT_TRUE(waitFor([&] { return find("e2e warning record while joined").has_value(); }, 15000));
  const auto session = r.session();
  Kiv::ChannelPtr m = r.master();
  // Covers each record accepted so far, including those made early in the join. They must carry
  // the full identity as well, so they can't be sent before it is known.
  for (const auto& log : peer.acceptedLogs()) {
    EXPECT_EQ(log.value("room_name"), "room");
    EXPECT_EQ(log.value("room_id"), std::to_string(session->room_id));
    EXPECT_EQ(log.value("user_id"), std::to_string(session->uid));
    EXPECT_EQ(log.value("cqid"), std::to_string(m->mChannelQueryId.load()));
    EXPECT_EQ(log.value("uqid"), std::to_string(m->mUserQueryId.load()));
    EXPECT_EQ(log.value("csid"), std::to_string(m->mChannelSessionId.load()));
    EXPECT_EQ(log.value("usid"), std::to_string(m->mUserSessionId.load()));
  }
  const auto groups = peer.groups();
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0].error, "");
  EXPECT_EQ(groups[0].topic, "kiv_log");
  EXPECT_EQ(groups[0].tags, (kiv_peer::KeyValues{{"appkey", "kivtestkey1"}, {"os", "Android"}}));
  // Records made before the identity was known went out first, counted from 0.
  const auto logs = peer.acceptedLogs();
  // Only the low 32 bits hold the running count: 0x500000000 masks to 0. The upper bits are left
  // out of the comparison.
  EXPECT_EQ(std::stoull(logs[0].value("index")) & 0xFFFFFFFFu, 0u);
  if (c.infoRecords) {
    ASSERT_TRUE(waitFor([&] { return find("e2e info record while joined").has_value(); }, 10000));
    EXPECT_TRUE(find("ui start status is=0, isStarted=0").has_value());
    const auto joined = find("join room sucess via");
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->value("level"), "info");
  } else {
    // The gate holds for what is logged after the configuration; what was queued before it stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the producer's package time-out
    EXPECT_FALSE(find("e2e info record while joined").has_value());
    EXPECT_FALSE(find("join room sucess via").has_value());
  }

  // After the leave the identity is gone: records wait again.
  r.leave();
  // Logged as an error so that it passes each configured level. If it doesn't arrive, the missing
  // identity is the reason and not the level.
  kiv_error_ext_aliyun("e2e record after the leave");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the producer's package time-out
  EXPECT_FALSE(find("e2e record after the leave").has_value());
  // The access key is a credential: never in a log line.
  for (const std::string& line : r.logs.lines()) EXPECT_EQ(line.find(kAccessKey), std::string::npos) << line;
}

// The exception producer is made at the start of a join, from the log settings the handler has:
// a later join has those of the earlier reply, and its failures reach the service.
TEST_F(LogServiceFixture, ExceptionsOfALaterJoinArrive) {
  kiv_peer::LogServicePeer peer(kiv_peer::LogServicePeer::Mode::kHttpLibrary,
                                kiv_peer::LogServiceExpectation{kLogHost, kLogStore, kAccessId, kAccessKey});
  ASSERT_TRUE(peer.start());
  Kiv::SetLogServicePort(peer.port());
  Kiv::ForgetLogHost(kLogHost);
  Rig r(at(15, [&](kivpeer::Scenario& s) {
    s.center.config["logEndPoint"] = "0.0.1";
    s.center.config["logProject"] = "127";
    s.center.config["logStore"] = kLogStore;
    s.center.config["logAccessId"] = kAccessId;
    s.center.config["logAccessKey"] = kAccessKey;
    // Sets the upload type alone, so the level and the enable switch aren't part of this reply.
    s.center.config["log_configs"] = {{"upload_type", 2}};
  }));
  ASSERT_TRUE(r.started);
  joinAsTalker(r);
  // Saved before the leave, because the exception records of the second join are expected to carry
  // the uid of the first one.
  const uint32_t uid = r.master()->mAckedUid.load();
  r.leave();
  // The next join's first query is answered as unusable.
  kivpeer::Scenario unusable = r.service->GetScenario();
  // Changing a copy of the running scenario keeps the log settings in place. With times at 1 only
  // one query fails, so the join can still succeed on a later one.
  unusable.center.action = kivpeer::CenterAction::kUnusable;
  unusable.center.times = 1;
  unusable.center.answer_udp = false;
  r.service->SetScenario(unusable);
  r.join();
  ASSERT_TRUE(waitFor([&] { return r.observer.joins() >= 2 && r.handler->isMasterJoined(); }, 10000));
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& g : peer.groups()) {
          if (g.topic == "kiv_exception" && g.error.empty()) return true;
        }
        return false;
      },
      10000));
  // Each exception record must have the right form, but only one of them needs the center failure
  // message, as a join may report other failures too.
  bool found = false;
  for (const auto& g : peer.groups()) {
    if (g.topic != "kiv_exception") continue;
    for (const auto& log : g.logs) {
      std::vector<std::string> keys;
      for (const auto& kv : log.contents) keys.push_back(kv.first);
      // Comparing the vectors fixes the number and the order of the keys, so a field added to the
      // exception record has to be added here.
      EXPECT_EQ(keys, (std::vector<std::string>{"room_name", "user_id", "index", "message"}));
      EXPECT_EQ(log.value("room_name"), "room");
      EXPECT_EQ(log.value("user_id"), std::to_string(uid));
      found = found || log.value("message").find("find center server unavailable for room: room") != std::string::npos;
    }
  }
  EXPECT_TRUE(found);
}

// The level and the last column must agree: debug and info let info records through, warn doesn't.
// Type 2 runs twice, once for each outcome.
INSTANTIATE_TEST_SUITE_P(Types, LogServiceEndToEnd,
                         ::testing::Values(LogServiceCase{"socket_service", 11, 1, "debug", true},
                                           LogServiceCase{"blocking_socket", 12, 2, "debug", true},
                                           LogServiceCase{"http_library", 13, 3, "info", true},
                                           LogServiceCase{"warnings_only", 14, 2, "warn", false}),
                         [](const ::testing::TestParamInfo<LogServiceCase>& info) { return std::string(info.param.name); });

}  // namespace

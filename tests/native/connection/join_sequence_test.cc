// Joining a room end to end: the connection handler with its join sequence against the loopback
// media service and the test DNS responder. Each scenario of the table scripts the services, drives
// the handler like the channel engine would, and checks what the application is told and what the
// services received. Timing is checked against the timers the center reply sets, with bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection/center_query.h"
#include "connection/conn_handler.h"
#include "connection/dns_resolver.h"
#include "connection/join_sequence.h"
#include "connection/join_sequence_internal.h"
#include "connection/protocol_header.h"
#include "dns/dns_responder.h"
#include "fake_observer.h"
#include "foundation/clock.h"
#include "media_service/media_service.h"
#include "support/service_checks.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivtest::waitFor;

// Records each call with the time it came, on top of the text log.
class TimedObserver : public kivtest::FakeObserver {
 public:
  void onVideoStatTick(int64_t) override {}
  // The stamp is set before the call reaches the text log. A test that has seen the log entry can
  // therefore rely on finding its time.
  void onWarning(const std::string& room, int code, const char* m) override {
    stamp("warning " + std::to_string(code));
    FakeObserver::onWarning(room, code, m);
  }
  void onUserList(const std::string& room, const Kiv::UserList& users, uint32_t t, bool reply) override {
    // Only the list that answers our own join counts as joined; notices about other users come
    // through the same call with reply false.
    if (reply) stamp("joined " + room);
    FakeObserver::onUserList(room, users, t, reply);
  }
  void onConnInterrupt(const std::string& room) override {
    stamp("interrupt");
    FakeObserver::onConnInterrupt(room);
  }
  // Times of the calls named `what`, in order.
  std::vector<Clock::time_point> times(const std::string& what) const {
    // The handler's callbacks and the polling test can get here at the same time, so the stamps
    // are copied out under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto& s : stamps_) {
      if (s.first == what) out.push_back(s.second);
    }
    return out;
  }
  int count(const std::string& what) const { return static_cast<int>(times(what).size()); }
  // Counts log entries whose whole text matches, arguments included, whereas count() goes by the
  // short names given to stamp().
  int calls(const std::string& call) const {
    int n = 0;
    for (const auto& c : log.calls()) n += c == call ? 1 : 0;
    return n;
  }

 private:
  void stamp(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.emplace_back(what, Clock::now());
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> stamps_;
};

long long msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Timers shortened through the center reply's own keys.
nlohmann::json shortTimers() { return {{"as_reconnect_delay", 400}, {"maxReconnectDelay", 200}, {"reconnectBackoff", 100}}; }

// Scenario and Rig refer to each other: a scenario's run takes the rig, and the rig is built from
// a scenario.
struct Rig;

// One row of the table. The script changes the service's behaviour before it starts; run then
// plays the application. The fields with defaults stand last so that most rows can leave them out.
// Each row has its own host number, so no two share an address.
struct Scenario {
  const char* name;
  int host;  // the services of this scenario live on loopback network 13, its DNS on 14
  std::function<void(kivpeer::Scenario&)> script;
  std::function<void(Rig&)> run;
  int domains = 1;
  kivpeer::DnsMode dnsMode = kivpeer::DnsMode::kAnswer;
  std::vector<std::string> dnsAnswer;  // empty: the media service's address
};

struct Rig {
  explicit Rig(const Scenario& s) {
    ip = kiv_test::loopbackIp(13, s.host);
    kivpeer::MediaService::Options o;
    o.address = ip;
    // Set before the script runs, so that a script can add or replace single entries, such as the
    // media host, and keep the short timers.
    o.scenario.center.config = shortTimers();
    // KIV_SERVICE_EVENTS=1 shows what the services saw, for diagnosing a failed scenario.
    if (getenv("KIV_SERVICE_EVENTS") != nullptr) {
      o.on_event = [](const std::string& e) { fprintf(stderr, "service: %s\n", e.c_str()); };
    }
    s.script(o.scenario);
    service = std::make_unique<kivpeer::MediaService>(o);
    std::string error;
    // An ASSERT cannot be used in a constructor, so the outcome is kept and the test body checks
    // it before running the scenario.
    started = service->Start(&error);
    EXPECT_TRUE(started) << error;

    kivpeer::DnsResponder::Options d;
    d.address = kiv_test::loopbackIp(14, s.host);
    // No fixed port is asked for, so the address handed to the client is taken from server() after
    // the start.
    d.port = 0;
    d.mode = s.dnsMode;
    d.addresses = s.dnsAnswer.empty() ? std::vector<std::string>{ip} : s.dnsAnswer;
    dns = std::make_unique<kivpeer::DnsResponder>(d);
    EXPECT_TRUE(dns->Start(&error)) << error;

    std::vector<std::string> domains;
    for (int i = 0; i < s.domains; ++i) domains.push_back("center" + std::to_string(i) + ".kiv-join.example");
    // Resolver address and domain list are settings outside the handler. They are in place before
    // it exists, and the destructor resets them for the next scenario.
    Kiv::setDnsServer("CN", dns->server());
    Kiv::setCenterDomainOverride(domains);
    handler = std::make_unique<Kiv::ConnHandler>();
    // The handler is given plain pointers to members of this rig, which must outlive it.
    handler->setConnObserver(&observer);
    handler->setChannelEventHandler(&sequence);
    handler->mAppKey = "kivtestkey1";
    handler->mUserName = "alice";
  }
  ~Rig() {
    // The handler goes first, while everything it uses still exists. Left to the order of the
    // members, the log capture, declared last, would be destroyed before it. It also ends the
    // client's traffic before the service is examined.
    handler.reset();
    // Checked after every scenario, whatever its own subject was.
    if (service) kiv_test::expectNoMalformedInput(*service);
    Kiv::setDnsServer("CN", "");
    Kiv::setCenterDomainOverride({});
  }

  void join(const std::string& room = "room") { handler->join(room, "token", 0); }
  // Needs both the user list of the reply and the handler's own state. The count covers the rig's
  // whole life, so after a first join it stays satisfied and isMasterJoined() alone decides;
  // scenarios about rejoining wait for a count of two instead.
  bool joined(const std::string& room = "room", int timeoutMs = 8000) {
    return waitFor([&] { return observer.count("joined " + room) > 0 && handler->isMasterJoined(); }, timeoutMs);
  }
  // Returns a copy of the last listed session of the room, or nothing if there is none. The copy
  // does not follow later changes, so waiting code has to call this again at each try.
  std::optional<kivpeer::ClientSession> session(const std::string& room) const {
    std::optional<kivpeer::ClientSession> last;
    for (const auto& s : service->Sessions()) {
      if (s.room == room) last = s;
    }
    return last;
  }
  bool serviceSees(const std::function<bool(const kivpeer::MediaService&)>& p, int ms = 5000) {
    return service->WaitFor(p, std::chrono::milliseconds(ms));
  }
  // Start and update take the full list of wanted rooms, each with a token made from its name;
  // stop is posted with an empty list.
  void postRelay(int id, const std::vector<std::string>& rooms) {
    Kiv::EventPtr e = Kiv::makeEvent("", id);
    for (const auto& r : rooms) e->relayDestinations.push_back({r, "t-" + r});
    handler->postEvent(e, Kiv::kEventKindNormal);
  }

  std::string ip;
  bool started = false;
  std::unique_ptr<kivpeer::MediaService> service;
  std::unique_ptr<kivpeer::DnsResponder> dns;
  TimedObserver observer;
  Kiv::JoinSequence sequence;
  std::unique_ptr<Kiv::ConnHandler> handler;
  kivtest::LogCapture logs;
};

void noScript(kivpeer::Scenario&) {}

// Ends a scenario that is still joined. A failing ASSERT in here returns only from this helper,
// not from the scenario that called it.
void expectLeaveSaysQuit(Rig& r, const std::string& room) {
  r.handler->leave();
  // This is the last call the application gets on leaving, so onLeave can be looked up below
  // without another wait.
  ASSERT_TRUE(waitFor([&] { return r.observer.log.has("onMuteResult(,-1,0)"); }));
  EXPECT_TRUE(r.observer.log.has("onLeave(" + room + ",0,0)"));
  // The quit message travels separately from the callbacks, so the service may see it later than
  // the application sees the end.
  ASSERT_TRUE(r.serviceSees([&](const kivpeer::MediaService&) {
    auto s = r.session(room);
    return s && !s->quit_messages.empty();
  }));
  EXPECT_EQ(r.session(room)->quit_messages.front(), nlohmann::json({{"type", "quit"}}));
  EXPECT_FALSE(r.handler->isStarted());
}

// The table is built once, on the first call, and the test parameters are taken from it.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table = {
      {"HappyPathJoinsWithTheUserListAndLeaves", 1, noScript,
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         EXPECT_TRUE(r.observer.log.has("onUserList(room,1,1)"));
         auto s = r.session("room");
         ASSERT_TRUE(s.has_value());
         EXPECT_EQ(s->app_key, "kivtestkey1");
         EXPECT_EQ(s->user_name, "alice");
         Kiv::ChannelPtr master = r.handler->getMasterChannel();
         ASSERT_NE(master, nullptr);
         // The ids the client works with must be those the service assigned to this session.
         EXPECT_EQ(master->mAckedUid.load(), s->uid);
         EXPECT_EQ(master->mRoomId.load(), s->room_id);
         // Wanted role talker: the role command follows the join as audience.
         ASSERT_TRUE(waitFor([&] { return master->mRole.load() == 0 && r.session("room")->unit.role == 0; }));
         // Joining over TCP does not wait for the datagram side, so the binding by token is
         // awaited on its own.
         ASSERT_TRUE(r.serviceSees([&](const kivpeer::MediaService&) { return r.session("room")->udp_bound; }));
         EXPECT_EQ(r.session("room")->token_state, "ok");
         // View sizes go out only with video on, and then as one command.
         r.handler->sendViewUpdate({{320, 240, 7}});
         // The call before this came with video off and the next one has an empty list; neither
         // may produce a command. Only the list of two sizes is expected at the service.
         r.handler->mVideoEnabled = 1;
         r.handler->sendViewUpdate({});
         r.handler->sendViewUpdate({{320, 240, 7}, {640, 360, 9}});
         const nlohmann::json wanted = nlohmann::json::parse(
             R"({"type":"view_update","size":[{"w":320,"h":240,"id":7},{"w":640,"h":360,"id":9}]})");
         auto viewUpdates = [&] {
           int n = 0;
           const auto session = r.session("room");
           // The type check comes first because value() throws on anything that is not a JSON
           // object.
           for (const auto& c : session->video_commands) n += c.is_object() && c.value("type", "") == "view_update" ? 1 : 0;
           return n;
         };
         ASSERT_TRUE(waitFor([&] { return viewUpdates() >= 1; }));
         // Gives a surplus command time to arrive before the exact count is taken.
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_EQ(viewUpdates(), 1);
         bool found = false;
         const auto session = r.session("room");
         // Compared as JSON values, so the order of the keys in the sent text does not matter.
         for (const auto& c : session->video_commands) found = found || c == wanted;
         EXPECT_TRUE(found);
         r.handler->mVideoEnabled = 0;
         // A second join changes nothing.
         r.join();
         ASSERT_TRUE(waitFor([&] { return r.observer.log.has("onError(,1,already joined)"); }));
         expectLeaveSaysQuit(r, "room");
         // Searched after leaving, so the lines of the whole session are covered: the application
         // key must not appear in any of them.
         for (const std::string& line : r.logs.lines()) EXPECT_EQ(line.find("kivtestkey1"), std::string::npos) << line;
       }},
      {"DnsFailureOfTwoDomainsRetriesAfterASecond", 2, noScript,
       [](Rig& r) {
         r.join();
         // Three failures are needed: one for each of the two domains, and a third that opens the
         // next round.
         ASSERT_TRUE(waitFor([&] { return r.observer.count("warning 1001") >= 3; }, 6000));
         const auto w = r.observer.times("warning 1001");
         // The second domain follows at once; the round after the last domain waits 1000 ms.
         EXPECT_LT(msBetween(w[0], w[1]), 900);
         // Together the bounds tell the two kinds of step apart: under 900 ms within a round, and
         // about 1000 ms, less a 50 ms margin, between rounds.
         EXPECT_GE(msBetween(w[1], w[2]), 950);
         EXPECT_TRUE(r.logs.contains("all dns tried, retry later"));
         // The resolver recovers while the client is still retrying; no new join() is made.
         r.dns->SetMode(kivpeer::DnsMode::kAnswer);
         ASSERT_TRUE(r.joined());
       },
       2, kivpeer::DnsMode::kNxDomain},
      {"CenterRefusedMovesOnWithBackOff", 3, noScript,
       [](Rig& r) {
         // The name resolves to an address where no center listens.
         r.join();
         ASSERT_TRUE(waitFor([&] { return r.observer.count("warning 1002") >= 2; }, 8000));
         const auto w = r.observer.times("warning 1002");
         // A lower bound only: it shows that the client pauses instead of trying again at once.
         EXPECT_GE(msBetween(w[0], w[1]), 100);
         // From here on the same name leads to the real service, so a later attempt succeeds only
         // if the name is resolved again.
         r.dns->SetAddresses({r.ip});
         ASSERT_TRUE(r.joined("room", 10000));
       },
       1, kivpeer::DnsMode::kAnswer, {kiv_test::loopbackIp(15, 3)}},
      {"CenterClosingTheQueryIsRejection", 4,
       [](kivpeer::Scenario& s) {
         s.center.action = kivpeer::CenterAction::kClose;
         // One query is closed and later ones are answered, so the join still has to succeed.
         s.center.times = 1;
         // The client also asks over UDP. An answer there would complete the join without the
         // closed connection ever mattering.
         s.center.answer_udp = false;
       },
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         EXPECT_GE(r.observer.count("warning 1005"), 1);
       }},
      {"UnusableReplyMovesOn", 5,
       [](kivpeer::Scenario& s) {
         s.center.action = kivpeer::CenterAction::kUnusable;
         // Only one reply is spoiled; the join that follows must come from a later one.
         s.center.times = 1;
       },
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         EXPECT_GE(r.observer.count("warning 1006"), 1);
       }},
      {"RedirectIsFollowed", 6,
       [](kivpeer::Scenario& s) {
         s.center.action = kivpeer::CenterAction::kRedirect;
         // The target is a second service at host 106, which the scenario starts itself before
         // joining.
         s.center.redirect = {{kiv_test::loopbackIp(13, 106), 9018, 9019}};
       },
       [](Rig& r) {
         kivpeer::MediaService::Options o;
         o.address = kiv_test::loopbackIp(13, 106);
         o.scenario.center.config = shortTimers();
         kivpeer::MediaService second(o);
         std::string error;
         ASSERT_TRUE(second.Start(&error)) << error;
         r.join();
         ASSERT_TRUE(r.joined());
         EXPECT_TRUE(r.logs.contains("redirect center request for room: room"));
         EXPECT_EQ(second.Sessions().size(), 1u);
         // The session must exist only at the target; the first service has done no more than
         // redirect.
         EXPECT_TRUE(r.service->Sessions().empty());
         // The second service is local to this function and ends with it. The client has to be
         // gone by then, or it would see a lost connection and start to reconnect. The rig's
         // destructor then finds no handler left, which is harmless.
         r.handler.reset();
       }},
      {"BannedClientStopsWithoutRetry", 7,
       [](kivpeer::Scenario& s) { s.center.action = kivpeer::CenterAction::kBan; },
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(waitFor([&] { return r.observer.log.has("onConnLost()"); }));
         // Looked up without waiting: the error has to reach the application before the loss of
         // the connection does.
         EXPECT_TRUE(r.observer.log.has("onError(room,7,client baned by server)"));
         // The query of the other transport may still be on its way; after that nothing more comes.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         // The count is taken after the pause and compared 1500 ms later; any retry in between
         // would raise it.
         const uint64_t queries = r.service->Stats().center_queries;
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         EXPECT_EQ(r.service->Stats().center_queries, queries);
         EXPECT_EQ(r.handler->getMasterStatus(), Kiv::kStatusIdle);
       }},
      {"SilentCenterTimesOutIntoTheRetry", 8,
       [](kivpeer::Scenario& s) {
         s.center.action = kivpeer::CenterAction::kSilence;
         s.center.times = 1;
       },
       [](Rig& r) {
         const auto start = Clock::now();
         r.join();
         ASSERT_TRUE(r.joined("room", 10000));
         // Measured from join() to the user list, so it contains the whole time-out plus the
         // successful second attempt. The 4000 ms above the time-out are slack for a slow machine.
         const long long took = msBetween(start, r.observer.times("joined room").front());
         EXPECT_GE(took, Kiv::join_detail::kQueryTimeoutMs);
         EXPECT_LT(took, Kiv::join_detail::kQueryTimeoutMs + 4000);
         EXPECT_TRUE(r.logs.contains("query timeout"));
       }},
      {"MediaServerRefusedReconnectsAfterTheConfiguredDelay", 9,
       [](kivpeer::Scenario& s) { s.center.config["host"] = kiv_test::loopbackIp(15, 9); },  // nothing listens there
       [](Rig& r) {
         // The center answers normally here but names a media host without a listener, so the
         // failure lies one step later than in the center scenarios.
         r.join();
         ASSERT_TRUE(waitFor([&] { return r.observer.count("warning 1007") >= 2; }, 8000));
         const auto w = r.observer.times("warning 1007");
         EXPECT_GE(msBetween(w[0], w[1]), 400);  // as_reconnect_delay of the reply
         EXPECT_LT(msBetween(w[0], w[1]), 4000);
         kivpeer::Scenario fixed = r.service->GetScenario();
         // Without this entry the service is reached at its own address again. The join can then
         // succeed only if the reconnect asks the center anew and does not reuse the old host.
         fixed.center.config.erase("host");
         r.service->SetScenario(fixed);
         ASSERT_TRUE(r.joined());
         EXPECT_TRUE(r.logs.contains("event reconnect for master channel room"));
       }},
      {"BadHandshakeReplyReconnects", 10,
       [](kivpeer::Scenario& s) {
         // 110 is the type of the handshake message. The rule acts once, so the second attempt
         // gets a proper reply.
         s.media_rules.push_back({110, false, kivpeer::FaultAction::kMalformedLength, 0, 1});
       },
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         // Exactly one, since a second warning would mean that the repeated handshake failed too.
         EXPECT_EQ(r.observer.count("warning 1010"), 1);
         EXPECT_TRUE(r.logs.contains("valid data handshake data error for room: room"));
       }},
      {"SilentHandshakeTimesOutIntoTheRetry", 19,
       [](kivpeer::Scenario& s) { s.media_rules.push_back({110, false, kivpeer::FaultAction::kDrop, 0, 1}); },
       [](Rig& r) {
         // The rule drops one handshake message. No reply and no closed connection tells the
         // client, so only its own timer can move the join on.
         const auto start = Clock::now();
         r.join();
         ASSERT_TRUE(r.joined("room", 12000));
         const long long took = msBetween(start, r.observer.times("joined room").front());
         EXPECT_GE(took, Kiv::join_detail::kHandshakeTimeoutMs + 400);  // time-out, then as_reconnect_delay
         EXPECT_LT(took, Kiv::join_detail::kHandshakeTimeoutMs + 4000);
         EXPECT_TRUE(r.logs.contains("handshake timeout"));
       }},
      {"SilentServerWhileJoinedForcesAReconnect", 20, noScript,
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         const uint32_t uid = r.handler->getMasterChannel()->mAckedUid.load();
         // Waits until heartbeats are flowing, so that the silence interrupts a running exchange.
         ASSERT_TRUE(waitFor([&] { return r.session("room")->heartbeats.size() >= 1; }));
         // The service stops answering but does not close the connection, unlike in the scenario
         // after this one, so the client has to notice by itself.
         ASSERT_TRUE(r.service->SetSilent(uid, true));
         const auto silent = Clock::now();
         ASSERT_TRUE(waitFor([&] { return r.observer.count("interrupt") >= 1; }, 10000));
         const long long after = msBetween(silent, r.observer.times("interrupt").front());
         // The last message came at most one heartbeat period before the silence began.
         EXPECT_GE(after, 6901 - 2300 - 200);
         // With the lower bound this gives a window from 4401 to 7901 ms after the silence began.
         EXPECT_LT(after, 6901 + 1000);
         EXPECT_TRUE(r.logs.contains("new heart beat timeout, reconnect"));
         // The first stamp is from the original join, so the second one marks the rejoin.
         ASSERT_TRUE(waitFor([&] { return r.observer.count("joined room") >= 2; }, 8000));
       }},
      {"InterruptedWhileJoinedRejoins", 11, noScript,
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         const uint32_t uid = r.handler->getMasterChannel()->mAckedUid.load();
         ASSERT_TRUE(r.service->CloseConnection(uid));
         ASSERT_TRUE(waitFor([&] { return r.observer.count("joined room") >= 2; }, 8000));
         EXPECT_TRUE(r.observer.log.has("onWarning(room,1009,connection interrupt)"));
         // Index 1 is the second join. The gap contains the reconnect delay of 400 ms from the
         // center reply.
         const long long gap = msBetween(r.observer.times("interrupt").front(), r.observer.times("joined room")[1]);
         EXPECT_GE(gap, 400);
         // The acknowledgement reports the users before it logs and clears the reconnect flag.
         EXPECT_TRUE(waitFor([&] { return r.logs.contains("rejoin room sucess via"); }));
         EXPECT_TRUE(waitFor([&] { return !r.handler->isReconnect("room"); }));
       }},
      {"CertificateRejectionFailsTheJoin", 12,
       [](kivpeer::Scenario& s) { s.app_key = "anotherkey1"; },
       [](Rig& r) {
         // The service was given another application key than the rig's handler uses, so it cannot
         // accept this handshake.
         r.join();
         ASSERT_TRUE(waitFor([&] { return r.observer.log.has("onJoinFail(room,6,connect server with invalid appkey)"); }));
         // Not waited for: the general error has to be there by the time the failed join is
         // reported.
         EXPECT_TRUE(r.observer.log.has("onError(room,6,appkey invalid)"));
         EXPECT_FALSE(r.handler->isMasterJoined());
         EXPECT_EQ(r.observer.count("joined room"), 0);
       }},
      {"KickReachesTheApplication", 13, noScript,
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         const uint32_t uid = r.handler->getMasterChannel()->mAckedUid.load();
         ASSERT_TRUE(r.service->Kick(uid));
         ASSERT_TRUE(waitFor([&] { return r.observer.log.has("onConnLost()"); }));
         EXPECT_EQ(r.observer.calls("onConnLost()"), 1);
         ASSERT_TRUE(r.serviceSees([&](const kivpeer::MediaService&) { return !r.session("room")->quit_messages.empty(); }));
         // The client confirms a kick with a message of type kick, not with the quit it sends when
         // leaving.
         EXPECT_EQ(r.session("room")->quit_messages.front(), nlohmann::json({{"type", "kick"}}));
         // Twice the configured reconnect delay of 400 ms, so an attempt to come back would have
         // shown by now.
         std::this_thread::sleep_for(std::chrono::milliseconds(800));
         EXPECT_EQ(r.service->Sessions().size(), 1u);  // no reconnect
         // A kick ends the connection but does not stop the handler, whereas leave() does.
         EXPECT_TRUE(r.handler->isStarted());
       }},
      {"HeartbeatsKeepTheSessionFor15Seconds", 14, noScript,
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         const auto start = Clock::now();
         std::this_thread::sleep_for(std::chrono::seconds(15));
         // The real duration is used because a sleep may last longer than asked. For 15000 ms the
         // bounds come to 6 to 8 TCP heartbeats and at least 6 over UDP.
         const long long elapsed = msBetween(start, Clock::now());
         auto s = r.session("room");
         ASSERT_TRUE(s.has_value());
         // A TCP heartbeat every 2300 ms (plus at most one worker wait), a UDP one every 2000 ms.
         EXPECT_GE(static_cast<long long>(s->heartbeats.size()), elapsed / (2300 + 200));
         EXPECT_LE(static_cast<long long>(s->heartbeats.size()), elapsed / 2300 + 2);
         EXPECT_GE(static_cast<long long>(s->udp_heartbeats), elapsed / (2000 + 200));
         EXPECT_EQ(r.observer.count("interrupt"), 0);
         EXPECT_EQ(r.service->Sessions().size(), 1u);
         ASSERT_GE(s->heartbeats.size(), 2u);
         // Only the first heartbeat of a session carries this entry; the second shows that it is
         // not repeated, while the mute list is sent again.
         EXPECT_TRUE(s->heartbeats[0].contains("kv"));
         EXPECT_FALSE(s->heartbeats[1].contains("kv"));
         EXPECT_TRUE(s->heartbeats[1].contains("audioMute"));
       }},
      {"TwoHundredMutedUsersOverSessionsKeepTheHeartbeat", 40, noScript,
       [](Rig& r) {
         // The mute lists of the heartbeat outgrow one command; the heartbeat must go on, and each
         // session starts without the users muted in the one before.
         auto mutedIn = [&](size_t from) {
           // Collects the muted users from the given heartbeat on and checks the size of each
           // command on the way. A set is used because the same user may appear in more than one
           // heartbeat.
           std::set<uint32_t> uids;
           const auto s = r.session("room");
           for (size_t i = from; s && i < s->heartbeats.size(); ++i) {
             EXPECT_LE(s->heartbeats[i].dump().size(), Kiv::kMaxCommandPayload);
             for (const auto& e : s->heartbeats[i].value("audioMute", nlohmann::json::array())) uids.insert(e["uid"].get<uint32_t>());
           }
           return uids;
         };
         for (uint32_t session = 0; session < 2; ++session) {
           // The helper at the end of the loop waits for an entry that the first session also
           // leaves in the log. Without clearing it, the second wait would end at once.
           r.observer.log.clear();
           r.join();
           ASSERT_TRUE(r.joined());
           // The sessions use separate ranges, 100000 to 100199 and 101000 to 101199, so a user
           // carried over from the first would fall below the base of the second.
           const uint32_t base = 100000 + session * 1000;
           for (uint32_t u = 0; u < 200; ++u) r.handler->mute(base + u, true);
           // One heartbeat is skipped because it may have been put together while the mutes were
           // still being entered.
           const size_t from = r.session("room")->heartbeats.size() + 1;  // after the mutes
           ASSERT_TRUE(waitFor([&] { return r.session("room")->heartbeats.size() >= from + 2; }, 8000))
               << "the heartbeat stopped";
           const std::set<uint32_t> seen = mutedIn(from);
           // More users than one heartbeat holds: the window moved on between the two.
           EXPECT_GT(seen.size(), 60u);
           // Every reported user must belong to this session's own 200.
           for (uint32_t uid : seen) {
             EXPECT_GE(uid, base);
             EXPECT_LT(uid, base + 200);
           }
           expectLeaveSaysQuit(r, "room");
         }
       }},
      {"MediaServerGivenByNameGetsItsDatagramsThrough", 41,
       [](kivpeer::Scenario& s) { s.center.config["host"] = "media.kiv-join.example"; },
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         Kiv::ChannelPtr master = r.handler->getMasterChannel();
         ASSERT_NE(master, nullptr);
         // The name has to be resolved to an address in host byte order, since incoming datagrams
         // are compared with it.
         EXPECT_EQ(master->serverUdpAddress(), kivtest::hostOrderIpv4(r.ip));
         // The service's UDP heartbeat replies pass the source check.
         ASSERT_TRUE(waitFor([&] { return master->mLastUdpHeartbeatReplyMs.load() != 0; }, 5000));
         expectLeaveSaysQuit(r, "room");
       }},
      {"MuteAndRoleAreResentUntilAcknowledged", 15,
       [](kivpeer::Scenario& s) {
         // 116 is the mute command and 118, below, the role command. The last number is how many
         // messages the rule drops, so the third of each gets through.
         s.media_rules.push_back({116, false, kivpeer::FaultAction::kDrop, 0, 2});
         s.media_rules.push_back({118, false, kivpeer::FaultAction::kDrop, 0, 2});
       },
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         Kiv::ChannelPtr master = r.handler->getMasterChannel();
         ASSERT_TRUE(waitFor([&] { return master->mRole.load() == 0; }, 5000));
         r.handler->mute(0, true);
         ASSERT_TRUE(waitFor([&] { return master->mAckedAudioMute.load() == 1; }, 5000));
         // Longer than the interval between two sends, so a fourth copy sent despite the
         // acknowledgement would be counted.
         std::this_thread::sleep_for(std::chrono::milliseconds(700));
         auto s = r.session("room");
         std::vector<long long> mutes, roles;
         // The service lists dropped commands as well, which is why all three sends can be
         // counted.
         for (const auto& m : s->commands) {
           if (m.header.type == 116) mutes.push_back(m.header.send_time);
           if (m.header.type == 118) roles.push_back(m.header.send_time);
         }
         EXPECT_EQ(mutes.size(), 3u);  // two dropped, the third acknowledged, then no more
         EXPECT_EQ(roles.size(), 3u);
         // The gaps come from the send times in the message headers, so delays on the way to the
         // service do not distort them.
         for (size_t i = 1; i < mutes.size(); ++i) EXPECT_GE(mutes[i] - mutes[i - 1], 490);
         for (size_t i = 1; i < roles.size(); ++i) EXPECT_GE(roles[i] - roles[i - 1], 490);
       }},
      {"RefusedCommandIsNotAcknowledged", 18,
       [](kivpeer::Scenario& s) { s.media_rules.push_back({116, false, kivpeer::FaultAction::kDrop, 0, -1}); },
       [](Rig& r) {
         // The rule drops mute commands without limit. The service therefore never acknowledges
         // one by itself, and the replies made by hand below are the only ones.
         r.join();
         ASSERT_TRUE(r.joined());
         Kiv::ChannelPtr master = r.handler->getMasterChannel();
         const uint32_t uid = master->mAckedUid.load();
         r.handler->mute(0, true);
         ASSERT_TRUE(r.serviceSees([&](const kivpeer::MediaService&) {
           const auto session = r.session("room");
           for (const auto& m : session->commands) {
             if (m.header.type == 116) return true;
           }
           return false;
         }));
         // Apart from its status this is a normal acknowledgement: same type, user and room as the
         // command it answers.
         kivpeer::Header refusal;
         refusal.response = true;
         refusal.type = 116;
         refusal.uid = uid;
         refusal.room_id = master->mRoomId.load();
         refusal.status = 1;
         ASSERT_TRUE(r.service->SendMessage(uid, refusal, {}, false));
         ASSERT_TRUE(waitFor([&] { return r.logs.contains("command 116 refused with status 1"); }));
         // The log line has been seen, so the refusal was handled by now and the mute still counts
         // as unacknowledged.
         EXPECT_EQ(master->mAckedAudioMute.load(), 0);
         // The same reply with status 0 is accepted afterwards, which shows that the refusal did
         // not close the matter.
         refusal.status = 0;
         ASSERT_TRUE(r.service->SendMessage(uid, refusal, {}, false));
         EXPECT_TRUE(waitFor([&] { return master->mAckedAudioMute.load() == 1; }));
       }},
      {"LeaveSaysQuitOnEveryChannel", 16, noScript,
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         r.postRelay(Kiv::EVENT_UI_START_CHANNEL_RELAY, {"relayA", "relayB"});
         // State 2 is reported once for each relay room, so two calls mean that both are
         // connected.
         ASSERT_TRUE(waitFor([&] { return r.observer.calls("onChannelRelayStateChanged(2,0)") == 2; }, 8000));
         r.handler->leave();
         ASSERT_TRUE(waitFor([&] { return r.observer.log.has("onMuteResult(,-1,0)"); }));
         for (const char* room : {"room", "relayA", "relayB"}) {
           ASSERT_TRUE(r.serviceSees([&](const kivpeer::MediaService&) {
             auto s = r.session(room);
             // The session may not exist yet on the first tries, so it is tested before its
             // messages are read.
             return s && !s->quit_messages.empty();
           })) << room << " " << [&] {
             // Built only when the assertion fails: for each session its room, user id, number of
             // quit messages, command types and last error.
             std::string d;
             for (const auto& x : r.service->Sessions()) {
               d += x.room + ":" + std::to_string(x.uid) + ":" + std::to_string(x.quit_messages.size()) + ":" +
                    std::to_string(x.commands.size()) + "[" + [&] { std::string t; for (auto& m : x.commands) t += std::to_string(m.header.type) + ","; return t; }() + "] " + (x.errors.empty() ? "" : x.errors.back()) + " ";
             }
             return d;
           }();
         }
         EXPECT_TRUE(r.observer.log.has("onLeave(relayA,1,0)"));
         EXPECT_TRUE(r.observer.log.has("onLeave(relayB,1,0)"));
         // The closing call must come after onLeave of every channel, relays included.
         EXPECT_EQ(r.observer.log.calls().back(), "onMuteResult(,-1,0)");
         EXPECT_TRUE(r.handler->copyChannels().empty());
       }},
      {"RelayStartUpdateAndStop", 17, noScript,
       [](Rig& r) {
         r.join();
         ASSERT_TRUE(r.joined());
         r.postRelay(Kiv::EVENT_UI_START_CHANNEL_RELAY, {"A", "B"});
         ASSERT_TRUE(waitFor([&] { return r.observer.calls("onChannelRelayStateChanged(2,0)") == 2; }, 8000));
         EXPECT_EQ(r.observer.calls("onChannelRelayStateChanged(1,0)"), 2);
         // Remembered so that the update can be shown to leave B's session alone and not replace
         // it with a new one of the same name.
         const uint32_t sessionB = r.session("B")->id;
         // From A and B to B and C: A has to leave, C has to join and B has to stay.
         r.postRelay(Kiv::EVENT_UI_UPDATE_CHANNEL_RELAY, {"B", "C"});
         // Three in total: two from the start and one for C. B adds none, as it is already
         // connected.
         ASSERT_TRUE(waitFor([&] { return r.observer.calls("onChannelRelayStateChanged(2,0)") == 3; }, 8000));
         ASSERT_TRUE(r.serviceSees([&](const kivpeer::MediaService&) { return !r.session("A")->quit_messages.empty(); }));
         EXPECT_EQ(r.handler->findChannel("A"), nullptr);
         ASSERT_NE(r.handler->findChannel("C"), nullptr);
         EXPECT_EQ(static_cast<uint32_t>(r.session("B")->id), sessionB);  // B untouched
         EXPECT_TRUE(r.session("B")->quit_messages.empty());
         r.postRelay(Kiv::EVENT_UI_STOP_CHANNEL_RELAY, {});
         ASSERT_TRUE(waitFor([&] { return r.observer.log.has("onChannelRelayStateChanged(0,0)"); }));
         // The last number is 1 when a relay is stopped on its own and 0 when the whole handler
         // leaves.
         EXPECT_TRUE(r.observer.log.has("onLeave(B,1,1)"));
         EXPECT_TRUE(r.observer.log.has("onLeave(C,1,1)"));
         // Only the master channel remains, and it must stay joined.
         EXPECT_EQ(r.handler->copyChannels().size(), 1u);
         EXPECT_TRUE(r.handler->isMasterJoined());
         ASSERT_TRUE(r.serviceSees([&](const kivpeer::MediaService&) {
           return !r.session("B")->quit_messages.empty() && !r.session("C")->quit_messages.empty();
         }));
       }},
  };
  return table;
}

// GoogleTest finds this by argument type and prints the scenario's name instead of the bytes of
// the struct.
void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class JoinSequenceTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(JoinSequenceTest, Scenario) {
  Rig rig(GetParam());
  // Without the service the scenario would only run into its time-outs. Once run() returns, even
  // early after a failed ASSERT, the rig's destructor still makes its closing checks.
  ASSERT_TRUE(rig.started);
  GetParam().run(rig);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, JoinSequenceTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Join notices of a hostile server: the users the client keeps stay bounded, whatever the notices
// hold; a user who leaves makes room again.
TEST(RemoteUserBound, JoinNoticesBeyondTheBoundAreNotTaken) {
  kivtest::FakeObserver observer;
  // The sequence is called directly here with hand-made payloads; no service or connection takes
  // part.
  Kiv::JoinSequence sequence;
  Kiv::ConnHandler handler;
  handler.setConnObserver(&observer);
  auto channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  // Must equal the room id passed to onControlRequest below.
  channel->mRoomId = 5;
  handler.setMasterChannel(channel);
  kivtest::LogCapture logs;
  auto notice = [](uint32_t first, uint32_t count) {
    // A little-endian count followed by one fixed-size unit per user. The count is always true
    // here; only the number of users is excessive.
    std::vector<uint8_t> payload(4 + static_cast<size_t>(count) * Kiv::kUserUnitSize, 0);
    Kiv::writeLe32(payload.data(), count);
    for (uint32_t i = 0; i < count; ++i) {
      Kiv::UserUnit u{};
      u.userId = first + i;
      memcpy(payload.data() + 4 + static_cast<size_t>(i) * Kiv::kUserUnitSize, &u, sizeof(u));
    }
    return payload;
  };
  size_t delivered = 0;
  for (uint32_t round = 0; round < 3; ++round) {
    // The rounds cover 1000 to 2699, 2700 to 4399 and 4400 to 6099. These are 5100 different
    // users, so none is refused merely for being known already.
    const auto payload = notice(1000 + round * 1700, 1700);
    observer.log.clear();
    sequence.onControlRequest(handler, Kiv::PT_JOIN, 1, 0, 5, payload.data(), static_cast<int>(payload.size()), 0);
    for (const auto& call : observer.log.calls()) {
      const size_t comma = call.find(',');
      // The number after the first comma is how many users the call delivered; the conversion
      // stops at the next comma.
      delivered += std::stoul(call.substr(comma + 1));
    }
  }
  // What was passed to the application and what is stored have to agree, so users beyond the bound
  // are not reported either.
  EXPECT_EQ(delivered, Kiv::kMaxRemoteUsers);
  EXPECT_EQ(channel->mRemoteUsers.size(), Kiv::kMaxRemoteUsers);
  EXPECT_TRUE(logs.contains("user table full"));
  // One leaves: one newcomer is taken; a user already known is passed on again.
  sequence.onControlRequest(handler, Kiv::PT_LEAVE, 2, 1000, 5, nullptr, 0, 0);
  // Two unknown users, 6100 and 6101, compete for the single place that user 1000 has freed.
  const auto again = notice(1000 + 3 * 1700, 2);
  observer.log.clear();
  sequence.onControlRequest(handler, Kiv::PT_JOIN, 3, 0, 5, again.data(), static_cast<int>(again.size()), 0);
  EXPECT_TRUE(observer.log.has("onUserList(room,1,0)"));
  // User 1001 came in the first round and is still stored. The table is full again, but a known
  // user needs no new place.
  const auto known = notice(1001, 1);
  observer.log.clear();
  sequence.onControlRequest(handler, Kiv::PT_JOIN, 4, 0, 5, known.data(), static_cast<int>(known.size()), 0);
  EXPECT_TRUE(observer.log.has("onUserList(room,1,0)"));
}

}  // namespace

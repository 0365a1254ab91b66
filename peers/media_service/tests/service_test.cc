// End-to-end tests of the service: a test client speaking the client's side over loopback.
#include <gtest/gtest.h>
#include <lz4.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "media_service/media_service.h"
#include "media_service/tests/test_client.h"
#include "support/loopback_net.h"

namespace kivpeer {
namespace {

using testing::MakeQuery;
using testing::QueryCenter;
using testing::Received;
using testing::TestClient;
using Json = nlohmann::json;

// Each test has its own address: the center ports are fixed.
std::string NextAddress() {
  // The first service gets host part 10, the next 11 and so on, so services started one after
  // another do not meet on the same ports.
  static std::atomic<int> n{10};
  return kiv_test::loopbackIp(53, n++);
}

// Holds one service per test. StartService has to run first, since Joined connects to address_ and
// asks service_ about the new session; later changes of behaviour go through SetScenario on the
// running service.
class ServiceTest : public ::testing::Test {
 protected:
  void StartService(Scenario scenario = {}) {
    address_ = NextAddress();
    MediaService::Options o;
    o.address = address_;
    o.scenario = std::move(scenario);
    service_ = std::make_unique<MediaService>(o);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
  }

  // Returns a client that is ready for media: it waits up to two seconds until the service has
  // bound the client's UDP path, so audio sent right afterwards can be relayed. Failures are
  // EXPECTs because the ASSERT macros need a function that returns void.
  std::unique_ptr<TestClient> Joined(uint32_t uid, const std::string& room = "room",
                                     const std::string& key = "test-app-key") {
    TestClient::Config c;
    c.address = address_;
    c.uid = uid;
    c.room = room;
    c.app_key = key;
    c.name = "user" + std::to_string(uid);
    auto client = std::make_unique<TestClient>(c);
    std::string error;
    EXPECT_TRUE(client->Join(&error)) << error;
    // Wait until the service knows the client's media path.
    const uint32_t assigned = client->uid();
    EXPECT_TRUE(service_->WaitFor(
        [&](const MediaService& s) {
          auto session = s.SessionOf(assigned);
          return session && session->udp_bound;
        },
        std::chrono::seconds(2)));
    return client;
  }

  // A message over TCP.
  static auto Type(uint8_t type, bool response) {
    // Captures by value, as the predicate outlives the parameters of this function.
    return [=](const Received& r) {
      return !r.udp && r.header.type == type && r.header.response == response;
    };
  }

  std::string address_;
  std::unique_ptr<MediaService> service_;
};

// Sends the same query over TCP and then over UDP, and checks both the answers and the service's
// own record of what it was asked. The configured JSON fields must appear in the answer beside the
// standard ones.
TEST_F(ServiceTest, CenterAnswersTheQueryOnBothTransports) {
  Scenario s;
  s.app_id = 77;
  s.center.config = {{"udp_check_time", 3000}, {"audienceMode", "udp"}};
  StartService(s);
  // TCP goes first, which is why queries[0] below is the TCP query and the following ones are UDP
  // copies.
  for (bool udp : {false, true}) {
    auto reply = QueryCenter(address_, MakeQuery("key", "lobby", 5), udp);
    ASSERT_TRUE(reply) << "udp " << udp;
    EXPECT_EQ((*reply)["code"], 0);
    EXPECT_EQ((*reply)["host"], address_);
    EXPECT_EQ((*reply)["port"], 9010);
    EXPECT_EQ((*reply)["appId"], 77);
    EXPECT_EQ((*reply)["udp_check_time"], 3000);
    EXPECT_TRUE((*reply)["message"].is_string());
    EXPECT_TRUE((*reply)["roomId"].is_number_unsigned());
  }
  // The UDP copies after the answered one may still be on their way.
  EXPECT_TRUE(service_->WaitFor([](const MediaService& m) { return m.CenterQueries().size() == 4; },
                                std::chrono::seconds(2)));
  const auto queries = service_->CenterQueries();
  ASSERT_EQ(queries.size(), 4u) << "one TCP query and three UDP copies";
  EXPECT_FALSE(queries[0].udp);
  EXPECT_TRUE(queries[1].udp);
  EXPECT_TRUE(queries[0].halves_match);
  EXPECT_EQ(queries[0].json["roomName"], "lobby");
  EXPECT_EQ(queries[0].json["cmd"], "query");
}

// Walks one running service through the ways it can treat a center query. Some give a reply with a
// code, the others must leave the client without a usable reply.
TEST_F(ServiceTest, CenterActions) {
  struct Case {
    CenterAction action;
    std::optional<int> code;  // nullopt: no answer
  } cases[] = {
      {CenterAction::kRedirect, 302}, {CenterAction::kBan, -8},         {CenterAction::kUnusable, 1},
      {CenterAction::kClose, std::nullopt}, {CenterAction::kSilence, std::nullopt},
      {CenterAction::kMalformedLength, std::nullopt},
  };
  StartService();
  for (const auto& c : cases) {
    Scenario s;
    s.center.action = c.action;
    // Set for every case, but looked at only for the redirect action.
    s.center.redirect = {{"127.0.53.250", 9018, 9019}, {"127.0.53.251", 9018, 9019}};
    service_->SetScenario(s);
    auto reply = QueryCenter(address_, MakeQuery("key", "r", 1), false, 300);
    // Comparing presence first catches both a missing answer and an unwanted one; only then is the
    // code read.
    ASSERT_EQ(reply.has_value(), c.code.has_value()) << static_cast<int>(c.action);
    if (!reply) continue;
    EXPECT_EQ((*reply)["code"], *c.code);
    if (c.action == CenterAction::kRedirect) {
      ASSERT_EQ((*reply)["cs_list"].size(), 2u);
      EXPECT_EQ((*reply)["cs_list"][1]["host"], "127.0.53.251");
      EXPECT_EQ((*reply)["cs_list"][0]["tcp_port"], 9018);
    }
  }
}

TEST_F(ServiceTest, CenterBehaviourForAFirstNumberOfQueries) {
  Scenario s;
  s.center.action = CenterAction::kUnusable;
  s.center.times = 1;
  StartService(s);
  // One attempt over both transports is refused on both; the next attempt is answered.
  EXPECT_EQ((*QueryCenter(address_, MakeQuery("key", "r", 1), false))["code"], 1);
  // The count of one covers both transports of the attempt: the two queries made with 1 are
  // refused, the two made with 2 are answered.
  EXPECT_EQ((*QueryCenter(address_, MakeQuery("key", "r", 1), true))["code"], 1);
  EXPECT_EQ((*QueryCenter(address_, MakeQuery("key", "r", 2), false))["code"], 0);
  EXPECT_EQ((*QueryCenter(address_, MakeQuery("key", "r", 2), true))["code"], 0);

  s.center.times = -1;
  s.center.action = CenterAction::kAnswer;
  s.center.answer_tcp = false;  // only UDP queries are answered
  service_->SetScenario(s);
  EXPECT_FALSE(QueryCenter(address_, MakeQuery("key", "r", 3), false, 300));
  EXPECT_TRUE(QueryCenter(address_, MakeQuery("key", "r", 3), true, 300));
}

// Joins two clients that want the same uid, and checks what each is told: the newcomer gets the
// full user list, the one already there gets a notice about the newcomer.
TEST_F(ServiceTest, JoinAcknowledgesAndTellsTheOthers) {
  StartService();
  auto a = Joined(11);
  EXPECT_EQ(a->uid(), 11u) << "the wanted uid is kept when free";
  EXPECT_EQ(a->reply().ack.status, 0u);
  // The list in the reply includes the joining user, so the first to enter sees one entry and the
  // second sees two.
  ASSERT_EQ(a->reply().users.size(), 1u);
  EXPECT_EQ(a->reply().users[0].uid, 11u);
  EXPECT_EQ(a->reply().users[0].role, 1) << "the join enters as audience";

  auto b = Joined(11);  // the same uid again: the service assigns another
  EXPECT_NE(b->uid(), 11u);
  EXPECT_EQ(b->reply().users.size(), 2u);
  auto notice = a->WaitFor(Type(kPtJoin, false));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->header.uid, b->uid());
  auto list = ParseUserList(notice->payload.data(), notice->payload.size());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u) << "the notice names only the newcomer";
  EXPECT_EQ((*list)[0].uid, b->uid());
  EXPECT_EQ(service_->RoomUsers("room").size(), 2u);

  const auto session = service_->SessionOf(a->uid());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token_state, "ok");
  EXPECT_EQ(session->user_name, "user11");
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(session->errors.empty()) << session->errors.front();
}

// Takes audio, video and repair packets through the relay from a to b. The audio part covers a
// lost packet restored from its copy, a duplicate datagram and a late packet, and the counters at
// the end must agree with what was sent.
TEST_F(ServiceTest, RelaysMediaBetweenTwoUsers) {
  StartService();
  auto a = Joined(21);
  auto b = Joined(22);
  const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
  a->SendAudio(1, 160, payload);
  auto first = b->WaitFor([](const Received& r) { return r.header.type == kPtAudio; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.uid, a->uid());
  EXPECT_EQ(first->header.seq, 1);
  EXPECT_EQ(first->payload, payload) << "one packet, without the previous copy or the length";

  a->SendAudio(2, 320, Bytes(8, 2));
  // The datagram of packet 5 is lost; the one of packet 6 carries 5 as its previous copy.
  Bytes p2(16 + 8, 2), p3(16 + 8, 3);
  // Builds the two packets by hand: a 16-byte header, then 8 payload bytes. The first word is
  // stored low byte first, so 0x40 lands in byte 0 and 0x61 in byte 1, where the type sits. The
  // sequence number follows at offset 2, the uid at 8 and the room id at 12.
  for (auto* p : {&p2, &p3}) {
    WriteLe16(p->data(), 0x6140);
    WriteLe32(p->data() + 8, a->uid());
    WriteLe32(p->data() + 12, a->room_id());
  }
  WriteLe16(p2.data() + 2, 5);
  WriteLe16(p3.data() + 2, 6);
  // Layout of the datagram: packet 6 (24 bytes), packet 5 as its previous copy (24 bytes), then
  // the length of that copy as a 16-bit little-endian 24, which makes 50 bytes.
  Bytes dg = p3;
  dg.insert(dg.end(), p2.begin(), p2.end());
  dg.push_back(24);
  dg.push_back(0);
  a->SendRawUdp(dg);
  a->SendRawUdp(dg);  // a duplicate is not forwarded again
  ASSERT_TRUE(b->WaitFor([](const Received& r) { return r.header.type == kPtAudio && r.header.seq == 6; }));
  std::vector<uint16_t> seqs;
  for (const auto& r : b->received())
    if (r.header.type == kPtAudio) seqs.push_back(r.header.seq);
  // The restored 5 comes before 6, the packet that carried it, and the second copy of the datagram
  // adds nothing.
  EXPECT_EQ(seqs, (std::vector<uint16_t>{1, 2, 5, 6}));
  // A late packet and a sequence that starts over still go through.
  a->SendAudio(3, 480, Bytes(8, 3));
  // Packet 3 is behind 6 but has not been seen before, so it must not be treated as a duplicate.
  ASSERT_TRUE(b->WaitFor([](const Received& r) { return r.header.type == kPtAudio && r.header.seq == 3; }));

  // Video: the local stream goes to everyone, feedback to the user it names.
  Header v;
  v.type = kPtVideo;
  v.uid = a->uid();
  v.room_id = a->room_id();
  a->SendUdp(v, Bytes(12, 0x80));
  auto video = b->WaitFor([](const Received& r) { return r.header.type == kPtVideo; });
  ASSERT_TRUE(video);
  EXPECT_EQ(video->header.uid, a->uid());
  // A non-zero status names the user the feedback is for. The service turns the header round: a
  // sends uid a with status b, and b receives uid 0 with status a.
  v.status = b->uid();
  a->SendUdp(v, Bytes(8, 0x81));
  auto feedback = b->WaitFor([](const Received& r) { return r.header.type == kPtVideo && r.header.status != 0; });
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->header.uid, 0u) << "feedback for the receiver's own stream";
  EXPECT_EQ(feedback->header.status, a->uid());

  Header fec;
  fec.type = kPtAudioFec;
  fec.uid = a->uid();
  fec.room_id = a->room_id();
  fec.status = 0x00050010;
  a->SendUdp(fec, Bytes(40, 7));
  auto repair = b->WaitFor([](const Received& r) { return r.header.type == kPtAudioFec; });
  ASSERT_TRUE(repair) << "repair packets are relayed as they are";
  EXPECT_EQ(repair->header.status, 0x00050010u);

  EXPECT_TRUE(service_->WaitFor([&](const MediaService& s) { return s.SessionOf(a->uid())->audio_in == 5; },
                                std::chrono::seconds(1)));
  // Five audio datagrams left a: 1, 2, the hand-built one twice, and 3. Packet 5 is the one
  // recovered, and b was sent the five packets 1, 2, 5, 6 and 3.
  const auto sa = service_->SessionOf(a->uid());
  EXPECT_EQ(sa->audio_recovered, 1u);
  EXPECT_EQ(service_->SessionOf(b->uid())->audio_out, 5u);
}

// Scripted loss: the share asked for is dropped, in runs of the burst length, and the previous
// copy a datagram carries still stands in for an uplink datagram that was lost alone.
TEST_F(ServiceTest, LosesTheScriptedShareOfTheAudio) {
  struct Case {
    const char* name;
    bool uplink;
    double percent;
    int burst;
  };
  for (const Case& c : {Case{"downlink random", false, 20, 1}, Case{"downlink bursts", false, 20, 5},
                        Case{"uplink random", true, 20, 1}}) {
    SCOPED_TRACE(c.name);
    Scenario s;
    (c.uplink ? s.uplink_loss : s.downlink_loss) = LossModel{c.percent, c.burst, 7};
    // Each case gets a fresh service on a new address, so its counters start from zero.
    StartService(s);
    auto a = Joined(61);
    auto b = Joined(62);
    constexpr int kPackets = 1000;
    for (int seq = 1; seq <= kPackets; ++seq) {
      a->SendAudio(static_cast<uint16_t>(seq), seq * 160u, Bytes(10, 1));
      // Short pauses spread the load, since datagrams lost for any other reason would upset the
      // counts below.
      if (seq % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    a->SendAudio(kPackets + 1, (kPackets + 1) * 160u, Bytes(10, 1));  // carries the last as its copy
    // Every one of the 1001 datagrams must be counted, either as received or as dropped by the
    // script, before the totals are compared.
    ASSERT_TRUE(service_->WaitFor(
        [&](const MediaService& m) {
          const auto in = m.SessionOf(a->uid());
          return in->audio_in + in->audio_lost_in == kPackets + 1;
        },
        std::chrono::seconds(3)));
    // The service being done does not mean that b has read everything yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Indexed by sequence number, with slot 0 unused. Packet 1001 only carries a copy and is left
    // out.
    std::vector<bool> got(kPackets + 2, false);
    for (const auto& r : b->received())
      if (r.header.type == kPtAudio && r.header.seq <= kPackets) got[r.header.seq] = true;
    int missing = 0;
    std::vector<int> runs;
    for (int seq = 1; seq <= kPackets; ++seq) {
      if (!got[seq]) {
        ++missing;
        // A gap opens at the first packet or after one that arrived. If 4, 5, 6 and 9 are missing,
        // runs becomes {3, 1} and missing is 4.
        if (seq == 1 || got[seq - 1]) runs.push_back(0);
        ++runs.back();
      }
    }
    const auto sa = *service_->SessionOf(a->uid());
    const auto sb = *service_->SessionOf(b->uid());
    if (c.uplink) {
      // 20 percent of 1000 is 200, and the tolerance of 60 accepts 140 to 260.
      EXPECT_NEAR(static_cast<double>(sa.audio_lost_in), 0.2 * kPackets, 0.06 * kPackets);
      EXPECT_EQ(sb.audio_lost_out, 0u);
      // Only runs of two or more lost datagrams leave a hole.
      EXPECT_GT(sa.audio_recovered, 0u);
      // A datagram lost alone is made good by the copy in the next one, so b misses fewer packets
      // than the service dropped.
      EXPECT_LT(missing, static_cast<int>(sa.audio_lost_in));
    } else {
      EXPECT_EQ(sa.audio_lost_in, 0u);
      EXPECT_NEAR(static_cast<double>(sb.audio_lost_out), 0.2 * kPackets, 0.06 * kPackets);
      // The last packet of all may be among the dropped ones; nothing else is lost on loopback.
      EXPECT_NEAR(missing, static_cast<int>(sb.audio_lost_out), 1);
      for (int run : runs) {
        // Bursts that follow each other directly merge into a longer run, so the burst length is
        // only a lower bound.
        if (c.burst > 1) EXPECT_GE(run, c.burst) << "losses come in runs of the burst";
      }
    }
    // b's period report: the service sent every packet, also those the way then lost, so the client
    // can tell its downlink loss from the answer.
    Bytes period(24, 0);
    // The first word selects the kind of report; the answer repeats it, which is how the predicate
    // below finds the right one.
    WriteLe32(period.data(), 1);
    b->SendUdp(b->CommandHeader(kPtStatistics), period);
    auto reply = b->WaitFor([](const Received& r) {
      return r.header.type == kPtStatistics && r.payload.size() >= 24 && ReadLe32(r.payload.data()) == 1;
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReadLe16(reply->payload.data() + 18), sb.audio_out + sb.audio_lost_out);
    // The clients go before the service they are connected to, and all of it goes before the next
    // case starts.
    a.reset();
    b.reset();
    service_.reset();
  }
}

// Takes each command through the same pattern: the sender gets a response, the other user gets a
// notice with the sender's uid. The session is read at the end to see that the commands were also
// recorded.
TEST_F(ServiceTest, AnswersCommandsAndNotifiesTheRoom) {
  Scenario s;
  s.heartbeat_reply = {{"authParam", "token=1"}};
  StartService(s);
  auto a = Joined(31);
  auto b = Joined(32);

  a->SendCommand(kPtMute, {});
  ASSERT_TRUE(a->WaitFor(Type(kPtMute, true)));
  auto mute = b->WaitFor(Type(kPtMute, false));
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->header.uid, a->uid());

  // Body of a role command: a 4-byte word, a 76-byte user unit, the application key and, last, the
  // length of the key. With the 12-character key that is 4 + 76 + 12 + 4 = 96 bytes.
  Bytes role(4 + 76, 0);
  WriteLe32(role.data(), 1);
  UserUnit u;
  u.uid = a->uid();
  WriteUserUnit(u, role.data() + 4);
  const std::string key = "test-app-key";
  role.insert(role.end(), key.begin(), key.end());
  uint8_t k[4];
  WriteLe32(k, static_cast<uint32_t>(key.size()));
  role.insert(role.end(), k, k + 4);
  a->SendCommand(kPtTalker, role);
  auto role_reply = a->WaitFor(Type(kPtTalker, true));
  ASSERT_TRUE(role_reply);
  auto list = ParseUserList(role_reply->payload.data(), role_reply->payload.size());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u) << "the response carries the room's user list";
  for (const auto& unit : *list) {
    if (unit.uid == a->uid()) {
      EXPECT_EQ(unit.role, 0);
    }
  }
  auto role_notice = b->WaitFor(Type(kPtTalker, false));
  ASSERT_TRUE(role_notice);
  // Unlike the response, the notice names only the user whose role changed.
  EXPECT_EQ(ParseUserList(role_notice->payload.data(), role_notice->payload.size())->size(), 1u);

  a->SendJson(kPtVideoCmd, {{"type", "on"}, {"codec", 1}});
  auto echoed = a->WaitFor(Type(kPtVideoCmd, true));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->json["type"], "on");
  auto video_notice = b->WaitFor(Type(kPtVideoCmd, false));
  ASSERT_TRUE(video_notice);
  EXPECT_EQ(video_notice->json["codec"], 1);

  a->SendJson(kPtHeartbeat, {{"rt", 0}, {"rl", 0}, {"mt", 1}});
  auto hb = a->WaitFor(Type(kPtHeartbeat, true));
  ASSERT_TRUE(hb);
  // The field comes from heartbeat_reply in the scenario, not from anything the client sent.
  EXPECT_EQ(hb->json["authParam"], "token=1");

  a->SendJson(kPtStreamSwitch, {{"mode", "rtmp"}, {"phase", "join"}});
  auto sw = a->WaitFor(Type(kPtStreamSwitch, true));
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->json["mode"], "udp") << "no RTMP publishing configured";

  Bytes netstat(76, 0);
  WriteLe32(netstat.data(), 2);
  a->SendCommand(kPtNetStat, netstat);
  auto ns = b->WaitFor(Type(kPtNetStat, false));
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->header.uid, a->uid());

  a->SendJson(kPtLeave, {{"type", "quit"}});
  auto left = b->WaitFor(Type(kPtLeave, false));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->header.uid, a->uid());

  // The notice reaching b does not prove that the session is already marked as left, so wait for
  // that before reading it.
  ASSERT_TRUE(service_->WaitFor([&](const MediaService& m) { return m.SessionOf(a->uid())->left; },
                                std::chrono::seconds(1)));
  // A session can still be read after its user has left, while the room's list no longer counts
  // that user.
  const auto session = service_->SessionOf(a->uid());
  ASSERT_EQ(session->quit_messages.size(), 1u);
  EXPECT_EQ(session->quit_messages[0]["type"], "quit");
  ASSERT_EQ(session->heartbeats.size(), 1u);
  EXPECT_EQ(session->heartbeats[0]["mt"], 1);
  EXPECT_EQ(session->unit.role, 0);
  EXPECT_EQ(session->unit.muted, 1);
  EXPECT_EQ(session->stream_requests.size(), 1u);
  EXPECT_EQ(session->video_commands.size(), 1u);
  EXPECT_EQ(service_->RoomUsers("room").size(), 1u);
}

// Makes a zeroed record with 1 at offset 8, the type at 10 and the uid at 20. The size must be at
// least 24, or the last write runs past the end.
Bytes StatRecord(uint16_t type, size_t size, uint32_t uid) {
  Bytes r(size, 0);
  WriteLe16(r.data() + 8, 1);
  WriteLe16(r.data() + 10, type);
  WriteLe32(r.data() + 20, uid);
  return r;
}

TEST_F(ServiceTest, ReadsBackStatisticsAndUploadLogs) {
  StartService();
  auto a = Joined(41);
  Bytes packet;
  // Two 74-byte records go back to back in one packet. Byte 57 is 3 in the first and 4 in the
  // second, which is the tx_level looked for below.
  for (int i = 0; i < 2; ++i) {
    Bytes r = StatRecord(11, 74, a->uid());
    r[57] = static_cast<uint8_t>(3 + i);
    packet.insert(packet.end(), r.begin(), r.end());
  }
  a->SendCommand(kPtStatistics, packet);

  const std::string text = "I:2026-12-21 23:00:00.000 hello\nW:2026-12-21 23:00:00.001 world\n";
  // The chunk starts with a 56-byte header: uid at offset 12, plain text length at 48, compressed
  // length at 52. The LZ4 block follows it directly.
  Bytes chunk(56);
  WriteLe32(chunk.data(), 1);
  WriteLe32(chunk.data() + 12, a->uid());
  WriteLe32(chunk.data() + 48, static_cast<uint32_t>(text.size()));
  // Sized for the worst case, so the compression cannot run out of room; only the n bytes it
  // really used are appended.
  Bytes block(LZ4_compressBound(static_cast<int>(text.size())));
  const int n = LZ4_compress_default(text.data(), reinterpret_cast<char*>(block.data()),
                                     static_cast<int>(text.size()), static_cast<int>(block.size()));
  WriteLe32(chunk.data() + 52, static_cast<uint32_t>(n));
  chunk.insert(chunk.end(), block.begin(), block.begin() + n);
  a->SendCommand(kPtUploadLog, chunk);

  ASSERT_TRUE(service_->WaitFor(
      [&](const MediaService& m) {
        auto s = m.SessionOf(a->uid());
        return s->statistics.size() == 2 && s->upload_logs.size() == 1;
      },
      std::chrono::seconds(2)));
  const auto s = service_->SessionOf(a->uid());
  EXPECT_EQ(s->statistics[1].fields["tx_level"], 4);
  EXPECT_EQ(s->upload_logs[0].text, text);
  EXPECT_EQ(s->upload_logs[0].uid, a->uid());
}

// Sends the three kinds of client report, told apart by their first word (0, 1 or 2), and checks
// that each is answered with the same word. Audio goes first so that the period report has
// something to count.
TEST_F(ServiceTest, AnswersClientReportsOverUdp) {
  StartService();
  auto a = Joined(51);
  auto b = Joined(52);
  for (uint16_t seq = 10; seq < 20; ++seq) {
    // Packet 14 is not delivered, but the datagram of 15 carries it as its previous copy.
    a->SendAudio(seq, seq * 160u, Bytes(10, 1), false, /*deliver=*/seq != 14);
  }
  ASSERT_TRUE(b->WaitFor([](const Received& r) { return r.header.type == kPtAudio && r.header.seq == 19; }));
  Header h = a->CommandHeader(kPtStatistics);
  Bytes ping(12, 0);
  // The service has to send this value back unchanged at the same offset.
  WriteLe32(ping.data() + 4, 1234);
  WriteLe16(ping.data() + 8, 16000);
  a->SendUdp(h, ping);
  auto pong = a->WaitFor([](const Received& r) {
    return r.header.type == kPtStatistics && r.udp && ReadLe32(r.payload.data()) == 0;
  });
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload.size(), 12u);
  EXPECT_EQ(ReadLe32(pong->payload.data() + 4), 1234u);
  EXPECT_EQ(pong->header.status, 0u) << "server reports carry status 0";

  Bytes period(24, 0);
  WriteLe32(period.data(), 1);
  // The period runs from packet 10 to packet 19, both included, so a full count is 10.
  WriteLe16(period.data() + 4, 10);
  WriteLe16(period.data() + 6, 19);
  WriteLe32(period.data() + 8, 100);
  WriteLe32(period.data() + 12, 200);
  a->SendUdp(a->CommandHeader(kPtStatistics), period);
  auto reply = a->WaitFor([](const Received& r) {
    return r.header.type == kPtStatistics && ReadLe32(r.payload.data()) == 1;
  });
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->payload.size(), 24u);
  EXPECT_EQ(ReadLe16(reply->payload.data() + 16), 10) << "14 came as the previous copy of 15";
  EXPECT_EQ(ReadLe32(reply->payload.data() + 12), 200u);

  Bytes probe(16, 0);
  WriteLe32(probe.data(), 2);
  WriteLe32(probe.data() + 4, 99);
  a->SendUdp(a->CommandHeader(kPtStatistics), probe);
  ASSERT_TRUE(a->WaitFor([](const Received& r) {
    return r.header.type == kPtStatistics && ReadLe32(r.payload.data()) == 2;
  }));

  // The other user sees a's heartbeats, without a's token.
  a->SendUdpHeartbeat();
  auto relayed = b->WaitFor([&](const Received& r) {
    return r.header.type == kPtHeartbeat && !r.header.response && r.header.uid == a->uid();
  });
  ASSERT_TRUE(relayed);
  // At least one byte must follow the first 12, or the loop below would check nothing.
  ASSERT_GE(relayed->payload.size(), 13u);
  for (size_t i = 12; i < relayed->payload.size(); ++i) EXPECT_EQ(relayed->payload[i], 0);
}

// Covers the two ways the service itself can turn a user out: a kick message, and a certificate
// rejection that also closes the TCP connection.
TEST_F(ServiceTest, KickAndCertificateRejection) {
  StartService();
  auto a = Joined(61);
  auto b = Joined(62);
  ASSERT_TRUE(service_->Kick(a->uid()));
  auto kick = a->WaitFor(Type(kPtKick, false));
  ASSERT_TRUE(kick);
  EXPECT_EQ(kick->header.uid, 0u) << "from the server itself";

  ASSERT_TRUE(service_->RejectCertificate(b->uid()));
  auto cert = b->WaitFor(Type(kPtCertificate, true));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->header.status, b->uid());
  // The close arrives some time after the message, so poll for up to a second (50 times 20 ms).
  for (int i = 0; i < 50 && !b->tcp_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(b->tcp_closed());
  EXPECT_FALSE(service_->Kick(12345)) << "no such user";
}

// Applies one fault at a time to the join and checks how it looks from the client. A rejection
// still counts as a successful Join, because the reply parses; the refusal is in the ack status.
TEST_F(ServiceTest, HandshakeFaults) {
  StartService();
  struct Case {
    const char* name;
    FaultAction action;
    bool replied;
    bool parses;
  } cases[] = {
      {"reject", FaultAction::kReject, true, true},
      {"malformed length", FaultAction::kMalformedLength, true, false},
      {"drop", FaultAction::kDrop, false, false},
      {"delay", FaultAction::kDelay, true, true},
  };
  for (const auto& c : cases) {
    Scenario s;
    // The rule matches a join over TCP and is used up after one match; 300 is the delay in
    // milliseconds.
    s.media_rules = {{kPtJoin, false, c.action, 300, 1}};
    service_->SetScenario(s);
    TestClient::Config cfg;
    cfg.address = address_;
    cfg.uid = 70;
    TestClient client(cfg);
    std::string error;
    // The limit of 800 leaves time for the reply that is delayed by 300.
    const bool ok = client.Join(&error, 800);
    EXPECT_EQ(ok, c.parses) << c.name << ": " << error;
    if (c.action == FaultAction::kReject) {
      EXPECT_NE(client.reply().ack.status, 0u);
      auto cert = client.WaitFor(Type(kPtCertificate, true));
      ASSERT_TRUE(cert) << c.name;
      EXPECT_EQ(cert->header.status, 70u) << "names the user of the join";
    }
    // Tells a join that got no reply from one whose reply could not be parsed.
    if (!c.replied) {
      EXPECT_EQ(error, "no handshake reply") << c.name;
    }
  }
}

TEST_F(ServiceTest, WrongApplicationKeyIsRejected) {
  Scenario s;
  s.app_key = "the-only-key";
  StartService(s);
  TestClient::Config cfg;
  cfg.address = address_;
  cfg.app_key = "another-key";
  TestClient client(cfg);
  std::string error;
  // Join succeeds here too, as it only needs a well-formed reply; the wrong key shows in the
  // status and in the certificate message.
  ASSERT_TRUE(client.Join(&error)) << error;
  EXPECT_NE(client.reply().ack.status, 0u);
  EXPECT_TRUE(client.WaitFor(Type(kPtCertificate, true)));
  const auto sessions = service_->Sessions();
  // The refused client still has a session, marked as rejected.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].rejected);
}

TEST_F(ServiceTest, MessageFaults) {
  StartService();
  auto a = Joined(81);
  Scenario s;
  // Each rule applies once. The first heartbeat uses up the drop, the second the malformed length,
  // and the mute starts the silence.
  s.media_rules = {{kPtHeartbeat, false, FaultAction::kDrop, 0, 1},
                   {kPtHeartbeat, false, FaultAction::kMalformedLength, 0, 1},
                   {kPtMute, false, FaultAction::kSilence, 0, 1}};
  service_->SetScenario(s);
  a->SendJson(kPtHeartbeat, Json::object());
  EXPECT_FALSE(a->WaitFor(Type(kPtHeartbeat, true), 300)) << "dropped";
  a->SendJson(kPtHeartbeat, Json::object());
  EXPECT_FALSE(a->WaitFor(Type(kPtHeartbeat, true), 300)) << "a frame too short for a header";
  a->SendCommand(kPtMute, {});
  // Sent while the service is silent: it gets no answer but is still recorded.
  a->SendJson(kPtHeartbeat, Json::object());
  EXPECT_FALSE(a->WaitFor(Type(kPtMute, true), 300)) << "silent from now on";
  EXPECT_FALSE(a->WaitFor(Type(kPtHeartbeat, true), 100));
  ASSERT_TRUE(service_->SetSilent(a->uid(), false));
  a->SendJson(kPtHeartbeat, Json::object());
  EXPECT_TRUE(a->WaitFor(Type(kPtHeartbeat, true)));
  // Four heartbeats were sent: dropped, answered badly, unanswered and answered. All but the first
  // are recorded.
  EXPECT_EQ(service_->SessionOf(a->uid())->heartbeats.size(), 3u) << "the dropped one is not acted on";
}

TEST_F(ServiceTest, WrongUdpTokenBindsNothing) {
  StartService();
  auto a = Joined(91);
  auto b = Joined(92);
  // The header is b's own and valid; only the 64 bytes after the first 12 are wrong, so the
  // mismatch can come from nothing else.
  Header h = b->CommandHeader(kPtHeartbeat);
  Bytes payload(12 + 64, 0x5a);
  b->SendUdp(h, payload);
  ASSERT_TRUE(service_->WaitFor(
      [&](const MediaService& m) { return m.SessionOf(b->uid())->token_state == "mismatch"; },
      std::chrono::seconds(1)));
}

TEST(Scenario, ParsesTheJsonFormat) {
  const Json j = Json::parse(R"({
    "media_port": 9100, "app_key": "k", "app_id": 3,
    "center": {"action": "redirect", "transports": ["tcp"], "delay_ms": 10, "times": 2,
               "redirect": [{"host": "127.0.0.9", "tcp_port": 9018, "udp_port": 9019}],
               "config": {"udp_check_time": 1000}},
    "media_rules": [{"pt": 113, "transport": "udp", "action": "delay", "delay_ms": 50, "count": 3}],
    "heartbeat_reply": {"authParam": "x"},
    "stream_mode": "rtmp", "rtmp_base": "rtmp://127.0.0.1:1935/live"
  })");
  std::string error;
  auto s = ParseScenario(j, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->media_port, 9100);
  EXPECT_EQ(s->center.action, CenterAction::kRedirect);
  // Listing only "tcp" under transports switches the UDP answers off.
  EXPECT_TRUE(s->center.answer_tcp);
  EXPECT_FALSE(s->center.answer_udp);
  EXPECT_EQ(s->center.times, 2);
  ASSERT_EQ(s->center.redirect.size(), 1u);
  EXPECT_EQ(s->center.redirect[0].host, "127.0.0.9");
  ASSERT_EQ(s->media_rules.size(), 1u);
  EXPECT_TRUE(s->media_rules[0].udp);
  EXPECT_EQ(s->media_rules[0].action, FaultAction::kDelay);
  EXPECT_EQ(s->heartbeat_reply["authParam"], "x");

  // In order: an unknown top-level key, an unknown action, an unknown key inside a rule, a string
  // where a number belongs, and an unknown stream mode. Each must be refused, not ignored, so that
  // a typing error in a scenario is noticed.
  const char* bad[] = {R"({"nope": 1})", R"({"center": {"action": "explode"}})",
                       R"({"media_rules": [{"pt": 1, "action": "drop", "extra": 0}]})",
                       R"({"media_port": "high"})", R"({"stream_mode": "tcp"})"};
  for (const char* text : bad) EXPECT_FALSE(ParseScenario(Json::parse(text), &error)) << text;
}

}  // namespace
}  // namespace kivpeer

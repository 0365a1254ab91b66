// The room engine end to end against the loopback media service and the test DNS responder: create,
// join, a second client comes in, turns talker and mutes itself, the engine changes its own role,
// leaves and is destroyed, several times over in one process. The media below the engine is the
// recording stand-in; everything from the engine down to the service is real.
#include <gtest/gtest.h>

#include <memory>
#include <chrono>
#include <string>
#include <thread>

#include "ChannelEngine/channel_engine_impl.h"
#include "connection/conn_handler.h"
#include "connection/dns_resolver.h"
#include "dns/dns_responder.h"
#include "fake_media.h"
#include "foundation/startup_tables.h"
#include "media_service/media_service.h"
#include "support/loopback_net.h"
#include "support/service_checks.h"
#include "media_service/tests/test_client.h"
#include "media_service/wire.h"

namespace {

using kivtest::waitUntil;

const std::string kAddress = kiv_test::loopbackIp(23, 1);
const std::string kDnsAddress = kiv_test::loopbackIp(24, 1);
constexpr const char* kAppKey = "kivtestkey1";

class ChannelEngineLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivpeer::MediaService::Options o;
    o.address = kAddress;
    o.scenario.center.config = {{"as_reconnect_delay", 400}, {"maxReconnectDelay", 200}, {"reconnectBackoff", 100}};
    service_ = std::make_unique<kivpeer::MediaService>(o);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    kivpeer::DnsResponder::Options d;
    d.address = kDnsAddress;
    d.port = 0;
    d.addresses = {kAddress};
    dns_ = std::make_unique<kivpeer::DnsResponder>(d);
    ASSERT_TRUE(dns_->Start(&error)) << error;
    Kiv::setDnsServer("CN", dns_->server());
    Kiv::setCenterDomainOverride({"center.kiv-engine.example"});
    Kiv::set_app_key_string(kAppKey);
  }
  void TearDown() override {
    if (service_) kiv_test::expectNoMalformedInput(*service_);
    Kiv::setDnsServer("CN", "");
    Kiv::setCenterDomainOverride({});
  }

  std::unique_ptr<kivpeer::MediaService> service_;
  std::unique_ptr<kivpeer::DnsResponder> dns_;
};

// The second client's role command: count 1, its record, the application key and its length.
kivpeer::Bytes roleCommand(uint32_t uid, uint8_t role) {
  kivpeer::Bytes payload(4 + kivpeer::kUserUnitSize, 0);
  kivpeer::WriteLe32(payload.data(), 1);
  kivpeer::UserUnit u;
  u.uid = uid;
  u.role = role;
  u.name = "peer";
  kivpeer::WriteUserUnit(u, payload.data() + 4);
  const std::string key = kAppKey;
  payload.insert(payload.end(), key.begin(), key.end());
  uint8_t length[4];
  kivpeer::WriteLe32(length, static_cast<uint32_t>(key.size()));
  payload.insert(payload.end(), length, length + 4);
  return payload;
}

TEST_F(ChannelEngineLoopTest, CreateJoinMeetAPeerLeaveDestroyRepeatedly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string room = "loop" + std::to_string(round);
    kivtest::CallLog mediaLog;
    kivtest::RecordingObserver observer;
    auto media = std::make_unique<kivtest::FakeMedia>(&mediaLog);
    kivtest::FakeMedia* fake = media.get();
    auto engine = std::make_unique<Kiv::ChannelEngineImpl>(std::move(media));
    engine->setObserver(&observer);

    ASSERT_EQ(engine->join("token", room.c_str(), 0, "alice"), 0);
    ASSERT_TRUE(waitUntil([&] { return observer.log.countPrefix("onJoinSuccess(" + room + ",") == 1; }, 10000))
        << observer.log.text();
    EXPECT_EQ(fake->engineStarts.load(), 1);
    EXPECT_EQ(mediaLog.countPrefix("media.applyServerTuning("), 1) << "the reply's pacing, before audio starts\n"
                                                                   << mediaLog.text();

    // As talker (the wanted role follows the join), the uplink's packets go out, music-quality ones
    // with their repair packets: one block of ten gives ten.
    ASSERT_TRUE(waitUntil([&] { return observer.log.has("onRoleStatusChanged(0,0)"); }, 8000)) << observer.log.text();
    for (uint16_t seq = 1; seq <= 10; ++seq) {
      std::vector<uint8_t> packet(16 + 40, 0x5a);
      packet[0] = 0x70;  // 0x6150 with the music bit
      packet[1] = 0x61;
      packet[2] = static_cast<uint8_t>(seq);
      packet[3] = 0;
      EXPECT_TRUE(engine->onData(packet.data(), static_cast<int>(packet.size()), -99));
    }
    ASSERT_TRUE(service_->WaitFor(
        [&](const kivpeer::MediaService& s) {
          for (const auto& session : s.Sessions()) {
            if (session.room == room && session.audio_in >= 10 && session.audio_fec_in >= 10) return true;
          }
          return false;
        },
        std::chrono::milliseconds(5000)));

    kivpeer::testing::TestClient::Config config;
    config.address = kAddress;
    config.app_key = kAppKey;
    config.room = room;
    config.name = "peer";
    kivpeer::testing::TestClient peer(config);
    std::string error;
    ASSERT_TRUE(peer.Join(&error)) << error;
    const std::string uid = std::to_string(peer.uid());
    ASSERT_TRUE(waitUntil([&] { return observer.log.has("onOtherJoin(" + uid + ",1,0,peer)"); }))
        << observer.log.text();

    peer.SendCommand(kivpeer::kPtTalker, roleCommand(peer.uid(), 0));
    ASSERT_TRUE(waitUntil([&] { return observer.log.has("onRoleStatusChanged(" + uid + ",0)"); }))
        << observer.log.text();
    EXPECT_NE(engine->findUser(peer.uid())->source, nullptr) << "a talker gets a source";
    EXPECT_EQ(engine->findUser(peer.uid())->videoFec, nullptr) << "no video yet: no video repair state";
    peer.SendCommand(kivpeer::kPtMute, {});
    ASSERT_TRUE(waitUntil([&] { return observer.log.has("onMuteStatusChanged(" + uid + ",1)"); }))
        << observer.log.text();

    // The engine's own role and mute go through the server and come back.
    EXPECT_EQ(engine->changeRole(1), 0);
    ASSERT_TRUE(waitUntil([&] { return observer.log.has("onRoleStatusChanged(0,1)"); }, 8000))
        << observer.log.text();
    EXPECT_TRUE(mediaLog.has("media.changeEngineMode(0)"));
    EXPECT_EQ(engine->muteLocalAudio(true), 0);
    ASSERT_TRUE(service_->WaitFor(
        [&](const kivpeer::MediaService& s) {
          for (const auto& session : s.Sessions()) {
            if (session.room == room && session.uid != peer.uid() && session.unit.muted != 0) return true;
          }
          return false;
        },
        std::chrono::milliseconds(5000)));

    peer.Close();
    ASSERT_TRUE(waitUntil([&] { return observer.log.countPrefix("onOtherLeave(" + uid + ",") == 1; }))
        << observer.log.text();

    EXPECT_EQ(engine->leave(), 0);
    ASSERT_TRUE(waitUntil([&] { return observer.log.has("onLeave()"); })) << observer.log.text();
    EXPECT_EQ(engine->userCount(), 0u);
    engine.reset();
    EXPECT_TRUE(mediaLog.has("media.destroyAll"));
    EXPECT_EQ(fake == nullptr, false);
  }
}

// A join while joined is refused, and leaves the running session's identity alone.
TEST_F(ChannelEngineLoopTest, JoinWhileJoinedChangesNothing) {
  kivtest::CallLog mediaLog;
  kivtest::RecordingObserver observer;
  auto engine = std::make_unique<Kiv::ChannelEngineImpl>(std::make_unique<kivtest::FakeMedia>(&mediaLog));
  engine->setObserver(&observer);
  ASSERT_EQ(engine->join("token", "twice", 0, "alice"), 0);
  ASSERT_TRUE(waitUntil([&] { return observer.log.countPrefix("onJoinSuccess(twice,") == 1; }, 10000))
      << observer.log.text();
  Kiv::ConnHandler* h = engine->connHandler();
  ASSERT_NE(h, nullptr);
  const uint32_t uid = h->mUid.load();
  ASSERT_NE(uid, 0u);
  engine->join("token", "twice", 777, "mallory");
  // The refusal comes from the worker.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Kiv::ChannelPtr master = h->getMasterChannel();
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(h->mUid.load(), uid);
  EXPECT_EQ(master->mStatus.load(), Kiv::kStatusJoined);
  EXPECT_EQ(service_->Sessions().size(), 1u);
  EXPECT_EQ(engine->leave(), 0);
  ASSERT_TRUE(waitUntil([&] { return observer.log.has("onLeave()"); })) << observer.log.text();
  // Nothing runs on the worker now: the name can be read.
  EXPECT_EQ(h->mUserName, "alice");
  engine.reset();
}

}  // namespace

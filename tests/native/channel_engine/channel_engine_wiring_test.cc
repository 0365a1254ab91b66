// Where the room engine meets the process-wide parts of the other subsystems: the server's tuning
// switches of the audio codecs and the video stack, the send stream's video FEC coder, and the sound
// devices' error reports. The connection and the loopback service are real; the media below the
// engine is the recording stand-in, except for the process-wide switches it stores for real.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChannelEngine/channel_engine_impl.h"
#include "ChannelEngine/channel_engine_impl_media_real.h"
#include "ChannelEngine/fec_coder.h"
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "audio/codec_timing.h"
#include "connection/conn_handler.h"
#include "connection/dns_resolver.h"
#include "dns/dns_responder.h"
#include "fake_media.h"
#include "foundation/audio_device_error.h"
#include "foundation/startup_tables.h"
#include "media_service/media_service.h"
#include "support/loopback_net.h"
#include "support/service_checks.h"

namespace {

using kivtest::waitUntil;

// The media service listens on kAddress and the DNS responder on kDnsAddress. The responder
// answers with kAddress, which is how the engine's lookup of the center domain ends at the
// service.
const std::string kAddress = kiv_test::loopbackIp(41, 1);
const std::string kDnsAddress = kiv_test::loopbackIp(42, 1);
constexpr const char* kAppKey = "kivwiringkey";

// The stand-in media, storing the server's tuning where the shipped media stores it.
class TuningMedia : public kivtest::FakeMedia {
 public:
  using FakeMedia::FakeMedia;
  // The base call keeps the log line that tests of the fake rely on; the second call writes the
  // process-wide switches that currentSwitches() reads back.
  void applyServerTuning(int interval, int loss, int avSync, int pacing) override {
    FakeMedia::applyServerTuning(interval, loss, avSync, pacing);
    Kiv::applyServerTuningSwitches(interval, loss, avSync, pacing);
  }
};

// Filled by position in this file, so the field order matters: {0, 0, 1} means both time-sync
// switches are 0 and pacing is 1.
struct Switches {
  int audioTimeSync;
  int videoTimeSync;
  int videoPacing;
};

// The audio switch lives in the codec timing table and the two video ones are atomics. They are
// three separate loads, so read them when no join is still storing values.
Switches currentSwitches() {
  return {codec_timing_load(disable_audio_time_sync), Kiv::disable_video_time_sync.load(),
          Kiv::disable_video_pacing.load()};
}

// Writes the globals directly, without an engine, so a test can choose the state that a join then
// has to overwrite.
void setSwitches(const Switches& s) {
  disableAudioTimeSync(s.audioTimeSync);
  Kiv::disable_video_time_sync.store(s.videoTimeSync);
  Kiv::disable_video_pacing.store(s.videoPacing);
}

// A complete client and server for one test. The constructor starts the servers and points the
// process-wide resolver settings at them before it creates the engine; the destructor goes the
// other way.
class WiringRig {
 public:
  explicit WiringRig(nlohmann::json config = nlohmann::json::object()) {
    kivpeer::MediaService::Options o;
    o.address = kAddress;
    o.scenario.center.config = {{"as_reconnect_delay", 400}, {"maxReconnectDelay", 200}, {"reconnectBackoff", 100}};
    // update() overwrites equal keys and adds new ones, so {"disable_pacing": 0} joins the three
    // reconnect delays above, while a case could also replace a delay.
    o.scenario.center.config.update(config);
    service = std::make_unique<kivpeer::MediaService>(o);
    std::string error;
    started = service->Start(&error);
    EXPECT_TRUE(started) << error;
    kivpeer::DnsResponder::Options d;
    d.address = kDnsAddress;
    // Port 0 lets the system pick a free port, so server() is read only after Start().
    d.port = 0;
    d.addresses = {kAddress};
    dns = std::make_unique<kivpeer::DnsResponder>(d);
    const bool dnsStarted = dns->Start(&error);
    EXPECT_TRUE(dnsStarted) << error;
    // A constructor cannot use the ASSERT macros, so a failed start is remembered here and
    // joinAsTalker() refuses to go on.
    started = started && dnsStarted;
    Kiv::setDnsServer("CN", dns->server());
    Kiv::setCenterDomainOverride({"center.kiv-engine.example"});
    Kiv::set_app_key_string(kAppKey);
    auto fake = std::make_unique<TuningMedia>(&mediaLog);
    // Taken before the move, because the engine owns the media from then on.
    media = fake.get();
    engine = std::make_unique<Kiv::ChannelEngineImpl>(std::move(fake));
    engine->setObserver(&observer);
  }
  ~WiringRig() {
    // The engine goes first, while the service, the observer and the media log it works with still
    // exist, and before the resolver settings are changed under it.
    engine.reset();
    if (service) kiv_test::expectNoMalformedInput(*service);
    Kiv::setDnsServer("CN", "");
    Kiv::setCenterDomainOverride({});
  }

  // Joins as talker and waits until the server has the role.
  bool joinAsTalker(const std::string& room) {
    // A zero from join() is not yet a joined room; the outcome arrives later through the observer,
    // hence the two waits.
    if (!started || engine->join("token", room.c_str(), 0, "alice") != 0) return false;
    // The comma after the room name keeps "video" from matching "video_fec". The count must be
    // exactly 1, so use the helper once per rig and room.
    return waitUntil([&] { return observer.log.countPrefix("onJoinSuccess(" + room + ",") == 1; }, 10000) &&
           waitUntil([&] { return observer.log.has("onRoleStatusChanged(0,0)"); }, 8000);
  }

  bool started = false;
  std::unique_ptr<kivpeer::MediaService> service;
  std::unique_ptr<kivpeer::DnsResponder> dns;
  // The log and the observer are declared before the engine, so they also outlive it by member
  // order.
  kivtest::CallLog mediaLog;
  kivtest::RecordingObserver observer;
  // Borrowed from the engine, and dangling once the engine is reset.
  TuningMedia* media = nullptr;
  std::unique_ptr<Kiv::ChannelEngineImpl> engine;
};

// ---- the server's tuning switches -------------------------------------------------------------------

struct SwitchCase {
  const char* name;
  const char* config;  // members of the center reply
  Switches expected;
};

class ServerSwitchTest : public ::testing::TestWithParam<SwitchCase> {
 protected:
  // The switches are process-wide and outlive the rig, so a case would otherwise leak its values
  // into later tests.
  void TearDown() override {
    // Back to the process defaults for whatever runs next.
    setSwitches({0, 0, 1});
    // The tuning call carries the packet interval and loss as well as the switches, so these two
    // are put back too.
    codec_timing_store(PACKET_INTERVAL_TIME, 20);
    codec_timing_store(PACKET_LOSS_PERC, 10);
  }
};

// For BothAbsent the switches start at {1, 1, 0} and must end at {0, 0, 1}: a key that is absent
// from the reply still has to store its default.
TEST_P(ServerSwitchTest, TheJoinStoresTheReplysSwitchesForBothMedia) {
  const SwitchCase& c = GetParam();
  // Start from the opposite of every expected value, so each one is seen to be written.
  setSwitches({1 - c.expected.audioTimeSync, 1 - c.expected.videoTimeSync, 1 - c.expected.videoPacing});
  WiringRig rig(nlohmann::json::parse(c.config));
  // The case name becomes part of the room name, so each case joins a room of its own.
  ASSERT_TRUE(rig.joinAsTalker(std::string("sw_") + c.name)) << rig.observer.log.text();
  const Switches s = currentSwitches();
  EXPECT_EQ(s.audioTimeSync, c.expected.audioTimeSync) << "disable_audio_time_sync";
  EXPECT_EQ(s.videoTimeSync, c.expected.videoTimeSync) << "disable_video_time_sync";
  EXPECT_EQ(s.videoPacing, c.expected.videoPacing) << "disable_video_pacing";
  EXPECT_EQ(s.audioTimeSync, s.videoTimeSync) << "one key drives both media";
}

// The two defaults differ: without its key, sync ends at 0 but pacing at 1. The names become part
// of the test names, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, ServerSwitchTest,
    ::testing::Values(SwitchCase{"BothAbsent", "{}", {0, 0, 1}},
                      SwitchCase{"BothZero", R"({"disable_av_sync": 0, "disable_pacing": 0})", {0, 0, 0}},
                      SwitchCase{"BothOne", R"({"disable_av_sync": 1, "disable_pacing": 1})", {1, 1, 1}},
                      SwitchCase{"SyncOffPacingAbsent", R"({"disable_av_sync": 1})", {1, 1, 1}},
                      SwitchCase{"SyncAbsentPacingZero", R"({"disable_pacing": 0})", {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- video repair packets --------------------------------------------------------------------------

std::vector<uint8_t> rtpPacket(uint16_t seq) {
  // A 12-byte RTP header and 200 bytes of payload, 212 in all. 0x80 is version 2 with no padding,
  // extension or CSRC entries.
  std::vector<uint8_t> p(12 + 200, 0x3c);
  p[0] = 0x80;
  p[1] = 96;
  // RTP is big-endian, so sequence number 100 is stored as 0x00, 0x64.
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  for (int i = 4; i < 12; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

// Takes the first session in the room, so it suits rooms with a single client. It returns 0 while
// the room has no session, which lets a wait poll it early.
uint64_t videoCount(const kivpeer::MediaService& s, const std::string& room, bool repair) {
  for (const auto& session : s.Sessions()) {
    if (session.room == room) return repair ? session.video_fec_in : session.video_in;
  }
  return 0;
}

TEST(ChannelEngineVideoRepair, RepairPacketsComeOnlyFromTheSendStreamsCoder) {
  WiringRig rig;
  const std::string room = "video_fec";
  ASSERT_EQ(rig.engine->enableVideo(), 0);
  ASSERT_TRUE(waitUntil([&] { return rig.engine->connHandler()->mVideoEnabled.load() != 0; }));
  ASSERT_TRUE(rig.joinAsTalker(room)) << rig.observer.log.text();
  // Block size and repair count come from the coder's own parameters, so the test follows them if
  // they change.
  const Kiv::FecParams params = Kiv::fecParamsFor(Kiv::FecMedia::kVideo);
  const int k = static_cast<int>(params.k);
  const int repairs = static_cast<int>(params.repair);
  // Shared by every send() below, so no two packets of the test carry the same sequence number.
  uint16_t seq = 100;
  auto send = [&](int packets, bool retransmission = false) {
    for (int i = 0; i < packets; ++i) {
      const std::vector<uint8_t> p = rtpPacket(seq++);
      rig.engine->sendVideoFrame(1, p.data(), static_cast<int>(p.size()), 1, retransmission);
    }
  };

  // No send stream, no coder: the packets go out unprotected.
  send(k);
  ASSERT_TRUE(rig.service->WaitFor([&](const kivpeer::MediaService& s) { return videoCount(s, room, false) >= k; },
                                   std::chrono::milliseconds(5000)));

  // The send stream's coder takes every first transmission; retransmissions stay out of the block.
  rig.media->videoFec = std::make_unique<Kiv::FecRepairSender>(Kiv::FecMedia::kVideo);
  // Stops in mid-block, so that a retransmission wrongly added to the block would show in
  // blockIndex().
  send(k / 2);
  send(3, true);
  EXPECT_EQ(rig.media->videoFec->blockIndex(), k / 2);
  // Not k / 2 again, because k may be odd: for k = 5 the halves are 2 and 3.
  send(k - k / 2);
  EXPECT_EQ(rig.media->videoFec->blockIndex(), 0) << "the block is complete";
  // k packets before the coder, k in the block and 3 retransmissions; with k = 10 that is 23.
  // Retransmissions count as video, not as repair.
  const uint64_t sent = static_cast<uint64_t>(2 * k + 3);
  ASSERT_TRUE(rig.service->WaitFor(
      [&](const kivpeer::MediaService& s) {
        return videoCount(s, room, false) >= sent && videoCount(s, room, true) >= static_cast<uint64_t>(repairs);
      },
      std::chrono::milliseconds(5000)));
  // The wait accepts more than the expected number; this equality is what rules out extra repair
  // packets.
  EXPECT_EQ(videoCount(*rig.service, room, true), static_cast<uint64_t>(repairs))
      << "one block's repair packets, none for the packets sent before the stream";

  // The stream stops (the coder goes with it): nothing more is protected.
  rig.media->videoFec.reset();
  // A whole block's worth, enough to produce repair packets if a coder were still taking them.
  send(k);
  ASSERT_TRUE(rig.service->WaitFor(
      [&](const kivpeer::MediaService& s) { return videoCount(s, room, false) >= sent + k; },
      std::chrono::milliseconds(5000)));
  EXPECT_EQ(videoCount(*rig.service, room, true), static_cast<uint64_t>(repairs));
}

// ---- sound device errors ---------------------------------------------------------------------------

struct DeviceErrorCase {
  int kind;
  int code;
  const char* call;  // the application's callback, null: none
};

TEST(ChannelEngineDeviceErrors, CaptureTroubleReachesTheApplication) {
  kivtest::CallLog mediaLog;
  kivtest::RecordingObserver observer;
  auto engine = std::make_unique<Kiv::ChannelEngineImpl>(std::make_unique<kivtest::FakeMedia>(&mediaLog));
  engine->setObserver(&observer);
  const DeviceErrorCase cases[] = {
      {1, 8, "onWarning(1012)"}, {1, 18, "onError(3,start capture device fail)"}, {1, 5, nullptr},
      {2, 8, nullptr},           {2, 18, nullptr},
  };
  // Of the five pairs, only kind 1 with code 8 or 18 has a callback; the same codes under kind 2
  // must stay silent.
  for (const DeviceErrorCase& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " code " + std::to_string(c.code));
    // Without this, a line left by the previous case could satisfy or spoil the check.
    observer.log.clear();
    // As a sound device's thread reports it.
    std::thread device([&] { Kiv::notifyAudioDeviceError(c.kind, c.code); });
    device.join();
    if (c.call == nullptr) {
      EXPECT_TRUE(observer.log.lines().empty()) << observer.log.text();
    } else {
      // Polled, because the callback may arrive after the reporting thread has ended.
      EXPECT_TRUE(waitUntil([&] { return observer.log.has(c.call); }, 2000)) << observer.log.text();
    }
  }
  engine.reset();
  observer.log.clear();
  // The pair that gave a warning above, so the silence comes from the missing engine and not from
  // an ignored code.
  Kiv::notifyAudioDeviceError(1, 8);
  EXPECT_TRUE(observer.log.lines().empty()) << "no report after the engine went";
}

}  // namespace

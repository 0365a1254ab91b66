// The room engine's reactions to the connection handler's reports and its room API checks, driven
// through Kiv::ConnObserver on an engine whose media is a recording stand-in. The master channel is
// put into the joined state by hand, so no service is needed.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChannelEngine/channel_engine_backend.h"
#include "ChannelEngine/channel_engine_impl.h"
#include "ChannelEngine/fec_coder.h"
#include "connection/channel_conn_info.h"
#include "connection/conn_handler.h"
#include "fake_media.h"
#include "foundation/startup_tables.h"
#include "support/log_capture.h"

namespace {

using kivtest::FakeMedia;
using kivtest::FakeSource;
using kivtest::RecordingObserver;

constexpr uint32_t kSelf = 7;

std::shared_ptr<Kiv::UserUnit> unit(uint32_t uid, int role = 0, bool muted = false, const char* name = "u") {
  auto u = std::make_shared<Kiv::UserUnit>();
  memset(u.get(), 0, sizeof(Kiv::UserUnit));
  u->userId = uid;
  u->opus = 1;
  u->role = static_cast<uint8_t>(role);
  u->audioMuted = muted ? 1 : 0;
  u->sampleRate = 16000;
  snprintf(u->userName, sizeof(u->userName), "%s", name);
  u->userNameLength = static_cast<uint8_t>(strlen(u->userName));
  return u;
}

std::vector<uint8_t> audioPacket(uint16_t seq, bool music = false, size_t payload = 20) {
  std::vector<uint8_t> p(16 + payload, 0x11);
  const uint16_t flags = 0x6150 | (music ? 0x20 : 0);
  p[0] = flags & 0xff;
  p[1] = flags >> 8;
  p[2] = seq & 0xff;
  p[3] = seq >> 8;
  return p;
}

std::string tmpDir() {
  const char* dir = getenv("KIV_TEST_TMPDIR");
  std::string path = dir != nullptr ? dir : "/tmp";
  path += "/channel_engine";
  std::string cmd = "mkdir -p '" + path + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
  return path;
}

struct Rig {
  explicit Rig(const std::string& room = "room") {
    auto fake = std::make_unique<FakeMedia>(&mediaLog);
    media = fake.get();
    engine = std::make_unique<Kiv::ChannelEngineImpl>(std::move(fake));
    engine->setObserver(&observer);
    handler()->mUid = kSelf;
    // As after a join: a second join is refused instead of replacing the hand-made master channel.
    handler()->setStarted(true);
    master = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, room.c_str());
    master->mStatus = Kiv::kStatusJoined;
    handler()->setMasterChannel(master);
  }
  Kiv::ConnHandler* handler() { return engine->connHandler(); }
  void list(const std::string& room, Kiv::UserList users, bool reply = false) {
    engine->onUserList(room, users, 1000, reply);
  }
  FakeSource* source(uint32_t uid) {
    Kiv::UserInfoPtr info = engine->findUser(uid);
    return info ? static_cast<FakeSource*>(info->source.get()) : nullptr;
  }
  void audio(uint32_t uid, const std::vector<uint8_t>& p) {
    engine->onAudioData("room", uid, 0, p.data(), static_cast<int>(p.size()));
  }

  kivtest::CallLog mediaLog;
  FakeMedia* media = nullptr;
  RecordingObserver observer;
  std::unique_ptr<Kiv::ChannelEngineImpl> engine;
  Kiv::ChannelPtr master;
};

// ---- join replies ---------------------------------------------------------------------------

struct JoinReplyCase {
  const char* name;
  const char* replyRoom;
  uint32_t localEntry;
  bool joinSucceeds;
};

class JoinReplyTest : public ::testing::TestWithParam<JoinReplyCase> {};

TEST_P(JoinReplyTest, TheLocalEntryIsTakenOutAndStartsTheEngineOnlyForTheMasterRoom) {
  const JoinReplyCase& c = GetParam();
  Rig rig;
  rig.list(c.replyRoom, {unit(c.localEntry, 0, true, "me"), unit(501, 1, false, "bob")}, true);
  EXPECT_EQ(rig.observer.log.countPrefix("onJoinSuccess("), c.joinSucceeds ? 1 : 0) << rig.observer.log.text();
  EXPECT_EQ(rig.media->engineStarts.load(), c.joinSucceeds ? 1 : 0);
  if (c.joinSucceeds) {
    EXPECT_TRUE(rig.observer.log.has("onJoinSuccess(room,7,0,1,)"));
    EXPECT_EQ(rig.media->lastStartMode.load(), 1);
  }
  // The local entry is never taken for another user.
  EXPECT_FALSE(rig.observer.log.has("onOtherJoin(0,0,1,me)"));
  EXPECT_FALSE(rig.observer.log.has("onOtherJoin(7,0,1,me)"));
  EXPECT_TRUE(rig.observer.log.has("onOtherJoin(501,1,0,bob)"));
  EXPECT_EQ(rig.engine->userCount(), 1u);
  EXPECT_EQ(rig.source(501), nullptr) << "an audience member gets no source";
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinReplyTest,
                         ::testing::Values(JoinReplyCase{"LocalAsUidZero", "room", 0, true},
                                           JoinReplyCase{"LocalAsOwnUid", "room", kSelf, true},
                                           JoinReplyCase{"ReplyOfAnotherRoom", "relay", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the user table ----------------------------------------------------------------------------

TEST(ChannelEngineUsers, RejoinKeepsTheKnownMuteStateAndReportsOnlyChanges) {
  Rig rig;
  rig.list("room", {unit(600, 1, true, "amy")});
  ASSERT_TRUE(rig.observer.log.has("onOtherJoin(600,1,1,amy)"));
  rig.observer.log.clear();
  // The same room again, now as talker and unmuted: the remembered mute state wins.
  rig.list("room", {unit(600, 0, false, "amy")});
  EXPECT_EQ(rig.observer.log.countPrefix("onOtherJoin("), 0);
  EXPECT_TRUE(rig.observer.log.has("onRoleStatusChanged(600,0)"));
  EXPECT_FALSE(rig.observer.log.has("onMuteStatusChanged(600,0)"));
  ASSERT_NE(rig.source(600), nullptr);
  EXPECT_TRUE(rig.engine->findUser(600)->user->muted);
}

TEST(ChannelEngineUsers, AUserOfARelayRoomAnnouncedInTheMasterRoomKeepsItsRelayRoom) {
  Rig rig;
  rig.list("relay", {unit(610)});
  rig.list("room", {unit(610)});
  EXPECT_EQ(rig.engine->findUser(610)->room, "relay");
  rig.list("other", {unit(610)});
  EXPECT_EQ(rig.engine->findUser(610)->room, "other");
  EXPECT_EQ(rig.observer.log.countPrefix("onOtherJoin(610"), 1);
}

TEST(ChannelEngineUsers, AReconnectListWithoutAKnownUserReportsItsLeave) {
  Rig rig;
  rig.list("room", {unit(620), unit(621, 1)});
  rig.master->mIsReconnect = true;
  rig.list("room", {unit(621, 0, true), unit(622)});
  EXPECT_TRUE(rig.observer.log.has("onOtherLeave(620,0)"));
  EXPECT_TRUE(rig.observer.log.has("onRoleStatusChanged(621,0)"));
  EXPECT_TRUE(rig.observer.log.has("onMuteStatusChanged(621,1)"));
  EXPECT_TRUE(rig.observer.log.has("onOtherJoin(622,0,0,u)"));
  EXPECT_EQ(rig.engine->findUser(620), nullptr);
}

TEST(ChannelEngineUsers, OwnMuteOfAnAudienceMemberIsStoredWithoutACallback) {
  Rig rig;
  rig.list("room", {unit(630, 1), unit(631, 0)});
  rig.engine->onUserAudioMute("room", 630, true);
  rig.engine->onUserAudioMute("room", 631, true);
  EXPECT_TRUE(rig.engine->findUser(630)->user->muted);
  EXPECT_FALSE(rig.observer.log.has("onMuteStatusChanged(630,1)"));
  EXPECT_TRUE(rig.observer.log.has("onMuteStatusChanged(631,1)"));
}

TEST(ChannelEngineUsers, TalkersBeyondTheStreamsSourcesStayWithoutAudio) {
  Rig rig;
  Kiv::UserList users;
  for (uint32_t uid = 700; uid < 700 + FakeMedia::kSourceSlots + 2; ++uid) users.push_back(unit(uid));
  rig.list("room", users);
  EXPECT_EQ(rig.engine->userCount(), users.size());
  EXPECT_EQ(rig.media->liveSources->load(), FakeMedia::kSourceSlots);
  const uint32_t extra = 700 + FakeMedia::kSourceSlots;
  EXPECT_EQ(rig.source(extra), nullptr);
  // Packets, repair packets, heartbeats, volume and role changes of such a user change nothing.
  rig.audio(extra, audioPacket(1, true));
  rig.engine->onAudioFecData("room", extra, 0, audioPacket(2).data(), 36);
  rig.engine->onUserHeartbeat("room", extra, 5000, 1, 10, 20);
  EXPECT_EQ(rig.engine->adjustUserPlaybackVolume(extra, 50), 0);
  rig.engine->onSelfRoleChanged("room", {unit(extra, 1)});
  EXPECT_TRUE(rig.observer.log.has("onRoleStatusChanged(" + std::to_string(extra) + ",1)"));
  // A freed slot serves the next talker.
  rig.engine->onUserLeft("room", 700);
  rig.engine->onSelfRoleChanged("room", {unit(extra, 0)});
  EXPECT_NE(rig.source(extra), nullptr);
}

TEST(ChannelEngineUsers, LeavingARelayRoomDropsOnlyItsUsers) {
  Rig rig;
  rig.list("room", {unit(640)});
  rig.list("relay", {unit(641)});
  rig.engine->onLeave("relay", true, true);
  EXPECT_TRUE(rig.observer.log.has("onOtherLeave(641,0)"));
  EXPECT_FALSE(rig.observer.log.has("onLeave()"));
  EXPECT_NE(rig.engine->findUser(640), nullptr);
  rig.engine->onLeave("room", false, false);
  EXPECT_TRUE(rig.observer.log.has("onLeave()"));
  EXPECT_FALSE(rig.observer.log.has("onOtherLeave(640,0)"));
  EXPECT_EQ(rig.engine->userCount(), 0u);
}

// ---- received audio ----------------------------------------------------------------------------

TEST(ChannelEngineAudio, SequenceStatisticsWrapAt65536) {
  Rig rig;
  rig.list("room", {unit(650)});
  for (uint16_t seq : {65533, 65534, 65535, 0, 1}) rig.audio(650, audioPacket(seq));
  Kiv::UserInfoPtr info = rig.engine->findUser(650);
  EXPECT_EQ(info->seqGaps, 0);
  EXPECT_EQ(info->expectedSeq, 2);
  EXPECT_EQ(rig.source(650)->writes, 5);
  rig.audio(650, audioPacket(5));
  EXPECT_EQ(info->seqGaps, 1);
  EXPECT_EQ(info->receivedBytes, 6 * 2 * 36);
}

TEST(ChannelEngineAudio, HeartbeatsThatDoNotMoveOnLeaveTheLossAlone) {
  Rig rig;
  rig.list("room", {unit(651)});
  for (uint16_t seq : {1, 2, 4}) rig.audio(651, audioPacket(seq));
  rig.engine->onUserHeartbeat("room", 651, 0x7fffffff, 1, 11, 30);
  Kiv::UserInfoPtr info = rig.engine->findUser(651);
  EXPECT_EQ(info->user->lossPercent, 10);
  EXPECT_EQ(info->lastHeartbeatSeq, 11);
  EXPECT_EQ(info->expectedSeq, -1);
  rig.engine->onUserHeartbeat("room", 651, 0x7fffffff, 5, 11, 30);  // nothing new since the last one
  rig.engine->onUserHeartbeat("room", 651, 0x7fffffff, 5, 9, 30);   // older than the last one
  EXPECT_EQ(info->user->lossPercent, 10);
  EXPECT_EQ(info->user->bufferedMs, 40);
  EXPECT_EQ(info->user->delayMs, 15);
}

struct MuteAllCase {
  const char* name;
  uint32_t muteAllType;
  bool perUserMuted;
};

class MuteAllTest : public ::testing::TestWithParam<MuteAllCase> {};

TEST_P(MuteAllTest, MuteAllSilencesEveryoneAndTouchesPerUserStateOnlyWhenTyped) {
  const MuteAllCase& c = GetParam();
  Rig rig;
  rig.handler()->mMuteAllType = c.muteAllType;
  rig.list("room", {unit(660), unit(661)});
  rig.engine->onMuteResult("", -1, true);
  EXPECT_EQ(rig.engine->findUser(660)->audioMuted, c.perUserMuted);
  EXPECT_EQ(rig.source(661)->muted, c.perUserMuted);
  rig.audio(660, audioPacket(1));
  EXPECT_EQ(rig.source(660)->writes, 0) << "silenced either way";
  rig.engine->onMuteResult("", -1, false);
  rig.audio(660, audioPacket(2));
  EXPECT_EQ(rig.source(660)->writes, 1);
  // One user muted locally, the others not.
  rig.engine->onMuteResult("", 661, true);
  rig.audio(661, audioPacket(1));
  rig.audio(660, audioPacket(3));
  EXPECT_EQ(rig.source(661)->writes, 0);
  EXPECT_EQ(rig.source(660)->writes, 2);
  EXPECT_EQ(rig.observer.log.countPrefix("onMuteStatusChanged("), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MuteAllTest,
                         ::testing::Values(MuteAllCase{"TypeZero", 0, false}, MuteAllCase{"TypeOne", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelEngineAudio, MusicDelayControlTwoRestartsTheSourceOnceAtTheFirstMusicPacket) {
  Rig rig;
  rig.engine->onAudioConf("room", nlohmann::json::parse(R"({"talker_params":{"enable":true,"audio_params":[
      {"audio_mode":[0],"music_delay_control":2,"talker_music_delay_ms":700,"talker_delay_ms":60}]}})"));
  rig.list("room", {unit(0, 0), unit(670)}, true);
  FakeSource* s = rig.source(670);
  ASSERT_NE(s, nullptr);
  const int startsBefore = s->starts;
  rig.audio(670, audioPacket(1));
  EXPECT_EQ(s->minDelay, 60);
  rig.audio(670, audioPacket(2, true));
  rig.audio(670, audioPacket(3, true));
  rig.audio(670, audioPacket(4, false));
  rig.audio(670, audioPacket(5, true));
  EXPECT_EQ(s->stops, 1);
  EXPECT_EQ(s->starts, startsBefore + 1);
  EXPECT_EQ(s->minDelay, 700);
  EXPECT_TRUE(rig.engine->findUser(670)->audioFecActive);
}

TEST(ChannelEngineAudio, PacketsOfUnknownMutedOrAudienceUsersAreDropped) {
  Rig rig;
  rig.list("room", {unit(680, 1), unit(681, 0, true)});
  rig.audio(680, audioPacket(1));
  rig.audio(681, audioPacket(1));
  rig.audio(689, audioPacket(1));
  EXPECT_EQ(rig.source(681)->writes, 0);
  EXPECT_EQ(rig.engine->findUser(681)->expectedSeq, 2) << "still counted";
  // A short packet is refused before anything is read from it.
  const uint8_t shortPacket[3] = {0x50, 0x61, 0};
  rig.engine->onAudioData("room", 681, 0, shortPacket, 3);
}

// ---- callbacks without the users lock --------------------------------------------------------------

Kiv::ChannelEngineImpl* g_hook_engine = nullptr;
std::atomic<int> g_hook_calls{0};
void countingHook(unsigned uid, int type, unsigned char*, int) {
  // Takes the users lock: deadlocks if the hook were called with it held.
  if (g_hook_engine != nullptr && g_hook_engine->userCount() > 0) ++g_hook_calls;
}

TEST(ChannelEngineCallbacks, TheApplicationMayCallTheEngineFromAnyCallbackAndHook) {
  Rig rig;
  Kiv::ChannelEngineImpl* engine = rig.engine.get();
  std::atomic<int> reentered{0};
  rig.observer.reenter = [&](const std::string& call) {
    engine->adjustUserPlaybackVolume(801, 80);
    engine->userCount();
    engine->muteRemoteAudio(801, false);
    ++reentered;
  };
  g_hook_engine = engine;
  Kiv::registerAudioPacketObserver(&countingHook);
  auto run = std::async(std::launch::async, [&] {
    rig.list("room", {unit(0, 0), unit(801), unit(802, 1)}, true);
    rig.audio(801, audioPacket(1));
    rig.engine->onUserAudioMute("room", 801, true);
    rig.engine->onSelfRoleChanged("room", {unit(802, 0)});
    rig.master->mIsReconnect = true;
    rig.list("room", {unit(801)});
    rig.engine->onUserLeft("room", 801);
    rig.engine->onLeave("room", false, true);
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a callback deadlocked";
  Kiv::registerAudioPacketObserver(nullptr);
  g_hook_engine = nullptr;
  EXPECT_EQ(g_hook_calls.load(), 1);
  EXPECT_GE(reentered.load(), 6);
  EXPECT_TRUE(rig.observer.log.has("onOtherLeave(802,0)"));
}

TEST(ChannelEngineCallbacks, AJoinFromACallbackDuringTeardownQueuesNothingAndSaysSo) {
  Rig rig;
  std::atomic<int> result{1};
  Kiv::ChannelEngineImpl* engine = rig.engine.get();
  rig.observer.reenter = [&](const std::string& call) {
    if (call == "onLeave()") result = engine->join(nullptr, "room", 0, "me");
  };
  auto destroy = std::async(std::launch::async, [&] {
    // As Destroy does it.
    std::lock_guard<std::recursive_mutex> lock(Kiv::room_api_mutex());
    rig.engine.reset();
  });
  ASSERT_EQ(destroy.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "teardown deadlocked";
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(rig.mediaLog.has("media.stopAllMedia"));
  const auto lines = rig.mediaLog.lines();
  EXPECT_LT(std::find(lines.begin(), lines.end(), "media.stopAllMedia") - lines.begin(),
            std::find(lines.begin(), lines.end(), "media.destroyMixer") - lines.begin())
      << "media stops before the connection handler and the mixer go";
}

// ---- channel dump ------------------------------------------------------------------------------

struct DumpCase {
  const char* name;
  const char* room;
  const char* configuredName;  // "" none
  const char* expectPrefix;
};

class ChannelDumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(ChannelDumpTest, RecordsLandInABareFileInsideTheDumpFolder) {
  const DumpCase& c = GetParam();
  const std::string folder = tmpDir();
  Kiv::setChannelDumpFolder(folder);
  Rig rig(c.room);
  nlohmann::json element = {{"audio_mode", {0}}, {"channel_dump_enable", true}};
  if (c.configuredName[0] != '\0') element["channel_dump_name"] = c.configuredName;
  rig.engine->onAudioConf(c.room, {{"talker_params", {{"enable", true}, {"audio_params", {element}}}}});
  rig.list(c.room, {unit(0, 0), unit(900)}, true);
  const std::string name = rig.engine->channelDumpName();
  EXPECT_EQ(name.rfind(c.expectPrefix, 0), 0u) << name;
  EXPECT_EQ(name.find('/'), std::string::npos);
  if (std::string(c.configuredName).empty() || std::string(c.configuredName).find('/') != std::string::npos) {
    EXPECT_EQ(name.substr(name.size() - 5), ".kbin");
  }
  ASSERT_TRUE(rig.engine->channelDumpOpen());
  const auto p = audioPacket(3, false, 10);
  rig.engine->onAudioData(c.room, 900, 0, p.data(), static_cast<int>(p.size()));
  rig.engine->onLeave(c.room, false, false);
  EXPECT_FALSE(rig.engine->channelDumpOpen());
  FILE* f = fopen((folder + "/" + name).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t record[64] = {};
  const size_t n = fread(record, 1, sizeof(record), f);
  fclose(f);
  ASSERT_EQ(n, 16 + p.size());
  uint32_t uid = 0, length = 0;
  memcpy(&uid, record + 8, 4);
  memcpy(&length, record + 12, 4);
  EXPECT_EQ(uid, 900u);
  EXPECT_EQ(length, p.size());
  EXPECT_EQ(memcmp(record + 16, p.data(), p.size()), 0);
  remove((folder + "/" + name).c_str());
  Kiv::setChannelDumpFolder("");
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelDumpTest,
                         ::testing::Values(DumpCase{"GeneratedName", "room", "", "room_"},
                                           DumpCase{"ServerName", "room", "server.kbin", "server.kbin"},
                                           DumpCase{"ServerPathRefused", "room", "../escape.kbin", "room_"},
                                           DumpCase{"RoomWithSlashes", "a/../b", "", "a____b_"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- talking volume --------------------------------------------------------------------------

TEST(ChannelEngineVolume, ReportsRemoteSpeakersAndTheLocalTalkerOnly) {
  Rig rig;
  rig.engine->setVolumeDetection(-1);  // every level report is due at once
  rig.list("room", {unit(0, 1), unit(910, 0, false, "tom")}, true);
  rig.master->mRole = 1;
  rig.engine->onAudioLevels("room", 0, 0, Kiv::ChannelEngineImpl::kLocalObserverId);
  EXPECT_EQ(rig.observer.log.countPrefix("onTalkingVolumeIndication("), 0) << "audience, nobody speaking";
  rig.engine->onAudioLevels("room", 1, 55, 910);
  EXPECT_TRUE(rig.observer.log.has("onTalkingVolumeIndication(910/1/55/tom)"));
  rig.master->mRole = 0;
  rig.engine->onAudioLevels("room", 1, 30, Kiv::ChannelEngineImpl::kLocalObserverId);
  EXPECT_TRUE(rig.observer.log.has("onTalkingVolumeIndication(0/1/30/)"));
}

// ---- room API ------------------------------------------------------------------------------------

TEST(ChannelEngineApi, ArgumentChecksAndStoredValues) {
  Rig rig;
  Kiv::ChannelEngineImpl& e = *rig.engine;
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  EXPECT_EQ(e.adjustSoundMixingVolume(50), -1) << "before join";
  EXPECT_EQ(e.registerVideoFrameObserver(nullptr), 0) << "before join";
  EXPECT_EQ(e.muteRemoteAudio(kSelf, true), -2) << "the local user";
  const std::vector<Case> cases = {
      {"join with a 15-byte name", [&] { return e.join("t", "room2", 0, "abcdefghijklmno"); }, 0},
      {"join with a 16-byte name", [&] { return e.join("t", "room2", 0, "abcdefghijklmnop"); }, -2},
      {"join without a room", [&] { return e.join("t", "", 0, "me"); }, -2},
      {"join with a null room", [&] { return e.join("t", nullptr, 0, "me"); }, -2},
      {"recording volume 401", [&] { return e.adjustRecordingVolume(401); }, -1},
      {"pitch 12", [&] { return e.setSoundMixingPitch(12); }, 0},
      {"pitch 13", [&] { return e.setSoundMixingPitch(13); }, -2},
      {"pitch -12", [&] { return e.setSoundMixingPitch(-12); }, 0},
      {"pitch -13", [&] { return e.setSoundMixingPitch(-13); }, -2},
      {"mixing loop 0", [&] { return e.startSoundMixing("a.mp3", 0, false); }, -2},
      {"mixing loop -1", [&] { return e.startSoundMixing("a.mp3", -1, false); }, 0},
      {"mixing without path", [&] { return e.startSoundMixing(nullptr, 1, false); }, -2},
      {"negative position", [&] { return e.setSoundMixingPosition(-1); }, -2},
      {"effect loop 0", [&] { return e.playEffect(1, "a.mp3", 0, false); }, -2},
      {"effects volume 101", [&] { return e.setEffectsVolume(101); }, -2},
      {"mute uid 0", [&] { return e.muteRemoteAudio(0, true); }, -2},
      {"relay to nobody", [&] { return e.startChannelRelay({}); }, -1},
      {"relay to 11 rooms", [&] { return e.startChannelRelay(std::vector<Kiv::RelayDestination>(11)); }, -1},
      {"relay to 10 rooms", [&] { return e.startChannelRelay(std::vector<Kiv::RelayDestination>(10, {"r", "t"})); }, 0},
      {"encoder frame rate 0", [&] { return e.setVideoEncoderConfiguration({640, 480, 0, 0, 500, 100, 0, 0}); }, -1},
      {"encoder bit rates -1", [&] { return e.setVideoEncoderConfiguration({640, 480, 15, 5, -1, -1, 0, 0}); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  EXPECT_EQ(e.adjustSoundMixingVolume(50), 0) << "after join";
  // The recording volume is kept even while it cannot be applied, and used at the next start.
  rig.master->mStatus = Kiv::kStatusIdle;
  EXPECT_EQ(e.adjustRecordingVolume(300), -1);
  rig.master->mStatus = Kiv::kStatusJoined;
  rig.list("room", {unit(0, 0)}, true);
  EXPECT_EQ(rig.media->micVolume.load(), 300);
  // External playback: frame size, in-ear monitoring switched off on the way in and refused after.
  EXPECT_EQ(e.enableInEarMonitoring(true), 0);
  EXPECT_EQ(e.setExternalPlayer(true, nullptr, 1, 48000, 2, 0), 0);
  EXPECT_EQ(rig.media->externalFrameSize.load(), 1920);
  EXPECT_TRUE(rig.mediaLog.has("media.enableInEarMonitoring(0)")) << rig.mediaLog.text();
  EXPECT_EQ(e.enableInEarMonitoring(true), -1);
  EXPECT_EQ(e.registerVideoFrameObserver(nullptr), -1) << "after join";
}

TEST(ChannelEngineApi, RecordCommandsWaitForTheJoinGateAndRunOnlyWhileJoined) {
  Rig rig;
  EXPECT_EQ(rig.engine->startRecord("/tmp/x.wav"), 0);
  rig.engine->doStartRecord("", "/tmp/y.wav");
  EXPECT_TRUE(rig.mediaLog.has("media.startRecord(/tmp/y.wav)"));
  rig.master->mStatus = Kiv::kStatusIdle;
  EXPECT_EQ(rig.engine->startRecord("/tmp/x.wav"), -1);
  rig.engine->doStartRecord("", "/tmp/z.wav");
  EXPECT_FALSE(rig.mediaLog.has("media.startRecord(/tmp/z.wav)"));
}

TEST(ChannelEngineReports, ErrorsWarningsAndDeviceEventsReachTheApplication) {
  Rig rig;
  rig.engine->onError("", 7, "client baned by server");
  rig.engine->onWarning("", 1001, "dns resolve fail");
  rig.engine->onEvent(-1, -99);
  rig.engine->onConnInterrupt("room");
  rig.engine->onConnLost();
  rig.engine->onChannelRelayStateChanged(2, 0);
  rig.engine->onJoinFail("room", 3, "nope");
  rig.engine->onNetStat("room", 0, 0, 1, 2, 3, 4, 50, 6);
  for (const char* line : {"onError(7,client baned by server)", "onWarning(1001)", "onError(4,audio device error)",
                           "onConnectionBreak()", "onConnectionLost()", "onChannelRelayStateChanged(2,0)",
                           "onJoinFail(3,nope)", "onNetworkStats(0,1,2,50,)"}) {
    EXPECT_TRUE(rig.observer.log.has(line)) << line << "\n" << rig.observer.log.text();
  }
}

// ---- repair packets on the receive path ------------------------------------------------------

// A block of music-quality packets from a talker with two lost on the way: the repair packets rebuild
// them, each is written to the user's source once and whole, and nothing is rebuilt while the user is
// muted or sends speech-quality audio. A packet longer than the symbol size goes unprotected and never
// reaches the source cut.
TEST(ChannelEngineFec, RepairPacketsRebuildLostMusicPacketsOnce) {
  struct Case {
    const char* what;
    bool music;
    bool muted;
    std::vector<uint16_t> lost;
    std::vector<uint16_t> expected;  // sequence numbers written, in order
  };
  const Case cases[] = {
      {"two lost", true, false, {2, 5}, {0, 1, 3, 4, 6, 7, 8, 9, 10, 2, 5}},
      {"a long packet lost", true, false, {4, 7}, {0, 1, 2, 3, 5, 6, 8, 9, 10, 7}},
      {"muted user", true, true, {2, 5}, {}},
      {"speech quality", false, false, {2, 5}, {0, 1, 3, 4, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.list("room", {unit(21, 0, c.muted)});
    FakeSource* source = rig.source(21);
    ASSERT_NE(source, nullptr);
    Kiv::FecRepairSender sender(Kiv::FecMedia::kAudio);
    std::vector<std::vector<uint8_t>> repairs;
    for (uint16_t seq = 0; seq <= 10; ++seq) {
      // Packet 4 is longer than the 700-byte symbol: left out of the block, which then ends at 10.
      std::vector<uint8_t> p = audioPacket(seq, c.music, seq == 4 ? 900 : 60);
      sender.addSourcePacket(p.data(), p.size(),
                             [&](uint8_t* r, size_t n) { repairs.emplace_back(r, r + n); });
      if (std::find(c.lost.begin(), c.lost.end(), seq) == c.lost.end()) rig.audio(21, p);
    }
    ASSERT_EQ(repairs.size(), c.music ? 10u : 10u);
    for (const auto& r : repairs) rig.engine->onAudioFecData("room", 21, 0, r.data(), static_cast<int>(r.size()));
    std::vector<uint16_t> seqs;
    for (const auto& [seq, length] : source->written) {
      seqs.push_back(seq);
      EXPECT_EQ(length, 16 + (seq == 4 ? 900 : 60)) << "packet " << seq << " written cut";
    }
    EXPECT_EQ(seqs, c.expected);
  }
}

// The same for a block of video packets: the lost ones come back through the media's receive path once
// and whole; a packet longer than the 1050-byte symbol goes unprotected; a muted video gets nothing.
TEST(ChannelEngineFec, RepairPacketsRebuildLostVideoPacketsOnce) {
  auto videoPacket = [](uint16_t seq, uint32_t ssrc, size_t payload) {
    std::vector<uint8_t> p(20 + 12 + payload, 0);
    p[20] = 0x80;
    p[21] = 96;
    p[22] = static_cast<uint8_t>(seq >> 8);
    p[23] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (size_t i = 32; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seq * 7 + i);
    return p;
  };
  for (const bool muted : {false, true}) {
    SCOPED_TRACE(muted ? "muted video" : "video");
    Rig rig;
    rig.list("room", {unit(21, 0)});
    if (muted) {
      // As after the server confirmed the mute.
      Kiv::UserInfoPtr info = rig.engine->findUser(21);
      ASSERT_NE(info, nullptr);
      std::lock_guard<std::mutex> lock(info->mutex);
      info->videoMuted = true;
    }
    Kiv::FecRepairSender sender(Kiv::FecMedia::kVideo);
    std::vector<std::vector<uint8_t>> repairs;
    const std::vector<uint16_t> lost = {4, 11, 17, 30};
    std::vector<uint16_t> expected;
    for (uint16_t seq = 0; seq <= 30; ++seq) {
      // Packet 9 is longer than the symbol: left out of the block, which then ends at 30.
      std::vector<uint8_t> p = videoPacket(seq, 21, seq == 9 ? 1200 : 300);
      sender.addSourcePacket(p.data(), p.size(), [&](uint8_t* r, size_t n) { repairs.emplace_back(r, r + n); });
      if (std::find(lost.begin(), lost.end(), seq) == lost.end()) {
        rig.engine->onVideoData("room", 21, 0, p.data(), static_cast<int>(p.size()));
        expected.push_back(seq);
      }
    }
    ASSERT_EQ(repairs.size(), 30u);
    for (const auto& r : repairs) rig.engine->onVideoFecData("room", 21, 0, r.data(), static_cast<int>(r.size()));
    for (uint16_t seq : lost) expected.push_back(seq);
    std::vector<uint16_t> seqs;
    {
      std::lock_guard<std::mutex> lock(rig.media->videoMutex);
      for (const auto& [seq, length] : rig.media->videoPushed) {
        seqs.push_back(seq);
        EXPECT_EQ(length, 32 + (seq == 9 ? 1200 : 300)) << "packet " << seq << " pushed cut";
      }
    }
    EXPECT_EQ(seqs, muted ? std::vector<uint16_t>{} : expected);
  }
}

}  // namespace

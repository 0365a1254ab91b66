// The room engine's reactions to the connection handler's reports and its room API checks, driven
// through Kiv::ConnObserver on an engine whose media is a recording stand-in. The master channel is
// put into the joined state by hand, so no service is needed.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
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

// The local user's uid in every Rig. Remote users in the tests get other numbers, so an entry with
// this uid can be told apart as the engine's own.
constexpr uint32_t kSelf = 7;

// Builds one entry of a user list. Role 0 is a talker and 1 an audience member. The default name
// "u" is what the callback lines show where a test gives no name, as in onOtherJoin(622,0,0,u).
std::shared_ptr<Kiv::UserUnit> unit(uint32_t uid, int role = 0, bool muted = false, const char* name = "u") {
  auto u = std::make_shared<Kiv::UserUnit>();
  // The zero fill covers the whole record, so fields not set below reach the engine as 0. It
  // relies on UserUnit being a plain record without members that need construction.
  memset(u.get(), 0, sizeof(Kiv::UserUnit));
  u->userId = uid;
  u->opus = 1;
  u->role = static_cast<uint8_t>(role);
  u->audioMuted = muted ? 1 : 0;
  u->sampleRate = 16000;
  snprintf(u->userName, sizeof(u->userName), "%s", name);
  // The length is taken from the stored copy, not from the argument, so it still fits when
  // snprintf had to cut a long name.
  u->userNameLength = static_cast<uint8_t>(strlen(u->userName));
  return u;
}

// Builds a packet with a 16-byte header, flags and sequence number low byte first, and the rest
// filled with 0x11. The music bit turns 0x6150 into 0x6170, so the packet starts 0x70 0x61. With
// the default payload it is 36 bytes long, a size the tests below count with.
std::vector<uint8_t> audioPacket(uint16_t seq, bool music = false, size_t payload = 20) {
  std::vector<uint8_t> p(16 + payload, 0x11);
  const uint16_t flags = 0x6150 | (music ? 0x20 : 0);
  p[0] = flags & 0xff;
  p[1] = flags >> 8;
  p[2] = seq & 0xff;
  p[3] = seq >> 8;
  return p;
}

// Returns the folder for dump files and creates it with its parents if needed. A failed mkdir
// fails the calling test but the path is still returned.
std::string tmpDir() {
  const char* dir = getenv("KIV_TEST_TMPDIR");
  std::string path = dir != nullptr ? dir : "/tmp";
  path += "/channel_engine";
  std::string cmd = "mkdir -p '" + path + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
  return path;
}

// An engine in the middle of a call, without a network: the handler has a uid, counts as started
// and has a joined master channel. Tests call the engine's observer methods directly and read the
// results from observer, mediaLog and media.
struct Rig {
  explicit Rig(const std::string& room = "room") {
    auto fake = std::make_unique<FakeMedia>(&mediaLog);
    // The raw pointer is taken before the ownership moves into the engine. It is valid only as
    // long as the engine lives.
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
  // Delivers a user list as the connection handler would. reply marks it as the answer to a join,
  // the form in which the tests include an entry for the local user.
  void list(const std::string& room, Kiv::UserList users, bool reply = false) {
    engine->onUserList(room, users, 1000, reply);
  }
  // Returns null both for an unknown user and for a known one without a source, so a test that has
  // to tell these apart also asks findUser. The cast holds because the engine's sources come from
  // FakeMedia. The pointer does not keep the source alive.
  FakeSource* source(uint32_t uid) {
    Kiv::UserInfoPtr info = engine->findUser(uid);
    return info ? static_cast<FakeSource*>(info->source.get()) : nullptr;
  }
  // Always delivers for "room", the default room of the Rig; a test with another room calls
  // onAudioData itself.
  void audio(uint32_t uid, const std::vector<uint8_t>& p) {
    engine->onAudioData("room", uid, 0, p.data(), static_cast<int>(p.size()));
  }

  // The order of these members matters. They are destroyed from the bottom up, so the engine goes
  // before observer and mediaLog, which its teardown still writes to.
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
  // The uid under which the reply lists the local user: either 0 or its real uid.
  uint32_t localEntry;
  // False for a reply that names a room other than the master room; such a reply must not start
  // the audio engine.
  bool joinSucceeds;
};

class JoinReplyTest : public ::testing::TestWithParam<JoinReplyCase> {};

TEST_P(JoinReplyTest, TheLocalEntryIsTakenOutAndStartsTheEngineOnlyForTheMasterRoom) {
  const JoinReplyCase& c = GetParam();
  Rig rig;
  // The local entry is a muted talker and bob an audience member, so the two differ in name, role
  // and mute state and cannot be mixed up in the log.
  rig.list(c.replyRoom, {unit(c.localEntry, 0, true, "me"), unit(501, 1, false, "bob")}, true);
  EXPECT_EQ(rig.observer.log.countPrefix("onJoinSuccess("), c.joinSucceeds ? 1 : 0) << rig.observer.log.text();
  EXPECT_EQ(rig.media->engineStarts.load(), c.joinSucceeds ? 1 : 0);
  if (c.joinSucceeds) {
    // The uid reported is 7 in both successful cases, also where the reply listed the local user
    // as 0.
    EXPECT_TRUE(rig.observer.log.has("onJoinSuccess(room,7,0,1,)"));
    EXPECT_EQ(rig.media->lastStartMode.load(), 1);
  }
  // The local entry is never taken for another user.
  EXPECT_FALSE(rig.observer.log.has("onOtherJoin(0,0,1,me)"));
  EXPECT_FALSE(rig.observer.log.has("onOtherJoin(7,0,1,me)"));
  EXPECT_TRUE(rig.observer.log.has("onOtherJoin(501,1,0,bob)"));
  // Only bob is counted; the user table does not hold the local user.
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
  // The first list makes amy a muted audience member. The second must change her role, which also
  // gives her a source, without announcing her again.
  Rig rig;
  rig.list("room", {unit(600, 1, true, "amy")});
  ASSERT_TRUE(rig.observer.log.has("onOtherJoin(600,1,1,amy)"));
  // Cleared so that the checks below see only what the second list caused.
  rig.observer.log.clear();
  // The same room again, now as talker and unmuted: the remembered mute state wins.
  rig.list("room", {unit(600, 0, false, "amy")});
  EXPECT_EQ(rig.observer.log.countPrefix("onOtherJoin("), 0);
  EXPECT_TRUE(rig.observer.log.has("onRoleStatusChanged(600,0)"));
  EXPECT_FALSE(rig.observer.log.has("onMuteStatusChanged(600,0)"));
  ASSERT_NE(rig.source(600), nullptr);
  // Her new entry said unmuted, yet the stored state stays muted, which is why no mute change was
  // reported.
  EXPECT_TRUE(rig.engine->findUser(600)->user->muted);
}

TEST(ChannelEngineUsers, AUserOfARelayRoomAnnouncedInTheMasterRoomKeepsItsRelayRoom) {
  // User 610 is first seen in a relay room. The master room's list must not move it, but the list
  // of another relay room does. Through all three lists it stays one user, so there is one join
  // callback.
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
  // With this flag set the next list of the room counts as the full picture after a reconnect, so
  // a known user missing from it has left. Here 620 is missing, 621 comes back as a muted talker
  // and 622 is new; each difference gives its own callback.
  rig.master->mIsReconnect = true;
  rig.list("room", {unit(621, 0, true), unit(622)});
  EXPECT_TRUE(rig.observer.log.has("onOtherLeave(620,0)"));
  EXPECT_TRUE(rig.observer.log.has("onRoleStatusChanged(621,0)"));
  EXPECT_TRUE(rig.observer.log.has("onMuteStatusChanged(621,1)"));
  EXPECT_TRUE(rig.observer.log.has("onOtherJoin(622,0,0,u)"));
  EXPECT_EQ(rig.engine->findUser(620), nullptr);
}

TEST(ChannelEngineUsers, OwnMuteOfAnAudienceMemberIsStoredWithoutACallback) {
  // User 630 is in the audience and 631 is a talker. Both mutes arrive the same way, so the role
  // alone decides whether the application hears of it.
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
  // Two talkers more than there are source slots. Uids run on from 700 and slots go out in list
  // order, so 700 + kSourceSlots is the first user left without a source.
  for (uint32_t uid = 700; uid < 700 + FakeMedia::kSourceSlots + 2; ++uid) users.push_back(unit(uid));
  rig.list("room", users);
  // Running out of sources does not cost a user its place in the table; all of them are counted.
  EXPECT_EQ(rig.engine->userCount(), users.size());
  EXPECT_EQ(rig.media->liveSources->load(), FakeMedia::kSourceSlots);
  const uint32_t extra = 700 + FakeMedia::kSourceSlots;
  EXPECT_EQ(rig.source(extra), nullptr);
  // Packets, repair packets, heartbeats, volume and role changes of such a user change nothing.
  rig.audio(extra, audioPacket(1, true));
  // 36 is the full length of the packet, 16 header bytes and 20 of payload. The temporary vector
  // lives until the call returns.
  rig.engine->onAudioFecData("room", extra, 0, audioPacket(2).data(), 36);
  rig.engine->onUserHeartbeat("room", extra, 5000, 1, 10, 20);
  // The volume call succeeds although there is no source to apply it to.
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
  // Leaving the relay room reports the departure of its user 641 but not onLeave, since the call
  // in the master room goes on.
  rig.engine->onLeave("relay", true, true);
  EXPECT_TRUE(rig.observer.log.has("onOtherLeave(641,0)"));
  EXPECT_FALSE(rig.observer.log.has("onLeave()"));
  EXPECT_NE(rig.engine->findUser(640), nullptr);
  // Leaving the master room is reported as one onLeave. The remaining user is dropped from the
  // table without an onOtherLeave of its own.
  rig.engine->onLeave("room", false, false);
  EXPECT_TRUE(rig.observer.log.has("onLeave()"));
  EXPECT_FALSE(rig.observer.log.has("onOtherLeave(640,0)"));
  EXPECT_EQ(rig.engine->userCount(), 0u);
}

// ---- received audio ----------------------------------------------------------------------------

TEST(ChannelEngineAudio, SequenceStatisticsWrapAt65536) {
  Rig rig;
  rig.list("room", {unit(650)});
  // The five numbers are consecutive across the 16-bit wrap: 65535 is followed by 0, so no gap may
  // be counted and the next number expected is 2.
  for (uint16_t seq : {65533, 65534, 65535, 0, 1}) rig.audio(650, audioPacket(seq));
  Kiv::UserInfoPtr info = rig.engine->findUser(650);
  EXPECT_EQ(info->seqGaps, 0);
  EXPECT_EQ(info->expectedSeq, 2);
  EXPECT_EQ(rig.source(650)->writes, 5);
  // Jumping from the expected 2 to 5 skips three packets but counts as one gap: seqGaps counts
  // interruptions, not lost packets.
  rig.audio(650, audioPacket(5));
  EXPECT_EQ(info->seqGaps, 1);
  // Six packets of 36 bytes have arrived and the counter takes each of them twice, giving 432.
  EXPECT_EQ(info->receivedBytes, 6 * 2 * 36);
}

TEST(ChannelEngineAudio, HeartbeatsThatDoNotMoveOnLeaveTheLossAlone) {
  Rig rig;
  rig.list("room", {unit(651)});
  // Number 3 is left out, so there is one gap when the first heartbeat arrives.
  for (uint16_t seq : {1, 2, 4}) rig.audio(651, audioPacket(seq));
  // This heartbeat brings sequence number 11. It sets the loss to 10 percent, is remembered as the
  // last one and puts expectedSeq back to -1.
  rig.engine->onUserHeartbeat("room", 651, 0x7fffffff, 1, 11, 30);
  Kiv::UserInfoPtr info = rig.engine->findUser(651);
  EXPECT_EQ(info->user->lossPercent, 10);
  EXPECT_EQ(info->lastHeartbeatSeq, 11);
  EXPECT_EQ(info->expectedSeq, -1);
  rig.engine->onUserHeartbeat("room", 651, 0x7fffffff, 5, 11, 30);  // nothing new since the last one
  rig.engine->onUserHeartbeat("room", 651, 0x7fffffff, 5, 9, 30);   // older than the last one
  // Neither the repeated 11 nor the older 9 may recompute the loss, so the 10 percent from the
  // first heartbeat stands. The other figures are still available after them.
  EXPECT_EQ(info->user->lossPercent, 10);
  EXPECT_EQ(info->user->bufferedMs, 40);
  EXPECT_EQ(info->user->delayMs, 15);
}

struct MuteAllCase {
  const char* name;
  // Copied into the handler before the mute. 0 leaves the per-user flags alone, 1 makes a mute of
  // everyone set them too.
  uint32_t muteAllType;
  bool perUserMuted;
};

class MuteAllTest : public ::testing::TestWithParam<MuteAllCase> {};

TEST_P(MuteAllTest, MuteAllSilencesEveryoneAndTouchesPerUserStateOnlyWhenTyped) {
  const MuteAllCase& c = GetParam();
  Rig rig;
  // Set before the mute result arrives, because the type decides how that result is applied.
  rig.handler()->mMuteAllType = c.muteAllType;
  rig.list("room", {unit(660), unit(661)});
  // A uid of -1 addresses everyone, as opposed to the single uid used further down.
  rig.engine->onMuteResult("", -1, true);
  EXPECT_EQ(rig.engine->findUser(660)->audioMuted, c.perUserMuted);
  EXPECT_EQ(rig.source(661)->muted, c.perUserMuted);
  rig.audio(660, audioPacket(1));
  EXPECT_EQ(rig.source(660)->writes, 0) << "silenced either way";
  // Lifting the mute must work for both types. The write count of 1 after the next packet shows
  // that the one dropped while muted was not kept and played later.
  rig.engine->onMuteResult("", -1, false);
  rig.audio(660, audioPacket(2));
  EXPECT_EQ(rig.source(660)->writes, 1);
  // One user muted locally, the others not.
  rig.engine->onMuteResult("", 661, true);
  rig.audio(661, audioPacket(1));
  rig.audio(660, audioPacket(3));
  EXPECT_EQ(rig.source(661)->writes, 0);
  EXPECT_EQ(rig.source(660)->writes, 2);
  // These mutes were made on this side, so no remote user changed its state and the application
  // gets no callback.
  EXPECT_EQ(rig.observer.log.countPrefix("onMuteStatusChanged("), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MuteAllTest,
                         ::testing::Values(MuteAllCase{"TypeZero", 0, false}, MuteAllCase{"TypeOne", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelEngineAudio, MusicDelayControlTwoRestartsTheSourceOnceAtTheFirstMusicPacket) {
  Rig rig;
  // The configuration comes before the join reply so that the source of user 670 is created under
  // it.
  rig.engine->onAudioConf("room", nlohmann::json::parse(R"({"talker_params":{"enable":true,"audio_params":[
      {"audio_mode":[0],"music_delay_control":2,"talker_music_delay_ms":700,"talker_delay_ms":60}]}})"));
  rig.list("room", {unit(0, 0), unit(670)}, true);
  FakeSource* s = rig.source(670);
  ASSERT_NE(s, nullptr);
  // Creating the talker may already have started the source, so the restart is measured against
  // this count.
  const int startsBefore = s->starts;
  // A speech packet leaves the source at the talker delay of 60.
  rig.audio(670, audioPacket(1));
  EXPECT_EQ(s->minDelay, 60);
  // The first music packet stops the source and starts it again with a delay of 700. The later
  // ones, and the speech packet in between, must not do so again: one stop and one start in all,
  // and the delay stays at 700.
  rig.audio(670, audioPacket(2, true));
  rig.audio(670, audioPacket(3, true));
  rig.audio(670, audioPacket(4, false));
  rig.audio(670, audioPacket(5, true));
  EXPECT_EQ(s->stops, 1);
  EXPECT_EQ(s->starts, startsBefore + 1);
  EXPECT_EQ(s->minDelay, 700);
  // Music packets also switch on the use of repair packets for this user.
  EXPECT_TRUE(rig.engine->findUser(670)->audioFecActive);
}

TEST(ChannelEngineAudio, PacketsOfUnknownMutedOrAudienceUsersAreDropped) {
  Rig rig;
  // 680 is in the audience and 681 is a muted talker; 689, used below, is in no list.
  rig.list("room", {unit(680, 1), unit(681, 0, true)});
  rig.audio(680, audioPacket(1));
  rig.audio(681, audioPacket(1));
  rig.audio(689, audioPacket(1));
  EXPECT_EQ(rig.source(681)->writes, 0);
  // Packet 1 of the muted user moved the expected number on to 2, so the sequence statistics run
  // on while the sound is dropped.
  EXPECT_EQ(rig.engine->findUser(681)->expectedSeq, 2) << "still counted";
  // A short packet is refused before anything is read from it.
  const uint8_t shortPacket[3] = {0x50, 0x61, 0};
  rig.engine->onAudioData("room", 681, 0, shortPacket, 3);
}

// ---- callbacks without the users lock --------------------------------------------------------------

Kiv::ChannelEngineImpl* g_hook_engine = nullptr;
std::atomic<int> g_hook_calls{0};
// The hook is a plain function pointer and cannot capture anything, which is why the engine and
// the counter are globals.
void countingHook(unsigned uid, int type, unsigned char*, int) {
  // Takes the users lock: deadlocks if the hook were called with it held.
  if (g_hook_engine != nullptr && g_hook_engine->userCount() > 0) ++g_hook_calls;
}

TEST(ChannelEngineCallbacks, TheApplicationMayCallTheEngineFromAnyCallbackAndHook) {
  Rig rig;
  Kiv::ChannelEngineImpl* engine = rig.engine.get();
  std::atomic<int> reentered{0};
  // Runs inside each callback the engine makes and calls back into it. A callback made with a lock
  // held that these calls need would never return.
  rig.observer.reenter = [&](const std::string& call) {
    engine->adjustUserPlaybackVolume(801, 80);
    engine->userCount();
    engine->muteRemoteAudio(801, false);
    ++reentered;
  };
  g_hook_engine = engine;
  Kiv::registerAudioPacketObserver(&countingHook);
  // The sequence runs on its own thread so that the test can wait with a limit and report a
  // deadlock by name.
  auto run = std::async(std::launch::async, [&] {
    // The steps below are chosen to raise different callbacks: join, other users' joins, mute,
    // role change, a leave found by a reconnect list, a plain leave and the engine's own leave.
    rig.list("room", {unit(0, 0), unit(801), unit(802, 1)}, true);
    rig.audio(801, audioPacket(1));
    rig.engine->onUserAudioMute("room", 801, true);
    rig.engine->onSelfRoleChanged("room", {unit(802, 0)});
    rig.master->mIsReconnect = true;
    // The list after the reconnect lacks 802, which gives the onOtherLeave(802,0) checked at the
    // end.
    rig.list("room", {unit(801)});
    rig.engine->onUserLeft("room", 801);
    rig.engine->onLeave("room", false, true);
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a callback deadlocked";
  // The hook is process-wide, so it is taken out before the engine it uses goes away with the Rig.
  Kiv::registerAudioPacketObserver(nullptr);
  g_hook_engine = nullptr;
  // One audio packet was delivered, so the hook must have run exactly once.
  EXPECT_EQ(g_hook_calls.load(), 1);
  EXPECT_GE(reentered.load(), 6);
  EXPECT_TRUE(rig.observer.log.has("onOtherLeave(802,0)"));
}

// The video side of the same: the packet hook and the first-frame events run from inside the push of
// a received video packet, the user events from the video commands; each calls back into the engine.
TEST(ChannelEngineCallbacks, TheApplicationMayCallTheEngineFromEveryVideoCallbackAndHook) {
  Rig rig;
  Kiv::ChannelEngineImpl* engine = rig.engine.get();
  std::atomic<int> reentered{0};
  rig.observer.reenter = [&](const std::string& call) {
    // Callbacks without "Video" in their text, such as those of the join, are left out, so the
    // count at the end can be exact.
    if (call.find("Video") == std::string::npos) return;
    engine->adjustUserPlaybackVolume(801, 80);
    engine->userCount();
    engine->muteRemoteAudio(801, false);
    engine->isCameraZoomSupported();
    ++reentered;
  };
  std::atomic<int> hookCalls{0};
  // Stands in for the video engine: it runs inside the push of a received packet and raises the
  // two first-picture events from there, which makes it a callback within a receive call.
  rig.media->onVideoPush = [&](uint32_t uid) {
    // The raw-packet hook, then the events the video engine raises for a user's first picture.
    engine->userCount();
    engine->adjustUserPlaybackVolume(uid, 70);
    engine->onFirstRemoteVideoDecoded(uid, 320, 240);
    engine->onFirstRemoteVideoFrame(uid, 320, 240);
    ++hookCalls;
  };
  rig.media->setVideoEnabled(true, true);
  auto run = std::async(std::launch::async, [&] {
    rig.list("room", {unit(0, 0), unit(801)}, true);
    rig.engine->doEnableVideo("room", 801, true, 1);
    rig.engine->doEnableLocalVideo("room", 801, true);
    // The smallest video packet: the protocol header followed by a 12-byte RTP header. 0x80 is RTP
    // version 2 and 96 a payload type from the dynamic range.
    std::vector<uint8_t> packet(Kiv::kProtocolHeaderSize + 12, 0);
    packet[Kiv::kProtocolHeaderSize] = 0x80;
    packet[Kiv::kProtocolHeaderSize + 1] = 96;
    rig.engine->onVideoData("room", 801, 0, packet.data(), static_cast<int>(packet.size()));
    rig.engine->onFirstLocalVideoFrame(640, 480);
    rig.engine->onFirstLocalVideoFramePublished();
    rig.engine->doMuteVideo("room", 801, true, false);
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a video callback deadlocked";
  // One video packet was delivered, so one push is expected, and with it one event of each
  // first-picture kind.
  EXPECT_EQ(hookCalls.load(), 1);
  for (const char* call : {"onUserEnableVideo(801,1)", "onUserEnableLocalVideo(801,1)", "onFirstRemoteVideoDecoded(801,320,240)",
                           "onFirstRemoteVideoFrame(801,320,240)", "onFirstLocalVideoFrame(640,480)",
                           "onFirstLocalVideoFramePublished()", "onUserMuteVideo(801,1)"}) {
    EXPECT_TRUE(rig.observer.log.has(call)) << call << " in " << rig.observer.log.text();
  }
  // One for each of the seven callbacks listed above; a higher count would mean that one of them
  // came twice.
  EXPECT_EQ(reentered.load(), 7);
}

TEST(ChannelEngineCallbacks, AJoinFromACallbackDuringTeardownQueuesNothingAndSaysSo) {
  Rig rig;
  // Starts at 1, a value the final check does not accept, so the test also fails if the callback
  // never runs.
  std::atomic<int> result{1};
  Kiv::ChannelEngineImpl* engine = rig.engine.get();
  rig.observer.reenter = [&](const std::string& call) {
    // onLeave() is raised while the engine is being torn down. The join made from inside it has to
    // return -1 at once: no worker will be left to carry out a queued join.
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
  // The positions of the two lines in the log are compared, so the check is about the order of the
  // calls and not just their presence.
  EXPECT_LT(std::find(lines.begin(), lines.end(), "media.stopAllMedia") - lines.begin(),
            std::find(lines.begin(), lines.end(), "media.destroyMixer") - lines.begin())
      << "media stops before the connection handler and the mixer go";
}

// ---- video decisions -----------------------------------------------------------------------------

// The media's video state before the command, the command, and the video calls it makes (in order,
// space-separated "video." lines without the prefix) plus a callback it raises ("" for none).
struct VideoCase {
  const char* name;
  bool video, localVideo, preview, viewSet, sendStarted;
  int selfRole;   // 0 talker, 1 audience
  bool muted801;  // the application muted user 801's video
  // May issue several commands; the calls of all of them are then expected in calls.
  std::function<void(Kiv::ChannelEngineImpl&)> command;
  const char* calls;
  const char* callback;
};

class VideoDecisions : public ::testing::TestWithParam<VideoCase> {};

// Turns the log into one line that can be compared with the table: "video.stopSend" followed by
// "video.stopAllRecv" becomes "stopSend stopAllRecv". Lines of other kinds are skipped, so audio
// calls do not disturb the cases.
std::string videoCalls(const kivtest::CallLog& log) {
  std::string out;
  for (const std::string& line : log.lines()) {
    if (line.rfind("video.", 0) != 0) continue;
    out += (out.empty() ? "" : " ") + line.substr(6);
  }
  return out;
}

TEST_P(VideoDecisions, MakeTheVideoCallsTheStateCallsFor) {
  const VideoCase& c = GetParam();
  Rig rig;
  // The role is set on the channel as well as in the list entry, so both places agree when the
  // command asks whether the local user is a talker.
  rig.master->mRole = static_cast<uint8_t>(c.selfRole);
  rig.list("room", {unit(0, c.selfRole), unit(801, 0)}, true);
  rig.media->videoOn = true;  // a remote mute is taken only while video is on
  // The mute comes before the state of the case is set, because several cases have video off and
  // would not take it.
  if (c.muted801) rig.engine->doMuteVideo("room", 801, true, true);
  rig.media->videoOn = c.video;
  rig.media->localVideoOn = c.localVideo;
  rig.media->preview = c.preview;
  rig.media->viewSet = c.viewSet;
  rig.media->sendStarted = c.sendStarted;
  // Everything logged so far belongs to the preparation. Only lines added after this point are
  // compared with the table.
  const size_t before = rig.mediaLog.lines().size();
  c.command(*rig.engine);
  std::vector<std::string> lines = rig.mediaLog.lines();
  kivtest::CallLog after;
  for (size_t i = before; i < lines.size(); ++i) after.add(lines[i]);
  // The whole string is compared, so a missing call, an extra one and a changed order all fail.
  EXPECT_EQ(std::string(c.calls), videoCalls(after));
  if (c.callback[0] != '\0') EXPECT_TRUE(rig.observer.log.has(c.callback)) << rig.observer.log.text();
}

using E = Kiv::ChannelEngineImpl;
// In the commands, uid 0 is the local user, 801 the remote one and -1 all remote users. An empty
// call list means that the command must leave the media alone. The cases come in groups that
// differ in one condition: unmuting sends as talker but does nothing in the audience, and closing
// the preview stops the capture only if nothing is being sent.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoDecisions,
    ::testing::Values(
        VideoCase{"enable_as_talker", false, false, false, false, false, 0, false,
                  [](E& e) { e.doEnableVideo("room", 0, true, 2); },
                  "setVideoEnabled(1,1) setCodec(2) createCall startLocalCapture(1) startSend(7)", ""},
        VideoCase{"enable_with_a_view_as_audience", false, false, false, true, false, 1, false,
                  [](E& e) { e.doEnableVideo("room", 0, true, 1); },
                  "setVideoEnabled(1,1) setCodec(1) createCall setLocalVideoSink(1) setLocalRenderMode(1,0)", ""},
        VideoCase{"enable_twice", true, true, false, false, false, 0, false,
                  [](E& e) { e.doEnableVideo("room", 0, true, 1); }, "", ""},
        VideoCase{"disable", true, true, false, false, true, 0, false,
                  [](E& e) { e.doEnableVideo("room", 0, false, 1); },
                  "setVideoEnabled(0,0) startLocalCapture(0) stopSend stopAllRecv destroyCall", ""},
        VideoCase{"disable_when_off", false, false, false, false, false, 0, false,
                  [](E& e) { e.doEnableVideo("room", 0, false, 1); }, "", ""},
        VideoCase{"user_enables_video", true, true, false, false, false, 0, false,
                  [](E& e) { e.doEnableVideo("room", 801, true, 1); }, "startRecv(801)",
                  "onUserEnableVideo(801,1)"},
        VideoCase{"muted_user_enables_video", true, true, false, false, false, 0, true,
                  [](E& e) { e.doEnableVideo("room", 801, true, 1); }, "", "onUserEnableVideo(801,1)"},
        VideoCase{"user_disables_video", true, true, false, false, false, 0, false,
                  [](E& e) { e.doEnableVideo("room", 801, false, 1); }, "stopRecv(801)",
                  "onUserEnableVideo(801,0)"},
        VideoCase{"user_video_without_ours", false, false, false, false, false, 0, false,
                  [](E& e) { e.doEnableVideo("room", 801, true, 1); }, "", "onUserEnableVideo(801,1)"},
        VideoCase{"local_video_off", true, true, false, false, true, 0, false,
                  [](E& e) { e.doEnableLocalVideo("room", 0, false); },
                  "setLocalVideoEnabledOnly(0) setLocalVideoSink(0) startLocalCapture(0) stopSend", ""},
        VideoCase{"local_video_on_as_talker_with_view", true, false, false, true, false, 0, false,
                  [](E& e) { e.doEnableLocalVideo("room", 0, true); },
                  "setLocalVideoEnabledOnly(1) setLocalVideoSink(1) startLocalCapture(1) startSend(7)", ""},
        VideoCase{"local_video_on_without_video", false, false, false, false, false, 0, false,
                  [](E& e) { e.doEnableLocalVideo("room", 0, true); }, "", ""},
        VideoCase{"user_local_video_off", true, true, false, false, false, 0, false,
                  [](E& e) {
                    // The user's video is enabled first, so that there is a running reception to
                    // stop. Its startRecv is part of the expected calls.
                    e.doEnableVideo("room", 801, true, 1);
                    e.doEnableLocalVideo("room", 801, false);
                  },
                  "startRecv(801) stopRecv(801)", "onUserEnableLocalVideo(801,0)"},
        VideoCase{"mute_self_without_preview", true, true, false, false, false, 0, false,
                  [](E& e) { e.doMuteVideo("room", 0, true, true); }, "stopSend startLocalCapture(0)", ""},
        VideoCase{"mute_self_in_preview", true, true, true, false, false, 0, false,
                  [](E& e) { e.doMuteVideo("room", 0, true, true); }, "stopSend", ""},
        VideoCase{"unmute_self_as_talker", true, true, false, false, false, 0, false,
                  [](E& e) { e.doMuteVideo("room", 0, false, true); }, "startSend(7)", ""},
        VideoCase{"unmute_self_as_audience", true, true, false, false, false, 1, false,
                  [](E& e) { e.doMuteVideo("room", 0, false, true); }, "", ""},
        VideoCase{"mute_all_remote", true, true, false, false, false, 0, false,
                  [](E& e) { e.doMuteVideo("room", -1, true, true); }, "stopAllRecv", ""},
        VideoCase{"unmute_all_remote", true, true, false, false, false, 0, false,
                  [](E& e) {
                    // Enabling comes first because lifting the mute of everyone restarts reception
                    // only for users whose video is on.
                    e.doEnableVideo("room", 801, true, 1);
                    e.doMuteVideo("room", -1, true, true);
                    e.doMuteVideo("room", -1, false, true);
                  },
                  "startRecv(801) stopAllRecv startRecv(801)", ""},
        VideoCase{"remote_user_mutes", true, true, false, false, false, 0, false,
                  [](E& e) { e.doMuteVideo("room", 801, true, false); }, "stopRecv(801)", "onUserMuteVideo(801,1)"},
        VideoCase{"preview_without_view", true, true, false, false, false, 0, false,
                  [](E& e) { e.doPreview("room", true); }, "", ""},
        VideoCase{"preview_without_local_video", true, false, false, true, false, 0, false,
                  [](E& e) { e.doPreview("room", true); }, "", ""},
        VideoCase{"preview", true, true, false, true, false, 0, false, [](E& e) { e.doPreview("room", true); },
                  "setPreviewOn(1) setLocalVideoSink(1) startLocalCapture(1)", ""},
        VideoCase{"preview_off_not_sending", true, true, true, true, false, 0, false,
                  [](E& e) { e.doPreview("room", false); },
                  "setPreviewOn(0) startLocalCapture(0) setLocalVideoSink(0)", ""},
        VideoCase{"preview_off_while_sending", true, true, true, true, true, 0, false,
                  [](E& e) { e.doPreview("room", false); }, "setPreviewOn(0) setLocalVideoSink(0)", ""},
        VideoCase{"switch_camera", true, true, false, false, false, 0, false,
                  [](E& e) { e.doSwitchCamera("room"); }, "toggleCameraFacing startLocalCapture(0) startLocalCapture(1)",
                  ""},
        VideoCase{"switch_camera_without_local_video", true, false, false, false, false, 0, false,
                  [](E& e) { e.doSwitchCamera("room"); }, "", ""},
        VideoCase{"zoom", true, true, false, true, false, 0, false, [](E& e) { e.doCameraZoom("room", 3); },
                  "cameraCommand(0,3,0)", ""},
        VideoCase{"zoom_without_view", true, true, false, false, false, 0, false,
                  [](E& e) { e.doCameraZoom("room", 3); }, "", ""},
        VideoCase{"torch_without_local_video", true, false, false, true, false, 0, false,
                  [](E& e) { e.doCameraTorch("room", true); }, "", ""},
        VideoCase{"focus", true, true, false, true, false, 0, false,
                  [](E& e) { e.doCameraFocus("room", 4, 5); }, "cameraCommand(2,4,5)", ""},
        VideoCase{"expose", true, true, false, true, false, 0, false,
                  [](E& e) { e.doCameraExpose("room", 6, 7); }, "cameraCommand(3,6,7)", ""},
        VideoCase{"face_focus", true, true, false, true, false, 0, false,
                  [](E& e) { e.doCameraFocusFace("room", true); }, "cameraCommand(4,1,0)", ""},
        VideoCase{"stat_tick_asks_the_views", true, true, false, false, false, 0, false,
                  [](E& e) { e.onVideoStatTick(1000000); }, "takeRemoteViewSizes", ""},
        VideoCase{"stat_tick_again_soon", true, true, false, false, false, 0, false,
                  [](E& e) {
                    // The second tick comes 3000 after the first and is too early; the third comes
                    // 4001 after it and asks again. The third is only 1001 after the second, so
                    // the wait is measured from the last tick that asked, not from the last tick.
                    e.onVideoStatTick(1000000);
                    e.onVideoStatTick(1003000);
                    e.onVideoStatTick(1004001);
                  },
                  "takeRemoteViewSizes takeRemoteViewSizes", ""}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

// Received video: what reaches the video engine, what the repair ring keeps and rebuilds.
std::vector<uint8_t> videoPacket(uint32_t ssrc, uint16_t seq, uint8_t fill) {
  // The packet is the protocol header, a 12-byte RTP header and 40 bytes of payload. The fill byte
  // also stays in the header fields not set below, so packets with different fills differ there
  // too.
  std::vector<uint8_t> p(Kiv::kProtocolHeaderSize + 12 + 40, fill);
  uint8_t* rtp = p.data() + Kiv::kProtocolHeaderSize;
  rtp[0] = 0x80;
  rtp[1] = 96;
  // RTP fields are sent high byte first, unlike the audio header built by audioPacket.
  rtp[2] = static_cast<uint8_t>(seq >> 8);
  rtp[3] = static_cast<uint8_t>(seq);
  rtp[8] = static_cast<uint8_t>(ssrc >> 24);
  rtp[9] = static_cast<uint8_t>(ssrc >> 16);
  rtp[10] = static_cast<uint8_t>(ssrc >> 8);
  rtp[11] = static_cast<uint8_t>(ssrc);
  return p;
}

TEST(VideoData, PushesWhatIsWantedAndRebuildsALostPacketFromTheRing) {
  Rig rig;
  rig.list("room", {unit(0, 0), unit(801, 0), unit(802, 0)}, true);
  std::vector<uint32_t> pushed;
  std::mutex pushedMutex;
  rig.media->onVideoPush = [&](uint32_t uid) {
    // The lock lets the handler run on a thread other than the test's.
    std::lock_guard<std::mutex> lock(pushedMutex);
    pushed.push_back(uid);
  };
  auto send = [&](uint32_t uid, const std::vector<uint8_t>& p) {
    rig.engine->onVideoData("room", uid, 0, p.data(), static_cast<int>(p.size()));
  };
  const std::vector<uint8_t> short_(Kiv::kProtocolHeaderSize - 1, 0);
  send(801, short_);                   // shorter than the protocol header
  send(999, videoPacket(999, 1, 1));   // not in the room
  send(0, videoPacket(0, 1, 1));       // the server's own (RTCP for us): passed on
  rig.engine->doMuteVideo("room", 802, true, true);
  rig.media->videoOn = true;
  // The mute is given again now that video is on, since one given while video is off is not taken.
  rig.engine->doMuteVideo("room", 802, true, true);
  send(802, videoPacket(802, 1, 1));   // muted by the application
  {
    std::lock_guard<std::mutex> lock(pushedMutex);
    // Of the four packets only the one from uid 0 was passed on.
    EXPECT_EQ((std::vector<uint32_t>{0}), pushed);
    pushed.clear();
  }

  // A block of user 801's packets, one lost on the way: the repair packets rebuild it.
  const Kiv::FecParams params = Kiv::fecParamsFor(Kiv::FecMedia::kVideo);
  ASSERT_TRUE(Kiv::fecParamsValid(params));
  Kiv::FecRepairSender sender(Kiv::FecMedia::kVideo, params);
  std::vector<std::vector<uint8_t>> repairs;
  std::vector<uint8_t> lost;
  // Runs until the sender hands out repair packets, which it does when a block is full, so the
  // test does not depend on the block size.
  for (uint16_t seq = 100; repairs.empty(); ++seq) {
    std::vector<uint8_t> p = videoPacket(801, seq, static_cast<uint8_t>(seq));
    sender.addSourcePacket(p.data(), p.size(),
                           [&](uint8_t* repair, size_t length) { repairs.emplace_back(repair, repair + length); });
    // The sender has already protected packet 101; it is held back only from the engine, as if it
    // had been lost on the way.
    if (seq == 101) {
      lost = p;
    } else {
      send(801, p);
    }
  }
  const size_t sources = pushed.size();
  // The repairs go in after all the sources that arrived. The first ones complete the block, and
  // those left over must not make the packet appear again.
  for (const auto& r : repairs) rig.engine->onVideoFecData("room", 801, 0, r.data(), static_cast<int>(r.size()));
  std::lock_guard<std::mutex> lock(pushedMutex);
  ASSERT_EQ(sources + 1, pushed.size()) << "one packet rebuilt";
  EXPECT_EQ(801u, pushed.back());
}

// ---- channel dump ------------------------------------------------------------------------------

struct DumpCase {
  const char* name;
  const char* room;
  const char* configuredName;  // "" none
  // Only the beginning is compared, because a generated name goes on with a part the test does not
  // know.
  const char* expectPrefix;
};

class ChannelDumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(ChannelDumpTest, RecordsLandInABareFileInsideTheDumpFolder) {
  const DumpCase& c = GetParam();
  const std::string folder = tmpDir();
  // Set before the engine gets its configuration and join reply, and cleared at the end because
  // the folder applies to the whole process.
  Kiv::setChannelDumpFolder(folder);
  Rig rig(c.room);
  nlohmann::json element = {{"audio_mode", {0}}, {"channel_dump_enable", true}};
  // The key is left out entirely when the case has no name, so the engine sees a configuration
  // that does not mention one.
  if (c.configuredName[0] != '\0') element["channel_dump_name"] = c.configuredName;
  rig.engine->onAudioConf(c.room, {{"talker_params", {{"enable", true}, {"audio_params", {element}}}}});
  rig.list(c.room, {unit(0, 0), unit(900)}, true);
  const std::string name = rig.engine->channelDumpName();
  EXPECT_EQ(name.rfind(c.expectPrefix, 0), 0u) << name;
  EXPECT_EQ(name.find('/'), std::string::npos);
  // A name containing a slash is not used; the engine falls back to one it makes itself. Both this
  // case and the one without a name must therefore end in .kbin.
  if (std::string(c.configuredName).empty() || std::string(c.configuredName).find('/') != std::string::npos) {
    EXPECT_EQ(name.substr(name.size() - 5), ".kbin");
  }
  ASSERT_TRUE(rig.engine->channelDumpOpen());
  const auto p = audioPacket(3, false, 10);
  rig.engine->onAudioData(c.room, 900, 0, p.data(), static_cast<int>(p.size()));
  // Leaving the room closes the file. This has to come before the file is read, or buffered bytes
  // might not be in it yet.
  rig.engine->onLeave(c.room, false, false);
  EXPECT_FALSE(rig.engine->channelDumpOpen());
  FILE* f = fopen((folder + "/" + name).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Larger than the one record expected, so that extra bytes written to the file show up in the
  // count.
  uint8_t record[64] = {};
  const size_t n = fread(record, 1, sizeof(record), f);
  fclose(f);
  // A record is 16 bytes of its own followed by the whole packet: 16 + 26 = 42 bytes here.
  ASSERT_EQ(n, 16 + p.size());
  uint32_t uid = 0, length = 0;
  // In the record, the uid is at byte 8, the length at byte 12 and the packet starts at byte 16.
  // The numbers are read in the byte order of the machine that wrote them.
  memcpy(&uid, record + 8, 4);
  memcpy(&length, record + 12, 4);
  EXPECT_EQ(uid, 900u);
  EXPECT_EQ(length, p.size());
  EXPECT_EQ(memcmp(record + 16, p.data(), p.size()), 0);
  remove((folder + "/" + name).c_str());
  Kiv::setChannelDumpFolder("");
}

// In the last case each of the four characters "/../" becomes an underscore, giving a____b, and
// one more underscore separates the room from the generated rest. That keeps the file inside the
// folder whatever the room is called.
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
  // In the audience the local user's own level must not be reported.
  rig.master->mRole = 1;
  rig.engine->onAudioLevels("room", 0, 0, Kiv::ChannelEngineImpl::kLocalObserverId);
  EXPECT_EQ(rig.observer.log.countPrefix("onTalkingVolumeIndication("), 0) << "audience, nobody speaking";
  rig.engine->onAudioLevels("room", 1, 55, 910);
  // The entry reads uid, number of speakers, level and name, the name being looked up in the user
  // table.
  EXPECT_TRUE(rig.observer.log.has("onTalkingVolumeIndication(910/1/55/tom)"));
  // The same kind of local report as above is now passed on, since the local user is a talker. It
  // appears under uid 0 and without a name.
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
  // These two come first because the answers change once the accepted join in the table has been
  // made; both calls are repeated further down with the opposite result.
  EXPECT_EQ(e.adjustSoundMixingVolume(50), -1) << "before join";
  EXPECT_EQ(e.registerVideoFrameObserver(nullptr), 0) << "before join";
  EXPECT_EQ(e.muteRemoteAudio(kSelf, true), -2) << "the local user";
  // The rows run in this order on one engine. Many sit on either side of a limit: names of 15 and
  // 16 bytes, pitch 12 and 13, 10 and 11 relay rooms. Most bad arguments give -2, but the
  // recording volume, the relay count and the encoder settings answer -1, and callers can see the
  // difference.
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
  // The call answers -1 because the channel is idle, but the value 300 must be remembered all the
  // same.
  EXPECT_EQ(e.adjustRecordingVolume(300), -1);
  rig.master->mStatus = Kiv::kStatusJoined;
  // This join reply starts the audio engine, which is where the remembered volume is applied.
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
  // startRecord is the call made by the application and doStartRecord the part that carries it
  // out. Each checks the joined state for itself, since the channel can leave that state between
  // the two.
  EXPECT_EQ(rig.engine->startRecord("/tmp/x.wav"), 0);
  // Each step uses its own file name, so the log shows which command reached the media.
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
  // An audio device event has no callback of its own; the application gets it as error 4.
  rig.engine->onEvent(-1, -99);
  rig.engine->onConnInterrupt("room");
  rig.engine->onConnLost();
  rig.engine->onChannelRelayStateChanged(2, 0);
  rig.engine->onJoinFail("room", 3, "nope");
  // The numbers differ from one another so that a swapped argument would show. Of them 1, 2 and 50
  // reach the application, while 3, 4 and 6 do not appear in the callback.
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
    // Packets the engine never receives, although the sender has included them in its block where
    // they fit.
    std::vector<uint16_t> lost;
    std::vector<uint16_t> expected;  // sequence numbers written, in order
  };
  // Rebuilt packets come last because the repairs are delivered after the block. In the second
  // case packet 4 is lost as well, but it was too long to be protected, so only 7 comes back.
  // Speech packets are played as they arrive and their gaps stay open.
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
    // Eleven packets are needed to fill a block of ten, because packet 4 with its 916 bytes does
    // not count.
    for (uint16_t seq = 0; seq <= 10; ++seq) {
      // Packet 4 is longer than the 700-byte symbol: left out of the block, which then ends at 10.
      std::vector<uint8_t> p = audioPacket(seq, c.music, seq == 4 ? 900 : 60);
      sender.addSourcePacket(p.data(), p.size(),
                             [&](uint8_t* r, size_t n) { repairs.emplace_back(r, r + n); });
      if (std::find(c.lost.begin(), c.lost.end(), seq) == c.lost.end()) rig.audio(21, p);
    }
    // The sender makes ten repairs whatever the quality, so in the speech case it is the receiving
    // side that leaves them unused.
    ASSERT_EQ(repairs.size(), c.music ? 10u : 10u);
    // Two repairs would be enough for two lost packets. Delivering all ten checks that the surplus
    // does not write a packet a second time.
    for (const auto& r : repairs) rig.engine->onAudioFecData("room", 21, 0, r.data(), static_cast<int>(r.size()));
    std::vector<uint16_t> seqs;
    for (const auto& [seq, length] : source->written) {
      seqs.push_back(seq);
      // The length is the full packet, 76 bytes for most and 916 for packet 4. A rebuilt packet
      // must have its own length again, not that of the symbol.
      EXPECT_EQ(length, 16 + (seq == 4 ? 900 : 60)) << "packet " << seq << " written cut";
    }
    EXPECT_EQ(seqs, c.expected);
  }
}

// The same for a block of video packets: the lost ones come back through the media's receive path once
// and whole, marked rebuilt; a packet longer than the 1050-byte symbol goes unprotected; a muted video
// gets nothing.
TEST(ChannelEngineFec, RepairPacketsRebuildLostVideoPacketsOnce) {
  // Within this test it replaces the function of the same name above, as the payload size has to
  // vary. The RTP header starts at byte 20, and the payload depends on both packet and position,
  // so no two packets look alike.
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
      // The flag belongs to the user's record and is changed under that record's own mutex.
      std::lock_guard<std::mutex> lock(info->mutex);
      info->videoMuted = true;
    }
    Kiv::FecRepairSender sender(Kiv::FecMedia::kVideo);
    std::vector<std::vector<uint8_t>> repairs;
    // Packet 30 is the last one of the block: the sender finishes the block with it although the
    // engine never receives it.
    const std::vector<uint16_t> lost = {4, 11, 17, 30};
    std::vector<uint16_t> expected;
    // 31 packets are sent and number 9, with 1232 bytes, is too long for a symbol, which leaves a
    // block of 30. The others have 332 bytes and fit.
    for (uint16_t seq = 0; seq <= 30; ++seq) {
      // Packet 9 is longer than the symbol: left out of the block, which then ends at 30.
      std::vector<uint8_t> p = videoPacket(seq, 21, seq == 9 ? 1200 : 300);
      sender.addSourcePacket(p.data(), p.size(), [&](uint8_t* r, size_t n) { repairs.emplace_back(r, r + n); });
      if (std::find(lost.begin(), lost.end(), seq) == lost.end()) {
        rig.engine->onVideoData("room", 21, 0, p.data(), static_cast<int>(p.size()));
        // Builds the order expected from the media: first the packets that arrived, then, added
        // below, the rebuilt ones in rising order.
        expected.push_back(seq);
      }
    }
    ASSERT_EQ(repairs.size(), 30u);
    for (const auto& r : repairs) rig.engine->onVideoFecData("room", 21, 0, r.data(), static_cast<int>(r.size()));
    for (uint16_t seq : lost) expected.push_back(seq);
    std::vector<uint16_t> seqs;
    {
      std::lock_guard<std::mutex> lock(rig.media->videoMutex);
      for (const auto& [seq, length, rebuilt] : rig.media->videoPushed) {
        seqs.push_back(seq);
        EXPECT_EQ(length, 32 + (seq == 9 ? 1200 : 300)) << "packet " << seq << " pushed cut";
        const bool lostOne = std::find(lost.begin(), lost.end(), seq) != lost.end();
        // A packet that arrived by itself must not carry the rebuilt mark, and a recovered one
        // must, so the media can tell them apart.
        EXPECT_EQ(rebuilt, lostOne) << "packet " << seq << ": only rebuilt packets go in as rebuilt";
      }
    }
    // While muted, neither the packets that arrive nor the repairs may lead to a push.
    EXPECT_EQ(seqs, muted ? std::vector<uint16_t>{} : expected);
  }
}

}  // namespace

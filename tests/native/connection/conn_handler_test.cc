// The connection handler's event worker (API command dispatch, the start gate, delayed events, the
// session check) and its registry, queries and posting operations.
#include "connection/conn_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/protocol_header.h"
#include "foundation/crypto.h"
#include <openssl/evp.h>
#include "fake_observer.h"
#include "test_support.h"

namespace {

using kivtest::waitFor;
using Clock = std::chrono::steady_clock;

// Each test gets a handler wired to recording fakes. Commands run on the handler's worker thread,
// so a test has to wait for the worker before it reads what the fakes recorded.
class ConnHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_unique<Kiv::ConnHandler>();
    handler->setConnObserver(&observer);
    handler->setMixerManager(&mixer);
    handler->setChannelEventHandler(&channels);
  }
  void TearDown() override { handler.reset(); }

  void startJoin() {
    // The join is carried out by the worker, so isStarted() turns true some time after this call.
    // Events posted before that would still meet the rules for a handler that has not joined.
    handler->join("room", "", 0);
    ASSERT_TRUE(waitFor([&] { return handler->isStarted(); }));
  }
  // Posts an API event whose call marks the end of everything posted before it.
  void sync() {
    const std::string marker = "doCameraFocusFace(,1)";
    // Cleared first, so that a marker left by an earlier call cannot end the wait too soon.
    observer.log.clear();
    std::vector<uint8_t> on = {1};
    // The marker carries no delay and does not wait for delayed events posted before it. The
    // back-off test below relies on this to show that the worker stays responsive.
    handler->postEvent(Kiv::makeVectorEvent("", Kiv::EVENT_UI_CAMERA_FACE_FOCUS, on), 1);
    ASSERT_TRUE(waitFor([&] { return observer.log.has(marker); }));
  }
  std::vector<std::string> callsBeforeMarker() {
    std::vector<std::string> calls = observer.log.calls();
    std::vector<std::string> out;
    for (const auto& c : calls) {
      // The camera face focus command is reserved as the marker. A test of that command through
      // run() would have its result cut off here.
      if (c == "doCameraFocusFace(,1)") break;
      out.push_back(c);
    }
    return out;
  }
  // Runs `post`, waits until the worker is past it, and returns the observer calls it caused.
  std::vector<std::string> run(const std::function<void()>& post) {
    // Calls recorded earlier, for instance while joining, are dropped, so the returned list holds
    // what came after this point. Only the observer's log is cleared; the mixer and channel logs
    // go on growing across runs.
    observer.log.clear();
    post();
    std::vector<uint8_t> on = {1};
    handler->postEvent(Kiv::makeVectorEvent("", Kiv::EVENT_UI_CAMERA_FACE_FOCUS, on), 1);
    EXPECT_TRUE(waitFor([&] { return observer.log.has("doCameraFocusFace(,1)"); }));
    return callsBeforeMarker();
  }

  kivtest::FakeObserver observer;
  kivtest::FakeMixer mixer;
  kivtest::FakeChannelEvents channels;
  // Declared after the fakes, so it is destroyed before them. It holds plain pointers to them, and
  // its worker may still call them while it shuts down.
  std::unique_ptr<Kiv::ConnHandler> handler;
};

// Builds payloads of 32-bit little-endian values: 0x1234 becomes 34 12 00 00. A 64-bit field is
// written as two entries, low half first.
std::vector<uint8_t> le32s(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out;
  for (int32_t v : values) {
    uint8_t b[4];
    Kiv::writeLe32(b, static_cast<uint32_t>(v));
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

std::vector<uint8_t> floats(std::initializer_list<float> values) {
  std::vector<uint8_t> out;
  for (float v : values) {
    uint8_t b[4];
    // The float's bytes are copied as they lie in memory, in the machine's own order, unlike the
    // integers above.
    memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

// One command and its whole expected effect. The event is stored as a factory because an event
// gets its time and sequence number when it is made; the table is built long before the test runs.
// An empty `calls` means that the observer must hear nothing.
struct ApiCase {
  const char* name;
  std::function<Kiv::EventPtr()> event;
  int kind;
  bool started;
  std::vector<std::string> calls;
  const char* logLine;  // also expected, may be null
};

Kiv::EventPtr ev(int id) { return Kiv::makeEvent("", id); }
Kiv::EventPtr evp(int id, std::vector<uint8_t> payload) { return Kiv::makeVectorEvent("", id, std::move(payload)); }

std::vector<ApiCase> apiCases() {
  using namespace Kiv;
  // 24 bytes: the view as a 64-bit value (0x1234, printed as 4660), two 32-bit values 1 and 2,
  // then the user as a 64-bit value, 77.
  std::vector<uint8_t> view = le32s({0x1234, 0, 1, 2, 77, 0});
  // Some payloads do not follow the order of the call. The remote render mode carries its user
  // last, so {2,1,9} becomes (9,2,1). Mutes carry a 64-bit user and then one flag byte: eight FF
  // bytes are user -1, for everyone, and user 0 is the local side, for which no mute result is
  // reported.
  return {
      {"EnableVideo", [] { return ev(EVENT_UI_ENABLE_VIDEO); }, 1, false, {"doEnableVideo(,0,1,1)"},
       "event enable video status is=0, isStarted=0"},
      {"DisableVideo", [] { return ev(EVENT_UI_DISABLE_VIDEO); }, 1, false, {"doEnableVideo(,0,0,1)"},
       "event disable video status is=0, isStarted=0"},
      {"EnableLocalVideo", [] { return ev(EVENT_UI_ENABLE_LOCAL_VIDEO); }, 1, false, {"doEnableLocalVideo(,0,1)"},
       nullptr},
      {"DisableLocalVideo", [] { return ev(EVENT_UI_DISABLE_LOCAL_VIDEO); }, 1, false, {"doEnableLocalVideo(,0,0)"},
       nullptr},
      {"LocalView", [view] { return evp(EVENT_UI_SET_LOCAL_VIEW, view); }, 1, false,
       {"doSetLocalView(,4660,1,2,77)"}, "event set local view status is=0, isStarted=0"},
      {"RemoteView", [view] { return evp(EVENT_UI_SET_REMOTE_VIEW, view); }, 1, false,
       {"doSetRemoteView(,4660,1,2,77)"}, nullptr},
      {"ShortViewPayload", [] { return evp(EVENT_UI_SET_LOCAL_VIEW, {1, 2, 3}); }, 1, false, {}, "payload too short"},
      {"LocalRenderMode", [] { return evp(EVENT_UI_SET_LOCAL_RENDER_MODE, le32s({2, 1})); }, 1, false,
       {"doSetLocalRenderMode(,2,1)"}, nullptr},
      {"RemoteRenderMode", [] { return evp(EVENT_UI_SET_REMOTE_RENDER_MODE, le32s({2, 1, 9})); }, 1, false,
       {"doSetRemoteRenderMode(,9,2,1)"}, nullptr},
      {"StartPreview", [] { return ev(EVENT_UI_START_PREVIEW); }, 1, false, {"doPreview(,1)"}, nullptr},
      {"StopPreview", [] { return ev(EVENT_UI_STOP_PREVIEW); }, 1, false, {"doPreview(,0)"}, nullptr},
      {"SwitchCamera", [] { return ev(EVENT_UI_SWITCH_CAMERA); }, 1, false, {"doSwitchCamera()"}, nullptr},
      {"Zoom", [] { return evp(EVENT_UI_CAMERA_ZOOM, floats({2.5f})); }, 1, false, {"doCameraZoom(,2.5)"}, nullptr},
      {"Focus", [] { return evp(EVENT_UI_CAMERA_FOCUS, floats({0.25f, 0.75f})); }, 1, false,
       {"doCameraFocus(,0.25,0.75)"}, "event focus camera status is=0, isStarted=0"},
      {"Expose", [] { return evp(EVENT_UI_CAMERA_EXPOSE, floats({0.5f, 0.5f})); }, 1, false,
       {"doCameraExpose(,0.5,0.5)"}, nullptr},
      {"Torch", [] { return evp(EVENT_UI_CAMERA_TORCH, {1}); }, 1, false, {"doCameraTorch(,1)"}, nullptr},
      {"EncoderConf", [] { return evp(EVENT_UI_SET_VIDEO_ENCODER_CONF, le32s({640, 480, 15, 5, 800, 400, 0, 1})); },
       1, false, {"doSetVideoEncoderConfiguration(,640,480,15,5,800,400,0,1)"}, nullptr},
      {"VideoMuteLocal", [] { return evp(EVENT_UI_MUTE_VIDEO, {0, 0, 0, 0, 0, 0, 0, 0, 1}); }, 1, false,
       {"doMuteVideo(,0,1,1)"}, "event mute video status is=0, isStarted=0"},
      {"StartRecordBeforeJoin", [] {
         // The path travels in a field of the event, not in the payload. Before the join the
         // request is only logged and the observer is not called.
         auto e = ev(EVENT_UI_START_RECORD);
         e->filePath = "/r.wav";
         return e;
       }, 1, false, {}, "call start record:/r.wav while isstarted=0"},
      {"StartRecordJoined", [] {
         auto e = ev(EVENT_UI_START_RECORD);
         e->filePath = "/r.wav";
         return e;
       }, 1, true, {"doStartRecord(,/r.wav)"}, "call start record:/r.wav while isstarted=1"},
      {"StopRecordJoined", [] { return ev(EVENT_UI_STOP_RECORD); }, 1, true, {"doStopRecord()"},
       "call stop record while isstarted=1"},
      {"AudioModeJoined", [] {
         // `started` covers only the beginning of a join: isStarted is 1 while the connection
         // status is still 0. In that state enabling audio is only logged, whereas disabling it
         // goes through to the observer.
         auto e = ev(EVENT_UI_AUDIO_MODE);
         e->audioMode = true;
         return e;
       }, 1, true, {"doAudioModeSwitch(,1)"}, nullptr},
      {"EnableAudioNotJoinedOnlyLogs", [] { return ev(EVENT_UI_ENABLE_AUDIO); }, 1, true, {},
       "event enable audio for channel  status is=0, isStarted=1"},
      {"DisableAudioJoined", [] { return ev(EVENT_UI_DISABLE_AUDIO); }, 1, true, {"doEnableAudio(,0)"}, nullptr},
      {"MuteRemoteUser", [] { return evp(EVENT_UI_MUTE, {5, 0, 0, 0, 0, 0, 0, 0, 1}); }, 1, false,
       {"onMuteResult(,5,1)"}, "event ui_mute,uid=0,mute_uid=5,mute=1,connStatus=0"},
      {"MuteAllRemote", [] { return evp(EVENT_UI_MUTE, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}); }, 1,
       false, {"onMuteResult(,-1,0)"}, nullptr},
      {"MuteLocal", [] { return evp(EVENT_UI_MUTE, {0, 0, 0, 0, 0, 0, 0, 0, 1}); }, 1, false, {}, nullptr},
      {"ChangeRole", [] { return evp(EVENT_UI_CHANGE_ROLE, le32s({1})); }, 1, false, {},
       "event changerole mrole=0, role=1, connStatus=0"},
  };
}

class ApiDispatchTest : public ConnHandlerTest, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(ApiDispatchTest, ExecutesTheCommand) {
  const ApiCase& c = GetParam();
  // Installed before the join and the post, since the worker writes the expected line from its own
  // thread.
  kivtest::LogCapture logs;
  if (c.started) startJoin();
  const auto calls = run([&] { handler->postEvent(c.event(), c.kind); });
  // Compares the complete list, so an extra call fails the test just as a missing one does.
  EXPECT_EQ(calls, c.calls);
  if (c.logLine != nullptr) {
    EXPECT_TRUE(logs.contains(c.logLine)) << c.logLine;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, ApiDispatchTest, ::testing::ValuesIn(apiCases()),
                         [](const ::testing::TestParamInfo<ApiCase>& info) { return info.param.name; });

// A mixer command with the exact call it must make, the name used in its log line, and the error
// line expected when the mixer reports failure.
struct MixCase {
  const char* name;
  std::function<Kiv::EventPtr()> event;
  const char* call;
  const char* logName;
  const char* errorLine;
};

std::vector<MixCase> mixCases() {
  using namespace Kiv;
  // One set of arguments serves the whole table, with values that tell the fields apart: effect 3,
  // position 1500, pitch -2. A command that read the wrong field would show the wrong number in
  // its call.
  auto mix = [](int id) { return makeMixingEvent("", id, 3, std::string("/m.mp3"), 2, true, 1500, -2); };
  return {
      {"PlaySound", [=] { return mix(EVENT_UI_PLAY_SOUND); }, "playSound(/m.mp3,2,1)", "playSound",
       "do playSound error: /m.mp3"},
      {"StopSound", [=] { return mix(EVENT_UI_STOP_SOUND); }, "stopSound()", "stopSound", "do stopSound error"},
      {"PauseSound", [=] { return mix(EVENT_UI_PAUSE_SOUND); }, "pauseSound()", "pauseSound", "do pauseSound error"},
      {"ResumeSound", [=] { return mix(EVENT_UI_RESUME_SOUND); }, "resumeSound()", "resumeSound",
       "do resumeSound error"},
      {"Position", [=] { return mix(EVENT_UI_SET_SOUND_POSITION); }, "setSoundPosition(1500)", "setSoundPosition",
       "do setSoundPosition error"},
      {"Pitch", [=] { return mix(EVENT_UI_SET_SOUND_PITCH); }, "setSoundPitch(-2)", "setSoundPitch",
       "do setSoundPitch error"},
      {"PlayEffect", [=] { return mix(EVENT_UI_PLAY_EFFECT); }, "playEffect(3,/m.mp3,2,1)", "playEffect",
       "do playEffect error: /m.mp3"},
      {"StopEffect", [=] { return mix(EVENT_UI_STOP_EFFECT); }, "stopEffect(3)", "stopEffect", "do stopEffect error: 3"},
      {"StopAllEffects", [=] { return mix(EVENT_UI_STOP_ALL_EFFECTS); }, "stopAllEffects()", "stopAllEffects",
       "do stopAllEffects error"},
      {"PauseEffect", [=] { return mix(EVENT_UI_PAUSE_EFFECT); }, "pauseEffect(3)", "pauseEffect",
       "do pauseEffect error: 3"},
      {"PauseAllEffects", [=] { return mix(EVENT_UI_PAUSE_ALL_EFFECTS); }, "pauseAllEffects()", "pauseAllEffects",
       "do pauseAllEffects error"},
      {"ResumeEffect", [=] { return mix(EVENT_UI_RESUME_EFFECT); }, "resumeEffect(3)", "resumeEffect",
       "do resumeEffect error: 3"},
      {"ResumeAllEffects", [=] { return mix(EVENT_UI_RESUME_ALL_EFFECTS); }, "resumeAllEffects()", "resumeAllEffects",
       "do resumeAllEffects error"},
  };
}

class MixerDispatchTest : public ConnHandlerTest, public ::testing::WithParamInterface<MixCase> {};

TEST_P(MixerDispatchTest, OnlyLogsBeforeJoinRunsAfterAndLogsFailures) {
  const MixCase& c = GetParam();
  kivtest::LogCapture logs;
  run([&] { handler->postEvent(c.event(), 1); });
  // Before the join the command leaves a log line but never reaches the mixer.
  EXPECT_TRUE(mixer.log.calls().empty());
  EXPECT_TRUE(logs.contains(std::string("event call ") + c.logName + " while isstarted=0"));

  startJoin();
  // The fake now reports failure. The call must still be made, and the error line must follow it.
  mixer.result = -1;
  run([&] { handler->postEvent(c.event(), 1); });
  // run() does not clear the mixer's log, so this one entry also confirms that the command refused
  // before the join was not kept and replayed later.
  EXPECT_EQ(mixer.log.calls(), std::vector<std::string>{c.call});
  EXPECT_TRUE(logs.contains(std::string("event call ") + c.logName + " while isstarted=1"));
  EXPECT_TRUE(logs.contains(c.errorLine, LOG_LEVEL_ERROR)) << c.errorLine;
}

INSTANTIATE_TEST_SUITE_P(Commands, MixerDispatchTest, ::testing::ValuesIn(mixCases()),
                         [](const ::testing::TestParamInfo<MixCase>& info) { return info.param.name; });

// User 0 is the local side and -1 is everyone. The local mute goes into the flag and the map, but
// not into the pending list, which therefore holds two records out of three, in the order they
// were made.
TEST_F(ConnHandlerTest, MuteStateIsRecordedAndPendingMutesKeptBeforeTheReply) {
  run([&] {
    handler->mute(0, true);
    handler->mute(-1, false);
    handler->mute(7, true);
  });
  EXPECT_EQ(handler->mLocalAudioMute.load(), 1);
  EXPECT_EQ(handler->mAudioMuteMap.at(0), 1);
  // The map's key is unsigned, so user -1 is found under 0xFFFFFFFF.
  EXPECT_EQ(handler->mAudioMuteMap.at(0xFFFFFFFFu), 0);
  EXPECT_EQ(handler->mAudioMuteMap.at(7), 1);
  ASSERT_EQ(handler->mPendingMutes.size(), 2u);
  EXPECT_EQ(handler->mPendingMutes[0].userId, -1);
  EXPECT_EQ(handler->mPendingMutes[1].userId, 7);

  // A non-zero type stands for a reply that has arrived. From then on a mute is no longer kept as
  // pending, so the count stays at 2.
  handler->mMuteAllType = 1;
  run([&] { handler->mute(8, true); });
  EXPECT_EQ(handler->mPendingMutes.size(), 2u);
}

TEST_F(ConnHandlerTest, VideoMuteRecordsTheUser) {
  run([&] { handler->muteVideo(12, true); });
  EXPECT_EQ(handler->mVideoMuteMap.at(12), 1);
  // Muting user 12 must not touch the local flag, which belongs to user 0.
  EXPECT_EQ(handler->mLocalVideoMute.load(), 0);
  EXPECT_TRUE(observer.log.has("doMuteVideo(,12,1,1)"));
}

TEST_F(ConnHandlerTest, NetworkEventsBeforeAJoinAreDroppedWithTheirSequence) {
  kivtest::LogCapture logs;
  Kiv::EventPtr dns = Kiv::makeEvent("room", Kiv::EVENT_DNS_SUCCESS);
  // The log names a dropped event by its sequence number, so the number is noted before the event
  // is handed over.
  const uint32_t sequence = dns->sequence;
  run([&] {
    handler->postEvent(dns, 1);
    handler->postEvent(Kiv::makeEvent("", Kiv::EVENT_CLOSE_ALL), 1);
  });
  EXPECT_TRUE(logs.contains("ignore event 1026 id " + std::to_string(sequence) + " while not join", LOG_LEVEL_DEBUG));
  EXPECT_TRUE(logs.contains("ignore event 16446 id"));
  // Neither event got past the start gate: 1026 is the resolution result and 16446 the close-all.
  // The first is posted again after the join and then reaches the channel handler, which shows
  // that the join makes the difference.
  EXPECT_TRUE(channels.log.calls().empty());

  startJoin();
  run([&] { handler->postEvent(Kiv::makeEvent("room", Kiv::EVENT_DNS_SUCCESS), 1); });
  EXPECT_TRUE(channels.log.has("event(1026,room)"));
}

TEST_F(ConnHandlerTest, JoinLeaveAndRelayCommandsGoToTheJoinSequence) {
  // There is no wait for the join here: these commands pass the start gate themselves. The channel
  // handler must see them in posting order, and only the join names a room.
  run([&] {
    handler->join("r1", "tok", 0);
    handler->postEvent(Kiv::makeEvent("", Kiv::EVENT_UI_START_CHANNEL_RELAY), 1);
    handler->leave();
  });
  EXPECT_EQ(channels.log.calls(), (std::vector<std::string>{"command(4115,r1)", "command(4155,)", "command(4118,)"}));
}

TEST_F(ConnHandlerTest, DelayedEventWaitsInThePendingListUntilDue) {
  startJoin();
  Kiv::EventPtr later = Kiv::makeEvent("", Kiv::EVENT_UI_SWITCH_CAMERA);
  // Event times are in milliseconds, so this makes the event due 300 ms after it was created.
  later->time += 300;
  const auto start = Clock::now();
  handler->postEvent(later, 1);
  ASSERT_TRUE(waitFor([&] { return observer.log.has("doSwitchCamera()"); }, 2000));
  // The event took its time before `start` was read, so the measured wait can come out a little
  // under 300. The 10 ms of slack covers that.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
}

TEST_F(ConnHandlerTest, DelayedEventsAreDroppedWhileNoJoinIsUnderWay) {
  Kiv::EventPtr later = Kiv::makeEvent("", Kiv::EVENT_UI_SWITCH_CAMERA);
  later->time += 100;
  handler->postEvent(later, 1);
  // Four times the delay, so an event that had been kept would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(observer.log.has("doSwitchCamera()"));
}

TEST_F(ConnHandlerTest, SessionCheckRunsAfterEmptyWaits) {
  startJoin();
  const int before = channels.supervisions.load();
  // 400 ms has room for about four waits of 90 ms. Asking for three leaves slack on a busy
  // machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // About one check per 90 ms wait.
  EXPECT_GE(channels.supervisions.load() - before, 3);
}

TEST_F(ConnHandlerTest, GatedEventsWaitForTheJoinAcknowledgement) {
  startJoin();
  // This goes to the gated lane, which stays closed although the join has begun. Opening the gate
  // by hand stands in for the acknowledgement.
  handler->postAudioModeSwitch(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(observer.log.has("doAudioModeSwitch(,1)"));
  handler->eventQueue().setGate(true);
  EXPECT_TRUE(waitFor([&] { return observer.log.has("doAudioModeSwitch(,1)"); }, 1000));
}

// A view event carries the view's reference: the worker hands it to the observer (which then owns
// it) or, when the event goes unhandled, it is released with the event.
TEST_F(ConnHandlerTest, AViewEventThatIsNotHandedOnReleasesItsView) {
  // The three ways an event can end: handed to an observer, reached by the worker with no observer
  // set, or never taken out of the queue.
  enum class Fate { kHandled, kNoObserver, kLeftInTheQueue };
  for (Fate fate : {Fate::kHandled, Fate::kNoObserver, Fate::kLeftInTheQueue}) {
    for (int id : {Kiv::EVENT_UI_SET_LOCAL_VIEW, Kiv::EVENT_UI_SET_REMOTE_VIEW}) {
      SCOPED_TRACE(testing::Message() << "fate " << static_cast<int>(fate) << ", event " << id);
      // Each round needs its own handler, because destroying it is part of the test. Only the
      // observer is set on it.
      handler = std::make_unique<Kiv::ConnHandler>();
      handler->setConnObserver(fate == Fate::kNoObserver ? nullptr : &observer);
      observer.log.clear();
      // Shared with the callback, so the counter stays valid for as long as the event exists,
      // whichever thread drops it.
      auto released = std::make_shared<std::atomic<int>>(0);
      Kiv::EventPtr event = evp(id, le32s({0x1234, 0, 1, 2, 77, 0}));
      // The event is then moved into the handler, and the test keeps no reference. Keeping one
      // would hold the event alive beyond the handler and delay the release being counted.
      event->unhandled = [released] { released->fetch_add(1); };
      // Before a join the gated lane never opens: the event waits there until the handler goes.
      handler->postEvent(std::move(event), fate == Fate::kLeftInTheQueue ? Kiv::kEventKindGated : Kiv::kEventKindNormal);
      if (fate == Fate::kHandled) {
        ASSERT_TRUE(waitFor([&] { return observer.log.has(id == Kiv::EVENT_UI_SET_LOCAL_VIEW ? "doSetLocalView(,4660,1,2,77)"
                                                                                           : "doSetRemoteView(,4660,1,2,77)"); }));
      } else {
        // Time for the worker to take the event and find no observer. In the gated case it shows
        // that waiting alone does not release the view early.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Destroying the handler also discards what is still queued, so the count is final only
      // after this line.
      handler.reset();
      // Exactly one release for an unhandled event. A handled one must give 0, since the observer
      // owns the view by then and a release here would be a second one.
      EXPECT_EQ(fate == Fate::kHandled ? 0 : 1, released->load());
    }
  }
  // The last round leaves the fixture without a handler, so the usual one is put back.
  SetUp();
}

TEST_F(ConnHandlerTest, LeaveClosesTheGateFirstWithNewEffects) {
  handler->eventQueue().setGate(true);
  handler->mNewEffects = true;
  handler->leave();
  // Checked directly after leave() with no wait for the worker, so the gate has to be closed on
  // the calling thread before leave() returns.
  EXPECT_FALSE(handler->eventQueue().gateOpen());
}

TEST_F(ConnHandlerTest, CloseAllKeepsTheRegistryAndTheJoin) {
  startJoin();
  auto master = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  // The status is set by hand, so the change to idle below can only come from the close-all event.
  master->mStatus = Kiv::kStatusJoined;
  handler->setMasterChannel(master);
  run([&] { handler->postEvent(Kiv::makeEvent("", Kiv::EVENT_CLOSE_ALL), 1); });
  // Closing the connections resets the channel's status but neither removes its record nor ends
  // the join.
  EXPECT_EQ(handler->findChannel("room"), master);
  EXPECT_EQ(master->mStatus.load(), Kiv::kStatusIdle);
  EXPECT_TRUE(handler->isStarted());
}

TEST_F(ConnHandlerTest, AudioLevelsReachTheObserverOnlyWhileJoined) {
  handler->postAudioLevel(1, 40, nullptr);  // no master: nothing posted
  auto master = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  handler->setMasterChannel(master);
  handler->postAudioLevel(1, 40, nullptr);  // master not joined
  master->mStatus = Kiv::kStatusJoined;
  startJoin();
  // The pointer argument carries a plain number, -99, which comes out as the last value of the
  // call. It is not an address.
  const auto calls = run([&] { handler->postAudioLevel(1, 40, reinterpret_cast<void*>(intptr_t{-99})); });
  EXPECT_EQ(calls, std::vector<std::string>{"onAudioLevels(room,1,40,-99)"});
}

TEST_F(ConnHandlerTest, DestroyingWhileJoinedPostsTheLeaveFirst) {
  startJoin();
  // The observed log belongs to the fixture and outlives the handler, so it can be read
  // afterwards. 4118 is the same leave command that an explicit leave() produces, here sent by the
  // destructor and still served by the worker.
  handler.reset();
  EXPECT_TRUE(channels.log.has("command(4118,)"));
}

// With no master channel the queries answer with neutral values instead of failing, so callers may
// ask before a join.
TEST_F(ConnHandlerTest, QueriesWithoutMaster) {
  EXPECT_EQ(handler->getMasterRoomName(), "");
  EXPECT_FALSE(handler->isMasterJoined());
  EXPECT_EQ(handler->getMasterStatus(), 0);
  EXPECT_EQ(handler->getMasterRole(), 0);
  EXPECT_EQ(handler->getMasterRoomId(), 0u);
  EXPECT_FALSE(handler->isReconnect("room"));
}

TEST_F(ConnHandlerTest, SecondMasterIsRefused) {
  kivtest::LogCapture logs;
  auto first = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "a");
  auto second = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "b");
  handler->setMasterChannel(first);
  // The first master stays. The second is logged as an error and is not registered under its name
  // either, so a lookup of "b" finds nothing.
  handler->setMasterChannel(second);
  EXPECT_TRUE(logs.contains("master channel info already be set", LOG_LEVEL_ERROR));
  EXPECT_EQ(handler->getMasterChannel(), first);
  EXPECT_EQ(handler->findChannel("b"), nullptr);
  // The master's room id is read from its packet command object, so setting it there is enough for
  // the query to return it.
  first->mPacketCmd.setRoomId(55);
  EXPECT_EQ(handler->getMasterRoomId(), 55u);
  EXPECT_EQ(handler->getMasterRoomName(), "a");
  // Channel records run statistics threads that log; they end while the capture still listens.
  handler->joinAllChannelThreads();
  first.reset();
  second.reset();
}

// Bases already taken by channels, and the base the next allocation must return. Blocks are four
// indexes wide.
struct AllocCase {
  const char* name;
  std::vector<int> usedBases;
  int expected;
};

class AllocConnIndexTest : public ConnHandlerTest, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(AllocConnIndexTest, FirstFreeBlock) {
  int n = 0;
  for (int base : GetParam().usedBases) {
    // Each channel gets a name of its own, because channels are looked up by name.
    auto channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kRelayChannel, ("r" + std::to_string(n++)).c_str());
    channel->setConnIndexBase(base);
    handler->addChannel(channel);
  }
  // The lowest free block wins, not the one after the highest: with 0, 4 and 12 in use the answer
  // is 8. With the eleven bases from 0 to 40 taken there is no block left and the result is -1.
  EXPECT_EQ(handler->allocConnIndex(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Blocks, AllocConnIndexTest,
                         ::testing::Values(AllocCase{"Empty", {}, 0}, AllocCase{"Gap", {0, 4, 12}, 8},
                                           AllocCase{"AllUsed", {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40}, -1}),
                         [](const ::testing::TestParamInfo<AllocCase>& info) { return info.param.name; });

TEST_F(ConnHandlerTest, RoomNamesAreFoundByTextAndRoomId) {
  auto a = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kRelayChannel, "alpha");
  a->mRoomId = 10;
  auto empty = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kRelayChannel, "");
  handler->addChannel(a);
  handler->addChannel(empty);
  EXPECT_EQ(handler->findChannel("alpha"), a);
  // An empty name is a key like any other and matches only the channel that has it. Names must
  // match in full, so "alph" does not find "alpha".
  EXPECT_EQ(handler->findChannel(""), empty);
  EXPECT_EQ(handler->findChannel("alph"), nullptr);
  EXPECT_EQ(handler->findChannelByRoomId(10), a);
  EXPECT_EQ(handler->findChannelByRoomId(11), nullptr);
  handler->removeChannel("alpha");
  EXPECT_EQ(handler->findChannel("alpha"), nullptr);
}

TEST(ChannelConnInfoTest, DestroyedOnItsOwnDnsThreadDoesNotJoinIt) {
  auto channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  // A weak reference lets the test see the channel go without keeping it alive.
  std::weak_ptr<Kiv::ChannelConnInfo> watch = channel;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  {
    // The lock lives inside the channel, so this scope has to end before the last reference can be
    // dropped.
    std::lock_guard<std::recursive_mutex> lock(channel->mMutex);
    // The thread belongs to the channel and also holds a reference to it, so the channel can end
    // on that very thread. A thread that joins itself deadlocks or throws, so the destructor has
    // to notice this case.
    channel->mDnsThread = std::make_unique<std::thread>([held = channel, started]() mutable {
      started.wait();
      held.reset();  // the last reference: the destructor runs here
    });
  }
  // The test's reference goes before the thread is let on. In the other order this line might drop
  // the last one, and the destructor would run on the wrong thread for the test.
  channel.reset();
  go.set_value();
  EXPECT_TRUE(waitFor([&] { return watch.expired(); }));
}

TEST(ChannelConnInfoTest, RoomNameIsCutTo63Characters) {
  const std::string longName(80, 'n');
  Kiv::ChannelConnInfo channel(Kiv::kMasterChannel, longName.c_str());
  // The limit is on the stored name: of 80 characters the first 63 are kept.
  EXPECT_EQ(channel.roomName(), std::string(63, 'n'));
}

TEST_F(ConnHandlerTest, AudioRouteBookkeeping) {
  auto channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  handler->setMasterChannel(channel);
  handler->applyAudioRoute(2);
  // The summary takes the value of the first route, 2. A different route after it changes the
  // summary to 1.
  EXPECT_EQ(channel->mRouteSummary, 2u);
  handler->applyAudioRoute(3);
  EXPECT_EQ(channel->mRouteSummary, 1u);
  // Moving the timer's start back imitates elapsed time without sleeping.
  channel->mRouteTimerMs -= 2500;  // 2.5 s on a non-zero route
  handler->applyAudioRoute(0);
  // Time is added when the route changes, in whole seconds: 2500 ms count as 2 and the rest is
  // dropped.
  EXPECT_EQ(channel->mOtherRouteSeconds, 2u);
  EXPECT_EQ(channel->mCurrentRoute, 0u);
}

// The application's route change reaches the channels through the worker, which owns the route
// fields (the heartbeat reads them there); run under the thread sanitizer this also shows no race.
TEST_F(ConnHandlerTest, AudioRouteIsAppliedOnTheWorker) {
  auto channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  // The worker reads the route as the heartbeat does, while the application changes it.
  auto routes = std::make_shared<std::atomic<uint32_t>>(0);
  // Called on the worker at each session check, so the field is read on the same thread that is
  // meant to write it.
  channels.onSupervise = [channel, routes](Kiv::ConnHandler&) { *routes += channel->mCurrentRoute; };
  startJoin();
  handler->setMasterChannel(channel);
  for (uint32_t i = 0; i < 50; ++i) {
    // Alternating between 2 and 3 makes each call a real change, spread over about 100 ms so that
    // session checks can fall in between.
    handler->setAudioRoute(i % 2 == 0 ? 2 : 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  handler->setAudioRoute(0);
  // setAudioRoute() only posts the change. Without this wait the checks below could read the
  // fields before the last route was applied.
  sync();
  EXPECT_EQ(channel->mCurrentRoute, 0u);
  EXPECT_EQ(channel->mRouteSummary, 1u);
  EXPECT_TRUE(channel->mRouteSet);
}

// An error report from an audio device, given as kind and code, and the single observer call it
// should cause.
struct DeviceErrorCase {
  int kind;
  int code;
  const char* call;  // null: nothing
};

class DeviceErrorTest : public ConnHandlerTest, public ::testing::WithParamInterface<DeviceErrorCase> {};

TEST_P(DeviceErrorTest, CaptureErrorsBecomeWarningsOrErrors) {
  // No handler is passed in: the report finds the living one by itself. The result is checked
  // without waiting, so the observer is called before this returns.
  Kiv::notifyAudioDeviceError(GetParam().kind, GetParam().code);
  if (GetParam().call == nullptr) {
    EXPECT_TRUE(observer.log.calls().empty());
  } else {
    EXPECT_EQ(observer.log.calls(), std::vector<std::string>{GetParam().call});
  }
}

// Only kind 1 with code 8 or 18 reaches the observer, the first as a warning and the second as an
// error. Code 5 is ignored, and so is code 8 when it comes with kind 2.
INSTANTIATE_TEST_SUITE_P(Codes, DeviceErrorTest,
                         ::testing::Values(DeviceErrorCase{1, 8, "onWarning(,1012,capture device occupied)"},
                                           DeviceErrorCase{1, 18, "onError(,3,start capture device fail)"},
                                           DeviceErrorCase{1, 5, nullptr}, DeviceErrorCase{2, 8, nullptr}));

TEST_F(ConnHandlerTest, NoObserverAfterDestruction) {
  // The same report gives a warning while a handler lives, as the table above shows. Once it is
  // destroyed, the report must no longer find its observer.
  handler.reset();
  Kiv::notifyAudioDeviceError(1, 8);
  EXPECT_TRUE(observer.log.calls().empty());
}

// Each resolved address is tried once, in order, then resolution starts over after the wait.
TEST_F(ConnHandlerTest, ConnectNextServerTriesEachAddressOnceInOrder) {
  // Without a join under way the worker would drop the delayed event that carries the next
  // attempt.
  startJoin();
  auto channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  handler->setMasterChannel(channel);
  {
    std::lock_guard<std::recursive_mutex> lock(channel->mMutex);
    channel->mCenterAddrs = {{"127.0.0.61", 9018, 9019}, {"127.0.0.62", 9018, 9019}};
    channel->mAddrIndex = 0;  // the first address was tried when resolution succeeded
  }
  // As the join sequence does when the back-off ends.
  std::atomic<bool> opened{false};
  // Plays the part of the join sequence on the worker: when the delayed event falls due, it opens
  // the connection with the number from the event's payload.
  channels.onEvent = [&](const Kiv::EventPtr& e) {
    if (e->id != Kiv::EVENT_CONNECT_CENTER) return;
    handler->openCenter(channel, static_cast<int32_t>(Kiv::readLe32(e->payload.data())));
    opened = true;
  };
  handler->connectNextServer(channel);
  // The status changes at once, although the connection itself is opened only after the delay.
  EXPECT_EQ(channel->mStatus.load(), Kiv::kStatusConnectingCenter);
  ASSERT_TRUE(waitFor([&] { return opened.load(); }, 2000));
  // The index started at 0 for the address already tried, so the next attempt takes the second
  // one.
  EXPECT_EQ(channel->mCurrentCenterAddr, "127.0.0.62:9018");

  const auto start = Clock::now();
  handler->connectNextServer(channel);  // both tried: back to DNS after the wait
  // With the list used up the channel is idle at once, while event 1025, which starts the
  // resolution, follows only after the wait.
  EXPECT_EQ(channel->mStatus.load(), Kiv::kStatusIdle);
  ASSERT_TRUE(waitFor([&] { return channels.log.has("event(1025,room)"); }, 2000));
  // Second step: delay 200 plus up to 199 of jitter.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(195));
}

// The back-off before the next address is a delayed event of the session: the worker goes on with
// every other event and command meanwhile.
TEST_F(ConnHandlerTest, ConnectNextServerBacksOffWithoutHoldingTheWorker) {
  startJoin();
  auto channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  handler->setMasterChannel(channel);
  {
    std::lock_guard<std::recursive_mutex> lock(channel->mMutex);
    for (int i = 0; i < 8; ++i) channel->mCenterAddrs.push_back({"127.0.0." + std::to_string(70 + i), 9018, 9019});
  }
  const std::string connect = "event(" + std::to_string(Kiv::EVENT_CONNECT_CENTER) + ",room)";
  // Counts the connect events served so far. sync() clears only the observer's log, so this count
  // carries on from step to step.
  auto connects = [&] {
    const auto calls = channels.log.calls();
    return std::count(calls.begin(), calls.end(), connect);
  };
  // The base delay grows by 100 ms with each attempt. Jitter stays below the base, so twice the
  // base plus 250 ms of slack is the upper limit: 450, 650 and 850 ms.
  const int minimum[] = {100, 200, 300};
  for (int step = 0; step < 3; ++step) {
    const auto start = Clock::now();
    handler->connectNextServer(channel);
    // The call must only schedule the attempt. Sleeping in it would take at least the base delay
    // of 100 ms.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    sync();  // a command posted after the attempt is served before its back-off ends
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(minimum[step]));
    // The worker has served the marker, yet the connect event is still outstanding, so the delay
    // is not holding the worker up.
    EXPECT_EQ(connects(), step);
    ASSERT_TRUE(waitFor([&] { return connects() == step + 1; }, 2000));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, minimum[step]);
    EXPECT_LT(waited, 2 * minimum[step] + 250);
  }
  EXPECT_EQ(channel->mReconnectDelayMs, 400u);
  EXPECT_EQ(channel->mStatus.load(), Kiv::kStatusConnectingCenter);
  channel->mReconnectDelayMs = 0;  // a server may set the back-off to nothing: the attempt is made at once
  // Both values have to be zero: the current delay and its maximum.
  channel->mMaxReconnectDelayMs = 0;
  handler->connectNextServer(channel);
  // Read with no wait, so with a zero delay the connection is opened inside the call. It is the
  // fourth advance from index 0, hence the address ending in 74.
  EXPECT_EQ(channel->mCurrentCenterAddr, "127.0.0.74:9018");
}

// A region text, the log line it should cause and the size of the domain list it selects.
struct RegionCase {
  const char* name;
  const char* region;
  const char* logLine;
  size_t domains;
};

class RegionTest : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionTest, RegionChoosesTheBuiltInDomainList) {
  kivtest::LogCapture logs;
  // The region is shared by the whole process and is read when a handler is constructed, so it has
  // to be set before that.
  Kiv::setDnsServer(GetParam().region, "127.0.0.1");
  {
    Kiv::ConnHandler handler;
    EXPECT_TRUE(logs.contains(GetParam().logLine));
    EXPECT_TRUE(logs.contains("use dns server: 127.0.0.1"));
    EXPECT_EQ(Kiv::centerDomainList().size(), GetParam().domains);
    handler.loadServerDomains();
    EXPECT_EQ(handler.serverDomains(), Kiv::centerDomainList());
    // A region set after construction changes nothing for this handler.
    Kiv::setDnsServer("other", "127.0.0.1");
    handler.loadServerDomains();
    // The size shows which list is in use. Only the CN case can reveal a late change, because its
    // 4 domains would become 5; the other cases expect 5 in any event.
    EXPECT_EQ(handler.serverDomains().size(), GetParam().domains);
  }
  // Puts the shared setting on CN, so that "other" does not carry over into later tests.
  Kiv::setDnsServer("CN", "");
}

// The comparison is case-sensitive: "cn" in lower case counts as another region and gets the
// five-domain list.
INSTANTIATE_TEST_SUITE_P(Regions, RegionTest,
                         ::testing::Values(RegionCase{"Cn", "CN", "region: cn", 4},
                                           RegionCase{"LowerCaseCn", "cn", "region: other", 5},
                                           RegionCase{"Other", "EU", "region: other", 5}),
                         [](const ::testing::TestParamInfo<RegionCase>& info) { return info.param.name; });

TEST(LogCredentialsTest, EmptyByDefaultAndDecipheredWhenSet) {
  {
    Kiv::ConnHandler handler;
    // A handler built before any credentials are set has none.
    EXPECT_TRUE(handler.mLogAccessId.empty());
    EXPECT_TRUE(handler.mLogAccessKey.empty());
    EXPECT_EQ(handler.mLogProject, "kiv-log-hk");
    EXPECT_EQ(handler.mLogStore, "zorvu");
  }
  // Builds the form in which the setter expects its arguments: scrambled with row 1, then base64.
  // The handler undoes the two steps in reverse order.
  auto encipher = [](const std::string& plain) {
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    Kiv::scrambleBytes(bytes.data(), bytes.size(), 1);
    // Base64 writes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a terminating
    // zero, hence the extra 1. For 24 bytes that is 33; the call returns 32, and the resize below
    // cuts the zero off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  };
  // The plain texts have 24 and 31 characters, so one encodes without padding and the other ends
  // in two padding signs. Both must come back at their exact length.
  Kiv::setDefaultLogCredentials(encipher("access-id-of-24-chars!!!"), encipher("access-key-of-thirty-characters"));
  {
    // The defaults are taken over on construction, so a new handler is needed to see them.
    Kiv::ConnHandler handler;
    EXPECT_EQ(handler.mLogAccessId, "access-id-of-24-chars!!!");
    EXPECT_EQ(handler.mLogAccessKey, "access-key-of-thirty-characters");
  }
  // The defaults are process-wide as well and are emptied again for the tests that follow.
  Kiv::setDefaultLogCredentials("", "");
}

}  // namespace

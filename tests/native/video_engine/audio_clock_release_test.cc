// The release of a remote user's video frames against the playout position of the same user's
// audio: the rule on its own, and the per-user hold driven tick by tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "video/audio_clock_release.h"

namespace {

using Kiv::AudioClockCandidate;
using Kiv::AudioClockDecision;
using Kind = Kiv::AudioClockDecision::Kind;

// Converts milliseconds to RTP video timestamps at the 90 kHz video clock, so ts(5000) is 450000.
// The product fits 32 bits up to about 47.7 million ms, far above the values used here.
constexpr uint32_t ts(uint32_t ms) { return ms * 90; }

// One call of the rule and its expected decision. index, lagMs and waitMs are compared only when
// kind is kRelease; in the other rows they are fillers.
struct RuleCase {
  const char* name;
  uint32_t audioMs;
  std::vector<AudioClockCandidate> candidates;
  std::optional<uint32_t> lastReleased;
  bool keyFrameRequired;
  bool syncDisabled;
  Kind kind;
  size_t index;
  int64_t lagMs;
  int waitMs;
};

TEST(AudioClockRule, Table) {
  // The key-frame flag is true here, so the last flag, false for an incomplete frame, is the only
  // reason the row using it can pass this frame over.
  const AudioClockCandidate incomplete{ts(4900), true, false};
  // A frame is due once audio has reached its time plus 30 ms: 4970 + 30 = 5000 is released, 4990
  // + 30 = 5020 is not. Lag is audio minus frame time, and the wait before the next release
  // shrinks as lag grows (30 ms at lag 100, 25 at 400, 15 at 600 and 1000, 10 at 2000), which lets
  // late video catch up. Rows that give only a timestamp rely on the candidate's default flags.
  const RuleCase cases[] = {
      {"v=4990 is not due (5000 < 5020)", 5000, {{ts(4990)}}, {}, false, false, Kind::kNotDue, 0, 0, 30},
      {"v=4970 is due at the margin", 5000, {{ts(4970)}}, {}, false, false, Kind::kRelease, 0, 30, 30},
      {"v=4900 released with lag 100", 5000, {{ts(4900)}}, {}, false, false, Kind::kRelease, 0, 100, 30},
      {"v=3000 alone released with lag 2000", 5000, {{ts(3000)}}, {}, false, false, Kind::kRelease, 0, 2000, 10},
      {"v=3000 gives way to a later frame with lag <= 1000", 5000, {{ts(3000)}, {ts(4900)}, {ts(4990)}}, {},
       false, false, Kind::kRelease, 1, 100, 30},
      {"...but not to an incomplete one", 5000, {{ts(3000)}, incomplete}, {}, false, false, Kind::kRelease, 0, 2000,
       10},
      {"lag 400 waits 25", 5000, {{ts(4600)}}, {}, false, false, Kind::kRelease, 0, 400, 25},
      {"lag 600 waits 15", 5000, {{ts(4400)}}, {}, false, false, Kind::kRelease, 0, 600, 15},
      {"lag 1000 ends the search", 5000, {{ts(4000)}, {ts(4900)}}, {}, false, false, Kind::kRelease, 0, 1000, 15},
      {"a = 0: WebRTC's rule", 0, {{ts(4900)}}, {}, false, false, Kind::kWebRtcRule, 0, 0, 30},
      {"sync disabled: WebRTC's rule", 5000, {{ts(4900)}}, {}, false, true, Kind::kWebRtcRule, 0, 0, 30},
      {"audio more than 50 s behind: WebRTC's rule", 5000, {{ts(55001)}}, {}, false, false, Kind::kWebRtcRule, 0,
       0, 30},
      {"50 s behind exactly is not due", 5000, {{ts(55000)}}, {}, false, false, Kind::kNotDue, 0, 0, 30},
      {"a key frame is required: the delta frame is skipped", 5000, {{ts(4900), false}, {ts(4950), true}}, {},
       true, false, Kind::kRelease, 1, 50, 30},
      {"at or behind the last shown frame: skipped", 5000, {{ts(4800)}, {ts(4900)}}, ts(4850), false, false,
       Kind::kRelease, 1, 100, 30},
      {"only frames behind the last shown one: nothing", 5000, {{ts(4900)}}, ts(4900), false, false, Kind::kNotDue,
       0, 0, 30},
      {"nothing held", 5000, {}, {}, false, false, Kind::kNotDue, 0, 0, 30},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioClockDecision d =
        Kiv::decideAudioClockRelease(c.audioMs, c.candidates, c.lastReleased, c.keyFrameRequired, c.syncDisabled);
    EXPECT_EQ(c.kind, d.kind);
    // For kNotDue and kWebRtcRule no frame was chosen, so there is no index, lag or wait to
    // compare.
    if (c.kind != Kind::kRelease) continue;
    EXPECT_EQ(c.index, d.index);
    EXPECT_EQ(c.lagMs, d.lagMs);
    EXPECT_EQ(c.waitMs, d.waitMs);
  }
}

// Positions live outside any object and are keyed by uid, so each test takes uids of its own and
// clears them at the end. A load of 0 means there is no position: 503 was never stored and 501 is
// cleared. The second store for 501 replaces the first.
TEST(AudioPlayoutPositions, StoredPerUserAndCleared) {
  Kiv::storeAudioPlayoutPosition(501, 1234);
  Kiv::storeAudioPlayoutPosition(502, 99);
  Kiv::storeAudioPlayoutPosition(501, 1244);
  EXPECT_EQ(1244u, Kiv::loadAudioPlayoutPosition(501));
  EXPECT_EQ(99u, Kiv::loadAudioPlayoutPosition(502));
  EXPECT_EQ(0u, Kiv::loadAudioPlayoutPosition(503));
  Kiv::clearAudioPlayoutPosition(501);
  EXPECT_EQ(0u, Kiv::loadAudioPlayoutPosition(501));
  EXPECT_EQ(99u, Kiv::loadAudioPlayoutPosition(502));
  Kiv::clearAudioPlayoutPosition(502);
}

TEST(AudioPlayoutPositions, AUserWhoseAudioStoppedHasNoClock) {
  Kiv::storeAudioPlayoutPosition(504, 777);
  EXPECT_EQ(777u, Kiv::loadAudioPlayoutPosition(504));
  // Loading takes no clock argument, so the age of a position can only be tested by really
  // sleeping, here 100 ms past the limit. The 0 that follows is the value for which the rule table
  // expects WebRTC's own timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(Kiv::kAudioPlayoutStaleMs + 100));
  EXPECT_EQ(0u, Kiv::loadAudioPlayoutPosition(504)) << "video would wait for audio that does not come";
  Kiv::clearAudioPlayoutPosition(504);
}

// Collects what the hold passes on, as milliseconds. The lock is needed because the racing test
// reaches the sink both from OnFrame on the test thread and from tick on another thread.
class RecordingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Undoes ts() exactly, since the frames here are built from whole milliseconds.
    shown.push_back(frame.timestamp() / 90);
  }
  // Empties the record as it returns it, so each expectation sees only what was shown since the
  // previous take().
  std::vector<uint32_t> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> out;
    out.swap(shown);
    return out;
  }
  std::mutex mutex;
  std::vector<uint32_t> shown;
};

// Only the timestamp matters to these tests; the 16x16 buffer is there because a frame needs one.
webrtc::VideoFrame frameAt(uint32_t ms) {
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(webrtc::I420Buffer::Create(16, 16))
                                 .set_timestamp_rtp(ts(ms))
                                 .build();
  return frame;
}

TEST(AudioClockHold, HoldsReleasesAndSkipsByTheAudioClock) {
  constexpr uint32_t kUid = 611;
  RecordingSink sink;
  // The hold reads this variable through its last callback, so the waits between releases pass by
  // adding to it, without sleeping.
  int64_t now = 100000;
  bool disabled = false;
  std::vector<int> extraDelays;
  Kiv::AudioClockFrameRelease hold(kUid, &sink, nullptr, [&] { return disabled; },
                                   [&](int ms) { extraDelays.push_back(ms); }, [&] { return now; });

  // No audio yet: WebRTC's timing, frames go straight on.
  hold.OnFrame(frameAt(1000));
  EXPECT_EQ(std::vector<uint32_t>({1000}), sink.take());

  // The audio clock runs: frames wait until the audio is 30 ms past them.
  Kiv::storeAudioPlayoutPosition(kUid, 1500);
  // With audio at 1500 neither frame is due: they need 1510 and 1560.
  hold.OnFrame(frameAt(1480));
  hold.OnFrame(frameAt(1530));
  now += 10;
  hold.tick();
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(2u, hold.heldFrames());
  Kiv::storeAudioPlayoutPosition(kUid, 1510);
  now += 10;
  hold.tick();
  EXPECT_EQ(std::vector<uint32_t>({1480}), sink.take());
  // 1530 + 30 = 1560, so the second frame is now due by the audio. Only 10 ms have passed since
  // the last release, though, and the wait is 30; the 20 ms added further down complete it.
  Kiv::storeAudioPlayoutPosition(kUid, 1560);
  now += 10;
  hold.tick();
  EXPECT_TRUE(sink.take().empty()) << "the wait after a release (30 ms at a small lag) has not passed";
  now += 20;
  hold.tick();
  EXPECT_EQ(std::vector<uint32_t>({1530}), sink.take());

  // Far behind: the older frames are skipped, the one close to the audio is shown.
  hold.OnFrame(frameAt(2000));
  hold.OnFrame(frameAt(3000));
  hold.OnFrame(frameAt(4900));
  hold.OnFrame(frameAt(4990));
  // The lags are now 3000, 2000, 100 and 10 ms. The search passes over the first two, releases
  // 4900 and drops the older ones, which leaves only 4990 held.
  Kiv::storeAudioPlayoutPosition(kUid, 5000);
  now += 40;
  hold.tick();
  EXPECT_EQ(std::vector<uint32_t>({4900}), sink.take());
  EXPECT_EQ(1u, hold.heldFrames()) << "4990 is not due yet";

  // Sync switched off: what is held goes on, new frames pass at once.
  disabled = true;
  now += 10;
  hold.tick();
  EXPECT_EQ(std::vector<uint32_t>({4990}), sink.take());
  hold.OnFrame(frameAt(5100));
  EXPECT_EQ(std::vector<uint32_t>({5100}), sink.take());
  Kiv::clearAudioPlayoutPosition(kUid);
}

TEST(AudioClockHold, LongHoldsMoveIntoWebRtcsBuffer) {
  constexpr uint32_t kUid = 612;
  RecordingSink sink;
  std::vector<int> extraDelays;
  int64_t now = 200000;
  Kiv::AudioClockFrameRelease hold(kUid, &sink, nullptr, [] { return false; },
                                   [&](int ms) { extraDelays.push_back(ms); }, [&] { return now; });
  // Frames arrive 300 ms before their audio, for two seconds.
  uint32_t audio = 1000;
  hold.tick();
  for (int step = 0; step < 200; ++step) {
    now += 10;
    audio += 10;
    Kiv::storeAudioPlayoutPosition(kUid, audio);
    // A frame comes every 50 ms, stamped 270 ms ahead of the audio. With the 30 ms margin it is
    // due 300 ms after it arrives, so about six frames are held at a time.
    if (step % 5 == 0) hold.OnFrame(frameAt(audio + 300 - 30));
    hold.tick();
  }
  // Stops the test here if no delay was requested, because front() on an empty vector is
  // undefined.
  ASSERT_FALSE(extraDelays.empty());
  // Half the excess over the hold's own 50 ms at a time (WebRTC moves its delay gradually).
  EXPECT_GE(extraDelays.front(), 100);
  // The expected first step is (300 - 50) / 2 = 125 ms, the middle of the accepted range.
  EXPECT_LE(extraDelays.front(), 150);
  EXPECT_FALSE(sink.take().empty());
  Kiv::clearAudioPlayoutPosition(kUid);
}

// The audio thread reports, the decode thread hands frames in and the queue ticks, while sync is
// switched on and off: every frame that goes on goes on in decoded order, none twice.
TEST(AudioClockHold, FramesGoOnInOrderWhileThreadsRace) {
  constexpr uint32_t kUid = 613;
  RecordingSink sink;
  std::atomic<bool> disabled{false};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> decodedMs{1000};
  // No clock is passed, so this hold runs on its default one, and the threads really sleep.
  Kiv::AudioClockFrameRelease hold(kUid, &sink, nullptr, [&] { return disabled.load(); }, nullptr);
  std::thread audio([&] {
    while (!stop.load()) {
      // Audio stays 20 ms behind the newest frame, which needs audio 30 ms past it. A frame is
      // therefore due about ten frames later, and some are held whenever sync is toggled.
      Kiv::storeAudioPlayoutPosition(kUid, decodedMs.load() - 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread queue([&] {
    for (int i = 0; !stop.load(); ++i) {
      hold.tick();
      // The first pass already switches sync off; after that it flips every 50 ticks, so held
      // frames are flushed while new ones arrive.
      if (i % 50 == 0) disabled.store(!disabled.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // fetch_add returns the old value, so adding 5 again gives the new one. Timestamps run 1005,
    // 1010, and so on, strictly rising.
    hold.OnFrame(frameAt(decodedMs.fetch_add(5) + 5));
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  // Both threads use hold and sink by reference, so they are joined before the record is read and
  // before those objects go out of scope.
  audio.join();
  queue.join();
  const std::vector<uint32_t> shown = sink.take();
  ASSERT_FALSE(shown.empty());
  // Strictly less, so a frame shown twice fails just as one out of order does.
  for (size_t i = 1; i < shown.size(); ++i) ASSERT_LT(shown[i - 1], shown[i]) << "at " << i;
  Kiv::clearAudioPlayoutPosition(kUid);
}

}  // namespace

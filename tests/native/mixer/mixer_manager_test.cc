// The mixer manager with its items against recording doubles: a room engine handing out players,
// an audio engine recording the music-mode switches, and decoders that serve given PCM and report
// the end of the file from their own thread the way the Java-backed decoder does.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "ChannelEngine/file_decoder.h"
#include "ChannelEngine/mixer_manager.h"
#include "ChannelEngine/sound_card.h"
#include "mixer_test_support.h"
#include "support/log_capture.h"

namespace kiv_test {
namespace {

// What a decoder went through; outlives it.
struct DecoderRecord {
  // Guards calls, which the manager's thread and a notice thread may both reach. The destroyed
  // flag is atomic so that it can be read without this lock.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> destroyed{false};

  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  // Drains the list by swapping it out, so a check sees the calls made since the previous take and
  // an earlier command cannot satisfy a later expectation.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

// What one fake decoder answers. startResult comes first so that DecoderSetup{-1} describes a
// decoder whose start fails while the other values keep their defaults.
struct DecoderSetup {
  int startResult = 0;
  int sampleRate = 16000;
  int channels = 1;
  int duration = 5000;
  int position = 1234;
  std::vector<uint8_t> pcm;  // served to both queues
};

// Serves `pcm` through readData; finish() reports the end of the file from a new thread, and the
// destructor waits for that thread unless it runs on it (the listener may delete the decoder).
class FakeDecoder : public Kiv::FileDecoder {
 public:
  // Both arguments are taken by value: each decoder owns its PCM, and the record is shared with
  // the hub, which can still read it after the decoder is gone.
  FakeDecoder(DecoderSetup setup, std::shared_ptr<DecoderRecord> record)
      : setup_(std::move(setup)), record_(std::move(record)) {}
  // Blocks until no notice thread will use this object again. On the notice thread itself one
  // active notice is allowed, because that count belongs to the caller and drops only after the
  // listener returns; waiting for 0 there would deadlock.
  ~FakeDecoder() override {
    const bool on_notice = noticeThread_.load() == std::this_thread::get_id();
    {
      std::unique_lock<std::mutex> lock(gate_->mutex);
      gate_->cond.wait(lock, [&] { return gate_->active <= (on_notice ? 1 : 0); });
    }
    // Set after the wait, so a decoder that counts as destroyed has no other notice thread still
    // inside its listener.
    record_->destroyed.store(true);
  }

  int setStateListener(Kiv::FileDecoderStateListener* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
    return 0;
  }
  int setFile(const std::string& path) override {
    record_->add("setFile " + path);
    return 0;
  }
  std::string getFile() override { return ""; }
  int setPitch(int semitones) override {
    record_->add("pitch " + std::to_string(semitones));
    return 0;
  }
  int start(int loopCount, bool publish) override {
    record_->add("start " + std::to_string(loopCount) + " " + std::to_string(publish ? 1 : 0));
    // Remembered for readData, which serves the second queue only when the sound or effect was
    // started as published.
    publish_ = publish;
    return setup_.startResult;
  }
  int pause() override {
    record_->add("pause");
    return 0;
  }
  int resume() override {
    record_->add("resume");
    return 0;
  }
  int seekTo(int positionMs) override {
    record_->add("seek " + std::to_string(positionMs));
    return 0;
  }
  // Recorded like the other commands. The step tables expect no decoder call for stopSound, so a
  // manager that began to call stop() before deleting the decoder would show up there.
  int stop() override {
    record_->add("stop");
    return 0;
  }
  int getSampleRate() override { return setup_.sampleRate; }
  int getChannels() override { return setup_.channels; }
  int getDuration() override { return setup_.duration; }
  int getCurPosition() override { return setup_.position; }
  // Serves a request completely or not at all. Each queue has its own read position, so the local
  // and the published player both get the file from its beginning, whatever the other has read.
  int readData(uint8_t* buffer, int length, int queueId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queueId != 0 && !publish_) return 0;
    size_t& offset = offsets_[queueId == 0 ? 0 : 1];
    // The offset never passes the size, so the subtraction cannot wrap. With 96 bytes of PCM and
    // 64 already read, 32 are left: a request for 64 returns 0 and leaves the offset where it was,
    // while one for 32 still succeeds.
    if (setup_.pcm.size() - offset < static_cast<size_t>(length)) return 0;
    std::memcpy(buffer, setup_.pcm.data() + offset, static_cast<size_t>(length));
    offset += static_cast<size_t>(length);
    return length;
  }
  int getState() override { return 1; }

  // Needs a listener to be set already. The pointer is copied under the lock and called without
  // it, so the listener can call back into the decoder or delete it.
  void finish() {
    Kiv::FileDecoderStateListener* listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listener = listener_;
    }
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      // Counted before the thread exists. If the thread did this itself, a destructor running in
      // between would see 0 and free the object the thread is about to use.
      ++gate_->active;
    }
    // The lambda holds its own reference to the gate, because onStateChanged may delete this
    // decoder. After that call nothing may be reached through this; the captured gate is enough to
    // finish.
    std::thread([this, listener, gate = gate_] {
      // Stored before the listener runs, so a destructor entered from inside the callback
      // recognises its own thread.
      noticeThread_.store(std::this_thread::get_id());
      listener->onStateChanged(Kiv::kFileDecoderFinished);
      std::lock_guard<std::mutex> lock(gate->mutex);
      // Lowered and announced under the gate's lock, so a destructor waiting on another thread
      // cannot miss the wake-up.
      --gate->active;
      gate->cond.notify_all();
    }).detach();
  }

 private:
  // Kept apart from the decoder and held by shared_ptr, since the notice thread still locks it
  // after the decoder may have been deleted.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    int active = 0;
  };
  const DecoderSetup setup_;
  std::shared_ptr<DecoderRecord> record_;
  std::mutex mutex_;
  Kiv::FileDecoderStateListener* listener_ = nullptr;
  bool publish_ = false;
  size_t offsets_[2] = {0, 0};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // A default id matches no running thread, so before the first finish() the destructor waits for
  // a count of 0.
  std::atomic<std::thread::id> noticeThread_{};
};

// Makes the decoders of the manager: `next` for the next one (then the default), none when
// `refuse` is set.
class DecoderHub {
 public:
  // The returned function keeps a pointer to this hub, so the hub has to outlive each manager that
  // was given it.
  Kiv::MixerManager::DecoderFactory factory() {
    return [this]() -> std::unique_ptr<Kiv::FileDecoder> {
      std::lock_guard<std::mutex> lock(mutex_);
      // A refusal comes before the queue is touched: queued setups stay for later, and last()
      // still gives the record of the decoder made before.
      if (refuse) return nullptr;
      // Queued setups are used once, in the order they were queued. With two queued, the first two
      // decoders get them and the third gets the defaults.
      DecoderSetup setup = next_.empty() ? defaults : next_.front();
      if (!next_.empty()) next_.erase(next_.begin());
      auto record = std::make_shared<DecoderRecord>();
      auto decoder = std::make_unique<FakeDecoder>(setup, record);
      records_.push_back(record);
      last_ = decoder.get();
      return decoder;
    };
  }
  // Applies to decoders made later; one that already exists keeps the copy of the setup it was
  // built with.
  void queueNext(DecoderSetup setup) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_.push_back(std::move(setup));
  }
  // The record of the newest decoder, or null before the first one. Unlike lastDecoder() it stays
  // usable after the decoder is deleted.
  std::shared_ptr<DecoderRecord> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.empty() ? nullptr : records_.back();
  }
  // The newest decoder; valid while its item lives.
  FakeDecoder* lastDecoder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  // Works from the records of all decoders made so far, so a decoder the manager forgot to delete
  // is counted even when newer ones have replaced it.
  size_t liveDecoders() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (auto& r : records_) n += r->destroyed.load() ? 0 : 1;
    return n;
  }

  // Copied when a decoder is made, so a change here affects the next play and not one already
  // running.
  DecoderSetup defaults;
  bool refuse = false;

 private:
  std::mutex mutex_;
  std::vector<DecoderSetup> next_;
  std::vector<std::shared_ptr<DecoderRecord>> records_;
  FakeDecoder* last_ = nullptr;
};

// The members are public because the case tables reach them through a fixture reference. The mixer
// is declared last and so destroyed first, while the engines, the listener and the hub it points
// to still exist.
class MixerManagerTest : public ::testing::Test {
 public:
  // Drains the newest decoder's calls. The result is empty if no decoder was made, and also when
  // the newest one was called only before the previous take.
  std::vector<std::string> decoderCalls() {
    auto record = hub.last();
    return record ? record->take() : std::vector<std::string>{};
  }

  PlayerEngine engine;
  MusicModeEngine audio;
  RecordingListener listener;
  DecoderHub hub;
  std::unique_ptr<Kiv::MixerManager> mixer =
      std::make_unique<Kiv::MixerManager>(&engine, &audio, nullptr, &listener, hub.factory());
};

using Strings = std::vector<std::string>;

// One command with its return value and exactly what it must cause: listener reports, music-mode
// switches and decoder calls. An empty list is a check too, meaning that nothing of that kind may
// happen.
struct Step {
  const char* what;
  std::function<int(Kiv::MixerManager&)> call;
  int result;
  Strings reports;
  Strings music;
  Strings decoder;
};

// Runs the steps in order on one mixer, so a step starts from the state its predecessors left.
// Draining all three recordings after each step ties every effect to the command that caused it.
void runSteps(const std::vector<Step>& steps, RecordingListener& listener,
              MusicModeEngine& audio, const std::function<Strings()>& decoderCalls, Kiv::MixerManager& mixer) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.result, step.call(mixer));
    EXPECT_EQ(step.reports, listener.take());
    EXPECT_EQ(step.music, audio.take());
    EXPECT_EQ(step.decoder, decoderCalls());
  }
}

// ---- The sound mixer ----

TEST_F(MixerManagerTest, PublishedSoundCommandsDriveDecoderPlayersAndReports) {
  using M = Kiv::MixerManager;
  // The order matters: the first rows need a mixer without a sound, and the last one shows that
  // stop has removed it. Position and duration return -1 without a sound and otherwise pass on the
  // decoder's values, 1234 and 5000.
  const std::vector<Step> steps = {
      {"pause without sound", [](M& m) { return m.pauseSound(); }, -1, {}, {}, {}},
      {"resume without sound", [](M& m) { return m.resumeSound(); }, -1, {}, {}, {}},
      {"stop without sound", [](M& m) { return m.stopSound(); }, -1, {}, {}, {}},
      {"seek without sound", [](M& m) { return m.setSoundPosition(100); }, -1, {}, {}, {}},
      {"pitch without sound", [](M& m) { return m.setSoundPitch(3); }, -1, {}, {}, {}},
      {"position without sound", [](M& m) { return m.getSoundPosition(); }, -1, {}, {}, {}},
      {"duration without sound", [](M& m) { return m.getSoundDuration(); }, -1, {}, {}, {}},
      {"play", [](M& m) { return m.playSound("/music/a.mp3", 2, true); }, 0, {"sound 0"}, kMusicOn,
       {"setFile /music/a.mp3", "start 2 1"}},
      {"pause", [](M& m) { return m.pauseSound(); }, 0, {"sound 1"}, kMusicOff, {"pause"}},
      {"resume", [](M& m) { return m.resumeSound(); }, 0, {"sound 0"}, kMusicOn, {"resume"}},
      {"seek", [](M& m) { return m.setSoundPosition(1500); }, 0, {}, {}, {"seek 1500"}},
      {"pitch", [](M& m) { return m.setSoundPitch(-5); }, 0, {}, {}, {"pitch -5"}},
      {"position", [](M& m) { return m.getSoundPosition(); }, 1234, {}, {}, {}},
      {"duration", [](M& m) { return m.getSoundDuration(); }, 5000, {}, {}, {}},
      {"stop", [](M& m) { return m.stopSound(); }, 0, {"sound 2"}, kMusicOff, {}},
      {"stop again", [](M& m) { return m.stopSound(); }, -1, {}, {}, {}},
  };
  runSteps(steps, listener, audio, [this] { return decoderCalls(); }, *mixer);

  // The publish player was made first, both at the decoder's format, observed as 1 and 0.
  auto players = engine.players();
  // The player records remain listed after the players are deleted, so the whole history can be
  // checked here, after the stop.
  ASSERT_EQ(2u, players.size());
  EXPECT_TRUE(players[0]->publish);
  EXPECT_FALSE(players[1]->publish);
  for (auto& p : players) {
    EXPECT_EQ(16000, p->sampleRate);
    EXPECT_EQ(1, p->channels);
    EXPECT_EQ(p->publish ? 1 : 0, p->observerId);
    // Full volume, 100, reaches a sound's player as 60. It is set once for each player; pausing
    // and resuming do not set it again.
    EXPECT_EQ(std::vector<int>{60}, p->volumes);
    EXPECT_EQ((std::vector<bool>{true, false}), p->pauses);
    EXPECT_TRUE(p->started);
    EXPECT_TRUE(p->stopped);
    EXPECT_TRUE(p->destroyed.load());
  }
  EXPECT_EQ(0u, hub.liveDecoders());
}

TEST_F(MixerManagerTest, UnpublishedSoundHasOneLocalPlayerAndNeverTurnsMusicModeOn) {
  using M = Kiv::MixerManager;
  // Pausing and stopping switch music mode off even though this sound never switched it on. Play
  // and resume are the steps that depend on publishing.
  const std::vector<Step> steps = {
      {"play", [](M& m) { return m.playSound("b.wav", -1, false); }, 0, {"sound 0"}, {},
       {"setFile b.wav", "start -1 0"}},
      {"pause", [](M& m) { return m.pauseSound(); }, 0, {"sound 1"}, kMusicOff, {"pause"}},
      {"resume", [](M& m) { return m.resumeSound(); }, 0, {"sound 0"}, {}, {"resume"}},
      {"stop", [](M& m) { return m.stopSound(); }, 0, {"sound 2"}, kMusicOff, {}},
  };
  runSteps(steps, listener, audio, [this] { return decoderCalls(); }, *mixer);
  auto players = engine.players();
  ASSERT_EQ(1u, players.size());
  EXPECT_FALSE(players[0]->publish);
  EXPECT_EQ(0, players[0]->observerId);
}

TEST_F(MixerManagerTest, FailedStartReportsThreeAndKeepsNothing) {
  // arrange breaks one thing on the fixture before the play; logLine is the message that tells
  // which stage of the start failed.
  struct Case {
    const char* what;
    std::function<void(MixerManagerTest&)> arrange;
    bool publish;
    const char* logLine;
  };
  // The decoder that cannot start is queued twice because each case plays a sound and then an
  // effect, and each play takes one setup. A published start fails at the remote player, since
  // that one is made first.
  const std::vector<Case> cases = {
      {"no decoder", [](MixerManagerTest& t) { t.hub.refuse = true; }, true, "new file decoder error: x.wav"},
      {"decoder cannot start", [](MixerManagerTest& t) {
         t.hub.queueNext(DecoderSetup{-1});
         t.hub.queueNext(DecoderSetup{-1});
       }, true,
       "new file decoder error: x.wav"},
      {"not joined, published", [](MixerManagerTest& t) { t.engine.joined = false; }, true,
       "create remote player failed: x.wav"},
      {"not joined", [](MixerManagerTest& t) { t.engine.joined = false; }, false,
       "create local player failed: x.wav"},
      {"no publish player", [](MixerManagerTest& t) { t.engine.refusePublish = true; }, true,
       "create remote player failed: x.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so what the previous case broke is restored before the next one
    // is arranged.
    hub.refuse = false;
    engine.joined = true;
    engine.refusePublish = false;
    c.arrange(*this);
    LogCapture log;
    EXPECT_EQ(-1, mixer->playSound("x.wav", 1, c.publish));
    EXPECT_TRUE(log.contains(c.logLine));
    EXPECT_TRUE(log.contains("start sound mixer failed, filePath: x.wav"));
    EXPECT_EQ(Strings{"sound 3"}, listener.take());
    EXPECT_EQ(Strings{}, audio.take());
    // A start that fails at the players has already made and started a decoder. Both counts at 0
    // show that such a half-built item is taken down completely.
    EXPECT_EQ(0u, engine.livePlayers());
    EXPECT_EQ(0u, hub.liveDecoders());
    // The failed item is not kept as the current sound, so commands answer as if nothing had been
    // played.
    EXPECT_EQ(-1, mixer->pauseSound());
    EXPECT_EQ(-1, mixer->getSoundPosition());

    // The same for an effect: the finished report, and the effect is not running.
    EXPECT_EQ(-1, mixer->playEffect(9, "x.wav", 1, c.publish));
    EXPECT_TRUE(log.contains("start effect mixer failed, mixerId: 9, filePath: x.wav"));
    EXPECT_EQ(Strings{"effect 9"}, listener.take());
    EXPECT_EQ(-1, mixer->pauseEffect(9));
    EXPECT_EQ(0u, engine.livePlayers());
    EXPECT_EQ(0u, hub.liveDecoders());
  }
}

// Going from one published sound to another gives a single switch on, with no switch off in
// between. The replaced sound causes no stopped report of its own.
TEST_F(MixerManagerTest, NewSoundReplacesTheOldOneWithoutReportAndMusicModeFollowsIt) {
  ASSERT_EQ(0, mixer->playSound("one.wav", 1, true));
  EXPECT_EQ(kMusicOn, audio.take());
  ASSERT_EQ(0, mixer->playSound("two.wav", 1, true));
  EXPECT_EQ(kMusicOn, audio.take());
  EXPECT_EQ((Strings{"sound 0", "sound 0"}), listener.take());
  // The two live players are the local and the publish player of the second sound; those of the
  // first are already deleted.
  EXPECT_EQ(2u, engine.livePlayers());
  EXPECT_EQ(1u, hub.liveDecoders());

  // A published sound replaced by an unpublished one leaves music mode.
  ASSERT_EQ(0, mixer->playSound("three.wav", 1, false));
  EXPECT_EQ(kMusicOff, audio.take());
  // And by one that fails to start.
  ASSERT_EQ(0, mixer->playSound("four.wav", 1, true));
  audio.take();
  hub.refuse = true;
  EXPECT_EQ(-1, mixer->playSound("five.wav", 1, true));
  // The old sound is removed even though its successor fails, so music mode must not stay on for a
  // sound that no longer exists.
  EXPECT_EQ(kMusicOff, audio.take());
  // Covers the three plays since the last take: the third and fourth sounds started and the fifth
  // failed. The sounds they replaced add nothing.
  EXPECT_EQ((Strings{"sound 0", "sound 0", "sound 3"}), listener.take());
}

// ---- Volumes ----

TEST_F(MixerManagerTest, SoundVolumesAreSixtyPercentAtThePlayers) {
  ASSERT_EQ(0, mixer->setSoundPlayoutVolume(50));  // kept for the next sound
  ASSERT_EQ(0, mixer->playSound("a.wav", 1, true));
  // These records belong to the sound started above. They stay the right ones for the whole table
  // because no row plays anything new.
  auto local = engine.lastPlayer(false);
  auto remote = engine.lastPlayer(true);
  EXPECT_EQ(30, local->lastVolume());
  EXPECT_EQ(60, remote->lastVolume());

  // local and remote are the scaled values at the players; playout and publish are what the
  // getters return, in the caller's 0 to 100 range.
  struct Case {
    const char* what;
    std::function<int(Kiv::MixerManager&)> call;
    int result;
    int local;
    int remote;
    int playout;
    int publish;
  };
  // The rows build on each other. 55 becomes 55 * 60 / 100 = 33 and 10 becomes 6. A value outside
  // 0 to 100 returns -1 and leaves both the players and the stored volumes as the row before left
  // them.
  const std::vector<Case> cases = {
      {"both 55", [](Kiv::MixerManager& m) { return m.setSoundVolume(55); }, 0, 33, 33, 55, 55},
      {"playout 100", [](Kiv::MixerManager& m) { return m.setSoundPlayoutVolume(100); }, 0, 60, 33, 100, 55},
      {"publish 10", [](Kiv::MixerManager& m) { return m.setSoundPublishVolume(10); }, 0, 60, 6, 100, 10},
      {"both 0", [](Kiv::MixerManager& m) { return m.setSoundVolume(0); }, 0, 0, 0, 0, 0},
      {"both 101", [](Kiv::MixerManager& m) { return m.setSoundVolume(101); }, -1, 0, 0, 0, 0},
      {"playout -1", [](Kiv::MixerManager& m) { return m.setSoundPlayoutVolume(-1); }, -1, 0, 0, 0, 0},
      {"publish 200", [](Kiv::MixerManager& m) { return m.setSoundPublishVolume(200); }, -1, 0, 0, 0, 0},
      {"both 100", [](Kiv::MixerManager& m) { return m.setSoundVolume(100); }, 0, 60, 60, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.call(*mixer));
    EXPECT_EQ(c.local, local->lastVolume());
    EXPECT_EQ(c.remote, remote->lastVolume());
    EXPECT_EQ(c.playout, mixer->getSoundPlayoutVolume());
    EXPECT_EQ(c.publish, mixer->getSoundPublishVolume());
  }
}

// An effect's player gets common volume * own volume / 100, without the sixty percent that applies
// to sounds. With the common volume still at 100, an effect at 50 therefore plays at 50.
TEST_F(MixerManagerTest, EffectVolumesCombineTheCommonAndThePerEffectVolume) {
  // Set before the effect plays: effect 7 starts at half volume.
  ASSERT_EQ(0, mixer->setVolumeOfEffect(7, 50));
  ASSERT_EQ(0, mixer->playEffect(7, "e.wav", 1, true));
  auto local = engine.lastPlayer(false);
  auto remote = engine.lastPlayer(true);
  EXPECT_EQ(50, local->lastVolume());
  EXPECT_EQ(50, remote->lastVolume());

  // player is the combined volume expected at both players, effects the common volume alone as the
  // getter returns it.
  struct Case {
    const char* what;
    std::function<int(Kiv::MixerManager&)> call;
    int result;
    int player;
    int effects;
  };
  // The rows build on each other: 40 * 50 / 100 = 20, then 40 * 100 / 100 = 40, and later 50 * 58
  // / 100 = 29. The values 29 and 58 also catch a lossy calculation, since 0.29 * 100 in double
  // precision falls just below 29 and would be cut to 28.
  const std::vector<Case> cases = {
      {"effects 40", [](Kiv::MixerManager& m) { return m.setEffectsVolume(40); }, 0, 20, 40},
      {"effect 100", [](Kiv::MixerManager& m) { return m.setVolumeOfEffect(7, 100); }, 0, 40, 40},
      {"effects -1", [](Kiv::MixerManager& m) { return m.setEffectsVolume(-1); }, -1, 40, 40},
      {"effect 101", [](Kiv::MixerManager& m) { return m.setVolumeOfEffect(7, 101); }, -1, 40, 40},
      {"effects 29", [](Kiv::MixerManager& m) { return m.setEffectsVolume(29); }, 0, 29, 29},
      {"effect 58, effects 50", [](Kiv::MixerManager& m) {
         m.setEffectsVolume(50);
         return m.setVolumeOfEffect(7, 58);
       }, 0, 29, 50},
      {"other effect", [](Kiv::MixerManager& m) { return m.setVolumeOfEffect(8, 10); }, 0, 29, 50},
      {"effects 100", [](Kiv::MixerManager& m) { return m.setEffectsVolume(100); }, 0, 58, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.call(*mixer));
    EXPECT_EQ(c.player, local->lastVolume());
    EXPECT_EQ(c.player, remote->lastVolume());
    EXPECT_EQ(c.effects, mixer->getEffectsVolume());
  }

  // Stopping the effect forgets its volume: the next effect 7 plays at 100.
  ASSERT_EQ(0, mixer->stopEffect(7));
  ASSERT_EQ(0, mixer->playEffect(7, "e.wav", 1, false));
  // The common volume is back at 100 after the last row, so the player shows the effect's own
  // volume directly.
  EXPECT_EQ(100, engine.lastPlayer(false)->lastVolume());
  // Stopping all effects keeps the volumes.
  ASSERT_EQ(0, mixer->setVolumeOfEffect(7, 20));
  ASSERT_EQ(0, mixer->stopAllEffects());
  ASSERT_EQ(0, mixer->playEffect(7, "e.wav", 1, false));
  EXPECT_EQ(20, engine.lastPlayer(false)->lastVolume());
}

// ---- Effects ----

TEST_F(MixerManagerTest, EffectsAreKeyedByIdAndStopInIdOrder) {
  ASSERT_EQ(0, mixer->playEffect(2, "two.wav", 1, false));
  ASSERT_EQ(0, mixer->playEffect(1, "one.wav", 3, true));
  // The same id again replaces the running effect without a report.
  ASSERT_EQ(0, mixer->playEffect(2, "two-b.wav", 1, false));
  EXPECT_EQ(Strings{}, listener.take());
  // Two players for the published effect 1 and one for the replacement of effect 2. The first
  // effect 2 is gone with its decoder, which leaves two decoders.
  EXPECT_EQ(3u, engine.livePlayers());
  EXPECT_EQ(2u, hub.liveDecoders());
  EXPECT_EQ(Strings{}, audio.take());  // effects never switch music mode

  // Commands for an id that is not running fail and report nothing, and they do not disturb the
  // effects that are.
  EXPECT_EQ(-1, mixer->stopEffect(3));
  EXPECT_EQ(-1, mixer->pauseEffect(3));
  EXPECT_EQ(-1, mixer->resumeEffect(3));
  EXPECT_EQ(Strings{}, listener.take());

  // Drops the setFile and start calls of effect 2's decoder, so the checks below see only pauses
  // and resumes.
  hub.last()->take();
  ASSERT_EQ(0, mixer->pauseEffect(1));
  EXPECT_EQ(Strings{}, hub.last()->take());  // effect 2 was made last and stays playing
  auto published = engine.lastPlayer(true);  // effect 1's
  EXPECT_EQ(std::vector<bool>{true}, published->pauses);
  ASSERT_EQ(0, mixer->pauseAllEffects());
  ASSERT_EQ(0, mixer->resumeAllEffects());
  EXPECT_EQ((Strings{"pause", "resume"}), hub.last()->take());
  // Effect 1 was paused on its own and again with all the others. Both pauses reach its player,
  // and a single resume follows them.
  EXPECT_EQ((std::vector<bool>{true, true, false}), published->pauses);
  EXPECT_EQ(Strings{}, listener.take());

  ASSERT_EQ(0, mixer->stopAllEffects());
  // Effect 2 was started first, yet effect 1 is reported first: the order comes from the ids and
  // not from the time of the start.
  EXPECT_EQ((Strings{"effect 1", "effect 2"}), listener.take());
  EXPECT_EQ(0u, engine.livePlayers());
  EXPECT_EQ(0u, hub.liveDecoders());
  EXPECT_EQ(-1, mixer->stopEffect(1));
  // Stopping all effects succeeds when none is running, unlike stopping one by its id.
  EXPECT_EQ(0, mixer->stopAllEffects());
  EXPECT_EQ(Strings{}, listener.take());

  ASSERT_EQ(0, mixer->playEffect(5, "five.wav", 1, false));
  ASSERT_EQ(0, mixer->stopEffect(5));
  EXPECT_EQ(Strings{"effect 5"}, listener.take());
}

// ---- PCM towards the players ----

TEST_F(MixerManagerTest, PlayersPullTheirOwnQueueAndNothingElse) {
  // Each byte holds its own index, so the first byte of a frame tells where in the file the read
  // began.
  DecoderSetup setup;
  setup.pcm = std::vector<uint8_t>(64);
  for (size_t i = 0; i < setup.pcm.size(); ++i) setup.pcm[i] = static_cast<uint8_t>(i);
  // Two copies, one for the sound and one for the effect, because each decoder takes one setup
  // from the queue.
  hub.queueNext(setup);
  hub.queueNext(setup);
  ASSERT_EQ(0, mixer->playSound("a.wav", 1, false));
  ASSERT_EQ(0, mixer->playEffect(4, "e.wav", 1, true));

  auto sound = engine.players()[0];
  Kiv::DataObserver* item = sound->observer;
  ASSERT_NE(nullptr, item);
  uint8_t frame[16] = {};
  EXPECT_TRUE(item->dataEnabled(0));
  EXPECT_FALSE(item->dataEnabled(1));  // not published
  // The remote queue of an unpublished sound gives no data, and neither does a queue id other than
  // 0 and 1.
  EXPECT_FALSE(item->onData(frame, 16, 1));
  EXPECT_FALSE(item->onData(frame, 16, 2));
  ASSERT_TRUE(item->onData(frame, 16, 0));
  EXPECT_EQ(0, frame[0]);
  EXPECT_EQ(15, frame[15]);
  ASSERT_TRUE(item->onData(frame, 16, 0));
  EXPECT_EQ(16, frame[0]);
  // 32 of the 64 bytes have been read, so 32 are left and a request for 40 is refused before
  // anything is copied. It must stay larger than the rest, because frame holds just 16 bytes.
  EXPECT_FALSE(item->onData(frame, 40, 0));  // fewer than asked: nothing

  // The published effect: the remote queue is its own.
  auto effect_remote = engine.lastPlayer(true);
  // One observer answers for both queues, and the queue id chooses between them. The effect can
  // therefore be asked for its local data through the publish player's observer, and it starts at
  // byte 0 again.
  Kiv::DataObserver* effect = effect_remote->observer;
  EXPECT_TRUE(effect->dataEnabled(1));
  ASSERT_TRUE(effect->onData(frame, 16, 1));
  EXPECT_EQ(0, frame[0]);
  ASSERT_TRUE(effect->onData(frame, 16, 0));
  EXPECT_EQ(0, frame[0]);
}

// An application-fed source as the engine's streams make them: it only keeps what it is told, and
// the test pulls through its data callback the way the source's graph does.
struct SourceRecord {
  std::mutex mutex;
  Kiv::SourceDataCallback callback = nullptr;
  void* context = nullptr;
  bool started = false;
  std::vector<int> volumes;
  std::atomic<bool> deleted{false};

  // Calls the data callback without holding the lock, so the callback may use the source. The
  // result -2 means that no callback was set, which keeps it apart from the -1 that stands for no
  // data this time.
  int pull(uint8_t* buffer, int bytes) {
    Kiv::SourceDataCallback cb;
    void* ctx;
    {
      std::lock_guard<std::mutex> lock(mutex);
      cb = callback;
      ctx = context;
    }
    return cb ? cb(buffer, bytes, ctx) : -2;
  }
};

// Records start, stop, volumes and the data callback; the remaining methods do nothing or return
// fixed values. writeData returns -1 because data is pulled from the item here and not written to
// the source.
class PullSource : public Kiv::AudioSource {
 public:
  explicit PullSource(std::shared_ptr<SourceRecord> record) : record_(std::move(record)) {}
  // The record outlives the source, so a test can see the deletion without touching freed memory.
  ~PullSource() override { record_->deleted.store(true); }
  void setEventObserver(Kiv::EventObserver*, int, int64_t) override {}
  void setDecodeParam(int, int) override {}
  int sourceStart() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->started = true;
    return 0;
  }
  bool sourceIsStarted() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->started;
  }
  void pause(bool) override {}
  void setMuted(bool) override {}
  int writeData(const uint8_t*, int) override { return -1; }
  void adjustVolume(int volume) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->volumes.push_back(volume);
  }
  int getWrittenSize() override { return 0; }
  int sourceStop() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->started = false;
    return 0;
  }
  int getBufferedMs() override { return 0; }
  int getMinDelayMs() override { return 0; }
  int setMinDelayMs(int) override { return 0; }
  void setDecodeType(int) override {}
  Kiv::EventObserver* getEventObserver() override { return nullptr; }
  void setDataCallback(Kiv::SourceDataCallback callback, void* context) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->callback = callback;
    record_->context = context;
  }

 private:
  std::shared_ptr<SourceRecord> record_;
};

// Hands out the engine's own channel players over recording sources.
class SourcePlayerEngine : public NullChannelEngine {
 public:
  Kiv::ChannelPlayer* createChannelPlayer(int sampleRate, int channels) override { return make(&local); }
  Kiv::ChannelPlayer* createChannelPublishPlayer(int sampleRate, int channels) override { return make(&remote); }
  std::shared_ptr<SourceRecord> local;
  std::shared_ptr<SourceRecord> remote;

 private:
  // Replaces the record in the slot, so local and remote describe the newest player of each kind.
  // The caller receives the player as a raw pointer and the player takes the source; the deleted
  // flags show whether both were freed.
  Kiv::ChannelPlayer* make(std::shared_ptr<SourceRecord>* slot) {
    *slot = std::make_shared<SourceRecord>();
    return new Kiv::ChannelPlayerImpl(new PullSource(*slot));
  }
};

TEST(MixerWithChannelPlayerTest, SourcesPullWholeFramesUntilTheItemFinishes) {
  SourcePlayerEngine engine;
  MusicModeEngine audio;
  RecordingListener listener;
  DecoderHub hub;
  // Filled before the play, because the decoder gets its copy of the PCM when it is made.
  hub.defaults.pcm.resize(96);
  for (size_t i = 0; i < hub.defaults.pcm.size(); ++i) hub.defaults.pcm[i] = static_cast<uint8_t>(i);
  // Declared after everything it points to, so it is destroyed before the engine, the listener and
  // the hub.
  Kiv::MixerManager mixer(&engine, &audio, nullptr, &listener, hub.factory());
  ASSERT_EQ(0, mixer.playSound("a.wav", 1, true));
  ASSERT_NE(nullptr, engine.local);
  ASSERT_NE(nullptr, engine.remote);
  EXPECT_EQ(std::vector<int>{60}, engine.local->volumes);
  EXPECT_TRUE(engine.local->started);
  EXPECT_TRUE(engine.remote->started);

  uint8_t frame[32];
  EXPECT_EQ(32, engine.local->pull(frame, 32));
  EXPECT_EQ(0, frame[0]);
  // The remote source starts at byte 0 although the local one has already pulled 32 bytes, as the
  // two queues advance separately.
  EXPECT_EQ(32, engine.remote->pull(frame, 32));
  EXPECT_EQ(0, frame[0]);
  EXPECT_EQ(32, engine.local->pull(frame, 32));
  EXPECT_EQ(32, frame[0]);
  EXPECT_EQ(-1, engine.local->pull(frame, 64));  // not that much left: no data this time
  ASSERT_EQ(0, mixer.setSoundVolume(55));
  EXPECT_EQ(33, engine.remote->volumes.back());

  // Once the item has finished, the players get nothing more.
  hub.lastDecoder()->finish();
  // Counts from the beginning of the test: the report of the start, then the finished and the
  // stopped report that the end of the file causes.
  ASSERT_TRUE(listener.waitForCount(3));
  EXPECT_EQ((Strings{"sound 0", "sound 4", "sound 2"}), listener.take());
  // Checked without waiting, so the players and their sources must already be deleted when the
  // stopped report arrives.
  EXPECT_TRUE(engine.local->deleted.load());
  EXPECT_TRUE(engine.remote->deleted.load());
}

// ---- The end of the file (from the decoder's notice thread) ----

TEST_F(MixerManagerTest, PublishedSoundReachingItsEndReportsFinishedThenStopped) {
  engine.pumpFrameMs = 10;
  ASSERT_EQ(0, mixer->playSound("a.wav", 1, true));
  // Removes what starting the sound caused, so the wait for two reports and the checks below
  // concern the end of the file alone.
  audio.take();
  listener.take();
  auto local = engine.lastPlayer(false);
  hub.lastDecoder()->finish();
  ASSERT_TRUE(listener.waitForCount(2));
  EXPECT_EQ((Strings{"sound 4", "sound 2"}), listener.take());
  // Read directly after the wait, so music mode has to be switched off before the stopped report
  // is sent.
  EXPECT_EQ(kMusicOff, audio.take());
  // The notice thread may still be deleting the item when the last report arrives, so the counts
  // are polled instead of checked once.
  EXPECT_TRUE(eventually([&] { return hub.liveDecoders() == 0 && engine.livePlayers() == 0; }));
  EXPECT_EQ(-1, mixer->stopSound());
}

TEST_F(MixerManagerTest, EffectReachingItsEndIsFinishedAndForgetsItsVolume) {
  ASSERT_EQ(0, mixer->setVolumeOfEffect(3, 10));
  ASSERT_EQ(0, mixer->playEffect(3, "e.wav", 1, false));
  EXPECT_EQ(10, engine.lastPlayer(false)->lastVolume());
  hub.lastDecoder()->finish();
  // An effect that reaches its end gives one report, the same one that stopEffect gives, where a
  // sound gives two.
  ASSERT_TRUE(listener.waitForCount(1));
  EXPECT_EQ(Strings{"effect 3"}, listener.take());
  EXPECT_TRUE(eventually([&] { return hub.liveDecoders() == 0; }));
  EXPECT_EQ(-1, mixer->stopEffect(3));
  ASSERT_EQ(0, mixer->playEffect(3, "e.wav", 1, false));
  // The volume of 10 went away with the finished effect, so a new effect under the same id starts
  // at full volume.
  EXPECT_EQ(100, engine.lastPlayer(false)->lastVolume());
}

// The end of the file races with the commands that delete the same item; every finished report
// must be followed by its stopped report and nothing may outlive the manager.
TEST_F(MixerManagerTest, EndOfFileRacingWithReplaceStopAndDestruction) {
  engine.pumpFrameMs = 10;
  // The first action depends on the round modulo 4 and the second on it modulo 3. The pairs repeat
  // after 12 rounds, so 60 rounds run each of the 12 combinations five times.
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, mixer->playSound("a.wav", 1, true));
    ASSERT_EQ(0, mixer->playEffect(1, "e.wav", 1, true));
    // The raw pointer is used at once, while the effect still runs; after finish() the item may be
    // deleted at any moment.
    FakeDecoder* effect_decoder = hub.lastDecoder();
    effect_decoder->finish();
    // The results are ignored because they depend on who wins: the effect may already have ended
    // by itself when the command arrives. The default case leaves the ending to the notice thread.
    switch (round % 4) {
      case 0:
        mixer->playEffect(1, "e2.wav", 1, false);
        break;
      case 1:
        mixer->stopAllEffects();
        break;
      case 2:
        mixer->stopEffect(1);
        break;
      default:
        break;
    }
    ASSERT_EQ(0, mixer->playSound("b.wav", 1, false));
    hub.lastDecoder()->finish();
    if (round % 3 == 0) {
      mixer->stopSound();
    } else if (round % 3 == 1) {
      mixer->playSound("c.wav", 1, true);
    } else {
      // Deletes the old manager before the new one is made. With the assignment alone the new
      // manager would be built first, and for a moment both would share the listener and the
      // engines.
      mixer.reset();
      mixer = std::make_unique<Kiv::MixerManager>(&engine, &audio, nullptr, &listener, hub.factory());
    }
    // Clears what the round left running, so the next one starts without a sound or an effect.
    // Either may have ended already, so the result does not matter.
    mixer->stopSound();
    mixer->stopAllEffects();
  }
  mixer.reset();
  // No polling here: once the manager's destructor has returned, no decoder or player may be left,
  // even if a notice was still running when it began.
  EXPECT_EQ(0u, hub.liveDecoders());
  EXPECT_EQ(0u, engine.livePlayers());
  const Strings reports = listener.take();
  // Looks for the stopped report directly after each finished one, so no other report may come
  // between them. The assertion on the index also keeps the comparison from reading past the end
  // when the last report is a finished one.
  for (size_t i = 0; i < reports.size(); ++i) {
    if (reports[i] == "sound 4") {
      ASSERT_LT(i + 1, reports.size());
      EXPECT_EQ("sound 2", reports[i + 1]);
    }
  }
}

// ---- Lifecycle ----

// The pitch library may come built with -ffast-math, whose load-time switch to flush-to-zero would
// reach every thread of the process (the Java VM complains about it).
TEST(MixerLibraryTest, LoadingLeavesDenormalsAlone) {
#if defined(__x86_64__) || defined(__i386__)
  // Bit 15 of this control register turns on flush-to-zero and bit 6 treats denormal inputs as
  // zero. The register belongs to the thread, so this checks the one the tests run on.
  EXPECT_EQ(0u, _mm_getcsr() & ((1u << 15) | (1u << 6)));
#endif
  // Volatile keeps the multiplication from being done at compile time, where the processor's mode
  // would have no influence. The smallest normal float is about 1.18e-38, and half of 1e-40 is
  // still representable as a denormal.
  volatile float tiny = 1e-40f;  // a denormal
  volatile float half = tiny * 0.5f;
  EXPECT_NE(0.0f, half);
}

TEST_F(MixerManagerTest, DestructionDeletesEverythingWithoutReports) {
  ASSERT_EQ(0, mixer->playSound("a.wav", -1, true));
  ASSERT_EQ(0, mixer->playEffect(1, "e.wav", 1, true));
  ASSERT_EQ(0, mixer->playEffect(2, "e.wav", 1, false));
  // Drops the reports of the three starts, so anything found after the reset comes from the
  // destruction. Stopping the same items by command would have reported each of them.
  listener.take();
  audio.take();
  mixer.reset();
  EXPECT_EQ(Strings{}, listener.take());
  EXPECT_EQ(0u, hub.liveDecoders());
  EXPECT_EQ(0u, engine.livePlayers());
}

// A null listener is a valid setting: the commands still do their work and return 0, and the
// reports are dropped.
TEST_F(MixerManagerTest, WithoutListenerCommandsStillWork) {
  LogCapture log;
  mixer->setListener(nullptr);
  EXPECT_TRUE(log.contains("clear mixer listener"));
  ASSERT_EQ(0, mixer->playSound("a.wav", 1, false));
  ASSERT_EQ(0, mixer->playEffect(1, "e.wav", 1, false));
  ASSERT_EQ(0, mixer->stopAllEffects());
  ASSERT_EQ(0, mixer->stopSound());
  // The listener that was set before hears nothing of the commands given while it was cleared.
  EXPECT_EQ(Strings{}, listener.take());
  mixer->setListener(&listener);
  EXPECT_TRUE(log.contains("mixer listener set"));
  // The sound was stopped while no listener was set, so there is nothing left to stop now.
  EXPECT_EQ(-1, mixer->stopSound());
}

// Pins the wording of the log. Only the presence of each line is checked, not the order; flags
// appear as 1 and 0 in the command lines.
TEST_F(MixerManagerTest, LogsNameTheCommandAndItsArguments) {
  LogCapture log;
  mixer->playSound("/sdcard/song.mp3", -1, true);
  mixer->setSoundPitch(4);
  mixer->setSoundPosition(300);
  mixer->pauseSound();
  mixer->resumeSound();
  mixer->playEffect(6, "/sdcard/fx.wav", 2, false);
  mixer->setVolumeOfEffect(6, 70);
  mixer->stopSound();
  // The sound is published, so its lines follow music mode: true after the start, false after the
  // pause, and true again after the resume.
  for (const char* line : {"mixer playSound: /sdcard/song.mp3, -1, 1",
                           "start sound mixer success, filePath: /sdcard/song.mp3",
                           "set aec pass true for sound mixer filePath: /sdcard/song.mp3",
                           "mixer start success: /sdcard/song.mp3", "mixer setSoundPitch: 4",
                           "mixer setSoundPosition: 300", "mixer pauseSound",
                           "set aec pass false for mixer, filePath: /sdcard/song.mp3", "mixer resumeSound",
                           "set aec pass true for mixer, filePath: /sdcard/song.mp3",
                           "mixer playEffect: 6, /sdcard/fx.wav, 2, 0",
                           "start effect mixer success, mixerId: 6, filePath: /sdcard/fx.wav",
                           "mixer setVolumeOfEffect: 6, 70", "mixer stopSound"}) {
    // Names the missing line in the failure message, since the assertion is the same for the whole
    // list.
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

}  // namespace
}  // namespace kiv_test

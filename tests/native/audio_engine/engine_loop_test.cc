// Engine create/start/stop/destroy cycles without a JVM (the sanitizer builds run this one): the
// OpenSL ES library captures a tone, the streams carry it, and every thread ends with the engine.
#include <gtest/gtest.h>
#include <opensles_standin.h>

#include <chrono>
#include <thread>

#include "audio/audio_engine.h"
#include "ChannelEngine/audio_config.h"
#include "ChannelEngine/sound_card.h"
#include "foundation/settings.h"
#include "opensles_test_support.h"

namespace {

using namespace std::chrono_literals;

// Takes engines through creation, start, restart, stop and deletion, and judges them by whether
// bytes keep arriving, not by how they sound. The byte counters are atomic because the tests poll
// them while the engine delivers audio. One test uses the OpenSL ES devices, one reuses the same
// application devices across engines, and one changes settings from a second thread during route
// changes. Observers and application devices are declared so that they outlive the deletion of the
// engine using them.
class CountingObserver : public Kiv::DataObserver {
 public:
  bool dataEnabled(int64_t) override { return true; }
  bool onData(uint8_t*, int length, int64_t) override {
    bytes.fetch_add(length);
    return true;
  }
  std::atomic<int64_t> bytes{0};
};

bool waitFor(const std::atomic<int64_t>& value, int64_t at_least) {
  // Up to 1000 polls of 10 ms, so about 10 s before giving up. The value is read once more after
  // the loop, so bytes that arrive during the last sleep still count.
  for (int i = 0; i < 1000 && value.load() < at_least; ++i) std::this_thread::sleep_for(10ms);
  return value.load() >= at_least;
}

TEST(EngineLoopTest, CreateStartStopDestroyCycles) {
  slStandinReset();
  slStandinSetCaptureTone(1000, 8000);
  Kiv::setChannelEngineMode(false);
  for (int cycle = 0; cycle < 4; ++cycle) {
    Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
    ASSERT_NE(nullptr, engine);
    Kiv::AudioConfig config;
    config.aec_mode = cycle % 2 == 0 ? 3 : 0;  // with and without the echo canceller
    engine->setAudioConfig(config);
    CountingObserver uplink;
    engine->getUplinkStream()->setAudioSink(&uplink, 1);
    CountingObserver record;
    engine->setRecordDataObsever(&record, 2, 48000, 2, 0);
    Kiv::AudioSource* source = engine->getDownlinkStream()->createFileSource();
    source->setDecodeParam(16000, 1);
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(0, engine->engineStart(Kiv::kWorkModeTalk));
      source->sourceStart();
      std::vector<int16_t> frame(160, 100);
      source->writeData(reinterpret_cast<const uint8_t*>(frame.data()), 320);
      // The counter is not reset between runs; without this baseline the second run would pass on
      // the bytes of the first.
      const int64_t before = uplink.bytes.load();
      EXPECT_TRUE(waitFor(uplink.bytes, before + 3200));
      engine->adjustMicVolume(200);
      engine->setAudioRoute(run == 0 ? Kiv::kAudioRouteHeadset : Kiv::kAudioRouteSpeaker);  // restarts
      EXPECT_EQ(0, engine->changeEngineMode(Kiv::kWorkModeListen));
      source->sourceStop();
      engine->engineStop();
    }
    EXPECT_GT(record.bytes.load(), 0);
    // The source goes before the engine whose stream created it, and before the extra start of the
    // last cycle.
    delete source;
    if (cycle == 3) ASSERT_EQ(0, engine->engineStart(Kiv::kWorkModeTalk));  // deleted while started
    delete engine;
  }
}

// One recorder and one player serve three engines in turn, so deleting an engine has to leave them
// usable for the next.
TEST(EngineLoopTest, ApplicationDevicesCycle) {
  slStandinReset();
  Kiv::setChannelEngineMode(false);
  Kiv::CustomRecorder recorder;
  recorder.setAppFormat(16000, 1);
  CountingObserver played;
  Kiv::CustomPlayer player;
  player.configure(&played, 1, 16000, 1, 0);
  for (int cycle = 0; cycle < 3; ++cycle) {
    Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
    ASSERT_NE(nullptr, engine);
    Kiv::AudioConfig config;
    config.aec_mode = 0;
    engine->setAudioConfig(config);
    engine->setCustomRecorder(&recorder);
    engine->setCustomPlayer(&player);
    CountingObserver uplink;
    engine->getUplinkStream()->setAudioSink(&uplink, 1);
    ASSERT_EQ(0, engine->engineStart(Kiv::kWorkModeTalk));
    std::thread pusher([&] {
      std::vector<int16_t> frame(160, 1000);
      // 30 blocks of 320 bytes are 9600 bytes, three times what the uplink check below waits for.
      for (int i = 0; i < 30; ++i) {
        Kiv::pushToSoundCard(&recorder, reinterpret_cast<const uint8_t*>(frame.data()), 320);
        std::this_thread::sleep_for(10ms);
      }
    });
    pusher.join();
    EXPECT_TRUE(waitFor(uplink.bytes, 3200));
    // No downlink source is created here, so these bytes show that the player is driven even with
    // nothing to play.
    EXPECT_TRUE(waitFor(played.bytes, 3200));
    delete engine;  // stops first
  }
}

TEST(EngineLoopTest, ControlsFromAnotherThreadWhileRestarting) {
  slStandinReset();
  slStandinSetCaptureTone(1000, 8000);
  Kiv::setChannelEngineMode(false);
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(nullptr, engine);
  CountingObserver inEar;
  engine->setInEarMonitoringDataObserver(&inEar, 3, 16000, 1, 0);
  CountingObserver playback;
  engine->setPlaybackDataObsever(&playback, 4, 8000, 1, 160);
  ASSERT_EQ(0, engine->engineStart(Kiv::kWorkModeTalk));
  const std::string path = kiv_test::temp_path("loop_record.wav");
  std::atomic<bool> stop{false};
  std::thread controls([&] {
    // The different divisors make the combinations of settings vary from pass to pass. Recording
    // starts when i % 4 is 0 and stops two passes later, so files are opened and closed over and
    // over while the other thread changes routes.
    for (int i = 0; !stop.load(); ++i) {
      engine->setMusicPlaying(i % 2 == 0);
      engine->changeWorkmode(i % 3 == 0 ? Kiv::kWorkModeListen : Kiv::kWorkModeTalk);
      engine->adjustMicVolume(50 + i % 100);
      engine->adjustPlayVolume(150);
      engine->enableInEarMonitoring(i % 2 == 1);
      engine->setInEarMonitoringVolume(i % 100);
      if (i % 4 == 0) engine->startRecord(path.c_str());
      if (i % 4 == 2) engine->stopRecord();
      engine->setCaptureEnabled(i % 5 != 0);
      engine->improveAudioQuality(i % 2 == 0);
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 6; ++i) {
    engine->setAudioRoute(i % 2 == 0 ? Kiv::kAudioRouteHeadset : Kiv::kAudioRouteEarpiece);
    std::this_thread::sleep_for(60ms);
    Kiv::AudioConfig config;
    config.aec_mode = i % 2 == 0 ? 0 : 3;
    // Set while started, so it waits for the next start; a later route change that restarts the
    // engine picks it up.
    engine->setAudioConfig(config);
  }
  stop.store(true);
  // Joined before the stop and the delete, because the lambda uses the engine pointer and the
  // local path.
  controls.join();
  engine->engineStop();
  delete engine;
  EXPECT_GT(playback.bytes.load(), 0);
}

}  // namespace

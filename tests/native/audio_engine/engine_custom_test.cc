// Capture from and playback to the application through Kiv::CustomRecorder and Kiv::CustomPlayer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/audio_graph.h"
#include "ChannelEngine/sound_card.h"
#include "engine_test_support.h"
#include "opensles_test_support.h"

namespace kiv_test {
namespace {

using namespace std::chrono_literals;

// Puts an application-owned device in place of one end of the engine and checks sound by its
// pitch. The capture test pushes 10 ms blocks into a recorder and looks for their tone in the
// uplink; the playback test writes a tone into a downlink source and looks for it in what the
// player hands its observer. Both install the device before engineStart and take it out after
// engineStop, because it lives on the test's stack and the engine outlives it.
TEST_F(EngineTest, ApplicationCaptureReachesTheUplink) {
  configure(plainConfig());
  Kiv::CustomRecorder recorder;
  recorder.setAppFormat(16000, 1);
  engine_->setCustomRecorder(&recorder);
  CollectingObserver uplink;
  engine_->getUplinkStream()->setAudioSink(&uplink, 3);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // In-ear monitoring is not offered with an application device.
  EXPECT_EQ(-1, impl()->graphForTesting()->enableInEarMonitoring(true));
  ASSERT_TRUE(recorder.isStarted());
  const std::vector<int16_t> tone = sineWave(16000, 1500, 2000);
  for (size_t i = 0; i + 160 <= tone.size(); i += 160) {
    // 160 mono 16-bit samples make 320 bytes, 10 ms at 16 kHz; the sleep keeps the pushes near
    // real time.
    Kiv::pushToSoundCard(&recorder, reinterpret_cast<const uint8_t*>(tone.data() + i), 320);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(uplink.waitForSamples(16000, 10s));
  engine_->engineStop();
  EXPECT_FALSE(recorder.isStarted());
  engine_->setCustomRecorder(nullptr);
  EXPECT_TRUE(containsTone(uplink.samples(), 16000, 1500));
  // The OpenSL ES microphone's tone was not used.
  EXPECT_FALSE(containsTone(uplink.samples(), 16000, kToneHz));
}

TEST_F(EngineTest, DownlinkPlaysIntoTheApplicationPlayer) {
  configure(plainConfig());
  CollectingObserver played;
  Kiv::CustomPlayer player;
  player.configure(&played, 8, 16000, 1, 0);
  engine_->setCustomPlayer(&player);
  Kiv::AudioSource* source = engine_->getDownlinkStream()->createFileSource();
  source->setDecodeParam(16000, 1);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeListen));
  ASSERT_EQ(0, source->sourceStart());
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const std::vector<int16_t> tone = sineWave(16000, 900, 3000);
    for (size_t i = 0; i + 160 <= tone.size() && !stop.load(); i += 160)
      source->writeData(reinterpret_cast<const uint8_t*>(tone.data() + i), 320);
  });
  const bool enough = played.waitForSamples(32000, 15s);
  stop.store(true);
  feeder.join();
  engine_->engineStop();
  engine_->setCustomPlayer(nullptr);
  delete source;
  // Asserted only after the feeder is joined and the source deleted: a fatal assertion returns at
  // once, and destroying a joinable std::thread ends the process.
  ASSERT_TRUE(enough);
  EXPECT_EQ(8, played.lastId());
  for (int n : played.lengths()) ASSERT_EQ(320, n);
  EXPECT_TRUE(containsTone(played.samples(), 16000, 900));
}

}  // namespace
}  // namespace kiv_test

// Building the process-wide audio engine and what it offers before it starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "audio/audio_engine.h"
#include "audio/audio_engine_impl.h"
#include "audio/filter_factory.h"
#include "engine_test_support.h"
#include "opensles_test_support.h"
#include "foundation/settings.h"
#include "support/log_capture.h"

namespace {

bool failingLoader() { return false; }

// The caller owns the engine, yet repeated calls return the same one until it is deleted. Each
// test here therefore deletes its engine, so that the next one builds afresh.
TEST(EngineBuildTest, BuildsOnceAndReportsNoError) {
  kiv_test::LogCapture log;
  Kiv::setDeviceInfoLoaderForTesting(nullptr);
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(engine, Kiv::AudioFactory::GetEngineInstance());
  EXPECT_STREQ("", Kiv::AudioFactory::GetError());
  EXPECT_TRUE(log.contains("KivAudio version: 220909_30cbfa98"));
  EXPECT_TRUE(log.contains("Device manufacturer: "));
  EXPECT_TRUE(log.contains("device rate="));
  // The device texts reached the factory.
  EXPECT_STRNE("", factory_get_settings(engine->getFilterFactory())->manufacturer);
  delete engine;
  // A deleted engine is not handed out again.
  Kiv::AudioEngine* again = Kiv::AudioFactory::GetEngineInstance();
  // Only checked for null: the new engine may land at the address just freed, so comparing
  // pointers would prove nothing.
  ASSERT_NE(nullptr, again);
  delete again;
}

TEST(EngineBuildTest, FailedDeviceInfoFailsTheBuildAndTheNextCallBuildsAgain) {
  kiv_test::LogCapture log;
  Kiv::setDeviceInfoLoaderForTesting(failingLoader);
  EXPECT_EQ(nullptr, Kiv::AudioFactory::GetEngineInstance());
  EXPECT_STREQ("Fail to get device info", Kiv::AudioFactory::GetError());
  EXPECT_TRUE(log.contains("GetEngineInstance failed, code=-1, msg=Fail to get device info", LOG_LEVEL_ERROR));
  // The failure is not remembered: once the failing loader is removed, the same call succeeds and
  // the error text goes back to empty.
  Kiv::setDeviceInfoLoaderForTesting(nullptr);
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(nullptr, engine);
  EXPECT_STREQ("", Kiv::AudioFactory::GetError());
  delete engine;
}

TEST(EngineBuildTest, StoppedEngineDefaultsAndRefusals) {
  kiv_test::LogCapture log;
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(-1, engine->getCapturedBytes());
  EXPECT_FALSE(engine->engineIsStarted());
  EXPECT_EQ(16000, engine->getSampleRate());
  EXPECT_EQ(3, engine->getAudioConfig()->aec_mode);
  EXPECT_EQ(2048, engine->reservedSize());
  EXPECT_EQ(0, engine->reservedQuery());
  EXPECT_EQ(engine->getDownlinkStream(), engine->getOutputStream());
  EXPECT_EQ(engine->getUplinkStream(), engine->getInputStream());
  EXPECT_NE(engine->getUplinkStream(), engine->getDownlinkStream());
  EXPECT_EQ(-1, engine->changeWorkmode(0));
  EXPECT_EQ(-1, engine->startRecord("/tmp/never.wav"));
  // The wrong entry point for the process mode is refused.
  EXPECT_EQ(-1, engine->channelEngineStart(1));
  // A stopped engine answers -1 to other calls as well, so the log text is what shows that the
  // mode caused this refusal.
  EXPECT_TRUE(log.contains("channel engine in invalid state"));
  Kiv::setChannelEngineMode(true);
  EXPECT_EQ(-1, engine->engineStart(1));
  EXPECT_TRUE(log.contains("engine in invalid state"));
  // The mode is process-wide and would leak into later tests. The checks since it was switched on
  // are EXPECTs, so a failure there still reaches this reset.
  Kiv::setChannelEngineMode(false);
  // Parameters: element 7 is the rate, element 8 the channel count.
  const int params[10] = {0, 0, 0, 0, 0, 0, 0, 48000, 2, 0};
  engine->setAudioParams(params);
  EXPECT_EQ(48000, engine->getSampleRate());
  EXPECT_EQ(2, factory_get_settings(engine->getFilterFactory())->channels);
  engine->setUplinkEncodeMode(1);
  EXPECT_EQ(1, engine->getUplinkEncodeMode());
  delete engine;
}

// Sets a real path, then an empty and a null one, and looks for the engine's output in the first
// file to show that neither replaced it.
TEST(EngineBuildTest, EmptyLogFilePathKeepsThePreviousOne) {
  kiv_test::LogCapture log;  // every level passes, whatever earlier tests left
  const std::string path = kiv_test::temp_path("engine_build_log.txt");
  // Process ids can be reused, and a leftover file from an earlier run could already contain the
  // line searched for below.
  std::remove(path.c_str());
  Kiv::AudioFactory::SetLogFile(path.c_str(), 64);
  Kiv::AudioFactory::SetLogFile("", 1);
  Kiv::AudioFactory::SetLogFile(nullptr, 1);
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(nullptr, engine);
  // The text searched for is logged while the engine is being freed, so the file is opened only
  // after this.
  delete engine;
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(nullptr, f);
  char line[512] = {};
  bool found = false;
  // Reads at most 511 characters at a time; a longer line arrives in pieces, and a match split
  // between two of them would be missed.
  while (std::fgets(line, sizeof(line), f))
    if (std::strstr(line, "AudioEngine free end")) found = true;
  std::fclose(f);
  EXPECT_TRUE(found);
}

}  // namespace

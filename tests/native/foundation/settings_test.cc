/*
 * Pins the start values of the process-wide settings and the contents of the tables built at
 * startup. The settings and the FEC parameter sets outlive the test that stores them and nothing
 * here puts them back, so defaults are read before the first store.
 */
#include <gtest/gtest.h>

#include "foundation/settings.h"
#include "foundation/startup_tables.h"

namespace Kiv {
namespace {

TEST(ProcessSettings, DefaultsAndStores) {
  EXPECT_EQ(16000, getDeviceSampleRate());
  EXPECT_EQ(256, getInputBufferSize());
  EXPECT_EQ(256, getOutputBufferSize());
  EXPECT_FALSE(isLowLatencySupported());
  EXPECT_FALSE(isEffectChecked());
  EXPECT_FALSE(isChannelEngineMode());
  EXPECT_FALSE(isChannelJoined());
  EXPECT_EQ(0u, getLastUserId());
  setDeviceSampleRate(48000);
  setInputBufferSize(960);
  setOutputBufferSize(1920);
  setLowLatencySupported(true);
  setLastUserId(0xFFFFFFFFu);
  EXPECT_EQ(48000, getDeviceSampleRate());
  EXPECT_EQ(960, getInputBufferSize());
  EXPECT_EQ(1920, getOutputBufferSize());
  EXPECT_TRUE(isLowLatencySupported());
  EXPECT_EQ(0xFFFFFFFFu, getLastUserId());
  EXPECT_FALSE(getOnlineProfileEnabled());
  EXPECT_EQ(-2, getOnlineMicGain());
  EXPECT_TRUE(getUseOpenSlesCapture());
  EXPECT_EQ("", getServerOverride1());
}

TEST(StartupTables, Contents) {
  const auto& rates = resolution_bitrate_table();
  EXPECT_EQ(16u, rates.size());
  EXPECT_EQ(65, rates.at({120, 120}));
  EXPECT_EQ(650, rates.at({640, 480}));
  EXPECT_EQ(1469, rates.at({1280, 720}));
  EXPECT_EQ(2, payload_media_type_map().at(96));
  EXPECT_EQ(3u, payload_media_type_map().size());
  EXPECT_EQ("V_VIDEO_1.6.2", kiv_version_text());
  EXPECT_TRUE(online_rate_table().empty());
  EXPECT_EQ("", app_key_string());
}

TEST(StartupTables, FecParameterSetsAreDerivedAndReplacedWhole) {
  struct Case {
    FecParams params;
    uint32_t n, repair;
  };
  // n is the block length k / code_rate rounded down, and repair is n - k. For rate 0.3 and k = 10
  // that is 33.3, so n = 33 and repair = 23; rate 1.0 leaves no repair symbols.
  const Case cases[] = {
      {audioFecParams(), 20, 10},
      {videoFecParams(), 60, 30},
      {makeFecParams(0.75, 500, 9), 12, 3},
      {makeFecParams(1.0, 500, 9), 9, 0},
      {makeFecParams(0.3, 100, 10), 33, 23},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.n, c.params.n) << c.params.code_rate << " " << c.params.k;
    EXPECT_EQ(c.repair, c.params.repair);
  }
  // Replacing the audio set must recompute n (4 / 0.5 = 8) and leave the video set's symbol size
  // at 1050.
  setAudioFecParams(makeFecParams(0.5, 800, 4));
  EXPECT_EQ(800u, audioFecParams().symbol_size);
  EXPECT_EQ(8u, audioFecParams().n);
  EXPECT_EQ(1050u, videoFecParams().symbol_size);
}

}  // namespace
}  // namespace Kiv

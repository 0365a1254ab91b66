// The capture-device error event of the audio-only API, through the engine without a JVM, on the
// Linux OpenSL ES library and on the application-fed recorder: a capture that stops delivering (or
// never starts) is reported once per gap to the record event observer, a healthy one never.
#include <gtest/gtest.h>
#include <opensles_standin.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ChannelEngine/audio_config.h"
#include "ChannelEngine/sound_card.h"
#include "audio/audio_engine.h"
#include "foundation/settings.h"

namespace {

using namespace std::chrono_literals;

class CountingEvents : public Kiv::EventObserver {
 public:
  bool eventEnabled(int64_t) override { return true; }
  void onEvent(int event, int64_t id) override {
    if (event == -1 && id == 77) errors.fetch_add(1);
  }
  void onVolume(int, int, int64_t) override {}
  std::atomic<int> errors{0};
};

constexpr int kNotFed = -2;
constexpr int kFedThroughout = -1;

struct EventCase {
  const char* name;
  int stallAfterMs;  // -1: a healthy recorder
  bool failCreate;
  // The application's recorder instead of OpenSL ES: kNotFed, kFedThroughout, or the ms it is fed
  // for, then again after a gap of 4 s when `feedAgain`.
  int appFedMs;
  bool feedAgain;
  int expectedErrors;
};

class CaptureErrorEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(CaptureErrorEventTest, RaisedOnceWhenTheMicrophoneDeliversNothing) {
  const EventCase& c = GetParam();
  slStandinReset();
  slStandinSetCaptureTone(1000, 8000);
  slStandinSetRecorderStall(c.stallAfterMs);
  if (c.failCreate) slStandinSetFault(SL_STANDIN_FAULT_CREATE_RECORDER, -1);
  Kiv::setChannelEngineMode(false);
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(nullptr, engine);
  Kiv::AudioConfig config;
  config.aec_mode = 0;
  config.opensles_process_check = 0;  // no health checks: the event must not depend on them
  engine->setAudioConfig(config);
  CountingEvents events;
  engine->setRecordEventObsever(&events, 200, 77);
  Kiv::CustomRecorder recorder;
  const bool appFed = c.appFedMs != kNotFed;
  if (appFed) {
    recorder.setAppFormat(16000, 1);
    engine->setCustomRecorder(&recorder);
  }
  ASSERT_EQ(0, engine->engineStart(Kiv::kWorkModeTalk));
  const auto start = std::chrono::steady_clock::now();
  const auto runFor = c.feedAgain ? 9s : 4s;
  const int16_t block[160] = {1000, -1000};
  while (std::chrono::steady_clock::now() - start < runFor) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const bool feeding = c.appFedMs == kFedThroughout || ms.count() < c.appFedMs ||
                         (c.feedAgain && ms.count() >= c.appFedMs + 4000 && ms.count() < c.appFedMs + 4500);
    if (appFed && feeding) Kiv::pushToSoundCard(&recorder, reinterpret_cast<const uint8_t*>(block), sizeof block);
    std::this_thread::sleep_for(10ms);
  }
  engine->engineStop();
  engine->setRecordEventObsever(nullptr, 0, 0);
  if (appFed) engine->setCustomRecorder(nullptr);
  delete engine;
  slStandinReset();
  EXPECT_EQ(c.expectedErrors, events.errors.load()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureErrorEventTest,
                         ::testing::Values(EventCase{"Healthy", -1, false, kNotFed, false, 0},
                                           EventCase{"Stalls", 300, false, kNotFed, false, 1},
                                           EventCase{"NeverCreated", -1, true, kNotFed, false, 1},
                                           EventCase{"AppFedThroughout", -1, false, kFedThroughout, false, 0},
                                           EventCase{"AppStopsFeeding", -1, false, 300, false, 1},
                                           EventCase{"AppNeverFeeds", -1, false, 0, false, 1},
                                           EventCase{"AppPausesTwice", -1, false, 300, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

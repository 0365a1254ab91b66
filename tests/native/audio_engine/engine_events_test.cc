// The capture-device error event of the audio-only API, through the engine on the Linux OpenSL ES
// library without a JVM: a recorder that stops delivering (or never starts) is reported once to the
// record event observer, a healthy one never.
#include <gtest/gtest.h>
#include <opensles_standin.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ChannelEngine/audio_config.h"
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

struct EventCase {
  const char* name;
  int stallAfterMs;  // -1: a healthy recorder
  bool failCreate;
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
  ASSERT_EQ(0, engine->engineStart(Kiv::kWorkModeTalk));
  std::this_thread::sleep_for(4s);
  engine->engineStop();
  engine->setRecordEventObsever(nullptr, 0, 0);
  delete engine;
  slStandinReset();
  EXPECT_EQ(c.expectedErrors, events.errors.load()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureErrorEventTest,
                         ::testing::Values(EventCase{"Healthy", -1, false, 0}, EventCase{"Stalls", 300, false, 1},
                                           EventCase{"NeverCreated", -1, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

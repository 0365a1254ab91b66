// The engine thread switches bypass, music mode, gain control, the event interval and the state
// text while a ticker thread runs the echo canceller and the voice-activity filter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "audio/echo_canceller.h"
#include "audio/voice_activity.h"
#include "graph_test_support.h"
#include "processing_signals.h"

namespace {

using namespace kiv_test;

// Runs an echo canceller and a voice-activity filter on a ticker with a virtual clock while a
// second thread keeps changing their settings. Two sources feed the canceller's far and near pins;
// its far output goes straight to a sink, its near output through the activity filter to another.
// The clock moves on by one second, then the setter thread is joined before the graph is detached,
// unlinked and destroyed. Block and event counts show that audio and notifications kept coming
// meanwhile.
TEST(ProcessingThreads, SwitchesFromTheEngineThreadWhileTheTickerRuns) {
  FactoryHolder factory;
  factory.get()->settings.aec_mode = 3;
  VirtualClock clock;
  TickerParams params{0, "processing"};
  Ticker* t = ticker_create_with_clock(&params, clock.ticker_clock(), true);
  clock.wait_until_sleeping();

  Filter* aec = factory_create_filter(factory.get(), &kEchoCancellerDesc);
  Filter* vad = factory_create_filter(factory.get(), &kVadFilterDesc);
  ASSERT_EQ(call(aec, kMethodSetSampleRate, 16000), 0);
  ASSERT_EQ(call(aec, kAecSetDelay, 40), 0);
  ASSERT_EQ(vad_filter_configure(vad, 16000, 1, 2500, 0.9f), 0);
  vad_set_interval(vad, 100);
  std::atomic<int> events{0};
  filter_add_notify_callback(
      vad, [](void* user, Filter*, uint32_t, void*) { static_cast<std::atomic<int>*>(user)->fetch_add(1); },
      &events, true);

  // 160 samples, 10 ms at 16 kHz. Both generators capture this vector by reference, so it must
  // outlive the attached graph.
  const std::vector<int16_t> far = speech_like_noise(16000, 1, 10, 3000, 1);
  Filter* far_src = make_generator_source([&](Filter*) { return make_pcm_block(far); });
  Filter* near_src = make_generator_source([&](Filter*) { return make_pcm_block(far); });
  std::vector<CollectedBlock> far_out, near_out;
  Filter* far_sink = make_collecting_sink(&far_out);
  Filter* near_sink = make_collecting_sink(&near_out);
  filter_link(far_src, 0, aec, kEchoCancellerFarPin);
  filter_link(near_src, 0, aec, kEchoCancellerNearPin);
  filter_link(aec, kEchoCancellerFarPin, far_sink, 0);
  filter_link(aec, kEchoCancellerNearPin, vad, 0);
  filter_link(vad, 0, near_sink, 0);
  // Attaching far_src is enough to run near_src too: both belong to one graph, joined at aec.
  ticker_attach(t, far_src);

  std::atomic<bool> stop{false};
  std::thread engine([&] {
    for (int i = 0; !stop; ++i) {
      call(aec, kAecSetBypass, uint8_t(i % 3 == 0));
      aec_set_music_mode(aec, i % 2 == 0);
      vad_set_gain_control(vad, i % 5 == 0);
      // Between 50 and 149 ms, so even the longest interval fits several times into the second
      // that is run.
      vad_set_interval(vad, 50 + i % 100);
      char text[32];
      std::snprintf(text, sizeof(text), "state %d", i);
      filter_call_method(aec, kAecSetStateText, text);
      const char* got = nullptr;
      filter_call_method(aec, kAecGetStateText, &got);
      uint8_t bypass;
      filter_call_method(aec, kAecGetBypass, &bypass);
      std::this_thread::yield();
    }
  });
  clock.advance(1000);
  stop = true;
  // Joined before the detach and destroys below, because the loop uses aec and vad until its last
  // turn.
  engine.join();
  ticker_detach(t, far_src);

  // 1000 ms in 10 ms ticks make 100 far blocks; the near side may be one block short.
  EXPECT_EQ(far_out.size(), 100u);
  EXPECT_GE(near_out.size(), 99u) << "every near frame comes out, bypassed or cancelled";
  EXPECT_GT(events.load(), 3);

  filter_unlink(far_src, 0, aec, kEchoCancellerFarPin);
  filter_unlink(near_src, 0, aec, kEchoCancellerNearPin);
  filter_unlink(aec, kEchoCancellerFarPin, far_sink, 0);
  filter_unlink(aec, kEchoCancellerNearPin, vad, 0);
  filter_unlink(vad, 0, near_sink, 0);
  for (Filter* f : {far_src, near_src, aec, vad, far_sink, near_sink}) filter_destroy(f);
  ticker_destroy(t);
}

}  // namespace

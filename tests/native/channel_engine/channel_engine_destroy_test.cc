// Destroy against the calls that hold the engine: the statics' holds keep a call's engine alive until
// the call returns, Destroy waits them out and refuses to run inside one, and many threads calling the
// room API while the engine is destroyed and built again never reach a deleted engine (run under ASan
// and TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ChannelEngine/channel_engine_backend.h"
#include "ChannelEngine/channel_engine_impl.h"
#include "fake_media.h"

namespace {

using kivtest::waitUntil;

kivtest::CallLog g_media_log;
std::atomic<int> g_destructions{0};

// The recording media, counting the deletions of the engines that own it (it goes last, with the
// engine's members).
class CountedMedia : public kivtest::FakeMedia {
 public:
  CountedMedia() : kivtest::FakeMedia(&g_media_log) {}
  ~CountedMedia() override { g_destructions.fetch_add(1); }
};

Kiv::ChannelEngine* createEngine(Kiv::ChannelObserver* observer) {
  auto* engine = new Kiv::ChannelEngineImpl(std::make_unique<CountedMedia>());
  engine->setObserver(observer);
  return engine;
}

const char* noError() { return ""; }

const Kiv::ChannelEngineBackend kBackend{&createEngine, &noError};

class ChannelEngineDestroyTest : public ::testing::Test {
 protected:
  void SetUp() override { Kiv::registerChannelEngineBackend(&kBackend); }
  void TearDown() override {
    Kiv::ChannelEngine::Destroy();
    Kiv::registerChannelEngineBackend(nullptr);
  }
  kivtest::RecordingObserver observer_;
};

TEST_F(ChannelEngineDestroyTest, DestroyWaitsForTheCallThatHoldsTheEngine) {
  Kiv::ChannelEngine* engine = Kiv::ChannelEngine::GetChannelInstance("key", &observer_);
  ASSERT_NE(engine, nullptr);
  const int before = g_destructions.load();
  auto held = Kiv::acquireChannelEngine(engine);
  ASSERT_NE(held.get(), nullptr);

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    Kiv::ChannelEngine::Destroy();
    destroyed.store(true);
  });
  // Unpublished at once: new calls are refused, the one in flight still has its engine.
  ASSERT_TRUE(waitUntil([&] { return Kiv::liveChannelEngine() == nullptr; }));
  EXPECT_EQ(Kiv::acquireChannelEngine(engine).get(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(destroyed.load());
  EXPECT_EQ(g_destructions.load(), before);
  EXPECT_EQ(held->muteLocalAudio(true), held->muteLocalAudio(true)) << "the held engine still answers";

  held.reset();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(g_destructions.load(), before + 1);
}

TEST_F(ChannelEngineDestroyTest, DestroyFromInsideACallIsRefused) {
  Kiv::ChannelEngine* engine = Kiv::ChannelEngine::GetChannelInstance("key", &observer_);
  ASSERT_NE(engine, nullptr);
  const int before = g_destructions.load();
  {
    auto held = Kiv::acquireChannelEngine(engine);
    ASSERT_NE(held.get(), nullptr);
    EXPECT_TRUE(Kiv::channelEngineHeldByThisThread());
    Kiv::ChannelEngine::Destroy();  // as an application callback made inside the call would
    EXPECT_EQ(Kiv::liveChannelEngine(), engine);
  }
  EXPECT_FALSE(Kiv::channelEngineHeldByThisThread());
  Kiv::ChannelEngine::Destroy();
  EXPECT_EQ(g_destructions.load(), before + 1);
}

TEST_F(ChannelEngineDestroyTest, ManyCallersWhileTheEngineIsDestroyedAndBuiltAgain) {
  std::atomic<Kiv::ChannelEngine*> current{Kiv::ChannelEngine::GetChannelInstance("key", &observer_)};
  ASSERT_NE(current.load(), nullptr);
  std::atomic<bool> running{true};
  std::atomic<long> answered{0};
  using Call = std::function<int(Kiv::ChannelEngine*)>;
  const std::vector<Call> calls = {
      [](Kiv::ChannelEngine* e) { return e->join("token", "stress", 0, "me"); },
      [](Kiv::ChannelEngine* e) { return e->leave(); },
      [](Kiv::ChannelEngine* e) { return e->muteLocalAudio(true); },
      [](Kiv::ChannelEngine* e) { return e->setAudioConfig(1, 0); },
      [](Kiv::ChannelEngine* e) { return e->adjustPlaybackVolume(50); },
      [](Kiv::ChannelEngine* e) { return e->muteRemoteAudio(12, true); },
      [](Kiv::ChannelEngine* e) { return e->enableInEarMonitoring(true); },
      [](Kiv::ChannelEngine* e) { return e->changeRole(1); },
  };
  std::vector<std::thread> callers;
  for (const Call& call : calls) {
    callers.emplace_back([&, call] {
      while (running.load()) {
        auto engine = Kiv::acquireChannelEngine(current.load());
        if (!engine) continue;
        const int result = call(engine.get());
        EXPECT_TRUE(result == 0 || result == -1 || result == -2) << result;
        answered.fetch_add(1);
      }
    });
  }
  const int before = g_destructions.load();
  int rounds = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Kiv::ChannelEngine::Destroy();
    current.store(Kiv::ChannelEngine::GetChannelInstance("key", &observer_));
    ASSERT_NE(current.load(), nullptr);
    ++rounds;
  }
  running.store(false);
  for (auto& t : callers) t.join();
  EXPECT_EQ(g_destructions.load(), before + rounds);
  EXPECT_GT(answered.load(), 100);
  EXPECT_GE(rounds, 5);
}

}  // namespace

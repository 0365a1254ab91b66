// The application-fed sound device: its reader delivers what the application pushed, its writer
// hands fixed-size chunks to the application player from its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/devices/custom_device.h"
#include "audio/devices/sound_device.h"
#include "audio/filter_factory.h"
#include "audio/graph_test_support.h"
#include "ChannelEngine/sound_card.h"

namespace {

using kiv_test::CollectedBlock;
using kiv_test::SteppedTicker;

// Records every chunk the writer hands over.
class ChunkObserver : public Kiv::DataObserver {
 public:
  bool dataEnabled(int64_t) override { return true; }
  bool onData(uint8_t* data, int length, int64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    lengths.push_back(length);
    bytes.insert(bytes.end(), data, data + length);
    cv.notify_all();
    return true;
  }
  bool waitForBytes(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return bytes.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> lengths;
  std::vector<uint8_t> bytes;
};

class CustomDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = factory_create_with_voice();
    card_ = sound_device_find_by_id(factory_get_sound_device_manager(factory_), kCustomSoundDeviceId);
    ASSERT_NE(nullptr, card_);
  }
  void TearDown() override { factory_destroy(factory_); }

  FilterFactory* factory_ = nullptr;
  SoundDevice* card_ = nullptr;
};

TEST_F(CustomDeviceTest, IsAlwaysDetectedForCaptureAndPlayback) {
  SoundDeviceManager* m = factory_get_sound_device_manager(factory_);
  EXPECT_EQ(card_, sound_device_find_capture(m, kCustomSoundDeviceId));
  EXPECT_EQ(card_, sound_device_find_playback(m, kCustomSoundDeviceId));
  EXPECT_STREQ("KivAudio: Custom Sound Drive", sound_device_get_id(card_));
}

TEST_F(CustomDeviceTest, ReaderDeliversEverythingPushedBetweenTicksInOrder) {
  Kiv::CustomRecorder recorder;
  recorder.setAppFormat(16000, 1);
  Filter* reader = sound_device_create_reader(card_);
  custom_set_recorder(reader, &recorder);
  std::vector<CollectedBlock> out;
  Filter* sink = kiv_test::make_collecting_sink(&out);
  filter_link(reader, 0, sink, 0);
  SteppedTicker ticker;
  ticker_attach(ticker.get(), reader);
  EXPECT_TRUE(recorder.isStarted());  // the preprocess started it

  ticker.step();
  EXPECT_TRUE(out.empty());
  for (int16_t v = 1; v <= 3; ++v) {
    std::vector<int16_t> frame(160, v);
    Kiv::pushToSoundCard(&recorder, reinterpret_cast<const uint8_t*>(frame.data()), 320);
  }
  ticker.step();
  ASSERT_EQ(3u, out.size());
  for (int16_t v = 1; v <= 3; ++v) {
    ASSERT_EQ(160u, out[v - 1].samples.size());
    EXPECT_EQ(v, out[v - 1].samples.front());
  }
  EXPECT_EQ(0, recorder.queuedBuffers());

  ticker_detach(ticker.get(), reader);
  EXPECT_FALSE(recorder.isStarted());
  filter_unlink(reader, 0, sink, 0);
  filter_destroy(sink);
  filter_destroy(reader);
}

TEST_F(CustomDeviceTest, RateAndChannelRequestsFollowTheApplicationDevice) {
  Kiv::CustomRecorder recorder;
  recorder.setAppFormat(48000, 1);
  Filter* reader = sound_device_create_reader(card_);
  int rate = 0;
  // Without a device the value is kept.
  int requested = 22050;
  EXPECT_EQ(0, filter_call_method(reader, kMethodSetSampleRate, &requested));
  filter_call_method(reader, kMethodGetSampleRate, &rate);
  EXPECT_EQ(22050, rate);

  custom_set_recorder(reader, &recorder);
  requested = 44100;
  EXPECT_EQ(-1, filter_call_method(reader, kMethodSetSampleRate, &requested));
  filter_call_method(reader, kMethodGetSampleRate, &rate);
  EXPECT_EQ(48000, rate);
  requested = 48000;
  EXPECT_EQ(0, filter_call_method(reader, kMethodSetSampleRate, &requested));
  int channels = 2;
  EXPECT_EQ(-1, filter_call_method(reader, kMethodSetChannels, &channels));
  filter_call_method(reader, kMethodGetChannels, &channels);
  EXPECT_EQ(1, channels);
  filter_destroy(reader);
}

TEST_F(CustomDeviceTest, WriterHandsThePlayerWholeChunksInOrder) {
  Kiv::CustomPlayer player;
  ChunkObserver observer;
  player.configure(&observer, 1, 48000, 1, 0);  // 960-byte frames
  Filter* writer = sound_device_create_writer(card_);
  custom_set_player(writer, &player);
  uint8_t counter = 0;
  // Blocks that do not line up with the chunks.
  Filter* source = kiv_test::make_generator_source([&](Filter*) {
    MessageBlock* m = block_alloc(700);
    for (int i = 0; i < 700; ++i) *m->wptr++ = counter++;
    return m;
  });
  filter_link(source, 0, writer, 0);
  SteppedTicker ticker;
  ticker_attach(ticker.get(), source);
  for (int i = 0; i < 7; ++i) ticker.step();
  ASSERT_TRUE(observer.waitForBytes(960 * 5));
  ticker_detach(ticker.get(), source);
  {
    std::lock_guard<std::mutex> lock(observer.mu);
    for (int n : observer.lengths) EXPECT_EQ(960, n);
    for (size_t i = 0; i < observer.bytes.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(i), observer.bytes[i]);
  }
  filter_unlink(source, 0, writer, 0);
  filter_destroy(source);
  filter_destroy(writer);
}

// A player whose chunk is 5 ms, shorter than the writer accepts.
class ShortChunkPlayer : public Kiv::CustomPlayer {
 public:
  int getChunkSize() override { return 480; }
};

TEST_F(CustomDeviceTest, PlayerReportingFiveMillisecondsGetsNineHundredSixtyByteChunks) {
  ShortChunkPlayer player;
  ChunkObserver observer;
  player.configure(&observer, 1, 48000, 1, 0);
  Filter* writer = sound_device_create_writer(card_);
  custom_set_player(writer, &player);
  Filter* source = kiv_test::make_generator_source([](Filter*) {
    MessageBlock* m = block_alloc(480);
    m->wptr += 480;
    return m;
  });
  filter_link(source, 0, writer, 0);
  SteppedTicker ticker;
  ticker_attach(ticker.get(), source);
  for (int i = 0; i < 8; ++i) ticker.step();
  ASSERT_TRUE(observer.waitForBytes(960 * 3));
  ticker_detach(ticker.get(), source);
  {
    std::lock_guard<std::mutex> lock(observer.mu);
    for (int n : observer.lengths) EXPECT_EQ(960, n);
  }
  filter_unlink(source, 0, writer, 0);
  filter_destroy(source);
  filter_destroy(writer);
}

struct RawCollector {
  std::mutex mu;
  std::condition_variable cv;
  size_t bytes = 0;
  static void callback(const uint8_t*, int n, void* ctx) {
    auto* self = static_cast<RawCollector*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu);
    self->bytes += static_cast<size_t>(n);
    self->cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return bytes >= n; });
  }
};

TEST_F(CustomDeviceTest, WithoutPlayerOrCallbackTheThreadStillDrainsTheChunks) {
  Filter* writer = sound_device_create_writer(card_);
  int rate = 16000;
  filter_call_method(writer, kMethodSetSampleRate, &rate);
  Filter* source = kiv_test::make_generator_source([](Filter*) {
    MessageBlock* m = block_alloc(320);
    m->wptr += 320;
    return m;
  });
  filter_link(source, 0, writer, 0);
  SteppedTicker ticker;
  ticker_attach(ticker.get(), source);
  for (int i = 0; i < 20; ++i) ticker.step();
  // Attach a callback on the running writer: from now on the drained chunks become visible.
  RawCollector raw;
  custom_set_playback_callback(writer, RawCollector::callback, &raw);
  for (int i = 0; i < 20; ++i) ticker.step();
  EXPECT_TRUE(raw.waitFor(320 * 5));
  ticker_detach(ticker.get(), source);
  filter_unlink(source, 0, writer, 0);
  filter_destroy(source);
  filter_destroy(writer);
}

// Plays through a raw callback that blocks until the test lets each chunk go, so the backlog the
// writer holds before every read is exactly what the test keeps queued.
class BacklogTest : public CustomDeviceTest {
 protected:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    size_t entered = 0;
    size_t credits = 0;
    bool open = false;  // lets everything through (teardown)
    static void callback(const uint8_t*, int, void* ctx) {
      auto* self = static_cast<Gate*>(ctx);
      std::unique_lock<std::mutex> lock(self->mu);
      ++self->entered;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->open || self->credits > 0; });
      if (self->credits > 0) --self->credits;
    }
  };

  // Plays `chunks` 10 ms chunks of 16 kHz mono audio, `backlog` chunks queued beyond the one being
  // played. Returns how many chunks reached the callback.
  size_t run(size_t chunks, int backlog) {
    Filter* writer = sound_device_create_writer(card_);
    int rate = 16000;
    filter_call_method(writer, kMethodSetSampleRate, &rate);
    Gate gate;
    custom_set_playback_callback(writer, Gate::callback, &gate);
    int pending = 0;
    Filter* source = kiv_test::make_generator_source([&](Filter*) -> MessageBlock* {
      if (pending <= 0) return nullptr;
      --pending;
      MessageBlock* m = block_alloc(320);
      m->wptr += 320;
      return m;
    });
    filter_link(source, 0, writer, 0);
    SteppedTicker ticker;
    ticker_attach(ticker.get(), source);
    size_t fed = 0;
    auto feed = [&] {
      pending = 1;
      ticker.step();
      ++fed;
    };
    feed();
    auto wait_entered = [&](size_t n) {
      std::unique_lock<std::mutex> lock(gate.mu);
      return gate.cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return gate.entered >= n; });
    };
    EXPECT_TRUE(wait_entered(1));
    for (int i = 0; i < backlog; ++i) feed();
    // Each round: the thread is inside the callback; queue one more chunk, then let it go on.
    for (;;) {
      size_t before;
      {
        std::lock_guard<std::mutex> lock(gate.mu);
        before = gate.entered;
      }
      if (fed < chunks) feed();
      {
        std::lock_guard<std::mutex> lock(gate.mu);
        ++gate.credits;
      }
      gate.cv.notify_all();
      // After a cut the thread waits for the next feed instead of entering again.
      if (!wait_entered(before + 1) && fed >= chunks) break;
    }
    {
      std::lock_guard<std::mutex> lock(gate.mu);
      gate.open = true;
    }
    gate.cv.notify_all();
    ticker_detach(ticker.get(), source);
    size_t result;
    {
      std::lock_guard<std::mutex> lock(gate.mu);
      result = gate.entered;
    }
    filter_unlink(source, 0, writer, 0);
    filter_destroy(source);
    filter_destroy(writer);
    return result;
  }
};

TEST_F(BacklogTest, StandingBacklogAboveTwentyMillisecondsIsCut) {
  // Five chunks (50 ms) stay queued through a whole 3 s period (the first period starts with the
  // queue nearly empty): the backlog is skipped, so fewer chunks play than were fed.
  EXPECT_LE(run(700, 5), 700u - 5u);
}

TEST_F(BacklogTest, BacklogThatDipsToTenMillisecondsIsLeft) {
  // One chunk (10 ms) ahead of the one playing: never above 20 ms, nothing is skipped.
  EXPECT_EQ(700u, run(700, 0));
}

}  // namespace

// The application-fed sound-card shims and the channel player.
#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "ChannelEngine/sound_card.h"

namespace {

using Kiv::ChannelPlayerImpl;
using Kiv::CustomPlayer;
using Kiv::CustomRecorder;

// A data observer that answers as told and remembers what it saw.
class ScriptedObserver : public Kiv::DataObserver {
 public:
  // Keeps the id apart from the one onData sees, so a test can tell which of the two calls was
  // made.
  bool dataEnabled(int64_t observerId) override {
    lastEnabledId = observerId;
    return enabled.load();
  }
  bool onData(uint8_t* data, int length, int64_t observerId) override {
    lastDataId = observerId;
    lengths.push_back(length);
    // The byte pattern shows that the caller's buffer itself was written, not a copy.
    if (fill) std::memset(data, 0x5a, static_cast<size_t>(length));
    return answer;
  }
  std::atomic<bool> enabled{true};
  bool answer = true;
  bool fill = false;
  int64_t lastEnabledId = -1;
  int64_t lastDataId = -1;
  std::vector<int> lengths;
};

// A source that records what the player asks of it.
class FakeSource : public Kiv::AudioSource {
 public:
  // The counter belongs to the test and outlives the source, so a deletion can still be checked
  // when the source is gone.
  explicit FakeSource(int* deleted) : deleted_(deleted) {}
  ~FakeSource() override { ++*deleted_; }
  void setEventObserver(Kiv::EventObserver*, int, int64_t) override {}
  void setDecodeParam(int rate, int channels) override {
    this->rate = rate;
    this->channels = channels;
  }
  int sourceStart() override {
    started = true;
    return 0;
  }
  bool sourceIsStarted() override { return started; }
  void pause(bool p) override { paused = p; }
  void setMuted(bool) override {}
  int writeData(const uint8_t*, int length) override { return length; }
  void adjustVolume(int v) override { volume = v; }
  int getWrittenSize() override { return 0; }
  int sourceStop() override {
    // Counted rather than flagged, because the player stops its source again when it is deleted.
    ++stops;
    started = false;
    return 0;
  }
  int getBufferedMs() override { return 0; }
  int getMinDelayMs() override { return 0; }
  int setMinDelayMs(int) override { return 0; }
  void setDecodeType(int) override {}
  Kiv::EventObserver* getEventObserver() override { return nullptr; }
  void setDataCallback(Kiv::SourceDataCallback cb, void* ctx) override {
    callback = cb;
    context = ctx;
  }

  // Plays the part of the stream that asks for audio. setDataCallback must have been called first,
  // as the callback starts out null.
  int pull(uint8_t* buffer, int bytes) { return callback(buffer, bytes, context); }

  bool started = false;
  bool paused = false;
  int volume = -1;
  int stops = 0;
  int rate = 0;
  int channels = 0;
  Kiv::SourceDataCallback callback = nullptr;
  void* context = nullptr;

 private:
  int* deleted_;
};

TEST(SoundCardTest, RecorderReportsTheApplicationFormatWhateverTheEngineSets) {
  CustomRecorder recorder;
  // A new recorder counts as 8000 Hz mono, so its chunk is 8000 / 50 = 160.
  EXPECT_EQ(8000 * 1 / 50, recorder.getChunkSize());
  recorder.setAppFormat(48000, 2);
  recorder.setSampleRate(16000);
  recorder.setChannels(1);
  EXPECT_EQ(48000, recorder.getSampleRate());
  EXPECT_EQ(2, recorder.getChannels());
  // The chunk size keeps the base formula on the values the engine set.
  EXPECT_EQ(16000 / 50, recorder.getChunkSize());
  // Captured audio enters through pushToSoundCard; write() takes nothing and reports 0.
  EXPECT_EQ(0, recorder.write(nullptr, 10));
}

TEST(SoundCardTest, RecorderStartGatesItsStartedFlag) {
  CustomRecorder recorder;
  EXPECT_FALSE(recorder.isStarted());
  EXPECT_EQ(0, recorder.start());
  EXPECT_TRUE(recorder.isStarted());
  recorder.stop();
  EXPECT_FALSE(recorder.isStarted());
}

TEST(SoundCardTest, PushedBuffersComeOutInOrderAndQueuedOnesAreFreedWithTheCard) {
  auto* recorder = new CustomRecorder();
  for (uint8_t i = 1; i <= 3; ++i) {
    // Each frame is filled with its own number, so the first byte of a buffer tells which push it
    // came from.
    std::vector<uint8_t> frame(4, i);
    Kiv::pushToSoundCard(recorder, frame.data(), static_cast<int>(frame.size()));
  }
  Kiv::pushToSoundCard(recorder, nullptr, 4);  // nothing to copy
  EXPECT_EQ(3, recorder->queuedBuffers());
  Kiv::Buffer* first = recorder->takeBuffer();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(4, first->length());
  EXPECT_EQ(1, first->data()[0]);
  // takeBuffer hands the buffer over, so the caller deletes it.
  delete first;
  // Two buffers stay queued: the sanitizer builds fail on a leak here.
  delete recorder;
}

TEST(SoundCardTest, QueueNobodyTakesFromHoldsTwoSecondsAndDropsTheOldest) {
  CustomRecorder recorder;
  recorder.setSampleRate(16000);
  recorder.setChannels(1);
  kiv_test::LogCapture log;
  // 10 s of 10 ms frames, numbered in their first byte.
  for (int i = 0; i < 1000; ++i) {
    // 320 bytes are 160 samples, or 10 ms at 16 kHz mono. The number wraps at 256, so frame 800
    // carries 800 - 3 * 256 = 32.
    std::vector<uint8_t> frame(320, static_cast<uint8_t>(i));
    Kiv::pushToSoundCard(&recorder, frame.data(), static_cast<int>(frame.size()));
  }
  // Two seconds are 16000 * 2 * 2 = 64000 bytes, or 200 frames of 320. Of 1000 pushed frames the
  // first 800 are dropped, which leaves frame 800 at the head of the queue.
  EXPECT_EQ(200, recorder.queuedBuffers()) << "2 s of 16 kHz mono";
  EXPECT_EQ(800u, recorder.droppedBuffers());
  // The message comes once for the whole run of 800 drops, not once per dropped buffer.
  EXPECT_EQ(1u, log.count("sound card queue full"));
  Kiv::Buffer* first = recorder.takeBuffer();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(static_cast<uint8_t>(800), first->data()[0]) << "the newest audio is kept";
  delete first;
}

TEST(SoundCardTest, PlayerFrameSizeIsTwentyMillisecondsOrTheApplicationsMinimum) {
  struct Case {
    int rate, channels, minimum, expected;
  };
  // Twenty milliseconds are rate * channels / 50: 48000 * 2 / 50 = 1920, 16000 / 50 = 320 and
  // 44100 / 50 = 882. The larger of this and the minimum wins; the last row has both equal, and a
  // minimum of 0 has no effect.
  const Case cases[] = {
      {48000, 2, 4000, 4000},  // 1920 is smaller than the minimum
      {48000, 2, 1000, 1920},
      {16000, 1, 0, 320},
      {44100, 1, 882, 882},
  };
  for (const Case& c : cases) {
    CustomPlayer player;
    ScriptedObserver observer;
    player.configure(&observer, 7, c.rate, c.channels, c.minimum);
    EXPECT_EQ(c.expected, player.getChunkSize()) << c.rate << "x" << c.channels << " min " << c.minimum;
    EXPECT_EQ(c.rate, player.getSampleRate());
    EXPECT_EQ(c.channels, player.getChannels());
  }
}

TEST(SoundCardTest, PlayerWriteAsksTheObserverWithItsId) {
  CustomPlayer player;
  uint8_t pcm[8] = {};
  EXPECT_EQ(0, player.write(pcm, sizeof(pcm)));  // no observer yet
  ScriptedObserver observer;
  player.configure(&observer, 7, 16000, 1, 0);
  // The result is 1 when the observer took the call and answered true, not the number of bytes.
  EXPECT_EQ(1, player.write(pcm, sizeof(pcm)));
  EXPECT_EQ(7, observer.lastDataId);
  ASSERT_EQ(1u, observer.lengths.size());
  EXPECT_EQ(8, observer.lengths[0]);
  // A disabled observer is not handed the data at all: write returns 0 and the list of lengths
  // stays at one entry.
  observer.enabled = false;
  EXPECT_EQ(0, player.write(pcm, sizeof(pcm)));
  EXPECT_EQ(1u, observer.lengths.size());
}

TEST(ChannelPlayerTest, ForwardsToItsSourceAndDeletesIt) {
  int deleted = 0;
  auto* source = new FakeSource(&deleted);
  // The player owns the source from here on, so the test must not delete it.
  auto* player = new ChannelPlayerImpl(source);
  EXPECT_EQ(0, player->start());
  EXPECT_TRUE(source->started);
  EXPECT_EQ(5, player->write(reinterpret_cast<const uint8_t*>("abcde"), 5));
  EXPECT_EQ(0, player->pause(true));
  EXPECT_TRUE(source->paused);
  EXPECT_EQ(0, player->setVolume(60));
  EXPECT_EQ(60, source->volume);
  EXPECT_EQ(0, player->stop());
  // Read before the player is deleted, since the source goes with it; after that only the counter
  // can be looked at.
  EXPECT_EQ(1, source->stops);
  delete player;  // stops the source again and deletes it
  EXPECT_EQ(1, deleted);
}

TEST(ChannelPlayerTest, ObserverCannotChangeOnceTheSourceRuns) {
  // Declared before the player, because the player's destructor deletes the source, which still
  // writes to this counter.
  int deleted = 0;
  auto* source = new FakeSource(&deleted);
  ChannelPlayerImpl player(source);
  ScriptedObserver observer;
  // Setting the observer before the start also installs the pull callback on the source.
  EXPECT_EQ(0, player.setDataObserver(&observer, 11));
  EXPECT_NE(nullptr, source->callback);
  player.start();
  ScriptedObserver other;
  // Refused with -1 while the source runs. The pull below still reaches the first observer with id
  // 11, and the second one sees nothing.
  EXPECT_EQ(-1, player.setDataObserver(&other, 12));
  uint8_t buffer[320];
  EXPECT_EQ(320, source->pull(buffer, sizeof(buffer)));
  EXPECT_EQ(11, observer.lastDataId);
  EXPECT_TRUE(other.lengths.empty());
}

TEST(ChannelPlayerTest, PullsFillFromTheObserverUntilItTurnsAway) {
  int deleted = 0;
  auto* source = new FakeSource(&deleted);
  ChannelPlayerImpl player(source);
  ScriptedObserver observer;
  observer.fill = true;
  player.setDataObserver(&observer, 3);
  uint8_t buffer[640] = {};
  // A pull that the observer filled returns the full length asked for; the check of the last byte
  // shows that the whole buffer was covered.
  EXPECT_EQ(640, source->pull(buffer, sizeof(buffer)));
  EXPECT_EQ(0x5a, buffer[639]);
  observer.answer = false;  // had nothing this time
  // An observer without data gives -1, not 0, and may be asked again on the next pull.
  EXPECT_EQ(-1, source->pull(buffer, sizeof(buffer)));
  observer.answer = true;
  observer.enabled = false;  // a finished mixer item
  for (int i = 0; i < 3; ++i) EXPECT_EQ(-1, source->pull(buffer, sizeof(buffer)));
  // Five pulls were made, but only the first two reached onData: one filled the buffer and one
  // answered false. The last three ended at dataEnabled.
  EXPECT_EQ(3u - 1u, observer.lengths.size());
}

TEST(ChannelPlayerTest, CreateTakesAFileSourceOfTheStreamWithTheFormat) {
  // A stream whose slots are all used yields no player.
  class FullStream : public Kiv::AudioStream {
   public:
    Kiv::AudioSource* createRemoteSource() override { return nullptr; }
    Kiv::AudioSource* createFileSource() override { return source; }
    void setAudioSink(Kiv::DataObserver*, int64_t) override {}
    Kiv::DataObserver* getAudioSink() override { return nullptr; }
    void removeSource(int) override {}
    Kiv::AudioSource* source = nullptr;
  } stream;
  // No free source and no stream both give null, so a caller must check the result before using
  // it.
  EXPECT_EQ(nullptr, ChannelPlayerImpl::create(&stream, 44100, 2));
  EXPECT_EQ(nullptr, ChannelPlayerImpl::create(nullptr, 44100, 2));
  int deleted = 0;
  auto* source = new FakeSource(&deleted);
  stream.source = source;
  ChannelPlayerImpl* player = ChannelPlayerImpl::create(&stream, 44100, 2);
  ASSERT_NE(nullptr, player);
  // create passes the format on to the source through setDecodeParam.
  EXPECT_EQ(44100, source->rate);
  EXPECT_EQ(2, source->channels);
  delete player;
  EXPECT_EQ(1, deleted);
}

}  // namespace

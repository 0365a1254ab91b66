// Playback through the OpenSL ES writer: what the graph sends is written in order, the playback
// callback's backlog, short-buffer and mute rules, player failures, and the acoustic loop back to
// the recorder.
#include <cmath>
#include <string>

#include "foundation/settings.h"
#include "graph_test_support.h"
#include "opensles_test_support.h"

namespace kiv_test {
namespace {

using std::chrono::milliseconds;

// Values run from 1 to 30000 and start over, so sample 30000 is 1 again. Zero never occurs, which
// lets the tests tell signal from silence.
int16_t ramp(uint64_t i) { return static_cast<int16_t>(1 + i % 30000); }

// Removes the silence the player writes while it has nothing to play. This works because the ramp
// has no zeros. Gaps inside the signal vanish too, so comparisons on the result show order and
// completeness, not timing.
std::vector<int16_t> non_zero(const std::vector<int16_t>& s) {
  std::vector<int16_t> out;
  for (int16_t v : s)
    if (v != 0) out.push_back(v);
  return out;
}

class OpenSlesPlayback : public OpenSlesTest {
 protected:
  void SetUp() override {
    OpenSlesTest::SetUp();
    out_ = temp_path("playback.wav");
    // The output file and the card are set up before any test body runs. If the card is missing,
    // the assertion below ends SetUp and the test body is skipped.
    slStandinSetPlaybackWav(out_.c_str());
    detect();
    ASSERT_NE(card(), nullptr);
  }
  void TearDown() override {
    std::remove(out_.c_str());
    OpenSlesTest::TearDown();
  }
  WavContent played() const {
    WavContent w;
    // An unreadable file is recorded as a failure, but the test goes on with empty content.
    EXPECT_TRUE(read_wav(out_, &w));
    return w;
  }
  // Waits until the output file holds `n` non-silent samples.
  bool wait_for_played(size_t n, milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      WavContent w;
      // A failed read is just tried again, as the file may not exist yet or may be in the middle
      // of a write. The loop tests its condition last, so the file is looked at once even with no
      // time allowed.
      if (read_wav(out_, &w) && non_zero(w.samples).size() >= n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // Waits for `n` more played buffers.
  bool wait_for_buffers(uint64_t n) const {
    // Counts from the moment of the call, so earlier buffers do not shorten the wait.
    const uint64_t start = standin_stats().buffers_played;
    return wait_for_stats([&](const SLStandinStats& s) { return s.buffers_played >= start + n; }, milliseconds(10000));
  }

  std::string out_;
};

TEST_F(OpenSlesPlayback, WritesWhatTheGraphSendsInOrder) {
  Filter* writer = sound_device_create_writer(card());
  SampleSource source(160, ramp);
  filter_link(source.filter(), 0, writer, 0);
  Ticker* ticker = ticker_create();
  ticker_attach(ticker, source.filter());
  EXPECT_TRUE(wait_for_played(16000, milliseconds(10000)));
  ticker_detach(ticker, source.filter());
  ticker_destroy(ticker);
  filter_unlink(source.filter(), 0, writer, 0);
  filter_destroy(writer);

  // Read after the writer is destroyed, when the file no longer grows.
  const WavContent w = played();
  EXPECT_EQ(w.rate, 16000);
  EXPECT_EQ(w.channels, 1);
  const std::vector<int16_t> signal = non_zero(w.samples);
  ASSERT_GE(signal.size(), 16000u);
  for (size_t i = 0; i < signal.size(); ++i) ASSERT_EQ(signal[i], ramp(i)) << "sample " << i;
}

// The writer on a ticker without a thread: each step moves what the source made into the
// bufferizer, while the player's callbacks drain it in real time.
class OpenSlesPlaybackCallback : public OpenSlesPlayback {
 protected:
  void start(int buffer_bytes) {
    // The writer takes over the buffer size when it is created and started, so the size has to be
    // set first.
    Kiv::setOutputBufferSize(buffer_bytes);
    writer_ = sound_device_create_writer(card());
    filter_link(source_.filter(), 0, writer_, 0);
    ticker_attach(stepped_.get(), source_.filter());
  }
  // Sends `samples` of the ramp in one pass.
  void send(size_t samples) {
    // The limit is a total since the source began, hence the sum with sent_. The ramp carries on
    // where the previous call ended.
    source_.set_limit(sent_ + samples);
    stepped_.step();
    sent_ += samples;
  }
  void TearDown() override {
    if (writer_) {
      ticker_detach(stepped_.get(), source_.filter());
      filter_unlink(source_.filter(), 0, writer_, 0);
      filter_destroy(writer_);
    }
    OpenSlesPlayback::TearDown();
  }

  // A block of 48000 samples is far more than a test sends at once (at most 3680), so the limit,
  // not the block size, decides how much a single step moves.
  SampleSource source_{48000, ramp};
  SteppedTicker stepped_;
  Filter* writer_ = nullptr;
  uint64_t sent_ = 0;
};

TEST_F(OpenSlesPlaybackCallback, KeepsABacklogUpTo200MsAndDropsMore) {
  // At 16 kHz mono, 200 ms are 6400 bytes. 150 ms are 4800 bytes and all 2400 samples play. 230 ms
  // are 7360 bytes: the first callback takes one buffer of 640, the remaining 6720 exceed the
  // limit and are dropped, so 320 samples are heard.
  const struct {
    int queued_ms;
    size_t played_samples;
    bool flushed;
  } cases[] = {{150, 2400, false}, {230, 320, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued_ms);
    // Both cases share one writer and one output file, which is why the counts below are relative
    // to what was played before.
    if (!writer_) start(640);  // 20 ms buffers
    const size_t before = non_zero(played().samples).size();
    send(static_cast<size_t>(c.queued_ms) * 16);
    ASSERT_TRUE(wait_for_played(before + c.played_samples, milliseconds(10000)));
    // Twelve buffers of 20 ms are 240 ms, longer than the larger backlog, so samples that should
    // have been dropped would have shown up by now.
    ASSERT_TRUE(wait_for_buffers(12));  // well past the backlog
    EXPECT_EQ(non_zero(played().samples).size(), before + c.played_samples);
    // The log is searched from its beginning, so the case without a flush has to run first.
    EXPECT_EQ(log_.contains("6720 bytes exceed at least 200ms, flush it"), c.flushed);
  }
}

TEST_F(OpenSlesPlaybackCallback, PlaysAShortBufferWhenLessThanOneIsHeld) {
  start(320);  // 10 ms buffers
  send(96);    // 6 ms
  ASSERT_TRUE(wait_for_played(96, milliseconds(10000)));
  ASSERT_TRUE(wait_for_buffers(3));
  // 96 samples are 192 bytes, less than the 320 of a full buffer. They go out as a short buffer,
  // and the total below shows that nothing is lost or played twice.
  EXPECT_GE(standin_stats().short_buffers_played, 1u);
  EXPECT_EQ(non_zero(played().samples).size(), 96u);
}

TEST_F(OpenSlesPlaybackCallback, MutesAVoiceCallAtOrBelowTheThresholdVolume) {
  // Both conditions are needed for silence: stream type 0 and a volume of at most 30. At 31 the
  // call is audible, and type 3 is audible even at 30.
  const struct {
    int stream_type;
    int call_volume;
    bool audible;
  } cases[] = {{0, 30, false}, {0, 31, true}, {0, 10, false}, {3, 30, true}};
  settings()->android_min_volume = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stream_type << "/" << c.call_volume);
    test_platform().stream_type = c.stream_type;
    factory_->call_volume = c.call_volume;
    // The previous case's writer is taken down so that a new one starts with the stream type and
    // volume set above. The source stays and continues its ramp.
    if (writer_) {
      ticker_detach(stepped_.get(), source_.filter());
      filter_unlink(source_.filter(), 0, writer_, 0);
      filter_destroy(writer_);
      writer_ = nullptr;
    }
    start(640);
    send(1600);  // 100 ms
    // 1600 samples fill five buffers of 20 ms. Waiting for eight gives muted sound time to appear
    // if it were not muted.
    ASSERT_TRUE(wait_for_buffers(8));
    // The count covers this case alone: the third row expects 0 although the second played 1600.
    EXPECT_EQ(non_zero(played().samples).size(), c.audible ? 1600u : 0u);
  }
}

TEST_F(OpenSlesPlayback, PlayerFailuresAreLoggedAndNothingIsPlayed) {
  const struct {
    SLStandinFault fault;
    const char* message;
  } cases[] = {
      {SL_STANDIN_FAULT_CREATE_OUTPUT_MIX, "Couldn't init OpenSLES mixer"},
      {SL_STANDIN_FAULT_REALIZE_OUTPUT_MIX, "Couldn't init OpenSLES mixer"},
      {SL_STANDIN_FAULT_CREATE_PLAYER, "Couldn't init OpenSLES sink"},
      {SL_STANDIN_FAULT_REALIZE_PLAYER, "Couldn't init OpenSLES sink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    slStandinSetFault(c.fault, 1);
    // Two faults share each message, so the check looks for one more entry instead of mere
    // presence.
    const int logged = log_.count(c.message);
    // Any value other than -1 would do; it makes the reset checked below visible.
    settings()->playback_stream_type = 7;
    Filter* writer = sound_device_create_writer(card());
    SampleSource source(160, ramp);
    filter_link(source.filter(), 0, writer, 0);
    SteppedTicker stepped;
    ticker_attach(stepped.get(), source.filter());
    stepped.step(50);  // the input is dropped, not kept
    EXPECT_EQ(log_.count(c.message), logged + 1);
    if (c.fault == SL_STANDIN_FAULT_CREATE_PLAYER || c.fault == SL_STANDIN_FAULT_REALIZE_PLAYER) {
      EXPECT_EQ(settings()->playback_stream_type, -1);
    }
    EXPECT_EQ(standin_stats().live_threads, 0);
    ticker_detach(stepped.get(), source.filter());
    filter_unlink(source.filter(), 0, writer, 0);
    filter_destroy(writer);
  }
}

TEST_F(OpenSlesPlayback, TheAcousticLoopReturnsThePlayedSignalDelayed) {
  constexpr int kDelayMs = 100;
  // The WAV input is switched off so that the recorder hears the loop.
  slStandinSetCaptureWav(nullptr);
  slStandinSetAcousticLoop(kDelayMs, 0.5f);
  Filter* reader = sound_device_create_reader(card());
  Filter* writer = sound_device_create_writer(card());
  SampleSink sink;
  SampleSource source(160, ramp);
  filter_link(reader, 0, sink.filter(), 0);
  filter_link(source.filter(), 0, writer, 0);
  Ticker* ticker = ticker_create();
  Filter* const graphs[] = {reader, source.filter(), nullptr};
  // One call attaches both graphs, so they start on the ticker together. The null entry ends the
  // list.
  ticker_attach_multiple(ticker, graphs);
  ASSERT_TRUE(wait_for_played(8000, milliseconds(10000)));
  EXPECT_TRUE(sink.wait_for_samples(16000, milliseconds(10000)));
  ticker_detach(ticker, reader);
  ticker_detach(ticker, source.filter());
  ticker_destroy(ticker);
  filter_unlink(reader, 0, sink.filter(), 0);
  filter_unlink(source.filter(), 0, writer, 0);
  filter_destroy(reader);
  filter_destroy(writer);
  slStandinSetAcousticLoop(-1, 0.0f);

  const std::vector<int16_t> out = played().samples;
  const std::vector<int16_t> in = sink.samples();
  size_t pi = 0, ci = 0;
  while (pi < out.size() && out[pi] == 0) ++pi;
  while (ci < in.size() && in[ci] == 0) ++ci;
  ASSERT_LT(pi, out.size());
  ASSERT_LT(ci, in.size()) << "no echo captured";
  // Both sides run on the same clock: the echo starts the loop's delay after the sound did.
  const SLStandinStats s = standin_stats();
  // Sample index to microseconds: index 160 adds 10000 to the time of the first buffer. The
  // tolerance of 1000 below equals 16 samples.
  const double played_us = static_cast<double>(s.first_play_time_us) + pi * 1e6 / 16000;
  const double heard_us = static_cast<double>(s.first_capture_time_us) + ci * 1e6 / 16000;
  EXPECT_NEAR(heard_us - played_us, kDelayMs * 1000.0, 1000.0);
  // ... scaled by the loop's gain, sample for sample.
  size_t compared = 0;
  // The tolerance of 1 absorbs rounding at half gain. The first sample, 1, becomes 0.5 and may be
  // captured as 0; the echo is then found one sample late, which shifts the expected values by
  // just 0.5. The check after the loop makes sure that all 4000 samples were there to compare.
  for (size_t k = 0; pi + k < out.size() && ci + k < in.size() && k < 4000; ++k, ++compared)
    ASSERT_NEAR(in[ci + k], out[pi + k] * 0.5, 1.0) << "sample " << k;
  EXPECT_GE(compared, 4000u);
}

}  // namespace
}  // namespace kiv_test

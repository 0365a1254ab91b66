// The echo-delay calibrator end to end on a real ticker: a loop-back sound card plays what the
// graph writes into a delay line that its reader captures from, so the calibrator measures the
// line's delay. The card runs at 48000 Hz stereo whatever is asked, so both resamplers work.
#include "audio/devices/echo_calibrator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "audio/media_graph.h"

namespace {

constexpr int kCardRate = 48000;
constexpr int kCardChannels = 2;

// The air between loudspeaker and microphone: a delay line that can fall silent after a number
// of tone bursts.
struct Loop {
  // Taken by the reader and the writer around their use of the line. The tests set the delay and
  // the burst limit without it, which works because they do so before the calibration run starts.
  std::mutex mutex;
  std::deque<int16_t> line;  // mono, card rate; the front is what the microphone hears next
  // Counted in mono samples at the card rate, so 100 ms is 4800.
  size_t delay_samples = 0;
  int echoed_bursts = -1;    // -1: every burst
  int bursts = 0;
  bool in_burst = false;
  // Quiet samples in a row since the last loud one, counted only inside a burst.
  int quiet_samples = 0;
};
// The filter descriptors are shared and carry no per-test state, so loop_init picks up the current
// fixture's loop from here. It must be set before a loop filter is created.
Loop* g_loop = nullptr;

// Refuses whatever rate or channel count is asked for, so the real values can only be learned from
// the getters.
int fixed_set(Filter*, void*) { return -1; }
int get_rate(Filter*, void* arg) {
  *static_cast<int*>(arg) = kCardRate;
  return 0;
}
int get_channels(Filter*, void* arg) {
  *static_cast<int*>(arg) = kCardChannels;
  return 0;
}
// The entry with a null function ends the table.
const FilterMethod kCardMethods[] = {{kMethodSetSampleRate, fixed_set},
                                     {kMethodGetSampleRate, get_rate},
                                     {kMethodSetChannels, fixed_set},
                                     {kMethodGetChannels, get_channels},
                                     {0, nullptr}};

// The filter only borrows the fixture's loop; there is no uninit, so nothing frees it with the
// filter.
void loop_init(Filter* f) { f->data = g_loop; }

// Sends one block of 10 ms on each call: 480 frames, or 1920 bytes in stereo. The size doesn't
// depend on how much the line holds.
void reader_process(Filter* f) {
  Loop* loop = filter_state<Loop>(f);
  const size_t frames = kCardRate / 100;
  MessageBlock* m = block_alloc(frames * kCardChannels * 2);
  auto* out = reinterpret_cast<int16_t*>(m->wptr);
  {
    std::lock_guard<std::mutex> lock(loop->mutex);
    for (size_t i = 0; i < frames; ++i) {
      int16_t v = 0;
      // An empty line yields zeros, so the capture side keeps its pace before the first sound has
      // been written.
      if (!loop->line.empty()) {
        v = loop->line.front();
        loop->line.pop_front();
      }
      for (int c = 0; c < kCardChannels; ++c) out[i * kCardChannels + c] = v;
    }
  }
  // Until the write pointer moves past the samples the block counts as empty.
  m->wptr += frames * kCardChannels * 2;
  filter_output_put(f, 0, m);
}

// Before each block the line is padded with silence up to the configured delay, so new sound comes
// out no sooner than that. With 100 ms and a drained line, 4800 zeros go in ahead of the first
// sample.
void writer_process(Filter* f) {
  Loop* loop = filter_state<Loop>(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  while (MessageBlock* m = queue_get(in)) {
    const auto* s = reinterpret_cast<const int16_t*>(m->rptr);
    const size_t frames = block_len(m) / (2 * kCardChannels);
    std::lock_guard<std::mutex> lock(loop->mutex);
    // Sound takes the same time through the air however long the loudspeaker was silent.
    if (loop->line.size() < loop->delay_samples) loop->line.resize(loop->delay_samples, 0);
    for (size_t i = 0; i < frames; ++i) {
      const int16_t v = s[i * kCardChannels];
      // A tone passes through zero in every period, so one quiet sample can't end a burst. It
      // takes more than 2400 in a row, which is 50 ms; shorter dips still belong to the same burst
      // and don't raise the count.
      if (std::abs(v) > 1000) {
        if (!loop->in_burst) ++loop->bursts;
        loop->in_burst = true;
        loop->quiet_samples = 0;
      } else if (loop->in_burst && ++loop->quiet_samples > kCardRate / 20) {
        loop->in_burst = false;
      }
      // The burst was counted just above, so with a limit of 2 the third burst is cut from its
      // first loud sample. With a limit of 0 only samples from before the first burst pass.
      const bool echoed = loop->echoed_bursts < 0 || loop->bursts <= loop->echoed_bursts;
      // A muted burst is stored as zeros rather than dropped, since leaving samples out would
      // shorten the line and shift everything after it in time.
      loop->line.push_back(echoed ? static_cast<int16_t>(v / 2) : 0);
    }
    block_free_chain(m);
  }
}

FilterDesc kLoopReaderDesc = {.id = kFilterGenericId, .name = "LoopRead", .text = "loop reader",
                              .category = kFilterOther, .encoding = nullptr, .input_count = 0,
                              .output_count = 1, .init = loop_init, .preprocess = nullptr,
                              .process = reader_process, .postprocess = nullptr, .uninit = nullptr,
                              .methods = kCardMethods, .flags = 0};
FilterDesc kLoopWriterDesc = {.id = kFilterGenericId, .name = "LoopWrite", .text = "loop writer",
                              .category = kFilterOther, .encoding = nullptr, .input_count = 1,
                              .output_count = 0, .init = loop_init, .preprocess = nullptr,
                              .process = writer_process, .postprocess = nullptr, .uninit = nullptr,
                              .methods = kCardMethods, .flags = 0};

// The factory comes from the device, so a card that belongs to another factory, as in the test
// without tone filters, gets its reader from there.
Filter* create_loop_reader(SoundDevice* d) {
  return factory_create_filter(sound_device_factory(d), &kLoopReaderDesc);
}
Filter* create_loop_writer(SoundDevice* d) {
  return factory_create_filter(sound_device_factory(d), &kLoopWriterDesc);
}
const SoundDeviceDesc kLoopCardDesc = {.driver_type = "loop",
                                       .create_reader = create_loop_reader,
                                       .create_writer = create_loop_writer};

class EchoCalibratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_loop = &loop_;
    factory_ = factory_create();
    for (FilterDesc* d : {&kResamplerDesc, &kToneScannerDesc, &kToneGeneratorDesc})
      factory_register_filter(factory_, d);
    manager_ = sound_device_manager_new(factory_);
    card_ = sound_device_new(&kLoopCardDesc, "loop card");
    sound_device_manager_add(manager_, card_);
  }
  // The manager goes before the factory it was built on.
  void TearDown() override {
    sound_device_manager_destroy(manager_);
    factory_destroy(factory_);
    g_loop = nullptr;
  }
  // For example, 400 ms becomes 19200 samples.
  void set_delay(int ms) { loop_.delay_samples = static_cast<size_t>(kCardRate) * ms / 1000; }

  Loop loop_;
  FilterFactory* factory_ = nullptr;
  SoundDeviceManager* manager_ = nullptr;
  SoundDevice* card_ = nullptr;
};

class EchoDelayTest : public EchoCalibratorTest, public ::testing::WithParamInterface<int> {};

TEST_P(EchoDelayTest, MeasuresTheLoopDelay) {
  const int line_ms = GetParam();
  // The delay has to be set before the run, because the writer pads the line from its first block
  // on.
  set_delay(line_ms);
  int delay = echo_calibration_run(factory_, card_, card_, 16000, nullptr, nullptr);
  RecordProperty("measured_delay_ms", delay);
  // The loop adds one tick (the reader runs before the writer) and the scanner works in 20 ms
  // frames.
  EXPECT_GE(delay, line_ms - 10);
  EXPECT_LE(delay, line_ms + 50);
}

INSTANTIATE_TEST_SUITE_P(Delays, EchoDelayTest, ::testing::Values(100, 400));

// When no tone at all comes back the outcome is "no echo", which is kept apart from a failed
// measurement.
TEST_F(EchoCalibratorTest, SilentRoomHearsNoEcho) {
  set_delay(50);
  loop_.echoed_bursts = 0;
  EXPECT_EQ(kEchoCalibrationNoEcho, echo_calibration_run(factory_, card_, card_, 16000, nullptr, nullptr));
}

TEST_F(EchoCalibratorTest, OnlyTheFirstToneHeardIsAFailure) {
  set_delay(50);
  loop_.echoed_bursts = 2;  // the wake-up tone and "D"
  EXPECT_EQ(kEchoCalibrationFailed, echo_calibration_run(factory_, card_, card_, 16000, nullptr, nullptr));
}

// Either card missing gives 0 before anything is measured.
TEST_F(EchoCalibratorTest, WithoutBothCardsNothingRuns) {
  EXPECT_EQ(0, echo_calibration_run(factory_, nullptr, card_, 16000, nullptr, nullptr));
  EXPECT_EQ(0, echo_calibration_run(factory_, card_, nullptr, 16000, nullptr, nullptr));
}

// The bare factory has its own manager and card, so the filters registered by the fixture can't be
// picked up by accident.
TEST_F(EchoCalibratorTest, MissingFiltersGiveNoOutcome) {
  FilterFactory* bare = factory_create();  // no tone filters registered
  SoundDeviceManager* m = sound_device_manager_new(bare);
  SoundDevice* card = sound_device_new(&kLoopCardDesc, "bare card");
  sound_device_manager_add(m, card);
  EXPECT_EQ(kEchoCalibrationNoOutcome, echo_calibration_run(bare, card, card, 16000, nullptr, nullptr));
  sound_device_manager_destroy(m);
  factory_destroy(bare);
}

}  // namespace

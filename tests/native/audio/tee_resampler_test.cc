// KivCopy (copies, mutes, the output-1 callback and format) and KivResampler (lengths, channel
// conversion, continuous timestamps).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "graph_test_support.h"

namespace {

using namespace kiv_test;

// A filter with detached links on every pin, run by hand.
class HandDriven {
 public:
  // links_ gets its full size here and is never resized, so the pointers stored in the filter stay
  // valid. Input links come first, then outputs: with one input, output pin 3 uses links_[4].
  // Inputs are connected at once, while outputs stay null until link_output, so a test can choose
  // which pins are linked.
  explicit HandDriven(Filter* f) : f_(f), links_(f->inputs.size() + f->outputs.size()) {
    for (Link& l : links_) link_init_detached(&l);
    for (size_t i = 0; i < f->inputs.size(); ++i) f->inputs[i] = &links_[i];
  }
  // Flushing frees blocks a test left unread. The slots are cleared before filter_destroy because
  // the links belong to this object, not to the filter.
  ~HandDriven() {
    for (Link& l : links_) queue_flush(&l.q);
    for (auto& slot : f_->inputs) slot = nullptr;
    for (auto& slot : f_->outputs) slot = nullptr;
    filter_destroy(f_);
  }
  void link_output(int pin) {
    f_->outputs[static_cast<size_t>(pin)] = &links_[f_->inputs.size() + static_cast<size_t>(pin)];
  }
  MessageQueue* in(int pin = 0) { return &links_[static_cast<size_t>(pin)].q; }
  MessageQueue* out(int pin) { return &links_[f_->inputs.size() + static_cast<size_t>(pin)].q; }
  void preprocess() {
    // The preprocess and postprocess hooks may be null in a desc; process is called without a
    // check and must be set.
    if (f_->desc->preprocess) f_->desc->preprocess(f_);
  }
  void postprocess() {
    if (f_->desc->postprocess) f_->desc->postprocess(f_);
  }
  void process() { f_->desc->process(f_); }
  Filter* get() const { return f_; }

 private:
  Filter* f_;
  std::vector<Link> links_;
};

// Consecutive values make a lost, repeated or reordered sample show up in a comparison.
std::vector<int16_t> ramp(size_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// ---- tee ----

TEST(Tee, TheFirstUnmutedOutputGetsTheBlockItself) {
  // Declared before the filter wrapper, so it is destroyed after it; the other tests keep the same
  // order.
  FactoryHolder factory;
  HandDriven tee(factory.create(kTeeId));
  tee.link_output(0);
  tee.link_output(3);
  // Pin 0 is linked but muted, so pin 3 becomes the first output able to take the block.
  EXPECT_EQ(call(tee.get(), kTeeMuteOutput, 0), 0);
  tee.preprocess();
  MessageBlock* block = make_pcm_block({1, 2, 3});
  queue_put(tee.in(), block);
  tee.process();
  EXPECT_EQ(tee.out(0)->count, 0);
  ASSERT_EQ(tee.out(3)->count, 1);
  // Compares pointers, not contents: the very block that was queued must arrive, and a reference
  // count of 1 shows that no duplicate was made.
  EXPECT_EQ(queue_peek(tee.out(3)), block);
  EXPECT_EQ(block->data->refcount.load(), 1);
  tee.postprocess();
}

TEST(Tee, LaterOutputsShareThePayloadAndUnlinkedOrMutedOnesGetNothing) {
  FactoryHolder factory;
  HandDriven tee(factory.create(kTeeId));
  for (int pin : {0, 2, 9}) tee.link_output(pin);
  tee.preprocess();
  call(tee.get(), kTeeMuteOutput, 9);
  queue_put(tee.in(), make_pcm_block({7, 8}));
  tee.process();
  ASSERT_EQ(tee.out(0)->count, 1);
  ASSERT_EQ(tee.out(2)->count, 1);
  EXPECT_EQ(tee.out(9)->count, 0);
  EXPECT_EQ(queue_peek(tee.out(0))->data, queue_peek(tee.out(2))->data);
  // One reference for output 0 and one for output 2; muted output 9 must not hold a third.
  EXPECT_EQ(queue_peek(tee.out(0))->data->refcount.load(), 2);

  // Unmuting works between process calls and affects later blocks: output 9 receives {9} but not
  // the earlier {7, 8}.
  call(tee.get(), kTeeUnmuteOutput, 9);
  queue_put(tee.in(), make_pcm_block({9}));
  tee.process();
  EXPECT_EQ(drain_samples(tee.out(9)), std::vector<int16_t>{9});
  // Pin 9 was accepted above; 10 and -1 lie just outside the range and are refused with -1.
  EXPECT_EQ(call(tee.get(), kTeeMuteOutput, 10), -1);
  EXPECT_EQ(call(tee.get(), kTeeUnmuteOutput, -1), -1);
  tee.postprocess();
}

TEST(Tee, ABlockNoOutputTakesIsFreed) {
  FactoryHolder factory;
  HandDriven tee(factory.create(kTeeId));
  tee.preprocess();
  queue_put(tee.in(), make_pcm_block({1}));
  tee.process();  // ASan reports the block if it leaks
  EXPECT_EQ(tee.in()->count, 0);
}

struct CallbackLog {
  std::vector<int> sizes;
  std::vector<int16_t> samples;
};

// The length is in bytes, so a 480-byte call appends 240 samples. The samples are copied during
// the call and the buffer is not kept.
void collect_pcm(const uint8_t* pcm, int bytes, int a, int b, void* ctx) {
  auto* log = static_cast<CallbackLog*>(ctx);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  log->sizes.push_back(bytes);
  const auto* s = reinterpret_cast<const int16_t*>(pcm);
  log->samples.insert(log->samples.end(), s, s + bytes / 2);
}

TEST(Tee, OutputOneFeedsTheCallbackInChunks) {
  FactoryHolder factory;
  HandDriven tee(factory.create(kTeeId));
  tee.link_output(0);
  tee.link_output(1);
  CallbackLog log;
  tee_set_output_format(tee.get(), 1, 16000, 1, 16000, 1);
  // The last argument is the chunk size in bytes; 0, as in the next test, delivers whole blocks.
  tee_set_pcm_callback(tee.get(), 1, collect_pcm, &log, 16000, 1, 480);
  tee.preprocess();
  // Against 240-sample chunks, the blocks bring the buffer to 160, then 320 (one chunk, 80 left),
  // then 240 (second chunk), then 160, which is too short to send. The start value continues from
  // block to block, so the input runs from 1 to 640 without a gap.
  for (int i = 0; i < 4; ++i) {
    queue_put(tee.in(), make_pcm_block(ramp(160, static_cast<int16_t>(1 + 160 * i))));
    tee.process();
  }
  EXPECT_EQ(log.sizes, (std::vector<int>{480, 480})) << "640 samples make two 240-sample chunks";
  EXPECT_EQ(log.samples, ramp(480));
  // Output 1 lacks the last 160 samples too, since they still wait for a full chunk.
  EXPECT_EQ(drain_samples(tee.out(1)), ramp(480)) << "output 1 carries the chunks";
  EXPECT_EQ(drain_samples(tee.out(0)), ramp(640)) << "other outputs carry the blocks as they came";
  tee.postprocess();
}

TEST(Tee, OutputOneConvertsToItsOwnFormat) {
  FactoryHolder factory;
  HandDriven tee(factory.create(kTeeId));
  tee.link_output(0);
  tee.link_output(1);
  CallbackLog log;
  // Input 16 kHz mono; the callback wants 8 kHz mono whole blocks; output 1 plays 48 kHz stereo.
  tee_set_output_format(tee.get(), 1, 16000, 1, 48000, 2);
  tee_set_pcm_callback(tee.get(), 1, collect_pcm, &log, 8000, 1, 0);
  tee.preprocess();
  for (int i = 0; i < 10; ++i) {
    queue_put(tee.in(), make_pcm_block(std::vector<int16_t>(160, 1000)));
    tee.process();
  }
  int callback_bytes = std::accumulate(log.sizes.begin(), log.sizes.end(), 0);
  // 1600 input samples become 800 at half the rate, which is 1600 bytes. The tolerance of 8 bytes
  // allows four samples of converter rounding.
  EXPECT_NEAR(callback_bytes, 10 * 160, 8) << "8 kHz mono: half the samples";
  size_t out1 = drain_samples(tee.out(1)).size();
  // Each 10 ms block gives 480 frames of two samples, 9600 samples in all. Output 1 keeps its own
  // rate and is not held to the callback's 8 kHz.
  EXPECT_NEAR(static_cast<double>(out1), 10 * 480 * 2, 16) << "48 kHz stereo";
  EXPECT_EQ(drain_samples(tee.out(0)).size(), 1600u);
  tee.postprocess();
}

TEST(Tee, AnInPlaceWriterDownstreamLeavesTheOtherCopiesAlone) {
  FactoryHolder factory;
  SteppedTicker ticker;
  std::vector<CollectedBlock> scaled, original;
  Filter* src = make_constant_source(80, 1, 1000);
  Filter* tee = factory.create(kTeeId);
  Filter* gain = factory.create(kGainFilterId);
  Filter* scaled_sink = make_collecting_sink(&scaled);
  Filter* original_sink = make_collecting_sink(&original);
  call(gain, kGainSetGain, 0.5f);
  ASSERT_EQ(filter_link(src, 0, tee, 0), 0);
  ASSERT_EQ(filter_link(tee, 0, gain, 0), 0);
  ASSERT_EQ(filter_link(gain, 0, scaled_sink, 0), 0);
  // With no format or callback set, output 1 passes blocks on like the other outputs.
  ASSERT_EQ(filter_link(tee, 1, original_sink, 0), 0);
  ticker_attach(ticker.get(), src);
  ticker.step(3);
  // These must be assertions that stop the test, because index 2 is read below.
  ASSERT_EQ(scaled.size(), 3u);
  ASSERT_EQ(original.size(), 3u);
  EXPECT_EQ(scaled[2].samples, std::vector<int16_t>(80, 500));
  // Gain halves 1000 to 500 on its branch. Had it written into the payload both branches share,
  // this side would read 500 as well.
  EXPECT_EQ(original[2].samples, std::vector<int16_t>(80, 1000)) << "the shared payload was copied";
  // The ticker lets go first, then the links come off, then the filters are destroyed, so no
  // filter is freed while scheduled or linked.
  ticker_detach(ticker.get(), src);
  filter_unlink(src, 0, tee, 0);
  filter_unlink(tee, 0, gain, 0);
  filter_unlink(gain, 0, scaled_sink, 0);
  filter_unlink(tee, 1, original_sink, 0);
  for (Filter* f : {src, tee, gain, scaled_sink, original_sink}) filter_destroy(f);
}

// ---- resampler ----

struct ResampleCase {
  int in_rate;
  int out_rate;
  int in_channels;
  int out_channels;
};

class ResamplerLengths : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResamplerLengths, OutputLengthsFollowTheRatioAndTimestampsContinue) {
  const ResampleCase& c = GetParam();
  FactoryHolder factory;
  HandDriven r(factory.create(kResamplerId));
  r.link_output(0);
  call(r.get(), kMethodSetSampleRate, c.in_rate);
  call(r.get(), kMethodSetOutputSampleRate, c.out_rate);
  call(r.get(), kMethodSetChannels, c.in_channels);
  call(r.get(), kMethodSetOutputChannels, c.out_channels);
  r.preprocess();
  const int blocks = 50;
  // Ten milliseconds of frames, rounded down: 44100 gives 441, and 22050 gives 220 rather than
  // 220.5.
  const size_t in_frames = static_cast<size_t>(c.in_rate / 100);
  uint64_t frames_so_far = 0;
  for (int i = 0; i < blocks; ++i) {
    MessageBlock* m = make_pcm_block(std::vector<int16_t>(in_frames * static_cast<size_t>(c.in_channels), 100));
    m->flags = kBlockFlagMarker;
    queue_put(r.in(), m);
    r.process();
    ASSERT_EQ(r.out(0)->count, 1) << "one block out per block in";
    MessageBlock* out = queue_get(r.out(0));
    size_t samples = block_len(out) / 2;
    ASSERT_EQ(samples % static_cast<size_t>(c.out_channels), 0u);
    uint64_t frames = samples / static_cast<size_t>(c.out_channels);
    // Often not a whole number: 220 frames from 22050 to 16000 Hz make about 159.6, so single
    // blocks may differ by a frame.
    double exact = static_cast<double>(in_frames) * c.out_rate / c.in_rate;
    EXPECT_NEAR(static_cast<double>(frames), exact, 1.0) << "block " << i;
    // At equal rates the input timestamp is kept instead of a running count, as the 1234 in the
    // channel test shows.
    if (c.in_rate != c.out_rate) {
      EXPECT_EQ(out->timestamp, frames_so_far) << "timestamps count the frames produced before";
    }
    EXPECT_EQ(out->flags, kBlockFlagMarker) << "metadata follows the block";
    // Added after the timestamp check, so block 0 expects 0. Frames are counted, not samples: a
    // stereo block of 960 samples adds 480.
    frames_so_far += frames;
    block_free_chain(out);
  }
  double exact_total = static_cast<double>(blocks) * in_frames * c.out_rate / c.in_rate;
  // Tighter than the per-block check, so fractions must carry over. For 22050 to 16000 the total
  // is about 7982, while cutting every block to 159 would give 7950.
  EXPECT_NEAR(static_cast<double>(frames_so_far), exact_total, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Table, ResamplerLengths,
                         ::testing::Values(ResampleCase{8000, 16000, 1, 1},
                                           ResampleCase{16000, 8000, 1, 1},
                                           ResampleCase{44100, 48000, 1, 1},
                                           ResampleCase{48000, 16000, 2, 1},
                                           ResampleCase{16000, 48000, 1, 2},
                                           ResampleCase{22050, 16000, 2, 2},
                                           ResampleCase{16000, 16000, 2, 1},
                                           ResampleCase{16000, 16000, 1, 2}));

struct ChannelCase {
  int from;
  int to;
  std::vector<int16_t> in;
  std::vector<int16_t> expected;
};

class ResamplerChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ResamplerChannels, EqualRatesConvertOnlyTheChannels) {
  const ChannelCase& c = GetParam();
  FactoryHolder factory;
  HandDriven r(factory.create(kResamplerId));
  r.link_output(0);
  call(r.get(), kMethodSetSampleRate, 16000);
  call(r.get(), kMethodSetOutputSampleRate, 16000);
  call(r.get(), kMethodSetChannels, c.from);
  call(r.get(), kMethodSetOutputChannels, c.to);
  r.preprocess();
  MessageBlock* m = make_pcm_block(c.in);
  m->timestamp = 1234;
  queue_put(r.in(), m);
  r.process();
  ASSERT_EQ(r.out(0)->count, 1);
  EXPECT_EQ(queue_peek(r.out(0))->timestamp, 1234u);
  EXPECT_EQ(drain_samples(r.out(0)), c.expected);
}

// Stereo to mono keeps the first sample of each frame; averaging 1 and -1 would give 0. Mono to
// stereo repeats each sample. The unsupported 2 to 3 case passes the samples through unchanged.
INSTANTIATE_TEST_SUITE_P(Table, ResamplerChannels,
                         ::testing::Values(ChannelCase{2, 1, {1, -1, 2, -2, 3, -3}, {1, 2, 3}},
                                           ChannelCase{1, 2, {5, 6}, {5, 5, 6, 6}},
                                           ChannelCase{1, 1, {5, 6}, {5, 6}},
                                           ChannelCase{2, 3, {1, 2}, {1, 2}}));

TEST(Resampler, ReconfiguringWhileRunningRebuildsTheConverter) {
  FactoryHolder factory;
  HandDriven r(factory.create(kResamplerId));
  r.link_output(0);
  r.preprocess();  // 8000 -> 16000 mono
  queue_put(r.in(), make_pcm_block(std::vector<int16_t>(80, 0)));
  r.process();
  EXPECT_EQ(drain_samples(r.out(0)).size(), 160u);
  // The settings change without another preprocess, so the next process has to pick them up. With
  // the old mono converter, the 160 samples below would come out as 320 instead of 960.
  call(r.get(), kMethodSetOutputSampleRate, 48000);
  call(r.get(), kMethodSetChannels, 2);
  call(r.get(), kMethodSetOutputChannels, 2);
  queue_put(r.in(), make_pcm_block(std::vector<int16_t>(160, 0)));
  r.process();
  EXPECT_EQ(drain_samples(r.out(0)).size(), 960u) << "80 stereo frames at 8 kHz -> 480 at 48 kHz";
}

TEST(PrivateResamplers, ConvertBlocksWithoutAGraph) {
  FactoryHolder factory;
  auto r = PrivateResampler::Create(factory.get(), 48000, 16000, 1, 1);
  ASSERT_NE(r, nullptr);
  // Convert takes over the input block, which the test does not free; the returned chain belongs
  // to the caller. At a third of the rate, 480 samples become about 160.
  MessageBlock* out = r->Convert(make_pcm_block(std::vector<int16_t>(480, 0)));
  ASSERT_NE(out, nullptr);
  EXPECT_NEAR(static_cast<double>(block_len(out) / 2), 160, 1);
  block_free_chain(out);

  FilterFactory* bare = factory_create();  // no voice initialisation: no resampler registered
  // A factory that cannot make the resampler filter yields null here, so callers have to check the
  // result.
  EXPECT_EQ(PrivateResampler::Create(bare, 48000, 16000, 1, 1), nullptr);
  factory_destroy(bare);
}

}  // namespace

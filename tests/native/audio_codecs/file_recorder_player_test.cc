// KivFileRecorder and KivRawFilePlayer: WAV files written and read back, size limits, loops,
// raw and pushed PCM, a fronted capture reader, and malformed WAV headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "audio/file_player.h"
#include "audio/file_recorder.h"
#include "codec_test_support.h"
#include "file_test_support.h"

namespace {

using namespace kiv_test;

// Collects event ids from a filter's notify callback. The mutex lets the callback run on a thread
// other than the one that counts.
struct Events {
  std::mutex mu;
  std::vector<uint32_t> ids;
  // Static, so it fits a plain callback pointer; the Events object travels in the user argument
  // and must outlive the filter's notifications.
  static void on_event(void* user, Filter*, uint32_t id, void*) {
    auto* e = static_cast<Events*>(user);
    std::lock_guard<std::mutex> g(e->mu);
    e->ids.push_back(id);
  }
  int count(uint32_t id) {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<int>(std::count(ids.begin(), ids.end(), id));
  }
};

// Methods take an untyped, non-const argument, hence the cast. Callers pass temporary strings, so
// the pointer is good only until the call returns.
int open_path(Filter* f, uint32_t id, const std::string& path) {
  return filter_call_method(f, id, const_cast<char*>(path.c_str()));
}

// Starting from -1 keeps a method that writes nothing from looking like one that reported state 0.
int state_of(Filter* f, uint32_t id) {
  int s = -1;
  EXPECT_EQ(filter_call_method(f, id, &s), 0);
  return s;
}

// Copies the samples in the host's byte order, which has to be little-endian for the bytes to
// match WAV data. The empty case is skipped because data() may then be null.
std::vector<uint8_t> as_bytes(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  if (!b.empty()) std::memcpy(b.data(), s.data(), b.size());
  return b;
}

// `from` must not be larger than b.size(), or the unsigned subtraction wraps. An odd last byte is
// dropped.
std::vector<int16_t> as_samples(const std::vector<uint8_t>& b, size_t from) {
  std::vector<int16_t> s((b.size() - from) / 2);
  if (!s.empty()) std::memcpy(s.data(), b.data() + from, s.size() * 2);
  return s;
}

// A rising ramp that starts over after 20000 samples, so a lost, repeated or shifted block shows
// up in a comparison. With a positive base no sample is zero, which tells data from silence. The
// base may be at most 12768, as base + 19999 must fit in 16 bits.
std::vector<int16_t> pattern(size_t n, int16_t base = 1) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(base + static_cast<int>(i % 20000));
  return s;
}

void write_wav(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> file(kWavHeaderSize);
  wav_header_fill(file.data(), rate, channels, static_cast<uint32_t>(samples.size() * 2));
  std::vector<uint8_t> pcm = as_bytes(samples);
  file.insert(file.end(), pcm.begin(), pcm.end());
  write_file(path, file);
}

// A recorder fed from a source that hands out `bytes` in blocks of `block_bytes`.
class RecorderRun {
 public:
  // The source lambda keeps `this`, so the object must stay where it was built.
  RecorderRun(const std::vector<uint8_t>& bytes, size_t block_bytes)
      : bytes_(bytes),
        recorder_(factory_create_filter(factory_.get(), &kFileRecorderDesc)),
        chain_({make_generator_source([this, block_bytes](Filter*) -> MessageBlock* {
                  if (sent_ >= bytes_.size() || paused_source_) return nullptr;
                  // The last block is shorter when the data is not a multiple of block_bytes.
                  size_t n = std::min(block_bytes, bytes_.size() - sent_);
                  MessageBlock* m = block_alloc(n);
                  std::memcpy(m->wptr, bytes_.data() + sent_, n);
                  m->wptr += n;
                  sent_ += n;
                  return m;
                }),
                recorder_}) {
    filter_add_notify_callback(recorder_, Events::on_event, &events_, false);
  }
  Filter* recorder() const { return recorder_; }
  Events& events() { return events_; }
  void attach() { chain_.attach(); }
  void step(int n = 1) { chain_.step(n); }
  // Attach first: sent_ moves only when the source runs, so on a detached chain this would loop
  // forever. With no data it returns at once. The recorder takes the last block in the same pass
  // that hands it out, so callers can pause or close right after.
  void run_to_end() {
    while (sent_ < bytes_.size()) chain_.step();
  }

 private:
  // Members are destroyed from the bottom up. chain_ comes last so that the filters go first,
  // while the factory, the bytes and the events they use are still alive.
  FactoryHolder factory_;
  std::vector<uint8_t> bytes_;
  size_t sent_ = 0;
  bool paused_source_ = false;
  Filter* recorder_;
  Events events_;
  FilterChain chain_;
};

// ---- recorder ----

struct WavCase {
  // The size counts PCM bytes, without the header. Zero bytes is a case too and must give a file
  // with just a header.
  int rate;
  int channels;
  size_t bytes;
};

class RecorderWav : public ::testing::TestWithParam<WavCase> {};

TEST_P(RecorderWav, WritesAValidHeaderAndEverySample) {
  const WavCase c = GetParam();
  TempDir dir;
  const std::string path = dir.file("rec.wav");
  std::vector<int16_t> samples = pattern(c.bytes / 2);
  // The block size is 10 ms of 16-bit audio: 16000 * 1 / 50 = 320 bytes. At 44100 Hz it is 882
  // bytes, so the 8822-byte case ends with a block of a single sample.
  RecorderRun run(as_bytes(samples), static_cast<size_t>(c.rate * c.channels / 50));
  Filter* rec = run.recorder();
  ASSERT_EQ(call(rec, kMethodSetSampleRate, c.rate), 0);
  ASSERT_EQ(call(rec, kMethodSetChannels, c.channels), 0);
  ASSERT_EQ(open_path(rec, kRecorderIfOpen, path), 0);
  // Opening leaves the recorder paused, and blocks are dropped until it is started, so this has to
  // come before the first pass.
  ASSERT_EQ(filter_call_method_noarg(rec, kRecorderIfStart), 0);
  run.attach();
  run.run_to_end();
  ASSERT_EQ(filter_call_method_noarg(rec, kRecorderIfPause), 0);
  ASSERT_EQ(filter_call_method_noarg(rec, kRecorderIfClose), 0);
  EXPECT_EQ(state_of(rec, kRecorderIfGetState), kFileClosed);

  std::vector<uint8_t> file = read_file(path);
  ASSERT_EQ(file.size(), kWavHeaderSize + c.bytes);
  EXPECT_EQ(std::memcmp(file.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own 8 bytes at the front: 44 + bytes - 8, which gives 320036 for
  // the 10 s case.
  EXPECT_EQ(le32_at(file, 4), c.bytes + 36);
  EXPECT_EQ(std::memcmp(file.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(le32_at(file, 16), 16u);
  EXPECT_EQ(le16_at(file, 20), 1u);
  EXPECT_EQ(le16_at(file, 22), c.channels);
  EXPECT_EQ(le32_at(file, 24), static_cast<uint32_t>(c.rate));
  // Bytes per second, followed at 32 by bytes per frame: 48 kHz stereo has 192000 and 4.
  EXPECT_EQ(le32_at(file, 28), static_cast<uint32_t>(c.rate * c.channels * 2));
  EXPECT_EQ(le16_at(file, 32), c.channels * 2);
  EXPECT_EQ(le16_at(file, 34), 16u);
  EXPECT_EQ(std::memcmp(file.data() + 36, "data", 4), 0);
  EXPECT_EQ(le32_at(file, 40), c.bytes);
  EXPECT_EQ(as_samples(file, kWavHeaderSize), samples);
}

INSTANTIATE_TEST_SUITE_P(Table, RecorderWav,
                         ::testing::Values(WavCase{16000, 1, 320000},  // 10 s
                                           WavCase{8000, 2, 20}, WavCase{48000, 2, 0},
                                           WavCase{44100, 1, 8822}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) +
                                  "ch_" + std::to_string(info.param.bytes) + "B";
                         });

// The limit counts PCM bytes without the header and is exact even inside a block. The first
// 640-byte block fits under 1000, so there is no event yet; of the second only 360 bytes are kept,
// then the file is closed.
TEST(Recorder, MaximumSizeClosesTheFileAndNotifies) {
  TempDir dir;
  const std::string path = dir.file("limit.wav");
  std::vector<uint8_t> bytes = as_bytes(pattern(1600));
  RecorderRun run(bytes, 640);
  Filter* rec = run.recorder();
  ASSERT_EQ(call(rec, kMethodSetSampleRate, 16000), 0);
  ASSERT_EQ(call(rec, kRecorderIfSetMaxSize, 1000), 0);
  ASSERT_EQ(open_path(rec, kRecorderOpen, path), 0);
  ASSERT_EQ(filter_call_method_noarg(rec, kRecorderStart), 0);
  run.attach();
  run.step();
  EXPECT_EQ(run.events().count(kRecorderEventMaxSizeReached), 0);
  run.step();  // the second block reaches the limit
  EXPECT_EQ(run.events().count(kRecorderEventMaxSizeReached), 1);
  EXPECT_EQ(state_of(rec, kRecorderIfGetState), kFileClosed);
  // The source holds 3200 bytes, five blocks in all. The last three reach a closed recorder and
  // must neither grow the file nor raise the event again.
  run.step(3);
  EXPECT_EQ(run.events().count(kRecorderEventMaxSizeReached), 1);
  std::vector<uint8_t> file = read_file(path);
  ASSERT_EQ(file.size(), kWavHeaderSize + 1000);
  EXPECT_EQ(le32_at(file, 40), 1000u);
  EXPECT_TRUE(std::equal(file.begin() + kWavHeaderSize, file.end(), bytes.begin()));
}

// Five blocks of 320 bytes go in, one per pass, and the recorder is switched between passes.
// Dropped blocks leave no gap: the two that are kept lie next to each other in the file.
TEST(Recorder, KeepsOnlyWhatArrivesWhileRunning) {
  TempDir dir;
  const std::string path = dir.file("pauses.wav");
  std::vector<uint8_t> bytes = as_bytes(pattern(5 * 160));
  RecorderRun run(bytes, 320);
  Filter* rec = run.recorder();
  ASSERT_EQ(open_path(rec, kRecorderOpen, path), 0);
  run.attach();
  run.step(2);  // open but paused: dropped
  ASSERT_EQ(filter_call_method_noarg(rec, kRecorderStart), 0);
  run.step();  // kept
  ASSERT_EQ(filter_call_method_noarg(rec, kRecorderPause), 0);
  run.step();  // dropped
  ASSERT_EQ(filter_call_method_noarg(rec, kRecorderStart), 0);
  run.step();  // kept
  ASSERT_EQ(filter_call_method_noarg(rec, kRecorderClose), 0);
  std::vector<uint8_t> file = read_file(path);
  ASSERT_EQ(file.size(), kWavHeaderSize + 640);
  // The third block covers input bytes 640 to 959 and the fifth starts at 1280; they fill the two
  // halves of the 640 bytes of data.
  EXPECT_TRUE(std::equal(file.begin() + kWavHeaderSize, file.begin() + kWavHeaderSize + 320, bytes.begin() + 640));
  EXPECT_TRUE(std::equal(file.begin() + kWavHeaderSize + 320, file.end(), bytes.begin() + 1280));
}

TEST(Recorder, StateTransitionsAndFailures) {
  TempDir dir;
  FactoryHolder factory;
  Filter* rec = factory_create_filter(factory.get(), &kFileRecorderDesc);
  EXPECT_EQ(filter_call_method_noarg(rec, kRecorderIfStart), -1);  // not open
  EXPECT_EQ(filter_call_method_noarg(rec, kRecorderIfPause), -1);
  // The directory does not exist, so the file cannot be created. The failed open must leave the
  // recorder closed and able to open another path later.
  EXPECT_EQ(open_path(rec, kRecorderIfOpen, dir.file("missing-dir/x.wav")), -1);
  EXPECT_EQ(state_of(rec, kRecorderIfGetState), kFileClosed);
  EXPECT_EQ(filter_call_method(rec, kRecorderIfOpen, nullptr), -1);

  const std::string first = dir.file("first.wav");
  // The old file is longer than what the recorder will write, so the size check further down fails
  // if its tail survives.
  write_file(first, std::vector<uint8_t>(5000, 0xee));  // an older file at the path is replaced
  ASSERT_EQ(open_path(rec, kRecorderIfOpen, first), 0);
  EXPECT_EQ(state_of(rec, kRecorderIfGetState), kFilePaused);
  ASSERT_EQ(filter_call_method_noarg(rec, kRecorderIfStart), 0);
  EXPECT_EQ(filter_call_method_noarg(rec, kRecorderIfStart), -1);  // already running
  EXPECT_EQ(state_of(rec, kRecorderIfGetState), kFileRunning);
  // Opening another file closes the first one with its header.
  ASSERT_EQ(open_path(rec, kRecorderIfOpen, dir.file("second.wav")), 0);
  std::vector<uint8_t> file = read_file(first);
  // No chain is attached here and no audio arrives, so the closed file is a bare header: 0 data
  // bytes and a RIFF size of 36.
  ASSERT_EQ(file.size(), kWavHeaderSize);
  EXPECT_EQ(le32_at(file, 4), 36u);
  EXPECT_EQ(le32_at(file, 40), 0u);
  // No chain owns this filter, so the test destroys it itself.
  filter_destroy(rec);  // closes the second file
  EXPECT_EQ(read_file(dir.file("second.wav")).size(), kWavHeaderSize);
}

TEST(Recorder, FormatMethods) {
  FactoryHolder factory;
  Filter* rec = factory_create_filter(factory.get(), &kFileRecorderDesc);
  // The format carries both the rate and the channel count, so this one call must change what both
  // getters report.
  PinFormat pf{0, factory_get_format(factory.get(), kFormatAudio, "pcm", 32000, 2, nullptr)};
  ASSERT_EQ(filter_call_method(rec, kMethodSetInputFormat, &pf), 0);
  int v = 0;
  ASSERT_EQ(filter_call_method(rec, kMethodGetSampleRate, &v), 0);
  EXPECT_EQ(v, 32000);
  ASSERT_EQ(filter_call_method(rec, kMethodGetChannels, &v), 0);
  EXPECT_EQ(v, 2);
  PinFormat out{0, nullptr};
  ASSERT_EQ(filter_call_method(rec, kMethodGetOutputFormat, &out), 0);
  // Compares pointers: the recorder has to hand back the very format object it was given, not an
  // equal one.
  EXPECT_EQ(out.format, pf.format);
  filter_destroy(rec);
}

// ---- player ----

class PlayerRun {
 public:
  // Like RecorderRun, this relies on member order: chain_ is last, so the sink and the player are
  // destroyed before the vector and the events they write to.
  PlayerRun()
      : player_(factory_create_filter(factory_.get(), &kFilePlayerDesc)),
        chain_({player_, make_collecting_sink(&blocks_)}) {
    filter_add_notify_callback(player_, Events::on_event, &events_, false);
  }
  Filter* player() const { return player_; }
  Events& events() { return events_; }
  std::vector<CollectedBlock>& blocks() { return blocks_; }
  FilterChain& chain() { return chain_; }
  FilterFactory* factory() const { return factory_.get(); }
  // Steps until `n` blocks have come (the reader may need a moment to catch up).
  bool collect(size_t n) {
    // `n` is the total since the object was built, not a number of further blocks: after
    // collect(100), collect(101) waits for one more. Attaching again does nothing, so it can be
    // called repeatedly.
    chain_.attach();
    for (int i = 0; i < 200000 && blocks_.size() < n; ++i) {
      size_t before = blocks_.size();
      chain_.step();
      // Sleeps only after a pass without a block, to give the reader time. The pass limit ends the
      // wait, after 20 seconds or more of sleeping, if blocks never come.
      if (blocks_.size() == before) usleep(100);
    }
    return blocks_.size() >= n;
  }
  // Joins blocks `from` up to but not including `to`. If fewer have come the result is shorter, so
  // a comparison fails instead of reading past the end.
  std::vector<int16_t> samples(size_t from, size_t to) const {
    std::vector<int16_t> out;
    for (size_t i = from; i < to && i < blocks_.size(); ++i)
      out.insert(out.end(), blocks_[i].samples.begin(), blocks_[i].samples.end());
    return out;
  }

 private:
  FactoryHolder factory_;
  Filter* player_;
  std::vector<CollectedBlock> blocks_;
  Events events_;
  FilterChain chain_;
};

TEST(Player, ReadsBackWhatWasRecordedAndStopsAtTheEnd) {
  TempDir dir;
  const std::string path = dir.file("take.wav");
  std::vector<int16_t> samples = pattern(16000);  // 1 s of 16 kHz mono
  {
    // The inner scope destroys the recorder before the player opens the same file.
    RecorderRun run(as_bytes(samples), 640);
    ASSERT_EQ(call(run.recorder(), kMethodSetSampleRate, 16000), 0);
    ASSERT_EQ(open_path(run.recorder(), kRecorderOpen, path), 0);
    ASSERT_EQ(filter_call_method_noarg(run.recorder(), kRecorderStart), 0);
    run.attach();
    run.run_to_end();
    ASSERT_EQ(filter_call_method_noarg(run.recorder(), kRecorderClose), 0);
  }
  PlayerRun play;
  Filter* p = play.player();
  // -1 turns looping off; 0 or more loops after a pause of that many milliseconds.
  ASSERT_EQ(call(p, kPlayerIfLoop, -1), 0);
  ASSERT_EQ(open_path(p, kPlayerIfOpen, path), 0);
  EXPECT_EQ(play.events().count(kPlayerEventFormatChanged), 1);
  int v = 0;
  ASSERT_EQ(filter_call_method(p, kMethodGetSampleRate, &v), 0);
  EXPECT_EQ(v, 16000);
  EXPECT_EQ(state_of(p, kPlayerIfGetState), kFilePaused);
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerIfStart), 0);
  ASSERT_TRUE(play.collect(100));
  // The end may be noticed some passes after the last block was played, so the test keeps stepping
  // until the event arrives.
  ASSERT_TRUE(eventually([&] {
    play.chain().step();
    return play.events().count(kPlayerEventEndOfFile) == 1;
  }));
  EXPECT_EQ(play.blocks().size(), 100u);
  EXPECT_EQ(play.samples(0, 100), samples);
  // Timestamps count samples, 160 for each 10 ms block at 16 kHz, so block 3 carries 480.
  for (size_t i = 0; i < play.blocks().size(); ++i) EXPECT_EQ(play.blocks()[i].timestamp, i * 160);
  EXPECT_EQ(state_of(p, kPlayerIfGetState), kFilePaused);
  // At the end the player has paused itself: further passes must bring neither blocks nor a second
  // event.
  play.chain().step(20);
  EXPECT_EQ(play.blocks().size(), 100u);
  EXPECT_EQ(play.events().count(kPlayerEventEndOfFile), 1);
  // Started again it plays from the first sample.
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  ASSERT_TRUE(play.collect(101));
  EXPECT_EQ(play.blocks()[100].samples, std::vector<int16_t>(samples.begin(), samples.begin() + 160));
}

TEST(Player, LoopsAfterItsPause) {
  TempDir dir;
  const std::string path = dir.file("loop.wav");
  std::vector<int16_t> samples = pattern(4000, 100);  // 25 blocks
  write_wav(path, 16000, 1, samples);
  PlayerRun play;
  Filter* p = play.player();
  ASSERT_EQ(open_path(p, kPlayerOpen, path), 0);
  ASSERT_EQ(call(p, kPlayerLoop, 500), 0);
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  // 4000 samples are 25 blocks and a 500 ms pause is 50, so 100 blocks cover one round, the
  // silence and a full second round: 25 + 50 + 25.
  ASSERT_TRUE(play.collect(100));
  EXPECT_EQ(play.samples(0, 25), samples);
  EXPECT_EQ(play.samples(25, 75), std::vector<int16_t>(50 * 160, 0));  // 500 ms of silence
  EXPECT_EQ(play.samples(75, 100), samples);
  // The first round's end must have been reported. The second one may or may not have been by now,
  // so the count is only bounded from below.
  EXPECT_GE(play.events().count(kPlayerEventEndOfFile), 1);
  EXPECT_EQ(state_of(p, kPlayerIfGetState), kFileRunning);
}

// 250 samples fill one block of 160 and leave 90 for the second, which must be completed with 70
// zeros. The end of the file has to release such a short read-ahead, or playing would never begin.
TEST(Player, PadsTheLastBlockAndPlaysFilesShorterThanItsStartBuffer) {
  TempDir dir;
  const std::string path = dir.file("short.wav");
  std::vector<int16_t> samples = pattern(250, 9);  // 15.6 ms
  write_wav(path, 16000, 1, samples);
  PlayerRun play;
  Filter* p = play.player();
  ASSERT_EQ(call(p, kPlayerLoop, -1), 0);
  ASSERT_EQ(open_path(p, kPlayerOpen, path), 0);
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  ASSERT_TRUE(play.collect(2));
  std::vector<int16_t> expected = samples;
  expected.resize(320, 0);
  EXPECT_EQ(play.samples(0, 2), expected);
  EXPECT_EQ(play.events().count(kPlayerEventEndOfFile), 1);
}

TEST(Player, PlaysRawFilesWithTheConfiguredFormat) {
  TempDir dir;
  const std::string path = dir.file("raw.pcm");
  std::vector<int16_t> samples = pattern(8000, 3);
  write_file(path, as_bytes(samples));
  PlayerRun play;
  Filter* p = play.player();
  ASSERT_EQ(open_path(p, kPlayerOpen, path), 0);
  // There is no header to take a format from, so the player uses what it is told, here even after
  // the open.
  ASSERT_EQ(call(p, kMethodSetSampleRate, 16000), 0);  // raw: the rate may be set
  ASSERT_EQ(call(p, kPlayerSetChannels, 2), 0);
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  ASSERT_TRUE(play.collect(10));
  // 10 ms of 16 kHz stereo is 160 frames, or 320 interleaved samples, so ten blocks use the first
  // 3200 samples.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(play.blocks()[i].samples.size(), 320u);
  EXPECT_EQ(play.samples(0, 10), std::vector<int16_t>(samples.begin(), samples.begin() + 3200));
}

// At 44100 Hz a tick is 441 samples, an odd number. The player sends 440 and 442 in turn, so two
// ticks make exactly 882 and the rate holds on average.
TEST(Player, OddSampleCountsAlternateAroundTheTick) {
  TempDir dir;
  const std::string path = dir.file("odd.pcm");
  write_file(path, as_bytes(pattern(44100)));
  PlayerRun play;
  Filter* p = play.player();
  ASSERT_EQ(call(p, kMethodSetSampleRate, 44100), 0);
  ASSERT_EQ(open_path(p, kPlayerOpen, path), 0);
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  ASSERT_TRUE(play.collect(6));
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(play.blocks()[i].samples.size(), i % 2 == 0 ? 440u : 442u) << i;
  // Timestamps follow the samples really sent, 0, 440, 882, and not a fixed step of 441.
  EXPECT_EQ(play.blocks()[1].timestamp, 440u);
  EXPECT_EQ(play.blocks()[2].timestamp, 882u);
}

TEST(Player, SwapsBigEndianSamplesForL16) {
  TempDir dir;
  const std::string path = dir.file("be.pcm");
  // The first sample, 0x0102, has two different bytes. The file holds it as 01 02, which a
  // little-endian host would read as 0x0201 if the player did not swap.
  std::vector<int16_t> samples = pattern(1600, 0x102);
  std::vector<uint8_t> be = as_bytes(samples);
  for (size_t i = 0; i < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  write_file(path, be);
  PlayerRun play;
  Filter* p = play.player();
  // The format's name, L16, is what selects big-endian input; the file itself is raw and says
  // nothing about byte order.
  PinFormat pf{0, factory_get_format(play.factory(), kFormatAudio, "L16", 8000, 1, nullptr)};
  ASSERT_EQ(filter_call_method(p, kMethodSetInputFormat, &pf), 0);
  PinFormat out{0, nullptr};
  ASSERT_EQ(filter_call_method(p, kMethodGetOutputFormat, &out), 0);
  EXPECT_EQ(out.format, pf.format);
  ASSERT_EQ(open_path(p, kPlayerOpen, path), 0);
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  ASSERT_TRUE(play.collect(10));
  // At 8000 Hz a block is 80 samples, so ten blocks are 800.
  EXPECT_EQ(play.samples(0, 10), std::vector<int16_t>(samples.begin(), samples.begin() + 800));
}

TEST(Player, SeeksAndStopsBackToTheStart) {
  TempDir dir;
  const std::string path = dir.file("seek.wav");
  std::vector<int16_t> samples = pattern(16000, 5);
  write_wav(path, 16000, 1, samples);
  PlayerRun play;
  Filter* p = play.player();
  ASSERT_EQ(open_path(p, kPlayerOpen, path), 0);
  // The position is in milliseconds: 500 ms at 16 kHz is sample 8000. A seek before the start must
  // still hold once playing begins.
  ASSERT_EQ(call(p, kPlayerSeek, 500), 0);
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  ASSERT_TRUE(play.collect(2));
  EXPECT_EQ(play.samples(0, 1), std::vector<int16_t>(samples.begin() + 8000, samples.begin() + 8160));
  // Stop pauses and also rewinds. The next block to arrive, the third, must be the file's first
  // 160 samples, with nothing left over from the read-ahead filled around sample 8000.
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStop), 0);
  EXPECT_EQ(state_of(p, kPlayerIfGetState), kFilePaused);
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  ASSERT_TRUE(play.collect(3));
  EXPECT_EQ(play.samples(2, 3), std::vector<int16_t>(samples.begin(), samples.begin() + 160));
  EXPECT_EQ(call(p, kPlayerSeek, -1), -1);
}

// The second open comes without a close. The player has to end the first file's reader itself and
// must not play anything that reader had already fetched.
TEST(Player, OpeningASecondFileClosesTheFirst) {
  TempDir dir;
  write_wav(dir.file("a.wav"), 16000, 1, pattern(16000, 1000));
  write_file(dir.file("b.pcm"), as_bytes(std::vector<int16_t>(8000, 7)));
  PlayerRun play;
  Filter* p = play.player();
  ASSERT_EQ(open_path(p, kPlayerOpen, dir.file("a.wav")), 0);
  // Counted with one file open, so the number includes one reader thread. After the second open it
  // has to settle at the same value; a higher one means the first thread is still there.
  const int threads_with_one = thread_count();
  ASSERT_EQ(call(p, kMethodSetSampleRate, 8000), 0);
  ASSERT_EQ(open_path(p, kPlayerIfOpen, dir.file("b.pcm")), 0);
  EXPECT_EQ(settled_thread_count(threads_with_one), threads_with_one);  // the first reader's thread has ended
  int v = 0;
  ASSERT_EQ(filter_call_method(p, kMethodGetSampleRate, &v), 0);
  EXPECT_EQ(v, 8000);  // a raw file keeps the configured format
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  ASSERT_TRUE(play.collect(3));
  // Three blocks of 80 samples at 8000 Hz, all 7. The first file's samples start at 1000, so any
  // leftover would show.
  EXPECT_EQ(play.samples(0, 3), std::vector<int16_t>(240, 7));
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerIfClose), 0);
  ASSERT_EQ(filter_call_method(p, kPlayerIsClosed, &v), 0);
  EXPECT_EQ(v, 1);
}

TEST(Player, RefusesMissingFilesAndOtherSampleFormats) {
  TempDir dir;
  PlayerRun play;
  Filter* p = play.player();
  EXPECT_EQ(open_path(p, kPlayerOpen, dir.file("nothing.wav")), -1);
  EXPECT_EQ(state_of(p, kPlayerIfGetState), kFileClosed);
  // After a failed open there is nothing to start.
  EXPECT_EQ(filter_call_method_noarg(p, kPlayerStart), -1);
  // An 8-bit WAV file.
  std::vector<uint8_t> file(kWavHeaderSize);
  // wav_header_fill describes 16-bit audio, so the two fields below are patched. Both are 16-bit
  // little-endian, and writing the low byte is enough for values this small.
  wav_header_fill(file.data(), 8000, 1, 100);
  file[32] = 1;  // bytes per frame
  file[34] = 8;  // bits per sample
  file.resize(kWavHeaderSize + 100, 0x80);
  write_file(dir.file("8bit.wav"), file);
  EXPECT_EQ(open_path(p, kPlayerOpen, dir.file("8bit.wav")), -1);
  EXPECT_EQ(state_of(p, kPlayerIfGetState), kFileClosed);
}

TEST(Player, PlaysPushedPcm) {
  PlayerRun play;
  Filter* p = play.player();
  // With the app feed on, a null path is a valid open: the PCM comes from kPlayerPush instead of a
  // file. The feed has to be open before the first push, or the push is refused.
  ASSERT_EQ(call(p, kPlayerSetAppFeed, 1), 0);
  ASSERT_EQ(call(p, kMethodSetSampleRate, 16000), 0);
  ASSERT_EQ(filter_call_method(p, kPlayerOpen, nullptr), 0);
  ASSERT_EQ(filter_call_method_noarg(p, kPlayerStart), 0);
  std::vector<int16_t> samples = pattern(16000, 11);
  // Pushes a full second, 100 blocks, before the first pass, while only 40 blocks are collected
  // below.
  for (size_t i = 0; i < samples.size(); i += 160)
    ASSERT_EQ(filter_call_method(p, kPlayerPush, make_pcm_block(std::vector<int16_t>(samples.begin() + i, samples.begin() + i + 160))), 0);
  ASSERT_TRUE(play.collect(40));
  std::vector<int16_t> played = play.samples(0, 40);
  // Zero-filled blocks come while pushed data moves into the read-ahead; then the data in order.
  auto first = std::find_if(played.begin(), played.end(), [](int16_t v) { return v != 0; });
  // The pattern runs from 11 to 16010 and holds no zero, so the first non-zero sample is the first
  // pushed one.
  ASSERT_NE(first, played.end());
  std::vector<int16_t> tail(first, played.end());
  while (!tail.empty() && tail.back() == 0) tail.pop_back();
  // Only zeros at the two ends were trimmed. A zero-filled block in the middle of the data, or a
  // lost or reordered block, still makes this fail.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), samples.begin()));
  // A feed that runs dry is not at its end: more may be pushed, so no event is expected.
  EXPECT_EQ(play.events().count(kPlayerEventEndOfFile), 0);
}

TEST(Player, PushWithoutAnOpenFeedIsRefused) {
  PlayerRun play;
  // Neither the app feed nor an open was requested, so the block has nowhere to go.
  EXPECT_EQ(filter_call_method(play.player(), kPlayerPush, make_pcm_block({1, 2, 3})), -1);
}

TEST(Player, FrontsACaptureReader) {
  PlayerRun play;
  Filter* p = play.player();
  Filter* reader = make_constant_source(160, 1, 42);
  // The reader is handed over before capture is switched on. From then on the player passes on the
  // reader's blocks and forwards method calls to it, instead of playing a file.
  player_set_capture_reader(p, reader);
  player_set_capture(p, true);
  int v = 0;
  EXPECT_EQ(filter_call_method(p, kMethodGetSampleRate, &v), -1);  // forwarded: the reader has no methods
  ASSERT_TRUE(play.collect(5));
  // Five blocks of 160 samples, each sample 42, as the reader made them.
  EXPECT_EQ(play.samples(0, 5), std::vector<int16_t>(800, 42));
  play.chain().detach();
  // The reader is not part of the chain, so the player must have passed the detach on to it. It
  // has to be off the ticker before it is destroyed below.
  EXPECT_EQ(reader->ticker, nullptr);
  // The chain destroys just the filters it was given, so the reader is the test's to free.
  filter_destroy(reader);
}

TEST(Player, MalformedWavHeadersNeverCrash) {
  TempDir dir;
  const std::string path = dir.file("fuzz.wav");
  std::vector<uint8_t> valid(kWavHeaderSize);
  wav_header_fill(valid.data(), 16000, 1, 4000);
  std::vector<uint8_t> pcm = as_bytes(pattern(2000));
  valid.insert(valid.end(), pcm.begin(), pcm.end());
  std::mt19937 rng(11);
  // One player serves all 300 files, so whatever a bad file leaves behind is carried into the next
  // open.
  PlayerRun play;
  Filter* p = play.player();
  play.chain().attach();
  for (int iteration = 0; iteration < 300; ++iteration) {
    std::vector<uint8_t> file = valid;
    switch (iteration % 4) {
      case 0:  // random bytes in the header
        // Four bytes, at offsets 0 to 59: the 44-byte header and the first 16 bytes of samples.
        for (int i = 0; i < 4; ++i)
          file[std::uniform_int_distribution<size_t>(0, 59)(rng)] = static_cast<uint8_t>(rng());
        break;
      case 1:  // cut anywhere in the header
        file.resize(std::uniform_int_distribution<size_t>(0, 70)(rng));
        break;
      case 2: {  // absurd chunk sizes
        // Offset 16 holds the size of the format chunk and offset 40 that of the data chunk;
        // either gets a random 32-bit value.
        size_t at = std::uniform_int_distribution<int>(0, 1)(rng) ? 16 : 40;
        uint32_t size = static_cast<uint32_t>(rng());
        std::memcpy(file.data() + at, &size, 4);
        break;
      }
      default:  // an extra chunk before the data, possibly with nonsense in it
        // Goes in at 36, where the data chunk began. The declared size and the number of filler
        // bytes are drawn separately, so they mostly disagree: with 10 declared and 30 present,
        // the next chunk header is looked for among the filler.
        file.insert(file.begin() + 36, {'L', 'I', 'S', 'T', static_cast<uint8_t>(rng() % 64), 0, 0, 0});
        file.insert(file.begin() + 44, static_cast<size_t>(rng() % 64), 0x55);
    }
    write_file(path, file);
    // Refusing a damaged file is a correct outcome. The checks below are for files that were
    // accepted.
    if (open_path(p, kPlayerOpen, path) != 0) continue;
    int rate = 0, channels = 0;
    filter_call_method(p, kMethodGetSampleRate, &rate);
    filter_call_method(p, kMethodGetChannels, &channels);
    // An accepted file must have a usable format, since block sizes are worked out from it and a
    // rate or channel count of 0 would give empty blocks.
    EXPECT_GE(rate, 1);
    EXPECT_GE(channels, 1);
    if (rate > 48000 || channels > 2) call(p, kMethodSetSampleRate, 8000);  // keep the blocks small
    filter_call_method_noarg(p, kPlayerStart);
    // A few passes with short sleeps let the reader and the playing side both work on the file
    // before it is closed, often in the middle.
    for (int i = 0; i < 15; ++i) {
      play.chain().step();
      usleep(50);
    }
    filter_call_method_noarg(p, kPlayerClose);
  }
  // Covers the blocks of all accepted files together, since the sink keeps collecting across
  // iterations.
  for (const CollectedBlock& b : play.blocks()) EXPECT_FALSE(b.samples.empty());
}

}  // namespace

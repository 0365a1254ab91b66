// The Java-backed file decoder against an in-process JVM running the SDK's AndroidFileDecoder over
// the host stand-ins of MediaExtractor and MediaCodec, which decode 16-bit WAV files. The tests
// write WAV files, read the decoder's queues the way the players do and compare the PCM; then the
// mixer manager drives real decoders end to end. Waits are bounded; nothing asserts on timing.
#include <gtest/gtest.h>
#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelEngine/file_decoder.h"
#include "ChannelEngine/file_decoder_android.h"
#include "ChannelEngine/jni/jni_references.h"
#include "ChannelEngine/mixer_manager.h"
#include "foundation/jni_env.h"
#include "jvm_fixture.h"
#include "mixer_test_support.h"
#include "support/log_capture.h"

namespace kiv_test {
namespace {

// Filled in by the JVM environment registered below and null until then, which is why the fixture
// checks it before each test.
JavaVM* g_vm = nullptr;
// Belongs to the thread that set the JVM up. A JNIEnv must not be used on another thread, so the
// threads started in the tests fetch their own with Kiv::getJniEnv().
JNIEnv* g_env = nullptr;

// The room API binding keeps the decoder class at the first join; here it is kept at start-up.
class DecoderClassEnvironment : public ::testing::Environment {
 public:
  // The local reference is deleted right after the class is handed over, so
  // keepFileDecoderJavaClass has to hold a reference of its own for the decoders created later.
  void SetUp() override {
    jclass cls = find_stand_in(g_env, "com/kivaudio/sdk/channel/AndroidFileDecoder");
    ASSERT_NE(nullptr, cls);
    Kiv::jni::keepFileDecoderJavaClass(g_env, cls);
    g_env->DeleteLocalRef(cls);
  }
};

// GoogleTest sets environments up in the order of registration and tears them down in reverse. The
// JVM must therefore be registered before the decoder class, which needs `g_env`. GoogleTest also
// takes ownership of both objects, so nothing here deletes them.
const auto* const kJvm = ::testing::AddGlobalTestEnvironment(new AndroidStubsJvm(&g_vm, &g_env));
const auto* const kDecoderClass = ::testing::AddGlobalTestEnvironment(new DecoderClassEnvironment);

// The stand-in extractor hands out samples of this many frames (MediaExtractor.FRAMES_PER_SAMPLE).
constexpr int kFramesPerChunk = 1024;

// Collects the decoder's notices, which arrive on another thread, and lets a test wait for the
// first one. `mutex_` guards the list, and readers get a copy of it.
class NoticeListener : public Kiv::FileDecoderStateListener {
 public:
  void onStateChanged(int state) override {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(state);
      // The action is copied under the lock but run after it is released. It may take long,
      // destroy the decoder or ask this listener for its states, which would deadlock if the lock
      // were still held.
      action = onNotice;
    }
    changed_.notify_all();
    if (action) action();
  }
  std::vector<int> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  bool notified() { return !states().empty(); }
  bool waitNotified(std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate looks at the list before waiting, so a notice that came earlier is not missed.
    // The result is false when the time runs out without one.
    return changed_.wait_for(lock, timeout, [&] { return !states_.empty(); });
  }

  std::function<void()> onNotice;  // set before the decoder starts

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> states_;
};

std::unique_ptr<Kiv::FileDecoder> newDecoder() {
  auto decoder = Kiv::createAndroidFileDecoder();
  // ASSERT_NE cannot be used in a function that returns a value, so a failure is recorded here and
  // the null pointer still reaches the caller.
  EXPECT_NE(nullptr, decoder);
  return decoder;
}

// Reads `block` bytes at a time from `queue` as a player does, until `stop()` holds after an empty
// read, `maxBytes` were read or the time-out passed.
std::vector<uint8_t> drain(Kiv::FileDecoder& decoder, int block, int queue, const std::function<bool()>& stop,
                           size_t maxBytes = SIZE_MAX, std::chrono::milliseconds timeout = 20000ms) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(static_cast<size_t>(block));
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The limit is checked before each read, so the result may pass `maxBytes` by less than one
  // block; callers that need an exact size pass a multiple of the block. Running out of time is no
  // failure here: the caller gets what was read, and its comparison shows the gap.
  while (out.size() < maxBytes && std::chrono::steady_clock::now() < end) {
    const int n = decoder.readData(buffer.data(), block, queue);
    if (n == block) {
      out.insert(out.end(), buffer.begin(), buffer.end());
      // `stop()` is not asked after a full block. Data still queued when the notice arrives is
      // thus read before the loop can end.
      continue;
    }
    // A read gives either a whole block or nothing; any other count is an error.
    EXPECT_EQ(0, n);
    if (stop()) break;
    std::this_thread::sleep_for(1ms);
  }
  return out;
}

std::vector<uint8_t> repeated(const std::vector<uint8_t>& pcm, int times) {
  std::vector<uint8_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

std::vector<uint8_t> prefix(const std::vector<uint8_t>& pcm, size_t bytes) {
  // Asking for more bytes than there are gives the whole input.
  return std::vector<uint8_t>(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, pcm.size())));
}

std::vector<uint8_t> concatBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

using Strings = std::vector<std::string>;

std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes) {
  // An odd last byte is dropped. The copy avoids reading 16-bit values through a byte pointer, and
  // it relies on the host using the little-endian order of WAV data.
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

class FileDecoderJvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, g_vm);
    // A decoding thread left over from an earlier test would spoil the thread counts below, so the
    // test does not start with one.
    ASSERT_EQ(0, threadsNamed("afdt"));
  }
  // The two decoder settings are global, so they return to the values the other tests expect. The
  // files are removed only after the decoding threads ("afdt") and notice threads ("afct") are
  // gone, since a running decoder may still be reading.
  void TearDown() override {
    Kiv::setFileDecoderLegacyDequeueHandle(false);
    Kiv::setFileDecoderDequeueTimeout(100);
    EXPECT_TRUE(eventually([] { return threadsNamed("afdt") == 0 && threadsNamed("afct") == 0; }));
    removeTempFiles();
  }
};

// ---- PCM ----

TEST_F(FileDecoderJvmTest, DecodesTheWavPcmExactly) {
  struct Case {
    const char* what;
    int rate;
    int channels;
    int frames;
    bool legacy;
  };
  // The last row has 500 frames, fewer than the 1024 of one extractor sample, so the file's only
  // chunk is also its last. The third row takes the legacy buffer path.
  const std::vector<Case> cases = {
      {"16 kHz mono, 1 s", 16000, 1, 16000, false},
      {"44.1 kHz stereo, 0.5 s", 44100, 2, 22050, false},
      {"48 kHz stereo, legacy buffers", 48000, 2, 4800, true},
      {"8 kHz mono, shorter than one chunk", 8000, 1, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Kiv::setFileDecoderLegacyDequeueHandle(c.legacy);
    const std::string path = tempPath("exact");
    const auto pcm = writeWav(path, c.rate, c.channels,
                              noiseSamples(static_cast<size_t>(c.frames) * c.channels, static_cast<uint32_t>(c.rate)));
    auto decoder = newDecoder();
    ASSERT_NE(nullptr, decoder);
    NoticeListener listener;
    decoder->setStateListener(&listener);
    // Format and duration are unknown until start() has opened the file, and -1 says so. They are
    // checked again directly after start(), without waiting for decoded data.
    EXPECT_EQ(-1, decoder->getSampleRate());
    EXPECT_EQ(-1, decoder->getDuration());
    ASSERT_EQ(0, decoder->setFile(path));
    EXPECT_EQ(path, decoder->getFile());
    ASSERT_EQ(0, decoder->start(1, false));
    EXPECT_EQ(c.rate, decoder->getSampleRate());
    EXPECT_EQ(c.channels, decoder->getChannels());
    // Whole milliseconds, rounded down: 22050 frames at 44.1 kHz are 500 ms, and 500 frames at 8
    // kHz are 62 ms rather than 62.5.
    EXPECT_EQ(c.frames * 1000 / c.rate, decoder->getDuration());

    const int block = c.rate * c.channels * 2 / 100;  // 10 ms
    const auto got = drain(*decoder, block, Kiv::kFileDecoderLocalQueue, [&] { return listener.notified(); });
    ASSERT_TRUE(listener.waitNotified());
    // Reads are whole blocks: a tail shorter than one block is never handed out.
    EXPECT_EQ(prefix(pcm, pcm.size() / block * block), got);
    EXPECT_EQ(std::vector<int>{Kiv::kFileDecoderFinished}, listener.states());
    // The notice carries Finished, but by then the decoder itself is back at Stopped. getState()
    // shows Finished in between, when decoding has ended and queued data is still unread.
    EXPECT_EQ(Kiv::kFileDecoderStopped, decoder->getState());
  }
}

TEST_F(FileDecoderJvmTest, LoopCountPlaysTheFileThatManyTimes) {
  const std::string path = tempPath("loop");
  const auto pcm = writeWav(path, 16000, 1, noiseSamples(4000, 7));  // 250 ms
  LogCapture log;
  auto decoder = newDecoder();
  NoticeListener listener;
  decoder->setStateListener(&listener);
  decoder->setFile(path);
  ASSERT_EQ(0, decoder->start(2, false));
  const auto got = drain(*decoder, 320, 0, [&] { return listener.notified(); });
  // One pass is 8000 bytes, or 25 blocks of 320, so no tail is lost and the two passes must join
  // without a gap.
  EXPECT_EQ(repeated(pcm, 2), got);
  EXPECT_TRUE(log.contains("android decoder thread start: " + path + ", cycle: 2"));
  // The log line appears once at the end of each pass, hence twice for a count of 2.
  EXPECT_EQ(2, log.count("android decoder no data"));
}

TEST_F(FileDecoderJvmTest, EndlessLoopPlaysUntilStopped) {
  const std::string path = tempPath("endless");
  const auto pcm = writeWav(path, 16000, 1, noiseSamples(3200, 9));  // 200 ms
  auto decoder = newDecoder();
  NoticeListener listener;
  decoder->setStateListener(&listener);
  decoder->setFile(path);
  ASSERT_EQ(0, decoder->start(-1, false));
  // The stop condition never holds, so the byte limit ends the read: three passes of 6400 bytes,
  // or 60 blocks.
  const auto got = drain(*decoder, 320, 0, [] { return false; }, pcm.size() * 3);
  EXPECT_EQ(repeated(pcm, 3), got);
  // The decoding thread is still there after three passes, so the end of the file did not end it;
  // only stop() below does.
  EXPECT_TRUE(eventually([] { return threadsNamed("afdt") == 1; }));
  ASSERT_EQ(0, decoder->stop());
  EXPECT_TRUE(eventually([&] { return threadsNamed("afdt") == 0; }));
}

TEST_F(FileDecoderJvmTest, PublishingFillsBothQueuesAndEndsOnlyWhenBothRanDry) {
  const std::string path = tempPath("publish");
  // 6400 interleaved samples are 3200 stereo frames, or 12800 bytes. With blocks of 640 bytes each
  // queue delivers 20 blocks and no tail.
  const auto pcm = writeWav(path, 16000, 2, noiseSamples(6400, 3));  // 200 ms stereo
  auto decoder = newDecoder();
  NoticeListener listener;
  decoder->setStateListener(&listener);
  decoder->setFile(path);
  ASSERT_EQ(0, decoder->start(1, true));
  const int block = 640;
  // Both queues are read in turns, as the two players do.
  std::vector<uint8_t> local;
  std::vector<uint8_t> remote;
  std::vector<uint8_t> buffer(block);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while ((local.size() < pcm.size() || remote.size() < pcm.size()) && std::chrono::steady_clock::now() < end) {
    // Each queue holds its own copy of the PCM, so reading one takes nothing from the other.
    if (decoder->readData(buffer.data(), block, 0) == block) local.insert(local.end(), buffer.begin(), buffer.end());
    if (decoder->readData(buffer.data(), block, 1) == block) remote.insert(remote.end(), buffer.begin(), buffer.end());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pcm, local);
  EXPECT_EQ(pcm, remote);
  // The end is noticed by the next read that finds both queues dry.
  EXPECT_TRUE(drain(*decoder, block, 0, [&] { return listener.notified(); }).empty());
  ASSERT_TRUE(listener.waitNotified());

  // Again, with the last two blocks of the remote queue left unread: the end waits for them.
  NoticeListener second;
  // Declared after its listener and so destroyed before it, which keeps the listener alive for as
  // long as the decoder may call it.
  auto again = newDecoder();
  again->setStateListener(&second);
  again->setFile(path);
  ASSERT_EQ(0, again->start(1, true));
  // Two blocks are 1280 bytes, so reading of the remote queue pauses at 11520 of 12800 bytes.
  const size_t held_back = 2 * block;
  local.clear();
  remote.clear();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((local.size() < pcm.size() || remote.size() < pcm.size() - held_back) &&
         std::chrono::steady_clock::now() < until) {
    if (again->readData(buffer.data(), block, 0) == block) local.insert(local.end(), buffer.begin(), buffer.end());
    if (remote.size() < pcm.size() - held_back && again->readData(buffer.data(), block, 1) == block) {
      remote.insert(remote.end(), buffer.begin(), buffer.end());
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pcm, local);
  // Decoding is complete at this point and only unread remote data is left, so the missing notice
  // below cannot be put down to a decoder that is still working.
  EXPECT_TRUE(eventually([&] { return again->getState() == Kiv::kFileDecoderFinished; }));
  for (int i = 0; i < 50; ++i) {
    // Each of these reads finds the local queue dry, which would be enough to raise the notice if
    // the remote queue were not considered.
    EXPECT_EQ(0, again->readData(buffer.data(), block, 0));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(second.notified());
  // Takes the two blocks held back; the empty read after them finds both queues dry and raises the
  // notice.
  const auto tail = drain(*again, block, 1, [&] { return second.notified(); });
  EXPECT_EQ(pcm, concatBytes(remote, tail));
  EXPECT_TRUE(second.waitNotified());
}

TEST_F(FileDecoderJvmTest, UnpublishedDecoderHasNoRemoteQueue) {
  const std::string path = tempPath("noremote");
  writeWav(path, 16000, 1, noiseSamples(1600, 5));
  auto decoder = newDecoder();
  decoder->setFile(path);
  ASSERT_EQ(0, decoder->start(1, false));
  std::vector<uint8_t> buffer(32);
  // Fifty tries spread over at least 50 ms give the decoder time to produce data, so the zeros do
  // not merely mean that nothing was decoded yet.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(0, decoder->readData(buffer.data(), 32, 1));
    std::this_thread::sleep_for(1ms);
  }
  // Data in the local queue confirms that decoding did run while the remote reads gave nothing.
  EXPECT_TRUE(eventually([&] { return decoder->readData(buffer.data(), 32, 0) == 32; }));
}

// ---- States ----

TEST_F(FileDecoderJvmTest, StateRulesOfTheOperations) {
  const std::string path = tempPath("states");
  // One second is far more than the queue takes without a reader, so the decoder cannot reach the
  // end of the file by itself between the calls below.
  writeWav(path, 16000, 1, noiseSamples(16000, 11));
  auto decoder = newDecoder();
  EXPECT_EQ(Kiv::kFileDecoderStopped, decoder->getState());
  EXPECT_EQ(-1, decoder->pause());
  EXPECT_EQ(-1, decoder->resume());
  EXPECT_EQ(0, decoder->setFile(path));
  EXPECT_EQ(0, decoder->start(1, false));
  EXPECT_EQ(Kiv::kFileDecoderPlaying, decoder->getState());
  // The file can be set while the decoder is stopped, but not once it is playing.
  EXPECT_EQ(-1, decoder->setFile(path));
  EXPECT_EQ(-1, decoder->resume());
  // Starting a playing decoder counts as success and leaves it playing, while resume() in the same
  // state is refused because there is no pause to end.
  EXPECT_EQ(0, decoder->start(1, false));  // already started
  EXPECT_EQ(0, decoder->pause());
  EXPECT_EQ(Kiv::kFileDecoderPaused, decoder->getState());
  EXPECT_EQ(-1, decoder->pause());
  EXPECT_EQ(0, decoder->start(1, false));  // from pause to playing
  EXPECT_EQ(Kiv::kFileDecoderPlaying, decoder->getState());
  EXPECT_EQ(0, decoder->pause());
  EXPECT_EQ(0, decoder->resume());
  EXPECT_EQ(0, decoder->stop());
  // A second stop() succeeds as well, so callers need not track whether they stopped already.
  EXPECT_EQ(0, decoder->stop());
  // The state stays at Finished because the queued data is never read; only a read that finds the
  // queue dry leads on to the notice and to Stopped.
  EXPECT_TRUE(eventually([&] { return decoder->getState() == Kiv::kFileDecoderFinished; }));
}

TEST_F(FileDecoderJvmTest, PauseHoldsDecodingAndResumeContinuesWhereItStopped) {
  const std::string path = tempPath("pause");
  const auto pcm = writeWav(path, 16000, 1, noiseSamples(16000, 13));
  auto decoder = newDecoder();
  NoticeListener listener;
  decoder->setStateListener(&listener);
  decoder->setFile(path);
  ASSERT_EQ(0, decoder->start(1, false));
  // Twenty blocks, or 200 ms of sound, are read before the pause, so the decoder is stopped in the
  // middle of the file.
  auto got = drain(*decoder, 320, 0, [] { return false; }, 6400);
  ASSERT_EQ(0, decoder->pause());
  // What was queued before the pause still comes out (with the chunk the thread held while the
  // queue was full), then nothing.
  auto last_data = std::chrono::steady_clock::now();
  std::vector<uint8_t> queued;
  std::vector<uint8_t> buffer(320);
  // The clock restarts with every block, so the loop ends after 200 ms without data and not 200 ms
  // after the pause.
  while (std::chrono::steady_clock::now() - last_data < 200ms) {
    if (decoder->readData(buffer.data(), 320, 0) == 320) {
      queued.insert(queued.end(), buffer.begin(), buffer.end());
      last_data = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  // The bound is 3200 + 4096 = 7296 bytes: twice the 1600-byte queue limit plus two chunks of 1024
  // 16-bit frames. A decoder that went on through the pause would pass it, as 25600 bytes are
  // still to come.
  EXPECT_LE(queued.size(), 2u * 1600 + 2 * kFramesPerChunk * 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(0, decoder->readData(buffer.data(), 320, 0));
  EXPECT_EQ(Kiv::kFileDecoderPaused, decoder->getState());
  // A dry queue in a paused decoder is not the end of the file, so the empty reads above must not
  // have raised the notice.
  EXPECT_FALSE(listener.notified());
  ASSERT_EQ(0, decoder->resume());
  auto rest = drain(*decoder, 320, 0, [&] { return listener.notified(); });
  // The three parts joined must equal the file, so nothing is lost or repeated at the pause. A
  // rest shorter than one block may stay queued during the pause and then comes out first after
  // resume().
  EXPECT_EQ(pcm, concatBytes(concatBytes(got, queued), rest));
}

TEST_F(FileDecoderJvmTest, StopWhileHeldByBackPressureAppendsTheChunkInHandAndEnds) {
  const std::string path = tempPath("backpressure");
  const auto pcm = writeWav(path, 16000, 1, noiseSamples(32000, 17));
  auto decoder = newDecoder();
  decoder->setFile(path);
  ASSERT_EQ(0, decoder->start(1, false));
  // Nobody reads: the first chunk (2048 bytes) is over the 1600-byte limit, so the thread holds
  // the second chunk until it is stopped.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(eventually([] { return threadsNamed("afdt") == 1; }));
  ASSERT_EQ(0, decoder->stop());
  EXPECT_TRUE(eventually([&] { return decoder->getState() == Kiv::kFileDecoderFinished; }));
  EXPECT_TRUE(eventually([] { return threadsNamed("afdt") == 0; }));
  // The condition always holds, so the read ends at the first empty result. Blocks of 64 bytes
  // divide the expected 4096 evenly and leave no tail behind.
  const auto got = drain(*decoder, 64, 0, [] { return true; });
  // Both chunks must be there: the one queued at once and the one the thread was holding when
  // stop() came. Two chunks of 1024 frames at 2 bytes make 4096 bytes.
  EXPECT_EQ(prefix(pcm, 2 * kFramesPerChunk * 2), got);
}

TEST_F(FileDecoderJvmTest, FilesThatCannotBeDecodedFailToStart) {
  const std::string missing = tempPath("missing");
  std::remove(missing.c_str());
  const std::string text = tempPath("text");
  {
    std::ofstream f(text);
    f << "not a sound file at all, just some words";
  }
  const std::string eight_bit = tempPath("eightbit");
  {
    // A well-formed WAV file that is refused for its sample size alone: PCM, mono, 8000 Hz, 8
    // bits. The RIFF size is 36 header bytes plus 8 data bytes, and the data is 0x80, which is
    // silence in unsigned 8-bit sound.
    std::string h = "RIFF";
    putLe(h, 36 + 8, 4);
    h += "WAVEfmt ";
    putLe(h, 16, 4);
    putLe(h, 1, 2);
    putLe(h, 1, 2);
    putLe(h, 8000, 4);
    putLe(h, 8000, 4);
    putLe(h, 1, 2);
    putLe(h, 8, 2);
    h += "data";
    putLe(h, 8, 4);
    h += std::string(8, '\x80');
    std::ofstream f(eight_bit, std::ios::binary);
    f << h;
  }
  for (const std::string& path : {missing, text, eight_bit}) {
    SCOPED_TRACE(path);
    LogCapture log;
    auto decoder = newDecoder();
    decoder->setFile(path);
    // The failure is reported by start() itself and not later through a notice. No decoding thread
    // may be left behind either.
    EXPECT_EQ(-1, decoder->start(1, false));
    EXPECT_TRUE(log.contains("java android decoder start failed"));
    EXPECT_EQ(0, threadsNamed("afdt"));
  }
}

// ---- Pitch and position ----

// Zero crossings per second of a mono signal.
double crossingRate(const std::vector<int16_t>& s, int rate) {
  int crossings = 0;
  // Each change of sign between neighbours counts once, with zero taken as positive. A sine
  // crosses zero twice per period, so 440 Hz gives about 880 crossings per second.
  for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return s.empty() ? 0.0 : crossings * static_cast<double>(rate) / static_cast<double>(s.size());
}

TEST_F(FileDecoderJvmTest, PitchShiftsBySemitones) {
  const std::string path = tempPath("sine");
  std::vector<int16_t> sine(32000);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * i / 16000.0));
  writeWav(path, 16000, 1, sine);
  const double original = crossingRate(sine, 16000);  // 880 crossings per second
  struct Case {
    int pitch;
    double factor;
  };
  // A semitone multiplies the frequency by 2^(1/12). Twelve up double it, twelve down halve it,
  // and seven up give about 1.498.
  for (const Case& c : {Case{12, 2.0}, Case{-12, 0.5}, Case{7, std::pow(2.0, 7 / 12.0)}}) {
    SCOPED_TRACE(c.pitch);
    auto decoder = newDecoder();
    NoticeListener listener;
    decoder->setStateListener(&listener);
    decoder->setFile(path);
    ASSERT_EQ(0, decoder->setPitch(c.pitch));
    ASSERT_EQ(0, decoder->start(1, false));
    const auto got = samplesOf(drain(*decoder, 320, 0, [&] { return listener.notified(); }));
    // More than 16000 of the 32000 samples must arrive. This also keeps the trimming below valid,
    // which takes 4000 samples from the front and 2000 from the end.
    ASSERT_GT(got.size(), sine.size() / 2);
    // Skip the processor's start-up.
    const std::vector<int16_t> steady(got.begin() + 4000, got.end() - 2000);
    const double ratio = crossingRate(steady, 16000) / original;
    // The tolerance of 6 percent is about one semitone (5.9 percent), so a missing shift or one in
    // the wrong direction fails clearly.
    EXPECT_NEAR(c.factor, ratio, c.factor * 0.06);
  }
}

TEST_F(FileDecoderJvmTest, SeekMovesTheDecodingPosition) {
  const std::string path = tempPath("seek");
  std::vector<int16_t> ramp(24000);  // each sample holds its frame number
  // The 24000 values fit into 16 bits without wrapping, so each sample names its place in the file
  // without doubt.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i);
  writeWav(path, 16000, 1, ramp);
  auto decoder = newDecoder();
  NoticeListener listener;
  decoder->setStateListener(&listener);
  decoder->setFile(path);
  ASSERT_EQ(0, decoder->start(1, false));
  // 3200 bytes are 1600 frames, or the first 100 ms, which is well before the seek target.
  auto got = drain(*decoder, 320, 0, [] { return false; }, 3200);
  EXPECT_LT(decoder->getCurPosition(), 500);
  ASSERT_EQ(0, decoder->seekTo(1000));
  auto rest = drain(*decoder, 320, 0, [&] { return listener.notified(); });
  const auto samples = samplesOf(concatBytes(got, rest));
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(0, samples[0]);
  size_t jump = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    // The first value that does not follow its predecessor marks the seek. Data queued before the
    // seek may still precede it, so the test looks for the jump instead of assuming where it is.
    if (samples[i] != samples[i - 1] + 1) {
      jump = i;
      break;
    }
  }
  ASSERT_GT(jump, 0u);
  // Decoding resumes at the chunk boundary closest to 1 s (frame 16000), then runs to the end.
  EXPECT_NEAR(16000, samples[jump], kFramesPerChunk);
  // After the jump the ramp must run on without a gap, which also rules out old data appearing
  // behind the new.
  for (size_t i = jump + 1; i < samples.size(); ++i) ASSERT_EQ(samples[i - 1] + 1, samples[i]) << i;
  // One chunk is 1024 / 16000 s = 64 ms, so decoding that resumed a chunk early still counts as
  // having reached the target.
  EXPECT_GE(decoder->getCurPosition(), 1000 - 64);
  // A negative position is refused.
  EXPECT_EQ(-1, decoder->seekTo(-5));
}

// ---- Threads ----

// The Java seek waits for the Java object's monitor, which a whole decode step holds. Meanwhile the
// players' reads on the audio threads must not wait: here another thread holds the monitor while one
// thread seeks, and a read must come back before the monitor is let go.
TEST_F(FileDecoderJvmTest, ReadsDoNotWaitForASeekThatWaitsForTheJavaDecoder) {
  const std::string path = tempPath("seekwait");
  writeWav(path, 16000, 1, std::vector<int16_t>(32000, 7));
  // Created through the concrete class, because the test needs javaObject() to lock the same
  // monitor that the Java seek waits for.
  auto created = Kiv::AndroidFileDecoder::create();
  ASSERT_NE(nullptr, created);
  Kiv::AndroidFileDecoder* decoder = created.get();
  NoticeListener listener;
  decoder->setStateListener(&listener);
  decoder->setFile(path);
  ASSERT_EQ(0, decoder->start(1, false));
  ASSERT_EQ(3200u, drain(*decoder, 320, 0, [] { return false; }, 3200).size());

  std::mutex mutex;
  std::condition_variable changed;
  // `held`, `letGo` and `seekingThread` below are shared between the threads and guarded by
  // `mutex`; `changed` announces each change to them.
  bool held = false;
  bool letGo = false;
  std::thread holder([&] {
    JNIEnv* env = Kiv::getJniEnv();
    ASSERT_NE(nullptr, env);
    // A Java monitor belongs to the thread that entered it, so this thread stays alive, waits for
    // `letGo` and leaves the monitor itself.
    env->MonitorEnter(decoder->javaObject());
    {
      std::unique_lock<std::mutex> lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return letGo; });
    }
    env->MonitorExit(decoder->javaObject());
    Kiv::detachJniEnv(env);
  });
  auto letTheMonitorGo = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    letGo = true;
    changed.notify_all();
  };
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The seek may start only once the monitor is taken; otherwise it could finish at once and the
    // test would prove nothing.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
  }

  // The seeking thread, as Java sees it: blocked on the monitor, that is inside the Java seek.
  jobject seekingThread = nullptr;
  // -2 is neither of the results seekTo() gives in these tests, 0 and -1, so a seek that never
  // returned cannot pass for one that did.
  std::atomic<int> seekResult{-2};
  std::thread seeker([&] {
    JNIEnv* env = Kiv::getJniEnv();
    jclass threadClass = env->FindClass("java/lang/Thread");
    jmethodID current = env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
    jobject self = env->CallStaticObjectMethod(threadClass, current);
    if (env->ExceptionCheck()) env->ExceptionClear();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The local reference from currentThread() is valid on this thread only. A global one is
      // needed for the main thread to ask about this thread's state.
      seekingThread = env->NewGlobalRef(self);
      changed.notify_all();
    }
    env->DeleteLocalRef(self);
    env->DeleteLocalRef(threadClass);
    // Expected to block here until the monitor is let go, so everything the main thread needs is
    // published before this call.
    seekResult = decoder->seekTo(500);
    Kiv::detachJniEnv(env);
  });
  auto blockedInTheSeek = [&] {
    JNIEnv* env = Kiv::getJniEnv();
    jobject thread = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      thread = seekingThread;
    }
    // The seeking thread has not published itself yet, so the caller polls again.
    if (thread == nullptr) return false;
    jclass threadClass = env->FindClass("java/lang/Thread");
    jmethodID getState = env->GetMethodID(threadClass, "getState", "()Ljava/lang/Thread$State;");
    jobject state = env->CallObjectMethod(thread, getState);
    if (env->ExceptionCheck()) env->ExceptionClear();
    jclass enumClass = env->FindClass("java/lang/Enum");
    jmethodID name = env->GetMethodID(enumClass, "name", "()Ljava/lang/String;");
    auto text = static_cast<jstring>(env->CallObjectMethod(state, name));
    if (env->ExceptionCheck()) env->ExceptionClear();
    const char* chars = env->GetStringUTFChars(text, nullptr);
    // Java reports BLOCKED for a thread that waits to enter a monitor. Sleeping or waiting on a
    // condition has other states, so this tells the wait for the decoder's monitor from other
    // delays.
    const bool blocked = std::string(chars) == "BLOCKED";
    env->ReleaseStringUTFChars(text, chars);
    // The check is polled on a thread that does not return to Java in between, so local references
    // would pile up if they were not deleted in each round.
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(enumClass);
    env->DeleteLocalRef(state);
    env->DeleteLocalRef(threadClass);
    return blocked;
  };
  const bool seekWaits = eventually(blockedInTheSeek);
  // A fatal assertion would return here with threads still joinable, and destroying those ends the
  // process. The failure is only recorded, and the test goes on to release and join them.
  EXPECT_TRUE(seekWaits) << "the seek did not reach the Java decoder's monitor";

  // A read while the seek waits comes back; on a decoder that seeks under its queue lock it would
  // wait for the monitor too.
  std::atomic<bool> readDone{false};
  // The read gets a thread of its own so that a blocked read fails the bounded wait below instead
  // of hanging the test. What it reads does not matter, only that it returns.
  std::thread reader([&] {
    std::vector<uint8_t> buffer(320);
    decoder->readData(buffer.data(), 320, 0);
    readDone = true;
  });
  EXPECT_TRUE(eventually([&] { return readDone.load(); }, 5000ms)) << "a read waited for the seek";

  // Must come before the joins: the holder waits for this signal, and the seek waits for the
  // monitor the holder then leaves.
  letTheMonitorGo();
  holder.join();
  seeker.join();
  reader.join();
  EXPECT_EQ(0, seekResult.load());
  // Freed after the seeker has been joined and the last poll is done, so nobody uses the reference
  // any more.
  Kiv::getJniEnv()->DeleteGlobalRef(seekingThread);
  decoder->stop();
  // The listener was declared after the decoder and would be destroyed first. Destroying the
  // decoder here keeps the listener valid for its whole life.
  created.reset();
}

TEST_F(FileDecoderJvmTest, ListenerMayDestroyTheDecoderFromTheNotice) {
  const std::string path = tempPath("notice");
  writeWav(path, 16000, 1, noiseSamples(1600, 19));
  auto decoder = newDecoder();
  std::mutex mutex;
  std::unique_ptr<Kiv::FileDecoder> owned = std::move(decoder);
  Kiv::FileDecoder* raw = owned.get();
  NoticeListener listener;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> on_notice_thread{false};
  // Runs on the notice thread, so the decoder's destructor does too and must not wait for that
  // thread to end. The thread name is compared to prove that the reader is not the one calling.
  listener.onNotice = [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    on_notice_thread.store(std::string(name) == "afct");
    // Keeps the destruction from overlapping a read in the loop below. That loop calls readData()
    // with this lock held, so a notice delivered on the reading thread would deadlock here.
    std::lock_guard<std::mutex> lock(mutex);
    owned.reset();
    // Set after reset() has returned, so the test learns that the destructor ran to its end and
    // not just that the notice came.
    destroyed.store(true);
  };
  raw->setStateListener(&listener);
  raw->setFile(path);
  ASSERT_EQ(0, raw->start(1, false));
  std::vector<uint8_t> buffer(320);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!listener.notified() && std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The reads are needed for more than the data: the end is noticed by a read that finds the
      // queue dry. The pointer is tested under the lock because the notice may already have
      // destroyed the decoder.
      if (owned) owned->readData(buffer.data(), 320, 0);
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
  EXPECT_TRUE(on_notice_thread.load());
  EXPECT_TRUE(eventually([] { return threadsNamed("afct") == 0 && threadsNamed("afdt") == 0; }));
}

TEST_F(FileDecoderJvmTest, DestroyingARunningOrPausedDecoderStopsItsThread) {
  const std::string path = tempPath("destroy");
  writeWav(path, 16000, 1, noiseSamples(16000, 23));
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause);
    auto decoder = newDecoder();
    decoder->setFile(path);
    // An endless loop, so the thread cannot end by itself before the destructor runs.
    ASSERT_EQ(0, decoder->start(-1, false));
    EXPECT_TRUE(eventually([] { return threadsNamed("afdt") == 1; }));
    if (pause) decoder->pause();
    LogCapture log;
    decoder.reset();
    EXPECT_TRUE(log.contains("android decoder destroyed: " + path));
    // Checked without waiting, unlike after stop(): the destructor must not return before the
    // decoding thread has ended, whether it was playing or paused.
    EXPECT_EQ(0, threadsNamed("afdt"));
  }
}

// ---- Through the mixer manager ----

class MixerWithJavaDecoderTest : public FileDecoderJvmTest {
 protected:
  PlayerEngine engine;
  MusicModeEngine audio;
  RecordingListener listener;
  std::unique_ptr<Kiv::MixerManager> mixer;

  void SetUp() override {
    FileDecoderJvmTest::SetUp();
    engine.pumpFrameMs = 10;
    mixer = std::make_unique<Kiv::MixerManager>(&engine, &audio, nullptr, &listener);
  }
  void TearDown() override {
    // The base class waits for the decoding threads to disappear, so the manager and the decoders
    // it owns must be gone before that.
    mixer.reset();
    FileDecoderJvmTest::TearDown();
  }
};

TEST_F(MixerWithJavaDecoderTest, PublishedSoundPlaysTwiceToBothPlayersThenReportsItsEnd) {
  const std::string path = tempPath("mixer_sound");
  const auto pcm = writeWav(path, 16000, 2, noiseSamples(9600, 29));  // 300 ms stereo
  ASSERT_EQ(0, mixer->playSound(path, 2, true));
  // The start report is already there when playSound() returns. take() empties the list, so the
  // later checks see new reports only.
  EXPECT_EQ(Strings{"sound 0"}, listener.take());
  EXPECT_EQ(kMusicOn, audio.take());
  ASSERT_TRUE(listener.waitForCount(2, 20000ms));
  // A sound that plays to its end reports 4 and then 2, in this order. One that is stopped by a
  // call reports 2 alone, as the test of stopSound() shows.
  EXPECT_EQ((Strings{"sound 4", "sound 2"}), listener.take());
  EXPECT_EQ(kMusicOff, audio.take());
  auto local = engine.lastPlayer(false);
  auto remote = engine.lastPlayer(true);
  ASSERT_NE(nullptr, local);
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ(16000, local->sampleRate);
  EXPECT_EQ(2, local->channels);
  // 9600 samples are 19200 bytes, or 30 frames of 10 ms, so both passes reach each player whole
  // and in order.
  EXPECT_EQ(repeated(pcm, 2), local->pulledCopy());
  EXPECT_EQ(repeated(pcm, 2), remote->pulledCopy());
  // The players may be released slightly after the last report, so this check waits.
  EXPECT_TRUE(eventually([&] { return engine.livePlayers() == 0; }));
  // No sound is left after the end, so there is no duration to give.
  EXPECT_EQ(-1, mixer->getSoundDuration());
}

TEST_F(MixerWithJavaDecoderTest, EffectEndsWithItsFinishedReport) {
  const std::string path = tempPath("mixer_effect");
  const auto pcm = writeWav(path, 8000, 1, noiseSamples(1600, 31));  // 200 ms
  ASSERT_EQ(0, mixer->playEffect(5, path, 1, false));
  ASSERT_TRUE(listener.waitForCount(1, 20000ms));
  // An effect sends no report when it starts; this single one, carrying its id, marks its end.
  EXPECT_EQ(Strings{"effect 5"}, listener.take());
  EXPECT_EQ(pcm, engine.lastPlayer(false)->pulledCopy());
  // The manager has already dropped the finished effect, so its id is unknown by now.
  EXPECT_EQ(-1, mixer->stopEffect(5));
}

TEST_F(MixerWithJavaDecoderTest, StoppingTheSoundStopsItsDecoderThread) {
  const std::string path = tempPath("mixer_stop");
  writeWav(path, 16000, 1, noiseSamples(16000, 37));
  ASSERT_EQ(0, mixer->playSound(path, -1, false));
  // The duration is that of one pass, 16000 frames at 16 kHz, although the sound loops endlessly.
  EXPECT_EQ(1000, mixer->getSoundDuration());
  EXPECT_TRUE(eventually([] { return threadsNamed("afdt") == 1; }));
  ASSERT_EQ(0, mixer->pauseSound());
  ASSERT_EQ(0, mixer->resumeSound());
  ASSERT_EQ(0, mixer->setSoundPosition(500));
  ASSERT_EQ(0, mixer->stopSound());
  // The count must be 0 at once, so stopSound() has to wait for the decoding thread before it
  // returns.
  EXPECT_EQ(0, threadsNamed("afdt"));
  // Play, pause, resume and stop give 0, 1, 0 and 2. Setting the position reports nothing.
  EXPECT_EQ((Strings{"sound 0", "sound 1", "sound 0", "sound 2"}), listener.take());
}

TEST_F(MixerWithJavaDecoderTest, UndecodableFileReportsStartFailed) {
  LogCapture log;
  EXPECT_EQ(-1, mixer->playSound(tempPath("mixer_missing"), 1, true));
  // Only the failure is reported: no start report precedes it, and no player remains although
  // publishing was asked for.
  EXPECT_EQ(Strings{"sound 3"}, listener.take());
  EXPECT_TRUE(log.contains("new file decoder error"));
  EXPECT_EQ(0u, engine.livePlayers());
}

}  // namespace
}  // namespace kiv_test

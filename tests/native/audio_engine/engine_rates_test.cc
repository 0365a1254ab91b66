// The engine at every rate it accepts, mono and stereo, without a JVM (the sanitizer builds run it):
// the microphone's tone and a music source are mixed into the uplink, which leaves as opus packets
// holding both tones at their pitch and as many packets as the time they cover; two downlink
// sources are mixed into what the OpenSL ES player plays, both at their pitch.
#include <gtest/gtest.h>
#include <opensles_standin.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelEngine/audio_config.h"
#include "audio/audio_engine.h"
#include "audio/audio_interfaces.h"
#include "audio/audio_source.h"
#include "audio/audio_stream.h"
#include "foundation/settings.h"
#include "opensles_test_support.h"

namespace kiv_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMicHz = 1000;
constexpr int kUplinkMusicHz = 600;
constexpr int kDownlinkHz[2] = {700, 1300};

// Keeps every uplink packet with its arrival time.
class PacketCollector : public Kiv::DataObserver {
 public:
  bool dataEnabled(int64_t) override { return true; }
  bool onData(uint8_t* data, int length, int64_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    packets_.emplace_back(data, data + length);
    times_.push_back(Clock::now());
    return true;
  }
  std::vector<std::vector<uint8_t>> packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<Clock::time_point> times_;
};

// Writes a tone into a source from its own thread; the writes are paced by the source.
class ToneFeeder {
 public:
  ToneFeeder(Kiv::AudioSource* source, int hz) : source_(source) {
    thread_ = std::thread([this, hz] {
      const int rate = 16000;
      std::vector<int16_t> frame(160);
      for (int64_t n = 0; !stop_.load();) {
        for (int16_t& s : frame) s = static_cast<int16_t>(6000 * std::sin(2.0 * M_PI * hz * static_cast<double>(n++) / rate));
        if (source_->writeData(reinterpret_cast<const uint8_t*>(frame.data()), 320) < 0)
          std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~ToneFeeder() {
    stop_.store(true);
    thread_.join();
  }

 private:
  Kiv::AudioSource* source_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Amplitude of the `hz` component of the first channel of `samples` over their second half: the
// median over 40 ms blocks, so a glitch of a loaded machine does not decide.
double amplitudeAt(const std::vector<int16_t>& samples, int channels, int rate, double hz) {
  const size_t frames = samples.size() / static_cast<size_t>(channels);
  const size_t block = static_cast<size_t>(rate / 25);
  std::vector<double> amplitudes;
  for (size_t begin = frames / 2; begin + block <= frames; begin += block) {
    double re = 0, im = 0;
    for (size_t i = 0; i < block; ++i) {
      const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
      const double v = samples[(begin + i) * static_cast<size_t>(channels)];
      re += v * std::cos(phase);
      im += v * std::sin(phase);
    }
    amplitudes.push_back(2.0 * std::sqrt(re * re + im * im) / static_cast<double>(block));
  }
  if (amplitudes.empty()) return 0.0;
  std::nth_element(amplitudes.begin(), amplitudes.begin() + static_cast<long>(amplitudes.size() / 2), amplitudes.end());
  return amplitudes[amplitudes.size() / 2];
}

// The tone is there and not at the pitch a wrong rate would have moved it to.
void expectTone(const std::vector<int16_t>& samples, int channels, int rate, int hz, int engineRate,
                const std::string& what) {
  const double at = amplitudeAt(samples, channels, rate, hz);
  EXPECT_GT(at, 3000.0) << what << ": no " << hz << " Hz tone";
  const double moved = hz * 48000.0 / engineRate;
  if (std::abs(moved - hz) > 30.0) {
    EXPECT_LT(amplitudeAt(samples, channels, rate, moved), at / 5) << what << ": the tone moved to " << moved << " Hz";
  }
}

struct RateCase {
  int rate;
  int channels;
};

class EngineRatesTest : public ::testing::TestWithParam<RateCase> {
 protected:
  void SetUp() override {
    slStandinReset();
    slStandinSetCaptureTone(kMicHz, 6000);
    played_ = temp_path("rates_played_" + std::to_string(GetParam().rate) + "_" +
                        std::to_string(GetParam().channels) + ".wav");
    std::remove(played_.c_str());
    slStandinSetPlaybackWav(played_.c_str());
    Kiv::setChannelEngineMode(false);
  }
  void TearDown() override {
    slStandinReset();
    std::remove(played_.c_str());
  }
  std::string played_;
};

TEST_P(EngineRatesTest, TwoMixedSourcesUpAndDownAtTheirPitch) {
  const RateCase c = GetParam();
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(nullptr, engine);
  Kiv::AudioConfig config;
  config.aec_mode = 0;
  config.ans_mode = 0;
  config.use_dtx = 0;  // the codec takes steady test tones for background noise after a second
  config.samplerate = c.rate;
  config.channels = c.channels;
  engine->setAudioConfig(config);
  engine->setUplinkEncodeMode(Kiv::kUplinkEncodeOpus);
  PacketCollector uplink;
  engine->getUplinkStream()->setAudioSink(&uplink, 7);

  Kiv::AudioSource* music = engine->getUplinkStream()->createFileSource();
  Kiv::AudioSource* remote[2] = {engine->getDownlinkStream()->createFileSource(),
                                 engine->getDownlinkStream()->createFileSource()};
  ASSERT_TRUE(music && remote[0] && remote[1]);
  for (Kiv::AudioSource* s : {music, remote[0], remote[1]}) s->setDecodeParam(16000, 1);

  ASSERT_EQ(0, engine->engineStart(Kiv::kWorkModeTalk));
  for (Kiv::AudioSource* s : {music, remote[0], remote[1]}) ASSERT_EQ(0, s->sourceStart());
  {
    ToneFeeder f0(music, kUplinkMusicHz);
    ToneFeeder f1(remote[0], kDownlinkHz[0]);
    ToneFeeder f2(remote[1], kDownlinkHz[1]);
    std::this_thread::sleep_for(2500ms);
  }
  for (Kiv::AudioSource* s : {music, remote[0], remote[1]}) s->sourceStop();
  engine->engineStop();
  engine->getUplinkStream()->setAudioSink(nullptr, 0);
  delete music;
  delete remote[0];
  delete remote[1];
  delete engine;

  const std::string where = std::to_string(c.rate) + " Hz x" + std::to_string(c.channels);
  // Uplink: decode what left, count the time the packets cover against the time they took.
  const auto packets = uplink.packets();
  const auto times = uplink.times();
  ASSERT_GT(packets.size(), 40u) << where;
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, c.channels, &error);
  ASSERT_EQ(OPUS_OK, error);
  std::vector<int16_t> decoded;
  std::vector<int16_t> pcm(5760 * 2);
  int64_t coveredSamples = 0;
  size_t counted = 0;
  const auto windowStart = times.front() + 500ms;
  Clock::time_point firstCounted{}, lastCounted{};
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    ASSERT_GT(p.size(), static_cast<size_t>(Kiv::kAudioPacketHeaderSize)) << where;
    const uint8_t* payload = p.data() + Kiv::kAudioPacketHeaderSize;
    const int length = static_cast<int>(p.size()) - Kiv::kAudioPacketHeaderSize;
    const int n = opus_decode(decoder, payload, length, pcm.data(), 5760, 0);
    ASSERT_GT(n, 0) << where << " packet " << i;
    decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + n * c.channels);
    if (times[i] >= windowStart) {
      if (counted == 0) firstCounted = times[i];
      else coveredSamples += n;  // the time since the first counted packet
      lastCounted = times[i];
      ++counted;
    }
  }
  opus_decoder_destroy(decoder);
  const double elapsedMs = std::chrono::duration<double, std::milli>(lastCounted - firstCounted).count();
  const double coveredMs = static_cast<double>(coveredSamples) / 48.0;
  EXPECT_NEAR(coveredMs / elapsedMs, 1.0, 0.12) << where << ": " << counted << " packets cover " << coveredMs
                                                << " ms in " << elapsedMs << " ms";
  expectTone(decoded, c.channels, 48000, kMicHz, c.rate, where + " uplink microphone");
  expectTone(decoded, c.channels, 48000, kUplinkMusicHz, c.rate, where + " uplink music");

  // Downlink: both sources in what was played.
  WavContent wav;
  ASSERT_TRUE(read_wav(played_, &wav)) << where;
  ASSERT_GT(wav.samples.size(), static_cast<size_t>(wav.rate * wav.channels)) << where;
  for (int hz : kDownlinkHz) expectTone(wav.samples, wav.channels, wav.rate, hz, 48000, where + " downlink");
}

INSTANTIATE_TEST_SUITE_P(
    Rates, EngineRatesTest,
    ::testing::Values(RateCase{8000, 1}, RateCase{8000, 2}, RateCase{11025, 1}, RateCase{11025, 2},
                      RateCase{16000, 1}, RateCase{16000, 2}, RateCase{22050, 1}, RateCase{22050, 2},
                      RateCase{32000, 1}, RateCase{32000, 2}, RateCase{44100, 1}, RateCase{44100, 2},
                      RateCase{48000, 1}, RateCase{48000, 2}),
    [](const auto& info) {
      return std::to_string(info.param.rate) + (info.param.channels == 2 ? "Stereo" : "Mono");
    });

// The uplink music pre-buffer holds the mix delay of audio in the engine's own format: at 48 kHz
// stereo 400 ms of music are not yet enough for 850 ms, a further 700 ms are.
TEST(EnginePreBuffer, HoldsTheMixDelayAtTheEnginesFormat) {
  slStandinReset();
  Kiv::setChannelEngineMode(false);
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(nullptr, engine);
  Kiv::AudioConfig config;
  config.aec_mode = 0;
  config.samplerate = 48000;
  config.channels = 2;
  config.bgm_delay_speaker = 850;
  engine->setAudioConfig(config);
  // Listening: no microphone frames, so nothing reads the source but the test.
  ASSERT_EQ(0, engine->engineStart(Kiv::kWorkModeListen));
  Kiv::AudioSource* music = engine->getUplinkStream()->createFileSource();
  ASSERT_NE(nullptr, music);
  music->setDecodeParam(16000, 1);
  ASSERT_EQ(0, music->sourceStart());
  auto* decoder = static_cast<Kiv::AudioDecoder*>(music);
  std::vector<int16_t> pcm(160, 1000);
  std::vector<uint8_t> frame(480 * 2 * 2);
  auto write = [&](int ms) {
    for (int i = 0; i < ms / 10; ++i) music->writeData(reinterpret_cast<const uint8_t*>(pcm.data()), 320);
  };
  write(400);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(-1, decoder->read(frame.data(), static_cast<int>(frame.size()))) << "400 ms of 850";
  write(700);
  bool read = false;
  for (int i = 0; i < 100 && !read; ++i) {
    read = decoder->read(frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
    if (!read) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(read);
  music->sourceStop();
  engine->engineStop();
  delete music;
  delete engine;
  slStandinReset();
}

}  // namespace
}  // namespace kiv_test

// Echo cancellation through the whole engine on the Linux OpenSL ES library's acoustic loop: what
// the downlink plays comes back into the microphone 60 ms later at half its level, and the uplink
// carries at least 25 dB less of it with the echo canceller than without.
#include <gtest/gtest.h>
#include <opensles_standin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ChannelEngine/audio_config.h"
#include "audio/audio_engine.h"
#include "foundation/settings.h"

namespace {

using namespace std::chrono_literals;

class PcmCollector : public Kiv::DataObserver {
 public:
  bool dataEnabled(int64_t) override { return true; }
  bool onData(uint8_t* data, int length, int64_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto* s = reinterpret_cast<const int16_t*>(data);
    samples_.insert(samples_.end(), s, s + length / 2);
    return true;
  }
  std::vector<int16_t> samples() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  std::vector<int16_t> samples_;
};

// Power of the uplink over its last `ms` before the end.
double tailPower(const std::vector<int16_t>& s, int rate, int ms) {
  const size_t n = static_cast<size_t>(rate) * ms / 1000;
  if (s.size() < n) return 0;
  double e = 0;
  for (size_t i = s.size() - n; i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
  return e / static_cast<double>(n);
}

// Runs a call whose far end talks (noise in syllables) and returns the uplink.
std::vector<int16_t> runCall(bool echoCancellation) {
  slStandinReset();
  slStandinSetCaptureWav(nullptr);  // the microphone hears only the loudspeaker
  slStandinSetAcousticLoop(60, 0.5f);
  Kiv::setChannelEngineMode(false);
  Kiv::AudioEngine* engine = Kiv::AudioFactory::GetEngineInstance();
  EXPECT_NE(nullptr, engine);
  if (!engine) return {};
  Kiv::AudioConfig config;
  config.aec_mode = echoCancellation ? 3 : 0;
  config.ans_mode = 0;  // the canceller alone
  config.agc_mode = 0;
  engine->setAudioConfig(config);
  PcmCollector uplink;
  engine->getUplinkStream()->setAudioSink(&uplink, 3);
  Kiv::AudioSource* farEnd = engine->getDownlinkStream()->createFileSource();
  farEnd->setDecodeParam(16000, 1);
  EXPECT_EQ(0, engine->engineStart(Kiv::kWorkModeTalk));
  EXPECT_EQ(0, farEnd->sourceStart());
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> frame(160);
    for (int64_t n = 0; !stop.load();) {
      for (int16_t& v : frame) {
        const double t = static_cast<double>(n++) / 16000;
        const double envelope = 0.35 + 0.65 * std::pow(std::sin(M_PI * 4.0 * t), 2.0);
        v = static_cast<int16_t>(std::clamp(3000 * envelope * noise(gen), -32767.0, 32767.0));
      }
      if (farEnd->writeData(reinterpret_cast<const uint8_t*>(frame.data()), 320) < 0) std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(6s);
  stop.store(true);
  feeder.join();
  farEnd->sourceStop();
  engine->engineStop();
  engine->getUplinkStream()->setAudioSink(nullptr, 0);
  delete farEnd;
  delete engine;
  slStandinReset();
  return uplink.samples();
}

TEST(EngineEcho, TheCancellerRemovesAtLeast25DbOfTheLoudspeaker) {
  const std::vector<int16_t> open = runCall(false);
  const std::vector<int16_t> cancelled = runCall(true);
  // The last 2 s: the canceller has converged.
  const double echo = tailPower(open, 16000, 2000);
  const double residual = tailPower(cancelled, 16000, 2000);
  ASSERT_GT(echo, 1e5) << "the loop brings the far end back at a clear level";
  const double removed_db = 10.0 * std::log10(echo / std::max(residual, 1e-3));
  std::printf("echo %.0f, residual %.0f: %.1f dB removed\n", echo, residual, removed_db);
  EXPECT_GE(removed_db, 25.0);
}

}  // namespace

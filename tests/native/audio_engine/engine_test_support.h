// Shared set-up of the audio engine tests: the JVM with the Android stand-ins, the OpenSL ES
// library steered to a tone or WAV files, observers that keep what they receive, and a tone check
// through the engine's own tone scanner.
#ifndef KIV_TESTS_NATIVE_AUDIO_ENGINE_ENGINE_TEST_SUPPORT_H_
#define KIV_TESTS_NATIVE_AUDIO_ENGINE_ENGINE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_engine_impl.h"
#include "ChannelEngine/audio_config.h"
#include "support/log_capture.h"

namespace kiv_test {

extern JNIEnv* g_env;

// Keeps every byte it is given; dataEnabled as set.
class CollectingObserver : public Kiv::DataObserver {
 public:
  bool dataEnabled(int64_t observerId) override;
  bool onData(uint8_t* data, int length, int64_t observerId) override;
  std::vector<int16_t> samples() const;
  size_t calls() const;
  std::vector<int> lengths() const;
  int64_t lastId() const { return last_id_.load(); }
  bool waitForSamples(size_t n, std::chrono::milliseconds timeout) const;

  std::atomic<bool> enabled{true};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<uint8_t> bytes_;
  std::vector<int> lengths_;
  std::atomic<int64_t> last_id_{-1};
};

// True when a `hz` tone of at least 100 ms is in `samples` (mono, `rate`).
bool containsTone(const std::vector<int16_t>& samples, int rate, int hz);
// A sine of `hz` at `rate`, `ms` long.
std::vector<int16_t> sineWave(int rate, int hz, int ms, int amplitude = 8000);

// AudioManager stand-in calls, oldest first.
std::vector<std::string> audioManagerCalls();
void clearAudioManagerCalls();

// The engine of the process, built fresh for each test and deleted after it, with the OpenSL ES
// library capturing a tone and playing into a WAV file.
class EngineTest : public ::testing::Test {
 protected:
  static constexpr int kToneHz = 1000;
  void SetUp() override;
  void TearDown() override;
  // Applies a configuration with echo cancellation off unless asked (so tones pass unchanged).
  void configure(const Kiv::AudioConfig& config);
  Kiv::AudioConfig plainConfig() const;
  Kiv::AudioEngineImpl* impl() const { return static_cast<Kiv::AudioEngineImpl*>(engine_); }
  std::vector<int16_t> playedSamples();  // after the engine stopped

  Kiv::AudioEngine* engine_ = nullptr;
  std::string playback_wav_;
  LogCapture log_;
};

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_AUDIO_ENGINE_ENGINE_TEST_SUPPORT_H_

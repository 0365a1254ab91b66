#include "engine_test_support.h"

#include <opensles_standin.h>

#include <cmath>
#include <cstring>

#include "audio/filter_factory.h"
#include "audio/graph_test_support.h"
#include "audio/tones.h"
#include "foundation/settings.h"
#include "jvm_fixture.h"
#include "opensles_test_support.h"

namespace kiv_test {

namespace {
JavaVM* g_vm = nullptr;
// Registered during static initialisation; gtest owns the environment and sets it up before the
// first test. g_env is declared in the header, so its address can be taken here ahead of its
// definition.
const auto* const kJvm = ::testing::AddGlobalTestEnvironment(new AndroidStubsJvm(&g_vm, &g_env));

// ctx is the bool in containsTone. It goes from false to true and is never cleared, so repeated
// detections do no harm.
void onToneDetected(void* ctx, Filter*, uint32_t id, void*) {
  if (id == kToneDetectedEventId) *static_cast<bool*>(ctx) = true;
}
}  // namespace

JNIEnv* g_env = nullptr;

bool CollectingObserver::dataEnabled(int64_t) { return enabled.load(); }

bool CollectingObserver::onData(uint8_t* data, int length, int64_t observerId) {
  // An atomic outside the lock, so lastId() can read it without taking mu_.
  last_id_.store(observerId);
  std::lock_guard<std::mutex> lock(mu_);
  bytes_.insert(bytes_.end(), data, data + length);
  lengths_.push_back(length);
  cv_.notify_all();
  return true;
}

std::vector<int16_t> CollectingObserver::samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Integer division drops an odd last byte: 5 bytes give 2 samples, and 4 bytes are copied.
  std::vector<int16_t> out(bytes_.size() / 2);
  std::memcpy(out.data(), bytes_.data(), out.size() * 2);
  return out;
}

size_t CollectingObserver::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lengths_.size();
}

std::vector<int> CollectingObserver::lengths() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lengths_;
}

bool CollectingObserver::waitForSamples(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before the wait and after each wake-up, so samples already there
  // return at once and a timeout with too few returns false.
  return cv_.wait_for(lock, timeout, [&] { return bytes_.size() / 2 >= n; });
}

bool containsTone(const std::vector<int16_t>& samples, int rate, int hz) {
  FactoryHolder factory;
  Filter* scanner = factory.create(kToneScannerId);
  call(scanner, kMethodSetSampleRate, rate);
  ToneDefinition def{};
  std::strncpy(def.name, "probe", sizeof(def.name) - 1);
  def.frequency = hz;
  def.min_duration_ms = 100;
  def.min_power = 0.1f;
  call(scanner, kToneScanAddTone, def);
  bool detected = false;
  filter_add_notify_callback(scanner, onToneDetected, &detected, true);
  const size_t frame = static_cast<size_t>(rate / 100);
  size_t offset = 0;
  Filter* source = make_generator_source([&](Filter*) -> MessageBlock* {
    // A tail shorter than one 10 ms frame is not scanned.
    if (offset + frame > samples.size()) return nullptr;
    std::vector<int16_t> chunk(samples.begin() + static_cast<long>(offset),
                               samples.begin() + static_cast<long>(offset + frame));
    offset += frame;
    return make_pcm_block(chunk);
  });
  std::vector<CollectedBlock> out;
  Filter* sink = make_collecting_sink(&out);
  filter_link(source, 0, scanner, 0);
  filter_link(scanner, 0, sink, 0);
  {
    SteppedTicker ticker;
    ticker_attach(ticker.get(), source);
    // One step per whole frame and one more: 1600 samples at 16000 Hz are 10 frames of 160, so 11
    // steps.
    ticker.step(static_cast<int>(samples.size() / frame) + 1);
    ticker_detach(ticker.get(), source);
  }
  filter_unlink(source, 0, scanner, 0);
  filter_unlink(scanner, 0, sink, 0);
  filter_destroy(source);
  filter_destroy(scanner);
  filter_destroy(sink);
  return detected;
}

std::vector<int16_t> sineWave(int rate, int hz, int ms, int amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(rate) * ms / 1000);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
  return out;
}

std::vector<std::string> audioManagerCalls() {
  return stand_in_strings(g_env, "android/media/AudioManager", "recordedCalls");
}

void clearAudioManagerCalls() {
  jclass cls = find_stand_in(g_env, "android/media/AudioManager");
  jmethodID id = g_env->GetStaticMethodID(cls, "clearRecordedCalls", "()V");
  g_env->CallStaticVoidMethod(cls, id);
  g_env->DeleteLocalRef(cls);
}

void EngineTest::SetUp() {
  slStandinReset();
  slStandinSetCaptureTone(kToneHz, 8000);
  playback_wav_ = temp_path("engine_played.wav");
  // A file left by an earlier run would otherwise pass for this test's playback.
  std::remove(playback_wav_.c_str());
  slStandinSetPlaybackWav(playback_wav_.c_str());
  Kiv::setChannelEngineMode(false);
  Kiv::setDeviceInfoLoaderForTesting(nullptr);
  clearAudioManagerCalls();
  engine_ = Kiv::AudioFactory::GetEngineInstance();
  ASSERT_NE(nullptr, engine_);
}

void EngineTest::TearDown() {
  delete engine_;
  engine_ = nullptr;
  Kiv::setChannelEngineMode(false);
  slStandinReset();
}

Kiv::AudioConfig EngineTest::plainConfig() const {
  Kiv::AudioConfig config;
  config.aec_mode = 0;
  return config;
}

void EngineTest::configure(const Kiv::AudioConfig& config) { engine_->setAudioConfig(config); }

std::vector<int16_t> EngineTest::playedSamples() {
  WavContent wav;
  // An unreadable file gives no samples instead of a failure here.
  if (!read_wav(playback_wav_, &wav)) return {};
  return wav.samples;
}

}  // namespace kiv_test

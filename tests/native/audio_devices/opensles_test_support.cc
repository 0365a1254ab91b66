/*
 * Surrounds the OpenSL ES device with state that a test can set and read: platform answers come
 * from one global config, reported errors go into a locked list, and graph ends run small scripts.
 * SetUp resets the library and this state before it creates the factory and manager; a test may
 * then adjust the config and call detect, after which card looks the device up. The sink script
 * stores samples under a lock and signals, so a test thread can wait with a timeout. TearDown
 * takes the manager down before the factory, then checks that no library threads or objects
 * remain.
 */
#include "opensles_test_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "foundation/settings.h"
#include "graph_test_support.h"

// The server connection's receiver of device errors, recorded here instead.
namespace Kiv {
namespace {
std::mutex g_error_mu;
std::condition_variable g_error_cv;
std::vector<std::pair<int, int>> g_errors;
}  // namespace

void notifyAudioDeviceError(int kind, int code) {
  std::lock_guard<std::mutex> lock(g_error_mu);
  g_errors.emplace_back(kind, code);
  g_error_cv.notify_all();
}
}  // namespace Kiv

namespace kiv_test {

namespace {

// The hooks below read this afresh at each call, so a change made through test_platform() shows at
// the next query without installing again.
TestPlatformConfig g_platform;

void row(FilterFactory*, uint32_t* flags, int* delay_ms) {
  *flags = g_platform.row_flags;
  *delay_ms = g_platform.row_delay_ms;
}
int playback_mode(EngineSettings*, int) {
  ++g_platform.playback_mode_calls;
  return g_platform.stream_type;
}
int input_size(int, int) { return g_platform.input_frame_size; }
int output_size(int, int) { return g_platform.output_frame_size; }

}  // namespace

TestPlatformConfig& test_platform() { return g_platform; }

// Starts from the default platform, so hooks that are not replaced here keep their default
// behaviour.
void install_test_platform() {
  OpenSlPlatform p = opensles_default_platform();
  p.device_row = row;
  p.playback_audio_mode = playback_mode;
  p.min_input_frame_size = input_size;
  p.min_output_frame_size = output_size;
  opensles_set_platform(&p);
}

std::vector<std::pair<int, int>> device_errors() {
  std::lock_guard<std::mutex> lock(Kiv::g_error_mu);
  return Kiv::g_errors;
}

void clear_device_errors() {
  std::lock_guard<std::mutex> lock(Kiv::g_error_mu);
  Kiv::g_errors.clear();
}

// The predicate runs before the first wait, so an error reported earlier also counts; call
// clear_device_errors first to wait for a new one. Matches stay in the list, and a timeout returns
// false.
bool wait_for_device_error(int kind, int code, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(Kiv::g_error_mu);
  return Kiv::g_error_cv.wait_for(lock, timeout, [&] {
    for (const auto& e : Kiv::g_errors)
      if (e.first == kind && e.second == code) return true;
    return false;
  });
}

namespace {
// Writes the low byte first whatever the host order: 16000 (0x3E80) becomes 80 3E 00 00.
void put32(FILE* f, uint32_t v) {
  for (int i = 0; i < 4; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xff), f);
}
void put16(FILE* f, uint16_t v) {
  std::fputc(v & 0xff, f);
  std::fputc(v >> 8, f);
}
}  // namespace

// Samples of several channels must already be interleaved. A failed ASSERT returns from this
// function only, so the caller carries on without a file.
void write_wav(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  // The RIFF size leaves out its own first 8 bytes: 44 header bytes minus 8 is 36, so 160 samples
  // (320 bytes) give 356.
  put32(f, 36 + bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  put32(f, 16);
  put16(f, 1);
  put16(f, static_cast<uint16_t>(channels));
  put32(f, static_cast<uint32_t>(rate));
  put32(f, static_cast<uint32_t>(rate * channels * 2));
  put16(f, static_cast<uint16_t>(channels * 2));
  put16(f, 16);
  std::fwrite("data", 1, 4, f);
  put32(f, bytes);
  for (int16_t s : samples) put16(f, static_cast<uint16_t>(s));
  std::fclose(f);
}

// Accepts only the 44-byte header layout that write_wav produces; a file with another chunk before
// "data" is refused. On false, out is left untouched.
bool read_wav(const std::string& path, WavContent* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t h[44];
  if (std::fread(h, 1, 44, f) != 44 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0) {
    std::fclose(f);
    return false;
  }
  out->channels = h[22] | (h[23] << 8);
  // The top byte is widened to unsigned before the shift, because 0x80 or more shifted by 24 does
  // not fit an int.
  out->rate = static_cast<int>(h[24] | (h[25] << 8) | (h[26] << 16) | (static_cast<uint32_t>(h[27]) << 24));
  const uint32_t bytes = h[40] | (h[41] << 8) | (h[42] << 16) | (static_cast<uint32_t>(h[43]) << 24);
  out->samples.resize(bytes / 2);
  const size_t got = std::fread(out->samples.data(), 2, out->samples.size(), f);
  std::fclose(f);
  // Keeps only what was really read: a header claiming 320 bytes over 200 present yields 100
  // samples.
  out->samples.resize(got);
  return true;
}

// The process id keeps test processes running side by side apart, but the same name within one
// process gives the same path.
std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("KIV_TEST_TMPDIR");
  std::string base = dir && dir[0] ? dir : "/tmp";
  std::string cmd = "mkdir -p '" + base + "'";
  if (std::system(cmd.c_str()) != 0) base = "/tmp";
  return base + "/opensles_" + std::to_string(::getpid()) + "_" + name;
}

SLStandinStats standin_stats() {
  SLStandinStats s;
  slStandinGetStats(&s);
  return s;
}

bool wait_for_stats(const std::function<bool(const SLStandinStats&)>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done(standin_stats())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so even a zero timeout evaluates the condition once.
  return done(standin_stats());
}

SampleSink::SampleSink() {
  // The script captures this, so the filter must no longer be running when the sink is destroyed.
  filter_ = make_script_filter(&kScriptSink, "sample sink", [this](Filter* f) {
    MessageQueue* in = filter_input_queue(f, 0);
    std::lock_guard<std::mutex> lock(mu_);
    while (MessageBlock* m = queue_get(in)) {
      const std::vector<int16_t> s = block_samples(m);
      samples_.insert(samples_.end(), s.begin(), s.end());
      times_.push_back(filter_ticker_time(f));
      block_free_chain(m);
    }
    cv_.notify_all();
  });
}

SampleSink::~SampleSink() { filter_destroy(filter_); }

std::vector<int16_t> SampleSink::samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  return samples_;
}

std::vector<uint64_t> SampleSink::block_times() const {
  std::lock_guard<std::mutex> lock(mu_);
  return times_;
}

bool SampleSink::wait_for_samples(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return samples_.size() >= n; });
}

SampleSource::SampleSource(int frames_per_tick, std::function<int16_t(uint64_t)> next)
    : frames_per_tick_(frames_per_tick), next_(std::move(next)) {
  filter_ = make_script_filter(&kScriptSource, "sample source", [this](Filter* f) {
    if (index_ >= limit_) return;
    std::vector<int16_t> s;
    // The limit counts samples since construction, not per pass: 160 per tick with a limit of 400
    // emits 160, 160, 80, then nothing.
    for (int i = 0; i < frames_per_tick_ && index_ < limit_; ++i) s.push_back(next_(index_++));
    filter_output_put(f, 0, make_pcm_block(s));
  });
}

SampleSource::~SampleSource() { filter_destroy(filter_); }

void OpenSlesTest::SetUp() {
  slStandinReset();
  clear_device_errors();
  g_platform = TestPlatformConfig{};
  install_test_platform();
  Kiv::setDeviceSampleRate(16000);
  Kiv::setInputBufferSize(256);
  Kiv::setOutputBufferSize(256);
  factory_ = factory_create();
  manager_ = sound_device_manager_new(factory_);
  factory_->sound_device_manager = manager_;
}

void OpenSlesTest::TearDown() {
  // Cleared first so that the factory never holds a pointer to a destroyed manager.
  factory_->sound_device_manager = nullptr;
  sound_device_manager_destroy(manager_);
  factory_destroy(factory_);
  opensles_set_platform(nullptr);
  // Every object and clock thread of the library is gone once the device is.
  const SLStandinStats s = standin_stats();
  EXPECT_EQ(s.live_threads, 0);
  EXPECT_EQ(s.live_objects, 0);
}

// Kept out of SetUp so that a test can change the platform answers before detection reads them.
void OpenSlesTest::detect() { sound_device_manager_register(manager_, &kOpenSlesSoundDeviceDesc); }

SoundDevice* OpenSlesTest::card() const { return sound_device_find_by_id(manager_, "openSLES: android sound card"); }

}  // namespace kiv_test

// Shared set-up of the OpenSL ES device tests: a factory with the device detected, a steerable
// platform (device-table row, stream type, Java buffer sizes), captured log lines and device error
// reports, WAV files, and graph ends that tests can wait on.
#ifndef KIV_TESTS_NATIVE_AUDIO_DEVICES_OPENSLES_TEST_SUPPORT_H_
#define KIV_TESTS_NATIVE_AUDIO_DEVICES_OPENSLES_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <opensles_standin.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/devices/opensles_device.h"
#include "audio/media_graph.h"
#include "foundation/log_core.h"
#include "support/log_capture.h"

namespace kiv_test {

// What the test platform answers.
struct TestPlatformConfig {
  uint32_t row_flags = 0;
  int row_delay_ms = 120;
  int stream_type = 3;          // from playback_audio_mode
  int input_frame_size = -1;    // Java query results (<= 0: no method)
  int output_frame_size = -1;
  int playback_mode_calls = 0;  // counted
};
TestPlatformConfig& test_platform();
void install_test_platform();


// Device errors reported to the server connection (kind, code).
std::vector<std::pair<int, int>> device_errors();
void clear_device_errors();
bool wait_for_device_error(int kind, int code, std::chrono::milliseconds timeout);

// WAV files: 16-bit PCM.
void write_wav(const std::string& path, int rate, int channels, const std::vector<int16_t>& samples);
struct WavContent {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;
};
bool read_wav(const std::string& path, WavContent* out);
std::string temp_path(const std::string& name);

SLStandinStats standin_stats();
// Polls the library's statistics until `done` holds or `timeout` passes.
bool wait_for_stats(const std::function<bool(const SLStandinStats&)>& done, std::chrono::milliseconds timeout);

// A sink keeping every sample it receives with the ticker time of each block.
class SampleSink {
 public:
  SampleSink();
  ~SampleSink();
  Filter* filter() const { return filter_; }
  std::vector<int16_t> samples() const;
  std::vector<uint64_t> block_times() const;
  bool wait_for_samples(size_t n, std::chrono::milliseconds timeout) const;

 private:
  Filter* filter_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int16_t> samples_;
  std::vector<uint64_t> times_;
};

// A source emitting the next `frames_per_tick` values of a generator each pass.
class SampleSource {
 public:
  SampleSource(int frames_per_tick, std::function<int16_t(uint64_t index)> next);
  ~SampleSource();
  Filter* filter() const { return filter_; }
  // Emits nothing more after `limit` samples.
  void set_limit(uint64_t limit) { limit_ = limit; }

 private:
  Filter* filter_;
  int frames_per_tick_;
  std::function<int16_t(uint64_t)> next_;
  uint64_t index_ = 0;
  uint64_t limit_ = UINT64_MAX;
};

// A factory whose manager registered the OpenSL ES kind, with the test platform and a reset
// library; process settings back at their defaults.
class OpenSlesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Registers the OpenSL ES kind (detection runs).
  void detect();
  SoundDevice* card() const;
  EngineSettings* settings() const { return factory_get_settings(factory_); }

  FilterFactory* factory_ = nullptr;
  SoundDeviceManager* manager_ = nullptr;
  LogCapture log_;
};

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_AUDIO_DEVICES_OPENSLES_TEST_SUPPORT_H_

// Shared set-up of the media-library device tests: the stand-in libraries' controls (looked up in
// the very file the device loads), a steerable device-table row, and a factory whose manager
// detects the device.
#ifndef KIV_TESTS_NATIVE_AUDIO_MEDIA_LIBRARY_MEDIA_LIBRARY_TEST_SUPPORT_H_
#define KIV_TESTS_NATIVE_AUDIO_MEDIA_LIBRARY_MEDIA_LIBRARY_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <media_standin.h>

#include <chrono>
#include <functional>
#include <string>

#include "audio/devices/media_library_device.h"
#include "audio/media_graph.h"

namespace kiv_test {

// The control functions of the stand-in libmedia.so in `folder`.
struct MediaStandin {
  MediaStandinResetFn reset = nullptr;
  MediaStandinSetPathFn set_capture_wav = nullptr;
  MediaStandinSetPathFn set_playback_wav = nullptr;
  MediaStandinSetOutputFn set_output = nullptr;
  MediaStandinSetRecordRatesFn set_record_rates = nullptr;
  MediaStandinSetFaultFn set_fault = nullptr;
  MediaStandinGetStatsFn get_stats = nullptr;
  MediaStandinRefOffsetFn ref_offset = nullptr;

  MediaStandinStats stats() const;
  bool wait_for(const std::function<bool(const MediaStandinStats&)>& done, std::chrono::milliseconds timeout) const;
};
// Opens the folder's libmedia.so (the same file the device opens) and looks the controls up.
const MediaStandin& media_standin(const std::string& folder = KIV_MEDIA_STANDIN_DIR);

// Writes "ro.build.version.sdk=<level>" into this process's property file (read by the device once
// per process); an empty level leaves the property out.
void set_sdk_property(const std::string& level);

struct MediaRowConfig {
  uint32_t flags = 0;
  int delay_ms = 90;
  int recommended_rate = 0;
  int echo_canceller_session = -1;  // recorded
  bool echo_canceller_enabled = false;
};
MediaRowConfig& media_row();

class MediaLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void detect();
  SoundDevice* card() const;
  const MediaStandin& standin() const { return media_standin(); }

  FilterFactory* factory_ = nullptr;
  SoundDeviceManager* manager_ = nullptr;
};

// A ramp that never repeats within a test and is never zero.
inline int16_t ramp(uint64_t i) { return static_cast<int16_t>(1 + i % 30000); }
// True when every sample is its predecessor's successor on the ramp.
bool contiguous_ramp(const std::vector<int16_t>& samples, size_t* breaks = nullptr);

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_AUDIO_MEDIA_LIBRARY_MEDIA_LIBRARY_TEST_SUPPORT_H_

#include "media_library_test_support.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "opensles_test_support.h"

namespace kiv_test {

namespace {

MediaRowConfig g_row;

void row(FilterFactory*, uint32_t* flags, int* delay_ms, int* rate) {
  *flags = g_row.flags;
  *delay_ms = g_row.delay_ms;
  *rate = g_row.recommended_rate;
}

// Only notes the call for the tests to check; no effect is switched on.
void echo_canceller(int session, bool enable) {
  g_row.echo_canceller_session = session;
  g_row.echo_canceller_enabled = enable;
}

// The process id keeps test processes that run at the same time from overwriting each other's
// file.
std::string property_file() { return temp_path("media_library_" + std::to_string(::getpid()) + ".prop"); }

// Every test process (death-test children too) starts on an SDK 19 phone with the stand-ins.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // This style runs the test binary anew for each death test, so the child passes through this
    // SetUp() and writes its own property file.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_sdk_property("19");
    media_library_set_folder(KIV_MEDIA_STANDIN_DIR);
  }
};
// Registered during static initialisation, before the tests run; googletest takes ownership of the
// object.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

MediaStandinStats MediaStandin::stats() const {
  MediaStandinStats s{};
  get_stats(&s);
  return s;
}

bool MediaStandin::wait_for(const std::function<bool(const MediaStandinStats&)>& done,
                            std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done(stats())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so a condition met during the final sleep still counts, and
  // a zero timeout checks once.
  return done(stats());
}

const MediaStandin& media_standin(const std::string& folder) {
  // Each folder is opened once and stays open. Later insertions into a std::map do not move its
  // entries, so returned references remain valid.
  static std::map<std::string, MediaStandin> opened;
  auto it = opened.find(folder);
  if (it != opened.end()) return it->second;
  MediaStandin s;
  void* library = dlopen((folder + "/libmedia.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    ADD_FAILURE() << dlerror();
    std::abort();
  }
  s.reset = reinterpret_cast<MediaStandinResetFn>(dlsym(library, "media_standin_reset"));
  s.set_capture_wav = reinterpret_cast<MediaStandinSetPathFn>(dlsym(library, "media_standin_set_capture_wav"));
  s.set_playback_wav = reinterpret_cast<MediaStandinSetPathFn>(dlsym(library, "media_standin_set_playback_wav"));
  s.set_output = reinterpret_cast<MediaStandinSetOutputFn>(dlsym(library, "media_standin_set_output"));
  s.set_record_rates = reinterpret_cast<MediaStandinSetRecordRatesFn>(dlsym(library, "media_standin_set_record_rates"));
  s.set_fault = reinterpret_cast<MediaStandinSetFaultFn>(dlsym(library, "media_standin_set_fault"));
  s.get_stats = reinterpret_cast<MediaStandinGetStatsFn>(dlsym(library, "media_standin_get_stats"));
  s.ref_offset = reinterpret_cast<MediaStandinRefOffsetFn>(dlsym(library, "media_standin_ref_offset"));
  if (!s.reset || !s.get_stats || !s.ref_offset || !s.set_fault) std::abort();
  return opened.emplace(folder, s).first->second;
}

void set_sdk_property(const std::string& level) {
  // Opening with "w" empties the file, so an earlier level does not survive a call with an empty
  // one.
  const std::string path = property_file();
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  if (!level.empty()) std::fprintf(f, "ro.build.version.sdk=%s\n", level.c_str());
  std::fclose(f);
  ::setenv("KIV_SYSTEM_PROPERTIES", path.c_str(), 1);
}

MediaRowConfig& media_row() { return g_row; }

void MediaLibraryTest::SetUp() {
  standin().reset();
  standin().set_output(16000, 320, 60);
  clear_device_errors();
  // Drops what the previous test set or recorded; a fixture therefore changes the row only after
  // this SetUp() has run.
  g_row = MediaRowConfig{};
  MediaLibraryPlatform p = media_library_default_platform();
  p.device_row = row;
  p.enable_echo_canceller = echo_canceller;
  media_library_set_platform(&p);
  factory_ = factory_create();
  manager_ = sound_device_manager_new(factory_);
  factory_->sound_device_manager = manager_;
}

void MediaLibraryTest::TearDown() {
  // Cleared before the manager is destroyed, so the factory is not left with a dangling pointer
  // when it is destroyed in turn.
  factory_->sound_device_manager = nullptr;
  sound_device_manager_destroy(manager_);
  factory_destroy(factory_);
  media_library_set_platform(nullptr);
  // Every platform object and callback thread is gone once the device is, VoIP is off, and the
  // device never reports trouble (it falls silent instead).
  const MediaStandinStats s = standin().stats();
  EXPECT_EQ(s.live_threads, 0);
  EXPECT_EQ(s.live_objects, 0);
  EXPECT_EQ(s.strong_refs, 0);
  EXPECT_EQ(s.voip_on, s.voip_off);
  EXPECT_TRUE(device_errors().empty());
}

// Kept out of SetUp() so that a test can change the row or set faults before the device is
// registered.
void MediaLibraryTest::detect() { sound_device_manager_register(manager_, &kMediaLibrarySoundDeviceDesc); }

SoundDevice* MediaLibraryTest::card() const { return sound_device_find_by_id(manager_, "libmedia: android sound card"); }

// Counts the places where a sample is not its predecessor plus one, with 30000 followed by 1 as
// the wrap: 29999, 30000, 1, 2 has no break and 5, 6, 9, 10 has one. Empty or single-sample input
// has none and returns true, so callers check the length themselves.
bool contiguous_ramp(const std::vector<int16_t>& samples, size_t* breaks) {
  size_t n = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    if (samples[i] != (samples[i - 1] == 30000 ? 1 : samples[i - 1] + 1)) ++n;
  if (breaks) *breaks = n;
  return n == 0;
}

}  // namespace kiv_test

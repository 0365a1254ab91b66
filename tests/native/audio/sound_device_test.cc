// The sound-device manager: registration, detection, lookups by id and capability, teardown order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/media_graph.h"

namespace {

// The hooks below append here and the tests compare the whole list. It outlives each test, so
// SetUp clears it.
std::vector<std::string> g_events;

struct KindSpec {
  const char* name;
  uint32_t capabilities;
};

// Each kind's detect adds the devices named in its table.
const KindSpec kJavaDevices[] = {{"android sound card", kSoundDeviceCapture | kSoundDevicePlayback}};
const KindSpec kPlaybackOnlyDevices[] = {{"speaker only", kSoundDevicePlayback}};
const KindSpec kCustomDevices[] = {{"Custom Sound Drive", kSoundDeviceCapture | kSoundDevicePlayback}};

// The table and its length are template arguments, so each instantiation takes just the manager
// and fits the detect slot. The table needs at least one row, because specs[0] is read before the
// loop, and count must not exceed its length.
template <const KindSpec* specs, size_t count>
void detect(SoundDeviceManager* m) {
  g_events.push_back(std::string("detect ") + specs[0].name);
  for (size_t i = 0; i < count; ++i) {
    // Takes the kind from the end of descs, so it relies on registration having appended the kind
    // before calling detect.
    SoundDevice* d = sound_device_new(m->descs.back(), specs[i].name);
    d->capabilities = specs[i].capabilities;
    sound_device_manager_add(m, d);
  }
}

// The device owns this int until uninit deletes it; 42 is the value a test reads back to show that
// init ran.
void init(SoundDevice* d) { d->data = new int(42); }
void uninit(SoundDevice* d) {
  g_events.push_back("uninit " + d->name);
  delete static_cast<int*>(d->data);
}
// Logs no kind name, so a test can count unloads but not tell which kind sent them.
void unload(SoundDeviceManager*) { g_events.push_back("unload"); }

FilterDesc kReaderDesc = {.id = kFilterGenericId, .name = "TestRead", .text = "", .category = 0,
                          .encoding = nullptr, .input_count = 0, .output_count = 1, .init = nullptr,
                          .preprocess = nullptr, .process = nullptr, .postprocess = nullptr,
                          .uninit = nullptr, .methods = nullptr, .flags = 0};
Filter* create_reader(SoundDevice* d) { return factory_create_filter(sound_device_factory(d), &kReaderDesc); }

// create_writer is not named and is therefore null, which the writer test relies on.
const SoundDeviceDesc kJavaKind = {.driver_type = "Old Android Sound",
                                   .detect = detect<kJavaDevices, 1>,
                                   .init = init,
                                   .create_reader = create_reader,
                                   .uninit = uninit,
                                   .unload = unload};
const SoundDeviceDesc kPlaybackKind = {.driver_type = "openSLES",
                                       .detect = detect<kPlaybackOnlyDevices, 1>,
                                       .init = init,
                                       .uninit = uninit,
                                       .unload = unload};
// Has no unload hook, so destroying the manager with all three kinds logs two unloads, not three.
const SoundDeviceDesc kCustomKind = {.driver_type = "KivAudio",
                                     .detect = detect<kCustomDevices, 1>,
                                     .init = init,
                                     .uninit = uninit};

class SoundDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the registrations, whose detect calls already write events that the tests
    // compare.
    g_events.clear();
    factory_ = factory_create();
    manager_ = sound_device_manager_new(factory_);
    // The order matters: devices are listed in registration order, which makes "android sound
    // card" devices[0] and the answer to null-id and default lookups.
    sound_device_manager_register(manager_, &kJavaKind);
    sound_device_manager_register(manager_, &kPlaybackKind);
    sound_device_manager_register(manager_, &kCustomKind);
  }
  void TearDown() override {
    // A test that destroys the manager itself must null manager_, or it would be destroyed twice.
    // The factory goes last because the manager was created on it.
    if (manager_) sound_device_manager_destroy(manager_);
    factory_destroy(factory_);
  }
  FilterFactory* factory_ = nullptr;
  SoundDeviceManager* manager_ = nullptr;
};

TEST_F(SoundDevices, RegisteringTwiceDetectsOnce) {
  // SetUp has already registered this kind, so the call must add neither a fourth event nor a
  // fourth device.
  sound_device_manager_register(manager_, &kJavaKind);
  EXPECT_EQ(g_events, (std::vector<std::string>{"detect android sound card", "detect speaker only",
                                                "detect Custom Sound Drive"}));
  EXPECT_EQ(manager_->devices.size(), 3u);
  EXPECT_EQ(manager_->devices[0]->manager, manager_);
  EXPECT_EQ(*static_cast<int*>(manager_->devices[0]->data), 42) << "the kind's init ran";
}

struct LookupCase {
  const char* what;
  enum { kById, kCapture, kPlayback, kDefaultCapture, kDefaultPlayback } lookup;
  // Null is a valid input for the id lookups; the default lookups ignore this field.
  const char* id;
  const char* expected_name;  // null: not found
};

// SoundDevices already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SoundDeviceLookups : public SoundDevices, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(SoundDeviceLookups, Table) {
  const LookupCase& c = GetParam();
  SoundDevice* d = nullptr;
  switch (c.lookup) {
    case LookupCase::kById: d = sound_device_find_by_id(manager_, c.id); break;
    case LookupCase::kCapture: d = sound_device_find_capture(manager_, c.id); break;
    case LookupCase::kPlayback: d = sound_device_find_playback(manager_, c.id); break;
    case LookupCase::kDefaultCapture: d = sound_device_default_capture(manager_); break;
    case LookupCase::kDefaultPlayback: d = sound_device_default_playback(manager_); break;
  }
  if (!c.expected_name) {
    EXPECT_EQ(d, nullptr) << c.what;
  } else {
    ASSERT_NE(d, nullptr) << c.what;
    EXPECT_EQ(d->name, c.expected_name) << c.what;
  }
}

// An id is the driver type, a colon, a space and the device name. The two "openSLES: speaker only"
// rows belong together: the playback row finds the id, so the null from the capture row comes from
// the capability check and not from an unknown id.
INSTANTIATE_TEST_SUITE_P(
    Table, SoundDeviceLookups,
    ::testing::Values(
        LookupCase{"null id gives the first device", LookupCase::kById, nullptr, "android sound card"},
        LookupCase{"custom device by id", LookupCase::kById, "KivAudio: Custom Sound Drive", "Custom Sound Drive"},
        LookupCase{"ids match exactly", LookupCase::kById, "kivaudio: custom sound drive", nullptr},
        LookupCase{"capture lookup of a playback-only device", LookupCase::kCapture, "openSLES: speaker only", nullptr},
        LookupCase{"playback lookup of a playback-only device", LookupCase::kPlayback, "openSLES: speaker only", "speaker only"},
        LookupCase{"capture with a null id", LookupCase::kCapture, nullptr, "android sound card"},
        LookupCase{"custom capture", LookupCase::kCapture, "KivAudio: Custom Sound Drive", "Custom Sound Drive"},
        LookupCase{"default capture", LookupCase::kDefaultCapture, nullptr, "android sound card"},
        LookupCase{"default playback", LookupCase::kDefaultPlayback, nullptr, "android sound card"}));

TEST_F(SoundDevices, IdIsBuiltOnFirstLookupWhenMissing) {
  SoundDevice* d = sound_device_new(&kCustomKind, "late");
  // Set by hand because the push below bypasses sound_device_manager_add.
  d->manager = manager_;
  manager_->devices.push_back(d);  // added without building the id
  EXPECT_TRUE(d->id.empty());
  // The lookup is not read-only: it fills in the empty id of a device before it can match it.
  EXPECT_EQ(sound_device_find_by_id(manager_, "KivAudio: late"), d);
  EXPECT_EQ(d->id, "KivAudio: late");
}

TEST_F(SoundDevices, ReadersAndWritersComeFromTheKind) {
  SoundDevice* java = manager_->devices[0];
  Filter* reader = sound_device_create_reader(java);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->factory, factory_);
  // The reader belongs to the caller and has to go before TearDown destroys the factory that made
  // it.
  filter_destroy(reader);
  EXPECT_EQ(sound_device_create_writer(java), nullptr) << "an empty slot gives null";
  java->latency_ms = 120;
  EXPECT_EQ(sound_device_get_latency(java), 120);
}

TEST_F(SoundDevices, DestroyUnloadsEveryKindBeforeAnyUninit) {
  // Drops the three detect events from SetUp, leaving just what the destroy logs.
  g_events.clear();
  sound_device_manager_destroy(manager_);
  // Keeps TearDown from destroying the manager a second time.
  manager_ = nullptr;
  EXPECT_EQ(g_events, (std::vector<std::string>{"unload", "unload", "uninit android sound card",
                                                "uninit speaker only", "uninit Custom Sound Drive"}));
}

}  // namespace

// Record types to OpenSL ES recording presets and Java capture sources, and the per-route record
// types that may replace them before capture starts. No Java VM runs here, so no Android mode is set.
#include <gtest/gtest.h>

#include "audio/devices/audio_routing.h"
#include "audio/filter_factory.h"

namespace {

// One record type with both of its translations. The audio mode matters only for type -1.
struct RecordTypeCase {
  int record_type;
  int audio_mode;
  int preset;  // OpenSL ES
  int source;  // Java
};

class RecordTypeTest : public ::testing::TestWithParam<RecordTypeCase> {};

// The last argument of getRecordType chooses the numbering: true gives the OpenSL ES preset, false
// the Java source. Type 2 is 3 in the first and 6 in the second.
TEST_P(RecordTypeTest, MapsToPresetAndSource) {
  const RecordTypeCase& c = GetParam();
  EXPECT_EQ(c.preset, getRecordType(c.record_type, c.audio_mode, true));
  EXPECT_EQ(c.source, getRecordType(c.record_type, c.audio_mode, false));
}

INSTANTIATE_TEST_SUITE_P(Table, RecordTypeTest,
                         ::testing::Values(RecordTypeCase{1, 0, 4, 7}, RecordTypeCase{2, 0, 3, 6},
                                           RecordTypeCase{3, 0, 5, 9}, RecordTypeCase{4, 0, 1, 1},
                                           // Unknown types are voice communication.
                                           RecordTypeCase{0, 0, 4, 7}, RecordTypeCase{7, 3, 4, 7},
                                           RecordTypeCase{-5, 3, 4, 7},
                                           // -1 picks by the audio mode: generic in mode 3.
                                           RecordTypeCase{-1, 3, 1, 1}, RecordTypeCase{-1, 0, 4, 7},
                                           RecordTypeCase{-1, 2, 4, 7}));

// The record types are in the engine's own numbering and the expected preset is the translated
// value, so headset type 3 shows up as 5 with OpenSL ES and as 9 with Java.
struct RecorderCase {
  const char* what;
  int audio_mode;
  int record_type;
  int route;
  int headset_need_restart;
  int headset_record_type;
  int bluetooth_record_type;
  bool opensles;
  int expected_preset;  // starting from 99
};

class RecorderAudioModeTest : public ::testing::TestWithParam<RecorderCase> {};

TEST_P(RecorderAudioModeTest, ReplacesThePresetOnlyForConfiguredRoutes) {
  const RecorderCase& c = GetParam();
  EngineSettings s;
  s.audio_mode = c.audio_mode;
  s.record_type = c.record_type;
  s.audio_route = c.route;
  s.headset_need_restart = c.headset_need_restart;
  s.headset_record_type = c.headset_record_type;
  s.bluetooth_record_type = c.bluetooth_record_type;
  // No record type translates to 99, so finding it afterwards proves that the preset was left
  // alone.
  int preset = 99;
  setRecorderAudioMode(&s, c.opensles, &preset);
  EXPECT_EQ(c.expected_preset, preset) << c.what;
}

// A route type counts only on its own route and only from 1 to 4: type 5 leaves 99 in place, while
// type 4 gives 1. In audio mode 3 the engine's record type decides as well: with 2 the headset
// type is skipped, with 1 it is used.
INSTANTIATE_TEST_SUITE_P(
    Routes, RecorderAudioModeTest,
    ::testing::Values(
        RecorderCase{"headset type, opensles", 0, -1, 2, 1, 3, -1, true, 5},
        RecorderCase{"headset type, java", 0, -1, 2, 1, 3, -1, false, 9},
        RecorderCase{"bluetooth type", 1, -1, 3, 1, -1, 2, true, 3},
        RecorderCase{"headset type out of range", 0, -1, 2, 1, 5, -1, true, 99},
        RecorderCase{"no restart: route types ignored", 0, -1, 2, 0, 3, 2, true, 99},
        RecorderCase{"headset type on another route", 0, -1, 1, 1, 3, 2, true, 99},
        RecorderCase{"music mode with another record type: skipped", 3, 2, 2, 1, 3, -1, true, 99},
        RecorderCase{"music mode with record type 1", 3, 1, 2, 1, 4, -1, true, 1}));

// Either pointer may be null. With null settings the caller's preset keeps its value, here 4.
TEST(RecorderAudioModeTest, NullArgumentsAreIgnored) {
  EngineSettings s;
  setRecorderAudioMode(&s, true, nullptr);
  int preset = 4;
  setRecorderAudioMode(nullptr, true, &preset);
  EXPECT_EQ(4, preset);
}

}  // namespace

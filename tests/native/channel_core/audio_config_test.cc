/*
 * Checks how the server's JSON is turned into audio, engine, FEC and video settings. Most tests
 * build a short JSON text, pass it through parseServerJson and readOnlineAudioSettings with the
 * built-in defaults, and compare the result with a table. The expected pattern is the same
 * throughout: a usable value replaces the default, and a refused one leaves the default or an
 * empty optional. Elements of audio_params are applied in order, with per-mode values kept apart
 * and engine and FEC values shared. publishOnlineFecParams changes process-wide FEC sets, so the
 * test calling it saves the audio set and puts it back.
 */
#include "ChannelEngine/audio_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"

namespace Kiv {
namespace {

using Json = nlohmann::json;

const FecParams kAudioBuiltIn = makeFecParams(0.5, 700, 10);
const FecParams kVideoBuiltIn = makeFecParams(0.5, 1050, 30);

// Wraps `audio_params` elements (JSON text) in an enabled talker_params object.
Json configsWithElements(const std::string& elements, const std::string& extraTalkerKeys = "") {
  // The elements go in as raw text, so a test can pass several of them, or things that are not
  // objects. extraTalkerKeys has to start with its own comma.
  const std::string text = R"({"talker_params":{"enable":true,"audio_params":[)" + elements + "]" +
                           extraTalkerKeys + "}}";
  // Goes through parseServerJson and not Json::parse, because the typing rules depend on it: 1e0
  // becomes an integer here but a float in the library's own parser.
  std::optional<Json> json = parseServerJson(text);
  EXPECT_TRUE(json) << text;
  // After a failed parse the empty object makes the caller's checks fail, where dereferencing the
  // empty optional would be undefined.
  return json.value_or(Json::object());
}

OnlineAudioSettings read(const Json& configs, const AudioConfig& offline = builtInAudioConfig(0)) {
  return readOnlineAudioSettings(configs, offline, kAudioBuiltIn, kVideoBuiltIn);
}

TEST(AudioConfigTest, BuiltInValues) {
  const AudioConfig config = builtInAudioConfig(0);
  EXPECT_EQ(config.audio_mode, 0);
  EXPECT_EQ(config.record_type, -1);
  EXPECT_EQ(config.bluetooth_opensles_playback_mode, -1);
  EXPECT_EQ(config.aec_mode, 3);
  EXPECT_EQ(config.agc_mode, 0);
  EXPECT_EQ(config.samplerate, 16000);
  EXPECT_EQ(config.channels, 1);
  EXPECT_EQ(config.bgm_bitrate, 160000);
  EXPECT_FLOAT_EQ(config.ios_ear_monitor_buffer, 0.005f);
  EXPECT_FLOAT_EQ(config.wait_delay_factor, 0.6f);
  EXPECT_EQ(config.ios_ns_level, 3);
  // Of the modes checked here, 3 is the one with agc_mode on; 0 and 2 leave it off.
  EXPECT_EQ(builtInAudioConfig(3).agc_mode, 1);
  EXPECT_EQ(builtInAudioConfig(2).agc_mode, 0);
}

// The reader's typing: an integer key takes only integers, a float key only floats; a number is a
// float when it has a digit after its decimal point or a non-zero exponent.
TEST(AudioConfigTest, TypingTable) {
  // At most one of the two optionals is filled in a row. An empty one means that the key refuses
  // the value and keeps its built-in.
  struct Case {
    const char* value;
    std::optional<int32_t> asInt;  // record_type (built-in -1)
    std::optional<float> asFloat;  // wait_delay_factor (built-in 0.6)
  };
  // The spelling decides, not the value: 10e-1 equals 1 but has a non-zero exponent, so it is a
  // float, while 25E+00 is an integer. 2147483648 and -2147483649 lie one step outside int32_t and
  // must be refused, not wrapped.
  const Case cases[] = {
      {"1", 1, std::nullopt},
      {"1.0", std::nullopt, 1.0f},
      {"1e1", std::nullopt, 10.0f},
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"1e0", 1, std::nullopt},
      {"25E+00", 25, std::nullopt},
      {"-7", -7, std::nullopt},
      {"2.50", std::nullopt, 2.5f},
      {"10e-1", std::nullopt, 1.0f},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {"2147483647", 2147483647, std::nullopt},
      {"2147483648", std::nullopt, std::nullopt},
      {"-2147483649", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string v = c.value;
    // The same literal goes to an integer key and a float key of one element, so each row tests
    // both readers at once.
    const OnlineAudioSettings s =
        read(configsWithElements(R"({"audio_mode":[0],"record_type":)" + v + R"(,"wait_delay_factor":)" + v + "}"));
    ASSERT_EQ(s.configs.size(), 1u);
    EXPECT_EQ(s.configs[0].config.record_type, c.asInt.value_or(-1));
    EXPECT_FLOAT_EQ(s.configs[0].config.wait_delay_factor, c.asFloat.value_or(0.6f));
  }
}

// Values the engine computes buffers, codecs and delays from: the edges of what it runs with are
// taken, one step outside keeps the default with a log line.
TEST(AudioConfigTest, BoundedKeysTakeOnlyUsableValues) {
  struct Case {
    const char* key;
    const char* value;
    bool taken;
  };
  // The ranges differ between keys that look alike: -1 is taken for aec_delay but refused for the
  // bgm delays, and 11025 shows that samplerate is a range rather than a list of the usual rates.
  const Case cases[] = {
      {"samplerate", "8000", true},          {"samplerate", "48000", true},     {"samplerate", "11025", true},
      {"samplerate", "0", false},            {"samplerate", "96000", false},    {"samplerate", "-1", false},
      {"channels", "1", true},               {"channels", "2", true},           {"channels", "3", false},
      {"channels", "0", false},              {"bitrate", "6000", true},         {"bitrate", "510000", true},
      {"bitrate", "5999", false},            {"bgm_bitrate", "510001", false},  {"opus_complexity", "0", true},
      {"opus_complexity", "10", true},       {"opus_complexity", "11", false},  {"opus_complexity", "-1", false},
      {"aec_delay", "-1", true},             {"aec_delay", "1000", true},       {"aec_delay", "1001", false},
      {"bgm_delay_speaker", "0", true},      {"bgm_delay_speaker", "5000", true},
      {"bgm_delay_headset", "5001", false},  {"bgm_delay_headset", "-1", false},
      {"wait_delay_factor", "10.0", true},   {"wait_delay_factor", "10.5", false},
      {"wait_delay_factor", "-0.5", false},  {"ios_ear_monitor_buffer", "1.5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // A new capture for each case, so that a "refused" line can only come from the value under
    // test.
    kiv_test::LogCapture log;
    const OnlineAudioSettings s =
        read(configsWithElements(R"({"audio_mode":[0],")" + std::string(c.key) + R"(":)" + c.value + "}"));
    ASSERT_EQ(s.configs.size(), 1u);
    const Json taken = Json::parse(c.value);
    const AudioConfig built = builtInAudioConfig(0);
    const AudioConfig& got = s.configs[0].config;
    // Widens integers and floats to double so that one comparison serves every key. The last
    // return takes whatever matched no name, so a key added to the table without a branch here
    // would be compared with ios_ear_monitor_buffer.
    const auto field = [&](const AudioConfig& a) -> double {
      const std::string k = c.key;
      if (k == "samplerate") return a.samplerate;
      if (k == "channels") return a.channels;
      if (k == "bitrate") return a.bitrate;
      if (k == "bgm_bitrate") return a.bgm_bitrate;
      if (k == "opus_complexity") return a.opus_complexity;
      if (k == "aec_delay") return a.aec_delay;
      if (k == "bgm_delay_speaker") return a.bgm_delay_speaker;
      if (k == "bgm_delay_headset") return a.bgm_delay_headset;
      if (k == "wait_delay_factor") return a.wait_delay_factor;
      return a.ios_ear_monitor_buffer;
    };
    // The comparison is made in double, so an accepted float has to be exact in binary, as 10.0
    // is. A taken 0.1 would fail, because the field holds it as a float.
    EXPECT_DOUBLE_EQ(field(got), c.taken ? taken.get<double>() : field(built));
    // Checked in both directions: a refused value must leave a log line and an accepted one must
    // not.
    EXPECT_EQ(log.contains("refused"), !c.taken);
  }
  // The jitter-buffer delays of the engine keys: refused outside 0..10 s.
  const OnlineAudioSettings s = read(configsWithElements(
      R"({"audio_mode":[0],"talker_delay_ms":10000,"audience_delay_ms":-1,"talker_music_delay_ms":10001})"));
  // 10000 is the upper edge and is taken. The other two leave their optionals empty, so the caller
  // can tell that the server set nothing.
  EXPECT_EQ(s.engine.talker_delay_ms, 10000);
  EXPECT_FALSE(s.engine.audience_delay_ms);
  EXPECT_FALSE(s.engine.talker_music_delay_ms);
}

TEST(AudioConfigTest, ParseServerJsonRefusesInvalidText) {
  EXPECT_FALSE(parseServerJson("{\"a\":"));
  // A complete value followed by other text is refused as a whole; the valid start is not used.
  EXPECT_FALSE(parseServerJson("{\"a\":1} trailing"));
  EXPECT_FALSE(parseServerJson(""));
  std::optional<Json> nested = parseServerJson(R"({"a":[1,{"b":[2.0,3e0,{}]}],"c":"x"})");
  ASSERT_TRUE(nested);
  // The number typing also holds deep inside arrays and objects: 2.0 stays a float and 3e0 turns
  // into an integer.
  EXPECT_TRUE((*nested)["a"][1]["b"][0].is_number_float());
  EXPECT_TRUE((*nested)["a"][1]["b"][1].is_number_integer());
  EXPECT_EQ((*nested)["c"], "x");
}

TEST(AudioConfigTest, ParseServerJsonTakesDeepNestingWithoutRecursion) {
  // A parser that calls itself for each bracket would need 100000 stack frames here and could
  // overflow the stack. Destroying the returned value has to cope with the same depth.
  const size_t depth = 100000;
  EXPECT_TRUE(parseServerJson(std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_FALSE(parseServerJson(std::string(depth, '[')));
}

TEST(AudioConfigTest, NothingIsAppliedUnlessTalkerParamsAreEnabled) {
  const std::string element = R"({"audio_mode":[0],"fec_source_num":20,"talker_delay_ms":300})";
  // Only the JSON boolean true enables the parameters. The string "true" and the number 1 do not,
  // and the empty entry stands for a text with no enable key at all.
  for (const std::string enable : {"false", "\"true\"", "1", ""}) {
    SCOPED_TRACE(enable);
    const std::string text = R"({"talker_params":{)" + (enable.empty() ? "" : R"("enable":)" + enable + ",") +
                             R"("audio_params":[)" + element + R"(],"video_params":{"codec":2}}})";
    // The optional is dereferenced without a check, so every text built above has to be valid
    // JSON.
    const OnlineAudioSettings s = read(*parseServerJson(text));
    EXPECT_FALSE(s.talker_enabled);
    EXPECT_TRUE(s.configs.empty());
    EXPECT_FALSE(s.engine.talker_delay_ms);
    EXPECT_FALSE(s.audio_fec_changed);
    EXPECT_FALSE(s.video);
  }
  // An object without talker_params and a value that is not an object both read as disabled,
  // without an exception.
  EXPECT_FALSE(read(Json::object()).talker_enabled);
  EXPECT_FALSE(read(Json::array()).talker_enabled);
}

TEST(AudioConfigTest, AudioModeLists) {
  struct Case {
    const char* modes;
    std::vector<int32_t> stored;
  };
  // The list is read from the left and ends at the first entry that is not an integer mode in
  // range, keeping those before it: [2, 7, 1] stores 2 and never reaches 1. Duplicates are stored
  // twice, and a plain 5 is no list.
  const Case cases[] = {
      {"[1, 2]", {1, 2}},       {"[2, 7, 1]", {2}}, {"[3, -1, 0]", {3}}, {"[0, 1.0, 2]", {0}},
      {"[\"1\", 2]", {}},       {"[]", {}},         {"5", {}},           {"[0, 0]", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes);
    const OnlineAudioSettings s =
        read(configsWithElements(std::string(R"({"aec_mode":2,"audio_mode":)") + c.modes + "}"));
    // Stops the test on a size mismatch, since the loop below indexes configs by the expected
    // count.
    ASSERT_EQ(s.configs.size(), c.stored.size());
    for (size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_EQ(s.configs[i].mode, c.stored[i]);
      EXPECT_EQ(s.configs[i].config.audio_mode, c.stored[i]);
      // The other keys of the element are copied to the configuration of every mode it lists.
      EXPECT_EQ(s.configs[i].config.aec_mode, 2);
    }
  }
}

TEST(AudioConfigTest, ElementsInOrderLaterWins) {
  const OnlineAudioSettings s = read(configsWithElements(
      R"({"audio_mode":[1],"bitrate":64000,"talker_delay_ms":200},)"
      R"({"audio_mode":[2]},)"
      R"({"bitrate":1},)"
      R"({"audio_mode":[1],"bitrate":96000,"talker_delay_ms":400},)"
      R"(7,)"
      R"({"audio_mode":[3],"bitrate":5})"));
  ASSERT_EQ(s.configs.size(), 3u);  // the element without audio_mode is skipped; 7 ends the list
  EXPECT_EQ(s.configs[0].config.bitrate, 64000);
  // Each configuration starts from the defaults again: the second element names no bitrate and
  // gets 48000, not the 64000 of the element before it.
  EXPECT_EQ(s.configs[1].config.bitrate, 48000);
  // Mode 1 comes up twice and both entries are kept in order. The later one does not overwrite the
  // first, so whoever applies the list must go through it from front to back.
  EXPECT_EQ(s.configs[2].mode, 1);
  EXPECT_EQ(s.configs[2].config.bitrate, 96000);
  // Engine keys are not kept per mode. All elements write to the same value, so the last one, 400,
  // remains.
  EXPECT_EQ(s.engine.talker_delay_ms, 400);
}

TEST(AudioConfigTest, JsonBuiltDefaults) {
  AudioConfig offline = builtInAudioConfig(1);
  offline.samplerate = 48000;
  offline.channels = 2;
  // Set to something other than the built-in 3, so the check on aec_mode below would notice if the
  // offline value leaked in.
  offline.aec_mode = 0;  // only samplerate and channels come from the offline configuration
  const OnlineAudioSettings s = read(
      configsWithElements(R"({"audio_mode":[3],"channels":1},{"audio_mode":[1],"real_audio_mode":3},)"
                          R"({"audio_mode":[2],"real_audio_mode":9})"),
      offline);
  ASSERT_EQ(s.configs.size(), 3u);
  EXPECT_EQ(s.configs[0].config.samplerate, 48000);
  // The element's own channels value wins over the 2 from the offline configuration, while
  // samplerate, which it leaves out, stays at 48000.
  EXPECT_EQ(s.configs[0].config.channels, 1);
  EXPECT_EQ(s.configs[0].config.agc_mode, 1);
  EXPECT_EQ(s.configs[0].config.aec_mode, 3);
  // real_audio_mode changes just the audio_mode inside the configuration; the entry is still filed
  // under the mode from the list.
  EXPECT_EQ(s.configs[1].mode, 1);
  EXPECT_EQ(s.configs[1].config.audio_mode, 3);
  EXPECT_EQ(s.configs[1].config.agc_mode, 0);  // from the element's mode, not real_audio_mode
  // 9 is not a valid mode, so the configuration keeps the 2 from its list.
  EXPECT_EQ(s.configs[2].config.audio_mode, 2);
}

TEST(AudioConfigTest, EveryKeyReachesItsField) {
  Json element = {{"audio_mode", {0}}};
  // Every key gets its own number, counting up from 100, so a value that lands in the wrong field
  // shows up as a mismatch.
  int32_t value = 100;
  const char* keys[] = {"record_type", "playback_type", "opensles_record_mode", "opensles_playback_mode",
                        "aec_delay", "aec_mode", "agc_mode", "ans_mode", "samplerate", "channels", "bitrate",
                        "bgm_bitrate", "bgm_delay_speaker", "bgm_delay_headset", "bgm_aecpass",
                        "headset_need_restart", "headset_record_type", "headset_aec_pass", "headset_agc",
                        "headset_playback_type", "bluetooth_record_type", "bluetooth_playback_type_a2dp",
                        "bluetooth_playback_type_sco", "bluetooth_aec_pass", "bluetooth_force_use_sco",
                        "ios_headset_remoteio", "opensles_process_check", "use_dtx", "opus_complexity",
                        "ios_min_volume", "android_min_volume", "ios_ns_level"};
  std::vector<int32_t> expected;
  for (const char* key : keys) {
    expected.push_back(value);
    element[key] = value++;
  }
  // Keys the engine bounds take values it can run with, still one of its own each.
  const std::pair<const char*, int32_t> usable[] = {
      {"samplerate", 22050}, {"channels", 2}, {"bitrate", 32000}, {"bgm_bitrate", 96000}, {"opus_complexity", 7}};
  // Replaces the counted value in the element and in the expected list at the same index, which
  // keeps the two in step.
  for (const auto& [key, v] : usable) {
    element[key] = v;
    for (size_t i = 0; i < std::size(keys); ++i)
      if (std::string(keys[i]) == key) expected[i] = v;
  }
  // 0.25 and 0.75 are exact in binary, so they come through the conversion to float unchanged.
  element["ios_ear_monitor_buffer"] = 0.25;
  element["wait_delay_factor"] = 0.75;
  const Json configs = {{"talker_params", {{"enable", true}, {"audio_params", {element}}}}};
  const OnlineAudioSettings s = read(configs);
  ASSERT_EQ(s.configs.size(), 1u);
  const AudioConfig& c = s.configs[0].config;
  // Fields 2..5 and 10..30, then 32, 33, 35..39 take 100, 101, ... in key order (the bounded ones
  // their usable values).
  const int32_t* fields = &c.audio_mode;
  // Offsets counted in int32_t from audio_mode, in the order of keys: record_type sits at 1 and
  // expects 100, aec_delay sits at 9 and expects 104. They follow the layout of AudioConfig, so
  // adding or moving a field there means changing this list.
  const int indexes[] = {1, 2, 3, 4, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                         29, 31, 32, 34, 35, 36, 37, 38};
  for (size_t i = 0; i < std::size(indexes); ++i) EXPECT_EQ(fields[indexes[i]], expected[i]) << keys[i];
  EXPECT_EQ(c.headset_opensles_record_mode, -1);  // no key
  EXPECT_FLOAT_EQ(c.ios_ear_monitor_buffer, 0.25f);
  EXPECT_FLOAT_EQ(c.wait_delay_factor, 0.75f);
}

TEST(AudioConfigTest, EngineKeys) {
  // The second element repeats three keys with other types or values, to show that a wrong type
  // leaves the earlier value alone while a correct one replaces it.
  const OnlineAudioSettings s = read(configsWithElements(
      R"({"audio_mode":[0],"audience_delay_ms":1,"talker_delay_ms":2,"audience_music_delay_ms":3,)"
      R"("talker_music_delay_ms":4,"music_delay_control":2,"channel_dump_enable":true,)"
      R"("channel_dump_name":"room.kbin","new_effects":false,"android_decode_timeout":250,)"
      R"("legacy_dequeue_handle":3,"restore_session_type":1,"restore_session_seq":"abc"},)"
      R"({"audio_mode":[1],"channel_dump_enable":1,"new_effects":"yes","legacy_dequeue_handle":0})"));
  EXPECT_EQ(s.engine.audience_delay_ms, 1);
  EXPECT_EQ(s.engine.talker_delay_ms, 2);
  EXPECT_EQ(s.engine.audience_music_delay_ms, 3);
  EXPECT_EQ(s.engine.talker_music_delay_ms, 4);
  EXPECT_EQ(s.engine.music_delay_control, 2);
  EXPECT_EQ(s.engine.channel_dump_enable, true);  // 1 is not a boolean
  EXPECT_EQ(s.engine.channel_dump_name, "room.kbin");
  // "yes" is not a boolean, so the false from the first element stands.
  EXPECT_EQ(s.engine.new_effects, false);
  EXPECT_EQ(s.engine.android_decode_timeout, 250);
  // This key takes integers and stores whether they are non-zero: 3 gives true, then the 0 of the
  // second element turns it to false.
  EXPECT_EQ(s.engine.legacy_dequeue_handle, false);
  EXPECT_EQ(s.engine.restore_session_type, 1);
  EXPECT_EQ(s.engine.restore_session_seq, "abc");
}

TEST(AudioConfigTest, DumpNameMustBeABareFileName) {
  struct Case {
    // A std::string and not a char pointer, because one of the names has a zero byte in the middle
    // and a pointer would end at it.
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"dump.kbin", true},       {"", true},          {"room_1_1700000000.kbin", true},
      {"../dump.kbin", false},   {"a/b.kbin", false}, {"/data/local/tmp/x", false},
      {"..", false},             {"a..b", false},     {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is checked twice, on its own here and through the reader below, so neither can
    // drift from the other unnoticed.
    EXPECT_EQ(isBareDumpFileName(c.name), c.accepted);
    Json element = {{"audio_mode", {0}}, {"channel_dump_name", c.name}};
    // The element is built as a Json value and not as text, so the zero byte needs no escaping.
    const OnlineAudioSettings s = read({{"talker_params", {{"enable", true}, {"audio_params", {element}}}}});
    if (c.accepted) {
      EXPECT_EQ(s.engine.channel_dump_name, c.name);
    } else {
      // A refused name leaves the optional empty, unlike the accepted empty name, which is present
      // with no characters.
      EXPECT_FALSE(s.engine.channel_dump_name);
    }
  }
}

// (fec keys) -> the resulting audio set.
TEST(AudioConfigTest, FecDerivationTable) {
  struct Case {
    const char* keys;
    // k source symbols, n symbols in all, and repair = n - k. size is the symbol size.
    uint32_t k, n, repair, size;
    double rate;
    bool changed;
  };
  // n is k divided by the rate, rounded down: 10 / 0.3 = 33.3 gives 33 symbols with 23 for repair,
  // and 10 / 0.04 gives 250 with 240. A rate of 1.0 leaves no repair symbols, while a plain 1 is
  // an integer and is refused. The taken source counts end at 100 and the sizes at 1400.
  const Case cases[] = {
      {R"("fec_source_num":10,"fec_codec_rate":0.5)", 10, 20, 10, 700, 0.5, true},
      {R"("fec_source_num":10,"fec_codec_rate":0.3)", 10, 33, 23, 700, 0.3, true},
      {R"("fec_codec_rate":1)", 10, 20, 10, 700, 0.5, false},
      {R"("fec_codec_rate":1.0)", 10, 10, 0, 700, 1.0, true},
      {R"("fec_source_num":20)", 20, 40, 20, 700, 0.5, true},
      {R"("fec_source_num":100)", 100, 200, 100, 700, 0.5, true},
      {R"("fec_source_num":101)", 10, 20, 10, 700, 0.5, false},
      {R"("fec_source_num":0)", 10, 20, 10, 700, 0.5, false},
      {R"("fec_source_num":-3)", 10, 20, 10, 700, 0.5, false},
      {R"("fec_source_num":100,"fec_codec_rate":0.3)", 10, 20, 10, 700, 0.5, false},  // 333 symbols: neither taken
      {R"("fec_codec_rate":0.0)", 10, 20, 10, 700, 0.5, false},
      {R"("fec_codec_rate":1.5)", 10, 20, 10, 700, 0.5, false},
      {R"("fec_codec_rate":0.04)", 10, 250, 240, 700, 0.04, true},
      {R"("fec_size":1400)", 10, 20, 10, 1400, 0.5, true},
      {R"("fec_size":1401)", 10, 20, 10, 700, 0.5, false},
      {R"("fec_size":15)", 10, 20, 10, 700, 0.5, false},
      {R"("fec_size":"700")", 10, 20, 10, 700, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Every row starts from the built-in sets again, so no row depends on the one before.
    const OnlineAudioSettings s = read(configsWithElements(std::string(R"({"audio_mode":[0],)") + c.keys + "}"));
    EXPECT_EQ(s.audio_fec.k, c.k);
    EXPECT_EQ(s.audio_fec.n, c.n);
    EXPECT_EQ(s.audio_fec.repair, c.repair);
    EXPECT_EQ(s.audio_fec.symbol_size, c.size);
    EXPECT_DOUBLE_EQ(s.audio_fec.code_rate, c.rate);
    // The flag stays false when every key was refused, even though the element did contain FEC
    // keys.
    EXPECT_EQ(s.audio_fec_changed, c.changed);
    EXPECT_FALSE(s.video_fec_changed);
  }
}

// The source count and the rate of one element are checked as a pair, not each against the other's
// value from before: 20 sources at the rate 0.04 would be 500 symbols, at the new rate 0.5 they are 40.
TEST(AudioConfigTest, FecSourceCountAndRateAreOnePair) {
  const OnlineAudioSettings s = read(configsWithElements(
      R"({"audio_mode":[0],"fec_codec_rate":0.04},{"audio_mode":[1],"fec_source_num":20,"fec_codec_rate":0.5},)"
      R"({"audio_mode":[2],"video_fec_codec_rate":0.04},)"
      R"({"audio_mode":[3],"video_fec_source_num":20,"video_fec_codec_rate":0.5})"));
  // The first element is accepted, with 10 / 0.04 = 250 symbols, so the second really does start
  // from the rate 0.04 and has to replace both values in one go.
  EXPECT_EQ(s.audio_fec.k, 20u);
  EXPECT_EQ(s.audio_fec.n, 40u);
  EXPECT_DOUBLE_EQ(s.audio_fec.code_rate, 0.5);
  EXPECT_EQ(s.video_fec.k, 20u);
  EXPECT_EQ(s.video_fec.n, 40u);
  EXPECT_DOUBLE_EQ(s.video_fec.code_rate, 0.5);
}

TEST(AudioConfigTest, VideoFecKeysAndSwitches) {
  kiv_test::LogCapture log;
  const OnlineAudioSettings s = read(configsWithElements(
      R"({"audio_mode":[0],"fec_enabled":0,"video_fec_enabled":1,"video_fec_size":1200,)"
      R"("video_fec_source_num":20,"video_fec_codec_rate":0.25})"));
  // A 0 from the server is a value that was set, which differs from an optional left empty.
  EXPECT_EQ(s.engine.fec_enabled, 0);
  EXPECT_EQ(s.engine.video_fec_enabled, 1);
  EXPECT_TRUE(s.video_fec_changed);
  // fec_enabled is an audio switch, but it does not count as a change to the audio set.
  EXPECT_FALSE(s.audio_fec_changed);
  EXPECT_EQ(s.video_fec.symbol_size, 1200u);
  EXPECT_EQ(s.video_fec.k, 20u);
  // 20 / 0.25 = 80 symbols, which leaves 80 - 20 = 60 for repair.
  EXPECT_EQ(s.video_fec.n, 80u);
  EXPECT_EQ(s.video_fec.repair, 60u);
  // The wording and the level of these lines are part of the check, so changing the log text means
  // changing it here too.
  EXPECT_TRUE(log.hasLine("fec enabled: 0", LOG_LEVEL_MESSAGE));
  EXPECT_TRUE(log.hasLine("set video fec symbol size: 1200", LOG_LEVEL_MESSAGE));
  EXPECT_TRUE(log.hasLine("set video fec source number: 20", LOG_LEVEL_MESSAGE));
  EXPECT_TRUE(log.hasLine("set video fec codec rate 0.25", LOG_LEVEL_MESSAGE));
}

TEST(AudioConfigTest, FecKeysApplyOnlyWithAnAudioMode) {
  // Covers both ways of naming no mode: an empty list and a missing key. Either way the element's
  // FEC keys are skipped.
  const OnlineAudioSettings s =
      read(configsWithElements(R"({"audio_mode":[],"fec_source_num":20},{"fec_source_num":30})"));
  EXPECT_FALSE(s.audio_fec_changed);
}

TEST(AudioConfigTest, PublishOnlineFecParams) {
  // The sets are process-wide, so they are saved before anything is published.
  const FecParams savedAudio = audioFecParams();
  const FecParams savedVideo = videoFecParams();
  // Starts from the live sets instead of the built-ins, as publishing writes back complete sets.
  // With the rate at 0.5, 5 sources give the 10 symbols expected below.
  const OnlineAudioSettings s = readOnlineAudioSettings(
      configsWithElements(R"({"audio_mode":[0],"fec_source_num":5})"), builtInAudioConfig(0), audioFecParams(),
      videoFecParams());
  publishOnlineFecParams(s);
  EXPECT_EQ(audioFecParams().k, 5u);
  EXPECT_EQ(audioFecParams().n, 10u);
  EXPECT_EQ(videoFecParams().k, savedVideo.k);
  // Restoring audio is enough, because the JSON held no video keys and the video set was published
  // with the source count it had.
  setAudioFecParams(savedAudio);
}

TEST(AudioConfigTest, VideoParams) {
  kiv_test::LogCapture log;
  // The second argument puts video_params next to audio_params inside talker_params, hence its
  // leading comma.
  const OnlineAudioSettings s = read(configsWithElements(
      R"({"audio_mode":[0]})",
      R"(,"video_params":{"beauty":1,"codec":2,"cap_w":1280,"en_h":360,"en_min_rate":300,)"
      R"("remote_view_encode":0,"key_interval":4,)"
      R"("rates":[{"w":640,"h":360,"r":600},{"w":320,"h":180},{"w":1280,"h":720,"r":1500},3]})"));
  ASSERT_TRUE(s.video);
  const OnlineVideoValues& v = *s.video;
  EXPECT_EQ(v.beauty, 1);
  EXPECT_EQ(v.codec, 2);
  EXPECT_EQ(v.cap_w, 1280);
  // A key that is not in the JSON reads as -1, so the 0 given for remote_view_encode remains a
  // real setting.
  EXPECT_EQ(v.cap_h, -1);
  EXPECT_EQ(v.en_h, 360);
  EXPECT_EQ(v.en_fps, -1);
  EXPECT_EQ(v.en_min_rate, 300);
  EXPECT_EQ(v.remote_view_encode, 0);
  EXPECT_EQ(v.key_interval, 4);
  // The entry without r and the plain 3 are not stored, so the 1280 x 720 entry moves up to index
  // 1.
  ASSERT_EQ(v.rates.size(), 2u);
  EXPECT_EQ(v.rates[0].width, 640);
  EXPECT_EQ(v.rates[1].kbps, 1500);
  EXPECT_TRUE(log.hasLine("online video capture width: 1280", LOG_LEVEL_MESSAGE));
  EXPECT_TRUE(log.hasLine("online video encode min bitrate: 300", LOG_LEVEL_MESSAGE));
  EXPECT_TRUE(log.hasLine("key frame interval: 4", LOG_LEVEL_MESSAGE));
}

TEST(AudioConfigTest, LogsTheObjectEvenWithInvalidUtf8) {
  kiv_test::LogCapture log;
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The library's dump() throws on such
  // strings by default, so logging the object has to use a more tolerant way of writing it.
  Json configs = {{"name", std::string("\xff\xfe")}};
  EXPECT_NO_THROW(read(configs));
  // Guards the [0] on the next line. The JSON dump is expected to be the first line at message
  // level.
  ASSERT_FALSE(log.lines(LOG_LEVEL_MESSAGE).empty());
  // rfind with position 0 matches only at the start, so this compares the prefix. What the bad
  // bytes are turned into is left open.
  EXPECT_EQ(log.lines(LOG_LEVEL_MESSAGE)[0].rfind("audio conf: {\"name\":", 0), 0u);
}

}  // namespace
}  // namespace Kiv

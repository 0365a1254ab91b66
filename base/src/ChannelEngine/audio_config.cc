/*
 * Turns the server's JSON configuration into typed audio, engine, FEC and video settings.
 * parseServerJson builds the document with TypedJsonBuilder, and readOnlineAudioSettings then
 * walks it: for each accepted mode of an `audio_params` element it builds an AudioConfig and
 * merges the element's engine and FEC keys into one result. Reading is tolerant: a missing,
 * mistyped or refused value is skipped, so an earlier value or a default stays in place. The FEC
 * sets are worked on as copies inside the result, and publishOnlineFecParams must be called
 * afterwards to hand the changed ones on.
 */
#include "ChannelEngine/audio_config.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <limits>

#include <nlohmann/json.hpp>

#include "ChannelEngine/fec_coder.h"
#include "foundation/log_front.h"

namespace Kiv {

using Json = nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------------
// Parsing with the server's number typing

// True when the number text has no fraction digits and its exponent (if any) is zero, i.e. the
// server's configuration treats it as an integer although the JSON parser saw a float.
bool isIntegerSpelledAsFloat(const std::string& text) {
  // A decimal point settles it: "2.0" stays a float, while "2e0" goes on to the exponent test.
  if (text.find('.') != std::string::npos) return false;
  const size_t e = text.find_first_of("eE");
  if (e == std::string::npos) return true;  // an integer too large for 64 bits
  // Only the digits 1 to 9 count, so signs and zeros in the exponent are passed over: "5e+00" is
  // an integer, "5e2" is a float.
  for (size_t i = e + 1; i < text.size(); ++i) {
    if (text[i] >= '1' && text[i] <= '9') return false;
  }
  return true;
}

// Builds the document like the library's own DOM parser, but types numbers as described above.
class TypedJsonBuilder {
 public:
  // Keeps a reference to `root`, which must outlive the builder.
  explicit TypedJsonBuilder(Json& root) : root_(root) {}

  // The value callbacks return the pointer from add() as a bool. It is never null, so the parser
  // is always told to go on.
  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Json::number_integer_t value) { return add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
  // The library reports any number written with an exponent as a float, and also integers that fit
  // neither 64-bit type. Those spelled as integers are read again from their text, so no digits
  // are lost by going through a double.
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    if (isIntegerSpelledAsFloat(text)) {
      // The exponent is known to be zero here, so the text before it is the whole value: "-3e0"
      // gives "-3". Without an exponent the full text is kept.
      const std::string mantissa = text.substr(0, text.find_first_of("eE"));
      const char* begin = mantissa.data();
      const char* end = begin + mantissa.size();
      int64_t asSigned = 0;
      // The signed type is tried first, and the unsigned one takes what lies just above it:
      // 9223372036854775808e0 is one past the int64 maximum and fits only uint64. When both fail,
      // the float value is added after all.
      if (std::from_chars(begin, end, asSigned).ec == std::errc()) return add(asSigned);
      uint64_t asUnsigned = 0;
      if (std::from_chars(begin, end, asUnsigned).ec == std::errc()) return add(asUnsigned);
    }
    return add(value);
  }
  bool string(Json::string_t& value) { return add(std::move(value)); }
  bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }
  // The element count passed in is ignored, since containers grow as their members arrive. The new
  // object goes into its parent first, and the stack then points at that stored copy, so members
  // are written in place.
  bool start_object(std::size_t) {
    Json* object = add(Json::object());
    stack_.push_back(object);
    return true;
  }
  // Only remembers the name; the value that follows uses it in add().
  bool key(Json::string_t& value) {
    key_ = std::move(value);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* array = add(Json::array());
    stack_.push_back(array);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false makes sax_parse return false, which parseServerJson turns into an empty
  // result.
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  // Stores a value where the parser currently stands: as the root when no container is open, at
  // the end of an open array, or under key_ in an open object. Returns the address of the stored
  // value, which the start callbacks push on the stack.
  Json* add(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    // The stacked pointers stay valid because a parent array gets no new element while one of its
    // children is open. The child is popped before the next push_back can move the array's
    // storage.
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated key replaces the earlier value whole, without merging: {"a":1,"a":2} yields 2.
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  Json& root_;
  // The open containers, outermost first; the last one receives the next value.
  std::vector<Json*> stack_;
  // One string is enough for any nesting depth: add() uses the name to store a nested object
  // before that object's own keys overwrite it.
  std::string key_;
};

// ---------------------------------------------------------------------------------------------
// The AudioConfig keys

struct IntKey {
  // Ties a JSON key to the AudioConfig member it sets, so one loop in readAudioConfig can handle
  // the whole table.
  const char* key;
  int32_t AudioConfig::*field;
};
struct FloatKey {
  const char* key;
  float AudioConfig::*field;
};

// Makes the key text from the member name, so the two cannot drift apart; renaming a member
// therefore changes the key that is looked up. audio_mode is not in the table, because
// readAudioConfig sets it from the mode and "real_audio_mode".
#define KIV_INT_KEY(name) IntKey{#name, &AudioConfig::name}
constexpr IntKey kIntKeys[] = {
    KIV_INT_KEY(record_type),
    KIV_INT_KEY(playback_type),
    KIV_INT_KEY(opensles_record_mode),
    KIV_INT_KEY(opensles_playback_mode),
    KIV_INT_KEY(aec_delay),
    KIV_INT_KEY(aec_mode),
    KIV_INT_KEY(agc_mode),
    KIV_INT_KEY(ans_mode),
    KIV_INT_KEY(samplerate),
    KIV_INT_KEY(channels),
    KIV_INT_KEY(bitrate),
    KIV_INT_KEY(bgm_bitrate),
    KIV_INT_KEY(bgm_delay_speaker),
    KIV_INT_KEY(bgm_delay_headset),
    KIV_INT_KEY(bgm_aecpass),
    KIV_INT_KEY(headset_need_restart),
    KIV_INT_KEY(headset_record_type),
    KIV_INT_KEY(headset_aec_pass),
    KIV_INT_KEY(headset_agc),
    KIV_INT_KEY(headset_playback_type),
    KIV_INT_KEY(bluetooth_record_type),
    KIV_INT_KEY(bluetooth_playback_type_a2dp),
    KIV_INT_KEY(bluetooth_playback_type_sco),
    KIV_INT_KEY(bluetooth_aec_pass),
    KIV_INT_KEY(bluetooth_force_use_sco),
    KIV_INT_KEY(ios_headset_remoteio),
    KIV_INT_KEY(opensles_process_check),
    KIV_INT_KEY(use_dtx),
    KIV_INT_KEY(opus_complexity),
    KIV_INT_KEY(ios_min_volume),
    KIV_INT_KEY(android_min_volume),
    KIV_INT_KEY(ios_ns_level),
};
#undef KIV_INT_KEY

// These are read with jsonFloat, which takes floats only: a wait_delay_factor of 1.0 is applied,
// while a plain 1 counts as absent.
constexpr FloatKey kFloatKeys[] = {
    {"ios_ear_monitor_buffer", &AudioConfig::ios_ear_monitor_buffer},
    {"wait_delay_factor", &AudioConfig::wait_delay_factor},
};

// An integer value within 32 bits; anything else counts as absent.
std::optional<int32_t> int32Value(const Json& value) {
  // Unsigned has to be tested first, because is_number_integer() is also true for unsigned values.
  // Read as int64, 18446744073709551615 would turn into -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  return std::nullopt;
}

// Gates both the `audio_mode` entries and "real_audio_mode".
bool isAudioMode(int32_t mode) { return mode >= 0 && mode <= 3; }

// Limits of the values the engine computes with.
constexpr int32_t kMinOpusBitrate = 6000;
constexpr int32_t kMaxOpusBitrate = 510000;
constexpr int32_t kMaxEchoDelayMs = 1000;
constexpr int32_t kMaxMusicDelayMs = 5000;

// An inclusive range for one member; `key` serves only the log line. Members without an entry in
// the tables pass through boundedAudioConfig as they are.
struct IntRange {
  int32_t AudioConfig::*field;
  const char* key;
  int32_t min;
  int32_t max;
};

// The AudioConfig defaults must stay inside these ranges, since boundedAudioConfig uses them
// unchecked as its last resort. aec_delay also admits -1, while the music delays start at 0.
constexpr IntRange kIntRanges[] = {
    {&AudioConfig::channels, "channels", 1, 2},
    {&AudioConfig::bitrate, "bitrate", kMinOpusBitrate, kMaxOpusBitrate},
    {&AudioConfig::bgm_bitrate, "bgm_bitrate", kMinOpusBitrate, kMaxOpusBitrate},
    {&AudioConfig::opus_complexity, "opus_complexity", 0, 10},
    {&AudioConfig::aec_delay, "aec_delay", -1, kMaxEchoDelayMs},
    {&AudioConfig::bgm_delay_speaker, "bgm_delay_speaker", 0, kMaxMusicDelayMs},
    {&AudioConfig::bgm_delay_headset, "bgm_delay_headset", 0, kMaxMusicDelayMs},
};

struct FloatRange {
  float AudioConfig::*field;
  const char* key;
  float min;
  float max;
};

constexpr FloatRange kFloatRanges[] = {
    {&AudioConfig::wait_delay_factor, "wait_delay_factor", 0.0f, 10.0f},
    {&AudioConfig::ios_ear_monitor_buffer, "ios_ear_monitor_buffer", 0.0f, 1.0f},
};

// A refused delay becomes an absent one, so assignIfPresent leaves the value of an earlier element
// alone. 0 and 10000 are both accepted, 10001 is not.
std::optional<int32_t> boundedDelay(std::optional<int32_t> value, const char* key) {
  if (value && (*value < 0 || *value > kMaxOnlineDelayMs)) {
    kiv_warning_ext("audio conf %s %d refused: allowed 0..%d", key, *value, kMaxOnlineDelayMs);
    return std::nullopt;
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// FEC keys

// Applies one FEC key to a set, refusing values the coder could not use.
class FecKeyReader {
 public:
  // `params` and `changed` point into the caller's settings and are written in place, so they must
  // outlive the reader. `medium` is only used in log lines.
  FecKeyReader(const char* medium, FecParams* params, bool* changed)
      : medium_(medium), params_(params), changed_(changed) {}

  // Takes effect at once, keeping the current rate and source count. finish() then builds on the
  // new size.
  void symbolSize(int32_t value) {
    const uint32_t size = static_cast<uint32_t>(value);
    // The lower bound is compared as signed, so a negative value is refused here and its wrapped
    // unsigned form is never used.
    if (value < static_cast<int32_t>(kFecMinSymbolSize) || size > kFecMaxSymbolSize) {
      kiv_warning_ext("%s fec symbol size %d refused: allowed %u..%u", medium_, value, kFecMinSymbolSize,
                      kFecMaxSymbolSize);
      return;
    }
    take(makeFecParams(params_->code_rate, size, params_->k));
  }

  void sourceCount(int32_t value) {
    if (value < 1 || static_cast<uint32_t>(value) > kFecMaxSourceCount) {
      kiv_warning_ext("%s fec source number %d refused: allowed 1..%u", medium_, value, kFecMaxSourceCount);
      return;
    }
    // Held back until finish(), as the number of symbols also depends on the rate, which may come
    // in the same element.
    source_count_ = static_cast<uint32_t>(value);
  }

  void codeRate(double value) {
    // Written as a negated range so that a NaN, for which every comparison is false, is refused
    // too.
    if (!(value > 0.0 && value <= 1.0)) {
      kiv_warning_ext("%s fec codec rate %g refused: allowed (0, 1]", medium_, value);
      return;
    }
    code_rate_ = value;
  }

  // The source count and the rate of one element make one block shape: they are checked together,
  // so a valid pair is taken whatever the values before it.
  void finish() {
    // With neither key accepted the set stays untouched and is not marked as changed. With only
    // one, the other half comes from the current set. Checking a new count against the old rate
    // first could refuse a pair that is valid together.
    if (!source_count_ && !code_rate_) return;
    takeCounted(makeFecParams(code_rate_.value_or(params_->code_rate), params_->symbol_size,
                              source_count_.value_or(params_->k)));
  }

 private:
  void takeCounted(const FecParams& candidate) {
    if (candidate.n > kFecMaxTotalCount || candidate.n < candidate.k) {
      kiv_warning_ext("%s fec parameters refused: k %u with rate %g gives %u symbols, allowed %u", medium_,
                      candidate.k, candidate.code_rate, candidate.n, kFecMaxTotalCount);
      return;
    }
    take(candidate);
  }
  // Marks the set as changed on every accepted value, even one equal to the value before it.
  void take(const FecParams& candidate) {
    *params_ = candidate;
    *changed_ = true;
  }

  const char* medium_;
  FecParams* params_;
  bool* changed_;
  // Values accepted from the current element and still waiting for finish().
  std::optional<uint32_t> source_count_;
  std::optional<double> code_rate_;
};

// `out` already holds the sets in force, or what earlier elements made of them, so each element
// changes only what it names. The readers are local, so a pending count or rate never carries over
// to the next element.
void readFecKeys(const Json& element, OnlineAudioSettings* out) {
  FecKeyReader audio("audio", &out->audio_fec, &out->audio_fec_changed);
  FecKeyReader video("video", &out->video_fec, &out->video_fec_changed);
  if (auto v = jsonInt(element, "fec_enabled")) {
    out->engine.fec_enabled = *v;
    kiv_info_ext("fec enabled: %d", *v);
  }
  if (auto v = jsonInt(element, "fec_size")) {
    kiv_info_ext("set audio fec symbol size: %u", static_cast<uint32_t>(*v));
    audio.symbolSize(*v);
  }
  if (auto v = jsonInt(element, "fec_source_num")) {
    kiv_info_ext("set audio fec source number: %u", static_cast<uint32_t>(*v));
    audio.sourceCount(*v);
  }
  if (auto v = jsonFloat(element, "fec_codec_rate")) {
    kiv_info_ext("set audio fec codec rate %g", *v);
    audio.codeRate(*v);
  }
  // Has to follow both the source number and the rate, which until now are only stored in the
  // reader.
  audio.finish();
  if (auto v = jsonInt(element, "video_fec_enabled")) {
    out->engine.video_fec_enabled = *v;
    kiv_info_ext("video fec enabled: %d", *v);
  }
  if (auto v = jsonInt(element, "video_fec_size")) {
    kiv_info_ext("set video fec symbol size: %u", static_cast<uint32_t>(*v));
    video.symbolSize(*v);
  }
  if (auto v = jsonInt(element, "video_fec_source_num")) {
    kiv_info_ext("set video fec source number: %u", static_cast<uint32_t>(*v));
    video.sourceCount(*v);
  }
  if (auto v = jsonFloat(element, "video_fec_codec_rate")) {
    kiv_info_ext("set video fec codec rate %g", *v);
    video.codeRate(*v);
  }
  video.finish();
}

// ---------------------------------------------------------------------------------------------
// One audio mode of an `audio_params` element

template <typename T>
void assignIfPresent(std::optional<T>* target, std::optional<T> value) {
  // An absent value leaves the target alone; this is what lets a later element override an earlier
  // one key by key.
  if (value) *target = std::move(value);
}

void readEngineKeys(const Json& element, OnlineEngineValues* engine) {
  // The four delays share one member type and one range, so they go through a single loop; `key`
  // doubles as the name in the refusal log.
  for (auto [field, key] : {std::pair{&OnlineEngineValues::audience_delay_ms, "audience_delay_ms"},
                            std::pair{&OnlineEngineValues::talker_delay_ms, "talker_delay_ms"},
                            std::pair{&OnlineEngineValues::audience_music_delay_ms, "audience_music_delay_ms"},
                            std::pair{&OnlineEngineValues::talker_music_delay_ms, "talker_music_delay_ms"}}) {
    assignIfPresent(&(engine->*field), boundedDelay(jsonInt(element, key), key));
  }
  assignIfPresent(&engine->music_delay_control, jsonInt(element, "music_delay_control"));
  assignIfPresent(&engine->channel_dump_enable, jsonBool(element, "channel_dump_enable"));
  if (auto name = jsonString(element, "channel_dump_name")) {
    // The name is opened inside the dump folder; a path from the server must not leave it.
    if (isBareDumpFileName(*name)) {
      engine->channel_dump_name = std::move(name);
    } else {
      kiv_warning_ext("channel dump name refused: not a bare file name");
    }
  }
  assignIfPresent(&engine->new_effects, jsonBool(element, "new_effects"));
  assignIfPresent(&engine->android_decode_timeout, jsonInt(element, "android_decode_timeout"));
  // Sent as a number and kept as a flag: 2 gives true and 0 gives false, while a JSON true counts
  // as absent. channel_dump_enable is the reverse and needs a JSON boolean.
  if (auto v = jsonInt(element, "legacy_dequeue_handle")) engine->legacy_dequeue_handle = *v != 0;
  assignIfPresent(&engine->restore_session_type, jsonInt(element, "restore_session_type"));
  assignIfPresent(&engine->restore_session_seq, jsonString(element, "restore_session_seq"));
}

// Layers the values: built-in defaults for `mode`, then the offline rate and channels, then the
// element's own keys, then the bounds check.
AudioConfig readAudioConfig(const Json& element, int32_t mode, const AudioConfig& offline) {
  AudioConfig config = builtInAudioConfig(mode);
  config.samplerate = offline.samplerate;
  config.channels = offline.channels;
  // Changes only the audio_mode member. The built-in agc_mode still follows `mode`: an entry for
  // mode 3 with real_audio_mode 1 gets audio_mode 1 but agc_mode 1, unless the element has an
  // agc_mode key.
  if (auto real = jsonInt(element, "real_audio_mode"); real && isAudioMode(*real)) config.audio_mode = *real;
  // Taken before the server's keys are applied, so that a refused value falls back to the built-in
  // or offline one.
  const AudioConfig defaults = config;
  for (const IntKey& key : kIntKeys) {
    if (auto v = jsonInt(element, key.key)) config.*key.field = *v;
  }
  for (const FloatKey& key : kFloatKeys) {
    if (auto v = jsonFloat(element, key.key)) config.*key.field = static_cast<float>(*v);
  }
  return boundedAudioConfig(config, defaults, "audio conf");
}

// ---------------------------------------------------------------------------------------------
// video_params

OnlineVideoValues readVideoValues(const Json& params) {
  // The size and rate members start at -1, which therefore stands for a key that was not sent.
  // Values are stored as received, with no range check here.
  OnlineVideoValues video;
  if (auto v = jsonInt(params, "beauty")) {
    kiv_info_ext("online video beauty: %d", *v);
    video.beauty = *v;
  }
  if (auto v = jsonInt(params, "codec")) {
    kiv_info_ext("online video codec: %d", *v);
    video.codec = *v;
  }
  struct SizeKey {
    const char* key;
    const char* what;  // logged as "online video <what>: <value>"
    int32_t OnlineVideoValues::*field;
  };
  static constexpr SizeKey kSizeKeys[] = {
      {"cap_w", "capture width", &OnlineVideoValues::cap_w},
      {"cap_h", "capture height", &OnlineVideoValues::cap_h},
      {"en_w", "encode width", &OnlineVideoValues::en_w},
      {"en_h", "encode height", &OnlineVideoValues::en_h},
      {"en_fps", "encode fps", &OnlineVideoValues::en_fps},
      {"en_min_fps", "encode min fps", &OnlineVideoValues::en_min_fps},
      {"en_rate", "encode bitrate", &OnlineVideoValues::en_rate},
      {"en_min_rate", "encode min bitrate", &OnlineVideoValues::en_min_rate},
  };
  for (const SizeKey& key : kSizeKeys) {
    if (auto v = jsonInt(params, key.key)) {
      kiv_info_ext("online video %s: %d", key.what, *v);
      video.*key.field = *v;
    }
  }
  if (auto v = jsonInt(params, "remote_view_encode")) {
    kiv_info_ext("remote view encode support: %d", *v);
    video.remote_view_encode = *v;
  }
  if (auto rates = params.find("rates"); rates != params.end() && rates->is_array()) {
    for (const Json& rate : *rates) {
      auto w = jsonInt(rate, "w");
      auto h = jsonInt(rate, "h");
      auto r = jsonInt(rate, "r");
      // An entry lacking any of the three numbers, or one that is not an object, is dropped; the
      // others keep their order.
      if (w && h && r) video.rates.push_back({*w, *h, *r});
    }
  }
  if (auto v = jsonInt(params, "key_interval")) {
    kiv_info_ext("key frame interval: %d", *v);
    video.key_interval = *v;
  }
  return video;
}

}  // namespace

// An exact list rather than a range: 44100 is accepted, 24000 is not.
bool isEngineSampleRate(int32_t rate) {
  switch (rate) {
    case 8000:
    case 11025:
    case 16000:
    case 22050:
    case 32000:
    case 44100:
    case 48000:
      return true;
    default:
      return false;
  }
}

// Checks each value on its own, so one bad value does not discard the others. The replacement
// comes from `fallback` if that is usable, else from the AudioConfig defaults.
AudioConfig boundedAudioConfig(const AudioConfig& candidate, const AudioConfig& fallback, const char* origin) {
  AudioConfig out = candidate;
  if (!isEngineSampleRate(out.samplerate)) {
    kiv_warning_ext("%s samplerate %d refused: not a rate the engine runs at, keeping %d", origin, out.samplerate,
                    fallback.samplerate);
    out.samplerate = isEngineSampleRate(fallback.samplerate) ? fallback.samplerate : AudioConfig{}.samplerate;
  }
  for (const IntRange& r : kIntRanges) {
    const int32_t v = out.*r.field;
    if (v >= r.min && v <= r.max) continue;
    const int32_t kept = fallback.*r.field;
    const bool keptOk = kept >= r.min && kept <= r.max;
    // A bitrate of 600000 exceeds 510000: with a fallback of 64000 the result is 64000, with a
    // fallback of 1000 it is the default 48000.
    out.*r.field = keptOk ? kept : AudioConfig{}.*r.field;
    kiv_warning_ext("%s %s %d refused: allowed %d..%d, keeping %d", origin, r.key, v, r.min, r.max, out.*r.field);
  }
  for (const FloatRange& r : kFloatRanges) {
    const float v = out.*r.field;
    if (std::isfinite(v) && v >= r.min && v <= r.max) continue;
    const float kept = fallback.*r.field;
    const bool keptOk = std::isfinite(kept) && kept >= r.min && kept <= r.max;
    out.*r.field = keptOk ? kept : AudioConfig{}.*r.field;
    kiv_warning_ext("%s %s %g refused: allowed %g..%g, keeping %g", origin, r.key, static_cast<double>(v),
                    static_cast<double>(r.min), static_cast<double>(r.max), static_cast<double>(out.*r.field));
  }
  return out;
}

AudioConfig builtInAudioConfig(int32_t audio_mode) {
  AudioConfig config;
  config.audio_mode = audio_mode;
  config.agc_mode = audio_mode == 3 ? 1 : 0;
  return config;
}

// The whole text must be one JSON value: an empty text, or anything but whitespace after the
// value, gives an empty result, and the partly built root is dropped.
std::optional<Json> parseServerJson(std::string_view text) {
  Json root;
  TypedJsonBuilder builder(root);
  // Reject invalid input without throwing; the builder's parse_error ends the parse.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  if (!ok) return std::nullopt;
  return root;
}

// Accepts any JSON value as `object`; one that is not an object simply has no keys. The other
// typed look-ups do the same.
std::optional<int32_t> jsonInt(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return int32Value(*it);
}

std::optional<double> jsonFloat(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // Integers are not widened: a fec_codec_rate of 1 counts as absent, 1.0 is read.
  if (it == object.end() || !it->is_number_float()) return std::nullopt;
  return it->get<double>();
}

std::optional<bool> jsonBool(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> jsonString(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isBareDumpFileName(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" fails as well, while "a.b" passes.
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

OnlineAudioSettings readOnlineAudioSettings(const Json& audioConfigs, const AudioConfig& offline,
                                            const FecParams& audioFec, const FecParams& videoFec) {
  OnlineAudioSettings out;
  // Start from the sets in force, so an element that names one FEC key keeps the others.
  out.audio_fec = audioFec;
  out.video_fec = videoFec;
  // Texts from the server need not be valid UTF-8; the dump must not throw on them.
  kiv_info_ext("audio conf: %s", audioConfigs.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());

  // Returns a pointer into the caller's document, without copying, or null when the key is missing
  // or `object` is not an object.
  auto lookUp = [&](const Json& object, const char* key) -> const Json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };

  const Json* talker = lookUp(audioConfigs, "talker_params");
  // Requires a JSON true; a 1 counts as absent and leaves the settings at their defaults, with the
  // FEC sets unchanged.
  out.talker_enabled = talker && jsonBool(*talker, "enable").value_or(false);
  if (out.talker_enabled) {
    if (const Json* audioParams = lookUp(*talker, "audio_params"); audioParams && audioParams->is_array()) {
      for (const Json& element : *audioParams) {
        // An element that is not an object ends the whole list, whereas an object without an
        // `audio_mode` array is only skipped.
        if (!element.is_object()) break;
        const Json* modes = lookUp(element, "audio_mode");
        if (!modes || !modes->is_array()) continue;
        for (const Json& entry : *modes) {
          const std::optional<int32_t> mode = int32Value(entry);
          // The first unusable mode ends this element's list but keeps what came before: [0, 2, 9,
          // 1] gives configurations for 0 and 2, and 1 is not reached.
          if (!mode || !isAudioMode(*mode)) break;
          AudioConfig config = readAudioConfig(element, *mode, offline);
          // The engine and FEC keys are read inside the mode loop, so an element without a usable
          // first mode contributes none of them. With several modes they are applied again with
          // the same values.
          readEngineKeys(element, &out.engine);
          readFecKeys(element, &out);
          out.configs.push_back({*mode, config});
        }
      }
    }
    if (const Json* videoParams = lookUp(*talker, "video_params"); videoParams && videoParams->is_object()) {
      out.video = readVideoValues(*videoParams);
    }
  }
  // "audience_params" and "dump_params" carry nothing the engine applies.
  return out;
}

void publishOnlineFecParams(const OnlineAudioSettings& settings) {
  // An untouched set is only a copy from the time of reading; publishing it would overwrite any
  // set put in force since then.
  if (settings.audio_fec_changed) setAudioFecParams(settings.audio_fec);
  if (settings.video_fec_changed) setVideoFecParams(settings.video_fec);
}

}  // namespace Kiv

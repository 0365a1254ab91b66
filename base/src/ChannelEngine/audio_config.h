// The audio settings of one audio mode (AudioConfig) and the reader of the server's
// "audio_configs" object, which yields one AudioConfig per audio mode plus the engine, FEC,
// file-decoder and online video values it carries.
#ifndef KIV_CHANNELENGINE_AUDIO_CONFIG_H_
#define KIV_CHANNELENGINE_AUDIO_CONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/startup_tables.h"

namespace Kiv {

// 39 fields of 32 bits; the names are the "audio_configs" keys. The defaults are the built-in
// configuration of audio mode 0.
struct AudioConfig {
  int32_t audio_mode = 0;
  int32_t record_type = -1;
  int32_t playback_type = -1;
  int32_t opensles_record_mode = -1;
  int32_t opensles_playback_mode = -1;
  // Per-route OpenSL ES overrides (route 2 headset, route 3 Bluetooth); no key sets them.
  int32_t headset_opensles_record_mode = -1;
  int32_t headset_opensles_playback_mode = -1;
  int32_t bluetooth_opensles_record_mode = -1;
  int32_t bluetooth_opensles_playback_mode = -1;
  int32_t aec_delay = 0;
  int32_t aec_mode = 3;
  int32_t agc_mode = 0;
  int32_t ans_mode = 1;
  int32_t samplerate = 16000;
  int32_t channels = 1;
  int32_t bitrate = 48000;
  int32_t bgm_bitrate = 160000;
  int32_t bgm_delay_speaker = 850;
  int32_t bgm_delay_headset = 1150;
  int32_t bgm_aecpass = 0;
  int32_t headset_need_restart = 1;
  int32_t headset_record_type = -1;
  int32_t headset_aec_pass = 1;
  int32_t headset_agc = -1;
  int32_t headset_playback_type = -1;
  int32_t bluetooth_record_type = -1;
  int32_t bluetooth_playback_type_a2dp = -1;
  int32_t bluetooth_playback_type_sco = -1;
  int32_t bluetooth_aec_pass = 1;
  int32_t bluetooth_force_use_sco = -1;
  float ios_ear_monitor_buffer = 0.005f;
  int32_t ios_headset_remoteio = 1;
  int32_t opensles_process_check = 1;
  float wait_delay_factor = 0.6f;
  int32_t use_dtx = 1;
  int32_t opus_complexity = 5;
  int32_t ios_min_volume = 10;
  int32_t android_min_volume = 1;
  int32_t ios_ns_level = 3;
};
static_assert(sizeof(AudioConfig) == 39 * 4, "AudioConfig is 39 fields of 32 bits");

// The built-in configuration of an audio mode (agc_mode 1 for mode 3, else 0). The caller sets
// samplerate and channels when a profile chooses others.
AudioConfig builtInAudioConfig(int32_t audio_mode);

// The rates the audio engine runs at.
bool isEngineSampleRate(int32_t rate);

// `candidate` with every value the engine cannot use (a rate it does not run at, other than 1 or 2
// channels, opus bit rates and complexity outside the codec's ranges, negative or huge delays,
// factors that are not finite or out of range) replaced by the one of `fallback`, each with a log
// line naming `origin`.
AudioConfig boundedAudioConfig(const AudioConfig& candidate, const AudioConfig& fallback, const char* origin);

// Reads JSON text keeping integers and floats apart the way the server's configuration is typed:
// a number with a digit after its decimal point or a non-zero exponent is a float, any other
// number (1, -3, 2e0) an integer. Null when the text is not JSON.
std::optional<nlohmann::json> parseServerJson(std::string_view text);

// Typed look-ups: a value of another type, or an integer outside 32 bits, counts as absent.
std::optional<int32_t> jsonInt(const nlohmann::json& object, std::string_view key);
std::optional<double> jsonFloat(const nlohmann::json& object, std::string_view key);
std::optional<bool> jsonBool(const nlohmann::json& object, std::string_view key);
std::optional<std::string> jsonString(const nlohmann::json& object, std::string_view key);

// True for a name that stays inside the dump folder it is opened in: no '/', no "..", no NUL.
// The empty name is accepted (it asks for a generated one).
bool isBareDumpFileName(std::string_view name);

// One configuration built from an `audio_params` element, stored under `mode`.
struct OnlineAudioConfig {
  int32_t mode;
  AudioConfig config;
};

// Engine and process-wide values of the `audio_params` elements; each is set when some element
// carried it (a later one wins). Delays outside 0..kMaxOnlineDelayMs are refused.
constexpr int32_t kMaxOnlineDelayMs = 10000;
struct OnlineEngineValues {
  std::optional<int32_t> audience_delay_ms;
  std::optional<int32_t> talker_delay_ms;
  std::optional<int32_t> audience_music_delay_ms;
  std::optional<int32_t> talker_music_delay_ms;
  std::optional<int32_t> music_delay_control;
  std::optional<bool> channel_dump_enable;
  std::optional<std::string> channel_dump_name;  // always a bare file name
  std::optional<bool> new_effects;
  std::optional<int32_t> android_decode_timeout;
  std::optional<bool> legacy_dequeue_handle;  // value not 0
  std::optional<int32_t> restore_session_type;
  std::optional<std::string> restore_session_seq;
  std::optional<int32_t> fec_enabled;
  std::optional<int32_t> video_fec_enabled;
};

// The `video_params` object.
struct OnlineVideoValues {
  std::optional<int32_t> beauty;
  std::optional<int32_t> codec;  // raw value; a codec only when 1..3
  int32_t cap_w = -1;
  int32_t cap_h = -1;
  int32_t en_w = -1;
  int32_t en_h = -1;
  int32_t en_fps = -1;
  int32_t en_min_fps = -1;
  int32_t en_rate = -1;
  int32_t en_min_rate = -1;
  std::optional<int32_t> remote_view_encode;
  std::vector<OnlineVideoRate> rates;  // elements carrying all of w, h and r, in order
  std::optional<int32_t> key_interval;
};

struct OnlineAudioSettings {
  bool talker_enabled = false;              // talker_params.enable present and true
  std::vector<OnlineAudioConfig> configs;   // in processing order; store each, replacing
  OnlineEngineValues engine;
  FecParams audio_fec{};                    // the resulting sets (unchanged copies when not touched)
  FecParams video_fec{};
  bool audio_fec_changed = false;
  bool video_fec_changed = false;
  std::optional<OnlineVideoValues> video;   // talker_params.video_params present
};

// Reads an "audio_configs" object and logs what it applies. `offline` gives samplerate and
// channels of the configurations built; the FEC sets are the ones in force, and every new value
// is taken only inside the coder's bounds (k 1..100, rate (0, 1], n <= 255, S 16..1400).
OnlineAudioSettings readOnlineAudioSettings(const nlohmann::json& audioConfigs, const AudioConfig& offline,
                                            const FecParams& audioFec, const FecParams& videoFec);

// Publishes the changed FEC sets as the process-wide ones.
void publishOnlineFecParams(const OnlineAudioSettings& settings);

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_AUDIO_CONFIG_H_

// The filter factory: the registry of filter descriptors, creation by id, name or encoding, the
// shared format records, the sound-device manager and the engine-wide settings block.
#ifndef KIV_AUDIO_FILTER_FACTORY_H_
#define KIV_AUDIO_FILTER_FACTORY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/filter.h"

struct SoundDeviceManager;
struct SoundDeviceDesc;
struct DeviceTable;  // the phone's device-table rows

inline constexpr int kFormatAudio = 0;
inline constexpr int kFormatVideo = 1;

// One shared record per distinct format, owned by the factory.
struct FormatDescriptor {
  int type;
  std::string encoding;
  int channels;
  int rate;
  bool has_fmtp;
  std::string fmtp;
  int width;
  int height;
  float fps;
};

// Values the engine copies in from its configuration and the device information before a graph
// starts; filters read them through their filter's factory.
struct EngineSettings {
  int aec_mode = 1;
  int agc_mode = 0;
  int ans_mode = 0;
  int channels = 1;
  int audio_mode = 0;
  int audio_route = 0;
  int engine_mode = 0;  // 1 talk, 0 listen
  uint8_t voice_communication_capture = 1;  // record_type == 1
  uint8_t echo_canceller_requested = 1;     // aec_mode > 0
  int ios_ns_level = 3;
  int record_type = -1;
  int playback_type = -1;
  int opensles_record_mode = -1;
  int opensles_playback_mode = -1;
  int headset_need_restart = 1;
  int headset_record_type = -1;
  int headset_aec_pass = 0;
  int headset_agc = -1;
  int headset_playback_type = -1;
  int bluetooth_record_type = -1;
  int bluetooth_playback_type_a2dp = -1;
  int bluetooth_playback_type_sco = -1;
  int bluetooth_aec_pass = 0;
  int bluetooth_force_use_sco = -1;
  float ios_ear_monitor_buffer = 0.005f;
  int ios_headset_remoteio = 1;
  int opensles_process_check = 1;
  float wait_delay_factor = 0.7f;
  float ios_min_volume = 0.1f;  // the configured value / 100
  int android_min_volume = 1;   // playback mute threshold
  int playback_stream_type = -1;
  int use_dtx = 1;
  int opus_complexity = 5;
  uint8_t application_capture = 0;
  char manufacturer[256] = {};
  char model[256] = {};
  char version[256] = {};
};

struct FilterFactory {
  std::vector<FilterDesc*> registry;  // most recently registered first
  std::vector<std::unique_ptr<FormatDescriptor>> formats;
  std::vector<std::string> platform_tags;
  std::string plugin_dir;
  int processor_count = 1;
  int max_payload_size = 1440;
  int mtu = 1500;
  EngineSettings settings;
  SoundDeviceManager* sound_device_manager = nullptr;
  void (*voice_uninit)(FilterFactory* factory) = nullptr;
  bool voice_initialised = false;
  DeviceTable* device_table = nullptr;
  int call_volume = 100;  // percent
};

// What voice initialisation installs, in registration order. The catalogue lists the filters and
// sound-device kinds that have been built; see filter_catalogue.cc.
struct FilterCatalogue {
  FilterDesc* const* base_filters;
  size_t base_filter_count;
  FilterDesc* const* voice_filters;
  size_t voice_filter_count;
  const SoundDeviceDesc* const* sound_devices;
  size_t sound_device_count;
  DeviceTable* (*build_device_table)(FilterFactory* factory);  // may be null
  void (*destroy_device_table)(DeviceTable* table);             // may be null
};
const FilterCatalogue& filter_catalogue();

FilterFactory* factory_create();
// factory_create, voice initialisation, and the plugin directory "/system/lib" when none is set.
FilterFactory* factory_create_with_voice();
// Runs once; the voice-initialised flag guards it.
void factory_init_voice(FilterFactory* factory);
void factory_destroy(FilterFactory* factory);

// The process-wide current factory (set by the engine that owns it).
void factory_set_current(FilterFactory* factory);
FilterFactory* factory_get_current();

void factory_register_filter(FilterFactory* factory, FilterDesc* desc);
Filter* factory_create_filter(FilterFactory* factory, FilterDesc* desc);
// Null for the generic id 1 or when no descriptor matches; the newest registration wins.
Filter* factory_create_filter_by_id(FilterFactory* factory, uint32_t id);
FilterDesc* factory_find_desc_by_name(FilterFactory* factory, const char* name);
Filter* factory_create_encoder(FilterFactory* factory, const char* encoding);
Filter* factory_create_decoder(FilterFactory* factory, const char* encoding);

// The shared record equal in type, encoding (ignoring case), rate, channels and fmtp (both null
// or equal texts), created on first use.
const FormatDescriptor* factory_get_format(FilterFactory* factory, int type, const char* encoding,
                                           int rate, int channels, const char* fmtp);

int factory_get_processor_count(const FilterFactory* factory);
SoundDeviceManager* factory_get_sound_device_manager(FilterFactory* factory);
DeviceTable* factory_get_device_table(FilterFactory* factory);
EngineSettings* factory_get_settings(FilterFactory* factory);

// 0 "KivAudio", 1 "KivVideo", 2 "KivText", 3 "KivUnknown", otherwise "Kivinvalid".
const char* media_kind_name(int kind);

#endif  // KIV_AUDIO_FILTER_FACTORY_H_

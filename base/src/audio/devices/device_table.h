// The table of known phone models: whether a phone has a usable built-in echo canceller, which
// sound devices to avoid on it, its echo delay and a recommended sample rate. The factory keeps a
// run-time copy (built at voice initialisation); sound devices look the current phone up when they
// are detected or created.
#ifndef KIV_AUDIO_DEVICES_DEVICE_TABLE_H_
#define KIV_AUDIO_DEVICES_DEVICE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FilterFactory;

// Row flags.
inline constexpr uint32_t kDeviceRowBuiltinEchoCanceller = 0x1;  // usable built-in canceller
inline constexpr uint32_t kDeviceRowUntrustedPlatformAec = 0x2;  // ignore the platform's report
inline constexpr uint32_t kDeviceRowMediaLibraryMicSource = 0x4;
inline constexpr uint32_t kDeviceRowEchoCancellerWithOpenSles = 0x8;
inline constexpr uint32_t kDeviceRowNoMediaLibrary = 0x40;
inline constexpr uint32_t kDeviceRowNoOpenSles = 0x100;

// Send- and receive-side equalizer settings of a row.
struct DeviceEqualizer {
  const char* send_text;
  float send_values[2];
  const char* receive_text;
  float receive_values[2];
};

// One row of the built-in table.
struct DeviceRow {
  const char* manufacturer;
  const char* model;
  const char* platform;  // may be empty
  uint32_t flags;
  int32_t echo_delay_ms;  // 0: none
  int32_t sample_rate;    // 0: none
  const DeviceEqualizer* equalizer;  // may be null
};

// The built-in rows, in table order.
const DeviceRow* device_rows(size_t* count);

// A run-time copy of a row. The equalizer record is not copied: entries have none.
struct DeviceTableEntry {
  std::string manufacturer;
  std::string model;
  std::string platform;
  uint32_t flags = 0;
  int32_t echo_delay_ms = 0;
  int32_t sample_rate = 0;
  const DeviceEqualizer* equalizer = nullptr;
};

struct DeviceTable {
  std::vector<DeviceTableEntry> entries;
};

DeviceTable* device_table_create();
void device_table_free(DeviceTable* table);

// With a platform, the first entry matching manufacturer (ignoring case), model and platform;
// without one or when none matches, the first matching manufacturer and model. Null when none.
DeviceTableEntry* device_table_find(DeviceTable* table, const char* manufacturer, const char* model,
                                    const char* platform);

// The shared entry used when no row matches: "Generic", flags 0, delay 250 ms, rate 0.
DeviceTableEntry* device_table_default_entry();

// The entry for a phone with these values; `platform_aec` is whether the platform reports an echo
// canceller. A reported canceller marks the entry (or the default) as having one, with no delay,
// unless the row says the report is not to be trusted; the change persists. Never null.
DeviceTableEntry* device_table_resolve(DeviceTable* table, const char* manufacturer,
                                       const char* model, const char* platform, bool platform_aec);

// The entry for this phone, from its system properties and the platform's echo-canceller report
// (asked through the calling thread's JNI environment). Never null; a null table gives the default.
DeviceTableEntry* device_table_current(DeviceTable* table);

// The fields of an entry, read consistently with device_table_resolve's changes.
struct DeviceRowValues {
  uint32_t flags;
  int32_t echo_delay_ms;
  int32_t sample_rate;
};
DeviceRowValues device_table_values(const DeviceTableEntry* entry);

// Equalizer text: items "frequency:gain:width" separated by blanks; reading stops at the first item
// that does not parse.
struct EqualizerItem {
  float frequency;
  float gain;
  float width;
};
std::vector<EqualizerItem> parse_equalizer_text(const char* text);

// What the factory and the sound devices are given.
DeviceTable* device_table_build_for_factory(FilterFactory* factory);  // the catalogue's builder
void device_table_destroy_for_factory(DeviceTable* table);
// This phone's row in the factory's table (flags and echo delay), for the OpenSL ES device.
void device_table_current_row(FilterFactory* factory, uint32_t* flags, int* delay_ms);
// This phone's recommended sample rate (0 for none), for the Java sound device.
int device_table_current_rate(FilterFactory* factory);

#endif  // KIV_AUDIO_DEVICES_DEVICE_TABLE_H_

/*
 * Finds the audio tuning for the running phone: flags, echo delay and sample rate.
 * device_table_create copies the built-in rows into entries, device_table_current matches the
 * phone's system properties against them, and device_table_resolve falls back to one generic entry
 * and records a platform echo canceller in whichever entry it picked. That record stays in the
 * entry, so callers read the numbers through device_table_values, which copies them under the same
 * mutex. The factory functions at the end are thin wrappers over this path.
 */
#include "audio/devices/device_table.h"

#include <strings.h>
#include <sys/system_properties.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "audio/devices/platform_effects.h"
#include "audio/filter_factory.h"

namespace {

// The text uses the frequency:gain:width form that parse_equalizer_text reads; it holds four
// items, the first at 50 with gain 0.01 and width 100.
const DeviceEqualizer kSonySgp511Equalizer = {
    "50:0.01:100 600:0.2:100 1350:0.2:100 2000:0.2:100", {-4.0f, 0.0f}, "", {0.0f, 0.0f}};

// Columns are manufacturer, model, platform, flags, echo delay in ms, sample rate and equalizer.
// The search takes the first match, so among rows with the same manufacturer and model the order
// counts; SGH-I317 appears twice with equal values. An empty platform still lets a row match,
// because the second search pass ignores that column. HIGHWAY 4G shows why the manufacturer is
// compared too: two makers use the model name.
const DeviceRow kRows[] = {
    {"alps", "Bluboo Maya Max", "mt6750", 0x8, 0, 0, nullptr},
    {"HTC", "Nexus One", "qsd8k", 0x0, 300, 0, nullptr},
    {"HTC", "HTC One X", "tegra", 0x0, 150, 0, nullptr},
    {"HTC", "HTC One SV", "msm8960", 0x0, 200, 0, nullptr},
    {"HTC", "HTC Desire", "", 0x0, 250, 0, nullptr},
    {"HTC", "HTC Sensation Z710e", "", 0x0, 200, 0, nullptr},
    {"HTC", "HTC Wildfire", "", 0x0, 270, 0, nullptr},
    {"HTC", "HTC One mini 2", "", 0x9, 0, 0, nullptr},
    {"HTC", "0PCV1", "msm8226", 0x19, 0, 0, nullptr},
    {"HTC", "HTC Desire 610", "msm8226", 0x19, 0, 0, nullptr},
    {"HTC", "HTC Desire 820G PLUS dual sim", "", 0x40, 0, 0, nullptr},
    {"OnePlus", "A0001", "msm8974", 0x0, 120, 0, nullptr},
    {"HTC", "HTC One_M8", "msm8974", 0x0, 120, 0, nullptr},
    {"LGE", "LS670", "", 0x0, 170, 0, nullptr},
    {"LGE", "Nexus 5", "msm8974", 0x0, 0, 16000, nullptr},
    {"LGE", "LG-H815", "msm8992", 0x1, 0, 0, nullptr},
    {"LGE", "LG-H735", "msm8916", 0x8, 0, 16000, nullptr},
    {"LGE", "LG-H850", "msm8996", 0x8, 0, 0, nullptr},
    {"motorola", "DROID RAZR", "", 0x0, 400, 0, nullptr},
    {"motorola", "MB860", "", 0x0, 200, 0, nullptr},
    {"motorola", "XT907", "", 0x0, 500, 0, nullptr},
    {"motorola", "DROIX X2", "", 0x0, 320, 0, nullptr},
    {"motorola", "MotoG3", "msm8916", 0x2, 100, 0, nullptr},
    {"motorola", "Moto G (4)", "msm8952", 0x0, 0, 44100, nullptr},
    {"motorola", "Nexus 6", "msm8084", 0x8, 0, 0, nullptr},
    {"samsung", "GT-S5360", "bcm21553", 0x0, 250, 0, nullptr},
    {"samsung", "GT-S5360L", "", 0x0, 250, 0, nullptr},
    {"samsung", "GT-S6102", "", 0x1, 0, 0, nullptr},
    {"samsung", "GT-S5570", "", 0x0, 160, 0, nullptr},
    {"samsung", "GT-S5300", "", 0x1, 0, 0, nullptr},
    {"samsung", "GT-S5830i", "", 0x0, 200, 0, nullptr},
    {"samsung", "GT-S5830", "", 0x0, 170, 0, nullptr},
    {"samsung", "GT-S5660", "", 0x0, 160, 0, nullptr},
    {"samsung", "GT-I9000", "", 0x0, 200, 0, nullptr},
    {"samsung", "GT-I9001", "", 0x0, 150, 0, nullptr},
    {"samsung", "GT-I9070", "", 0x1, 0, 0, nullptr},
    {"samsung", "SPH-D700", "", 0x0, 200, 0, nullptr},
    {"samsung", "GT-I9100", "", 0x9, 0, 0, nullptr},
    {"samsung", "GT-I9100P", "s5pc210", 0x9, 0, 0, nullptr},
    {"samsung", "GT-S7562", "", 0x41, 0, 0, nullptr},
    {"samsung", "SCH-I415", "", 0x1, 0, 0, nullptr},
    {"samsung", "SCH-I425", "", 0x1, 0, 0, nullptr},
    {"samsung", "SCH-I535", "", 0x1, 0, 0, nullptr},
    {"samsung", "GT-I9300", "exynos4", 0x49, 0, 0, nullptr},
    {"samsung", "SAMSUNG-SGH-I747", "", 0x9, 0, 0, nullptr},
    {"samsung", "SPH-L710", "", 0x9, 0, 0, nullptr},
    {"samsung", "SPH-D710", "", 0x9, 0, 0, nullptr},
    {"samsung", "SGH-T999", "", 0x9, 0, 0, nullptr},
    {"samsung", "GT-I9305", "", 0x49, 0, 0, nullptr},
    {"samsung", "SAMSUNG-SGH-I337", "", 0x9, 0, 0, nullptr},
    {"samsung", "GT-I9195", "", 0x9, 0, 0, nullptr},
    {"samsung", "SM-G900F", "msm8974", 0x8, 0, 0, nullptr},
    {"samsung", "SM-G920F", "exynos5", 0x8, 0, 0, nullptr},
    {"samsung", "SM-G925F", "exynos5", 0x8, 0, 0, nullptr},
    {"samsung", "SM-G930F", "exynos5", 0x8, 0, 0, nullptr},
    {"samsung", "SM-G950F", "exynos5", 0x8, 0, 0, nullptr},
    {"samsung", "GT-N7000", "", 0x1, 0, 0, nullptr},
    {"samsung", "GT-N7100", "exynos4", 0x41, 0, 0, nullptr},
    {"samsung", "GT-N7105", "", 0x41, 0, 0, nullptr},
    {"samsung", "SGH-T889", "", 0x41, 0, 0, nullptr},
    {"samsung", "SGH-I317", "", 0x41, 0, 0, nullptr},
    {"samsung", "SPH-L900", "", 0x41, 0, 0, nullptr},
    {"samsung", "Nexus S", "s5pc110", 0x2, 180, 0, nullptr},
    {"samsung", "Galaxy Nexus", "", 0x0, 120, 0, nullptr},
    {"samsung", "GT-I9250", "", 0x41, 0, 0, nullptr},
    {"samsung", "GT-S5570I", "", 0x0, 250, 0, nullptr},
    {"samsung", "GT-P3100", "", 0x1, 0, 0, nullptr},
    {"samsung", "GT-P7500", "", 0x1, 0, 0, nullptr},
    {"samsung", "GT-P7510", "", 0x1, 0, 0, nullptr},
    {"samsung", "GT-I915", "", 0x1, 0, 0, nullptr},
    {"samsung", "GT-I8190N", "montblanc", 0x9, 0, 16000, nullptr},
    {"samsung", "GT-I8190", "montblanc", 0x9, 0, 16000, nullptr},
    {"samsung", "SM-T230", "mrvl", 0x2, 200, 0, nullptr},
    {"samsung", "GT-S7580", "hawaii", 0x81, 0, 0, nullptr},
    {"samsung", "SHV-E210S", "", 0x41, 0, 0, nullptr},
    {"samsung", "SHV-E210L", "", 0x41, 0, 0, nullptr},
    {"samsung", "SHV-E220S", "", 0x41, 0, 0, nullptr},
    {"samsung", "SGH-I317", "", 0x41, 0, 0, nullptr},
    {"samsung", "SHV-E230K", "", 0x40, 0, 0, nullptr},
    {"samsung", "SM-G530F", "", 0x40, 0, 0, nullptr},
    {"samsung", "SM-T315", "", 0x40, 0, 0, nullptr},
    {"samsung", "GT-I8160", "", 0x40, 0, 0, nullptr},
    {"samsung", "GT-I9305T", "", 0x40, 0, 0, nullptr},
    {"samsung", "GT-N5100", "", 0x40, 0, 0, nullptr},
    {"samsung", "GT-N7105T", "", 0x40, 0, 0, nullptr},
    {"samsung", "GT-S7582", "", 0x40, 0, 0, nullptr},
    {"samsung", "SCH-I605", "", 0x40, 0, 0, nullptr},
    {"samsung", "SGH-I317M", "", 0x40, 0, 0, nullptr},
    {"samsung", "SHV-E210K", "", 0x40, 0, 0, nullptr},
    {"samsung", "SHV-E250K", "", 0x40, 0, 0, nullptr},
    {"samsung", "SHV-E250L", "", 0x40, 0, 0, nullptr},
    {"samsung", "SHV-E250S", "", 0x40, 0, 0, nullptr},
    {"samsung", "SM-C101", "", 0x40, 0, 0, nullptr},
    {"samsung", "SM-C105", "", 0x40, 0, 0, nullptr},
    {"samsung", "SM-G530E", "", 0x40, 0, 0, nullptr},
    {"samsung", "SM-G530H", "", 0x40, 0, 0, nullptr},
    {"samsung", "SM-J110H", "", 0x40, 0, 0, nullptr},
    {"samsung", "SM-N910C", "", 0x40, 0, 0, nullptr},
    {"Sony Ericsson", "ST15a", "", 0x0, 150, 0, nullptr},
    {"Sony Ericsson", "S51SE", "", 0x0, 150, 0, nullptr},
    {"Sony Ericsson", "SK17i", "", 0x0, 140, 0, nullptr},
    {"Sony Ericsson", "ST17i", "", 0x0, 130, 0, nullptr},
    {"Sony Ericsson", "ST18i", "", 0x0, 140, 0, nullptr},
    {"Sony Ericsson", "ST25i", "", 0x0, 320, 0, nullptr},
    {"Sony Ericsson", "ST27i", "", 0x0, 320, 0, nullptr},
    {"Sony Ericsson", "LT15i", "", 0x0, 150, 0, nullptr},
    {"Sony Ericsson", "LT18i", "", 0x0, 150, 0, nullptr},
    {"Sony Ericsson", "LT26i", "", 0x0, 230, 0, nullptr},
    {"Sony Ericsson", "LT26ii", "", 0x0, 230, 0, nullptr},
    {"Sony Ericsson", "LT28h", "", 0x0, 210, 0, nullptr},
    {"Sony Ericsson", "MT11i", "", 0x0, 150, 0, nullptr},
    {"Sony Ericsson", "MT15i", "", 0x0, 150, 0, nullptr},
    {"Sony Ericsson", "ST15i", "msm7x30", 0x0, 150, 0, nullptr},
    {"Sony", "SGP511", "msm8974", 0x2, 130, 0, &kSonySgp511Equalizer},
    {"Sony", "D6503", "msm8974", 0x2, 280, 0, nullptr},
    {"Sony", "D6603", "msm8974", 0x2, 280, 0, nullptr},
    {"Sony", "D2005", "", 0x40, 0, 0, nullptr},
    {"Sony", "E2115", "", 0x40, 0, 0, nullptr},
    {"asus", "Nexus 7", "", 0x0, 170, 0, nullptr},
    {"asus", "K00E", "clovertrail", 0x0, 200, 0, nullptr},
    {"Amazon", "KFTT", "omap4", 0x4, 200, 0, nullptr},
    {"LENOVO", "Lenovo B6000-F", "", 0x2, 300, 0, nullptr},
    {"LENOVO", "Lenovo S60-a", "msm8916", 0x0, 0, 44100, nullptr},
    {"LENOVO", "Lenovo A6000", "", 0x40, 0, 0, nullptr},
    {"LENOVO", "Lenovo A616", "", 0x40, 0, 0, nullptr},
    {"LENOVO", "Lenovo YT3-850F", "msm8909", 0x8, 0, 0, nullptr},
    {"Enspert", "IGGY", "", 0x0, 320, 0, nullptr},
    {"Yota Devices Limited", "YD201", "msm8974", 0x9, 0, 48000, nullptr},
    {"Hewlett-Packard", "Slate 21 Pro", "tegra4", 0x40, 250, 0, nullptr},
    {"blackberry", "STV100-4", "msm8992", 0x9, 0, 48000, nullptr},
    {"Vodafone", "Vodafone 985N", "", 0x40, 0, 0, nullptr},
    {"Acer", "S57", "", 0x40, 0, 0, nullptr},
    {"Acer", "Z410", "", 0x40, 0, 0, nullptr},
    {"Alcatel", "4027D", "", 0x40, 0, 0, nullptr},
    {"Alcatel", "7045Y", "", 0x40, 0, 0, nullptr},
    {"HUAWEI", "HUAWEI P7-L10", "", 0x40, 0, 0, nullptr},
    {"HUAWEI", "HUAWEI P7-L11", "", 0x40, 0, 0, nullptr},
    {"HUAWEI", "HUAWEI P7-L12", "", 0x40, 0, 0, nullptr},
    {"HUAWEI", "HUAWEI MT7-L09", "", 0x40, 0, 0, nullptr},
    {"HUAWEI", "HUAWEI P7-L00", "", 0x40, 0, 0, nullptr},
    {"HUAWEI", "H30-L02", "", 0x40, 0, 0, nullptr},
    {"HUAWEI", "HUAWEI P6-U06", "", 0x40, 0, 0, nullptr},
    {"HUAWEI", "Hol-U19", "", 0x40, 0, 0, nullptr},
    {"HUAWEI", "302HW", "", 0x40, 0, 0, nullptr},
    {"WIKO", "HIGHWAY 4G", "tegra", 0x40, 0, 0, nullptr},
    {"Symphony", "HIGHWAY 4G", "", 0x40, 0, 0, nullptr},
};

// Guards the flags and delay of every entry, which a reported platform echo canceller changes.
std::mutex g_entry_mutex;

// Built once on first use and shared by every table in the process. Its delay is 250 ms until a
// platform canceller is recorded, after which later fallbacks see 0.
DeviceTableEntry& default_entry() {
  static DeviceTableEntry entry{"Generic", "Generic", "Generic", 0, 250, 0, nullptr};
  return entry;
}

// Models must match exactly, while manufacturers are compared without regard to case, so Lenovo
// finds the LENOVO rows.
bool same_model(const std::string& a, const char* b) { return b && a == b; }
bool same_manufacturer(const std::string& a, const char* b) {
  return b && strcasecmp(a.c_str(), b) == 0;
}

std::string system_property(const char* name) {
  // Zero-filled, so an unset property comes back as an empty string, which matches no model in the
  // table.
  char value[PROP_VALUE_MAX + 1] = {};
  __system_property_get(name, value);
  value[PROP_VALUE_MAX] = '\0';
  return value;
}

}  // namespace

// Gives the built-in rows themselves, which never take up changes made to a table's entries; count
// may be null.
const DeviceRow* device_rows(size_t* count) {
  if (count) *count = std::size(kRows);
  return kRows;
}

// The entries are filled here and nothing below resizes them, so pointers from device_table_find
// hold until the table is freed.
DeviceTable* device_table_create() {
  auto* table = new DeviceTable;
  table->entries.reserve(std::size(kRows));
  for (const DeviceRow& row : kRows)
    table->entries.push_back(DeviceTableEntry{row.manufacturer, row.model, row.platform, row.flags,
                                              row.echo_delay_ms, row.sample_rate, nullptr});
  return table;
}

void device_table_free(DeviceTable* table) { delete table; }

// Searches twice: first with the platform, then by manufacturer and model alone. LGE Nexus 5 on
// msm8974 is found in the first pass, and with any other platform text in the second, giving the
// same 16000 rate. A null platform goes straight to the second pass.
DeviceTableEntry* device_table_find(DeviceTable* table, const char* manufacturer, const char* model,
                                    const char* platform) {
  // A null table, manufacturer or model finds nothing, which device_table_resolve turns into the
  // generic entry.
  if (!table || !manufacturer || !model) return nullptr;
  if (platform) {
    for (DeviceTableEntry& e : table->entries)
      if (same_manufacturer(e.manufacturer, manufacturer) && same_model(e.model, model) &&
          e.platform == platform)
        return &e;
  }
  for (DeviceTableEntry& e : table->entries)
    if (same_manufacturer(e.manufacturer, manufacturer) && same_model(e.model, model)) return &e;
  return nullptr;
}

DeviceTableEntry* device_table_default_entry() { return &default_entry(); }

// Never returns null. When a platform canceller exists and the entry lacks the untrusted flag, the
// built-in canceller flag is set and the delay becomes 0: HTC One X goes from 150 to 0. The change
// is not undone by a later call with platform_aec false.
DeviceTableEntry* device_table_resolve(DeviceTable* table, const char* manufacturer,
                                       const char* model, const char* platform, bool platform_aec) {
  DeviceTableEntry* found = device_table_find(table, manufacturer, model, platform);
  DeviceTableEntry* entry = found ? found : &default_entry();
  if (platform_aec) {
    std::lock_guard<std::mutex> lock(g_entry_mutex);
    if (!(entry->flags & kDeviceRowUntrustedPlatformAec)) {
      entry->flags |= kDeviceRowBuiltinEchoCanceller;
      entry->echo_delay_ms = 0;
    }
  }
  return entry;
}

// The properties and the canceller check are read anew on each call; nothing is cached here. The
// result points into the table, or to the generic entry when the table is null or has no match.
DeviceTableEntry* device_table_current(DeviceTable* table) {
  const std::string manufacturer = system_property("ro.product.manufacturer");
  const std::string model = system_property("ro.product.model");
  const std::string platform = system_property("ro.board.platform");
  const bool platform_aec = platform_echo_canceller_available();
  return device_table_resolve(table, manufacturer.c_str(), model.c_str(), platform.c_str(),
                              platform_aec);
}

// Copies all three under the lock, so a caller cannot pair a newly set flag with the old delay.
// The entry must not be null, which holds for what device_table_resolve returns.
DeviceRowValues device_table_values(const DeviceTableEntry* entry) {
  std::lock_guard<std::mutex> lock(g_entry_mutex);
  return DeviceRowValues{entry->flags, entry->echo_delay_ms, entry->sample_rate};
}

// Reads items from left to right until one does not parse, keeping those before it; null or empty
// text gives an empty list.
std::vector<EqualizerItem> parse_equalizer_text(const char* text) {
  std::vector<EqualizerItem> items;
  if (!text) return items;
  const char* p = text;
  for (;;) {
    EqualizerItem item{};
    int consumed = 0;
    // The count is 3 because %n is not counted. The space before it also swallows the gap between
    // items, so 50:0.01:100 followed by a space consumes 12 characters and the next pass starts at
    // 600. The check on consumed keeps the loop from reading the same item again without moving
    // on.
    if (std::sscanf(p, "%f:%f:%f %n", &item.frequency, &item.gain, &item.width, &consumed) != 3 ||
        consumed <= 0)
      break;
    items.push_back(item);
    p += consumed;
  }
  return items;
}

// The factory argument is unused: each factory gets its own copy of the rows, so a recorded
// canceller stays within that table unless it lands in the shared generic entry.
DeviceTable* device_table_build_for_factory(FilterFactory*) { return device_table_create(); }
void device_table_destroy_for_factory(DeviceTable* table) { device_table_free(table); }

namespace {
// A null factory gives a null table, which leads to the generic entry further down.
DeviceTable* table_of(FilterFactory* factory) {
  return factory ? factory_get_device_table(factory) : nullptr;
}
}  // namespace

// Both outputs must be valid pointers; they are filled from one locked copy, so they belong
// together.
void device_table_current_row(FilterFactory* factory, uint32_t* flags, int* delay_ms) {
  DeviceRowValues v = device_table_values(device_table_current(table_of(factory)));
  *flags = v.flags;
  *delay_ms = v.echo_delay_ms;
}

// Gives 0 for the generic entry and for rows without a rate, and for example 44100 for motorola
// Moto G (4).
int device_table_current_rate(FilterFactory* factory) {
  return device_table_values(device_table_current(table_of(factory))).sample_rate;
}

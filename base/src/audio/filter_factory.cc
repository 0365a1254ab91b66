/*
 * Builds a filter factory from the static catalogue and answers lookups by scanning its registry
 * from the newest registration to the oldest. Creation registers the base filters. Voice
 * initialisation adds a device table, more filters and a sound-device manager, and leaves a
 * teardown hook that factory_destroy runs later. Format records are created on demand and stay
 * with the factory until it is deleted. The registry and the format list have no lock, so callers
 * must keep changes and lookups from overlapping; the process-wide current pointer is atomic.
 */
#include "audio/filter_factory.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "audio/devices/sound_device.h"

namespace {

// Does not own the factory: storing a new pointer leaves the previous factory alive.
std::atomic<FilterFactory*> g_current_factory{nullptr};

bool same_text_ignoring_case(const std::string& a, const char* b) {
  return b && strcasecmp(a.c_str(), b) == 0;
}

void add_platform_tag(FilterFactory* f, const char* tag) {
  for (const std::string& t : f->platform_tags)
    if (same_text_ignoring_case(t, tag)) return;
  f->platform_tags.emplace_back(tag);
}

// Destroys the manager before the device table and nulls both fields, so the getters return null
// afterwards.
void voice_uninit(FilterFactory* f) {
  sound_device_manager_destroy(f->sound_device_manager);
  f->sound_device_manager = nullptr;
  const FilterCatalogue& catalogue = filter_catalogue();
  if (f->device_table && catalogue.destroy_device_table) catalogue.destroy_device_table(f->device_table);
  f->device_table = nullptr;
}

// Takes the first descriptor in either category whose encoding matches, ignoring case, so a later
// registration overrides an earlier one. If creating that filter fails, the search does not go on
// to older matches.
Filter* create_codec(FilterFactory* f, const char* encoding, uint32_t category, uint32_t alt) {
  if (!encoding) return nullptr;
  for (FilterDesc* d : f->registry) {
    if ((d->category == category || d->category == alt) && d->encoding &&
        strcasecmp(d->encoding, encoding) == 0)
      return factory_create_filter(f, d);
  }
  return nullptr;
}

// Records are held by unique_ptr so that returned pointers stay valid when the vector grows.
const FormatDescriptor* get_format(FilterFactory* f, const FormatDescriptor& wanted) {
  for (const auto& fd : f->formats) {
    if (fd->type != wanted.type || strcasecmp(fd->encoding.c_str(), wanted.encoding.c_str()) != 0)
      continue;
    // The fmtp text is compared exactly, including case, and a record without one never matches a
    // request that has one.
    if (fd->has_fmtp != wanted.has_fmtp || (fd->has_fmtp && fd->fmtp != wanted.fmtp)) continue;
    // Audio at 48000 Hz with 1 channel and with 2 channels gives two records; other types are told
    // apart by picture size and frame rate.
    if (wanted.type == kFormatAudio) {
      if (fd->rate == wanted.rate && fd->channels == wanted.channels) return fd.get();
    } else if (fd->width == wanted.width && fd->height == wanted.height && fd->fps == wanted.fps) {
      return fd.get();
    }
  }
  f->formats.push_back(std::make_unique<FormatDescriptor>(wanted));
  return f->formats.back().get();
}

}  // namespace

FilterFactory* factory_create() {
  auto* f = new FilterFactory;
  const FilterCatalogue& catalogue = filter_catalogue();
  for (size_t i = 0; i < catalogue.base_filter_count; ++i)
    factory_register_filter(f, catalogue.base_filters[i]);
  long cpus = sysconf(_SC_NPROCESSORS_CONF);
  // sysconf returns -1 on failure, so the count falls back to 1.
  f->processor_count = cpus > 0 ? static_cast<int>(cpus) : 1;
  f->max_payload_size = 1440;
  f->mtu = 1500;
  for (const char* tag : {"linux", "android", "arm", "embedded"}) add_platform_tag(f, tag);
  f->settings = EngineSettings{};
  f->call_volume = 100;
  return f;
}

void factory_init_voice(FilterFactory* f) {
  if (f->voice_initialised) return;
  const FilterCatalogue& catalogue = filter_catalogue();
  // Stored before the manager is created, so code that is handed the factory below already finds
  // the table in it.
  if (catalogue.build_device_table) f->device_table = catalogue.build_device_table(f);
  for (size_t i = 0; i < catalogue.voice_filter_count; ++i)
    factory_register_filter(f, catalogue.voice_filters[i]);
  f->sound_device_manager = sound_device_manager_new(f);
  for (size_t i = 0; i < catalogue.sound_device_count; ++i)
    sound_device_manager_register(f->sound_device_manager, catalogue.sound_devices[i]);
  // A factory that never ran voice initialisation keeps a null hook, and factory_destroy then
  // skips the voice teardown.
  f->voice_uninit = voice_uninit;
  f->voice_initialised = true;
}

FilterFactory* factory_create_with_voice() {
  FilterFactory* f = factory_create();
  factory_init_voice(f);
  if (f->plugin_dir.empty()) f->plugin_dir = "/system/lib";
  return f;
}

// The voice teardown runs first because it still needs the factory's fields; the delete comes
// last.
void factory_destroy(FilterFactory* f) {
  if (!f) return;
  f->settings.manufacturer[0] = f->settings.model[0] = f->settings.version[0] = '\0';
  if (f->voice_uninit) f->voice_uninit(f);
  FilterFactory* expected = f;
  // Clears the current pointer if it still names this factory; a different factory made current in
  // the meantime stays in place.
  g_current_factory.compare_exchange_strong(expected, nullptr);
  delete f;
}

void factory_set_current(FilterFactory* factory) { g_current_factory.store(factory); }
FilterFactory* factory_get_current() { return g_current_factory.load(); }

// The descriptor is shared, not copied, so it must outlive the factory. Inserting at the front
// gives newest-first order: registering A and then B leaves B, A.
void factory_register_filter(FilterFactory* f, FilterDesc* desc) {
  desc->flags.fetch_or(kFilterFlagRegistered, std::memory_order_relaxed);
  f->registry.insert(f->registry.begin(), desc);
}

Filter* factory_create_filter(FilterFactory* f, FilterDesc* desc) {
  return desc ? filter_new(desc, f) : nullptr;
}

Filter* factory_create_filter_by_id(FilterFactory* f, uint32_t id) {
  // The generic id is refused before the scan, so a descriptor registered under it cannot be
  // created this way.
  if (id == kFilterGenericId) return nullptr;
  for (FilterDesc* d : f->registry)
    if (d->id == id) return factory_create_filter(f, d);
  return nullptr;
}

// The name match is case-sensitive, unlike the encoding match used for codecs.
FilterDesc* factory_find_desc_by_name(FilterFactory* f, const char* name) {
  if (!name) return nullptr;
  for (FilterDesc* d : f->registry)
    if (d->name && std::string_view(d->name) == name) return d;
  return nullptr;
}

Filter* factory_create_encoder(FilterFactory* f, const char* encoding) {
  return create_codec(f, encoding, kFilterEncoder, kFilterEncoderAlt);
}

Filter* factory_create_decoder(FilterFactory* f, const char* encoding) {
  return create_codec(f, encoding, kFilterDecoder, kFilterDecoderAlt);
}

const FormatDescriptor* factory_get_format(FilterFactory* f, int type, const char* encoding,
                                           int rate, int channels, const char* fmtp) {
  // A null encoding becomes an empty text, while has_fmtp keeps a null fmtp distinct from an empty
  // one. The zeros are the picture size and frame rate.
  FormatDescriptor wanted{type, encoding ? encoding : "", channels, rate, fmtp != nullptr,
                          fmtp ? fmtp : "", 0, 0, 0.0f};
  return get_format(f, wanted);
}

int factory_get_processor_count(const FilterFactory* f) { return f->processor_count; }
// Null until voice initialisation has run.
SoundDeviceManager* factory_get_sound_device_manager(FilterFactory* f) {
  return f->sound_device_manager;
}
DeviceTable* factory_get_device_table(FilterFactory* f) { return f->device_table; }
EngineSettings* factory_get_settings(FilterFactory* f) { return &f->settings; }

const char* media_kind_name(int kind) {
  switch (kind) {
    case 0: return "KivAudio";
    case 1: return "KivVideo";
    case 2: return "KivText";
    case 3: return "KivUnknown";
    default: return "Kivinvalid";
  }
}

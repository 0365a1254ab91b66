// Sound devices ("cards"): each kind is a static descriptor of operations; the factory's manager
// registers the kinds, each kind's detect adds the devices it finds, and the engine asks a device
// for a reader filter (captured blocks out) and a writer filter (blocks in, played).
#ifndef KIV_AUDIO_DEVICES_SOUND_DEVICE_H_
#define KIV_AUDIO_DEVICES_SOUND_DEVICE_H_

#include <cstdint>
#include <string>
#include <vector>

struct Filter;
struct FilterFactory;
struct SoundDevice;
struct SoundDeviceManager;

// Capability bits.
inline constexpr uint32_t kSoundDeviceCapture = 1u << 0;
inline constexpr uint32_t kSoundDevicePlayback = 1u << 1;
inline constexpr uint32_t kSoundDeviceBuiltinEchoCanceller = 1u << 2;

// Method a reader answers to restart its capture (argument: one byte).
inline constexpr uint32_t kSoundReaderRestart = 0x4009ff01;

struct SoundDeviceDesc {
  const char* driver_type;
  void (*detect)(SoundDeviceManager* m);
  void (*init)(SoundDevice* d);
  void (*set_level)(SoundDevice* d, int which, int percent);
  int (*get_level)(SoundDevice* d, int which);
  void (*set_capture)(SoundDevice* d, int source);
  int (*set_control)(SoundDevice* d, int control, int value);
  int (*get_control)(SoundDevice* d, int control);
  Filter* (*create_reader)(SoundDevice* d);
  Filter* (*create_writer)(SoundDevice* d);
  void (*uninit)(SoundDevice* d);
  SoundDevice* (*duplicate)(SoundDevice* d);
  void (*unload)(SoundDeviceManager* m);
  void (*usage_hint)(SoundDevice* d, bool in_use);
};

struct SoundDevice {
  const SoundDeviceDesc* desc = nullptr;
  SoundDeviceManager* manager = nullptr;
  std::string name;
  std::string id;  // "<driver_type>: <name>", built lazily
  uint32_t capabilities = kSoundDeviceCapture | kSoundDevicePlayback;
  void* data = nullptr;  // owned by the kind, released by its uninit
  int latency_ms = 0;
};

struct SoundDeviceManager {
  FilterFactory* factory = nullptr;
  std::vector<SoundDevice*> devices;             // in the order they were added
  std::vector<const SoundDeviceDesc*> descs;     // registered kinds
};

SoundDeviceManager* sound_device_manager_new(FilterFactory* factory);
// Unloads every kind, then uninits and frees every device.
void sound_device_manager_destroy(SoundDeviceManager* m);
// Ignored when already registered; otherwise the kind's detect runs.
void sound_device_manager_register(SoundDeviceManager* m, const SoundDeviceDesc* desc);
void sound_device_manager_add(SoundDeviceManager* m, SoundDevice* d);

SoundDevice* sound_device_new(const SoundDeviceDesc* desc, const char* name = nullptr);
const char* sound_device_get_id(SoundDevice* d);

// A null id returns the first (capable) device; otherwise the first whose id equals `id`.
SoundDevice* sound_device_find_by_id(SoundDeviceManager* m, const char* id);
SoundDevice* sound_device_find_playback(SoundDeviceManager* m, const char* id);
SoundDevice* sound_device_find_capture(SoundDeviceManager* m, const char* id);
SoundDevice* sound_device_default_capture(SoundDeviceManager* m);
SoundDevice* sound_device_default_playback(SoundDeviceManager* m);

Filter* sound_device_create_reader(SoundDevice* d);
Filter* sound_device_create_writer(SoundDevice* d);
int sound_device_get_latency(const SoundDevice* d);
FilterFactory* sound_device_factory(const SoundDevice* d);

#endif  // KIV_AUDIO_DEVICES_SOUND_DEVICE_H_

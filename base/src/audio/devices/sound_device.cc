/*
 * Keeps a manager's list of sound devices and finds them by capability and id. Registering a kind
 * runs its detect hook, which can add devices through sound_device_manager_add. Lookups scan the
 * list in the order of adding, so the earliest capable device serves as the default. Readers and
 * writers come from the kind's own hooks, and the result is null when the kind has none.
 */
#include "audio/devices/sound_device.h"

#include <algorithm>

namespace {

// Built once: a later change of name leaves a finished id as it is. A null driver type gives ":
// name".
void build_id(SoundDevice* d) {
  if (d->id.empty()) d->id = std::string(d->desc->driver_type ? d->desc->driver_type : "") + ": " + d->name;
}

SoundDevice* find_with(SoundDeviceManager* m, const char* id, uint32_t capability) {
  for (SoundDevice* d : m->devices) {
    // All requested bits must be set, so a capability of 0 accepts any device.
    if ((d->capabilities & capability) != capability) continue;
    if (!id) return d;
    build_id(d);
    if (d->id == id) return d;
  }
  return nullptr;
}

}  // namespace

SoundDeviceManager* sound_device_manager_new(FilterFactory* factory) {
  auto* m = new SoundDeviceManager;
  m->factory = factory;
  return m;
}

void sound_device_manager_destroy(SoundDeviceManager* m) {
  if (!m) return;
  // Unload hooks run while the devices are still listed and allocated.
  for (const SoundDeviceDesc* desc : m->descs)
    if (desc->unload) desc->unload(m);
  for (SoundDevice* d : m->devices) {
    if (d->desc && d->desc->uninit) d->desc->uninit(d);
    delete d;
  }
  delete m;
}

void sound_device_manager_register(SoundDeviceManager* m, const SoundDeviceDesc* desc) {
  if (std::find(m->descs.begin(), m->descs.end(), desc) != m->descs.end()) return;
  // Listed before detect runs, so a detect that registers the same descriptor again returns at the
  // check above.
  m->descs.push_back(desc);
  if (desc->detect) desc->detect(m);
}

void sound_device_manager_add(SoundDeviceManager* m, SoundDevice* d) {
  // A manager set earlier is kept.
  if (!d->manager) d->manager = m;
  build_id(d);
  m->devices.push_back(d);
}

SoundDevice* sound_device_new(const SoundDeviceDesc* desc, const char* name) {
  auto* d = new SoundDevice;
  d->desc = desc;
  if (name) d->name = name;
  // init sees the name but no manager yet, unless it sets one itself.
  if (desc->init) desc->init(d);
  return d;
}

const char* sound_device_get_id(SoundDevice* d) {
  build_id(d);
  return d->id.c_str();
}

SoundDevice* sound_device_find_by_id(SoundDeviceManager* m, const char* id) {
  return find_with(m, id, 0);
}

SoundDevice* sound_device_find_playback(SoundDeviceManager* m, const char* id) {
  return find_with(m, id, kSoundDevicePlayback);
}

SoundDevice* sound_device_find_capture(SoundDeviceManager* m, const char* id) {
  return find_with(m, id, kSoundDeviceCapture);
}

SoundDevice* sound_device_default_capture(SoundDeviceManager* m) {
  return find_with(m, nullptr, kSoundDeviceCapture);
}

SoundDevice* sound_device_default_playback(SoundDeviceManager* m) {
  return find_with(m, nullptr, kSoundDevicePlayback);
}

Filter* sound_device_create_reader(SoundDevice* d) {
  return d->desc->create_reader ? d->desc->create_reader(d) : nullptr;
}

Filter* sound_device_create_writer(SoundDevice* d) {
  return d->desc->create_writer ? d->desc->create_writer(d) : nullptr;
}

int sound_device_get_latency(const SoundDevice* d) { return d->latency_ms; }

FilterFactory* sound_device_factory(const SoundDevice* d) {
  return d->manager ? d->manager->factory : nullptr;
}

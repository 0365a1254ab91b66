/*
 * Detects the OpenSL ES device, owns its engine object and hands the engine interface to the
 * reader and writer filters it creates. Detection goes ahead only when all symbols loaded and the
 * phone's row does not forbid it; the row also sets the card's latency and may take capture away.
 * The row and routing decisions go through a replaceable table of functions, which has to be
 * installed before detection to affect the card. The engine object lives until the card's uninit.
 */
#include "audio/devices/opensles_device.h"

#include "audio/devices/opensles_bindings.h"
#include "audio/devices/opensles_filters.h"
#include "audio/filter_factory.h"
#include "foundation/audio_device_error.h"
#include "foundation/log_core.h"

namespace {

constexpr int kGenericEchoDelayMs = 250;  // the device table's entry for an unknown phone

void default_device_row(FilterFactory*, uint32_t* flags, int* delay_ms) {
  *flags = 0;
  *delay_ms = kGenericEchoDelayMs;
}

// Record type 1..4 to the OpenSL ES recording preset; anything else is voice communication.
int default_record_type(int record_type, int audio_mode, bool /*opensles*/) {
  // -1 leaves the choice to the audio mode: mode 3 picks type 4, the generic preset, and other
  // modes pick type 1, which falls to the default case below.
  if (record_type == -1) record_type = audio_mode == 3 ? 4 : 1;
  switch (record_type) {
    case 2: return SL_ANDROID_RECORDING_PRESET_VOICE_RECOGNITION;
    case 3: return SL_ANDROID_RECORDING_PRESET_UNPROCESSED;
    case 4: return SL_ANDROID_RECORDING_PRESET_GENERIC;
    default: return SL_ANDROID_RECORDING_PRESET_VOICE_COMMUNICATION;
  }
}

// Leaves the preset as the caller set it and changes no Android mode.
void default_recorder_audio_mode(EngineSettings*, bool, int*) {}

// Voice call for the communication modes, music otherwise.
int default_playback_audio_mode(EngineSettings* s, int /*route*/) {
  return (s->audio_mode == 0 || (s->audio_mode == 2 && s->engine_mode == 1)) ? SL_ANDROID_STREAM_VOICE
                                                                             : SL_ANDROID_STREAM_MEDIA;
}

// A result of 0 or less means there is no size from Java, so this stands for both queries.
int no_frame_size(int, int) { return -1; }

const OpenSlPlatform kDefaultPlatform = {default_device_row,        default_record_type,
                                         default_recorder_audio_mode, default_playback_audio_mode,
                                         no_frame_size,             no_frame_size};
OpenSlPlatform g_platform = kDefaultPlatform;

struct OpenSlDeviceData {
  SLObjectItf engine_object = nullptr;
  SLEngineItf engine = nullptr;
};

void opensles_card_detect(SoundDeviceManager* m) {
  // A library that failed to open gives -1 and missing symbols give a positive count; either way
  // no card is added.
  if (opensles_load() != 0) return;
  uint32_t flags = 0;
  int delay_ms = 0;
  g_platform.device_row(m->factory, &flags, &delay_ms);
  if (flags & kDeviceFlagNoOpenSles) return;

  SoundDevice* card = sound_device_new(&kOpenSlesSoundDeviceDesc, "android sound card");
  auto* data = new OpenSlDeviceData;
  card->data = data;
  const OpenSlBindings& sl = opensles_bindings();
  SLresult result = sl.create_engine(&data->engine_object, 0, nullptr, 0, nullptr, nullptr);
  if (result == SL_RESULT_SUCCESS) result = (*data->engine_object)->Realize(data->engine_object, SL_BOOLEAN_FALSE);
  if (result == SL_RESULT_SUCCESS)
    result = (*data->engine_object)->GetInterface(data->engine_object, sl.iid_engine, &data->engine);
  // The card is still added after a failure, with a null engine that its filters are then given. A
  // created engine object stays in data for uninit to destroy.
  if (result != SL_RESULT_SUCCESS) {
    data->engine = nullptr;
    log_error_printf("OpenSLES Error %u while creating the engine", static_cast<unsigned>(result));
  }
  // A built-in canceller that does not work with OpenSL ES limits the card to playback. Flags 0x1
  // lead here; 0x9 keep the capabilities the card was created with.
  if ((flags & kDeviceFlagBuiltinEchoCanceller) && !(flags & kDeviceFlagEchoCancellerWithOpenSles))
    card->capabilities = kSoundDevicePlayback;
  card->latency_ms = delay_ms;
  log_info_printf("card->latency=%d", card->latency_ms);
  sound_device_manager_add(m, card);
}

void opensles_card_init(SoundDevice*) {}

void opensles_card_uninit(SoundDevice* card) {
  auto* data = static_cast<OpenSlDeviceData*>(card->data);
  if (!data) return;
  // Destroying the object also ends the engine interface obtained from it, so filters holding that
  // interface must be finished by now.
  if (data->engine_object) (*data->engine_object)->Destroy(data->engine_object);
  delete data;
  card->data = nullptr;
}

SLEngineItf engine_of(SoundDevice* card) {
  auto* data = static_cast<OpenSlDeviceData*>(card->data);
  return data ? data->engine : nullptr;
}

Filter* opensles_card_create_reader(SoundDevice* card) {
  Filter* f = factory_create_filter(sound_device_factory(card), &kOpenSlesReaderDesc);
  if (f) opensles_reader_set_engine(f, engine_of(card));
  return f;
}

Filter* opensles_card_create_writer(SoundDevice* card) {
  Filter* f = factory_create_filter(sound_device_factory(card), &kOpenSlesWriterDesc);
  if (f) opensles_writer_set_engine(f, engine_of(card), card);
  return f;
}

}  // namespace

const SoundDeviceDesc kOpenSlesSoundDeviceDesc = {
    .driver_type = "openSLES",
    .detect = opensles_card_detect,
    .init = opensles_card_init,
    .create_reader = opensles_card_create_reader,
    .create_writer = opensles_card_create_writer,
    .uninit = opensles_card_uninit,
};

const OpenSlPlatform& opensles_default_platform() { return kDefaultPlatform; }
// The table is copied, so the caller's struct need not outlive the call.
void opensles_set_platform(const OpenSlPlatform* platform) { g_platform = platform ? *platform : kDefaultPlatform; }
const OpenSlPlatform& opensles_platform() { return g_platform; }

void opensles_report_capture_error(int code) {
  Kiv::notifyAudioDeviceError(1, code);
}

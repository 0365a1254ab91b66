/*
 * Offers the platform's media library as one sound device when the phone qualifies. Detection
 * checks the SDK level and the device-table flags, loads the bindings, then measures an output and
 * a capture rate into a LibmediaCardData that stays on the device until uninit. The create
 * functions later hand these values and the same card to the reader and writer filters. The card
 * also carries the locked user count behind the VoIP switch, which detection itself holds while
 * probing.
 */
#include "audio/devices/media_library_device.h"

#include <sys/system_properties.h>

#include <cstdlib>
#include <iterator>
#include <mutex>

#include "audio/devices/media_library_bindings.h"
#include "audio/devices/media_library_filters.h"
#include "audio/devices/media_library_objects.h"
#include "audio/filter_factory.h"
#include "foundation/log_core.h"

namespace {

constexpr char kCardName[] = "android sound card";
constexpr int kLastSdkLevel = 19;  // the platform library is used below level 20
constexpr int kSourceMicrophone = 1;
constexpr int kSourceVoiceCommunication = 7;
constexpr int kStreamVoiceCall = 0;
constexpr int kFormatPcm16 = 1;
constexpr uint32_t kCaptureMaskMono = 0x10;
// Must stay in descending order: the probe skips the entries above the wanted rate and from there
// only moves down.
constexpr int kProbeRates[] = {48000, 44100, 32000, 22050, 16000, 8000};

void default_device_row(FilterFactory*, uint32_t* flags, int* delay_ms, int* recommended_rate) {
  *flags = 0;
  *delay_ms = 0;
  *recommended_rate = 0;
}

void no_echo_canceller(int, bool) {}

const MediaLibraryPlatform kDefaultPlatform = {default_device_row, no_echo_canceller, nullptr};
// Held by value, so a table given to media_library_set_platform need not outlive that call.
MediaLibraryPlatform g_platform = kDefaultPlatform;

// The capture rates the recorder accepts, from the first not above `rate` down: the first accepted
// rate and its minimum frame count; when every one is refused, the last tried stays.
void probe_capture_rate(LibmediaCardData* card, int rate) {
  const MediaLibraryBindings& b = media_library_bindings();
  // The bound stops the skip at the last entry, so a rate of 0 still tries 8000; 44100 starts at
  // index 1, and 20000 starts at 16000.
  size_t first = 0;
  while (first + 1 < std::size(kProbeRates) && kProbeRates[first] > rate) ++first;
  for (size_t i = first; i < std::size(kProbeRates); ++i) {
    card->capture_rate = kProbeRates[i];
    int frames = 0;
    const uint32_t channels = b.record_min_frames_takes_mask ? kCaptureMaskMono : 1;
    const int status = b.record_min_frames
                           ? b.record_min_frames(&frames, static_cast<uint32_t>(kProbeRates[i]), kFormatPcm16, channels)
                           : 0;
    card->min_capture_frames = frames;
    // A status of 0 is not enough: without the query symbol frames stays 0 too, so the loop runs
    // on to 8000 and leaves a minimum of 0.
    if (status == 0 && frames > 0) return;
  }
}

void libmedia_card_detect(SoundDeviceManager* m) {
  const int sdk = media_library_sdk_level();
  if (sdk <= 0 || sdk > kLastSdkLevel) return;
  uint32_t flags = 0;
  int delay_ms = 0;
  int recommended_rate = 0;
  g_platform.device_row(m->factory, &flags, &delay_ms, &recommended_rate);
  // Tested before the load, so detection does not open the libraries on a phone with this flag.
  if (flags & kMediaFlagNoMediaLibrary) return;
  if (!media_library_load()) return;

  auto* card = new LibmediaCardData;
  card->flags = flags;
  card->capture_source = (flags & kMediaFlagMicrophoneSource) ? kSourceMicrophone : kSourceVoiceCommunication;
  // Both rates are queried with VoIP mode on; the release below brings the count back to 0 before
  // the device is added.
  media_library_voip_acquire(card);
  int output_rate = 0;
  fake_android::AudioSystem::getOutputSamplingRate(&output_rate, kStreamVoiceCall);
  // A recommended rate replaces the measured one, both for playback and as the start of the
  // capture probe.
  const int rate = recommended_rate > 0 ? recommended_rate : output_rate;
  card->native_output_rate = rate;
  probe_capture_rate(card, rate);
  media_library_voip_release(card);

  SoundDevice* device = sound_device_new(&kMediaLibrarySoundDeviceDesc, kCardName);
  device->data = card;
  device->latency_ms = delay_ms;
  if (flags & kMediaFlagBuiltinEchoCanceller) device->capabilities |= kSoundDeviceBuiltinEchoCanceller;
  log_info_printf("libmedia card: output rate %d, capture rate %d, min frames %d, latency %d", card->native_output_rate,
                  card->capture_rate, card->min_capture_frames, device->latency_ms);
  sound_device_manager_add(m, device);
}

void libmedia_card_init(SoundDevice*) {}

void libmedia_card_uninit(SoundDevice* device) {
  delete static_cast<LibmediaCardData*>(device->data);
  device->data = nullptr;
}

Filter* libmedia_card_create_reader(SoundDevice* device) {
  auto* card = static_cast<LibmediaCardData*>(device->data);
  Filter* f = factory_create_filter(sound_device_factory(device), &kMediaLibraryReaderDesc);
  // The buffer is four times the recorder's minimum: 320 frames ask for 1280. Without a card the
  // filter is returned without this setup.
  if (f && card)
    media_library_reader_setup(f, card, card->capture_rate, card->min_capture_frames * 4,
                               (device->capabilities & kSoundDeviceBuiltinEchoCanceller) != 0);
  return f;
}

Filter* libmedia_card_create_writer(SoundDevice* device) {
  auto* card = static_cast<LibmediaCardData*>(device->data);
  Filter* f = factory_create_filter(sound_device_factory(device), &kMediaLibraryWriterDesc);
  if (f && card) media_library_writer_setup(f, card, card->native_output_rate, device);
  return f;
}

}  // namespace

const SoundDeviceDesc kMediaLibrarySoundDeviceDesc = {
    .driver_type = "libmedia",
    .detect = libmedia_card_detect,
    .init = libmedia_card_init,
    .create_reader = libmedia_card_create_reader,
    .create_writer = libmedia_card_create_writer,
    .uninit = libmedia_card_uninit,
};

void media_library_voip_acquire(LibmediaCardData* card) {
  std::lock_guard<std::mutex> lock(card->voip_mutex);
  // Only the step from 0 to 1 sends the parameter. The lock is held across the call so that an on
  // and an off from two threads reach the platform in the order of the count.
  if (card->voip_count++ == 0) fake_android::AudioSystem::setParameters(card->io_handle, "voip=on");
}

void media_library_voip_release(LibmediaCardData* card) {
  std::lock_guard<std::mutex> lock(card->voip_mutex);
  // An unbalanced release would switch VoIP off under another user.
  if (card->voip_count <= 0) return;
  if (--card->voip_count == 0) fake_android::AudioSystem::setParameters(card->io_handle, "voip=off");
}

int media_library_sdk_level() {
  static const int level = [] {
    char value[PROP_VALUE_MAX] = {};
    if (__system_property_get("ro.build.version.sdk", value) <= 0) return 0;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // The whole text must be a number from 1 to 999: "19" gives 19, while "19x" gives 0, which
    // detection treats as unsupported.
    return end != value && *end == '\0' && n > 0 && n < 1000 ? static_cast<int>(n) : 0;
  }();
  return level;
}

const MediaLibraryPlatform& media_library_default_platform() { return kDefaultPlatform; }
void media_library_set_platform(const MediaLibraryPlatform* platform) {
  g_platform = platform ? *platform : kDefaultPlatform;
}
const MediaLibraryPlatform& media_library_platform() { return g_platform; }

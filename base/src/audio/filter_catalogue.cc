// The descriptors a factory registers, in registration order. Filters and sound-device kinds of
// the engine join these tables as they are built.
#include <iterator>

#include "audio/codec_join.h"
#include "audio/codec_l16.h"
#include "audio/codec_opus.h"
#include "audio/devices/custom_device.h"
#include "audio/devices/device_table.h"
#include "audio/devices/java_sound_device.h"
#include "audio/devices/media_library_device.h"
#include "audio/devices/opensles_device.h"
#include "audio/file_player.h"
#include "audio/file_recorder.h"
#include "audio/filter_factory.h"
#include "audio/gain_filter.h"
#include "audio/mixer.h"
#include "audio/net_sink.h"
#include "audio/net_source.h"
#include "audio/queue_control.h"
#include "audio/resampler.h"
#include "audio/tee.h"
#include "audio/tones.h"
#include "audio/voice_activity.h"

namespace {

// At factory creation (each prepended): KivCopy, then KivJoin, KivSource and KivSink.
FilterDesc* const kBaseFilters[] = {
    &kTeeDesc,
    &kJoinDesc,
    &kNetSourceDesc,
    &kNetSinkDesc,
};

// At voice initialisation (each prepended, so a lookup meets the last one first): dtmfer,
// KivAudioProcessor, KivAudioMixer, KivToneScan, KivRawFilePlayer, KivFileRecorder, KivResampler,
// KivS16leEnc, KivS16leDec, KivVad, KivCodecDecoder, KivCodecEncoder, KivAudioQueueControl.
FilterDesc* const kVoiceFilters[] = {
    &kToneGeneratorDesc, &kGainFilterDesc,    &kMixerDesc,        &kToneScannerDesc,
    &kFilePlayerDesc,    &kFileRecorderDesc,  &kResamplerDesc,    &kS16leEncoderDesc,
    &kS16leDecoderDesc,  &kVadFilterDesc,     &kCodecDecoderDesc, &kCodecEncoderDesc,
    &kQueueControlDesc,
};

// Sound-device kinds in registration order: the Java device, the platform media library, OpenSL
// ES, the application-fed device.
const SoundDeviceDesc* const kSoundDevices[] = {
    &kJavaSoundDeviceDesc,
    &kMediaLibrarySoundDeviceDesc,
    &kOpenSlesSoundDeviceDesc,
    &kCustomSoundDeviceDesc,
};

constexpr FilterCatalogue kCatalogue = {
    kBaseFilters,  std::size(kBaseFilters), kVoiceFilters, std::size(kVoiceFilters),
    kSoundDevices, std::size(kSoundDevices), device_table_build_for_factory, device_table_destroy_for_factory,
};

}  // namespace

const FilterCatalogue& filter_catalogue() { return kCatalogue; }

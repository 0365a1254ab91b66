/*
 * Decides when call playback must be silent and how much audio may wait: 16000 Hz mono allows 6400
 * bytes.
 */
#include "audio/devices/sound_card_common.h"

bool call_volume_muted(FilterFactory* factory, int stream_type) {
  if (stream_type != kAndroidStreamVoiceCall || !factory) return false;
  const int min_volume = factory_get_settings(factory)->android_min_volume;
  return min_volume > 0 && min_volume >= factory->call_volume;
}

uint64_t playback_backlog_limit_bytes(int rate, int channels) {
  return static_cast<uint64_t>(rate) * static_cast<uint64_t>(channels) * 2 / 5;
}

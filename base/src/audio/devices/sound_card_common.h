// Rules and filter methods the Android sound cards (Java, OpenSL ES, media library) share.
#ifndef KIV_AUDIO_DEVICES_SOUND_CARD_COMMON_H_
#define KIV_AUDIO_DEVICES_SOUND_CARD_COMMON_H_

#include <cstdint>

#include "audio/filter.h"
#include "audio/filter_factory.h"

// Android's voice-call stream type, the one the call volume applies to.
constexpr int kAndroidStreamVoiceCall = 0;

// True when playback on `stream_type` must be silence: a voice call whose volume is at or below
// the engine's minimum Android volume.
bool call_volume_muted(FilterFactory* factory, int stream_type);

// Bytes of 16-bit playback beyond which a backlog (more than 200 ms) is dropped.
uint64_t playback_backlog_limit_bytes(int rate, int channels);

// Filter methods over a card's state `State` (with `rate` and `channels` members).
template <class State>
int sound_card_get_rate(Filter* f, void* arg) {
  *static_cast<int*>(arg) = filter_state<State>(f)->rate;
  return 0;
}

template <class State>
int sound_card_get_channels(Filter* f, void* arg) {
  *static_cast<int*>(arg) = filter_state<State>(f)->channels;
  return 0;
}

// The engine's channel setting decides, whatever is asked; a different request is refused.
template <class State>
int sound_card_set_engine_channels(Filter* f, void* arg) {
  State* s = filter_state<State>(f);
  s->channels = factory_get_settings(f->factory)->channels;
  return *static_cast<int*>(arg) == s->channels ? 0 : -1;
}

#endif  // KIV_AUDIO_DEVICES_SOUND_CARD_COMMON_H_

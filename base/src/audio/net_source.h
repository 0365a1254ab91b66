// KivSource: where audio enters a graph from other threads. Producers write PCM or encoded packets
// from any thread; the source sends one 10 ms frame (or the blocks written) per tick. In network
// mode it is a bridge to NetEq; in pull mode it paces an application writer against a buffer; in
// clock mode it sends one silent frame every tick; with a data callback it asks for each frame.
#ifndef KIV_AUDIO_NET_SOURCE_H_
#define KIV_AUDIO_NET_SOURCE_H_

#include <cstddef>
#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kNetSourceId = 58;
extern FilterDesc kNetSourceDesc;

// Network-source interface (owner 0x400d): clock mode, one byte (1 = a silent frame every tick).
inline constexpr uint32_t kNetSourceSetClockMode = 0x400d0001;

// Asks for one frame: fills up to `bytes` bytes and returns the bytes written.
using NetSourceDataCallback = int (*)(uint8_t* buffer, int bytes, void* context);

// Settings that take effect at the next preprocess.
void net_source_set_network_mode(Filter* f, bool on);
void net_source_set_codec(Filter* f, int codec);  // 0 L16, 1 opus
void net_source_set_user_id(Filter* f, uint32_t userId);
// Input at (rate, channels), converted to the source's own rate and channels.
void net_source_set_44100_input(Filter* f, bool enabled, int rate, int channels);
void net_source_set_pull_mode(Filter* f, bool on, NetSourceDataCallback callback, void* context);
// Applied to NetEq at once when running: 0, or -1 when NetEq refuses.
int net_source_set_min_delay(Filter* f, int ms);
// NetEq's current buffer size; 0 outside network mode.
int net_source_buffered_ms(Filter* f);
// From any thread. Returns 0, or -1 for an empty write or a packet the jitter buffer refuses.
int net_source_write(Filter* f, const uint8_t* data, size_t length, uint16_t sequence,
                     uint32_t timestamp);

#endif  // KIV_AUDIO_NET_SOURCE_H_

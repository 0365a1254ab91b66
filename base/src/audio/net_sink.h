// KivSink: where audio leaves a graph for other threads. Every block the graph produces is queued
// and handed to a callback on the sink's own delivery thread, never on the ticker; the thread runs
// while the sink's graph is attached and is joined when it is detached or destroyed.
#ifndef KIV_AUDIO_NET_SINK_H_
#define KIV_AUDIO_NET_SINK_H_

#include <cstdint>

#include "audio/filter.h"

inline constexpr uint32_t kNetSinkId = 59;
extern FilterDesc kNetSinkDesc;

// Called on the delivery thread with each block (or chunk), the sink's 16-bit delivery counter and
// the block's timestamp. The data may be changed in place; it is freed after the call.
using NetSinkCallback = void (*)(uint8_t* data, int length, uint16_t sequence, uint32_t timestamp,
                                 void* context);

void net_sink_set_callback(Filter* f, NetSinkCallback callback, void* context);
// Converts what is delivered from the sink rate to `rate`, keeping the graph's `channels`; takes
// effect at the next preprocess.
void net_sink_set_44100_output(Filter* f, bool enabled, int rate, int channels);
// Deliver chunks of exactly this many bytes; -1 delivers whole blocks.
void net_sink_set_chunk_size(Filter* f, int bytes);

#endif  // KIV_AUDIO_NET_SINK_H_

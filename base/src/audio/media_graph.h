// The media-graph framework and its core filters: filters described by tables of entry points and
// methods, message blocks flowing through queues between their pins, the filter factory, and one
// ticker thread per graph running every 10 ms.
//
// Audio inside the graphs is 16-bit signed little-endian interleaved PCM, 10 ms per tick. Filter
// methods return 0 on success and -1 on refusal; gains are linear floats and levels in dB are
// 10*log10, -120 for silence.
#ifndef KIV_AUDIO_MEDIA_GRAPH_H_
#define KIV_AUDIO_MEDIA_GRAPH_H_

#include "audio/codec_join.h"
#include "audio/codec_l16.h"
#include "audio/codec_opus.h"
#include "audio/codec_timing.h"
#include "audio/concealment.h"
#include "audio/devices/sound_device.h"
#include "audio/echo_canceller.h"
#include "audio/file_player.h"
#include "audio/file_recorder.h"
#include "audio/filter.h"
#include "audio/filter_factory.h"
#include "audio/gain_filter.h"
#include "audio/media_runtime.h"
#include "audio/message_block.h"
#include "audio/mixer.h"
#include "audio/net_sink.h"
#include "audio/net_source.h"
#include "audio/payload.h"
#include "audio/queue_control.h"
#include "audio/resampler.h"
#include "audio/tee.h"
#include "audio/ticker.h"
#include "audio/tones.h"
#include "audio/voice_activity.h"

#endif  // KIV_AUDIO_MEDIA_GRAPH_H_

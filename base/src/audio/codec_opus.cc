/*
 * Encodes PCM into opus packets and decodes them back, as two filters that share only small
 * helpers. The encoder collects PCM in a byte buffer, cuts it by the current frame plan, and
 * encodes each piece either straight into an output block or as several frames joined by the
 * repacketizer. The decoder decodes whatever is queued, then asks the concealment context whether
 * audio is still lacking and fills in one frame if so. Most settings are only stored by the
 * methods and used when the next start creates the codec; the filter's lock keeps methods and
 * processing apart.
 */
#include "audio/codec_opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio/audio_packet_header.h"
#include "audio/codec_timing.h"
#include "audio/concealment.h"
#include "audio/filter_factory.h"
#include "audio/payload.h"
#include "foundation/clock.h"
#include "foundation/log_core.h"

namespace {

constexpr int kDefaultRate = 48000;
constexpr int kDefaultBitrate = 48000;
constexpr int kMaxPacketTimeMs = 120;
constexpr int kMinPacketTimeMs = 20;
constexpr int kPacketBytesPerMs = 25;     // output room per ms of packet
constexpr int kMaxDecodedFrames = 5760;   // 120 ms at 48 kHz, per channel
constexpr int kMaxConcealmentMs = 2000;   // a silent peer is not concealed forever

bool valid_opus_rate(int rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

// Limits the audio band by bit rate, so that few bits are not spread over a wide band: 16000 gives
// wideband, 16001 already super-wideband. It is an upper limit only; the codec may still choose a
// narrower band.
int bandwidth_for_bitrate(int bitrate) {
  if (bitrate <= 8000) return OPUS_BANDWIDTH_NARROWBAND;
  if (bitrate <= 12000) return OPUS_BANDWIDTH_MEDIUMBAND;
  if (bitrate <= 16000) return OPUS_BANDWIDTH_WIDEBAND;
  if (bitrate <= 24000) return OPUS_BANDWIDTH_SUPERWIDEBAND;
  return OPUS_BANDWIDTH_FULLBAND;
}

// Leaves *value alone and returns false when the parameter is absent, so callers keep their
// current setting. A value that is not a number reads as 0.
bool fmtp_int(const char* fmtp, const char* name, int* value) {
  char buf[64];
  if (!fmtp_get_value(fmtp, name, buf, sizeof(buf))) return false;
  *value = std::atoi(buf);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Encoder

struct FramePlan {
  int count;
  int ms;
};

// Splits a packet time into equal frames of at most 60 ms; 100 is no multiple of 40 or 60, so it
// becomes five of 20. A time not listed falls back to one 20 ms frame, so callers must take the
// real packet time from count * ms, not from the argument.
FramePlan plan_frames(int ptime) {
  switch (ptime) {
    case 10: case 20: case 40: case 60: return {1, ptime};
    case 80: return {2, 40};
    case 100: return {5, 20};
    case 120: return {2, 60};
    default: return {1, 20};
  }
}

// Every packet has to fit one media packet. Joined frames lose their own TOC byte and gain at
// most two bytes of framing each, so frames of this size always join within the limit.
int frame_room_for(const FramePlan& plan) {
  // For one 20 ms frame the time bound is 20 * 25 = 500 bytes. The payload bound first sets aside
  // 2 bytes per frame, then shares the rest evenly; the smaller bound wins.
  const int by_time = plan.ms * kPacketBytesPerMs;
  const int by_limit = (Kiv::kAudioPacketMaxPayload - 2 * plan.count) / plan.count;
  return std::min(by_time, by_limit);
}

// The highest average bit rate whose packets stay well inside the limit at this packet time (the
// codec's rate control may overshoot the average on single packets; the frame room is the hard cap).
int max_bitrate_for(const FramePlan& plan) {
  const int ptime = plan.count * plan.ms;
  // Where the time bound decides, the result does not depend on the plan: 500 bytes every 20 ms
  // are 200000 bit/s, and 85 percent of that is 170000.
  return frame_room_for(plan) * plan.count * 8 * 1000 / ptime * 85 / 100;
}

struct EncoderState {
  OpusEncoder* enc = nullptr;
  Bufferizer* input = nullptr;
  uint32_t sample_counter = 0;
  std::vector<int16_t> pcm;
  // The requested format. Methods may change it at any time, but a running codec keeps the one in
  // run_rate and run_channels.
  int rate = kDefaultRate;
  int channels = 1;
  int application = kOpusApplicationVoice;
  int bitrate = kDefaultBitrate;
  int max_ptime = kMaxPacketTimeMs;
  int ptime = 20;
  int min_ptime = kMinPacketTimeMs;
  int stereo = 0;
  int vbr = 1;
  int inband_fec = 1;
  int dtx = 1;
  int complexity = -1;  // override; -1 none
  // Distance in samples from the shared time origin to this encoder's first stamp; -1 until
  // next_timestamp works it out, then kept for the filter's life.
  int64_t timestamp_offset = -1;
  // The format the running encoder was created with: frames are cut for it until the next start.
  int run_rate = kDefaultRate;
  int run_channels = 1;
  OpusRepacketizer* repacketizer = nullptr;
  // One buffer per joined frame: the repacketizer keeps pointers into them instead of copying, so
  // they have to stay unchanged until the packet is written out.
  std::vector<std::vector<uint8_t>> frame_buffers;
  int bitrate_ptime = 0;  // the packet time the applied bit rate was capped for
};

EncoderState* enc_state(Filter* f) { return filter_state<EncoderState>(f); }

// The lock is held.
void apply_bitrate(EncoderState* s) {
  // The request stays uncapped in s->bitrate, so a change to another packet time is capped afresh
  // from it. -1 stands for the default.
  int bitrate = s->bitrate == -1 ? kDefaultBitrate : s->bitrate;
  const FramePlan plan = plan_frames(s->ptime);
  const int cap = max_bitrate_for(plan);
  if (bitrate > cap) {
    log_info_printf("opus bitrate %d capped to %d for %d ms packets", bitrate, cap, plan.count * plan.ms);
    bitrate = cap;
  }
  s->bitrate_ptime = plan.count * plan.ms;
  opus_encoder_ctl(s->enc, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(s->enc, OPUS_SET_MAX_BANDWIDTH(bandwidth_for_bitrate(bitrate)));
}

// A multiple of 20 within the maximum is taken as it is; anything else is rounded down to a
// multiple of 20 (at least 20) and capped by the maximum. The lock is held.
void set_packet_time(EncoderState* s, int value) {
  if (value % 20 == 0 && value >= 20 && value <= s->max_ptime) {
    s->ptime = value;
    return;
  }
  // 50 becomes 40, 10 becomes 20, and 100 with a maximum of 60 ends at 60.
  int rounded = value / 20 * 20;
  if (rounded <= 20) rounded = 20;
  s->ptime = std::min(rounded, s->max_ptime);
}

void enc_init(Filter* f) {
  auto* s = new EncoderState;
  s->input = bufferizer_new();
  // These two shared settings replace the field defaults. They are read once per filter, so later
  // changes to them do not reach this encoder.
  s->application = codec_timing_load(KIV_AUDIO_SCENE);
  s->ptime = codec_timing_load(PACKET_INTERVAL_TIME);
  f->data = s;
}

void enc_destroy_codec(EncoderState* s) {
  if (s->enc) opus_encoder_destroy(s->enc);
  s->enc = nullptr;
}

void enc_uninit(Filter* f) {
  EncoderState* s = enc_state(f);
  enc_destroy_codec(s);
  if (s->repacketizer) opus_repacketizer_destroy(s->repacketizer);
  bufferizer_destroy(s->input);
  delete s;
}

void enc_preprocess(Filter* f) {
  std::lock_guard<std::mutex> g(f->lock);
  EncoderState* s = enc_state(f);
  // Any codec left from an earlier start is freed before its pointer is overwritten.
  enc_destroy_codec(s);
  int error = OPUS_OK;
  s->enc = opus_encoder_create(s->rate, s->channels, s->application, &error);
  if (error != OPUS_OK || !s->enc) {
    log_error_printf("opus encoder create failed: %s (rate %d, channels %d, application %d)",
                     opus_strerror(error), s->rate, s->channels, s->application);
    // Without a codec, enc_process discards its input until a later start succeeds.
    s->enc = nullptr;
    return;
  }
  // Recorded only once the codec exists, so PCM is cut in the format this codec expects even if a
  // method changes rate or channels meanwhile.
  s->run_rate = s->rate;
  s->run_channels = s->channels;
  if (f->factory && factory_get_processor_count(f->factory) > 0)
    opus_encoder_ctl(s->enc, OPUS_SET_COMPLEXITY(factory_get_processor_count(f->factory) == 1 ? 0 : 5));
  // Comes after the choice by processor count (0 on one, 5 on more) because the last request wins.
  if (s->complexity != -1) opus_encoder_ctl(s->enc, OPUS_SET_COMPLEXITY(s->complexity));
  opus_encoder_ctl(s->enc, OPUS_SET_VBR(s->vbr));
  opus_encoder_ctl(s->enc, OPUS_SET_INBAND_FEC(s->inband_fec));
  opus_encoder_ctl(s->enc, OPUS_SET_DTX(s->dtx));
  opus_encoder_ctl(s->enc, OPUS_SET_PACKET_LOSS_PERC(codec_timing_load(PACKET_LOSS_PERC)));
  // A two-channel encoder still takes interleaved stereo PCM, but codes it as mono unless stereo
  // was asked for.
  if (s->stereo == 0) opus_encoder_ctl(s->enc, OPUS_SET_FORCE_CHANNELS(1));
  apply_bitrate(s);
  // The repacketizer does not depend on the format, so one instance serves every start and is
  // freed in enc_uninit.
  if (!s->repacketizer) s->repacketizer = opus_repacketizer_create();
}

void enc_postprocess(Filter* f) {
  std::lock_guard<std::mutex> g(f->lock);
  enc_destroy_codec(enc_state(f));
}

uint32_t next_timestamp(EncoderState* s) {
  if (codec_timing_load(disable_audio_time_sync)) return s->sample_counter;
  uint32_t origin = codec_timing_load(audio_rtp_start_timestamp);
  const auto now = static_cast<uint32_t>(Kiv::currentTimeMs());
  // 0 marks an origin not yet set; the encoder that finds it so makes its own clock the origin and
  // starts at offset 0.
  if (origin == 0) {
    origin = now;
    codec_timing_store(audio_rtp_start_timestamp, origin);
  }
  // Fixed at the first stamp, so later stamps advance by samples alone, free of clock jitter. An
  // encoder at 48000 Hz that first stamps 500 ms after the origin starts at 500 * 48 = 24000. The
  // unsigned difference stays right when the 32-bit clock wraps.
  if (s->timestamp_offset < 0)
    s->timestamp_offset = static_cast<int64_t>(static_cast<uint32_t>(now - origin)) * (s->run_rate / 1000);
  return static_cast<uint32_t>(s->timestamp_offset + s->sample_counter);
}

// Puts the frames joined so far out as one packet, `offset` samples into the current packet time.
void emit_joined(Filter* f, EncoderState* s, int ptime, int offset) {
  if (opus_repacketizer_get_nb_frames(s->repacketizer) == 0) return;
  const size_t room = static_cast<size_t>(std::min(ptime * kPacketBytesPerMs, Kiv::kAudioPacketMaxPayload));
  MessageBlock* m = block_alloc(room);
  opus_int32 n = opus_repacketizer_out(s->repacketizer, m->wptr, static_cast<opus_int32>(room));
  if (n <= 0) {
    block_free(m);
    return;
  }
  m->wptr += n;
  // The counter still stands at the start of this packet time, so a packet split off later adds
  // its distance: one that begins with the third 20 ms frame at 48 kHz adds 2 * 960 = 1920.
  m->timestamp = next_timestamp(s) + static_cast<uint32_t>(offset);
  filter_output_put(f, 0, m);
}

// Encodes several frames one by one and joins them into one packet. In-band FEC only goes into
// the last frame, which is the one a receiver uses to rebuild the previous packet. Frames the
// codec coded in another mode or bandwidth cannot be joined: the packet is then split there, so
// no audio is lost.
void encode_joined(Filter* f, EncoderState* s, const FramePlan& plan, int frame_samples, int ptime) {
  const size_t frame_room = static_cast<size_t>(frame_room_for(plan));
  s->frame_buffers.resize(static_cast<size_t>(plan.count));
  opus_repacketizer_init(s->repacketizer);
  opus_encoder_ctl(s->enc, OPUS_SET_INBAND_FEC(0));
  int first = 0;  // first frame of the packet being joined
  for (int i = 0; i < plan.count; ++i) {
    if (i == plan.count - 1) opus_encoder_ctl(s->enc, OPUS_SET_INBAND_FEC(s->inband_fec));
    std::vector<uint8_t>& buf = s->frame_buffers[static_cast<size_t>(i)];
    buf.resize(frame_room);
    // Samples are interleaved, so the step counts all channels: 960 * 2 = 1920 values for 20 ms of
    // 48 kHz stereo.
    const int16_t* pcm = s->pcm.data() + static_cast<size_t>(i * frame_samples * s->run_channels);
    int n = opus_encode(s->enc, pcm, frame_samples, buf.data(), static_cast<opus_int32>(frame_room));
    if (n < 0) break;
    if (opus_repacketizer_cat(s->repacketizer, buf.data(), n) == OPUS_OK) continue;
    // The frame was refused: what was joined before it leaves as a packet of its own, then the
    // same encoded bytes open the next one. Encoding the frame again instead would run the codec's
    // state twice over the same audio.
    emit_joined(f, s, ptime, first * frame_samples);
    opus_repacketizer_init(s->repacketizer);
    first = i;
    if (opus_repacketizer_cat(s->repacketizer, buf.data(), n) != OPUS_OK) break;
  }
  // An early end must not leave FEC off for the packets that follow.
  opus_encoder_ctl(s->enc, OPUS_SET_INBAND_FEC(s->inband_fec));
  emit_joined(f, s, ptime, first * frame_samples);
}

void enc_process(Filter* f) {
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  // The codec is not thread-safe and methods reconfigure it from other threads, so encoding runs
  // under the same lock.
  std::lock_guard<std::mutex> g(f->lock);
  EncoderState* s = enc_state(f);
  if (!s->enc) {
    // Keeps input from piling up while there is no codec.
    queue_flush(in);
    return;
  }
  const FramePlan plan = plan_frames(s->ptime);
  // A packet time without a frame plan (only possible from the interval global) is sent as 20 ms
  // packets, so no audio is dropped between frames.
  const int ptime = plan.count * plan.ms;
  // The packet time can change while the encoder runs, and the bit rate cap depends on it.
  if (ptime != s->bitrate_ptime) apply_bitrate(s);
  const int rate = s->run_rate;
  const int packet_samples = ptime * rate / 1000;  // per channel
  const int frame_samples = plan.ms * rate / 1000;
  // 20 ms at 48 kHz are 960 samples, so 1920 bytes in mono and 3840 in stereo.
  const size_t packet_bytes = static_cast<size_t>(packet_samples) * 2 * static_cast<size_t>(s->run_channels);
  bufferizer_put_from_queue(s->input, in);
  if (packet_bytes == 0) return;
  s->pcm.resize(packet_bytes / 2);
  while (bufferizer_size(s->input) >= packet_bytes) {
    bufferizer_read(s->input, reinterpret_cast<uint8_t*>(s->pcm.data()), packet_bytes);
    if (plan.count == 1) {
      const size_t room = static_cast<size_t>(frame_room_for(plan));
      MessageBlock* m = block_alloc(room);
      int n = opus_encode(s->enc, s->pcm.data(), frame_samples, m->wptr, static_cast<opus_int32>(room));
      if (n > 0) {
        m->wptr += n;
        m->timestamp = next_timestamp(s);
        filter_output_put(f, 0, m);
      } else {
        block_free(m);
      }
    } else {
      encode_joined(f, s, plan, frame_samples, ptime);
    }
    // Advances even when encoding failed, so the stamps that follow still match the audio's place
    // in time. It has to come after stamping, which uses the count at the start of the packet.
    s->sample_counter += static_cast<uint32_t>(packet_samples);
  }
}

int enc_set_rate(Filter* f, void* arg) {
  int rate = *static_cast<int*>(arg);
  std::lock_guard<std::mutex> g(f->lock);
  // An unsupported rate is replaced, not refused: 44100 becomes 48000 and the caller still gets 0.
  // The stored rate is used from the next start.
  enc_state(f)->rate = valid_opus_rate(rate) ? rate : kDefaultRate;
  return 0;
}

int enc_get_rate(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = enc_state(f)->rate;
  return 0;
}

int enc_set_bitrate(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  EncoderState* s = enc_state(f);
  s->bitrate = *static_cast<int*>(arg);
  // -1 is only stored here; the default it stands for is put in when apply_bitrate next runs.
  if (s->bitrate > 0 && s->enc) apply_bitrate(s);
  return 0;
}

int enc_get_bitrate(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = enc_state(f)->bitrate;
  return 0;
}

int enc_set_channels(Filter* f, void* arg) {
  int channels = *static_cast<int*>(arg);
  if (channels < 1 || channels > 2) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  enc_state(f)->channels = channels;
  return 0;
}

int enc_get_channels(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = enc_state(f)->channels;
  return 0;
}

int enc_add_fmtp(Filter* f, void* arg) {
  const char* fmtp = static_cast<const char*>(arg);
  if (!fmtp) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  EncoderState* s = enc_state(f);
  // maxptime is read before ptime so that a packet time in the same string is already held to it:
  // a maximum of 60 with a packet time of 100 gives 60.
  int v = 0;
  // maxplaybackrate and maxaveragebitrate are known but not used.
  if (fmtp_int(fmtp, "maxptime", &v)) s->max_ptime = std::min(v, kMaxPacketTimeMs);
  if (fmtp_int(fmtp, "ptime", &v)) set_packet_time(s, v);
  if (fmtp_int(fmtp, "minptime", &v)) s->min_ptime = std::max(v, kMinPacketTimeMs);
  if (fmtp_int(fmtp, "stereo", &v)) s->stereo = v;
  if (fmtp_int(fmtp, "cbr", &v)) {
    // The bit rate mode reaches a running codec at once, while the stereo and DTX values read here
    // wait for the next start.
    s->vbr = v == 1 ? 0 : 1;
    if (s->enc) opus_encoder_ctl(s->enc, OPUS_SET_VBR(s->vbr));
  }
  // Not sent to the codec here: a start does that, and encode_joined does it for each joined
  // packet.
  if (fmtp_int(fmtp, "useinbandfec", &v)) s->inband_fec = v;
  if (fmtp_int(fmtp, "usedtx", &v)) s->dtx = v;
  return 0;
}

int enc_set_ptime(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  set_packet_time(enc_state(f), *static_cast<int*>(arg));
  return 0;
}

int enc_get_ptime(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = enc_state(f)->ptime;
  return 0;
}

int answer_one(Filter*, void* arg) {
  if (arg) *static_cast<int*>(arg) = 1;
  return 0;
}

const FilterMethod kEncoderMethods[] = {
    {kMethodSetSampleRate, enc_set_rate},
    {kMethodGetSampleRate, enc_get_rate},
    {kMethodSetBitrate, enc_set_bitrate},
    {kMethodGetBitrate, enc_get_bitrate},
    {kMethodSetChannels, enc_set_channels},
    {kMethodGetChannels, enc_get_channels},
    {kMethodAddFmtp, enc_add_fmtp},
    {kEncoderSetPacketTime, enc_set_ptime},
    {kEncoderGetPacketTime, enc_get_ptime},
    {kEncoderCapability, answer_one},
    {0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Decoder

struct DecoderState {
  OpusDecoder* dec = nullptr;
  int rate = kDefaultRate;
  int channels = 1;
  ConcealmentContext* concealer = nullptr;
  PayloadPicker picker{nullptr, nullptr};
  // Blocks carry no sequence number of their own, so the decoder counts the packets it has
  // decoded or concealed.
  uint16_t sequence = 0;
  int frame_size = 0;  // samples per channel of the last decoded frame
  uint64_t concealed = 0;
  int plc = 0;
  int run_rate = kDefaultRate;
  int run_channels = 1;
  std::vector<uint8_t> packet;  // a packet spread over a chain of blocks, made contiguous
};

DecoderState* dec_state(Filter* f) { return filter_state<DecoderState>(f); }

void dec_init(Filter* f) { f->data = new DecoderState; }

void dec_destroy_codec(DecoderState* s) {
  if (s->dec) opus_decoder_destroy(s->dec);
  s->dec = nullptr;
  // The concealer is created and dropped together with the codec, so dec_process only tests dec
  // before using either.
  concealment_destroy(s->concealer);
  s->concealer = nullptr;
}

void dec_uninit(Filter* f) {
  dec_destroy_codec(dec_state(f));
  delete dec_state(f);
}

void dec_preprocess(Filter* f) {
  std::lock_guard<std::mutex> g(f->lock);
  DecoderState* s = dec_state(f);
  dec_destroy_codec(s);
  int error = OPUS_OK;
  s->dec = opus_decoder_create(s->rate, s->channels, &error);
  if (error != OPUS_OK || !s->dec) {
    log_error_printf("opus decoder create failed: %s (rate %d, channels %d)", opus_strerror(error),
                     s->rate, s->channels);
    s->dec = nullptr;
    return;
  }
  s->run_rate = s->rate;
  s->run_channels = s->channels;
  s->concealer = concealment_new(kMaxConcealmentMs);
}

void dec_postprocess(Filter* f) {
  std::lock_guard<std::mutex> g(f->lock);
  dec_destroy_codec(dec_state(f));
}

int frame_ms(const DecoderState* s, int samples) {
  // 960 samples at 48000 Hz are 20 ms. The running rate is the right one, since the samples come
  // from the codec created with it.
  return static_cast<int>(static_cast<int64_t>(samples) * 1000 / s->run_rate);
}

void decode_packet(Filter* f, DecoderState* s, MessageBlock* in, int64_t now) {
  const uint8_t* data = in->rptr;
  uint64_t len = block_size(in);
  if (in->cont) {
    s->packet.clear();
    for (const MessageBlock* p = in; p; p = p->cont) s->packet.insert(s->packet.end(), p->rptr, p->wptr);
    data = s->packet.data();
  }
  // Opus takes a zero length as a request to conceal, which would put out an invented frame here.
  // The upper bound is what its 32-bit length can hold.
  if (len == 0 || len > 0x7fffffff) return;  // nothing to decode; loss is handled by concealment
  // The length is known only after decoding, so there is room for the longest packet: 5760 * 2 =
  // 11520 bytes in mono, 23040 in stereo.
  const size_t room = static_cast<size_t>(kMaxDecodedFrames) * 2 * static_cast<size_t>(s->run_channels);
  MessageBlock* out = block_alloc(room);
  int n = opus_decode(s->dec, data, static_cast<opus_int32>(len), reinterpret_cast<int16_t*>(out->wptr),
                      kMaxDecodedFrames, 0);
  if (n <= 0) {
    log_debug_printf("opus decode failed: %s (%d bytes)", n < 0 ? opus_strerror(n) : "empty",
                     static_cast<int>(len));
    // A packet that fails is neither counted in sequence nor reported to the concealer, so its
    // time stays open for concealment.
    block_free(out);
    return;
  }
  out->wptr += static_cast<size_t>(n) * 2 * static_cast<size_t>(s->run_channels);
  block_copy_meta(in, out);
  filter_output_put(f, 0, out);
  s->frame_size = n;
  ++s->sequence;
  concealment_advance(s->concealer, now, frame_ms(s, n), true);
}

void conceal(Filter* f, DecoderState* s, int64_t now) {
  // The casts wrap the number, so 65535 is followed by 0. The callback runs with the filter's lock
  // held and must not call a method that takes it, since the mutex is not recursive.
  if (s->picker.pick) {
    // Only asked so a jitter buffer can hand the packet over late; the answer changes nothing here.
    if (!s->picker.pick(s->picker.context, static_cast<uint16_t>(s->sequence + 1)))
      s->picker.pick(s->picker.context, static_cast<uint16_t>(s->sequence + 2));
  }
  // Concealment has to be told how much to produce. It repeats the length of the last decoded
  // frame or, before there is one, takes 20 ms: 48000 / 50 = 960 samples.
  const int samples = s->frame_size > 0 ? s->frame_size : s->run_rate / 50;
  MessageBlock* out = block_alloc(static_cast<size_t>(samples) * 2 * static_cast<size_t>(s->run_channels));
  // Null data makes opus extrapolate from its own state, so this has to be the same decoder that
  // took the preceding packets.
  int n = opus_decode(s->dec, nullptr, 0, reinterpret_cast<int16_t*>(out->wptr), samples, 0);
  if (n <= 0) {
    block_free(out);
    return;
  }
  out->wptr += static_cast<size_t>(n) * 2 * static_cast<size_t>(s->run_channels);
  out->flags |= kBlockFlagConcealed;
  filter_output_put(f, 0, out);
  ++s->sequence;
  ++s->concealed;
  concealment_advance(s->concealer, now, frame_ms(s, n), false);
}

void dec_process(Filter* f) {
  MessageQueue* in = filter_input_queue(f, 0);
  std::lock_guard<std::mutex> g(f->lock);
  DecoderState* s = dec_state(f);
  if (!s->dec) {
    if (in) queue_flush(in);
    return;
  }
  const auto now = static_cast<int64_t>(filter_ticker_time(f));
  if (in) {
    while (MessageBlock* m = queue_get(in)) {
      decode_packet(f, s, m, now);
      // decode_packet does not take ownership, so the whole chain is freed here even when decoding
      // failed.
      block_free_chain(m);
    }
  }
  // Asked after the queue is drained, so packets that came in this tick count first. At most one
  // frame is concealed per call, and a missing input queue does not prevent it.
  if (concealment_required(s->concealer, now)) conceal(f, s, now);
}

int dec_set_rate(Filter* f, void* arg) {
  int rate = *static_cast<int*>(arg);
  // Unlike in the encoder, an unsupported rate is refused and the old one stays.
  if (!valid_opus_rate(rate)) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  dec_state(f)->rate = rate;
  return 0;
}

int dec_get_rate(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = dec_state(f)->rate;
  return 0;
}

int dec_set_channels(Filter* f, void* arg) {
  int channels = *static_cast<int*>(arg);
  if (channels < 1 || channels > 2) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  dec_state(f)->channels = channels;
  return 0;
}

int dec_get_channels(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = dec_state(f)->channels;
  return 0;
}

int dec_add_fmtp(Filter* f, void* arg) {
  const char* fmtp = static_cast<const char*>(arg);
  if (!fmtp) return -1;
  int v = 0;
  std::lock_guard<std::mutex> g(f->lock);
  if (fmtp_int(fmtp, "plc", &v)) dec_state(f)->plc = v;
  return 0;
}

int dec_set_picker(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  // The struct is copied, so the caller's may go away, but its context must stay valid until the
  // picker is replaced; null clears it. conceal runs under the same lock, so the old picker is no
  // longer in use once this returns.
  dec_state(f)->picker = arg ? *static_cast<const PayloadPicker*>(arg) : PayloadPicker{nullptr, nullptr};
  return 0;
}

const FilterMethod kDecoderMethods[] = {
    {kMethodSetSampleRate, dec_set_rate},
    {kMethodGetSampleRate, dec_get_rate},
    {kMethodSetChannels, dec_set_channels},
    {kMethodGetChannels, dec_get_channels},
    {kMethodAddFmtp, dec_add_fmtp},
    {kMethodSetPayloadPicker, dec_set_picker},
    {kDecoderSetPayloadPicker, dec_set_picker},
    {kDecoderConcealmentQuery, answer_one},
    {0, nullptr},
};

}  // namespace

void codec_encoder_set_dtx_allowed(Filter* encoder, bool allowed) {
  // An encoder without a factory is treated as if the setting were on. The result shares its field
  // with the usedtx parameter, so the later of the two calls wins.
  const bool use_dtx = !encoder->factory || factory_get_settings(encoder->factory)->use_dtx;
  std::lock_guard<std::mutex> g(encoder->lock);
  EncoderState* s = enc_state(encoder);
  s->dtx = use_dtx && allowed ? 1 : 0;
  if (s->enc) opus_encoder_ctl(s->enc, OPUS_SET_DTX(s->dtx));
}

void codec_encoder_set_complexity(Filter* encoder, int complexity) {
  std::lock_guard<std::mutex> g(encoder->lock);
  enc_state(encoder)->complexity = complexity;
}

void codec_encoder_set_application(Filter* encoder, int application) {
  std::lock_guard<std::mutex> g(encoder->lock);
  enc_state(encoder)->application = application;
}

int codec_encoder_read_settings(Filter* encoder, OpusEncoderSettings* out) {
  std::lock_guard<std::mutex> g(encoder->lock);
  OpusEncoder* e = enc_state(encoder)->enc;
  // out is left untouched when there is no codec.
  if (!e) return -1;
  opus_int32 v = 0;
  opus_encoder_ctl(e, OPUS_GET_SAMPLE_RATE(&v)); out->rate = v;
  // Comes from the state because opus has no request that reads an encoder's channel count back.
  out->channels = enc_state(encoder)->run_channels;
  opus_encoder_ctl(e, OPUS_GET_APPLICATION(&v)); out->application = v;
  opus_encoder_ctl(e, OPUS_GET_BITRATE(&v)); out->bitrate = v;
  opus_encoder_ctl(e, OPUS_GET_MAX_BANDWIDTH(&v)); out->max_bandwidth = v;
  opus_encoder_ctl(e, OPUS_GET_COMPLEXITY(&v)); out->complexity = v;
  opus_encoder_ctl(e, OPUS_GET_VBR(&v)); out->vbr = v;
  opus_encoder_ctl(e, OPUS_GET_INBAND_FEC(&v)); out->inband_fec = v;
  opus_encoder_ctl(e, OPUS_GET_DTX(&v)); out->dtx = v;
  opus_encoder_ctl(e, OPUS_GET_PACKET_LOSS_PERC(&v)); out->packet_loss_perc = v;
  opus_encoder_ctl(e, OPUS_GET_FORCE_CHANNELS(&v)); out->force_channels = v;
  return 0;
}

// init and uninit bound the life of the state, preprocess and postprocess only that of the codec.
// Settings, buffered PCM and the sample counter therefore survive a stop, and the next start goes
// on from them.
FilterDesc kCodecEncoderDesc = {
    .id = kCodecEncoderId,
    .name = "KivCodecEncoder",
    .text = "KivCodecEncoder",
    .category = kFilterEncoder,
    .encoding = "opus",
    .input_count = 1,
    .output_count = 1,
    .init = enc_init,
    .preprocess = enc_preprocess,
    .process = enc_process,
    .postprocess = enc_postprocess,
    .uninit = enc_uninit,
    .methods = kEncoderMethods,
    .flags = 0,
};

// Settings, picker, sequence and last frame size outlive a stop; the codec and the concealer are
// rebuilt at each start.
FilterDesc kCodecDecoderDesc = {
    .id = kCodecDecoderId,
    .name = "KivCodecDecoder",
    .text = "KivCodecDecoder",
    .category = kFilterDecoder,
    .encoding = "opus",
    .input_count = 1,
    .output_count = 1,
    .init = dec_init,
    .preprocess = dec_preprocess,
    .process = dec_process,
    .postprocess = dec_postprocess,
    .uninit = dec_uninit,
    .methods = kDecoderMethods,
    .flags = kFilterFlagPump,  // concealment runs on ticks without packets
};

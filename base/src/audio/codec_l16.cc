/*
 * Cuts a 16-bit PCM stream into equal packets on the encoder side and forwards blocks untouched on
 * the decoder side. Input collects in a byte buffer owned by the encoder state; each full packet
 * is read from it and stamped with the number of sample frames sent before it. The packet size is
 * set through a method or computed at start from rate, channels and packet time, so those settings
 * should arrive before the first start. Methods and encoding share the state under the filter's
 * lock.
 */
#include "audio/codec_l16.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/payload.h"

namespace {

constexpr int kMinPacketTimeMs = 1;
constexpr int kMaxPacketTimeMs = 100;
constexpr char kPacketTimeAttribute[] = "ptime:";

struct S16leEncoderState {
  int ptime = 10;
  int rate = 8000;
  int channels = 1;
  int packet_size = 0;  // bytes; 0 = computed from the packet time at start
  Bufferizer* input = nullptr;
  // Sample frames sent so far, counted per channel; wraps modulo 2^32.
  uint32_t sample_counter = 0;
};

S16leEncoderState* enc(Filter* f) { return filter_state<S16leEncoderState>(f); }

// Whole frames only: at 22050 Hz 10 ms are 220.5 frames, and a packet of 441 bytes would start
// every second one in the middle of a sample.
int computed_packet_size(const S16leEncoderState* s) {
  // With the defaults, 8000 * 10 / 1000 gives 80 frames, so 160 bytes in mono. The 64-bit product
  // keeps a large rate from overflowing before the division.
  const int64_t frames = static_cast<int64_t>(s->rate) * s->ptime / 1000;
  return static_cast<int>(frames * s->channels * 2);
}

void enc_init(Filter* f) {
  auto* s = new S16leEncoderState;
  s->input = bufferizer_new();
  f->data = s;
}

void enc_uninit(Filter* f) {
  bufferizer_destroy(enc(f)->input);
  delete enc(f);
}

void enc_preprocess(Filter* f) {
  std::lock_guard<std::mutex> g(f->lock);
  S16leEncoderState* s = enc(f);
  // A computed size is stored in the same field as an explicit one, so it counts as fixed from
  // here on: later packet times are accepted but change nothing until a size of 0 is set again.
  if (s->packet_size == 0) s->packet_size = computed_packet_size(s);
}

void enc_process(Filter* f) {
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  std::lock_guard<std::mutex> g(f->lock);
  S16leEncoderState* s = enc(f);
  bufferizer_put_from_queue(s->input, in);
  const int frame_bytes = s->channels * 2;
  if (s->packet_size <= 0 || frame_bytes <= 0) return;
  // An explicit size may cut a frame in two, so it is rounded down to whole frames: 442 bytes in
  // stereo (4 per frame) become 440. A size below one frame becomes 0 and has to return, since the
  // loop below would never end with it.
  const auto size = static_cast<size_t>(s->packet_size - s->packet_size % frame_bytes);
  if (size == 0) return;
  while (bufferizer_size(s->input) >= size) {
    MessageBlock* m = block_alloc(size);
    bufferizer_read(s->input, m->wptr, size);
    m->wptr += size;
    // Stamped before the counter moves, so the first packet carries 0 and the next, after 160 mono
    // bytes, 80.
    m->timestamp = s->sample_counter;
    filter_output_put(f, 0, m);
    s->sample_counter += static_cast<uint32_t>(size / static_cast<size_t>(frame_bytes));
  }
}

// The packet time only shapes the packet size while that has not been fixed (at start or by
// kS16leSetPacketSize).
int set_packet_time(Filter* f, int ptime) {
  if (ptime < kMinPacketTimeMs || ptime > kMaxPacketTimeMs) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  S16leEncoderState* s = enc(f);
  if (s->packet_size == 0) s->ptime = ptime;
  return 0;
}

int enc_add_fmtp(Filter* f, void* arg) {
  const char* fmtp = static_cast<const char*>(arg);
  char value[32];
  if (!fmtp || !fmtp_get_value(fmtp, "ptime", value, sizeof(value))) return -1;
  return set_packet_time(f, std::atoi(value));
}

int enc_add_attribute(Filter* f, void* arg) {
  const char* text = static_cast<const char*>(arg);
  // sizeof counts the terminating zero, so one is taken off to land on the first digit. Text
  // without digits gives 0 from atoi, which set_packet_time refuses.
  const char* found = text ? std::strstr(text, kPacketTimeAttribute) : nullptr;
  if (!found) return -1;
  // The number right after the attribute name, wherever the attribute stands in the text.
  return set_packet_time(f, std::atoi(found + sizeof(kPacketTimeAttribute) - 1));
}

int enc_set_packet_size(Filter* f, void* arg) {
  int size = *static_cast<int*>(arg);
  if (size < 0) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  enc(f)->packet_size = size;
  return 0;
}

// The field is a template argument, so each instance is a plain function that fits the method
// table, and both states share the code. arg must point to an int.
template <typename State, int State::*field>
int set_positive(Filter* f, void* arg) {
  int v = *static_cast<int*>(arg);
  if (v <= 0) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  filter_state<State>(f)->*field = v;
  return 0;
}

template <typename State, int State::*field>
int get_int(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = filter_state<State>(f)->*field;
  return 0;
}

const FilterMethod kEncoderMethods[] = {
    {kMethodSetSampleRate, set_positive<S16leEncoderState, &S16leEncoderState::rate>},
    {kMethodGetSampleRate, get_int<S16leEncoderState, &S16leEncoderState::rate>},
    {kMethodSetChannels, set_positive<S16leEncoderState, &S16leEncoderState::channels>},
    {kMethodGetChannels, get_int<S16leEncoderState, &S16leEncoderState::channels>},
    {kMethodAddFmtp, enc_add_fmtp},
    {kMethodAddAttribute, enc_add_attribute},
    {kS16leSetPacketSize, enc_set_packet_size},
    {0, nullptr},
};

struct S16leDecoderState {
  int rate = 8000;
  int channels = 1;
};

void dec_init(Filter* f) { f->data = new S16leDecoderState; }
void dec_uninit(Filter* f) { delete filter_state<S16leDecoderState>(f); }

// Takes no lock because it reads nothing from the state; rate and channels are only kept for the
// getters.
void dec_process(Filter* f) {
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  while (MessageBlock* m = queue_get(in)) filter_output_put(f, 0, m);
}

const FilterMethod kDecoderMethods[] = {
    {kMethodSetSampleRate, set_positive<S16leDecoderState, &S16leDecoderState::rate>},
    {kMethodGetSampleRate, get_int<S16leDecoderState, &S16leDecoderState::rate>},
    {kMethodSetChannels, set_positive<S16leDecoderState, &S16leDecoderState::channels>},
    {kMethodGetChannels, get_int<S16leDecoderState, &S16leDecoderState::channels>},
    {0, nullptr},
};

}  // namespace

FilterDesc kS16leEncoderDesc = {
    .id = kS16leEncoderId,
    .name = "KivS16leEnc",
    .text = "KivS16leEnc",
    .category = kFilterEncoder,
    .encoding = "L16",
    .input_count = 1,
    .output_count = 1,
    .init = enc_init,
    .preprocess = enc_preprocess,
    .process = enc_process,
    .postprocess = nullptr,
    .uninit = enc_uninit,
    .methods = kEncoderMethods,
    .flags = 0,
};

FilterDesc kS16leDecoderDesc = {
    .id = kS16leDecoderId,
    .name = "KivS16leDec",
    .text = "KivS16leDec",
    .category = kFilterDecoder,
    .encoding = "L16",
    .input_count = 1,
    .output_count = 1,
    .init = dec_init,
    .preprocess = nullptr,
    .process = dec_process,
    .postprocess = nullptr,
    .uninit = dec_uninit,
    .methods = kDecoderMethods,
    .flags = 0,
};

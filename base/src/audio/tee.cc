/*
 * Hands each input block to the connected, unmuted outputs, with a special path for output 1 that
 * can show the PCM to a callback and convert its format. The setters at the end store formats and
 * callback, and preprocess builds the converters and the chunk buffer from them, so a format set
 * later has no converter until the next preprocess. On output 1 audio goes from the input format
 * to the callback format and then to the output format. Postprocess releases what preprocess
 * built.
 */
#include "audio/tee.h"

#include <array>
#include <atomic>
#include <memory>

#include "audio/resampler.h"

namespace {

constexpr int kCallbackPin = 1;

struct TeeState {
  std::array<std::atomic<uint8_t>, kTeeOutputs> muted{};
  int callback_mode = -1;
  TeePcmCallback callback = nullptr;
  void* callback_context = nullptr;
  int callback_rate = -1;
  int callback_channels = -1;
  int chunk_bytes = 0;
  Bufferizer* chunks = nullptr;
  int out1_rate = -1;
  int out1_channels = -1;
  int in_rate = -1;
  int in_channels = -1;
  std::unique_ptr<PrivateResampler> to_callback;  // input format -> callback format
  std::unique_ptr<PrivateResampler> to_output1;   // current format -> output-1 format
};

TeeState* state(Filter* f) { return filter_state<TeeState>(f); }

// A format still at -1 never counts as different, so no converter is made and the audio passes
// unchanged.
bool formats_differ(int rate_a, int ch_a, int rate_b, int ch_b) {
  return rate_a > 0 && ch_a > 0 && rate_b > 0 && ch_b > 0 && (rate_a != rate_b || ch_a != ch_b);
}

void tee_init(Filter* f) { f->data = new TeeState; }

void tee_postprocess(Filter* f) {
  TeeState* s = state(f);
  bufferizer_destroy(s->chunks);
  s->chunks = nullptr;
  s->to_callback.reset();
  s->to_output1.reset();
}

void tee_uninit(Filter* f) {
  // The chunk buffer is held by raw pointer, so it has to be released before the state is deleted.
  tee_postprocess(f);
  delete state(f);
}

void tee_preprocess(Filter* f) {
  TeeState* s = state(f);
  int rate = s->in_rate;
  int channels = s->in_channels;
  if (s->callback_mode == 1 && s->callback) {
    if (!s->chunks) s->chunks = bufferizer_new();
    if (formats_differ(rate, channels, s->callback_rate, s->callback_channels))
      s->to_callback = PrivateResampler::Create(f->factory, rate, s->callback_rate, channels,
                                                s->callback_channels);
    // From here on output 1 carries the callback format. With 48000 Hz stereo input, a 16000 Hz
    // mono callback and 48000 Hz stereo output, two converters are built: down for the callback
    // and up again for the output.
    rate = s->callback_rate;
    channels = s->callback_channels;
  }
  if (formats_differ(rate, channels, s->out1_rate, s->out1_channels))
    s->to_output1 = PrivateResampler::Create(f->factory, rate, s->out1_rate, channels,
                                             s->out1_channels);
}

MessageBlock* to_output1(TeeState* s, MessageBlock* m) {
  return s->to_output1 ? s->to_output1->Convert(m) : m;
}

// Takes ownership of the block. Without an active callback only to_output1 applies, and a null
// result means there is nothing to send on.
void deliver_output1(Filter* f, TeeState* s, MessageBlock* m) {
  if (s->callback_mode != 1 || !s->callback) {
    if ((m = to_output1(s, m))) filter_output_put(f, kCallbackPin, m);
    return;
  }
  if (s->to_callback && !(m = s->to_callback->Convert(m))) return;
  if (s->chunk_bytes <= 0 || !s->chunks) {
    // Without a chunk size the callback gets each block whole, whatever its length. It is called
    // before to_output1, which may free the block.
    s->callback(m->rptr, static_cast<int>(block_len(m)), 0, 0, s->callback_context);
    if ((m = to_output1(s, m))) filter_output_put(f, kCallbackPin, m);
    return;
  }
  // Bytes short of a full chunk wait for the next block. With chunks of 640 and blocks of 480, the
  // first block yields nothing, the second one chunk with 320 left over, the third one with 160
  // left, the fourth one with none.
  bufferizer_put(s->chunks, m);
  const size_t chunk = static_cast<size_t>(s->chunk_bytes);
  while (bufferizer_size(s->chunks) >= chunk) {
    MessageBlock* c = block_alloc(chunk);
    bufferizer_read(s->chunks, c->wptr, chunk);
    // The read fills the memory without moving the write pointer, so it is advanced here;
    // otherwise the block would count as empty.
    c->wptr += chunk;
    s->callback(c->rptr, s->chunk_bytes, 0, 0, s->callback_context);
    if ((c = to_output1(s, c))) filter_output_put(f, kCallbackPin, c);
  }
}

void tee_process(Filter* f) {
  TeeState* s = state(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  while (MessageBlock* m = queue_get(in)) {
    // Every copy is made before any is handed on: output 1 may convert (and so free) what it gets.
    std::array<MessageBlock*, kTeeOutputs> copies{};
    // The first open pin gets the original block and the later ones duplicates, so a single open
    // output costs no copy.
    bool first = true;
    for (int pin = 0; pin < kTeeOutputs; ++pin) {
      if (!f->outputs[static_cast<size_t>(pin)] || s->muted[static_cast<size_t>(pin)].load()) continue;
      copies[static_cast<size_t>(pin)] = first ? m : block_dup_chain(m);
      first = false;
    }
    // Still true when no output was open; the block then has no owner but this loop and is freed.
    if (first) {
      block_free_chain(m);
      continue;
    }
    for (int pin = 0; pin < kTeeOutputs; ++pin) {
      MessageBlock* c = copies[static_cast<size_t>(pin)];
      if (!c) continue;
      if (pin == kCallbackPin)
        deliver_output1(f, s, c);
      else
        filter_output_put(f, pin, c);
    }
  }
}

int set_muted(Filter* f, void* arg, uint8_t muted) {
  int pin = *static_cast<int*>(arg);
  // The pin indexes the array directly, so a number out of range is refused with -1.
  if (pin < 0 || pin >= kTeeOutputs) return -1;
  state(f)->muted[static_cast<size_t>(pin)].store(muted);
  return 0;
}

int tee_mute(Filter* f, void* arg) { return set_muted(f, arg, 1); }
int tee_unmute(Filter* f, void* arg) { return set_muted(f, arg, 0); }

const FilterMethod kTeeMethods[] = {
    {kTeeMuteOutput, tee_mute},
    {kTeeUnmuteOutput, tee_unmute},
    {0, nullptr},
};

}  // namespace

FilterDesc kTeeDesc = {
    .id = kTeeId,
    .name = "KivCopy",
    .text = "KivCopy.",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 1,
    .output_count = kTeeOutputs,
    .init = tee_init,
    .preprocess = tee_preprocess,
    .process = tee_process,
    .postprocess = tee_postprocess,
    .uninit = tee_uninit,
    .methods = kTeeMethods,
    .flags = 0,
};

int tee_set_output_format(Filter* tee, int pin, int in_rate, int in_channels, int out_rate,
                          int out_channels) {
  // Output 1 alone has a format of its own; the other pins pass the input as it comes.
  if (pin != kCallbackPin) return -1;
  TeeState* s = state(tee);
  s->in_rate = in_rate;
  s->in_channels = in_channels;
  s->out1_rate = out_rate;
  s->out1_channels = out_channels;
  return 0;
}

void tee_set_pcm_callback(Filter* tee, int mode, TeePcmCallback callback, void* context, int rate,
                          int channels, int chunk_bytes) {
  TeeState* s = state(tee);
  // Any mode but 1, or a null callback, is stored as -1, which leaves output 1 with plain format
  // conversion.
  s->callback_mode = (mode == 1 && callback) ? 1 : -1;
  s->callback = callback;
  s->callback_context = context;
  s->callback_rate = rate;
  s->callback_channels = channels;
  s->chunk_bytes = chunk_bytes;
}

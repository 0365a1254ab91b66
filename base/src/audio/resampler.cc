/*
 * Converts 16-bit PCM in sample rate with speexdsp, then in channel count, and offers a wrapper
 * that runs the same filter by hand, one block at a time. The set methods store the wanted
 * formats, and processing builds or rebuilds the speex state when the rates no longer match it.
 * With equal rates speex is bypassed and only the channels are converted. The filter lock guards
 * the speex state, because a channel change made through a method drops it.
 */
#include "audio/resampler.h"

#include <speex/speex_resampler.h>

#include <atomic>
#include <cstring>

#include "audio/filter_factory.h"

namespace {

struct ResamplerState {
  std::atomic<int> in_rate{8000};
  std::atomic<int> out_rate{16000};
  std::atomic<int> in_channels{1};
  std::atomic<int> out_channels{1};
  SpeexResamplerState* speex = nullptr;  // under the filter lock
  // Frames per channel produced by speex so far; the low 32 bits stamp the next output block.
  uint64_t frames_out = 0;
};

constexpr int kSpeexQuality = 0;

ResamplerState* state(Filter* f) { return filter_state<ResamplerState>(f); }

void drop_speex(ResamplerState* s) {
  if (s->speex) speex_resampler_destroy(s->speex);
  s->speex = nullptr;
}

// Needs the filter lock. Only the rates are compared with the live state; a changed channel count
// is covered by set_channels, which drops the state. If a rate is 0 or speex fails to initialise,
// the pointer stays null and resample discards its blocks.
void ensure_speex(ResamplerState* s) {
  uint32_t in_rate = static_cast<uint32_t>(s->in_rate.load());
  uint32_t out_rate = static_cast<uint32_t>(s->out_rate.load());
  if (s->speex) {
    spx_uint32_t cur_in = 0, cur_out = 0;
    speex_resampler_get_rate(s->speex, &cur_in, &cur_out);
    if (cur_in != in_rate || cur_out != out_rate) drop_speex(s);
  }
  if (!s->speex && in_rate > 0 && out_rate > 0) {
    int err = 0;
    s->speex = speex_resampler_init(static_cast<spx_uint32_t>(s->in_channels.load()), in_rate,
                                    out_rate, kSpeexQuality, &err);
  }
}

// 2 -> 1 keeps the first sample of each frame, 1 -> 2 duplicates each sample; anything else passes.
MessageBlock* convert_channels(MessageBlock* in, int from, int to) {
  // The caller gets its own block back here; on the other paths the input is freed, so only the
  // returned pointer may be used afterwards.
  if (from == to || !((from == 2 && to == 1) || (from == 1 && to == 2))) return in;
  size_t in_samples = block_len(in) / 2;
  const auto* src = reinterpret_cast<const int16_t*>(in->rptr);
  MessageBlock* out;
  if (from == 2) {
    // Example: 640 bytes of stereo are 320 samples or 160 frames, which become 320 bytes of mono.
    size_t frames = in_samples / 2;
    out = block_alloc(frames * 2);
    auto* dst = reinterpret_cast<int16_t*>(out->wptr);
    for (size_t i = 0; i < frames; ++i) dst[i] = src[2 * i];
    out->wptr += frames * 2;
  } else {
    out = block_alloc(in_samples * 4);
    auto* dst = reinterpret_cast<int16_t*>(out->wptr);
    for (size_t i = 0; i < in_samples; ++i) dst[2 * i] = dst[2 * i + 1] = src[i];
    out->wptr += in_samples * 4;
  }
  block_copy_meta(in, out);
  block_free_chain(in);
  return out;
}

// Runs after ensure_speex, under the same lock. It consumes the input block on both paths, also
// when it returns null.
MessageBlock* resample(ResamplerState* s, MessageBlock* in) {
  int channels = s->in_channels.load();
  int in_rate = s->in_rate.load();
  int out_rate = s->out_rate.load();
  if (channels <= 0 || !s->speex) {
    block_free_chain(in);
    return nullptr;
  }
  spx_uint32_t in_frames = static_cast<spx_uint32_t>(block_len(in) / (2 * static_cast<size_t>(channels)));
  // Room for the converted frames, with one extra because the division rounds down: 160 frames
  // from 8000 to 16000 Hz give 321. The product is formed in 64 bits so that it cannot wrap.
  spx_uint32_t capacity = static_cast<spx_uint32_t>(
      static_cast<uint64_t>(out_rate) * in_frames / static_cast<uint64_t>(in_rate) + 1);
  MessageBlock* out = block_alloc(static_cast<size_t>(capacity) * static_cast<size_t>(channels) * 2);
  block_copy_meta(in, out);
  // Speex reads both counts as limits and writes back what it really used and made, in frames per
  // channel. The write pointer must therefore advance by produced, not by capacity.
  spx_uint32_t consumed = in_frames;
  spx_uint32_t produced = capacity;
  const auto* src = reinterpret_cast<const spx_int16_t*>(in->rptr);
  auto* dst = reinterpret_cast<spx_int16_t*>(out->wptr);
  if (channels == 1)
    speex_resampler_process_int(s->speex, 0, src, &consumed, dst, &produced);
  else
    speex_resampler_process_interleaved_int(s->speex, src, &consumed, dst, &produced);
  out->wptr += static_cast<size_t>(produced) * static_cast<size_t>(channels) * 2;
  // Stamped with the count before this block is added, so blocks of 320 frames get 0, 320, 640.
  out->timestamp = static_cast<uint32_t>(s->frames_out);
  s->frames_out += produced;
  block_free_chain(in);
  return out;
}

void resampler_init(Filter* f) { f->data = new ResamplerState; }

void resampler_uninit(Filter* f) {
  ResamplerState* s = state(f);
  // The state holds speex by raw pointer, so deleting the state alone would leak it.
  drop_speex(s);
  delete s;
}

void resampler_preprocess(Filter* f) {
  std::lock_guard<std::mutex> g(f->lock);
  ResamplerState* s = state(f);
  if (!s->speex) ensure_speex(s);
}

void resampler_process(Filter* f) {
  ResamplerState* s = state(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  int from = s->in_channels.load();
  int to = s->out_channels.load();
  // This path leaves speex alone, so it needs no lock; the blocks keep their timestamps and
  // frames_out stands still.
  if (s->in_rate.load() == s->out_rate.load()) {
    while (MessageBlock* m = queue_get(in)) filter_output_put(f, 0, convert_channels(m, from, to));
    return;
  }
  std::lock_guard<std::mutex> g(f->lock);
  ensure_speex(s);
  while (MessageBlock* m = queue_get(in)) {
    // Speex works on the input channel count, so its output still has the input layout and the
    // channel conversion has to come second.
    MessageBlock* out = resample(s, m);
    if (out) filter_output_put(f, 0, convert_channels(out, from, to));
  }
}

int set_int(std::atomic<int>& field, void* arg) {
  field.store(*static_cast<int*>(arg));
  return 0;
}

int set_in_rate(Filter* f, void* arg) { return set_int(state(f)->in_rate, arg); }
int set_out_rate(Filter* f, void* arg) { return set_int(state(f)->out_rate, arg); }

int set_channels(Filter* f, std::atomic<int>& field, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  int value = *static_cast<int*>(arg);
  // Only a real change drops the state; setting the same value again keeps the signal history
  // speex carries from block to block. The next process call rebuilds with the new count.
  if (field.exchange(value) != value) drop_speex(state(f));
  return 0;
}

int set_in_channels(Filter* f, void* arg) { return set_channels(f, state(f)->in_channels, arg); }
int set_out_channels(Filter* f, void* arg) { return set_channels(f, state(f)->out_channels, arg); }

const FilterMethod kResamplerMethods[] = {
    {kMethodSetSampleRate, set_in_rate},
    {kMethodSetOutputSampleRate, set_out_rate},
    {kMethodSetChannels, set_in_channels},
    {kMethodSetOutputChannels, set_out_channels},
    {0, nullptr},
};

}  // namespace

FilterDesc kResamplerDesc = {
    .id = kResamplerId,
    .name = "KivResampler",
    .text = "KivResampler",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 1,
    .output_count = 1,
    .init = resampler_init,
    .preprocess = resampler_preprocess,
    .process = resampler_process,
    .postprocess = nullptr,
    .uninit = resampler_uninit,
    .methods = kResamplerMethods,
    .flags = 0,
};

// The filter keeps pointers to the two link members, so this object has to stay at one address for
// as long as the filter uses them.
PrivateResampler::PrivateResampler(Filter* filter) : filter_(filter) {
  link_init_detached(&input_);
  link_init_detached(&output_);
  filter_->inputs[0] = &input_;
  filter_->outputs[0] = &output_;
}

PrivateResampler::~PrivateResampler() {
  if (filter_->desc->postprocess) filter_->desc->postprocess(filter_);
  // Blocks still queued belong to this object and are released before the links go away with it.
  queue_flush(&input_.q);
  queue_flush(&output_.q);
  filter_->inputs[0] = nullptr;
  filter_->outputs[0] = nullptr;
  filter_destroy(filter_);
}

std::unique_ptr<PrivateResampler> PrivateResampler::Create(FilterFactory* factory, int in_rate,
                                                           int out_rate, int in_channels,
                                                           int out_channels) {
  Filter* f = factory_create_filter_by_id(factory, kResamplerId);
  if (!f) return nullptr;
  // The formats are set before preprocess, which builds the speex state from them.
  filter_call_method(f, kMethodSetSampleRate, &in_rate);
  filter_call_method(f, kMethodSetOutputSampleRate, &out_rate);
  filter_call_method(f, kMethodSetChannels, &in_channels);
  filter_call_method(f, kMethodSetOutputChannels, &out_channels);
  std::unique_ptr<PrivateResampler> r(new PrivateResampler(f));
  if (f->desc->preprocess) f->desc->preprocess(f);
  return r;
}

// Runs the filter synchronously on the caller's thread. One block in gives at most one out, so
// both queues are empty again on return; null means the block was discarded in resample.
MessageBlock* PrivateResampler::Convert(MessageBlock* block) {
  queue_put(&input_.q, block);
  filter_->desc->process(filter_);
  return queue_get(&output_.q);
}

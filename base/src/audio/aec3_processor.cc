/*
 * Runs 16-bit interleaved audio through WebRTC's echo controller, noise suppressor and high-pass
 * filter, one 10 ms frame per call. The rate, channel and level setters only store numbers;
 * aec3_configure builds the components and buffers from them, and aec3_process refuses to run
 * until that has succeeded. A frame is turned into floats, split into one array per channel,
 * loaded into an AudioBuffer for the filters, and brought back the same way. Only the
 * noise-suppression switch is atomic, so the caller must keep other calls on the same processor
 * from overlapping.
 */
#include "audio/aec3_processor.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "api/audio/echo_canceller3_factory.h"
#include "api/audio/echo_control.h"
#include "common_audio/channel_buffer.h"
#include "common_audio/include/audio_util.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/high_pass_filter.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "modules/audio_processing/ns/noise_suppressor.h"

struct Aec3Processor {
  int rate = 16000;
  int channels = 1;
  bool band_split = false;
  bool far_end_off = false;
  std::atomic<bool> ns_off{false};
  int ns_level = 3;

  // Built by aec3_configure for the rate and channels of that moment.
  int frames = 0;  // per channel per 10 ms
  // Kept apart from `channels`, which a setter may change between frames: the buffers keep the
  // size they were built with, so frame processing goes by this value.
  int configured_channels = 0;
  std::vector<float> near_f, far_f, out_f;
  std::unique_ptr<webrtc::ChannelBuffer<float>> near_cb, far_cb, out_cb;
  std::unique_ptr<webrtc::AudioBuffer> capture, render;
  webrtc::StreamConfig stream;
  std::unique_ptr<webrtc::EchoControl> echo;
  std::unique_ptr<webrtc::NoiseSuppressor> ns;
  std::unique_ptr<webrtc::HighPassFilter> hpf;
};

namespace {

webrtc::NsConfig::SuppressionLevel suppression_level(int level) {
  using Level = webrtc::NsConfig::SuppressionLevel;
  // Clamping makes any int valid: -1 becomes 0 and gives 6 dB, 7 becomes 3 and gives 21 dB through
  // the default case.
  switch (std::clamp(level, 0, 3)) {
    case 0: return Level::k6dB;
    case 1: return Level::k12dB;
    case 2: return Level::k18dB;
    default: return Level::k21dB;
  }
}

std::unique_ptr<webrtc::AudioBuffer> make_audio_buffer(int rate, int channels) {
  const auto r = static_cast<size_t>(rate);
  const auto c = static_cast<size_t>(channels);
  // Input, buffer and output formats are equal, so the AudioBuffer neither resamples nor remixes.
  return std::make_unique<webrtc::AudioBuffer>(r, c, r, c, r, c);
}

}  // namespace

Aec3Processor* aec3_create() { return new Aec3Processor; }

void aec3_destroy(Aec3Processor* p) { delete p; }

void aec3_set_rate(Aec3Processor* p, int rate) { p->rate = rate; }
void aec3_set_channels(Aec3Processor* p, int channels) { p->channels = channels; }
void aec3_set_level(Aec3Processor* p, int level) { p->ns_level = level; }
void aec3_set_far_end_off(Aec3Processor* p, bool off) { p->far_end_off = off; }
// Relaxed order is enough because the flag publishes no other data.
void aec3_set_ns_off(Aec3Processor* p, bool off) { p->ns_off.store(off, std::memory_order_relaxed); }
bool aec3_ns_off(const Aec3Processor* p) { return p->ns_off.load(std::memory_order_relaxed); }

int aec3_configure(Aec3Processor* p) {
  // Releasing before the checks means that a rejected rate or channel count also ends the earlier
  // configuration; aec3_frame_samples then returns 0.
  aec3_release(p);
  if (p->rate != 16000 && p->rate != 32000 && p->rate != 48000) return -1;
  if (p->channels != 1 && p->channels != 2) return -1;
  // At 16000 Hz the signal is a single band already; 32000 Hz splits into two bands and 48000 Hz
  // into three.
  p->band_split = p->rate > 16000;
  webrtc::EchoCanceller3Factory factory;  // the default AEC3 configuration
  p->echo = factory.Create(p->rate, p->channels, p->channels);
  // 48000 / 100 = 480 samples per channel, so a stereo frame holds 960 interleaved samples.
  p->frames = p->rate / 100;
  p->configured_channels = p->channels;
  const auto frames = static_cast<size_t>(p->frames);
  const auto channels = static_cast<size_t>(p->channels);
  p->near_f.assign(frames * channels, 0.0f);
  p->far_f.assign(frames * channels, 0.0f);
  p->out_f.assign(frames * channels, 0.0f);
  p->near_cb = std::make_unique<webrtc::ChannelBuffer<float>>(frames, channels);
  p->far_cb = std::make_unique<webrtc::ChannelBuffer<float>>(frames, channels);
  p->out_cb = std::make_unique<webrtc::ChannelBuffer<float>>(frames, channels);
  p->capture = make_audio_buffer(p->rate, p->channels);
  p->render = make_audio_buffer(p->rate, p->channels);
  p->stream = webrtc::StreamConfig(p->rate, channels);
  webrtc::NsConfig ns_config;
  ns_config.target_level = suppression_level(p->ns_level);
  p->ns = std::make_unique<webrtc::NoiseSuppressor>(ns_config, static_cast<size_t>(p->rate), channels);
  p->hpf = std::make_unique<webrtc::HighPassFilter>(p->rate, channels);
  return 0;
}

bool aec3_is_configured(const Aec3Processor* p) { return p->echo != nullptr; }

void aec3_release(Aec3Processor* p) {
  p->echo.reset();
  p->ns.reset();
  p->hpf.reset();
  p->capture.reset();
  p->render.reset();
  p->near_cb.reset();
  p->far_cb.reset();
  p->out_cb.reset();
  p->near_f.clear();
  p->far_f.clear();
  p->out_f.clear();
  p->frames = 0;
  p->configured_channels = 0;
}

int aec3_frame_samples(const Aec3Processor* p) { return p->frames * p->configured_channels; }

int aec3_process(Aec3Processor* p, const int16_t* near_end, const int16_t* far_end, int16_t* out) {
  if (!p->echo) return -1;
  const auto frames = static_cast<size_t>(p->frames);
  const auto channels = static_cast<size_t>(p->configured_channels);
  const size_t n = frames * channels;
  const bool far_on = !p->far_end_off;
  // Read once per frame, so that the high-pass, Analyze and Process steps below agree even if the
  // switch flips meanwhile.
  const bool ns_on = !p->ns_off.load(std::memory_order_relaxed);
  // The bands are needed by the echo controller and by the noise suppressor alike.
  const bool split = p->band_split && (far_on || ns_on);

  // The whole near end is copied out before anything is written to `out`, which is what lets the
  // two share memory.
  webrtc::S16ToFloat(near_end, n, p->near_f.data());
  webrtc::Deinterleave(p->near_f.data(), frames, channels, p->near_cb->channels());
  if (far_on) {
    // The far end is read only in this branch, so its pointer is not touched while the far end is
    // off.
    webrtc::S16ToFloat(far_end, n, p->far_f.data());
    webrtc::Deinterleave(p->far_f.data(), frames, channels, p->far_cb->channels());
  }

  webrtc::AudioBuffer* capture = p->capture.get();
  capture->CopyFrom(p->near_cb->channels(), p->stream);
  // The filter was built for the full sample rate and works on full-band data, so it has to run
  // before the split.
  if (ns_on) p->hpf->Process(capture, /*use_split_band_data=*/false);
  if (split) capture->SplitIntoFrequencyBands();
  // The noise estimate is taken before the echo controller alters the capture; the suppression
  // itself waits until the echo has been removed.
  if (ns_on) p->ns->Analyze(*capture);
  if (far_on) {
    p->echo->AnalyzeCapture(capture);
    p->echo->ProcessCapture(capture, /*level_change=*/false);
  }
  if (ns_on) p->ns->Process(capture);
  // Tied to the same flag as the split: merging bands that were never filled would overwrite the
  // full-band signal.
  if (split) capture->MergeFrequencyBands();

  // This frame's far end is analysed after its capture was processed.
  if (far_on) {
    // ProcessCapture therefore works against the far ends of earlier calls: in the fifth call it
    // has those of calls one to four.
    webrtc::AudioBuffer* render = p->render.get();
    render->CopyFrom(p->far_cb->channels(), p->stream);
    if (p->band_split) render->SplitIntoFrequencyBands();
    p->echo->AnalyzeRender(render);
  }

  capture->CopyTo(p->stream, p->out_cb->channels());
  webrtc::Interleave(p->out_cb->channels(), frames, channels, p->out_f.data());
  webrtc::FloatToS16(p->out_f.data(), n, out);
  return 0;
}

int aec3_get_delay(const Aec3Processor* p) { return p->echo ? p->echo->GetMetrics().delay_ms : 0; }

void aec3_set_buffer_delay(Aec3Processor* p, int delay_ms) {
  if (p->echo) p->echo->SetAudioBufferDelay(delay_ms);
}

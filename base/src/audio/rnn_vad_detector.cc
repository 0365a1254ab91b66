#include "audio/rnn_vad_detector.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "common_audio/vad/include/webrtc_vad.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/gain_controller2.h"
#include "modules/audio_processing/include/audio_frame_view.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace {

constexpr int kVadResetPeriodMs = 1500;
// The classic detector's aggressiveness (0..3): 3 keeps steady noise out down to 5 dB SNR.
constexpr int kGmmMode = 3;

// The gain controller's configuration: adaptive digital gain at 0 dB fixed gain, at most 3 dB/s
// of change, output noise held below -50 dBFS.
webrtc::AudioProcessing::Config::GainController2 gain_controller_config() {
  webrtc::AudioProcessing::Config::GainController2 c;
  c.enabled = true;
  c.fixed_digital.gain_db = 0.0f;
  c.adaptive_digital.enabled = true;
  c.adaptive_digital.dry_run = false;
  c.adaptive_digital.vad_reset_period_ms = kVadResetPeriodMs;
  c.adaptive_digital.adjacent_speech_frames_threshold = 12;
  c.adaptive_digital.max_gain_change_db_per_second = 3.0f;
  c.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
  return c;
}

}  // namespace

struct RnnVadDetector {
  int rate = 16000;
  int channels = 1;
  std::vector<float> frame;  // one mono frame, FloatS16 scale
  int hangover_ms = 10;
  float silence_threshold = -1.0f;
  float speech_threshold = 0.9f;
  bool speech_latch = false;
  int64_t speech_time = 0;  // counter value of the last frame at or above the speech threshold
  bool silence_latch = false;
  int64_t silence_time = 0;
  int64_t hangover_samples = 0;
  int64_t counter = 0;  // samples seen
  std::atomic<bool> rnn_only{true};

  // Built by rnn_vad_init.
  int frame_samples = 0;  // interleaved samples of one 10 ms frame
  std::unique_ptr<webrtc::GainController2> gain_controller;
  std::unique_ptr<webrtc::AudioBuffer> audio;
  webrtc::StreamConfig stream;
  // The speech decision. The recurrent network's model is not in this WebRTC build (it scores
  // every frame that is not silent 1.0, so noise counted as speech and the gain controller
  // adapted to it); the classic GMM detector of the same library is real.
  VadInst* gmm = nullptr;
  std::vector<int16_t> mono;  // one mono frame for it

  ~RnnVadDetector() {
    if (gmm) WebRtcVad_Free(gmm);
  }
};

RnnVadDetector* rnn_vad_create() { return new RnnVadDetector; }
void rnn_vad_destroy(RnnVadDetector* d) { delete d; }

void rnn_vad_set_rate(RnnVadDetector* d, int rate) { d->rate = rate; }
void rnn_vad_set_channels(RnnVadDetector* d, int channels) { d->channels = channels; }
void rnn_vad_set_rnn_only(RnnVadDetector* d, bool on) {
  d->rnn_only.store(on, std::memory_order_relaxed);
}
bool rnn_vad_rnn_only(const RnnVadDetector* d) { return d->rnn_only.load(std::memory_order_relaxed); }

bool rnn_vad_supports(int rate, int channels) {
  return (rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000) &&
         (channels == 1 || channels == 2);
}

int rnn_vad_init(RnnVadDetector* d) {
  d->frame_samples = 0;
  if (!rnn_vad_supports(d->rate, d->channels)) return -1;
  const int frames = d->rate / 100;
  d->frame.assign(static_cast<size_t>(frames), 0.0f);
  d->hangover_samples = static_cast<int64_t>(d->rate) * d->channels * d->hangover_ms / 1000;
  d->gain_controller = std::make_unique<webrtc::GainController2>(
      gain_controller_config(), d->rate, d->channels, /*use_internal_vad=*/false);
  const auto r = static_cast<size_t>(d->rate);
  const auto c = static_cast<size_t>(d->channels);
  d->audio = std::make_unique<webrtc::AudioBuffer>(r, c, r, c, r, c);
  d->stream = webrtc::StreamConfig(d->rate, c);
  if (d->gmm) WebRtcVad_Free(d->gmm);
  d->gmm = WebRtcVad_Create();
  if (!d->gmm || WebRtcVad_Init(d->gmm) != 0 || WebRtcVad_set_mode(d->gmm, kGmmMode) != 0) return -1;
  d->mono.assign(static_cast<size_t>(frames), 0);
  d->speech_latch = d->silence_latch = false;
  d->speech_time = d->silence_time = d->counter = 0;
  d->frame_samples = frames * d->channels;
  return 0;
}

void rnn_vad_configure(RnnVadDetector* d, int hangover_ms, float silence_threshold,
                       float speech_threshold) {
  d->hangover_ms = std::max(hangover_ms, 10);
  d->silence_threshold = silence_threshold;
  d->speech_threshold = speech_threshold;
  d->hangover_samples = static_cast<int64_t>(d->rate) * d->channels * d->hangover_ms / 1000;
}

namespace {

// 1 for a frame the GMM detector takes for speech, 0 otherwise.
float speech_probability(RnnVadDetector* d, const int16_t* in) {
  const size_t frames = d->mono.size();
  const int16_t* mono = in;
  if (d->channels != 1) {
    // A stereo frame is judged by its channel average.
    for (size_t i = 0; i < frames; ++i) d->mono[i] = static_cast<int16_t>((int32_t(in[2 * i]) + in[2 * i + 1]) / 2);
    mono = d->mono.data();
  }
  return WebRtcVad_Process(d->gmm, d->rate, mono, frames) == 1 ? 1.0f : 0.0f;
}

float gain_controller_probability(RnnVadDetector* d, const int16_t* in, int16_t* out) {
  webrtc::AudioBuffer* audio = d->audio.get();
  const float probability = speech_probability(d, in);
  audio->CopyFrom(in, d->stream);
  d->gain_controller->Process(probability, /*input_volume_changed=*/false, audio);
  audio->CopyTo(d->stream, out);  // saturating
  return probability;
}

}  // namespace

float rnn_vad_process(RnnVadDetector* d, const int16_t* in, int16_t* out, bool* silence, bool* speech) {
  if (d->frame_samples <= 0) return -1.0f;
  // Counted in interleaved samples, like the hangover.
  d->counter += d->frame_samples;
  float probability;
  if (d->rnn_only.load(std::memory_order_relaxed)) {
    probability = speech_probability(d, in);
    if (out != in) std::copy(in, in + d->frame_samples, out);
  } else {
    probability = gain_controller_probability(d, in, out);
  }

  if (probability >= d->speech_threshold) {
    d->speech_latch = true;
    d->speech_time = d->counter;
    *speech = true;
  } else {
    *speech = d->speech_latch && d->speech_time + d->hangover_samples >= d->counter;
  }
  if (probability >= d->silence_threshold) {
    d->silence_latch = true;
    d->silence_time = d->counter;
    *silence = false;
  } else {
    *silence = !d->silence_latch || d->silence_time + d->hangover_samples < d->counter;
  }
  return probability;
}

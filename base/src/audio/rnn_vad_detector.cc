#include "audio/rnn_vad_detector.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "common_audio/resampler/push_sinc_resampler.h"
#include "modules/audio_processing/agc2/cpu_features.h"
#include "modules/audio_processing/agc2/rnn_vad/common.h"
#include "modules/audio_processing/agc2/rnn_vad/features_extraction.h"
#include "modules/audio_processing/agc2/rnn_vad/rnn.h"
#include "modules/audio_processing/agc2/vad_wrapper.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/gain_controller2.h"
#include "modules/audio_processing/include/audio_frame_view.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace {

constexpr int kVadResetPeriodMs = 1500;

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
  std::unique_ptr<webrtc::VoiceActivityDetectorWrapper> gain_vad;
  std::unique_ptr<webrtc::PushSincResampler> resampler;
  std::unique_ptr<webrtc::rnn_vad::FeaturesExtractor> features_extractor;
  std::unique_ptr<webrtc::rnn_vad::RnnVad> rnn;
  std::array<float, webrtc::rnn_vad::kFrameSize10ms24kHz> frame_24k{};
  std::array<float, webrtc::rnn_vad::kFeatureVectorSize> features{};
  std::unique_ptr<webrtc::AudioBuffer> audio;
  webrtc::StreamConfig stream;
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
  const webrtc::AvailableCpuFeatures cpu = webrtc::GetAvailableCpuFeatures();
  d->gain_controller = std::make_unique<webrtc::GainController2>(
      gain_controller_config(), d->rate, d->channels, /*use_internal_vad=*/false);
  d->gain_vad = std::make_unique<webrtc::VoiceActivityDetectorWrapper>(kVadResetPeriodMs, cpu, d->rate);
  d->resampler = std::make_unique<webrtc::PushSincResampler>(static_cast<size_t>(frames),
                                                             webrtc::rnn_vad::kFrameSize10ms24kHz);
  d->features_extractor = std::make_unique<webrtc::rnn_vad::FeaturesExtractor>(cpu);
  d->rnn = std::make_unique<webrtc::rnn_vad::RnnVad>(cpu);
  const auto r = static_cast<size_t>(d->rate);
  const auto c = static_cast<size_t>(d->channels);
  d->audio = std::make_unique<webrtc::AudioBuffer>(r, c, r, c, r, c);
  d->stream = webrtc::StreamConfig(d->rate, c);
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

float rnn_probability(RnnVadDetector* d, const int16_t* in) {
  const size_t frames = d->frame.size();
  if (d->channels == 1) {
    for (size_t i = 0; i < frames; ++i) d->frame[i] = in[i];
  } else {
    // A stereo frame is judged by its channel average.
    for (size_t i = 0; i < frames; ++i) d->frame[i] = 0.5f * (float(in[2 * i]) + float(in[2 * i + 1]));
  }
  d->resampler->Resample(d->frame.data(), frames, d->frame_24k.data(), d->frame_24k.size());
  const bool is_silence = d->features_extractor->CheckSilenceComputeFeatures(d->frame_24k, d->features);
  return d->rnn->ComputeVadProbability(d->features, is_silence);
}

float gain_controller_probability(RnnVadDetector* d, const int16_t* in, int16_t* out) {
  webrtc::AudioBuffer* audio = d->audio.get();
  audio->CopyFrom(in, d->stream);
  const float probability = d->gain_vad->Analyze(webrtc::AudioFrameView<const float>(
      audio->channels_const(), static_cast<int>(audio->num_channels()),
      static_cast<int>(audio->num_frames())));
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
    probability = rnn_probability(d, in);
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

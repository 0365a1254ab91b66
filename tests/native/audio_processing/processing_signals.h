// Synthetic signals for the audio-processing tests: speech-like noise, an echo path, levels.
#ifndef KIV_TESTS_NATIVE_AUDIO_PROCESSING_PROCESSING_SIGNALS_H_
#define KIV_TESTS_NATIVE_AUDIO_PROCESSING_PROCESSING_SIGNALS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kiv_test {

inline int16_t saturate(double v) {
  return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Broadband noise with a syllable-like envelope (about 4 bursts a second), interleaved.
inline std::vector<int16_t> speech_like_noise(int rate, int channels, int ms, double rms,
                                              uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const size_t frames = static_cast<size_t>(rate) * ms / 1000;
  std::vector<int16_t> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    double envelope = 0.35 + 0.65 * std::pow(std::sin(M_PI * 4.0 * t + seed), 2.0);
    for (int c = 0; c < channels; ++c) out[i * channels + c] = saturate(rms * envelope * noise(gen));
  }
  return out;
}

// Steady white noise, interleaved.
inline std::vector<int16_t> white_noise(int rate, int channels, int ms, double rms, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, rms);
  std::vector<int16_t> out(static_cast<size_t>(rate) * ms / 1000 * channels);
  for (int16_t& v : out) v = saturate(noise(gen));
  return out;
}

// A voiced, speech-like signal: a 120..220 Hz gliding pitch whose harmonics are shaped by two
// formants (700 and 1800 Hz), in syllables of about 330 ms that fade to silence between them, the
// same in every channel.
inline std::vector<int16_t> voiced_signal(int rate, int channels, int ms, double amplitude) {
  const size_t frames = static_cast<size_t>(rate) * ms / 1000;
  std::vector<int16_t> out(frames * channels);
  auto formants = [](double f) {
    return std::exp(-std::pow((f - 700.0) / 300.0, 2)) + 0.6 * std::exp(-std::pow((f - 1800.0) / 400.0, 2)) +
           0.05;
  };
  double phase = 0.0;
  for (size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    double f0 = 170.0 + 50.0 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / rate;
    double v = 0;
    for (int h = 1; h * f0 < 3800.0; ++h) v += formants(h * f0) * std::sin(h * phase);
    double envelope = std::pow(std::sin(M_PI * 3.0 * t), 2.0);
    for (int c = 0; c < channels; ++c) out[i * channels + c] = saturate(amplitude * 0.4 * envelope * v);
  }
  return out;
}

inline std::vector<int16_t> sine(int rate, int channels, int ms, double frequency, double amplitude) {
  const size_t frames = static_cast<size_t>(rate) * ms / 1000;
  std::vector<int16_t> out(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      out[i * channels + c] = saturate(amplitude * std::sin(2 * M_PI * frequency * i / rate));
  return out;
}

// The loudspeaker-to-microphone path: a pure delay, then a short decaying response with the given
// gain, per channel.
inline std::vector<int16_t> echo_of(const std::vector<int16_t>& far, int rate, int channels,
                                    int delay_ms, double gain) {
  const double taps[] = {1.0, 0.45, -0.25, 0.12, -0.05};
  const size_t frames = far.size() / channels;
  const size_t delay = static_cast<size_t>(rate) * delay_ms / 1000;
  std::vector<int16_t> out(far.size(), 0);
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      double v = 0;
      for (size_t k = 0; k < std::size(taps); ++k)
        if (i >= delay + k) v += taps[k] * far[(i - delay - k) * channels + c];
      out[i * channels + c] = saturate(gain * v);
    }
  }
  return out;
}

inline std::vector<int16_t> mix(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  std::vector<int16_t> out(std::max(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = saturate((i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0));
  return out;
}

inline double energy(const std::vector<int16_t>& x, size_t begin, size_t end) {
  double e = 0;
  for (size_t i = begin; i < std::min(end, x.size()); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// 10 log10 of the energy ratio a/b over the same sample range.
inline double ratio_db(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t begin,
                       size_t end) {
  return 10.0 * std::log10((energy(a, begin, end) + 1.0) / (energy(b, begin, end) + 1.0));
}

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_AUDIO_PROCESSING_PROCESSING_SIGNALS_H_

// Helpers shared by the codec and file tests: a tone source, tone analysis and a chain of filters
// on a thread-less ticker that cleans up after itself.
#ifndef KIV_TESTS_NATIVE_AUDIO_CODECS_CODEC_TEST_SUPPORT_H_
#define KIV_TESTS_NATIVE_AUDIO_CODECS_CODEC_TEST_SUPPORT_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "../audio/graph_test_support.h"

namespace kiv_test {

// A sine of `hz` at `amplitude`, one 10 ms block per pass, every channel the same.
inline Filter* make_tone_source(int rate, int channels, double hz, double amplitude) {
  auto position = std::make_shared<uint64_t>(0);
  return make_generator_source([=](Filter*) {
    const int frames = rate / 100;
    std::vector<int16_t> pcm(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i) {
      double v = amplitude * std::sin(2 * M_PI * hz * static_cast<double>(*position + i) / rate);
      for (int c = 0; c < channels; ++c) pcm[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>(v);
    }
    *position += static_cast<uint64_t>(frames);
    return make_pcm_block(pcm);
  });
}

// Power of one frequency in a mono signal (Goertzel), normalised by length.
inline double tone_power(const std::vector<int16_t>& x, int rate, double hz) {
  const double w = 2 * M_PI * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return p / (static_cast<double>(x.size()) * static_cast<double>(x.size()));
}

inline double rms(const std::vector<int16_t>& x) {
  double sum = 0;
  for (int16_t v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

inline std::vector<int16_t> channel_of(const std::vector<int16_t>& interleaved, int channels, int c) {
  std::vector<int16_t> out;
  for (size_t i = static_cast<size_t>(c); i < interleaved.size(); i += static_cast<size_t>(channels))
    out.push_back(interleaved[i]);
  return out;
}

// Filters linked output 0 to input 0 in the given order, attached to a thread-less ticker from
// the first one. Detached, unlinked and destroyed with the chain.
class FilterChain {
 public:
  explicit FilterChain(std::vector<Filter*> filters) : filters_(std::move(filters)) {
    GraphConnectHelper h;
    graph_connect_begin(&h);
    for (Filter* f : filters_) graph_connect_next(&h, f, 0, 0);
  }
  ~FilterChain() {
    detach();
    for (size_t i = 0; i + 1 < filters_.size(); ++i) filter_unlink(filters_[i], 0, filters_[i + 1], 0);
    for (Filter* f : filters_) filter_destroy(f);
  }
  void attach() {
    if (!attached_) ticker_attach(ticker_.get(), filters_.front());
    attached_ = true;
  }
  void detach() {
    if (attached_) ticker_detach(ticker_.get(), filters_.front());
    attached_ = false;
  }
  void step(int passes = 1) { ticker_.step(passes); }
  Ticker* ticker() const { return ticker_.get(); }

 private:
  std::vector<Filter*> filters_;
  SteppedTicker ticker_;
  bool attached_ = false;
};

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_AUDIO_CODECS_CODEC_TEST_SUPPORT_H_

// KivResampler: sample-rate and channel-count conversion of 16-bit PCM (speexdsp).
#ifndef KIV_AUDIO_RESAMPLER_H_
#define KIV_AUDIO_RESAMPLER_H_

#include <memory>

#include "audio/filter.h"

inline constexpr uint32_t kResamplerId = 43;
extern FilterDesc kResamplerDesc;

// A KivResampler driven by hand through two private queues, for filters that convert audio inside
// their own processing (the tee's outputs, the network source and sink).
class PrivateResampler {
 public:
  // Null when the factory has no resampler registered.
  static std::unique_ptr<PrivateResampler> Create(FilterFactory* factory, int in_rate, int out_rate,
                                                  int in_channels, int out_channels);
  ~PrivateResampler();
  PrivateResampler(const PrivateResampler&) = delete;
  PrivateResampler& operator=(const PrivateResampler&) = delete;

  // Takes `block` and returns its converted form (null when nothing came out).
  MessageBlock* Convert(MessageBlock* block);
  Filter* filter() const { return filter_; }

 private:
  explicit PrivateResampler(Filter* filter);
  Filter* filter_;
  Link input_;
  Link output_;
};

#endif  // KIV_AUDIO_RESAMPLER_H_

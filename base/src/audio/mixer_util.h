// MixerUtil: mixes 10 ms frames of several sources with WebRTC's audio mixer and its limiter. Each
// source is a FIFO of samples; a source without a whole frame is skipped for that round. WebRTC's
// limiter only takes 10 ms frames of whole sub-frames (8, 16, 32 or 48 kHz); at the other rates
// (11025, 22050, 44100 Hz), and for frames of another length, the sources are summed here under a
// peak limiter of the same kind.
#ifndef KIV_AUDIO_MIXER_UTIL_H_
#define KIV_AUDIO_MIXER_UTIL_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio/audio_mixer.h"
#include "api/scoped_refptr.h"
#include "modules/audio_mixer/output_rate_calculator.h"

namespace webrtc {
class WavWriter;
}

namespace Kiv {

class MixerUtil {
 public:
  // Every source may be mixed at once: the stream's sources and the microphone.
  static constexpr int kMaxMixedSources = 21;

  // With `dumpDirectory` non-empty, every source and the mix are also written to WAV files
  // ("<dir>/<id>_dump.wav", "<dir>/mix_dump.wav"); the engine never turns this on.
  MixerUtil(int rate, int channels, std::string dumpDirectory = {});
  ~MixerUtil();
  MixerUtil(const MixerUtil&) = delete;
  MixerUtil& operator=(const MixerUtil&) = delete;

  int addSource(int id);                                   // 0, or -1 when it exists
  int removeSource(int id);                                // 0, or -1 when unknown
  int putData(int id, const int16_t* samples, int count);  // 0, or -1 when unknown
  // Runs the mixer and copies `count` interleaved samples out (the rest of `out` is left alone).
  void mix(int16_t* out, int count);

  // True when WebRTC's mixer can mix frames of `count` samples at this format.
  bool usesWebRtcMixer(int count) const;

  int rate() const { return rate_; }
  int channels() const { return channels_; }

  class MixerSource : public webrtc::AudioMixer::Source {
   public:
    MixerSource(int id, int rate, int channels, std::unique_ptr<webrtc::WavWriter> dump);
    ~MixerSource() override;
    AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override;
    int Ssrc() const override { return id_; }
    int PreferredSampleRate() const override { return rate_; }
    void put(const int16_t* samples, int count);
    // Adds the oldest `count` samples to `acc` and removes them; false (nothing taken) when fewer
    // are held.
    bool takeInto(float* acc, int count);

   private:
    const int id_;
    const int rate_;
    const int channels_;
    std::deque<int16_t> fifo_;
    std::unique_ptr<webrtc::WavWriter> dump_;
  };

  class OutputRate : public webrtc::OutputRateCalculator {
   public:
    explicit OutputRate(int rate) : rate_(rate) {}
    int CalculateOutputRateFromRange(rtc::ArrayView<const int> preferred_sample_rates) override {
      return rate_;
    }

   private:
    const int rate_;
  };

 private:
  const int rate_;
  const int channels_;
  const std::string dump_directory_;
  std::mutex mu_;
  rtc::scoped_refptr<webrtc::AudioMixer> mixer_;
  std::map<int, std::unique_ptr<MixerSource>> sources_;
  std::unique_ptr<webrtc::WavWriter> mix_dump_;
  std::vector<float> sum_;   // direct mixing
  float limiter_gain_ = 1.0f;
  float limiter_release_ = 0.0f;  // per-frame step of the gain back towards 1
};

}  // namespace Kiv

#endif  // KIV_AUDIO_MIXER_UTIL_H_

/*
 * Mixes the sample FIFOs of several sources into one interleaved 16-bit output. putData appends to
 * a source, and mix takes the same amount from each source that holds enough, either through
 * WebRTC's mixer calling GetAudioFrameWithInfo or by summing floats with takeInto under a gain
 * limiter. The path is chosen on each call, and both drain the same FIFOs. One mutex covers the
 * source map, the FIFOs and the limiter gain.
 */
#include "audio/mixer_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "api/audio/audio_frame.h"
#include "common_audio/wav_file.h"
#include "modules/audio_mixer/audio_mixer_impl.h"

namespace Kiv {

MixerUtil::MixerSource::MixerSource(int id, int rate, int channels,
                                    std::unique_ptr<webrtc::WavWriter> dump)
    : id_(id), rate_(rate), channels_(channels), dump_(std::move(dump)) {}

MixerUtil::MixerSource::~MixerSource() = default;

void MixerUtil::MixerSource::put(const int16_t* samples, int count) {
  // Frames that are never mixed (a frame size other than 10 ms) must not pile up: keep 1 s.
  const size_t cap = static_cast<size_t>(rate_ * channels_);
  fifo_.insert(fifo_.end(), samples, samples + count);
  // Trimming from the front keeps the newest audio. At 48000 Hz stereo the cap is 96000 samples,
  // so adding 1920 to 95000 drops the oldest 920.
  if (fifo_.size() > cap)
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(fifo_.size() - cap));
  if (dump_) dump_->WriteSamples(samples, static_cast<size_t>(count));
}

bool MixerUtil::MixerSource::takeInto(float* acc, int count) {
  const size_t n = static_cast<size_t>(count);
  if (fifo_.size() < n) return false;
  auto it = fifo_.begin();
  for (size_t i = 0; i < n; ++i, ++it) acc[i] += static_cast<float>(*it);
  fifo_.erase(fifo_.begin(), it);
  return true;
}

// Called by mixer_->Mix while mix holds mu_, so it must not lock that mutex again. The requested
// rate can be ignored because OutputRate pins the mixer's output to the same rate the sources use.
webrtc::AudioMixer::Source::AudioFrameInfo MixerUtil::MixerSource::GetAudioFrameWithInfo(
    int /*sample_rate_hz*/, webrtc::AudioFrame* frame) {
  const size_t per_channel = static_cast<size_t>(rate_ / 100);
  const size_t total = per_channel * static_cast<size_t>(channels_);
  // Skipped this round. Reported as muted rather than as an error: the mixer logs every error,
  // and a starved or muted source would log one every 10 ms.
  if (fifo_.size() < total) return AudioFrameInfo::kMuted;
  // A deque is not contiguous, while UpdateFrame reads from a plain pointer.
  std::vector<int16_t> samples(fifo_.begin(), fifo_.begin() + static_cast<long>(total));
  fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(total));
  frame->UpdateFrame(0, samples.data(), per_channel, rate_, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadUnknown, static_cast<size_t>(channels_));
  return AudioFrameInfo::kNormal;
}

namespace {

// WebRTC's limiter splits each 10 ms frame into this many sub-frames.
constexpr int kLimiterSubFrames = 20;
constexpr float kFullScale = 32767.0f;
constexpr float kLimiterReleaseMs = 60.0f;

}  // namespace

MixerUtil::MixerUtil(int rate, int channels, std::string dumpDirectory)
    : rate_(std::max(1, rate)), channels_(std::clamp(channels, 1, 2)), dump_directory_(std::move(dumpDirectory)) {
  // Sized so that a climb from 0 to 1 takes 60 ms: at 44100 Hz that is 2646 frames, each adding
  // about 0.00038.
  limiter_release_ = 1000.0f / (kLimiterReleaseMs * static_cast<float>(rate_));
  // Only built where it can run: its limiter aborts on frames of partial sub-frames.
  if (rate_ % (100 * kLimiterSubFrames) == 0)
    mixer_ = webrtc::AudioMixerImpl::Create(std::make_unique<OutputRate>(rate_), /*use_limiter=*/true,
                                            kMaxMixedSources);
  if (!dump_directory_.empty())
    mix_dump_ =
        std::make_unique<webrtc::WavWriter>(dump_directory_ + "/mix_dump.wav", rate, channels);
}

MixerUtil::~MixerUtil() {
  std::lock_guard<std::mutex> lock(mu_);
  // The mixer holds raw pointers to the sources, so they are unregistered before the map destroys
  // them.
  if (mixer_)
    for (auto& entry : sources_) mixer_->RemoveSource(entry.second.get());
  sources_.clear();
}

int MixerUtil::addSource(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sources_.count(id)) return -1;
  std::unique_ptr<webrtc::WavWriter> dump;
  if (!dump_directory_.empty())
    dump = std::make_unique<webrtc::WavWriter>(
        dump_directory_ + "/" + std::to_string(id) + "_dump.wav", rate_, channels_);
  auto source = std::make_unique<MixerSource>(id, rate_, channels_, std::move(dump));
  // The raw pointer stays valid while the map changes, since the map owns the source through a
  // unique_ptr.
  if (mixer_) mixer_->AddSource(source.get());
  sources_.emplace(id, std::move(source));
  return 0;
}

int MixerUtil::removeSource(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sources_.find(id);
  if (it == sources_.end()) return -1;
  // Must come before the erase, which destroys the source the mixer points to.
  if (mixer_) mixer_->RemoveSource(it->second.get());
  sources_.erase(it);
  return 0;
}

int MixerUtil::putData(int id, const int16_t* samples, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sources_.find(id);
  if (it == sources_.end() || !samples || count <= 0) return -1;
  it->second->put(samples, count);
  return 0;
}

// At 48000 Hz stereo only a count of 960 qualifies. mixer_ is set in the constructor and not
// replaced later, so no lock is needed.
bool MixerUtil::usesWebRtcMixer(int count) const {
  return mixer_ != nullptr && count == rate_ / 100 * channels_;
}

void MixerUtil::mix(int16_t* out, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!out || count <= 0) return;
  if (!usesWebRtcMixer(count)) {
    // Whole frames only: a partial one would shift the channels of everything after it.
    const int frames = count / channels_;
    // A stereo count of 441 becomes 220 frames, and the last sample of out is left as it was.
    const int n = frames * channels_;
    sum_.assign(static_cast<size_t>(n), 0.0f);
    bool any = false;
    // takeInto stands first so that it runs for every source; behind `any ||` it would be skipped
    // once one source had delivered.
    for (auto& entry : sources_) any = entry.second->takeInto(sum_.data(), n) || any;
    // With no source ready, out and the limiter gain stay untouched.
    if (!any) return;
    for (int f = 0; f < frames; ++f) {
      float* frame = sum_.data() + static_cast<size_t>(f) * static_cast<size_t>(channels_);
      float peak = 0.0f;
      // The loudest channel sets one gain for the whole frame, which keeps the stereo balance.
      for (int c = 0; c < channels_; ++c) peak = std::max(peak, std::abs(frame[c]));
      // Instant attack onto the peak, a smooth release back to unity.
      const float wanted = peak > kFullScale ? kFullScale / peak : 1.0f;
      // A peak of 65534 wants a gain of 0.5 and gets it at once; afterwards the gain rises by one
      // step per frame, never above what the current peak allows.
      limiter_gain_ = wanted < limiter_gain_ ? wanted : std::min(wanted, limiter_gain_ + limiter_release_);
      for (int c = 0; c < channels_; ++c) {
        // The gain already brings the peak to full scale, so the clamp only catches float
        // rounding.
        const float v = std::clamp(frame[c] * limiter_gain_, -kFullScale, kFullScale);
        out[static_cast<size_t>(f) * static_cast<size_t>(channels_) + static_cast<size_t>(c)] =
            static_cast<int16_t>(std::lrint(v));
      }
    }
    if (mix_dump_) mix_dump_->WriteSamples(out, static_cast<size_t>(n));
    return;
  }
  webrtc::AudioFrame frame;
  mixer_->Mix(static_cast<size_t>(channels_), &frame);
  const int have = static_cast<int>(frame.samples_per_channel_ * frame.num_channels_);
  const int n = std::max(0, std::min(count, have));
  std::memcpy(out, frame.data(), static_cast<size_t>(n) * sizeof(int16_t));
  if (mix_dump_ && n > 0) mix_dump_->WriteSamples(out, static_cast<size_t>(n));
}

}  // namespace Kiv

#include "video/audio_clock_release.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "api/units/time_delta.h"
#include "modules/include/module_common_types_public.h"
#include "rtc_base/time_utils.h"

namespace Kiv {

namespace {

// ---- the position table ----

constexpr size_t kPositionSlots = 128;

struct PositionSlot {
  std::atomic<uint64_t> entry{0};  // uid << 32 | position ms; 0 = free
  std::atomic<int64_t> updatedMs{0};
};

std::array<PositionSlot, kPositionSlots>& positionSlots() {
  static std::array<PositionSlot, kPositionSlots> slots;
  return slots;
}

constexpr uint64_t packEntry(uint32_t uid, uint32_t ms) { return (uint64_t{uid} << 32) | ms; }
constexpr uint32_t entryUid(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }

// ---- the rule ----

constexpr int64_t kDueMarginMs = 30;            // a frame is due once the audio is this far past it
constexpr int64_t kAudioFarBehindMs = 50000;    // beyond this the audio clock is not trusted
constexpr int64_t kAcceptableLagMs = 1000;      // a frame this close to the audio ends the search
constexpr int64_t kWebRtcLateMs = 50;           // held longer, a frame is late by WebRTC's own timing

int waitForLag(int64_t lagMs) {
  if (lagMs > 1000) return 10;
  if (lagMs > 500) return 15;
  if (lagMs > 250) return 25;
  return 30;
}

// WebRTC keeps its base minimum playout delay within this.
constexpr int kMaxBaseMinimumDelayMs = 10000;
constexpr int64_t kAdjustEveryMs = 1000;
constexpr int64_t kTargetHoldMs = 50;  // what the hold keeps for itself once WebRTC's buffer is in step
constexpr int64_t kReleaseTickMs = 10;

}  // namespace

void storeAudioPlayoutPosition(uint32_t uid, uint32_t playoutMs) {
  if (uid == 0) return;  // uid 0 marks a free slot
  const int64_t now = rtc::TimeMillis();
  // Each user's audio reports from one thread, so a user's entry is only ever written by that
  // thread (and cleared by the video queue): first its own slot, else the first free one.
  for (int pass = 0; pass < 2; ++pass) {
    for (PositionSlot& slot : positionSlots()) {
      uint64_t current = slot.entry.load(std::memory_order_relaxed);
      while (pass == 0 ? (current != 0 && entryUid(current) == uid) : current == 0) {
        // The time goes first, so a reader that sees the position sees its time (a lost race for a
        // free slot leaves only a fresher time on another user's entry).
        slot.updatedMs.store(now, std::memory_order_relaxed);
        if (slot.entry.compare_exchange_weak(current, packEntry(uid, playoutMs), std::memory_order_release)) return;
      }
    }
  }
  // Table full (more talking users than slots): this user's video keeps WebRTC's own timing.
}

uint32_t loadAudioPlayoutPosition(uint32_t uid) {
  if (uid == 0) return 0;
  const int64_t now = rtc::TimeMillis();
  for (const PositionSlot& slot : positionSlots()) {
    const uint64_t entry = slot.entry.load(std::memory_order_acquire);
    if (entry == 0 || entryUid(entry) != uid) continue;
    if (now - slot.updatedMs.load(std::memory_order_relaxed) > kAudioPlayoutStaleMs) return 0;
    return static_cast<uint32_t>(entry);
  }
  return 0;
}

void clearAudioPlayoutPosition(uint32_t uid) {
  if (uid == 0) return;
  for (PositionSlot& slot : positionSlots()) {
    uint64_t current = slot.entry.load(std::memory_order_relaxed);
    while (current != 0 && entryUid(current) == uid) {
      if (slot.entry.compare_exchange_weak(current, 0, std::memory_order_release)) break;
    }
  }
}

AudioClockDecision decideAudioClockRelease(uint32_t audioMs, const std::vector<AudioClockCandidate>& candidates,
                                           std::optional<uint32_t> lastReleased, bool keyFrameRequired,
                                           bool syncDisabled) {
  AudioClockDecision decision;
  if (syncDisabled || audioMs == 0) {
    decision.kind = AudioClockDecision::Kind::kWebRtcRule;
    return decision;
  }
  const int64_t a = audioMs;
  bool chosen = false;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const AudioClockCandidate& c = candidates[i];
    const int64_t v = c.rtpTimestamp / 90;
    if (a + kAudioFarBehindMs < v) {
      decision = AudioClockDecision{};
      decision.kind = AudioClockDecision::Kind::kWebRtcRule;
      return decision;
    }
    if (keyFrameRequired && !c.keyFrame) continue;
    if (a < v + kDueMarginMs) break;
    // Already behind what was shown.
    if (lastReleased && !webrtc::IsNewerTimestamp(c.rtpTimestamp, *lastReleased)) continue;
    if (!c.complete) continue;
    chosen = true;
    decision.kind = AudioClockDecision::Kind::kRelease;
    decision.index = i;
    decision.lagMs = a - v;
    if (decision.lagMs <= kAcceptableLagMs) break;
  }
  decision.waitMs = chosen ? waitForLag(decision.lagMs) : 30;
  if (!chosen) decision.kind = AudioClockDecision::Kind::kNotDue;
  return decision;
}

// ---- the hold ----

AudioClockFrameRelease::AudioClockFrameRelease(uint32_t uid, rtc::VideoSinkInterface<webrtc::VideoFrame>* downstream,
                                               std::shared_ptr<void> keepAlive, std::function<bool()> syncDisabled,
                                               ExtraDelaySetter extraDelay, std::function<int64_t()> clockMs)
    : uid_(uid),
      downstream_(downstream),
      keepAlive_(std::move(keepAlive)),
      syncDisabled_(std::move(syncDisabled)),
      extraDelaySetter_(std::move(extraDelay)),
      clockMs_(clockMs ? std::move(clockMs) : std::function<int64_t()>([] { return rtc::TimeMillis(); })) {}

AudioClockFrameRelease::~AudioClockFrameRelease() = default;

void AudioClockFrameRelease::OnFrame(const webrtc::VideoFrame& frame) {
  const bool syncing = !syncDisabled_() && loadAudioPlayoutPosition(uid_) != 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (syncing || delivering_ || !held_.empty()) {
      held_.push_back(Held{frame, clockMs_()});
      if (held_.size() > kMaxHeldFrames) held_.pop_front();
      return;
    }
  }
  // WebRTC's own timing: on at once.
  std::lock_guard<std::mutex> deliverLock(deliverMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastReleased_ = frame.timestamp();
  }
  if (downstream_ != nullptr) downstream_->OnFrame(frame);
}

void AudioClockFrameRelease::OnDiscardedFrame() {
  if (downstream_ != nullptr) downstream_->OnDiscardedFrame();
}

void AudioClockFrameRelease::start(webrtc::TaskQueueBase* queue) {
  task_ = webrtc::RepeatingTaskHandle::Start(queue, [this] {
    tick();
    return webrtc::TimeDelta::Millis(kReleaseTickMs);
  });
}

void AudioClockFrameRelease::stop() {
  task_.Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  held_.clear();
}

size_t AudioClockFrameRelease::heldFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

int AudioClockFrameRelease::extraDelayMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return extraDelayMs_;
}

void AudioClockFrameRelease::tick() {
  const int64_t nowMs = clockMs_();
  const uint32_t audioMs = loadAudioPlayoutPosition(uid_);
  const bool disabled = syncDisabled_();
  std::vector<webrtc::VideoFrame> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_.empty()) {
      std::vector<AudioClockCandidate> candidates;
      candidates.reserve(held_.size());
      // Decoded frames: each is a complete picture and needs no reference any more.
      for (const Held& h : held_) candidates.push_back(AudioClockCandidate{h.frame.timestamp(), true, true});
      const AudioClockDecision decision =
          decideAudioClockRelease(audioMs, candidates, lastReleased_, /*keyFrameRequired=*/false, disabled);
      if (decision.kind == AudioClockDecision::Kind::kWebRtcRule) {
        // WebRTC timed these already; what sat here too long is late by its timing and skipped,
        // but the newest picture is always shown.
        while (held_.size() > 1 && nowMs - held_.front().arrivalMs > kWebRtcLateMs) held_.pop_front();
        for (Held& h : held_) out.push_back(std::move(h.frame));
        held_.clear();
        nextReleaseMs_ = 0;
      } else if (decision.kind == AudioClockDecision::Kind::kRelease && nowMs >= nextReleaseMs_) {
        for (size_t i = 0; i < decision.index; ++i) held_.pop_front();  // skipped by the rule
        const int64_t heldFor = nowMs - held_.front().arrivalMs;
        minHoldMs_ = minHoldMs_ < 0 ? heldFor : std::min(minHoldMs_, heldFor);
        minLagMs_ = minLagMs_ < 0 ? decision.lagMs : std::min(minLagMs_, decision.lagMs);
        out.push_back(std::move(held_.front().frame));
        held_.pop_front();
        nextReleaseMs_ = nowMs + decision.waitMs;
      }
      if (!out.empty()) {
        lastReleased_ = out.back().timestamp();
        delivering_ = true;
      }
    }
  }
  if (!out.empty()) {
    deliver(out);
    std::lock_guard<std::mutex> lock(mutex_);
    delivering_ = false;
  }
  adjustExtraDelay(nowMs);
}

void AudioClockFrameRelease::deliver(std::vector<webrtc::VideoFrame>& frames) {
  std::lock_guard<std::mutex> deliverLock(deliverMutex_);
  if (downstream_ == nullptr) return;
  for (const webrtc::VideoFrame& frame : frames) downstream_->OnFrame(frame);
}

// While the audio clock holds frames here for long, WebRTC's jitter buffer is asked to keep them
// instead (encoded, far smaller), and asked to give them back when they come too late.
void AudioClockFrameRelease::adjustExtraDelay(int64_t nowMs) {
  int wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lastAdjustMs_ == 0) lastAdjustMs_ = nowMs;
    if (nowMs - lastAdjustMs_ < kAdjustEveryMs) return;
    lastAdjustMs_ = nowMs;
    wanted = extraDelayMs_;
    if (syncDisabled_() || loadAudioPlayoutPosition(uid_) == 0) {
      wanted = 0;
    } else if (minHoldMs_ > 2 * kTargetHoldMs) {
      // Half the excess at a time: WebRTC moves its delay over a few seconds, and the next
      // measurement still sees part of the last step.
      wanted = static_cast<int>(
          std::min<int64_t>(kMaxBaseMinimumDelayMs, extraDelayMs_ + (minHoldMs_ - kTargetHoldMs) / 2));
    } else if (minLagMs_ > kDueMarginMs + kTargetHoldMs) {
      wanted = static_cast<int>(std::max<int64_t>(0, extraDelayMs_ - (minLagMs_ - kDueMarginMs) / 2));
    }
    minHoldMs_ = -1;
    minLagMs_ = -1;
    if (wanted == extraDelayMs_) return;
    extraDelayMs_ = wanted;
  }
  if (extraDelaySetter_) extraDelaySetter_(wanted);
}

}  // namespace Kiv

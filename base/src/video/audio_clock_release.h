// Lip sync on the receiving side: each remote user's audio playout position, and the hold that
// releases the user's decoded video frames against it.
//
// The audio side reports where it plays (ms, from the shared audio/video RTP origin) after every
// decoded block; the video frames carry the sender's RTP time (90 kHz) on the same origin. A frame
// is due once the audio has played 30 ms past it. Frames wait at the receive stream's renderer,
// in front of the user's view sink, and a 10 ms task on the video engine's queue releases them.
#ifndef KIV_VIDEO_AUDIO_CLOCK_RELEASE_H_
#define KIV_VIDEO_AUDIO_CLOCK_RELEASE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/task_queue/task_queue_base.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "rtc_base/task_utils/repeating_task.h"

namespace Kiv {

// ---- the users' audio playout positions ----
//
// A fixed process-wide table written by the audio playout threads and read by the video engine's
// queue. Each entry is one 64-bit value (uid, position) stored and loaded whole: a report never
// takes a lock and never waits.
void storeAudioPlayoutPosition(uint32_t uid, uint32_t playoutMs);
// The user's latest position, or 0 when none was reported or the last one is older than
// `kAudioPlayoutStaleMs` (the user's audio stopped: video goes back to WebRTC's own timing
// instead of waiting for audio that does not come).
uint32_t loadAudioPlayoutPosition(uint32_t uid);
// Forgets the user (its receive stream stopped); a later report adds it again.
void clearAudioPlayoutPosition(uint32_t uid);
inline constexpr int64_t kAudioPlayoutStaleMs = 1000;

// ---- the release rule ----

// A frame waiting for release.
struct AudioClockCandidate {
  uint32_t rtpTimestamp = 0;  // 90 kHz
  bool keyFrame = true;
  bool complete = true;  // its whole superframe is there
};

struct AudioClockDecision {
  enum class Kind {
    kWebRtcRule,  // no audio clock (or sync off, or audio far behind): WebRTC's own timing applies
    kNotDue,      // nothing to release yet
    kRelease,     // release `index`; the candidates before it are skipped
  };
  Kind kind = Kind::kNotDue;
  size_t index = 0;
  int64_t lagMs = 0;  // audio position minus the chosen frame's time
  int waitMs = 30;    // before the next frames are handed out
};

// `audioMs` is the user's audio playout position (0 = none yet); `lastReleased` the RTP time of
// the last frame handed on, if any.
AudioClockDecision decideAudioClockRelease(uint32_t audioMs, const std::vector<AudioClockCandidate>& candidates,
                                           std::optional<uint32_t> lastReleased, bool keyFrameRequired,
                                           bool syncDisabled);

// ---- the per-user hold ----

// The receive stream's renderer: decoded frames go on to `downstream` (the user's view sink)
// either at once (WebRTC's timing) or, while the user's audio clock runs, when the rule releases
// them. Frames are handed downstream without the hold's lock held and in their decoded order.
class AudioClockFrameRelease : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Where the hold keeps WebRTC's own buffer in step (ms of extra minimum playout delay), called
  // on the queue that ticks the hold.
  using ExtraDelaySetter = std::function<void(int extraDelayMs)>;

  // `keepAlive` owns `downstream` (the view item); `syncDisabled` is read on every frame and tick;
  // `clockMs` (null: WebRTC's millisecond clock) times the frames' arrival.
  AudioClockFrameRelease(uint32_t uid, rtc::VideoSinkInterface<webrtc::VideoFrame>* downstream,
                         std::shared_ptr<void> keepAlive, std::function<bool()> syncDisabled,
                         ExtraDelaySetter extraDelay, std::function<int64_t()> clockMs = nullptr);
  ~AudioClockFrameRelease() override;

  // WebRTC's decode thread.
  void OnFrame(const webrtc::VideoFrame& frame) override;
  void OnDiscardedFrame() override;

  // Starts and stops the 10 ms release task on `queue`; both on that queue.
  void start(webrtc::TaskQueueBase* queue);
  void stop();

  // One release step (what the task runs); public so tests can drive the hold without a queue.
  void tick();

  uint32_t uid() const { return uid_; }
  size_t heldFrames() const;
  int extraDelayMs() const;

  // Held frames beyond this are dropped oldest first (about 3 s at 30 fps).
  static constexpr size_t kMaxHeldFrames = 90;

 private:
  struct Held {
    webrtc::VideoFrame frame;
    int64_t arrivalMs;
  };
  void deliver(std::vector<webrtc::VideoFrame>& frames);
  void adjustExtraDelay(int64_t nowMs);

  const uint32_t uid_;
  rtc::VideoSinkInterface<webrtc::VideoFrame>* const downstream_;
  const std::shared_ptr<void> keepAlive_;
  const std::function<bool()> syncDisabled_;
  const ExtraDelaySetter extraDelaySetter_;
  const std::function<int64_t()> clockMs_;

  mutable std::mutex mutex_;
  std::deque<Held> held_;
  bool delivering_ = false;  // a tick is handing frames on outside the lock
  std::optional<uint32_t> lastReleased_;
  int64_t nextReleaseMs_ = 0;  // the rule's wait after a release
  // How long released frames sat here (min) and how late they were (min lag) since the last
  // adjustment of WebRTC's buffer.
  int64_t minHoldMs_ = -1;
  int64_t minLagMs_ = -1;
  int64_t lastAdjustMs_ = 0;
  int extraDelayMs_ = 0;

  std::mutex deliverMutex_;  // one hand-on at a time, in order
  webrtc::RepeatingTaskHandle task_;
};

}  // namespace Kiv

#endif  // KIV_VIDEO_AUDIO_CLOCK_RELEASE_H_

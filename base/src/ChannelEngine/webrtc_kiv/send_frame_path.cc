#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"

#include <chrono>

#include "api/video/i420_buffer.h"
#include "libyuv/planar_functions.h"
#include "system_wrappers/include/clock.h"

namespace Kiv {

namespace {

// NTP epoch (1900) to Unix epoch (1970) in ms.
constexpr int64_t kNtpToUnixMs = 2208988800000LL;
constexpr uint32_t kVideoRtpTicksPerMs = 90;

uint32_t unixTimeLow32Ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<uint32_t>(ms);
}

// The capture time in NTP ms as the send stream's encoder derives it from a frame.
int64_t captureNtpMs(const webrtc::VideoFrame& frame) {
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  if (frame.ntp_time_ms() > 0) return frame.ntp_time_ms();
  int64_t delta_ntp_internal_ms = clock->CurrentNtpInMilliseconds() - clock->TimeInMilliseconds();
  if (frame.render_time_ms() != 0) return frame.render_time_ms() + delta_ntp_internal_ms;
  return clock->TimeInMilliseconds() + delta_ntp_internal_ms;
}

// The encoder stamps a frame with 90 x (the low 32 bits of its NTP ms field). Shifting the field
// by a constant that is congruent to (NTP-to-Unix offset + origin) modulo 2^32 makes that product
// the origin-based timestamp, while the field stays positive and keeps its order from frame to
// frame, so the encoder's "capture time not after the previous one" check is unchanged.
// Milliseconds from the origin to the capture on the origin's own 32-bit clock (the origin is the low
// 32 bits of Unix time). A capture taken before the origin (the first frame sets the origin after it
// was captured) is negative here, not a wrap to some 49 days later.
int32_t elapsedSinceOrigin(int64_t capture_ntp_ms, uint32_t origin_ms) {
  return static_cast<int32_t>(static_cast<uint32_t>(capture_ntp_ms - kNtpToUnixMs) - origin_ms);
}

int64_t originStampedNtpMs(int64_t capture_ntp_ms, uint32_t origin_ms) {
  // Frames captured before the origin are stamped 0.
  if (elapsedSinceOrigin(capture_ntp_ms, origin_ms) < 0) return int64_t{1} << 32;
  uint32_t shift = static_cast<uint32_t>(kNtpToUnixMs + origin_ms);
  return capture_ntp_ms - shift;
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> mirrored(const webrtc::I420BufferInterface& src) {
  rtc::scoped_refptr<webrtc::I420Buffer> dst = webrtc::I420Buffer::Create(src.width(), src.height());
  libyuv::I420Mirror(src.DataY(), src.StrideY(), src.DataU(), src.StrideU(), src.DataV(), src.StrideV(),
                     dst->MutableDataY(), dst->StrideY(), dst->MutableDataU(), dst->StrideU(),
                     dst->MutableDataV(), dst->StrideV(), src.width(), src.height());
  return dst;
}

}  // namespace

uint32_t RtpTimestampFromOrigin(int64_t capture_ntp_ms, uint32_t origin_ms) {
  int32_t elapsed = elapsedSinceOrigin(capture_ntp_ms, origin_ms);
  return kVideoRtpTicksPerMs * static_cast<uint32_t>(elapsed < 0 ? 0 : elapsed);
}

KivSendFramePath::KivSendFramePath(rtc::VideoSourceInterface<webrtc::VideoFrame>* source) : source_(source) {}

KivSendFramePath::~KivSendFramePath() {
  // The send stream removes its sink before it lets go of its source; this covers a path that is
  // dropped while still attached.
  bool attached;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    attached = sink_ != nullptr;
  }
  if (source_ && attached) source_->RemoveSink(this);
}

void KivSendFramePath::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                       const rtc::VideoSinkWants& wants) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
  }
  // Outside our lock: the source calls OnFrame under its own.
  if (source_) source_->AddOrUpdateSink(this, wants);
}

void KivSendFramePath::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sink_ != sink) return;
  }
  // Once the source has let go of us, no frame is on its way to the sink.
  if (source_) source_->RemoveSink(this);
  std::lock_guard<std::mutex> lock(mutex_);
  if (sink_ == sink) sink_ = nullptr;
}

void KivSendFramePath::OnFrame(const webrtc::VideoFrame& frame) {
  webrtc::VideoFrame out(frame);
  if (mirror_sent_video.load() && frame.video_frame_buffer()->type() == webrtc::VideoFrameBuffer::Type::kI420) {
    out.set_video_frame_buffer(mirrored(*frame.video_frame_buffer()->GetI420()));
  }
  if (disable_video_time_sync.load() == 0) {
    uint32_t origin = video_rtp_start_timestamp.load();
    if (origin == 0) {
      uint32_t now = unixTimeLow32Ms();
      // The first frame sets the origin unless someone else set it meanwhile.
      origin = video_rtp_start_timestamp.compare_exchange_strong(origin, now) ? now : origin;
    }
    out.set_ntp_time_ms(originStampedNtpMs(captureNtpMs(frame), origin));
  }
  last_width_.store(out.width());
  last_height_.store(out.height());
  std::lock_guard<std::mutex> lock(mutex_);
  if (sink_) sink_->OnFrame(out);
}

void KivSendFramePath::OnDiscardedFrame() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sink_) sink_->OnDiscardedFrame();
}

}  // namespace Kiv

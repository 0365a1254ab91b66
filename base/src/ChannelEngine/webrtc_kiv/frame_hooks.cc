#include <mutex>

#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"

namespace Kiv {

std::atomic<uint32_t> video_rtp_start_timestamp{0};
std::atomic<int> disable_video_time_sync{0};
std::atomic<bool> mirror_sent_video{false};
std::atomic<int> disable_video_pacing{1};

namespace {

// A hook and its context change together (from the capture start/stop path and the application's
// thread) while frames run on the capture thread: the pair is read and written under a lock that
// is never held while a hook runs.
struct HookSlot {
  FrameHook hook = nullptr;
  void* context = nullptr;
};
std::mutex g_hooks_mutex;
HookSlot g_capture_hook;
HookSlot g_beauty_hook;

}  // namespace

void RegisterCaptureFrameCallback(void* context, FrameHook hook) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_capture_hook = HookSlot{hook, context};
}

void RegisterBeautyFrameCallback(void* context, FrameHook hook) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_beauty_hook = HookSlot{hook, context};
}

void RunFrameHooks(webrtc::VideoFrame& frame) {
  HookSlot capture, beauty;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    capture = g_capture_hook;
    beauty = g_beauty_hook;
  }
  if (capture.hook) capture.hook(capture.context, frame);
  if (beauty.hook) beauty.hook(beauty.context, frame);
}

KivVideoTrackSource::KivVideoTrackSource(bool is_screencast) : is_screencast_(is_screencast) {}

KivVideoTrackSource::KivVideoTrackSource(int required_alignment, bool is_screencast)
    : rtc::AdaptedVideoTrackSource(required_alignment), is_screencast_(is_screencast) {}

void KivVideoTrackSource::OnFrame(const webrtc::VideoFrame& frame) {
  webrtc::VideoFrame hooked(frame);
  RunFrameHooks(hooked);
  rtc::AdaptedVideoTrackSource::OnFrame(hooked);
}

}  // namespace Kiv

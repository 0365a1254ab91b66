#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"

namespace Kiv {

std::atomic<uint32_t> video_rtp_start_timestamp{0};
std::atomic<int> disable_video_time_sync{0};
std::atomic<bool> mirror_sent_video{false};
std::atomic<int> disable_video_pacing{1};

namespace {

// Set from the capture start/stop path and from the application's thread while frames run on the
// capture thread: each is one pointer, stored and loaded whole.
std::atomic<FrameHook> g_capture_hook{nullptr};
std::atomic<FrameHook> g_beauty_hook{nullptr};
std::atomic<void*> g_hook_context{nullptr};

}  // namespace

void RegisterCaptureFrameCallback(void* context, FrameHook hook) {
  g_capture_hook.store(hook);
  g_hook_context.store(context);
}

void RegisterBeautyFrameCallback(void* context, FrameHook hook) {
  g_beauty_hook.store(hook);
  g_hook_context.store(context);
}

void RunFrameHooks(webrtc::VideoFrame& frame) {
  FrameHook capture = g_capture_hook.load();
  FrameHook beauty = g_beauty_hook.load();
  void* context = g_hook_context.load();
  if (capture) capture(context, frame);
  if (beauty) beauty(context, frame);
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

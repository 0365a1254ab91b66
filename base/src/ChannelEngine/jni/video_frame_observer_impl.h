// VideoFrameObserverImpl: hands the video engine's pictures to the ChannelEngine object's onCaptureVideoFrame
// / onRenderVideoFrame as direct buffers over the frame's own memory.
#ifndef KIV_CHANNELENGINE_JNI_VIDEO_FRAME_OBSERVER_IMPL_H_
#define KIV_CHANNELENGINE_JNI_VIDEO_FRAME_OBSERVER_IMPL_H_

#include <jni.h>

#include <memory>

#include "ChannelEngine/jni/media_observers.h"

namespace Kiv {

class VideoFrameObserverImpl : public VideoFrameObserver {
 public:
  // Null when the engine object is null or lacks both methods.
  static std::unique_ptr<VideoFrameObserverImpl> create(JNIEnv* env, jobject engineObject, int32_t format,
                                                        bool rotationApplied, bool mirrorApplied);
  ~VideoFrameObserverImpl() override;
  VideoFrameObserverImpl(const VideoFrameObserverImpl&) = delete;
  VideoFrameObserverImpl& operator=(const VideoFrameObserverImpl&) = delete;

  bool onCaptureVideoFrame(VideoFrame& frame) override;
  bool onRenderVideoFrame(uint32_t uid, VideoFrame& frame) override;
  int32_t getVideoFormatPreference() override { return format_; }
  bool getRotationApplied() override { return rotationApplied_; }
  bool getMirrorApplied() override { return mirrorApplied_; }

 private:
  VideoFrameObserverImpl(jobject engineObject, jmethodID capture, jmethodID render, int32_t format,
                         bool rotationApplied, bool mirrorApplied);
  bool deliver(bool render, uint32_t uid, VideoFrame& frame);

  jobject engine_;  // global
  jmethodID capture_;
  jmethodID render_;
  int32_t format_;
  bool rotationApplied_;
  bool mirrorApplied_;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_JNI_VIDEO_FRAME_OBSERVER_IMPL_H_

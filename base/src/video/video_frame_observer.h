// The application's frame observer: captured and decoded pictures handed to it by the video engine,
// optionally changed and written back.
#ifndef KIV_VIDEO_VIDEO_FRAME_OBSERVER_H_
#define KIV_VIDEO_VIDEO_FRAME_OBSERVER_H_

#include <cstdint>

namespace Kiv {

// True from onCaptureVideoFrame / onRenderVideoFrame means the picture was changed and is written back.
class VideoFrameObserver {
 public:
  enum FrameType : uint32_t { kFrameTypeYuv420 = 0, kFrameTypeRgba = 2 };

  struct VideoFrame {
    uint32_t type;  // FrameType
    uint32_t width;
    uint32_t height;
    uint32_t yStride;  // RGBA: bytes per row
    uint32_t uStride;  // 0 for RGBA
    uint32_t vStride;  // 0 for RGBA
    void* yBuffer;     // RGBA: the pixels (R, G, B, A)
    void* uBuffer;     // null for RGBA
    void* vBuffer;     // null for RGBA
    int32_t rotation;  // degrees; 0 once applied
    int64_t renderTimeMs;
  };

  virtual ~VideoFrameObserver() = default;
  virtual bool onCaptureVideoFrame(VideoFrame& frame) = 0;
  virtual bool onRenderVideoFrame(uint32_t uid, VideoFrame& frame) = 0;
  // 0 or 1: planar I420; 2: RGBA; anything else: nothing is delivered.
  virtual int32_t getVideoFormatPreference() = 0;
  virtual bool getRotationApplied() = 0;
  virtual bool getMirrorApplied() = 0;
};

}  // namespace Kiv

#endif  // KIV_VIDEO_VIDEO_FRAME_OBSERVER_H_

// The observer interfaces the JNI bridges implement: the audio engine's data observer (from the audio
// engine's own header) and the video engine's frame observer, as far as the bridges need it. The video
// engine is built later; its own header takes the frame observer over.
#ifndef KIV_CHANNELENGINE_JNI_MEDIA_OBSERVERS_H_
#define KIV_CHANNELENGINE_JNI_MEDIA_OBSERVERS_H_

#include <cstdint>

#include "audio/audio_interfaces.h"  // Kiv::DataObserver

namespace Kiv {

// Receives decoded pictures from the video engine; true means the picture was changed and is written back.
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
    void* yBuffer;     // RGBA: the pixels
    void* uBuffer;     // null for RGBA
    void* vBuffer;     // null for RGBA
    int32_t rotation;  // degrees; 0 once applied
    int64_t renderTimeMs;
  };

  virtual ~VideoFrameObserver() = default;
  virtual bool onCaptureVideoFrame(VideoFrame& frame) = 0;
  virtual bool onRenderVideoFrame(uint32_t uid, VideoFrame& frame) = 0;
  virtual int32_t getVideoFormatPreference() = 0;
  virtual bool getRotationApplied() = 0;
  virtual bool getMirrorApplied() = 0;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_JNI_MEDIA_OBSERVERS_H_

// The audio engine's data observer and the video engine's frame observer, as far as the JNI bridges implement
// them. Both engines are built later; their own headers take these interfaces over, and the bridges then
// include those instead.
#ifndef KIV_CHANNELENGINE_JNI_MEDIA_OBSERVERS_H_
#define KIV_CHANNELENGINE_JNI_MEDIA_OBSERVERS_H_

#include <cstdint>

namespace Kiv {

// Receives PCM (or encoded packets) from the audio engine with the 64-bit id it was registered with. PCM
// observers may change the samples in place.
class DataObserver {
 public:
  virtual ~DataObserver() = default;
  virtual bool dataEnabled(int64_t observerId) = 0;
  virtual bool onData(uint8_t* data, int length, int64_t observerId) = 0;
};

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

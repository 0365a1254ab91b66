// Application textures as I420 pictures: the texture is drawn (through its transform matrix) into
// a framebuffer of the application's own EGL context and read back with glReadPixels, on the
// thread that pushes it, where that context is current.
#ifndef KIV_VIDEO_TEXTURE_FRAME_READER_H_
#define KIV_VIDEO_TEXTURE_FRAME_READER_H_

#include <cstdint>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"

namespace Kiv {

enum class TextureFrameType {
  kRgb,  // GL_TEXTURE_2D
  kOes,  // GL_TEXTURE_EXTERNAL_OES (camera and decoder surfaces), sampled with samplerExternalOES
};

// One texture picture in GL orientation: texture coordinate (0, 0) is the bottom-left corner of
// the picture. The transform matrix (column-major 4 x 4, as SurfaceTexture gives it) maps unit
// texture coordinates to the coordinates the texture is sampled at.
struct TextureFrame {
  uint32_t textureId = 0;
  TextureFrameType type = TextureFrameType::kRgb;
  float transformMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  int width = 0;
  int height = 0;
};

// The picture upright (first row the top of the picture); null, with the reason logged, when no
// EGL context is current, the size is not positive (or above 8192), the texture id is 0 or GL
// fails. The application's bound framebuffer, program, textures, viewport and switched capabilities
// are as they were afterwards.
rtc::scoped_refptr<webrtc::I420Buffer> ReadTextureFrameToI420(const TextureFrame& frame);

}  // namespace Kiv

#endif  // KIV_VIDEO_TEXTURE_FRAME_READER_H_

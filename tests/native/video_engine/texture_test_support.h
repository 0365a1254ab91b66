// An application's EGL side for texture-frame tests: a surfaceless OpenGL ES 2 context made current
// on the calling thread, a known picture in a 2D texture (and as an external OES texture where the
// driver can make one), and the picture expected after a texture transform.
#ifndef KIV_TESTS_VIDEO_ENGINE_TEXTURE_TEST_SUPPORT_H_
#define KIV_TESTS_VIDEO_ENGINE_TEXTURE_TEST_SUPPORT_H_

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "libyuv/convert.h"

namespace kiv_video_test {

// The picture, top row first, RGBA: smooth and different along both axes, so flips show.
inline std::vector<uint8_t> texturePattern(int width, int height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Four bytes per pixel, row after row: at width 320, pixel (2, 1) starts at byte (320 + 2) *
      // 4 = 1288.
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      // Multiplying before dividing keeps the integer ramp; `x / width` alone would be 0
      // throughout. At width 320 red runs from 30 to 219, and at height 240 green runs from 40 to
      // 209.
      p[0] = static_cast<uint8_t>(30 + 190 * x / width);
      p[1] = static_cast<uint8_t>(40 + 170 * y / height);
      // One full sine wave across and half a cosine wave down, within 128 plus or minus 80, so the
      // value fits a byte without clipping.
      p[2] = static_cast<uint8_t>(128 + 80 * std::sin(6.2831853 * x / width) * std::cos(3.1415926 * y / height));
      p[3] = 255;
    }
  }
  return rgba;
}

// Column-major texture transforms (unit coordinates in, sampling coordinates out).
struct Transform {
  const char* name;
  // Elements 0 to 3 are the first column; 12 and 13 hold the translation of s and t.
  float m[16];
};
// As inline variables these have one address throughout the program, so a test can tell which
// transform it holds by comparing addresses.
inline constexpr Transform kIdentity{"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
// Maps s to 1 - s, so 0.25 samples at 0.75. The 1 in element 12 moves the negated range back into
// 0..1; without it every column would clamp to the left edge.
inline constexpr Transform kMirror{"mirror", {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1}};
inline constexpr Transform kVerticalFlip{"vertical flip", {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1}};
// Maps (s, t) to (1 - s, 1 - t), the mirror and the vertical flip combined.
inline constexpr Transform kHalfTurn{"half turn", {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1}};

// What reading the pattern's texture through `t` shows (nearest sampling), as I420.
inline rtc::scoped_refptr<webrtc::I420Buffer> expectedPicture(const std::vector<uint8_t>& pattern, int width,
                                                               int height, const Transform& t) {
  std::vector<uint8_t> out(pattern.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The half puts the sample at the pixel's centre. Mirrored at width 320, x = 0 gives 319.5
      // and so column 319, and x = 1 gives 318.5 and column 318. Sampling at pixel edges would
      // give 320, clamped to 319, and then 319 again.
      const float s = (x + 0.5f) / width;
      const float u = 1.0f - (y + 0.5f) / height;  // GL orientation: up is +t
      // Only the s and t rows of the matrix are applied, with no division by w, so this is right
      // for affine transforms such as the four above.
      const float s2 = t.m[0] * s + t.m[4] * u + t.m[12];
      const float u2 = t.m[1] * s + t.m[5] * u + t.m[13];
      const int column = std::min(width - 1, std::max(0, static_cast<int>(std::floor(s2 * width))));
      // Clamping mirrors GL_CLAMP_TO_EDGE on the texture.
      const int glRow = std::min(height - 1, std::max(0, static_cast<int>(std::floor(u2 * height))));
      // Back from GL's upward rows to the pattern's downward ones. At height 240, y = 0 gives GL
      // row 239 and pattern row 0; under the vertical flip it gives GL row 0 and pattern row 239.
      const int row = height - 1 - glRow;
      const size_t from = (static_cast<size_t>(row) * width + column) * 4;
      std::memcpy(&out[(static_cast<size_t>(y) * width + x) * 4], &pattern[from], 4);
    }
  }
  rtc::scoped_refptr<webrtc::I420Buffer> picture = webrtc::I420Buffer::Create(width, height);
  // libyuv names formats by little-endian word, so its ABGR is R, G, B, A in memory, the byte
  // order of the pattern.
  libyuv::ABGRToI420(out.data(), width * 4, picture->MutableDataY(), picture->StrideY(), picture->MutableDataU(),
                     picture->StrideU(), picture->MutableDataV(), picture->StrideV(), width, height);
  return picture;
}

// The application's context, current on the thread that made it.
class ApplicationGlContext {
 public:
  // Each step that fails records its reason in `error_` and returns, leaving the later handles at
  // their null values. Check ok() before using the object.
  ApplicationGlContext() {
    // Without a display this asks for the client extensions, and it returns null where EGL does
    // not support that query, hence the null check below.
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (clientExtensions && std::strstr(clientExtensions, "EGL_MESA_platform_surfaceless") && getPlatformDisplay) {
      display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    // Falls back to the default display where the surfaceless platform is missing or gave no
    // display.
    if (display_ == EGL_NO_DISPLAY) display_ = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) {
      error_ = "no EGL display";
      return;
    }
    const EGLint configAttributes[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_RENDERABLE_TYPE,
                                       EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig can succeed with no match, so the count is checked too.
    if (!eglChooseConfig(display_, configAttributes, &config, 1, &count) || count < 1) {
      error_ = "no EGL config";
      return;
    }
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttributes);
    // The pbuffer is there to give the context a surface to be current on.
    const EGLint surfaceAttributes[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, surfaceAttributes);
    if (context_ == EGL_NO_CONTEXT || surface_ == EGL_NO_SURFACE ||
        !eglMakeCurrent(display_, surface_, surface_, context_)) {
      error_ = "no current EGL context";
      return;
    }
    // eglGetProcAddress may return a non-null pointer even for a function the driver does not
    // support, so makeExternalTexture checks the extension strings as well as these pointers.
    createImage_ = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    destroyImage_ = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
    imageTarget_ =
        reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(eglGetProcAddress("glEGLImageTargetTexture2DOES"));
  }
  // Copes with a half-finished constructor by testing each handle. The context is released before
  // it is destroyed, since EGL puts off destroying one that is still current. Releasing acts on
  // the calling thread, so destroy the object on the thread that made it.
  ~ApplicationGlContext() {
    if (display_ == EGL_NO_DISPLAY) return;
    if (image_ != EGL_NO_IMAGE_KHR && destroyImage_) destroyImage_(display_, image_);
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A 2D texture holding `pattern` in GL orientation (its bottom row first in memory).
  GLuint makeTexture(const std::vector<uint8_t>& pattern, int width, int height) {
    std::vector<uint8_t> bottomUp(pattern.size());
    const size_t row = static_cast<size_t>(width) * 4;
    // GL takes the first row in memory as the bottom of the texture, so the picture's last row
    // goes first.
    for (int y = 0; y < height; ++y) std::memcpy(&bottomUp[y * row], &pattern[(height - 1 - y) * row], row);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The default minifying filter needs mipmaps, and OpenGL ES 2 samples textures whose sides are
    // not powers of two, such as 320 x 240, only with a non-mipmap filter and edge clamping.
    // Nearest filtering also matches how expectedPicture samples.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
  }

  // An external texture over the same memory as the 2D `texture` (an EGL image); 0, with the
  // reason in `why`, when the driver cannot make one.
  GLuint makeExternalTexture(GLuint texture, std::string* why) {
    const char* extensions = eglQueryString(display_, EGL_EXTENSIONS);
    const char* glExtensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (!extensions || !std::strstr(extensions, "EGL_KHR_gl_texture_2D_image") || !glExtensions ||
        !std::strstr(glExtensions, "GL_OES_EGL_image_external") || !createImage_ || !imageTarget_) {
      *why = "no EGL_KHR_gl_texture_2D_image / GL_OES_EGL_image_external";
      return 0;
    }
    // The texture's name travels as a pointer-sized integer, not as an address. `image_` has room
    // for one image, which the destructor releases.
    image_ = createImage_(display_, context_, EGL_GL_TEXTURE_2D_KHR,
                          reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(texture)), nullptr);
    if (image_ == EGL_NO_IMAGE_KHR) {
      *why = "eglCreateImageKHR failed";
      return 0;
    }
    GLuint external = 0;
    glGenTextures(1, &external);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, external);
    // No wrap mode is set because external textures already default to edge clamping; their
    // default filter is linear, so nearest has to be asked for.
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Attaches the image as the texture's storage, so no pixels are copied.
    imageTarget_(GL_TEXTURE_EXTERNAL_OES, static_cast<GLeglImageOES>(image_));
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
    if (glGetError() != GL_NO_ERROR) {
      *why = "glEGLImageTargetTexture2DOES failed";
      return 0;
    }
    return external;
  }

 private:
  // The null values tell the destructor what was never created.
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLImageKHR image_ = EGL_NO_IMAGE_KHR;
  PFNEGLCREATEIMAGEKHRPROC createImage_ = nullptr;
  PFNEGLDESTROYIMAGEKHRPROC destroyImage_ = nullptr;
  PFNGLEGLIMAGETARGETTEXTURE2DOESPROC imageTarget_ = nullptr;
  std::string error_;
};

}  // namespace kiv_video_test

#endif  // KIV_TESTS_VIDEO_ENGINE_TEXTURE_TEST_SUPPORT_H_

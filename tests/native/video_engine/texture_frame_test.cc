// Application textures read back on the thread where the application's EGL context is current:
// 2D and external (OES) textures, through transform matrices, with the application's GL state left
// as it was.
#include <gtest/gtest.h>

#include <thread>

#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "texture_test_support.h"
#include "video/texture_frame_reader.h"

namespace {

using kiv_video_test::ApplicationGlContext;
using kiv_video_test::Transform;

// Tests the step that turns an application's GL texture into an I420 picture, with no engine or
// codec in between. One test sends frames built by textureFrame through
// Kiv::ReadTextureFrameToI420, scores each result against a picture computed on the CPU, and
// queries the GL state after every read. The other passes frames that must yield no picture. An
// ApplicationGlContext is current only on the thread that builds it, so the reads that should
// succeed run on that same thread while it lives.
constexpr int kWidth = 160;
constexpr int kHeight = 96;

Kiv::TextureFrame textureFrame(GLuint id, Kiv::TextureFrameType type, const Transform& t) {
  Kiv::TextureFrame frame;
  frame.textureId = id;
  frame.type = type;
  std::copy(std::begin(t.m), std::end(t.m), frame.transformMatrix);
  frame.width = kWidth;
  frame.height = kHeight;
  return frame;
}

TEST(TextureFrameReader, ReadsTexturesThroughTheirTransform) {
  ApplicationGlContext gl;
  ASSERT_TRUE(gl.ok()) << gl.error();
  const std::vector<uint8_t> pattern = kiv_video_test::texturePattern(kWidth, kHeight);
  const GLuint rgb = gl.makeTexture(pattern, kWidth, kHeight);
  std::string why;
  const GLuint oes = gl.makeExternalTexture(rgb, &why);

  struct Case {
    Kiv::TextureFrameType type;
    GLuint id;
    // Kept as a reference because the loop below recognises the identity case by address, not by
    // comparing matrices.
    const Transform& transform;
  };
  std::vector<Case> cases = {{Kiv::TextureFrameType::kRgb, rgb, kiv_video_test::kIdentity},
                             {Kiv::TextureFrameType::kRgb, rgb, kiv_video_test::kMirror},
                             {Kiv::TextureFrameType::kRgb, rgb, kiv_video_test::kVerticalFlip},
                             {Kiv::TextureFrameType::kRgb, rgb, kiv_video_test::kHalfTurn}};
  if (oes != 0) {
    cases.push_back({Kiv::TextureFrameType::kOes, oes, kiv_video_test::kIdentity});
    cases.push_back({Kiv::TextureFrameType::kOes, oes, kiv_video_test::kVerticalFlip});
  } else {
    // Non-fatal, so the four RGB cases still run when the external texture is missing.
    ADD_FAILURE() << "no external texture on this driver: " << why;
  }

  // The application's own state, which the read-back must leave alone.
  GLuint appFramebuffer = 0, appTarget = 0;
  glGenTextures(1, &appTarget);
  glBindTexture(GL_TEXTURE_2D, appTarget);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &appFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, appFramebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, appTarget, 0);
  glViewport(1, 2, 3, 4);
  glEnable(GL_BLEND);
  glEnable(GL_SCISSOR_TEST);
  // With a 1 x 1 scissor left on, a draw would touch a single pixel, so a read-back that draws
  // without lifting it would fail the PSNR check as well. Blending with GL's default factors
  // leaves colours unchanged, so only the glIsEnabled check below covers it.
  glScissor(0, 0, 1, 1);

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type == Kiv::TextureFrameType::kOes ? "OES " : "RGB ") + c.transform.name);
    rtc::scoped_refptr<webrtc::I420Buffer> picture =
        Kiv::ReadTextureFrameToI420(textureFrame(c.id, c.type, c.transform));
    ASSERT_TRUE(picture);
    EXPECT_EQ(kWidth, picture->width());
    EXPECT_EQ(kHeight, picture->height());
    const double psnr =
        webrtc::I420PSNR(*kiv_video_test::expectedPicture(pattern, kWidth, kHeight, c.transform), *picture);
    // 45 dB means a mean squared error of about 2 (65025 / 10^4.5), which leaves room for rounding
    // in the colour conversion but not for a shifted or flipped picture.
    EXPECT_GT(psnr, 45.0);
    // Against the untransformed picture a real transform shows.
    if (&c.transform != &kiv_video_test::kIdentity) {
      EXPECT_LT(webrtc::I420PSNR(*kiv_video_test::expectedPicture(pattern, kWidth, kHeight, kiv_video_test::kIdentity),
                                 *picture),
                30.0);
    }
    // Queried after each case, so the state has to survive every read and not just the first.
    GLint framebuffer = 0, viewport[4] = {0, 0, 0, 0}, texture = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    EXPECT_EQ(static_cast<GLint>(appFramebuffer), framebuffer);
    EXPECT_EQ(1, viewport[0]);
    EXPECT_EQ(4, viewport[3]);
    EXPECT_EQ(static_cast<GLint>(appTarget), texture);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
  }
}

TEST(TextureFrameReader, RefusesWhatItCannotRead) {
  // No EGL context on this thread.
  std::thread([] {
    // Size and texture id are plausible here, which leaves the thread without a context as the
    // reason to refuse. The thread is joined before `gl` is created below.
    EXPECT_FALSE(Kiv::ReadTextureFrameToI420(textureFrame(1, Kiv::TextureFrameType::kRgb, kiv_video_test::kIdentity)));
  }).join();
  ApplicationGlContext gl;
  ASSERT_TRUE(gl.ok()) << gl.error();
  // Name 0 is GL's default texture and never one that glGenTextures returned.
  EXPECT_FALSE(Kiv::ReadTextureFrameToI420(textureFrame(0, Kiv::TextureFrameType::kRgb, kiv_video_test::kIdentity)));
  Kiv::TextureFrame bad = textureFrame(1, Kiv::TextureFrameType::kRgb, kiv_video_test::kIdentity);
  bad.width = 0;
  EXPECT_FALSE(Kiv::ReadTextureFrameToI420(bad));
  bad.width = 100000;
  EXPECT_FALSE(Kiv::ReadTextureFrameToI420(bad));
}

}  // namespace

// Graph machinery on a real off-screen context: context set-up, GL error reporting, the frame
// buffer pool, links between nodes, rotation and fill modes, programs that fail to build.
#include <GLES2/gl2.h>
#include <gmock/gmock.h>

#include <cmath>

#include "gpu_test_support.h"

namespace {

using namespace Kiv;
using kivtest::GpuTest;
using kivtest::LogCapture;

// This is a plain TEST rather than a GpuTest because it tears down the shared context and builds
// it again itself.
TEST(GpuContextTest, CreationLogsVersionAndSurfaceSize) {
  // Everything made on a context goes before it.
  GPUStreamFrame::destroyInstance();
  GPUBufferCache::destroyInstance();
  GPUVertexBufferCache::destroyInstance();
  GPUContext::destroyInstance();
  // The capture must exist before instance() is called, because the version and surface lines are
  // logged while the context is being created.
  LogCapture logs;
  GPUContext* context = GPUContext::instance();
  if (!context->initialized()) GTEST_SKIP() << "no usable off-screen EGL context on this host";
  EXPECT_EQ(1, logs.countContaining("GL Version minor:", ANDROID_LOG_INFO));
  EXPECT_EQ(1, logs.count("Create Surface width:1 height:1", ANDROID_LOG_INFO));
  EXPECT_EQ(1, context->surfaceWidth());
  EXPECT_EQ(1, context->surfaceHeight());
  EXPECT_TRUE(GPUContext::usable());
  context->makeCurrent();
  EXPECT_GE(context->maxTextureSize(), 2048);
}

TEST_F(GpuTest, CheckGLErrorNamesEachError) {
  // The provoking lambdas capture nothing, so they convert to plain function pointers; line is the
  // complete log line, with the error code printed in hex.
  struct Case {
    void (*provoke)();
    const char* line;
  };
  const Case cases[] = {
      {[] { glEnable(0x1234); }, "after probe() glError (500:GL_INVALID_ENUM)"},
      {[] { glViewport(0, 0, -1, -1); }, "after probe() glError (501:GL_INVALID_VALUE)"},
      {[] { glBindFramebuffer(GL_FRAMEBUFFER, 0); glUniform1f(0, 1.0f); },
       "after probe() glError (502:GL_INVALID_OPERATION)"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    // The last case relies on this: glUniform1f raises GL_INVALID_OPERATION when no program is in
    // use. It uses location 0 because GL silently ignores location -1.
    glUseProgram(0);
    c.provoke();
    checkGLError("probe", true, true);
    EXPECT_EQ(1, logs.count(c.line, ANDROID_LOG_ERROR)) << c.line;
    // GL holds an error until glGetError reads it, so a clean result shows that checkGLError
    // consumed it. Otherwise the error would leak into the next case.
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
  }
  // Without logIt the errors are only cleared.
  LogCapture quiet;
  glEnable(0x1234);
  checkGLError("probe", false, false);
  EXPECT_EQ(0, quiet.countContaining("glError"));
  EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
}

// Fetching does not lock a buffer; the caller does that. An unlocked buffer stays open to the next
// matching fetch, so two fetches with no lock between them may return the same object.
TEST_F(GpuTest, PoolReusesOnlyUnlockedBuffersOfTheSameKind) {
  LogCapture logs;
  GPUBufferCache* pool = GPUBufferCache::instance();
  GPUFrameBuffer* a = pool->fetchFrameBuffer(37, 21, false);
  EXPECT_EQ(1, logs.count("create: size[37,21] format[1908,1908,1401]", ANDROID_LOG_DEBUG));
  a->lock();
  GPUFrameBuffer* b = pool->fetchFrameBuffer(37, 21, false);
  EXPECT_NE(a, b);
  a->unlock();
  // Both a and b are unlocked here, since b was never locked, and the pool is expected to hand
  // back a, the one made first.
  EXPECT_EQ(a, pool->fetchFrameBuffer(37, 21, false));
  // The two creations are a and b, so the third fetch made nothing new.
  EXPECT_EQ(2, logs.countContaining("create: size[37,21]"));

  // Different size, kind or options never share.
  EXPECT_NE(a, pool->fetchFrameBuffer(21, 37, false));
  GPUFrameBuffer* textureOnly = pool->fetchFrameBuffer(37, 21, true);
  EXPECT_NE(a, textureOnly);
  // GL never generates the name 0 for a framebuffer object, so 0 marks a buffer that has a texture
  // but nothing to render into.
  EXPECT_EQ(0u, textureOnly->framebuffer());
  EXPECT_NE(0u, a->framebuffer());
  GPUTextureOptions nearest;
  nearest.minFilter = nearest.magFilter = GL_NEAREST;
  // Size and kind match a here; the filter settings alone must be enough to rule out sharing.
  EXPECT_NE(a, pool->fetchFrameBuffer(37, 21, nearest, false));

  // Texture-only buffers come back to the pool too.
  textureOnly->lock();
  textureOnly->unlock();
  EXPECT_EQ(textureOnly, pool->fetchFrameBuffer(37, 21, true));
}

TEST_F(GpuTest, UnlockBelowZeroLogsAndKeepsCount) {
  LogCapture logs;
  GPUFrameBuffer* buffer = GPUBufferCache::instance()->fetchFrameBuffer(8, 8, false);
  // The buffer was fetched but not locked, so its count is already 0. The surplus unlock must
  // leave it there; a count of -1 would make the next lock yield 0 and the buffer would look free
  // while in use.
  buffer->unlock();
  EXPECT_EQ(0, buffer->lockCount());
  const std::string line = "framebuffer[" + std::to_string(buffer->texture()) +
                           "] unlock error! referencecount[0]";
  EXPECT_EQ(1, logs.count(line, ANDROID_LOG_ERROR));
}

TEST_F(GpuTest, MalformedSizesLogInsteadOfCrashing) {
  LogCapture logs;
  GPUBufferCache* pool = GPUBufferCache::instance();
  GPUFrameBuffer* empty = pool->fetchFrameBuffer(0, 0, false);
  ASSERT_NE(nullptr, empty);
  // Each side is 1,048,576 texels, more than the texture allocation can accept. The GL error is
  // logged, yet the caller still gets an object and not null.
  GPUFrameBuffer* huge = pool->fetchFrameBuffer(1u << 20, 1u << 20, false);
  ASSERT_NE(nullptr, huge);
  EXPECT_GE(logs.countContaining("after generateTexture() glError"), 1);
  // A filter fed a 0 x 0 picture renders nothing useful but survives.
  GPUFilter copy;
  std::vector<uint8_t> none;
  GPUPicture picture(none.data(), 0, 0);
  GPURawOutput out(true);
  picture.addTarget(&copy, 0);
  copy.addTarget(&out, 0);
  // The frame travels from picture through copy to out, so every stage has to cope with the empty
  // size; the zero byte count is read at the far end.
  picture.processImage();
  EXPECT_EQ(0u, out.frameBytes());
}

TEST_F(GpuTest, TargetsAreLinkedBothWays) {
  LogCapture logs;
  GPUFilter source, a, b;
  EXPECT_EQ(-1, source.addTarget(nullptr, 0));
  EXPECT_EQ(1, logs.count("addTarget NULL!", ANDROID_LOG_ERROR));

  // Removing from an empty list must be harmless apart from the log line.
  source.removeTarget(&a);
  EXPECT_EQ(1, logs.count("GPUOutput::removeTarget() from empty target list!", ANDROID_LOG_ERROR));

  EXPECT_EQ(0, source.addTarget(&a, 0));
  // Adding a target that is already linked moves it to the new slot instead of listing it twice.
  // That is why targets() holds a once and its index reads 1, while b, added later, has 0.
  EXPECT_EQ(1, source.addTarget(&a, 1));
  source.addTarget(&b, 0);
  EXPECT_THAT(source.targets(), testing::ElementsAre(&a, &b));
  EXPECT_THAT(source.targetIndexes(), testing::ElementsAre(1, 0));

  source.removeTarget(&a);
  EXPECT_THAT(source.targets(), testing::ElementsAre(&b));
  {
    // The inner scope ends this filter's life while source still points at it. If its destructor
    // did not unlink it, source would keep a dangling pointer and use it on the next frame.
    GPUFilter shortLived;
    source.addTarget(&shortLived, 0);
  }  // a destroyed target leaves its sources
  EXPECT_THAT(source.targets(), testing::ElementsAre(&b));
  source.removeAllTargets();
  EXPECT_TRUE(source.targets().empty());
}

TEST_F(GpuTest, InputSlotsRejectBadIndexesAndNull) {
  LogCapture logs;
  GPUFilter filter;
  GPUFrameBuffer* buffer = GPUBufferCache::instance()->fetchFrameBuffer(4, 4, false);
  // None of these three calls may take a lock. A lock taken for a rejected input would have no
  // matching unlock, and the buffer would not return to the pool.
  filter.setInputFrameBuffer(buffer, 3);
  filter.setInputFrameBuffer(buffer, -1);
  filter.setInputFrameBuffer(nullptr, 0);
  EXPECT_EQ(1, logs.count("GPUInput::setInputFrameBuffer(3) overflow!", ANDROID_LOG_ERROR));
  EXPECT_EQ(1, logs.count("GPUInput::setInputFrameBuffer(-1) overflow!", ANDROID_LOG_ERROR));
  EXPECT_EQ(1, logs.count("setInputFrameBuffer NULL!", ANDROID_LOG_ERROR));
  EXPECT_EQ(0, buffer->lockCount());
  filter.setInputFrameBuffer(buffer, 0);
  // An accepted buffer is locked by the slot, which keeps the pool from handing it out again
  // before the filter has rendered.
  EXPECT_EQ(1, buffer->lockCount());
  // No size was set on the filter, so 4 x 4 comes from the buffer itself.
  EXPECT_EQ(std::make_pair(4u, 4u), filter.inputSize());
}

TEST_F(GpuTest, FillModesScaleTheQuad) {
  struct Case {
    int mode;
    float x, y;
  };
  // A 640 x 480 picture goes into a 480 x 640 output. Fit scales it to the width 480, giving a
  // height of 360, and 360 / 640 = 0.5625. Crop scales it to the height 640, giving a width of
  // 853.3, and 853.3 / 480 = 640 / 360, so the sides overhang. The unknown mode 7 behaves as
  // stretch.
  const Case cases[] = {{GPUFilter::kFillStretch, 1, 1},
                        {GPUFilter::kFillFit, 1, 0.5625f},
                        {GPUFilter::kFillCrop, 640.0f / 360.0f, 1},
                        {7, 1, 1}};
  for (const Case& c : cases) {
    GPUFilter filter;
    filter.setOutputSize(480, 640);
    filter.setInputSize(640, 480);
    filter.setFillMode(c.mode);
    // The quad is four x, y pairs; the first and the last are opposite corners, so checking those
    // two fixes both scales and their signs.
    const float* v = filter.vertices();
    EXPECT_NEAR(-c.x, v[0], 1e-4) << c.mode;
    EXPECT_NEAR(-c.y, v[1], 1e-4) << c.mode;
    EXPECT_NEAR(c.x, v[6], 1e-4) << c.mode;
    EXPECT_NEAR(c.y, v[7], 1e-4) << c.mode;
  }
  // With no sizes set there is no aspect ratio to work from, and the quad must stay at full width.
  GPUFilter unsized;
  unsized.setFillMode(GPUFilter::kFillFit);
  EXPECT_EQ(1.0f, unsized.vertices()[6]);
}

// Expected source texel of a 2 x 2 picture for each output texel, from the rotation table.
std::vector<int> expectedOrder(int mode) {
  // The table gives a source coordinate for each of four output corners, in the order (0,0),
  // (1,0), (0,1), (1,1). The loop blends them bilinearly, as the rasteriser does across the quad.
  const float* t = rotationCoordinates(mode);
  std::vector<int> order;
  for (int oy = 0; oy < 2; ++oy) {
    for (int ox = 0; ox < 2; ++ox) {
      // Sampling at texel centres, 0.25 and 0.75, keeps the result away from the border between
      // texels, where truncation could go either way.
      const float u = (ox + 0.5f) / 2, v = (oy + 0.5f) / 2;
      const float sx = t[0] * (1 - u) * (1 - v) + t[2] * u * (1 - v) + t[4] * (1 - u) * v +
                       t[6] * u * v;
      const float sy = t[1] * (1 - u) * (1 - v) + t[3] * u * (1 - v) + t[5] * (1 - u) * v +
                       t[7] * u * v;
      // The source point becomes row * 2 + column: sx = 0.75 and sy = 0.25 give column 1 of row 0,
      // which is index 1.
      order.push_back(static_cast<int>(sy * 2) * 2 + static_cast<int>(sx * 2));
    }
  }
  return order;
}

TEST_F(GpuTest, RotationModesMoveTexelsAsTheTableSays) {
  const std::vector<uint8_t> picture = {10, 0, 0, 255, 20, 0, 0, 255, 30, 0, 0, 255, 40, 0, 0, 255};
  // These orders are written out by hand, so a mistake in the rotation table is caught here;
  // comparing the rendering with the table alone would let both be wrong together.
  const std::vector<std::vector<int>> known = {
      {0, 1, 2, 3}, {1, 3, 0, 2}, {2, 0, 3, 1}, {2, 3, 0, 1},
      {1, 0, 3, 2}, {3, 1, 2, 0}, {0, 2, 1, 3}, {3, 2, 1, 0}};
  // The table covers modes 0 to 7. Modes 8 and 9 check that values beyond it act as mode 0.
  for (int mode = 0; mode <= 9; ++mode) {
    GPUFilter copy;
    copy.setInputRotation(mode);
    std::vector<uint8_t> out = kivtest::renderThrough(copy, picture, 2, 2);
    ASSERT_EQ(16u, out.size());
    const std::vector<int> order = expectedOrder(mode);
    EXPECT_EQ(order, known[mode > 7 ? 0 : mode]) << "mode " << mode;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(picture[order[i] * 4], out[i * 4]) << "mode " << mode;
  }
}

TEST_F(GpuTest, DisabledFilterPassesItsInputBufferThrough) {
  const std::vector<uint8_t> picture = kivtest::solid(4, 4, 1, 2, 3, 4);
  GPUFilter swizzle(kGPUBGRAFragmentShader, 1);
  swizzle.disable();
  std::vector<uint8_t> passed = kivtest::renderThrough(swizzle, picture, 4, 4);
  EXPECT_EQ(picture, passed);
  // The same object is switched back on, so a render made while disabled must not leave it
  // bypassed. The shader then swaps red and blue, turning (1,2,3,4) into (3,2,1,4).
  swizzle.enable();
  std::vector<uint8_t> swapped = kivtest::renderThrough(swizzle, picture, 4, 4);
  EXPECT_EQ(kivtest::solid(4, 4, 3, 2, 1, 4), swapped);
}

TEST_F(GpuTest, FilterRendersOnlyWhenAllInputsArePresent) {
  GPUBufferCache* pool = GPUBufferCache::instance();
  GPUFilter twoInputs(kGPUCopyFragmentShader, 2);
  int renders = 0;
  // The callback is a plain function pointer with a user pointer, so the counter's address is
  // passed along and must outlive the filter's renders.
  twoInputs.setCompletionCallback([](GPUOutput*, void* n) { ++*static_cast<int*>(n); }, &renders);
  GPUFrameBuffer* a = pool->fetchFrameBuffer(4, 4, false);
  twoInputs.setInputFrameBuffer(a, 0);
  twoInputs.newFrameReady(0, 0);
  EXPECT_EQ(0, renders);
  GPUFrameBuffer* b = pool->fetchFrameBuffer(4, 4, false);
  // Slot 0 holds a lock on a, so the pool has to supply a different buffer.
  ASSERT_NE(a, b);
  twoInputs.setInputFrameBuffer(b, 1);
  twoInputs.newFrameReady(0, 1);
  EXPECT_EQ(1, renders);
  // The inputs were unlocked and cleared after the render.
  EXPECT_EQ(0, a->lockCount());
  EXPECT_EQ(0, b->lockCount());
  EXPECT_EQ(nullptr, twoInputs.inputFrameBuffer(0));
}

TEST_F(GpuTest, GroupRunsItsChainAndPassesThroughWhenDisabled) {
  GPUFilter first(kGPUBGRAFragmentShader, 1);
  GPUFilter last(kGPUARGBFragmentShader, 1);
  first.addTarget(&last, 0);
  GPUGroupFilter group;
  EXPECT_EQ("GroupFilter", group.name());
  // The group is given just the ends of the chain; the link between them was made by addTarget
  // above. Order matters: swapping the two swizzles would give (2,1,4,3) instead of (4,3,2,1).
  group.setFilters(&first, &last);
  const std::vector<uint8_t> picture = kivtest::solid(4, 2, 1, 2, 3, 4);
  // BGRA then ARGB of (1,2,3,4): (3,2,1,4) -> (4,3,2,1).
  EXPECT_EQ(kivtest::solid(4, 2, 4, 3, 2, 1), kivtest::renderThrough(group, picture, 4, 2));
  group.disable();
  EXPECT_EQ(picture, kivtest::renderThrough(group, picture, 4, 2));
}

TEST_F(GpuTest, BrokenShadersAreLoggedAndRenderWithoutProgram) {
  LogCapture logs;
  // The shader is built in the constructor, so the capture has to start first. One bad source
  // produces a line at each stage: compile, shader, link and program creation.
  GPUFilter broken("this is not glsl", 1, "broken");
  EXPECT_EQ(1, logs.countContaining("Could not compile shader 35632:", ANDROID_LOG_ERROR));
  EXPECT_EQ(1, logs.count("Pixorand Error: Link Framgment Shader Error![0]", ANDROID_LOG_ERROR));
  EXPECT_EQ(1, logs.count("Pixorand Error: Link program Error[0]!", ANDROID_LOG_ERROR));
  EXPECT_EQ(1, logs.count("Program create Error!", ANDROID_LOG_ERROR));
  EXPECT_EQ(0u, broken.program().id());
  std::vector<uint8_t> out = kivtest::renderThrough(broken, kivtest::solid(2, 2, 9, 9, 9), 2, 2);
  // With program 0 the drawn colours mean nothing, so just the size is checked: 2 x 2 texels of 4
  // bytes.
  EXPECT_EQ(16u, out.size());
}

TEST_F(GpuTest, MissingUniformsAndAttributesAreLogged) {
  LogCapture logs;
  GPUFilter filter(kGPUCopyFragmentShader, 1, "probe_filter");
  filter.setFloat("noSuchUniform", 1);
  EXPECT_EQ(1, logs.count("filter[probe_filter] uniformIndex(noSuchUniform) not found!",
                          ANDROID_LOG_ERROR));
  GPUContextLock lock;
  // A missing attribute gives two lines, one from the lookup and one from the enable call that
  // gave up because of it.
  filter.program().enableAttribArray("noSuchAttribute");
  EXPECT_EQ(1, logs.count("filter[probe_filter] attributeIndex(noSuchAttribute) not found!",
                          ANDROID_LOG_ERROR));
  EXPECT_EQ(1, logs.count("enableAttribArray noSuchAttribute error!", ANDROID_LOG_ERROR));
}

TEST_F(GpuTest, DeferredCallsRunOnceBeforeTheNextStreamFrame) {
  int calls = 0;
  GPUContext::instance()->addDeferredCall([](void* n) { ++*static_cast<int*>(n); }, &calls);
  // The first frame runs the queued call and drops it from the queue; the second shows that it is
  // not run again. The queue holds the address of a local, so the call has to run before the test
  // returns.
  GPUStreamFrame::instance()->newFrameReady(0, 0);
  GPUStreamFrame::instance()->newFrameReady(0, 0);
  EXPECT_EQ(1, calls);
  GPUStreamFrame::destroyInstance();
}

}  // namespace

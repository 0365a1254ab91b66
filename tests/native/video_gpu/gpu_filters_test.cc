// Concrete filters on a real off-screen context, checked against CPU references: YUV to RGB
// conversions, RGB to YUV, the packers, whitening, smoothing, the colour stage, blur, blend and
// the output swizzles.
#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>

#include "gpu_test_support.h"

namespace {

using namespace Kiv;
using kivtest::GpuTest;
using kivtest::Lcg;
using kivtest::LogCapture;

// Clamping comes before the cast because a byte would wrap: 1.2 * 255 = 306 would be stored as 50
// instead of 255.
uint8_t toByte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

// CPU reference of the conversion to RGB.
void yuvToRgb(int y, int u, int v, uint8_t rgb[3]) {
  // Luma is taken as full range, with no offset of 16. Chroma 128 is not quite neutral, as 128 /
  // 255 - 0.5 is about 0.002; it lifts red by about 0.7 of a level, so luma 100 gives red 101.
  const double Y = y / 255.0, U = u / 255.0 - 0.5, V = v / 255.0 - 0.5;
  rgb[0] = toByte(Y + 1.4 * V);
  rgb[1] = toByte(Y - 0.343 * U - 0.711 * V);
  rgb[2] = toByte(Y + 1.765 * U);
}

void expectNear(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual, int tol,
                const std::string& what) {
  // The size check leaves this helper at once, which keeps the loop below from reading past the
  // shorter vector.
  ASSERT_EQ(expected.size(), actual.size()) << what;
  int worst = 0;
  size_t where = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const int d = std::abs(int(expected[i]) - int(actual[i]));
    // Just the worst byte is reported, with its position, so one wrong picture gives one message
    // instead of thousands.
    if (d > worst) {
      worst = d;
      where = i;
    }
  }
  EXPECT_LE(worst, tol) << what << ": byte " << where << " expected " << int(expected[where])
                        << " got " << int(actual[where]);
}

// Planar YUV input through the raw input (the conversion filter) into RGBA.
std::vector<uint8_t> convertRaw(const std::vector<uint8_t>& data, uint32_t w, uint32_t h,
                                int format) {
  GPURawInput input(format);
  GPURawOutput out(true);
  // The link must be made before upload(), which is the step that pushes the picture through to
  // out.
  input.addTarget(&out, 0);
  input.upload(data.data(), w, h, format);
  const uint8_t* pixels = out.read(nullptr, 0);
  // The bytes are copied because out is a local and goes away on return. A null result, meaning
  // nothing was rendered, becomes an empty vector.
  return pixels ? std::vector<uint8_t>(pixels, pixels + out.frameBytes()) : std::vector<uint8_t>();
}

TEST_F(GpuTest, YuvLayoutsConvertToRgbLikeTheCpuReference) {
  const uint32_t w = 16, h = 8;
  struct Case {
    int u, v;
  };
  // The pairs run from near-neutral to strong. With v = 240 red gains about 0.62 and clips for
  // lumas above about 97, so clamping in the shader is tested too.
  const Case chroma[] = {{128, 128}, {90, 200}, {200, 60}, {16, 240}};
  const int formats[] = {kGPUFormatNV12, kGPUFormatNV21, kGPUFormatYUV420P};
  for (const Case& c : chroma) {
    std::vector<uint8_t> y(w * h);
    // Luma stays within 16 to 235 and differs between neighbours, so a shifted or flipped picture
    // would show.
    for (uint32_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(16 + (i * 7) % 220);
    std::vector<uint8_t> expected(w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
      yuvToRgb(y[i], c.u, c.v, &expected[i * 4]);
      expected[i * 4 + 3] = 255;
    }
    for (int format : formats) {
      std::vector<uint8_t> data(y);
      // There is one chroma pair for each 2 x 2 block, so 16 x 8 has 128 luma bytes and 32 pairs.
      // NV12 stores U first and NV21 stores V first; the planar layout is added after the loop.
      for (uint32_t i = 0; i < w * h / 4; ++i) {
        if (format == kGPUFormatYUV420P) continue;
        data.push_back(static_cast<uint8_t>(format == kGPUFormatNV12 ? c.u : c.v));
        data.push_back(static_cast<uint8_t>(format == kGPUFormatNV12 ? c.v : c.u));
      }
      if (format == kGPUFormatYUV420P) {
        data.insert(data.end(), w * h / 4, static_cast<uint8_t>(c.u));
        data.insert(data.end(), w * h / 4, static_cast<uint8_t>(c.v));
      }
      // Chroma is constant over the picture, so the way the GPU interpolates it cannot matter and
      // the tolerance of 2 covers rounding alone.
      expectNear(expected, convertRaw(data, w, h, format), 2,
                 "format " + std::to_string(format) + " u " + std::to_string(c.u));
    }
  }
}

TEST_F(GpuTest, RawInputRgbaAndUnknownFormats) {
  const std::vector<uint8_t> picture = kivtest::solid(8, 4, 10, 20, 30, 40);
  EXPECT_EQ(picture, convertRaw(picture, 8, 4, kGPUFormatRGBA));
  // Codes 4 and 5 keep the conversion in place.
  LogCapture logs;
  // Starting from NV12 gives the input a conversion filter that the unknown codes could wrongly
  // replace. Format and filter name are both checked, as one could change without the other.
  GPURawInput input(kGPUFormatNV12);
  input.upload(picture.data(), 8, 4, 4);
  input.upload(picture.data(), 8, 4, 5);
  EXPECT_EQ(kGPUFormatNV12, input.format());
  EXPECT_EQ("NV12ToRGBFilter", input.conversion()->name());
  // Sizes with nothing in them are ignored.
  input.upload(picture.data(), 0, 4, kGPUFormatNV12);
  input.upload(nullptr, 8, 4, kGPUFormatNV12);
}

TEST_F(GpuTest, OddAndTinySizesNeverCrash) {
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{1, 1}, {3, 5}, {5, 3}, {2, 1}, {7, 7}, {6, 2}};
  const int formats[] = {kGPUFormatRGBA, kGPUFormatNV21, kGPUFormatYUV420P, kGPUFormatNV12};
  for (const Size& s : sizes) {
    // Four bytes per pixel are enough for every format tried, even with chroma rounded up: 1 x 1
    // would need at most 3 bytes in a YUV layout. Reads therefore stay inside the vector.
    const std::vector<uint8_t> data(size_t{s.w} * s.h * 4, 128);
    for (int format : formats) {
      std::vector<uint8_t> out = convertRaw(data, s.w, s.h, format);
      // Whatever is rendered has the picture's size; with no chroma plane nothing is.
      EXPECT_TRUE(out.empty() || out.size() == size_t{s.w} * s.h * 4) << s.w << "x" << s.h;
    }
    GPUToYUV420Filter toI420;
    GPUToNV12Filter toNv12;
    // The packers' results are ignored here, since widths such as 1 or 3 do not fill a whole
    // output texel; the test asks just that rendering them survives.
    kivtest::renderThrough(toI420, data, s.w, s.h);
    kivtest::renderThrough(toNv12, data, s.w, s.h);
  }
}

TEST_F(GpuTest, RgbToYuvMatchesTheCoefficients) {
  struct Case {
    uint8_t r, g, b;
  };
  // Each primary isolates one column of the matrix, so a wrong coefficient shows up in a single
  // case.
  const Case cases[] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
                        {120, 60, 200}};
  for (const Case& c : cases) {
    GPURGBToYUVFilter filter;
    std::vector<uint8_t> out = kivtest::renderThrough(filter, kivtest::solid(4, 4, c.r, c.g, c.b), 4, 4);
    const double R = c.r / 255.0, G = c.g / 255.0, B = c.b / 255.0;
    // Pure red gives Y = 76 and U = 84, while V reaches 1.0012 and is clamped to 255, so the
    // reference needs the clamp as well.
    const std::vector<uint8_t> expected = kivtest::solid(
        4, 4, toByte(0.2984 * R + 0.5875 * G + 0.1142 * B),
        toByte(-0.1690 * R - 0.3328 * G + 0.5019 * B + 0.5),
        toByte(0.5012 * R - 0.4196 * G - 0.0815 * B + 0.5));
    // Black puts chroma at 0.5 * 255 = 127.5, exactly between two bytes, and the GPU may round it
    // either way; hence the tolerance of 1.
    expectNear(expected, out, 1, "rgb " + std::to_string(c.r));
  }
}

// A YUV picture held as RGBA (Y, U, V in red, green, blue), chroma constant over 2 x 2 blocks.
struct YuvPicture {
  // Luma has w * h bytes and each chroma plane a quarter of that. The separate planes are the
  // expected packer output, and rgba holds the same samples as packer input.
  uint32_t w, h;
  std::vector<uint8_t> rgba, y, u, v;
};

// Both sides must be even. The chroma planes are sized w * h / 4 with rows of w / 2, and an odd
// side could make the index run past their end.
YuvPicture makeYuvPicture(uint32_t w, uint32_t h, uint32_t seed) {
  YuvPicture p{w, h, std::vector<uint8_t>(w * h * 4), std::vector<uint8_t>(w * h),
               std::vector<uint8_t>(w * h / 4), std::vector<uint8_t>(w * h / 4)};
  Lcg rng(seed);
  for (uint32_t i = 0; i < w * h / 4; ++i) {
    p.u[i] = static_cast<uint8_t>(rng.range(0, 255));
    p.v[i] = static_cast<uint8_t>(rng.range(0, 255));
  }
  for (uint32_t row = 0; row < h; ++row) {
    for (uint32_t col = 0; col < w; ++col) {
      // The four pixels of a block share one chroma index. At w = 12, row 3 and column 5 give 1 *
      // 6 + 2 = 8, the same as row 2 and column 4.
      const uint32_t i = row * w + col, ci = (row / 2) * (w / 2) + col / 2;
      p.y[i] = static_cast<uint8_t>(rng.range(0, 255));
      p.rgba[i * 4] = p.y[i];
      p.rgba[i * 4 + 1] = p.u[ci];
      p.rgba[i * 4 + 2] = p.v[ci];
      p.rgba[i * 4 + 3] = 255;
    }
  }
  return p;
}

TEST_F(GpuTest, PackersProduceTheExactPlanarLayouts) {
  struct Size {
    uint32_t w, h;
  };
  // 12 x 6 leaves the U/V boundary in the middle of an output row.
  const Size sizes[] = {{16, 8}, {12, 6}, {8, 2}, {64, 36}};
  for (const Size& s : sizes) {
    // Chroma is equal within each block, so averaging returns the exact value and the layouts
    // below can be compared byte for byte.
    const YuvPicture p = makeYuvPicture(s.w, s.h, s.w * 31 + s.h);
    std::vector<uint8_t> i420(p.y), nv12(p.y), nv21(p.y);
    i420.insert(i420.end(), p.u.begin(), p.u.end());
    i420.insert(i420.end(), p.v.begin(), p.v.end());
    for (size_t i = 0; i < p.u.size(); ++i) {
      nv12.push_back(p.u[i]);
      nv12.push_back(p.v[i]);
      nv21.push_back(p.v[i]);
      nv21.push_back(p.u[i]);
    }
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    GPUToYUV420Filter toI420;
    GPUToNV12Filter toNv12;
    GPUToNV21Filter toNv21;
    EXPECT_EQ(i420, kivtest::renderThrough(toI420, p.rgba, s.w, s.h)) << "I420 " << size;
    EXPECT_EQ(nv12, kivtest::renderThrough(toNv12, p.rgba, s.w, s.h)) << "NV12 " << size;
    EXPECT_EQ(nv21, kivtest::renderThrough(toNv21, p.rgba, s.w, s.h)) << "NV21 " << size;
    // Each output RGBA texel carries four packed bytes. For 12 x 6 that is 3 x 9 texels, or 108
    // bytes, which equals 72 luma plus 18 U plus 18 V.
    EXPECT_EQ(std::make_pair(s.w / 4, s.h * 3 / 2), toI420.outputSize());
  }
}

TEST_F(GpuTest, PackersAverageEachChromaBlock) {
  // Chroma that varies inside a 2 x 2 block comes out as the block's mean.
  std::vector<uint8_t> rgba = kivtest::solid(4, 2, 100, 0, 0);
  const uint8_t us[8] = {10, 30, 200, 200, 50, 70, 100, 120};
  // U travels in the green channel. The first four values are the upper row and the last four the
  // lower, so the left block takes 10, 30, 50 and 70.
  for (int i = 0; i < 8; ++i) rgba[i * 4 + 1] = us[i];
  GPUToYUV420Filter pack;
  std::vector<uint8_t> out = kivtest::renderThrough(pack, rgba, 4, 2);
  // The 4 x 2 picture packs to 8 luma, 2 U and 2 V bytes, which puts the two U means at positions
  // 8 and 9.
  ASSERT_EQ(12u, out.size());
  EXPECT_NEAR(40, out[8], 1);   // (10 + 30 + 50 + 70) / 4
  EXPECT_NEAR(155, out[9], 1);  // (200 + 200 + 100 + 120) / 4
}

TEST_F(GpuTest, PackersWarnAboutWidthsThatAreNotMultiplesOfFour) {
  LogCapture logs;
  GPUToYUV420Filter pack;
  pack.setInputSize(482, 640);
  EXPECT_EQ(1, logs.count(
                   "Pixorand Error: frame width[482] is not multiple of 4. YUV420 data may be wrong!",
                   ANDROID_LOG_ERROR));
  // The width is divided by 4 and rounded down, so 482 gives 120, and the height grows to 640 * 3
  // / 2 = 960. The warning does not stop the size from being set.
  EXPECT_EQ(std::make_pair(120u, 960u), pack.outputSize());
  pack.setInputSize(480, 640);
  // The count is still 1, so the valid width 480 added no second warning.
  EXPECT_EQ(1, logs.countContaining("is not multiple of 4"));
}

// The weights match the RGB to YUV test and add up to 1.0001, so a grey g comes back as almost
// exactly g / 255.
double yOf(const uint8_t* px) {
  return 0.2984 * px[0] / 255.0 + 0.5875 * px[1] / 255.0 + 0.1142 * px[2] / 255.0;
}

TEST_F(GpuTest, WhiteningCurveLiftsMidTonesByLevel) {
  struct Case {
    float level;
    uint8_t grey;
    double expectedY;
  };
  // Greys 51 and 230 lie where the curve leaves its input alone. Level 0.5 lands about halfway
  // between the untouched 0.502 and the full 0.6029.
  const Case cases[] = {
      {0, 51, 0.2}, {0, 128, 128 / 255.0}, {0, 204, 0.8},  // level 0: identity
      {1, 128, 0.6029},                                   // 0.5 -> 0.6 (0.502 on the curve)
      {1, 153, 0.7},                                      // 0.6 -> 0.7
      {1, 51, 0.2},     {1, 230, 230 / 255.0},            // ends of the curve stay
      {0.5f, 128, 0.5529},
  };
  for (const Case& c : cases) {
    GPUWhiteningFilter filter;
    filter.setWhiteningLevel(c.level);
    std::vector<uint8_t> out = kivtest::renderThrough(filter, kivtest::solid(4, 4, c.grey, c.grey, c.grey), 4, 4);
    ASSERT_EQ(64u, out.size());
    // The tolerance of 0.006 is about one and a half byte levels, far below the shift of 0.1 at
    // full level.
    EXPECT_NEAR(c.expectedY, yOf(out.data()), 0.006) << "level " << c.level << " grey " << int(c.grey);
    EXPECT_NEAR(out[0], out[2], 2) << "stays grey";
  }
}

TEST_F(GpuTest, WhiteningLevelLogsAndNegativeKeepsThePrevious) {
  LogCapture logs;
  GPUWhiteningFilter filter;
  filter.setWhiteningLevel(1);
  filter.setWhiteningLevel(-1);
  EXPECT_EQ(1, logs.count("RGB Brighten level:1.000000", ANDROID_LOG_INFO));
  EXPECT_EQ(1, logs.count("RGB Brighten level:-1.000000", ANDROID_LOG_INFO));
  EXPECT_EQ(1.0f, filter.level());
  std::vector<uint8_t> out = kivtest::renderThrough(filter, kivtest::solid(4, 4, 153, 153, 153), 4, 4);
  // The render confirms that the curve in use is still that of level 1, not merely the stored
  // number: 153 is 0.6 and comes out near 0.7.
  EXPECT_NEAR(0.7, yOf(out.data()), 0.006);
}

struct RegionStats {
  double mean, variance;
};

// The bounds are half-open, so x1 and y1 are excluded, and the region must not be empty because
// the sums are divided by its pixel count. Variance is the mean of the squares minus the square of
// the mean.
RegionStats greenStats(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t x0, uint32_t x1,
                       uint32_t y0, uint32_t y1) {
  double sum = 0, sq = 0;
  int n = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      const double g = rgba[(y * w + x) * 4 + 1] / 255.0;
      sum += g;
      sq += g * g;
      ++n;
    }
  }
  const double mean = sum / n;
  return {mean, sq / n - mean * mean};
}

TEST_F(GpuTest, SmoothingReducesNoiseAndKeepsEdges) {
  const uint32_t w = 128, h = 128;
  std::vector<uint8_t> picture(w * h * 4);
  Lcg rng(7);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int base = x < w / 2 ? 110 : 190;  // a hard edge down the middle
      // Noise of up to 6 levels gives 104 to 116 on the left and 184 to 196 on the right. Nothing
      // clips, and the two sides cannot be confused.
      const uint8_t g = static_cast<uint8_t>(base + rng.range(-6, 6));
      uint8_t* px = &picture[(y * w + x) * 4];
      px[0] = px[1] = px[2] = g;
      px[3] = 255;
    }
  }
  GPUSmoothFilter filter;
  EXPECT_TRUE(filter.disabled()) << "strength 0 bypasses the filter";
  // The comparison is exact, since a bypassed filter hands its input on unchanged.
  EXPECT_EQ(picture, kivtest::renderThrough(filter, picture, w, h));

  filter.setSmoothStrength(1);
  EXPECT_FALSE(filter.disabled());
  std::vector<uint8_t> out = kivtest::renderThrough(filter, picture, w, h);
  ASSERT_EQ(picture.size(), out.size());
  // Region interiors away from the edge and the border.
  const RegionStats leftBefore = greenStats(picture, w, 8, 48, 8, 120);
  const RegionStats rightBefore = greenStats(picture, w, 80, 120, 8, 120);
  const RegionStats leftAfter = greenStats(out, w, 8, 48, 8, 120);
  const RegionStats rightAfter = greenStats(out, w, 80, 120, 8, 120);
  // Half the variance means that the typical deviation falls to about 0.7 of what it was.
  EXPECT_LT(leftAfter.variance, leftBefore.variance * 0.5);
  EXPECT_LT(rightAfter.variance, rightBefore.variance * 0.5);
  // The edge keeps its height: the step between the regions shrinks by a few percent at most.
  const double stepBefore = rightBefore.mean - leftBefore.mean;
  const double stepAfter = rightAfter.mean - leftAfter.mean;
  // The step is about 80 levels, so at least 68 must survive. Noise reduction alone would not
  // prove this, as a plain blur passes the variance checks too.
  EXPECT_GT(stepAfter, stepBefore * 0.85);
  // Across the edge itself the transition stays sharp: 2 pixels either side differ by the step.
  const double nearLeft = greenStats(out, w, 61, 62, 8, 120).mean;
  const double nearRight = greenStats(out, w, 66, 67, 8, 120).mean;
  // Each sample is a single column, 61 or 66, with two pixels between it and the edge at 64.
  // Averaging over 112 rows evens out the noise left in it.
  EXPECT_GT(nearRight - nearLeft, stepBefore * 0.8);

  filter.setSmoothStrength(0);
  // Returning to strength 0 must restore the bypass after the filter has been active.
  EXPECT_TRUE(filter.disabled());
}

TEST_F(GpuTest, ColourStageDarkensOnlyBrightAreasWithItsDefaults) {
  struct Case {
    uint8_t grey;
    double expected;
  };
  // l = 0.9 becomes about 0.764, so white comes out at 0.764 / 0.9.
  const Case cases[] = {{255, 0.764 / 0.9}, {128, 128 / 255.0}, {0, 0.0}, {60, 60 / 255.0}};
  for (const Case& c : cases) {
    GPUColorFilter colour;
    // The inner blur is switched off so that the result depends on the colour stage alone.
    colour.blur()->disable();
    std::vector<uint8_t> out = kivtest::renderThrough(colour, kivtest::solid(8, 8, c.grey, c.grey, c.grey), 8, 8);
    ASSERT_EQ(256u, out.size());
    // Texel 9 of an 8-wide picture is row 1, column 1, one step in from the border. White is
    // expected at about 0.849, or 216 of 255, while the darker greys keep their value.
    EXPECT_NEAR(c.expected, out[4 * 9] / 255.0, 0.01) << "grey " << int(c.grey);
    EXPECT_EQ(255, out[4 * 9 + 3]);
  }
}

TEST_F(GpuTest, GaussianBlurKeepsFlatAreasAndSpreadsALine) {
  const std::string shader = GPUGaussianBlurFilter::shaderFor(16, 2);
  EXPECT_NE(std::string::npos, shader.find("uniform vec2 unblur_raduis;"));
  EXPECT_LT(shader.size(), 10240u);

  GPUGaussianBlurFilter blur(16, 2);
  const uint32_t w = 32, h = 8;
  // Exact equality on a flat picture requires the kernel weights to sum to 1; any other sum would
  // brighten or darken it.
  EXPECT_EQ(kivtest::solid(w, h, 90, 90, 90), kivtest::renderThrough(blur, kivtest::solid(w, h, 90, 90, 90), w, h));
  std::vector<uint8_t> line = kivtest::solid(w, h, 0, 0, 0);
  // The red line runs through every row, so vertical blurring has nothing to change and the spread
  // can be read along a single row.
  for (uint32_t y = 0; y < h; ++y) line[(y * w + 16) * 4] = 255;
  std::vector<uint8_t> out = kivtest::renderThrough(blur, line, w, h);
  ASSERT_EQ(line.size(), out.size());
  const uint8_t* row = &out[(4 * w) * 4];
  EXPECT_LT(row[16 * 4], 255);
  EXPECT_GT(row[15 * 4], 0);
  EXPECT_NEAR(row[15 * 4], row[17 * 4], 3) << "symmetric";
  int total = 0;
  for (uint32_t x = 0; x < w; ++x) total += row[x * 4];
  // Blurring moves light without adding any, so the row should still sum to 255. Each of the 32
  // columns is rounded to a byte, which accounts for the tolerance.
  EXPECT_NEAR(255, total, 12) << "energy kept";

  blur.setIntensity(4);
  EXPECT_EQ(10, blur.radius());  // floor(sqrt(-32 ln(sqrt(32 pi) / 256))) = 10
  blur.setIntensity(500);       // past the formula's range
  // With 500 the inner root, sqrt(2 pi) * 500, is about 1253 and exceeds 256. The logarithm turns
  // positive, the outer root would be of a negative number, and the radius is 2 instead.
  EXPECT_EQ(2, blur.radius());
}

TEST_F(GpuTest, BlendWithoutOverlayAndOutputSwizzles) {
  const std::vector<uint8_t> picture = kivtest::solid(4, 4, 10, 20, 30, 255);
  GPUBlend2Filter blend;
  EXPECT_EQ("video_blend0", blend.name());
  // With no overlay set, the blend must return the picture untouched rather than mix it with an
  // empty texture.
  EXPECT_EQ(picture, kivtest::renderThrough(blend, picture, 4, 4));

  struct Case {
    int format;
    std::vector<uint8_t> expected;
  };
  // Four different channel values make every wrong channel order visible.
  const std::vector<uint8_t> rgba = kivtest::solid(4, 4, 1, 2, 3, 4);
  const Case cases[] = {{kGPUFormatBGRA, kivtest::solid(4, 4, 3, 2, 1, 4)},
                        {kGPUFormatARGB, kivtest::solid(4, 4, 4, 1, 2, 3)},
                        {kGPUFormatRGBA, rgba}};
  for (const Case& c : cases) {
    // Input and output are both 4 x 4, so crop mode has nothing to cut and the swizzle is the one
    // visible change.
    GPUZoomFilter zoom(GPUFilter::kFillCrop);
    zoom.setOutputFormat(c.format);
    EXPECT_EQ(c.expected, kivtest::renderThrough(zoom, rgba, 4, 4)) << c.format;
  }
}

}  // namespace

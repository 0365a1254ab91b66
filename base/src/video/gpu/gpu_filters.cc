// Concrete shader filters: conversions between YUV layouts and RGBA, the packers, smoothing,
// whitening, colour, Gaussian blur, blend and zoom.
#include "video/gpu/gpu_filters.h"

#include <android/log.h>

#include <cmath>
#include <cstdio>

#define GPU_LOG(prio, ...) __android_log_print(prio, "Pixorand", __VA_ARGS__)
#define GPU_ERROR(...) GPU_LOG(ANDROID_LOG_ERROR, __VA_ARGS__)

namespace Kiv {

namespace {

// R = Y + 1.4 V, G = Y - 0.343 U - 0.711 V, B = Y + 1.765 U, with U and V centred on 0.
#define KIV_YUV_TO_RGB                                                                 \
  "vec3 yuvToRgb(float y, float u, float v) {\n"                                       \
  "  u -= 0.5; v -= 0.5;\n"                                                            \
  "  return vec3(y + 1.4 * v, y - 0.343 * u - 0.711 * v, y + 1.765 * u);\n"            \
  "}\n"

// The second texture carries the interleaved chroma with V in r and U in a, so the arguments are
// swapped back into u, v order here. No range offset is applied to Y, so the input is taken as
// full range: Y, U and V all at 0.5 give a mid grey of 0.5 in every channel.
const char kNV21ToRGBShader[] =
    "precision highp float;\n"
    "varying vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture[2];\n" KIV_YUV_TO_RGB
    "void main() {\n"
    "  float y = texture2D(inputImageTexture[0], textureCoordinate).r;\n"
    "  vec4 vu = texture2D(inputImageTexture[1], textureCoordinate);\n"
    "  gl_FragColor = vec4(yuvToRgb(y, vu.a, vu.r), 1.0);\n"
    "}\n";

// Same as the NV21 shader except for the chroma order: U comes from r and V from a. Mixing up the
// two shaders swaps the colour differences but leaves brightness intact.
const char kNV12ToRGBShader[] =
    "precision highp float;\n"
    "varying vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture[2];\n" KIV_YUV_TO_RGB
    "void main() {\n"
    "  float y = texture2D(inputImageTexture[0], textureCoordinate).r;\n"
    "  vec4 uv = texture2D(inputImageTexture[1], textureCoordinate);\n"
    "  gl_FragColor = vec4(yuvToRgb(y, uv.r, uv.a), 1.0);\n"
    "}\n";

// Here U and V are separate planes, so three textures are needed and each gives its value in r.
// The texture order must be Y, U, V.
const char kI420ToRGBShader[] =
    "precision highp float;\n"
    "varying vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture[3];\n" KIV_YUV_TO_RGB
    "void main() {\n"
    "  float y = texture2D(inputImageTexture[0], textureCoordinate).r;\n"
    "  float u = texture2D(inputImageTexture[1], textureCoordinate).r;\n"
    "  float v = texture2D(inputImageTexture[2], textureCoordinate).r;\n"
    "  gl_FragColor = vec4(yuvToRgb(y, u, v), 1.0);\n"
    "}\n";

// Leaves Y, U and V in r, g and b, with chroma shifted to centre on 0.5. The packers rely on this
// layout, reading luma from r and chroma from g and b. White (1, 1, 1) gives Y = 1.0001 and U = V
// = 0.5001, so it stays neutral and clips to 1 in an 8-bit target.
const char kRGBToYUVShader[] = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture[1];
void main() {
  vec4 c = texture2D(inputImageTexture[0], textureCoordinate);
  float y = 0.2984 * c.r + 0.5875 * c.g + 0.1142 * c.b;
  float u = -0.1690 * c.r - 0.3328 * c.g + 0.5019 * c.b + 0.5;
  float v = 0.5012 * c.r - 0.4196 * c.g - 0.0815 * c.b + 0.5;
  gl_FragColor = vec4(y, u, v, c.a);
}
)";

// Shared part of the packers. Output texel (ox, oy) of the W/4 x 3H/2 output holds bytes
// oy * W + 4 ox .. + 3 of the packed frame. Inputs are sampled at texel centres; a chroma sample
// is taken between the four input pixels it covers, so linear filtering averages them.
#define KIV_PACK_HEAD                                                                    \
  "precision highp float;\n"                                                             \
  "varying vec2 textureCoordinate;\n"                                                    \
  "uniform sampler2D inputImageTexture[1];\n"                                            \
  "uniform float frameWStep;\n"                                                          \
  "uniform float frameHStep;\n"                                                          \
  "uniform float wStep;\n"                                                               \
  "uniform float hStep;\n"                                                               \
  "float lumaAt(float x, float y) {\n"                                                   \
  "  return texture2D(inputImageTexture[0], vec2((x + 0.5) * frameWStep,"                \
  " (y + 0.5) * frameHStep)).r;\n"                                                       \
  "}\n"                                                                                  \
  "vec4 chromaAt(float cx, float cy) {\n"                                                \
  "  return texture2D(inputImageTexture[0], vec2((2.0 * cx + 1.0) * frameWStep,"         \
  " (2.0 * cy + 1.0) * frameHStep));\n"                                                  \
  "}\n"                                                                                  \
  "void main() {\n"                                                                      \
  "  float W = floor(1.0 / frameWStep + 0.5);\n"                                         \
  "  float H = floor(1.0 / frameHStep + 0.5);\n"                                         \
  "  float ox = floor(textureCoordinate.x / wStep);\n"                                   \
  "  float oy = floor(textureCoordinate.y / hStep);\n"                                   \
  "  if (oy < H) {\n"                                                                    \
  "    gl_FragColor = vec4(lumaAt(4.0 * ox, oy), lumaAt(4.0 * ox + 1.0, oy),"            \
  " lumaAt(4.0 * ox + 2.0, oy), lumaAt(4.0 * ox + 3.0, oy));\n"                          \
  "    return;\n"                                                                        \
  "  }\n"

// Writes the U plane, then the V plane, each cw bytes a row. Every byte of a texel is placed on
// its own, because a texel can cross a row or plane boundary: for a 12 x 2 frame cw and plane are
// both 6, so the texel at ox = 1 holds bytes 4 to 7, the last two of U and the first two of V. The
// 0.5 added before dividing by cw keeps rounding from pushing the first byte of a row into the row
// before.
const char kToYUV420Shader[] =
    KIV_PACK_HEAD
    "  float cw = floor(W / 2.0);\n"
    "  float plane = cw * floor(H / 2.0);\n"
    "  float base = (oy - H) * W + 4.0 * ox;\n"
    "  vec4 outc;\n"
    "  for (int k = 0; k < 4; ++k) {\n"
    "    float b = base + float(k);\n"
    "    bool isV = b >= plane;\n"
    "    if (isV) b -= plane;\n"
    "    float row = floor((b + 0.5) / cw);\n"
    "    float col = b - row * cw;\n"
    "    vec4 c = chromaAt(col, row);\n"
    "    float value = isV ? c.b : c.g;\n"
    "    if (k == 0) outc.r = value;\n"
    "    else if (k == 1) outc.g = value;\n"
    "    else if (k == 2) outc.b = value;\n"
    "    else outc.a = value;\n"
    "  }\n"
    "  gl_FragColor = outc;\n"
    "}\n";

// An interleaved chroma row is W bytes, the same as a luma row, so output rows map straight to
// chroma rows. One texel holds two U, V pairs: ox = 3 covers bytes 12 to 15, which are chroma
// samples 6 and 7.
const char kToNV12Shader[] =
    KIV_PACK_HEAD
    "  float row = oy - H;\n"
    "  vec4 c0 = chromaAt(2.0 * ox, row);\n"
    "  vec4 c1 = chromaAt(2.0 * ox + 1.0, row);\n"
    "  gl_FragColor = vec4(c0.g, c0.b, c1.g, c1.b);\n"
    "}\n";

// Differs from the NV12 packer only in writing V (b) before U (g) in each pair.
const char kToNV21Shader[] =
    KIV_PACK_HEAD
    "  float row = oy - H;\n"
    "  vec4 c0 = chromaAt(2.0 * ox, row);\n"
    "  vec4 c1 = chromaAt(2.0 * ox + 1.0, row);\n"
    "  gl_FragColor = vec4(c0.b, c0.g, c1.b, c1.g);\n"
    "}\n";

// Generates an edge-preserving smoothing shader with the 20 neighbour samples unrolled into plain
// statements. It works on the green channel to find local detail, then uses that detail to lift or
// lower all three channels.
std::string buildSmoothShader() {
  // Offsets are multiplied by ring1Step or ring2Step, which are fixed fractions of the picture and
  // not texels. An offset of 10 on ring 1 is 10 * 2 / 640, or 1/32 of the width, whatever the
  // input resolution.
  static const int kRing1[12][2] = {{0, -10}, {5, -8}, {8, -5},  {10, 0},  {8, 5},   {5, 8},
                                    {0, 10},  {-5, 8}, {-8, 5},  {-10, 0}, {-8, -5}, {-5, -8}};
  static const int kRing2[8][2] = {{0, -6}, {-4, -4}, {-6, 0}, {-4, 4},
                                   {0, 6},  {4, 4},   {6, 0},  {4, -4}};
  // The centre pixel starts the average with weight 0.2, so total can't be zero even when every
  // neighbour is rejected. hardLight keeps 0.5 fixed and pushes other values towards 0 or 1, which
  // matters because it is applied five times below.
  std::string s = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture[1];
uniform float strength;
const vec2 ring1Step = vec2(2.0 / 640.0, 2.0 / 1136.0);
const vec2 ring2Step = vec2(1.6 / 640.0, 1.6 / 1136.0);
float hardLight(float h) {
  return h <= 0.5 ? 2.0 * h * h : 1.0 - 2.0 * (1.0 - h) * (1.0 - h);
}
void main() {
  vec4 c = texture2D(inputImageTexture[0], textureCoordinate);
  float G = c.g;
  float sum = 0.2 * G;
  float total = 0.2;
  float s;
  float w;
)";
  char line[256];
  // Appends one weighted sample. The weight falls linearly with the green difference and reaches 0
  // at about 0.28 (1 / 3.6), so pixels across a strong edge don't bleed in. The format adds ".0"
  // to the integers because GLSL ES 1.00 does not convert int to float implicitly.
  auto addSample = [&](int dx, int dy, const char* step, const char* weight) {
    std::snprintf(line, sizeof(line),
                  "  s = texture2D(inputImageTexture[0], textureCoordinate + vec2(%d.0, %d.0) * "
                  "%s).g;\n  w = %s * (1.0 - min(3.6 * abs(G - s), 1.0));\n"
                  "  sum += s * w; total += w;\n",
                  dx, dy, step, weight);
    s += line;
  };
  for (const auto& o : kRing1) addSample(o[0], o[1], "ring1Step", "0.08");
  for (const auto& o : kRing2) addSample(o[0], o[1], "ring2Step", "0.1");
  // h is below 0.5 where the pixel is darker than its surroundings, and the repeated hardLight
  // drives it towards 0; the pixel is then scaled up by a. Where it is brighter, h nears 1 and the
  // result becomes c - (1 - c)(a - 1), slightly lower. Both flatten local contrast. The two mixes
  // by powers of G weaken the effect in dark areas. The closing power of 0.96 applies at any
  // strength, so strength 0 still brightens a little: 0.5 becomes about 0.514.
  s += R"(
  float mean = sum / total;
  float h = G - mean + 0.5;
  h = hardLight(h);
  h = hardLight(h);
  h = hardLight(h);
  h = hardLight(h);
  h = hardLight(h);
  float a = 1.0 + pow(mean, 0.3) * 0.09;
  vec3 smoothed = clamp(c.rgb * a - vec3(h * (a - 1.0)), 0.0, 1.0);
  smoothed = mix(c.rgb, smoothed, pow(G, 0.33));
  smoothed = mix(c.rgb, smoothed, pow(G, 0.39));
  smoothed = mix(c.rgb, smoothed, strength);
  gl_FragColor = vec4(pow(smoothed, vec3(0.96)), 1.0);
}
)";
  return s;
}

// Passes luma through a curve of joined line segments and leaves chroma alone. g0 and g1 are the
// curve's heights at the second and third thresholds, rebuilt from the slopes so the segments
// meet. The second segment starts at height threshold.x, so slope.x has to be 1 for the curve to
// be continuous there. Luma at or above threshold.w is unchanged.
const char kWhiteningShader[] = "precision highp float;\n"
    "varying vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture[1];\n"
    "uniform mat3 rgb2yuv;\n"
    "uniform vec3 off2yuv;\n"
    "uniform vec4 threshold;\n"
    "uniform vec4 slope;\n" KIV_YUV_TO_RGB
    "void main() {\n"
    "  vec4 c = texture2D(inputImageTexture[0], textureCoordinate);\n"
    "  vec3 yuv = rgb2yuv * c.rgb + off2yuv;\n"
    "  float y = yuv.x;\n"
    "  float g0 = threshold.x + (threshold.y - threshold.x) * slope.y;\n"
    "  float g1 = g0 + (threshold.z - threshold.y) * slope.z;\n"
    "  float mapped;\n"
    "  if (y < threshold.x) mapped = y * slope.x;\n"
    "  else if (y < threshold.y) mapped = threshold.x + (y - threshold.x) * slope.y;\n"
    "  else if (y < threshold.z) mapped = g0 + (y - threshold.y) * slope.z;\n"
    "  else if (y < threshold.w) mapped = g1 + (y - threshold.z) * slope.w;\n"
    "  else mapped = y;\n"
    "  gl_FragColor = vec4(yuvToRgb(mapped, yuv.y, yuv.z), c.a);\n"
    "}\n";

// Order matters: gamma, contrast around 0.5, saturation around the luminance, then fade. The fade
// polynomial works on a 0 to 255 scale and compresses the range: black goes to 63 and white to
// about 224. With spareMargin above 0.5, pixels outside the lowerLeft to upperRight rectangle are
// copied unchanged.
const char kColorAdjustShader[] = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture[1];
uniform float contrast;
uniform float gamma;
uniform float saturation;
uniform float fadeIntensity;
uniform float spareMargin;
uniform vec2 lowerLeft;
uniform vec2 upperRight;
void main() {
  vec4 c = texture2D(inputImageTexture[0], textureCoordinate);
  if (spareMargin > 0.5 &&
      (any(lessThan(textureCoordinate, lowerLeft)) ||
       any(greaterThan(textureCoordinate, upperRight)))) {
    gl_FragColor = c;
    return;
  }
  vec3 col = pow(c.rgb, vec3(gamma));
  col = (col - 0.5) * contrast + 0.5;
  float lum = dot(col, vec3(0.2125, 0.7154, 0.0721));
  col = mix(vec3(lum), col, saturation);
  vec3 v = col * 255.0;
  vec3 faded = (63.0 + v * (-0.176624 + v * (0.00777 - 0.00001804 * v))) / 255.0;
  col = mix(col, faded, fadeIntensity);
  gl_FragColor = vec4(col, c.a);
}
)";

// Works out the four neighbour coordinates per vertex so the fragment shader can sample them
// directly. The centre weight 1 + 4 * sharpness and four edge weights of -sharpness sum to 1, so
// flat areas keep their colour and sharpness 0 leaves the picture as it is.
const char kSharpenWarmVertexShader[] = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
uniform float imageWidthFactor;
uniform float imageHeightFactor;
uniform float sharpness;
varying vec2 textureCoordinate;
varying vec2 leftTextureCoordinate;
varying vec2 rightTextureCoordinate;
varying vec2 topTextureCoordinate;
varying vec2 bottomTextureCoordinate;
varying float centerMultiplier;
varying float edgeMultiplier;
void main() {
  gl_Position = position;
  vec2 widthStep = vec2(imageWidthFactor, 0.0);
  vec2 heightStep = vec2(0.0, imageHeightFactor);
  textureCoordinate = inputTextureCoordinate.xy;
  leftTextureCoordinate = inputTextureCoordinate.xy - widthStep;
  rightTextureCoordinate = inputTextureCoordinate.xy + widthStep;
  topTextureCoordinate = inputTextureCoordinate.xy + heightStep;
  bottomTextureCoordinate = inputTextureCoordinate.xy - heightStep;
  centerMultiplier = 1.0 + 4.0 * sharpness;
  edgeMultiplier = sharpness;
}
)";

// Sharpens first, then applies tint, temperature, tone and vignette to the sharpened colour.
// toneShift multiplies all channels by one ratio, so it changes brightness and keeps their
// proportions. The vignette darkens from distance 0.35 outwards in texture coordinates; at
// intensity 1 it would be fully black at 1.05, so a corner 0.707 from a centred vignette is about
// half dark.
const char kSharpenWarmShader[] = R"(
precision highp float;
varying vec2 textureCoordinate;
varying vec2 leftTextureCoordinate;
varying vec2 rightTextureCoordinate;
varying vec2 topTextureCoordinate;
varying vec2 bottomTextureCoordinate;
varying float centerMultiplier;
varying float edgeMultiplier;
uniform sampler2D inputImageTexture[1];
uniform float temperature;
uniform float tint;
uniform float shadows;
uniform float highlights;
uniform vec2 vignetteCenter;
uniform float vignetteIntensity;
const mat3 RGBtoYIQ = mat3(0.299, 0.587, 0.114, 0.596, -0.274, -0.322, 0.212, -0.523, 0.311);
const mat3 YIQtoRGB = mat3(1.0, 0.956, 0.621, 1.0, -0.272, -0.647, 1.0, -1.105, 1.702);
const vec3 warmFilter = vec3(0.93, 0.54, 0.0);
vec3 toneShift(vec3 c, float shadow, float highlight, float l) {
  // Black stays black (the ratio c / l has no value there).
  if (l <= 0.0) return c;
  return (l + shadow + highlight) * c / l;
}
void main() {
  vec4 center = texture2D(inputImageTexture[0], textureCoordinate);
  vec3 left = texture2D(inputImageTexture[0], leftTextureCoordinate).rgb;
  vec3 right = texture2D(inputImageTexture[0], rightTextureCoordinate).rgb;
  vec3 top = texture2D(inputImageTexture[0], topTextureCoordinate).rgb;
  vec4 bottom = texture2D(inputImageTexture[0], bottomTextureCoordinate);
  vec3 c = center.rgb * centerMultiplier - (left + right + top + bottom.rgb) * edgeMultiplier;
  float alpha = bottom.a;

  vec3 yiq = RGBtoYIQ * c;
  yiq.b = clamp(yiq.b + tint * 0.05226, -0.5226, 0.5226);
  c = YIQtoRGB * yiq;

  vec3 warm = vec3(
      c.r < 0.5 ? 2.0 * c.r * warmFilter.r : 1.0 - 2.0 * (1.0 - c.r) * (1.0 - warmFilter.r),
      c.g < 0.5 ? 2.0 * c.g * warmFilter.g : 1.0 - 2.0 * (1.0 - c.g) * (1.0 - warmFilter.g),
      c.b < 0.5 ? 2.0 * c.b * warmFilter.b : 1.0 - 2.0 * (1.0 - c.b) * (1.0 - warmFilter.b));
  c = mix(c, warm, temperature);

  float l = 0.3 * (c.r + c.g + c.b);
  float shadow = clamp(-0.76 * l * l, 0.0, 1.0);
  float inv = max(1.0 - l, 0.0);
  float highlight = clamp(1.0 - (pow(inv, 1.0 / (2.0 - highlights)) -
                                 0.8 * pow(inv, 2.0 / (2.0 - highlights))) - l, -1.0, 0.0);
  c = toneShift(c, shadow, highlight, l);

  l = 0.3 * (c.r + c.g + c.b);
  float lp = max(l, 0.0);
  shadow = clamp(pow(lp, 1.0 / (shadows + 1.0)) - 0.76 * pow(lp, 2.0 / (shadows + 1.0)) - l,
                 0.0, 1.0);
  highlight = clamp(0.8 * (1.0 - l) * (1.0 - l), -1.0, 0.0);
  c = toneShift(c, shadow, highlight, l);

  if (vignetteIntensity > 0.0) {
    float d = distance(textureCoordinate, vignetteCenter);
    c = mix(c, vec3(0.0), smoothstep(0.35, 1.5 - 0.45 * vignetteIntensity, d));
  }
  gl_FragColor = vec4(c, alpha);
}
)";

// The overlay gets its own texture coordinates, so its orientation can be set apart from the first
// picture's.
const char kBlend2VertexShader[] = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
attribute vec4 inputTextureCoordinate2;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
void main() {
  gl_Position = position;
  textureCoordinate = inputTextureCoordinate.xy;
  textureCoordinate2 = inputTextureCoordinate2.xy;
}
)";

// Weights the overlay's colour by its own alpha, so it expects colour that has not been
// premultiplied. If both textures and coordinates are the same, the weights add up to 1 and the
// picture comes out unchanged.
const char kBlend2Shader[] = R"(
precision highp float;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
uniform sampler2D inputImageTexture[2];
void main() {
  vec4 c1 = texture2D(inputImageTexture[0], textureCoordinate);
  vec4 c2 = texture2D(inputImageTexture[1], textureCoordinate2);
  gl_FragColor = (1.0 - c2.a) * c1 + c2.a * c2;
}
)";

// Whitening: RGB to YUV coefficients, column by column.
const float kRgbToYuvMatrix[9] = {0.2984f, -0.1690f, 0.5012f,  0.5875f, -0.3328f,
                                  -0.4196f, 0.1142f, 0.5019f, -0.0815f};

}  // namespace

// ---- Zoom and conversions -------------------------------------------------------------------

GPUZoomFilter::GPUZoomFilter(int mode, const char* name) : GPUFilter(name) { setFillMode(mode); }

// Formats other than ARGB and BGRA fall back to the plain copy shader. The channel reordering is
// done in the shader, so changing the format means building the program again.
void GPUZoomFilter::setOutputFormat(int format) {
  const char* shader = kGPUCopyFragmentShader;
  if (format == kGPUFormatARGB) shader = kGPUARGBFragmentShader;
  if (format == kGPUFormatBGRA) shader = kGPUBGRAFragmentShader;
  initWithShaderStrings(shader, nullptr);
}

// glFinish blocks until the GPU has completed the draw, so the pixels are ready once this returns.
// It costs a pipeline stall on each frame.
void GPUZoomFilter::renderToFrameBuffer() {
  GPUFilter::renderToFrameBuffer();
  glFinish();
}

GPUNV21ToRGBFilter::GPUNV21ToRGBFilter() : GPUFilter(kNV21ToRGBShader, 2, "") {}
GPUNV12ToRGBFilter::GPUNV12ToRGBFilter() : GPUFilter(kNV12ToRGBShader, 2, "NV12ToRGBFilter") {}
GPUI420ToRGBFilter::GPUI420ToRGBFilter()
    : GPUFilter(kI420ToRGBShader, 3, "GPUI420ToRGBFilter") {}
GPURGBToYUVFilter::GPURGBToYUVFilter() : GPUFilter(kRGBToYUVShader, 1, "RGBToYUVFilter") {}

// ---- Packers --------------------------------------------------------------------------------

GPUYUVPackFilter::GPUYUVPackFilter(const char* fragment, const char* name)
    : GPUFilter(fragment, 1, name) {}

// One RGBA texel carries four packed bytes, and a 4:2:0 frame needs 3/2 bytes per pixel. A 1280 x
// 720 frame gives 320 x 1080 texels, which is 1382400 bytes, exactly 1280 * 720 * 3 / 2.
std::pair<uint32_t, uint32_t> GPUYUVPackFilter::outputSize() const {
  return {inputWidth_ / 4, inputHeight_ * 3 / 2};
}

// The base call comes first because outputSize reads the stored input size.
void GPUYUVPackFilter::setInputSize(uint32_t width, uint32_t height) {
  GPUFilter::setInputSize(width, height);
  // Only a log message: packing goes on, with the output width rounded down. A width of 1282 gives
  // 320 texels, or 1280 bytes a row.
  if (width % 4 != 0) {
    GPU_ERROR("Pixorand Error: frame width[%d] is not multiple of 4. YUV420 data may be wrong!",
              static_cast<int>(width));
  }
  auto [outW, outH] = outputSize();
  // Widths below 4 give an output width of 0, so this also keeps the reciprocals below from
  // dividing by zero.
  if (width == 0 || height == 0 || outW == 0 || outH == 0) return;
  // The shader recovers W and H by rounding the reciprocals of the first two steps, and turns its
  // coordinate into an output texel index with the last two. All four must be sent again whenever
  // the size changes.
  float steps[4] = {1.0f / width, 1.0f / height, 1.0f / outW, 1.0f / outH};
  setFloat("frameWStep", steps[0]);
  setFloat("frameHStep", steps[1]);
  setFloat("wStep", steps[2]);
  setFloat("hStep", steps[3]);
}

GPUToYUV420Filter::GPUToYUV420Filter() : GPUYUVPackFilter(kToYUV420Shader, "YUV420Filter") {}
GPUToNV21Filter::GPUToNV21Filter() : GPUYUVPackFilter(kToNV21Shader, "NV21Filter") {}
GPUToNV12Filter::GPUToNV12Filter() : GPUYUVPackFilter(kToNV12Shader, "NV12Filter") {}

// ---- Smoothing and whitening ----------------------------------------------------------------

namespace {
// The text is built once, on first use, and lives as long as the program, so pointers from c_str()
// stay valid for every smoothing filter.
const std::string& smoothShader() {
  static const std::string shader = buildSmoothShader();
  return shader;
}
}  // namespace

GPUSmoothFilter::GPUSmoothFilter(const char* name)
    : GPUFilter(smoothShader().c_str(), 1, name) {
  // Starts disabled rather than relying on strength 0, since the shader's final power curve would
  // still alter the picture.
  setFloat("strength", 0);
  disable();
}

// Turns the filter on or off only when the strength crosses zero, so repeated calls with similar
// values touch just the uniform.
void GPUSmoothFilter::setSmoothStrength(float strength) {
  strength_ = strength;
  setFloat("strength", strength);
  if (strength > 0 && disabled()) enable();
  if (strength <= 0 && !disabled()) disable();
}

GPUWhiteningFilter::GPUWhiteningFilter(const char* name) : GPUFilter(kWhiteningShader, 1, name) {
  // The nine values are stored column by column, the order GLSL matrices use. The offset below
  // centres U and V on 0.5, which yuvToRgb subtracts again.
  setMatrix("rgb2yuv", kRgbToYuvMatrix, 3);
  const float offset[3] = {0, 0.5f, 0.5f};
  setFloats("off2yuv", offset, 3);
  level_ = 0;
  const float threshold[4] = {0.2f, 0.5f, 0.6f, 0.8f};
  // Unit slopes make the curve an identity, matching level 0.
  const float slope[4] = {1, 1, 1, 1};
  setFloats("threshold", threshold, 4);
  setFloats("slope", slope, 4);
}

void GPUWhiteningFilter::setWhiteningLevel(float level) {
  GPU_LOG(ANDROID_LOG_INFO, "RGB Brighten level:%f", level);
  // A negative level keeps the previous one, but the uniforms are still sent again.
  if (level >= 0) level_ = level;
  const float c = level_;
  // The level blends the curve's height at luma 0.5 from 0.5 to 0.6, and at 0.6 from 0.6 to 0.7.
  // Level 1 gives slopes 1, 1.33, 1 and 0.5, so luma 0.55 becomes 0.65. The last slope is chosen
  // to bring the curve back to 0.8 at luma 0.8, where the unchanged part begins.
  const float g0 = 0.5f * (1 - c) + 0.6f * c;
  const float g1 = 0.6f * (1 - c) + 0.7f * c;
  const float threshold[4] = {0.2f, 0.5f, 0.6f, 0.8f};
  const float slope[4] = {1, (g0 - 0.2f) / 0.3f, (g1 - g0) / 0.1f, (0.8f - g1) / 0.2f};
  setFloats("slope", slope, 4);
  setFloats("threshold", threshold, 4);
}

// ---- Colour ---------------------------------------------------------------------------------

GPUColorAdjustFilter::GPUColorAdjustFilter() : GPUFilter(kColorAdjustShader, 1, "ColorAdjust") {
  // Neutral settings have to be sent explicitly: GL uniforms start at 0, and a gamma of 0 would
  // turn the picture white while a saturation of 0 would make it grey.
  setFloat("contrast", 1);
  setFloat("gamma", 1);
  setFloat("saturation", 1);
  setFloat("fadeIntensity", 0);
  setFloat("spareMargin", 0);
}

GPUSharpenWarmFilter::GPUSharpenWarmFilter()
    : GPUFilter(kSharpenWarmVertexShader, kSharpenWarmShader, 1) {
  // This base constructor takes no name, so it is set here.
  name_ = "SharpenWarm";
  const float center[2] = {0.5f, 0.5f};
  setFloats("vignetteCenter", center, 2);
  // At 0 the shader skips the vignette altogether.
  setFloat("vignetteIntensity", 0);
}

// Chains adjust, sharpenWarm and blur into one group. setFilters is given the two ends of the
// chain, and the links made by addTarget carry the frame between them.
GPUColorFilter::GPUColorFilter() : GPUGroupFilter("ColorFilter") {
  adjust_ = std::make_unique<GPUColorAdjustFilter>();
  sharpenWarm_ = std::make_unique<GPUSharpenWarmFilter>();
  blur_ = std::make_unique<GPUGaussianBlurFilter>(16, 2.0f);
  adjust_->addTarget(sharpenWarm_.get(), 0);
  sharpenWarm_->addTarget(blur_.get(), 0);
  setFilters(adjust_.get(), blur_.get());
}

GPUColorFilter::~GPUColorFilter() {
  // Members go in reverse link order so no node outlives the links into it.
  blur_.reset();
  sharpenWarm_.reset();
  adjust_.reset();
}

// ---- Gaussian blur --------------------------------------------------------------------------

std::string GPUGaussianBlurFilter::shaderFor(int radius, float sigma) {
  // Taps are merged in pairs below, so the radius must be even and at least 2. The negated test on
  // sigma also catches NaN.
  if (radius < 2) radius = 2;
  if (radius % 2) ++radius;
  if (!(sigma > 0)) sigma = 1;
  std::vector<double> weights(radius + 1);
  double sum = 0;
  for (int i = 0; i <= radius; ++i) {
    weights[i] = std::exp(-(double)i * i / (2.0 * sigma * sigma)) /
                 std::sqrt(2.0 * M_PI * sigma * sigma);
    // Each weight but the centre one is used on both sides, so it counts twice. Dividing by this
    // sum makes the kernel add up to 1 and keeps brightness steady.
    sum += i == 0 ? weights[i] : 2 * weights[i];
  }
  for (double& w : weights) w /= sum;

  // Pixels inside the ellipse given by unblur_center and unblur_raduis are left sharp. A zero in
  // either radius turns the ellipse off, which also avoids the division by it.
  std::string s = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture[1];
uniform vec2 unblur_center;
uniform vec2 unblur_raduis;
uniform float xStep;
uniform float yStep;
void main() {
  vec4 c = texture2D(inputImageTexture[0], textureCoordinate);
  if (unblur_raduis.x > 0.0 && unblur_raduis.y > 0.0) {
    vec2 d = (textureCoordinate - unblur_center) / unblur_raduis;
    if (dot(d, d) < 1.0) {
      gl_FragColor = c;
      return;
    }
  }
  vec2 stepVector = vec2(xStep, yStep);
)";
  char line[256];
  std::snprintf(line, sizeof(line), "  vec4 sum = c * %.8f;\n", weights[0]);
  s += line;
  // Replaces two neighbouring taps by one fetch placed between them at their weighted mean,
  // letting linear texture filtering do the mix. For radius 2 and sigma 1 the weights are 0.403,
  // 0.244 and 0.054, so the pair becomes one fetch at offset 1.182 with weight 0.299. A radius of
  // R then takes R + 1 fetches, not 2R + 1.
  for (int j = 0; 2 * j + 2 <= radius; ++j) {
    const double w1 = weights[2 * j + 1], w2 = weights[2 * j + 2];
    const double w = w1 + w2;
    const double offset = ((2 * j + 1) * w1 + (2 * j + 2) * w2) / w;
    std::snprintf(line, sizeof(line),
                  "  sum += texture2D(inputImageTexture[0], textureCoordinate + stepVector * "
                  "%.8f) * %.8f;\n"
                  "  sum += texture2D(inputImageTexture[0], textureCoordinate - stepVector * "
                  "%.8f) * %.8f;\n",
                  offset, w, offset, w);
    s += line;
  }
  s += "  gl_FragColor = sum;\n}\n";
  return s;
}

GPUGaussianBlurFilter::GPUGaussianBlurFilter(int radius, float sigma)
    : GPUGroupFilter("GaussianBlur"), radius_(radius), sigma_(sigma) {
  // shaderFor adjusts the radius itself, so radius_ keeps the value as passed in.
  shader_ = shaderFor(radius, sigma);
  horizontal_ = std::make_unique<GPUFilter>(shader_.c_str(), 1, "GaussianBlurH");
  vertical_ = std::make_unique<GPUFilter>(shader_.c_str(), 1, "GaussianBlurV");
  horizontal_->addTarget(vertical_.get(), 0);
  setFilters(horizontal_.get(), vertical_.get());
}

// The vertical pass goes first because the horizontal one holds a link to it.
GPUGaussianBlurFilter::~GPUGaussianBlurFilter() {
  vertical_.reset();
  horizontal_.reset();
}

void GPUGaussianBlurFilter::setInputSize(uint32_t width, uint32_t height) {
  GPUGroupFilter::setInputSize(width, height);
  // Sizes below 2 would make width - 1 or height - 1 zero.
  if (width < 2 || height < 2) return;
  const float zero[2] = {0, 0};
  // Each pass steps along one axis only; the zero in the other axis is what makes the shared
  // shader horizontal or vertical.
  horizontal_->setFloat("xStep", 1.0f / (width - 1));
  horizontal_->setFloat("yStep", 0);
  vertical_->setFloat("xStep", 0);
  vertical_->setFloat("yStep", 1.0f / (height - 1));
  // A zero ellipse means the whole picture is blurred. Since this runs on each size change, an
  // ellipse set on the two passes earlier is cleared and has to be set again afterwards.
  horizontal_->setFloats("unblur_center", zero, 2);
  horizontal_->setFloats("unblur_raduis", zero, 2);
  vertical_->setFloats("unblur_center", zero, 2);
  vertical_->setFloats("unblur_raduis", zero, 2);
}

// Takes the rounded intensity as sigma and derives the radius from it. Values that round below 1
// are ignored and the current blur stays.
void GPUGaussianBlurFilter::setIntensity(float intensity) {
  const long r = std::lround(intensity);
  if (r < 1) return;
  const double rr = static_cast<double>(r);
  // Beyond r = 102 the logarithm turns positive; the radius then stays at its smallest.
  const double inner = -2.0 * rr * rr * std::log(std::sqrt(2.0 * M_PI * rr * rr) / 256.0);
  int radius = inner > 0 ? static_cast<int>(std::floor(std::sqrt(inner))) : 2;
  if (radius % 2) --radius;
  if (radius < 2) radius = 2;
  radius_ = radius;
  sigma_ = static_cast<float>(r);
  shader_ = shaderFor(radius_, sigma_);
  horizontal_->initWithShaderStrings(shader_.c_str(), nullptr);
  vertical_->initWithShaderStrings(shader_.c_str(), nullptr);
  // Uniform values belong to a GL program, so the rebuilt passes need their steps sent again.
  // Before the first size is known this is left to the later setInputSize call.
  if (inputWidth_ && inputHeight_) setInputSize(inputWidth_, inputHeight_);
}

// ---- Blend ----------------------------------------------------------------------------------

GPUBlend2Filter::GPUBlend2Filter() : GPUFilter(kBlend2VertexShader, kBlend2Shader, 2) {
  name_ = "video_blend0";
  GPUContextLock lock;
  // A negative index means the attribute is not there, and both draw hooks then do nothing with
  // it.
  secondAttribute_ = program_.attributeIndex("inputTextureCoordinate2");
}

void GPUBlend2Filter::setInputFrameBuffer(GPUFrameBuffer* buffer, int index) {
  // The base call runs first for whichever slot was given; the copy into slot 1 below happens only
  // for the main picture.
  GPUFilter::setInputFrameBuffer(buffer, index);
  // Without an overlay the picture blends with itself.
  if (index == 0 && !overlayAttached_) GPUFilter::setInputFrameBuffer(buffer, 1);
}

void GPUBlend2Filter::beforeDraw() {
  if (secondAttribute_ < 0) return;
  // Created on the first draw and then reused. The coordinates are uploaded on each draw, so a
  // changed rotation_ takes effect at once.
  if (!secondCoordinates_) secondCoordinates_ = std::make_unique<GPUVertexBuffer>(2, 4, true);
  secondCoordinates_->upload(rotationCoordinates(rotation_));
  secondCoordinates_->bind(secondAttribute_);
}

void GPUBlend2Filter::afterDraw() {
  // Enabled vertex arrays are GL state that outlasts this draw, so the extra one is switched off
  // before other filters draw.
  if (secondAttribute_ >= 0) glDisableVertexAttribArray(secondAttribute_);
}

}  // namespace Kiv

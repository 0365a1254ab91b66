// Raw picture input and output nodes and the stream frame: the beauty chain with its output
// converter.
#include <GLES2/gl2.h>
#include <android/log.h>

#include <cstring>

#include "video/gpu/gpu_filters.h"

#define GPU_LOG(prio, ...) __android_log_print(prio, "Pixorand", __VA_ARGS__)
#define GPU_ERROR(...) GPU_LOG(ANDROID_LOG_ERROR, __VA_ARGS__)

namespace Kiv {

namespace {
// Null until the first instance() call and again after destroyInstance(), so a later instance()
// builds a new graph with the constructor's wiring and no output format chosen.
GPUStreamFrame* g_streamFrame = nullptr;

// Overwrites a texture that already has storage: glTexSubImage2D allocates nothing, so the buffer
// must be at least width by height. The GL context has to be current on the calling thread.
void uploadPlane(GPUFrameBuffer* buffer, GLenum format, uint32_t width, uint32_t height,
                 const uint8_t* data) {
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, buffer->texture());
  // Rows follow each other without padding. With GL's default alignment of 4, a luma row of 6
  // bytes would be read as 8, and each following row would slip by 2 more bytes.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, data);
  glBindTexture(GL_TEXTURE_2D, 0);
}

// OpenGL ES 2 does not convert formats on upload, so the internal format and the data format have
// to be the same value.
GPUTextureOptions planeOptions(GLenum format) {
  GPUTextureOptions options;
  options.internalFormat = format;
  options.format = format;
  return options;
}
}  // namespace

// ---- GPURawInput ----------------------------------------------------------------------------

GPURawInput::GPURawInput(int format) : GPUGroupFilter("RawInput") { buildConversion(format); }

// Pairs with the lock that holdTexture() keeps on each texture between frames.
GPURawInput::~GPURawInput() {
  if (yTexture_) yTexture_->unlock();
  if (chromaTexture_) chromaTexture_->unlock();
}

// The new node is made in a local first, so an unsupported code returns before anything is
// replaced. format_ changes only on success, and upload() relies on that to notice a refusal.
void GPURawInput::buildConversion(int format) {
  std::unique_ptr<GPUFilter> conversion;
  switch (format) {
    case kGPUFormatRGBA: conversion = std::make_unique<GPUFilter>("GPUFilter"); break;
    case kGPUFormatNV21: conversion = std::make_unique<GPUNV21ToRGBFilter>(); break;
    case kGPUFormatYUV420P: conversion = std::make_unique<GPUI420ToRGBFilter>(); break;
    case kGPUFormatNV12: conversion = std::make_unique<GPUNV12ToRGBFilter>(); break;
    default:
      // Other codes keep the conversion in place.
      GPU_ERROR("raw input format %d not supported", format);
      return;
  }
  // holdTexture() compares sizes only, so textures held for the earlier format are given back here
  // and fetched again with the next upload.
  if (yTexture_) yTexture_->unlock();
  if (chromaTexture_) chromaTexture_->unlock();
  yTexture_ = chromaTexture_ = nullptr;
  conversion_ = std::move(conversion);
  format_ = format;
  // The conversion is both the first and the last node of the group.
  setFilters(conversion_.get(), conversion_.get());
}

// `slot` refers to yTexture_ or chromaTexture_ and is updated in place. The same texture serves
// frame after frame until the size changes; then the old one is unlocked and another is fetched.
GPUFrameBuffer* GPURawInput::holdTexture(GPUFrameBuffer*& slot, uint32_t width, uint32_t height,
                                         GLenum format) {
  if (slot && (slot->width() != width || slot->height() != height)) {
    slot->unlock();
    slot = nullptr;
  }
  if (!slot) {
    slot = GPUBufferCache::instance()->fetchFrameBuffer(width, height, planeOptions(format), true);
    slot->lock();  // held between frames
  }
  return slot;
}

// Takes one tightly packed picture, puts its planes into textures, runs the conversion and passes
// the result to the targets. `data` must hold the whole picture, since no length is given to check
// against.
void GPURawInput::upload(const uint8_t* data, uint32_t width, uint32_t height, int format) {
  if (!data || width == 0 || height == 0) return;
  if (format != format_) buildConversion(format);
  // A mismatch after buildConversion() means the code was refused, so the frame is dropped instead
  // of being read with the wrong layout. conversion_ is null when the constructor was given an
  // unsupported code.
  if (format != format_ || !conversion_) return;
  GPUBufferCache* pool = GPUBufferCache::instance();
  // 4:2:0 chroma has half the luma size in both directions: a 640x480 picture has 320x240 chroma
  // samples.
  const uint32_t cw = width / 2, ch = height / 2;
  switch (format_) {
    case kGPUFormatRGBA: {
      GPUContextLock lock;
      GPUContext::instance()->makeCurrent();
      GPUFrameBuffer* rgba = pool->fetchFrameBuffer(width, height, true);
      uploadPlane(rgba, GL_RGBA, width, height, data);
      conversion_->setInputFrameBuffer(rgba, 0);
      break;
    }
    case kGPUFormatNV21:
    case kGPUFormatNV12: {
      GPUContextLock lock;
      GPUContext::instance()->makeCurrent();
      GPUFrameBuffer* y = holdTexture(yTexture_, width, height, GL_LUMINANCE);
      uploadPlane(y, GL_LUMINANCE, width, height, data);
      // A picture one pixel wide or high gives a chroma size of 0, for which no texture is
      // fetched.
      if (cw && ch) {
        // Each texel carries one interleaved chroma pair in two bytes. NV21 and NV12 differ only
        // in the order within the pair, which is left to the conversion node, so both share this
        // upload.
        GPUFrameBuffer* chroma = holdTexture(chromaTexture_, cw, ch, GL_LUMINANCE_ALPHA);
        // Chroma follows the luma directly: for 640x480 it starts at byte 307200.
        uploadPlane(chroma, GL_LUMINANCE_ALPHA, cw, ch, data + size_t{width} * height);
        conversion_->setInputFrameBuffer(chroma, 1);
      }
      conversion_->setInputFrameBuffer(y, 0);
      break;
    }
    case kGPUFormatYUV420P: {
      GPUContextLock lock;
      GPUContext::instance()->makeCurrent();
      // Each plane is taken (locked) as an input before the next fetch, so the three differ.
      GPUFrameBuffer* y = pool->fetchFrameBuffer(width, height, planeOptions(GL_LUMINANCE), true);
      uploadPlane(y, GL_LUMINANCE, width, height, data);
      conversion_->setInputFrameBuffer(y, 0);
      if (cw && ch) {
        const uint8_t* u = data + size_t{width} * height;
        GPUFrameBuffer* ub = pool->fetchFrameBuffer(cw, ch, planeOptions(GL_LUMINANCE), true);
        uploadPlane(ub, GL_LUMINANCE, cw, ch, u);
        conversion_->setInputFrameBuffer(ub, 1);
        GPUFrameBuffer* vb = pool->fetchFrameBuffer(cw, ch, planeOptions(GL_LUMINANCE), true);
        // The V plane follows a U plane of a quarter of the luma size: for 640x480, U starts at
        // byte 307200 and V at 307200 + 76800 = 384000.
        uploadPlane(vb, GL_LUMINANCE, cw, ch, u + size_t{width} * height / 4);
        conversion_->setInputFrameBuffer(vb, 2);
      }
      break;
    }
    default:
      return;
  }
  // Without all its inputs the conversion is not run, and the targets get no new frame.
  if (!conversion_->inputsReady()) return;
  conversion_->newFrameReady(0, 0);
  outputFrameBuffer_ = conversion_->outputFrameBuffer();
  if (outputFrameBuffer_) informTargets();
}

// ---- GPURawOutput ---------------------------------------------------------------------------

GPURawOutput::GPURawOutput(bool readOnNewFrame) : readOnNewFrame_(readOnNewFrame) {}

// A frame that was never read still carries the lock from setInputFrameBuffer().
GPURawOutput::~GPURawOutput() {
  if (held_ && !released_) held_->unlock();
}

// Four bytes per pixel of the held buffer, whatever they encode: a 160x720 buffer gives 460800
// bytes, as many as a 640x480 picture in 4:2:0.
size_t GPURawOutput::frameBytes() const {
  return held_ ? size_t{held_->width()} * held_->height() * 4 : 0;
}

// Keeps one frame locked until it is read or replaced. released_ records whether the lock on held_
// was already given back, so that each lock is undone once.
void GPURawOutput::setInputFrameBuffer(GPUFrameBuffer* buffer, int index) {
  if (index != 0) {
    GPU_ERROR("GPUInput::setInputFrameBuffer(%d) overflow!", index);
    return;
  }
  if (!buffer) {
    GPU_ERROR("setInputFrameBuffer NULL!");
    return;
  }
  if (held_ && !released_) held_->unlock();
  held_ = buffer;
  held_->lock();
  released_ = false;
  firstInput_ = buffer;
  inputWidth_ = buffer->width();
  inputHeight_ = buffer->height();
  const size_t needed = frameBytes();
  if (!pixels_) {
    GPU_ERROR("RawOutput alloc buffer[%zu]", needed);
    pixels_.reset(new uint8_t[needed]);
    // The store only grows, so pixelsLength_ is the largest frame so far and may exceed
    // frameBytes() of the present one.
    pixelsLength_ = needed;
  } else if (pixelsLength_ < needed) {
    GPU_ERROR("buf small, delete buf");
    GPU_ERROR("RawOutput realloc buffer[%zu]", needed);
    pixels_.reset(new uint8_t[needed]);
    pixelsLength_ = needed;
  }
  std::memset(pixels_.get(), 0, pixelsLength_);
}

// Reads at once only in readOnNewFrame_ mode. Otherwise the frame stays locked until read()
// fetches it or the next input replaces it.
void GPURawOutput::newFrameReady(int64_t time, int index) {
  if (!readOnNewFrame_ || !held_ || released_) return;
  GPUContextLock lock;
  held_->readPixels(pixels_.get());
  glFinish();
  held_->unlock();
  released_ = true;
}

// With readOnNewFrame_ this hands out pixels already stored and may be repeated. Without it, the
// call does the GL read itself and works once per frame: a second call returns null until new
// input arrives. The returned pointer tells the caller whether its own buffer was filled.
const uint8_t* GPURawOutput::read(uint8_t* buffer, size_t size) {
  if (readOnNewFrame_) {
    if (!pixels_) return nullptr;
    if (buffer && size >= pixelsLength_) {
      std::memcpy(buffer, pixels_.get(), pixelsLength_);
      return buffer;
    }
    return pixels_.get();
  }
  if (!held_ || released_) return nullptr;
  // A caller's buffer that cannot take the whole frame is not written.
  uint8_t* target = (buffer && size >= frameBytes()) ? buffer : pixels_.get();
  GPUContextLock lock;
  held_->readPixels(target);
  glFinish();
  held_->unlock();
  released_ = true;
  return target;
}

// ---- GPUStreamFrame -------------------------------------------------------------------------

GPUStreamFrame* GPUStreamFrame::instance() {
  if (!g_streamFrame) g_streamFrame = new GPUStreamFrame();
  return g_streamFrame;
}

void GPUStreamFrame::destroyInstance() {
  delete g_streamFrame;
  g_streamFrame = nullptr;
}

bool GPUStreamFrame::exists() { return g_streamFrame != nullptr; }

// Builds the nodes and links the fixed part of the chain. The format converters and rawOutput_
// stay unlinked until setOutputFormat() picks a tail, so that call must come before any pixels can
// be read.
GPUStreamFrame::GPUStreamFrame() : GPUGroupFilter("StreamFrame") {
  extraGroup_ = std::make_unique<GPUGroupFilter>("ExtraFilterGroup");
  extraGroup_->disable();
  outputGroup_ = std::make_unique<GPUGroupFilter>("OutputGroup");
  outputGroup_->disable();
  smooth_ = std::make_unique<GPUSmoothFilter>("smooth_filter");
  whiten_ = std::make_unique<GPUWhiteningFilter>("whiten_filter");
  color_ = std::make_unique<GPUColorFilter>();
  color_->blur()->disable();
  blank_ = std::make_unique<GPUBlankFilter>();
  blend_ = std::make_unique<GPUBlend2Filter>();
  blend_->disable();
  outputZoom_ = std::make_unique<GPUZoomFilter>(kFillCrop, "zoom_filter");
  outputGroup_->setFilters(outputZoom_.get(), outputZoom_.get());
  rgbToYuv_ = std::make_unique<GPURGBToYUVFilter>();
  toYuv420_ = std::make_unique<GPUToYUV420Filter>();
  toNv21_ = std::make_unique<GPUToNV21Filter>();
  toNv12_ = std::make_unique<GPUToNV12Filter>();
  // False means that pixels are fetched when the consumer calls read(), not as each frame arrives.
  rawOutput_ = std::make_unique<GPURawOutput>(false);
  inputZoom_ = std::make_unique<GPUZoomFilter>(kFillCrop, "input_zoom");

  // Picture path: input zoom, smoothing, whitening, extra group, colour, blank, blend, output
  // group. Whitening therefore works on the smoothed picture, and scaling to the output size comes
  // last.
  inputZoom_->addTarget(smooth_.get(), 0);
  smooth_->addTarget(whiten_.get(), 0);
  whiten_->addTarget(extraGroup_.get(), 0);
  extraGroup_->addTarget(color_.get(), 0);
  color_->addTarget(blank_.get(), 0);
  blank_->addTarget(blend_.get(), 0);
  blend_->addTarget(outputGroup_.get(), 0);
  setFilters(inputZoom_.get(), outputGroup_.get());
}

// Without the explicit resets, members would be destroyed in reverse order of declaration,
// whatever the links between them.
GPUStreamFrame::~GPUStreamFrame() {
  // Sources before their targets, so each node unlinks itself from live neighbours.
  inputZoom_.reset();
  smooth_.reset();
  whiten_.reset();
  extraGroup_.reset();
  color_.reset();
  blank_.reset();
  blend_.reset();
  outputGroup_.reset();
  outputZoom_.reset();
  rgbToYuv_.reset();
  toYuv420_.reset();
  toNv21_.reset();
  toNv12_.reset();
  rawOutput_.reset();
}

// Rewires what follows outputZoom_. RGB orders go straight to rawOutput_; the YUV formats pass
// through rgbToYuv_ and then one packer. Zero leaves the present wiring alone.
void GPUStreamFrame::setOutputFormat(int format) {
  if (format == 0) return;
  outputFormat_ = format;
  // Both links are cut first. After a change from NV21 to RGBA, the zoom would otherwise still
  // feed rgbToYuv_ besides rawOutput_.
  outputZoom_->removeAllTargets();
  rgbToYuv_->removeAllTargets();
  outputGroup_->enable();
  GPUFilter* packer = nullptr;
  switch (format) {
    case kGPUFormatRGBA:
      outputZoom_->setOutputFormat(format);
      outputZoom_->addTarget(rawOutput_.get(), 0);
      GPU_ERROR("output format rgba");
      return;
    case kGPUFormatNV21:
      packer = toNv21_.get();
      GPU_ERROR("output format nv21");
      break;
    case kGPUFormatYUV420P:
      packer = toYuv420_.get();
      GPU_ERROR("output format yuv420p");
      break;
    case kGPUFormatNV12:
      packer = toNv12_.get();
      GPU_ERROR("output format nv12");
      break;
    case kGPUFormatBGRA:
      outputZoom_->setOutputFormat(format);
      outputZoom_->addTarget(rawOutput_.get(), 0);
      GPU_ERROR("output format bgra");
      return;
    case kGPUFormatARGB:
      outputZoom_->setOutputFormat(format);
      outputZoom_->addTarget(rawOutput_.get(), 0);
      GPU_ERROR("output format argb");
      return;
    default:
      GPU_ERROR("Error: Not Support Format!");
      return;
  }
  outputZoom_->setOutputFormat(format);
  outputZoom_->addTarget(rgbToYuv_.get(), 0);
  rgbToYuv_->addTarget(packer, 0);
  // A packer used before still has its link to rawOutput_: going NV21, RGBA, NV21 would otherwise
  // add that target a second time.
  packer->removeAllTargets();
  packer->addTarget(rawOutput_.get(), 0);
}

void GPUStreamFrame::setInputSize(uint32_t width, uint32_t height) {
  GPU_LOG(ANDROID_LOG_INFO, "input size[%u/%u]", width, height);
  streamInputWidth_ = width;
  streamInputHeight_ = height;
  GPUGroupFilter::setInputSize(width, height);
}

// The zoom does the scaling inside the output group, so it is given the size directly as well.
void GPUStreamFrame::setOutputSize(uint32_t width, uint32_t height) {
  GPUGroupFilter::setOutputSize(width, height);
  outputZoom_->setOutputSize(width, height);
  GPU_LOG(ANDROID_LOG_INFO, "stream output size[%u/%u]", width, height);
}

// Output rotation is done by the last zoom as it samples its input, after all the effects.
void GPUStreamFrame::setOutputRotation(int mode) {
  GPU_LOG(ANDROID_LOG_INFO, "set output rotation: %d", mode);
  outputRotation_ = mode;
  outputZoom_->setInputRotation(mode);
}

void GPUStreamFrame::setInputRotation(int mode) {
  GPUGroupFilter::setInputRotation(mode);
  inputZoom_->setInputRotation(mode);
}

// Without an extra filter the value is dropped, not kept for a filter set later.
void GPUStreamFrame::setIntensity(float intensity) {
  if (extraFilter_) extraFilter_->setIntensity(intensity);
}

void GPUStreamFrame::setSmoothStrength(float strength) { smooth_->setSmoothStrength(strength); }

void GPUStreamFrame::setWhiteningLevel(float level) { whiten_->setWhiteningLevel(level); }

// Queued calls run before the chain draws, so what they change already applies to this frame.
void GPUStreamFrame::newFrameReady(int64_t time, int index) {
  GPUContext::instance()->runDeferredCalls();
  GPUGroupFilter::newFrameReady(time, index);
}

}  // namespace Kiv

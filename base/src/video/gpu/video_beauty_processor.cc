// Runs captured frames through the GPU beauty chain: I420 -> NV12 upload -> smoothing and
// whitening -> planar YUV 4:2:0 read back into a new frame buffer.
#include <android/log.h>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "third_party/libyuv/include/libyuv/convert_from.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"
#include "video/gpu/gpu_filters.h"

#define GPU_LOG(prio, ...) __android_log_print(prio, "Pixorand", __VA_ARGS__)

namespace Kiv {

VideoBeautyProcessor::~VideoBeautyProcessor() {
  if (rawInput_) release();
}

void VideoBeautyProcessor::init(uint32_t inputFormat, uint32_t outputFormat) {
  inputFormat_ = inputFormat;
  outputFormat_ = outputFormat;
}

void VideoBeautyProcessor::setup() {
  if (rawInput_) return;
  lastStrength_ = lastWhitening_ = 0;
  width_ = height_ = 0;
  const bool existed = GPUContext::exists();
  GPUContext::setUsable(false);
  GPUContext* context = GPUContext::instance();
  // A context someone else made is still usable; only a new one sets the flag by itself.
  if (existed) GPUContext::setUsable(true);
  context->makeCurrent();
  GPUStreamFrame* stream = GPUStreamFrame::instance();
  stream->setOutputFormat(static_cast<int>(outputFormat_));
  rawInput_ = std::make_unique<GPURawInput>(static_cast<int>(inputFormat_));
  rawInput_->setInputRotation(stream->inputRotation());
  rawInput_->addTarget(stream, 0);
}

namespace {

// The context bound to this thread while a frame (or the release) uses it, let go after: the next
// frame may come from another thread (external frames, a restarted camera, the engine's teardown).
class BoundContext {
 public:
  BoundContext() : bound_(GPUContext::instance()->makeCurrent()) {}
  ~BoundContext() {
    if (GPUContext::exists()) GPUContext::instance()->doneCurrent();
  }
  bool bound() const { return bound_; }

 private:
  const bool bound_;
};

}  // namespace

void VideoBeautyProcessor::tearDown() {
  lastStrength_ = lastWhitening_ = 0;
  width_ = height_ = 0;
  // Bound here, so that the GL objects are really deleted (and the binding goes with the context).
  if (GPUContext::exists()) GPUContext::instance()->makeCurrent();
  rawInput_.reset();
  GPUStreamFrame::destroyInstance();
  GPUBufferCache::destroyInstance();
  GPUVertexBufferCache::destroyInstance();
  GPUContext::destroyInstance();
}

void VideoBeautyProcessor::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  tearDown();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void VideoBeautyProcessor::noteSkipped(int width, int height) {
  // Once per size, not once per frame.
  if (width == skippedWidth_ && height == skippedHeight_) return;
  skippedWidth_ = width;
  skippedHeight_ = height;
  GPU_LOG(ANDROID_LOG_INFO, "beauty skipped for frame size[%d/%d]", width, height);
}

bool VideoBeautyProcessor::process(webrtc::VideoFrame& frame, float smoothingStrength,
                                   float whiteningLevel) {
  if (!enabled_.load()) return false;
  const int width = frame.width(), height = frame.height();
  if (width < 1 || height < 1) return false;
  // The packed read-back holds whole rows of 4 luma bytes and whole chroma rows; other sizes
  // would come back misaligned, so such frames pass untouched.
  std::lock_guard<std::mutex> lock(mutex_);
  if (width % 4 != 0 || height % 2 != 0) {
    noteSkipped(width, height);
    return false;
  }
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  if (w != width_ || h != height_) {
    if (rawInput_) tearDown();
    setup();
    width_ = w;
    height_ = h;
    buffer_.assign(size_t{w} * h * 3 / 2, 0);
  }
  GPUContext* context = GPUContext::instance();
  if (!context->initialized()) return false;  // no GPU: frames pass untouched
  BoundContext bound;
  if (!bound.bound()) {
    // Bound to another thread (someone else's): this frame passes untouched, and the graph is
    // built again, bound, for the next one.
    if (rawInput_) tearDown();
    return false;
  }
  const int maxSize = context->maxTextureSize();
  if (maxSize > 0 && (width > maxSize || height * 3 / 2 > maxSize)) {
    noteSkipped(width, height);
    return false;
  }

  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  if (!i420) return false;
  uint8_t* y = buffer_.data();
  uint8_t* uv = y + size_t{w} * h;
  libyuv::I420ToNV12(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
                     i420->DataV(), i420->StrideV(), y, width, uv, width, width, height);

  if (smoothingStrength != lastStrength_) {
    lastStrength_ = smoothingStrength;
    GPUStreamFrame::instance()->setSmoothStrength(smoothingStrength);
  }
  if (whiteningLevel != lastWhitening_) {
    lastWhitening_ = whiteningLevel;
    GPUStreamFrame::instance()->setWhiteningLevel(whiteningLevel);
  }

  rawInput_->upload(buffer_.data(), w, h, static_cast<int>(inputFormat_));
  const uint8_t* result = GPUStreamFrame::instance()->rawOutput()->read(buffer_.data(),
                                                                        buffer_.size());
  // Nothing read back (or not all of it): the frame keeps its picture.
  if (result != buffer_.data()) return false;
  // Only planar 4:2:0 fits the frame's planes.
  if (outputFormat_ != kGPUFormatYUV420P) return false;

  rtc::scoped_refptr<webrtc::I420Buffer> out = webrtc::I420Buffer::Create(width, height);
  const int cw = width / 2, ch = height / 2;
  const uint8_t* srcU = buffer_.data() + size_t{w} * h;
  const uint8_t* srcV = srcU + static_cast<size_t>(cw) * ch;
  libyuv::CopyPlane(buffer_.data(), width, out->MutableDataY(), out->StrideY(), width, height);
  libyuv::CopyPlane(srcU, cw, out->MutableDataU(), out->StrideU(), cw, ch);
  libyuv::CopyPlane(srcV, cw, out->MutableDataV(), out->StrideV(), cw, ch);
  frame.set_video_frame_buffer(out);
  return true;
}

}  // namespace Kiv

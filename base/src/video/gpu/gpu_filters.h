// GPU filter graph used by the beauty effect: an off-screen EGL context, shader filters that push
// frame buffers to their targets, the beauty chain (smoothing, whitening, colour) and the
// converters between YUV layouts and RGBA textures.
//
// The graph is driven by one thread (the camera frame thread). Every node pushes: a source renders
// into a pooled frame buffer, hands it to each target at the target's input index and tells the
// target that a frame is ready; a target renders once all its inputs are present.
//
// Log lines go to the Android log with the tag "Pixorand".
#ifndef KIV_VIDEO_GPU_GPU_FILTERS_H_
#define KIV_VIDEO_GPU_GPU_FILTERS_H_

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace webrtc {
class VideoFrame;
}

namespace Kiv {

// Picture format codes shared by the raw input, the stream frame's output and the processor.
enum GPUPictureFormat : int {
  kGPUFormatRGBA = 1,
  kGPUFormatNV21 = 2,
  kGPUFormatYUV420P = 3,
  kGPUFormatNV12 = 6,
  kGPUFormatBGRA = 7,
  kGPUFormatARGB = 9,
};

// Reads glGetError until it is clear; logs "after %s() glError (%x:%s)" for each error when logIt.
void checkGLError(const char* name, bool logIt, bool lockContext);

// Process-wide off-screen EGL context (a 1 x 1 pbuffer).
class GPUContext {
 public:
  static GPUContext* instance();
  static void destroyInstance();
  static bool exists();
  // Cleared by the beauty processor before it builds a context; set when one is created.
  static void setUsable(bool usable);
  static bool usable();

  virtual bool initEGL();
  // Binds the context to the calling thread (a no-op when it is bound there already); false, with
  // an error logged, when it cannot be (no context, or bound to another thread).
  virtual bool makeCurrent();
  // Lets the calling thread's binding go, so that another thread can bind the context next.
  void doneCurrent();
  virtual void swapBuffers();
  virtual int maxTextureSize();
  virtual ~GPUContext();

  // True when every EGL step of initEGL succeeded.
  bool initialized() const { return initialized_; }
  int surfaceWidth() const { return width_; }
  int surfaceHeight() const { return height_; }

  void useProgram(GLuint program);
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  std::recursive_mutex& mutex() { return mutex_; }

  // Calls the stream frame runs (and clears) before its next frame, on the graph's thread.
  using DeferredCall = void (*)(void*);
  void addDeferredCall(DeferredCall call, void* arg);
  void runDeferredCalls();

 protected:
  GPUContext();

 private:
  int width_ = 1;
  int height_ = 1;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLContext context_ = EGL_NO_CONTEXT;
  bool initialized_ = false;
  GLuint currentProgram_ = 0;
  std::recursive_mutex mutex_;
  std::vector<std::pair<DeferredCall, void*>> deferred_;
};

// Scoped holder of the context mutex.
class GPUContextLock {
 public:
  GPUContextLock() : context_(GPUContext::instance()) { context_->lock(); }
  ~GPUContextLock() { context_->unlock(); }
  GPUContextLock(const GPUContextLock&) = delete;
  GPUContextLock& operator=(const GPUContextLock&) = delete;

 private:
  GPUContext* context_;
};

// One linked shader program.
class GPUProgram {
 public:
  GPUProgram() = default;
  ~GPUProgram();
  GPUProgram(const GPUProgram&) = delete;
  GPUProgram& operator=(const GPUProgram&) = delete;

  void init(const char* vertex, const char* fragment, const char* name);
  // Rebuilds the program; a null source keeps the previous one.
  void reset(const char* vertex, const char* fragment);
  void release();
  void use();
  // Links again after the attributes are known and drops the shader objects.
  void relink();

  GLint attributeIndex(const char* name);
  GLint uniformIndex(const char* name);
  void setUniformsIndex(const char* name, GLint* indexes, int count);
  void setUniformFloat(const char* name, const float* values, int count);
  void setUniformMatrix(const char* name, const float* values, int size);
  void setUniformInt(const char* name, int value);
  void enableAttribArray(const char* name);

  GLuint id() const { return program_; }
  bool linked() const { return linked_; }
  const char* name() const { return name_.c_str(); }

 private:
  GLuint compile(GLenum type, const char* source);

  const char* vertexSource_ = nullptr;
  const char* fragmentSource_ = nullptr;
  std::string name_;
  GLuint program_ = 0;
  GLuint vertexShader_ = 0;
  GLuint fragmentShader_ = 0;
  bool linked_ = false;
};

// Texture and framebuffer settings; the pool compares all twelve values.
struct GPUTextureOptions {
  uint32_t reserved = 0;
  uint32_t target = GL_TEXTURE_2D;
  uint32_t minFilter = GL_LINEAR;
  uint32_t magFilter = GL_LINEAR;
  uint32_t wrapS = GL_CLAMP_TO_EDGE;
  uint32_t wrapT = GL_CLAMP_TO_EDGE;
  uint32_t wrapR = GL_CLAMP_TO_EDGE;
  uint32_t internalFormat = GL_RGBA;
  uint32_t format = GL_RGBA;
  uint32_t type = GL_UNSIGNED_BYTE;
  uint32_t depthFormat = GL_DEPTH_COMPONENT16;
  uint32_t attachment = GL_COLOR_ATTACHMENT0;
};
bool operator==(const GPUTextureOptions& a, const GPUTextureOptions& b);

// A texture, optionally with a framebuffer object and a depth render buffer.
class GPUFrameBuffer {
 public:
  GPUFrameBuffer(uint32_t width, uint32_t height, uint32_t depth, const GPUTextureOptions& options,
                 bool textureOnly);
  virtual ~GPUFrameBuffer();
  GPUFrameBuffer(const GPUFrameBuffer&) = delete;
  GPUFrameBuffer& operator=(const GPUFrameBuffer&) = delete;

  virtual void generateTexture();
  virtual void generateFramebuffer();

  void activate(uint32_t layer = 0);
  void deactivate();
  void bindTexture(int unit);
  // Reads the pixels into buffer (or the own read buffer when null); returns where they went.
  uint8_t* readPixels(uint8_t* buffer);
  size_t pixelBytes() const;

  void lock();
  void unlock();
  void resetLocks();

  const GPUTextureOptions& options() const { return options_; }
  GLuint framebuffer() const { return framebuffer_; }
  GLuint texture() const { return texture_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t depth() const { return depth_; }
  bool textureOnly() const { return textureOnly_; }
  int lockCount() const { return lockCount_; }

 private:
  GPUTextureOptions options_;
  GLuint framebuffer_ = 0;
  GLuint texture_ = 0;
  GLuint renderBuffer_ = 0;
  bool textureBorrowed_ = false;
  uint32_t width_;
  uint32_t height_;
  uint32_t depth_;
  std::unique_ptr<uint8_t[]> readBuffer_;
  uint32_t boundLayer_ = 0;
  int lockCount_ = 0;
  bool lockCounting_ = false;
  bool textureOnly_;
};

// Process-wide pool of frame buffers; buffers with a lock count of 0 are free for reuse.
class GPUBufferCache {
 public:
  static GPUBufferCache* instance();
  static void destroyInstance();

  virtual GPUFrameBuffer* createFrameBuffer(uint32_t width, uint32_t height,
                                            const GPUTextureOptions& options, bool textureOnly);
  virtual ~GPUBufferCache();

  GPUFrameBuffer* fetchFrameBuffer(uint32_t width, uint32_t height, bool textureOnly);
  GPUFrameBuffer* fetchFrameBuffer(uint32_t width, uint32_t height,
                                   const GPUTextureOptions& options, bool textureOnly);
  size_t size() const { return buffers_.size(); }

 private:
  std::vector<GPUFrameBuffer*> buffers_;
};

class GPUVertexBuffer {
 public:
  GPUVertexBuffer(int components, int count, bool useBuffer);
  ~GPUVertexBuffer();
  GPUVertexBuffer(const GPUVertexBuffer&) = delete;
  GPUVertexBuffer& operator=(const GPUVertexBuffer&) = delete;

  void upload(const float* data);
  // Points the attribute at the buffer (or at the last uploaded data without a GL buffer).
  void bind(GLint attribute);
  void unbind();

 private:
  int components_;
  int count_;
  int byteSize_;
  GLuint buffer_ = 0;
  bool hasBuffer_ = false;
  bool useBuffer_;
  std::vector<float> data_;
};

class GPUVertexBufferCache {
 public:
  static GPUVertexBufferCache* instance();
  static void destroyInstance();
  virtual GPUVertexBuffer* createVertexBuffer(int components, int count, bool useBuffer);
  virtual ~GPUVertexBufferCache();

 private:
  std::vector<GPUVertexBuffer*> buffers_;
};

class GPUInput;

// A frame source.
class GPUOutput {
 public:
  GPUOutput() = default;
  virtual ~GPUOutput();
  GPUOutput(const GPUOutput&) = delete;
  GPUOutput& operator=(const GPUOutput&) = delete;

  virtual int addTarget(GPUInput* input, int index = 0);
  virtual void removeTarget(GPUInput* input);
  virtual void removeAllTargets();
  virtual void informTargets();
  virtual void setOutputSize(uint32_t width, uint32_t height);

  using CompletionCallback = void (*)(GPUOutput* output, void* user);
  void setCompletionCallback(CompletionCallback callback, void* user);

  GPUFrameBuffer* outputFrameBuffer() const { return outputFrameBuffer_; }
  const std::vector<GPUInput*>& targets() const { return targets_; }
  const std::vector<int>& targetIndexes() const { return targetIndexes_; }

 protected:
  friend class GPUInput;
  void dropTarget(GPUInput* input);

  GPUFrameBuffer* outputFrameBuffer_ = nullptr;
  std::vector<GPUInput*> targets_;
  std::vector<int> targetIndexes_;
  CompletionCallback completion_ = nullptr;
  void* completionUser_ = nullptr;
  uint32_t forcedWidth_ = 0;
  uint32_t forcedHeight_ = 0;
};

// A frame sink.
class GPUInput {
 public:
  GPUInput() = default;
  virtual ~GPUInput();
  GPUInput(const GPUInput&) = delete;
  GPUInput& operator=(const GPUInput&) = delete;

  virtual void setInputCount(int count);
  virtual void newFrameReady(int64_t time, int index) = 0;
  virtual void setInputFrameBuffer(GPUFrameBuffer* buffer, int index);
  virtual void removeFromSources();
  virtual void setInputRotation(int mode);
  virtual int inputRotation() const { return rotation_; }
  virtual std::pair<uint32_t, uint32_t> inputSize() const { return {inputWidth_, inputHeight_}; }
  virtual void disable() { disabled_ = true; }
  virtual void enable() { disabled_ = false; }
  virtual void setInputSize(uint32_t width, uint32_t height);
  virtual bool inputsReady() const;

  bool disabled() const { return disabled_; }
  int inputCount() const { return inputCount_; }
  GPUFrameBuffer* inputFrameBuffer(int index) const;

 protected:
  friend class GPUOutput;
  void addSource(GPUOutput* output);
  void dropSource(GPUOutput* output);
  // Unlocks every input buffer and clears the slots (after a render or pass-through).
  void releaseInputs();

  GPUFrameBuffer* firstInput_ = nullptr;
  int inputCount_ = 1;
  int rotation_ = 0;
  std::vector<GPUOutput*> sources_;
  std::vector<GPUFrameBuffer*> inputs_ = std::vector<GPUFrameBuffer*>(1, nullptr);
  bool frameReady_ = false;
  bool disabled_ = false;
  uint32_t inputWidth_ = 0;
  uint32_t inputHeight_ = 0;
};

// Texture coordinates of a rotation mode for the vertices (-1,-1), (1,-1), (-1,1), (1,1).
const float* rotationCoordinates(int mode);

extern const char* const kGPUVertexShader;
extern const char* const kGPUCopyFragmentShader;
extern const char* const kGPUBGRAFragmentShader;
extern const char* const kGPUARGBFragmentShader;

// A shader filter.
class GPUFilter : public GPUOutput, public GPUInput {
 public:
  enum FillMode { kFillStretch = 0, kFillFit = 1, kFillCrop = 2 };

  // Default vertex shader with the given fragment shader.
  GPUFilter(const char* fragment, int inputs, const char* name = "GPUFilter");
  // Both shaders given; the name is empty.
  GPUFilter(const char* vertex, const char* fragment, int inputs);
  // Copy shader, one input.
  explicit GPUFilter(const char* name = "GPUFilter");
  ~GPUFilter() override;

  void newFrameReady(int64_t time, int index) override;
  void setOutputSize(uint32_t width, uint32_t height) override;
  void setInputSize(uint32_t width, uint32_t height) override;

  virtual void renderToFrameBuffer();
  virtual void setFillMode(int mode);
  virtual void setOutputFormat(int format);
  virtual void initWithShaderStrings(const char* fragment, const char* vertex);
  virtual void setIntensity(float intensity) {}
  virtual void setOutputFrameBuffer(GPUFrameBuffer* buffer) { oneShotOutput_ = buffer; }
  virtual void prepareOutput();
  virtual std::pair<uint32_t, uint32_t> outputSize() const;
  virtual bool initProgram();
  virtual void updateVertices();

  void setTextureOptions(const GPUTextureOptions& options);
  void setClearColor(float r, float g, float b, float a);
  const std::string& name() const { return name_; }
  GPUProgram& program() { return program_; }
  int fillMode() const { return fillMode_; }
  const float* vertices() const { return vertices_; }

  // Sets uniforms under the context mutex.
  void setFloat(const char* uniform, float value);
  void setFloats(const char* uniform, const float* values, int count);
  void setMatrix(const char* uniform, const float* values, int size);

 protected:
  struct NoProgram {};
  GPUFilter(NoProgram, const char* name);
  void init(const char* vertex, const char* fragment, int inputs);
  void setDefaults();
  // Hooks for filters that need extra uniforms or attributes at render time.
  virtual void beforeDraw() {}
  virtual void afterDraw() {}

  GPUProgram program_;
  bool hasProgram_ = false;
  int inputsWanted_ = 1;
  GLint positionAttribute_ = -1;
  GLint textureCoordinateAttribute_ = -1;
  std::vector<GLint> samplers_;
  std::unique_ptr<GPUVertexBuffer> textureCoordinateBuffer_;
  std::unique_ptr<GPUVertexBuffer> positionBuffer_;
  float textureCoordinates_[8] = {-1};
  float vertices_[8];
  int fillMode_ = 0;
  GPUFrameBuffer* oneShotOutput_ = nullptr;
  std::unique_ptr<GPUTextureOptions> customOptions_;
  float clearColor_[4] = {1, 1, 1, 1};
  std::string name_;
  std::string vertexSource_;
  std::string fragmentSource_;
};

// A chain of filters seen from outside as one filter.
class GPUGroupFilter : public GPUFilter {
 public:
  explicit GPUGroupFilter(const char* name = "GroupFilter");
  ~GPUGroupFilter() override;

  void setInputFrameBuffer(GPUFrameBuffer* buffer, int index) override;
  void newFrameReady(int64_t time, int index) override;
  virtual void setOutputRotation(int mode);
  bool inputsReady() const override { return firstInput_ != nullptr; }
  void renderToFrameBuffer() override {}

  // Sets the inner chain; the group does not own its members.
  void setFilters(GPUFilter* first, GPUFilter* last) {
    first_ = first;
    last_ = last;
  }
  GPUFilter* firstFilter() const { return first_; }
  GPUFilter* lastFilter() const { return last_; }

 protected:
  GPUFilter* first_ = nullptr;
  GPUFilter* last_ = nullptr;
  int outputRotation_ = 0;
};

// A still RGBA picture handed to its targets on demand.
class GPUPicture : public GPUOutput {
 public:
  GPUPicture(const uint8_t* rgba, uint32_t width, uint32_t height);
  ~GPUPicture() override;
  void processImage();

 private:
  GPUFrameBuffer* buffer_ = nullptr;
};

// ---- Concrete filters -----------------------------------------------------------------------

// Plain copy, the chain's neutral step.
class GPUBlankFilter : public GPUFilter {
 public:
  GPUBlankFilter() : GPUFilter("BlankFilter") {}
};

// Copy with a fill mode; output formats 7 and 9 swizzle to BGRA and ARGB.
class GPUZoomFilter : public GPUFilter {
 public:
  explicit GPUZoomFilter(int mode, const char* name = "GPUFilter");
  void setOutputFormat(int format) override;
  void renderToFrameBuffer() override;
};

class GPUNV21ToRGBFilter : public GPUFilter {
 public:
  GPUNV21ToRGBFilter();
};
class GPUNV12ToRGBFilter : public GPUFilter {
 public:
  GPUNV12ToRGBFilter();
};
class GPUI420ToRGBFilter : public GPUFilter {
 public:
  GPUI420ToRGBFilter();
};
class GPURGBToYUVFilter : public GPUFilter {
 public:
  GPURGBToYUVFilter();
};

// Packers: one input holding (Y, U, V) in red, green, blue; the read-back of the output is the
// packed frame, row after row, 4 bytes a texel. Output size W/4 x 3H/2 for input W x H.
class GPUYUVPackFilter : public GPUFilter {
 public:
  std::pair<uint32_t, uint32_t> outputSize() const override;
  void setInputSize(uint32_t width, uint32_t height) override;

 protected:
  GPUYUVPackFilter(const char* fragment, const char* name);
};
class GPUToYUV420Filter : public GPUYUVPackFilter {
 public:
  GPUToYUV420Filter();
};
class GPUToNV21Filter : public GPUYUVPackFilter {
 public:
  GPUToNV21Filter();
};
class GPUToNV12Filter : public GPUYUVPackFilter {
 public:
  GPUToNV12Filter();
};

class GPUSmoothFilter : public GPUFilter {
 public:
  explicit GPUSmoothFilter(const char* name = "SmoothFilter");
  void setSmoothStrength(float strength);
  float strength() const { return strength_; }

 private:
  float strength_ = 0;
};

class GPUWhiteningFilter : public GPUFilter {
 public:
  explicit GPUWhiteningFilter(const char* name = "WhiteningFilter");
  void setWhiteningLevel(float level);
  float level() const { return level_; }

 private:
  float level_ = 0;
};

class GPUColorAdjustFilter : public GPUFilter {
 public:
  GPUColorAdjustFilter();
};

class GPUSharpenWarmFilter : public GPUFilter {
 public:
  GPUSharpenWarmFilter();
};

// Separable Gaussian blur: a horizontal and a vertical pass.
class GPUGaussianBlurFilter : public GPUGroupFilter {
 public:
  GPUGaussianBlurFilter(int radius, float sigma);
  ~GPUGaussianBlurFilter() override;
  void setInputSize(uint32_t width, uint32_t height) override;
  void setIntensity(float intensity) override;
  int radius() const { return radius_; }

  // The fragment shader of one pass for an even radius and a sigma.
  static std::string shaderFor(int radius, float sigma);

 private:
  std::unique_ptr<GPUFilter> horizontal_;
  std::unique_ptr<GPUFilter> vertical_;
  int radius_;
  float sigma_;
  std::string shader_;
};

class GPUColorFilter : public GPUGroupFilter {
 public:
  GPUColorFilter();
  ~GPUColorFilter() override;
  GPUGaussianBlurFilter* blur() { return blur_.get(); }

 private:
  std::unique_ptr<GPUColorAdjustFilter> adjust_;
  std::unique_ptr<GPUSharpenWarmFilter> sharpenWarm_;
  std::unique_ptr<GPUGaussianBlurFilter> blur_;
};

// Two inputs: the picture and an overlay blended by the overlay's alpha.
class GPUBlend2Filter : public GPUFilter {
 public:
  GPUBlend2Filter();
  void setInputFrameBuffer(GPUFrameBuffer* buffer, int index) override;
  void setOverlay(bool attached) { overlayAttached_ = attached; }

 protected:
  void beforeDraw() override;
  void afterDraw() override;

 private:
  bool overlayAttached_ = false;
  std::unique_ptr<GPUVertexBuffer> secondCoordinates_;
  GLint secondAttribute_ = -1;
};

// Uploads raw picture bytes and converts them to RGBA.
class GPURawInput : public GPUGroupFilter {
 public:
  explicit GPURawInput(int format);
  ~GPURawInput() override;
  void upload(const uint8_t* data, uint32_t width, uint32_t height, int format);
  int format() const { return format_; }
  GPUFilter* conversion() const { return conversion_.get(); }

 private:
  void buildConversion(int format);
  GPUFrameBuffer* holdTexture(GPUFrameBuffer*& slot, uint32_t width, uint32_t height,
                              GLenum format);

  std::unique_ptr<GPUFilter> conversion_;
  int format_ = 0;
  GPUFrameBuffer* yTexture_ = nullptr;
  GPUFrameBuffer* chromaTexture_ = nullptr;
};

// Reads the final frame buffer back into memory.
class GPURawOutput : public GPUInput {
 public:
  explicit GPURawOutput(bool readOnNewFrame);
  ~GPURawOutput() override;
  void setInputFrameBuffer(GPUFrameBuffer* buffer, int index) override;
  void newFrameReady(int64_t time, int index) override;
  // Returns where the pixels are: the caller's buffer when it is large enough, else the own one.
  const uint8_t* read(uint8_t* buffer, size_t size);
  size_t frameBytes() const;

 private:
  GPUFrameBuffer* held_ = nullptr;
  std::unique_ptr<uint8_t[]> pixels_;
  size_t pixelsLength_ = 0;
  bool readOnNewFrame_;
  bool released_ = true;
};

// The beauty chain with its output converter (process-wide).
class GPUStreamFrame : public GPUGroupFilter {
 public:
  static GPUStreamFrame* instance();
  static void destroyInstance();
  static bool exists();

  void setOutputFormat(int format) override;
  void setInputSize(uint32_t width, uint32_t height) override;
  void setOutputSize(uint32_t width, uint32_t height) override;
  void setOutputRotation(int mode) override;
  void setIntensity(float intensity) override;
  void newFrameReady(int64_t time, int index) override;
  void setInputRotation(int mode) override;

  void setSmoothStrength(float strength);
  void setWhiteningLevel(float level);
  int outputFormat() const { return outputFormat_; }
  GPURawOutput* rawOutput() { return rawOutput_.get(); }
  GPUSmoothFilter* smoothFilter() { return smooth_.get(); }
  GPUWhiteningFilter* whiteningFilter() { return whiten_.get(); }
  GPUColorFilter* colorFilter() { return color_.get(); }
  GPUZoomFilter* outputZoom() { return outputZoom_.get(); }

 private:
  GPUStreamFrame();
  ~GPUStreamFrame() override;

  std::unique_ptr<GPUZoomFilter> inputZoom_;
  std::unique_ptr<GPUGroupFilter> extraGroup_;
  std::unique_ptr<GPUGroupFilter> outputGroup_;
  std::unique_ptr<GPUSmoothFilter> smooth_;
  std::unique_ptr<GPUWhiteningFilter> whiten_;
  std::unique_ptr<GPUColorFilter> color_;
  std::unique_ptr<GPUBlankFilter> blank_;
  std::unique_ptr<GPUBlend2Filter> blend_;
  std::unique_ptr<GPUZoomFilter> outputZoom_;
  GPUFilter* extraFilter_ = nullptr;
  std::unique_ptr<GPURGBToYUVFilter> rgbToYuv_;
  std::unique_ptr<GPUToYUV420Filter> toYuv420_;
  std::unique_ptr<GPUToNV21Filter> toNv21_;
  std::unique_ptr<GPUToNV12Filter> toNv12_;
  std::unique_ptr<GPURawOutput> rawOutput_;
  int outputFormat_ = 0;
  bool inputZoomBorrowed_ = false;
  uint32_t streamInputWidth_ = 0;
  uint32_t streamInputHeight_ = 0;
};

// Runs captured frames through the beauty chain (owned by the video engine).
class VideoBeautyProcessor {
 public:
  VideoBeautyProcessor() = default;
  ~VideoBeautyProcessor();
  VideoBeautyProcessor(const VideoBeautyProcessor&) = delete;
  VideoBeautyProcessor& operator=(const VideoBeautyProcessor&) = delete;

  void init(uint32_t inputFormat, uint32_t outputFormat);
  void setup();
  // Smooths and whitens the frame in place (its buffer is replaced by the result); true when it
  // was. Any thread: the GPU context is bound to the calling thread for the frame and let go after,
  // and frames of several threads take turns. False, the frame untouched, when the context cannot
  // be bound here.
  bool process(webrtc::VideoFrame& frame, float smoothingStrength, float whiteningLevel);
  // Frees the graph and the context from any thread (bound there for the purpose).
  void release();

  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }

 private:
  void tearDown();
  void noteSkipped(int width, int height);

  std::unique_ptr<GPURawInput> rawInput_;
  uint32_t inputFormat_ = kGPUFormatNV12;
  uint32_t outputFormat_ = kGPUFormatYUV420P;
  float lastStrength_ = 0;
  float lastWhitening_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<uint8_t> buffer_;
  std::atomic<bool> enabled_{false};
  int skippedWidth_ = 0;
  int skippedHeight_ = 0;
  std::mutex mutex_;  // one frame (or the release) at a time
};

}  // namespace Kiv

#endif  // KIV_VIDEO_GPU_GPU_FILTERS_H_

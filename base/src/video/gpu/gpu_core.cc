// Graph machinery: EGL context, programs, frame buffers and their pool, vertex buffers, the
// source and sink roles, the shader filter, groups and still pictures.
#include "video/gpu/gpu_filters.h"

#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <android/log.h>

#include <algorithm>
#include <cstring>

#define GPU_LOG(prio, ...) __android_log_print(prio, "Pixorand", __VA_ARGS__)
#define GPU_ERROR(...) GPU_LOG(ANDROID_LOG_ERROR, __VA_ARGS__)

namespace Kiv {

namespace {

// Plain process globals behind the instance() accessors. Ids kept by pooled frame buffers, vertex
// buffers and programs belong to the context in g_context, so the caches have to go down together
// with it; ids carried over to a new context would name nothing or the wrong object.
GPUContext* g_context = nullptr;
bool g_contextUsable = false;
GPUBufferCache* g_bufferCache = nullptr;
GPUVertexBufferCache* g_vertexCache = nullptr;

// An unlisted code gives an empty string; checkGLError prints the hex code beside it, so the log
// still tells the errors apart.
const char* glErrorName(GLenum code) {
  switch (code) {
    case 0x500: return "GL_INVALID_ENUM";
    case 0x501: return "GL_INVALID_VALUE";
    case 0x502: return "GL_INVALID_OPERATION";
    case 0x505: return "GL_OUT_OF_MEMORY";
    case 0x506: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    default: return "";
  }
}

// Texture coordinates per rotation mode, as x,y pairs in the vertex order of kFullQuad: bottom
// left, bottom right, top left, top right. Row 0 maps each corner to itself. In the last row the
// bottom left vertex samples (1,1) and the top right one (0,0). The row order is the numbering
// that rotationCoordinates takes.
const float kRotationTable[8][8] = {
    {0, 0, 1, 0, 0, 1, 1, 1},  // none
    {1, 0, 1, 1, 0, 0, 0, 1},  // rotate left
    {0, 1, 0, 0, 1, 1, 1, 0},  // rotate right
    {0, 1, 1, 1, 0, 0, 1, 0},  // flip vertical
    {1, 0, 0, 0, 1, 1, 0, 1},  // flip horizontal
    {1, 1, 1, 0, 0, 1, 0, 0},  // rotate right, flip vertical
    {0, 0, 0, 1, 1, 0, 1, 1},  // rotate right, flip horizontal
    {1, 1, 0, 1, 1, 0, 0, 0},  // rotate 180
};

// Clip-space corners in triangle strip order: the first three make one triangle, the last three
// the other. Another order would leave a gap or fold the quad over itself.
const float kFullQuad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};

// GL numbers its mipmapping filters from 9984 up; GL_NEAREST and GL_LINEAR lie below, so textures
// using those skip mipmap generation.
bool isMipmapFilter(uint32_t filter) { return filter >= 9984; }

}  // namespace

// initProgram looks up both attributes by these names, so a replacement vertex shader has to keep
// them. Vertex data has two components per vertex; GL fills in z = 0 and w = 1, which puts
// positions straight into clip space.
const char* const kGPUVertexShader = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
varying vec2 textureCoordinate;
void main() {
  gl_Position = position;
  textureCoordinate = inputTextureCoordinate.xy;
}
)";

// The sampler is an array even for one input, because setUniformsIndex asks for
// "inputImageTexture[0]", "[1]" and so on. A shader for more inputs declares a larger array under
// the same name.
const char* const kGPUCopyFragmentShader = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture[1];
void main() {
  gl_FragColor = texture2D(inputImageTexture[0], textureCoordinate);
}
)";

// Swaps red and blue while drawing, so glReadPixels with an RGBA format returns the bytes in BGRA
// order.
const char* const kGPUBGRAFragmentShader = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture[1];
void main() {
  gl_FragColor = texture2D(inputImageTexture[0], textureCoordinate).bgra;
}
)";

const char* const kGPUARGBFragmentShader = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture[1];
void main() {
  gl_FragColor = texture2D(inputImageTexture[0], textureCoordinate).argb;
}
)";

// A mode outside 0..7 falls back to row 0, no rotation. The pointer goes into the static table, so
// it stays valid and must not be freed.
const float* rotationCoordinates(int mode) {
  if (mode < 0 || mode > 7) mode = 0;
  return kRotationTable[mode];
}

// GL can hold several error flags and glGetError clears one per call, hence the loop until
// GL_NO_ERROR. Errors left by earlier calls are drained too, so `name` tells where they were
// noticed, not for certain which call raised them. Pass `lockContext` when the caller does not
// hold the context lock.
void checkGLError(const char* name, bool logIt, bool lockContext) {
  if (lockContext) GPUContext::instance()->lock();
  for (GLenum code = glGetError(); code != GL_NO_ERROR; code = glGetError()) {
    if (logIt) GPU_ERROR("after %s() glError (%x:%s)", name, code, glErrorName(code));
  }
  if (lockContext) GPUContext::instance()->unlock();
}

// ---- GPUContext -----------------------------------------------------------------------------

GPUContext* GPUContext::instance() {
  // The pointer is set before initEGL runs and its result is not returned: callers get an object
  // even when EGL failed, and learn of a missing context from makeCurrent returning false.
  if (!g_context) {
    g_context = new GPUContext();
    g_contextUsable = true;
    g_context->initEGL();
  }
  return g_context;
}

// Once the pointer is null, exists() is false and the destructors of programs, frame buffers and
// vertex buffers leave GL alone; their objects have gone with the context.
void GPUContext::destroyInstance() {
  delete g_context;
  g_context = nullptr;
}

bool GPUContext::exists() { return g_context != nullptr; }
void GPUContext::setUsable(bool usable) { g_contextUsable = usable; }
bool GPUContext::usable() { return g_contextUsable; }

GPUContext::GPUContext() = default;

// Sets up display, config, context and pbuffer in that order, as each needs the one before. A
// failure returns at once and keeps what was already made for the destructor to free; initialized_
// turns true only when the whole chain worked.
bool GPUContext::initEGL() {
  // Without a window system (a headless host) the surfaceless platform gives a display that
  // still renders to pbuffers; otherwise the default display.
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  // The query without a display yields null on an EGL that has no client extensions, so it is
  // checked before the search.
  if (clientExtensions && std::strstr(clientExtensions, "EGL_MESA_platform_surfaceless")) {
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) {
      display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
  }
  if (display_ == EGL_NO_DISPLAY) display_ = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display_ == EGL_NO_DISPLAY) {
    GPU_ERROR("eglGetDisplay Error!");
    return false;
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display_, &major, &minor)) {
    GPU_ERROR("eglInitialize Error!");
    // Reset so that the destructor does not destroy or terminate anything on a display that never
    // got initialized.
    display_ = EGL_NO_DISPLAY;
    return false;
  }
  GPU_LOG(ANDROID_LOG_INFO, "GL Version minor:%d major:%d", minor, major);
  // Rendering goes to frame buffer objects; the pbuffer mainly gives eglMakeCurrent a surface, so
  // its config asks for no alpha, depth or stencil.
  const EGLint configAttributes[] = {EGL_BLUE_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_RED_SIZE, 8,
                                     EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                     EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configCount = 0;
  if (!eglChooseConfig(display_, configAttributes, &config, 1, &configCount) ||
      configCount < 1) {
    GPU_ERROR("eglChooseConfig Error!");
    return false;
  }
  const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttributes);
  if (context_ == EGL_NO_CONTEXT) {
    GPU_ERROR("eglCreateContext Error!");
    return false;
  }
  const EGLint surfaceAttributes[] = {EGL_WIDTH, width_, EGL_HEIGHT, height_, EGL_NONE};
  surface_ = eglCreatePbufferSurface(display_, config, surfaceAttributes);
  if (surface_ == EGL_NO_SURFACE) {
    GPU_ERROR("eglCreatePbufferSurface Error!");
    return false;
  }
  // Reads back the size EGL really gave; width_ and height_ then hold that and not the request.
  if (!eglQuerySurface(display_, surface_, EGL_WIDTH, &width_) ||
      !eglQuerySurface(display_, surface_, EGL_HEIGHT, &height_)) {
    GPU_ERROR("eglQuerySurface Error!");
    return false;
  }
  GPU_LOG(ANDROID_LOG_INFO, "Create Surface width:%d height:%d", width_, height_);
  initialized_ = true;
  return true;
}

// A context is current per thread, so this has to succeed on the thread that issues GL calls. The
// early return avoids a needless eglMakeCurrent, which would flush. False means no GL call will
// reach this context: it is marked unusable, was never created, or could not be bound.
bool GPUContext::makeCurrent() {
  if (!g_contextUsable || context_ == EGL_NO_CONTEXT) return false;
  if (eglGetCurrentContext() == context_) return true;
  if (!eglMakeCurrent(display_, surface_, surface_, context_)) {
    GPU_ERROR("Set Current Context Error.");
    return false;
  }
  return true;
}

// EGL lets a context be current on one thread at a time, so a thread must let go here before
// another can take it. A thread that does not hold it is left as it is.
void GPUContext::doneCurrent() {
  if (context_ != EGL_NO_CONTEXT && eglGetCurrentContext() == context_) {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
}

void GPUContext::swapBuffers() {
  if (display_ != EGL_NO_DISPLAY && surface_ != EGL_NO_SURFACE) eglSwapBuffers(display_, surface_);
}

// Needs a current context; without one GL writes nothing and the result stays 0.
int GPUContext::maxTextureSize() {
  GLint size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  return size;
}

// Skips glUseProgram when the cached id already matches. Program switches have to go through here:
// a direct glUseProgram would leave currentProgram_ stale, and a later switch that is needed would
// be skipped. Program 0 unbinds.
void GPUContext::useProgram(GLuint program) {
  makeCurrent();
  if (program != currentProgram_) {
    glUseProgram(program);
    currentProgram_ = program;
  }
}

// Queues work for whoever calls runDeferredCalls next. `arg` is kept as a bare pointer, so what it
// points to must live until then.
void GPUContext::addDeferredCall(DeferredCall call, void* arg) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  deferred_.emplace_back(call, arg);
}

void GPUContext::runDeferredCalls() {
  std::vector<std::pair<DeferredCall, void*>> calls;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // The list is swapped out under the mutex and run after it is released, in the order added. A
    // call may therefore queue another one without disturbing this loop; that one waits for the
    // next run.
    calls.swap(deferred_);
  }
  for (auto& [call, arg] : calls) call(arg);
}

GPUContext::~GPUContext() {
  if (display_ != EGL_NO_DISPLAY) {
    // EGL delays destroying a context or surface that is still current, so the release that
    // follows lets both go before the display is terminated.
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (!eglTerminate(display_)) GPU_ERROR("Free egldisplay error!");
  }
  // Calls still queued are dropped and not run, because no context is left for them.
  deferred_.clear();
}

// ---- GPUProgram -----------------------------------------------------------------------------

GPUProgram::~GPUProgram() { release(); }

void GPUProgram::init(const char* vertex, const char* fragment, const char* name) {
  name_ = name ? name : "";
  reset(vertex, fragment);
}

// Returns the shader id, or 0 after logging the compiler's message. A failed shader is deleted
// here, so the caller has nothing to clean up.
GLuint GPUProgram::compile(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  if (!shader) {
    GPU_ERROR("glCreateShader Error[type:%d]", static_cast<int>(type));
    return 0;
  }
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint compiled = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (!compiled) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // At least one byte, so the string stays usable when the driver reports an empty log.
    std::string info(std::max(length, 1), '\0');
    glGetShaderInfoLog(shader, length, nullptr, info.data());
    GPU_ERROR("Could not compile shader %d:\n%s\n", static_cast<int>(type), info.c_str());
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Replaces the program with one built from the given sources; a null source reuses the earlier
// one, so one half can be swapped alone. The sources are kept as pointers and must outlive the
// program's last reset. On any failure program_ ends as 0 and linked_ as false, which is what
// callers test.
void GPUProgram::reset(const char* vertex, const char* fragment) {
  GPUContext* context = GPUContext::instance();
  context->makeCurrent();
  if (vertexShader_) glDeleteShader(vertexShader_);
  if (fragmentShader_) glDeleteShader(fragmentShader_);
  vertexShader_ = fragmentShader_ = 0;
  if (program_) glDeleteProgram(program_);
  program_ = 0;
  linked_ = false;
  if (vertex) vertexSource_ = vertex;
  if (fragment) fragmentSource_ = fragment;

  GPUContextLock lock;
  vertexShader_ = vertexSource_ ? compile(GL_VERTEX_SHADER, vertexSource_) : 0;
  if (!vertexShader_) GPU_ERROR("Pixorand Error: Link Vertex Shader Error![%d]", vertexShader_);
  fragmentShader_ = fragmentSource_ ? compile(GL_FRAGMENT_SHADER, fragmentSource_) : 0;
  if (!fragmentShader_) {
    GPU_ERROR("Pixorand Error: Link Framgment Shader Error![%d]", fragmentShader_);
  }
  program_ = glCreateProgram();
  if (!program_) {
    GPU_ERROR("Pixorand Error: Link Program Error! Program is 0");
    return;
  }
  // A shader that failed to compile is not attached; linking then fails for the missing stage and
  // ends in the error path below, with the linker's log.
  if (vertexShader_) glAttachShader(program_, vertexShader_);
  if (fragmentShader_) glAttachShader(program_, fragmentShader_);
  glLinkProgram(program_);
  GLint status = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &status);
  if (status != GL_TRUE) {
    GPU_ERROR("Pixorand Error: Link program Error[%d]!", status);
    GLint length = 0;
    glGetProgramiv(program_, GL_INFO_LOG_LENGTH, &length);
    std::string info(std::max(length, 1), '\0');
    glGetProgramInfoLog(program_, length, nullptr, info.data());
    GPU_ERROR("Pixorand Error: Could not link program:\n%s\n", info.c_str());
    glDeleteProgram(program_);
    program_ = 0;
    return;
  }
  linked_ = true;
}

// Links a second time and then gives up the shaders, since a linked program runs without them. Do
// this once per reset: with the shaders detached, another link would have nothing to build from. A
// new link sets uniforms back to zero and may move locations, so look those up afterwards.
void GPUProgram::relink() {
  if (!program_) return;
  glLinkProgram(program_);
  GLint status = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &status);
  linked_ = status == GL_TRUE;
  if (vertexShader_) {
    glDetachShader(program_, vertexShader_);
    // Deleting an attached shader only marks it, so it is detached first and its memory can go
    // now.
    glDeleteShader(vertexShader_);
  }
  if (fragmentShader_) {
    glDetachShader(program_, fragmentShader_);
    glDeleteShader(fragmentShader_);
  }
  vertexShader_ = fragmentShader_ = 0;
}

// Without a context the ids are just forgotten; they died with it. Otherwise the GL objects are
// deleted, and the zeroed ids make a second release harmless.
void GPUProgram::release() {
  if (!GPUContext::exists()) {
    program_ = vertexShader_ = fragmentShader_ = 0;
    return;
  }
  if (vertexShader_) glDeleteShader(vertexShader_);
  if (fragmentShader_) glDeleteShader(fragmentShader_);
  if (program_) glDeleteProgram(program_);
  program_ = vertexShader_ = fragmentShader_ = 0;
  linked_ = false;
}

void GPUProgram::use() { GPUContext::instance()->useProgram(program_); }

// Returns -1 when the program is missing or the shader has no active attribute of that name. A
// shader compiler may remove an attribute that is declared but unused, so -1 does not have to mean
// a spelling mistake.
GLint GPUProgram::attributeIndex(const char* name) {
  use();
  GLint location = program_ ? glGetAttribLocation(program_, name) : -1;
  if (location < 0) {
    GPU_ERROR("filter[%s] attributeIndex(%s) not found!", this->name(), name);
    checkGLError("glGetAttribLocation", true, false);
  }
  return location;
}

GLint GPUProgram::uniformIndex(const char* name) {
  // glUniform* writes to the program in use, so this switch is what makes the setters below write
  // to this program and not to the last one drawn with.
  use();
  GLint location = program_ ? glGetUniformLocation(program_, name) : -1;
  if (location < 0) {
    GPU_ERROR("filter[%s] uniformIndex(%s) not found!", this->name(), name);
    checkGLError("glGetUniformLocation", true, false);
  }
  return location;
}

// Points sampler element i at texture unit i and stores its location in indexes[i]. With count 2,
// units becomes {0, 1} and one glUniform1iv sets both elements. `indexes` must have room for
// `count` entries; when the name is not found they stay untouched, which is why initProgram fills
// them with -1 first.
void GPUProgram::setUniformsIndex(const char* name, GLint* indexes, int count) {
  GLint location = uniformIndex(name);
  if (location < 0) return;
  std::vector<GLint> units(count);
  for (int i = 0; i < count; ++i) {
    // Array elements usually sit at consecutive locations; ask for each to be sure.
    std::string element = std::string(name) + "[" + std::to_string(i) + "]";
    GLint own = glGetUniformLocation(program_, element.c_str());
    // For an array the plain name gives the location of element 0, so location + i is the fallback
    // when an element has no answer of its own.
    indexes[i] = own >= 0 ? own : location + i;
    units[i] = i;
  }
  glUniform1iv(location, count, units.data());
  checkGLError("setUniformsIndex", true, false);
}

// `count` is the size of the shader's vector, not an array length: 1 sets a float, 3 a vec3. A
// count outside 1..4 sets nothing and logs nothing.
void GPUProgram::setUniformFloat(const char* name, const float* values, int count) {
  GLint location = uniformIndex(name);
  if (location < 0) return;
  switch (count) {
    case 1: glUniform1f(location, values[0]); break;
    case 2: glUniform2f(location, values[0], values[1]); break;
    case 3: glUniform3f(location, values[0], values[1], values[2]); break;
    case 4: glUniform4f(location, values[0], values[1], values[2], values[3]); break;
    default: break;
  }
}

// `size` is the matrix side, so 2, 3 and 4 read 4, 9 and 16 floats. They are taken column by
// column, as no transpose is asked for. Other sizes set nothing.
void GPUProgram::setUniformMatrix(const char* name, const float* values, int size) {
  GLint location = uniformIndex(name);
  if (location < 0) return;
  switch (size) {
    case 2: glUniformMatrix2fv(location, 1, GL_FALSE, values); break;
    case 3: glUniformMatrix3fv(location, 1, GL_FALSE, values); break;
    case 4: glUniformMatrix4fv(location, 1, GL_FALSE, values); break;
    default: break;
  }
}

void GPUProgram::setUniformInt(const char* name, int value) {
  GLint location = uniformIndex(name);
  if (location >= 0) glUniform1i(location, value);
}

void GPUProgram::enableAttribArray(const char* name) {
  GLint location = attributeIndex(name);
  if (location < 0) {
    GPU_ERROR("enableAttribArray %s error!", name);
    return;
  }
  glEnableVertexAttribArray(location);
}

// ---- Frame buffers --------------------------------------------------------------------------

bool operator==(const GPUTextureOptions& a, const GPUTextureOptions& b) {
  // Compares raw bytes, so a new field counts without a change here. The struct has to stay free
  // of padding and pointers to equal data, or equal options would differ and the pool would make a
  // new buffer where it could reuse one.
  return std::memcmp(&a, &b, sizeof(GPUTextureOptions)) == 0;
}

// Only stores the description; GL objects come from generateTexture or generateFramebuffer. A
// depth of 0 or 1 means a 2D texture, anything above a 3D one.
GPUFrameBuffer::GPUFrameBuffer(uint32_t width, uint32_t height, uint32_t depth,
                               const GPUTextureOptions& options, bool textureOnly)
    : options_(options), width_(width), height_(height), depth_(depth),
      textureOnly_(textureOnly) {}

// Allocates storage without pixels, so the content is undefined until something is drawn or
// uploaded. The filters are set in bindTexture; a texture sampled without it would keep GL's
// default minification filter, which needs mipmaps.
void GPUFrameBuffer::generateTexture() {
  GPUContext::instance()->makeCurrent();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Works on unit 1, which stays active and ends with nothing bound for this target. Whoever needs
  // a texture on that unit must bind it after this call.
  glActiveTexture(GL_TEXTURE1);
  glGenTextures(1, &texture_);
  if (depth_ > 1) {
    // GL_INVALID_ENUM is an error code and no pixel format, so here it serves as a mark in the
    // options. Returning leaves a texture name without storage.
    if (options_.format == GL_INVALID_ENUM) {
      GPU_ERROR("Depth texture can't be 3D_texture!");
      return;
    }
    glBindTexture(GL_TEXTURE_3D, texture_);
    glTexImage3D(GL_TEXTURE_3D, 0, options_.internalFormat, width_, height_, depth_, 0,
                 options_.format, options_.type, nullptr);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, options_.wrapS);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, options_.wrapT);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, options_.wrapR);
    if (isMipmapFilter(options_.minFilter) || isMipmapFilter(options_.magFilter)) {
      glGenerateMipmap(GL_TEXTURE_3D);
    }
    glBindTexture(GL_TEXTURE_3D, 0);
  } else {
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, options_.internalFormat, width_, height_, 0, options_.format,
                 options_.type, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, options_.wrapS);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, options_.wrapT);
    if (isMipmapFilter(options_.minFilter) || isMipmapFilter(options_.magFilter)) {
      glGenerateMipmap(GL_TEXTURE_2D);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  checkGLError("generateTexture", true, false);
}

// Builds the texture, then a frame buffer with that texture as its picture and a depth buffer of
// the same size. For a 3D texture layer 0 is attached first. The default frame buffer is bound
// again at the end, so activate has to be called before drawing.
void GPUFrameBuffer::generateFramebuffer() {
  GPUContext::instance()->makeCurrent();
  generateTexture();
  glGenFramebuffers(1, &framebuffer_);
  glGenRenderbuffers(1, &renderBuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glBindRenderbuffer(GL_RENDERBUFFER, renderBuffer_);
  glRenderbufferStorage(GL_RENDERBUFFER, options_.depthFormat, width_, height_);
  if (depth_ > 1) {
    glFramebufferTextureLayer(GL_FRAMEBUFFER, options_.attachment, texture_, 0, 0);
  } else {
    glFramebufferTexture2D(GL_FRAMEBUFFER, options_.attachment, GL_TEXTURE_2D, texture_, 0);
  }
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderBuffer_);
  GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status == GL_FRAMEBUFFER_UNSUPPORTED) {
    GPU_ERROR("fbo unsupported");
  } else if (status == GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT) {
    GPU_ERROR("fbo GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT");
  } else if (status == GL_FRAMEBUFFER_COMPLETE) {
    // activate compares against this to skip attaching the layer that is already there.
    boundLayer_ = 0;
  } else {
    GPU_ERROR("Framebuffer Error: %x", status);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  checkGLError("generateFrameBuffer", true, false);
}

void GPUFrameBuffer::activate(uint32_t layer) {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glBindRenderbuffer(GL_RENDERBUFFER, renderBuffer_);
  if (depth_ > 1) {
    if (layer != boundLayer_) {
      glFramebufferTextureLayer(GL_FRAMEBUFFER, options_.attachment, texture_, 0, layer);
      boundLayer_ = layer;
    }
  } else {
    glBindTexture(GL_TEXTURE_2D, texture_);
  }
  glViewport(0, 0, width_, height_);
}

void GPUFrameBuffer::deactivate() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
}

void GPUFrameBuffer::bindTexture(int unit) {
  GLenum target = depth_ > 1 ? GL_TEXTURE_3D : GL_TEXTURE_2D;
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(target, texture_);
  // Filters are state of the texture, not of the unit, so setting them on each bind makes this
  // buffer's options hold whatever was set before.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, options_.minFilter);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, options_.magFilter);
}

// Counts four channels per pixel: one byte each for GL_UNSIGNED_BYTE, four bytes each for other
// types. 640x360 gives 921600 bytes or 3686400. The cast comes first so the product is computed in
// size_t. Depth plays no part; this is the size of one layer.
size_t GPUFrameBuffer::pixelBytes() const {
  size_t texel = (options_.type == GL_UNSIGNED_BYTE) ? 4 : 16;
  return static_cast<size_t>(width_) * height_ * texel;
}

// Copies the pixels out and waits for GL to finish drawing them. A caller's buffer needs
// pixelBytes() bytes. With null, the result lies in a buffer that this object owns, allocates once
// and overwrites on the next such read. Afterwards the default frame buffer is bound.
uint8_t* GPUFrameBuffer::readPixels(uint8_t* buffer) {
  if (!buffer) {
    if (!readBuffer_) readBuffer_.reset(new uint8_t[pixelBytes()]);
    buffer = readBuffer_.get();
  }
  // A texture-only buffer (a disabled filter passing an upload through) is read through a
  // temporary framebuffer; framebuffer 0 would read the pbuffer instead.
  GLuint temporary = 0;
  if (!framebuffer_ && texture_ && depth_ <= 1) {
    glGenFramebuffers(1, &temporary);
    glBindFramebuffer(GL_FRAMEBUFFER, temporary);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  }
  // Rows are packed without padding, which is what pixelBytes() assumes.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, options_.format, options_.type, buffer);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (temporary) glDeleteFramebuffers(1, &temporary);
  return buffer;
}

// The count tells the pool who still needs the content: a buffer above 0 is not handed out again.
// Each lock needs one unlock.
void GPUFrameBuffer::lock() { ++lockCount_; }

void GPUFrameBuffer::unlock() {
  // A buffer that does not count its locks ignores unlock; its lifetime is managed by its owner
  // and not by the pool.
  if (!lockCounting_) return;
  if (lockCount_ < 1) {
    GPU_ERROR("framebuffer[%d] unlock error! referencecount[%d]", texture_, lockCount_);
    return;
  }
  --lockCount_;
}

// Starts counting from zero and forgets locks still held, so it fits only a buffer that nobody
// uses: a fresh one or one about to be deleted.
void GPUFrameBuffer::resetLocks() {
  lockCounting_ = true;
  lockCount_ = 0;
}

GPUFrameBuffer::~GPUFrameBuffer() {
  if (!GPUContext::exists()) return;
  if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
  if (renderBuffer_) glDeleteRenderbuffers(1, &renderBuffer_);
  // A borrowed texture belongs to someone else and is left for its owner to delete.
  if (texture_ && !textureBorrowed_) glDeleteTextures(1, &texture_);
}

// ---- Frame buffer pool ----------------------------------------------------------------------

GPUBufferCache* GPUBufferCache::instance() {
  if (!g_bufferCache) g_bufferCache = new GPUBufferCache();
  return g_bufferCache;
}

void GPUBufferCache::destroyInstance() {
  delete g_bufferCache;
  g_bufferCache = nullptr;
}

GPUFrameBuffer* GPUBufferCache::createFrameBuffer(uint32_t width, uint32_t height,
                                                  const GPUTextureOptions& options,
                                                  bool textureOnly) {
  // Depth 0, so pooled buffers are 2D; the search in fetchFrameBuffer relies on that.
  auto* buffer = new GPUFrameBuffer(width, height, 0, options, textureOnly);
  if (textureOnly) {
    buffer->generateTexture();
  } else {
    buffer->generateFramebuffer();
  }
  // Every pooled buffer counts its locks, or a buffer once handed out would never come back.
  buffer->resetLocks();
  return buffer;
}

GPUFrameBuffer* GPUBufferCache::fetchFrameBuffer(uint32_t width, uint32_t height,
                                                 bool textureOnly) {
  return fetchFrameBuffer(width, height, GPUTextureOptions(), textureOnly);
}

// Returns a free buffer with the same size, options and kind, or creates one. The result is not
// locked: until somebody locks it, the next matching fetch returns the same buffer. Old pixels are
// still in it. The pool keeps what it creates until it is destroyed, so each new size adds memory.
GPUFrameBuffer* GPUBufferCache::fetchFrameBuffer(uint32_t width, uint32_t height,
                                                 const GPUTextureOptions& options,
                                                 bool textureOnly) {
  for (GPUFrameBuffer* buffer : buffers_) {
    if (buffer->width() == width && buffer->height() == height && buffer->depth() == 0 &&
        buffer->options() == options && buffer->textureOnly() == textureOnly &&
        buffer->lockCount() == 0) {
      return buffer;
    }
  }
  GPUFrameBuffer* buffer = createFrameBuffer(width, height, options, textureOnly);
  GPU_LOG(ANDROID_LOG_DEBUG, "create: size[%d,%d] format[%x,%x,%x]", width, height,
          options.internalFormat, options.format, options.type);
  buffers_.push_back(buffer);
  return buffer;
}

GPUBufferCache::~GPUBufferCache() {
  // Deletes locked buffers as well, so filters must have stopped using theirs by now.
  for (GPUFrameBuffer* buffer : buffers_) delete buffer;
}

// ---- Vertex buffers -------------------------------------------------------------------------

GPUVertexBuffer::GPUVertexBuffer(int components, int count, bool useBuffer)
    : components_(components), count_(count), byteSize_(components * count * 4),
      useBuffer_(useBuffer), data_(static_cast<size_t>(components) * count, 0.0f) {}

GPUVertexBuffer::~GPUVertexBuffer() {
  if (hasBuffer_ && GPUContext::exists()) glDeleteBuffers(1, &buffer_);
}

// Copies components * count floats; a filter's 2 x 4 buffer reads 8 floats, 32 bytes. The GL
// buffer is made on the first upload, so construction needs no context. Binding 0 at the end
// matters to bind(), where a client-memory pointer would otherwise be taken as an offset into the
// bound buffer.
void GPUVertexBuffer::upload(const float* data) {
  std::memcpy(data_.data(), data, byteSize_);
  if (!useBuffer_) return;
  if (!hasBuffer_) {
    glGenBuffers(1, &buffer_);
    hasBuffer_ = true;
  }
  glBindBuffer(GL_ARRAY_BUFFER, buffer_);
  glBufferData(GL_ARRAY_BUFFER, byteSize_, data_.data(), GL_DYNAMIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// glVertexAttribPointer remembers the buffer bound at that moment, so it can be unbound right
// after. Without a GL buffer the attribute points into data_, which must stay in place until the
// draw. A negative location, from an attribute that was not found, is skipped.
void GPUVertexBuffer::bind(GLint attribute) {
  if (attribute < 0) return;
  if (useBuffer_ && hasBuffer_) {
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
    glVertexAttribPointer(attribute, components_, GL_FLOAT, GL_FALSE, 0, nullptr);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
  } else {
    glVertexAttribPointer(attribute, components_, GL_FLOAT, GL_FALSE, 0, data_.data());
  }
  glEnableVertexAttribArray(attribute);
}

void GPUVertexBuffer::unbind() { glBindBuffer(GL_ARRAY_BUFFER, 0); }

GPUVertexBufferCache* GPUVertexBufferCache::instance() {
  if (!g_vertexCache) g_vertexCache = new GPUVertexBufferCache();
  return g_vertexCache;
}

void GPUVertexBufferCache::destroyInstance() {
  delete g_vertexCache;
  g_vertexCache = nullptr;
}

GPUVertexBuffer* GPUVertexBufferCache::createVertexBuffer(int components, int count,
                                                          bool useBuffer) {
  auto* buffer = new GPUVertexBuffer(components, count, useBuffer);
  // The cache owns what it hands out and deletes it in its destructor; callers must not delete it.
  buffers_.push_back(buffer);
  return buffer;
}

GPUVertexBufferCache::~GPUVertexBufferCache() {
  for (GPUVertexBuffer* buffer : buffers_) delete buffer;
}

// ---- GPUOutput / GPUInput -------------------------------------------------------------------

GPUOutput::~GPUOutput() { removeAllTargets(); }

// Links both ways: the input learns its source so that either side can unhook itself when
// destroyed. targets_ and targetIndexes_ run in parallel. Adding a known target only moves it to
// another index, so one output feeds at most one index of a given input. Returns the index, or -1
// for null.
int GPUOutput::addTarget(GPUInput* input, int index) {
  if (!input) {
    GPU_ERROR("addTarget NULL!");
    return -1;
  }
  auto it = std::find(targets_.begin(), targets_.end(), input);
  if (it != targets_.end()) {
    targetIndexes_[it - targets_.begin()] = index;
    return index;
  }
  input->addSource(this);
  targets_.push_back(input);
  targetIndexes_.push_back(index);
  return index;
}

// Removes one direction of the link; the caller deals with the input's own list.
void GPUOutput::dropTarget(GPUInput* input) {
  auto it = std::find(targets_.begin(), targets_.end(), input);
  if (it == targets_.end()) return;
  // The index entry goes first: its position is computed from `it`, which erasing from targets_
  // would invalidate.
  targetIndexes_.erase(targetIndexes_.begin() + (it - targets_.begin()));
  targets_.erase(it);
}

void GPUOutput::removeTarget(GPUInput* input) {
  if (targets_.empty()) {
    GPU_ERROR("GPUOutput::removeTarget() from empty target list!");
    return;
  }
  if (std::find(targets_.begin(), targets_.end(), input) == targets_.end()) return;
  input->dropSource(this);
  dropTarget(input);
}

// Tells each input to forget this output before the lists are cleared; otherwise its destructor
// would call dropTarget on a dead object.
void GPUOutput::removeAllTargets() {
  for (GPUInput* target : targets_) target->dropSource(this);
  targets_.clear();
  targetIndexes_.clear();
}

void GPUOutput::informTargets() {
  // Copies: a target may change the lists while it runs.
  std::vector<GPUInput*> targets = targets_;
  std::vector<int> indexes = targetIndexes_;
  // Hand the buffer to each target before any of them runs. With two targets its lock count is 2;
  // the first one's release brings it to 1, so the pool cannot give it away before the second has
  // read it. In a single loop it would reach 0 after the first.
  for (size_t i = 0; i < targets.size(); ++i) {
    targets[i]->setInputFrameBuffer(outputFrameBuffer_, indexes[i]);
  }
  // The copied list still runs a target that was removed meanwhile, so a target must not be
  // destroyed during this loop.
  for (size_t i = 0; i < targets.size(); ++i) targets[i]->newFrameReady(0, indexes[i]);
}

void GPUOutput::setOutputSize(uint32_t width, uint32_t height) {
  forcedWidth_ = width;
  forcedHeight_ = height;
}

void GPUOutput::setCompletionCallback(CompletionCallback callback, void* user) {
  completion_ = callback;
  completionUser_ = user;
}

GPUInput::~GPUInput() { removeFromSources(); }

// A count below 1 is ignored. Held buffers are forgotten without being unlocked, so change the
// count while no input is waiting.
void GPUInput::setInputCount(int count) {
  if (count < 1) return;
  inputCount_ = count;
  inputs_.assign(count, nullptr);
  frameReady_ = false;
}

// Holds one lock per filled slot. Setting the same buffer again adds none, and a different one
// first gives back the lock of the buffer it replaces. A bad index or a null buffer is logged and
// leaves the slot as it was.
void GPUInput::setInputFrameBuffer(GPUFrameBuffer* buffer, int index) {
  if (index < 0 || index >= inputCount_) {
    GPU_ERROR("GPUInput::setInputFrameBuffer(%d) overflow!", index);
    return;
  }
  if (!buffer) {
    GPU_ERROR("setInputFrameBuffer NULL!");
    return;
  }
  // A buffer replaced before it was used goes back to the pool.
  if (inputs_[index] && inputs_[index] != buffer) inputs_[index]->unlock();
  if (inputs_[index] != buffer) buffer->lock();
  inputs_[index] = buffer;
  // Input 0 alone decides the input size. setInputSize is called only when the size changes, and
  // in a filter that also recomputes the quad.
  if (index == 0) {
    firstInput_ = buffer;
    if (buffer->width() != inputWidth_ || buffer->height() != inputHeight_) {
      setInputSize(buffer->width(), buffer->height());
    }
  }
}

GPUFrameBuffer* GPUInput::inputFrameBuffer(int index) const {
  if (index < 0 || index >= inputCount_) return nullptr;
  return inputs_[index];
}

void GPUInput::removeFromSources() {
  std::vector<GPUOutput*> sources = sources_;
  // Uses dropTarget and not removeTarget, which would call back into dropSource and change
  // sources_ while it is being emptied.
  for (GPUOutput* source : sources) source->dropTarget(this);
  sources_.clear();
}

void GPUInput::setInputRotation(int mode) { rotation_ = mode; }

void GPUInput::setInputSize(uint32_t width, uint32_t height) {
  inputWidth_ = width;
  inputHeight_ = height;
}

bool GPUInput::inputsReady() const {
  for (GPUFrameBuffer* buffer : inputs_) {
    if (!buffer) return false;
  }
  return true;
}

void GPUInput::addSource(GPUOutput* output) {
  if (std::find(sources_.begin(), sources_.end(), output) == sources_.end()) {
    sources_.push_back(output);
  }
}

void GPUInput::dropSource(GPUOutput* output) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), output), sources_.end());
}

// Gives back the locks taken in setInputFrameBuffer and empties the slots, so the filter waits for
// a full new set of inputs. firstInput_ keeps its value.
void GPUInput::releaseInputs() {
  for (int i = 0; i < inputCount_; ++i) {
    if (inputs_[i]) {
      inputs_[i]->unlock();
    } else {
      GPU_ERROR("Pixorand: input framebuffer[%d] is NULL!", i);
    }
    inputs_[i] = nullptr;
  }
}

// ---- GPUFilter ------------------------------------------------------------------------------

GPUFilter::GPUFilter(const char* fragment, int inputs, const char* name) : name_(name) {
  init(kGPUVertexShader, fragment, inputs);
}

GPUFilter::GPUFilter(const char* vertex, const char* fragment, int inputs) : name_("") {
  init(vertex, fragment, inputs);
}

GPUFilter::GPUFilter(const char* name) : name_(name) {
  init(kGPUVertexShader, kGPUCopyFragmentShader, 1);
}

// For a filter that draws through others: sets the defaults and builds no shader program.
GPUFilter::GPUFilter(NoProgram, const char* name) : name_(name) { setDefaults(); }

GPUFilter::~GPUFilter() = default;

// The quad fills the target, the clear color is opaque white, and pooled output with default
// options is used. White is therefore what shows beside a picture that kFillFit makes smaller than
// the target.
void GPUFilter::setDefaults() {
  std::memcpy(vertices_, kFullQuad, sizeof(vertices_));
  // Texture coordinates lie in 0..1, so -1 in the first one marks that none were set;
  // prepareOutput then takes them from the rotation table.
  textureCoordinates_[0] = -1;
  rotation_ = 0;
  fillMode_ = 0;
  clearColor_[0] = clearColor_[1] = clearColor_[2] = clearColor_[3] = 1;
  oneShotOutput_ = nullptr;
  customOptions_.reset();
}

void GPUFilter::init(const char* vertex, const char* fragment, int inputs) {
  setDefaults();
  hasProgram_ = true;
  inputsWanted_ = inputs;
  // The program keeps pointers to the sources; own copies outlive a caller's temporaries.
  vertexSource_ = vertex ? vertex : kGPUVertexShader;
  fragmentSource_ = fragment ? fragment : kGPUCopyFragmentShader;
  program_.init(vertexSource_.c_str(), fragmentSource_.c_str(), name_.c_str());
  initProgram();
}

// Run after each program_.init. Even when the program failed, the input slots are set up, so that
// index checks and incoming buffers still work.
bool GPUFilter::initProgram() {
  if (!program_.id()) {
    GPU_ERROR("Program create Error!");
    setInputCount(inputsWanted_);
    return false;
  }
  GPUContextLock lock;
  setInputCount(inputsWanted_);
  // Linking resets uniform values, so link again before anything is looked up or set.
  program_.relink();
  // Looked up after the link, as a link may assign other locations.
  positionAttribute_ = program_.attributeIndex("position");
  textureCoordinateAttribute_ = program_.attributeIndex("inputTextureCoordinate");
  samplers_.assign(inputsWanted_, -1);
  program_.setUniformsIndex("inputImageTexture", samplers_.data(), inputsWanted_);
  program_.enableAttribArray("position");
  program_.enableAttribArray("inputTextureCoordinate");
  checkGLError("Filter init", true, false);
  return true;
}

// Swaps the shaders and keeps the filter's other settings and its number of inputs. The program is
// new, so uniform values set earlier are gone and have to be set again.
void GPUFilter::initWithShaderStrings(const char* fragment, const char* vertex) {
  GPUContextLock lock;
  vertexSource_ = vertex ? vertex : kGPUVertexShader;
  fragmentSource_ = fragment ? fragment : kGPUCopyFragmentShader;
  hasProgram_ = true;
  program_.init(vertexSource_.c_str(), fragmentSource_.c_str(), name_.c_str());
  initProgram();
}

// Replaces the fragment shader the filter has now, custom ones included. Formats other than BGRA
// get the plain copy shader.
void GPUFilter::setOutputFormat(int format) {
  initWithShaderStrings(format == kGPUFormatBGRA ? kGPUBGRAFragmentShader : kGPUCopyFragmentShader,
                        nullptr);
}

void GPUFilter::setTextureOptions(const GPUTextureOptions& options) {
  // Copied, and used from the next rendered frame on, when the pool is asked for a buffer with
  // these options.
  customOptions_ = std::make_unique<GPUTextureOptions>(options);
}

void GPUFilter::setClearColor(float r, float g, float b, float a) {
  clearColor_[0] = r;
  clearColor_[1] = g;
  clearColor_[2] = b;
  clearColor_[3] = a;
}

void GPUFilter::setFloat(const char* uniform, float value) { setFloats(uniform, &value, 1); }

// The value lives in the program, so it lasts over later frames until the program is linked again.
// An unknown name is logged and ignored.
void GPUFilter::setFloats(const char* uniform, const float* values, int count) {
  GPUContextLock lock;
  program_.use();
  program_.setUniformFloat(uniform, values, count);
}

void GPUFilter::setMatrix(const char* uniform, const float* values, int size) {
  GPUContextLock lock;
  program_.use();
  program_.setUniformMatrix(uniform, values, size);
}

// Called once per arriving input; draws when the last empty slot is filled. With two inputs the
// first call returns at once and the second renders. Inputs stay locked while drawing, so the pool
// cannot return one of them as the output, which would make the shader read the texture it writes.
void GPUFilter::newFrameReady(int64_t time, int index) {
  if (!inputsReady()) return;
  if (disabled_) {
    // A disabled filter hands its first input on unchanged, and the completion callback is not
    // called.
    outputFrameBuffer_ = firstInput_;
  } else {
    renderToFrameBuffer();
    // Valid for one frame; the next one goes back to a pooled buffer.
    oneShotOutput_ = nullptr;
    // Runs after drawing but before the targets, so the callback can read outputFrameBuffer_
    // before a later filter reuses it.
    if (completion_) completion_(this, completionUser_);
  }
  releaseInputs();
  // The output holds no lock of this filter's own; the targets lock it here. Nothing may fetch
  // from the pool between rendering and this call, or the fresh picture could be handed out as
  // free.
  informTargets();
}

void GPUFilter::renderToFrameBuffer() {
  checkGLError((name_ + " start").c_str(), true, false);
  GPUContext* context = GPUContext::instance();
  GPUContextLock lock;
  context->useProgram(program_.id());
  // Has to come before the inputs are bound: creating or activating the output binds textures too,
  // and would push an input off its unit.
  prepareOutput();
  for (int i = 0; i < inputCount_; ++i) {
    if (!inputs_[i]) continue;
    inputs_[i]->bindTexture(i);
    if (i < static_cast<int>(samplers_.size()) && samplers_[i] >= 0) glUniform1i(samplers_[i], i);
  }
  textureCoordinateBuffer_->bind(textureCoordinateAttribute_);
  positionBuffer_->bind(positionAttribute_);
  // Last chance for a subclass to set uniforms: program, output, inputs and vertices are in place.
  // afterDraw runs while the output is still bound.
  beforeDraw();
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glFlush();
  // Left enabled, these arrays would also be read by a later program that uses the same locations
  // for something else.
  if (textureCoordinateAttribute_ >= 0) glDisableVertexAttribArray(textureCoordinateAttribute_);
  if (positionAttribute_ >= 0) glDisableVertexAttribArray(positionAttribute_);
  afterDraw();
  if (outputFrameBuffer_) outputFrameBuffer_->deactivate();
}

std::pair<uint32_t, uint32_t> GPUFilter::outputSize() const {
  // Both sides must be set; a forced 640x0 counts as none and the input size is used.
  if (forcedWidth_ && forcedHeight_) return {forcedWidth_, forcedHeight_};
  return {inputWidth_, inputHeight_};
}

void GPUFilter::prepareOutput() {
  if (oneShotOutput_) {
    outputFrameBuffer_ = oneShotOutput_;
  } else {
    auto [width, height] = outputSize();
    outputFrameBuffer_ = GPUBufferCache::instance()->fetchFrameBuffer(
        width, height, customOptions_ ? *customOptions_ : GPUTextureOptions(), false);
  }
  if (!textureCoordinateBuffer_) {
    // Made on first use: 2 floats for each of 4 corners, kept for later frames and filled again
    // for each one.
    textureCoordinateBuffer_ = std::make_unique<GPUVertexBuffer>(2, 4, true);
    positionBuffer_ = std::make_unique<GPUVertexBuffer>(2, 4, true);
  }
  positionBuffer_->upload(vertices_);
  textureCoordinateBuffer_->upload(textureCoordinates_[0] == -1 ? rotationCoordinates(rotation_)
                                                                : textureCoordinates_);
  // A pooled buffer still shows an earlier frame, so it is cleared; a quad smaller than the target
  // would otherwise leave old pixels at the edges.
  outputFrameBuffer_->activate();
  glClearColor(clearColor_[0], clearColor_[1], clearColor_[2], clearColor_[3]);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void GPUFilter::setOutputSize(uint32_t width, uint32_t height) {
  GPUOutput::setOutputSize(width, height);
  updateVertices();
}

void GPUFilter::setInputSize(uint32_t width, uint32_t height) {
  GPUInput::setInputSize(width, height);
  updateVertices();
}

void GPUFilter::setFillMode(int mode) {
  fillMode_ = mode;
  updateVertices();
}

// Scales the quad about the center to keep the picture's proportions; it is run again whenever
// input size, output size or fill mode changes. Modes other than fit and crop leave x and y at 1,
// which stretches the picture over the whole target. While a size is still 0 the same full quad is
// used, which avoids dividing by zero.
void GPUFilter::updateVertices() {
  auto [outW, outH] = outputSize();
  double wo = outW, ho = outH, wi = inputWidth_, hi = inputHeight_;
  double x = 1, y = 1;
  if (wo > 0 && ho > 0 && wi > 0 && hi > 0) {
    if (fillMode_ == kFillFit) {
      // Fit, with 1280x720 into 720x1280: 0.5625 < 1.78, so the full width is used and y = (720 /
      // 1280 * 720) / 1280 = 405 / 1280, about 0.32. The rest shows the clear color.
      if (wo / ho < wi / hi) {
        y = (wo / wi * hi) / ho;
      } else {
        x = (wi * ho / hi) / wo;
      }
    } else if (fillMode_ == kFillCrop) {
      // Crop, with the same sizes: 1.78 is not below 0.5625, so x = 1280 / (0.5625 * 720), about
      // 3.16. The quad reaches past clip space and GL cuts off the sides.
      if (wi / hi < wo / ho) {
        y = hi / ((ho / wo) * wi);
      } else {
        x = wi / ((wo / ho) * hi);
      }
    }
  }
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);
  const float quad[8] = {-fx, -fy, fx, -fy, -fx, fy, fx, fy};
  std::memcpy(vertices_, quad, sizeof(quad));
}

// ---- GPUGroupFilter -------------------------------------------------------------------------

GPUGroupFilter::GPUGroupFilter(const char* name) : GPUFilter(NoProgram{}, name) {}

GPUGroupFilter::~GPUGroupFilter() = default;

// The group keeps the first buffer for passing through but takes no lock on it; when enabled, the
// first inner filter locks and releases it.
void GPUGroupFilter::setInputFrameBuffer(GPUFrameBuffer* buffer, int index) {
  if (index == 0 && buffer) {
    firstInput_ = buffer;
    if (buffer->width() != inputWidth_ || buffer->height() != inputHeight_) {
      setInputSize(buffer->width(), buffer->height());
    }
  }
  if (!disabled_ && first_) first_->setInputFrameBuffer(buffer, index);
}

void GPUGroupFilter::newFrameReady(int64_t time, int index) {
  if (disabled_ || !first_) {
    if (!firstInput_) return;
    outputFrameBuffer_ = firstInput_;
  } else {
    // Inner filters run inside this call, each through the informTargets of the one before, so the
    // last one's output can be picked up right after it.
    first_->newFrameReady(time, index);
    if (!last_ || !last_->outputFrameBuffer()) return;
    outputFrameBuffer_ = last_->outputFrameBuffer();
  }
  informTargets();
}

void GPUGroupFilter::setOutputRotation(int mode) {
  // The group draws nothing itself, so the rotation is applied where the picture enters the chain.
  outputRotation_ = mode;
  if (first_) first_->setInputRotation(mode);
}

// ---- GPUPicture -----------------------------------------------------------------------------

GPUPicture::GPUPicture(const uint8_t* rgba, uint32_t width, uint32_t height) {
  buffer_ = new GPUFrameBuffer(width, height, 0, GPUTextureOptions(), true);
  buffer_->generateTexture();
  GPUContextLock lock;
  glBindTexture(GL_TEXTURE_2D, buffer_->texture());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glBindTexture(GL_TEXTURE_2D, 0);
  outputFrameBuffer_ = buffer_;
}

// Can be called again to send the same picture once more. Each target is set and run in turn,
// unlike in informTargets: this buffer is not in the pool, so a lock count of 0 cannot give it
// away before the next target reads it.
void GPUPicture::processImage() {
  std::vector<GPUInput*> targets = targets_;
  std::vector<int> indexes = targetIndexes_;
  for (size_t i = 0; i < targets.size(); ++i) {
    targets[i]->setInputFrameBuffer(buffer_, indexes[i]);
    targets[i]->newFrameReady(0, indexes[i]);
  }
}

// The buffer goes before the base class unhooks the targets, so no filter may be running with it
// or waiting with it as an input.
GPUPicture::~GPUPicture() {
  buffer_->resetLocks();
  delete buffer_;
}

}  // namespace Kiv

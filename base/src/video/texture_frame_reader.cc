/*
 * Draws an application texture into an offscreen RGBA framebuffer, reads the pixels back and
 * converts them to I420. ReadTextureFrameToI420 checks the frame and the current EGL context,
 * records the GL state it is about to change, gets a program and a render target, draws one quad
 * and calls glReadPixels. Programs, framebuffer and pixel memory are cached per thread and dropped
 * when the thread's context differs from the last one, so a steady stream of equal-sized frames
 * builds them once. SavedGlState must exist before the first bind, since its destructor restores
 * on every way out.
 */
#include "video/texture_frame_reader.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <array>
#include <memory>
#include <vector>

#include "foundation/log_front.h"
#include "libyuv/convert.h"

namespace Kiv {

namespace {

// Bounds the read-back memory as well: 8192 x 8192 x 4 bytes is 268435456 bytes, and width * 4
// stays far inside an int.
constexpr int kMaxTextureSide = 8192;

constexpr char kVertexShader[] = R"(
attribute vec2 position;
attribute vec2 texCoord;
uniform mat4 texMatrix;
varying vec2 sampleCoord;
void main() {
  gl_Position = vec4(position, 0.0, 1.0);
  sampleCoord = (texMatrix * vec4(texCoord, 0.0, 1.0)).xy;
}
)";

constexpr char kFragmentShaderRgb[] = R"(
precision mediump float;
varying vec2 sampleCoord;
uniform sampler2D picture;
void main() { gl_FragColor = texture2D(picture, sampleCoord); }
)";

constexpr char kFragmentShaderOes[] = R"(#extension GL_OES_EGL_image_external : require
precision mediump float;
varying vec2 sampleCoord;
uniform samplerExternalOES picture;
void main() { gl_FragColor = texture2D(picture, sampleCoord); }
)";

// Filled in by buildProgram; an id of 0 means not built yet, and the locations mean something only
// while id is not 0.
struct Program {
  GLuint id = 0;
  GLint position = -1;
  GLint texCoord = -1;
  GLint texMatrix = -1;
  GLint picture = -1;
  // Stays set for the life of the ReaderObjects, so a shader the driver refuses is compiled and
  // logged once and not for every frame.
  bool failed = false;
};

// What the reader made in the current context; a thread's context may change between frames,
// then the objects of the old one are left to it (they go with it).
struct ReaderObjects {
  EGLContext context = EGL_NO_CONTEXT;
  Program rgb;
  Program oes;
  GLuint framebuffer = 0;
  GLuint target = 0;  // RGBA colour attachment
  int targetWidth = 0;
  int targetHeight = 0;
  // Kept between frames so that resize allocates only when a frame needs more bytes than the
  // earlier ones did.
  std::vector<uint8_t> pixels;
};

thread_local std::unique_ptr<ReaderObjects> t_objects;

// Gives 0 on failure with the shader object already deleted, so the caller owns something only
// when the result is not 0.
GLuint compile(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  if (shader == 0) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[512] = {0};
    glGetShaderInfoLog(shader, sizeof(log) - 1, nullptr, log);
    kiv_error_ext("texture frame shader compile failed: %s", log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

bool buildProgram(Program* p, const char* fragmentSource) {
  if (p->id != 0) return true;
  if (p->failed) return false;
  GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
  GLuint fs = vs != 0 ? compile(GL_FRAGMENT_SHADER, fragmentSource) : 0;
  if (fs == 0) {
    if (vs != 0) glDeleteShader(vs);
    p->failed = true;
    return false;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // The linked program keeps what it needs: GL frees a shader marked for deletion once no program
  // has it attached.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    kiv_error_ext("texture frame program link failed");
    glDeleteProgram(program);
    p->failed = true;
    return false;
  }
  p->id = program;
  p->position = glGetAttribLocation(program, "position");
  p->texCoord = glGetAttribLocation(program, "texCoord");
  p->texMatrix = glGetUniformLocation(program, "texMatrix");
  p->picture = glGetUniformLocation(program, "picture");
  return true;
}

// The application's state the read-back touches, put back afterwards.
class SavedGlState {
 public:
  // Texture bindings belong to a unit, so unit 0, the one the draw uses, is selected before the
  // two binding queries and after the active unit is noted.
  SavedGlState() {
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer_);
    glGetIntegerv(GL_VIEWPORT, viewport_);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture_);
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture2d_);
    glGetIntegerv(GL_TEXTURE_BINDING_EXTERNAL_OES, &textureOes_);
    // Works because the caller emptied the error queue first; an error left from earlier would
    // read as missing external textures, and the binding would not be restored.
    if (glGetError() != GL_NO_ERROR) textureOes_ = -1;  // no external textures in this context
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer_);
    glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment_);
    for (size_t i = 0; i < kCapabilities.size(); ++i) enabled_[i] = glIsEnabled(kCapabilities[i]);
  }
  ~SavedGlState() {
    for (size_t i = 0; i < kCapabilities.size(); ++i) {
      if (enabled_[i]) glEnable(kCapabilities[i]);
    }
    glPixelStorei(GL_PACK_ALIGNMENT, packAlignment_);
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(arrayBuffer_));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture2d_));
    if (textureOes_ >= 0) glBindTexture(GL_TEXTURE_EXTERNAL_OES, static_cast<GLuint>(textureOes_));
    // Comes after the texture bindings, which have to go back to unit 0 while it is still the
    // active one.
    glActiveTexture(static_cast<GLenum>(activeTexture_));
    glUseProgram(static_cast<GLuint>(program_));
    glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer_));
  }
  void disableCapabilities() {
    for (GLenum cap : kCapabilities) glDisable(cap);
  }

 private:
  static constexpr std::array<GLenum, 5> kCapabilities = {GL_BLEND, GL_SCISSOR_TEST, GL_DEPTH_TEST,
                                                          GL_STENCIL_TEST, GL_CULL_FACE};
  GLint framebuffer_ = 0;
  GLint viewport_[4] = {0, 0, 0, 0};
  GLint program_ = 0;
  GLint activeTexture_ = GL_TEXTURE0;
  GLint texture2d_ = 0;
  GLint textureOes_ = 0;
  GLint arrayBuffer_ = 0;
  GLint packAlignment_ = 4;
  std::array<GLboolean, 5> enabled_{};
};

bool prepareTarget(ReaderObjects* o, int width, int height) {
  if (o->framebuffer == 0) glGenFramebuffers(1, &o->framebuffer);
  // The texture is reallocated on a size change but keeps its name. A stream alternating between
  // 640x360 and 360x640 reallocates on every frame.
  if (o->target == 0 || o->targetWidth != width || o->targetHeight != height) {
    if (o->target == 0) glGenTextures(1, &o->target);
    glBindTexture(GL_TEXTURE_2D, o->target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindFramebuffer(GL_FRAMEBUFFER, o->framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, o->target, 0);
    o->targetWidth = width;
    o->targetHeight = height;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, o->framebuffer);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    kiv_error_ext("texture frame framebuffer incomplete: %x", status);
    // Forces the next call through the allocation above instead of reusing a size that did not
    // give a complete framebuffer.
    o->targetWidth = o->targetHeight = 0;
    return false;
  }
  return true;
}

}  // namespace

rtc::scoped_refptr<webrtc::I420Buffer> ReadTextureFrameToI420(const TextureFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 || frame.width > kMaxTextureSide || frame.height > kMaxTextureSide) {
    kiv_error_ext("texture frame has a bad size: %dx%d", frame.width, frame.height);
    return nullptr;
  }
  if (frame.textureId == 0) {
    kiv_error_ext("texture frame without a texture");
    return nullptr;
  }
  const EGLContext context = eglGetCurrentContext();
  if (context == EGL_NO_CONTEXT) {
    kiv_error_ext("texture frame pushed on a thread without a current EGL context");
    return nullptr;
  }
  // The cached names were made in another context and may mean nothing, or something else, in this
  // one, so they all start again from 0.
  if (!t_objects || t_objects->context != context) {
    t_objects = std::make_unique<ReaderObjects>();
    t_objects->context = context;
  }
  ReaderObjects* o = t_objects.get();
  while (glGetError() != GL_NO_ERROR) {
  }  // the application's own errors are not ours

  const bool oes = frame.type == TextureFrameType::kOes;
  const GLenum target = oes ? GL_TEXTURE_EXTERNAL_OES : GL_TEXTURE_2D;
  // Has to follow the error loop and precede prepareTarget, which already binds a texture and a
  // framebuffer.
  SavedGlState saved;
  Program* program = oes ? &o->oes : &o->rgb;
  if (!buildProgram(program, oes ? kFragmentShaderOes : kFragmentShaderRgb)) return nullptr;
  if (!prepareTarget(o, frame.width, frame.height)) return nullptr;

  saved.disableCapabilities();
  glViewport(0, 0, frame.width, frame.height);
  glUseProgram(program->id);
  glActiveTexture(GL_TEXTURE0);
  // Replaces the binding prepareTarget may have left for a 2D frame, so the draw samples the
  // application's texture and not its own colour attachment.
  glBindTexture(target, frame.textureId);
  glUniform1i(program->picture, 0);
  glUniformMatrix4fv(program->texMatrix, 1, GL_FALSE, frame.transformMatrix);
  // With a buffer bound, the pointers given to glVertexAttribPointer would be taken as offsets
  // into it and not as addresses of the arrays below.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // Drawn upside down: glReadPixels returns the bottom row first, so the picture's top comes out
  // as the first row.
  static const GLfloat kPositions[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  // Corner by corner with kPositions: the framebuffer's bottom left (-1, -1) gets texture
  // coordinate (0, 1), the picture's top left, and its top left (-1, 1) gets (0, 0).
  static const GLfloat kTexCoords[] = {0, 1, 1, 1, 0, 0, 1, 0};
  glEnableVertexAttribArray(static_cast<GLuint>(program->position));
  glEnableVertexAttribArray(static_cast<GLuint>(program->texCoord));
  glVertexAttribPointer(static_cast<GLuint>(program->position), 2, GL_FLOAT, GL_FALSE, 0, kPositions);
  glVertexAttribPointer(static_cast<GLuint>(program->texCoord), 2, GL_FLOAT, GL_FALSE, 0, kTexCoords);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisableVertexAttribArray(static_cast<GLuint>(program->position));
  glDisableVertexAttribArray(static_cast<GLuint>(program->texCoord));

  o->pixels.resize(static_cast<size_t>(frame.width) * frame.height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, frame.width, frame.height, GL_RGBA, GL_UNSIGNED_BYTE, o->pixels.data());
  // Also catches an error from the drawing calls above, as nothing has read the error flag since
  // the SavedGlState constructor.
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    kiv_error_ext("texture frame read-back failed: %x", error);
    return nullptr;
  }

  rtc::scoped_refptr<webrtc::I420Buffer> picture = webrtc::I420Buffer::Create(frame.width, frame.height);
  // libyuv's ABGR is R, G, B, A in memory.
  libyuv::ABGRToI420(o->pixels.data(), frame.width * 4, picture->MutableDataY(), picture->StrideY(),
                     picture->MutableDataU(), picture->StrideU(), picture->MutableDataV(), picture->StrideV(),
                     frame.width, frame.height);
  return picture;
}

}  // namespace Kiv

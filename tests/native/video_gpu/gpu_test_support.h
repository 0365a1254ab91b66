// Helpers shared by the GPU filter tests: the Android log capture, a fixture that skips when no
// off-screen GL context can be made, and render-and-read helpers.
#ifndef KIV_TESTS_VIDEO_GPU_GPU_TEST_SUPPORT_H_
#define KIV_TESTS_VIDEO_GPU_GPU_TEST_SUPPORT_H_

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "video/gpu/gpu_filters.h"

namespace kivtest {

struct LogLine {
  int prio;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() { android_log_shim_set_hook(&LogCapture::hook, this); }
  ~LogCapture() { android_log_shim_set_hook(nullptr, nullptr); }

  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Number of "Pixorand" lines with this text (and priority, unless -1).
  int count(const std::string& text, int prio = -1) {
    int n = 0;
    for (const LogLine& line : lines()) {
      if (line.tag == "Pixorand" && line.text == text && (prio < 0 || line.prio == prio)) ++n;
    }
    return n;
  }
  int countContaining(const std::string& part, int prio = -1) {
    int n = 0;
    for (const LogLine& line : lines()) {
      if (line.tag == "Pixorand" && line.text.find(part) != std::string::npos &&
          (prio < 0 || line.prio == prio)) {
        ++n;
      }
    }
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  static void hook(int prio, const char* tag, const char* text, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.push_back({prio, tag ? tag : "", text ? text : ""});
  }
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// Skips the test when this host cannot give an off-screen EGL/GLES context.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Kiv::GPUContext* context = Kiv::GPUContext::instance();
    if (!context->initialized()) {
      GTEST_SKIP() << "no usable off-screen EGL context (surfaceless Mesa / pbuffer) on this host";
    }
    Kiv::GPUContext::setUsable(true);
    context->makeCurrent();
  }
};

// A frame source holding RGBA bytes, rendered through `filter` and read back as RGBA.
inline std::vector<uint8_t> renderThrough(Kiv::GPUFilter& filter, const std::vector<uint8_t>& rgba,
                                          uint32_t width, uint32_t height) {
  Kiv::GPUPicture picture(rgba.data(), width, height);
  Kiv::GPURawOutput out(true);
  picture.addTarget(&filter, 0);
  filter.addTarget(&out, 0);
  picture.processImage();
  const uint8_t* pixels = out.read(nullptr, 0);
  std::vector<uint8_t> result;
  if (pixels) result.assign(pixels, pixels + out.frameBytes());
  filter.removeTarget(&out);
  picture.removeAllTargets();
  return result;
}

inline std::vector<uint8_t> solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b,
                                  uint8_t a = 255) {
  std::vector<uint8_t> v(size_t{width} * height * 4);
  for (size_t i = 0; i < v.size(); i += 4) {
    v[i] = r;
    v[i + 1] = g;
    v[i + 2] = b;
    v[i + 3] = a;
  }
  return v;
}

// Deterministic pseudo-random bytes.
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  int range(int lo, int hi) { return lo + static_cast<int>(next() % (hi - lo + 1)); }

 private:
  uint32_t state_;
};

}  // namespace kivtest

#endif  // KIV_TESTS_VIDEO_GPU_GPU_TEST_SUPPORT_H_

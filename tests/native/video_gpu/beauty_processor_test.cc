// The stream frame's output formats and the beauty processor end to end: WebRTC frames in, the
// smoothed and whitened picture out, malformed sizes passed untouched.
#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "api/video/video_frame.h"
#include "gpu_test_support.h"

namespace {

using namespace Kiv;
using kivtest::GpuTest;
using kivtest::Lcg;
using kivtest::LogCapture;

// The frame shares the buffer by reference count, so a test can later compare pointers to see
// whether processing replaced it.
webrtc::VideoFrame frameOf(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) {
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1).build();
}

// Chroma sizes round up, so a width of 481 gets 241 chroma samples per row. With extraStride each
// row is longer than the picture; the colour is written to the picture part alone, so code that
// ignored the stride would read bytes from the padding.
rtc::scoped_refptr<webrtc::I420Buffer> flatI420(int w, int h, uint8_t y, uint8_t u, uint8_t v,
                                                int extraStride = 0) {
  auto buffer = webrtc::I420Buffer::Create(w, h, w + extraStride, (w + 1) / 2 + extraStride,
                                           (w + 1) / 2 + extraStride);
  webrtc::I420Buffer::SetBlack(buffer.get());
  for (int r = 0; r < h; ++r) std::memset(buffer->MutableDataY() + r * buffer->StrideY(), y, w);
  for (int r = 0; r < (h + 1) / 2; ++r) {
    std::memset(buffer->MutableDataU() + r * buffer->StrideU(), u, (w + 1) / 2);
    std::memset(buffer->MutableDataV() + r * buffer->StrideV(), v, (w + 1) / 2);
  }
  return buffer;
}

struct PlaneRange {
  // Starts at the opposite ends, so the first sample replaces both.
  int lo = 255, hi = 0;
  double mean = 0;
};

// lo and hi reveal a single stray sample that the mean would hide. The area must not be empty, as
// the mean divides by w * h.
PlaneRange rangeOf(const uint8_t* data, int stride, int w, int h) {
  PlaneRange r;
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = data[y * stride + x];
      r.lo = std::min(r.lo, v);
      r.hi = std::max(r.hi, v);
      sum += v;
    }
  }
  r.mean = sum / (w * h);
  return r;
}

class BeautyTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A skip in the base class ends only the base class's function, so it has to be checked here
    // before the processor is set up.
    if (IsSkipped()) return;
    processor_.init(kGPUFormatNV12, kGPUFormatYUV420P);
    processor_.setEnabled(true);
  }
  // Also runs after a skipped set-up and after a test that has already released the processor, so
  // release has to cope with having nothing to free.
  void TearDown() override { processor_.release(); }

  VideoBeautyProcessor processor_;
};

TEST_F(GpuTest, StreamFrameOutputFormatsAreLogged) {
  struct Case {
    int code;
    const char* line;
  };
  const Case cases[] = {{1, "output format rgba"},   {2, "output format nv21"},
                        {3, "output format yuv420p"}, {6, "output format nv12"},
                        {7, "output format bgra"},   {9, "output format argb"},
                        {5, "Error: Not Support Format!"}, {4, "Error: Not Support Format!"}};
  // A new LogCapture per case keeps the counts apart, so each line is expected exactly once. The
  // unsupported codes 5 and 4 log an error, yet outputFormat still returns them.
  for (const Case& c : cases) {
    LogCapture logs;
    GPUStreamFrame::instance()->setOutputFormat(c.code);
    EXPECT_EQ(1, logs.count(c.line, ANDROID_LOG_ERROR)) << c.code;
    EXPECT_EQ(c.code, GPUStreamFrame::instance()->outputFormat());
  }
  LogCapture logs;
  GPUStreamFrame::instance()->setOutputFormat(0);
  EXPECT_TRUE(logs.lines().empty());
  // The stream frame is a shared instance, so it is destroyed here to keep this test's format out
  // of the next one.
  GPUStreamFrame::destroyInstance();
}

// Runs an RGBA picture through the stream frame for one output format.
std::vector<uint8_t> runStream(int format, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h,
                               size_t* bytes) {
  GPUStreamFrame* stream = GPUStreamFrame::instance();
  stream->setOutputFormat(format);
  GPURawInput input(kGPUFormatRGBA);
  // The chain is connected before the upload, so that the picture has somewhere to go. The number
  // of bytes is asked for after it, since it depends on the picture's size as well as the format.
  input.addTarget(stream, 0);
  input.upload(rgba.data(), w, h, kGPUFormatRGBA);
  GPURawOutput* out = stream->rawOutput();
  *bytes = out->frameBytes();
  std::vector<uint8_t> result(*bytes);
  const uint8_t* where = out->read(result.data(), result.size());
  // read returns where the pixels are, which must be the buffer passed in and not one of its own.
  EXPECT_EQ(result.data(), where);
  // input ends with this function while the stream instance lives on, so the link between them is
  // cut first.
  input.removeAllTargets();
  return result;
}

TEST_F(GpuTest, StreamFrameDeliversEachOutputFormat) {
  const uint32_t w = 480, h = 640;
  // Mid grey passes the default chain unchanged (up to rounding).
  const std::vector<uint8_t> grey = kivtest::solid(w, h, 128, 128, 128);
  size_t bytes = 0;
  std::vector<uint8_t> i420 = runStream(kGPUFormatYUV420P, grey, w, h, &bytes);
  EXPECT_EQ(460800u, bytes);  // 480/4 x 960 texels x 4
  PlaneRange y = rangeOf(i420.data(), w, w, h);
  // The planes lie one after another without padding: luma takes 480 * 640 = 307200 bytes, U
  // begins there, and V begins 76800 bytes later, at 307200 * 5 / 4 = 384000.
  PlaneRange u = rangeOf(i420.data() + w * h, w / 2, w / 2, h / 2);
  PlaneRange v = rangeOf(i420.data() + w * h * 5 / 4, w / 2, w / 2, h / 2);
  EXPECT_NEAR(128, y.lo, 2);
  EXPECT_NEAR(128, y.hi, 2);
  EXPECT_NEAR(128, u.mean, 2);
  EXPECT_NEAR(128, v.mean, 2);

  std::vector<uint8_t> rgba = runStream(kGPUFormatRGBA, grey, w, h, &bytes);
  EXPECT_EQ(size_t{w} * h * 4, bytes);
  EXPECT_NEAR(128, rgba[0], 2);
  std::vector<uint8_t> nv12 = runStream(kGPUFormatNV12, grey, w, h, &bytes);
  EXPECT_EQ(460800u, bytes);
  // The second byte of the first interleaved chroma pair; grey has neutral chroma of 128.
  EXPECT_NEAR(128, nv12[w * h + 1], 2);
  GPUStreamFrame::destroyInstance();
}

TEST_F(GpuTest, StreamFrameOutputSizeAndRotation) {
  LogCapture logs;
  GPUStreamFrame* stream = GPUStreamFrame::instance();
  stream->setOutputRotation(7);  // rotate 180
  stream->setOutputSize(8, 4);
  EXPECT_EQ(1, logs.count("set output rotation: 7", ANDROID_LOG_INFO));
  EXPECT_EQ(1, logs.count("stream output size[8/4]", ANDROID_LOG_INFO));
  // A left-dark, right-bright picture comes out mirrored both ways at the forced size.
  std::vector<uint8_t> picture = kivtest::solid(4, 2, 128, 128, 128);
  // Pixels 2, 3, 6 and 7 are the right half of the two four-pixel rows. Three bytes are set per
  // pixel, which leaves alpha as it was.
  for (int i : {2, 3, 6, 7}) std::memset(&picture[i * 4], 200, 3);
  for (int i : {0, 1, 4, 5}) std::memset(&picture[i * 4], 60, 3);
  size_t bytes = 0;
  std::vector<uint8_t> out = runStream(kGPUFormatRGBA, picture, 4, 2, &bytes);
  ASSERT_EQ(size_t{8 * 4 * 4}, bytes);
  EXPECT_GT(out[0], 150) << "bright side now on the left";
  // Pixel 7 is the last of the first row now that the output is 8 wide. The wide limits leave room
  // for blending when the picture is scaled up from 4 by 2.
  EXPECT_LT(out[7 * 4], 100) << "dark side now on the right";
  EXPECT_EQ(1, logs.count("input size[4/2]", ANDROID_LOG_INFO));
  GPUStreamFrame::destroyInstance();
}

TEST_F(BeautyTest, NeutralLevelsGiveThePictureBack) {
  struct Case {
    int w, h, extraStride;
    uint8_t y, u, v;
  };
  const Case cases[] = {{480, 640, 0, 128, 128, 128},
                        {64, 48, 0, 100, 90, 170},
                        {64, 48, 13, 100, 90, 170},  // padded planes
                        {32, 6, 0, 60, 140, 120}};
  for (const Case& c : cases) {
    webrtc::VideoFrame frame = frameOf(flatI420(c.w, c.h, c.y, c.u, c.v, c.extraStride));
    processor_.process(frame, 0, 0);
    auto out = frame.video_frame_buffer()->ToI420();
    ASSERT_EQ(c.w, out->width());
    const PlaneRange y = rangeOf(out->DataY(), out->StrideY(), c.w, c.h);
    const PlaneRange u = rangeOf(out->DataU(), out->StrideU(), c.w / 2, c.h / 2);
    const PlaneRange v = rangeOf(out->DataV(), out->StrideV(), c.w / 2, c.h / 2);
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
    // Both ends of the luma range are checked, so the flat picture has to stay flat across its
    // whole area; for chroma the mean is enough.
    EXPECT_NEAR(c.y, y.lo, 3) << what;
    EXPECT_NEAR(c.y, y.hi, 3) << what;
    EXPECT_NEAR(c.u, u.mean, 3) << what;
    EXPECT_NEAR(c.v, v.mean, 3) << what;
  }
}

TEST_F(BeautyTest, WhiteningBrightensMidTones) {
  webrtc::VideoFrame frame = frameOf(flatI420(64, 64, 128, 128, 128));
  LogCapture logs;
  processor_.process(frame, 0, 1);
  EXPECT_EQ(1, logs.count("RGB Brighten level:1.000000", ANDROID_LOG_INFO));
  auto out = frame.video_frame_buffer()->ToI420();
  // Mid grey is about 0.5 of full scale, and 0.6 * 255 = 153.
  EXPECT_NEAR(153, rangeOf(out->DataY(), out->StrideY(), 64, 64).mean, 3);  // 0.5 -> 0.6

  // The same level again is not re-applied.
  logs.clear();
  webrtc::VideoFrame again = frameOf(flatI420(64, 64, 128, 128, 128));
  processor_.process(again, 0, 1);
  EXPECT_EQ(0, logs.countContaining("RGB Brighten level"));
}

TEST_F(BeautyTest, SmoothingReducesLumaNoise) {
  const int w = 128, h = 128;
  auto buffer = flatI420(w, h, 0, 128, 128);
  // A fixed seed gives the same noise on each run, so the result can be repeated.
  Lcg rng(3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] =
        static_cast<uint8_t>(110 + rng.range(-6, 6));
  }
  // Variance as the mean of the squares minus the square of the mean, so an even shift in
  // brightness does not count as noise. A border of 16 pixels is left out, where the filter lacks
  // neighbours on one side; 96 * 96 samples remain.
  auto noisyVariance = [&](const webrtc::I420BufferInterface& b) {
    double sum = 0, sq = 0;
    int n = 0;
    for (int y = 16; y < h - 16; ++y) {
      for (int x = 16; x < w - 16; ++x) {
        const double v = b.DataY()[y * b.StrideY() + x];
        sum += v;
        sq += v * v;
        ++n;
      }
    }
    return sq / n - (sum / n) * (sum / n);
  };
  const double before = noisyVariance(*buffer);
  webrtc::VideoFrame frame = frameOf(buffer);
  processor_.process(frame, 1, 0);
  EXPECT_LT(noisyVariance(*frame.video_frame_buffer()->ToI420()), before * 0.5);
}

TEST_F(BeautyTest, NonI420FramesAreProcessedToo) {
  auto nv12 = webrtc::NV12Buffer::Create(64, 32);
  std::memset(nv12->MutableDataY(), 128, nv12->StrideY() * 32);
  // The chroma plane has half the rows, 16 for a height of 32, with U and V interleaved.
  std::memset(nv12->MutableDataUV(), 128, nv12->StrideUV() * 16);
  webrtc::VideoFrame frame = frameOf(nv12);
  processor_.process(frame, 0, 1);
  // Processing changes the frame's buffer type, so GetI420 below gives the planes without a
  // conversion.
  ASSERT_EQ(webrtc::VideoFrameBuffer::Type::kI420, frame.video_frame_buffer()->type());
  auto out = frame.video_frame_buffer()->GetI420();
  EXPECT_NEAR(153, rangeOf(out->DataY(), out->StrideY(), 64, 32).mean, 3);
}

TEST_F(BeautyTest, SizeChangesRebuildTheGraph) {
  LogCapture logs;
  const int sizes[][2] = {{64, 48}, {128, 96}, {64, 48}, {64, 48}};
  for (const auto& s : sizes) {
    webrtc::VideoFrame frame = frameOf(flatI420(s[0], s[1], 128, 128, 128));
    processor_.process(frame, 0.5f, 0.5f);
    auto out = frame.video_frame_buffer()->ToI420();
    EXPECT_EQ(s[0], out->width());
    // The input is 128, so a mean above 130 shows that the level still applies after each rebuild
    // and on the reused graph.
    EXPECT_GT(rangeOf(out->DataY(), out->StrideY(), s[0], s[1]).mean, 130) << "whitened";
  }
  // Three set-ups (the last frame reuses the graph); the first takes the context already there,
  // the other two follow a teardown and make their own.
  EXPECT_EQ(2, logs.countContaining("Create Surface width:1 height:1"));
  EXPECT_EQ(3, logs.count("output format yuv420p"));
  EXPECT_EQ(1, logs.count("input size[128/96]", ANDROID_LOG_INFO));
}

TEST_F(BeautyTest, MalformedSizesPassUntouched) {
  // The first five break the packing rule: the width must divide by 4 and the height by 2, so 482
  // fails with a remainder of 2 and 641 is odd. 20000 by 2 and 4 by 12000 keep that rule and are
  // refused for their length.
  const int sizes[][2] = {{481, 640}, {482, 640}, {480, 641}, {1, 1}, {2, 2}, {20000, 2},
                          {4, 12000}};
  LogCapture logs;
  for (const auto& s : sizes) {
    // Twice per size, so the fourteen calls must produce only seven log lines.
    for (int repeat = 0; repeat < 2; ++repeat) {
      auto buffer = flatI420(s[0], s[1], 77, 128, 128);
      webrtc::VideoFrame frame = frameOf(buffer);
      processor_.process(frame, 1, 1);
      // Comparing pointers shows that the frame still holds the very same buffer, not an equal
      // copy.
      EXPECT_EQ(buffer.get(), frame.video_frame_buffer().get()) << s[0] << "x" << s[1];
      EXPECT_EQ(77, buffer->DataY()[0]);
    }
  }
  // Each skipped size is noted once.
  EXPECT_EQ(7, logs.countContaining("beauty skipped for frame size[", ANDROID_LOG_INFO));
  EXPECT_EQ(1, logs.count("beauty skipped for frame size[482/640]", ANDROID_LOG_INFO));

  // The smallest size the packed read-back takes is processed.
  webrtc::VideoFrame tiny = frameOf(flatI420(4, 2, 128, 128, 128));
  processor_.process(tiny, 1, 1);
  auto out = tiny.video_frame_buffer()->ToI420();
  EXPECT_NEAR(153, out->DataY()[0], 4);
}

// External frames from two threads, then the engine's teardown on a third: each frame is whitened
// with its chroma kept (not NV12 bytes read back as I420), and the release frees the graph there.
TEST_F(BeautyTest, FramesFromTwoThreadsAndReleaseFromAThird) {
  // A context can be current on one thread at a time, so it has to be let go here before the
  // feeding threads can use it.
  GPUContext::instance()->doneCurrent();  // the fixture bound it to this thread
  LogCapture logs;
  std::atomic<int> whitened{0}, wrong{0};
  // Whitening moves luma from 128 to about 153, while U and V should stay at 90 and 170. The two
  // differ on purpose: swapped or interleaved chroma would pull the means off by far more than 4.
  auto feed = [&] {
    for (int i = 0; i < 6; ++i) {
      webrtc::VideoFrame frame = frameOf(flatI420(64, 48, 128, 90, 170));
      if (!processor_.process(frame, 0, 1)) {
        wrong.fetch_add(1);
        continue;
      }
      auto out = frame.video_frame_buffer()->ToI420();
      const double y = rangeOf(out->DataY(), out->StrideY(), 64, 48).mean;
      const double u = rangeOf(out->DataU(), out->StrideU(), 32, 24).mean;
      const double v = rangeOf(out->DataV(), out->StrideV(), 32, 24).mean;
      if (std::abs(y - 153) > 4 || std::abs(u - 90) > 4 || std::abs(v - 170) > 4) {
        wrong.fetch_add(1);
      } else {
        whitened.fetch_add(1);
      }
    }
  };
  std::thread first(feed), second(feed);
  first.join();
  second.join();
  // Two threads with six frames each.
  EXPECT_EQ(12, whitened.load());
  EXPECT_EQ(0, wrong.load());
  std::thread third([&] { processor_.release(); });
  third.join();
  // Releasing on a thread that processed no frame must still remove both shared instances.
  EXPECT_FALSE(GPUStreamFrame::exists());
  EXPECT_FALSE(GPUContext::exists());
  EXPECT_EQ(0, logs.countContaining("Set Current Context Error"));

  // And the processor builds itself again on yet another thread.
  std::thread again([&] {
    webrtc::VideoFrame frame = frameOf(flatI420(64, 48, 128, 90, 170));
    EXPECT_TRUE(processor_.process(frame, 0, 1));
  });
  again.join();
}

TEST_F(BeautyTest, DisabledProcessorLeavesFramesAlone) {
  processor_.setEnabled(false);
  auto buffer = flatI420(64, 48, 128, 128, 128);
  webrtc::VideoFrame frame = frameOf(buffer);
  processor_.process(frame, 1, 1);
  // The buffer is untouched, and the next line shows that a disabled processor does not even
  // create the stream frame.
  EXPECT_EQ(buffer.get(), frame.video_frame_buffer().get());
  EXPECT_FALSE(GPUStreamFrame::exists());
}

}  // namespace

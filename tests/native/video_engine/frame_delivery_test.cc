// The application's frame observer: the layout of the picture it is handed (format, rotation and
// mirror applied or not), the write-back of its changes, the order of the capture and beauty
// hooks in the local source, and a remote user's sink whose renderer is replaced while frames
// flow. No Java VM: views and camera are covered by the JVM-hosted test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "support/log_capture.h"
#include "video/gpu/gpu_filters.h"
#include "video/video_engine.h"
#include "video/video_engine_items.h"
#include "video/video_frame_observer.h"
#include "video_test_support.h"

namespace {

using kiv_video_test::RecordingEventObserver;
using kiv_video_test::waitUntil;

class NullLink : public Kiv::VideoDataObserver {
 public:
  void sendVideoFrame(uint32_t, const uint8_t*, size_t, int32_t, bool) override {}
};

// A w x h I420 picture whose luma at (x, y) is y * w + x (mod 256) and chroma 100 / 200.
webrtc::VideoFrame indexedFrame(int w, int h, webrtc::VideoRotation rotation) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(y * w + x);
  memset(buffer->MutableDataU(), 100, static_cast<size_t>(buffer->StrideU()) * ((h + 1) / 2));
  memset(buffer->MutableDataV(), 200, static_cast<size_t>(buffer->StrideV()) * ((h + 1) / 2));
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_rotation(rotation)
      .set_timestamp_ms(1234)
      .build();
}

// Records the first record it is handed, optionally changes it and asks for the write-back.
class RecordingFrameObserver : public Kiv::VideoFrameObserver {
 public:
  RecordingFrameObserver(int32_t format, bool rotationApplied, bool mirrorApplied)
      : format_(format), rotation_(rotationApplied), mirror_(mirrorApplied) {}

  bool onCaptureVideoFrame(VideoFrame& frame) override { return take(frame, true, 0); }
  bool onRenderVideoFrame(uint32_t uid, VideoFrame& frame) override { return take(frame, false, uid); }
  int32_t getVideoFormatPreference() override { return format_; }
  bool getRotationApplied() override { return rotation_; }
  bool getMirrorApplied() override { return mirror_; }

  // Luma value the observer writes over the whole picture (I420) or red channel (RGBA); -1: none.
  std::atomic<int> paint{-1};
  std::atomic<int> calls{0};
  std::mutex mutex;
  VideoFrame last{};
  bool lastLocal = false;
  uint32_t lastUid = 0;
  std::vector<uint8_t> firstBytes;  // the first row of the Y (or RGBA) plane

 private:
  bool take(VideoFrame& frame, bool local, uint32_t uid) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.fetch_add(1);
    last = frame;
    lastLocal = local;
    lastUid = uid;
    const uint8_t* y = static_cast<const uint8_t*>(frame.yBuffer);
    firstBytes.assign(y, y + frame.yStride);
    const int value = paint.load();
    if (value < 0) return false;
    if (frame.type == kFrameTypeYuv420) {
      memset(frame.yBuffer, value, static_cast<size_t>(frame.yStride) * frame.height);
    } else {
      auto* p = static_cast<uint8_t*>(frame.yBuffer);
      for (uint32_t i = 0; i < frame.width * frame.height; ++i) p[4 * i] = static_cast<uint8_t>(value);
    }
    return true;
  }
  const int32_t format_;
  const bool rotation_;
  const bool mirror_;
};

struct LayoutCase {
  const char* name;
  int32_t format;
  bool rotationApplied;
  bool mirrorApplied;
  webrtc::VideoRotation rotation;
  uint32_t type, width, height, yStride, uStride, rotationOut;
  uint8_t firstY;  // first byte of the delivered picture (luma; red for RGBA is not checked)
};

class FrameLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FrameLayout, ObserverGetsThePictureAsAsked) {
  const LayoutCase& c = GetParam();
  NullLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  RecordingFrameObserver observer(c.format, c.rotationApplied, c.mirrorApplied);
  engine.setVideoFrameObserver(&observer);
  webrtc::VideoFrame frame = indexedFrame(8, 4, c.rotation);
  const auto original = frame.video_frame_buffer();
  Kiv::VideoEngine::deliverFrameToObserver(&engine, frame, true, 0);
  if (c.type == 99) {
    EXPECT_EQ(0, observer.calls.load());
    return;
  }
  ASSERT_EQ(1, observer.calls.load());
  EXPECT_TRUE(observer.lastLocal);
  EXPECT_EQ(c.type, observer.last.type);
  EXPECT_EQ(c.width, observer.last.width);
  EXPECT_EQ(c.height, observer.last.height);
  EXPECT_EQ(c.yStride, observer.last.yStride);
  EXPECT_EQ(c.uStride, observer.last.uStride);
  EXPECT_EQ(c.uStride, observer.last.vStride);
  EXPECT_EQ(static_cast<int32_t>(c.rotationOut), observer.last.rotation);
  EXPECT_EQ(1234, observer.last.renderTimeMs);
  if (c.type == 0) {
    EXPECT_EQ(c.firstY, observer.firstBytes[0]);
    EXPECT_NE(nullptr, observer.last.uBuffer);
  } else {
    EXPECT_EQ(nullptr, observer.last.uBuffer);
    EXPECT_EQ(nullptr, observer.last.vBuffer);
    EXPECT_EQ(255, observer.firstBytes[3]);  // opaque
  }
  // Returning false leaves the frame as it was.
  EXPECT_EQ(original, frame.video_frame_buffer());
  EXPECT_EQ(c.rotation, frame.rotation());
}

// The 8 x 4 picture's luma: row y starts with 8y. Turned 90 degrees clockwise, the new first row
// starts with the old bottom-left pixel (24); mirrored, the first row starts with 7.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameLayout,
    ::testing::Values(
        LayoutCase{"i420_plain", 0, false, false, webrtc::kVideoRotation_90, 0, 8, 4, 8, 4, 90, 0},
        LayoutCase{"i420_format1", 1, false, false, webrtc::kVideoRotation_0, 0, 8, 4, 8, 4, 0, 0},
        LayoutCase{"i420_mirror", 0, false, true, webrtc::kVideoRotation_0, 0, 8, 4, 8, 4, 0, 7},
        LayoutCase{"i420_mirror_rotation_not_applied", 0, false, true, webrtc::kVideoRotation_90, 0, 8, 4, 8, 4, 90, 7},
        LayoutCase{"i420_rotate90", 0, true, false, webrtc::kVideoRotation_90, 0, 4, 8, 4, 2, 0, 24},
        LayoutCase{"i420_rotate270", 0, true, false, webrtc::kVideoRotation_270, 0, 4, 8, 4, 2, 0, 7},
        LayoutCase{"i420_rotate180_keeps_sides", 0, true, false, webrtc::kVideoRotation_180, 0, 8, 4, 8, 4, 0, 31},
        LayoutCase{"i420_rotate90_mirror", 0, true, true, webrtc::kVideoRotation_90, 0, 4, 8, 4, 2, 0, 0},
        LayoutCase{"i420_no_rotation_to_apply", 0, true, false, webrtc::kVideoRotation_0, 0, 8, 4, 8, 4, 0, 0},
        LayoutCase{"rgba_plain", 2, false, false, webrtc::kVideoRotation_0, 2, 8, 4, 32, 0, 0, 0},
        LayoutCase{"rgba_rotate90", 2, true, false, webrtc::kVideoRotation_90, 2, 4, 8, 16, 0, 0, 0},
        LayoutCase{"format3_nothing", 3, false, false, webrtc::kVideoRotation_0, 99, 0, 0, 0, 0, 0, 0},
        LayoutCase{"format_negative_nothing", -1, false, false, webrtc::kVideoRotation_0, 99, 0, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(FrameDelivery, RgbaRotatedCameraPictureArrivesUpright) {
  NullLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  RecordingFrameObserver observer(2, true, false);
  engine.setVideoFrameObserver(&observer);
  webrtc::VideoFrame frame = indexedFrame(640, 480, webrtc::kVideoRotation_90);
  Kiv::VideoEngine::deliverFrameToObserver(&engine, frame, true, 0);
  ASSERT_EQ(1, observer.calls.load());
  EXPECT_EQ(480u, observer.last.width);
  EXPECT_EQ(640u, observer.last.height);
  EXPECT_EQ(1920u, observer.last.yStride);
  EXPECT_EQ(0, observer.last.rotation);
}

struct WriteBackCase {
  const char* name;
  int32_t format;
  bool rotationApplied;
  webrtc::VideoRotation rotation;
  int width, height;  // of the frame after the write-back
  webrtc::VideoRotation rotationAfter;
};

class WriteBack : public ::testing::TestWithParam<WriteBackCase> {};

TEST_P(WriteBack, ChangedPictureReplacesTheFrame) {
  const WriteBackCase& c = GetParam();
  NullLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  RecordingFrameObserver observer(c.format, c.rotationApplied, false);
  observer.paint = 77;
  engine.setVideoFrameObserver(&observer);
  webrtc::VideoFrame frame = indexedFrame(8, 4, c.rotation);
  Kiv::VideoEngine::deliverFrameToObserver(&engine, frame, false, 42);
  ASSERT_EQ(1, observer.calls.load());
  EXPECT_FALSE(observer.lastLocal);
  EXPECT_EQ(42u, observer.lastUid);
  EXPECT_EQ(c.width, frame.width());
  EXPECT_EQ(c.height, frame.height());
  EXPECT_EQ(c.rotationAfter, frame.rotation());
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  if (c.format == 2) {
    // Red 77 over the grey-ish chroma: only the luma change is checked, and that it changed.
    EXPECT_NE(0, i420->DataY()[0]);
  } else {
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x) ASSERT_EQ(77, i420->DataY()[y * i420->StrideY() + x]);
    EXPECT_EQ(100, i420->DataU()[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteBack,
    ::testing::Values(WriteBackCase{"i420", 1, false, webrtc::kVideoRotation_90, 8, 4, webrtc::kVideoRotation_90},
                      WriteBackCase{"i420_rotated", 0, true, webrtc::kVideoRotation_90, 4, 8, webrtc::kVideoRotation_0},
                      WriteBackCase{"rgba", 2, false, webrtc::kVideoRotation_0, 8, 4, webrtc::kVideoRotation_0},
                      WriteBackCase{"rgba_rotated", 2, true, webrtc::kVideoRotation_270, 4, 8,
                                    webrtc::kVideoRotation_0}),
    [](const ::testing::TestParamInfo<WriteBackCase>& info) { return std::string(info.param.name); });

// The frame order inside the local source: the capture hook (the application's observer) first,
// then the beauty hook, then the sinks (view and encoder).
struct Order {
  std::mutex mutex;
  std::vector<std::string> steps;
  std::vector<int> lumaSeen;
  void note(const std::string& step, int luma) {
    std::lock_guard<std::mutex> lock(mutex);
    steps.push_back(step);
    lumaSeen.push_back(luma);
  }
};
Order* g_order = nullptr;

int lumaOf(const webrtc::VideoFrame& frame) { return frame.video_frame_buffer()->ToI420()->DataY()[0]; }

class OrderObserver : public RecordingFrameObserver {
 public:
  OrderObserver() : RecordingFrameObserver(1, false, false) { paint = 50; }
  bool onCaptureVideoFrame(VideoFrame& frame) override {
    g_order->note("capture", static_cast<const uint8_t*>(frame.yBuffer)[0]);
    return RecordingFrameObserver::onCaptureVideoFrame(frame);
  }
};

void testBeautyHook(void* context, webrtc::VideoFrame& frame) {
  g_order->note("beauty", lumaOf(frame));
  rtc::scoped_refptr<webrtc::I420Buffer> copy = webrtc::I420Buffer::Copy(*frame.video_frame_buffer()->ToI420());
  copy->MutableDataY()[0] = static_cast<uint8_t>(copy->DataY()[0] + 1);
  frame.set_video_frame_buffer(copy);
}

class OrderSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override { g_order->note("sink", lumaOf(frame)); }
};

TEST(FrameHooks, CaptureHookSeesTheFrameBeforeTheBeautyHook) {
  Order order;
  g_order = &order;
  NullLink link;
  RecordingEventObserver events;
  Kiv::VideoEngine engine(&link, &events);
  OrderObserver observer;
  engine.setVideoFrameObserver(&observer);
  engine.createCall();
  engine.startLocalCapture(true);
  EXPECT_TRUE(engine.isCapturing());
  Kiv::RegisterBeautyFrameCallback(&engine, &testBeautyHook);
  OrderSink sink;
  rtc::scoped_refptr<Kiv::LocalVideoSource> source = engine.localVideoSource();
  ASSERT_TRUE(source);
  source->addViewSink(&sink);
  source->onCapturedFrame(indexedFrame(8, 4, webrtc::kVideoRotation_0));
  {
    std::lock_guard<std::mutex> lock(order.mutex);
    ASSERT_EQ((std::vector<std::string>{"capture", "beauty", "sink"}), order.steps);
    // The observer saw the camera's picture, the beauty hook the observer's change, the sink both.
    EXPECT_EQ((std::vector<int>{0, 50, 51}), order.lumaSeen);
  }
  // No local view: no first-local-frame event.
  EXPECT_EQ(0, events.count("localFrame"));

  // Stopping the capture clears the capture hook and the shared context.
  engine.startLocalCapture(false);
  EXPECT_FALSE(engine.isCapturing());
  {
    std::lock_guard<std::mutex> lock(order.mutex);
    order.steps.clear();
  }
  source->onCapturedFrame(indexedFrame(8, 4, webrtc::kVideoRotation_0));
  source->removeViewSink(&sink);
  {
    std::lock_guard<std::mutex> lock(order.mutex);
    EXPECT_EQ((std::vector<std::string>{"beauty", "sink"}), order.steps);
  }
  Kiv::RegisterBeautyFrameCallback(nullptr, nullptr);
  g_order = nullptr;
}

TEST(FrameHooks, BeautyHookFollowsTheOnlineSwitchAndBeautyEffect) {
  NullLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  kiv_test::LogCapture log;
  Kiv::BeautyOptions options;
  options.lighteningLevel = 0.2f;
  options.smoothnessLevel = 0.7f;
  engine.setBeautyEffect(true, options);
  EXPECT_TRUE(engine.beautyProcessor()->enabled());
  EXPECT_FLOAT_EQ(0.7f, engine.beautyOptions().smoothnessLevel);
  // Server switch off: the processor is not run, the frame stays as it is.
  engine.setOnlineBeauty(false);
  webrtc::VideoFrame frame = indexedFrame(8, 4, webrtc::kVideoRotation_0);
  const auto original = frame.video_frame_buffer();
  Kiv::VideoEngine::onBeautyFrame(&engine, frame);
  EXPECT_EQ(original, frame.video_frame_buffer());
  // A null context (capture stopped) does nothing either.
  Kiv::VideoEngine::onBeautyFrame(nullptr, frame);
  EXPECT_EQ(original, frame.video_frame_buffer());
  engine.setBeautyEffect(false, options);
  EXPECT_FALSE(engine.beautyProcessor()->enabled());
}

TEST(FrameHooks, BeautyOffLeavesTheFrameObserverWorking) {
  NullLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  RecordingFrameObserver observer(1, false, false);
  engine.setVideoFrameObserver(&observer);
  engine.createCall();
  engine.startLocalCapture(true);
  Kiv::BeautyOptions options;
  engine.setBeautyEffect(true, options);
  engine.setBeautyEffect(false, options);
  rtc::scoped_refptr<Kiv::LocalVideoSource> source = engine.localVideoSource();
  ASSERT_TRUE(source);
  struct : rtc::VideoSinkInterface<webrtc::VideoFrame> {
    void OnFrame(const webrtc::VideoFrame&) override {}
  } view;  // a source drops frames nobody wants
  source->addViewSink(&view);
  source->onCapturedFrame(indexedFrame(8, 4, webrtc::kVideoRotation_0));
  source->removeViewSink(&view);
  EXPECT_EQ(1, observer.calls.load()) << "the capture hook lost its engine when beauty went off";
  engine.startLocalCapture(false);
  engine.destroyCall();
}

// Without a Java VM there is no capturer observer nor view, and the operations say so by their
// results without calling anything.
TEST(ViewsWithoutJava, OperationsReportAbsentViewsAndCamera) {
  NullLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  kiv_test::LogCapture log;
  EXPECT_EQ(-1, engine.setLocalRenderMode(1, 0));
  EXPECT_TRUE(log.contains("doSetLocalRenderMode but local view is null"));
  EXPECT_EQ(-1, engine.setRemoteRenderMode(9, 1, 0));
  EXPECT_TRUE(log.contains("doSetRemoteRenderMode for user 9 but remote view is null"));
  EXPECT_EQ(-1, engine.setCameraFocusPositionInPreview(1, 2));
  EXPECT_EQ(-1, engine.setCameraExposurePosition(1, 2));
  EXPECT_FALSE(engine.isCameraZoomSupported());
  EXPECT_FALSE(engine.isCameraTorchSupported());
  EXPECT_FALSE(engine.isCameraFocusSupported());
  EXPECT_FALSE(engine.isCameraExposurePositionSupported());
  EXPECT_FALSE(engine.isCameraAutoFocusFaceModeSupported());
  EXPECT_EQ(0.0f, engine.getCameraMaxZoomFactor());
  EXPECT_EQ(0, engine.setCameraZoomFactor(2.0f));
  EXPECT_EQ(0, engine.setCameraTorchOn(true));
  EXPECT_EQ(0, engine.setCameraAutoFocusFaceModeEnabled(true));
  engine.setRemoteViewEncode(true);
  EXPECT_TRUE(engine.getRemoteViewSizes().empty());
  Kiv::ExternalVideoFrame external;
  EXPECT_EQ(-1, engine.pushExternalVideoFrame(&external));
  EXPECT_EQ(-1, engine.pushExternalVideoFrame(nullptr));
  // Starting the camera twice with one size does not restart it; a new capture size does.
  engine.createCall();
  engine.startLocalCapture(true);
  engine.startLocalCapture(true);
  EXPECT_TRUE(log.contains("video capture started already"));
  engine.setOnlineVideoParams(-1, 320, -1, -1, -1, -1, -1, -1, -1, {});
  engine.startLocalCapture(true);
  EXPECT_TRUE(log.contains("camera capture param changed, stop first"));
  engine.startLocalCapture(false);
  engine.startLocalCapture(false);
  EXPECT_TRUE(log.contains("video capture not started yet"));
}

// A remote user's decoded frames go to the observer and the current renderer; the renderer is
// replaced and removed from another thread while frames flow.
class CountingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit CountingSink(std::atomic<int>* frames) : frames_(frames) {}
  void OnFrame(const webrtc::VideoFrame& frame) override {
    // Touches its own memory: a sink used after it was freed shows up under ASan.
    last_ = frame.width();
    frames_->fetch_add(1);
  }

 private:
  std::atomic<int>* frames_;
  int last_ = 0;
};

TEST(RemoteSink, RendererReplacedWhileFramesFlow) {
  NullLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  RecordingFrameObserver observer(0, false, false);
  engine.setVideoFrameObserver(&observer);
  Kiv::VideoSinkWrapper wrapper(&engine, 31);
  std::atomic<int> rendered{0};
  std::atomic<bool> stop{false};
  std::thread decoder([&] {
    const webrtc::VideoFrame frame = indexedFrame(16, 16, webrtc::kVideoRotation_0);
    while (!stop.load()) wrapper.OnFrame(frame);
  });
  // Swaps until frames were seen while swapping, at least 300 times.
  for (int i = 0; i < 300 || (rendered.load() == 0 && i < 3000000); ++i) {
    wrapper.setInnerSink(i % 3 == 2 ? nullptr : std::make_unique<CountingSink>(&rendered));
    std::this_thread::yield();
  }
  stop = true;
  decoder.join();
  EXPECT_GT(rendered.load(), 0);
  wrapper.setInnerSink(nullptr);
  EXPECT_GT(observer.calls.load(), 0);
  std::lock_guard<std::mutex> lock(observer.mutex);
  EXPECT_EQ(31u, observer.lastUid);
  EXPECT_FALSE(observer.lastLocal);
}

}  // namespace

// The additions' own concurrency: hooks, switches and registrations changed on one thread while
// frames pass on another (no WebRTC threads involved).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"

namespace {

// Both stress tests push this many frames from the test's own thread, while the changer thread
// loops until it is told to stop, so the number of changes per run depends on scheduling.
constexpr int kFrames = 20000;

webrtc::VideoFrame smallFrame() {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(16, 8);
  webrtc::I420Buffer::SetBlack(buffer.get());
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1000).build();
}

int g_contexts[2];
std::atomic<int> g_hook_calls{0};
std::atomic<int> g_bad_contexts{0};

// Null is an accepted context because the changer registers it together with a live callback: at i
// = 3 the capture hook gets countingHook with nullptr, and at i = 5 the beauty hook does. Any
// other pointer than the two array elements is counted as bad.
void countingHook(void* context, webrtc::VideoFrame&) {
  g_hook_calls.fetch_add(1);
  if (context != nullptr && context != &g_contexts[0] && context != &g_contexts[1]) g_bad_contexts.fetch_add(1);
}

struct CountingSink : rtc::VideoSinkInterface<webrtc::VideoFrame> {
  void OnFrame(const webrtc::VideoFrame& frame) override { frames.fetch_add(1); }
  std::atomic<int> frames{0};
};

TEST(WebRtcKivConcurrency, HooksAndSwitchesChangeWhileFramesPass) {
  // These switches are process-wide, so their values are kept here and put back by hand at the
  // end; this test has no fixture to do it.
  const bool mirror = Kiv::mirror_sent_video.load();
  const int sync = Kiv::disable_video_time_sync.load();
  auto source = rtc::make_ref_counted<Kiv::KivVideoTrackSource>();
  rtc::VideoSourceInterface<webrtc::VideoFrame>* source_if = source.get();
  Kiv::KivSendFramePath path(source_if);
  CountingSink encoder;

  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; !done.load(); ++i) {
      Kiv::RegisterCaptureFrameCallback(i % 3 ? &g_contexts[0] : nullptr, i % 2 ? countingHook : nullptr);
      Kiv::RegisterBeautyFrameCallback(i % 5 ? &g_contexts[1] : nullptr, i % 4 ? countingHook : nullptr);
      Kiv::mirror_sent_video.store(i % 2 == 0);
      Kiv::disable_video_time_sync.store(i % 3 == 0);
      // The send stream attaches and detaches its encoder from its own thread.
      if (i % 7 == 0) path.AddOrUpdateSink(&encoder, rtc::VideoSinkWants());
      // The encoder is attached when i % 7 is 0 and detached when it is 3, so frames meet both
      // states of the path during the run.
      if (i % 7 == 3) path.RemoveSink(&encoder);
      std::this_thread::yield();
    }
    // The loop may stop while the encoder is attached. The encoder is declared after the path and
    // so destroyed first, which is why it must be detached before the test returns.
    path.RemoveSink(&encoder);
  });
  for (int i = 0; i < kFrames; ++i) source->OnFrame(smallFrame());
  done.store(true);
  // The changer uses the test's locals by reference, so it has to finish before they go away and
  // before the hooks are reset below.
  changer.join();

  EXPECT_EQ(0, g_bad_contexts.load());
  Kiv::RegisterCaptureFrameCallback(nullptr, nullptr);
  Kiv::RegisterBeautyFrameCallback(nullptr, nullptr);
  Kiv::mirror_sent_video.store(mirror);
  Kiv::disable_video_time_sync.store(sync);
}

// An encoded frame with fixed answers: SSRC 42 is the number the sinks are registered under, and
// the timestamp 9000 and the four data bytes are what consumeEveryOther checks.
class FakeFrame : public webrtc::TransformableFrameInterface {
 public:
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const uint8_t>) override {}
  uint8_t GetPayloadType() const override { return 96; }
  uint32_t GetSsrc() const override { return 42; }
  uint32_t GetTimestamp() const override { return 9000; }

 private:
  uint8_t data_[4] = {0, 0, 0, 1};
};

// Takes ownership of the frame, counts it and lets it be destroyed on return.
struct CountingCallback : webrtc::TransformedFrameCallback {
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface>) override { passed.fetch_add(1); }
  std::atomic<int> passed{0};
};

struct Consumer {
  std::atomic<int> offered{0};
};

// Returning true consumes the frame, so it does not reach the sink. n is the count before this
// call: the first offer (n = 0) is consumed, the second (n = 1) passed on.
bool consumeEveryOther(void* context, uint32_t, const std::string&, const uint8_t* data, uint32_t size, uint32_t ts) {
  auto* consumer = static_cast<Consumer*>(context);
  int n = consumer->offered.fetch_add(1);
  EXPECT_EQ(4u, size);
  EXPECT_EQ(9000u, ts);
  return n % 2 == 0;
}

TEST(WebRtcKivConcurrency, EncodedFrameRegistrationsChangeWhileFramesPass) {
  auto tap = rtc::make_ref_counted<Kiv::KivRemoteEncodedFrameTap>();
  auto sink = rtc::make_ref_counted<CountingCallback>();
  Consumer consumer;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; !done.load(); ++i) {
      tap->RegisterRemoteEncodedFrameCallback(&consumer, 7, "H264", i % 2 ? consumeEveryOther : nullptr);
      if (i % 3 == 0) tap->RegisterTransformedFrameSinkCallback(sink, 42);
      // The callback alternates with period 2 and the sink with period 3, so six rounds go through
      // all four combinations, for example callback and sink at i = 1 and callback without sink at
      // i = 5.
      if (i % 3 == 2) tap->UnregisterTransformedFrameSinkCallback(42);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kFrames; ++i) tap->Transform(std::make_unique<FakeFrame>());
  done.store(true);
  changer.join();

  // Every frame was either consumed or passed on (when a sink was registered) or dropped for want
  // of a sink; none was passed on twice.
  EXPECT_LE(sink->passed.load(), kFrames);
  // The last round may have left a callback stored. Registering null clears the skip flag, which
  // the next test expects to be false when it starts.
  tap->RegisterRemoteEncodedFrameCallback(&consumer, 7, "H264", nullptr);
  EXPECT_FALSE(Kiv::RemoteEncodedFrameSkipsH264Decode());
}

TEST(RemoteEncodedFrameTap, OnlyH264RegistrationsCountAndEqualOnesAreIgnored) {
  auto tap = rtc::make_ref_counted<Kiv::KivRemoteEncodedFrameTap>();
  auto sink = rtc::make_ref_counted<CountingCallback>();
  tap->RegisterTransformedFrameSinkCallback(sink, 42);
  Consumer consumer;

  tap->RegisterRemoteEncodedFrameCallback(&consumer, 7, "VP9", consumeEveryOther);
  EXPECT_FALSE(Kiv::RemoteEncodedFrameSkipsH264Decode());
  tap->Transform(std::make_unique<FakeFrame>());
  EXPECT_EQ(0, consumer.offered.load()) << "a VP9 registration stores nothing";
  EXPECT_EQ(1, sink->passed.load());

  tap->RegisterRemoteEncodedFrameCallback(&consumer, 7, "H264", consumeEveryOther);
  EXPECT_TRUE(Kiv::RemoteEncodedFrameSkipsH264Decode());
  tap->Transform(std::make_unique<FakeFrame>());  // consumed
  tap->Transform(std::make_unique<FakeFrame>());  // passed on
  // The VP9 registration never called the consumer, so its count started at 0 here: the first of
  // these two frames is consumed and the second raises the sink's count from 1 to 2.
  EXPECT_EQ(2, consumer.offered.load());
  EXPECT_EQ(2, sink->passed.load());

  // A null context keeps the callback stored but offers nothing and clears the skip flag.
  tap->RegisterRemoteEncodedFrameCallback(nullptr, 7, "H264", consumeEveryOther);
  EXPECT_FALSE(Kiv::RemoteEncodedFrameSkipsH264Decode());
  tap->Transform(std::make_unique<FakeFrame>());
  EXPECT_EQ(2, consumer.offered.load());
  EXPECT_EQ(3, sink->passed.load());

  tap->UnregisterTransformedFrameSinkCallback(42);
  tap->Transform(std::make_unique<FakeFrame>());
  EXPECT_EQ(3, sink->passed.load()) << "no sink: the frame goes nowhere";
}

}  // namespace

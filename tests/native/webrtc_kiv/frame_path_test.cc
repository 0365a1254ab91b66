// The frame hooks of the local source, the sent-picture path and the receive statistics deltas,
// on real WebRTC frames without a call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "system_wrappers/include/clock.h"

namespace {

using Kiv::KivSendFramePath;
using Kiv::KivVideoTrackSource;

// Milliseconds between the NTP epoch (1900) and the Unix epoch (1970). Subtracting it turns an NTP
// time into a Unix time.
constexpr int64_t kNtpToUnixMs = 2208988800000LL;

// The NTP time is left unset, so it reads 0 and the send path has only the local capture time to
// work from, unless a test sets the field itself.
webrtc::VideoFrame makeFrame(int width, int height, int64_t timestamp_us = 1000000,
                             webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  // Each column of Y carries its own value, so a mirror is visible.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(x);
  // Chroma planes have half the size, rounded up for odd sizes. U rises from 100 and V falls from
  // 200 by column, so at width 64 the 32 chroma columns run from 100 to 131 and from 200 to 169.
  for (int y = 0; y < (height + 1) / 2; ++y)
    for (int x = 0; x < (width + 1) / 2; ++x) {
      buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<uint8_t>(100 + x);
      buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<uint8_t>(200 - x);
    }
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_us(timestamp_us)
      .set_rotation(rotation)
      .build();
}

// Keeps a copy of each frame in arrival order. The vector has no lock: the tests read it on the
// same thread, straight after the source's OnFrame returns.
struct CollectingSink : rtc::VideoSinkInterface<webrtc::VideoFrame> {
  void OnFrame(const webrtc::VideoFrame& frame) override { frames.push_back(frame); }
  std::vector<webrtc::VideoFrame> frames;
};

// Restores the process-wide values a test changes.
class ProcessWideValues : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, when the rest of the test body is skipped. Clearing the hooks
  // matters most: their contexts and the log are locals of the test, already gone by now, and a
  // later frame must not reach them.
  ~ProcessWideValues() override {
    Kiv::RegisterCaptureFrameCallback(nullptr, nullptr);
    Kiv::RegisterBeautyFrameCallback(nullptr, nullptr);
    Kiv::video_rtp_start_timestamp.store(origin_);
    Kiv::disable_video_time_sync.store(sync_);
    Kiv::mirror_sent_video.store(mirror_);
  }
  // The member initializers read the current values before the test body runs, so a test may
  // change them freely.
  uint32_t origin_ = Kiv::video_rtp_start_timestamp.load();
  int sync_ = Kiv::disable_video_time_sync.load();
  bool mirror_ = Kiv::mirror_sent_video.load();
};

// ---- Frame hooks ----

struct HookLog {
  std::vector<std::pair<char, void*>> calls;  // ('c' capture / 'b' beauty, context)
};
// The hooks are plain functions whose context is itself under test, so they find the log through
// this pointer. It must be set before a frame passes while a hook is registered.
HookLog* g_log = nullptr;

// makeFrame puts 0 in the first column, so a 77 here would mean that the beauty hook had run
// first.
void captureHook(void* context, webrtc::VideoFrame& frame) {
  g_log->calls.emplace_back('c', context);
  // The capture hook sees the picture before the beauty hook changed it.
  EXPECT_EQ(0, frame.video_frame_buffer()->GetI420()->DataY()[0]);
}

void beautyHook(void* context, webrtc::VideoFrame& frame) {
  g_log->calls.emplace_back('b', context);
  // Rewrites the picture: everything after the hooks must see the new one.
  rtc::scoped_refptr<webrtc::I420Buffer> copy = webrtc::I420Buffer::Copy(*frame.video_frame_buffer()->GetI420());
  copy->MutableDataY()[0] = 77;
  // The frame is passed by reference, so replacing its buffer is what carries the new picture to
  // the sinks. Writing to a copy leaves the original buffer as it was for anyone else who holds
  // it.
  frame.set_video_frame_buffer(copy);
}

using FrameHooks = ProcessWideValues;

TEST_F(FrameHooks, CaptureHookThenBeautyHookThenTheSinksWithTheRewrittenFrame) {
  HookLog log;
  g_log = &log;
  // Only the addresses of these two matter: they are distinct contexts that show whether each hook
  // gets its own.
  int engine = 0, channel = 0;
  Kiv::RegisterCaptureFrameCallback(&engine, captureHook);
  Kiv::RegisterBeautyFrameCallback(&channel, beautyHook);

  auto source_ref = rtc::make_ref_counted<KivVideoTrackSource>();
  KivVideoTrackSource& source = *source_ref;
  rtc::VideoSourceInterface<webrtc::VideoFrame>& source_if = source;
  CollectingSink sink;
  source_if.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  source.OnFrame(makeFrame(64, 48));

  ASSERT_EQ(2u, log.calls.size());
  EXPECT_EQ('c', log.calls[0].first);
  EXPECT_EQ('b', log.calls[1].first);
  EXPECT_EQ(&engine, log.calls[0].second);
  EXPECT_EQ(&channel, log.calls[1].second);
  ASSERT_EQ(1u, sink.frames.size());
  EXPECT_EQ(77, sink.frames[0].video_frame_buffer()->GetI420()->DataY()[0]);
  // The sink is declared after the source and destroyed before it, so it is detached first.
  source_if.RemoveSink(&sink);
  g_log = nullptr;
}

TEST_F(FrameHooks, DisablingBeautyLeavesTheCaptureHookAndItsContext) {
  HookLog log;
  g_log = &log;
  int engine = 0, channel = 0;
  Kiv::RegisterCaptureFrameCallback(&engine, captureHook);
  Kiv::RegisterBeautyFrameCallback(&channel, beautyHook);
  // Clears the beauty callback and its context only; the checks below show that the capture hook
  // still runs with &engine.
  Kiv::RegisterBeautyFrameCallback(nullptr, nullptr);

  auto source_ref = rtc::make_ref_counted<KivVideoTrackSource>();
  KivVideoTrackSource& source = *source_ref;
  rtc::VideoSourceInterface<webrtc::VideoFrame>& source_if = source;
  CollectingSink sink;
  source_if.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  source.OnFrame(makeFrame(64, 48));

  ASSERT_EQ(1u, log.calls.size());
  EXPECT_EQ('c', log.calls[0].first);
  EXPECT_EQ(&engine, log.calls[0].second);
  ASSERT_EQ(1u, sink.frames.size());
  // The picture keeps makeFrame's 0 instead of 77, which shows that the beauty hook did not touch
  // it.
  EXPECT_EQ(0, sink.frames[0].video_frame_buffer()->GetI420()->DataY()[0]);

  // And the other way round: the capture hook stopped, beauty goes on with its own context.
  Kiv::RegisterBeautyFrameCallback(&channel, beautyHook);
  Kiv::RegisterCaptureFrameCallback(nullptr, nullptr);
  source.OnFrame(makeFrame(64, 48));
  // One call from the first frame plus one from the second: the stopped capture hook added
  // nothing.
  ASSERT_EQ(2u, log.calls.size());
  EXPECT_EQ('b', log.calls[1].first);
  EXPECT_EQ(&channel, log.calls[1].second);
  source_if.RemoveSink(&sink);
  g_log = nullptr;
}

TEST_F(FrameHooks, NoHooksPassTheFrameOnAndRotationIsStillAppliedForSinksThatWantIt) {
  auto source_ref = rtc::make_ref_counted<KivVideoTrackSource>();
  KivVideoTrackSource& source = *source_ref;
  rtc::VideoSourceInterface<webrtc::VideoFrame>& source_if = source;
  CollectingSink sink;
  rtc::VideoSinkWants wants;
  wants.rotation_applied = true;
  source_if.AddOrUpdateSink(&sink, wants);
  source.OnFrame(makeFrame(64, 48, 1000000, webrtc::kVideoRotation_90));
  ASSERT_EQ(1u, sink.frames.size());
  // Turning 64x48 by 90 degrees gives 48x64, and the rotation field drops to 0 so that the sink
  // does not turn the picture again.
  EXPECT_EQ(48, sink.frames[0].width());
  EXPECT_EQ(64, sink.frames[0].height());
  EXPECT_EQ(webrtc::kVideoRotation_0, sink.frames[0].rotation());
  source_if.RemoveSink(&sink);
}

// ---- Sent-picture path ----

using SendFramePath = ProcessWideValues;

// The result is 90 times the milliseconds from origin to capture, cut to 32 bits. For the wrapped
// origin, the low 32 bits of the capture time are 10 and the origin is 2^32 - 10, so 20 ms have
// passed and 1800 is expected. In the last case 90 x 47721859 is 4294967310, which leaves 14 after
// the wrap.
TEST(RtpTimestampFromOrigin, NinetyTicksPerMillisecondSinceTheOrigin) {
  struct Case {
    int64_t capture_unix_ms;
    uint32_t origin;
    uint32_t expected;
  } cases[] = {
      {1700000001000LL, static_cast<uint32_t>(1700000000000LL), 90000u},  // 1000 ms after the start
      {1700000000000LL, static_cast<uint32_t>(1700000000000LL), 0u},
      // Captured just before the first frame took the origin: 0, not a wrap to 49 days later.
      {1700000000000LL - 3, static_cast<uint32_t>(1700000000000LL), 0u},
      // The origin is the low 32 bits of the clock: the difference is taken modulo 2^32.
      {(int64_t{5} << 32) + 10, 0xfffffff6u, 90u * 20u},
      // 90 x elapsed wraps modulo 2^32 after about 13.25 hours.
      {100000000000LL + 47721859LL, static_cast<uint32_t>(100000000000LL), static_cast<uint32_t>(90ull * 47721859ull)},
  };
  for (const Case& c : cases) {
    // The function takes NTP milliseconds while the table holds Unix ones, hence the added offset.
    EXPECT_EQ(c.expected, Kiv::RtpTimestampFromOrigin(c.capture_unix_ms + kNtpToUnixMs, c.origin))
        << c.capture_unix_ms;
  }
  // A capture time before the origin gives 0.
  EXPECT_EQ(0u, Kiv::RtpTimestampFromOrigin(kNtpToUnixMs + 5, 10));
}

TEST_F(SendFramePath, StampsFramesSoTheEncoderRuleGivesTheOriginBasedTimestamp) {
  Kiv::disable_video_time_sync.store(0);
  Kiv::mirror_sent_video.store(false);
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  int64_t now_ntp_ms = clock->CurrentNtpInMilliseconds();
  // Places the origin one second before now, so a frame captured at now_ntp_ms should come out at
  // 1000 x 90 = 90000 ticks. The cast keeps the low 32 bits, the form in which the origin is
  // stored.
  uint32_t origin = static_cast<uint32_t>(now_ntp_ms - kNtpToUnixMs - 1000);
  Kiv::video_rtp_start_timestamp.store(origin);

  auto source_ref = rtc::make_ref_counted<KivVideoTrackSource>();
  KivVideoTrackSource& source = *source_ref;
  rtc::VideoSourceInterface<webrtc::VideoFrame>& source_if = source;
  KivSendFramePath path(&source_if);
  CollectingSink encoder;
  path.AddOrUpdateSink(&encoder, rtc::VideoSinkWants());

  // A frame that carries its NTP capture time, and one that carries only its local capture time.
  webrtc::VideoFrame with_ntp = makeFrame(64, 48);
  with_ntp.set_ntp_time_ms(now_ntp_ms);
  source.OnFrame(with_ntp);
  int64_t local_ms = rtc::TimeMillis();
  source.OnFrame(makeFrame(64, 48, local_ms * 1000));
  // Moves the local capture time to the NTP scale by adding the present difference between the two
  // clocks.
  int64_t ntp_of_local = local_ms + clock->CurrentNtpInMilliseconds() - clock->TimeInMilliseconds();

  ASSERT_EQ(2u, encoder.frames.size());
  // The send stream's encoder stamps 90 x the low 32 bits of the frame's NTP field.
  auto encoder_rule = [](const webrtc::VideoFrame& f) { return 90u * static_cast<uint32_t>(f.ntp_time_ms()); };
  EXPECT_EQ(90000u, encoder_rule(encoder.frames[0]));
  // The clock difference is read here at another moment than in the path, so 90 ticks, or one
  // millisecond, of rounding is allowed.
  EXPECT_NEAR(double(Kiv::RtpTimestampFromOrigin(ntp_of_local, origin)), double(encoder_rule(encoder.frames[1])), 90.0);
  EXPECT_GT(encoder.frames[0].ntp_time_ms(), 0);
  EXPECT_GT(encoder.frames[1].ntp_time_ms(), encoder.frames[0].ntp_time_ms() - 5);
  path.RemoveSink(&encoder);
}

TEST_F(SendFramePath, FirstFrameSetsAMissingOriginAndSyncOffLeavesFramesAlone) {
  Kiv::mirror_sent_video.store(false);
  Kiv::disable_video_time_sync.store(1);
  // An origin of 0 means that none has been set. With sync off the first frame must leave it so,
  // and its NTP field at 0 as well.
  Kiv::video_rtp_start_timestamp.store(0);
  auto source_ref = rtc::make_ref_counted<KivVideoTrackSource>();
  KivVideoTrackSource& source = *source_ref;
  rtc::VideoSourceInterface<webrtc::VideoFrame>& source_if = source;
  KivSendFramePath path(&source_if);
  CollectingSink encoder;
  path.AddOrUpdateSink(&encoder, rtc::VideoSinkWants());

  source.OnFrame(makeFrame(64, 48));
  ASSERT_EQ(1u, encoder.frames.size());
  EXPECT_EQ(0, encoder.frames[0].ntp_time_ms());
  EXPECT_EQ(0u, Kiv::video_rtp_start_timestamp.load());

  Kiv::disable_video_time_sync.store(0);
  uint32_t before = static_cast<uint32_t>(webrtc::Clock::GetRealTimeClock()->CurrentNtpInMilliseconds() - kNtpToUnixMs);
  // Uses the present time because makeFrame's default capture time is a fixed one second on the
  // local clock, which could lie far from the origin taken from this frame.
  source.OnFrame(makeFrame(64, 48, rtc::TimeMicros()));
  uint32_t origin = Kiv::video_rtp_start_timestamp.load();
  EXPECT_NE(0u, origin);
  // Two clocks read a moment apart (they may round differently).
  EXPECT_LE(std::abs(static_cast<int32_t>(origin - before)), 1000);
  ASSERT_EQ(2u, encoder.frames.size());
  // This frame set the origin itself, so its time since the origin must be near zero; up to one
  // second is accepted.
  EXPECT_LE(90u * static_cast<uint32_t>(encoder.frames[1].ntp_time_ms()), 90u * 1000u);
  path.RemoveSink(&encoder);
}

TEST_F(SendFramePath, MirrorsOnlyWhatIsSentAndKeepsTheInputSize) {
  Kiv::disable_video_time_sync.store(1);
  auto source_ref = rtc::make_ref_counted<KivVideoTrackSource>();
  KivVideoTrackSource& source = *source_ref;
  rtc::VideoSourceInterface<webrtc::VideoFrame>& source_if = source;
  KivSendFramePath path(&source_if);
  // The encoder is attached through the path and the local view directly to the source, so the
  // same frame can be compared with and without the path's changes.
  CollectingSink encoder, local_view;
  path.AddOrUpdateSink(&encoder, rtc::VideoSinkWants());
  source_if.AddOrUpdateSink(&local_view, rtc::VideoSinkWants());
  EXPECT_EQ(0, path.last_input_width());

  Kiv::mirror_sent_video.store(true);
  source.OnFrame(makeFrame(64, 48));
  Kiv::mirror_sent_video.store(false);
  // The second frame has another size, so the size checks below tell the latest input from the
  // first one.
  source.OnFrame(makeFrame(32, 16));

  ASSERT_EQ(2u, encoder.frames.size());
  ASSERT_EQ(2u, local_view.frames.size());
  const webrtc::I420BufferInterface* sent = encoder.frames[0].video_frame_buffer()->GetI420();
  const webrtc::I420BufferInterface* seen = local_view.frames[0].video_frame_buffer()->GetI420();
  // Column x moves to 63 - x in Y and to 31 - x in the half-width chroma planes, so the first
  // values become 63, 131 and 169. Checking all three planes catches a mirror that leaves the
  // colours behind.
  EXPECT_EQ(63, sent->DataY()[0]);
  EXPECT_EQ(0, sent->DataY()[63]);
  EXPECT_EQ(100 + 31, sent->DataU()[0]);
  EXPECT_EQ(200 - 31, sent->DataV()[0]);
  EXPECT_EQ(0, seen->DataY()[0]) << "the local view is not mirrored";
  EXPECT_EQ(0, encoder.frames[1].video_frame_buffer()->GetI420()->DataY()[0]);
  EXPECT_EQ(32, path.last_input_width());
  EXPECT_EQ(16, path.last_input_height());

  path.RemoveSink(&encoder);
  source.OnFrame(makeFrame(64, 48));
  EXPECT_EQ(2u, encoder.frames.size()) << "a removed sink gets nothing";
  // The local view was attached to the source and not to the path, so it has to be removed there.
  source_if.RemoveSink(&local_view);
}

// ---- Receive statistics ----

TEST(ReceiveStatsDeltaKeeper, CountsSinceThePreviousSnapshot) {
  // Each row holds the running totals given to the keeper and the increases expected back. The
  // rows build on one another, so their order matters.
  struct Step {
    uint32_t dropped_total, freeze_total;
    int32_t dropped, freezes;
  } steps[] = {
      {0, 0, 0, 0},    // a new stream
      {5, 1, 5, 1},
      {5, 1, 0, 0},    // nothing new
      {12, 4, 7, 3},
      {3, 4, 0, 0},    // a total that went down counts as 0 ...
      {4, 2, 1, 0},    // ... and becomes the new base
      {0xffffffffu, 2, INT32_MAX, 0},
  };
  // One keeper serves all the steps, since each result depends on the totals of the step before.
  Kiv::KivReceiveStatsDeltaKeeper keeper;
  for (const Step& s : steps) {
    // The two totals are compared separately: going from (3, 4) to (4, 2) gives 1 dropped frame
    // and 0 freezes. In the last step the increase is 4294967295 - 4, too large for int32_t, so it
    // is held at INT32_MAX, while the freeze total stays at 2 and gives 0.
    Kiv::KivReceiveStatsDeltaKeeper::Deltas d = keeper.Take(s.dropped_total, s.freeze_total);
    EXPECT_EQ(s.dropped, d.frames_dropped) << s.dropped_total;
    EXPECT_EQ(s.freezes, d.freezes) << s.freeze_total;
  }
}

}  // namespace

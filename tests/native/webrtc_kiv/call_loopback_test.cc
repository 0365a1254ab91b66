// The additions against real WebRTC calls: what the RTP timestamps on the wire are, what the
// receiver decodes, where the encoded frames go, and how fast the pacer lets a frame out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "call_loopback.h"
#include "system_wrappers/include/clock.h"

namespace {

using kivtest::CallLoopback;
using kivtest::Picture;
using kivtest::SendSettings;
using kivtest::WirePacket;

constexpr int64_t kNtpToUnixMs = 2208988800000LL;
constexpr int kWaitMs = 30000;

bool waitUntil(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::set<uint32_t> frameTimestamps(const std::vector<WirePacket>& packets) {
  std::set<uint32_t> ts;
  for (const WirePacket& p : packets) ts.insert(p.timestamp);
  return ts;
}

int64_t unixNowMs() { return webrtc::Clock::GetRealTimeClock()->CurrentNtpInMilliseconds() - kNtpToUnixMs; }

// Restores the process-wide switches a test changes.
class WebRtcKivCall : public ::testing::Test {
 protected:
  ~WebRtcKivCall() override {
    Kiv::video_rtp_start_timestamp.store(origin_);
    Kiv::disable_video_time_sync.store(sync_);
    Kiv::mirror_sent_video.store(mirror_);
    Kiv::disable_video_pacing.store(pacing_);
  }
  uint32_t origin_ = Kiv::video_rtp_start_timestamp.load();
  int sync_ = Kiv::disable_video_time_sync.load();
  bool mirror_ = Kiv::mirror_sent_video.load();
  int pacing_ = Kiv::disable_video_pacing.load();
};

// Capture times the feeder gave the frames, as the expected wire timestamps.
struct StampLog {
  std::mutex mutex;
  std::set<uint32_t> expected;
  void add(uint32_t ts) {
    std::lock_guard<std::mutex> lock(mutex);
    expected.insert(ts);
  }
  bool contains(uint32_t ts) {
    std::lock_guard<std::mutex> lock(mutex);
    return expected.count(ts) != 0;
  }
};

TEST_F(WebRtcKivCall, RtpTimestampsOnTheWireCountNinetyPerMillisecondFromTheSharedOrigin) {
  Kiv::disable_video_time_sync.store(0);
  // The engine started 1000 ms before the first frame.
  const int64_t start_unix_ms = unixNowMs() - 1000;
  const uint32_t origin = static_cast<uint32_t>(start_unix_ms);
  Kiv::video_rtp_start_timestamp.store(origin);

  CallLoopback loop;
  loop.CreateCalls(SendSettings());
  loop.StartReceive(nullptr);
  loop.StartSend();
  StampLog log;
  // Frames carrying their NTP capture time: the first at 1000 ms, then every 33 ms.
  loop.StartFeeding(Picture::kHalves, [&](webrtc::VideoFrame& frame, int index) {
    int64_t capture_unix_ms = start_unix_ms + 1000 + 33 * index;
    frame.set_ntp_time_ms(capture_unix_ms + kNtpToUnixMs);
    log.add(90u * static_cast<uint32_t>(capture_unix_ms - start_unix_ms));
  });
  ASSERT_GE(loop.renderer().waitFor(20, kWaitMs), 20);
  ASSERT_TRUE(waitUntil([&] { return !loop.send_transport().sender_reports().empty(); }));
  loop.StopFeeding();

  std::vector<WirePacket> media = loop.mediaPackets();
  ASSERT_FALSE(media.empty());
  for (const WirePacket& p : media) {
    EXPECT_TRUE(log.contains(p.timestamp)) << "timestamp " << p.timestamp << " is not 90 x (capture - origin)";
  }
  EXPECT_EQ(90000u, *log.expected.begin());
  // Each sent frame carries its own timestamp and the stream starts near the first frame's.
  EXPECT_GE(frameTimestamps(media).size(), 10u);
  EXPECT_LT(media.front().timestamp, 90000u + 90u * 3000u);

  // Sender reports map their NTP time onto the same origin (no offset there either).
  for (const kivtest::SenderReport& report : loop.send_transport().sender_reports()) {
    if (report.ssrc != loop.settings().ssrc) continue;
    double expected = 90.0 * double(report.ntp_unix_ms - start_unix_ms);
    EXPECT_NEAR(expected, double(report.rtp_timestamp), 90.0 * 250) << "sender report";
  }
}

TEST_F(WebRtcKivCall, CameraFramesGetTheirLocalCaptureTimeAsElapsedTime) {
  Kiv::disable_video_time_sync.store(0);
  const int64_t start_unix_ms = unixNowMs();
  const uint32_t origin = static_cast<uint32_t>(start_unix_ms);
  Kiv::video_rtp_start_timestamp.store(origin);

  CallLoopback loop;
  loop.CreateCalls(SendSettings());
  loop.StartReceive(nullptr);
  loop.StartSend();
  StampLog log;
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  loop.StartFeeding(Picture::kHalves, [&](webrtc::VideoFrame& frame, int) {
    // Only the local capture time, as a camera gives it.
    int64_t wall_minus_local = clock->CurrentNtpInMilliseconds() - kNtpToUnixMs - clock->TimeInMilliseconds();
    log.add(static_cast<uint32_t>(frame.render_time_ms() + wall_minus_local - start_unix_ms));
  });
  ASSERT_GE(loop.renderer().waitFor(10, kWaitMs), 10);
  loop.StopFeeding();

  std::vector<WirePacket> media = loop.mediaPackets();
  ASSERT_FALSE(media.empty());
  for (const WirePacket& p : media) {
    EXPECT_EQ(0u, p.timestamp % 90);
    uint32_t elapsed = p.timestamp / 90;
    // The clocks are read a moment apart: allow a couple of ms.
    bool found = log.contains(elapsed) || log.contains(elapsed - 1) || log.contains(elapsed + 1) ||
                 log.contains(elapsed - 2) || log.contains(elapsed + 2);
    EXPECT_TRUE(found) << "elapsed " << elapsed << " ms matches no captured frame";
  }
}

TEST_F(WebRtcKivCall, WithSyncOffWebRtcKeepsItsOwnRuleAndRandomOffset) {
  Kiv::disable_video_time_sync.store(1);
  CallLoopback loop;
  loop.CreateCalls(SendSettings());
  loop.StartReceive(nullptr);
  loop.StartSend();
  // WebRTC's own rule: 90 x the low 32 bits of the NTP capture ms, plus the stream's offset.
  const int64_t first_ntp_ms = unixNowMs() + kNtpToUnixMs;
  StampLog log;
  loop.StartFeeding(Picture::kHalves, [&](webrtc::VideoFrame& frame, int index) {
    frame.set_ntp_time_ms(first_ntp_ms + 33 * index);
    log.add(90u * static_cast<uint32_t>(first_ntp_ms + 33 * index));
  });
  ASSERT_GE(loop.renderer().waitFor(10, kWaitMs), 10);
  loop.StopFeeding();

  std::vector<WirePacket> media = loop.mediaPackets();
  ASSERT_FALSE(media.empty());
  std::set<uint32_t> offsets;
  for (const WirePacket& p : media) {
    uint32_t best = 0xffffffffu;
    std::lock_guard<std::mutex> lock(log.mutex);
    // The offset is the same for every frame: find the one that makes this packet a fed frame.
    for (uint32_t expected : log.expected) best = std::min(best, uint32_t(p.timestamp - expected));
    offsets.insert(best);
  }
  // One constant offset over all packets (the smallest per packet is that of its own frame or less).
  uint32_t offset = *offsets.rbegin();
  EXPECT_NE(0u, offset) << "a random offset 0 is a one in 2^32 chance";
  std::lock_guard<std::mutex> lock(log.mutex);
  for (const WirePacket& p : media) EXPECT_EQ(1u, log.expected.count(p.timestamp - offset));
}

// Mean luma of a column band of a frame.
double bandMean(const webrtc::VideoFrame& frame, int x0, int x1) {
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
  double sum = 0;
  int n = 0;
  for (int y = 32; y < i420->height(); ++y)
    for (int x = x0; x < x1; ++x, ++n) sum += i420->DataY()[y * i420->StrideY() + x];
  return sum / n;
}

struct LocalView : rtc::VideoSinkInterface<webrtc::VideoFrame> {
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    last.assign(1, frame);
  }
  std::mutex mutex;
  std::vector<webrtc::VideoFrame> last;
};

TEST_F(WebRtcKivCall, MirrorTurnsTheSentPictureButNotTheLocalView) {
  Kiv::disable_video_time_sync.store(0);
  Kiv::mirror_sent_video.store(true);
  CallLoopback loop;
  loop.CreateCalls(SendSettings());
  loop.StartReceive(nullptr);
  loop.StartSend();
  LocalView view;
  static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>&>(loop.source()).AddOrUpdateSink(&view, {});
  loop.StartFeeding(Picture::kHalves);
  ASSERT_GE(loop.renderer().waitFor(30, kWaitMs), 30);
  loop.StopFeeding();
  static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>&>(loop.source()).RemoveSink(&view);

  const int w = loop.settings().width;
  webrtc::VideoFrame received = loop.renderer().last();
  ASSERT_EQ(w, received.width());
  EXPECT_GT(bandMean(received, 8, w / 2 - 8), 180.0) << "the receiver sees the bright half on the left";
  EXPECT_LT(bandMean(received, w / 2 + 8, w - 8), 70.0);
  ASSERT_EQ(1u, view.last.size());
  EXPECT_LT(bandMean(view.last[0], 8, w / 2 - 8), 70.0) << "the local view is not mirrored";
  EXPECT_EQ(w, loop.send_path().last_input_width());
  EXPECT_EQ(loop.settings().height, loop.send_path().last_input_height());
}

// ---- Remote encoded frames ----

struct EncodedFrames {
  bool consume = true;
  std::mutex mutex;
  std::vector<uint32_t> timestamps;
  std::vector<std::vector<uint8_t>> heads;  // the first bytes of each frame
  uint32_t uid = 0;
  std::string codec;
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(timestamps.size());
  }
};

bool onEncodedFrame(void* context, uint32_t uid, const std::string& codec, const uint8_t* data, uint32_t size,
                    uint32_t rtp_timestamp) {
  auto* frames = static_cast<EncodedFrames*>(context);
  std::lock_guard<std::mutex> lock(frames->mutex);
  frames->uid = uid;
  frames->codec = codec;
  frames->timestamps.push_back(rtp_timestamp);
  frames->heads.emplace_back(data, data + std::min<uint32_t>(size, 8));
  return frames->consume;
}

// Clears the process-wide skip flag through the registration that clears it.
void clearSkipFlag() {
  auto tap = rtc::make_ref_counted<Kiv::KivRemoteEncodedFrameTap>();
  int any = 0;
  tap->RegisterRemoteEncodedFrameCallback(&any, 1, "H264", nullptr);
}

TEST_F(WebRtcKivCall, Vp8RegistrationChangesNothing) {
  clearSkipFlag();
  SendSettings settings;
  settings.codec = "VP8";
  CallLoopback loop;
  loop.CreateCalls(settings);
  auto tap = rtc::make_ref_counted<Kiv::KivRemoteEncodedFrameTap>();
  loop.StartReceive(tap);
  EncodedFrames frames;
  tap->RegisterRemoteEncodedFrameCallback(&frames, 1111, "VP8", onEncodedFrame);
  EXPECT_FALSE(Kiv::RemoteEncodedFrameSkipsH264Decode());
  loop.StartSend();
  loop.StartFeeding(Picture::kHalves);
  EXPECT_GE(loop.renderer().waitFor(15, kWaitMs), 15);
  loop.StopFeeding();
  EXPECT_EQ(0, frames.count());
  EXPECT_FALSE(Kiv::RemoteEncodedFrameSkipsH264Decode());
}

TEST_F(WebRtcKivCall, ConsumedH264FramesReachTheCallbackAndAreNotDecoded) {
  clearSkipFlag();
  SendSettings settings;
  settings.codec = "H264";
  CallLoopback loop;
  loop.CreateCalls(settings);
  auto tap = rtc::make_ref_counted<Kiv::KivRemoteEncodedFrameTap>();
  loop.StartReceive(tap);
  EncodedFrames frames;
  tap->RegisterRemoteEncodedFrameCallback(&frames, 1111, "H264", onEncodedFrame);
  EXPECT_TRUE(Kiv::RemoteEncodedFrameSkipsH264Decode());
  loop.StartSend();
  loop.StartFeeding(Picture::kHalves);
  ASSERT_TRUE(waitUntil([&] { return frames.count() >= 15; }));
  loop.StopFeeding();

  EXPECT_EQ(0, loop.renderer().count()) << "consumed frames are not decoded";
  std::set<uint32_t> on_wire = frameTimestamps(loop.mediaPackets());
  std::lock_guard<std::mutex> lock(frames.mutex);
  EXPECT_EQ(1111u, frames.uid);
  EXPECT_EQ("H264", frames.codec);
  for (uint32_t ts : frames.timestamps) EXPECT_EQ(1u, on_wire.count(ts)) << "the frame's RTP timestamp";
  // Annex B: each frame starts with a start code; the first one holds the parameter sets.
  for (const std::vector<uint8_t>& head : frames.heads) {
    ASSERT_GE(head.size(), 5u);
    EXPECT_EQ(0, head[0]);
    EXPECT_EQ(0, head[1]);
  }
  EXPECT_EQ(7, frames.heads[0][4] & 0x1f) << "SPS first";
}

TEST_F(WebRtcKivCall, AnH264CallbackStopsH264DecodingInTheWholeProcessUntilCleared) {
  clearSkipFlag();
  SendSettings settings;
  settings.codec = "H264";
  CallLoopback loop;
  loop.CreateCalls(settings);
  auto tap = rtc::make_ref_counted<Kiv::KivRemoteEncodedFrameTap>();
  loop.StartReceive(tap);
  loop.StartSend();
  loop.StartFeeding(Picture::kHalves);
  // Without a registration the stream decodes.
  ASSERT_GE(loop.renderer().waitFor(5, kWaitMs), 5);

  // A callback on another stream that passes every frame on: still nothing is decoded here.
  auto other_tap = rtc::make_ref_counted<Kiv::KivRemoteEncodedFrameTap>();
  EncodedFrames other;
  other.consume = false;
  other_tap->RegisterRemoteEncodedFrameCallback(&other, 2222, "H264", onEncodedFrame);
  EXPECT_TRUE(Kiv::RemoteEncodedFrameSkipsH264Decode());
  // This stream's own callback passes frames on too; they reach the decoder, which skips them.
  EncodedFrames own;
  own.consume = false;
  tap->RegisterRemoteEncodedFrameCallback(&own, 1111, "H264", onEncodedFrame);
  ASSERT_TRUE(waitUntil([&] { return own.count() >= 3; }));
  int decoded = loop.renderer().count();
  ASSERT_TRUE(waitUntil([&] { return own.count() >= 20; }));
  EXPECT_LE(loop.renderer().count(), decoded + 1) << "at most a frame already in the decoder";

  // Clearing the registration lets decoding resume (after the next key frame).
  tap->RegisterRemoteEncodedFrameCallback(&own, 1111, "H264", nullptr);
  EXPECT_FALSE(Kiv::RemoteEncodedFrameSkipsH264Decode());
  EXPECT_GE(loop.renderer().waitFor(decoded + 5, kWaitMs), decoded + 5);
  loop.StopFeeding();
  EXPECT_EQ(0, other.count()) << "the other stream's callback sees only its own stream";
}

// ---- Pacing ----

// The median gap in us between the packets of the frame with RTP timestamp `ts` as they left.
// Probing sends a few packets at probe rates either way; the median follows the pacer.
int64_t medianGapUs(const std::vector<WirePacket>& media, uint32_t ts) {
  std::vector<int64_t> sent;
  for (const WirePacket& p : media)
    if (p.timestamp == ts) sent.push_back(p.sent_us);
  EXPECT_GE(sent.size(), 20u) << "a frame of random pixels spans many packets";
  if (sent.size() < 2) return 0;
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < sent.size(); ++i) gaps.push_back(sent[i] - sent[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
}

SendSettings pacingSettings() {
  SendSettings settings;
  settings.width = 640;
  settings.height = 480;
  settings.fps = 10;
  settings.min_bps = 30000;
  settings.start_bps = 60000;
  settings.max_bps = 100000;
  // The loopback has no bandwidth limit: cap the estimate at 1 Mbps, so WebRTC paces at 2.5 Mbps
  // (1000-byte packets 3.2 ms apart) and a frame leaves well within the pacer's queue limit.
  settings.call_max_bps = 1000000;
  // Without feedback-limited sending: with a 60 kbps target the congestion window (a few kB in
  // flight) would hold a large frame back whatever the pacer does.
  settings.field_trials["WebRTC-CongestionWindow"] = "Disabled";
  return settings;
}

// The first frame on the wire, once a later one follows it (so it is complete).
uint32_t waitForCompleteFrame(CallLoopback& loop, size_t after_packets) {
  uint32_t ts = 0;
  waitUntil([&] {
    std::vector<WirePacket> media = loop.mediaPackets();
    if (media.size() <= after_packets) return false;
    ts = media[after_packets].timestamp;
    return media.back().timestamp != ts;
  });
  return ts;
}

// The median packet gap of the first frame sent with the pacing switch at `disable_pacing`.
int64_t firstFrameMedianGapUs(int disable_pacing) {
  Kiv::disable_video_pacing.store(disable_pacing);
  CallLoopback loop;
  loop.CreateCalls(pacingSettings());
  loop.StartReceive(nullptr);
  loop.StartSend();
  loop.StartFeeding(Picture::kNoise);
  uint32_t ts = waitForCompleteFrame(loop, 0);
  loop.StopFeeding();
  return medianGapUs(loop.mediaPackets(), ts);
}

TEST_F(WebRtcKivCall, LiftedPacingLetsAKeyFrameOutAtOnce) {
  int64_t paced = firstFrameMedianGapUs(0);
  int64_t lifted = firstFrameMedianGapUs(1);
  RecordProperty("paced_median_gap_us", static_cast<int>(paced));
  RecordProperty("lifted_median_gap_us", static_cast<int>(lifted));
  EXPECT_GT(paced, 1500) << "WebRTC's own pacing";
  EXPECT_LT(lifted * 4, paced) << "median gap lifted " << lifted << " us, paced " << paced << " us";
}

TEST_F(WebRtcKivCall, PacingSwitchTakesEffectWhileSending) {
  Kiv::disable_video_pacing.store(0);
  CallLoopback loop;
  loop.CreateCalls(pacingSettings());
  loop.StartReceive(nullptr);
  loop.StartSend();
  loop.StartFeeding(Picture::kNoise);
  uint32_t paced_ts = waitForCompleteFrame(loop, 0);
  // A server configuration lifts pacing: it applies from the next packet sent.
  Kiv::disable_video_pacing.store(1);
  size_t sent_before = loop.mediaPackets().size();
  uint32_t next_ts = waitForCompleteFrame(loop, sent_before);
  // That frame may have been queued under the old rate: judge the one after it.
  size_t after_next = 0;
  std::vector<WirePacket> media = loop.mediaPackets();
  while (after_next < media.size() && media[after_next].timestamp != next_ts) ++after_next;
  while (after_next < media.size() && media[after_next].timestamp == next_ts) ++after_next;
  uint32_t lifted_ts = waitForCompleteFrame(loop, after_next);
  loop.StopFeeding();
  media = loop.mediaPackets();
  int64_t paced = medianGapUs(media, paced_ts);
  int64_t lifted = medianGapUs(media, lifted_ts);
  EXPECT_GT(paced, 1500);
  EXPECT_LT(lifted * 4, paced) << "median gap lifted " << lifted << " us, paced " << paced << " us";
}

}  // namespace

// Lip sync end to end: engine A sends video to engine B; the same sender's audio reaches B 300 ms
// later (a scripted network delay) and plays out of a real NetEq whose decoded blocks report
// their playout position. Every picture carries its capture time as a code in its pixels, every
// audio sample the capture time of its block, so B can tell when each picture is shown and when
// the audio captured with it plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "audio/neteq_bridge.h"
#include "foundation/clock.h"
#include "video/video_engine.h"
#include "video/video_frame_observer.h"
#include "video_test_support.h"

namespace {

using kiv_video_test::Clock;
using kiv_video_test::LoopbackLink;
using kiv_video_test::RecordingEventObserver;
using kiv_video_test::SentPacket;
using kiv_video_test::waitUntil;

constexpr uint32_t kUidA = 3001;
constexpr uint32_t kUidB = 4002;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kCodeBits = 16;
constexpr int kAudioRate = 16000;
constexpr int kAudioDelayMs = 300;
constexpr int kSampleBase = 1000;  // audio sample = kSampleBase + capture ms / 10
// B's sound device plays a block this long after it takes it: two 10 ms buffers, the least a
// double-buffered device queues (real ones queue more; the release margin is there for it).
constexpr int kDeviceLatencyMs = 20;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

uint32_t msSinceOrigin() {
  return static_cast<uint32_t>(Kiv::currentTimeMs()) - Kiv::video_rtp_start_timestamp.load();
}

// The capture time (ms since the shared origin, low 16 bits) as dark and light columns.
webrtc::VideoFrame codedFrame(uint32_t captureMs) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
  const int column = kWidth / kCodeBits;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool bit = ((captureMs >> (x / column)) & 1) != 0;
      buffer->MutableDataY()[y * buffer->StrideY() + x] = bit ? 215 : 40;
    }
  }
  memset(buffer->MutableDataU(), 128, static_cast<size_t>(buffer->StrideU()) * buffer->ChromaHeight());
  memset(buffer->MutableDataV(), 128, static_cast<size_t>(buffer->StrideV()) * buffer->ChromaHeight());
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_us(rtc::TimeMicros())
      .set_rotation(webrtc::kVideoRotation_0)
      .build();
}

struct Shown {
  int64_t atMs;        // steady clock
  uint32_t captureMs;  // low 16 bits
};

// B's application: when each picture is shown, and which.
class ShownFrames : public Kiv::VideoFrameObserver {
 public:
  bool onCaptureVideoFrame(VideoFrame&) override { return false; }
  bool onRenderVideoFrame(uint32_t uid, VideoFrame& frame) override {
    if (uid != kUidA || frame.width != static_cast<uint32_t>(kWidth)) return false;
    const auto* y = static_cast<const uint8_t*>(frame.yBuffer);
    const int column = kWidth / kCodeBits;
    uint32_t code = 0;
    for (int bit = 0; bit < kCodeBits; ++bit) {
      if (y[(kHeight / 2) * frame.yStride + bit * column + column / 2] > 128) code |= 1u << bit;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back({steadyMs(), code});
    return false;
  }
  int32_t getVideoFormatPreference() override { return 0; }
  bool getRotationApplied() override { return false; }
  bool getMirrorApplied() override { return false; }

  std::vector<Shown> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Shown> out;
    out.swap(shown_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

struct Played {
  int64_t atMs;        // steady clock when the block is heard
  uint32_t captureMs;  // capture time of the block's audio
};

// The sender's audio as B's network and playout see it: a 10 ms L16 block per tick, captured
// now but inserted into B's NetEq `kAudioDelayMs` later; B's playout takes one block per tick.
class DelayedAudio {
 public:
  DelayedAudio() : bridge_(Kiv::NetEqBridge::Create(Kiv::kNetCodecL16, kAudioRate, 1, 0, kUidA)) {}
  ~DelayedAudio() { stop(); }

  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    if (stopped_.exchange(true) || !thread_.joinable()) return;
    thread_.join();
  }
  std::vector<Played> played() {
    std::lock_guard<std::mutex> lock(mutex_);
    return played_;
  }

 private:
  void run() {
    constexpr int kSamples = kAudioRate / 100;
    auto next = Clock::now();
    uint16_t sequence = 0;
    std::vector<int16_t> out(kSamples);
    // Blocks on a 10 ms grid of capture time, the first one `kAudioDelayMs` back.
    uint32_t captureMs = (msSinceOrigin() / 10) * 10;
    captureMs = captureMs > kAudioDelayMs ? captureMs - kAudioDelayMs : 0;
    while (!stopped_.load()) {
      // Everything captured up to `kAudioDelayMs` ago has arrived.
      while (captureMs + kAudioDelayMs <= msSinceOrigin()) {
        uint8_t payload[kSamples * 2];
        const int16_t sample = static_cast<int16_t>(kSampleBase + captureMs / 10);
        for (int i = 0; i < kSamples; ++i) {
          payload[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8);
          payload[2 * i + 1] = static_cast<uint8_t>(sample & 0xFF);
        }
        bridge_->Insert(sequence++, captureMs * (kAudioRate / 1000), payload, sizeof(payload));
        captureMs += 10;
      }
      int channels = 0;
      if (bridge_->GetAudio(out.data(), &channels) > 0) {
        std::vector<int16_t> sorted(out);
        std::nth_element(sorted.begin(), sorted.begin() + kSamples / 2, sorted.end());
        const int median = sorted[kSamples / 2];
        if (median >= kSampleBase) {
          std::lock_guard<std::mutex> lock(mutex_);
          played_.push_back({steadyMs() + kDeviceLatencyMs, static_cast<uint32_t>(median - kSampleBase) * 10});
        }
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }

  std::unique_ptr<Kiv::NetEqBridge> bridge_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<Played> played_;
  std::thread thread_;
};

struct SyncRun {
  std::vector<int64_t> offsetsMs;  // shown minus played, per picture matched to its audio
  int shown = 0;
};

SyncRun runCall(bool disableSync) {
  Kiv::disable_video_time_sync.store(disableSync ? 1 : 0);
  LoopbackLink linkA, linkB;
  RecordingEventObserver eventsA, eventsB;
  ShownFrames frames;
  SyncRun run;
  {
    auto a = std::make_unique<Kiv::VideoEngine>(&linkA, &eventsA);
    auto b = std::make_unique<Kiv::VideoEngine>(&linkB, &eventsB);
    linkA.setDeliver([&](const SentPacket&, const uint8_t* m, int n) { b->pushRemoteVideoData(kUidA, m, n); });
    linkB.setDeliver([&](const SentPacket&, const uint8_t* m, int n) { a->pushRemoteVideoData(kUidB, m, n); });
    a->setDefaultCodec(Kiv::VIDEO_CODEC_VP8);
    a->setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{kWidth, kHeight, 15, 7, 0, 0, 0, 0});
    a->createCall();
    b->createCall();
    b->setVideoFrameObserver(&frames);
    b->startVideoRecvStream(kUidA, kUidB, Kiv::VIDEO_CODEC_VP8, 0);
    a->setPublishingAllowed(true);
    a->startVideoSendStream(kUidA);

    DelayedAudio audio;
    audio.start();
    std::atomic<bool> stop{false};
    std::thread capturer([&] {
      auto next = Clock::now();
      while (!stop.load()) {
        if (rtc::scoped_refptr<Kiv::LocalVideoSource> source = a->localVideoSource()) {
          source->onCapturedFrame(codedFrame(msSinceOrigin()));
        }
        next += std::chrono::milliseconds(66);
        std::this_thread::sleep_until(next);
      }
    });
    // Settle (first key frame, NetEq's buffer), then measure.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    frames.take();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const std::vector<Shown> shown = frames.take();
    stop.store(true);
    capturer.join();
    audio.stop();
    linkA.stop();
    linkB.stop();
    b.reset();
    a.reset();

    // When did the audio captured with each picture play?
    const std::vector<Played> played = audio.played();
    run.shown = static_cast<int>(shown.size());
    for (const Shown& s : shown) {
      for (const Played& p : played) {
        if ((p.captureMs & 0xFFFF) / 10 != s.captureMs / 10) continue;
        run.offsetsMs.push_back(s.atMs - (p.atMs + static_cast<int64_t>(s.captureMs % 10)));
        break;
      }
    }
  }
  Kiv::disable_video_time_sync.store(0);
  return run;
}

int64_t median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string describe(const std::vector<int64_t>& v) {
  std::string s;
  for (int64_t x : v) s += std::to_string(x) + " ";
  return s;
}

TEST(LipSync, PicturesAreShownWithTheirAudio) {
  const SyncRun run = runCall(false);
  ASSERT_GE(run.offsetsMs.size(), 30u) << "shown " << run.shown;
  int within = 0;
  for (int64_t offset : run.offsetsMs) within += (offset >= -40 && offset <= 40) ? 1 : 0;
  EXPECT_GE(within * 10, static_cast<int>(run.offsetsMs.size()) * 9)
      << "offsets (ms, shown minus played): " << describe(run.offsetsMs);
  EXPECT_LE(std::abs(median(run.offsetsMs)), 40) << describe(run.offsetsMs);
}

TEST(LipSync, WithSyncDisabledPicturesAreNotHeld) {
  const SyncRun run = runCall(true);
  ASSERT_GE(run.offsetsMs.size(), 30u) << "shown " << run.shown;
  // Shown as WebRTC times them: well before the delayed audio.
  EXPECT_LE(median(run.offsetsMs), -(kAudioDelayMs - 100)) << describe(run.offsetsMs);
}

}  // namespace

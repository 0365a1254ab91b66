// Observers that record what a video engine reports, a test-pattern frame source and a loopback
// link that carries one engine's packets to another on its own thread (as a network would).
#ifndef KIV_TESTS_VIDEO_ENGINE_VIDEO_TEST_SUPPORT_H_
#define KIV_TESTS_VIDEO_ENGINE_VIDEO_TEST_SUPPORT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "rtc_base/time_utils.h"
#include "video/video_engine.h"
#include "video/video_engine_items.h"

namespace kiv_video_test {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or `timeout` passes (generous: sanitizers and parallel builds).
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Whether `call` finishes on another thread within `timeout`. It does not when it waits for a lock
// the calling thread holds: a callback asks this to tell whether it was called under one.
inline bool completesElsewhere(std::function<void()> call,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([call = std::move(call), done] {
    call();
    done->set_value();
  }).detach();
  return finished.wait_for(timeout) == std::future_status::ready;
}

struct FirstFrameEvent {
  std::string name;
  uint32_t uid;
  int32_t width;
  int32_t height;
};

class RecordingEventObserver : public Kiv::VideoEventObserver {
 public:
  void onFirstLocalVideoFrame(int32_t width, int32_t height) override { add({"localFrame", 0, width, height}); }
  void onFirstLocalVideoFramePublished() override { add({"published", 0, 0, 0}); }
  void onFirstRemoteVideoDecoded(uint32_t uid, int32_t width, int32_t height) override {
    add({"remoteDecoded", uid, width, height});
  }
  void onFirstRemoteVideoFrame(uint32_t uid, int32_t width, int32_t height) override {
    add({"remoteFrame", uid, width, height});
  }

  // Run inside every callback (as an application calling back into the SDK would).
  std::function<void()> reenter;

  std::vector<FirstFrameEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e.name == name ? 1 : 0;
    return n;
  }

 private:
  void add(FirstFrameEvent event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    if (reenter) reenter();
  }
  mutable std::mutex mutex_;
  std::vector<FirstFrameEvent> events_;
};

// One packet as the engine handed it out.
struct SentPacket {
  uint32_t uid;
  int32_t kind;
  bool retransmit;
  std::vector<uint8_t> bytes;
};

// Carries packets to `deliver` on its own thread, each behind 20 bytes of protocol header room, and
// counts them by kind.
class LoopbackLink : public Kiv::VideoDataObserver {
 public:
  using Deliver = std::function<void(const SentPacket& packet, const uint8_t* message, int length)>;

  LoopbackLink() : thread_([this] { run(); }) {}
  ~LoopbackLink() override { stop(); }

  void setDeliver(Deliver deliver) {
    std::lock_guard<std::mutex> lock(mutex_);
    deliver_ = std::move(deliver);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void sendVideoFrame(uint32_t uid, const uint8_t* data, size_t length, int32_t kind, bool retransmit) override {
    SentPacket packet{uid, kind, retransmit, std::vector<uint8_t>(data, data + length)};
    (kind == Kiv::kVideoPacketRtp ? rtp_ : rtcp_).fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      queue_.push_back(std::move(packet));
    }
    wake_.notify_one();
  }

  int rtpCount() const { return rtp_.load(); }
  int rtcpCount() const { return rtcp_.load(); }
  int deliveredCount() const { return delivered_.load(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      SentPacket packet = std::move(queue_.front());
      queue_.pop_front();
      Deliver deliver = deliver_;
      lock.unlock();
      if (deliver) {
        std::vector<uint8_t> message(Kiv::kVideoProtocolHeaderLength, 0);
        message.insert(message.end(), packet.bytes.begin(), packet.bytes.end());
        deliver(packet, message.data(), static_cast<int>(message.size()));
        delivered_.fetch_add(1);
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<SentPacket> queue_;
  Deliver deliver_;
  bool stopped_ = false;
  std::atomic<int> rtp_{0};
  std::atomic<int> rtcp_{0};
  std::atomic<int> delivered_{0};
  std::thread thread_;  // last: starts once everything above exists
};

// A moving test pattern: a gradient whose offset advances by one each frame.
inline webrtc::VideoFrame makePatternFrame(int width, int height, int index) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(x + y + index);
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<uint8_t>(128 + x - index);
      buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<uint8_t>(128 + y + index);
    }
  }
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_us(rtc::TimeMicros())
      .set_rotation(webrtc::kVideoRotation_0)
      .build();
}

// Pushes pattern frames into an engine's local source at about `fps` until stopped.
class PatternCapturer {
 public:
  PatternCapturer(Kiv::VideoEngine* engine, int width, int height, int fps)
      : engine_(engine), width_(width), height_(height), fps_(fps), thread_([this] { run(); }) {}
  ~PatternCapturer() { stop(); }
  void stop() {
    if (stopped_.exchange(true)) return;
    thread_.join();
  }
  int framesPushed() const { return pushed_.load(); }

 private:
  void run() {
    const auto interval = std::chrono::microseconds(1000000 / fps_);
    auto next = Clock::now();
    for (int i = 0; !stopped_.load(); ++i) {
      if (rtc::scoped_refptr<Kiv::LocalVideoSource> source = engine_->localVideoSource()) {
        source->onCapturedFrame(makePatternFrame(width_, height_, i));
        pushed_.fetch_add(1);
      }
      next += interval;
      std::this_thread::sleep_until(next);
    }
  }

  Kiv::VideoEngine* const engine_;
  const int width_;
  const int height_;
  const int fps_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> pushed_{0};
  std::thread thread_;
};

}  // namespace kiv_video_test

#endif  // KIV_TESTS_VIDEO_ENGINE_VIDEO_TEST_SUPPORT_H_

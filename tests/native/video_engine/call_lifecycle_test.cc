// The engine's task queue and call: blocking posts from other threads, creating and destroying the
// call and its streams over and over, and what the stream operations do outside their states.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/task_queue/task_queue_base.h"
#include "api/units/time_delta.h"
#include "support/log_capture.h"
#include "video/video_engine.h"
#include "video_test_support.h"

namespace {

using kiv_video_test::LoopbackLink;
using kiv_video_test::RecordingEventObserver;

// Four threads post 50 closures each and wait for every one. The plain counter checks
// serialisation: closures running side by side could lose increments, and the total would miss
// 200.
TEST(SendTask, RunsOnTheQueueAndReturnsAfterTheClosure) {
  Kiv::VideoEngine engine(nullptr, nullptr);
  webrtc::TaskQueueBase* queue = engine.taskQueue();
  ASSERT_NE(nullptr, queue);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::atomic<int> ranOnQueue{0};
  int unguarded = 0;  // only touched on the queue: the closures are serialised there
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // A plain local captured by reference. This is valid only because SendTask does not return
        // while the closure can still run.
        bool ran = false;
        Kiv::SendTask(queue, [&] {
          if (queue->IsCurrent()) ranOnQueue.fetch_add(1);
          ++unguarded;
          ran = true;
        });
        // The closure has finished by the time SendTask returns.
        EXPECT_TRUE(ran);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kThreads * kPerThread, ranOnQueue.load());
  int seen = 0;
  // The counter is read on the queue as well, so every access to it stays on one thread.
  Kiv::SendTask(queue, [&] { seen = unguarded; });
  EXPECT_EQ(kThreads * kPerThread, seen);
}

// Posting to the current queue and then waiting would block the very thread that has to run the
// closure. The inner call must therefore run directly; if it did not, this test would hang instead
// of failing.
TEST(SendTask, OnTheQueueItselfRunsInPlace) {
  Kiv::VideoEngine engine(nullptr, nullptr);
  webrtc::TaskQueueBase* queue = engine.taskQueue();
  bool inner = false;
  Kiv::SendTask(queue, [&] { Kiv::SendTask(queue, [&] { inner = queue->IsCurrent(); }); });
  EXPECT_TRUE(inner);
}

// A queue that only keeps what is posted, so that a test can drop it as a queue being deleted does.
class HoldingQueue : public webrtc::TaskQueueBase {
 public:
  // Does nothing because the test keeps the queue on its stack, where the scope ends its life.
  void Delete() override {}
  // The lock is needed since the posting thread and the test thread, which polls pending(), use
  // the list at the same time.
  void PostTask(absl::AnyInvocable<void() &&> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // The delay is ignored: delayed tasks join the same list and, like the rest, are never run.
  void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta) override { PostTask(std::move(task)); }
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta) override {
    PostTask(std::move(task));
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  // Destroys the tasks without running them. They are swapped out under the lock and destroyed
  // after it is released, so a task's destructor, which here wakes the blocked caller, never runs
  // with mutex_ held.
  void dropAll() {
    std::vector<absl::AnyInvocable<void() &&>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(tasks_);
    }
    dropped.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<absl::AnyInvocable<void() &&>> tasks_;
};

TEST(SendTask, ADroppedTaskStillReleasesTheCaller) {
  HoldingQueue queue;
  std::atomic<bool> returned{false};
  std::atomic<bool> ran{false};
  // SendTask blocks until its task is run or destroyed, so it needs a thread of its own while the
  // test looks on.
  std::thread caller([&] {
    Kiv::SendTask(&queue, [&] { ran = true; });
    returned = true;
  });
  // Waits for the post to arrive first; dropping an empty list would release nobody and the join
  // below would never return.
  ASSERT_TRUE(kiv_video_test::waitUntil([&] { return queue.pending() == 1; }, std::chrono::seconds(30)));
  EXPECT_FALSE(returned.load()) << "waits while the task is pending";
  queue.dropAll();
  caller.join();
  EXPECT_TRUE(returned.load());
  // SendTask returning does not prove that the closure ran. Code that needs its result has to
  // record that inside the closure, as ran does here.
  EXPECT_FALSE(ran.load());
}

TEST(VideoCall, CreateTwiceWarnsAndDestroyWithoutCallIsHarmless) {
  kiv_test::LogCapture log;
  Kiv::VideoEngine engine(nullptr, nullptr);
  engine.destroyCall();
  engine.createCall();
  engine.createCall();
  // The second createCall only warns and the first call stays. The two texts do not contain one
  // another, so the counts are independent: one warning and one creation.
  EXPECT_EQ(1, log.count("video call already created", LOG_LEVEL_WARNING));
  EXPECT_EQ(1, log.count("video call created"));
  // The local video source exists only as long as the call: set after createCall, null again after
  // destroyCall.
  EXPECT_TRUE(engine.localVideoSource() != nullptr);
  engine.destroyCall();
  EXPECT_TRUE(engine.localVideoSource() == nullptr);
}

TEST(VideoCall, StreamsNeedACall) {
  kiv_test::LogCapture log;
  Kiv::VideoEngine engine(nullptr, nullptr);
  engine.startVideoSendStream(1234);
  engine.startVideoRecvStream(77, 1234, Kiv::VIDEO_CODEC_VP8, 0);
  // Two errors, one from each start request, and neither leaves a stream behind.
  EXPECT_EQ(2, log.count("video call not created yet", LOG_LEVEL_ERROR));
  EXPECT_FALSE(engine.sendStreamStarted());
  Kiv::VideoSendStats stats;
  EXPECT_FALSE(engine.getVideoSendStats(&stats));
  std::vector<Kiv::VideoReceiveStats> recv;
  engine.getVideoReceiveStats(&recv);
  EXPECT_TRUE(recv.empty());
  // Starting from -1 shows that the function writes 0 to both outputs when there is no call,
  // rather than leaving them untouched.
  int32_t send = -1, rcv = -1;
  engine.getCallBandwidthStats(&send, &rcv);
  EXPECT_EQ(0, send);
  EXPECT_EQ(0, rcv);
}

TEST(VideoCall, StreamStateChanges) {
  kiv_test::LogCapture log;
  // Declared before the engine, which keeps a pointer to it, so the link is destroyed after the
  // engine.
  LoopbackLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  engine.createCall();

  Kiv::VideoSendStats stats;
  EXPECT_FALSE(engine.getVideoSendStats(&stats)) << "not before the send stream starts";
  engine.stopVideoSendStream();
  EXPECT_TRUE(log.contains("video send stream not started yet"));

  engine.startVideoSendStream(5);
  EXPECT_TRUE(engine.sendStreamStarted());
  EXPECT_NE(nullptr, engine.videoFecSender());
  // A second start is refused with an error and the running stream stays, as the stats read next
  // confirm.
  engine.startVideoSendStream(5);
  EXPECT_EQ(1, log.count("video send stream already started", LOG_LEVEL_ERROR));
  EXPECT_TRUE(engine.getVideoSendStats(&stats));

  engine.stopVideoRecvStream(42);
  EXPECT_TRUE(log.contains("video recv stream for remote user: 42 not started yet"));
  std::vector<Kiv::VideoReceiveStats> recv;
  engine.getVideoReceiveStats(&recv);
  EXPECT_TRUE(recv.empty()) << "no item is left behind";

  engine.startVideoRecvStream(42, 5, Kiv::VIDEO_CODEC_VP8, 300);
  EXPECT_TRUE(log.contains("video recv stream for delay 300"));
  // Starting the same user again only warns; the stream created with delay 300 is kept.
  engine.startVideoRecvStream(42, 5, Kiv::VIDEO_CODEC_VP8, 0);
  EXPECT_EQ(1, log.count("video recv stream for remote user: 42 already started", LOG_LEVEL_WARNING));
  // An unknown codec value is logged but does not stop the stream from being created: user 43
  // appears in the stats below and has to be stopped like any other.
  engine.startVideoRecvStream(43, 5, static_cast<Kiv::VIDEO_CODEC_TYPE>(9), 0);
  EXPECT_TRUE(log.contains("codecTypeToPayloadType Unable to identify video codec: 9"));
  engine.resetVideoRecvStreamDelay(200);
  EXPECT_TRUE(log.contains("reset all recv stream delay: 200"));
  recv.clear();
  engine.getVideoReceiveStats(&recv);
  // An assertion rather than an expectation, because the next lines index both entries. They come
  // in uid order.
  ASSERT_EQ(2u, recv.size());
  EXPECT_EQ(42u, recv[0].uid);
  EXPECT_EQ(43u, recv[1].uid);

  engine.stopVideoRecvStream(42);
  EXPECT_TRUE(log.contains("video recv stream for remote user: 42 stopped"));
  // Only user 43 is left at this point, since 42 was stopped on its own above.
  engine.stopAllVideoRecvStream();
  EXPECT_TRUE(log.contains("video recv stream for remote user: 43 stopped"));
  recv.clear();
  engine.getVideoReceiveStats(&recv);
  EXPECT_TRUE(recv.empty());

  engine.stopVideoSendStream();
  EXPECT_FALSE(engine.sendStreamStarted());
  EXPECT_EQ(nullptr, engine.videoFecSender());
  EXPECT_FALSE(engine.getVideoSendStats(&stats));
  engine.destroyCall();
  link.stop();
}

TEST(VideoCall, ConfigurationReachesOnlyARunningSendStream) {
  kiv_test::LogCapture log;
  LoopbackLink link;
  Kiv::VideoEngine engine(&link, nullptr);
  engine.createCall();
  // With no send stream running, the request is only stored, so no reconfigure line may appear.
  engine.setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{640, 480, 15, 7, 0, 0, 0, 0});
  EXPECT_FALSE(log.contains("reconfigure video encoder")) << "kept for the stream's start";
  engine.startVideoSendStream(9);
  // The fifth value is the bitrate. Being positive it is taken as the target, so 300000 comes back
  // instead of a table value.
  engine.setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{320, 240, 15, 7, 300000, -1, 0, 0});
  EXPECT_EQ(1, log.count("reconfigure video encoder"));
  EXPECT_EQ(300000u, engine.encoderParams().targetBitrateBps);
  engine.setRemoteViewEncode(true);
  // The size goes from 320x240 to 480x360, which is the second reconfiguration. Repeating the same
  // size must not restart the encoder, so the count stays at 2.
  engine.changeVideoEncoderForRemoteViews(480, 360);
  EXPECT_EQ(2, log.count("reconfigure video encoder"));
  engine.changeVideoEncoderForRemoteViews(480, 360);
  EXPECT_EQ(2, log.count("reconfigure video encoder")) << "same size: nothing to do";
  engine.destroyCall();
  link.stop();
}

TEST(VideoCall, DestructionStopsEverythingInOrder) {
  kiv_test::LogCapture log;
  {
    // The engine is destroyed before the link at the end of this block, while the log, declared
    // outside, outlives both and can be read afterwards.
    LoopbackLink link;
    Kiv::VideoEngine engine(&link, nullptr);
    engine.createCall();
    engine.startVideoSendStream(11);
    engine.startVideoRecvStream(21, 11, Kiv::VIDEO_CODEC_VP8, 0);
    engine.startVideoRecvStream(22, 11, Kiv::VIDEO_CODEC_VP8, 0);
    // Drops the lines written during setup so that only those from the destructor are compared.
    log.clear();
  }
  const std::vector<std::string> lines = log.lines();
  // Returns the index of the first line equal to the whole text, or -1 when there is none.
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == text) return static_cast<int>(i);
    }
    return -1;
  };
  const int sendStopped = at("video send stream stopped");
  const int first = at("video recv stream for remote user: 21 stopped");
  const int second = at("video recv stream for remote user: 22 stopped");
  const int callDestroyed = at("video call destroyed");
  // Checking the first index is enough. Were a later line missing, its -1 would break the rising
  // order tested next.
  ASSERT_GE(sendStopped, 0);
  EXPECT_LT(sendStopped, first);
  EXPECT_LT(first, second) << "receive streams stop in uid order";
  EXPECT_LT(second, callDestroyed);
}

// The engine and its call come and go many times, with streams alive at destruction, while packets
// are pushed at it from another thread.
TEST(VideoCall, CreateDestroyLoop) {
  std::atomic<bool> stop{false};
  std::atomic<Kiv::VideoEngine*> target{nullptr};
  // Held by the pusher for a whole round of pushes. Clearing target under it therefore waits for
  // pushes in progress, and after that no push can reach an engine about to be destroyed.
  std::mutex targetMutex;
  std::thread pusher([&] {
    // The packet itself starts at index 20. It is an RTCP receiver report: version 2, type 201,
    // and length 1, which means two 32-bit words, or 8 bytes.
    uint8_t rtcp[20 + 8] = {0};
    rtcp[20] = 0x80;
    rtcp[21] = 201;
    rtcp[23] = 1;
    // A 12-byte RTP header plus 4 bytes of payload, version 2, payload type 96. Its SSRC is 7, the
    // uid whose receive stream the loop below starts.
    uint8_t rtp[20 + 16] = {0};
    rtp[20] = 0x80;
    rtp[21] = 96;
    rtp[28] = 0;  // SSRC 7 at bytes 8..11 of the RTP header
    rtp[31] = 7;
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> lock(targetMutex);
        if (Kiv::VideoEngine* engine = target.load()) {
          engine->pushRemoteVideoData(7, rtcp, sizeof(rtcp));
          engine->pushRemoteVideoData(7, rtp, sizeof(rtp));
          engine->setCurrentAudioTsForVideoRecvStream(7, 1000);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  for (int round = 0; round < 6; ++round) {
    LoopbackLink link;
    RecordingEventObserver events;
    auto engine = std::make_unique<Kiv::VideoEngine>(&link, &events);
    for (int call = 0; call < 4; ++call) {
      engine->createCall();
      engine->startVideoSendStream(1000 + call);
      engine->startVideoRecvStream(7, 1000 + call, Kiv::VIDEO_CODEC_VP8, 0);
      // Target stays set across destroyCall and the next createCall, so packets also arrive while
      // the engine has no call.
      target.store(engine.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Even calls stop their streams first; odd ones leave both running for destroyCall to stop.
      if (call % 2 == 0) {
        engine->stopVideoRecvStream(7);
        engine->stopVideoSendStream();
      }
      engine->destroyCall();
      EXPECT_FALSE(engine->sendStreamStarted());
    }
    engine->createCall();
    engine->startVideoSendStream(1);
    engine->startVideoRecvStream(7, 1, Kiv::VIDEO_CODEC_VP8, 0);
    {
      // Must come before the engine is reset. Without the lock the pusher could still be inside a
      // push on the object being deleted.
      std::lock_guard<std::mutex> lock(targetMutex);
      target.store(nullptr);
    }
    // Destroyed with its call and streams alive.
    engine.reset();
    // Stopped only after the engine is gone, because the engine may use the link until its
    // destructor has finished.
    link.stop();
  }
  stop = true;
  pusher.join();
}

}  // namespace

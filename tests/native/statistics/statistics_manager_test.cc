// The statistics manager end to end: records pushed from several threads come out of its sending
// thread as packets, merged by the rules of the statistics frame.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/client_message.h"
#include "connection/statistics_manager.h"
#include "statistics_test_support.h"

namespace Kiv {
namespace {

using kivtest::readBe32;
using kivtest::readLe;
using kivtest::waitFor;

// Drives a StatisticsManager through its public calls and checks the frames it hands to a
// recording listener. Pushed records are merged into frames and passed to sendStatistics, where
// the listener copies the bytes, reads back the record types and stores both for the test thread.
// Frames built from pushed records arrive asynchronously, so the tests poll with waitFor, while
// flush and the direct sends are checked right after the call returns. Each listener is declared
// before its manager and so outlives the object that calls it.
struct Sent {
  uint32_t roomId;
  std::vector<uint8_t> frame;
  // Types of the records in the frame, read back by their sizes.
  std::vector<uint16_t> types;
};

class RecordingListener : public KivStatisticsListener {
 public:
  void sendStatistics(uint32_t roomId, TcpRTPPacketPtr packet) override {
    Sent s;
    s.roomId = roomId;
    s.frame.assign(packet->data(), packet->data() + packet->length());
    size_t at = TcpRTPPacket::kRecordsOffset;
    // A whole record head must remain before the type is read at offset 10 within it. For four
    // 74-byte records the walk visits offsets 24, 98, 172 and 246, then ends at 320.
    while (at + kClientMessageHeadSize <= s.frame.size()) {
      uint16_t type = static_cast<uint16_t>(readLe(s.frame.data() + at + 10, 2));
      s.types.push_back(type);
      ClientMessage probe;
      probe.type = type;
      size_t size = clientMessageSize(probe);
      if (size == 0) break;  // a join report runs to the end
      at += size;
    }
    // The hook is copied under the lock, after the frame is stored, and run with the lock
    // released. It can therefore call count() or sent() without deadlocking on the non-recursive
    // mutex, and it already finds this frame counted.
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(std::move(s));
      hook = onSend;
    }
    if (hook) hook();
  }
  // Returns a copy, so a test can inspect the frames while the sending thread goes on appending.
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }
  // Tests assign this without taking mutex_, so it has to be set before the listener is registered
  // and a send can read it.
  std::function<void()> onSend;

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

StatisticsIds idsFor(uint32_t roomId) {
  StatisticsIds ids;
  ids.appId = 7;
  ids.roomId = roomId;
  ids.userId = 42;
  return ids;
}

ClientMessagePtr netStat(uint32_t roomId) { return newNetStatReport(idsFor(roomId), 1, {}); }

constexpr uint32_t kRoom = 1000;

TEST(StatisticsMerge, FourNetworkRecordsFitOneFrameAndTheFifthStartsTheNext) {
  RecordingListener listener;
  StatisticsManager manager;
  manager.registerListener(kRoom, &listener);
  // Four records make 24 + 4 * 74 = 320 bytes; a fifth would make 394, past the merge limit, so it
  // opens a new frame.
  for (int i = 0; i < 5; ++i) manager.pushMessage(netStat(kRoom));

  ASSERT_TRUE(waitFor([&] { return listener.count() == 1; }));
  Sent first = listener.sent()[0];
  EXPECT_EQ(first.roomId, kRoom);
  EXPECT_EQ(first.frame.size(), 24u + 4 * 74);
  // The big-endian length prefix counts the whole frame, its own four bytes included; the fields
  // after it are little-endian.
  EXPECT_EQ(readBe32(first.frame.data()), 320u);
  EXPECT_EQ(readLe(first.frame.data() + 4 + 12, 4), kRoom) << "room id at header offset 12";
  EXPECT_EQ(first.types, (std::vector<uint16_t>{11, 11, 11, 11}));

  // The fifth waits in the next frame until it fills or the channel leaves.
  EXPECT_EQ(manager.pendingPacketCount(), 1u);
  // flush has to deliver the open frame before it returns, because the count is checked next
  // without waiting.
  manager.flush(kRoom);
  ASSERT_EQ(listener.count(), 2u);
  Sent second = listener.sent()[1];
  EXPECT_EQ(second.frame.size(), 24u + 74);
  EXPECT_EQ(second.types, (std::vector<uint16_t>{11}));
  EXPECT_EQ(manager.pendingPacketCount(), 0u);
}

TEST(StatisticsMerge, MixedRecordsStayBelowTheFrameLimit) {
  RecordingListener listener;
  StatisticsManager manager;
  manager.registerListener(kRoom, &listener);
  // 90 + 90 + 90 = 270 (+24 = 294); a 74 still fits (368 would not: 294 + 74 = 368 >= 366).
  for (int i = 0; i < 3; ++i) manager.pushMessage(newEventReport(idsFor(kRoom), 1, 6, nullptr));
  manager.pushMessage(netStat(kRoom));
  manager.pushMessage(newAudioRouteReport(idsFor(kRoom), 1, 2));
  ASSERT_TRUE(waitFor([&] { return listener.count() == 1; }));
  for (const Sent& s : listener.sent()) EXPECT_LT(s.frame.size(), TcpRTPPacket::kMergeLimit);
  EXPECT_EQ(listener.sent()[0].types, (std::vector<uint16_t>{13, 13, 13}));
  // The audio route record has joined the network record in the second frame, which is not full,
  // so only the flush brings it out.
  manager.flush(kRoom);
  ASSERT_EQ(listener.count(), 2u);
  EXPECT_EQ(listener.sent()[1].types, (std::vector<uint16_t>{11, 8}));
}

TEST(StatisticsRouting, JoinSuccessGoesAtOnceWithoutListenerAndFailureWaitsForOne) {
  RecordingListener sender;     // the handler, sending on the caller's thread
  RecordingListener registered;  // registered later
  StatisticsManager manager;
  // A join reported with 1 goes straight to the passed handler on this thread, so its count is
  // checked without a wait although no listener is registered.
  manager.reportJoin(idsFor(kRoom), 1, JoinReportFacts{}, &sender);
  ASSERT_EQ(sender.count(), 1u);
  EXPECT_EQ(sender.sent()[0].types, (std::vector<uint16_t>{0}));

  // With 0 the handler is bypassed: the report is held, like the DNS record after it, until a
  // listener registers.
  manager.reportJoin(idsFor(kRoom), 0, JoinReportFacts{}, &sender);
  manager.pushMessage(newDnsReport(idsFor(0), 1, "k", "r", 3, "d"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // give the threads time to misbehave
  EXPECT_EQ(sender.count(), 1u);
  EXPECT_EQ(registered.count(), 0u);

  manager.registerListener(kRoom, &registered);
  // Registration releases both held packets in the order they were made, the join report first.
  ASSERT_TRUE(waitFor([&] { return registered.count() == 2; }));
  auto sent = registered.sent();
  EXPECT_EQ(sent[0].types, (std::vector<uint16_t>{0}));
  EXPECT_EQ(sent[1].types, (std::vector<uint16_t>{3}));
  // The DNS report was made before the room id was known; it still goes to this channel's room.
  EXPECT_EQ(readLe(sent[1].frame.data() + 4 + 12, 4), 0u);
  EXPECT_EQ(sent[1].roomId, kRoom);
}

TEST(StatisticsRouting, EventKindSixIsMergedOthersAreSentAtOnce) {
  RecordingListener sender;
  RecordingListener registered;
  StatisticsManager manager;
  manager.registerListener(kRoom, &registered);
  manager.postEventReport(idsFor(kRoom), kEventFirstAudio, nullptr, 0, &sender);
  ASSERT_EQ(sender.count(), 1u);
  EXPECT_EQ(sender.sent()[0].frame.size(), 114u);
  // This kind ignores the passed handler, whose count stays at 1, and goes into a merge frame for
  // the registered listener.
  manager.postEventReport(idsFor(kRoom), kEventConnectionInterrupted, nullptr, 0, &sender);
  EXPECT_EQ(sender.count(), 1u);
  ASSERT_TRUE(waitFor([&] { return manager.pendingPacketCount() == 1; }));
  manager.flush(kRoom);
  ASSERT_EQ(registered.count(), 1u);
  EXPECT_EQ(registered.sent()[0].types, (std::vector<uint16_t>{13}));
}

TEST(StatisticsRouting, PacketForAnUnregisteredRoomGoesToTheFirstListenerUnderItsRoom) {
  RecordingListener listener;
  StatisticsManager manager;
  manager.registerListener(kRoom, &listener);
  // Room 555 has no listener, so the packet falls back to the registered one and is delivered
  // under that listener's room id.
  manager.pushMessage(newCenterConnectReport(idsFor(555), 1, "k", "r", 10, 0));
  ASSERT_TRUE(waitFor([&] { return listener.count() == 1; }));
  EXPECT_EQ(listener.sent()[0].roomId, kRoom);
}

TEST(StatisticsRouting, RegistrationKeepsTheFirstListenerOfARoom) {
  RecordingListener first;
  RecordingListener second;
  StatisticsManager manager;
  // A null listener must not occupy the room, or the real one registered next would be turned away
  // as a second.
  manager.registerListener(kRoom, nullptr);
  manager.registerListener(kRoom, &first);
  manager.registerListener(kRoom, &second);
  manager.pushMessage(newServerConnectReport(idsFor(kRoom), 1, "k", "r", 10, 0));
  ASSERT_TRUE(waitFor([&] { return first.count() == 1; }));
  EXPECT_EQ(second.count(), 0u);
}

TEST(StatisticsRouting, PacketsWaitingForAListenerAreBounded) {
  RecordingListener listener;
  StatisticsManager manager;
  const size_t pushed = StatisticsManager::kMaxHeldPackets + 20;
  for (size_t i = 0; i < pushed; ++i) {
    // The loop index is passed into each record and read back below from its first eight bytes, at
    // frame offset 24, to tell which records survived.
    manager.pushMessage(newQueryReport(idsFor(kRoom), i, "k", "r", 1, 2, 0));
  }
  // The surplus has to be dropped before a listener appears; otherwise more than the maximum could
  // be delivered.
  ASSERT_TRUE(waitFor([&] { return manager.pendingPacketCount() <= StatisticsManager::kMaxHeldPackets; }));
  manager.registerListener(kRoom, &listener);
  ASSERT_TRUE(waitFor([&] { return listener.count() == StatisticsManager::kMaxHeldPackets; }));
  // The wait above succeeds the moment the count reaches the maximum, so this pause gives any
  // extra packet time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(listener.count(), StatisticsManager::kMaxHeldPackets);
  // The newest are kept: the last one pushed is the last one sent.
  EXPECT_EQ(readLe(listener.sent().back().frame.data() + 24, 8), pushed - 1);
}

TEST(StatisticsRouting, UnregisteredRoomKeepsItsRecordsForTheNextRegistration) {
  RecordingListener listener;
  StatisticsManager manager;
  manager.registerListener(kRoom, &listener);
  manager.unregisterListener(kRoom);
  manager.flush(kRoom);  // nothing to send to
  manager.pushMessage(newDnsReport(idsFor(kRoom), 1, "k", "r", 3, "d"));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(listener.count(), 0u);
  manager.registerListener(kRoom, &listener);
  ASSERT_TRUE(waitFor([&] { return listener.count() == 1; }));
}

TEST(StatisticsThreads, ConcurrentProducersLoseNothing) {
  RecordingListener listener;
  StatisticsManager manager;
  manager.registerListener(kRoom, &listener);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) manager.pushMessage(netStat(kRoom));
    });
  }
  for (auto& p : producers) p.join();
  // At most the one open frame is left at this point, and flush sends it. The total must then be 4
  // * 50 = 200 records, however the threads interleaved.
  ASSERT_TRUE(waitFor([&] { return manager.pendingPacketCount() <= 1; }));
  manager.flush(kRoom);
  size_t records = 0;
  for (const Sent& s : listener.sent()) records += s.types.size();
  EXPECT_EQ(records, static_cast<size_t>(kThreads * kEach));
}

// Destroying a manager that never received a record must end its idle threads rather than hang.
TEST(StatisticsThreads, StartAndStopWithoutWork) {
  for (int i = 0; i < 5; ++i) {
    StatisticsManager manager;
  }
}

TEST(StatisticsThreads, DestroyedFromInsideItsOwnSendingThread) {
  // The channel record's last reference drops inside the handler's send: the manager is destroyed
  // on "sswt" and must neither join itself nor touch freed state.
  RecordingListener listener;
  auto manager = std::make_shared<StatisticsManager>();
  std::atomic<bool> destroyed{false};
  std::atomic<bool> released{false};
  std::shared_ptr<StatisticsManager> holder = manager;
  listener.onSend = [&] {
    // Waits until the test thread has dropped its own reference, so that the reset below is the
    // one that runs the destructor, here on the sending thread.
    waitFor([&] { return released.load(); });
    holder.reset();
    destroyed = true;
  };
  manager->registerListener(kRoom, &listener);
  manager->pushMessage(newDnsReport(idsFor(kRoom), 1, "k", "r", 3, "d"));
  // This second record should still be unsent when the first one's send destroys the manager,
  // which is why the final count is 1.
  manager->pushMessage(newDnsReport(idsFor(kRoom), 2, "k", "r", 3, "d"));
  manager.reset();  // the sending thread now holds the last reference
  released = true;
  ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(listener.count(), 1u) << "nothing is sent after the manager is gone";
}

}  // namespace
}  // namespace Kiv

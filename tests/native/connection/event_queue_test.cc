// The event queue's lanes, join gate and ordering, and the event builders.
#include "ChannelEngine/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

using Kiv::EventPtr;
using Kiv::EventQueue;
using Kiv::makeEvent;

// Pushes (id, kind) in order; each event is built right before its push.
std::vector<int> drainIds(EventQueue& queue) {
  std::vector<int> ids;
  // Draining stops at the first popDue that returns false, so the queue must be in timed mode and
  // no producer may still be running. An empty event is recorded as -1.
  EventPtr out;
  while (queue.popDue(out)) ids.push_back(out ? out->id : -1);
  return ids;
}

// One row of the ordering table: the steps to play on a fresh queue and the ids that must come out
// of it.
struct OrderCase {
  // Used as the suffix of the generated test's name, so it must be unique and hold letters, digits
  // or underscores only.
  const char* name;
  // Steps: positive = push an event with that id (id % 10 == 2 means kind 2), 0 = open the gate,
  // -1 = close the gate.
  std::vector<int> steps;
  std::vector<int> expected;  // ids returned until the queue times out
};

class EventQueueOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(EventQueueOrderTest, ServesLanesInSequenceOrder) {
  // Each drain ends with one empty wait, so every case costs at least these 20 ms.
  EventQueue queue(EventQueue::kTimedMode, 20);
  for (int step : GetParam().steps) {
    if (step == 0) {
      queue.setGate(true);
    } else if (step == -1) {
      queue.setGate(false);
    } else {
      // The event is built here, inside the loop, so sequence numbers follow the order of the
      // steps. Id 12 gives 12 % 10 == 2 and goes in as kind 2, while 11 goes in as kind 1.
      EXPECT_TRUE(queue.push(makeEvent("room", step), step % 10 == 2 ? 2 : 1));
    }
  }
  EXPECT_EQ(drainIds(queue), GetParam().expected);
}

// The gate starts closed. With 12, 11, 22, 21 the kind 2 events 12 and 22 stay gated and only 11
// and 21 come out; a final 0 opens the gate and all four come out by sequence number. In
// ClosingKeepsGatedEvents, 12 is still held back after an open and a close with no pop between
// them, so opening alone must not move gated events to the normal lane.
INSTANTIATE_TEST_SUITE_P(
    Lanes, EventQueueOrderTest,
    ::testing::Values(
        OrderCase{"KindOneInArrivalOrder", {11, 21, 31}, {11, 21, 31}},
        OrderCase{"GatedWaitWhileClosed", {12, 11, 22, 21}, {11, 21}},
        OrderCase{"OpeningMergesBySequence", {12, 11, 22, 21, 0}, {12, 11, 22, 21}},
        OrderCase{"OpenGateSendsKindTwoToNormalLane", {12, 0, 22, 11}, {12, 22, 11}},
        OrderCase{"EarlierGatedFirstAfterOpen", {12, 11, 0, 22}, {12, 11, 22}},
        OrderCase{"ClosingKeepsGatedEvents", {12, 0, -1, 11}, {11}},
        OrderCase{"ReopenedGateServesKeptEvents", {12, -1, 11, 0}, {12, 11}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(EventQueueTest, KindThreeRefusedWhileGateClosedAcceptedWhenOpen) {
  EventQueue queue(EventQueue::kTimedMode, 10);
  EXPECT_FALSE(queue.push(makeEvent("", 1), 3));
  // The sum covers both lanes: a refused event must not be stored anywhere, not even to wait for
  // the gate.
  EXPECT_EQ(queue.normalSize() + queue.gatedSize(), 0u);
  queue.setGate(true);
  EXPECT_TRUE(queue.push(makeEvent("", 1), 3));
  EXPECT_EQ(queue.normalSize(), 1u);
}

// The return value alone tells whether something was served. A null pointer with true is a
// delivered empty event, so consumers must check the pointer before using it.
TEST(EventQueueTest, EmptyEventComesOutAsEmptyPointerWithTrue) {
  EventQueue queue(EventQueue::kTimedMode, 10);
  ASSERT_TRUE(queue.push(nullptr, 1));
  // Starts out non-null so that the check below proves popDue overwrote it.
  EventPtr out = makeEvent("", 5);
  EXPECT_TRUE(queue.popDue(out));
  EXPECT_EQ(out, nullptr);
}

TEST(EventQueueTest, TimedOutPopEmptiesOutAndWaitsItsTimeout) {
  EventQueue queue(EventQueue::kTimedMode, 60);
  // Preset to an event to show that a timed-out pop clears the caller's pointer instead of leaving
  // a stale event in it.
  EventPtr out = makeEvent("", 5);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.popDue(out));
  EXPECT_EQ(out, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST(EventQueueTest, ZeroTimeoutReturnsAtOnce) {
  // Nothing is ever pushed here, so a zero timeout that meant an endless wait would hang the test.
  EventQueue queue(EventQueue::kTimedMode, 0);
  EventPtr out;
  EXPECT_FALSE(queue.popDue(out));
}

// Gated commands pushed faster than the time-out (gate closed) must not hold the time-out back: the
// worker's periodic work (heartbeats, time-outs) runs on that wake-up.
TEST(EventQueueTest, GatedPushesDoNotPostponeTheTimeout) {
  // The producer pushes every 40 ms for up to 25 rounds, about a second in all. If each push
  // restarted the 200 ms wait, the pop could not return before roughly 1200 ms, well past the 700
  // ms limit below.
  EventQueue queue(EventQueue::kTimedMode, 200);
  std::atomic<bool> pushing{true};
  std::thread producer([&] {
    for (int i = 0; i < 25 && pushing.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      queue.push(makeEvent("", 2), 2);  // wakes the consumer but is not servable
    }
  });
  EventPtr out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.popDue(out));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Ends the producer after its current round. It must be joined before the queue goes out of
  // scope, because it holds references to the queue and the flag.
  pushing.store(false);
  producer.join();
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::milliseconds(700)) << "the pushes kept restarting the wait";
}

TEST(EventQueueTest, BlockingModeWaitsForAPush) {
  // In mode 1 the zero timeout does not end the wait, unlike in timed mode: popDue returns only
  // once the event has arrived.
  EventQueue queue(1, 0);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue.push(makeEvent("r", 7), 1);
  });
  EventPtr out;
  EXPECT_TRUE(queue.popDue(out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->id, 7);
  producer.join();
}

TEST(EventQueueTest, SequenceNumbersCompareAsUnsigned) {
  EventQueue queue(EventQueue::kTimedMode, 10);
  EventPtr high = makeEvent("", 1);
  // Read as signed this is -2147483648, which would sort before 5 and give 1, 2. Compared as
  // unsigned, 5 is the smaller and the order is 2, 1.
  high->sequence = 0x80000000u;  // negative as a signed number
  EventPtr low = makeEvent("", 2);
  low->sequence = 5;
  queue.setGate(false);
  queue.push(high, 2);  // gated
  queue.push(low, 1);
  // Each lane now holds one event, so the order depends on comparing sequence numbers across the
  // lanes.
  queue.setGate(true);
  EXPECT_EQ(drainIds(queue), (std::vector<int>{2, 1}));
}

TEST(EventObjectTest, BuildersSetTheirFields) {
  // Peeking does not use the number up: the next event built gets exactly this one. The builders
  // share one counter, so the checks need no other thread to be building events meanwhile.
  const uint32_t first = Kiv::peekNextEventSequence();
  EventPtr plain = makeEvent("room", Kiv::EVENT_UI_LEAVE);
  EXPECT_EQ(plain->sequence, first);
  EXPECT_EQ(plain->payloadLength, 0);
  EXPECT_GT(plain->time, 0);

  EventPtr vec = Kiv::makeVectorEvent("room", Kiv::EVENT_QUERY_TCP_PACKET, {1, 2, 3});
  EXPECT_EQ(vec->payloadLength, 3);
  EXPECT_EQ(vec->sequence, first + 1);

  EventPtr udp = Kiv::makeUdpMessageEvent("room", Kiv::EVENT_SERVER_UDP_MESSAGE, {1, 2, 3, 4}, 2);
  // The length is the one passed in, not the size of the vector: all 4 bytes are kept but only 2
  // count as payload.
  EXPECT_EQ(udp->payloadLength, 2);
  EXPECT_EQ(udp->payload.size(), 4u);

  EventPtr mix = Kiv::makeMixingEvent("", Kiv::EVENT_UI_PLAY_EFFECT, 9, "/a.mp3", -1, 1, 300, 2);
  EXPECT_EQ(mix->soundId, 9);
  EXPECT_EQ(mix->filePath, "/a.mp3");
  EXPECT_EQ(mix->loopCount, -1);
  EXPECT_TRUE(mix->publish);
  EXPECT_EQ(mix->position, 300);
  EXPECT_EQ(mix->pitch, 2);

  int data = 0;
  EventPtr level = Kiv::makeAudioLevelEvent("", 1, 40, &data);
  EXPECT_EQ(level->id, Kiv::EVENT_AUDIO_LEVEL);
  EXPECT_EQ(level->audioEventType, 1);
  EXPECT_EQ(level->audioEventValue, 40);
  // The event keeps the address itself, so whatever it points to must outlive the event's use.
  EXPECT_EQ(level->audioEventData, &data);
}

// Many producers on both lanes against one consumer: nothing lost or duplicated, each producer's
// events in its own order, and kind 2 never before the gate opened.
TEST(EventQueueThreadedTest, ManyProducersKeepPerProducerOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 500;
  EventQueue queue(EventQueue::kTimedMode, 5);
  std::atomic<bool> gateOpened{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Ids pack the producer and its index, which stay separable because the index is below
        // 100000. Indexes 0, 3, 6 and so on are kind 2, 167 of each producer's 500.
        queue.push(makeEvent("", p * 100000 + i), (i % 3 == 0) ? 2 : 1);
      }
    });
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before the gate opens. In the reverse order the consumer could receive a kind 2 event
    // while the flag still read false.
    gateOpened = true;
    queue.setGate(true);
  });

  std::vector<int> lastSeen(kProducers, -1);
  std::set<int> seen;
  int received = 0;
  int idle = 0;
  // The idle limit keeps a lost event from hanging the test. Idle pops are added up and never
  // reset, so 400 of them at 5 ms each make about 2 seconds.
  while (received < kProducers * kPerProducer && idle < 400) {
    EventPtr out;
    if (!queue.popDue(out)) {
      ++idle;
      continue;
    }
    ASSERT_NE(out, nullptr);
    // Undoes the packing: id 300007 is producer 3, index 7.
    const int p = out->id / 100000;
    const int i = out->id % 100000;
    if (i % 3 == 0) {
      EXPECT_TRUE(gateOpened.load());
    }
    // The insert reports false for an id already in the set, which exposes a duplicate.
    EXPECT_TRUE(seen.insert(out->id).second);
    // Kind 2 is left out because the gate can hold index 0 back while 1 and 2 of the same producer
    // are served.
    if (i % 3 != 0) {
      // Kind 1 events of one producer keep their order.
      EXPECT_GT(i, lastSeen[p]);
      lastSeen[p] = i;
    }
    ++received;
  }
  for (auto& t : producers) t.join();
  opener.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
}

}  // namespace

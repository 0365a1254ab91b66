// The handler-side network report: the 76-byte payload type 120 message, the type 11 and 12
// records and the once-a-second limit.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "connection/statistics_manager.h"
#include "connection/statistics_net_stat.h"
#include "statistics_test_support.h"

namespace Kiv {
namespace {

using kivtest::readLe;

// Feeds quality figures to the reporting functions and reads the results from the frames that a
// StatisticsManager delivers to a registered listener. Records are queued first and reach the sink
// on flush, so the tests flush before they look at a frame. In a frame the records follow a
// 24-byte header, and offsets such as 56 count from the start of a record. Times are passed in as
// arguments, which lets the one-second limit be tested without waiting.
constexpr uint32_t kRoom = 31;

class FrameSink : public KivStatisticsListener {
 public:
  void sendStatistics(uint32_t, TcpRTPPacketPtr packet) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Copied because the packet, taken by value, does not outlast this call.
    frames.emplace_back(packet->data(), packet->data() + packet->length());
  }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> frames;
};

TEST(NetStatMessage, Layout) {
  NetQualityRecord record{3, 4, 250, 17};
  auto m = buildNetStatMessage(2, 5, record);
  ASSERT_EQ(m.size(), 76u);
  EXPECT_EQ(readLe(m.data(), 4), 2u);
  EXPECT_EQ(readLe(m.data() + 4, 4), 5u);
  // Thirteen words, (60 - 8) / 4, must be zero between the two levels and the four record values;
  // 19 words make the 76 bytes.
  for (size_t at = 8; at < 60; at += 4) EXPECT_EQ(readLe(m.data() + at, 4), 0u) << at;
  EXPECT_EQ(readLe(m.data() + 60, 4), 3u);
  EXPECT_EQ(readLe(m.data() + 64, 4), 4u);
  EXPECT_EQ(readLe(m.data() + 68, 4), 250u);
  EXPECT_EQ(readLe(m.data() + 72, 4), 17u);
}

struct Reported {
  std::vector<std::vector<uint8_t>> messages;
  std::vector<NetStatResult> master;
};

TEST(NetStatReporter, AtMostOnceASecondWithRecordMessageAndMasterCallback) {
  FrameSink sink;
  StatisticsManager manager;
  manager.registerListener(kRoom, &sink);
  double cpu = 0.25;
  NetStatReporter reporter(&manager, [&] { return cpu; });
  // Sets the start of the first interval, so the report at 11500 covers 1500 ms.
  reporter.restart(10000);
  std::atomic<uint32_t> sent{6000};
  std::atomic<uint32_t> received{3000};
  NetStatReporter::Traffic traffic{&sent, &received};
  Reported out;
  auto send = [&](const uint8_t* b, int n) { out.messages.emplace_back(b, b + n); };
  auto master = [&](const NetStatResult& r) { out.master.push_back(r); };
  // Only the room id matters here; it must be the one the sink is registered for.
  StatisticsIds ids;
  ids.roomId = kRoom;
  NetQualityRecord record{10, 20, 150, 30};

  struct Step {
    uint64_t mono;
    bool master;
    bool reported;
  };
  const Step steps[] = {
      {11000, true, false},  // exactly 1000 ms: not yet
      {11500, true, true},   // 1500 ms: reported
      {12400, true, false},  // 900 ms later: not again
      {12600, false, true},  // a relay channel: no callback
  };
  for (const Step& s : steps) {
    // An empty function stands for no callback. The step at 12600 still sends its message, hence
    // two messages but one master result. The two clocks are separate: the monotonic one drives
    // the limit, the wall clock ends up in timeMs.
    bool done = reporter.report(ids, 2, 3, record, traffic, send, s.master ? master : NetStatReporter::MasterCallback{},
                                s.mono, 1700000000000ULL + s.mono);
    EXPECT_EQ(done, s.reported) << s.mono;
  }
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.messages[0].size(), 76u);
  ASSERT_EQ(out.master.size(), 1u);
  EXPECT_EQ(out.master[0].txLevel, 2);
  EXPECT_EQ(out.master[0].rxLevel, 3);
  EXPECT_EQ(out.master[0].rtt, 150);
  EXPECT_EQ(out.master[0].timeMs, 1700000011500ULL);
  // Reporting takes the bytes out of the shared counters, so the next interval starts from zero.
  EXPECT_EQ(sent.load(), 0u) << "counters restart";

  manager.flush(kRoom);
  ASSERT_EQ(sink.frames.size(), 1u);
  const std::vector<uint8_t>& f = sink.frames[0];
  // Both reports share one frame: 24 + 2 x 74 = 172 bytes. The checks below look at the first
  // record, the one from 11500.
  ASSERT_EQ(f.size(), 24u + 2 * 74);
  const uint8_t* r = f.data() + 24;
  EXPECT_EQ(readLe(r + 10, 2), 11u);
  EXPECT_EQ(r[56], 25) << "CPU percent";
  EXPECT_EQ(r[57], 2);
  EXPECT_EQ(r[58], 3);
  EXPECT_EQ(r[59], 10);
  EXPECT_EQ(r[60], 20);
  EXPECT_EQ(readLe(r + 62, 2), 150u);
  EXPECT_EQ(readLe(r + 64, 2), 30u);
  // The rate uses the true interval rather than a nominal second: 6000 bytes over 1500 ms give
  // 4000, and the 3000 received give 2000.
  EXPECT_EQ(readLe(r + 66, 4), 6000u * 1000 / 1500) << "bytes sent per second";
  EXPECT_EQ(readLe(r + 70, 4), 3000u * 1000 / 1500) << "audio bytes received per second";
}

TEST(NetStatReporter, FailedCpuSampleReportsZero) {
  FrameSink sink;
  StatisticsManager manager;
  manager.registerListener(kRoom, &sink);
  // A negative sample means the measurement failed, and it must show as 0 instead of being
  // converted to an unsigned byte.
  NetStatReporter reporter(&manager, [] { return -2.0; });
  reporter.restart(0);
  NetStatReporter::Traffic none;
  StatisticsIds ids;
  ids.roomId = kRoom;
  // With no counters to read and both functions empty, the record must still be queued.
  ASSERT_TRUE(reporter.report(ids, 1, 1, {}, none, {}, {}, 5000, 1));
  manager.flush(kRoom);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0][24 + 56], 0);
}

TEST(ServerProbeReport, QueuesATypeTwelveRecord) {
  FrameSink sink;
  StatisticsManager manager;
  manager.registerListener(kRoom, &sink);
  StatisticsIds ids;
  ids.roomId = kRoom;
  reportServerProbe(&manager, ids, 0x7F000009, 9010, NetQualityRecord{50, 50, 30, 4}, 99);
  // The result of the wait is not looked at; a record that was not queued shows up as a missing
  // frame below.
  kivtest::waitFor([&] { return manager.pendingPacketCount() == 1; });
  manager.flush(kRoom);
  ASSERT_EQ(sink.frames.size(), 1u);
  const uint8_t* r = sink.frames[0].data() + 24;
  EXPECT_EQ(readLe(r + 10, 2), 12u);
  EXPECT_EQ(r[56], 50);
  EXPECT_EQ(r[57], 50);
  EXPECT_EQ(readLe(r + 58, 2), 30u);
  EXPECT_EQ(readLe(r + 60, 2), 4u);
  EXPECT_EQ(readLe(r + 62, 4), 0x7F000009u);
  EXPECT_EQ(readLe(r + 66, 4), 9010u);
}

TEST(VideoQualityRecords, SendRecordOnlyWithASnapshotThenOnePerReceiveStream) {
  struct Case {
    const char* name;
    bool withSend;
    size_t streams;
    std::vector<uint16_t> types;
  };
  const Case cases[] = {
      {"no video", false, 0, {}},
      {"receive only", false, 2, {15, 15}},
      {"send and receive", true, 1, {14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSink sink;
    StatisticsManager manager;
    manager.registerListener(kRoom, &sink);
    StatisticsIds ids;
    ids.roomId = kRoom;
    VideoSendSnapshot send;  // an empty snapshot until the video engine delivers its own
    std::vector<VideoReceiveSnapshot> streams(c.streams);
    for (size_t i = 0; i < streams.size(); ++i) streams[i].ssrc = static_cast<uint32_t>(100 + i);
    // The pointer, not the content of the snapshot, decides whether a type 14 record is written:
    // an empty snapshot still gives one, a null pointer gives none.
    queueVideoQualityRecords(&manager, ids, c.withSend ? &send : nullptr, streams, 1000, 2000, 5);
    kivtest::waitFor([&] { return manager.pendingPacketCount() == (c.types.empty() ? 0u : 1u); });
    manager.flush(kRoom);
    std::vector<uint16_t> types;
    size_t expectedLength = 24;
    for (const auto& frame : sink.frames) {
      size_t at = 24;
      while (at < frame.size()) {
        uint16_t type = static_cast<uint16_t>(readLe(frame.data() + at + 10, 2));
        types.push_back(type);
        // Records carry no length of their own here, so the walk steps by type. A wrong type is
        // stepped over as 81 bytes but still fails the comparison of types.
        at += type == 14 ? 85 : 81;
      }
    }
    // One send and one receive record give 24 + 85 + 81 = 190, two receive records 24 + 2 x 81 =
    // 186.
    for (uint16_t t : c.types) expectedLength += t == 14 ? 85 : 81;
    EXPECT_EQ(types, c.types);
    // Without video there is no frame, so frames[0] must not be touched.
    if (!c.types.empty()) {
      ASSERT_EQ(sink.frames.size(), 1u);
      EXPECT_EQ(sink.frames[0].size(), expectedLength);
      // Skips the send record, if there is one, to reach offset 77 of the first receive record.
      EXPECT_EQ(readLe(sink.frames[0].data() + 24 + (c.withSend ? 85 : 0) + 77, 4), 2000u) << "receive estimate";
    }
  }
}

}  // namespace
}  // namespace Kiv

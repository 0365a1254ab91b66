// Kiv::ClientStat on its thread against a scripted media server that answers its UDP reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "connection/client_stat.h"
#include "statistics_test_support.h"

namespace Kiv {
namespace {

using kivtest::readLe;
using kivtest::waitFor;

// Runs a ClientStat with its real thread against a listener that plays the media server. Reports
// leave through sendRtcStat, which answers by calling onServerReport on the same object before it
// returns, and the resulting levels and probes are collected for the test to poll with waitFor.
// The listener's stat pointer has to be set before start, since replies go through it unchecked.
// The tests cover repeated start and stop, heavy uplink loss, probe targets kept or cleared, and
// destruction from within a callback.
constexpr uint32_t kRoom = 77;

// Answers pings at once and period reports with a scripted share of the packets received.
class ScriptedServer : public RtcStatListener {
 public:
  void sendRtcStat(uint32_t roomId, const uint8_t* bytes, int length) override {
    EXPECT_EQ(roomId, kRoom);
    uint32_t type = static_cast<uint32_t>(readLe(bytes, 4));
    if (type == 0 && length == 12) {
      // The client's send time goes into both time slots of the reply, and the type stays 0 from
      // the initialiser.
      uint8_t reply[12] = {};
      memcpy(reply + 4, bytes + 4, 4);
      memcpy(reply + 8, bytes + 4, 4);
      stat->onServerReport(reply, 12);
    } else if (type == 1 && length == 24) {
      uint16_t first = static_cast<uint16_t>(readLe(bytes + 4, 2));
      uint16_t last = static_cast<uint16_t>(readLe(bytes + 6, 2));
      // The 16-bit cast makes the count right across a sequence wrap: 65530 to 5 gives 12.
      uint16_t sent = static_cast<uint16_t>(last - first + 1);
      // A range of one packet counts as fully received, because 1 x 0.4 would truncate to 0 and
      // look like total loss.
      uint16_t received = first == last ? sent : static_cast<uint16_t>(sent * receivedShare);
      uint16_t serverSent = 0;
      uint32_t jitter = 0;
      uint8_t reply[24] = {1};
      // First, last, range start and range end go back unchanged; the estimator ignores a reply
      // whose range does not match.
      memcpy(reply + 4, bytes + 4, 12);
      memcpy(reply + 16, &received, 2);
      memcpy(reply + 18, &serverSent, 2);
      memcpy(reply + 20, &jitter, 4);
      stat->onServerReport(reply, 24);
    }
    std::function<void()> hook;
    {
      // The hook is copied under the lock and run outside it, so it may block or take the mutex
      // itself. It runs after the reply because it may set stat to null.
      std::lock_guard<std::mutex> lock(mutex);
      hook = onReport;
    }
    if (hook) hook();
  }
  void sendProbe(uint32_t roomId, uint32_t address, uint16_t port, const uint8_t* bytes, int length) override {
    std::lock_guard<std::mutex> lock(mutex);
    probes.push_back({address, port});
  }
  void onNetStat(uint32_t roomId, uint32_t uid, int txLevel, int rxLevel, const NetQualityRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    netStats.push_back({txLevel, rxLevel, record.mUpLossRate});
  }
  void onServerProbeStat(uint32_t, uint32_t, uint16_t, const NetQualityRecord&) override {}

  struct Probe {
    uint32_t address;
    uint16_t port;
  };
  struct NetStat {
    int tx;
    int rx;
    int upLoss;
  };
  bool sawNetStat(int tx, int rx, int minUpLoss) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& n : netStats) {
      if (n.tx == tx && n.rx == rx && n.upLoss >= minUpLoss) return true;
    }
    return false;
  }
  bool probed(uint32_t address, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& p : probes) {
      if (p.address == address && p.port == port) return true;
    }
    return false;
  }
  size_t probeCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return probes.size();
  }

  ClientStat* stat = nullptr;
  // Read without the lock, so it is set before start.
  double receivedShare = 1.0;
  // Guards the two vectors, which grow on the calling thread while the test reads them, and the
  // copying of onReport.
  std::mutex mutex;
  std::function<void()> onReport;
  std::vector<Probe> probes;
  std::vector<NetStat> netStats;
};

TEST(ClientStatThread, StartAndStopAreEachRefusedOnceDone) {
  ClientStat stat;
  EXPECT_EQ(stat.stop(), -1);
  // Several rounds show that stop leaves the object ready for another start.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stat.start(), 0);
    EXPECT_TRUE(stat.isRunning());
    EXPECT_EQ(stat.start(), -1);
    EXPECT_EQ(stat.stop(), 0);
    EXPECT_FALSE(stat.isRunning());
    EXPECT_EQ(stat.stop(), -1);
  }
}

TEST(ClientStatThread, ScriptedUplinkLossReachesTheWorstLevels) {
  ScriptedServer server;
  // Declared after server and therefore destroyed before it, so the listener outlives the object
  // that calls it.
  ClientStat stat;
  server.stat = &stat;
  server.receivedShare = 0.4;  // 60 % of the uplink lost
  stat.init(kRoom, &server, 300);
  stat.setSampleRate(48000);
  ASSERT_EQ(stat.start(), 0);
  std::atomic<bool> sending{true};
  std::thread audio([&] {
    uint16_t seq = 0;
    while (sending.load()) {
      ++seq;
      // 960 samples at 48000 Hz are 20 ms of audio, although the loop sends a packet about every 5
      // ms.
      stat.onPacketSent(seq, seq * 960u);
      stat.onPacketReceived();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // About 60 % loss scores about 1.2 (level 4); once the history holds it the reported level is 4.
  // The downlink (nothing sent by the server) stays at level 1.
  EXPECT_TRUE(waitFor([&] { return server.sawNetStat(4, 1, 59); }, std::chrono::seconds(20)));
  // Reached even when the wait fails, since that is an EXPECT. An early return would destroy a
  // joinable std::thread, which ends the process.
  sending = false;
  audio.join();
  EXPECT_EQ(stat.stop(), 0);
}

TEST(ClientStatThread, EdgeRoutersAnnouncedBeforeStartAreProbedAtPortPlusTen) {
  ScriptedServer server;
  ClientStat stat;
  server.stat = &stat;
  // Port 9000 becomes 9010, and the entry that is no address must not keep the first from being
  // probed.
  stat.applyEdgeRouters({{"127.0.0.9", 9000}, {"not-an-address", 9000}});
  stat.init(kRoom, &server, 2000);
  ASSERT_EQ(stat.start(), 0);
  EXPECT_TRUE(waitFor([&] { return server.probed(0x7F000009, 9010); }));
  EXPECT_EQ(stat.stop(), 0);

  // Kept across a stop: a restart probes the same target again.
  size_t before = server.probeCount();
  // The count was taken while stopped, so an increase can come only from this restart.
  ASSERT_EQ(stat.start(), 0);
  EXPECT_TRUE(waitFor([&] { return server.probeCount() > before; }));
  // Cleared while running: probing stops.
  stat.clearProbeTargets();
  // Lets a probe already under way arrive before the count is taken as settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  size_t settled = server.probeCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.probeCount(), settled);
  EXPECT_EQ(stat.stop(), 0);
}

TEST(ClientStatThread, DestroyedFromInsideItsOwnThread) {
  // The channel record's last reference drops inside a handler slot on "cseht".
  ScriptedServer server;
  auto stat = std::make_shared<ClientStat>();
  std::shared_ptr<ClientStat> holder = stat;
  std::atomic<bool> released{false};
  std::atomic<bool> destroyed{false};
  server.onReport = [&] {
    if (destroyed.load()) return;
    // Waits until the test has dropped its own reference. The reset below then releases the last
    // one, and the destructor runs inside this callback.
    waitFor([&] { return released.load(); });
    server.stat = nullptr;
    holder.reset();
    destroyed = true;
  };
  server.stat = stat.get();
  stat->init(kRoom, &server, 2000);
  ASSERT_EQ(stat->start(), 0);
  stat.reset();
  released = true;
  EXPECT_TRUE(waitFor([&] { return destroyed.load(); }));
  // The hook's captures and the server are locals of this test, so they have to stay alive while
  // the thread returns from the callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the thread ends on its own
}

}  // namespace
}  // namespace Kiv

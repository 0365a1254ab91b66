// A channel record's statistics threads may hold its last reference: a listener call that finds
// the record already gone from the registry drops it on "sswt" or "cseht". The record is then
// destroyed on that thread, which must end on its own instead of joining itself.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connection/channel_conn_info.h"
#include "connection/client_message.h"
#include "connection/test_support.h"

namespace {

using kivtest::waitFor;

// Holds the only reference to a channel record and lets it go inside the first listener call.
class LastReferenceListener : public Kiv::KivStatisticsListener, public Kiv::RtcStatListener {
 public:
  explicit LastReferenceListener(Kiv::ChannelPtr channel) : held_(std::move(channel)) {}

  void sendStatistics(uint32_t, Kiv::TcpRTPPacketPtr) override { drop(); }
  void sendRtcStat(uint32_t, const uint8_t*, int) override {}
  void sendProbe(uint32_t, uint32_t, uint16_t, const uint8_t*, int) override {}
  void onNetStat(uint32_t, uint32_t, int, int, const Kiv::NetQualityRecord&) override { drop(); }
  void onServerProbeStat(uint32_t, uint32_t, uint16_t, const Kiv::NetQualityRecord&) override {}

  // Lets the listener go ahead once the caller's own reference is gone: callers of a record hold
  // a reference while they call into it.
  void handOver(Kiv::ChannelPtr callers) {
    callers.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    handedOver_ = true;
    changed_.notify_all();
  }
  bool dropped() const { return dropped_.load(); }
  std::string droppedOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  void drop() {
    Kiv::ChannelPtr last;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return handedOver_; });
      last = std::move(held_);
      if (!last) return;
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      thread_ = name;
    }
    last.reset();  // the record's destructor runs here, on the statistics thread
    dropped_ = true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool handedOver_ = false;
  Kiv::ChannelPtr held_;
  std::string thread_;
  std::atomic<bool> dropped_{false};
};

struct LifetimeCase {
  const char* name;
  const char* thread;
  // Makes the record's statistics call the listener.
  std::function<void(Kiv::ChannelConnInfo&, LastReferenceListener&)> trigger;
};

class ChannelRecordLifetime : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(ChannelRecordLifetime, LastReferenceDroppedOnAStatisticsThread) {
  auto channel = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  LastReferenceListener listener(channel);
  GetParam().trigger(*channel, listener);
  listener.handOver(std::move(channel));
  ASSERT_TRUE(waitFor([&] { return listener.dropped(); }, 10000));
  EXPECT_EQ(listener.droppedOn(), GetParam().thread);
  // The detached thread finishes on its own state; give it the moment it needs.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ChannelRecordLifetime,
    ::testing::Values(
        LifetimeCase{"SendingThread", "sswt",
                     [](Kiv::ChannelConnInfo& c, LastReferenceListener& l) {
                       c.mStatisticsManager.registerListener(1000, &l);
                       Kiv::StatisticsIds ids;
                       ids.roomId = 1000;
                       c.mStatisticsManager.pushMessage(Kiv::newDnsReport(ids, 1, "key", "room", 5, "domain"));
                     }},
        LifetimeCase{"ClientStatisticsThread", "cseht",
                     [](Kiv::ChannelConnInfo& c, LastReferenceListener& l) {
                       c.mClientStat.init(1000, &l, 100);
                       ASSERT_EQ(c.mClientStat.start(), 0);
                     }}),
    [](const ::testing::TestParamInfo<LifetimeCase>& info) { return std::string(info.param.name); });

}  // namespace

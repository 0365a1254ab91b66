// The rig of the end-to-end tests of the statistics, the upload log and the log-service wiring:
// a connection handler with its join sequence, driven like the channel engine drives it, against
// the loopback media service and the test DNS responder, plus what the tests read back.
#ifndef KIV_TESTS_NATIVE_CONNECTION_E2E_E2E_RIG_H_
#define KIV_TESTS_NATIVE_CONNECTION_E2E_E2E_RIG_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/conn_handler.h"
#include "connection/dns_resolver.h"
#include "connection/fake_observer.h"
#include "connection/join_sequence.h"
#include "connection/protocol_header.h"
#include "connection/test_support.h"
#include "dns/dns_responder.h"
#include "media_service/media_service.h"
#include "support/loopback_net.h"
#include "support/service_checks.h"

namespace kive2e {

using Clock = std::chrono::steady_clock;
using kivtest::waitFor;

// One network report as the application receives it.
struct NetStatCall {
  std::string room;
  uint32_t uid = 0;
  uint32_t timeMs = 0;
  int tx = 0, rx = 0, upLoss = 0, downLoss = 0, rtt = 0, jitter = 0;
};

class RecordingObserver : public kivtest::FakeObserver {
 public:
  void onVideoStatTick(int64_t) override {}
  void onUserHeartbeat(const std::string&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void onNetStat(const std::string& room, uint32_t uid, uint32_t timeMs, int tx, int rx, int upLoss, int downLoss,
                 int rtt, int jitter) override {
    std::lock_guard<std::mutex> lock(mutex_);
    netStats_.push_back({room, uid, timeMs, tx, rx, upLoss, downLoss, rtt, jitter});
  }
  void onUserList(const std::string& room, const Kiv::UserList& users, uint32_t t, bool reply) override {
    if (reply) ++joins_;
    FakeObserver::onUserList(room, users, t, reply);
  }
  // The reports about the local user (uid 0).
  std::vector<NetStatCall> localNetStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<NetStatCall> out;
    for (const auto& c : netStats_) {
      if (c.uid == 0) out.push_back(c);
    }
    return out;
  }
  std::vector<NetStatCall> netStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return netStats_;
  }
  int joins() const { return joins_.load(); }
  int warnings(int code) const {
    int n = 0;
    const std::string prefix = "onWarning(";
    for (const auto& c : log.calls()) {
      if (c.compare(0, prefix.size(), prefix) == 0 && c.find("," + std::to_string(code) + ",") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<NetStatCall> netStats_;
  std::atomic<int> joins_{0};
};

// The addresses of one test: the services on this process's loopback network <net>, host <host>,
// the DNS responders on network <net + 1>, host <host> (and <host + 100> for the silent one).
struct RigOptions {
  int net = 31;
  int host = 1;
  std::function<void(kivpeer::Scenario&)> script;
  // The first DNS server never answers: resolution waits out its time-out on the second.
  bool slowDns = false;
  kivpeer::DnsMode dnsMode = kivpeer::DnsMode::kAnswer;
};

class Rig {
 public:
  explicit Rig(const RigOptions& options) {
    ip = kiv_test::loopbackIp(options.net, options.host);
    kivpeer::MediaService::Options o;
    o.address = ip;
    // Short back-off through the center reply's own keys.
    o.scenario.center.config = {{"as_reconnect_delay", 400}, {"maxReconnectDelay", 200}, {"reconnectBackoff", 100}};
    // KIV_SERVICE_EVENTS=1 shows what the service saw, for diagnosing a failed case.
    if (getenv("KIV_SERVICE_EVENTS") != nullptr) {
      o.on_event = [](const std::string& e) { fprintf(stderr, "service: %s\n", e.c_str()); };
    }
    if (options.script) options.script(o.scenario);
    service = std::make_unique<kivpeer::MediaService>(o);
    std::string error;
    started = service->Start(&error);
    EXPECT_TRUE(started) << error;

    const std::string dnsNet = kiv_test::loopbackNet(options.net + 1);
    kivpeer::DnsResponder::Options d;
    d.address = dnsNet + std::to_string(options.host);
    d.port = 0;
    d.mode = options.dnsMode;
    d.addresses = {ip};
    dns = std::make_unique<kivpeer::DnsResponder>(d);
    EXPECT_TRUE(dns->Start(&error)) << error;
    std::string servers = dns->server();
    if (options.slowDns) {
      d.address = dnsNet + std::to_string(options.host + 100);
      d.mode = kivpeer::DnsMode::kSilent;
      silentDns = std::make_unique<kivpeer::DnsResponder>(d);
      EXPECT_TRUE(silentDns->Start(&error)) << error;
      servers = silentDns->server() + "," + servers;
    }
    Kiv::setDnsServer("CN", servers);
    Kiv::setCenterDomainOverride({domain});
    handler = std::make_unique<Kiv::ConnHandler>();
    handler->setConnObserver(&observer);
    handler->setChannelEventHandler(&sequence);
    handler->mAppKey = "kivtestkey1";
    handler->mUserName = "alice";
  }

  ~Rig() {
    stopAudio();
    handler.reset();
    if (service) kiv_test::expectNoMalformedInput(*service);
    Kiv::setDnsServer("CN", "");
    Kiv::setCenterDomainOverride({});
  }

  void join(const std::string& room = "room") { handler->join(room, "token", 0); }
  // Joined and acknowledged as talker (the join enters as audience; the role command follows).
  bool joinedAsTalker(int timeoutMs = 10000) {
    return waitFor(
        [&] {
          Kiv::ChannelPtr m = handler->getMasterChannel();
          return m && handler->isMasterJoined() && m->mRole.load() == 0 && observer.joins() > 0;
        },
        timeoutMs);
  }
  Kiv::ChannelPtr master() { return handler->getMasterChannel(); }

  std::optional<kivpeer::ClientSession> session(const std::string& room = "room") const {
    std::optional<kivpeer::ClientSession> last;
    for (const auto& s : service->Sessions()) {
      if (s.room == room) last = s;
    }
    return last;
  }
  // The statistics records of every session of `room`, in arrival order.
  std::vector<kivpeer::StatRecord> records(const std::string& room = "room") const {
    std::vector<kivpeer::StatRecord> out;
    for (const auto& s : service->Sessions()) {
      if (s.room == room) out.insert(out.end(), s.statistics.begin(), s.statistics.end());
    }
    return out;
  }
  std::vector<kivpeer::StatRecord> records(uint16_t type, const std::string& room = "room") const {
    std::vector<kivpeer::StatRecord> out;
    for (auto& r : records(room)) {
      if (r.type == type) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<kivpeer::StatRecord> events(uint16_t kind, const std::string& room = "room") const {
    std::vector<kivpeer::StatRecord> out;
    for (auto& r : records(13, room)) {
      if (r.fields.value("kind", -1) == kind) out.push_back(std::move(r));
    }
    return out;
  }
  bool serviceSees(const std::function<bool()>& p, int ms = 8000) {
    return service->WaitFor([&](const kivpeer::MediaService&) { return p(); }, std::chrono::milliseconds(ms));
  }

  // Leaves and waits until the leave has run on the worker.
  void leave() {
    handler->leave();
    EXPECT_TRUE(waitFor([&] { return observer.log.has("onMuteResult(,-1,0)"); }, 5000));
  }

  // Sends an audio packet every 20 ms through the handler, as the channel engine does for the audio
  // engine's packets, until stopped.
  void startAudio() {
    audioRunning_ = true;
    audio_ = std::thread([this] {
      uint16_t sequence = 1;
      auto next = Clock::now();
      while (audioRunning_.load()) {
        uint8_t packet[16 + 40] = {};
        const uint32_t timestamp = static_cast<uint32_t>(sequence) * 320;
        Kiv::writeLe16(packet, 0x6150);
        Kiv::writeLe16(packet + 2, sequence);
        Kiv::writeLe32(packet + 4, timestamp);
        Kiv::writeLe32(packet + 8, 7);
        Kiv::writeLe32(packet + 12, timestamp);
        handler->sendAudioPacket(packet, sizeof(packet));
        sequence = static_cast<uint16_t>(sequence == 0xFFFF ? 1 : sequence + 1);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stopAudio() {
    audioRunning_ = false;
    if (audio_.joinable()) audio_.join();
  }

  const std::string domain = "center0.kiv-e2e.example";
  std::string ip;
  bool started = false;
  std::unique_ptr<kivpeer::MediaService> service;
  std::unique_ptr<kivpeer::DnsResponder> dns;
  std::unique_ptr<kivpeer::DnsResponder> silentDns;
  RecordingObserver observer;
  Kiv::JoinSequence sequence;
  std::unique_ptr<Kiv::ConnHandler> handler;
  kivtest::LogCapture logs;

 private:
  std::atomic<bool> audioRunning_{false};
  std::thread audio_;
};

// The dotted IPv4 address as a host-order number.
inline uint32_t hostOrder(const std::string& dotted) {
  uint32_t a = 0;
  Kiv::parseIpv4(dotted, &a);
  return a;
}

}  // namespace kive2e

#endif  // KIV_TESTS_NATIVE_CONNECTION_E2E_E2E_RIG_H_

/*
 * Measures the network quality of one channel on a thread of its own. Callers on other threads
 * turn sent and received packets, server reports and probe targets into little-endian byte events
 * and queue them; the loop hands each one to the estimator, runs its periodic work, and the
 * results leave through the listener. A Run holds the state of one start and is given up by stop,
 * while settings and probe targets stay in ClientStat. Where both mutexes are needed, mutex_ is
 * taken before runMutex_.
 */
#include "connection/client_stat.h"

#include <arpa/inet.h>
#include <blockingconcurrentqueue.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "foundation/clock.h"
#include "foundation/log_front.h"

namespace Kiv {

namespace {

// Longest wait for an event, so periodic() still runs about 20 times a second when nothing is
// queued.
constexpr auto kEventWait = std::chrono::milliseconds(50);
constexpr uint32_t kEdgeRouterPortOffset = 10;
constexpr uint32_t kEdgeRouterLifetimeS = 60;

void putLe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

void putLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t getLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Keeps the low 32 bits of the millisecond clock, so the value wraps about every 49.7 days.
uint32_t wallNow32() { return static_cast<uint32_t>(currentTimeMs()); }

StatClock clockNow() { return StatClock{currentTimeMs(), monotonicTimeMs()}; }

}  // namespace

// One started thread: its event queue and the per-join state it alone touches. The thread holds it
// by shared reference, so it outlives a ClientStat destroyed from inside one of its own calls.
struct ClientStat::Run : QualityEstimator::Output {
  Run(uint32_t roomId, RtcStatListener* listener, uint32_t periodMs, uint16_t sampleRate,
      const QualityParams& params)
      : roomId(roomId), listener(listener), estimator(this, periodMs, sampleRate, params) {}

  void postEvent(int32_t type) override {
    auto event = std::make_shared<StatEventObject>();
    event->type = type;
    queue.enqueue(std::move(event));
  }
  void sendReport(const uint8_t* bytes, int length) override {
    if (listener != nullptr) listener->sendRtcStat(roomId, bytes, length);
  }
  void sendProbe(uint32_t address, uint16_t port, const uint8_t* bytes, int length) override {
    if (listener != nullptr) listener->sendProbe(roomId, address, port, bytes, length);
  }
  void onNetStat(int txLevel, int rxLevel, const NetQualityRecord& record) override {
    if (listener != nullptr) listener->onNetStat(roomId, 0, txLevel, rxLevel, record);
  }
  void onServerProbeStat(uint32_t address, uint16_t port, const NetQualityRecord& record) override {
    if (listener != nullptr) listener->onServerProbeStat(roomId, address, port, record);
  }

  void loop() {
    pthread_setname_np(pthread_self(), "cseht");
    kiv_info_ext("the stat event handler is running");
    while (true) {
      std::shared_ptr<StatEventObject> event;
      if (queue.wait_dequeue_timed(event, kEventWait)) {
        // Events still queued behind the stop are dropped together with the queue.
        if (event->type == kStatStop) break;
        if (!estimator.handle(event->type, event->data.data(), event->data.size(), clockNow())) {
          kiv_warning_ext("unknown event type");
        }
      }
      // Handling the event may have run a listener slot that stopped or destroyed the owner, so
      // periodic() must not call the listener again.
      if (abandoned.load()) break;
      estimator.periodic(clockNow());
      if (abandoned.load()) break;
    }
    kiv_info_ext("the stat event handler is ending");
  }

  const uint32_t roomId;
  RtcStatListener* const listener;
  // The queue keeps order per producing thread: events posted from different threads may be taken
  // in another order than they were queued.
  moodycamel::BlockingConcurrentQueue<std::shared_ptr<StatEventObject>> queue;
  QualityEstimator estimator;
  // Set when the owner went away on this very thread: end without touching anything else.
  std::atomic<bool> abandoned{false};
};

ClientStat::ClientStat() = default;

ClientStat::~ClientStat() { stop(); }

void ClientStat::init(uint32_t roomId, RtcStatListener* listener, uint32_t periodMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  roomId_ = roomId;
  listener_ = listener;
  periodMs_ = periodMs;
}

void ClientStat::setSampleRate(uint32_t rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rates have to fit 16 bits: 48000 is stored as it is, 96000 would become 30464.
  sampleRate_ = static_cast<uint16_t>(rate);
}

void ClientStat::overrideQualityParam(float loss, float rtt, float jitter, float vgood, float good, float poor,
                                      float bad) {
  kiv_info_ext("override quality param, %f, %f, %f, %f, %f, %f, %f", loss, rtt, jitter, vgood, good, poor, bad);
  std::lock_guard<std::mutex> lock(mutex_);
  params_ = QualityParams{loss, rtt, jitter, vgood, good, poor, bad};
  // The new values are already stored for later starts; a running estimator gets its copy as an
  // event, because it belongs to its own thread. mutex_ keeps start and stop out between this
  // check and the post.
  if (currentRun()) {
    std::vector<uint8_t> data(sizeof(QualityParams));
    memcpy(data.data(), &params_, sizeof(QualityParams));
    post(kStatSetQualityParams, std::move(data));
  }
}

int ClientStat::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (currentRun()) return -1;
  auto run = std::make_shared<Run>(roomId_, listener_, periodMs_, sampleRate_, params_);
  // The estimator needs no lock here, as its thread does not exist yet. The moved-from list is
  // cleared afterwards to leave it in a known state.
  run->estimator.probeTargets() = std::move(keptTargets_);
  keptTargets_.clear();
  {
    std::lock_guard<std::mutex> runLock(runMutex_);
    run_ = run;
  }
  // The lambda's own reference keeps the Run alive after stop has dropped run_. thread_ is free to
  // be assigned because stop has joined or detached the previous thread.
  thread_ = std::thread([run] { run->loop(); });
  return 0;
}

int ClientStat::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> runLock(runMutex_);
    // Taking run_ out first makes later post() calls drop their events and isRunning() report
    // false while the thread is still winding down.
    run = std::move(run_);
    run_.reset();
  }
  if (!run) return -1;
  run->postEvent(kStatStop);
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Called from a listener slot running on "cseht": the loop ends when the slot returns.
    run->abandoned.store(true);
    thread_.detach();
    return 0;
  }
  if (thread_.joinable()) thread_.join();
  // The thread has ended: its targets (with their expiry) are kept for the next start.
  keptTargets_ = std::move(run->estimator.probeTargets());
  return 0;
}

bool ClientStat::isRunning() const { return currentRun() != nullptr; }

std::shared_ptr<ClientStat::Run> ClientStat::currentRun() const {
  std::lock_guard<std::mutex> lock(runMutex_);
  return run_;
}

// Takes runMutex_ but not mutex_, so the packet callbacks do not block while stop holds mutex_ and
// waits for the thread. The copied reference keeps the Run valid if stop swaps it out meanwhile;
// an event queued then may go unhandled.
void ClientStat::post(int32_t type, std::vector<uint8_t> data) {
  std::shared_ptr<Run> run = currentRun();
  if (!run) return;  // not running: nothing measures, nothing piles up
  auto event = std::make_shared<StatEventObject>();
  event->type = type;
  event->data = std::move(data);
  run->queue.enqueue(std::move(event));
}

// Event layout: sequence in bytes 0-1, timestamp in 2-5, send time in 6-9. The time is taken here,
// so that waiting in the queue does not shift it.
void ClientStat::onPacketSent(uint16_t sequence, uint32_t timestamp) {
  std::vector<uint8_t> data;
  data.reserve(10);
  putLe16(data, sequence);
  putLe32(data, timestamp);
  putLe32(data, wallNow32());
  post(kStatPacketSent, std::move(data));
}

void ClientStat::onPacketReceived() { post(kStatPacketReceived, {}); }

void ClientStat::addProbeTarget(uint32_t address, uint16_t port, uint32_t seconds) {
  if (seconds > kMaxProbeLifetimeS) seconds = kMaxProbeLifetimeS;
  // Held across the check and the insert: a start in between would already have moved keptTargets_
  // away, and the target would sit unused until the next start.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!currentRun()) {
    insertProbeTarget(keptTargets_, address, port, seconds);
    return;
  }
  std::vector<uint8_t> data;
  putLe32(data, address);
  putLe32(data, port);
  putLe32(data, seconds);
  post(kStatAddProbeTarget, std::move(data));
}

void ClientStat::clearProbeTargets() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!currentRun()) {
    keptTargets_.clear();
    return;
  }
  post(kStatClearProbeTargets, {});
}

void ClientStat::applyEdgeRouters(const std::vector<EdgeRouter>& routers) {
  clearProbeTargets();
  for (const EdgeRouter& router : routers) {
    struct in_addr addr;
    if (inet_pton(AF_INET, router.host.c_str(), &addr) != 1) continue;
    // Port 65525 is the highest one accepted, giving 65535; 65526 would no longer fit 16 bits.
    if (router.port < 0 || router.port + kEdgeRouterPortOffset > 0xFFFF) continue;
    addProbeTarget(ntohl(addr.s_addr), static_cast<uint16_t>(router.port + kEdgeRouterPortOffset),
                   kEdgeRouterLifetimeS);
  }
}

int ClientStat::onServerReport(const uint8_t* bytes, int length) {
  // The shortest accepted length, 12, covers the type and the two words that a ping reply reads.
  if (bytes == nullptr || (length != 12 && length != 16 && length != 24)) {
    kiv_error_ext("invalid server report len: %d", length);
    return -1;
  }
  uint32_t type = getLe32(bytes);
  uint32_t receiveTime = wallNow32();
  std::vector<uint8_t> data;
  switch (type) {
    case 0:
      putLe32(data, getLe32(bytes + 4));
      putLe32(data, getLe32(bytes + 8));
      putLe32(data, receiveTime);
      post(kStatPingReply, std::move(data));
      return 0;
    case 1:
      // A period reply is 24 bytes; a shorter one would be read past its end.
      if (length != 24) {
        kiv_error_ext("invalid server report len: %d", length);
        return -1;
      }
      data.assign(bytes + 4, bytes + 24);
      post(kStatPeriodReply, std::move(data));
      return 0;
    case 2:
      if (length < 16) {
        kiv_error_ext("invalid server report len: %d", length);
        return -1;
      }
      putLe32(data, getLe32(bytes + 4));
      putLe32(data, getLe32(bytes + 8));
      putLe32(data, getLe32(bytes + 12));
      putLe32(data, receiveTime);
      post(kStatProbeReply, std::move(data));
      return 0;
    default:
      kiv_error_ext("unknown server report, type: %d", static_cast<int>(type));
      return -1;
  }
}

}  // namespace Kiv

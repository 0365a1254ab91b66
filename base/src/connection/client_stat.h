// Kiv::ClientStat: one per channel record. Measures the channel's media path (pings every 200 ms,
// a period report every period, probes of edge routers) on its own thread "cseht" and reports
// quality levels through the channel's RtcStatListener.
#ifndef KIV_CONNECTION_CLIENT_STAT_H_
#define KIV_CONNECTION_CLIENT_STAT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/statistics_listener.h"
#include "connection/statistics_quality.h"

namespace Kiv {

class ClientStat {
 public:
  struct StatEventObject {
    int32_t type = 0;
    std::vector<uint8_t> data;
  };

  struct EdgeRouter {
    std::string host;  // dotted IPv4
    int port = 0;
  };

  ClientStat();
  // Stops the thread; when the last reference to the channel record drops on "cseht" itself, the
  // thread is told to end and left to finish on its own instead of joining itself.
  ~ClientStat();
  ClientStat(const ClientStat&) = delete;
  ClientStat& operator=(const ClientStat&) = delete;

  // Settings taken by the next start.
  void init(uint32_t roomId, RtcStatListener* listener, uint32_t periodMs);
  void setSampleRate(uint32_t rate);
  // Replaces the quality parameters (now, when running).
  void overrideQualityParam(float loss, float rtt, float jitter, float vgood, float good, float poor, float bad);

  // Starts "cseht" with fresh per-join state; -1 when already running.
  int start();
  // Ends and joins "cseht"; -1 when not running.
  int stop();
  bool isRunning() const;

  // From the audio send path, with the audio packet header's sequence number and timestamp.
  void onPacketSent(uint16_t sequence, uint32_t timestamp);
  // From the audio receive path.
  void onPacketReceived();
  // Probe targets (IPv4 address in host order). Announcements made while stopped are kept and take
  // effect at start; while running they reach the thread as events.
  void addProbeTarget(uint32_t address, uint16_t port, uint32_t seconds);
  void clearProbeTargets();
  // The center reply's edge routers: the targets are replaced by each router at port + 10 for 60 s;
  // hosts that are not dotted IPv4 addresses are skipped.
  void applyEdgeRouters(const std::vector<EdgeRouter>& routers);

  // A server report (the bytes after the protocol header of a payload type 125 datagram); 0 when
  // taken, -1 when rejected.
  int onServerReport(const uint8_t* bytes, int length);

  struct Run;

 private:
  void post(int32_t type, std::vector<uint8_t> data);
  std::shared_ptr<Run> currentRun() const;

  std::mutex mutex_;  // start, stop, settings and the targets kept while stopped
  uint32_t roomId_ = 0;
  RtcStatListener* listener_ = nullptr;
  uint32_t periodMs_ = 2000;
  uint16_t sampleRate_ = 16000;
  QualityParams params_;
  ProbeTargets keptTargets_;
  std::thread thread_;

  mutable std::mutex runMutex_;  // only for reading and swapping run_
  std::shared_ptr<Run> run_;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_CLIENT_STAT_H_

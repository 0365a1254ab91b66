// The measurement behind Kiv::ClientStat: pings, period reports and probes, and the quality levels
// 1 (best) to 5 (worst) they give. QualityEstimator holds all per-join state and is driven by one
// thread with explicit times, so it can be exercised without one.
#ifndef KIV_CONNECTION_STATISTICS_QUALITY_H_
#define KIV_CONNECTION_STATISTICS_QUALITY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "connection/statistics_listener.h"

namespace Kiv {

struct QualityParams {
  float lossWeight = 0.4f;
  float rttWeight = 0.3f;
  float jitterWeight = 0.3f;
  float vgood = 0.2625f;
  float good = 0.55f;
  float poor = 1.0f;
  float bad = 1.25f;
};

float qualityScore(int lossPercent, int rttMs, int jitterMs, const QualityParams& params);
int qualityLevel(float score, const QualityParams& params);

// Event types of the statistics thread.
enum StatEventType : int32_t {
  kStatStop = 0,
  kStatPacketSent = 1,
  kStatPacketReceived = 2,
  kStatSendPing = 3,
  kStatPingReply = 4,
  kStatSendProbe = 5,
  kStatProbeReply = 6,
  kStatClosePeriod = 7,
  kStatSendPeriodReport = 8,
  kStatPeriodReply = 9,
  kStatAddProbeTarget = 10,
  // Announcements made while the thread runs reach its state only through events.
  kStatClearProbeTargets = 11,
  kStatSetQualityParams = 12,
};

// Client reports (payloads of payload type 125 over UDP).
inline constexpr size_t kPingReportSize = 12;
inline constexpr size_t kPeriodReportSize = 24;
inline constexpr size_t kProbeReportSize = 16;
std::array<uint8_t, kPingReportSize> encodePing(uint32_t sendTimeMs, uint16_t sampleRate);
std::array<uint8_t, kPeriodReportSize> encodePeriodReport(uint16_t first, uint16_t last, uint32_t rangeStart,
                                                          uint32_t rangeEnd, uint32_t lastPacketTimestamp,
                                                          uint32_t clockOffset);
std::array<uint8_t, kProbeReportSize> encodeProbe(uint32_t sendTimeMs, uint32_t address, uint32_t port);

inline constexpr uint32_t kMaxProbeLifetimeS = 600;
inline constexpr size_t kSentRingSize = 2000;

struct ProbeTarget {
  uint32_t address = 0;  // IPv4, host order
  uint16_t port = 0;
  uint32_t lifetimeS = 0;
  bool started = false;  // probed at least once: `expiryMs` holds
  uint64_t expiryMs = 0;  // monotonic
  struct Sample {
    uint32_t sendTime;
    uint32_t address;
    uint32_t port;
    uint32_t receiveTime;
  };
  std::vector<Sample> samples;
};
using ProbeTargets = std::map<std::pair<uint32_t, uint16_t>, ProbeTarget>;

// Adds a target unless that address and port are present; lifetimes above 600 s become 600 s.
void insertProbeTarget(ProbeTargets& targets, uint32_t address, uint16_t port, uint32_t lifetimeS);

// The two clocks the estimator reads: wall time for what goes on the wire and is echoed back,
// monotonic time for its own schedule.
struct StatClock {
  uint64_t wallMs = 0;
  uint64_t monoMs = 0;
};

class QualityEstimator {
 public:
  // Where the estimator's actions go; all calls are made on the thread that drives it.
  class Output {
   public:
    virtual void postEvent(int32_t type) = 0;
    virtual void sendReport(const uint8_t* bytes, int length) = 0;
    virtual void sendProbe(uint32_t address, uint16_t port, const uint8_t* bytes, int length) = 0;
    virtual void onNetStat(int txLevel, int rxLevel, const NetQualityRecord& record) = 0;
    virtual void onServerProbeStat(uint32_t address, uint16_t port, const NetQualityRecord& record) = 0;

   protected:
    ~Output() = default;
  };

  QualityEstimator(Output* output, uint32_t periodMs, uint16_t sampleRate, const QualityParams& params);

  // Handles one event (the event data as posted); false for an unknown type.
  bool handle(int32_t type, const uint8_t* data, size_t size, const StatClock& now);
  // The periodic step, run after every event or wait.
  void periodic(const StatClock& now);

  ProbeTargets& probeTargets() { return targets_; }
  void addProbeTarget(uint32_t address, uint16_t port, uint32_t lifetimeS);
  const QualityParams& params() const { return params_; }
  void setParams(const QualityParams& params) { params_ = params; }

  // Exposed for tests and diagnostics.
  int upLoss() const { return upLoss_; }
  int downLoss() const { return downLoss_; }
  uint32_t roundTrip() const { return roundTrip_; }
  uint32_t jitter() const { return jitter_; }
  bool awaitingReply() const { return awaiting_; }
  int32_t attempts() const { return attempts_; }
  uint16_t firstSequence() const { return first_; }
  uint16_t lastSequence() const { return last_; }
  uint32_t rangeStart() const { return rangeStart_; }
  uint32_t rangeEnd() const { return rangeEnd_; }

 private:
  struct PingSample {
    uint32_t sendTime;
    uint32_t serverTime;
    uint32_t receiveTime;
  };
  struct SentEntry {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t sendTime = 0;
  };

  void closePeriod(const StatClock& now);
  void onPeriodReply(const uint8_t* data, size_t size);
  void reportLevels();
  void pushHistory(uint32_t (&history)[2], uint32_t value);

  Output* output_;
  uint32_t periodMs_;
  uint16_t sampleRate_;
  QualityParams params_;
  ProbeTargets targets_;

  bool pinged_ = false;
  uint64_t lastPingMs_ = 0;
  bool probed_ = false;
  uint64_t lastProbeMs_ = 0;
  bool periodStarted_ = false;
  uint64_t periodStartMs_ = 0;

  uint32_t rangeStart_ = 0;
  uint32_t rangeEnd_ = 0;
  uint32_t lastPacketTimestamp_ = 0;
  uint16_t first_ = 0;
  uint16_t last_ = 0;
  bool awaiting_ = false;
  int32_t attempts_ = 0;

  int upLoss_ = 0;
  int downLoss_ = 0;
  uint32_t roundTrip_ = 0;
  int32_t clockOffset_ = 0;
  uint32_t pingDeviation_ = 0;
  uint32_t jitter_ = 0;
  uint32_t pingCount_ = 0;
  std::vector<PingSample> pings_;

  std::vector<SentEntry> ring_;
  uint16_t lastSentSequence_ = 0;
  uint32_t received_ = 0;
  uint32_t previousReceived_ = 0;
  uint32_t probesSent_ = 0;

  uint32_t rttHistory_[2] = {0, 0};
  uint32_t jitterHistory_[2] = {0, 0};
  uint32_t txHistory_[2] = {1, 1};
  uint32_t rxHistory_[2] = {1, 1};
};

// Process CPU use as a fraction of all configured processors since the previous sample; 0 on the
// first sample, -1 when the wall clock fails, -2 when the CPU time fails. Process-wide.
double getCpuUsage();

// The arithmetic of getCpuUsage over given clocks (seconds). A sample taken with no wall time
// elapsed since the previous one returns the last value and keeps the previous pair.
class CpuUsageSampler {
 public:
  double sample(double wallSeconds, double cpuSeconds, int processors);

 private:
  bool primed_ = false;
  double wall_ = 0;
  double cpu_ = 0;
  double last_ = 0;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_STATISTICS_QUALITY_H_

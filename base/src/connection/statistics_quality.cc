/*
 * Measures a connection and grades it. The periodic step sends nothing itself: it posts events
 * through Output, and the driver is expected to hand them back to the event handler, which sends
 * pings, probes and period reports and stores the replies. Closing a period turns ping samples
 * into round trip, clock offset and deviation, and a matching period reply supplies loss and
 * jitter. Levels are reported when the next period ends, averaged with the two before. Apart from
 * that, a process-wide sampler computes CPU use.
 */
#include "connection/statistics_quality.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/log_front.h"

namespace Kiv {

namespace {

void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t getLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Differences of 32-bit millisecond times, wrap-safe.
int64_t elapsed32(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

}  // namespace

// 20 percent loss, 1200 ms round trip or 150 ms jitter each contribute exactly their weight, with
// no upper cap. With the default parameters, 5 percent, 200 ms and 30 ms give 0.10 + 0.05 + 0.06 =
// 0.21, which is level 1; 100 percent loss alone gives 2.0, which is level 5.
float qualityScore(int lossPercent, int rttMs, int jitterMs, const QualityParams& p) {
  return static_cast<float>(lossPercent) / 20.0f * p.lossWeight + static_cast<float>(rttMs) / 1200.0f * p.rttWeight +
         static_cast<float>(jitterMs) / 150.0f * p.jitterWeight;
}

// The first threshold that is not exceeded decides, so they must ascend from vgood to bad. A score
// equal to a threshold gets the better level.
int qualityLevel(float score, const QualityParams& p) {
  if (score <= p.vgood) return 1;
  if (score <= p.good) return 2;
  if (score <= p.poor) return 3;
  if (score <= p.bad) return 4;
  return 5;
}

std::array<uint8_t, kPingReportSize> encodePing(uint32_t sendTimeMs, uint16_t sampleRate) {
  std::array<uint8_t, kPingReportSize> b{};
  // The first word tells the reports apart: 0 for a ping, 1 for a period report, 2 for a probe.
  // Bytes 10 and 11 of a ping stay 0.
  putLe32(b.data(), 0);
  putLe32(b.data() + 4, sendTimeMs);
  putLe16(b.data() + 8, sampleRate);
  return b;
}

std::array<uint8_t, kPeriodReportSize> encodePeriodReport(uint16_t first, uint16_t last, uint32_t rangeStart,
                                                          uint32_t rangeEnd, uint32_t lastPacketTimestamp,
                                                          uint32_t clockOffset) {
  std::array<uint8_t, kPeriodReportSize> b{};
  putLe32(b.data(), 1);
  putLe16(b.data() + 4, first);
  putLe16(b.data() + 6, last);
  putLe32(b.data() + 8, rangeStart);
  putLe32(b.data() + 12, rangeEnd);
  putLe32(b.data() + 16, lastPacketTimestamp);
  putLe32(b.data() + 20, clockOffset);
  return b;
}

std::array<uint8_t, kProbeReportSize> encodeProbe(uint32_t sendTimeMs, uint32_t address, uint32_t port) {
  std::array<uint8_t, kProbeReportSize> b{};
  putLe32(b.data(), 2);
  putLe32(b.data() + 4, sendTimeMs);
  putLe32(b.data() + 8, address);
  putLe32(b.data() + 12, port);
  return b;
}

// The ring gets its full size here, so indexing with a sequence modulo kSentRingSize is in bounds
// from the first event.
QualityEstimator::QualityEstimator(Output* output, uint32_t periodMs, uint16_t sampleRate,
                                   const QualityParams& params)
    : output_(output), periodMs_(periodMs), sampleRate_(sampleRate), params_(params), ring_(kSentRingSize) {}

void insertProbeTarget(ProbeTargets& targets, uint32_t address, uint16_t port, uint32_t lifetimeS) {
  auto key = std::make_pair(address, port);
  // A repeated announcement changes nothing: the existing target keeps its lifetime, expiry and
  // samples.
  if (targets.count(key) != 0) return;
  ProbeTarget target;
  target.address = address;
  target.port = port;
  target.lifetimeS = lifetimeS > kMaxProbeLifetimeS ? kMaxProbeLifetimeS : lifetimeS;
  targets.emplace(key, std::move(target));
}

void QualityEstimator::addProbeTarget(uint32_t address, uint16_t port, uint32_t lifetimeS) {
  insertProbeTarget(targets_, address, port, lifetimeS);
}

// Index 0 is the newer value, so the old one has to move to index 1 first.
void QualityEstimator::pushHistory(uint32_t (&history)[2], uint32_t value) {
  history[1] = history[0];
  history[0] = value;
}

// Returns true for a known type even when its payload is too short and is ignored. kStatStop has
// no case here and so returns false.
bool QualityEstimator::handle(int32_t type, const uint8_t* data, size_t size, const StatClock& now) {
  uint32_t wall32 = static_cast<uint32_t>(now.wallMs);
  switch (type) {
    case kStatPacketSent: {
      if (size < 10) return true;
      uint16_t seq = getLe16(data);
      lastSentSequence_ = seq;
      // Sequences 2000 apart share a slot, so 2005 overwrites 5. Only the slot of the latest
      // packet is read later, in periodic.
      SentEntry& e = ring_[seq % kSentRingSize];
      e.sequence = seq;
      e.timestamp = getLe32(data + 2);
      e.sendTime = getLe32(data + 6);
      return true;
    }
    case kStatPacketReceived:
      ++received_;
      return true;
    case kStatSendPing: {
      auto report = encodePing(wall32, sampleRate_);
      output_->sendReport(report.data(), static_cast<int>(report.size()));
      return true;
    }
    case kStatPingReply:
      if (size >= 12) pings_.push_back({getLe32(data), getLe32(data + 4), getLe32(data + 8)});
      return true;
    case kStatSendProbe: {
      // Only the first target in key order (address, then port) is probed; the others wait until
      // it is removed.
      if (targets_.empty()) return true;
      ProbeTarget& t = targets_.begin()->second;
      // The lifetime runs from the first probe, not from the announcement, so time spent waiting
      // behind another target does not count.
      if (!t.started) {
        t.started = true;
        t.expiryMs = now.monoMs + static_cast<uint64_t>(t.lifetimeS) * 1000;
      }
      auto report = encodeProbe(wall32, t.address, t.port);
      output_->sendProbe(t.address, t.port, report.data(), static_cast<int>(report.size()));
      ++probesSent_;
      return true;
    }
    case kStatProbeReply: {
      if (size < 16 || targets_.empty()) return true;
      ProbeTarget& t = targets_.begin()->second;
      uint32_t address = getLe32(data + 4);
      uint32_t port = getLe32(data + 8);
      // A late reply from a target that has since been removed must not count for the current one.
      if (address == t.address && port == t.port) {
        t.samples.push_back({getLe32(data), address, port, getLe32(data + 12)});
      }
      return true;
    }
    case kStatClosePeriod:
      closePeriod(now);
      return true;
    case kStatSendPeriodReport: {
      // Encodes the stored range unchanged, so repeated events within a period resend the same
      // report and any one reply can match it.
      auto report = encodePeriodReport(first_, last_, rangeStart_, rangeEnd_, lastPacketTimestamp_,
                                       static_cast<uint32_t>(clockOffset_));
      output_->sendReport(report.data(), static_cast<int>(report.size()));
      return true;
    }
    case kStatPeriodReply:
      onPeriodReply(data, size);
      return true;
    case kStatAddProbeTarget:
      if (size >= 12) addProbeTarget(getLe32(data), static_cast<uint16_t>(getLe32(data + 4)), getLe32(data + 8));
      return true;
    case kStatClearProbeTargets:
      targets_.clear();
      return true;
    case kStatSetQualityParams:
      // The payload is the struct's own memory image, so the poster must use the same layout.
      // Copying avoids any alignment demand on `data`.
      if (size >= sizeof(QualityParams)) memcpy(&params_, data, sizeof(QualityParams));
      return true;
    default:
      return false;
  }
}

// Sums up the ping and probe samples gathered since the last close, then empties them. Without
// ping replies the results become 0 instead of keeping old values.
void QualityEstimator::closePeriod(const StatClock& now) {
  size_t n = pings_.size();
  if (n == 0) {
    roundTrip_ = 0;
    clockOffset_ = 0;
    pingDeviation_ = 0;
  } else {
    int64_t rttSum = 0;
    int64_t offsetSum = 0;
    for (const PingSample& s : pings_) {
      int64_t rtt = elapsed32(s.receiveTime, s.sendTime);
      rttSum += rtt;
      // The offset is the midpoint of the ping on the local clock minus the server's time. Sent at
      // 1000, server 5030, received at 1040: 20 + (1000 - 5030) = -4010, negative because the
      // server's clock is ahead.
      offsetSum += rtt / 2 + elapsed32(s.sendTime, s.serverTime);
    }
    int64_t mean = rttSum / static_cast<int64_t>(n);
    int64_t deviationSum = 0;
    // Mean absolute deviation: round trips of 40, 60 and 80 have mean 60 and deviation 40 / 3 =
    // 13.
    for (const PingSample& s : pings_) deviationSum += std::llabs(elapsed32(s.receiveTime, s.sendTime) - mean);
    // Wall time can step back between send and receive. A negative mean would turn into a huge
    // unsigned value.
    roundTrip_ = static_cast<uint32_t>(mean < 0 ? 0 : mean);
    clockOffset_ = static_cast<int32_t>(offsetSum / static_cast<int64_t>(n));
    pingDeviation_ = static_cast<uint32_t>(deviationSum / static_cast<int64_t>(n));
  }
  // Kept because the samples are cleared next, while onPeriodReply still needs their number as a
  // weight.
  pingCount_ = static_cast<uint32_t>(n);
  pings_.clear();

  if (!targets_.empty()) {
    auto it = targets_.begin();
    ProbeTarget& t = it->second;
    NetQualityRecord record;
    size_t m = t.samples.size();
    if (m == 0) {
      record.mUpLossRate = 100;
      record.mDownLossRate = 100;
    } else {
      int64_t rttSum = 0;
      for (const auto& s : t.samples) rttSum += elapsed32(s.receiveTime, s.sendTime);
      int64_t rtt = rttSum / static_cast<int64_t>(m);
      int64_t deviationSum = 0;
      for (const auto& s : t.samples) deviationSum += std::llabs(elapsed32(s.receiveTime, s.sendTime) - rtt);
      // 20 probes sent and 17 answered give 15 percent. Replies to the previous period's probes
      // can make `m` reach or pass the count; the test then yields 0 and also avoids a wrapped
      // subtraction and a division by zero. A probe's loss cannot be assigned to a direction, so
      // both fields get it.
      int loss = m < probesSent_ ? static_cast<int>((probesSent_ - m) * 100 / probesSent_) : 0;
      record.mUpLossRate = loss;
      record.mDownLossRate = loss;
      record.mRttAverage = static_cast<int32_t>(rtt);
      record.mJitter = static_cast<int32_t>(deviationSum / static_cast<int64_t>(m));
    }
    output_->onServerProbeStat(t.address, t.port, record);
    t.samples.clear();
    // Erasing comes last because it ends the life of `t`. A target that has not been probed yet is
    // not expired.
    if (t.started && t.expiryMs < now.monoMs) targets_.erase(it);
  }
  probesSent_ = 0;
}

// Derives loss in both directions and jitter from the server's counts for the reported range.
void QualityEstimator::onPeriodReply(const uint8_t* d, size_t size) {
  // Once a reply is accepted, further replies to resent copies are dropped here.
  if (size < 20 || !awaiting_) return;
  uint16_t first = getLe16(d);
  uint16_t last = getLe16(d + 2);
  uint32_t rangeStart = getLe32(d + 4);
  uint32_t rangeEnd = getLe32(d + 8);
  uint32_t serverReceived = getLe16(d + 12);
  uint32_t serverSent = getLe16(d + 14);
  uint32_t serverJitter = getLe32(d + 16);
  // A reply to an earlier period would pair its counts with the wrong range.
  if (first != first_ || last != last_ || rangeStart != rangeStart_ || rangeEnd != rangeEnd_) return;
  awaiting_ = false;

  // Both ends are included: 101 to 200 is 100 packets, and 90 received give 10 percent loss.
  uint32_t sent = static_cast<uint16_t>(last - first + 1);
  // Covers the 0 to 0 range of a period without new packets, which would otherwise count as one
  // packet and show 100 percent loss when the server received none.
  if (first == last) {
    upLoss_ = 0;
  } else if (serverReceived <= sent) {
    upLoss_ = sent == 0 ? 0 : static_cast<int>((sent - serverReceived) * 100 / sent);
  } else {
    kiv_info_ext("up link received num: %d, send num: %d", static_cast<int>(serverReceived), static_cast<int>(sent));
    upLoss_ = 0;
  }

  // The count frozen when the period ended; received_ is already counting the next one. 200 sent
  // by the server and 190 received give 5 percent.
  uint32_t r = previousReceived_;
  if (serverSent < r) {
    kiv_info_ext("down link received num: %d, send num: %d", static_cast<int>(r), static_cast<int>(serverSent));
    downLoss_ = 0;
  } else {
    downLoss_ = serverSent == 0 ? 0 : static_cast<int>((serverSent - r) * 100 / serverSent);
  }

  uint32_t counts = pingCount_ + serverReceived;
  if (counts == 0) {
    jitter_ = 0;
  } else {
    // An average weighted by sample counts. Deviation 16 over 10 pings and server jitter 8 over 30
    // packets give (4 * 10 + 4 * 30) / 40 = 4.
    double combined = std::sqrt(static_cast<double>(pingDeviation_)) * pingCount_ +
                      std::sqrt(2.0 * static_cast<double>(serverJitter)) * serverReceived;
    jitter_ = static_cast<uint32_t>(combined / counts);
  }
}

// Runs at the end of a period, before periodic replaces its state. On the first call no report has
// been sent, so it grades measurements that are still 0.
void QualityEstimator::reportLevels() {
  if (awaiting_) {
    NetQualityRecord empty;
    if (attempts_ == 0) {
      output_->onNetStat(0, 0, empty);
    } else {
      // An unanswered period counts as level 5. From a history of 1 and 1, successive misses
      // report 7 / 3 = 2, 11 / 3 = 3, then 5. The round trip and jitter histories are left alone.
      int tx = static_cast<int>((txHistory_[0] + txHistory_[1] + 5) / 3);
      int rx = static_cast<int>((rxHistory_[0] + rxHistory_[1] + 5) / 3);
      output_->onNetStat(tx, rx, empty);
      pushHistory(txHistory_, 5);
      pushHistory(rxHistory_, 5);
    }
    return;
  }
  // Both directions share round trip and jitter and differ only in loss. The level uses this
  // period's raw values; only the reported numbers are averaged.
  uint32_t upLevel = static_cast<uint32_t>(
      qualityLevel(qualityScore(upLoss_, static_cast<int>(roundTrip_), static_cast<int>(jitter_), params_), params_));
  uint32_t downLevel = static_cast<uint32_t>(
      qualityLevel(qualityScore(downLoss_, static_cast<int>(roundTrip_), static_cast<int>(jitter_), params_), params_));
  NetQualityRecord record;
  record.mUpLossRate = upLoss_;
  record.mDownLossRate = downLoss_;
  record.mRttAverage = static_cast<int32_t>((roundTrip_ + rttHistory_[0] + rttHistory_[1]) / 3);
  record.mJitter = static_cast<int32_t>((jitter_ + jitterHistory_[0] + jitterHistory_[1]) / 3);
  // The division truncates, so levels 1, 1 and 3 report 1. The histories are pushed afterwards, or
  // this period would count twice.
  output_->onNetStat(static_cast<int>((upLevel + txHistory_[0] + txHistory_[1]) / 3),
                     static_cast<int>((downLevel + rxHistory_[0] + rxHistory_[1]) / 3), record);
  pushHistory(txHistory_, upLevel);
  pushHistory(rxHistory_, downLevel);
  pushHistory(rttHistory_, roundTrip_);
  pushHistory(jitterHistory_, jitter_);
}

void QualityEstimator::periodic(const StatClock& now) {
  uint64_t mono = now.monoMs;
  uint32_t wall32 = static_cast<uint32_t>(now.wallMs);
  if (!pinged_ || mono - lastPingMs_ > 200) {
    output_->postEvent(kStatSendPing);
    pinged_ = true;
    lastPingMs_ = mono;
    // The first call always pings, so the period start is set before the check below. Left at 0,
    // it would make the first period seem long over.
    if (!periodStarted_) {
      periodStarted_ = true;
      periodStartMs_ = mono;
    }
    if (rangeStart_ == 0) rangeStart_ = wall32;
    if (rangeEnd_ == 0) rangeEnd_ = wall32;
  }

  if (mono - periodStartMs_ > periodMs_) {
    // Must precede the changes below: it reads awaiting_ to learn whether the ending period was
    // answered.
    reportLevels();
    output_->postEvent(kStatClosePeriod);
    periodStartMs_ = mono;

    uint16_t s = lastSentSequence_;
    // With last_ at 200 and a newest packet of 350 the range is 201 to 350. With no earlier range
    // it is just that one packet, which serves as the base for the next. An idle period, or a
    // sequence that has wrapped to a smaller number, takes the other branch.
    if (s != 0 && s > last_) {
      first_ = (first_ != 0 || last_ != 0) ? static_cast<uint16_t>(last_ + 1) : s;
      last_ = s;
      // Starts right after the previous end, so successive time ranges do not overlap.
      rangeStart_ = rangeEnd_ + 1;
      const SentEntry& e = ring_[s % kSentRingSize];
      rangeEnd_ = e.sendTime;
      lastPacketTimestamp_ = e.timestamp;
    } else {
      first_ = 0;
      last_ = 0;
      // Without this, the old sequence would exceed the zeroed last_ at the next period end and be
      // reported again as new.
      lastSentSequence_ = 0;
      rangeStart_ = rangeEnd_ + 1;
      rangeEnd_ = wall32;
      lastPacketTimestamp_ = 0;
    }

    // Frozen before the reset, so the coming reply is compared with the packets of the period just
    // ended.
    previousReceived_ = received_;
    received_ = 0;
    output_->postEvent(kStatSendPeriodReport);
    awaiting_ = true;
    attempts_ = 1;
  } else if (awaiting_ && attempts_ >= 1 && attempts_ <= 3) {
    // The wait is 150 ms up to a round trip of 50, then three times the round trip. At 100 ms the
    // resends fall due 300, 600 and 900 ms into the period with 1, 2 and 3 copies, so a report
    // goes out at most 7 times.
    uint64_t step = roundTrip_ < 51 ? 150 : static_cast<uint64_t>(roundTrip_) * 3;
    if (periodStartMs_ + static_cast<uint64_t>(attempts_) * step < mono) {
      for (int32_t i = 0; i < attempts_; ++i) output_->postEvent(kStatSendPeriodReport);
      ++attempts_;
    }
  }

  if ((!probed_ || mono - lastProbeMs_ > 50) && !targets_.empty()) {
    output_->postEvent(kStatSendProbe);
    probed_ = true;
    lastProbeMs_ = mono;
  }
}

// The first call only stores the pair. Later, 2 CPU seconds over 2 wall seconds on 4 processors
// give 0.25. A processor count of 0 or less, such as a failed sysconf, is taken as 1.
double CpuUsageSampler::sample(double wallSeconds, double cpuSeconds, int processors) {
  if (!primed_) {
    primed_ = true;
    wall_ = wallSeconds;
    cpu_ = cpuSeconds;
    last_ = 0;
    return 0;
  }
  double wallDelta = wallSeconds - wall_;
  // Also true when the wall clock has stepped back, which would otherwise give a negative use.
  if (!(wallDelta > 0)) return last_;  // no time has passed: keep the pair for a longer interval
  double cpuDelta = cpuSeconds - cpu_;
  wall_ = wallSeconds;
  cpu_ = cpuSeconds;
  last_ = cpuDelta / wallDelta / (processors > 0 ? processors : 1);
  return last_;
}

namespace {

// Tries four clocks in turn and takes the first that answers. It returns false only when the last
// one fails too, leaving `seconds` unwritten.
bool processCpuSeconds(double* seconds) {
  struct timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) {
    *seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    return true;
  }
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    *seconds = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    return true;
  }
  struct tms t;
  long ticks = sysconf(_SC_CLK_TCK);
  if (times(&t) != static_cast<clock_t>(-1) && ticks > 0) {
    *seconds = static_cast<double>(t.tms_utime + t.tms_stime) / static_cast<double>(ticks);
    return true;
  }
  clock_t c = clock();
  if (c == static_cast<clock_t>(-1)) return false;
  *seconds = static_cast<double>(c) / CLOCKS_PER_SEC;
  return true;
}

}  // namespace

// A clock failure returns before the sampler is touched, so the next good sample measures from the
// last good one.
double getCpuUsage() {
  static std::mutex mutex;
  static CpuUsageSampler sampler;
  // Read once and counts configured processors, so cores that are offline still lower the
  // fraction.
  static const int processors = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  // Clocks are read under the lock too, so samples from several channels' threads stay in order.
  std::lock_guard<std::mutex> lock(mutex);
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return -1;
  double wall = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  double cpu = 0;
  if (!processCpuSeconds(&cpu)) return -2;
  return sampler.sample(wall, cpu, processors);
}

}  // namespace Kiv

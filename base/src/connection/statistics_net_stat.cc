/*
 * Turns a channel's measurements into outputs: records pushed to a StatisticsManager, a fixed-size
 * binary message and a callback for the master channel. The network report is limited by monotonic
 * time and drains the traffic counters to form rates, while its records are stamped with wall
 * time. Video statistics come from one process-wide source behind a mutex. They are read once into
 * a snapshot under that lock, and the snapshot is then queued without it.
 */
#include "connection/statistics_net_stat.h"

#include <mutex>
#include <utility>

#include "connection/statistics_quality.h"
#include "foundation/clock.h"
#include "foundation/log_front.h"

namespace Kiv {

namespace {

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Guards the registered source across a whole read, so clearing it waits for a reader.
std::mutex& videoSourceMutex() {
  // Allocated once and never freed, so the mutex stays usable while static objects are destroyed
  // at exit.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
VideoStatsSource* g_video_source = nullptr;

// The product is formed in 64 bits because bytes * 1000 passes 32 bits above about 4.29 million
// bytes. 30000 bytes over 1500 ms give 20000.
uint32_t perSecond(uint32_t bytes, uint64_t elapsedMs) {
  if (elapsedMs == 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(bytes) * 1000 / elapsedMs);
}

}  // namespace

std::array<uint8_t, kNetStatMessageSize> buildNetStatMessage(int txLevel, int rxLevel,
                                                             const NetQualityRecord& record) {
  // Zero-filling matters: the thirteen unwritten fields take 52 bytes from offset 8, which is why
  // the losses start at 60 and the last field ends at 76.
  std::array<uint8_t, kNetStatMessageSize> b{};
  putLe32(b.data() + 0, static_cast<uint32_t>(txLevel));
  putLe32(b.data() + 4, static_cast<uint32_t>(rxLevel));
  // Fields 0 to 12 of the record stay 0.
  putLe32(b.data() + 60, static_cast<uint32_t>(record.mUpLossRate));
  putLe32(b.data() + 64, static_cast<uint32_t>(record.mDownLossRate));
  putLe32(b.data() + 68, static_cast<uint32_t>(record.mRttAverage));
  putLe32(b.data() + 72, static_cast<uint32_t>(record.mJitter));
  return b;
}

// getCpuUsage keeps one process-wide sampler, so reporters using this default shorten each other's
// measuring interval.
std::function<double()> NetStatReporter::getCpuUsageFunction() { return [] { return getCpuUsage(); }; }

// The interval starts at construction, so the first report is refused until more than
// kMinIntervalMs has passed.
NetStatReporter::NetStatReporter(StatisticsManager* manager, std::function<double()> cpuUsage)
    : manager_(manager), cpuUsage_(std::move(cpuUsage)), lastReportMs_(monotonicTimeMs()) {}

// Must go together with zeroing the counters. Otherwise the next rate would divide the new bytes
// by a span that began before the reset and come out too low.
void NetStatReporter::restart(uint64_t nowMonoMs) { lastReportMs_.store(nowMonoMs); }

bool NetStatReporter::report(const StatisticsIds& ids, int txLevel, int rxLevel, const NetQualityRecord& record,
                             const Traffic& traffic, const MessageSink& sendMessage, const MasterCallback& onMaster,
                             uint64_t nowMonoMs, uint64_t nowWallMs) {
  uint64_t last = lastReportMs_.load();
  // The first test keeps the unsigned subtraction from wrapping when `last` is later than the
  // caller's time. Exactly 1000 ms is still refused; 1001 passes.
  if (nowMonoMs <= last || nowMonoMs - last <= kMinIntervalMs) return false;
  lastReportMs_.store(nowMonoMs);
  uint64_t elapsedMs = nowMonoMs - last;

  // A failed sample (negative) reports 0 rather than wrapping the byte.
  int cpuPercent = static_cast<int>(cpuUsage_ ? cpuUsage_() * 100 : 0);
  // Reading and zeroing in one atomic step loses no bytes added concurrently. It happens only
  // after the interval check, so refused calls leave the counters accumulating.
  uint32_t sent = traffic.udpBytesSent != nullptr ? traffic.udpBytesSent->exchange(0) : 0;
  uint32_t received = traffic.audioBytesReceived != nullptr ? traffic.audioBytesReceived->exchange(0) : 0;

  NetStatReportFields fields;
  // Capped at 100 before the byte clamp, so a reading of 1.5 is reported as 100.
  fields.cpuPercent = clampByte(cpuPercent > 100 ? 100 : cpuPercent);
  fields.txQuality = clampByte(txLevel);
  fields.rxQuality = clampByte(rxLevel);
  fields.upLoss = clampByte(record.mUpLossRate);
  fields.downLoss = clampByte(record.mDownLossRate);
  fields.rtt = static_cast<uint16_t>(record.mRttAverage);
  fields.jitter = static_cast<uint16_t>(record.mJitter);
  fields.bytesSentPerSecond = perSecond(sent, elapsedMs);
  fields.audioBytesReceivedPerSecond = perSecond(received, elapsedMs);
  if (manager_ != nullptr) manager_->pushMessage(newNetStatReport(ids, nowWallMs, fields));

  if (sendMessage) {
    auto message = buildNetStatMessage(txLevel, rxLevel, record);
    // The array ends with this block, so the sink must be done with the pointer when it returns.
    // The message and the callback below carry the full integers, not the values clamped to a byte
    // for the record.
    sendMessage(message.data(), static_cast<int>(message.size()));
  }
  if (onMaster) {
    NetStatResult result;
    result.timeMs = nowWallMs;
    result.txLevel = txLevel;
    result.rxLevel = rxLevel;
    result.upLoss = record.mUpLossRate;
    result.downLoss = record.mDownLossRate;
    result.rtt = record.mRttAverage;
    result.jitter = record.mJitter;
    onMaster(result);
  }
  return true;
}

void reportServerProbe(StatisticsManager* manager, const StatisticsIds& ids, uint32_t address, uint16_t port,
                       const NetQualityRecord& record, uint64_t nowWallMs) {
  kiv_probe_ext("server probe stat: %u, %d, mUpLossRate = %d, mDownLossRate = %d, mRttAverage = %d, mJitter = %d",
                address, static_cast<int>(port), record.mUpLossRate, record.mDownLossRate, record.mRttAverage,
                record.mJitter);
  // Checked after logging, so the probe line is written even without a manager.
  if (manager == nullptr) return;
  manager->pushMessage(newServerProbeReport(ids, nowWallMs, clampByte(record.mUpLossRate),
                                            clampByte(record.mDownLossRate), static_cast<uint16_t>(record.mRttAverage),
                                            static_cast<uint16_t>(record.mJitter), address, port));
}

void queueVideoQualityRecords(StatisticsManager* manager, const StatisticsIds& ids, const VideoSendSnapshot* send,
                              const std::vector<VideoReceiveSnapshot>& receive, uint32_t sendBandwidthBps,
                              uint32_t receiveBandwidthBps, uint64_t nowWallMs) {
  if (manager == nullptr) return;
  if (send != nullptr) manager->pushMessage(newVideoSendReport(ids, nowWallMs, *send, sendBandwidthBps));
  for (const VideoReceiveSnapshot& stream : receive) {
    manager->pushMessage(newVideoReceiveReport(ids, nowWallMs, stream, receiveBandwidthBps));
  }
}

void setVideoStatsSource(VideoStatsSource* source) {
  // The mutex is not recursive and is held during calls into the source, so a source must not call
  // this from its own methods.
  std::lock_guard<std::mutex> lock(videoSourceMutex());
  g_video_source = source;
}

VideoQualitySnapshot takeVideoQualitySnapshot(bool localVideoEnabled) {
  VideoQualitySnapshot tick;
  // Held across the three calls below, so the source cannot be cleared between them.
  std::lock_guard<std::mutex> lock(videoSourceMutex());
  if (g_video_source == nullptr) return tick;
  tick.haveSource = true;
  g_video_source->bandwidthEstimates(&tick.sendBps, &tick.receiveBps);
  // With local video off the source is not asked at all, and `send` keeps its defaults.
  tick.haveSend = localVideoEnabled && g_video_source->videoSendSnapshot(&tick.send);
  // Since taking these advances the streams' counts, read once per tick and share the snapshot
  // between channels; a second reading would split the counts.
  tick.receive = g_video_source->videoReceiveSnapshots();
  return tick;
}

void queueVideoQuality(StatisticsManager* manager, const StatisticsIds& ids, const VideoQualitySnapshot& tick,
                       uint64_t nowWallMs) {
  if (!tick.haveSource) return;
  queueVideoQualityRecords(manager, ids, tick.haveSend ? &tick.send : nullptr, tick.receive, tick.sendBps,
                           tick.receiveBps, nowWallMs);
}

}  // namespace Kiv

// What the connection handler does with a channel's measurements: the network report (at most once
// a second: a type 11 record, the 76-byte payload type 120 message and, for the master channel,
// the channel engine's onNetStat), the server probe record and the video quality records.
#ifndef KIV_CONNECTION_STATISTICS_NET_STAT_H_
#define KIV_CONNECTION_STATISTICS_NET_STAT_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "connection/client_message.h"
#include "connection/statistics_listener.h"
#include "connection/statistics_manager.h"

namespace Kiv {

// Payload type 120: tx level, rx level, then the seventeen fields of the network statistics
// record (thirteen zeros, uplink loss, downlink loss, round trip, jitter); 32-bit little-endian.
inline constexpr size_t kNetStatMessageSize = 76;
std::array<uint8_t, kNetStatMessageSize> buildNetStatMessage(int txLevel, int rxLevel, const NetQualityRecord& record);

// What the channel engine's onNetStat receives for the local user.
struct NetStatResult {
  uint64_t timeMs = 0;  // wall clock
  int txLevel = 0;
  int rxLevel = 0;
  int upLoss = 0;
  int downLoss = 0;
  int rtt = 0;
  int jitter = 0;
};

class NetStatReporter {
 public:
  static constexpr uint64_t kMinIntervalMs = 1000;
  // Sends the 76-byte message as payload type 120 over the channel's TCP connection.
  using MessageSink = std::function<void(const uint8_t* bytes, int length)>;
  // The channel engine's onNetStat (room, uid 0, time, ...); given for the master channel only.
  using MasterCallback = std::function<void(const NetStatResult& result)>;
  // The channel's traffic counters, written by the send and receive paths.
  struct Traffic {
    std::atomic<uint32_t>* udpBytesSent = nullptr;
    std::atomic<uint32_t>* audioBytesReceived = nullptr;
  };

  // `cpuUsage` returns the process CPU use as a fraction (getCpuUsage).
  explicit NetStatReporter(StatisticsManager* manager, std::function<double()> cpuUsage = getCpuUsageFunction());

  // Restarts the rate interval; called where the join acknowledgement zeroes the traffic counters.
  void restart(uint64_t nowMonoMs);

  // The handler's onNetStat slot for this channel (on "cseht"). Does nothing and returns false
  // within kMinIntervalMs of the previous report.
  bool report(const StatisticsIds& ids, int txLevel, int rxLevel, const NetQualityRecord& record,
              const Traffic& traffic, const MessageSink& sendMessage, const MasterCallback& onMaster,
              uint64_t nowMonoMs, uint64_t nowWallMs);

 private:
  static std::function<double()> getCpuUsageFunction();

  StatisticsManager* manager_;
  std::function<double()> cpuUsage_;
  std::atomic<uint64_t> lastReportMs_;
};

// The handler's onServerProbeStat slot: the probe log line (upload log only) and a type 12 record.
// `address` is the IPv4 address in host order.
void reportServerProbe(StatisticsManager* manager, const StatisticsIds& ids, uint32_t address, uint16_t port,
                       const NetQualityRecord& record, uint64_t nowWallMs);

// The session check's video quality records: a type 14 record when `send` is given (local video on
// and a send snapshot available), then a type 15 record per receive stream, all with the same time.
void queueVideoQualityRecords(StatisticsManager* manager, const StatisticsIds& ids, const VideoSendSnapshot* send,
                              const std::vector<VideoReceiveSnapshot>& receive, uint32_t sendBandwidthBps,
                              uint32_t receiveBandwidthBps, uint64_t nowWallMs);

// The video engine's statistics as the session check reads them for the type 14 and 15 records.
class VideoStatsSource {
 public:
  virtual ~VideoStatsSource() = default;
  // The send stream's snapshot; false when there is no send stream.
  virtual bool videoSendSnapshot(VideoSendSnapshot* snapshot) = 0;
  // One snapshot per started receive stream; taking them advances each stream's since-last counts.
  virtual std::vector<VideoReceiveSnapshot> videoReceiveSnapshots() = 0;
  // The call's send and receive bandwidth estimates in bit/s; both 0 without a call.
  virtual void bandwidthEstimates(uint32_t* sendBps, uint32_t* receiveBps) = 0;
};

// Process-wide, not owned; null clears it. Returns only once no session check still reads the
// previous source, so a video engine may go away right after clearing its registration.
void setVideoStatsSource(VideoStatsSource* source);

// One reading of the video engine for a video quality tick.
struct VideoQualitySnapshot {
  bool haveSource = false;  // without a video engine there is nothing to report
  bool haveSend = false;    // local video on and a send stream
  VideoSendSnapshot send;
  std::vector<VideoReceiveSnapshot> receive;
  uint32_t sendBps = 0;
  uint32_t receiveBps = 0;
};
VideoQualitySnapshot takeVideoQualitySnapshot(bool localVideoEnabled);

// Queues one channel's records of a tick's reading; nothing when there was no source.
void queueVideoQuality(StatisticsManager* manager, const StatisticsIds& ids, const VideoQualitySnapshot& tick,
                       uint64_t nowWallMs);

}  // namespace Kiv

#endif  // KIV_CONNECTION_STATISTICS_NET_STAT_H_

// Kiv::ChannelConnInfo: everything the connection handler keeps about one room connection (the
// master room or a relay room), from its transports and handshake state to its timers.
#ifndef KIV_CONNECTION_CHANNEL_CONN_INFO_H_
#define KIV_CONNECTION_CHANNEL_CONN_INFO_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/handshake.h"
#include "connection/packet_cmd.h"
#include "connection/rtmp_puller.h"
#include "connection/socket_service.h"
#include "connection/client_stat.h"
#include "connection/dns_resolver.h"
#include "connection/statistics_manager.h"
#include "connection/statistics_net_stat.h"

namespace Kiv {

// The most remote users one channel keeps; a room notice beyond it is cut, with a log line.
inline constexpr size_t kMaxRemoteUsers = 1000;

enum ChannelStatus : int32_t {
  kStatusIdle = 0,
  kStatusResolving = 1,
  kStatusConnectingCenter = 2,
  kStatusQuerying = 3,
  kStatusConnectingServer = 4,
  kStatusHandshaking = 5,
  kStatusJoined = 6,
  kStatusRejected = 7,
  kStatusKicked = 8,
};

enum ChannelKindCode : int32_t { kMasterChannel = 0, kRelayChannel = 1 };

struct CenterAddr {
  std::string host;
  uint32_t tcpPort = 9018;
  uint32_t udpPort = 9019;
};

struct DelayEntry {
  uint64_t key = 0;
  int64_t ms = 0;
};

class ChannelConnInfo {
 public:
  static constexpr size_t kRoomNameField = 64;
  static constexpr size_t kDelayTableSize = 1000;

  ChannelConnInfo(int32_t kind, const char* roomName);
  // Joins the DNS thread unless destroyed on it (then the thread is left to end on its own).
  ~ChannelConnInfo();
  ChannelConnInfo(const ChannelConnInfo&) = delete;
  ChannelConnInfo& operator=(const ChannelConnInfo&) = delete;

  std::string roomName() const { return std::string(mRoomName); }
  bool isMaster() const { return mChannelKind == kMasterChannel; }
  const char* kindName() const;

  // Transports, written by the networking thread and read by senders.
  TransportPtr serverTcp() const;
  TransportPtr serverUdp() const;
  TransportPtr queryTcp() const;
  TransportPtr queryUdp() const;
  void setServerTcp(TransportPtr t);
  void setServerUdp(TransportPtr t);
  void setQueryTcp(TransportPtr t);
  void setQueryUdp(TransportPtr t);

  // The media server's UDP endpoint (host order) and the current probe targets: the only sources
  // whose datagrams are accepted on the media server UDP channel.
  void setServerUdpAddress(uint32_t address, uint16_t port);
  uint32_t serverUdpAddress() const { return mServerUdpAddr.load(std::memory_order_relaxed); }
  uint16_t serverUdpPort() const { return mServerUdpPort.load(std::memory_order_relaxed); }
  void addProbeTarget(uint32_t address, uint16_t port);
  void clearProbeTargets();
  bool acceptsUdpSource(uint32_t address, uint16_t port) const;

  const int32_t mChannelKind;
  PacketCmd mPacketCmd;

  int32_t mQueryTcpIndex = 0;
  int32_t mServerTcpIndex = 1;
  int32_t mServerUdpIndex = 2;
  int32_t mQueryUdpIndex = 3;
  void setConnIndexBase(int32_t base);

  std::atomic<uint32_t> mAsHost{0};
  std::atomic<uint16_t> mAsPort{0};
  std::atomic<uint32_t> mRoomId{0};
  char mRoomName[kRoomNameField] = {};
  std::string mToken;
  int32_t mZone = 0;

  HandshakeContext mHandshake;

  const int64_t mCreatedMs;
  std::atomic<int32_t> mUdpRoundTripMs{0};
  std::atomic<uint32_t> mServerHeartbeatValue{0};
  std::string mServerHost;
  int32_t mServerPort = 9010;
  std::atomic<int32_t> mStatus{kStatusIdle};
  std::array<uint8_t, kUdpTokenCapacity> mUdpToken{};
  int32_t mUdpTokenLength = 0;
  std::atomic<bool> mIsReconnect{false};

  std::atomic<int64_t> mLastTcpHeartbeatSentMs{0};
  std::atomic<int64_t> mLastStatusLogMs{0};
  std::atomic<int64_t> mLastTcpHeartbeatReplyMs{0};
  std::atomic<int64_t> mLastUdpHeartbeatSentMs{0};
  std::atomic<int64_t> mLastUdpHeartbeatReplyMs{0};
  std::atomic<bool> mDeviceInfoFlag{true};
  std::atomic<uint64_t> mChannelQueryId{0};
  std::atomic<uint64_t> mUserQueryId{0};
  std::atomic<uint64_t> mChannelSessionId{0};
  std::atomic<uint64_t> mUserSessionId{0};
  std::atomic<bool> mFirstAudioReported{false};
  int64_t mJoinFailedLogMs = 0;
  int64_t mJoinStartMs;
  int64_t mRejoinStartMs = 0;
  int32_t mJoinReportCount = 0;
  int32_t mRejoinReportCount = 0;
  uint32_t mCurrentRoute = 0;
  bool mRouteSet = false;
  uint32_t mRouteSummary = 0;
  int32_t mJoinStage = 0;
  bool mWasTalker = false;
  std::atomic<int64_t> mJoinedMs{0};
  int64_t mRoleTimerMs = 0;
  uint32_t mTalkerSeconds = 0;
  uint32_t mAudienceSeconds = 0;
  int64_t mRouteTimerMs = 0;
  uint32_t mRoute0Seconds = 0;
  uint32_t mOtherRouteSeconds = 0;
  std::atomic<int32_t> mDefaultStreamType{0};
  std::atomic<int32_t> mStreamMode{0};
  std::vector<DelayEntry> mDelayTable;
  int64_t mDelayWindowStartMs = 0;
  int64_t mDelaySum = 0;
  int64_t mDelayCount = 0;
  std::string mRtmpPullUrl;
  std::string mAuthParam;
  std::string mCurrentCenterAddr;
  std::map<uint32_t, std::string> mQueryTransportAddrs;
  std::atomic<int64_t> mLastReceiveMs{0};
  std::atomic<int64_t> mLastUdpReceiveMs{0};

  // Guards mCenterAddrs, mDomainIndex, mAddrIndex and the DNS thread handle.
  std::recursive_mutex mMutex;
  std::unique_ptr<std::thread> mDnsThread;
  std::shared_ptr<DnsCancel> mDnsCancel;  // ends the running look-up of mDnsThread
  std::vector<CenterAddr> mCenterAddrs;
  int32_t mDomainIndex = -1;
  int32_t mAddrIndex = 0;

  std::atomic<int64_t> mDnsStartMs{0};  // read by the DNS thread
  int64_t mTcpQueryStartMs = 0;
  int64_t mUdpQueryStartMs = 0;
  int64_t mServerConnectStartMs = 0;
  int64_t mHandshakeSentMs = 0;
  int32_t mDnsCostMs = -1;
  int32_t mQueryConnectCostMs = -1;
  int32_t mTcpQueryCostMs = -1;
  int32_t mUdpQueryCostMs = -1;
  int32_t mServerConnectCostMs = -1;
  int32_t mHandshakeCostMs = -1;
  std::atomic<uint32_t> mUdpBytesSent{0};
  // Datagrams to the media server dropped by a transient send error (a full buffer and the like).
  std::atomic<uint32_t> mUdpSendDrops{0};
  // The remote users this channel passed on (worker only), at most kMaxRemoteUsers.
  std::set<uint32_t> mRemoteUsers;
  // Where the next heartbeat's mute lists start when they do not fit one heartbeat (worker only).
  uint32_t mHeartbeatMuteCursor = 0;
  std::atomic<uint32_t> mAudioBytesReceived{0};
  int64_t mJoinAckMs = 0;

  std::atomic<uint8_t> mAckedAudioMute{0};
  std::atomic<uint8_t> mRole{0};
  int64_t mLastResendMs = 0;
  std::atomic<uint8_t> mAckedVideoOn{0};
  std::atomic<uint8_t> mAckedLocalVideo{0};
  std::atomic<uint8_t> mAckedVideoMute{0};
  uint32_t mReconnectDelayMs = 100;
  uint32_t mMaxReconnectDelayMs = 700;
  uint32_t mReconnectBackoffMs = 100;
  uint32_t mForceUdpPull = 0;
  uint32_t mUdpCheckTimeMs = 10000;
  uint32_t mAsReconnectDelayMs = 500;
  uint32_t mUdpSendBufSize = 2097152;
  bool mFdsanRelaxed = false;

  // Serial number of this record, unique in the process: delayed events carry it so that one left
  // over from an earlier session of the same room cannot act on a new one.
  const int32_t mGeneration;
  // The user id the server acknowledged on this channel (0 before the join acknowledgement).
  std::atomic<uint32_t> mAckedUid{0};
  // When the last query went out: a center that accepts and never answers times out from here.
  int64_t mQuerySentMs = 0;

  StatisticsManager mStatisticsManager;
  ClientStat mClientStat;
  NetStatReporter mNetStatReporter{&mStatisticsManager};

  // ---- RTMP audio path (media_relay.cc) ----
  // Delay table entries: written by the worker when a heartbeat arrives over UDP, read by the
  // puller thread when its RTMP copy arrives; key and time change together.
  void recordHeartbeat(uint64_t key, int64_t ms);
  bool heartbeatTime(uint64_t key, int64_t* ms) const;
  void clearDelayTable();
  // Stops the puller, then returns the channel to UDP with a fresh delay window (the window is the
  // puller thread's while it runs).
  void stopRtmpPull();
  // Its destructor stops and joins the pull thread, which reaches the record only through the
  // registry.
  KivRtmpPuller mRtmpPuller;

 private:
  mutable std::mutex transportMutex_;
  TransportPtr serverTcp_, serverUdp_, queryTcp_, queryUdp_;
  std::atomic<uint32_t> mServerUdpAddr{0};
  std::atomic<uint16_t> mServerUdpPort{0};
  mutable std::mutex probeMutex_;
  std::vector<std::pair<uint32_t, uint16_t>> probeTargets_;
  mutable std::mutex delayMutex_;
};

using ChannelPtr = std::shared_ptr<ChannelConnInfo>;

}  // namespace Kiv

#endif  // KIV_CONNECTION_CHANNEL_CONN_INFO_H_

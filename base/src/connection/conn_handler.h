// Kiv::ConnHandler: the channel engine's one way to the media service. It owns the socket service,
// the event queue and the event worker that executes every queued command and network event, the
// registry of room connections (one master, up to ten relays), the local user's identity and wanted
// states, and the log-service settings.
#ifndef KIV_CONNECTION_CONN_HANDLER_H_
#define KIV_CONNECTION_CONN_HANDLER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelEngine/event_object.h"
#include "ChannelEngine/event_queue.h"
#include "connection/channel_conn_info.h"
#include "connection/channel_event_handler.h"
#include "connection/conn_observer.h"
#include "connection/dns_resolver.h"
#include "connection/mixer_commands.h"
#include "connection/packet_listener.h"
#include "connection/rtmp_puller.h"
#include "connection/socket_service.h"
#include "connection/statistics_listener.h"
#include "foundation/audio_device_error.h"
#include "foundation/upload_log.h"

namespace Kiv {

// Process-wide set-up read when a handler is built.
// Replaces the built-in center domain lists (empty: the built-in lists by region).
void setCenterDomainOverride(const std::vector<std::string>& domains);
// The list the last handler construction built.
std::vector<std::string> centerDomainList();
// The default log-service access id and key, in their enciphered form (base64 of scrambled bytes);
// empty by default, so nothing is sent until configured or given by the center server.
void setDefaultLogCredentials(const std::string& encipheredAccessId, const std::string& encipheredAccessKey);

// The sound devices' errors (foundation/audio_device_error.h) reach the observer of the latest
// handler: kind 1 (capture) code 8 is warning 1012, code 18 error 3.

// The size of one remote view, for the video tick's view update.
struct ViewSize {
  uint32_t width;
  uint32_t height;
  uint32_t userId;
};

// Who joins: handed to the worker with the join command and taken only when the join is accepted,
// so that a refused join (one while joined or rejoining) changes nothing of the running session.
struct JoinIdentity {
  uint32_t uid = 0;
  bool hasUserName = false;
  std::string userName;  // at most 15 bytes are used
  uint16_t sampleRate = 16000;
  uint8_t opus = 1;
};

struct PendingMute {
  int64_t userId;
  uint8_t mute;
};

// Whether a UDP send error means the socket itself failed (and is reopened); any other error, such
// as a full buffer, only loses the one datagram.
bool udpSendErrorIsFatal(int error);

class ConnHandler : public KivLogUploaderListener,
                    public PacketListener,
                    public KivStatisticsListener,
                    public RtcStatListener,
                    public KivRtmpDataListener {
 public:
  static constexpr int kSocketChannels = 44;
  static constexpr int kChannelBlock = 4;
  static constexpr int kWorkerWaitMs = 90;

  ConnHandler();
  ~ConnHandler() override;
  ConnHandler(const ConnHandler&) = delete;
  ConnHandler& operator=(const ConnHandler&) = delete;

  void setConnObserver(ConnObserver* observer);
  ConnObserver* observer() const { return mObserver.load(); }
  void setMixerManager(MixerCommands* mixer) { mMixerManager.store(mixer); }
  // Installs the join sequence; set before the first join.
  void setChannelEventHandler(ChannelEventHandler* handler) { mChannelEvents.store(handler); }
  void wakeAndJoinWorker();

  // Posting operations: room-API commands become events for the worker.
  int join(const std::string& room, const std::string& token, int32_t flag);
  int join(const std::string& room, const std::string& token, int32_t flag, const JoinIdentity& identity);
  // On the worker, for an accepted join: the identity its command carries (if any) becomes current.
  void takeJoinIdentity(const EventObject& joinEvent);
  void leave();
  bool mute(int64_t userId, bool mute);
  void changeRole(int32_t role);
  bool muteVideo(int64_t userId, bool mute);
  void enableAudio(bool enable);
  void postAudioModeSwitch(bool flag);
  void postAudioLevel(int32_t type, int32_t value, void* data);
  // Any other event (the room API's mixing, recording, video and relay commands, the worker's own).
  bool postEvent(EventPtr event, int kind);

  // Queries of the master channel.
  int32_t getMasterStatus();
  bool isMasterJoined();
  int32_t getMasterRole();
  uint32_t getMasterRoomId();
  std::string getMasterRoomName();
  bool isReconnect(const std::string& room);

  // Registry.
  ChannelPtr findChannel(const std::string& room);
  ChannelPtr findChannelByRoomId(uint32_t roomId);
  ChannelPtr getMasterChannel();
  void setMasterChannel(const ChannelPtr& channel);
  // Inserts (or replaces) a relay channel under its room name.
  void addChannel(const ChannelPtr& channel);
  std::map<std::string, ChannelPtr> copyChannels();
  // The channels in room-name order, without copying their names: for the per-packet send paths.
  std::vector<ChannelPtr> channelList();
  void removeChannel(const std::string& room);
  int32_t allocConnIndex();
  void joinAllChannelThreads();
  void closeAllChannels();
  void loadServerDomains();
  std::vector<std::string> serverDomains();

  // Posts the route change to the worker, which applies it to every channel (applyAudioRoute).
  void setAudioRoute(uint32_t route);
  void applyAudioRoute(uint32_t route);
  // Tells the master channel's server the sizes of the remote views (only with video on).
  void sendViewUpdate(const std::vector<ViewSize>& views);
  void initMasterLogParam();

  // Transport and name resolution.
  void startDnsResolve(const ChannelPtr& channel);
  // Goes on with the next resolved center address after the channel's back-off (a delayed
  // EVENT_CONNECT_CENTER carrying the address index), or back to DNS when all were tried.
  void connectNextServer(const ChannelPtr& channel);
  // Opens the center query channels to the resolved address `index`, unless another became current.
  void openCenter(const ChannelPtr& channel, int32_t index);
  // Applies the socket service's options (3 s connect time-out, keep-alive, the event callback)
  // and starts it when it is not running.
  void startSocketService();
  // Length framing on the channel's two TCP channels.
  void setChannelFraming(const ChannelPtr& channel);
  void onNetworkEvent(NetworkEvent& event);
  void onUdpPacket(const ChannelPtr& channel, const uint8_t* datagram, int length);
  int32_t writeTcp(const TransportPtr& transport, const uint8_t* bytes, int length, WriteCompletion completion);
  SocketService& socketService() { return mSocketService; }
  EventQueue& eventQueue() { return mEventQueue; }

  // KivLogUploaderListener
  void sendUploadLog(uint8_t* chunk, uint32_t length) override;

  // PacketListener
  void onAudio(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) override;
  void onVideo(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) override;
  void onVideoFec(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) override;
  void onControlResponse(uint8_t type, uint16_t sequence, uint32_t sendTime, uint32_t roomId, uint32_t status,
                         uint32_t userId, const uint8_t* payload, int length, int transport) override;
  void onControlRequest(uint8_t type, uint16_t sequence, uint32_t userId, uint32_t roomId,
                        const uint8_t* payload, int length, int transport) override;
  int32_t sendUdpPacket(uint32_t roomId, const uint8_t* bytes, int length) override;
  int32_t sendTcpPacket(uint32_t roomId, uint8_t* frame, int length, WriteCompletion completion) override;
  void onAudioFec(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) override;

  // KivStatisticsListener
  void sendStatistics(uint32_t roomId, TcpRTPPacketPtr packet) override;

  // RtcStatListener
  void sendRtcStat(uint32_t roomId, const uint8_t* bytes, int length) override;
  void sendProbe(uint32_t roomId, uint32_t address, uint16_t port, const uint8_t* bytes, int length) override;
  void onNetStat(uint32_t roomId, uint32_t uid, int txLevel, int rxLevel, const NetQualityRecord& record) override;
  void onServerProbeStat(uint32_t roomId, uint32_t address, uint16_t port, const NetQualityRecord& record) override;

  // ---- media relay (media_relay.cc) ----
  // Media sends of the channel engine: each joined channel that is eligible for the packet gets
  // it, in room-name order; a channel that is not eligible is skipped. Audio is the audio engine's
  // packet behind its 16-byte audio header. The other packets start with 20 bytes of room for the
  // protocol header, which is written in place; `kind` 1 marks RTP of the local video stream, any
  // other kind RTCP (sent also while audience or video-muted).
  void sendAudioPacket(const uint8_t* packet, int length);
  void sendAudioFecPacket(uint8_t* packet, int length);
  void sendVideoPacket(uint32_t userId, uint8_t* packet, int length, int kind);
  void sendVideoFecPacket(uint8_t* packet, int length);
  // Asks the channel's server for the media path: type 0 UDP, 1 RTMP; `live` after the join phase.
  void sendSwitchStream(const ChannelPtr& channel, int type, bool live);
  // The server's answer to a stream-switch request (payload type 126), on the worker.
  void onStreamSwitchResponse(const ChannelPtr& channel, const uint8_t* payload, int length);

  // KivRtmpDataListener (the puller threads)
  void onRtmpData(int32_t roomId, uint8_t* bytes, int length) override;
  void onRtmpFailure(int32_t roomId) override;

  // The worker's periodic step: re-posts due delayed events (drops them all while no join is under
  // way), then lets the join sequence supervise the channels.
  void checkSession();

  bool isStarted() const { return mIsStarted.load(); }
  void setStarted(bool started) { mIsStarted.store(started); }
  bool workerEnded() const { return mWorkerEnded.load(); }
  size_t pendingEventCount() const { return mPendingEvents.size(); }

  // State shared with the join sequence. Fields read off the worker are atomic.
  std::atomic<uint32_t> mUid{0};
  std::string mUserName;
  std::string mAppKey;
  std::atomic<uint32_t> mAppId{0};
  uint8_t mOpus = 1;
  uint16_t mSampleRate = 16000;
  std::atomic<int32_t> mVideoWidth{0};
  std::atomic<int32_t> mVideoHeight{0};
  std::atomic<int32_t> mVideoFrameRate{0};
  std::string mLogEndpoint;
  std::string mLogProject = "kiv-log-hk";
  std::string mLogStore = "zorvu";
  std::string mLogAccessId;
  std::string mLogAccessKey;
  bool mLogParamsSet = false;
  std::string mClientIp;
  std::atomic<int32_t> mRtmpPoorDelayMs{5000};  // read by the puller threads
  std::atomic<bool> mRejectFixOn{true};
  std::atomic<bool> mHeartBeatReconnectFixOn{true};
  std::atomic<uint32_t> mMuteAllType{0};
  std::vector<PendingMute> mPendingMutes;
  std::map<uint32_t, uint8_t> mAudioMuteMap;
  std::map<uint32_t, uint8_t> mVideoMuteMap;
  std::atomic<uint8_t> mLocalAudioMute{0};
  std::atomic<uint8_t> mWantedRole{0};
  std::atomic<uint8_t> mAudioSent{0};
  int32_t mVideoCodec = 1;
  std::atomic<uint8_t> mVideoEnabled{0};
  std::atomic<uint8_t> mLocalVideoEnabled{0};
  std::atomic<uint8_t> mLocalVideoMute{0};
  int32_t mVideoQosReport = 1;
  // The audio configuration's new_effects flag: leave closes the queue gate before it posts.
  std::atomic<bool> mNewEffects{false};
  int32_t mDnsServerCount = 1;
  // Pacing values of the last accepted center reply (the audio engine reads them from here until its
  // own globals are linked into this library).
  std::atomic<int32_t> mPacketIntervalMs{20};
  std::atomic<int32_t> mPacketLossPerc{10};
  std::atomic<int32_t> mDisableAvSync{0};
  std::atomic<int32_t> mDisablePacing{1};

 private:
  void eventRun();
  void dispatch(const EventPtr& event);
  void dispatchAudioMute(const EventObject& event);
  void dispatchVideoMute(const EventObject& event);
  void dispatchAudioLevel(const EventObject& event);
  void dnsResolveThread(std::string room, std::string domain, std::shared_ptr<DnsCancel> cancel);
  void onDnsResolved(const std::string& room, const std::string& domain, const DnsAnswer& answer);
  ChannelEventHandler* channelEvents() const { return mChannelEvents.load(); }
  ChannelPtr channelForIndex(int index);

  SocketService mSocketService;
  EventQueue mEventQueue;
  std::list<EventPtr> mPendingEvents;  // worker only
  std::thread mWorker;
  std::atomic<bool> mRunning{false};
  std::atomic<bool> mWorkerEnded{false};
  std::atomic<bool> mIsStarted{false};
  std::atomic<MixerCommands*> mMixerManager{nullptr};
  std::atomic<ConnObserver*> mObserver{nullptr};
  std::atomic<ChannelEventHandler*> mChannelEvents{nullptr};
  bool mAresReady = false;

  std::mutex mDomainMutex;
  std::vector<std::string> mServerDomains;

  std::recursive_mutex mRegistryMutex;
  std::map<std::string, ChannelPtr> mRegistry;

  // Running "drt" threads; the destructor waits for all before c-ares is cleaned up, also for
  // threads whose channel is gone.
  std::mutex mDnsThreadsMutex;
  std::condition_variable mDnsThreadsDone;
  int mDnsThreadsRunning = 0;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_CONN_HANDLER_H_

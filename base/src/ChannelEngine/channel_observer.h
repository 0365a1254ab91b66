// Kiv::ChannelObserver: what the room engine tells the application. Calls come from the engine's threads
// (event worker, networking thread); every text is NUL-terminated and valid only during the call. uid 0
// stands for the local user.
#ifndef KIV_CHANNELENGINE_CHANNEL_OBSERVER_H_
#define KIV_CHANNELENGINE_CHANNEL_OBSERVER_H_

#include <cstdint>

namespace Kiv {

// One talking-volume entry.
struct AudioVolumeInfo {
  int32_t uid;
  int32_t voice;  // 1 speech, 0 silence
  int32_t level;
  const char* userName;
};

// Network statistics of one user; the leading fields are kept zero.
struct NetworkStats {
  int32_t reserved[13];
  int32_t upLoss;
  int32_t downLoss;
  int32_t rtt;
  int32_t jitter;
};
static_assert(sizeof(NetworkStats) == 17 * sizeof(int32_t), "seventeen 32-bit fields");

class ChannelObserver {
 public:
  // role: 0 talker, 1 audience.
  virtual void onJoinSuccess(const char* room, uint32_t uid, int role, bool muted, const char* userName) = 0;
  virtual void onReJoinSuccess(const char* room, uint32_t uid, int role, bool muted, const char* userName) = 0;
  virtual void onOtherJoin(uint32_t uid, int role, bool muted, const char* userName) = 0;
  virtual void onJoinFail(int code, const char* message) = 0;
  virtual void onConnectionBreak() = 0;
  virtual void onConnectionLost() = 0;
  virtual void onWarning(int code, const char* message) = 0;
  virtual void onError(int code, const char* message) = 0;
  virtual void onLeave() = 0;
  virtual void onOtherLeave(uint32_t uid, int role, const char* userName) = 0;
  virtual void onTalkingVolumeIndication(const AudioVolumeInfo* volumes, int count) = 0;
  virtual void onMuteStatusChanged(uint32_t uid, bool muted, const char* userName) = 0;
  virtual void onRoleStatusChanged(uint32_t uid, int role, const char* userName) = 0;
  virtual void onNetworkStats(uint32_t uid, int txQuality, int rxQuality, const NetworkStats* stats,
                              const char* userName) = 0;
  // For observers of native components that know the route; the room engine itself never reports one.
  virtual void onAudioRouteChanged(int route) = 0;
  // Mixer states: 0 playing, 1 paused, 2 stopped, 3 start failed, 4 finished.
  virtual void onSoundStateChanged(int state) = 0;
  virtual void onEffectFinished(int effectId) = 0;
  virtual void onUserEnableVideo(uint32_t uid, bool enabled, const char* userName) = 0;
  virtual void onUserEnableLocalVideo(uint32_t uid, bool enabled, const char* userName) = 0;
  virtual void onUserMuteVideo(uint32_t uid, bool muted, const char* userName) = 0;
  virtual void onFirstLocalVideoFrame(int width, int height, int elapsedMs, const char* userName) = 0;
  virtual void onFirstLocalVideoFramePublished(int elapsedMs, const char* userName) = 0;
  virtual void onFirstRemoteVideoDecoded(uint32_t uid, int width, int height, int elapsedMs, const char* userName) = 0;
  virtual void onFirstRemoteVideoFrame(uint32_t uid, int width, int height, int elapsedMs, const char* userName) = 0;
  // Kept for observers built against the full interface; the engine never calls them.
  virtual void onReserved1() {}
  virtual void onReserved2() {}
  virtual void onChannelRelayStateChanged(int state, int code) = 0;
  virtual ~ChannelObserver() = default;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_CHANNEL_OBSERVER_H_

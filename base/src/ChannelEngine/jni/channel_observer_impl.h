// ChannelObserverImpl: the room engine's Kiv::ChannelObserver, calling the same-named methods of the
// application's Java observer object. Each callback just converts its arguments and calls Java on the
// reporting thread; it takes no lock of the engine or of the binding while Java runs.
#ifndef KIV_CHANNELENGINE_JNI_CHANNEL_OBSERVER_IMPL_H_
#define KIV_CHANNELENGINE_JNI_CHANNEL_OBSERVER_IMPL_H_

#include <jni.h>

#include <array>
#include <atomic>

#include "ChannelEngine/channel_observer.h"

namespace Kiv {

class ChannelObserverImpl : public ChannelObserver {
 public:
  ChannelObserverImpl() = default;
  ChannelObserverImpl(const ChannelObserverImpl&) = delete;
  ChannelObserverImpl& operator=(const ChannelObserverImpl&) = delete;

  // Binds the bridge to `observer` once: 0 when bound now or already bound to that same object, -1 when
  // another observer is already bound (it stays bound), -2 for a null observer. Also publishes the observer
  // and its capture method ids process-wide.
  int setUp(JNIEnv* env, jobject observer);
  bool isBound() const { return observer_.load(std::memory_order_acquire) != nullptr; }

  void onJoinSuccess(const char* room, uint32_t uid, int role, bool muted, const char* userName) override;
  void onReJoinSuccess(const char* room, uint32_t uid, int role, bool muted, const char* userName) override;
  void onOtherJoin(uint32_t uid, int role, bool muted, const char* userName) override;
  void onJoinFail(int code, const char* message) override;
  void onConnectionBreak() override;
  void onConnectionLost() override;
  void onWarning(int code, const char* message) override;
  void onError(int code, const char* message) override;
  void onLeave() override;
  void onOtherLeave(uint32_t uid, int role, const char* userName) override;
  void onTalkingVolumeIndication(const AudioVolumeInfo* volumes, int count) override;
  void onMuteStatusChanged(uint32_t uid, bool muted, const char* userName) override;
  void onRoleStatusChanged(uint32_t uid, int role, const char* userName) override;
  void onNetworkStats(uint32_t uid, int txQuality, int rxQuality, const NetworkStats* stats,
                      const char* userName) override;
  void onAudioRouteChanged(int route) override;
  void onSoundStateChanged(int state) override;
  void onEffectFinished(int effectId) override;
  void onUserEnableVideo(uint32_t uid, bool enabled, const char* userName) override;
  void onUserEnableLocalVideo(uint32_t uid, bool enabled, const char* userName) override;
  void onUserMuteVideo(uint32_t uid, bool muted, const char* userName) override;
  void onFirstLocalVideoFrame(int width, int height, int elapsedMs, const char* userName) override;
  void onFirstLocalVideoFramePublished(int elapsedMs, const char* userName) override;
  void onFirstRemoteVideoDecoded(uint32_t uid, int width, int height, int elapsedMs, const char* userName) override;
  void onFirstRemoteVideoFrame(uint32_t uid, int width, int height, int elapsedMs, const char* userName) override;
  void onChannelRelayStateChanged(int state, int code) override;

  // Releases the observer reference. Called only once the engine no longer reports to the bridge.
  ~ChannelObserverImpl() override;

  enum Callback {
    kOnJoinSuccess,
    kOnReJoinSuccess,
    kOnOtherJoin,
    kOnJoinFail,
    kOnConnectionBreak,
    kOnConnectionLost,
    kOnWarning,
    kOnError,
    kOnLeave,
    kOnOtherLeave,
    kOnTalkingVolumeIndication,
    kOnMuteStatusChanged,
    kOnRoleStatusChanged,
    kOnNetworkStats,
    kOnAudioRouteChanged,
    kOnSoundStateChanged,
    kOnEffectFinished,
    kOnUserEnableVideo,
    kOnUserEnableLocalVideo,
    kOnUserMuteVideo,
    kOnFirstLocalVideoFrame,
    kOnFirstLocalVideoFramePublished,
    kOnFirstRemoteVideoDecoded,
    kOnFirstRemoteVideoFrame,
    kOnChannelRelayStateChanged,
    kCallbackCount,
  };

 private:
  class Call;

  void joinSuccess(Callback which, const char* room, uint32_t uid, int role, bool muted, const char* userName);
  void codeAndMessage(Callback which, int code, const char* message);
  void noArguments(Callback which);
  void oneInt(Callback which, int value);
  void uidFlagName(Callback which, uint32_t uid, bool flag, const char* userName);
  void remoteFrame(Callback which, uint32_t uid, int width, int height, int elapsedMs, const char* userName);

  std::array<jmethodID, kCallbackCount> methods_{};
  // Published last, after the method ids: a callback that sees it sees the ids.
  std::atomic<jobject> observer_{nullptr};
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_JNI_CHANNEL_OBSERVER_IMPL_H_

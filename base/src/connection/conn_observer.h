// Kiv::ConnObserver: how the connection handler reports to the channel engine, and how its event
// worker hands queued room-API commands back to be executed (the `do` operations). Reports come
// from the event worker, media packets from the networking thread.
#ifndef KIV_CONNECTION_CONN_OBSERVER_H_
#define KIV_CONNECTION_CONN_OBSERVER_H_

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/user_unit.h"

namespace Kiv {

// A view given to the video engine: also the 24-byte payload of the view events.
struct VideoView {
  uint64_t view = 0;  // JNI global reference, 0 = no view
  int32_t renderMode = 0;
  int32_t mirrorMode = 0;
  uint32_t uid = 0;
  // Fills the record out by name: 8 bytes of view plus four 4-byte fields make 24. Without it the
  // alignment of view would still round 20 up to 24, but with padding that no initializer sets.
  uint32_t reserved = 0;
};
static_assert(sizeof(VideoView) == 24, "the view record is 24 bytes");

// Eight 4-byte integers without padding, 8 x 4 = 32 bytes, which the assertion below pins. Adding,
// removing or widening a field breaks the build there.
struct VideoEncoderConfiguration {
  int32_t width = 0;
  int32_t height = 0;
  int32_t framerate = 0;
  int32_t minframerate = 0;
  int32_t bitrate = 0;
  int32_t minbitrate = 0;
  int32_t orientation = 0;
  int32_t mirror = 0;
};
static_assert(sizeof(VideoEncoderConfiguration) == 32, "the encoder configuration is 32 bytes");

using UserList = std::vector<std::shared_ptr<UserUnit>>;

// Pure interface that names the room in each call except onConnLost, onChannelRelayStateChanged
// and onVideoStatTick, so one observer can serve several rooms. JoinSequence fetches it from the
// handler and tests it for null before calling it.
class ConnObserver {
 public:
  virtual void onAudioConf(const std::string& room, const nlohmann::json& audioConfigs) = 0;
  virtual void onJoinFail(const std::string& room, int code, const std::string& message) = 0;
  // With joinReply true the list answers this client's own join and describes the whole room; with
  // false it announces users the server reports later. timeMs is the low 32 bits of a 64-bit
  // clock, so it wraps about every 49.7 days.
  virtual void onUserList(const std::string& room, const UserList& users, uint32_t timeMs,
                          bool joinReply) = 0;
  // Reached in two ways: a peer's heartbeat brings its sequence range and round trip, while a UDP
  // reply from the server passes 0 for both sequence numbers.
  virtual void onUserHeartbeat(const std::string& room, uint32_t uid, uint32_t timeMs, uint32_t firstSeq,
                               uint32_t lastSeq, uint32_t rttMs) = 0;
  // A uid of 0 marks this client's own figures; other values name the user whose figures the
  // server passed on. Both callers in control_messages.cc give a time in milliseconds as the third
  // argument.
  virtual void onNetStat(const std::string& room, uint32_t uid, uint32_t roomId, int txQuality,
                         int rxQuality, int upLoss, int downLoss, int rtt, int jitter) = 0;
  virtual void onAudioData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                           int length) = 0;
  virtual void onAudioFecData(const std::string& room, uint32_t uid, uint32_t roomId,
                              const uint8_t* packet, int length) = 0;
  // Also called when the server announces a role change it was not asked for, so the list has to
  // be read to learn whom it concerns.
  virtual void onSelfRoleChanged(const std::string& room, const UserList& users) = 0;
  virtual void onUserAudioMute(const std::string& room, int64_t uid, bool muted) = 0;
  virtual void onMuteResult(const std::string& room, int64_t uid, bool muted) = 0;
  virtual void onUserLeft(const std::string& room, uint32_t uid) = 0;
  virtual void onAudioLevels(const std::string& room, int voice, int level, int64_t observerId) = 0;
  virtual void onLeave(const std::string& room, bool relayOnly, bool notifyUsers) = 0;
  virtual void onConnInterrupt(const std::string& room) = 0;
  virtual void onConnLost() = 0;
  virtual void onError(const std::string& room, int code, const char* message) = 0;
  virtual void onWarning(const std::string& room, int code, const char* message) = 0;
  virtual void doStartRecord(const std::string& room, const std::string& filePath) = 0;
  virtual void doStopRecord(const std::string& room) = 0;
  virtual void doAudioModeSwitch(const std::string& room, bool flag) = 0;
  virtual void doEnableAudio(const std::string& room, bool enable) = 0;
  virtual void onVideoData(const std::string& room, uint32_t uid, uint32_t roomId, const uint8_t* packet,
                           int length) = 0;
  virtual void onVideoFecData(const std::string& room, uint32_t uid, uint32_t roomId,
                              const uint8_t* packet, int length) = 0;
  // For replies to this client's own commands uid is 0. When enable is false, codec is a filler
  // value of 1.
  virtual void doEnableVideo(const std::string& room, uint32_t uid, bool enable, int codec) = 0;
  virtual void doEnableLocalVideo(const std::string& room, uint32_t uid, bool enable) = 0;
  virtual void doSetLocalView(const std::string& room, const VideoView& view) = 0;
  virtual void doSetRemoteView(const std::string& room, const VideoView& view) = 0;
  virtual void doSetLocalRenderMode(const std::string& room, int renderMode, int mirrorMode) = 0;
  virtual void doSetRemoteRenderMode(const std::string& room, uint32_t uid, int renderMode,
                                     int mirrorMode) = 0;
  // handleVideoCmd passes localCommand as false, which tells a message from the server from a
  // command given locally.
  virtual void doMuteVideo(const std::string& room, int64_t uid, bool mute, bool localCommand) = 0;
  virtual void doPreview(const std::string& room, bool start) = 0;
  virtual void doSwitchCamera(const std::string& room) = 0;
  virtual void doCameraZoom(const std::string& room, float factor) = 0;
  virtual void doCameraFocus(const std::string& room, float x, float y) = 0;
  virtual void doCameraExpose(const std::string& room, float x, float y) = 0;
  virtual void doCameraTorch(const std::string& room, bool on) = 0;
  virtual void doCameraFocusFace(const std::string& room, bool on) = 0;
  virtual void doSetVideoEncoderConfiguration(const std::string& room,
                                              const VideoEncoderConfiguration& configuration) = 0;
  virtual void onRemoteViewEncode(const std::string& room, int width, int height) = 0;
  // onJoinAck reports state 2 with code 0 once a channel other than the master has joined.
  virtual void onChannelRelayStateChanged(int state, int code) = 0;
  virtual void onVideoStatTick(int64_t nowMs) = 0;
  // Virtual so that deleting an implementation through a ConnObserver pointer runs its own
  // destructor.
  virtual ~ConnObserver() = default;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_CONN_OBSERVER_H_

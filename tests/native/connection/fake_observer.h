// Recording fakes of the connection handler's observer, mixer and join sequence.
#ifndef KIV_TESTS_CONNECTION_FAKE_OBSERVER_H_
#define KIV_TESTS_CONNECTION_FAKE_OBSERVER_H_

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "connection/connection.h"

namespace kivtest {

// Every call is recorded as text: name(arg,arg,...).
class CallLog {
 public:
  // Arguments are joined by commas with no spaces, so add("onUserLeft", "r", 7) stores
  // onUserLeft(r,7), and a call without arguments stores name(). Booleans appear as 1 or 0. A
  // uint8_t would be written as a character, so callers must convert it to int first.
  template <typename... Args>
  void add(const char* name, const Args&... args) {
    std::ostringstream out;
    out << name << "(";
    int i = 0;
    ((out << (i++ ? "," : "") << args), ...);
    out << ")";
    // Taken only after the text is complete, so threads that log at the same time wait just for
    // the append.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(out.str());
  }
  // Returns a copy, so a test can walk through it while other threads go on logging.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Matches the whole text, arguments included: onUserLeft(r,7) is not found by asking for
  // onUserLeft.
  bool has(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : calls_) {
      if (c == call) return true;
    }
    return false;
  }
  // Lets a test forget the calls of its setup and check only what follows.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Each callback becomes one line in the log and nothing else happens. Several callbacks leave out
// arguments, so an expected string has to follow the add call here and not the full parameter
// list.
class FakeObserver : public Kiv::ConnObserver {
 public:
  // The JSON body is not logged; only the room shows that the callback came.
  void onAudioConf(const std::string& room, const nlohmann::json&) override { log.add("onAudioConf", room); }
  void onJoinFail(const std::string& room, int code, const std::string& m) override { log.add("onJoinFail", room, code, m); }
  void onUserList(const std::string& room, const Kiv::UserList& users, uint32_t, bool reply) override {
    // The list is reduced to its size: two users in a reply for room r give onUserList(r,2,1).
    log.add("onUserList", room, users.size(), reply);
  }
  void onUserHeartbeat(const std::string& room, uint32_t uid, uint32_t, uint32_t, uint32_t, uint32_t) override {
    log.add("onUserHeartbeat", room, uid);
  }
  void onNetStat(const std::string& room, uint32_t uid, uint32_t, int, int, int, int, int, int) override {
    log.add("onNetStat", room, uid);
  }
  void onAudioData(const std::string& room, uint32_t uid, uint32_t, const uint8_t*, int n) override {
    // Logs the byte count in place of the data, as the other media callbacks of this class do.
    log.add("onAudioData", room, uid, n);
  }
  void onAudioFecData(const std::string& room, uint32_t uid, uint32_t, const uint8_t*, int n) override {
    log.add("onAudioFecData", room, uid, n);
  }
  void onSelfRoleChanged(const std::string& room, const Kiv::UserList& users) override {
    log.add("onSelfRoleChanged", room, users.size());
  }
  void onUserAudioMute(const std::string& room, int64_t uid, bool m) override { log.add("onUserAudioMute", room, uid, m); }
  void onMuteResult(const std::string& room, int64_t uid, bool m) override { log.add("onMuteResult", room, uid, m); }
  void onUserLeft(const std::string& room, uint32_t uid) override { log.add("onUserLeft", room, uid); }
  void onAudioLevels(const std::string& room, int voice, int level, int64_t id) override {
    log.add("onAudioLevels", room, voice, level, id);
  }
  void onLeave(const std::string& room, bool relay, bool notify) override { log.add("onLeave", room, relay, notify); }
  void onConnInterrupt(const std::string& room) override { log.add("onConnInterrupt", room); }
  void onConnLost() override { log.add("onConnLost"); }
  // The message is streamed as a C string, so it must not be null.
  void onError(const std::string& room, int code, const char* m) override { log.add("onError", room, code, m); }
  void onWarning(const std::string& room, int code, const char* m) override { log.add("onWarning", room, code, m); }
  void doStartRecord(const std::string& room, const std::string& path) override { log.add("doStartRecord", room, path); }
  void doStopRecord(const std::string& room) override { log.add("doStopRecord", room); }
  void doAudioModeSwitch(const std::string& room, bool flag) override { log.add("doAudioModeSwitch", room, flag); }
  void doEnableAudio(const std::string& room, bool enable) override { log.add("doEnableAudio", room, enable); }
  void onVideoData(const std::string& room, uint32_t uid, uint32_t, const uint8_t*, int n) override {
    log.add("onVideoData", room, uid, n);
  }
  void onVideoFecData(const std::string& room, uint32_t uid, uint32_t, const uint8_t*, int n) override {
    log.add("onVideoFecData", room, uid, n);
  }
  void doEnableVideo(const std::string& room, uint32_t uid, bool enable, int codec) override {
    log.add("doEnableVideo", room, uid, enable, codec);
  }
  void doEnableLocalVideo(const std::string& room, uint32_t uid, bool enable) override {
    log.add("doEnableLocalVideo", room, uid, enable);
  }
  void doSetLocalView(const std::string& room, const Kiv::VideoView& v) override {
    // The order is view, render mode, mirror mode, uid; the remote variant uses the same one.
    log.add("doSetLocalView", room, v.view, v.renderMode, v.mirrorMode, v.uid);
  }
  void doSetRemoteView(const std::string& room, const Kiv::VideoView& v) override {
    log.add("doSetRemoteView", room, v.view, v.renderMode, v.mirrorMode, v.uid);
  }
  void doSetLocalRenderMode(const std::string& room, int r, int m) override { log.add("doSetLocalRenderMode", room, r, m); }
  void doSetRemoteRenderMode(const std::string& room, uint32_t uid, int r, int m) override {
    log.add("doSetRemoteRenderMode", room, uid, r, m);
  }
  void doMuteVideo(const std::string& room, int64_t uid, bool mute, bool local) override {
    log.add("doMuteVideo", room, uid, mute, local);
  }
  void doPreview(const std::string& room, bool start) override { log.add("doPreview", room, start); }
  void doSwitchCamera(const std::string& room) override { log.add("doSwitchCamera", room); }
  // Floats use the stream's default format: 1.5 is logged as 1.5, but 2.0 as just 2.
  void doCameraZoom(const std::string& room, float f) override { log.add("doCameraZoom", room, f); }
  void doCameraFocus(const std::string& room, float x, float y) override { log.add("doCameraFocus", room, x, y); }
  void doCameraExpose(const std::string& room, float x, float y) override { log.add("doCameraExpose", room, x, y); }
  void doCameraTorch(const std::string& room, bool on) override { log.add("doCameraTorch", room, on); }
  void doCameraFocusFace(const std::string& room, bool on) override { log.add("doCameraFocusFace", room, on); }
  void doSetVideoEncoderConfiguration(const std::string& room, const Kiv::VideoEncoderConfiguration& c) override {
    // The configuration is flattened in this order, which expected strings must repeat: size, both
    // frame rates, both bit rates, orientation, mirror.
    log.add("doSetVideoEncoderConfiguration", room, c.width, c.height, c.framerate, c.minframerate, c.bitrate,
            c.minbitrate, c.orientation, c.mirror);
  }
  void onRemoteViewEncode(const std::string& room, int w, int h) override { log.add("onRemoteViewEncode", room, w, h); }
  void onChannelRelayStateChanged(int state, int code) override { log.add("onChannelRelayStateChanged", state, code); }
  // The argument is dropped, so every tick logs the same text, onVideoStatTick(), and can be
  // matched without knowing the value.
  void onVideoStatTick(int64_t) override { log.add("onVideoStatTick"); }

  CallLog log;
};

// Every command logs itself and then returns the shared result, so a test can choose the return
// code the caller sees by setting one field.
class FakeMixer : public Kiv::MixerCommands {
 public:
  int playSound(const std::string& path, int32_t loops, bool publish) override {
    log.add("playSound", path, loops, publish);
    return result;
  }
  int stopSound() override { return record("stopSound"); }
  int pauseSound() override { return record("pauseSound"); }
  int resumeSound() override { return record("resumeSound"); }
  int setSoundPosition(int32_t ms) override {
    log.add("setSoundPosition", ms);
    return result;
  }
  int setSoundPitch(int32_t pitch) override {
    log.add("setSoundPitch", pitch);
    return result;
  }
  int playEffect(int32_t id, const std::string& path, int32_t loops, bool publish) override {
    log.add("playEffect", id, path, loops, publish);
    return result;
  }
  int stopEffect(int32_t id) override { return record("stopEffect", id); }
  int stopAllEffects() override { return record("stopAllEffects"); }
  int pauseEffect(int32_t id) override { return record("pauseEffect", id); }
  int pauseAllEffects() override { return record("pauseAllEffects"); }
  int resumeEffect(int32_t id) override { return record("resumeEffect", id); }
  int resumeAllEffects() override { return record("resumeAllEffects"); }

  CallLog log;
  // Atomic so that a test can change it while another thread is issuing commands. One value serves
  // all commands until it is set again.
  std::atomic<int> result{0};

 private:
  // Shared by the commands without arguments; the overload below adds the effect id.
  int record(const char* name) {
    log.add(name);
    return result;
  }
  int record(const char* name, int32_t id) {
    log.add(name, id);
    return result;
  }
};

// Stands in for the join sequence: 4115 starts the join, 4118 ends it.
class FakeChannelEvents : public Kiv::ChannelEventHandler {
 public:
  void onChannelCommand(Kiv::ConnHandler& handler, const Kiv::EventPtr& event) override {
    // Logged before the started flag changes, so seeing this line in the log does not yet mean
    // that the flag is set.
    log.add("command", event->id, event->room);
    if (event->id == Kiv::EVENT_UI_JOIN) handler.setStarted(true);
    if (event->id == Kiv::EVENT_UI_LEAVE) handler.setStarted(false);
  }
  void onChannelEvent(Kiv::ConnHandler&, const Kiv::EventPtr& event) override {
    log.add("event", event->id, event->room);
    // The hook is optional, and calling an empty std::function would throw. It runs on the calling
    // thread, after the event is in the log.
    if (onEvent) onEvent(event);
  }
  void superviseChannels(Kiv::ConnHandler& h) override {
    // Supervision is counted, not logged, so repeated rounds do not fill the log.
    ++supervisions;
    if (onSupervise) onSupervise(h);
  }
  void onControlResponse(Kiv::ConnHandler&, uint8_t type, uint16_t, uint32_t, uint32_t room, uint32_t status,
                         uint32_t user, const uint8_t*, int length, int transport) override {
    // The cast keeps the type a number: a uint8_t of 65 would be logged as the letter A. The order
    // differs from the parameters, with room and status before the user, and the two numbers after
    // the type are left out.
    log.add("response", int(type), room, status, user, length, transport);
  }
  void onControlRequest(Kiv::ConnHandler&, uint8_t type, uint16_t, uint32_t user, uint32_t room, const uint8_t*,
                        int length, int transport) override {
    // Here the user comes before the room, the opposite of the response line.
    log.add("request", int(type), user, room, length, transport);
  }
  void onMedia(Kiv::ConnHandler&, uint8_t type, uint32_t user, uint32_t room, const uint8_t*, int length) override {
    log.add("media", int(type), user, room, length);
  }
  void onServerReport(Kiv::ConnHandler&, const Kiv::ChannelPtr& channel, const uint8_t*, int length) override {
    // The channel is dereferenced for its room name, so it must not be null; the other channel
    // callbacks rely on this too.
    log.add("report", channel->roomName(), length);
  }
  void onServerTcpClosed(Kiv::ConnHandler&, const Kiv::ChannelPtr& channel) override {
    // Linux limits thread names to 16 bytes with the terminator, so the buffer is large enough,
    // and zeroing it leaves an empty string if the lookup fails.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
      // The inner block releases this lock before the log takes its own, so the two are never held
      // together. The name is stored before the log line is added, so a test that has seen
      // serverClosed in the log can read the thread name.
      std::lock_guard<std::mutex> lock(threadMutex);
      serverClosedThread = name;
    }
    log.add("serverClosed", channel->roomName());
  }
  // Returns a copy made under the lock; it is empty until the first close is reported.
  std::string serverClosedOn() {
    std::lock_guard<std::mutex> lock(threadMutex);
    return serverClosedThread;
  }
  void onNetStat(Kiv::ConnHandler&, const Kiv::ChannelPtr& channel, uint32_t uid, int tx, int rx,
                 const Kiv::NetQualityRecord& r) override {
    // Of the quality record only the average round-trip time is logged.
    log.add("netStat", channel->roomName(), uid, tx, rx, r.mRttAverage);
  }
  void onServerProbeStat(Kiv::ConnHandler&, const Kiv::ChannelPtr& channel, uint32_t address, uint16_t port,
                         const Kiv::NetQualityRecord& r) override {
    // The address is logged as a plain decimal number, not in dotted form, and only the jitter is
    // taken from the record.
    log.add("probeStat", channel->roomName(), address, port, r.mJitter);
  }

  CallLog log;
  std::atomic<int> supervisions{0};
  // Neither hook is guarded by a lock, so set them before another thread can call into this
  // object.
  std::function<void(const Kiv::EventPtr&)> onEvent;
  std::function<void(Kiv::ConnHandler&)> onSupervise;  // runs on the worker

 private:
  std::mutex threadMutex;
  std::string serverClosedThread;  // the thread the last server close was told on
};

}  // namespace kivtest

#endif  // KIV_TESTS_CONNECTION_FAKE_OBSERVER_H_

// Stand-ins for what the room engine drives below it: a media seam that records every call and hands
// out recording audio sources (at most 20 live ones, as the downlink stream has), and an observer that
// records every callback as one line and can call back into the engine from inside a callback.
#ifndef KIV_TESTS_CHANNEL_ENGINE_FAKE_MEDIA_H_
#define KIV_TESTS_CHANNEL_ENGINE_FAKE_MEDIA_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChannelEngine/audio_config.h"
#include "ChannelEngine/channel_engine_impl.h"
#include "ChannelEngine/channel_engine_impl_media.h"
#include "ChannelEngine/channel_observer.h"
#include "ChannelEngine/fec_coder.h"

namespace kivtest {

// Checks at once and then about every 5 ms, on the calling thread. The last check after the
// deadline catches a condition that came true during the final sleep, and gives a timeout of 0 one
// try.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Thread-safe list of call lines.
class CallLog {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so the caller can walk it while engine threads keep adding lines.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Compares whole lines, arguments included; use countPrefix() when some arguments are not known
  // in advance.
  int count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // The lock is taken inside count(). The mutex is not recursive, so no member may call another
  // while holding it.
  bool has(const std::string& line) const { return count(line) > 0; }
  int countPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // A line shorter than the prefix does not match. "onJoinSuccess(r," counts
    // "onJoinSuccess(r,7,0,0,alice)" but not a line for room "r2"; an empty prefix counts every
    // line.
    for (const auto& l : lines_) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Built from the copy that lines() returns, so the lock is not held while the text is put
  // together. Meant for failure messages.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One remote user's playback as the engine sees it: nothing is decoded or played, and calls are
// kept as counters and last values. Construction and destruction move the shared live count that
// createRemoteSource() checks.
class FakeSource : public Kiv::AudioSource {
 public:
  FakeSource(std::shared_ptr<std::atomic<int>> live, CallLog* log) : live_(std::move(live)), log_(log) { ++*live_; }
  ~FakeSource() override { --*live_; }
  void setEventObserver(Kiv::EventObserver*, int intervalMs, int64_t id) override { observerId = id; }
  // The parameters hide the fields of the same name, hence this->.
  void setDecodeParam(int rate, int channels) override {
    this->rate = rate;
    this->channels = channels;
  }
  // Counts each call, even on a source that is already started, so a test can detect a repeated
  // start.
  int sourceStart() override {
    ++starts;
    started = true;
    return 0;
  }
  bool sourceIsStarted() override { return started; }
  void pause(bool) override {}
  void setMuted(bool m) override { muted = m; }
  // Each write is counted and its length kept before the result is chosen, so a refused write (-1)
  // still shows up in writes and written.
  int writeData(const uint8_t* data, int length) override {
    ++writes;
    lastLength = length;
    // The sequence number is read low byte first from bytes 2 and 3: 0x34, 0x12 gives 0x1234. A
    // packet under 4 bytes is counted but not listed.
    if (length >= 4) written.emplace_back(static_cast<uint16_t>(data[2] | (data[3] << 8)), length);
    return refuseWrites ? -1 : 0;
  }
  void adjustVolume(int v) override { volume = v; }
  int getWrittenSize() override { return 0; }
  int sourceStop() override {
    ++stops;
    started = false;
    return 0;
  }
  // A fixed level, unrelated to what was written; a test cannot make the buffer run full or empty
  // through this.
  int getBufferedMs() override { return 40; }
  int getMinDelayMs() override { return minDelay; }
  int setMinDelayMs(int ms) override {
    minDelay = ms;
    return 0;
  }
  void setDecodeType(int type) override { decodeType = type; }
  Kiv::EventObserver* getEventObserver() override { return nullptr; }
  void setDataCallback(Kiv::SourceDataCallback, void*) override {}

  // Read by the test while the engine holds the user's lock; the test reads them only once the
  // engine is done (after the call that changes them returned).
  int64_t observerId = 0;
  // decodeType starts at -1 so that a test can tell "never set" from type 0.
  int rate = 0, channels = 0, decodeType = -1, starts = 0, stops = 0, writes = 0, lastLength = 0, volume = 100;
  int minDelay = 0;
  // Setting refuseWrites makes writeData() return -1 from then on.
  bool muted = false, started = false, refuseWrites = false;
  std::vector<std::pair<uint16_t, int>> written;  // sequence number and length of each packet written

 private:
  // Shared with the media, so a source deleted after the media still has a valid counter to
  // decrement.
  std::shared_ptr<std::atomic<int>> live_;
  CallLog* log_;
};

// The engine owns this object, while the tests keep a raw pointer to read it. Calls whose order
// matters go to the log as lines; simple values go to atomics, since the engine may set them on
// other threads than the test's.
class FakeMedia : public Kiv::EngineMedia {
 public:
  static constexpr int kSourceSlots = 20;

  explicit FakeMedia(CallLog* log) : log_(log) {}

  // Sources alive now, not sources ever made: each FakeSource adds itself and takes itself off
  // again.
  std::shared_ptr<std::atomic<int>> liveSources = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> engineStarts{0};
  std::atomic<int> engineStops{0};
  // Set by channelEngineStart() and cleared by engineStop(); engineIsStarted() reports it back to
  // the engine.
  std::atomic<bool> started{false};
  std::atomic<bool> hasAudio{true};
  // Stays at -1 until the first start, so mode 0 can be told from no start at all.
  std::atomic<int> lastStartMode{-1};
  std::atomic<bool> videoOn{false};
  std::atomic<bool> localVideoOn{false};

  void attach(Kiv::ChannelEngineImpl*, Kiv::ConnHandler*) override { log_->add("media.attach"); }
  void stopAllMedia() override { log_->add("media.stopAllMedia"); }
  void destroyMixer() override { log_->add("media.destroyMixer"); }
  void destroyAll() override { log_->add("media.destroyAll"); }

  bool hasAudioEngine() override { return hasAudio.load(); }
  void useCustomDevices(bool r, bool p) override {
    log_->add("media.useCustomDevices(" + std::to_string(r) + "," + std::to_string(p) + ")");
  }
  void setUplinkEncodeMode(int) override {}
  int getUplinkEncodeMode() override { return 1; }
  int getSampleRate() override { return 16000; }
  int audioChannels() override { return 1; }
  // Kept without a log line. A test reads the last one through config(), which takes the same
  // lock.
  void setAudioConfig(const Kiv::AudioConfig& c) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lastConfig = c;
  }
  // Counted but not logged, and counted even when nothing was started.
  void engineStop() override {
    ++engineStops;
    started = false;
  }
  bool engineIsStarted() override { return started.load(); }
  // The state is stored before the line is logged, so a test that waits for the line finds the
  // counters and the mode already updated.
  int channelEngineStart(int mode) override {
    ++engineStarts;
    lastStartMode = mode;
    started = true;
    log_->add("media.channelEngineStart(" + std::to_string(mode) + ")");
    return 0;
  }
  // Logged but not stored: lastStartMode keeps the mode of the last start.
  int changeEngineMode(int mode) override {
    log_->add("media.changeEngineMode(" + std::to_string(mode) + ")");
    return 0;
  }
  void adjustMicVolume(int v) override { micVolume = v; }
  void adjustPlayVolume(int v) override { playVolume = v; }
  void setRecordEventObserver(Kiv::EventObserver*, int, int64_t) override {}
  void setUplinkSink(Kiv::DataObserver*, int64_t) override {}
  // Returns null at 20 live sources, so the engine's path for a user without a slot can be tested.
  // Deleting one source frees a slot: with 20 alive the next call fails, with 19 it succeeds.
  Kiv::AudioSource* createRemoteSource() override {
    if (liveSources->load() >= kSourceSlots) return nullptr;
    auto* s = new FakeSource(liveSources, log_);
    std::lock_guard<std::mutex> lock(mutex_);
    made.push_back(s);
    // The caller owns the source and must delete it; the list above holds plain pointers that may
    // already be dangling.
    return s;
  }
  int startRecord(const char* path) override {
    log_->add(std::string("media.startRecord(") + path + ")");
    return 0;
  }
  void stopRecord() override { log_->add("media.stopRecord"); }
  void refreshAudioMode(bool) override {}
  void setCaptureEnabled(bool e) override { captureEnabled = e; }
  int enableInEarMonitoring(bool on) override {
    log_->add(std::string("media.enableInEarMonitoring(") + (on ? "1" : "0") + ")");
    return 0;
  }
  int setInEarMonitoringVolume(int) override { return 0; }
  void setCallVolume(int) override {}
  void setAudioRoute(int) override {}
  void setRecordDataObserver(Kiv::DataObserver*, int64_t, int, int, int) override {}
  void setPlaybackDataObserver(Kiv::DataObserver*, int64_t, int, int, int) override {}
  void setInEarMonitoringDataObserver(Kiv::DataObserver*, int64_t, int, int, int) override {}
  Kiv::ChannelPlayer* createChannelPlayer(bool, int, int) override { return nullptr; }
  // All four values go into one line, so a test can match them together, such as
  // "media.applyServerTuning(20,10,0,1)".
  void applyServerTuning(int interval, int loss, int avSync, int pacing) override {
    log_->add("media.applyServerTuning(" + std::to_string(interval) + "," + std::to_string(loss) + "," +
              std::to_string(avSync) + "," + std::to_string(pacing) + ")");
  }
  void configureExternalRecorder(int, int) override {}
  bool pushExternalRecordFrame(const uint8_t*, int) override { return false; }
  // Of all the arguments only the frame size is kept.
  void configureExternalPlayer(Kiv::DataObserver*, int64_t, int, int, int frameSize) override {
    externalFrameSize = frameSize;
  }
  bool hasMixer() override { return true; }
  int getSoundPosition() override { return 0; }
  int getSoundDuration() override { return 0; }
  int setSoundVolume(int v) override { return 0; }
  int setSoundPlayoutVolume(int) override { return 0; }
  int setSoundPublishVolume(int) override { return 0; }
  int getSoundPlayoutVolume() override { return 100; }
  int getSoundPublishVolume() override { return 100; }
  int getEffectsVolume() override { return 100; }
  int setEffectsVolume(int) override { return 0; }
  int setVolumeOfEffect(int, int) override { return 0; }
  void stopSound() override {}
  void stopAllEffects() override {}
  void applyFileDecoderSettings(const Kiv::OnlineEngineValues&) override {}
  bool videoEnabled() override { return videoOn.load(); }
  bool localVideoEnabled() override { return localVideoOn.load(); }
  // Flags first, line second: whoever sees the line also sees the new flags through videoEnabled()
  // and localVideoEnabled(). Booleans print as 1 and 0.
  void setVideoEnabled(bool v, bool l) override {
    videoOn = v;
    localVideoOn = l;
    video("setVideoEnabled(" + std::to_string(v) + "," + std::to_string(l) + ")");
  }
  void setLocalVideoEnabledOnly(bool l) override {
    localVideoOn = l;
    video("setLocalVideoEnabledOnly(" + std::to_string(l) + ")");
  }
  bool previewOn() override { return preview.load(); }
  void setPreviewOn(bool on) override {
    preview = on;
    video("setPreviewOn(" + std::to_string(on) + ")");
  }
  // Follows sendStarted, which startVideoSendStream() and stopVideoSendStream() do not touch. A
  // test that needs a running stream sets the flag itself.
  bool sendStreamStarted() override { return sendStarted.load(); }
  bool localViewSet() override { return viewSet.load(); }
  void localViewModes(int* r, int* m) override { *r = 1, *m = 0; }
  void setCodec(int codec) override { video("setCodec(" + std::to_string(codec) + ")"); }
  void createCall() override { log_->add("video.createCall"); }
  void destroyCall() override { log_->add("video.destroyCall"); }
  void startLocalCapture(bool on) override { video("startLocalCapture(" + std::to_string(on) + ")"); }
  void setLocalVideoSink(bool on) override { video("setLocalVideoSink(" + std::to_string(on) + ")"); }
  void startVideoSendStream(uint32_t uid) override { video("startSend(" + std::to_string(uid) + ")"); }
  void stopVideoSendStream() override { video("stopSend"); }
  void startVideoRecvStream(uint32_t uid, uint32_t, int, int) override {
    log_->add("video.startRecv(" + std::to_string(uid) + ")");
  }
  void stopVideoRecvStream(uint32_t uid) override { video("stopRecv(" + std::to_string(uid) + ")"); }
  void stopAllVideoRecvStream() override { video("stopAllRecv"); }
  void resetVideoRecvStreamDelay(int) override {}
  void setPublishingAllowed(bool) override {}
  void resetRoomVideoState() override {}
  // A fixed size and rate, whatever encoder configuration was set.
  void encoderSize(int* w, int* h, int* f) override { *w = 480, *h = 640, *f = 15; }
  // Packets as received and rebuilt ones share pushVideo(); the flag is what lets a test tell the
  // two ways apart.
  void pushRemoteVideoData(uint32_t uid, const uint8_t* packet, int length) override {
    pushVideo(uid, packet, length, false);
  }
  void pushRebuiltVideoData(uint32_t uid, const uint8_t* packet, int length) override {
    pushVideo(uid, packet, length, true);
  }
  void pushVideo(uint32_t uid, const uint8_t* packet, int length, bool rebuilt) {
    ++videoPushes;
    // The RTP sequence number behind the 20-byte protocol header, the length, and which way it came.
    if (packet != nullptr && length >= 24) {
      // Held just for the list. It is released before the hook runs, so the hook may take
      // videoMutex itself or push again.
      std::lock_guard<std::mutex> lock(videoMutex);
      // Bytes 22 and 23 are bytes 2 and 3 of the RTP header, high byte first: 0x12, 0x34 gives
      // 0x1234. This is why 24 bytes are the least that can be listed.
      videoPushed.push_back({static_cast<uint16_t>((packet[22] << 8) | packet[23]), length, rebuilt});
    }
    // Runs for null and short packets too, on the pushing thread. Set the hook before packets
    // flow, since the function object has no lock.
    if (onVideoPush) onVideoPush(uid);
  }
  // Null while no coder is set, which tells the engine to send without repair packets. The pointer
  // is borrowed and ends with videoFec.
  Kiv::FecRepairSender* videoFecSender() override { return videoFec.get(); }
  void setLocalVideoView(const Kiv::VideoView&) override {}
  void setRemoteVideoView(const Kiv::VideoView&) override {}
  void setLocalRenderMode(int r, int m) override {
    video("setLocalRenderMode(" + std::to_string(r) + "," + std::to_string(m) + ")");
  }
  void setRemoteRenderMode(uint32_t, int, int) override {}
  void toggleCameraFacing(int* f) override {
    *f = 0;
    video("toggleCameraFacing");
  }
  void setVideoEncoderConfiguration(const Kiv::VideoEncoderConfiguration&) override {}
  void reapplyVideoEncoderConfiguration() override {}
  void changeVideoEncoderForRemoteViews(int, int) override {}
  // Logged although it returns nothing, so a test can see when the engine asked.
  std::vector<Kiv::ViewSize> takeRemoteViewSizes() override {
    video("takeRemoteViewSizes");
    return {};
  }
  void applyOnlineVideo(const Kiv::OnlineVideoSettings&) override {}
  bool cameraQuery(int) override { return false; }
  float getCameraMaxZoomFactor() override { return 1.0f; }
  // The two values are cut to whole numbers for the line: which 2 with 1.9 and 0 logs
  // "video.cameraCommand(2,1,0)".
  void cameraCommand(int which, float a, float b) override {
    video("cameraCommand(" + std::to_string(which) + "," + std::to_string(static_cast<int>(a)) + "," +
          std::to_string(static_cast<int>(b)) + ")");
  }
  int registerVideoFrameObserver(Kiv::VideoFrameObserver*) override { return 0; }
  int setBeautyEffectOptions(bool, const Kiv::BeautyOptions&) override { return 0; }
  int setExternalVideoSource(bool, bool) override { return 0; }
  int pushExternalVideoFrame(Kiv::ExternalVideoFrame*) override { return 0; }

  // The video decisions, in order, as "video.<call>" lines.
  void video(const std::string& call) { log_->add("video." + call); }

  // Returns a copy made under the lock, so a concurrent setAudioConfig() cannot change it while a
  // test compares fields.
  Kiv::AudioConfig config() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastConfig;
  }

  // This and playVolume start at -1, which stands for "never set" and differs from a volume of 0.
  std::atomic<int> micVolume{-1};
  std::atomic<int> playVolume{-1};
  std::atomic<bool> captureEnabled{true};
  std::atomic<int> externalFrameSize{0};
  std::atomic<int> videoPushes{0};
  // Video state a test puts the media in.
  std::atomic<bool> preview{false};
  std::atomic<bool> sendStarted{false};
  std::atomic<bool> viewSet{false};
  // Runs in each push, as the video engine's packet hook and first-frame events do.
  std::function<void(uint32_t uid)> onVideoPush;
  std::mutex videoMutex;
  // One entry per listed push. The length is that of the whole packet, including the 20 bytes in
  // front of the RTP header.
  struct VideoPush {
    uint16_t seq;
    int length;
    bool rebuilt;
  };
  std::vector<VideoPush> videoPushed;  // guarded by videoMutex
  // The send stream's video FEC coder, as the video engine would hold it while a stream runs; set
  // and cleared by a test on the thread that sends video.
  std::unique_ptr<Kiv::FecRepairSender> videoFec;

 private:
  CallLog* log_;
  // Guards made and lastConfig. The pushed video packets have videoMutex instead.
  std::mutex mutex_;
  std::vector<FakeSource*> made;  // not owned: the engine deletes them
  Kiv::AudioConfig lastConfig;
};

// Records every callback; `reenter` (when set) runs inside each callback, as an application that
// calls the engine from its callbacks would.
class RecordingObserver : public Kiv::ChannelObserver {
 public:
  CallLog log;
  std::function<void(const std::string& call)> reenter;

  // The only join line with all five arguments; muted prints as 0 or 1. Tests match this text, so
  // changing the format of a line breaks them.
  void onJoinSuccess(const char* room, uint32_t uid, int role, bool muted, const char* name) override {
    add("onJoinSuccess(" + std::string(room) + "," + std::to_string(uid) + "," + std::to_string(role) + "," +
        std::to_string(muted) + "," + name + ")");
  }
  // Shorter than the first join's line: the muted flag and the name are left out.
  void onReJoinSuccess(const char* room, uint32_t uid, int role, bool muted, const char* name) override {
    add("onReJoinSuccess(" + std::string(room) + "," + std::to_string(uid) + "," + std::to_string(role) + ")");
  }
  void onOtherJoin(uint32_t uid, int role, bool muted, const char* name) override {
    add("onOtherJoin(" + std::to_string(uid) + "," + std::to_string(role) + "," + std::to_string(muted) + "," + name +
        ")");
  }
  void onJoinFail(int code, const char* message) override {
    add("onJoinFail(" + std::to_string(code) + "," + message + ")");
  }
  void onConnectionBreak() override { add("onConnectionBreak()"); }
  void onConnectionLost() override { add("onConnectionLost()"); }
  // The message is dropped here but kept by onError(), so a warning is matched by its code alone,
  // as in "onWarning(1012)".
  void onWarning(int code, const char* message) override { add("onWarning(" + std::to_string(code) + ")"); }
  void onError(int code, const char* message) override {
    add("onError(" + std::to_string(code) + "," + message + ")");
  }
  void onLeave() override { add("onLeave()"); }
  void onOtherLeave(uint32_t uid, int role, const char* name) override {
    add("onOtherLeave(" + std::to_string(uid) + "," + std::to_string(role) + ")");
  }
  // Entries are uid/voice/level/name, joined by semicolons:
  // "onTalkingVolumeIndication(7/1/30/bob;8/0/0/eve)". A count of 0 gives empty parentheses.
  void onTalkingVolumeIndication(const Kiv::AudioVolumeInfo* v, int count) override {
    std::string line = "onTalkingVolumeIndication(";
    for (int i = 0; i < count; ++i) {
      line += (i ? ";" : "") + std::to_string(v[i].uid) + "/" + std::to_string(v[i].voice) + "/" +
              std::to_string(v[i].level) + "/" + v[i].userName;
    }
    add(line + ")");
  }
  void onMuteStatusChanged(uint32_t uid, bool muted, const char* name) override {
    add("onMuteStatusChanged(" + std::to_string(uid) + "," + std::to_string(muted) + ")");
  }
  void onRoleStatusChanged(uint32_t uid, int role, const char* name) override {
    add("onRoleStatusChanged(" + std::to_string(uid) + "," + std::to_string(role) + ")");
  }
  // Of the statistics only the round-trip time is written; the other values are not visible to a
  // test that reads the log.
  void onNetworkStats(uint32_t uid, int tx, int rx, const Kiv::NetworkStats* s, const char* name) override {
    add("onNetworkStats(" + std::to_string(uid) + "," + std::to_string(tx) + "," + std::to_string(rx) + "," +
        std::to_string(s->rtt) + "," + name + ")");
  }
  // Leaves no line and does not run reenter, so route changes cannot disturb a test that compares
  // the whole log.
  void onAudioRouteChanged(int) override {}
  void onSoundStateChanged(int state) override { add("onSoundStateChanged(" + std::to_string(state) + ")"); }
  void onEffectFinished(int id) override { add("onEffectFinished(" + std::to_string(id) + ")"); }
  void onUserEnableVideo(uint32_t uid, bool e, const char*) override {
    add("onUserEnableVideo(" + std::to_string(uid) + "," + std::to_string(e) + ")");
  }
  void onUserEnableLocalVideo(uint32_t uid, bool e, const char*) override {
    add("onUserEnableLocalVideo(" + std::to_string(uid) + "," + std::to_string(e) + ")");
  }
  void onUserMuteVideo(uint32_t uid, bool m, const char*) override {
    add("onUserMuteVideo(" + std::to_string(uid) + "," + std::to_string(m) + ")");
  }
  void onFirstLocalVideoFrame(int w, int h, int, const char*) override {
    add("onFirstLocalVideoFrame(" + std::to_string(w) + "," + std::to_string(h) + ")");
  }
  void onFirstLocalVideoFramePublished(int, const char*) override { add("onFirstLocalVideoFramePublished()"); }
  void onFirstRemoteVideoDecoded(uint32_t uid, int w, int h, int, const char*) override {
    add("onFirstRemoteVideoDecoded(" + std::to_string(uid) + "," + std::to_string(w) + "," + std::to_string(h) + ")");
  }
  void onFirstRemoteVideoFrame(uint32_t uid, int w, int h, int, const char*) override {
    add("onFirstRemoteVideoFrame(" + std::to_string(uid) + "," + std::to_string(w) + "," + std::to_string(h) + ")");
  }
  void onChannelRelayStateChanged(int state, int code) override {
    add("onChannelRelayStateChanged(" + std::to_string(state) + "," + std::to_string(code) + ")");
  }

 private:
  // Logs first, and CallLog has released its lock by the time reenter runs, so the function can
  // read the log and find the current call in it. It runs on the thread that made the callback,
  // and it is called again for any callback its own engine calls cause.
  void add(const std::string& call) {
    log.add(call);
    if (reenter) reenter(call);
  }
};

}  // namespace kivtest

#endif  // KIV_TESTS_CHANNEL_ENGINE_FAKE_MEDIA_H_

// Kiv::AudioEngineImpl: owns the filter factory, the device graph while started, the two streams
// and the observer paths through which PCM leaves and re-enters the pipeline.
#ifndef KIV_AUDIO_AUDIO_ENGINE_IMPL_H_
#define KIV_AUDIO_AUDIO_ENGINE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_stream.h"
#include "audio/message_block.h"
#include "audio/resampler.h"
#include "ChannelEngine/audio_config.h"

struct Filter;
struct FilterFactory;
struct LogHandler;
struct RtpProfile;
struct SoundDevice;

namespace Kiv {

class AudioGraph;

// One PCM observer with the format it wants and its conversion both ways.
// The OpenSL ES card, by its "<kind>: <name>" id.
inline constexpr char kOpenSlesSoundDeviceId[] = "openSLES: android sound card";

struct ObserverPath {
  DataObserver* observer = nullptr;
  int64_t id = 0;
  int bufSize = 0;
  int sampleRate = 0;
  int channels = 0;
  Bufferizer buffer;
  std::unique_ptr<PrivateResampler> forward;   // engine format -> observer format
  std::unique_ptr<PrivateResampler> backward;  // observer format -> engine format
  std::vector<uint8_t> chunk;                  // one observer buffer, reused every frame
  std::mutex mutex;  // between start/stop and the delivery thread

  // The application's observer and the format it wants; takes effect at the next start.
  void setObserver(DataObserver* o, int64_t observerId, int rate, int ch, int bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    observer = o;
    id = observerId;
    sampleRate = rate;
    channels = ch;
    bufSize = bytes;
  }
};

class AudioEngineImpl : public AudioEngineBase2, public StreamHost {
 public:
  AudioEngineImpl();
  ~AudioEngineImpl() override;

  // The construction steps that can fail; 0 or -1 with the message in `error`.
  int build(std::string* error);

  // AudioEngine
  void setAudioParams(const int params[10]) override;
  AudioStream* getOutputStream() override;
  AudioStream* getDownlinkStream() override;
  AudioStream* getInputStream() override;
  AudioStream* getUplinkStream() override;
  int detectEcho() override;
  void setRecordEventObsever(EventObserver* observer, int intervalMs, int64_t observerId) override;
  void setRecordDataObsever(DataObserver* observer, int64_t observerId, int samplerate, int channels,
                            int bufSize) override;
  void setPlaybackDataObsever(DataObserver* observer, int64_t observerId, int samplerate, int channels,
                              int bufSize) override;
  int engineStart(int mode) override;
  bool engineIsStarted() override { return mStarted.load(); }
  void adjustMicVolume(int volume) override;
  void adjustPlayVolume(int volume) override;
  void enableHowlingSuppression(bool enable) override {}
  int startRecord(const char* path) override;
  void stopRecord() override;
  int setInEarMonitoringDataObserver(DataObserver* observer, int64_t observerId, int samplerate,
                                     int channels, int bufSize) override;
  int enableInEarMonitoring(bool enable) override;
  int setInEarMonitoringVolume(int volume) override;
  void engineStop() override;
  AudioConfig* getAudioConfig() override { return &mConfig; }
  int reservedQuery() override { return 0; }
  FilterFactory* getFilterFactory() override { return mFactory; }
  void setCustomRecorder(CustomRecorder* recorder) override { mCustomRecorder.store(recorder); }
  void setCustomPlayer(CustomPlayer* player) override { mCustomPlayer.store(player); }
  void setAudioConfig(const AudioConfig& config) override;
  void reservedStore(const int32_t block[7]) override;
  void refreshAudioMode(bool speaker) override;
  void setMusicPlaying(bool playing) override;
  void setUplinkEncodeMode(int mode) override;
  void improveAudioQuality(bool music) override;
  void setCaptureEnabled(bool enabled) override { mCaptureEnabled.store(enabled); }
  int reservedSize() override { return 2048; }
  int64_t getCapturedBytes() override { return mCapturedBytes.load(); }
  int64_t getStartTimeMs() override { return mStartTimeMs.load(); }
  void setAudioRoute(int route) override;
  int changeEngineMode(int mode) override;
  int getUplinkEncodeMode() override;
  void pushPlaybackData(int16_t* pcm, int length) override;
  int getSampleRate() override { return config().samplerate; }
  EventObserver* getRecordEventObserver() override { return mRecordEventObserver.load(); }
  DataObserver* getRecordDataObserver() override { return mRecordPath.observer; }
  DataObserver* getPlaybackDataObserver() override { return mPlaybackPath.observer; }
  int changeWorkmode(int workmode) override;
  int channelEngineStart(int mode) override;
  void setCallVolume(int volume) override;
  bool engineIsRunning() override { return mStarted.load(); }

  // StreamHost
  FilterFactory* filterFactory() override { return mFactory; }
  int sampleRate() override { return config().samplerate; }
  int channels() override { return config().channels; }
  int uplinkBitrate(bool musicQuality) override;

  int currentRoute() const { return mRoute.load(); }
  int workMode() const { return mWorkMode.load(); }
  bool musicPlaying() const { return mMusicPlaying.load(); }
  AudioGraph* graphForTesting() const { return mGraph; }

 private:
  int start(int mode, bool lock);
  int startLocked(int mode);
  void stop(bool restart, bool lock);
  void stopLocked(bool restart);
  void restoreAndroidMode();

  // Runs on the device graph's sink delivery thread.
  static void onCapturedFrame(uint8_t* data, int length, uint16_t sequence, uint32_t timestamp,
                              void* context);
  // Runs on the device graph's ticker thread.
  static void onInEarFrame(const uint8_t* pcm, int bytes, int unused1, int unused2, void* context);
  static void onGraphEvent(void* context, Filter* f, uint32_t event, void* arg);
  void handleCapturedFrame(uint8_t* data, int length);
  void setupObserverPath(ObserverPath* path);
  void teardownObserverPath(ObserverPath* path);
  // Passes one frame through an observer path; `deliver` takes each resulting frame.
  template <class Deliver>
  void runObserverPath(ObserverPath* path, uint8_t* data, int length, const Deliver& deliver);
  void carryStreamVolume(int newMode);

  // A copy of the configuration, safe against a concurrent setAudioConfig.
  AudioConfig config() const {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    return mConfig;
  }

  AudioConfig mConfig;
  mutable std::mutex mConfigMutex;  // guards mConfig against the engine's other threads
  LogHandler* mLogHandler = nullptr;
  FilterFactory* mFactory = nullptr;
  std::recursive_mutex mMutex;

  std::atomic<bool> mStarted{false};
  std::atomic<int> mWorkMode{kWorkModeTalk};
  std::atomic<int64_t> mCapturedBytes{-1};
  std::atomic<int64_t> mStartTimeMs{0};

  std::atomic<bool> mInEarEnabled{false};
  std::atomic<int> mInEarVolume{100};
  std::atomic<DataObserver*> mInEarObserver{nullptr};
  std::atomic<int64_t> mInEarObserverId{0};
  int mInEarSampleRate = -1;
  int mInEarChannels = -1;
  int mInEarBufSize = -1;

  OutputStreamImpl* mDownlink = nullptr;
  InputStreamImpl* mUplink = nullptr;

  std::atomic<bool> mCaptureEnabled{true};
  std::atomic<int> mRoute{kAudioRouteSpeaker};
  std::atomic<bool> mRouteSet{false};
  std::atomic<bool> mMusicPlaying{false};

  AudioGraph* mGraph = nullptr;
  RtpProfile* mProfile = nullptr;

  std::atomic<EventObserver*> mRecordEventObserver{nullptr};
  std::atomic<int64_t> mRecordEventObserverId{0};
  int mRecordEventIntervalMs = 0;
  ObserverPath mRecordPath;
  ObserverPath mPlaybackPath;
  // Guards the graph pointer for the delivery threads and the unlocked operations; never held while
  // a thread is joined that takes it.
  std::mutex mGraphMutex;

  std::atomic<CustomRecorder*> mCustomRecorder{nullptr};
  std::atomic<CustomPlayer*> mCustomPlayer{nullptr};
  int32_t mReserved[7] = {};
};

// Test seam: replaces the device-information loader the build uses (null restores the default).
void setDeviceInfoLoaderForTesting(bool (*loader)());

}  // namespace Kiv

#endif  // KIV_AUDIO_AUDIO_ENGINE_IMPL_H_

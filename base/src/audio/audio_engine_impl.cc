/*
 * Builds and tears down the audio engine and carries the application's settings, observers and
 * recording requests to its parts. A build sets up logging, device hooks, factory and streams in
 * that order, and the destructor undoes them after stopping the engine. Start, stop, recording,
 * in-ear monitoring and echo detection run under the recursive mMutex, while the two gain setters
 * take only mGraphMutex and configuration copies take mConfigMutex. The channel count lives both
 * in mConfig and in the factory settings, so code that changes one updates the other. Device graph
 * calls are made only while the engine is started.
 */
#include "audio/audio_engine_impl.h"

#include <android/log.h>

#include <algorithm>
#include <cstring>

#include "audio/audio_engine_platform.h"
#include "audio/audio_graph.h"
#include "audio/devices/custom_device.h"
#include "audio/devices/echo_calibrator.h"
#include "audio/devices/sound_device.h"
#include "audio/echo_canceller.h"
#include "audio/filter_factory.h"
#include "audio/gain_filter.h"
#include "ChannelEngine/sound_card.h"
#include "foundation/clock.h"
#include "foundation/file_utils.h"
#include "foundation/jni_env.h"
#include "foundation/log_core.h"
#include "foundation/settings.h"

namespace Kiv {

// Defined in audio_engine.cc and declared by hand here, so a change of its signature there has to
// be repeated here or the link fails.
void clearAudioEngineInstance(AudioEngineImpl* engine);

namespace {

constexpr char kVersionNumber[] = "220909";
constexpr char kVersionHash[] = "30cbfa98";


// Null selects loadDeviceInfo. It is read while build() runs, so a replacement has to be set
// before the engine is built.
bool (*g_device_info_loader)() = nullptr;

bool loadDeviceInfoForBuild() { return g_device_info_loader ? g_device_info_loader() : loadDeviceInfo(); }

// The destination needs room for 256 bytes: a text of 300 characters is cut to 255 and the
// terminator lands at index 255.
void copyText(char* destination, const std::string& text) {
  // The factory's device texts hold at most 255 characters.
  size_t n = std::min<size_t>(text.size(), 255);
  std::memcpy(destination, text.data(), n);
  destination[n] = '\0';
}

// The Application of the process through ActivityThread.currentApplication(), or null.
jobject currentApplication(JNIEnv* env) {
  if (!env) return nullptr;
  jclass cls = findClassAnyThread(env, "android/app/ActivityThread");
  if (!cls) {
    __android_log_print(ANDROID_LOG_ERROR, kLogDomain, "Cannot find class: android.app.ActivityThread");
    return nullptr;
  }
  jmethodID method = env->GetStaticMethodID(cls, "currentApplication", "()Landroid/app/Application;");
  // The exception check stands first so that it runs even when the lookup gave null; a
  // NoSuchMethodError left pending would make the JNI calls that follow illegal.
  if (clearJniException(env, "ActivityThread.currentApplication") || !method) {
    __android_log_print(ANDROID_LOG_ERROR, kLogDomain,
                        "Cannot find method: currentApplication() in ActivityThread.");
    env->DeleteLocalRef(cls);
    return nullptr;
  }
  // Yields a local reference that passes to the caller; build() deletes it once the device
  // information is loaded.
  jobject application = env->CallStaticObjectMethod(cls, method);
  if (clearJniException(env, "ActivityThread.currentApplication()")) application = nullptr;
  env->DeleteLocalRef(cls);
  return application;
}

}  // namespace

void setDeviceInfoLoaderForTesting(bool (*loader)()) { g_device_info_loader = loader; }

// Only prepares the two buffers, which the destructor releases in any case; what can fail is left
// to build(), which can report it.
AudioEngineImpl::AudioEngineImpl() {
  bufferizer_init(&mRecordPath.buffer);
  bufferizer_init(&mPlaybackPath.buffer);
}

// A failed device query does not return early: the code is kept and the function runs on, so the
// stored context and the local reference are released on both paths. Factory and streams already
// exist by then, and the destructor frees them when GetEngineInstance deletes the failed engine.
int AudioEngineImpl::build(std::string* error) {
  mLogHandler = applyStoredLogSettings();
  log_info_printf("KivAudio version: %s_%s", kVersionNumber, kVersionHash);

  JNIEnv* env = getJniEnv();
  jobject application = currentApplication(env);
  // Set ahead of the device queries below. A JNIEnv belongs to its thread and the application is a
  // local reference, so neither may stay stored after this function.
  setDeviceInfoContext(env, application);

  log_info_printf("device rate=%d, input size=%d, output size=%d, lowlatency=%d", getDeviceSampleRate(),
                  getInputBufferSize(), getOutputBufferSize(), isLowLatencySupported() ? 1 : 0);

  // The devices ask the platform hooks while they are detected, so they go in before the factory.
  installAudioDevicePlatforms();
  mFactory = factory_create_with_voice();
  factory_register_filter(mFactory, &kEchoCancellerDesc);
  factory_set_current(mFactory);
  factory_get_settings(mFactory)->channels = mConfig.channels;

  // The streams get the factory, sample rate and bitrate through this engine as their StreamHost,
  // so the factory is created before them and destroyed after them.
  mDownlink = new OutputStreamImpl(this);
  mUplink = new InputStreamImpl(this);

  int code = 0;
  if (!loadDeviceInfoForBuild()) {
    code = -1;
    *error = "Fail to get device info";
  } else {
    log_info_printf("Device manufacturer: %s, model: %s, platform: %s, version: %s",
                    getDeviceManufacturer().c_str(), getDeviceModel().c_str(), getDevicePlatform().c_str(),
                    getDeviceVersion().c_str());
    EngineSettings* settings = factory_get_settings(mFactory);
    copyText(settings->manufacturer, getDeviceManufacturer());
    copyText(settings->model, getDeviceModel());
    copyText(settings->version, getDeviceVersion());
  }

  // The collector is done with the Application; the stored context must not outlive it.
  setDeviceInfoContext(nullptr, nullptr);
  // Deleted explicitly because a native thread that stays attached would otherwise hold the
  // reference until it detaches.
  if (env && application) env->DeleteLocalRef(application);
  return code;
}

// The order matters: the engine stops before the streams and the factory it works with are
// deleted. This also runs after a failed build.
AudioEngineImpl::~AudioEngineImpl() {
  log_info_printf("AudioEngine free begin");
  engineStop();
  // Has to come before mCustomRecorder is cleared below, since an application-fed recorder means
  // the Android mode is left alone.
  if (!mCustomRecorder.load()) restoreAndroidMode();
  delete mDownlink;
  mDownlink = nullptr;
  delete mUplink;
  mUplink = nullptr;
  if (mFactory) {
    // The current factory is reset only if it is still this one, so a factory set by someone else
    // stays in place.
    if (factory_get_current() == mFactory) factory_set_current(nullptr);
    factory_destroy(mFactory);
    mFactory = nullptr;
  }
  restoreAudioDevicePlatforms();
  clearAudioEngineInstance(this);
  mCustomRecorder.store(nullptr);
  mCustomPlayer.store(nullptr);
  bufferizer_uninit(&mRecordPath.buffer);
  bufferizer_uninit(&mPlaybackPath.buffer);
  log_info_printf("AudioEngine free end");
  // Removed last so that the closing log line above still reaches the handler.
  if (mLogHandler) {
    log_remove_handler(mLogHandler);
    mLogHandler = nullptr;
  }
}

void AudioEngineImpl::setAudioParams(const int params[10]) {
  if (!params) return;
  int channels;
  {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    // Starts from the present configuration so that only rate and channels change; for example
    // params[7] = 16000 and params[8] = 1 ask for 16 kHz mono and leave the bitrates and modes as
    // they were.
    AudioConfig requested = mConfig;
    requested.samplerate = params[7];
    requested.channels = params[8];
    mConfig = boundedAudioConfig(requested, mConfig, "setAudioParams");
    channels = mConfig.channels;
  }
  factory_get_settings(mFactory)->channels = channels;
}

AudioStream* AudioEngineImpl::getOutputStream() { return getDownlinkStream(); }

AudioStream* AudioEngineImpl::getDownlinkStream() {
  log_info_printf("getDownlinkStream");
  return mDownlink;
}

AudioStream* AudioEngineImpl::getInputStream() { return getUplinkStream(); }

AudioStream* AudioEngineImpl::getUplinkStream() {
  log_info_printf("getUplinkStream");
  return mUplink;
}

int AudioEngineImpl::detectEcho() {
  // The calibration drives the same devices (and the application-fed device's shared state) the
  // running graph uses, and stopping it would halt them: refused while started. The control lock
  // keeps a start out until it is done.
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (mStarted.load()) {
    log_warning_printf("detectEcho refused: the engine is started");
    return -1;
  }
  SoundDeviceManager* manager = factory_get_sound_device_manager(mFactory);
  // Each pointer is loaded once, so the device chosen below and the object handed to the
  // calibration agree even if setCustomRecorder or setCustomPlayer runs meanwhile.
  CustomRecorder* recorder = mCustomRecorder.load();
  CustomPlayer* player = mCustomPlayer.load();
  EngineSettings* settings = factory_get_settings(mFactory);
  SoundDevice* playback = player ? sound_device_find_playback(manager, kCustomSoundDeviceId)
                                 : sound_device_find_by_id(manager, kOpenSlesSoundDeviceId);
  SoundDevice* capture;
  if (recorder) {
    capture = sound_device_find_capture(manager, kCustomSoundDeviceId);
    // Written in both branches, because the settings outlive this call and would otherwise keep
    // the value of an earlier run.
    settings->application_capture = 1;
  } else {
    capture = sound_device_default_capture(manager);
    settings->application_capture = 0;
  }
  int delay = echo_calibration_run(mFactory, playback, capture, config().samplerate, recorder, player);
  log_info_printf("detect echo=%d", delay);
  return delay;
}

void AudioEngineImpl::setRecordEventObsever(EventObserver* observer, int intervalMs, int64_t observerId) {
  log_info_printf("setRecordEventObsever %p, intervalMs=%d, observerId=%lld", static_cast<void*>(observer),
                  intervalMs, static_cast<long long>(observerId));
  // The id is stored before the pointer, so a thread that loads the new observer and then the id
  // cannot get the id from before this call.
  mRecordEventObserverId.store(observerId);
  mRecordEventIntervalMs = intervalMs;
  mRecordEventObserver.store(observer);
  mUplink->setRecordEventObserver(observer, intervalMs, observerId);
}

void AudioEngineImpl::setRecordDataObsever(DataObserver* observer, int64_t observerId, int samplerate,
                                           int channels, int bufSize) {
  log_info_printf("setRecordDataObsever %p, observerId=%lld, samplerate=%d, channels=%d, bufSize=%d",
                  static_cast<void*>(observer), static_cast<long long>(observerId), samplerate, channels,
                  bufSize);
  mRecordPath.setObserver(observer, observerId, samplerate, channels, bufSize);
}

void AudioEngineImpl::setPlaybackDataObsever(DataObserver* observer, int64_t observerId, int samplerate,
                                             int channels, int bufSize) {
  log_info_printf("setPlaybackDataObsever %p, observerId=%lld, samplerate=%d, channels=%d, bufSize=%d",
                  static_cast<void*>(observer), static_cast<long long>(observerId), samplerate, channels,
                  bufSize);
  mPlaybackPath.setObserver(observer, observerId, samplerate, channels, bufSize);
}

int AudioEngineImpl::engineStart(int mode) {
  if (isChannelEngineMode()) {
    log_error_printf("engine in invalid state");
    return -1;
  }
  log_info_printf("engine start mode=%d", mode);
  return start(mode, true);
}

int AudioEngineImpl::channelEngineStart(int mode) {
  if (!isChannelEngineMode()) {
    log_error_printf("channel engine in invalid state");
    return -1;
  }
  log_info_printf("channel engine mode=%d", mode);
  return start(mode, true);
}

// The destructor calls this too, even for an engine that was never started.
void AudioEngineImpl::engineStop() {
  log_info_printf("engine stop begin");
  stop(false, true);
  log_info_printf("engine stop end");
}

namespace {

// 100 gives 1.0 and 250 gives 2.5; 400 and above give 4.0.
float volumeGain(int volume) { return std::min(static_cast<float>(volume) / 100.0f, 4.0f); }

}  // namespace

void AudioEngineImpl::adjustMicVolume(int volume) {
  log_info_printf("adjustMicVolume=%d", volume);
  float gain = volumeGain(volume);
  // The mutex keeps the graph from going away between the check and the call. The gain is not
  // stored here, so a call while stopped changes nothing.
  std::lock_guard<std::mutex> lock(mGraphMutex);
  if (mStarted.load() && mGraph && mGraph->sendGain()) filter_call_method(mGraph->sendGain(), kGainSetGain, &gain);
}

void AudioEngineImpl::adjustPlayVolume(int volume) {
  log_info_printf("adjustPlayVolume=%d", volume);
  float gain = volumeGain(volume);
  std::lock_guard<std::mutex> lock(mGraphMutex);
  if (mStarted.load() && mGraph && mGraph->receiveGain())
    filter_call_method(mGraph->receiveGain(), kGainSetGain, &gain);
}

int AudioEngineImpl::startRecord(const char* path) {
  log_info_printf("startRecord=%s", path ? path : "(null)");
  // The control lock keeps the graph alive (start and stop take it); the graph mutex, which every
  // downlink frame takes, is not held while the file is created and its header written.
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (!mStarted.load() || !mGraph || !path) return -1;
  char dir[1024];
  getDirName(path, dir, sizeof(dir));
  // Directories are created only when the directory part itself contains a slash. A failure code
  // from makeDirs goes to the caller unchanged, so callers should test for nonzero and not just
  // -1.
  if (std::strchr(dir, '/')) {
    int rc = makeDirs(dir, 0755);
    if (rc != 0) return rc;
  }
  // Recording begins only once the graph has accepted the path.
  if (mGraph->setRecordPath(path) != 0) return -1;
  return mGraph->beginRecording();
}

void AudioEngineImpl::stopRecord() {
  log_info_printf("stopRecord");
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (mStarted.load() && mGraph) mGraph->endRecording();
}

int AudioEngineImpl::setInEarMonitoringDataObserver(DataObserver* observer, int64_t observerId, int samplerate,
                                                    int channels, int bufSize) {
  log_info_printf("setInEarMonitoringDataObserver %p, observerId=%lld, samplerate=%d, channels=%d, bufSize=%d",
                  static_cast<void*>(observer), static_cast<long long>(observerId), samplerate, channels,
                  bufSize);
  // The values are only stored here; nothing is passed to a graph that is already running.
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mInEarObserverId.store(observerId);
  mInEarObserver.store(observer);
  mInEarSampleRate = samplerate;
  mInEarChannels = channels;
  mInEarBufSize = bufSize;
  return 0;
}

int AudioEngineImpl::enableInEarMonitoring(bool enable) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // The flag is kept even while stopped; a running graph is told at once. The volume setter below
  // works the same way.
  mInEarEnabled.store(enable);
  if (mStarted.load() && mGraph) mGraph->enableInEarMonitoring(enable);
  return 0;
}

int AudioEngineImpl::setInEarMonitoringVolume(int volume) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mInEarVolume.store(volume);
  if (mStarted.load() && mGraph) mGraph->setInEarMonitoringVolume(volume);
  return 0;
}

void AudioEngineImpl::setAudioConfig(const AudioConfig& requested) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  AudioConfig config;
  {
    // Taken inside mMutex, so code holding mConfigMutex must not go on to take mMutex. The mutex
    // is not recursive either: calling config() in this block would deadlock.
    std::lock_guard<std::mutex> config_lock(mConfigMutex);
    // The graph sizes its buffers from these values: one the engine cannot run with keeps the last.
    config = boundedAudioConfig(requested, mConfig, "setAudioConfig");
    mConfig = config;
  }
  // Uses the bounded value, not the requested one, so the factory and mConfig agree; the log line
  // below likewise shows what was really stored.
  factory_get_settings(mFactory)->channels = config.channels;
  log_info_printf(
      "set AudioConfig ch=%d, rate=%d, audio_mode=%d, record_type=%d, playback_type=%d, "
      "opensles_record_mode=%d,opensles_playback_mode=%d, aec_delay=%d, aec_mode=%d, agc_mode=%d, "
      "ans_mode=%d",
      config.channels, config.samplerate, config.audio_mode, config.record_type, config.playback_type,
      config.opensles_record_mode, config.opensles_playback_mode, config.aec_delay, config.aec_mode,
      config.agc_mode, config.ans_mode);
}

void AudioEngineImpl::reservedStore(const int32_t block[7]) {
  // The size comes from the member because an array parameter is just a pointer, whose sizeof
  // would be that of an address. The caller must supply all 7 values, 28 bytes.
  if (block) std::memcpy(mReserved, block, sizeof(mReserved));
}

// Needs no lock for the pointer: mUplink is set in build() and stays the same until the
// destructor.
void AudioEngineImpl::setUplinkEncodeMode(int mode) { mUplink->setEncodeMode(mode); }

int AudioEngineImpl::getUplinkEncodeMode() { return mUplink->getEncodeMode(); }

void AudioEngineImpl::improveAudioQuality(bool music) { mUplink->improveAudioQuality(music); }

void AudioEngineImpl::setCallVolume(int volume) { mFactory->call_volume = volume; }

int AudioEngineImpl::uplinkBitrate(bool musicQuality) {
  // Works on a copy taken under mConfigMutex, so a stream may ask for its bitrate while another
  // thread is in setAudioConfig.
  const AudioConfig cfg = config();
  return musicQuality ? cfg.bgm_bitrate : cfg.bitrate;
}

}  // namespace Kiv

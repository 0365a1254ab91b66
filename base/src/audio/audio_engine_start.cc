// Start, stop, routes and modes of Kiv::AudioEngineImpl.
#include <cmath>
#include <cstring>

#include "audio/audio_engine_impl.h"
#include "audio/audio_engine_platform.h"
#include "audio/audio_graph.h"
#include "audio/devices/audio_routing.h"
#include "audio/devices/custom_device.h"
#include "audio/devices/sound_device.h"
#include "audio/echo_canceller.h"
#include "audio/file_player.h"
#include "audio/filter_factory.h"
#include "audio/payload.h"
#include "audio/voice_activity.h"
#include "ChannelEngine/sound_card.h"
#include "foundation/clock.h"
#include "foundation/log_core.h"
#include "foundation/settings.h"

namespace Kiv {
namespace {

// The number under which the L16 format is stored in the profile and then looked up by
// AudioGraph::start. Both uses must agree, or the graph finds no payload and refuses to start.
constexpr int kPayloadNumber = 96;
constexpr int kVadHangoverMs = 2500;
constexpr float kVadSpeechThreshold = 0.9f;

// Turns the canceller's bypass on or off. The method reads a single byte, so a uint8_t is passed
// rather than an int. A null filter is accepted, since AudioGraph::start destroys the canceller
// when cancellation is not wanted.
void setBypass(Filter* ec, bool on) {
  if (!ec) return;
  uint8_t value = on ? 1 : 0;
  filter_call_method(ec, kAecSetBypass, &value);
}

}  // namespace

// With lock false the caller is responsible for serialising start and stop itself. mMutex is
// recursive, so a thread that already holds it may also pass true.
int AudioEngineImpl::start(int mode, bool lock) {
  if (!lock) return startLocked(mode);
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  return startLocked(mode);
}

void AudioEngineImpl::stop(bool restart, bool lock) {
  if (!lock) return stopLocked(restart);
  std::lock_guard<std::recursive_mutex> guard(mMutex);
  stopLocked(restart);
}

// Resolves the route and devices, publishes the configuration to the factory settings, builds the
// graph and runs it. Returns 1 when already started, -1 when a needed sound card cannot be found,
// and otherwise the result of AudioGraph::start.
int AudioEngineImpl::startLocked(int mode) {
  if (mStarted.load()) return 1;
  {
    // Drops bytes left from an earlier run that did not fill a whole observer chunk; otherwise
    // they would be played or sent at the front of the new run.
    std::lock_guard<std::mutex> lock(mRecordPath.mutex);
    bufferizer_flush(&mRecordPath.buffer);
  }
  {
    std::lock_guard<std::mutex> lock(mPlaybackPath.mutex);
    bufferizer_flush(&mPlaybackPath.buffer);
  }
  const AudioConfig cfg = config();
  EngineSettings* s = factory_get_settings(mFactory);

  // OpenSL ES or the platform's default device.
  const bool low_latency = isLowLatencySupported();
  // A positive mode forces OpenSL ES, 0 forbids it, and a negative one follows the low-latency
  // support of the phone. For example, -1 gives true on a low-latency phone and false elsewhere,
  // while 1 gives true on both.
  bool sl_capture = (low_latency && cfg.opensles_record_mode != 0) || cfg.opensles_record_mode > 0;
  bool sl_playback = (low_latency && cfg.opensles_playback_mode != 0) || cfg.opensles_playback_mode > 0;
#if defined(__i386__) || defined(__x86_64__)
  // Applied before the route overrides below, so a headset or Bluetooth override of 0 can still
  // turn OpenSL ES off here.
  sl_capture = sl_playback = true;
  log_info_printf("android x86/64 device");
#endif

  // A route set through setAudioRoute wins over the Java answer. Otherwise Java is asked at each
  // start, except that a Bluetooth answer does not replace a stored speaker route.
  if (!mRouteSet.load()) {
    int route = askJavaAudioRoute();
    if (route >= 0) {
      if (route == kAudioRouteBluetooth && mRoute.load() == kAudioRouteSpeaker) route = kAudioRouteSpeaker;
      mRoute.store(route);
    }
  }
  const int route = mRoute.load();
  s->audio_route = route;
  if (route == kAudioRouteHeadset || route == kAudioRouteBluetooth) {
    const int capture_override =
        route == kAudioRouteHeadset ? cfg.headset_opensles_record_mode : cfg.bluetooth_opensles_record_mode;
    const int playback_override =
        route == kAudioRouteHeadset ? cfg.headset_opensles_playback_mode : cfg.bluetooth_opensles_playback_mode;
    // The override for the attached device refines the general choice: 0 switches OpenSL ES off, a
    // positive value switches it on, and a negative value keeps what was decided above. With
    // sl_capture false, -1 stays false and 1 becomes true.
    sl_capture = capture_override != 0 && (sl_capture || capture_override > 0);
    sl_playback = playback_override != 0 && (sl_playback || playback_override > 0);
  }
  log_info_printf("current audio_route=%d, opensles capture=%d, opensles playback=%d", route, sl_capture ? 1 : 0,
                  sl_playback ? 1 : 0);

  // The settings must be filled before the AudioGraph is constructed: its constructor reads
  // aec_mode from them to pick the echo canceller.
  s->engine_mode = mode;
  s->audio_mode = cfg.audio_mode;
  s->aec_mode = cfg.aec_mode;
  s->agc_mode = cfg.agc_mode;
  s->ans_mode = cfg.ans_mode;
  s->echo_canceller_requested = cfg.aec_mode > 0 ? 1 : 0;
  s->voice_communication_capture = cfg.record_type == 1 ? 1 : 0;
  s->record_type = cfg.record_type;
  s->playback_type = cfg.playback_type;
  s->opensles_record_mode = cfg.opensles_record_mode;
  s->opensles_playback_mode = cfg.opensles_playback_mode;
  s->headset_need_restart = cfg.headset_need_restart;
  s->headset_record_type = cfg.headset_record_type;
  s->headset_aec_pass = cfg.headset_aec_pass;
  s->headset_agc = cfg.headset_agc;
  s->headset_playback_type = cfg.headset_playback_type;
  s->bluetooth_record_type = cfg.bluetooth_record_type;
  s->bluetooth_playback_type_a2dp = cfg.bluetooth_playback_type_a2dp;
  s->bluetooth_playback_type_sco = cfg.bluetooth_playback_type_sco;
  s->bluetooth_aec_pass = cfg.bluetooth_aec_pass;
  s->bluetooth_force_use_sco = cfg.bluetooth_force_use_sco;
  s->ios_ear_monitor_buffer = cfg.ios_ear_monitor_buffer;
  s->ios_headset_remoteio = cfg.ios_headset_remoteio;
  s->opensles_process_check = cfg.opensles_process_check;
  s->wait_delay_factor = cfg.wait_delay_factor;
  // Converts a percentage to a fraction, so 50 becomes 0.5, while each negative value collapses to
  // -1.
  s->ios_min_volume = cfg.ios_min_volume < 0 ? -1.0f : static_cast<float>(cfg.ios_min_volume) / 100.0f;
  s->android_min_volume = cfg.android_min_volume;
  s->use_dtx = cfg.use_dtx;
  s->opus_complexity = cfg.opus_complexity;
  s->ios_ns_level = cfg.ios_ns_level;
  log_info_printf(
      "use AudioConfig ch=%d, rate=%d, audio_mode=%d, record_type=%d, playback_type=%d, "
      "opensles_record_mode=%d,opensles_playback_mode=%d, aec_delay=%d, aec_mode=%d, agc_mode=%d, "
      "ans_mode=%d",
      cfg.channels, cfg.samplerate, cfg.audio_mode, cfg.record_type, cfg.playback_type, cfg.opensles_record_mode,
      cfg.opensles_playback_mode, cfg.aec_delay, cfg.aec_mode, cfg.agc_mode, cfg.ans_mode);

  // Cards.
  SoundDeviceManager* manager = factory_get_sound_device_manager(mFactory);
  // Both pointers are read once, so the cards chosen here and the devices handed to the graph
  // further down agree even if the application swaps them meanwhile.
  CustomRecorder* recorder = mCustomRecorder.load();
  CustomPlayer* player = mCustomPlayer.load();
  SoundDevice* playcard;
  if (player)
    playcard = sound_device_find_playback(manager, kCustomSoundDeviceId);
  else if (sl_playback)
    playcard = sound_device_find_by_id(manager, kOpenSlesSoundDeviceId);
  else
    playcard = sound_device_default_playback(manager);
  SoundDevice* captcard;
  if (recorder) {
    captcard = sound_device_find_capture(manager, kCustomSoundDeviceId);
    s->application_capture = 1;
  } else {
    captcard = sl_capture ? sound_device_find_by_id(manager, kOpenSlesSoundDeviceId) : sound_device_default_capture(manager);
    s->application_capture = 0;
  }
  // Listening can run without a capture card, talking cannot. Both card checks come before the
  // uplink starts or the graph is allocated, so returning here leaves nothing to undo.
  if (mode == kWorkModeTalk && !captcard) {
    log_error_printf("captcard == NULL");
    return -1;
  }
  if (!playcard) {
    log_error_printf("playcard == NULL");
    return -1;
  }

  // Uplink graph, then the device graph.
  mUplink->startGraph();
  // The uplink is already running at this point because captured frames are delivered to it as
  // soon as the graph ticks.
  auto* graph = new AudioGraph(mFactory);
  graph->setTalk(mode == kWorkModeTalk);
  // With these features cleared, the graph creates neither a concealment filter nor a queue
  // control.
  graph->clearFeatures(kGraphConcealment | kGraphLocalPlaying | kGraphRemotePlaying | kGraphFlowControl);
  if (mInEarObserver.load()) graph->setInEarCallback(onInEarFrame, this, mInEarSampleRate, mInEarChannels, mInEarBufSize);

  // The graph does not run at 44100 Hz. It works at 32000 Hz instead, and set44100 makes the
  // network source and sink handle 44100 Hz data at its edges.
  int graph_rate = cfg.samplerate;
  if (cfg.samplerate == 44100) {
    graph_rate = 32000;
    graph->set44100(true, cfg.channels);
  }
  EventObserver* event_observer = mRecordEventObserver.load();
  // The voice activity filter costs processing on each tick, so it is created only when an
  // observer wants events. It is set up for the graph's rate, not the configured one: 32000 when
  // the configuration says 44100.
  if (event_observer && event_observer->eventEnabled(mRecordEventObserverId.load())) {
    FilterDesc* desc = factory_find_desc_by_name(mFactory, "KivVad");
    Filter* vad = desc ? factory_create_filter(mFactory, desc) : nullptr;
    if (vad) {
      filter_add_notify_callback(vad, onGraphEvent, this, true);
      vad_set_interval(vad, mRecordEventIntervalMs);
      vad_filter_configure(vad, graph_rate, 1, kVadHangoverMs, kVadSpeechThreshold);
      vad_set_gain_control(vad, false);
      graph->setVoiceActivityFilter(vad);
    }
  }
  // Prepared before the graph starts, since captured frames pass through mRecordPath from the
  // first tick on.
  setupObserverPath(&mRecordPath);
  setupObserverPath(&mPlaybackPath);
  graph->setCustomDevices(recorder, player);
  graph->setCaptureCallback(onCapturedFrame, this);

  mProfile = rtp_profile_new("dummy");
  PayloadType l16{};
  l16.type = kPayloadAudio;
  l16.clock_rate = graph_rate;
  l16.bits_per_sample = 16;
  l16.normal_bitrate = 0;
  l16.mime_type = "L16";
  l16.channels = cfg.channels == 2 ? 2 : 1;
  // The profile gets a clone because l16 lives on this stack frame, while the profile is kept
  // until stopLocked.
  rtp_profile_set_payload(mProfile, kPayloadNumber, payload_type_clone(&l16));

  // The values 0 and -1 mean no software canceller, and listening never needs one. The graph then
  // destroys the canceller its constructor made.
  const bool ec_requested = cfg.aec_mode != 0 && cfg.aec_mode != -1 && mode != kWorkModeListen;
  // A configured delay is set now and marked as fixed, which keeps AudioGraph::start from
  // replacing it with the capture card's latency.
  if (cfg.aec_delay >= 0 && cfg.aec_mode > 0) {
    if (Filter* ec = graph->echoCanceller()) {
      int delay = cfg.aec_delay;
      filter_call_method(ec, kAecSetDelay, &delay);
    }
    graph->setFixedEchoDelay(true);
  }
  bool agc = cfg.agc_mode >= 1;
  int agc_level = agc ? cfg.agc_mode : 0;
  // On a headset, 0 switches gain control off and 1 forces it on at level 1; other values keep the
  // general setting. With agc_mode 3 and headset_agc 1, the level becomes 1.
  if (route == kAudioRouteHeadset && cfg.headset_agc == 0) {
    agc = false;
    agc_level = 0;
  } else if (route == kAudioRouteHeadset && cfg.headset_agc == 1) {
    agc = true;
    agc_level = 1;
  }
  graph->setAutoGain(agc, agc_level);

  const int rc = graph->start(mProfile, kPayloadNumber, captcard, playcard, ec_requested);
  // The canceller is fetched again because start() may have destroyed it; a pointer kept from
  // before that call could dangle.
  if (Filter* ec = graph->echoCanceller()) setBypass(ec, false);
  // The capture filter fronts whichever device's reader and raises the capture-device error.
  if (Filter* capture = graph->captureFilter()) filter_add_notify_callback(capture, onGraphEvent, this, true);
  {
    // The graph is published only once it is configured, so threads that reach it through
    // mGraphMutex see either null or a graph whose start() has returned.
    std::lock_guard<std::mutex> lock(mGraphMutex);
    mGraph = graph;
  }

  mDownlink->startGraph();
  mWorkMode.store(mode);
  // Counting starts at 0 when talking; a negative value tells handleCapturedFrame not to count.
  mCapturedBytes.store(mode == kWorkModeTalk ? 0 : -1);
  mStartTimeMs.store(static_cast<int64_t>(currentTimeMs()));
  // Set after the graph and work mode are in place, because pushPlaybackData, changeWorkmode and
  // setMusicPlaying use this flag as their entry check.
  mStarted.store(true);
  log_warning_printf("setAudioRoute mode=%d", route);
  setUplinkMixDelayMs(route <= kAudioRouteEarpiece ? cfg.bgm_delay_speaker : cfg.bgm_delay_headset);

  // The tee and mixer behind in-ear monitoring are created by the graph's start, so the remembered
  // switch and volume can be applied only now.
  if (mode == kWorkModeTalk) {
    graph->enableInEarMonitoring(mInEarEnabled.load());
    graph->setInEarMonitoringVolume(mInEarVolume.load());
  }
  return rc;
}

// Undoes startLocked roughly in reverse, and does nothing when the engine is not started. With
// restart true the Android audio mode is left as it is for the start that follows.
void AudioEngineImpl::stopLocked(bool restart) {
  if (!mStarted.load()) return;
  // Cleared first so that new playback data is turned away before the graph is taken apart.
  mStarted.store(false);
  mDownlink->stopGraph();
  AudioGraph* graph;
  {
    // Only the pointer swap happens under the lock. Threads pushing playback data then find null,
    // and the slow stop and delete run without making them wait.
    std::lock_guard<std::mutex> lock(mGraphMutex);
    graph = mGraph;
    mGraph = nullptr;
  }
  if (graph) {
    graph->stop();
    delete graph;
  }
  if (mProfile) rtp_profile_destroy(mProfile);
  mProfile = nullptr;
  // The observer paths go after the graph, whose capture callback uses the resamplers they own.
  teardownObserverPath(&mRecordPath);
  teardownObserverPath(&mPlaybackPath);
  mUplink->stopGraph();
  if (!restart && !mCustomRecorder.load()) {
    AndroidAudioManager manager;
    manager.setMode(kModeNormal);
  }
  mCapturedBytes.store(-1);
}

// Puts the phone back to normal mode and ends the SCO link only if the system reports it as on.
void AudioEngineImpl::restoreAndroidMode() {
  AndroidAudioManager manager;
  manager.setMode(kModeNormal);
  if (androidBluetoothScoOn()) {
    manager.setBluetoothScoOn(false);
    manager.stopBluetoothSco();
  }
}

// Rebuilds the converters between the engine's mono format and the observer's. With the engine at
// 48000 Hz and an observer asking for 16000 Hz, forward turns 48000 into 16000 and backward
// reverses it. Equal mono formats get no converters, and null converters mean that data passes
// unchanged.
void AudioEngineImpl::setupObserverPath(ObserverPath* path) {
  std::lock_guard<std::mutex> lock(path->mutex);
  path->forward.reset();
  path->backward.reset();
  if (!path->observer) return;
  const int rate = config().samplerate;
  if (path->sampleRate == rate && path->channels == 1) return;
  path->forward = PrivateResampler::Create(mFactory, rate, path->sampleRate, 1, path->channels);
  path->backward = PrivateResampler::Create(mFactory, path->sampleRate, rate, path->channels, 1);
}

void AudioEngineImpl::teardownObserverPath(ObserverPath* path) {
  std::lock_guard<std::mutex> lock(path->mutex);
  bufferizer_flush(&path->buffer);
  path->forward.reset();
  path->backward.reset();
}

namespace {

// Converts a copy of `data` with `resampler`; the result block (caller frees) or null.
MessageBlock* convert(PrivateResampler* resampler, const uint8_t* data, int length) {
  MessageBlock* in = block_alloc(static_cast<size_t>(length));
  std::memcpy(in->wptr, data, static_cast<size_t>(length));
  // Writing through wptr does not move it; advancing it is what gives the block its length.
  in->wptr += length;
  return resampler->Convert(in);
}

}  // namespace

// Shows a frame to the path's observer, in its format and chunk size, and delivers the possibly
// modified bytes in the engine's format. The path mutex is held throughout, including during
// onData and deliver, so the observer and converters cannot change midway. It is not recursive: an
// observer must not cause a call that locks the same path.
template <class Deliver>
void AudioEngineImpl::runObserverPath(ObserverPath* path, uint8_t* data, int length, const Deliver& deliver) {
  std::lock_guard<std::mutex> lock(path->mutex);
  DataObserver* observer = path->observer;
  const int64_t id = path->id;
  if (!observer || !observer->dataEnabled(id)) {
    deliver(data, length);
    return;
  }
  // Hands one observer-format buffer to the observer, then sends it on in the engine's format.
  auto observe_and_send = [&](uint8_t* bytes, int n) {
    // The observer works in place on writable bytes, so what it changes is what gets converted
    // back and delivered.
    observer->onData(bytes, n, id);
    if (path->backward) {
      MessageBlock* back = convert(path->backward.get(), bytes, n);
      if (back) {
        deliver(back->rptr, static_cast<int>(block_len(back)));
        block_free_chain(back);
      }
    } else {
      deliver(bytes, n);
    }
  };
  MessageBlock* converted = nullptr;
  uint8_t* bytes = data;
  int n = length;
  if (path->forward) {
    converted = convert(path->forward.get(), data, length);
    // With no converted output there is nothing to show or send, so this frame ends here.
    if (!converted) return;
    bytes = converted->rptr;
    n = static_cast<int>(block_len(converted));
  }
  // Without a chunk size, the observer gets each frame at its own length. The converted block was
  // not handed to the bufferizer, so it is freed here.
  if (path->bufSize < 1) {
    observe_and_send(bytes, n);
    if (converted) block_free_chain(converted);
    return;
  }
  // The bufferizer takes blocks, and the caller keeps its own buffer, so unconverted data is
  // copied into one.
  if (!converted) {
    converted = block_alloc(static_cast<size_t>(length));
    std::memcpy(converted->wptr, data, static_cast<size_t>(length));
    converted->wptr += length;
  }
  bufferizer_put(&path->buffer, converted);
  std::vector<uint8_t>& chunk = path->chunk;
  chunk.resize(static_cast<size_t>(path->bufSize));
  // Only whole chunks go out; the rest waits for the next frame. With a bufSize of 640 and frames
  // of 480 bytes, the first frame delivers nothing, the second makes 960 and delivers one chunk,
  // and 320 bytes stay behind.
  while (bufferizer_size(&path->buffer) >= static_cast<uint64_t>(path->bufSize)) {
    bufferizer_read(&path->buffer, chunk.data(), chunk.size());
    observe_and_send(chunk.data(), path->bufSize);
  }
}

// The context is the engine pointer registered with setCaptureCallback.
void AudioEngineImpl::onCapturedFrame(uint8_t* data, int length, uint16_t, uint32_t, void* context) {
  static_cast<AudioEngineImpl*>(context)->handleCapturedFrame(data, length);
}

// Takes one captured frame through muting, counting, background mixing and the observer to the
// uplink. The frame is changed in place.
void AudioEngineImpl::handleCapturedFrame(uint8_t* data, int length) {
  if (!data || length <= 0) return;
  // Muting zeroes the frame instead of dropping it, so the uplink keeps its pace. It comes before
  // mixFrame, which therefore still adds its audio to a muted microphone.
  if (!mCaptureEnabled.load()) std::memset(data, 0, static_cast<size_t>(length));
  int64_t counted = mCapturedBytes.load();
  // The add happens only while the counter is not negative. A plain atomic add would turn the
  // disabled value -1 into 639 on a frame of 640 bytes; here a failed exchange reloads the value
  // and tests it again.
  while (counted >= 0 && !mCapturedBytes.compare_exchange_weak(counted, counted + length)) {
  }
  // The length is in bytes and the samples have 16 bits, so 640 bytes are 320 samples.
  mUplink->mixFrame(reinterpret_cast<int16_t*>(data), length / 2);
  runObserverPath(&mRecordPath, data, length,
                  [this](const uint8_t* bytes, int n) { mUplink->writeCapturedFrame(bytes, n); });
}

// The length is in bytes even though the pointer is to 16-bit samples. Delivery locks mGraphMutex
// while the path mutex is held, so code holding mGraphMutex must not go on to lock a path. The
// null test covers a stop that has already taken the graph away.
void AudioEngineImpl::pushPlaybackData(int16_t* pcm, int length) {
  if (!mStarted.load() || !pcm || length <= 0) return;
  runObserverPath(&mPlaybackPath, reinterpret_cast<uint8_t*>(pcm), length, [this](const uint8_t* bytes, int n) {
    std::lock_guard<std::mutex> lock(mGraphMutex);
    if (mGraph) mGraph->pushPlayback(bytes, n);
  });
}

void AudioEngineImpl::onInEarFrame(const uint8_t* pcm, int bytes, int, int, void* context) {
  auto* self = static_cast<AudioEngineImpl*>(context);
  DataObserver* observer = self->mInEarObserver.load();
  const int64_t id = self->mInEarObserverId.load();
  if (!self->mInEarEnabled.load() || !observer || !observer->dataEnabled(id)) return;
  observer->onData(const_cast<uint8_t*>(pcm), bytes, id);
}

// Passes only capture-device errors on to the event observer, as event -1; other notifications
// from the filters end here.
void AudioEngineImpl::onGraphEvent(void* context, Filter*, uint32_t event, void*) {
  auto* self = static_cast<AudioEngineImpl*>(context);
  if (event != kCaptureDeviceErrorEvent) return;
  EventObserver* observer = self->mRecordEventObserver.load();
  const int64_t id = self->mRecordEventObserverId.load();
  if (observer && observer->eventEnabled(id)) observer->onEvent(-1, id);
}

void AudioEngineImpl::setAudioRoute(int route) {
  const int last = mRoute.load();
  log_info_printf("setAudioRoute last_route=%d, new_route=%d", last, route);
  // Set even when the route does not change, because from now on the application's choice must win
  // over the Java answer at the next start.
  mRouteSet.store(true);
  if (route == last) return;
  mRoute.store(route);
  {
    // With a graph, the setting is written through it, under the ticker's lock; without one
    // nothing is ticking and it can be written directly.
    std::lock_guard<std::mutex> lock(mGraphMutex);
    if (mGraph)
      mGraph->setFactoryRoute(route);
    else
      factory_get_settings(mFactory)->audio_route = route;
  }
  // The pair of routes is recognised by its sum, whichever direction the change takes. Equal
  // routes have already returned, so for non-negative codes a sum of 2 means 0 and 2, and a sum of
  // 3 means 0 and 3 or 1 and 2. Those switches need no new devices; others restart the engine.
  const bool fast = config().headset_need_restart == 0 &&
                    (last + route == 2 || (last + route == 3 && mWorkMode.load() == kWorkModeListen));
  if (fast) {
    AndroidAudioManager manager;
    manager.stopBluetoothSco();
    manager.setBluetoothScoOn(false);
    manager.setSpeakerphoneOn(route == kAudioRouteSpeaker);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  // A stopped engine needs no restart: the next start reads the stored route.
  if (!mStarted.load()) return;
  stopLocked(true);
  startLocked(mWorkMode.load());
}

// Restarts the engine in another mode, and also starts it when it was stopped, as stopLocked then
// does nothing. changeWorkmode, in contrast, switches the running graph without a restart.
int AudioEngineImpl::changeEngineMode(int mode) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  EngineSettings* s = factory_get_settings(mFactory);
  // Read before the restart, which may choose another stream type; the comparison below needs the
  // old one.
  const int remembered_stream = s->playback_stream_type;
  const int old_mode = mWorkMode.load();
  stopLocked(true);
  const int rc = startLocked(mode);
  if (mode != old_mode && !mCustomRecorder.load() && remembered_stream != -1 &&
      remembered_stream != s->playback_stream_type)
    carryStreamVolume(mode);
  return rc;
}

// Carries the loudness over when playback moves between the music and call streams. Their scales
// differ, so it looks for the index whose fraction of the maximum lies closest to the old
// stream's.
void AudioEngineImpl::carryStreamVolume(int newMode) {
  AndroidAudioManager manager;
  if (!manager.valid()) return;
  const int call_max = manager.getStreamMaxVolume(kStreamVoiceCall);
  const int call_cur = manager.getStreamVolume(kStreamVoiceCall);
  const int music_max = manager.getStreamMaxVolume(kStreamMusic);
  const int music_cur = manager.getStreamVolume(kStreamMusic);
  // Rejects failed queries and keeps the divisions below from dividing by zero.
  if (call_max <= 0 || music_max <= 0 || call_cur < 0 || music_cur < 0) return;
  int index;
  if (newMode == kWorkModeTalk) {
    const double target = static_cast<double>(music_cur) / music_max;
    // This truncated value is only a starting point, which the search replaces with the nearest
    // step. Music at 8 of 15 is 0.533; with a call maximum of 5, truncation gives 2 (0.4), but the
    // loop finds 3 (0.6) closer.
    index = static_cast<int>(static_cast<double>(call_max) * music_cur / music_max);
    double best = 1.0;
    // The search starts at 1, so muted music with a call maximum of 5 gives call volume 1, not 0.
    // On a tie the lower index stays.
    for (int i = 1; i <= call_max; ++i) {
      double d = std::fabs(target - static_cast<double>(i) / call_max);
      if (d < best) {
        best = d;
        index = i;
      }
    }
    manager.setStreamVolume(kStreamVoiceCall, index, 4);
  } else {
    const double target = static_cast<double>(call_cur) / call_max;
    index = static_cast<int>(static_cast<double>(call_cur) * music_max / call_max);
    double best = 1.0;
    // In this direction 0 is a candidate, so a silent call stream gives silent music.
    for (int i = 0; i <= music_max; ++i) {
      double d = std::fabs(target - static_cast<double>(i) / music_max);
      if (d < best) {
        best = d;
        index = i;
      }
    }
    manager.setStreamVolume(kStreamMusic, index, 4);
  }
  log_info_printf("newMode=%d, callMaxVol=%d, callCurVol=%d, musicMaxVol=%d, musicCurVol=%d, curVol=%d", newMode,
                  call_max, call_cur, music_max, music_cur, index);
}

// Switches a running engine between talking and listening by toggling capture and echo-canceller
// bypass, keeping the devices open. Returns -1 when the engine is stopped or already in that mode.
int AudioEngineImpl::changeWorkmode(int workmode) {
  if (!mStarted.load()) return -1;
  log_info_printf("change workmode=%d, music_playing=%d", workmode, mMusicPlaying.load() ? 1 : 0);
  if (workmode == mWorkMode.load()) return -1;
  {
    std::lock_guard<std::mutex> lock(mGraphMutex);
    if (mGraph) {
      Filter* ec = mGraph->echoCanceller();
      Filter* capture = mGraph->captureFilter();
      if (workmode == kWorkModeTalk) {
        // While music plays the bypass is left as it is, since setMusicPlaying may have switched
        // it on deliberately.
        if (!mMusicPlaying.load()) setBypass(ec, false);
        if (capture) player_set_capture(capture, true);
      } else {
        setBypass(ec, true);
        if (capture) player_set_capture(capture, false);
      }
    }
  }
  mWorkMode.store(workmode);
  return 0;
}

void AudioEngineImpl::setMusicPlaying(bool playing) {
  if (!mStarted.load()) return;
  mMusicPlaying.store(playing);
  std::lock_guard<std::mutex> lock(mGraphMutex);
  Filter* ec = mGraph ? mGraph->echoCanceller() : nullptr;
  // The canceller is told about the music whatever the configuration says; the full bypass below
  // additionally needs bgm_aecpass and record type 1.
  if (ec) aec_set_music_mode(ec, playing);
  const AudioConfig cfg = config();
  if (cfg.bgm_aecpass != 0 && cfg.record_type == 1) {
    if (playing) {
      log_info_printf("music turn aec down: %d", 1);
      setBypass(ec, true);
    } else {
      log_info_printf("has headset, no need turn aec up");
    }
  }
}

// Reapplies the playback audio mode for the speaker or for the current non-speaker route, without
// changing the stored route. It acts only on a started engine with audio_mode 1 and no application
// recorder.
void AudioEngineImpl::refreshAudioMode(bool speaker) {
  if (mCustomRecorder.load()) return;
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (config().audio_mode != 1 || !mStarted.load()) return;
  int route = speaker ? kAudioRouteSpeaker : mRoute.load();
  // When the speaker is being turned off but is still the stored route, the earpiece stands in for
  // it.
  if (!speaker && route == kAudioRouteSpeaker) route = kAudioRouteEarpiece;
  setPlaybackAudioMode(factory_get_settings(mFactory), route);
}

}  // namespace Kiv

/*
 * Connects filter graphs to Android's AudioRecord and AudioTrack through JNI. The reader and the
 * writer each have a thread for the blocking Java calls and share a byte buffer with the ticker
 * under a mutex: the capture thread fills one and reader_process cuts 20 ms blocks from it,
 * writer_process fills the other and play_thread drains it. Preprocess creates the Java object and
 * starts the thread; postprocess joins the thread before it releases the object. Captured samples
 * also drive the clock that paces the ticker. Capture source, stream type and recommended rate
 * come from the replaceable g_platform table.
 */
#include "audio/devices/java_sound_device.h"

#include <jni.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/devices/sound_card_common.h"
#include "audio/filter_factory.h"
#include "audio/media_runtime.h"
#include "audio/message_block.h"
#include "audio/ticker.h"
#include "foundation/audio_device_error.h"
#include "foundation/jni_env.h"
#include "foundation/log_core.h"

namespace {

constexpr char kRecordClass[] = "android/media/AudioRecord";
constexpr char kTrackClass[] = "android/media/AudioTrack";
constexpr int kEncodingPcm16 = 2;        // AudioFormat.ENCODING_PCM_16BIT
constexpr int kCaptureChannelMono = 2;   // AudioFormat.CHANNEL_CONFIGURATION_MONO
constexpr int kPlaybackMaskMono = 4;     // AudioFormat.CHANNEL_OUT_MONO
constexpr int kPlaybackMaskStereo = 12;  // AudioFormat.CHANNEL_OUT_STEREO
constexpr int kStreamVoiceCall = 0;
constexpr int kStreamMusic = 3;
constexpr int kModeStream = 1;  // AudioTrack.MODE_STREAM
constexpr int kStateInitialized = 1;
constexpr int kRecordStateStopped = 1;
constexpr int kThreadNice = -20;

// The rate the reader takes in the call modes whatever is asked for; see reader_set_rate.
constexpr int kCallModeRate = 16000;
constexpr int kMaxRate = 48000;
constexpr int kFrameMs = 20;
// Intervals for watch_empty_read. While empty reads keep coming, three stall checks, at about 2, 4
// and 6 s, fall into a 7 s period, so all three have to find a stall before a failed start is
// reported.
constexpr uint64_t kRestartCheckMs = 600;
constexpr uint64_t kStallCheckMs = 2000;
constexpr uint64_t kStallPeriodMs = 7000;
constexpr int kStallErrorsForFailure = 2;  // more than this many stalls in a period: start failed
constexpr uint64_t kSkewCheckMs = 5000;
constexpr double kSkewJumpMs = 600;
constexpr int kDrainBacklogMs = 20;
// An empty read can return at once (a recorder the platform stopped); pausing keeps the capture
// thread, which runs at the highest priority, from spinning.
constexpr int kEmptyReadPauseMs = 5;

void report_device_error(int kind, int code) {
  Kiv::notifyAudioDeviceError(kind, code);
}

// On Linux PRIO_PROCESS with a thread id changes that thread alone, so the rest of the process
// keeps its priority.
void raise_thread_priority() {
  // Best effort: without the permission the thread keeps its nice value.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kThreadNice);
}

EngineSettings* settings_of(Filter* f) { return factory_get_settings(f->factory); }

// Method and field look-ups leave no exception pending: a missing one is null.
jmethodID method_id(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  jmethodID id = cls ? env->GetMethodID(cls, name, sig) : nullptr;
  if (env->ExceptionCheck()) env->ExceptionClear();
  return id;
}

jmethodID static_method_id(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  jmethodID id = cls ? env->GetStaticMethodID(cls, name, sig) : nullptr;
  if (env->ExceptionCheck()) env->ExceptionClear();
  return id;
}

// A local reference is valid only on the thread that made it, and the class is used later by the
// capture or play thread and when stopping, so a global one is made. The caller owns it and gives
// it back through delete_global.
jclass global_class(JNIEnv* env, const char* name) {
  jclass local = Kiv::findClassAnyThread(env, name);
  if (!local) return nullptr;
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

// Without an environment the reference cannot be deleted; it is forgotten all the same.
template <typename Ref>
void delete_global(JNIEnv* env, Ref* ref) {
  if (*ref && env) env->DeleteGlobalRef(*ref);
  *ref = nullptr;
}

// A null environment, object or id makes this a no-op, so callers can pass on a failed look-up
// without testing it. An exception is cleared at once, since JNI allows very few calls while one
// is pending.
void call_void(JNIEnv* env, jobject obj, jmethodID id, const char* what) {
  if (!env || !obj || !id) return;
  env->CallVoidMethod(obj, id);
  Kiv::clearJniException(env, what);
}

int call_int(JNIEnv* env, jobject obj, jmethodID id, const char* what, int fallback) {
  if (!env || !obj || !id) return fallback;
  jint value = env->CallIntMethod(obj, id);
  return Kiv::clearJniException(env, what) ? fallback : value;
}

// ---- The platform defaults ----

int default_recommended_rate(FilterFactory*) { return 0; }

// Record type 1..4 to the Java capture source; anything else is voice communication.
int default_record_type(int record_type, int audio_mode, bool /*opensles*/) {
  // With -1 the mode decides: mode 3 becomes type 4 and so the microphone (1), any other mode
  // becomes type 1 and so voice communication (7).
  if (record_type == -1) record_type = audio_mode == 3 ? 4 : 1;
  switch (record_type) {
    case 2: return 6;  // voice recognition
    case 3: return 9;  // unprocessed
    case 4: return 1;  // microphone
    default: return 7;  // voice communication
  }
}

void default_recorder_audio_mode(EngineSettings*, bool, int*) {}

// Voice call for the communication modes, music otherwise.
int default_playback_audio_mode(EngineSettings* s, int /*route*/) {
  return (s->audio_mode == 0 || (s->audio_mode == 2 && s->engine_mode == 1)) ? kStreamVoiceCall
                                                                             : kStreamMusic;
}

void no_echo_canceller(int, bool) {}
void no_session_effect(int) {}

// Filled by position, so the order has to follow the fields of JavaSoundPlatform.
const JavaSoundPlatform kDefaultPlatform = {
    default_recommended_rate,    default_record_type, default_recorder_audio_mode,
    default_playback_audio_mode, no_echo_canceller,   no_session_effect,
    no_session_effect,           no_session_effect,
};
// Read without a lock by the filters and by play_thread, so it has to be changed while no graph is
// running.
JavaSoundPlatform g_platform = kDefaultPlatform;

// ---- KivAndroidSoundRead2 ----

struct JavaSoundReader {
  int bits = 16;
  int rate = 8000;
  int channels = 1;
  std::atomic<bool> running{false};
  std::atomic<bool> restarting{false};  // a requested restart is stopping the recorder on purpose
  std::thread thread;
  // Guards captured, frame, samples, clock and the skew and backlog fields. The Java references
  // are not under it: they change only while no capture thread is running.
  std::mutex mutex;  // shared by the capture thread and the ticker
  bool forced_rate = false;
  jclass record_class = nullptr;
  jobject recorder = nullptr;
  jbyteArray buffer = nullptr;
  int effects_session = -1;  // the session the platform effects were made for
  int buffer_size = 0;  // twice the platform minimum
  int read_size = 0;    // a quarter of the platform minimum
  Bufferizer captured;
  int frame = 0;  // samples per 20 ms
  // The fewest bytes left over after a tick since the last skew check; -1 until one has been
  // measured.
  int64_t min_backlog = -1;
  uint64_t samples = 0;
  TickSource* clock = nullptr;
  double skew_now = 0;
  double skew_last = 0;
  uint64_t last_skew_check_ms = 0;  // ticker time
};

JavaSoundReader* reader_of(Filter* f) { return filter_state<JavaSoundReader>(f); }

void capture_thread(JavaSoundReader* r);

// Only a running recorder produces; 0 for one the platform cannot make at `rate`.
int record_min_buffer_size(JNIEnv* env, jclass cls, jmethodID get_min, int rate) {
  // Gives -1 when the class, the method or the call fails, and otherwise the platform's answer,
  // which is itself negative for a rate it does not support. Callers therefore test for a positive
  // value.
  if (!env || !cls || !get_min) return -1;
  jint m = env->CallStaticIntMethod(cls, get_min, rate, kCaptureChannelMono, kEncodingPcm16);
  return Kiv::clearJniException(env, "AudioRecord.getMinBufferSize") ? -1 : m;
}

void stop_recorder(Filter* f, JNIEnv* env);

// Builds the AudioRecord and starts the capture thread, from preprocess or earlier from a latency
// query. A failure on the way returns with running still false and leaves in place what was
// already made; the next attempt or reader_uninit clears that through stop_recorder.
void configure_recorder(Filter* f, JNIEnv* env) {
  JavaSoundReader* r = reader_of(f);
  EngineSettings* settings = settings_of(f);
  if (!env) {
    log_error_printf("java read: no JNI environment on this thread");
    return;
  }
  // What an earlier attempt left (a class reference, a recorder whose thread did not start).
  if (r->record_class || r->recorder) stop_recorder(f, env);
  int source = g_platform.record_type(settings->record_type, settings->audio_mode, false);
  g_platform.recorder_audio_mode(settings, false, &source);

  jclass cls = global_class(env, kRecordClass);
  if (!cls) {
    log_error_printf("cannot find AudioRecord");
    report_device_error(kJavaSoundKindCapture, kJavaCaptureNoClass);
    return;
  }
  r->record_class = cls;
  jmethodID ctor = method_id(env, cls, "<init>", "(IIIII)V");
  if (!ctor) {
    log_error_printf("cannot find AudioRecord (IIIII)V");
    report_device_error(kJavaSoundKindCapture, kJavaCaptureNoConstructor);
    return;
  }
  jmethodID get_min = static_method_id(env, cls, "getMinBufferSize", "(III)I");
  if (!get_min) {
    log_error_printf("cannot find AudioRecord.getMinBufferSize");
    report_device_error(kJavaSoundKindCapture, kJavaCaptureNoMinBufferSize);
    return;
  }
  jmethodID get_state = method_id(env, cls, "getState", "()I");
  if (!get_state) {
    log_error_printf("cannot find AudioRecord getState");
    report_device_error(kJavaSoundKindCapture, kJavaCaptureNoGetState);
    return;
  }

  const int m = record_min_buffer_size(env, cls, get_min, r->rate);
  // A platform minimum of 1280 bytes gives a 2560-byte recorder buffer and 320-byte reads, which
  // are 10 ms at 16000 Hz mono. Short reads pass audio on often, while the larger buffer covers a
  // capture thread that runs late. An error code or a minimum below 4 gives a read size of 0 and
  // is refused below.
  r->buffer_size = 2 * m;
  r->read_size = m / 4;
  if (m < 1 || r->read_size < 1) {
    log_error_printf("Cannot configure recorder with [%i] bits  rate [%i] nchanels [%i] buff size [%i] chunk size [%i]",
                     r->bits, r->rate, r->channels, r->buffer_size, r->read_size);
    return;
  }
  log_info_printf("Configuring recorder with [%i] bits  rate [%i] nchanels [%i] buff size [%i], chunk size [%i]",
                  r->bits, r->rate, r->channels, r->buffer_size, r->read_size);

  jbyteArray array = env->NewByteArray(r->buffer_size);
  if (Kiv::clearJniException(env, "AudioRecord buffer") || !array) return;
  r->buffer = static_cast<jbyteArray>(env->NewGlobalRef(array));
  env->DeleteLocalRef(array);

  jobject recorder = env->NewObject(cls, ctor, source, r->rate, kCaptureChannelMono, kEncodingPcm16, r->buffer_size);
  if (Kiv::clearJniException(env, "new AudioRecord")) recorder = nullptr;
  if (recorder) {
    const int state = call_int(env, recorder, get_state, "AudioRecord.getState", -1);
    if (state == kStateInitialized) {
      r->recorder = env->NewGlobalRef(recorder);
    } else {
      log_error_printf("AudioRecord state=%d, source=%d, rate=%d: not initialised", state, source, r->rate);
      // Its native resources go now rather than whenever the collector runs.
      call_void(env, recorder, method_id(env, cls, "release", "()V"), "AudioRecord.release");
    }
    env->DeleteLocalRef(recorder);
  }

  {
    std::lock_guard<std::mutex> lock(r->mutex);
    // The clock is fed with the running sample count, so the two start again together. The frame
    // length is in samples: 16000 Hz gives 16000 x 20 / 1000 = 320.
    r->samples = 0;
    tick_source_destroy(r->clock);
    r->clock = tick_source_new();
    r->min_backlog = -1;
    r->frame = r->rate * kFrameMs / 1000;
  }
  // Set even when no recorder could be made, so preprocess and the latency query do not build
  // everything again until stop_recorder clears it. It comes before the thread starts because the
  // capture loop ends as soon as it reads false.
  r->running = true;
  if (r->recorder) {
    try {
      r->thread = std::thread(capture_thread, r);
    } catch (const std::system_error&) {
      log_error_printf("java read: cannot start the capture thread");
      r->running = false;
    }
  }
}

// The session's platform effects live as long as its recorder.
void release_effects(JavaSoundReader* r) {
  if (r->effects_session == -1) return;
  if (g_platform.release_effects) g_platform.release_effects(r->effects_session);
  r->effects_session = -1;
}

// Stops and releases everything the configuration made; safe to call when nothing was made.
void stop_recorder(Filter* f, JNIEnv* env) {
  JavaSoundReader* r = reader_of(f);
  jmethodID stop = nullptr;
  jmethodID release = nullptr;
  if (env && r->record_class) {
    stop = method_id(env, r->record_class, "stop", "()V");
    release = method_id(env, r->record_class, "release", "()V");
  }
  // Cleared before the recorder stops: the empty read that stop causes must end the capture thread,
  // not be taken for a recorder the platform stopped (restarted and reported as occupied).
  r->running = false;
  call_void(env, r->recorder, stop, "AudioRecord.stop");
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    bufferizer_flush(&r->captured);
  }
  // The thread uses the recorder, the buffer and the class until it returns, so the release and
  // the deletion of the global references have to come after this join.
  if (r->thread.joinable()) r->thread.join();
  release_effects(r);
  call_void(env, r->recorder, release, "AudioRecord.release");
  // The ticker may still read the clock (a recorder configured again while attached).
  if (f->ticker) ticker_set_tick_source(f->ticker, nullptr);
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    tick_source_destroy(r->clock);
    r->clock = nullptr;
  }
  delete_global(env, &r->recorder);
  delete_global(env, &r->buffer);
  delete_global(env, &r->record_class);
}

struct StallWatch {
  // Times of the last restart check, the last stall check and the start of the current failure
  // period, on the clock of media_get_cur_time_ms. Only the capture thread uses this struct, so it
  // needs no lock.
  uint64_t restart_check_ms;
  uint64_t stall_check_ms;
  uint64_t period_ms;
  int64_t bytes_since_check = 0;
  int errors = 0;
};

// After a read that brought nothing: restarts a recorder the platform stopped, and reports a
// capture that stopped or runs short.
void watch_empty_read(JavaSoundReader* r, JNIEnv* env, jmethodID get_recording_state, jmethodID start,
                      StallWatch* w) {
  // This runs on empty reads only, so after a long good stretch all three intervals may have
  // passed at once. The stall check therefore works with the real time since the last check and
  // not with the nominal 2 s.
  const uint64_t now = media_get_cur_time_ms();
  if (now - w->restart_check_ms >= kRestartCheckMs) {
    w->restart_check_ms = now;
    if (call_int(env, r->recorder, get_recording_state, "AudioRecord.getRecordingState", -1) == kRecordStateStopped) {
      log_warning_printf("java read: recorder stopped, starting it again");
      call_void(env, r->recorder, start, "AudioRecord.startRecording");
    }
  }
  if (now - w->stall_check_ms >= kStallCheckMs) {
    const long long diff = static_cast<long long>(now - w->stall_check_ms);
    const bool stopped =
        call_int(env, r->recorder, get_recording_state, "AudioRecord.getRecordingState", -1) == kRecordStateStopped;
    const int64_t expected = static_cast<int64_t>(r->channels) * diff * r->rate / 1000;
    if (stopped || w->bytes_since_check < expected) {
      log_error_printf(stopped ? "audiorecord1 diffTs=%lld, lastReadByte=%lld" : "audiorecord2 diffTs=%lld, lastReadByte=%lld",
                       diff, static_cast<long long>(w->bytes_since_check));
      report_device_error(kJavaSoundKindCapture, kJavaCaptureStalled);
      ++w->errors;
    }
    w->bytes_since_check = 0;
    w->stall_check_ms = now;
  }
  if (now - w->period_ms >= kStallPeriodMs) {
    // The stall check comes first, so a stall found in this same pass still counts towards the
    // period that closes here.
    if (w->errors > kStallErrorsForFailure) report_device_error(kJavaSoundKindCapture, kJavaCaptureStartFailed);
    w->errors = 0;
    w->period_ms = now;
  }
}

void capture_thread(JavaSoundReader* r) {
  raise_thread_priority();
  JNIEnv* env = Kiv::getJniEnv();
  if (!env) {
    log_error_printf("java read: cannot attach the capture thread");
    return;
  }
  jmethodID start = method_id(env, r->record_class, "startRecording", "()V");
  if (!start) {
    log_error_printf("cannot find startRecording() method");
    report_device_error(kJavaSoundKindCapture, kJavaCaptureNoStartMethod);
  }
  call_void(env, r->recorder, start, "AudioRecord.startRecording");
  jmethodID read = method_id(env, r->record_class, "read", "([BII)I");
  jmethodID get_recording_state = method_id(env, r->record_class, "getRecordingState", "()I");
  if (!read) {
    log_error_printf("cannot find AudioRecord.read() method");
    Kiv::detachJniEnv(env);
    return;
  }
  const uint64_t now = media_get_cur_time_ms();
  StallWatch watch{now, now, now};
  while (r->running) {
    jint n = env->CallIntMethod(r->recorder, read, r->buffer, 0, r->read_size);
    // An exception counts as an empty read, and so do the negative error codes of
    // AudioRecord.read. Both reach the watch below and do not end the thread.
    if (Kiv::clearJniException(env, "AudioRecord.read")) n = 0;
    if (n > 0) {
      // The block is filled before the lock is taken, so the ticker has to wait only for the
      // bookkeeping. After bufferizer_put the block belongs to the buffer and must not be touched
      // here.
      MessageBlock* block = block_alloc(static_cast<size_t>(n));
      env->GetByteArrayRegion(r->buffer, 0, n, reinterpret_cast<jbyte*>(block->wptr));
      block->wptr += n;
      watch.bytes_since_check += n;
      std::lock_guard<std::mutex> lock(r->mutex);
      // Bytes become samples per channel: 640 bytes of 16-bit mono are 320 samples. The running
      // total tells the clock how much audio the card has really delivered.
      r->samples += static_cast<uint64_t>(n / (r->channels * 2));
      r->skew_now = tick_source_update(r->clock, r->samples, r->rate);
      bufferizer_put(&r->captured, block);
      continue;
    }
    if (!r->running) break;
    if (!r->restarting) watch_empty_read(r, env, get_recording_state, start, &watch);
    media_sleep_ms(kEmptyReadPauseMs);
  }
  Kiv::detachJniEnv(env);
}

void reader_init(Filter* f) {
  auto* r = new JavaSoundReader;
  bufferizer_init(&r->captured);
  f->data = r;
}

void reader_uninit(Filter* f) {
  JavaSoundReader* r = reader_of(f);
  // A recorder configured by a latency query, or a graph destroyed while running.
  if (r->running || r->thread.joinable() || r->recorder || r->record_class) stop_recorder(f, Kiv::getJniEnv());
  bufferizer_uninit(&r->captured);
  delete r;
}

void reader_preprocess(Filter* f) {
  JavaSoundReader* r = reader_of(f);
  EngineSettings* settings = settings_of(f);
  log_info_printf("java read rate=%d, ch=%d, bufsize=%d", r->rate, r->channels, r->buffer_size);
  JNIEnv* env = Kiv::getJniEnv();
  // A latency query may have configured the recorder already. Its capture thread is then running,
  // which is why the fields below are reset under the mutex.
  if (!r->running) configure_recorder(f, env);
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    // From here the ticker takes its time from the captured samples, so the graph runs at the pace
    // of the sound card.
    if (f->ticker) ticker_set_tick_source(f->ticker, r->clock);
    r->skew_now = 0;
    r->skew_last = 0;
    r->min_backlog = -1;
    r->last_skew_check_ms = filter_ticker_time(f);
  }
  // The platform effects belong to audio modes below 3 or record type 1, the same test that fixes
  // the rate in reader_set_rate. They are attached by audio session id, so a recorder has to exist
  // first.
  if (!r->recorder || !(settings->audio_mode < 3 || settings->record_type == 1)) return;
  jmethodID get_session = method_id(env, r->record_class, "getAudioSessionId", "()I");
  const int session = call_int(env, r->recorder, get_session, "AudioRecord.getAudioSessionId", -1);
  if (session == -1) return;
  release_effects(r);  // a session of an earlier configuration
  g_platform.enable_echo_canceller(session, settings->record_type == 1);
  g_platform.enable_noise_suppressor(session);
  g_platform.disable_gain_control(session);
  r->effects_session = session;
}

void reader_process(Filter* f) {
  JavaSoundReader* r = reader_of(f);
  std::lock_guard<std::mutex> lock(r->mutex);
  if (!r->running) return;
  const size_t frame_bytes = static_cast<size_t>(r->frame * r->channels * 2);
  if (frame_bytes == 0) return;
  bool drain = false;
  const uint64_t now = filter_ticker_time(f);
  if (now - r->last_skew_check_ms >= kSkewCheckMs) {
    r->last_skew_check_ms = now;
    // A steady offset between the sample count and the clock is accepted. Only a change of more
    // than 600 ms since the last check, at least five seconds earlier, is reported.
    if (std::fabs(r->skew_now - r->skew_last) > kSkewJumpMs) {
      log_error_printf("skew_last:%f, skew_now:%f, java", r->skew_last, r->skew_now);
      report_device_error(kJavaSoundKindCapture, kJavaCaptureClockSkew);
    }
    r->skew_last = r->skew_now;
    // If the backlog never fell below 20 ms since the last check, which is 640 bytes at 16000 Hz
    // mono, it is standing delay. This tick then sends all it can: four buffered blocks shrink to
    // one.
    const int64_t drain_bytes = static_cast<int64_t>(r->rate) * r->channels * 2 * kDrainBacklogMs / 1000;
    drain = r->min_backlog >= drain_bytes;
    r->min_backlog = -1;
  }
  // Two whole blocks must be buffered before one is sent, so one stays behind to cover a late
  // capture thread. At 16000 Hz mono sending starts at 1280 bytes, with 640 sent and 640 kept.
  // Without a drain a tick sends at most one block.
  while (bufferizer_size(&r->captured) >= 2 * frame_bytes) {
    MessageBlock* block = block_alloc(frame_bytes);
    bufferizer_read(&r->captured, block->wptr, frame_bytes);
    block->wptr += frame_bytes;
    filter_output_put(f, 0, block);
    if (!drain) break;
  }
  const auto backlog = static_cast<int64_t>(bufferizer_size(&r->captured));
  if (r->min_backlog < 0 || backlog < r->min_backlog) r->min_backlog = backlog;
}

void reader_postprocess(Filter* f) {
  if (f->ticker) ticker_set_tick_source(f->ticker, nullptr);
  stop_recorder(f, Kiv::getJniEnv());
}

// Returns 0 only when the requested rate is kept; after -1 the caller has to read back the rate
// that was chosen. In the call modes the request is not looked at: the rate becomes 16000 and the
// result is -1 even if 16000 was asked for.
int reader_set_rate(Filter* f, void* arg) {
  JavaSoundReader* r = reader_of(f);
  EngineSettings* settings = settings_of(f);
  const int requested = *static_cast<int*>(arg);
  if (settings->audio_mode < 3 || settings->record_type == 1) {
    r->rate = kCallModeRate;
    return -1;
  }
  JNIEnv* env = Kiv::getJniEnv();
  jclass cls = env ? Kiv::findClassAnyThread(env, kRecordClass) : nullptr;
  jmethodID get_min = env ? static_method_id(env, cls, "getMinBufferSize", "(III)I") : nullptr;
  int rate = requested > kMaxRate ? kMaxRate : requested;
  // Asks the platform about one candidate after another until one has a buffer size. A refused
  // 24000 is followed by 48000, 44100, 16000 and 8000 and then 0, while a refused 32000 goes to 0
  // at once. No step leads back to a rate already tried, so the loop ends.
  while (rate > 0 && record_min_buffer_size(env, cls, get_min, rate) <= 0) {
    switch (rate) {
      case 12000:
      case 24000: rate = 48000; break;
      case 48000: rate = 44100; break;
      case 44100: rate = 16000; break;
      case 16000: rate = 8000; break;
      default: rate = 0; break;
    }
  }
  if (cls) env->DeleteLocalRef(cls);
  r->rate = rate;
  return rate == requested ? 0 : -1;
}

int reader_set_channels(Filter* f, void* arg) {
  // Mono only; a count below one is refused as well, as it would leave no frame to send.
  const int requested = *static_cast<int*>(arg);
  reader_of(f)->channels = 1;
  return requested == 1 ? 0 : -1;
}

// The answer needs the buffer size, so this configures the recorder and starts capture if that has
// not happened yet. A buffer of 2560 bytes at 16000 Hz mono, or 32000 bytes per second, gives 80
// ms. The test for zero covers a rate of 0 left by reader_set_rate.
int reader_get_latency(Filter* f, void* arg) {
  JavaSoundReader* r = reader_of(f);
  if (!r->running) configure_recorder(f, Kiv::getJniEnv());
  const int per_second = r->rate * r->channels * 2;
  *static_cast<int*>(arg) = per_second > 0 ? r->buffer_size * 1000 / per_second : 0;
  return 0;
}

// Stops and starts the recorder while the capture thread stays alive. Since running remains true
// the thread keeps reading, and restarting keeps its empty reads away from the watch, which would
// report them or start the recorder itself. Without a running recorder there is nothing to do and
// the result is 0.
int reader_restart(Filter* f, void*) {
  JavaSoundReader* r = reader_of(f);
  if (!r->running || !r->recorder) return 0;
  JNIEnv* env = Kiv::getJniEnv();
  if (!env) return -1;
  r->restarting = true;
  call_void(env, r->recorder, method_id(env, r->record_class, "stop", "()V"), "AudioRecord.stop");
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    bufferizer_flush(&r->captured);
  }
  call_void(env, r->recorder, method_id(env, r->record_class, "startRecording", "()V"), "AudioRecord.startRecording");
  r->restarting = false;
  return 0;
}

// The row with id 0 ends the table.
const FilterMethod kReaderMethods[] = {
    {kMethodSetSampleRate, reader_set_rate},   {kMethodGetSampleRate, sound_card_get_rate<JavaSoundReader>},
    {kMethodSetChannels, reader_set_channels}, {kMethodGetChannels, sound_card_get_channels<JavaSoundReader>},
    {kMethodGetLatency, reader_get_latency},   {kSoundReaderRestart, reader_restart},
    {0, nullptr},
};

// ---- KivAndroidSoundWrite2 ----

struct JavaSoundWriter {
  int bits = 16;
  int rate = 8000;
  int channels = 1;
  std::atomic<bool> running{false};
  std::thread thread;
  std::mutex mutex;  // shared by the play thread and the ticker
  std::condition_variable wake;
  // True while the play thread is blocked on wake. It is read and written under the mutex and lets
  // writer_process leave out the notify when the thread is busy.
  bool waiting = false;
  bool forced_rate = false;
  jclass track_class = nullptr;
  jobject track = nullptr;
  int min_buffer_size = 0;
  int chunk = 0;  // 20 ms of audio in bytes
  Bufferizer buffered;
  uint64_t last_block_ms = 0;
  std::atomic<uint64_t> bytes_written{0};
  FilterFactory* factory = nullptr;
  int stream_type = -1;
};

JavaSoundWriter* writer_of(Filter* f) { return filter_state<JavaSoundWriter>(f); }

void play_thread(Filter* f);
void stop_track(Filter* f, JNIEnv* env);

void writer_init(Filter* f) {
  auto* w = new JavaSoundWriter;
  bufferizer_init(&w->buffered);
  w->factory = f->factory;
  f->data = w;
  JNIEnv* env = Kiv::getJniEnv();
  jclass cls = env ? Kiv::findClassAnyThread(env, kTrackClass) : nullptr;
  jmethodID native_rate = env ? static_method_id(env, cls, "getNativeOutputSampleRate", "(I)I") : nullptr;
  if (native_rate) {
    // The native rate of the music stream is the starting value, and without an answer it stays
    // 8000. A recommended rate in java_card_create_writer or a later set-rate call replaces it.
    jint rate = env->CallStaticIntMethod(cls, native_rate, kStreamMusic);
    if (!Kiv::clearJniException(env, "AudioTrack.getNativeOutputSampleRate") && rate > 0) w->rate = rate;
  }
  if (cls) env->DeleteLocalRef(cls);
}

void stop_track(Filter* f, JNIEnv* env) {
  JavaSoundWriter* w = writer_of(f);
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    // Cleared under the mutex, which the play thread holds from its test of running until the wait
    // lets it go, so the wake-up below cannot fall between the two and be missed.
    w->running = false;
    bufferizer_flush(&w->buffered);
    w->wake.notify_all();
  }
  // The thread may still be inside AudioTrack.write, so the track is touched and released only
  // after it has ended.
  if (w->thread.joinable()) w->thread.join();
  if (env && w->track) {
    call_void(env, w->track, method_id(env, w->track_class, "flush", "()V"), "AudioTrack.flush");
    call_void(env, w->track, method_id(env, w->track_class, "stop", "()V"), "AudioTrack.stop");
    call_void(env, w->track, method_id(env, w->track_class, "release", "()V"), "AudioTrack.release");
  }
  // No track is left for the stream type to describe, so the shared setting goes back to -1.
  if (w->factory) factory_get_settings(w->factory)->playback_stream_type = -1;
  delete_global(env, &w->track);
  delete_global(env, &w->track_class);
}

void writer_uninit(Filter* f) {
  JavaSoundWriter* w = writer_of(f);
  if (w->running || w->thread.joinable() || w->track || w->track_class) stop_track(f, Kiv::getJniEnv());
  bufferizer_uninit(&w->buffered);
  delete w;
}

void writer_preprocess(Filter* f) {
  JavaSoundWriter* w = writer_of(f);
  EngineSettings* settings = settings_of(f);
  JNIEnv* env = Kiv::getJniEnv();
  if (w->running) return;
  if (!env) {
    log_error_printf("java write: no JNI environment on this thread");
    return;
  }
  if (w->track_class || w->track) stop_track(f, env);  // what an earlier attempt left
  jclass cls = global_class(env, kTrackClass);
  jmethodID ctor = method_id(env, cls, "<init>", "(IIIIII)V");
  jmethodID get_min = static_method_id(env, cls, "getMinBufferSize", "(III)I");
  // The three can be tested together because the look-up helpers accept a null class and return
  // null for it.
  if (!cls || !ctor || !get_min) {
    log_error_printf("cannot find AudioTrack or its constructor and getMinBufferSize");
    delete_global(env, &cls);
    return;
  }
  // From here the filter owns the reference, so the error returns below leave it for stop_track,
  // called by the next attempt, postprocess or uninit.
  w->track_class = cls;
  const int mask = w->channels == 1 ? kPlaybackMaskMono : kPlaybackMaskStereo;
  jint m = env->CallStaticIntMethod(cls, get_min, w->rate, mask, kEncodingPcm16);
  if (Kiv::clearJniException(env, "AudioTrack.getMinBufferSize")) m = -1;
  w->min_buffer_size = m;
  // Bytes in 20 ms: 16000 Hz stereo gives 16000 x 2 x 2 x 20 / 1000 = 1280. play_thread reads and
  // writes in units of this size.
  w->chunk = w->rate * 2 * w->channels * kFrameMs / 1000;
  if (m < 1 || w->chunk < 1) {
    log_error_printf("Cannot configure player with [%i] bits  rate [%i] nchanels [%i] buff size [%i] chunk size [%i]",
                     w->bits, w->rate, w->channels, w->min_buffer_size, w->chunk);
    return;
  }
  log_info_printf("Configuring player with [%i] bits  rate [%i] nchanels [%i] buff size [%i] chunk size [%i]",
                  w->bits, w->rate, w->channels, w->min_buffer_size, w->chunk);
  log_info_printf("java write rate=%d, ch=%d, bufsize=%d", w->rate, w->channels, w->min_buffer_size);

  w->stream_type = g_platform.playback_audio_mode(settings, settings->audio_route);
  settings->playback_stream_type = w->stream_type;
  jobject track = env->NewObject(cls, ctor, w->stream_type, w->rate, mask, kEncodingPcm16, m, kModeStream);
  if (Kiv::clearJniException(env, "new AudioTrack") || !track) {
    log_error_printf("java write: cannot create AudioTrack rate=%d, ch=%d, stream=%d", w->rate, w->channels,
                     w->stream_type);
    return;
  }
  // The play thread uses the track, and the local reference would not be valid there.
  w->track = env->NewGlobalRef(track);
  env->DeleteLocalRef(track);
  // Set before the thread starts, since its loop ends at once when it reads false.
  w->running = true;
  try {
    w->thread = std::thread(play_thread, f);
  } catch (const std::system_error&) {
    log_error_printf("java write: cannot start the play thread");
    w->running = false;
  }
}

// Moves audio from the buffer to the track one chunk at a time. The mutex is held except around
// the muting and the Java calls: AudioTrack.write can block while the track's buffer is full, and
// holding the mutex there would stall the ticker in writer_process.
void play_thread(Filter* f) {
  JavaSoundWriter* w = writer_of(f);
  EngineSettings* settings = settings_of(f);
  raise_thread_priority();
  JNIEnv* env = Kiv::getJniEnv();
  if (!env) {
    log_error_printf("java write: cannot attach the play thread");
    return;
  }
  call_void(env, w->track, method_id(env, w->track_class, "play", "()V"), "AudioTrack.play");
  jmethodID write = method_id(env, w->track_class, "write", "([BII)I");
  // Asked again on this thread. The mute test and the shared setting follow this answer, while the
  // track keeps the stream type it was constructed with.
  w->stream_type = g_platform.playback_audio_mode(settings, settings->audio_route);
  settings->playback_stream_type = w->stream_type;
  jbyteArray array = env->NewByteArray(w->chunk);
  if (Kiv::clearJniException(env, "AudioTrack buffer")) array = nullptr;
  const size_t chunk = static_cast<size_t>(w->chunk);
  const uint64_t backlog_limit = playback_backlog_limit_bytes(w->rate, w->channels);
  std::vector<uint8_t> bytes(chunk);

  std::unique_lock<std::mutex> lock(w->mutex);
  // Drops what came in while the track was starting, so that playback does not begin with a delay.
  bufferizer_flush(&w->buffered);
  while (w->running) {
    // Waits for a whole chunk, and a shorter remainder stays until more blocks arrive. The loop
    // tests every condition again after a wake-up, so it does not matter if one comes too early.
    if (bufferizer_size(&w->buffered) < chunk || !array || !write) {
      w->waiting = true;
      w->wake.wait(lock);
      w->waiting = false;
      if (!array || !write) bufferizer_flush(&w->buffered);  // nothing can play it
      continue;
    }
    bufferizer_read(&w->buffered, bytes.data(), chunk);
    lock.unlock();
    // A muted call still writes its chunk, filled with zeros, so the track is fed and the buffer
    // drained at the usual pace.
    if (call_volume_muted(w->factory, w->stream_type)) std::memset(bytes.data(), 0, chunk);
    env->SetByteArrayRegion(array, 0, w->chunk, reinterpret_cast<const jbyte*>(bytes.data()));
    jint n = env->CallIntMethod(w->track, write, array, 0, w->chunk);
    if (Kiv::clearJniException(env, "AudioTrack.write")) n = 0;
    if (n > 0) w->bytes_written += static_cast<uint64_t>(n);
    lock.lock();
    // Measured after the write because the ticker may have added blocks meanwhile. Above the limit
    // the whole buffer is dropped, which costs a gap but brings the playback delay down again.
    const uint64_t backlog = bufferizer_size(&w->buffered);
    if (backlog > backlog_limit) {
      log_warning_printf("%d bytes exceed at least 200ms, flush it", static_cast<int>(backlog));
      report_device_error(kJavaSoundKindPlayback, kJavaPlaybackBacklogFlushed);
      bufferizer_flush(&w->buffered);
    }
  }
  lock.unlock();
  if (array) env->DeleteLocalRef(array);
  Kiv::detachJniEnv(env);
}

void writer_process(Filter* f) {
  JavaSoundWriter* w = writer_of(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  std::lock_guard<std::mutex> lock(w->mutex);
  // The queue is emptied even when nothing is playing, so blocks do not pile up in the graph;
  // those that cannot be buffered are freed here.
  while (MessageBlock* m = queue_get(in)) {
    if (!w->running) {
      block_free_chain(m);
      continue;
    }
    bufferizer_put(&w->buffered, m);
    w->last_block_ms = media_get_cur_time_ms();
  }
  // One wake-up after all blocks are in is enough, as the play thread checks for itself whether
  // they make up a chunk.
  if (w->waiting) w->wake.notify_one();
}

void writer_postprocess(Filter* f) { stop_track(f, Kiv::getJniEnv()); }

int writer_set_rate(Filter* f, void* arg) {
  // Taken as given: a rate the platform refuses shows only in writer_preprocess, as a minimum
  // buffer size below 1.
  writer_of(f)->rate = *static_cast<int*>(arg);
  return 0;
}

const FilterMethod kWriterMethods[] = {
    {kMethodSetSampleRate, writer_set_rate},
    {kMethodGetSampleRate, sound_card_get_rate<JavaSoundWriter>},
    {kMethodSetChannels, sound_card_set_engine_channels<JavaSoundWriter>},
    {kMethodGetChannels, sound_card_get_channels<JavaSoundWriter>},
    {0, nullptr},
};

// ---- The device ----

constexpr char kCardName[] = "android sound card";

// Adds its one card without asking the platform, so whether capture or playback works shows only
// once a filter is configured.
void java_card_detect(SoundDeviceManager* m) {
  sound_device_manager_add(m, sound_device_new(&kJavaSoundDeviceDesc, kCardName));
}

// The platform level is read for the record only; nothing depends on it.
void java_card_init(SoundDevice*) {
  JNIEnv* env = Kiv::getJniEnv();
  if (!env) return;
  jclass version = Kiv::findClassAnyThread(env, "android/os/Build$VERSION");
  if (!version) return;
  jfieldID sdk_int = env->GetStaticFieldID(version, "SDK_INT", "I");
  if (!Kiv::clearJniException(env, "Build$VERSION.SDK_INT") && sdk_int) {
    log_debug_printf("java sound card: sdk %d", static_cast<int>(env->GetStaticIntField(version, sdk_int)));
  }
  env->DeleteLocalRef(version);
}

// Levels and the capture source cannot be controlled through this card: the setters ignore their
// values and the level reads 0.
void java_card_set_level(SoundDevice*, int, int) {}
int java_card_get_level(SoundDevice*, int) { return 0; }
void java_card_set_capture(SoundDevice*, int) {}
void java_card_uninit(SoundDevice*) {}

Filter* java_card_create_reader(SoundDevice* d) {
  FilterFactory* factory = sound_device_factory(d);
  if (!factory) return nullptr;
  Filter* f = factory_create_filter(factory, &kJavaSoundReaderDesc);
  const int rate = g_platform.recommended_rate(factory);
  // A rate above 0 replaces the filter's initial 8000. It is only a starting value, as
  // reader_set_rate can still change it.
  if (rate > 0) {
    reader_of(f)->rate = rate;
    reader_of(f)->forced_rate = true;
  }
  return f;
}

Filter* java_card_create_writer(SoundDevice* d) {
  FilterFactory* factory = sound_device_factory(d);
  if (!factory) return nullptr;
  Filter* f = factory_create_filter(factory, &kJavaSoundWriterDesc);
  const int rate = g_platform.recommended_rate(factory);
  // Replaces the native rate that writer_init found; with 0 that rate stays.
  if (rate > 0) {
    writer_of(f)->rate = rate;
    writer_of(f)->forced_rate = true;
  }
  return f;
}

// The copy gets the same data value as the original, and java_card_uninit frees nothing, so
// neither card acts as its owner.
SoundDevice* java_card_duplicate(SoundDevice* d) {
  SoundDevice* copy = sound_device_new(&kJavaSoundDeviceDesc, d->name.c_str());
  copy->data = d->data;
  return copy;
}

}  // namespace

FilterDesc kJavaSoundReaderDesc = {.id = kFilterGenericId,
                                   .name = "KivAndroidSoundRead2",
                                   .text = "Sound capture filter for Android",
                                   .category = kFilterOther,
                                   .encoding = nullptr,
                                   .input_count = 0,
                                   .output_count = 1,
                                   .init = reader_init,
                                   .preprocess = reader_preprocess,
                                   .process = reader_process,
                                   .postprocess = reader_postprocess,
                                   .uninit = reader_uninit,
                                   .methods = kReaderMethods,
                                   .flags = 0};

FilterDesc kJavaSoundWriterDesc = {.id = kFilterGenericId,
                                   .name = "KivAndroidSoundWrite2",
                                   .text = "Sound playback filter for Android",
                                   .category = kFilterOther,
                                   .encoding = nullptr,
                                   .input_count = 1,
                                   .output_count = 0,
                                   .init = writer_init,
                                   .preprocess = writer_preprocess,
                                   .process = writer_process,
                                   .postprocess = writer_postprocess,
                                   .uninit = writer_uninit,
                                   .methods = kWriterMethods,
                                   .flags = 0};

const SoundDeviceDesc kJavaSoundDeviceDesc = {
    .driver_type = "Old Android Sound",
    .detect = java_card_detect,
    .init = java_card_init,
    .set_level = java_card_set_level,
    .get_level = java_card_get_level,
    .set_capture = java_card_set_capture,
    .set_control = nullptr,
    .get_control = nullptr,
    .create_reader = java_card_create_reader,
    .create_writer = java_card_create_writer,
    .uninit = java_card_uninit,
    .duplicate = java_card_duplicate,
    .unload = nullptr,
    .usage_hint = nullptr,
};

const JavaSoundPlatform& java_sound_default_platform() { return kDefaultPlatform; }

// Copies the table, so the caller's struct need not outlive the call; null brings the defaults
// back. Only release_effects is tested before use, so the other functions used here must not be
// null.
void java_sound_set_platform(const JavaSoundPlatform* platform) {
  g_platform = platform ? *platform : kDefaultPlatform;
}

// Refers to the live table, so a later java_sound_set_platform shows through a reference the
// caller has kept.
const JavaSoundPlatform& java_sound_platform() { return g_platform; }

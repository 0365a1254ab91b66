// The stand-in libmedia.so: AudioSystem, and AudioRecord/AudioTrack in callback mode, clocked in
// real time. A recorder delivers a WAV file, a tone or silence one notification period at a time; a
// track asks its callback for one notification period at a time and writes what it gets to a WAV
// file (only what the callback delivered: an underrun adds nothing to the file).
#include <media_standin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "android_media.h"
#include "capture_source.h"
#include "wav_file.h"

namespace android {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;
constexpr int kEventMoreData = 0;
constexpr int kTrackEventUnderrun = 1;
constexpr int kSelfStopMs = 200;

using kiv_standin::CaptureSource;
using kiv_standin::parse_capture;

struct Settings {
  CaptureSource capture;
  std::string playback_path;
  int output_rate = 48000;
  int output_frames = 960;
  int output_latency_ms = 60;
  std::vector<int> record_rates;  // empty: all
  int faults[MEDIA_STANDIN_FAULT_COUNT] = {};
};

std::mutex g_mutex;  // guards g_settings, g_stats, g_streams, g_next_session
Settings g_settings;
MediaStandinStats g_stats;
std::set<Stream*> g_streams;
int g_next_session = 1000;

void reset_locked() {
  g_settings = Settings{};
  g_settings.capture = parse_capture(std::getenv("KIV_LIBMEDIA_CAPTURE"));
  if (const char* p = std::getenv("KIV_LIBMEDIA_PLAYBACK")) g_settings.playback_path = p;
  const int32_t live_objects = g_stats.live_objects;
  const int32_t live_threads = g_stats.live_threads;
  g_stats = MediaStandinStats{};
  g_stats.live_objects = live_objects;
  g_stats.live_threads = live_threads;
  g_stats.phone_state = g_stats.force_use = g_stats.force_config = -1;
}

struct Loader {
  Loader() {
    std::lock_guard<std::mutex> lock(g_mutex);
    reset_locked();
  }
} g_loader;

bool take_fault(MediaStandinFault fault) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int& count = g_settings.faults[fault];
  if (count == 0) return false;
  if (count > 0) --count;
  return true;
}

template <typename F>
void with_stats(F&& f) {
  std::lock_guard<std::mutex> lock(g_mutex);
  f(g_stats);
}

// 16-bit PCM only; mono samples (channels averaged).
bool read_wav_mono(const std::string& path, std::vector<int16_t>* out) {
  kiv_standin::WavFormat format;
  std::vector<int16_t> interleaved;
  const auto accept = [](const kiv_standin::WavFormat& f) { return f.bits == 16 && f.channels >= 1; };
  if (!kiv_standin::read_wav_samples(path, accept, &format, &interleaved)) return false;
  const int channels = format.channels;
  const size_t frames = interleaved.size() / static_cast<size_t>(channels);
  out->resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    int sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    (*out)[i] = static_cast<int16_t>(sum / channels);
  }
  return true;
}

bool mono_mask(uint32_t mask) { return mask == 0x10 || mask == 0x1 || mask == 0x4; }
bool stereo_mask(uint32_t mask) { return mask == 0xc || mask == 0x3; }

int record_min_frames(uint32_t rate) { return static_cast<int>(rate / 25); }  // 40 ms

bool record_rate_accepted(uint32_t rate) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (rate < 8000 || rate > 48000) return false;
  const std::vector<int>& rates = g_settings.record_rates;
  return rates.empty() || std::find(rates.begin(), rates.end(), static_cast<int>(rate)) != rates.end();
}

int track_min_frames(uint32_t rate) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int af_rate = g_settings.output_rate, af_frames = g_settings.output_frames;
  int buffers = g_settings.output_latency_ms / (af_frames * 1000 / af_rate);
  if (buffers < 2) buffers = 2;
  return static_cast<int>(static_cast<int64_t>(af_frames) * buffers * rate / af_rate);
}

}  // namespace

// One recorder's or track's state and callback thread.
struct Stream {
  bool is_track = false;
  status_t status = NO_INIT;
  const RefBase* owner = nullptr;
  AudioRecord::callback_t callback = nullptr;
  void* user = nullptr;
  int rate = 0;
  int channels = 1;
  int notify_frames = 0;
  int frame_count = 0;
  int session = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  bool active = false;
  bool quit = false;
  uint64_t position = 0;  // frames handled

  // Record side.
  CaptureSource capture;
  std::vector<int16_t> wav;
  size_t wav_index = 0;
  // Track side.
  kiv_standin::WavFileWriter out;
  bool self_stop = false;

  Stream(bool track, const RefBase* who) : is_track(track), owner(who) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_streams.insert(this);
    ++g_stats.live_objects;
  }
  ~Stream() {
    {
      std::lock_guard<std::mutex> lock(mu);
      quit = true;
    }
    cv.notify_all();
    if (thread.joinable()) {
      thread.join();
      with_stats([](MediaStandinStats& s) { --s.live_threads; });
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_streams.erase(this);
    --g_stats.live_objects;
  }

  status_t start() {
    if (status != OK) return status;
    {
      std::lock_guard<std::mutex> lock(mu);
      active = true;
    }
    cv.notify_all();
    if (!thread.joinable()) {
      thread = std::thread([this] { run(); });
      with_stats([](MediaStandinStats& s) { ++s.live_threads; });
    }
    return OK;
  }

  // Like the platform: the thread pauses at its next period; a callback in progress may finish
  // after this returns. Only destruction waits for the thread.
  void stop() {
    std::lock_guard<std::mutex> lock(mu);
    active = false;
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mu);
    return !active;
  }

  void fill_capture(int16_t* pcm, size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
      int16_t v = 0;
      if (capture.kind == CaptureSource::kWav) {
        v = wav_index < wav.size() ? wav[wav_index] : 0;
        ++wav_index;
      } else if (capture.kind == CaptureSource::kTone) {
        v = static_cast<int16_t>(capture.tone_amplitude *
                                 std::sin(2 * kPi * capture.tone_hz * static_cast<double>(position + i) / rate));
      }
      for (int c = 0; c < channels; ++c) pcm[i * channels + c] = v;
    }
  }

  template <typename Buffer>
  void fill_header(Buffer* b, size_t frames, void* raw) {
    std::memset(b, 0, sizeof(*b));
    if constexpr (sizeof(Buffer) > 3 * sizeof(size_t)) {
      b->channelCount = channels;
      b->format = AUDIO_FORMAT_PCM_16_BIT;
    }
    b->frameCount = frames;
    b->size = frames * channels * 2;
    b->raw = raw;
  }

  void run() {
    const size_t frames = static_cast<size_t>(notify_frames);
    std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
    const auto period = std::chrono::microseconds(static_cast<int64_t>(frames) * 1000000 / rate);
    std::unique_lock<std::mutex> lock(mu);
    Clock::time_point next{};
    Clock::time_point started{};
    bool paced = false;
    bool underrun_sent = false;
    while (!quit) {
      if (!active) {
        paced = false;
        cv.wait(lock);
        continue;
      }
      if (!paced) {
        next = started = Clock::now();
        paced = true;
      }
      next += period;
      if (cv.wait_until(lock, next, [this] { return quit || !active; })) continue;
      if (is_track && self_stop && Clock::now() - started > std::chrono::milliseconds(kSelfStopMs)) {
        self_stop = false;
        active = false;
        continue;
      }
      lock.unlock();
      if (!is_track) {
        fill_capture(pcm.data(), frames);
        AudioRecord::Buffer b;
        fill_header(&b, frames, pcm.data());
        callback(kEventMoreData, user, &b);
        with_stats([](MediaStandinStats& s) { ++s.buffers_captured; });
      } else {
        std::memset(pcm.data(), 0, pcm.size() * 2);
        AudioTrack::Buffer b;
        fill_header(&b, frames, pcm.data());
        const size_t asked = b.size;
        callback(kEventMoreData, user, &b);
        const size_t got = std::min(b.size, asked);
        out.write(pcm.data(), got - got % (2 * static_cast<size_t>(channels)));
        with_stats([got](MediaStandinStats& s) {
          ++s.track_callbacks;
          s.bytes_played += got;
        });
        if (got == 0 && !underrun_sent) {
          callback(kTrackEventUnderrun, user, nullptr);
          with_stats([](MediaStandinStats& s) { ++s.underruns; });
        }
        underrun_sent = got == 0;
      }
      lock.lock();
      position += frames;
    }
  }
};

// ---- AudioSystem ----

#ifdef KIV_STANDIN_JB
status_t AudioSystem::getOutputSamplingRate(int* rate, audio_stream_type_t) {
#else
status_t AudioSystem::getOutputSamplingRate(uint32_t* rate, audio_stream_type_t) {
#endif
  if (!rate) return BAD_VALUE;
  std::lock_guard<std::mutex> lock(g_mutex);
  *rate = g_settings.output_rate;
  return OK;
}

#ifdef KIV_STANDIN_JB
status_t AudioSystem::getOutputFrameCount(int* frames, audio_stream_type_t) {
#else
status_t AudioSystem::getOutputFrameCount(uint32_t* frames, audio_stream_type_t) {
#endif
  if (!frames) return BAD_VALUE;
  std::lock_guard<std::mutex> lock(g_mutex);
  *frames = g_settings.output_frames;
  return OK;
}

status_t AudioSystem::getOutputLatency(uint32_t* latency, audio_stream_type_t) {
  if (!latency) return BAD_VALUE;
  std::lock_guard<std::mutex> lock(g_mutex);
  *latency = static_cast<uint32_t>(g_settings.output_latency_ms);
  return OK;
}

status_t AudioSystem::setParameters(int, const String8& key_value_pairs) {
  const char* text = key_value_pairs.string();
  with_stats([text](MediaStandinStats& s) {
    std::snprintf(s.last_parameters, sizeof(s.last_parameters), "%s", text);
    if (std::strcmp(text, "voip=on") == 0) ++s.voip_on;
    if (std::strcmp(text, "voip=off") == 0) ++s.voip_off;
  });
  return OK;
}

status_t AudioSystem::setPhoneState(audio_mode_t state) {
  with_stats([state](MediaStandinStats& s) { s.phone_state = state; });
  return OK;
}

status_t AudioSystem::setForceUse(audio_policy_force_use_t usage, audio_policy_forced_cfg_t config) {
  with_stats([=](MediaStandinStats& s) {
    s.force_use = usage;
    s.force_config = config;
  });
  return OK;
}

namespace {
int next_session() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_next_session++;
}
}  // namespace

#ifdef KIV_STANDIN_L
int AudioSystem::newAudioUniqueId() { return next_session(); }
#else
int AudioSystem::newAudioSessionId() { return next_session(); }
#endif

// ---- AudioRecord ----

namespace {

void init_record(Stream* s, int source, uint32_t rate, int format, uint32_t mask, int frame_count,
                 AudioRecord::callback_t callback, void* user, int notify, int session, int transfer, int flags) {
  with_stats([&](MediaStandinStats& st) {
    ++st.records_created;
    st.record_source = source;
    st.record_rate = static_cast<int32_t>(rate);
    st.record_format = format;
    st.record_mask = static_cast<int32_t>(mask);
    st.record_frames = frame_count;
    st.record_notify = notify;
    st.record_session = session;
    st.record_transfer = transfer;
    st.record_flags = flags;
  });
  s->callback = callback;
  s->user = user;
  s->rate = static_cast<int>(rate);
  s->channels = stereo_mask(mask) ? 2 : 1;
  const int min_frames = record_min_frames(rate);
  s->frame_count = frame_count > 0 ? frame_count : min_frames;
  s->notify_frames = notify > 0 ? notify : s->frame_count / 2;
  s->session = session > 0 ? session : next_session();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    s->capture = g_settings.capture;
  }
  if (s->capture.kind == CaptureSource::kWav && !read_wav_mono(s->capture.path, &s->wav))
    s->capture.kind = CaptureSource::kSilence;
  const bool valid = source >= 0 && source <= 9 && record_rate_accepted(rate) && format == AUDIO_FORMAT_PCM_16_BIT &&
                     (mono_mask(mask) || stereo_mask(mask)) && s->frame_count >= min_frames && callback &&
                     (transfer == AudioRecord::TRANSFER_DEFAULT || transfer == AudioRecord::TRANSFER_CALLBACK);
  s->status = valid ? OK : BAD_VALUE;
  if (take_fault(MEDIA_STANDIN_FAULT_RECORD_INIT)) s->status = NO_INIT;
}

}  // namespace

#ifdef KIV_STANDIN_JB
status_t AudioRecord::getMinFrameCount(int* frame_count, uint32_t rate, audio_format_t format, int channel_count) {
  if (!frame_count || format != AUDIO_FORMAT_PCM_16_BIT || channel_count < 1 || channel_count > 2) return BAD_VALUE;
#else
status_t AudioRecord::getMinFrameCount(int* frame_count, uint32_t rate, audio_format_t format, uint32_t mask) {
  if (!frame_count || format != AUDIO_FORMAT_PCM_16_BIT || !(mono_mask(mask) || stereo_mask(mask))) return BAD_VALUE;
#endif
  if (!record_rate_accepted(rate)) return BAD_VALUE;
  *frame_count = record_min_frames(rate);
  return OK;
}

#ifdef KIV_STANDIN_JB
AudioRecord::AudioRecord(audio_source_t source, uint32_t rate, audio_format_t format, uint32_t channel_mask,
                         int frame_count, callback_t callback, void* user, int notification_frames, int session)
    : stream_(new Stream(false, this)) {
  init_record(stream_, source, rate, format, channel_mask, frame_count, callback, user, notification_frames, session,
              TRANSFER_DEFAULT, 0);
}

status_t AudioRecord::start() {
#else
AudioRecord::AudioRecord() : stream_(new Stream(false, this)) {}

#ifdef KIV_STANDIN_L
AudioRecord::AudioRecord(audio_source_t source, uint32_t rate, audio_format_t format, uint32_t channel_mask,
                         uint32_t frame_count, callback_t callback, void* user, uint32_t notification_frames,
                         int session, transfer_type transfer, audio_input_flags_t flags)
    : stream_(new Stream(false, this)) {
  init_record(stream_, source, rate, format, channel_mask, static_cast<int>(frame_count), callback, user,
              static_cast<int>(notification_frames), session, transfer, flags);
}
#else
AudioRecord::AudioRecord(audio_source_t source, uint32_t rate, audio_format_t format, uint32_t channel_mask,
                         int frame_count, callback_t callback, void* user, int notification_frames, int session,
                         transfer_type transfer, audio_input_flags_t flags)
    : stream_(new Stream(false, this)) {
  init_record(stream_, source, rate, format, channel_mask, frame_count, callback, user, notification_frames, session,
              transfer, flags);
}
#endif

status_t AudioRecord::start(AudioSystem::sync_event_t, int) {
#endif
  const status_t status = stream_->start();
  if (status == OK) with_stats([](MediaStandinStats& s) { ++s.record_starts; });
  return status;
}

AudioRecord::~AudioRecord() { delete stream_; }

status_t AudioRecord::initCheck() const { return stream_->status; }

void AudioRecord::stop() { stream_->stop(); }

int AudioRecord::getSessionId() const { return stream_->session; }

// ---- AudioTrack ----

namespace {

void init_track(Stream* s, int stream, uint32_t rate, int format, uint32_t mask, int frame_count, int flags,
                AudioTrack::callback_t callback, void* user, int notify, int session, int transfer, int uid, int pid) {
  with_stats([&](MediaStandinStats& st) {
    ++st.tracks_created;
    st.track_stream = stream;
    st.track_rate = static_cast<int32_t>(rate);
    st.track_format = format;
    st.track_mask = static_cast<int32_t>(mask);
    st.track_frames = frame_count;
    st.track_flags = flags;
    st.track_notify = notify;
    st.track_session = session;
    st.track_transfer = transfer;
    st.track_uid = uid;
    st.track_pid = pid;
  });
  s->callback = callback;
  s->user = user;
  s->rate = static_cast<int>(rate);
  s->channels = stereo_mask(mask) ? 2 : 1;
  s->frame_count = frame_count;
  s->notify_frames = notify > 0 ? notify : frame_count / 2;
  s->session = session > 0 ? session : next_session();
  std::string path;
  int af_rate;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    path = g_settings.playback_path;
    af_rate = g_settings.output_rate;
  }
  const bool valid = stream >= 0 && stream <= 9 && rate >= 4000 && rate <= 2u * static_cast<uint32_t>(af_rate) &&
                     format == AUDIO_FORMAT_PCM_16_BIT && (mono_mask(mask) || stereo_mask(mask)) &&
                     frame_count >= track_min_frames(rate) && s->notify_frames > 0 && callback &&
                     (transfer == AudioTrack::TRANSFER_DEFAULT || transfer == AudioTrack::TRANSFER_CALLBACK);
  s->status = valid ? OK : BAD_VALUE;
  if (take_fault(MEDIA_STANDIN_FAULT_TRACK_INIT)) s->status = NO_INIT;
  if (s->status == OK && !path.empty()) s->out.open(path, s->rate, s->channels);
}

}  // namespace

#ifdef KIV_STANDIN_JB
AudioTrack::AudioTrack(audio_stream_type_t stream, uint32_t rate, audio_format_t format, uint32_t channel_mask,
                       int frame_count, audio_output_flags_t flags, callback_t callback, void* user,
                       int notification_frames, int session)
    : stream_(new Stream(true, this)) {
  init_track(stream_, stream, rate, format, channel_mask, frame_count, flags, callback, user, notification_frames,
             session, TRANSFER_DEFAULT, -1, -1);
}

status_t AudioTrack::getPosition(uint32_t* position) {
#else
status_t AudioTrack::getMinFrameCount(int* frame_count, audio_stream_type_t, uint32_t rate) {
  if (!frame_count) return BAD_VALUE;
  if (take_fault(MEDIA_STANDIN_FAULT_TRACK_MIN_FRAMES)) return NO_INIT;
  *frame_count = track_min_frames(rate);
  return OK;
}

AudioTrack::AudioTrack() : stream_(new Stream(true, this)) {}

#ifdef KIV_STANDIN_L
AudioTrack::AudioTrack(audio_stream_type_t stream, uint32_t rate, audio_format_t format, uint32_t channel_mask,
                       uint32_t frame_count, audio_output_flags_t flags, callback_t callback, void* user,
                       uint32_t notification_frames, int session, transfer_type transfer,
                       const audio_offload_info_t*, int uid, int pid, const audio_attributes_t*)
    : stream_(new Stream(true, this)) {
  init_track(stream_, stream, rate, format, channel_mask, static_cast<int>(frame_count), flags, callback, user,
             static_cast<int>(notification_frames), session, transfer, uid, pid);
}
#else
AudioTrack::AudioTrack(audio_stream_type_t stream, uint32_t rate, audio_format_t format, uint32_t channel_mask,
                       int frame_count, audio_output_flags_t flags, callback_t callback, void* user,
                       int notification_frames, int session, transfer_type transfer, const audio_offload_info_t*,
                       int uid)
    : stream_(new Stream(true, this)) {
  init_track(stream_, stream, rate, format, channel_mask, frame_count, flags, callback, user, notification_frames,
             session, transfer, uid, -1);
}
#endif

status_t AudioTrack::getPosition(uint32_t* position) const {
#endif
  if (!position) return BAD_VALUE;
  std::lock_guard<std::mutex> lock(stream_->mu);
  *position = static_cast<uint32_t>(stream_->position);
  return OK;
}

AudioTrack::~AudioTrack() { delete stream_; }

status_t AudioTrack::initCheck() const { return stream_->status; }

status_t AudioTrack::start() {
  if (stream_->status == OK && take_fault(MEDIA_STANDIN_FAULT_TRACK_SELF_STOP)) {
    std::lock_guard<std::mutex> lock(stream_->mu);
    stream_->self_stop = true;
  }
  const status_t status = stream_->start();
  if (status == OK) with_stats([](MediaStandinStats& s) { ++s.track_starts; });
  return status;
}

void AudioTrack::stop() { stream_->stop(); }

bool AudioTrack::stopped() const { return stream_->stopped(); }

#ifndef KIV_STANDIN_NO_TRACK_FLUSH
void AudioTrack::flush() {}
#endif

uint32_t AudioTrack::latency() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<uint32_t>(g_settings.output_latency_ms + stream_->frame_count * 1000 / std::max(stream_->rate, 1));
}

}  // namespace android

// ---- Control ----

using android::g_mutex;
using android::g_settings;
using android::g_stats;

extern "C" {

void media_standin_reset(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  android::reset_locked();
}

void media_standin_set_capture_wav(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.capture = path ? android::parse_capture(path) : android::CaptureSource{};
}

void media_standin_set_capture_tone(int hz, int amplitude) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.capture.kind = android::CaptureSource::kTone;
  g_settings.capture.tone_hz = hz;
  g_settings.capture.tone_amplitude = amplitude;
}

void media_standin_set_playback_wav(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.playback_path = path ? path : "";
}

void media_standin_set_output(int rate, int frame_count, int latency_ms) {
  if (rate <= 0 || frame_count <= 0 || latency_ms < 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.output_rate = rate;
  g_settings.output_frames = frame_count;
  g_settings.output_latency_ms = latency_ms;
}

void media_standin_set_record_rates(const int* rates, int count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.record_rates.assign(rates, rates + (count > 0 && rates ? count : 0));
}

void media_standin_set_fault(enum MediaStandinFault fault, int count) {
  if (fault < 0 || fault >= MEDIA_STANDIN_FAULT_COUNT) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.faults[fault] = count;
}

void media_standin_get_stats(MediaStandinStats* stats) {
  if (!stats) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  *stats = g_stats;
  int32_t refs = 0;
  for (android::Stream* s : android::g_streams) {
    const int32_t n = s->owner->getStrongCount();
    if (n < (1 << 28)) refs += n;
  }
  stats->strong_refs = refs;
}

int media_standin_ref_offset(int which) {
  // Measured on a throw-away object; it leaves the statistics as they were.
  MediaStandinStats saved;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    saved = g_stats;
  }
  const android::RefBase* part;
  const void* object;
  int offset;
  if (which == 0) {
#ifdef KIV_STANDIN_JB
    auto* r = new android::AudioRecord(AUDIO_SOURCE_DEFAULT, 0, AUDIO_FORMAT_PCM_16_BIT, 0, 0, nullptr, nullptr, 0, 0);
#else
    auto* r = new android::AudioRecord();
#endif
    part = r;
    object = r;
    offset = static_cast<int>(reinterpret_cast<const char*>(part) - static_cast<const char*>(object));
    delete r;
  } else {
#ifdef KIV_STANDIN_JB
    auto* t = new android::AudioTrack(AUDIO_STREAM_VOICE_CALL, 0, AUDIO_FORMAT_PCM_16_BIT, 0, 0,
                                      AUDIO_OUTPUT_FLAG_NONE, nullptr, nullptr, 0, 0);
#else
    auto* t = new android::AudioTrack();
#endif
    part = t;
    object = t;
    offset = static_cast<int>(reinterpret_cast<const char*>(part) - static_cast<const char*>(object));
    delete t;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  const int32_t live_objects = g_stats.live_objects;
  g_stats = saved;
  g_stats.live_objects = live_objects;
  return offset;
}

}  // extern "C"

// OpenSL ES on Linux: engines, output mixes, buffer-queue players and recorders, clocked in real
// time. A recorder delivers a WAV file, a tone or silence (plus what the acoustic loop carries); a
// player writes what it is given to a WAV file (and into the loop).
#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>
#include <opensles_standin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_source.h"
#include "wav_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

constexpr double kPi = 3.14159265358979323846;

// Steady-clock time in whole microseconds. Players and recorders both use this clock, so the
// acoustic loop can compare their times directly and a change of the system's wall clock does not
// move them.
uint64_t to_us(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<Micros>(t.time_since_epoch()).count());
}

// ---------------------------------------------------------------------------------------------
// Interface ids: the library's own UUIDs (callers compare the exported values).

// Node bytes "KivSLE" mark them as this library's.
const SLInterfaceID_ kIidNull = {0x6b697600, 0x0001, 0x1000, 0x8000, {0x4b, 0x69, 0x76, 0x53, 0x4c, 0x45}};
const SLInterfaceID_ kIidObject = {0x6b697601, 0x0001, 0x1000, 0x8000, {0x4b, 0x69, 0x76, 0x53, 0x4c, 0x45}};
const SLInterfaceID_ kIidEngine = {0x6b697602, 0x0001, 0x1000, 0x8000, {0x4b, 0x69, 0x76, 0x53, 0x4c, 0x45}};
const SLInterfaceID_ kIidPlay = {0x6b697603, 0x0001, 0x1000, 0x8000, {0x4b, 0x69, 0x76, 0x53, 0x4c, 0x45}};
const SLInterfaceID_ kIidRecord = {0x6b697604, 0x0001, 0x1000, 0x8000, {0x4b, 0x69, 0x76, 0x53, 0x4c, 0x45}};
const SLInterfaceID_ kIidVolume = {0x6b697605, 0x0001, 0x1000, 0x8000, {0x4b, 0x69, 0x76, 0x53, 0x4c, 0x45}};
const SLInterfaceID_ kIidAndroidSimpleBufferQueue = {0x6b697606, 0x0001, 0x1000, 0x8000, {0x4b, 0x69, 0x76, 0x53, 0x4c, 0x45}};
const SLInterfaceID_ kIidAndroidConfiguration = {0x6b697607, 0x0001, 0x1000, 0x8000, {0x4b, 0x69, 0x76, 0x53, 0x4c, 0x45}};

// Compares contents as well as addresses, so a caller's own copy of an id still matches. A null id
// matches nothing, not even another null.
bool same_iid(SLInterfaceID a, SLInterfaceID b) {
  return a && b && (a == b || std::memcmp(a, b, sizeof(SLInterfaceID_)) == 0);
}

// ---------------------------------------------------------------------------------------------
// Settings, faults and statistics.

using kiv_standin::CaptureSource;
using kiv_standin::parse_capture;

// The defaults mean no playback file, no loop, no faults and no stall. For both -1 fields any
// negative value means off, while 0 is an active setting. In `faults`, 0 never fails, a positive
// number is the failures still to come, and a negative one fails every call.
struct Settings {
  CaptureSource capture;
  std::string playback_path;
  int loop_delay_ms = -1;
  float loop_gain = 0.0f;
  int faults[SL_STANDIN_FAULT_COUNT] = {};
  int recorder_stall_ms = -1;
  std::string times_path;
};

// Lock order: a stream's `mu` first, then g_mutex, then the loop's own mutex. Streams update
// statistics while holding `mu`, so code holding g_mutex must not take a stream's lock.
std::mutex g_mutex;  // guards g_settings and g_stats
Settings g_settings;
SLStandinStats g_stats;

// Indexed by SLStandinFault, so the order must follow the enum. A missing entry would be a null
// pointer, which the string comparison in settings_from_environment cannot take.
const char* const kFaultNames[SL_STANDIN_FAULT_COUNT] = {
    "create_engine", "realize_engine", "create_recorder",   "realize_recorder",
    "create_player", "realize_player", "create_output_mix", "realize_output_mix"};

// Builds a fresh Settings without touching the globals, so it needs no lock; callers install the
// result.
Settings settings_from_environment() {
  Settings s;
  s.capture = parse_capture(std::getenv("KIV_OPENSLES_CAPTURE"));
  if (const char* p = std::getenv("KIV_OPENSLES_PLAYBACK")) s.playback_path = p;
  if (const char* p = std::getenv("KIV_OPENSLES_TIMES")) s.times_path = p;
  if (const char* loop = std::getenv("KIV_OPENSLES_LOOP")) {
    int delay = -1;
    float gain = 0.0f;
    // Both parts must parse: "80:0.5" gives an 80 ms delay at half amplitude, while "80" alone
    // leaves the loop off.
    if (std::sscanf(loop, "%d:%f", &delay, &gain) == 2) {
      s.loop_delay_ms = delay;
      s.loop_gain = gain;
    }
  }
  if (const char* faults = std::getenv("KIV_OPENSLES_FAULTS")) {
    std::string list = faults;
    size_t start = 0;
    // `<=` together with `end + 1` below ends the loop after the last item: for "a,b" (size 3)
    // start goes 0, 2, 4. An empty string or a trailing comma yields one empty item, which matches
    // no name.
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string item = list.substr(start, end - start);
      std::string name = item.substr(0, item.find('='));
      // Without "=COUNT" the fault hits every call. "create_engine=2" gives the name
      // "create_engine" and count 2; text that is not a number gives 0 through atoi, which means
      // no fault.
      int count = -1;
      if (item.find('=') != std::string::npos) count = std::atoi(item.c_str() + item.find('=') + 1);
      // The value here is milliseconds, not a count. A bare "recorder_stall" or a negative value
      // becomes 0, so the recorder stalls as soon as it has recorded more than 0 ms.
      if (name == "recorder_stall") s.recorder_stall_ms = count < 0 ? 0 : count;
      // Names that match no entry are ignored without a message.
      for (int f = 0; f < SL_STANDIN_FAULT_COUNT; ++f)
        if (name == kFaultNames[f]) s.faults[f] = count;
      start = end + 1;
    }
  }
  return s;
}

// The caller holds g_mutex, except during static initialisation. The live counts survive because
// existing objects and threads still decrement them when they end; zeroing them here would drive
// them negative later.
void reset_stats_locked() {
  const int32_t live_objects = g_stats.live_objects;
  const int32_t live_threads = g_stats.live_threads;
  g_stats = SLStandinStats{};
  g_stats.live_objects = live_objects;
  g_stats.live_threads = live_threads;
  g_stats.last_recording_preset = -1;
  g_stats.last_stream_type = -1;
}

// Loads the environment during static initialisation. It must stay below g_settings and g_stats,
// which have to be constructed first. The acoustic loop is defined further down and is not set
// here; slCreateEngine passes it the loop settings.
struct EnvironmentLoader {
  EnvironmentLoader() {
    g_settings = settings_from_environment();
    reset_stats_locked();
  }
} g_environment_loader;

// One line "<what> <monotonic us> <rate>" per recorder or player, at its first sample, for tools
// that line a recording up with what was played.
void note_start(const char* what, uint64_t us, int rate) {
  // The path is copied under the lock and the file is written after releasing it, so slow file
  // access does not hold up other users of g_mutex. The clock thread still holds its stream's own
  // lock during the write.
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    path = g_settings.times_path;
  }
  if (path.empty()) return;
  // Append mode lets several streams add their lines to one file. A file that cannot be opened is
  // skipped, and the stream carries on.
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s %llu %d\n", what, static_cast<unsigned long long>(us), rate);
    std::fclose(f);
  }
}

// Tells whether the current call must fail and uses up one failure. With count 2 the next two
// calls return true and the third false; -1 is never decremented. Test and decrement share one
// lock, so two threads cannot take the same last failure.
bool take_fault(SLStandinFault fault) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int& count = g_settings.faults[fault];
  if (count == 0) return false;
  if (count > 0) --count;
  return true;
}

// Runs `f` with g_mutex held. The mutex is not recursive, so `f` must not call take_fault,
// note_start or update_stats, and should be short.
template <typename F>
void update_stats(F&& f) {
  std::lock_guard<std::mutex> lock(g_mutex);
  f(g_stats);
}

// ---------------------------------------------------------------------------------------------
// The air between player and recorders: played sound (mono, at the player's rate) on a timeline of
// nominal play times, read back by recorders `delay` later.

class AcousticLoop {
 public:
  // Changing the settings forgets what was played so far, so the next played buffer starts a new
  // timeline. Negative delays are all stored as -1; 80 ms is stored as 80000.
  void set(int delay_ms, float gain) {
    std::lock_guard<std::mutex> lock(mu_);
    delay_us_ = delay_ms < 0 ? -1 : static_cast<int64_t>(delay_ms) * 1000;
    gain_ = gain;
    history_.clear();
  }
  bool on() {
    std::lock_guard<std::mutex> lock(mu_);
    return delay_us_ >= 0;
  }
  // Sound played from `start_us` on.
  void played(const int16_t* pcm, size_t frames, int channels, int rate, uint64_t start_us) {
    std::lock_guard<std::mutex> lock(mu_);
    // With the loop off nothing is stored, so the history does not grow while no one reads it.
    if (delay_us_ < 0 || rate <= 0) return;
    // The rate test comes first because end_us() divides by `rate_`, which is 0 before the first
    // buffer. With the timeline ending at 1000000, a start of 998500 is within the 2 ms tolerance
    // and is appended at the end, 997000 restarts, 1500000 is padded, and 2100000 restarts.
    if (rate != rate_ || history_.empty() ||
        start_us + 2000 < end_us() || start_us > end_us() + 1000000) {
      // A new stream (or a gap of more than a second): restart the timeline.
      history_.clear();
      rate_ = rate;
      start_us_ = start_us;
    } else if (start_us > end_us()) {
      // Fills a short pause with silence so that a sample's index still corresponds to its time. A
      // gap of 10 ms at 48000 Hz inserts 480 zeros.
      history_.insert(history_.end(), static_cast<size_t>((start_us - end_us()) * rate_ / 1000000), 0.0f);
    }
    // Averages the channels to mono: a stereo frame of 1000 and 3000 is stored as 2000.
    for (size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += pcm[i * channels + c];
      history_.push_back(sum / channels);
    }
    // Keep two seconds beyond the delay.
    const size_t keep = static_cast<size_t>((delay_us_ + 2000000) * rate_ / 1000000);
    // Bounds the memory used. With an 80 ms delay at 48000 Hz, `keep` is 2080000 * 48000 / 1000000
    // = 99840 samples.
    if (history_.size() > keep) {
      const size_t drop = history_.size() - keep;
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
      // Moves the timeline's start by the duration dropped, so the remaining samples keep their
      // play times: 480 samples at 48000 Hz move it by 10000 us.
      start_us_ += drop * 1000000ull / rate_;
    }
  }
  // Adds what reaches the microphone for samples recorded from `start_us` on.
  void mix_into(int16_t* pcm, size_t frames, int channels, int rate, uint64_t start_us) {
    std::lock_guard<std::mutex> lock(mu_);
    if (delay_us_ < 0 || history_.empty() || rate <= 0) return;
    for (size_t i = 0; i < frames; ++i) {
      // The time at which the sound arriving now was played: a frame recorded at 5000000 with an
      // 80 ms delay looks up 4920000. The value is signed because subtracting the delay can take
      // it below zero.
      const int64_t t = static_cast<int64_t>(start_us + i * 1000000ull / rate) - delay_us_;
      // This frame is earlier than the stored sound, but later frames of the same buffer may reach
      // it, so only the frame is skipped.
      if (t < static_cast<int64_t>(start_us_)) continue;
      // Converts time to an index at the player's rate, which may differ from the recorder's. With
      // the history starting at 4900000 and a play time of 4920000, 20000 us at 48000 Hz gives
      // index 960.
      const uint64_t index = (static_cast<uint64_t>(t) - start_us_) * rate_ / 1000000;
      // Times rise with `i`, so once one frame lies past the end of the history, the rest do too.
      if (index >= history_.size()) break;
      const float echo = history_[index] * gain_;
      for (int c = 0; c < channels; ++c) {
        // Adds to what the buffer already holds, so the capture source must be written first. The
        // sum is clamped because the narrowing cast would otherwise not preserve loud values:
        // 30000 plus an echo of 5000 becomes 32767.
        const float v = pcm[i * channels + c] + echo;
        pcm[i * channels + c] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
      }
    }
  }

 private:
  // The time just after the last stored sample. The caller holds `mu_` and has made sure that
  // `rate_` is not 0.
  uint64_t end_us() const { return start_us_ + history_.size() * 1000000ull / rate_; }

  // Guards all fields below. Player clock threads write the history while recorder clock threads
  // read it, and control calls can change the settings at any time.
  std::mutex mu_;
  int64_t delay_us_ = -1;
  float gain_ = 0.0f;
  int rate_ = 0;
  uint64_t start_us_ = 0;
  // Sample k was played at start_us_ + k * 1000000 / rate_. A deque makes it cheap to append at
  // one end and drop old samples at the other.
  std::deque<float> history_;
};

AcousticLoop g_loop;

// ---------------------------------------------------------------------------------------------
// WAV files.

struct WavData {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// 16-bit PCM only; false for anything else or a truncated file.
bool read_wav(const std::string& path, WavData* out) {
  kiv_standin::WavFormat format;
  const auto accept = [](const kiv_standin::WavFormat& f) {
    // The channel and rate conditions matter later: Recorder::next_sample picks a channel with
    // `wav.channels - 1`, which must not be negative, and scales frame positions by the file's
    // rate.
    return (f.format_tag == 1 || f.format_tag == 0xFFFE) && f.bits == 16 && f.channels >= 1 && f.rate > 0;
  };
  const bool read = kiv_standin::read_wav_samples(path, accept, &format, &out->samples);
  // Rate and channels are copied even when reading failed, so the caller must check the return
  // value before using them.
  out->rate = format.rate;
  out->channels = format.channels;
  return read;
}

// ---------------------------------------------------------------------------------------------
// Objects. Every interface handed out points at a slot whose first member is the interface's
// table, so a call's `self` leads back to its object.

struct Object;

template <typename Table>
struct ItfSlot {
  const Table* table;
  // Set by the owner's constructor. The slot is a member of its owner, so an interface pointer is
  // valid only until the object is destroyed.
  Object* owner;
};

// Nothing is checked at run time: `Table` must be the table type of the slot that `self` came
// from, and the caller then casts the owner to the class that holds such a slot.
template <typename Table, typename Itf>
Object* owner_of(Itf self) {
  return reinterpret_cast<const ItfSlot<Table>*>(self)->owner;
}

// Hands out `slot` as the interface `Itf`.
template <typename Itf, typename Table>
SLresult hand_out(void* out, ItfSlot<Table>& slot) {
  *static_cast<Itf*>(out) = reinterpret_cast<Itf>(&slot);
  return SL_RESULT_SUCCESS;
}

enum class Kind { kEngine, kOutputMix, kPlayer, kRecorder };

// Base of everything a caller holds through an SLObjectItf. An object starts unrealised, becomes
// realised once through obj_realize, and is deleted by obj_destroy. While realize() runs, `state`
// still reads unrealised.
struct Object {
  ItfSlot<SLObjectItf_> object_itf;
  Kind kind;
  SLuint32 state = SL_OBJECT_STATE_UNREALIZED;
  explicit Object(Kind k);
  // Virtual because obj_destroy deletes through an Object pointer, and a stream's destructor has
  // to stop its thread.
  virtual ~Object();
  virtual SLresult realize() = 0;
  virtual SLresult get_interface(SLInterfaceID iid, void* out) = 0;
  SLObjectItf handle() { return reinterpret_cast<SLObjectItf>(&object_itf); }
};

// Declared ahead because the constructor needs the table's address, while the table needs the
// functions defined after it. The other tables below are declared early for the same reason.
extern const SLObjectItf_ kObjectTable;

Object::Object(Kind k) : kind(k) {
  object_itf = {&kObjectTable, this};
  // Counted from construction, so an object that is created but never realised also shows up as
  // live until it is destroyed.
  update_stats([](SLStandinStats& s) { ++s.live_objects; });
}
Object::~Object() {
  update_stats([](SLStandinStats& s) { --s.live_objects; });
}

Object* object_of(SLObjectItf self) { return owner_of<SLObjectItf_>(self); }

// Shared answer of the table entries that do nothing here. Filling them this way means a caller
// gets an error code rather than jumping through a null function pointer.
SLresult unsupported() { return SL_RESULT_FEATURE_UNSUPPORTED; }

// --- Object interface ---

SLresult obj_realize(SLObjectItf self, SLboolean /*async: realised at once either way*/) {
  Object* o = object_of(self);
  // An object is realised at most once. A failed attempt leaves the state unchanged, so with
  // "realize_player=1" the first Realize fails and a second one can succeed.
  if (o->state != SL_OBJECT_STATE_UNREALIZED) return SL_RESULT_PRECONDITIONS_VIOLATED;
  const SLresult r = o->realize();
  if (r == SL_RESULT_SUCCESS) o->state = SL_OBJECT_STATE_REALIZED;
  return r;
}
// Objects are only ever unrealised or realised here, never suspended, so there is nothing to
// resume.
SLresult obj_resume(SLObjectItf, SLboolean) { return SL_RESULT_PRECONDITIONS_VIOLATED; }
SLresult obj_get_state(SLObjectItf self, SLuint32* state) {
  if (!state) return SL_RESULT_PARAMETER_INVALID;
  *state = object_of(self)->state;
  return SL_RESULT_SUCCESS;
}
SLresult obj_get_interface(SLObjectItf self, const SLInterfaceID iid, void* out) {
  if (!iid || !out) return SL_RESULT_PARAMETER_INVALID;
  Object* o = object_of(self);
  // The object interface is answered here for every kind and in every state; the rest depends on
  // the kind and on whether it has been realised.
  if (same_iid(iid, &kIidObject)) {
    *static_cast<SLObjectItf*>(out) = self;
    return SL_RESULT_SUCCESS;
  }
  return o->get_interface(iid, out);
}
SLresult obj_register_callback(SLObjectItf, slObjectCallback, void*) { return unsupported(); }
void obj_abort(SLObjectItf) {}
// For a player or recorder this waits for the clock thread to end, so it must not be called from
// the buffer queue's callback, which runs on that thread. All interfaces of the object become
// invalid.
void obj_destroy(SLObjectItf self) { delete object_of(self); }
SLresult obj_set_priority(SLObjectItf, SLint32, SLboolean) { return SL_RESULT_SUCCESS; }
SLresult obj_get_priority(SLObjectItf, SLint32* p, SLboolean* pre) {
  if (!p || !pre) return SL_RESULT_PARAMETER_INVALID;
  *p = 0;
  *pre = SL_BOOLEAN_FALSE;
  return SL_RESULT_SUCCESS;
}
SLresult obj_set_loss(SLObjectItf, SLint16, SLInterfaceID*, SLboolean) { return unsupported(); }

const SLObjectItf_ kObjectTable = {obj_realize,    obj_resume,        obj_get_state,
                                   obj_get_interface, obj_register_callback, obj_abort,
                                   obj_destroy,    obj_set_priority,  obj_get_priority,
                                   obj_set_loss};

// --- Interface requirements ---

bool all_supported(SLuint32 n, const SLInterfaceID* ids, const SLboolean* required,
                   std::initializer_list<const SLInterfaceID_*> supported) {
  // With no ids the answer is true. An unsupported id that is not required does not fail creation;
  // the caller finds out when it asks for that interface.
  for (SLuint32 i = 0; i < n; ++i) {
    // A null `required` array makes every listed id required.
    if (required && !required[i]) continue;
    bool found = false;
    for (const SLInterfaceID_* s : supported) found = found || same_iid(ids[i], s);
    if (!found) return false;
  }
  return true;
}

// --- PCM format checks ---

bool valid_rate(SLuint32 milli_hz) {
  // Rates are in millihertz despite the field name samplesPerSec: 48 kHz arrives as 48000000. A
  // caller that passes plain hertz is refused.
  switch (milli_hz) {
    case SL_SAMPLINGRATE_8: case SL_SAMPLINGRATE_11_025: case SL_SAMPLINGRATE_12:
    case SL_SAMPLINGRATE_16: case SL_SAMPLINGRATE_22_05: case SL_SAMPLINGRATE_24:
    case SL_SAMPLINGRATE_32: case SL_SAMPLINGRATE_44_1: case SL_SAMPLINGRATE_48:
      return true;
    default:
      return false;
  }
}

// Writes `out` only on success. The later code depends on these limits: it treats samples as
// int16_t, counts two bytes per sample without any byte swapping, and divides by the rate and the
// channel count.
SLresult check_pcm(const void* format, SLDataFormat_PCM* out) {
  if (!format) return SL_RESULT_PARAMETER_INVALID;
  const auto* pcm = static_cast<const SLDataFormat_PCM*>(format);
  if (pcm->formatType != SL_DATAFORMAT_PCM) return SL_RESULT_CONTENT_UNSUPPORTED;
  if (pcm->numChannels < 1 || pcm->numChannels > 2) return SL_RESULT_CONTENT_UNSUPPORTED;
  if (!valid_rate(pcm->samplesPerSec)) return SL_RESULT_CONTENT_UNSUPPORTED;
  if (pcm->bitsPerSample != SL_PCMSAMPLEFORMAT_FIXED_16 || pcm->containerSize != 16)
    return SL_RESULT_CONTENT_UNSUPPORTED;
  if (pcm->endianness != SL_BYTEORDER_LITTLEENDIAN) return SL_RESULT_CONTENT_UNSUPPORTED;
  *out = *pcm;
  return SL_RESULT_SUCCESS;
}

bool is_buffer_queue(const void* locator) {
  // Looks at the leading type field before casting to the full locator. A queue with room for 0
  // buffers is refused, since each Enqueue on it would find it full.
  return locator && *static_cast<const SLuint32*>(locator) == SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE &&
         static_cast<const SLDataLocator_AndroidSimpleBufferQueue*>(locator)->numBuffers >= 1;
}

// ---------------------------------------------------------------------------------------------
// Buffer-queue streams: a clock thread consumes (player) or fills (recorder) the queued buffers,
// one buffer period at a time, and calls the queue's callback after each.

extern const SLAndroidSimpleBufferQueueItf_ kQueueTable;
extern const SLAndroidConfigurationItf_ kConfigTable;

// Holds only the caller's pointer, not a copy. The memory must stay valid and unchanged until the
// buffer has been handled or the queue cleared.
struct QueuedBuffer {
  void* data;
  SLuint32 size;
};

// Common part of players and recorders. API calls change the queue or the running state under `mu`
// and notify `cv`; the clock thread in run() reacts, handles the front buffer through
// handle_locked and reports it through the callback. The derived class decides when the stream
// runs and what happens to the data.
struct Stream : Object {
  Stream(Kind k, const SLDataFormat_PCM& format, SLuint32 max_buffers)
      : Object(k), format(format), max_buffers(max_buffers) {
    queue_itf = {&kQueueTable, this};
    config_itf = {&kConfigTable, this};
    // Millihertz to hertz: 44100000 becomes 44100.
    rate = static_cast<int>(format.samplesPerSec / 1000);
    channels = static_cast<int>(format.numChannels);
  }
  // Derived destructors already call stop_thread, because the thread uses their members and
  // virtual methods, which are gone by the time this destructor runs. The second call then finds
  // nothing to join.
  ~Stream() override { stop_thread(); }

  void start_thread() {
    // Called last in realize(): the thread may use the derived class's source or output file at
    // once, so these must be ready before it starts.
    thread = std::thread([this] { run(); });
    update_stats([](SLStandinStats& s) { ++s.live_threads; });
  }
  void stop_thread() {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Set under the lock so the clock thread cannot test `quit`, miss the change and then sleep
      // through the notification. It is never set back, so a stopped stream stays stopped.
      quit = true;
    }
    cv.notify_all();
    // False for a stream that was never realised and on a repeated call, which keeps the live
    // count right. The join waits for a running callback too, so `mu` must not be held here.
    if (thread.joinable()) {
      thread.join();
      update_stats([](SLStandinStats& s) { --s.live_threads; });
    }
  }

  // Clock thread: waits until running with a buffer queued, then handles one buffer per period.
  void run() {
    std::unique_lock<std::mutex> lock(mu);
    // While `paced` is true, `next` carries on from the previous buffer's deadline, so late
    // wake-ups do not add up to drift. It is cleared when the stream goes idle, so playing or
    // recording restarts from the present and does not rush through the lost time.
    bool paced = false;
    Clock::time_point next{};
    while (!quit) {
      if (!ready_locked()) {
        paced = false;
        cv.wait(lock);
        continue;
      }
      if (!paced) {
        next = Clock::now();
        paced = true;
      }
      const QueuedBuffer buffer = queue.front();
      // Duration of the buffer at two bytes per sample: 1920 bytes of 48000 Hz stereo is 1920 *
      // 1000000 / 192000 = 10000 us. The product is computed in 64 bits because larger buffers
      // would overflow 32.
      const auto period = Micros(static_cast<int64_t>(buffer.size) * 1000000 / (rate * channels * 2));
      const Clock::time_point start = next;
      next += period;
      // Waits out the buffer's period before touching the data, as real hardware finishes a buffer
      // at the end of its time. The wait releases `mu`, so API calls can proceed, and ends early
      // on quit, stop or clear. If a slow callback has already used up the period, it returns at
      // once and the stream catches up.
      cv.wait_until(lock, next, [this] { return quit || !ready_locked(); });
      if (quit) break;
      // The lock is still held, so the top of the loop sees the same idle state, resets the pacing
      // and waits.
      if (!ready_locked()) continue;  // stopped or cleared meanwhile: nothing was handled
      const bool deliver = handle_locked(buffer, start);
      // Removed before the callback runs, so a callback that enqueues a new buffer finds a free
      // place even when the queue was full.
      queue.pop_front();
      ++index;
      // Copied while the lock is held, because queue_register may replace both once it is
      // released.
      slAndroidSimpleBufferQueueCallback callback = this->callback;
      void* context = this->context;
      // The buffer has been used up but the application hears nothing of it, which is how a
      // stalled recorder appears from outside.
      if (!deliver) continue;
      // The callback normally enqueues the next buffer, which takes `mu`; calling it with the lock
      // held would deadlock.
      lock.unlock();
      if (callback) callback(reinterpret_cast<SLAndroidSimpleBufferQueueItf>(&queue_itf), context);
      lock.lock();
    }
  }

  // The configuration is reachable before realisation, everything else only after it.
  SLresult get_interface(SLInterfaceID iid, void* out) final {
    if (same_iid(iid, &kIidAndroidConfiguration)) return hand_out<SLAndroidConfigurationItf>(out, config_itf);
    if (state != SL_OBJECT_STATE_REALIZED) return SL_RESULT_PRECONDITIONS_VIOLATED;
    if (same_iid(iid, &kIidAndroidSimpleBufferQueue)) return hand_out<SLAndroidSimpleBufferQueueItf>(out, queue_itf);
    return get_realized_interface(iid, out);
  }
  // The kind's own interfaces, once realised.
  virtual SLresult get_realized_interface(SLInterfaceID iid, void* out) = 0;

  // Called with `mu` held: whether the stream is in its running state and has a buffer queued.
  // Whatever changes the answer must notify `cv`, or the clock thread may sleep on.
  virtual bool ready_locked() const = 0;
  // Consumes or fills one buffer whose period began at `start`; false when it must not be
  // reported (a stalled recorder).
  virtual bool handle_locked(const QueuedBuffer& buffer, Clock::time_point start) = 0;

  SLDataFormat_PCM format;
  SLuint32 max_buffers;
  int rate;
  int channels;
  ItfSlot<SLAndroidSimpleBufferQueueItf_> queue_itf;
  ItfSlot<SLAndroidConfigurationItf_> config_itf;

  // Guards the queue, `index`, the callback with its context, `quit`, and the running state and
  // volume settings of the derived classes.
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  bool quit = false;
  std::deque<QueuedBuffer> queue;
  // Buffers handled since creation or the last clear, including those a stalled recorder did not
  // report.
  SLuint32 index = 0;
  slAndroidSimpleBufferQueueCallback callback = nullptr;
  void* context = nullptr;
  int32_t configured = -1;  // recording preset or stream type
  SLuint32 first_size = 0;  // of the first buffer enqueued
};

// Queue slots exist only inside a Stream, so the downcast holds for each queue interface handed
// out.
Stream* stream_of(SLAndroidSimpleBufferQueueItf self) {
  return static_cast<Stream*>(owner_of<SLAndroidSimpleBufferQueueItf_>(self));
}

SLresult queue_enqueue(SLAndroidSimpleBufferQueueItf self, const void* buffer, SLuint32 size) {
  Stream* s = stream_of(self);
  if (!buffer || size == 0) return SL_RESULT_PARAMETER_INVALID;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // A full queue refuses the buffer and does not keep the pointer, so the caller may enqueue it
    // again later.
    if (s->queue.size() >= s->max_buffers) return SL_RESULT_BUFFER_INSUFFICIENT;
    s->queue.push_back({const_cast<void*>(buffer), size});
    // Only the first buffer sets the size, and clearing the queue does not reset it. Players later
    // measure short buffers against it.
    if (s->first_size == 0) {
      s->first_size = size;
      update_stats([&](SLStandinStats& st) {
        (s->kind == Kind::kRecorder ? st.last_recorder_buffer_bytes : st.last_player_buffer_bytes) = size;
      });
    }
  }
  // The clock thread may be asleep because the queue was empty.
  s->cv.notify_all();
  return SL_RESULT_SUCCESS;
}
SLresult queue_clear(SLAndroidSimpleBufferQueueItf self) {
  Stream* s = stream_of(self);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // Drops the buffers without calling back for them. Buffers are filled or read under the same
    // lock, so this waits for a buffer in progress, though a callback for an earlier one may still
    // be running afterwards.
    s->queue.clear();
    s->index = 0;
  }
  s->cv.notify_all();
  return SL_RESULT_SUCCESS;
}
SLresult queue_get_state(SLAndroidSimpleBufferQueueItf self, SLAndroidSimpleBufferQueueState* state) {
  if (!state) return SL_RESULT_PARAMETER_INVALID;
  Stream* s = stream_of(self);
  std::lock_guard<std::mutex> lock(s->mu);
  // Includes the buffer whose period is running, since it leaves the queue only once it has been
  // handled.
  state->count = static_cast<SLuint32>(s->queue.size());
  state->index = s->index;
  return SL_RESULT_SUCCESS;
}
SLresult queue_register(SLAndroidSimpleBufferQueueItf self, slAndroidSimpleBufferQueueCallback cb, void* ctx) {
  Stream* s = stream_of(self);
  std::lock_guard<std::mutex> lock(s->mu);
  // Applies from the next handled buffer; a callback already picked up by the clock thread still
  // runs with the old pair. A null callback is allowed and simply means no reports.
  s->callback = cb;
  s->context = ctx;
  return SL_RESULT_SUCCESS;
}
// Filled by position, so the order must match the members of the interface struct; the same holds
// for the other tables.
const SLAndroidSimpleBufferQueueItf_ kQueueTable = {queue_enqueue, queue_clear, queue_get_state, queue_register};

// The recording preset (recorders) or stream type (players), settable before realisation.
SLresult config_set(SLAndroidConfigurationItf self, const SLchar* key, const void* value, SLuint32 size) {
  auto* s = static_cast<Stream*>(owner_of<SLAndroidConfigurationItf_>(self));
  if (!key || !value || size < sizeof(SLuint32)) return SL_RESULT_PARAMETER_INVALID;
  // Each kind knows a single key, so setting a stream type on a recorder is refused, and so is a
  // recording preset on a player.
  const char* wanted = reinterpret_cast<const char*>(s->kind == Kind::kRecorder ? SL_ANDROID_KEY_RECORDING_PRESET
                                                                                : SL_ANDROID_KEY_STREAM_TYPE);
  if (std::strcmp(reinterpret_cast<const char*>(key), wanted) != 0) return SL_RESULT_PARAMETER_INVALID;
  // The value is copied into the statistics at realisation, so a later change would not show
  // there.
  if (s->state != SL_OBJECT_STATE_UNREALIZED) return SL_RESULT_PRECONDITIONS_VIOLATED;
  int32_t v;
  // memcpy because the caller's `value` is an untyped pointer that need not be aligned for an int.
  std::memcpy(&v, value, sizeof(v));
  if (v < 0 || v > (s->kind == Kind::kRecorder ? 5 : 5)) return SL_RESULT_PARAMETER_INVALID;
  s->configured = v;
  return SL_RESULT_SUCCESS;
}
SLresult config_get(SLAndroidConfigurationItf self, const SLchar* key, SLuint32* size, void* value) {
  auto* s = static_cast<Stream*>(owner_of<SLAndroidConfigurationItf_>(self));
  if (!key || !size || !value || *size < sizeof(SLuint32)) return SL_RESULT_PARAMETER_INVALID;
  // Yields -1 when nothing was configured. `size` is the room available on entry and the bytes
  // written on return.
  std::memcpy(value, &s->configured, sizeof(int32_t));
  *size = sizeof(int32_t);
  return SL_RESULT_SUCCESS;
}
const SLAndroidConfigurationItf_ kConfigTable = {config_set, config_get};

// --- Recorder ---

extern const SLRecordItf_ kRecordTable;

struct Recorder : Stream {
  Recorder(const SLDataFormat_PCM& f, SLuint32 n) : Stream(Kind::kRecorder, f, n) { record_itf = {&kRecordTable, this}; }
  // Stops the thread before `source` and `wav` are destroyed, since handle_locked reads them.
  ~Recorder() override { stop_thread(); }

  SLresult realize() override {
    if (take_fault(SL_STANDIN_FAULT_REALIZE_RECORDER)) return SL_RESULT_RESOURCE_ERROR;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Settings are copied at realisation, so later control calls and resets do not affect a
      // recorder that is already realised.
      source = g_settings.capture;
      stall_ms = g_settings.recorder_stall_ms;
      ++g_stats.recorders_realized;
      g_stats.last_recorder_rate_hz = static_cast<uint32_t>(rate);
      g_stats.last_recorder_channels = static_cast<uint32_t>(channels);
      g_stats.last_recorder_channel_mask = format.channelMask;
      g_stats.last_recording_preset = configured;
    }
    // The file is read after g_mutex is released, because it may be long. A missing or unsupported
    // file does not fail Realize; the recorder delivers silence in its place.
    if (source.kind == CaptureSource::kWav && !read_wav(source.path, &wav)) source.kind = CaptureSource::kSilence;
    start_thread();
    return SL_RESULT_SUCCESS;
  }
  SLresult get_realized_interface(SLInterfaceID iid, void* out) override {
    if (same_iid(iid, &kIidRecord)) return hand_out<SLRecordItf>(out, record_itf);
    return SL_RESULT_FEATURE_UNSUPPORTED;
  }

  bool ready_locked() const override { return record_state == SL_RECORDSTATE_RECORDING && !queue.empty(); }

  bool handle_locked(const QueuedBuffer& buffer, Clock::time_point start) override {
    const size_t frames = buffer.size / (2 * channels);
    auto* pcm = static_cast<int16_t*>(buffer.data);
    // Clears the whole buffer first, so bytes left over after the last complete frame are zero
    // instead of stale data.
    std::memset(buffer.data, 0, buffer.size);
    for (size_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels; ++c) pcm[i * channels + c] = next_sample(c);
      // Advanced once per frame, after all its channels, so the channels of one frame share the
      // same moment.
      ++frame_position;
    }
    // `start` is the time of the buffer's first frame. The echo is added on top of the source
    // samples, so the order of these steps matters.
    g_loop.mix_into(pcm, frames, channels, rate, to_us(start));
    const uint64_t recorded_ms = frame_position * 1000 / rate;
    update_stats([&](SLStandinStats& s) {
      // 0 stands for none yet, so the earliest recorder since the last reset sets the time and
      // later ones leave it.
      if (s.first_capture_time_us == 0) s.first_capture_time_us = to_us(start);
    });
    // The running total equals this buffer's own frame count at the first buffer, which limits the
    // note to one per recorder.
    if (frame_position == frames) note_start("capture", to_us(start), rate);
    // The total includes the current buffer. With a stall at 500 ms and 10 ms buffers, the one
    // that reaches 500 is still delivered and the one that reaches 510 is not. The position keeps
    // advancing during the stall.
    if (stall_ms >= 0 && recorded_ms > static_cast<uint64_t>(stall_ms)) return false;
    update_stats([](SLStandinStats& s) { ++s.buffers_captured; });
    return true;
  }

  int16_t next_sample(int channel) {
    switch (source.kind) {
      case CaptureSource::kTone: {
        // Time comes from the running frame position rather than the place in the buffer, so the
        // sine continues without a jump from one buffer to the next. Every channel gets the same
        // value.
        const double t = static_cast<double>(frame_position) / rate;
        return static_cast<int16_t>(source.tone_amplitude * std::sin(2 * kPi * source.tone_hz * t));
      }
      case CaptureSource::kWav: {
        // Nearest sample of the file's own rate; channels beyond the file's repeat its last.
        const uint64_t frame = frame_position * static_cast<uint64_t>(wav.rate) / rate;
        // For a mono file and a stereo recorder, channel 1 becomes min(1, 0) = 0, so both sides
        // carry the same sound.
        const int c = std::min(channel, wav.channels - 1);
        // Index into the interleaved samples: frame 100, channel 1 of a stereo file is 201.
        const uint64_t i = frame * wav.channels + c;
        // Past the end of the file the recorder delivers silence; the file is not repeated.
        return i < wav.samples.size() ? wav.samples[i] : 0;
      }
      default:
        return 0;
    }
  }

  ItfSlot<SLRecordItf_> record_itf;
  // Guarded by `mu`. Paused and stopped act alike: the clock thread handles buffers only in the
  // recording state.
  SLuint32 record_state = SL_RECORDSTATE_STOPPED;
  CaptureSource source;
  WavData wav;
  int stall_ms = -1;
  uint64_t frame_position = 0;  // frames recorded since realisation
};

Recorder* recorder_of(SLRecordItf self) { return static_cast<Recorder*>(owner_of<SLRecordItf_>(self)); }

SLresult rec_set_state(SLRecordItf self, SLuint32 state) {
  if (state < SL_RECORDSTATE_STOPPED || state > SL_RECORDSTATE_RECORDING) return SL_RESULT_PARAMETER_INVALID;
  Recorder* r = recorder_of(self);
  {
    std::lock_guard<std::mutex> lock(r->mu);
    // The queue is left as it is, so recording resumes with the buffer at its front. A period cut
    // short by stopping is not counted.
    r->record_state = state;
  }
  r->cv.notify_all();
  return SL_RESULT_SUCCESS;
}
SLresult rec_get_state(SLRecordItf self, SLuint32* state) {
  if (!state) return SL_RESULT_PARAMETER_INVALID;
  Recorder* r = recorder_of(self);
  std::lock_guard<std::mutex> lock(r->mu);
  *state = r->record_state;
  return SL_RESULT_SUCCESS;
}
SLresult rec_set_duration(SLRecordItf, SLmillisecond) { return unsupported(); }
SLresult rec_get_position(SLRecordItf self, SLmillisecond* ms) {
  if (!ms) return SL_RESULT_PARAMETER_INVALID;
  Recorder* r = recorder_of(self);
  std::lock_guard<std::mutex> lock(r->mu);
  *ms = static_cast<SLmillisecond>(r->frame_position * 1000 / r->rate);
  return SL_RESULT_SUCCESS;
}
SLresult rec_register(SLRecordItf, slRecordCallback, void*) { return unsupported(); }
SLresult rec_set_mask(SLRecordItf, SLuint32) { return unsupported(); }
SLresult rec_get_mask(SLRecordItf, SLuint32*) { return unsupported(); }
SLresult rec_set_marker(SLRecordItf, SLmillisecond) { return unsupported(); }
SLresult rec_clear_marker(SLRecordItf) { return unsupported(); }
SLresult rec_get_marker(SLRecordItf, SLmillisecond*) { return unsupported(); }
SLresult rec_set_period(SLRecordItf, SLmillisecond) { return unsupported(); }
SLresult rec_get_period(SLRecordItf, SLmillisecond*) { return unsupported(); }
const SLRecordItf_ kRecordTable = {rec_set_state,  rec_get_state,    rec_set_duration, rec_get_position,
                                   rec_register,   rec_set_mask,     rec_get_mask,     rec_set_marker,
                                   rec_clear_marker, rec_get_marker, rec_set_period,   rec_get_period};

// --- Player ---

extern const SLPlayItf_ kPlayTable;
extern const SLVolumeItf_ kVolumeTable;

struct Player : Stream {
  Player(const SLDataFormat_PCM& f, SLuint32 n) : Stream(Kind::kPlayer, f, n) {
    play_itf = {&kPlayTable, this};
    volume_itf = {&kVolumeTable, this};
  }
  ~Player() override {
    // The thread writes to `wav`, so it has to end before the file is closed.
    stop_thread();
    wav.close();
  }

  SLresult realize() override {
    if (take_fault(SL_STANDIN_FAULT_REALIZE_PLAYER)) return SL_RESULT_RESOURCE_ERROR;
    std::string path;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Read once at realisation; changing the playback path later affects only players realised
      // afterwards.
      path = g_settings.playback_path;
      ++g_stats.players_realized;
      g_stats.last_player_rate_hz = static_cast<uint32_t>(rate);
      g_stats.last_player_channels = static_cast<uint32_t>(channels);
      g_stats.last_player_channel_mask = format.channelMask;
      g_stats.last_stream_type = configured;
    }
    // Unlike a bad capture file, an output file that cannot be opened makes Realize fail. It is
    // opened before the thread starts because the thread writes to it.
    if (!path.empty() && !wav.open(path, rate, channels)) return SL_RESULT_IO_ERROR;
    start_thread();
    return SL_RESULT_SUCCESS;
  }
  SLresult get_realized_interface(SLInterfaceID iid, void* out) override {
    if (same_iid(iid, &kIidPlay)) return hand_out<SLPlayItf>(out, play_itf);
    if (same_iid(iid, &kIidVolume)) return hand_out<SLVolumeItf>(out, volume_itf);
    return SL_RESULT_FEATURE_UNSUPPORTED;
  }

  bool ready_locked() const override { return play_state == SL_PLAYSTATE_PLAYING && !queue.empty(); }

  bool handle_locked(const QueuedBuffer& buffer, Clock::time_point start) override {
    const size_t frames = buffer.size / (2 * channels);
    // Works on a copy, so the volume does not alter the application's buffer. Bytes that do not
    // make up a complete frame are left out.
    scratch.assign(static_cast<const int16_t*>(buffer.data), static_cast<const int16_t*>(buffer.data) + frames * channels);
    // Millibels are hundredths of a decibel, and amplitude is 10^(dB/20): -2000 mB gives 0.1 and
    // -600 about 0.5. Level 0 gives exactly 1, which lets the loop below be skipped.
    const float gain = mute ? 0.0f : std::pow(10.0f, level_mb / 2000.0f);
    if (gain != 1.0f)
      for (int16_t& v : scratch) v = static_cast<int16_t>(std::clamp(v * gain, -32768.0f, 32767.0f));
    // File and acoustic loop both receive the sound after volume and mute. A muted player still
    // writes zeros, so the recording keeps its length and timing.
    wav.write(reinterpret_cast<const uint8_t*>(scratch.data()), scratch.size() * 2);
    g_loop.played(scratch.data(), frames, channels, rate, to_us(start));
    // Measured against the first buffer enqueued: after a first buffer of 1920 bytes, one of 700
    // counts as short.
    const bool is_short = buffer.size < first_size;
    // Noted once in the player's life, even if it is stopped and started again.
    if (!start_noted) {
      start_noted = true;
      note_start("play", to_us(start), rate);
    }
    update_stats([&](SLStandinStats& s) {
      if (s.first_play_time_us == 0) s.first_play_time_us = to_us(start);
      ++s.buffers_played;
      s.bytes_played += buffer.size;
      if (is_short) ++s.short_buffers_played;
    });
    return true;
  }

  ItfSlot<SLPlayItf_> play_itf;
  ItfSlot<SLVolumeItf_> volume_itf;
  // Guarded by `mu`, as are the level and mute fields; handle_locked reads them once per buffer.
  SLuint32 play_state = SL_PLAYSTATE_STOPPED;
  SLmillibel level_mb = 0;
  bool mute = false;
  kiv_standin::WavFileWriter wav;
  // Used only by the clock thread. Keeping it as a member reuses its memory from buffer to buffer.
  std::vector<int16_t> scratch;
  bool start_noted = false;
};

Player* player_of(SLPlayItf self) { return static_cast<Player*>(owner_of<SLPlayItf_>(self)); }
Player* player_of(SLVolumeItf self) { return static_cast<Player*>(owner_of<SLVolumeItf_>(self)); }

SLresult play_set_state(SLPlayItf self, SLuint32 state) {
  if (state < SL_PLAYSTATE_STOPPED || state > SL_PLAYSTATE_PLAYING) return SL_RESULT_PARAMETER_INVALID;
  Player* p = player_of(self);
  {
    std::lock_guard<std::mutex> lock(p->mu);
    // Neither pausing nor stopping empties the queue; play continues with the front buffer unless
    // the application clears it.
    p->play_state = state;
  }
  p->cv.notify_all();
  return SL_RESULT_SUCCESS;
}
SLresult play_get_state(SLPlayItf self, SLuint32* state) {
  if (!state) return SL_RESULT_PARAMETER_INVALID;
  Player* p = player_of(self);
  std::lock_guard<std::mutex> lock(p->mu);
  *state = p->play_state;
  return SL_RESULT_SUCCESS;
}
SLresult play_get_duration(SLPlayItf, SLmillisecond*) { return unsupported(); }
SLresult play_get_position(SLPlayItf, SLmillisecond*) { return unsupported(); }
SLresult play_register(SLPlayItf, slPlayCallback, void*) { return unsupported(); }
SLresult play_set_mask(SLPlayItf, SLuint32) { return unsupported(); }
SLresult play_get_mask(SLPlayItf, SLuint32*) { return unsupported(); }
SLresult play_set_marker(SLPlayItf, SLmillisecond) { return unsupported(); }
SLresult play_clear_marker(SLPlayItf) { return unsupported(); }
SLresult play_get_marker(SLPlayItf, SLmillisecond*) { return unsupported(); }
SLresult play_set_period(SLPlayItf, SLmillisecond) { return unsupported(); }
SLresult play_get_period(SLPlayItf, SLmillisecond*) { return unsupported(); }
const SLPlayItf_ kPlayTable = {play_set_state,   play_get_state,  play_get_duration, play_get_position,
                               play_register,    play_set_mask,   play_get_mask,     play_set_marker,
                               play_clear_marker, play_get_marker, play_set_period,  play_get_period};

SLresult vol_set_level(SLVolumeItf self, SLmillibel level) {
  // The volume can only lower the sound. The limit of 0 is the one vol_get_max reports.
  if (level > 0) return SL_RESULT_PARAMETER_INVALID;
  Player* p = player_of(self);
  std::lock_guard<std::mutex> lock(p->mu);
  // Applies to the next buffer handled, including those already queued, because gain is computed
  // at the end of each buffer's period.
  p->level_mb = level;
  return SL_RESULT_SUCCESS;
}
SLresult vol_get_level(SLVolumeItf self, SLmillibel* level) {
  if (!level) return SL_RESULT_PARAMETER_INVALID;
  Player* p = player_of(self);
  std::lock_guard<std::mutex> lock(p->mu);
  *level = p->level_mb;
  return SL_RESULT_SUCCESS;
}
SLresult vol_get_max(SLVolumeItf, SLmillibel* level) {
  if (!level) return SL_RESULT_PARAMETER_INVALID;
  *level = 0;
  return SL_RESULT_SUCCESS;
}
SLresult vol_set_mute(SLVolumeItf self, SLboolean mute) {
  Player* p = player_of(self);
  std::lock_guard<std::mutex> lock(p->mu);
  // Mute is kept apart from the level, so unmuting brings back the level set before.
  p->mute = mute != SL_BOOLEAN_FALSE;
  return SL_RESULT_SUCCESS;
}
SLresult vol_get_mute(SLVolumeItf self, SLboolean* mute) {
  if (!mute) return SL_RESULT_PARAMETER_INVALID;
  Player* p = player_of(self);
  std::lock_guard<std::mutex> lock(p->mu);
  *mute = p->mute ? SL_BOOLEAN_TRUE : SL_BOOLEAN_FALSE;
  return SL_RESULT_SUCCESS;
}
SLresult vol_enable_stereo(SLVolumeItf, SLboolean) { return unsupported(); }
SLresult vol_is_stereo(SLVolumeItf, SLboolean*) { return unsupported(); }
SLresult vol_set_stereo(SLVolumeItf, SLpermille) { return unsupported(); }
SLresult vol_get_stereo(SLVolumeItf, SLpermille*) { return unsupported(); }
const SLVolumeItf_ kVolumeTable = {vol_set_level, vol_get_level,     vol_get_max,    vol_set_mute, vol_get_mute,
                                   vol_enable_stereo, vol_is_stereo, vol_set_stereo, vol_get_stereo};

// --- Output mix ---

struct OutputMix : Object {
  // Carries no sound itself: players write straight to their file and the loop, and only need a
  // mix handle to name as their sink.
  OutputMix() : Object(Kind::kOutputMix) {}
  SLresult realize() override {
    return take_fault(SL_STANDIN_FAULT_REALIZE_OUTPUT_MIX) ? SL_RESULT_RESOURCE_ERROR : SL_RESULT_SUCCESS;
  }
  // The object interface is answered earlier by obj_get_interface; a mix offers nothing else.
  SLresult get_interface(SLInterfaceID, void*) override { return SL_RESULT_FEATURE_UNSUPPORTED; }
};

// --- Engine ---

extern const SLEngineItf_ kEngineTable;

struct Engine : Object {
  Engine() : Object(Kind::kEngine) { engine_itf = {&kEngineTable, this}; }
  SLresult realize() override {
    return take_fault(SL_STANDIN_FAULT_REALIZE_ENGINE) ? SL_RESULT_RESOURCE_ERROR : SL_RESULT_SUCCESS;
  }
  SLresult get_interface(SLInterfaceID iid, void* out) override {
    // Asking for the engine interface before Realize is reported as a wrong order of calls rather
    // than a missing feature.
    if (state != SL_OBJECT_STATE_REALIZED) return SL_RESULT_PRECONDITIONS_VIOLATED;
    if (same_iid(iid, &kIidEngine)) return hand_out<SLEngineItf>(out, engine_itf);
    return SL_RESULT_FEATURE_UNSUPPORTED;
  }
  ItfSlot<SLEngineItf_> engine_itf;
};

SLresult eng_create_led(SLEngineItf, SLObjectItf*, SLuint32, SLuint32, const SLInterfaceID*, const SLboolean*) {
  return unsupported();
}
SLresult eng_create_vibra(SLEngineItf, SLObjectItf*, SLuint32, SLuint32, const SLInterfaceID*, const SLboolean*) {
  return unsupported();
}

SLresult eng_create_player(SLEngineItf, SLObjectItf* out, SLDataSource* src, SLDataSink* sink, SLuint32 n,
                           const SLInterfaceID* ids, const SLboolean* required) {
  if (!out || !src || !sink || (n > 0 && !ids)) return SL_RESULT_PARAMETER_INVALID;
  *out = nullptr;
  // Comes after the null checks, so a call with missing arguments does not use up an injected
  // failure. `*out` is already null, and stays so on each failure below.
  if (take_fault(SL_STANDIN_FAULT_CREATE_PLAYER)) return SL_RESULT_RESOURCE_ERROR;
  if (!is_buffer_queue(src->pLocator)) return SL_RESULT_CONTENT_UNSUPPORTED;
  // The sink has to name an output mix object, but the handle is only tested for null and is not
  // kept.
  if (!sink->pLocator || *static_cast<const SLuint32*>(sink->pLocator) != SL_DATALOCATOR_OUTPUTMIX ||
      !static_cast<const SLDataLocator_OutputMix*>(sink->pLocator)->outputMix)
    return SL_RESULT_PARAMETER_INVALID;
  SLDataFormat_PCM format;
  if (const SLresult r = check_pcm(src->pFormat, &format); r != SL_RESULT_SUCCESS) return r;
  if (!all_supported(n, ids, required,
                     {&kIidObject, &kIidPlay, &kIidVolume, &kIidAndroidSimpleBufferQueue, &kIidAndroidConfiguration}))
    return SL_RESULT_FEATURE_UNSUPPORTED;
  // The caller owns the player through the handle and frees it with Destroy; the engine keeps no
  // list of what it created.
  auto* p = new Player(format, static_cast<const SLDataLocator_AndroidSimpleBufferQueue*>(src->pLocator)->numBuffers);
  *out = p->handle();
  return SL_RESULT_SUCCESS;
}

SLresult eng_create_recorder(SLEngineItf, SLObjectItf* out, SLDataSource* src, SLDataSink* sink, SLuint32 n,
                             const SLInterfaceID* ids, const SLboolean* required) {
  if (!out || !src || !sink || (n > 0 && !ids)) return SL_RESULT_PARAMETER_INVALID;
  *out = nullptr;
  if (take_fault(SL_STANDIN_FAULT_CREATE_RECORDER)) return SL_RESULT_RESOURCE_ERROR;
  const auto* io = static_cast<const SLDataLocator_IODevice*>(src->pLocator);
  // The roles are reversed from a player: the source is the audio input device and the sink is the
  // buffer queue that receives the samples. The locator type is tested before the device type is
  // read.
  if (!io || io->locatorType != SL_DATALOCATOR_IODEVICE || io->deviceType != SL_IODEVICE_AUDIOINPUT)
    return SL_RESULT_PARAMETER_INVALID;
  if (!is_buffer_queue(sink->pLocator)) return SL_RESULT_CONTENT_UNSUPPORTED;
  SLDataFormat_PCM format;
  if (const SLresult r = check_pcm(sink->pFormat, &format); r != SL_RESULT_SUCCESS) return r;
  if (!all_supported(n, ids, required,
                     {&kIidObject, &kIidRecord, &kIidAndroidSimpleBufferQueue, &kIidAndroidConfiguration}))
    return SL_RESULT_FEATURE_UNSUPPORTED;
  auto* r = new Recorder(format, static_cast<const SLDataLocator_AndroidSimpleBufferQueue*>(sink->pLocator)->numBuffers);
  *out = r->handle();
  return SL_RESULT_SUCCESS;
}

SLresult eng_create_midi(SLEngineItf, SLObjectItf*, SLDataSource*, SLDataSource*, SLDataSink*, SLDataSink*,
                         SLDataSink*, SLuint32, const SLInterfaceID*, const SLboolean*) {
  return unsupported();
}
SLresult eng_create_listener(SLEngineItf, SLObjectItf*, SLuint32, const SLInterfaceID*, const SLboolean*) {
  return unsupported();
}
SLresult eng_create_3d(SLEngineItf, SLObjectItf*, SLuint32, const SLInterfaceID*, const SLboolean*) {
  return unsupported();
}
SLresult eng_create_mix(SLEngineItf, SLObjectItf* out, SLuint32 n, const SLInterfaceID* ids, const SLboolean* required) {
  if (!out || (n > 0 && !ids)) return SL_RESULT_PARAMETER_INVALID;
  *out = nullptr;
  if (take_fault(SL_STANDIN_FAULT_CREATE_OUTPUT_MIX)) return SL_RESULT_RESOURCE_ERROR;
  if (!all_supported(n, ids, required, {&kIidObject})) return SL_RESULT_FEATURE_UNSUPPORTED;
  *out = (new OutputMix())->handle();
  return SL_RESULT_SUCCESS;
}
SLresult eng_create_metadata(SLEngineItf, SLObjectItf*, SLDataSource*, SLuint32, const SLInterfaceID*,
                             const SLboolean*) {
  return unsupported();
}
SLresult eng_create_extension(SLEngineItf, SLObjectItf*, void*, SLuint32, SLuint32, const SLInterfaceID*,
                              const SLboolean*) {
  return unsupported();
}
SLresult eng_query_num_itfs(SLEngineItf, SLuint32, SLuint32*) { return unsupported(); }
SLresult eng_query_itfs(SLEngineItf, SLuint32, SLuint32, SLInterfaceID*) { return unsupported(); }
SLresult eng_query_num_ext(SLEngineItf, SLuint32* n) {
  if (!n) return SL_RESULT_PARAMETER_INVALID;
  *n = 0;
  return SL_RESULT_SUCCESS;
}
// The extension count is 0, so any index a caller passes is out of range.
SLresult eng_query_ext(SLEngineItf, SLuint32, SLchar*, SLint16*) { return SL_RESULT_PARAMETER_INVALID; }
SLresult eng_is_ext(SLEngineItf, const SLchar*, SLboolean* supported) {
  if (!supported) return SL_RESULT_PARAMETER_INVALID;
  *supported = SL_BOOLEAN_FALSE;
  return SL_RESULT_SUCCESS;
}

const SLEngineItf_ kEngineTable = {eng_create_led,      eng_create_vibra,   eng_create_player, eng_create_recorder,
                                   eng_create_midi,     eng_create_listener, eng_create_3d,    eng_create_mix,
                                   eng_create_metadata, eng_create_extension, eng_query_num_itfs, eng_query_itfs,
                                   eng_query_num_ext,   eng_query_ext,      eng_is_ext};

}  // namespace

extern "C" {

const SLInterfaceID SL_IID_NULL = &kIidNull;
const SLInterfaceID SL_IID_OBJECT = &kIidObject;
const SLInterfaceID SL_IID_ENGINE = &kIidEngine;
const SLInterfaceID SL_IID_PLAY = &kIidPlay;
const SLInterfaceID SL_IID_RECORD = &kIidRecord;
const SLInterfaceID SL_IID_VOLUME = &kIidVolume;
const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE = &kIidAndroidSimpleBufferQueue;
const SLInterfaceID SL_IID_ANDROIDCONFIGURATION = &kIidAndroidConfiguration;

SLresult slCreateEngine(SLObjectItf* engine, SLuint32 num_options, const SLEngineOption* options,
                               SLuint32 n, const SLInterfaceID* ids, const SLboolean* required) {
  // Engine options are only checked for a missing array; their contents are not read.
  if (!engine || (num_options > 0 && !options) || (n > 0 && !ids)) return SL_RESULT_PARAMETER_INVALID;
  *engine = nullptr;
  if (take_fault(SL_STANDIN_FAULT_CREATE_ENGINE)) return SL_RESULT_RESOURCE_ERROR;
  if (!all_supported(n, ids, required, {&kIidObject, &kIidEngine})) return SL_RESULT_FEATURE_UNSUPPORTED;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Hands the loop settings, including those from the environment, to the acoustic loop.
    // Creating an engine also forgets any sound still on its way to the recorders.
    g_loop.set(g_settings.loop_delay_ms, g_settings.loop_gain);
  }
  *engine = (new Engine())->handle();
  return SL_RESULT_SUCCESS;
}

void slStandinReset(void) {
  // Read before taking the lock, so parsing does not hold up running streams.
  Settings s = settings_from_environment();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = s;
    reset_stats_locked();
  }
  // Streams already realised keep running with the source and files they were given, but share the
  // new loop settings at once.
  g_loop.set(s.loop_delay_ms, s.loop_gain);
}

void slStandinSetCaptureWav(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Starts from a default source so nothing of an earlier tone or file is left behind. The path is
  // copied, and the file is opened only when a recorder is realised.
  g_settings.capture = CaptureSource{};
  if (path) {
    g_settings.capture.kind = CaptureSource::kWav;
    g_settings.capture.path = path;
  }
}

void slStandinSetCaptureTone(int hz, int amplitude) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.capture = CaptureSource{};
  g_settings.capture.kind = CaptureSource::kTone;
  g_settings.capture.tone_hz = hz;
  g_settings.capture.tone_amplitude = amplitude;
}

void slStandinSetPlaybackWav(const char* path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The string is copied, so the caller may free `path` afterwards. An empty path means the same
  // as null.
  g_settings.playback_path = path ? path : "";
}

void slStandinSetAcousticLoop(int delay_ms, float gain) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings.loop_delay_ms = delay_ms;
    g_settings.loop_gain = gain;
  }
  // Takes effect at once for running streams, unlike the capture and playback settings. The value
  // is also stored above because slCreateEngine applies it again.
  g_loop.set(delay_ms, gain);
}

void slStandinSetFault(enum SLStandinFault fault, int count) {
  // Out-of-range values would index past the fault array and are ignored.
  if (fault < 0 || fault >= SL_STANDIN_FAULT_COUNT) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Replaces what was left of an earlier count; 0 switches the fault off.
  g_settings.faults[fault] = count;
}

void slStandinSetRecorderStall(int after_ms) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings.recorder_stall_ms = after_ms;
}

void slStandinGetStats(SLStandinStats* stats) {
  if (!stats) return;
  // Copies everything under one lock, so counters updated together agree with each other in the
  // snapshot.
  std::lock_guard<std::mutex> lock(g_mutex);
  *stats = g_stats;
}

}  // extern "C"

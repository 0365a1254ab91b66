/*
 * Drives the platform's C++ media objects through plain function pointers, with the object's
 * address as the first argument. The create functions allocate a wrapper, choose the constructor
 * signature for the kind found at load, build the platform object inside the wrapper's buffer and
 * take the first reference. From then on the methods forward to the resolved symbols, and the
 * wrapper's own count decides when the platform destructor runs. The AudioSystem functions need no
 * object; setParameters wraps its text in a temporary String8.
 */
#include "audio/devices/media_library_objects.h"

namespace fake_android {

namespace {

constexpr int kFormatPcm16 = 1;
constexpr int kTransferDefault = 0;
constexpr int kTransferCallback = 1;

const MediaLibraryBindings& sym() { return media_library_bindings(); }

// The platform's newer constructors take a fresh session instead of 0 (0 again when it has none).
int session_or_new(int session) {
  // Session 42 passes through unchanged; 0 asks the platform for a fresh id.
  if (session != 0) return session;
  const int id = AudioSystem::newAudioSessionId();
  // A missing symbol already gives 0, so that case and a result of -1 end the same way.
  return id == -1 ? 0 : id;
}

}  // namespace

// The offset is fixed for the wrapper's life, so references are taken and dropped at the same
// place. A wrapper made while it was -1 leaves the platform's count alone.
RefBase::RefBase(ptrdiff_t ref_offset, void (*dtor)(void*)) : ref_offset_(ref_offset), dtor_(dtor) {}

// The flag keeps the platform destructor away from a buffer no constructor has filled, as when
// create deletes the wrapper for kNone.
RefBase::~RefBase() {
  if (constructed_ && dtor_) dtor_(buffer_);
}

void RefBase::incStrong() {
  count_.fetch_add(1);
  // The wrapper's address serves as the id, and decStrong passes the same one, so the platform
  // sees matching pairs.
  if (constructed_ && ref_offset_ >= 0 && sym().ref_inc) sym().ref_inc(buffer_ + ref_offset_, this);
}

void RefBase::decStrong() {
  // fetch_sub returns the count before the subtraction, so 1 means the last reference. After
  // create and one incStrong the count is 2: the first decStrong sees 2 and drops a platform
  // reference, the second sees 1 and deletes. Nothing may touch a member after that delete.
  if (count_.fetch_sub(1) == 1) {
    delete this;
    return;
  }
  if (constructed_ && ref_offset_ >= 0 && sym().ref_dec) sym().ref_dec(buffer_ + ref_offset_, this);
}

// ---- AudioRecord ----

AudioRecord::AudioRecord() : RefBase(sym().record_ref_offset, sym().record_dtor) {}

// Each constructor case casts the untyped address to one exact parameter list. Types, count and
// order must agree with the platform's constructor: the compiler cannot check them, and a mismatch
// hands over wrong arguments. A non-null result says only that a constructor ran; initCheck tells
// whether the platform accepted the parameters.
AudioRecord* AudioRecord::create(const RecordParams& p) {
  const MediaLibraryBindings& b = sym();
  if (!b.record_ctor) return nullptr;
  auto* r = new AudioRecord;
  void* self = r->object();
  const auto rate = static_cast<uint32_t>(p.rate);
  switch (b.record_ctor_kind) {
    case RecordCtor::kFroyo:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, uint32_t, int, uint32_t, MediaCallback, void*, int, int)>(
          b.record_ctor)(self, p.source, rate, kFormatPcm16, p.channel_mask, p.frame_count, 0, p.callback, p.user,
                         p.notification_frames, p.session);
      break;
    // This form has no session parameter, so p.session is dropped.
    case RecordCtor::kEclair:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, uint32_t, int, uint32_t, MediaCallback, void*, int)>(
          b.record_ctor)(self, p.source, rate, kFormatPcm16, p.channel_mask, p.frame_count, 0, p.callback, p.user,
                         p.notification_frames);
      break;
    case RecordCtor::kIcs:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, uint32_t, int, int, MediaCallback, void*, int, int)>(
          b.record_ctor)(self, p.source, rate, kFormatPcm16, p.channel_mask, p.frame_count, 0, p.callback, p.user,
                         p.notification_frames, p.session);
      break;
    case RecordCtor::kJellyBean:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, uint32_t, int, MediaCallback, void*, int, int)>(
          b.record_ctor)(self, p.source, rate, kFormatPcm16, p.channel_mask, p.frame_count, p.callback, p.user,
                         p.notification_frames, p.session);
      break;
    // The cases above do not pass input_flags; this one and kLevel21 do.
    case RecordCtor::kLevel19:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, uint32_t, int, MediaCallback, void*, int, int, int, int)>(
          b.record_ctor)(self, p.source, rate, kFormatPcm16, p.channel_mask, p.frame_count, p.callback, p.user,
                         p.notification_frames, session_or_new(p.session), kTransferDefault, p.input_flags);
      break;
    case RecordCtor::kLevel21:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, uint32_t, uint32_t, MediaCallback, void*, uint32_t, int, int,
                                int)>(b.record_ctor)(
          self, p.source, rate, kFormatPcm16, p.channel_mask, static_cast<uint32_t>(p.frame_count), p.callback, p.user,
          static_cast<uint32_t>(p.notification_frames), session_or_new(p.session), kTransferDefault, p.input_flags);
      break;
    case RecordCtor::kNone:
      delete r;
      return nullptr;
  }
  // Must come before incStrong, which skips the platform's count while the object is not marked.
  r->mark_constructed();
  r->incStrong();
  return r;
}

int AudioRecord::initCheck() const { return sym().record_init_check ? sym().record_init_check(object()) : 0; }

int AudioRecord::start() {
  // The plain form wins when both were found; the other gets 0 for event and session.
  if (sym().record_start) return sym().record_start(object());
  return sym().record_start_sync ? sym().record_start_sync(object(), 0, 0) : 0;
}

void AudioRecord::stop() {
  if (sym().record_stop) sym().record_stop(object());
}

int AudioRecord::getSessionId() const { return sym().record_session ? sym().record_session(object()) : 0; }

// ---- AudioTrack ----

AudioTrack::AudioTrack() : RefBase(sym().track_ref_offset, sym().track_dtor) {}

AudioTrack* AudioTrack::create(const TrackParams& p) {
  const MediaLibraryBindings& b = sym();
  if (!b.track_ctor) return nullptr;
  auto* t = new AudioTrack;
  void* self = t->object();
  const auto rate = static_cast<uint32_t>(p.rate);
  switch (b.track_ctor_kind) {
    // This form and kEclair pass 0 where the later ones pass output_flags, so requested flags have
    // no effect here.
    case TrackCtor::kFroyo:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, int, int, uint32_t, MediaCallback, void*, int, int)>(
          b.track_ctor)(self, p.stream_type, rate, kFormatPcm16, static_cast<int>(p.channel_mask), p.frame_count, 0,
                        p.callback, p.user, p.notification_frames, p.session);
      break;
    case TrackCtor::kEclair:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, int, int, uint32_t, MediaCallback, void*, int)>(
          b.track_ctor)(self, p.stream_type, rate, kFormatPcm16, static_cast<int>(p.channel_mask), p.frame_count, 0,
                        p.callback, p.user, p.notification_frames);
      break;
    case TrackCtor::kJellyBean:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, uint32_t, int, int, MediaCallback, void*, int, int)>(
          b.track_ctor)(self, p.stream_type, rate, kFormatPcm16, p.channel_mask, p.frame_count, p.output_flags,
                        p.callback, p.user, p.notification_frames, p.session);
      break;
    // Unlike the recorder, which passes the default transfer mode, the track asks for callback
    // transfer explicitly.
    case TrackCtor::kLevel19:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, uint32_t, int, int, MediaCallback, void*, int, int, int,
                                const void*, int)>(b.track_ctor)(
          self, p.stream_type, rate, kFormatPcm16, p.channel_mask, p.frame_count, p.output_flags, p.callback, p.user,
          p.notification_frames, session_or_new(p.session), kTransferCallback, nullptr, -1);
      break;
    case TrackCtor::kLevel21:
      reinterpret_cast<void (*)(void*, int, uint32_t, int, uint32_t, uint32_t, int, MediaCallback, void*, uint32_t,
                                int, int, const void*, int, int, const void*)>(b.track_ctor)(
          self, p.stream_type, rate, kFormatPcm16, p.channel_mask, static_cast<uint32_t>(p.frame_count),
          p.output_flags, p.callback, p.user, static_cast<uint32_t>(p.notification_frames), session_or_new(p.session),
          kTransferCallback, nullptr, -1, -1, nullptr);
      break;
    case TrackCtor::kNone:
      delete t;
      return nullptr;
  }
  t->mark_constructed();
  t->incStrong();
  return t;
}

int AudioTrack::initCheck() const { return sym().track_init_check ? sym().track_init_check(object()) : 0; }

int AudioTrack::start() { return sym().track_start ? sym().track_start(object()) : 0; }

void AudioTrack::stop() {
  if (sym().track_stop) sym().track_stop(object());
}

// A missing symbol reads as still running, so code that waits for true needs its own limit.
bool AudioTrack::stopped() const { return sym().track_stopped ? sym().track_stopped(object()) : false; }

void AudioTrack::flush() {
  if (sym().track_flush) sym().track_flush(object());
}

uint32_t AudioTrack::latency() const { return sym().track_latency ? sym().track_latency(object()) : 0; }

// With the symbol missing this returns 0 and leaves *position as it was, so the caller should set
// it beforehand.
int AudioTrack::getPosition(uint32_t* position) const {
  return sym().track_position ? sym().track_position(object(), position) : 0;
}

// ---- String8 ----

String8::String8(const char* text) {
  if (!sym().string8_ctor) return;
  sym().string8_ctor(buffer_, text);
  // Set only once the platform constructor has run, so the destructor skips a buffer that is still
  // zeroed.
  constructed_ = true;
}

String8::~String8() {
  if (constructed_ && sym().string8_dtor) sym().string8_dtor(buffer_);
}

// ---- AudioSystem ----

namespace AudioSystem {

// A missing query returns 0 without writing *rate. Presetting it to 0, as card detection does,
// lets the caller notice.
int getOutputSamplingRate(int* rate, int stream) {
  return sym().output_rate ? sym().output_rate(rate, stream) : 0;
}

int getOutputFrameCount(int* frames, int stream) {
  return sym().output_frames ? sym().output_frames(frames, stream) : 0;
}

int getOutputLatency(uint32_t* latency, int stream) {
  return sym().output_latency ? sym().output_latency(latency, stream) : 0;
}

int setParameters(int io_handle, const char* key_value_pairs) {
  if (!sym().set_parameters) return 0;
  // The named local keeps the platform string alive until set_parameters has returned.
  String8 text(key_value_pairs);
  return sym().set_parameters(io_handle, text.platform());
}

int setPhoneState(int state) { return sym().set_phone_state ? sym().set_phone_state(state) : 0; }

int setForceUse(int usage, int config) { return sym().set_force_use ? sym().set_force_use(usage, config) : 0; }

int newAudioSessionId() { return sym().new_session ? sym().new_session() : 0; }

}  // namespace AudioSystem

}  // namespace fake_android

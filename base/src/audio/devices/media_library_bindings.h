// The platform's private media classes (libmedia.so and libutils.so), reached by their mangled
// names: both libraries are opened once per process from the library folder; each operation is
// the first of its candidate names that is found. Calls whose symbol is missing return 0 and do
// nothing.
#ifndef KIV_AUDIO_DEVICES_MEDIA_LIBRARY_BINDINGS_H_
#define KIV_AUDIO_DEVICES_MEDIA_LIBRARY_BINDINGS_H_

#include <cstddef>
#include <cstdint>

// The platform's callback: (event, user, info).
using MediaCallback = void (*)(int event, void* user, void* info);

// Which of the candidate constructors was found.
enum class RecordCtor { kNone, kEclair, kFroyo, kIcs, kJellyBean, kLevel19, kLevel21 };
enum class TrackCtor { kNone, kEclair, kFroyo, kJellyBean, kLevel19, kLevel21 };

struct MediaLibraryBindings {
  // String8 (libutils).
  void (*string8_ctor)(void* self, const char* text) = nullptr;
  void (*string8_dtor)(void* self) = nullptr;
  void (*string8_init)() = nullptr;
  // RefBase (libutils).
  void (*refbase_ctor)(void* self) = nullptr;
  void (*ref_inc)(const void* self, const void* id) = nullptr;
  void (*ref_dec)(const void* self, const void* id) = nullptr;
  int32_t (*ref_count)(const void* self) = nullptr;
  // AudioSystem (libmedia).
  int (*output_rate)(void* rate, int stream) = nullptr;
  int (*output_frames)(void* frames, int stream) = nullptr;
  int (*output_latency)(uint32_t* latency, int stream) = nullptr;
  int (*set_parameters)(int io_handle, const void* string8) = nullptr;
  int (*set_phone_state)(int state) = nullptr;
  int (*set_force_use)(int usage, int config) = nullptr;
  int (*new_session)() = nullptr;
  // AudioRecord (libmedia).
  void* record_ctor = nullptr;
  RecordCtor record_ctor_kind = RecordCtor::kNone;
  void (*record_dtor)(void* self) = nullptr;
  void (*record_default_ctor)(void* self) = nullptr;
  int (*record_init_check)(const void* self) = nullptr;
  int (*record_start)(void* self) = nullptr;              // start()
  int (*record_start_sync)(void* self, int event, int trigger_session) = nullptr;  // start(sync event, session)
  void (*record_stop)(void* self) = nullptr;
  int (*record_min_frames)(int* frames, uint32_t rate, int format, uint32_t channels) = nullptr;
  bool record_min_frames_takes_mask = false;  // the newest form takes a channel mask, older ones a count
  int (*record_session)(const void* self) = nullptr;
  // AudioTrack (libmedia).
  void* track_ctor = nullptr;
  TrackCtor track_ctor_kind = TrackCtor::kNone;
  void (*track_dtor)(void* self) = nullptr;
  void (*track_default_ctor)(void* self) = nullptr;
  int (*track_init_check)(const void* self) = nullptr;
  int (*track_start)(void* self) = nullptr;
  void (*track_stop)(void* self) = nullptr;
  bool (*track_stopped)(const void* self) = nullptr;
  void (*track_flush)(void* self) = nullptr;
  int (*track_min_frames)(int* frames, int stream, uint32_t rate) = nullptr;
  uint32_t (*track_latency)(const void* self) = nullptr;
  int (*track_position)(const void* self, uint32_t* position) = nullptr;

  // Derived at load.
  int interface_level = 0;          // 19 or 21 from the record constructor found, else 0
  bool new_buffer_layout = false;   // the unsigned output-rate query marks it
  // Where the reference-count part lies in each object (found for level 19 and above); -1 unknown.
  ptrdiff_t record_ref_offset = -1;
  ptrdiff_t track_ref_offset = -1;
};

// Opens the libraries (once per process) and resolves the five class sets: true when all are
// usable.
bool media_library_load();
const MediaLibraryBindings& media_library_bindings();

// The buffer the platform hands a callback, in its two layouts.
struct MediaBufferOld {
  uint32_t flags;
  int channel_count;
  int format;
  size_t frame_count;
  size_t size;
  void* raw;
};
struct MediaBufferNew {
  size_t frame_count;
  size_t size;
  void* raw;
};

// Where an object's reference-count part lies: the last 8-byte word of the first 1024 bytes within
// 16 MB of the object's first word (its table pointer).
ptrdiff_t media_library_find_ref_offset(const void* object, size_t size);

#endif  // KIV_AUDIO_DEVICES_MEDIA_LIBRARY_BINDINGS_H_

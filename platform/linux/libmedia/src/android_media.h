// The classes of the stand-in libutils.so and libmedia.so. Their member functions are declared with
// the parameter types whose mangled names the media-library sound device looks up; the layout
// (a virtual reference-counted base at the end of each media object) is the library's own.
//
// KIV_STANDIN_JB builds the older interface (older constructors and buffer layout, signed output
// queries, no default constructors, no AudioTrack::getMinFrameCount); otherwise the level-19 one.
// KIV_STANDIN_L builds the level-21 constructors (unsigned frame counts, the track's uid, pid and
// attributes) and names the session query newAudioUniqueId. KIV_STANDIN_NO_TRACK_FLUSH leaves
// AudioTrack::flush out.
#ifndef KIV_PLATFORM_LIBMEDIA_ANDROID_MEDIA_H_
#define KIV_PLATFORM_LIBMEDIA_ANDROID_MEDIA_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#define STANDIN_EXPORT __attribute__((visibility("default")))

// The fixed underlying type lets callers pass values with no enumerator here, such as a source of
// 7; the constructors then check the range.
enum audio_source_t : int32_t { AUDIO_SOURCE_DEFAULT = 0 };
enum audio_format_t : int32_t { AUDIO_FORMAT_PCM_16_BIT = 1 };
enum audio_stream_type_t : int32_t { AUDIO_STREAM_VOICE_CALL = 0 };
enum audio_output_flags_t : int32_t { AUDIO_OUTPUT_FLAG_NONE = 0 };
enum audio_input_flags_t : int32_t { AUDIO_INPUT_FLAG_NONE = 0 };
enum audio_mode_t : int32_t { AUDIO_MODE_NORMAL = 0 };
enum audio_policy_force_use_t : int32_t { AUDIO_POLICY_FORCE_FOR_COMMUNICATION = 0 };
enum audio_policy_forced_cfg_t : int32_t { AUDIO_POLICY_FORCE_NONE = 0 };
struct audio_offload_info_t;
struct audio_attributes_t;

namespace android {

typedef int32_t status_t;
constexpr status_t OK = 0;
// Status of a default-constructed object, and of one hit by an injected init fault; starting such
// an object returns this code.
constexpr status_t NO_INIT = -19;
constexpr status_t BAD_VALUE = -22;
constexpr status_t INVALID_OPERATION = -38;

class STANDIN_EXPORT String8 {
 public:
  explicit String8(const char* text);
  ~String8();
  const char* string() const { return text_; }

 private:
  char* text_;
};

STANDIN_EXPORT void initialize_string8();

class STANDIN_EXPORT RefBase {
 public:
  void incStrong(const void* id) const;
  void decStrong(const void* id) const;
  int32_t getStrongCount() const;

 protected:
  RefBase();
  virtual ~RefBase();
  virtual void onFirstRef();

 private:
  // media_standin_get_stats compares counts with the same 1 << 28 and leaves out those at or above
  // it, so both places must change together.
  static constexpr int32_t kInitialStrong = 1 << 28;
  mutable std::atomic<int32_t> strong_;
};

class STANDIN_EXPORT AudioSystem {
 public:
  enum sync_event_t : int32_t { SYNC_EVENT_NONE = 0 };
#ifdef KIV_STANDIN_JB
  // Signed and unsigned pointers mangle differently, so this choice decides which symbol a lookup
  // finds.
  static status_t getOutputSamplingRate(int* rate, audio_stream_type_t stream);
  static status_t getOutputFrameCount(int* frames, audio_stream_type_t stream);
#else
  static status_t getOutputSamplingRate(uint32_t* rate, audio_stream_type_t stream);
  static status_t getOutputFrameCount(uint32_t* frames, audio_stream_type_t stream);
#endif
  static status_t getOutputLatency(uint32_t* latency, audio_stream_type_t stream);
  // Ignores the handle and counts only exact "voip=on" and "voip=off" texts; the saved copy is cut
  // to 63 characters.
  static status_t setParameters(int io_handle, const String8& key_value_pairs);
  static status_t setPhoneState(audio_mode_t state);
  static status_t setForceUse(audio_policy_force_use_t usage, audio_policy_forced_cfg_t config);
#ifdef KIV_STANDIN_L
  static int newAudioUniqueId();
#else
  // Shares one counter with the constructors, which draw from it when given a session of 0 or
  // less. It starts at 1000 and a reset does not rewind it.
  static int newAudioSessionId();
#endif
};

struct Stream;  // the callback thread and its state

// With 64-bit pointers the object holds its virtual table pointer at 0, stream_ at 8 and the
// RefBase part at 16, so a new data member here would move the reference count.
class STANDIN_EXPORT AudioRecord : virtual public RefBase {
 public:
  // Runs on the stream's own thread with the stream's lock released, so it may call stop(). It
  // must not destroy the object, because the destructor joins that thread.
  typedef void (*callback_t)(int event, void* user, void* info);
  enum transfer_type : int32_t { TRANSFER_DEFAULT = 0, TRANSFER_CALLBACK = 1 };

#ifdef KIV_STANDIN_JB
  // fill_header recognises this layout by its size alone: 40 bytes with 64-bit pointers, against
  // 24 for the three-field one.
  struct Buffer {
    uint32_t flags;
    int channelCount;
    int format;
    size_t frameCount;
    size_t size;
    void* raw;
  };
  static status_t getMinFrameCount(int* frame_count, uint32_t rate, audio_format_t format, int channel_count);
  AudioRecord(audio_source_t source, uint32_t rate, audio_format_t format, uint32_t channel_mask, int frame_count,
              callback_t callback, void* user, int notification_frames, int session);
  status_t start();
#else
  struct Buffer {
    size_t frameCount;
    size_t size;
    void* raw;
  };
  static status_t getMinFrameCount(int* frame_count, uint32_t rate, audio_format_t format, uint32_t channel_mask);
  AudioRecord();
#ifdef KIV_STANDIN_L
  AudioRecord(audio_source_t source, uint32_t rate, audio_format_t format, uint32_t channel_mask,
              uint32_t frame_count, callback_t callback, void* user, uint32_t notification_frames, int session,
              transfer_type transfer, audio_input_flags_t flags);
#else
  // A frame count of 0 becomes the 40 ms minimum and a notification of 0 becomes half the frame
  // count: at 16000 Hz, 640 and 320 frames.
  AudioRecord(audio_source_t source, uint32_t rate, audio_format_t format, uint32_t channel_mask, int frame_count,
              callback_t callback, void* user, int notification_frames, int session, transfer_type transfer,
              audio_input_flags_t flags);
#endif
  status_t start(AudioSystem::sync_event_t event, int trigger_session);
#endif
  ~AudioRecord() override;
  status_t initCheck() const;
  // Only clears the active flag; the thread stays and a later start() resumes it, with a WAV
  // capture continuing where it paused.
  void stop();
  int getSessionId() const;

 private:
  // Owned: created by every constructor and deleted by the destructor, so methods use it without a
  // null check. The atomic count in RefBase rules out copies that would share it.
  Stream* stream_;
};

class STANDIN_EXPORT AudioTrack : virtual public RefBase {
 public:
  typedef void (*callback_t)(int event, void* user, void* info);
  enum transfer_type : int32_t { TRANSFER_DEFAULT = 0, TRANSFER_CALLBACK = 1 };

#ifdef KIV_STANDIN_JB
  struct Buffer {
    uint32_t flags;
    int channelCount;
    int format;
    size_t frameCount;
    size_t size;
    void* raw;
  };
  AudioTrack(audio_stream_type_t stream, uint32_t rate, audio_format_t format, uint32_t channel_mask, int frame_count,
             audio_output_flags_t flags, callback_t callback, void* user, int notification_frames, int session);
  status_t getPosition(uint32_t* position);
#else
  struct Buffer {
    size_t frameCount;
    // In: the bytes asked for. Out: the bytes the callback supplied, capped at the request; 0
    // sends one underrun event until data arrives again.
    size_t size;
    void* raw;
  };
  // Scales the output's buffering to the track's rate. With 960 frames at 48000 Hz and 60 ms
  // latency, 60 / 20 = 3 buffers, so a 16000 Hz track needs 960 frames.
  static status_t getMinFrameCount(int* frame_count, audio_stream_type_t stream, uint32_t rate);
  AudioTrack();
#ifdef KIV_STANDIN_L
  AudioTrack(audio_stream_type_t stream, uint32_t rate, audio_format_t format, uint32_t channel_mask,
             uint32_t frame_count, audio_output_flags_t flags, callback_t callback, void* user,
             uint32_t notification_frames, int session, transfer_type transfer, const audio_offload_info_t* offload,
             int uid, int pid, const audio_attributes_t* attributes);
#else
  // Unlike a recorder, a track gets no default frame count: anything under the minimum leaves it
  // with BAD_VALUE.
  AudioTrack(audio_stream_type_t stream, uint32_t rate, audio_format_t format, uint32_t channel_mask,
             int frame_count, audio_output_flags_t flags, callback_t callback, void* user, int notification_frames,
             int session, transfer_type transfer, const audio_offload_info_t* offload, int uid);
#endif
  // Low 32 bits of the frames requested so far, including periods the callback left empty;
  // stopping does not reset it.
  status_t getPosition(uint32_t* position) const;
#endif
  ~AudioTrack() override;
  status_t initCheck() const;
  status_t start();
  void stop();
  // Also true before the first start and after an injected self-stop.
  bool stopped() const;
#ifndef KIV_STANDIN_NO_TRACK_FLUSH
  void flush();
#endif
  // Output latency plus the track's own buffer in ms: 960 frames at 16000 Hz with 60 ms output
  // give 120.
  uint32_t latency() const;

 private:
  Stream* stream_;
};

}  // namespace android

#endif  // KIV_PLATFORM_LIBMEDIA_ANDROID_MEDIA_H_

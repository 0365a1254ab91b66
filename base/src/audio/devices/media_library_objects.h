// Thin wrappers over the platform's media objects: each holds its platform object in a zeroed
// 1024-byte buffer of its own and calls it through the resolved symbols.
#ifndef KIV_AUDIO_DEVICES_MEDIA_LIBRARY_OBJECTS_H_
#define KIV_AUDIO_DEVICES_MEDIA_LIBRARY_OBJECTS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audio/devices/media_library_bindings.h"

namespace fake_android {

// Reference counted. While the wrapper lives it holds the platform object strongly (through the
// platform's own reference operations, where the object's reference part is known), so nothing
// inside the platform can drop it; the last release destroys it with the platform's destructor
// without releasing the platform's last reference, which would make the platform free memory it did
// not allocate.
class RefBase {
 public:
  void incStrong();
  void decStrong();

 protected:
  RefBase(ptrdiff_t ref_offset, void (*dtor)(void*));
  virtual ~RefBase();
  void* object() { return buffer_; }
  const void* object() const { return buffer_; }
  void mark_constructed() { constructed_ = true; }

 private:
  alignas(16) unsigned char buffer_[1024] = {};
  std::atomic<int> count_{0};
  ptrdiff_t ref_offset_;
  void (*dtor_)(void*);
  bool constructed_ = false;
};

struct RecordParams {
  int source;
  int rate;
  uint32_t channel_mask;
  int frame_count;
  MediaCallback callback;
  void* user;
  int notification_frames;
  int session;
  int input_flags;
};

class AudioRecord : public RefBase {
 public:
  // Constructed with one reference held by the caller; null when no constructor was found.
  static AudioRecord* create(const RecordParams& params);
  int initCheck() const;
  int start();
  void stop();
  int getSessionId() const;

 private:
  AudioRecord();
};

struct TrackParams {
  int stream_type;
  int rate;
  uint32_t channel_mask;
  int frame_count;
  int output_flags;
  MediaCallback callback;
  void* user;
  int notification_frames;
  int session;
};

class AudioTrack : public RefBase {
 public:
  static AudioTrack* create(const TrackParams& params);
  int initCheck() const;
  int start();
  void stop();
  bool stopped() const;
  void flush();
  uint32_t latency() const;
  int getPosition(uint32_t* position) const;

 private:
  AudioTrack();
};

// A platform String8 for the duration of a call.
class String8 {
 public:
  explicit String8(const char* text);
  ~String8();
  String8(const String8&) = delete;
  String8& operator=(const String8&) = delete;
  const void* platform() const { return buffer_; }

 private:
  alignas(16) unsigned char buffer_[64] = {};
  bool constructed_ = false;
};

// AudioSystem's statics; 0 when the symbol is missing.
namespace AudioSystem {
int getOutputSamplingRate(int* rate, int stream);
int getOutputFrameCount(int* frames, int stream);
int getOutputLatency(uint32_t* latency, int stream);
int setParameters(int io_handle, const char* key_value_pairs);
int setPhoneState(int state);
int setForceUse(int usage, int config);
int newAudioSessionId();
}  // namespace AudioSystem

}  // namespace fake_android

#endif  // KIV_AUDIO_DEVICES_MEDIA_LIBRARY_OBJECTS_H_

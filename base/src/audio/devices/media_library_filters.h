// The media-library device's data and its filters' private state.
#ifndef KIV_AUDIO_DEVICES_MEDIA_LIBRARY_FILTERS_H_
#define KIV_AUDIO_DEVICES_MEDIA_LIBRARY_FILTERS_H_

#include <cstdint>
#include <mutex>

#include "audio/devices/media_library_objects.h"
#include "audio/message_block.h"

struct Filter;
struct SoundDevice;
struct TickSource;

struct LibmediaCardData {
  std::mutex voip_mutex;  // readers and writers start and stop on different threads
  int32_t voip_count = 0;
  int32_t native_output_rate = 0;
  int32_t capture_rate = 0;
  int32_t min_capture_frames = 0;
  int32_t io_handle = 0;
  int32_t capture_source = 7;
  uint32_t flags = 0;
};

// The platform's VoIP mode is on while the count is above 0.
void media_library_voip_acquire(LibmediaCardData* card);
void media_library_voip_release(LibmediaCardData* card);

struct MediaLibraryReader {
  Filter* filter = nullptr;
  LibmediaCardData* card = nullptr;
  bool fallback_source = false;  // the recorder runs on the microphone source after a refusal
  int effects_session = -1;      // the session the platform echo canceller was made for
  int32_t rate = 8000;
  int32_t channels = 1;
  std::mutex lifecycle;  // preprocess, postprocess and restart
  std::mutex mutex;      // with the capture callback
  MessageQueue captured;
  fake_android::AudioRecord* recorder = nullptr;
  int32_t blocks = 0;
  int32_t buffer_frames = 0;
  TickSource* tick_source = nullptr;
  uint64_t total_frames = 0;
  bool started = false;
  bool builtin_echo_canceller = false;
  bool voip_held = false;  // this run acquired VoIP
};

struct MediaLibraryWriter {
  SoundDevice* device = nullptr;
  LibmediaCardData* card = nullptr;
  int32_t stream_type = 0;
  int32_t rate = 0;
  int32_t channels = 1;
  std::mutex mutex;  // with the playback callback
  Bufferizer pending;
  fake_android::AudioTrack* track = nullptr;
  int32_t callbacks = 0;
  int32_t frames_played = 0;
  bool started = false;
  uint64_t last_check_ms = 0;
  int32_t min_backlog = -1;
  bool voip_held = false;
};

void media_library_reader_setup(Filter* f, LibmediaCardData* card, int rate, int buffer_frames, bool echo_canceller);
void media_library_writer_setup(Filter* f, LibmediaCardData* card, int rate, SoundDevice* device);

#endif  // KIV_AUDIO_DEVICES_MEDIA_LIBRARY_FILTERS_H_

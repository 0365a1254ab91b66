// The OpenSL ES reader and writer filters' private state, shared with the device that creates them.
#ifndef KIV_AUDIO_DEVICES_OPENSLES_FILTERS_H_
#define KIV_AUDIO_DEVICES_OPENSLES_FILTERS_H_

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/devices/opensles_bindings.h"
#include "audio/message_block.h"

struct Filter;
struct SoundDevice;
struct TickSource;

struct OpenSlReader {
  SLEngineItf engine = nullptr;
  SLObjectItf recorder = nullptr;
  SLRecordItf record = nullptr;
  SLAndroidSimpleBufferQueueItf queue = nullptr;
  SLAndroidConfigurationItf config = nullptr;
  int32_t preset = 0;

  std::mutex mutex;          // guards captured, tick_source and skew_now with the capture callback
  MessageQueue captured;
  TickSource* tick_source = nullptr;  // created by the first callback
  Filter* filter = nullptr;
  bool data_seen = false;
  jobject effect = nullptr;  // a global reference the routing code may attach

  uint8_t* buffers[2] = {nullptr, nullptr};
  int buffer_size = 0;
  int buffer_index = 0;

  double skew_now = 0.0;
  double skew_last = 0.0;
  int64_t bytes_read = 0;
  int64_t last_check_ms = 0;
  int32_t error_count = 0;
  uint64_t total_samples = 0;
  int32_t rate = 16000;
  int32_t channels = 1;
};

struct OpenSlWriter {
  SLEngineItf engine = nullptr;
  SoundDevice* device = nullptr;
  SLObjectItf output_mix = nullptr;
  SLObjectItf player = nullptr;
  SLPlayItf play = nullptr;
  SLAndroidSimpleBufferQueueItf queue = nullptr;
  SLAndroidConfigurationItf config = nullptr;
  int32_t stream_type = -1;
  Filter* filter = nullptr;

  std::mutex mutex;  // guards pending and playing with the playback callback
  Bufferizer pending;
  bool playing = false;  // the player started: callbacks drain pending
  std::atomic<uint64_t> callback_count{0};

  uint8_t* buffers[2] = {nullptr, nullptr};
  int buffer_size = 0;
  int buffer_index = 0;
  int32_t rate = 16000;
  int32_t channels = 1;
};

void opensles_reader_set_engine(Filter* f, SLEngineItf engine);
void opensles_writer_set_engine(Filter* f, SLEngineItf engine, SoundDevice* device);

// The sizes the buffers get at preprocess: a positive whole number of frames (a size from the
// settings or Java that is not is replaced by the default 256 bytes or rounded down).
int opensles_buffer_bytes(int requested, int channels);

#endif  // KIV_AUDIO_DEVICES_OPENSLES_FILTERS_H_

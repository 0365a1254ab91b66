// KivAndroidSoundRead3: captures through an OpenSL ES recorder with two buffers; the capture
// callback queues each filled buffer as a block and feeds the ticker's card clock; every tick moves
// the queued blocks out and, as the health-check level allows, re-creates a missing recorder and
// reports a capture that stalls.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/audio_engine.h"
#include "audio/devices/opensles_device.h"
#include "audio/devices/opensles_filters.h"
#include "audio/devices/sound_card_common.h"
#include "audio/filter.h"
#include "audio/filter_factory.h"
#include "audio/ticker.h"
#include "foundation/jni_env.h"
#include "foundation/log_core.h"
#include "foundation/settings.h"

namespace {

// Fallback for opensles_buffer_bytes; 256 divides evenly into both 2-byte mono and 4-byte stereo
// frames.
constexpr int kDefaultBufferBytes = 256;
constexpr int kOccupiedCode = 8;      // warning 1012 "capture device occupied"
constexpr int kStartFailedCode = 18;  // error 3 "start capture device fail"

OpenSlReader* reader_of(Filter* f) { return filter_state<OpenSlReader>(f); }

EngineSettings* settings_of(Filter* f) { return factory_get_settings(f->factory); }

// Resetting each pointer lets this run again in a later preprocess or uninit without freeing the
// same memory twice.
void free_buffers(OpenSlReader* r) {
  for (uint8_t*& b : r->buffers) {
    std::free(b);
    b = nullptr;
  }
}

// Called by OpenSL ES each time a buffer is full. The two buffers are queued in the order 0, 1 and
// go back in the order they finish, so buffer_index names the one just filled. The data is copied
// into a block before Enqueue, because the recorder may overwrite the buffer once it has it again.
void capture_callback(SLAndroidSimpleBufferQueueItf queue, void* context) {
  auto* r = static_cast<OpenSlReader*>(context);
  uint8_t* buffer = r->buffers[r->buffer_index];
  const int size = r->buffer_size;
  MessageBlock* block = block_alloc(static_cast<size_t>(size));
  std::memcpy(block->wptr, buffer, static_cast<size_t>(size));
  block->wptr += size;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    // Made on the first filled buffer of a run, so the ticker gets this source only once audio
    // really arrives. Postprocess destroys it, and the next run makes a new one.
    if (!r->tick_source) {
      r->tick_source = tick_source_new();
      ticker_set_tick_source(r->filter->ticker, r->tick_source);
    }
    // Two bytes make one 16-bit sample: a 256-byte buffer adds 128.
    r->total_samples += static_cast<uint64_t>(size / 2);
    r->skew_now = tick_source_update(r->tick_source, r->total_samples, r->rate);
    queue_put(&r->captured, block);
  }
  (*queue)->Enqueue(queue, buffer, static_cast<SLuint32>(size));
  // Flips 0 to 1 and 1 to 0, following the order in which the queue returns the buffers.
  r->buffer_index ^= 1;
}

// The record, queue and config interfaces belong to the recorder object and end with it, so they
// are cleared together. health_check takes a null queue as the sign that the recorder is missing.
void destroy_recorder(OpenSlReader* r) {
  if (r->recorder) (*r->recorder)->Destroy(r->recorder);
  r->recorder = nullptr;
  r->record = nullptr;
  r->queue = nullptr;
  r->config = nullptr;
}

// Builds the recorder in the order OpenSL ES needs: create, configure, realize, then fetch the
// record and queue interfaces. A failure after creation destroys the half-built object, which
// leaves the queue null so that health_check can try again.
SLresult create_recorder(Filter* f) {
  OpenSlReader* r = reader_of(f);
  EngineSettings* settings = settings_of(f);
  const OpenSlPlatform& platform = opensles_platform();
  const OpenSlBindings& sl = opensles_bindings();
  // A device whose engine could not be created has nothing to record with.
  if (!r->engine) return SL_RESULT_PRECONDITIONS_VIOLATED;

  int preset = platform.record_type(settings->record_type, settings->audio_mode, true);
  // The preset is passed by pointer, so the value stored and configured below is the one this call
  // leaves behind.
  platform.recorder_audio_mode(settings, true, &preset);
  r->preset = preset;

  SLDataLocator_IODevice device = {SL_DATALOCATOR_IODEVICE, SL_IODEVICE_AUDIOINPUT, SL_DEFAULTDEVICEID_AUDIOINPUT,
                                   nullptr};
  SLDataSource source = {&device, nullptr};
  // The queue depth of 2 matches the two buffers that start_recorder enqueues.
  SLDataLocator_AndroidSimpleBufferQueue queue = {SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE, 2};
  SLDataFormat_PCM format = opensles_pcm_format(r->rate, r->channels, SL_SPEAKER_FRONT_CENTER);
  SLDataSink sink = {&queue, &format};
  const SLInterfaceID ids[2] = {sl.iid_android_simple_buffer_queue, sl.iid_android_configuration};
  // Both interfaces are mandatory: creation fails if either cannot be provided, and GetInterface
  // below can only return interfaces requested here.
  const SLboolean required[2] = {SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE};

  SLresult result = (*r->engine)->CreateAudioRecorder(r->engine, &r->recorder, &source, &sink, 2, ids, required);
  if (result != SL_RESULT_SUCCESS) {
    r->recorder = nullptr;
    log_error_printf("OpenSLES Error %u while creating the audio recorder", static_cast<unsigned>(result));
    return result;
  }
  // The recording preset has to be set while the recorder is still unrealized, so this interface
  // is fetched before Realize.
  result = (*r->recorder)->GetInterface(r->recorder, sl.iid_android_configuration, &r->config);
  if (result == SL_RESULT_SUCCESS) {
    const SLint32 value = preset;
    result = (*r->config)->SetConfiguration(r->config, SL_ANDROID_KEY_RECORDING_PRESET, &value, sizeof(value));
  }
  // SL_BOOLEAN_FALSE makes Realize block until it is done, so its result is final here.
  if (result == SL_RESULT_SUCCESS) result = (*r->recorder)->Realize(r->recorder, SL_BOOLEAN_FALSE);
  if (result != SL_RESULT_SUCCESS) {
    log_error_printf("OpenSLES Error %u while realizing the audio recorder", static_cast<unsigned>(result));
    destroy_recorder(r);
    return result;
  }
  result = (*r->recorder)->GetInterface(r->recorder, sl.iid_record, &r->record);
  if (result != SL_RESULT_SUCCESS) {
    log_error_printf("OpenSLES Error %u while getting the audio recorder's interface", static_cast<unsigned>(result));
    destroy_recorder(r);
    return result;
  }
  result = (*r->recorder)->GetInterface(r->recorder, sl.iid_android_simple_buffer_queue, &r->queue);
  if (result != SL_RESULT_SUCCESS) {
    log_error_printf("OpenSLES Error %u while getting the audio recorder's buffer interface",
                     static_cast<unsigned>(result));
    destroy_recorder(r);
    return result;
  }
  return SL_RESULT_SUCCESS;
}

// Registers the callback, empties the queue, starts recording and then hands over both buffers.
// Needs a recorder from create_recorder, since it uses the record and queue interfaces unchecked.
SLresult start_recorder(OpenSlReader* r) {
  SLresult result = (*r->queue)->RegisterCallback(r->queue, capture_callback, r);
  if (result != SL_RESULT_SUCCESS) return result;
  result = (*r->record)->SetRecordState(r->record, SL_RECORDSTATE_STOPPED);
  if (result != SL_RESULT_SUCCESS) {
    log_error_printf("OpenSLES Error %u while stopping the audio recorder", static_cast<unsigned>(result));
    return result;
  }
  (*r->queue)->Clear(r->queue);
  // Has to be reset before the first Enqueue: the callback may run as soon as that buffer is full
  // and expects it to be buffer 0.
  r->buffer_index = 0;
  result = (*r->record)->SetRecordState(r->record, SL_RECORDSTATE_RECORDING);
  if (result != SL_RESULT_SUCCESS) {
    log_error_printf("OpenSLES Error %u while starting the audio recorder", static_cast<unsigned>(result));
    return result;
  }
  for (uint8_t* buffer : r->buffers) {
    result = (*r->queue)->Enqueue(r->queue, buffer, static_cast<SLuint32>(r->buffer_size));
    if (result != SL_RESULT_SUCCESS) return result;
  }
  return SL_RESULT_SUCCESS;
}

// Creation and start, with the messages both preprocess and the health check write.
void open_recorder(Filter* f) {
  // Failures are only logged. The filter stays in the graph and puts out nothing until a recorder
  // delivers audio.
  OpenSlReader* r = reader_of(f);
  if (create_recorder(f) != SL_RESULT_SUCCESS) {
    log_error_printf("Problem when initialization of opensles recorder");
    return;
  }
  if (start_recorder(r) != SL_RESULT_SUCCESS) log_error_printf("Problem when initialization of opensles recorder callback");
}

void reader_init(Filter* f) {
  auto* r = new OpenSlReader;
  // The callback receives only this state, so it reaches the ticker through this pointer.
  r->filter = f;
  queue_init(&r->captured);
  f->data = r;
}

void reader_preprocess(Filter* f) {
  OpenSlReader* r = reader_of(f);
  r->bytes_read = 0;
  // Ticker time goes on across graph runs: the first check measures from this start.
  r->last_check_ms = static_cast<int64_t>(filter_ticker_time(f));
  r->error_count = 0;
  // The sample count restarts with each run because the tick source it feeds is also new for each
  // run.
  r->total_samples = 0;
  r->skew_now = r->skew_last = 0.0;
  int size = Kiv::getInputBufferSize();
  const int java_size = opensles_platform().min_input_frame_size(r->rate, r->channels);
  // A positive size from the platform object takes precedence over the configured one; zero or
  // less keeps the configured size.
  if (java_size > 0) size = java_size;
  r->buffer_size = opensles_buffer_bytes(size, r->channels);
  // Buffers of an earlier run are still held here, since postprocess keeps them, and the size may
  // have changed.
  free_buffers(r);
  for (uint8_t*& b : r->buffers) b = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(r->buffer_size)));
  log_info_printf("opensl read rate=%d, ch=%d, bufsize=%d", r->rate, r->channels, r->buffer_size);
  open_recorder(f);
}

// Level 0 does nothing, level 1 only re-creates a missing recorder, and level 2 also restarts and
// measures the capture. Each check runs only on ticks whose time is an exact multiple of its
// period.
void health_check(Filter* f, OpenSlReader* r, int64_t t, int level) {
  if (level >= 1 && t % 1000 == 0) {
    if (!r->queue) {
      log_info_printf("Trying to init opensles recorder on process");
      open_recorder(f);
    }
    // Tested again after the attempt above, which may have failed and left no record interface.
    if (level >= 2 && r->record) {
      SLuint32 state = 0;
      if ((*r->record)->GetRecordState(r->record, &state) == SL_RESULT_SUCCESS && state != SL_RECORDSTATE_RECORDING)
        (*r->record)->SetRecordState(r->record, SL_RECORDSTATE_RECORDING);
    }
  }
  if (level >= 2 && r->record && t % 2000 == 0) {
    SLuint32 state = 0;
    const bool readable = (*r->record)->GetRecordState(r->record, &state) == SL_RESULT_SUCCESS;
    if (!readable || state == SL_RECORDSTATE_RECORDING) {
      // Compares bytes with the expected sample count: fires when less than half arrived.
      const int64_t expected = static_cast<int64_t>(r->channels) * (t - r->last_check_ms) * r->rate / 1000;
      // At 16000 Hz mono over 2000 ms, expected is 32000 samples while a full capture brings 64000
      // bytes, so fewer than 32000 bytes counts as an error. If the run started on this very tick,
      // expected is 0 and nothing is reported.
      if (r->bytes_read < expected) {
        ++r->error_count;
        log_warning_printf("opensles read error2, lastReadByte=%lld, state=%d", static_cast<long long>(r->bytes_read),
                           static_cast<int>(state));
        opensles_report_capture_error(kOccupiedCode);
      }
    } else {
      ++r->error_count;
      log_warning_printf("opensles read error1, lastReadByte=%lld, state=%d", static_cast<long long>(r->bytes_read),
                         static_cast<int>(state));
      opensles_report_capture_error(kOccupiedCode);
    }
    // Starts a new measuring window, whatever the outcome of this one.
    r->bytes_read = 0;
    r->last_check_ms = t;
  }
  if (level >= 2 && t != 0 && t % 7000 == 0) {
    // A 7000 ms window holds three or four of the 2000 ms checks: 2000, 4000 and 6000 fall in the
    // first, 8000 to 14000 in the second. Three errors therefore mean that at most one check
    // passed.
    if (r->error_count >= 3) opensles_report_capture_error(kStartFailedCode);
    r->error_count = 0;
  }
}

void reader_process(Filter* f) {
  OpenSlReader* r = reader_of(f);
  const int64_t t = static_cast<int64_t>(filter_ticker_time(f));
  const int level = settings_of(f)->opensles_process_check;
  // Runs before the queue is drained, so bytes_read covers only blocks moved out by earlier ticks.
  health_check(f, r, t, level);

  double skew_now;
  {
    // The callback fills the queue and writes skew_now under the same mutex. The skew is copied
    // out so that the logging below needs no lock.
    std::lock_guard<std::mutex> lock(r->mutex);
    while (MessageBlock* block = queue_get(&r->captured)) {
      r->bytes_read += static_cast<int64_t>(block_size(block));
      r->data_seen = true;
      filter_output_put(f, 0, block);
    }
    skew_now = r->skew_now;
  }

  if (t % 5000 == 0) {
    // A skew_last of 0.0 means there is no earlier value to compare with, as after preprocess.
    if (level >= 2 && r->skew_last != 0.0 && std::fabs(skew_now - r->skew_last) > 600.0)
      log_info_printf("skew_last:%f, skew_now:%f, opensles", r->skew_last, skew_now);
    r->skew_last = skew_now;
  }
}

// Ends a run but keeps the state and the buffers for the next one. The recorder goes first,
// because its callback uses the tick source and the queue released below.
void reader_postprocess(Filter* f) {
  OpenSlReader* r = reader_of(f);
  if (r->effect) {
    if (JNIEnv* env = Kiv::getJniEnv()) env->DeleteGlobalRef(r->effect);
    r->effect = nullptr;
  }
  if (r->record) (*r->record)->SetRecordState(r->record, SL_RECORDSTATE_STOPPED);
  if (r->queue) (*r->queue)->Clear(r->queue);
  // Destroying the recorder waits for a callback in progress; none comes after it.
  destroy_recorder(r);
  // Detached before it is destroyed, so the ticker does not keep a pointer to a freed source.
  if (f->ticker) ticker_set_tick_source(f->ticker, nullptr);
  std::lock_guard<std::mutex> lock(r->mutex);
  if (r->tick_source) tick_source_destroy(r->tick_source);
  r->tick_source = nullptr;
  // Drops blocks that no tick picked up, so they do not appear at the start of the next run.
  queue_flush(&r->captured);
}

void reader_uninit(Filter* f) {
  OpenSlReader* r = reader_of(f);
  // A filter destroyed while still recording (never detached) stops its recorder first.
  destroy_recorder(r);
  // With the recorder gone no callback can touch the tick source, buffers or queue any more, so
  // they can be freed without the lock.
  if (r->tick_source) tick_source_destroy(r->tick_source);
  free_buffers(r);
  queue_flush(&r->captured);
  delete r;
  f->data = nullptr;
}

int reader_set_rate(Filter* f, void* arg) {
  OpenSlReader* r = reader_of(f);
  const EngineSettings* settings = settings_of(f);
  const int requested = *static_cast<int*>(arg);
  log_info_printf("set opensl read rate=%d, audio_mode=%d, record_type", requested, settings->audio_mode);
  // In these modes the rate is fixed at 16000 whatever is asked: a request for 48000 with
  // audio_mode 2 sets 16000 and returns -1. Even a request for 16000 returns -1 here.
  if (settings->audio_mode < 3 || settings->record_type == 1) {
    r->rate = 16000;
    return -1;
  }
  r->rate = requested;
  return 0;
}

// One channel only: the request is accepted and ignored.
int reader_set_channels(Filter*, void*) { return 0; }

// Accepts the request without touching the recorder.
int reader_restart(Filter*, void*) { return 0; }

// The entry with id 0 and no function ends the table.
const FilterMethod kReaderMethods[] = {
    {kMethodSetSampleRate, reader_set_rate},   {kMethodGetSampleRate, sound_card_get_rate<OpenSlReader>},
    {kMethodSetChannels, reader_set_channels}, {kMethodGetChannels, sound_card_get_channels<OpenSlReader>},
    {kSoundReaderRestart, reader_restart},     {0, nullptr},
};

}  // namespace

FilterDesc kOpenSlesReaderDesc = {.id = kFilterGenericId,
                                  .name = "KivAndroidSoundRead3",
                                  .text = "Sound capture through OpenSL ES",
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

// Has to come before preprocess for the recorder to open there; without an engine create_recorder
// refuses. The filter does not destroy the engine.
void opensles_reader_set_engine(Filter* f, SLEngineItf engine) { reader_of(f)->engine = engine; }

// Rounds a byte count down to whole 16-bit frames: 1023 bytes in stereo, with 4-byte frames, gives
// 1020. A request smaller than one frame, including zero or a negative size, becomes the default,
// and a channel count below 1 is treated as mono.
int opensles_buffer_bytes(int requested, int channels) {
  const int frame = 2 * (channels > 0 ? channels : 1);
  if (requested < frame) requested = kDefaultBufferBytes;
  return requested - requested % frame;
}

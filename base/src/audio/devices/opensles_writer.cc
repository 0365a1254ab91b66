// KivAndroidSoundWrite3: plays through an OpenSL ES player with two buffers. Every tick moves the
// graph's blocks into a bufferizer; the playback callback refills the buffer just played from it
// (silence when it is empty) and drops a backlog of more than 200 ms.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/devices/opensles_device.h"
#include "audio/devices/opensles_filters.h"
#include "audio/devices/sound_card_common.h"
#include "audio/filter.h"
#include "audio/filter_factory.h"
#include "foundation/log_core.h"
#include "foundation/settings.h"

namespace {

OpenSlWriter* writer_of(Filter* f) { return filter_state<OpenSlWriter>(f); }

EngineSettings* settings_of(Filter* f) { return factory_get_settings(f->factory); }

// Clearing the pointers makes repeated calls harmless, as when uninit follows postprocess.
void free_buffers(OpenSlWriter* w) {
  for (uint8_t*& b : w->buffers) {
    std::free(b);
    b = nullptr;
  }
}

// Called when a buffer has finished playing. It always hands a buffer back, with silence if need
// be, because the callback fires only for finished buffers and an empty queue would end the cycle.
void playback_callback(SLAndroidSimpleBufferQueueItf queue, void* context) {
  auto* w = static_cast<OpenSlWriter*>(context);
  Filter* f = w->filter;
  uint8_t* buffer = w->buffers[w->buffer_index];
  const int frame = 2 * w->channels;
  size_t n;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    n = static_cast<size_t>(std::min<uint64_t>(bufferizer_size(&w->pending), static_cast<uint64_t>(w->buffer_size)));
    // With 1001 bytes pending in stereo, 1000 are played and 1 stays for the next call. With only
    // 3 pending, n becomes 0 and silence goes out while the 3 bytes wait for the rest of their
    // frame.
    n -= n % static_cast<size_t>(frame);  // whole frames only
    if (n == 0) {
      std::memset(buffer, 0, static_cast<size_t>(w->buffer_size));
      n = static_cast<size_t>(w->buffer_size);
    } else {
      bufferizer_read(&w->pending, buffer, n);
      // Muting comes after the read, so the audio is still used up and does not pile up while the
      // call is muted.
      if (call_volume_muted(f->factory, w->stream_type)) std::memset(buffer, 0, n);
    }
    // Checked on what remains after this read. At 48000 Hz stereo the limit is 38400 bytes; above
    // it the whole backlog is dropped, not just the excess.
    const uint64_t limit = playback_backlog_limit_bytes(w->rate, w->channels);
    if (bufferizer_size(&w->pending) > limit) {
      log_info_printf("%d bytes exceed at least 200ms, flush it", static_cast<int>(bufferizer_size(&w->pending)));
      bufferizer_flush(&w->pending);
    }
  }
  ++w->callback_count;
  (*queue)->Enqueue(queue, buffer, static_cast<SLuint32>(n));
  // The buffers finish in the order they were queued, so the other one is next.
  w->buffer_index ^= 1;
}

// The play, queue and config interfaces end with the player object, so they are cleared with it.
// Safe to call with no player.
void destroy_player(OpenSlWriter* w) {
  if (w->player) (*w->player)->Destroy(w->player);
  w->player = nullptr;
  w->play = nullptr;
  w->queue = nullptr;
  w->config = nullptr;
}

void destroy_output_mix(OpenSlWriter* w) {
  if (w->output_mix) (*w->output_mix)->Destroy(w->output_mix);
  w->output_mix = nullptr;
}

// Each step runs only if the one before succeeded, so the first error code reaches the single
// failure branch, which destroys whatever was built. The output mix must already be realized.
bool create_player(Filter* f) {
  OpenSlWriter* w = writer_of(f);
  EngineSettings* settings = settings_of(f);
  const OpenSlBindings& sl = opensles_bindings();

  SLDataLocator_AndroidSimpleBufferQueue queue = {SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE, 2};
  // The speaker mask has to agree with the channel count: left and right for stereo, center
  // otherwise.
  SLDataFormat_PCM format = opensles_pcm_format(
      w->rate, w->channels, w->channels == 2 ? (SL_SPEAKER_FRONT_LEFT | SL_SPEAKER_FRONT_RIGHT) : SL_SPEAKER_FRONT_CENTER);
  SLDataSource source = {&queue, &format};
  SLDataLocator_OutputMix mix = {SL_DATALOCATOR_OUTPUTMIX, w->output_mix};
  SLDataSink sink = {&mix, nullptr};
  const SLInterfaceID ids[3] = {sl.iid_volume, sl.iid_android_simple_buffer_queue, sl.iid_android_configuration};
  const SLboolean required[3] = {SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE};

  SLresult result = (*w->engine)->CreateAudioPlayer(w->engine, &w->player, &source, &sink, 3, ids, required);
  // Leaves nothing for destroy_player to call Destroy on in the failure branch.
  if (result != SL_RESULT_SUCCESS) w->player = nullptr;
  if (result == SL_RESULT_SUCCESS) result = (*w->player)->GetInterface(w->player, sl.iid_android_configuration, &w->config);
  if (result == SL_RESULT_SUCCESS) {
    // The stream type can only be configured before Realize. It is also kept in the state, where
    // the callback uses it to decide on muting, and published in the settings.
    w->stream_type = opensles_platform().playback_audio_mode(settings, settings->audio_route);
    settings->playback_stream_type = w->stream_type;
    const SLint32 value = w->stream_type;
    result = (*w->config)->SetConfiguration(w->config, SL_ANDROID_KEY_STREAM_TYPE, &value, sizeof(value));
  }
  if (result == SL_RESULT_SUCCESS) result = (*w->player)->Realize(w->player, SL_BOOLEAN_FALSE);
  if (result == SL_RESULT_SUCCESS) result = (*w->player)->GetInterface(w->player, sl.iid_play, &w->play);
  if (result == SL_RESULT_SUCCESS)
    result = (*w->player)->GetInterface(w->player, sl.iid_android_simple_buffer_queue, &w->queue);
  if (result != SL_RESULT_SUCCESS) {
    log_error_printf("OpenSLES Error %u while creating the audio player", static_cast<unsigned>(result));
    destroy_player(w);
    // Here and in postprocess, -1 replaces the published stream type when there is no player.
    settings->playback_stream_type = -1;
    log_error_printf("Couldn't init OpenSLES sink");
    return false;
  }
  return true;
}

// Stops and empties the queue before registering the callback, which OpenSL ES accepts only in the
// stopped state. The play state is set last, once both buffers are queued.
bool start_player(OpenSlWriter* w) {
  SLresult result = (*w->play)->SetPlayState(w->play, SL_PLAYSTATE_STOPPED);
  if (result == SL_RESULT_SUCCESS) result = (*w->queue)->Clear(w->queue);
  if (result == SL_RESULT_SUCCESS) result = (*w->queue)->RegisterCallback(w->queue, playback_callback, w);
  w->buffer_index = 0;
  // The buffers come zeroed from preprocess, so playback opens with silence, and finishing them
  // sets off the first callbacks.
  for (uint8_t* buffer : w->buffers)
    if (result == SL_RESULT_SUCCESS)
      result = (*w->queue)->Enqueue(w->queue, buffer, static_cast<SLuint32>(w->buffer_size));
  if (result == SL_RESULT_SUCCESS) result = (*w->play)->SetPlayState(w->play, SL_PLAYSTATE_PLAYING);
  if (result != SL_RESULT_SUCCESS) {
    log_error_printf("OpenSLES Error %u while starting the audio player", static_cast<unsigned>(result));
    log_error_printf("Couldn't init OpenSLES player");
    return false;
  }
  return true;
}

void writer_init(Filter* f) {
  auto* w = new OpenSlWriter;
  w->filter = f;
  // The device's own rate is the starting point; writer_set_rate can replace it with a supported
  // one.
  w->rate = Kiv::getDeviceSampleRate();
  bufferizer_init(&w->pending);
  f->data = w;
}

// Prepares buffers, output mix and player in that order, since the player is connected to the mix.
// An early return leaves playing unset, and writer_process then discards its input.
void writer_preprocess(Filter* f) {
  OpenSlWriter* w = writer_of(f);
  int size = Kiv::getOutputBufferSize();
  const int java_size = opensles_platform().min_output_frame_size(w->rate, w->channels);
  // A positive size from the platform object takes precedence over the configured one.
  if (java_size > 0) size = java_size;
  w->buffer_size = opensles_buffer_bytes(size, w->channels);
  free_buffers(w);
  for (uint8_t*& b : w->buffers) b = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(w->buffer_size)));
  log_info_printf("opensl write rate=%d, ch=%d, bufsize=%d", w->rate, w->channels, w->buffer_size);

  // A missing engine is turned into an error code, so it takes the same failure path as a mix that
  // cannot be created.
  SLresult result = w->engine ? (*w->engine)->CreateOutputMix(w->engine, &w->output_mix, 0, nullptr, nullptr)
                              : SL_RESULT_PRECONDITIONS_VIOLATED;
  if (result != SL_RESULT_SUCCESS) w->output_mix = nullptr;
  if (result == SL_RESULT_SUCCESS) result = (*w->output_mix)->Realize(w->output_mix, SL_BOOLEAN_FALSE);
  if (result != SL_RESULT_SUCCESS) {
    log_error_printf("OpenSLES Error %u while creating the output mix", static_cast<unsigned>(result));
    log_error_printf("Couldn't init OpenSLES mixer");
    destroy_output_mix(w);
    return;
  }
  if (!create_player(f)) return;
  if (!start_player(w)) return;
  {
    // writer_process reads this flag under the same mutex on the ticker's side.
    std::lock_guard<std::mutex> lock(w->mutex);
    w->playing = true;
  }
  // Applies the Android audio mode now that playback runs.
  EngineSettings* settings = settings_of(f);
  opensles_platform().playback_audio_mode(settings, settings->audio_route);
  w->callback_count = 0;
}

void writer_process(Filter* f) {
  OpenSlWriter* w = writer_of(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  std::lock_guard<std::mutex> lock(w->mutex);
  // Without a running player nothing would ever drain the bufferizer.
  if (!w->playing) {
    queue_flush(in);
    return;
  }
  // The bufferizer separates the size of the graph's blocks from the size of the card's buffers,
  // so the two need not match.
  bufferizer_put_from_queue(&w->pending, in);
}

void writer_postprocess(Filter* f) {
  if (!f) {
    log_error_printf("opensles post process with null obj");
    return;
  }
  OpenSlWriter* w = writer_of(f);
  if (!w) {
    log_error_printf("opensles post process with null ctx");
    return;
  }
  if (w->play) (*w->play)->SetPlayState(w->play, SL_PLAYSTATE_STOPPED);
  if (w->queue) (*w->queue)->Clear(w->queue);
  // Destroying the player waits for a callback in progress; none comes after it.
  destroy_player(w);
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    // Ticks that still come after this point flush their input instead of filling the bufferizer.
    w->playing = false;
  }
  settings_of(f)->playback_stream_type = -1;
  // The mix goes after the player that plays into it, and the buffers after the callback that
  // writes to them.
  destroy_output_mix(w);
  free_buffers(w);
}

void writer_uninit(Filter* f) {
  OpenSlWriter* w = writer_of(f);
  // A filter destroyed while still playing (never detached) stops its player first.
  destroy_player(w);
  // After a normal postprocess these calls find null pointers and do nothing; the bufferizer, made
  // in init, is released only here.
  destroy_output_mix(w);
  free_buffers(w);
  bufferizer_uninit(&w->pending);
  delete w;
  f->data = nullptr;
}

// A rate OpenSL ES cannot be given (11025 Hz) would fail the player and leave the call silent: the
// writer keeps its rate and the graph resamples to it.
int writer_set_rate(Filter* f, void* arg) {
  const int rate = *static_cast<int*>(arg);
  // opensles_sample_rate answers with this value for a rate it cannot map.
  if (opensles_sample_rate(rate) == static_cast<SLuint32>(-1)) {
    log_warning_printf("opensl write rate=%d refused, keeping %d", rate, writer_of(f)->rate);
    return -1;
  }
  writer_of(f)->rate = rate;
  return 0;
}

// Setting the channels stores the engine's own channel setting, and returns -1 when the request
// differs from it.
const FilterMethod kWriterMethods[] = {
    {kMethodSetSampleRate, writer_set_rate},
    {kMethodGetSampleRate, sound_card_get_rate<OpenSlWriter>},
    {kMethodSetChannels, sound_card_set_engine_channels<OpenSlWriter>},
    {kMethodGetChannels, sound_card_get_channels<OpenSlWriter>},
    {0, nullptr},
};

}  // namespace

FilterDesc kOpenSlesWriterDesc = {.id = kFilterGenericId,
                                  .name = "KivAndroidSoundWrite3",
                                  .text = "Sound playback through OpenSL ES",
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

// Has to come before preprocess, which creates the output mix from the engine. The writer destroys
// neither the engine nor the device.
void opensles_writer_set_engine(Filter* f, SLEngineItf engine, SoundDevice* device) {
  OpenSlWriter* w = writer_of(f);
  w->engine = engine;
  w->device = device;
}

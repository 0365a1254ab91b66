/*
 * Bridges the engine's filters to audio objects supplied by the application. One CustomSoundDevice
 * belongs to the sound device, and its reader and writer share it through their data pointer.
 * Capture runs on the filter's process call, which drains the recorder's buffers into message
 * blocks. Playback takes two steps: writer_process puts blocks into a bufferizer, and
 * playback_thread takes fixed chunks out and passes them to the callback and the player. The
 * recorder, player and callback are set before preprocess, which fixes the chunk size and starts
 * the thread; postprocess joins it.
 */
#include "audio/devices/custom_device.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/message_block.h"
#include "ChannelEngine/sound_card.h"

namespace {

constexpr char kDeviceName[] = "Custom Sound Drive";

struct CustomSoundDevice {
  int rate = 32000;
  int channels = 1;
  Bufferizer playback;
  Kiv::CustomRecorder* recorder = nullptr;
  Kiv::CustomPlayer* player = nullptr;
  // Guards playback, waiting and the callback pair; running is also only changed while it is held.
  std::mutex mutex;
  std::condition_variable cond;
  std::atomic<uint8_t> running{0};
  uint8_t waiting = 1;
  CustomPlaybackCallback callback = nullptr;
  void* callback_context = nullptr;
  int chunk_size = 0;
  std::thread thread;
};

CustomSoundDevice* device_of(Filter* f) { return static_cast<CustomSoundDevice*>(f->data); }

// After detach_uninit the data pointer is null, so the setters below ignore a filter that has been
// uninitialised.
bool is_custom_filter(Filter* f) {
  return f && (f->desc == &kCustomReaderDesc || f->desc == &kCustomWriterDesc) && f->data;
}

// The application device a filter talks to: the recorder for the reader, the player for the writer.
Kiv::SoundCard* app_device(Filter* f) {
  CustomSoundDevice* d = device_of(f);
  if (f->desc->id == kCustomReaderId) return d->recorder;
  return d->player;
}

void custom_detect(SoundDeviceManager* m) {
  SoundDevice* card = sound_device_new(&kCustomSoundDeviceDesc, kDeviceName);
  card->capabilities = kSoundDeviceCapture | kSoundDevicePlayback;
  sound_device_manager_add(m, card);
}

void custom_init(SoundDevice* d) {
  auto* data = new CustomSoundDevice();
  bufferizer_init(&data->playback);
  d->data = data;
}

// The thread reads this object, so it must be joined before the delete. Filters made by the device
// hold the same pointer and must not be used afterwards.
void custom_uninit(SoundDevice* d) {
  auto* data = static_cast<CustomSoundDevice*>(d->data);
  if (!data) return;
  if (data->thread.joinable()) {
    {
      // Changing the flag under the mutex keeps the change from falling between the thread's check
      // and its wait, where the notify would be lost.
      std::lock_guard<std::mutex> lock(data->mutex);
      data->running.store(0);
    }
    data->cond.notify_all();
    data->thread.join();
  }
  bufferizer_flush(&data->playback);
  bufferizer_uninit(&data->playback);
  delete data;
  d->data = nullptr;
}

Filter* custom_create_reader(SoundDevice* d) {
  Filter* f = filter_new(&kCustomReaderDesc, sound_device_factory(d));
  f->data = d->data;
  return f;
}

Filter* custom_create_writer(SoundDevice* d) {
  Filter* f = filter_new(&kCustomWriterDesc, sound_device_factory(d));
  f->data = d->data;
  return f;
}

// Methods shared by reader and writer.
int custom_set_rate(Filter* f, void* arg) {
  CustomSoundDevice* d = device_of(f);
  int requested = *static_cast<int*>(arg);
  d->rate = requested;
  Kiv::SoundCard* card = app_device(f);
  if (!card) return 0;
  card->setSampleRate(requested);
  // The application's device has the last word: if 48000 is asked and it keeps 16000, 16000 is
  // stored and -1 returned. With no device attached the request is simply accepted.
  d->rate = card->getSampleRate();
  return d->rate == requested ? 0 : -1;
}

int custom_get_rate(Filter* f, void* arg) {
  Kiv::SoundCard* card = app_device(f);
  *static_cast<int*>(arg) = card ? card->getSampleRate() : device_of(f)->rate;
  return 0;
}

int custom_set_channels(Filter* f, void* arg) {
  CustomSoundDevice* d = device_of(f);
  int requested = *static_cast<int*>(arg);
  d->channels = requested;
  Kiv::SoundCard* card = app_device(f);
  if (!card) return 0;
  card->setChannels(requested);
  d->channels = card->getChannels();
  return d->channels == requested ? 0 : -1;
}

int custom_get_channels(Filter* f, void* arg) {
  Kiv::SoundCard* card = app_device(f);
  *static_cast<int*>(arg) = card ? card->getChannels() : device_of(f)->channels;
  return 0;
}

const FilterMethod kMethods[] = {
    {kMethodSetSampleRate, custom_set_rate},
    {kMethodGetSampleRate, custom_get_rate},
    {kMethodSetChannels, custom_set_channels},
    {kMethodGetChannels, custom_get_channels},
    {0, nullptr},
};

// The reader's and writer's private data is the device's; nothing to create or free per filter.
void no_init(Filter*) {}
void detach_uninit(Filter* f) { f->data = nullptr; }

void reader_preprocess(Filter* f) {
  CustomSoundDevice* d = device_of(f);
  if (d->recorder) d->recorder->start();
}

void reader_process(Filter* f) {
  CustomSoundDevice* d = device_of(f);
  if (!d->recorder) return;
  // Everything the application pushed since the last tick goes out now, in order.
  while (Kiv::Buffer* buffer = d->recorder->takeBuffer()) {
    // Empty buffers produce no block but are still deleted, since takeBuffer hands over ownership.
    if (buffer->length() > 0) {
      MessageBlock* m = block_alloc(static_cast<size_t>(buffer->length()));
      std::memcpy(m->wptr, buffer->data(), static_cast<size_t>(buffer->length()));
      m->wptr += buffer->length();
      filter_output_put(f, 0, m);
    }
    delete buffer;
  }
}

void reader_postprocess(Filter* f) {
  CustomSoundDevice* d = device_of(f);
  if (d->recorder) d->recorder->stop();
}

void playback_thread(CustomSoundDevice* d) {
  pthread_setname_np(pthread_self(), "kiv custom play");
  // The chunk size and both limits are taken once, so a change made during playback waits for the
  // next start.
  const int chunk = d->chunk_size;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(chunk, 0)));
  // Bytes of 16-bit samples: at 32000 Hz mono three seconds are 192000 bytes and 20 ms are 1280.
  const uint64_t three_seconds = static_cast<uint64_t>(d->rate) * 3u * static_cast<uint64_t>(d->channels) * 2u;
  const uint64_t twenty_ms = static_cast<uint64_t>(d->rate * 0.02 * d->channels * 2);
  uint64_t played = 0;
  uint64_t min_level = UINT64_MAX;

  std::unique_lock<std::mutex> lock(d->mutex);
  while (d->running.load()) {
    while (chunk > 0 && bufferizer_size(&d->playback) >= static_cast<uint64_t>(chunk)) {
      min_level = std::min<uint64_t>(min_level, bufferizer_size(&d->playback));
      size_t n = bufferizer_read(&d->playback, buffer.data(), static_cast<size_t>(chunk));
      CustomPlaybackCallback callback = d->callback;
      void* context = d->callback_context;
      Kiv::CustomPlayer* player = d->player;
      // The callback and player run without the lock, so a slow application does not hold up
      // writer_process, which needs the mutex for each block. The pair was copied while locked so
      // that callback and context match.
      lock.unlock();
      if (n == static_cast<size_t>(chunk)) {
        if (callback) callback(buffer.data(), chunk, context);
        if (player) player->write(buffer.data(), chunk);
      }
      lock.lock();
      played += static_cast<uint64_t>(chunk);
      // At 32000 Hz mono, a lowest level of 6400 bytes exceeds 1280; if 5760 are still held, those
      // 5760 are dropped.
      if (played > three_seconds) {
        // A backlog that never drained below 20 ms during 3 s of playback is latency to drop.
        // (The level before a read includes the chunk about to be read, so at most what is held.)
        if (min_level != UINT64_MAX && min_level > twenty_ms)
          bufferizer_skip(&d->playback, std::min<uint64_t>(min_level, bufferizer_size(&d->playback)));
        played = 0;
        min_level = UINT64_MAX;
      }
      if (!d->running.load()) break;
    }
    if (!d->running.load()) break;
    // Less than one chunk is left, so the search for the lowest level starts afresh; the remainder
    // waits for more data.
    min_level = UINT64_MAX;
    d->waiting = 1;
    // No predicate is needed: the outer loop checks running and the level again after any wake-up,
    // spurious ones included.
    d->cond.wait(lock);
    d->waiting = 0;
  }
}

void writer_preprocess(Filter* f) {
  CustomSoundDevice* d = device_of(f);
  if (d->player) {
    // A failed start leaves before the thread is created; while running is 0, writer_process frees
    // its input.
    if (d->player->start() != 0) return;
    d->chunk_size = d->player->getChunkSize();
    // The playback limits count in the player's format.
    if (d->player->getSampleRate() > 0) d->rate = d->player->getSampleRate();
    if (d->player->getChannels() > 0) d->channels = d->player->getChannels();
  }
  // A chunk is at least 10 ms, 640 bytes at 32000 Hz mono, which also covers a size left at zero.
  const int ten_ms = d->rate * d->channels * 2 / 100;
  d->chunk_size = std::max(d->chunk_size, ten_ms);
  if (d->running.load()) return;
  // Assigning over a joinable std::thread would terminate the process.
  if (d->thread.joinable()) d->thread.join();
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    // Audio left from the previous run is dropped before the new thread can read it.
    bufferizer_flush(&d->playback);
    d->running.store(1);
  }
  d->thread = std::thread(playback_thread, d);
}

void writer_process(Filter* f) {
  CustomSoundDevice* d = device_of(f);
  MessageQueue* q = filter_input_queue(f, 0);
  if (!q) return;
  while (MessageBlock* m = queue_get(q)) {
    std::unique_lock<std::mutex> lock(d->mutex);
    if (!d->running.load()) {
      lock.unlock();
      block_free_chain(m);
      continue;
    }
    bufferizer_put(&d->playback, m);
    if (d->waiting) d->cond.notify_one();
  }
}

void writer_postprocess(Filter* f) {
  CustomSoundDevice* d = device_of(f);
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    d->running.store(0);
    d->cond.notify_all();
  }
  // The join comes before stop so that no chunk is written to a stopped player. Audio still in the
  // bufferizer is not played.
  if (d->thread.joinable()) d->thread.join();
  if (d->player) d->player->stop();
}

}  // namespace

FilterDesc kCustomReaderDesc = {.id = kCustomReaderId,
                                .name = "KivReadSound",
                                .text = "Sound record for KivAudio custom's drivers",
                                .category = kFilterOther,
                                .encoding = nullptr,
                                .input_count = 0,
                                .output_count = 1,
                                .init = no_init,
                                .preprocess = reader_preprocess,
                                .process = reader_process,
                                .postprocess = reader_postprocess,
                                .uninit = detach_uninit,
                                .methods = kMethods,
                                .flags = 0};

FilterDesc kCustomWriterDesc = {.id = kCustomWriterId,
                                .name = "KivWriteSound",
                                .text = "Sound playback for KivAudio custom's drivers",
                                .category = kFilterOther,
                                .encoding = nullptr,
                                .input_count = 1,
                                .output_count = 0,
                                .init = no_init,
                                .preprocess = writer_preprocess,
                                .process = writer_process,
                                .postprocess = writer_postprocess,
                                .uninit = detach_uninit,
                                .methods = kMethods,
                                .flags = 0};

const SoundDeviceDesc kCustomSoundDeviceDesc = {
    .driver_type = "KivAudio",
    .detect = custom_detect,
    .init = custom_init,
    .set_level = nullptr,
    .get_level = nullptr,
    .set_capture = nullptr,
    .set_control = nullptr,
    .get_control = nullptr,
    .create_reader = custom_create_reader,
    .create_writer = custom_create_writer,
    .uninit = custom_uninit,
    .duplicate = nullptr,
    .unload = nullptr,
    .usage_hint = nullptr,
};

// The pointer is stored but never deleted here, so the application must keep the recorder alive
// while the filters run. The same rule holds for custom_set_player.
void custom_set_recorder(Filter* reader, Kiv::CustomRecorder* recorder) {
  if (is_custom_filter(reader)) device_of(reader)->recorder = recorder;
}

void custom_set_player(Filter* writer, Kiv::CustomPlayer* player) {
  if (is_custom_filter(writer)) device_of(writer)->player = player;
}

void custom_set_playback_callback(Filter* writer, CustomPlaybackCallback callback, void* context) {
  if (!is_custom_filter(writer)) return;
  CustomSoundDevice* d = device_of(writer);
  // The playback thread copies both fields under this mutex and must not see a new callback with
  // an old context.
  std::lock_guard<std::mutex> lock(d->mutex);
  d->callback = callback;
  d->callback_context = context;
}

// Used at the next writer_preprocess, where an attached player's own chunk size replaces it and 10
// ms is the minimum.
void custom_set_chunk_size(Filter* writer, int bytes) {
  if (is_custom_filter(writer)) device_of(writer)->chunk_size = bytes;
}

// KivAndroidSoundWrite: plays through the platform's AudioTrack in callback mode. Every tick moves
// the graph's blocks into a bufferizer and, once a second, cuts a backlog that stayed above 40 ms;
// the platform's thread takes what it asks for from the bufferizer.
#include <algorithm>
#include <chrono>
#include <thread>

#include "audio/devices/media_library_device.h"
#include "audio/devices/media_library_filters.h"
#include "audio/devices/sound_card_common.h"
#include "audio/filter.h"
#include "audio/filter_factory.h"
#include "audio/ticker.h"
#include "foundation/log_core.h"

namespace {

constexpr int kEventMoreData = 0;
constexpr int kEventUnderrun = 1;
constexpr int kStreamVoiceCall = 0;
constexpr int kOutputFlagFast = 4;
// Finding this value unchanged after the query shows that the platform left the minimum unset.
constexpr int kMinFramesSentinel = 54321;
constexpr uint64_t kBacklogCheckMs = 1000;
constexpr int kStopPollMs = 20;
// A platform that never reports the track stopped must not hang the graph's teardown.
constexpr int kStopPollLimit = 50;
constexpr int kOldMaskSdk = 14;

MediaLibraryWriter* writer_of(Filter* f) { return filter_state<MediaLibraryWriter>(f); }

// Below the SDK limit only mono and stereo have a mask. Above it the table's masks have one bit
// set per channel, so 6 channels give 63. An unsupported count gives 0.
uint32_t channel_mask(int channels) {
  if (media_library_sdk_level() < kOldMaskSdk) return channels == 1 ? 4 : channels == 2 ? 12 : 0;
  static constexpr uint32_t kMasks[] = {1, 3, 7, 51, 55, 63, 319, 1599};
  return channels >= 1 && channels <= 8 ? kMasks[channels - 1] : 0;
}

// Runs on the platform's thread. For a data request it writes back size and frame_count even when
// nothing is delivered, since they tell the platform how much of raw was filled.
void playback_callback(int event, void* user, void* info) {
  auto* w = static_cast<MediaLibraryWriter*>(user);
  if (event == kEventUnderrun) {
    std::lock_guard<std::mutex> lock(w->mutex);
    return;
  }
  if (event != kEventMoreData || !info) return;
  size_t* frame_count;
  size_t* size;
  void* raw;
  if (media_library_bindings().new_buffer_layout) {
    auto* b = static_cast<MediaBufferNew*>(info);
    frame_count = &b->frame_count;
    size = &b->size;
    raw = b->raw;
  } else {
    auto* b = static_cast<MediaBufferOld*>(info);
    frame_count = &b->frame_count;
    size = &b->size;
    raw = b->raw;
  }
  const size_t frame_bytes = 2 * static_cast<size_t>(std::max(w->channels, 1));
  // Counted in bytes. The first request keeps at most twice this amount: with 640 asked and 3000
  // held, 1720 are skipped and 1280 stay.
  const uint64_t asked = *size;
  uint64_t delivered = 0;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    // What piled up before the track's first request would only delay everything after it.
    if (w->callbacks == 0 && bufferizer_size(&w->pending) > 2 * asked)
      bufferizer_skip(&w->pending, bufferizer_size(&w->pending) - 2 * asked);
    // min_backlog keeps the smallest amount held at a request since the last check, with -1 for
    // not yet measured. A short burst therefore does not count as delay; only the level that never
    // drained does.
    const uint64_t held = bufferizer_size(&w->pending);
    if (w->min_backlog < 0 || held < static_cast<uint64_t>(w->min_backlog)) w->min_backlog = static_cast<int32_t>(held);
    delivered = std::min(asked, held);
    // A partial frame stays in the bufferizer, or the channels would shift in the next buffer. In
    // stereo, 1024 asked and 642 held deliver 640.
    delivered -= delivered % frame_bytes;
    if (delivered > 0 && raw) {
      bufferizer_read(&w->pending, static_cast<uint8_t*>(raw), delivered);
    } else {
      delivered = 0;
      // A request that gets nothing voids the measurement, and the next one starts a new minimum.
      w->min_backlog = -1;
    }
    *size = delivered;
    *frame_count = delivered / frame_bytes;
    ++w->callbacks;
    w->frames_played += static_cast<int32_t>(delivered / frame_bytes);
  }
}

// The platform's minimum, or one computed from the output's buffers when it has no answer; -1
// when the platform refuses.
int min_frame_count(MediaLibraryWriter* w) {
  const MediaLibraryBindings& b = media_library_bindings();
  int frames = kMinFramesSentinel;
  if (b.track_min_frames) {
    const int status = b.track_min_frames(&frames, w->stream_type, static_cast<uint32_t>(w->rate));
    if (status != 0) {
      log_error_printf("libmedia AudioTrack::getMinFrameCount %d", status);
      return -1;
    }
  }
  if (b.track_min_frames && frames != kMinFramesSentinel) return frames;
  int af_rate = 0;
  int af_frames = 0;
  uint32_t af_latency = 0;
  fake_android::AudioSystem::getOutputSamplingRate(&af_rate, w->stream_type);
  fake_android::AudioSystem::getOutputFrameCount(&af_frames, w->stream_type);
  fake_android::AudioSystem::getOutputLatency(&af_latency, w->stream_type);
  if (af_rate <= 0 || af_frames <= 0) return -1;
  // An output of 960 frames at 48000 Hz has a 20 ms period; a latency of 100 ms makes 5 buffers,
  // and a 16000 Hz track gets 960 * 5 * 16000 / 48000 = 1600 frames.
  const int period_ms = af_frames * 1000 / af_rate;
  int buffers = period_ms > 0 ? static_cast<int>(af_latency) / period_ms : 0;
  // Also covers a period under 1 ms, which rounds to 0 and is kept out of the division above.
  if (buffers < 2) buffers = 2;
  return static_cast<int>(static_cast<int64_t>(af_frames) * buffers * w->rate / af_rate);
}

// The pointer is taken out under the mutex, so a second call finds null and returns. Stopping
// happens with the mutex free, because a callback in progress needs it to finish.
void release_track(MediaLibraryWriter* w) {
  fake_android::AudioTrack* track;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    track = w->track;
    w->track = nullptr;
  }
  if (!track) return;
  track->stop();
  // At most 50 polls of 20 ms, about one second; then the flush and release go ahead anyway.
  for (int i = 0; i < kStopPollLimit && !track->stopped(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
  track->flush();
  // Destroying the platform object ends its callback thread; no callback comes after it.
  track->decStrong();
}

void writer_init(Filter* f) {
  auto* w = new MediaLibraryWriter;
  bufferizer_init(&w->pending);
  f->data = w;
}

// Creates the track but leaves starting it to writer_process. When creation or its check fails,
// the track is null and each tick discards its input.
void writer_preprocess(Filter* f) {
  MediaLibraryWriter* w = writer_of(f);
  if (!w->card) return;
  // voip_held pairs the acquire with a single release, even if preprocess runs twice without a
  // postprocess.
  if (!w->voip_held) media_library_voip_acquire(w->card);
  w->voip_held = true;
  w->stream_type = kStreamVoiceCall;
  const int frames = min_frame_count(w);
  if (frames < 0) {
    log_error_printf("libmedia: no track, playback stays silent");
    return;
  }
  const fake_android::TrackParams params = {
      .stream_type = w->stream_type,
      .rate = w->rate,
      .channel_mask = channel_mask(w->channels),
      .frame_count = frames,
      .output_flags = (w->card->flags & kMediaFlagNoFastOutput) ? 0 : kOutputFlagFast,
      .callback = playback_callback,
      .user = w,
      .notification_frames = w->rate / 100,
      .session = 0,
  };
  fake_android::AudioTrack* track = fake_android::AudioTrack::create(params);
  if (track) {
    const int status = track->initCheck();
    if (status != 0) {
      log_error_printf("libmedia AudioTrack init check %d (rate %d, frames %d)", status, w->rate, frames);
      track->decStrong();
      track = nullptr;
    }
  }
  // The counters restart with the new track: zero callbacks arms the first-request trim again, and
  // the backlog check measures a full period from now.
  std::lock_guard<std::mutex> lock(w->mutex);
  w->track = track;
  w->callbacks = 0;
  w->frames_played = 0;
  w->min_backlog = -1;
  w->started = false;
  w->last_check_ms = filter_ticker_time(f);
  log_info_printf("libmedia write rate=%d, ch=%d, frames=%d", w->rate, w->channels, frames);
}

void writer_process(Filter* f) {
  MediaLibraryWriter* w = writer_of(f);
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  // The input still has to be emptied without a track, or its queue would grow with every tick.
  if (!w->track) {
    queue_flush(in);
    return;
  }
  if (!w->started) {
    w->track->start();
    w->started = true;
  }
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    bufferizer_put_from_queue(&w->pending, in);
    const uint64_t now = filter_ticker_time(f);
    if (now - w->last_check_ms >= kBacklogCheckMs) {
      // This counts samples while min_backlog counts bytes, so at 2 bytes a sample 80/1000 stands
      // for 40 ms and 80/4000 for 10 ms. At 16000 Hz mono, a minimum of 2000 bytes exceeds 1280,
      // and 1680 are cut to leave 320 of it.
      const int64_t per_second = static_cast<int64_t>(w->rate) * w->channels;
      if (w->min_backlog > per_second * 80 / 1000) {
        const int64_t cut = w->min_backlog - per_second * 80 / 4000;
        const int64_t frame_bytes = 2 * std::max(w->channels, 1);
        // Rounded down to whole frames, so that what remains still begins with the first channel.
        bufferizer_skip(&w->pending, static_cast<size_t>(cut - cut % frame_bytes));
      }
      w->last_check_ms = now;
      w->min_backlog = -1;
    }
  }
  // Picks up a track that stopped after its first start, which the started flag alone would not
  // show.
  if (w->track->stopped()) w->track->start();
}

// The track goes first: once its callback thread has ended, nothing else drains pending. After a
// normal detach uninit runs this again, and the null track and cleared voip_held skip their steps.
void writer_postprocess(Filter* f) {
  MediaLibraryWriter* w = writer_of(f);
  release_track(w);
  if (w->voip_held) media_library_voip_release(w->card);
  w->voip_held = false;
  std::lock_guard<std::mutex> lock(w->mutex);
  w->started = false;
  bufferizer_flush(&w->pending);
}

void writer_uninit(Filter* f) {
  MediaLibraryWriter* w = writer_of(f);
  // A filter destroyed while still playing (never detached) stops its track first.
  writer_postprocess(f);
  bufferizer_uninit(&w->pending);
  delete w;
  f->data = nullptr;
}

int writer_set_rate(Filter*, void*) { return -1; }

int writer_set_channels(Filter* f, void* arg) {
  const int channels = *static_cast<int*>(arg);
  // The limit matches the table in channel_mask. Set the count before preprocess: the track's mask
  // is fixed at creation, while the callback derives its frame size from the current value.
  if (channels < 1 || channels > 8) return -1;
  writer_of(f)->channels = channels;
  return 0;
}

const FilterMethod kWriterMethods[] = {
    {kMethodSetSampleRate, writer_set_rate},   {kMethodGetSampleRate, sound_card_get_rate<MediaLibraryWriter>},
    {kMethodSetChannels, writer_set_channels}, {kMethodGetChannels, sound_card_get_channels<MediaLibraryWriter>},
    {0, nullptr},
};

}  // namespace

FilterDesc kMediaLibraryWriterDesc = {.id = kFilterGenericId,
                                      .name = "KivAndroidSoundWrite",
                                      .text = "Sound playback through the platform media library",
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

// Needs the state made by writer_init, and must come before preprocess, which opens nothing
// without a card.
void media_library_writer_setup(Filter* f, LibmediaCardData* card, int rate, SoundDevice* device) {
  MediaLibraryWriter* w = writer_of(f);
  w->card = card;
  w->rate = rate;
  w->device = device;
}

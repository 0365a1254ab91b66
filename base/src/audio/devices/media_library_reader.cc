// KivAndroidSoundRead: records through the platform's AudioRecord in callback mode. The platform's
// thread queues each delivered buffer as a block and feeds the ticker's card clock; every tick
// moves the queued blocks out.
#include <cstring>

#include "audio/devices/media_library_bindings.h"
#include "audio/devices/media_library_device.h"
#include "audio/devices/media_library_filters.h"
#include "audio/devices/sound_card_common.h"
#include "audio/filter.h"
#include "audio/filter_factory.h"
#include "audio/ticker.h"
#include "foundation/log_core.h"

namespace {

constexpr int kEventMoreData = 0;
constexpr int kSourceMicrophone = 1;
constexpr int kInputFlagFast = 1;
constexpr uint32_t kMaskMono = 0x10;
constexpr uint32_t kMaskStereo = 0xc;
constexpr int kPhoneStateInCall = 2;
constexpr int kForceForCommunication = 0;

MediaLibraryReader* reader_of(Filter* f) { return filter_state<MediaLibraryReader>(f); }

// Runs on the platform's thread. Buffers that arrive before the first tick has set started, or
// after teardown has cleared it, are dropped, so neither the card clock nor the queue moves for
// them.
void capture_callback(int event, void* user, void* info) {
  if (event != kEventMoreData || !info) return;
  auto* r = static_cast<MediaLibraryReader*>(user);
  size_t frames;
  size_t size;
  const void* raw;
  if (media_library_bindings().new_buffer_layout) {
    const auto* b = static_cast<const MediaBufferNew*>(info);
    frames = b->frame_count;
    size = b->size;
    raw = b->raw;
  } else {
    const auto* b = static_cast<const MediaBufferOld*>(info);
    frames = b->frame_count;
    size = b->size;
    raw = b->raw;
  }
  std::lock_guard<std::mutex> lock(r->mutex);
  if (!r->started || !raw || size == 0) return;
  // Created by the first accepted buffer rather than at preprocess, so a recorder that never
  // delivers leaves the ticker's source untouched.
  if (!r->tick_source) {
    r->tick_source = tick_source_new();
    if (r->filter->ticker) ticker_set_tick_source(r->filter->ticker, r->tick_source);
  }
  // The platform's buffer is valid only during the callback, so the block carries a copy.
  MessageBlock* block = block_alloc(size);
  std::memcpy(block->wptr, raw, size);
  block->wptr += size;
  r->total_frames += frames;
  // The clock gets the running total, not this buffer's length: at 16000 Hz, 100 callbacks of 160
  // frames report 16000 frames, one second of card time.
  tick_source_update(r->tick_source, r->total_frames, r->rate);
  queue_put(&r->captured, block);
}

// Returns a recorder that passed its init check, or null. The caller owns the reference and gives
// it back with decStrong; a recorder that fails the check is released here.
fake_android::AudioRecord* open_recorder(MediaLibraryReader* r, int source) {
  const uint32_t mask = r->channels == 2 ? kMaskStereo : kMaskMono;
  const fake_android::RecordParams params = {
      .source = source,
      .rate = r->rate,
      .channel_mask = mask,
      .frame_count = r->buffer_frames,
      .callback = capture_callback,
      .user = r,
      .notification_frames = r->rate / 100,
      .session = 0,
      .input_flags = (r->card->flags & kMediaFlagNoFastInput) ? 0 : kInputFlagFast,
  };
  fake_android::AudioRecord* recorder = fake_android::AudioRecord::create(params);
  if (!recorder) return nullptr;
  const int status = recorder->initCheck();
  if (status == 0) return recorder;
  log_error_printf("libmedia AudioRecord init check %d (source %d, rate %d, frames %d)", status, source, r->rate,
                   r->buffer_frames);
  recorder->decStrong();
  return nullptr;
}

// The caller holds lifecycle but not mutex, which is taken here in short sections. Without a card
// from media_library_reader_setup nothing is opened.
void preprocess_locked(Filter* f) {
  MediaLibraryReader* r = reader_of(f);
  if (!r->card) return;
  if (!r->voip_held) media_library_voip_acquire(r->card);
  r->voip_held = true;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->started = false;
    r->total_frames = 0;
    r->blocks = 0;
  }
  r->fallback_source = false;
  fake_android::AudioRecord* recorder = open_recorder(r, r->card->capture_source);
  // When the card's capture source cannot be opened, the plain microphone gets one try, and
  // fallback_source records that it came to this.
  if (!recorder) {
    r->fallback_source = true;
    recorder = open_recorder(r, kSourceMicrophone);
  }
  // The recorder stays null, so reader_process returns early and puts out nothing. The voip hold
  // is kept until postprocess.
  if (!recorder) {
    log_error_printf("libmedia: no recorder, capture stays silent");
    return;
  }
  // The canceller is tied to the recorder's session, so it can be enabled only once the recorder
  // exists; this happens before capture starts.
  if (r->builtin_echo_canceller) {
    r->effects_session = recorder->getSessionId();
    media_library_platform().enable_echo_canceller(r->effects_session,
                                                   factory_get_settings(f->factory)->voice_communication_capture != 0);
  }
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->recorder = recorder;
  }
  const int status = recorder->start();
  if (status != 0) log_error_printf("libmedia AudioRecord start %d", status);
  log_info_printf("libmedia read rate=%d, ch=%d, frames=%d", r->rate, r->channels, r->buffer_frames);
}

// Can run again with nothing open: a null recorder, a null tick source and a cleared voip_held
// each skip their step. Called with lifecycle held and mutex free.
void postprocess_locked(Filter* f) {
  MediaLibraryReader* r = reader_of(f);
  fake_android::AudioRecord* recorder;
  {
    // Clearing started first makes later callbacks drop their buffers. The mutex is let go before
    // stop, since a callback in progress needs it to finish.
    std::lock_guard<std::mutex> lock(r->mutex);
    r->started = false;
    recorder = r->recorder;
    r->recorder = nullptr;
  }
  if (recorder) {
    recorder->stop();
    // The session's effects live as long as its recorder.
    if (r->effects_session != -1 && media_library_platform().release_effects)
      media_library_platform().release_effects(r->effects_session);
    r->effects_session = -1;
    // Destroying the platform object ends its callback thread; no callback comes after it.
    recorder->decStrong();
  }
  // The ticker lets go of the source before it is destroyed below; by now no callback can create
  // another.
  if (f->ticker) ticker_set_tick_source(f->ticker, nullptr);
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->tick_source) tick_source_destroy(r->tick_source);
    r->tick_source = nullptr;
  }
  if (r->voip_held) media_library_voip_release(r->card);
  r->voip_held = false;
}

void reader_init(Filter* f) {
  auto* r = new MediaLibraryReader;
  r->filter = f;
  queue_init(&r->captured);
  f->data = r;
}

void reader_preprocess(Filter* f) {
  MediaLibraryReader* r = reader_of(f);
  std::lock_guard<std::mutex> lock(r->lifecycle);
  preprocess_locked(f);
}

// The first tick that finds a recorder sets started, and from then on callbacks queue audio. A
// tick drains the whole queue, so it puts out no block, one or several, depending on how many
// callbacks came in between.
void reader_process(Filter* f) {
  MediaLibraryReader* r = reader_of(f);
  std::lock_guard<std::mutex> lock(r->mutex);
  if (!r->recorder) return;
  r->started = true;
  while (MessageBlock* block = queue_get(&r->captured)) {
    ++r->blocks;
    filter_output_put(f, 0, block);
  }
}

void reader_postprocess(Filter* f) {
  MediaLibraryReader* r = reader_of(f);
  std::lock_guard<std::mutex> lock(r->lifecycle);
  postprocess_locked(f);
  std::lock_guard<std::mutex> queue_lock(r->mutex);
  queue_flush(&r->captured);
}

void reader_uninit(Filter* f) {
  MediaLibraryReader* r = reader_of(f);
  // A filter destroyed while still recording (never detached) stops its recorder first.
  {
    // This scope ends before the delete because lifecycle is a member of r, and a mutex must not
    // be destroyed while locked.
    std::lock_guard<std::mutex> lock(r->lifecycle);
    postprocess_locked(f);
  }
  queue_flush(&r->captured);
  delete r;
  f->data = nullptr;
}

int reader_set_rate(Filter*, void*) { return -1; }

int reader_set_channels(Filter* f, void* arg) {
  const int channels = *static_cast<int*>(arg);
  // open_recorder has masks for mono and stereo only. A change shows at the next open, not on a
  // running recorder.
  if (channels != 1 && channels != 2) return -1;
  reader_of(f)->channels = channels;
  return 0;
}

// Argument: 1 towards the loudspeaker, 0 none.
int reader_restart(Filter* f, void* arg) {
  MediaLibraryReader* r = reader_of(f);
  // Held to the end, so postprocess and uninit cannot cut into the reopening. A tick in between
  // finds a null recorder and returns.
  std::lock_guard<std::mutex> lock(r->lifecycle);
  {
    std::lock_guard<std::mutex> queue_lock(r->mutex);
    // Before the first tick has started capture there is nothing to reopen; the call reports
    // success without applying the route.
    if (!r->started) return 0;
    r->started = false;
  }
  postprocess_locked(f);
  {
    std::lock_guard<std::mutex> queue_lock(r->mutex);
    queue_flush(&r->captured);
  }
  // The phone state and route are set while no recorder is open, so the new one opens under them.
  // A null argument counts as 0.
  fake_android::AudioSystem::setPhoneState(kPhoneStateInCall);
  fake_android::AudioSystem::setForceUse(kForceForCommunication, arg ? *static_cast<uint8_t*>(arg) : 0);
  preprocess_locked(f);
  return 0;
}

const FilterMethod kReaderMethods[] = {
    {kMethodSetSampleRate, reader_set_rate},   {kMethodGetSampleRate, sound_card_get_rate<MediaLibraryReader>},
    {kMethodSetChannels, reader_set_channels}, {kMethodGetChannels, sound_card_get_channels<MediaLibraryReader>},
    {kSoundReaderRestart, reader_restart},     {0, nullptr},
};

}  // namespace

FilterDesc kMediaLibraryReaderDesc = {.id = kFilterGenericId,
                                      .name = "KivAndroidSoundRead",
                                      .text = "Sound capture through the platform media library",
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

void media_library_reader_setup(Filter* f, LibmediaCardData* card, int rate, int buffer_frames, bool echo_canceller) {
  MediaLibraryReader* r = reader_of(f);
  r->card = card;
  r->rate = rate;
  r->buffer_frames = buffer_frames;
  r->builtin_echo_canceller = echo_canceller;
}

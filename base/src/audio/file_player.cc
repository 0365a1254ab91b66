/*
 * Sends 10 ms PCM blocks from a WAV file, a raw file or pushed data, or instead drives a wrapped
 * capture reader and forwards what it records. Opening detects the format and hands the descriptor
 * to an AsyncReader; after a start, each process call sends at most one block, and the end of the
 * data rewinds to loop or pause. While a capture reader is started, process serves it and leaves
 * the file side alone. The file side is guarded by the filter lock and the capture side by
 * capture_mu. Events go out with neither lock held, so listeners can call back into the player.
 */
#include "audio/file_player.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "audio/async_file_io.h"
#include "audio/audio_engine.h"
#include "audio/media_runtime.h"
#include "foundation/log_core.h"

namespace {

constexpr int kTickMs = 10;
constexpr int kStartBufferBlocks = 10;  // the first block waits for 100 ms of read-ahead
// Bounds the search for the data chunk, so a long run of other chunks ends as kNotWav.
constexpr int kMaxChunkWalk = 30;
constexpr int kMaxChannels = 8;
// Together with kMaxChannels this keeps the int product in play_block small: 384000 * 8 * 10 is
// 30720000.
constexpr int kMaxRate = 384000;

struct PlayerState {
  int fd = -1;
  // Exists while the player is open, also in app-feed mode, where fd stays -1.
  AsyncReader* reader = nullptr;
  int state = kFileClosed;
  int rate = 8000;
  int channels = 1;
  int64_t data_offset = 0;  // where the samples start: rewinds go back here
  int loop_pause_ms = 10;   // < 0: play once
  // What is left of the pause between two passes of a loop; play_block takes 10 off for each
  // silent block.
  int silence_left_ms = 0;
  int bytes_per_sample = 2;
  std::string encoding = "pcm";
  bool byte_swap = false;  // samples are big-endian ("L16")
  bool raw = true;         // rate and channels may be set by method
  bool app_feed = false;   // no file: PCM is pushed
  // Zero means the start-up wait for read-ahead still applies; player_open resets it.
  int blocks_delivered = 0;
  int underruns = 0;
  uint32_t output_samples = 0;
  bool odd_block_long = false;  // odd sample counts alternate n - 1 and n + 1
  // Borrowed: the player starts and stops it but does not free it.
  Filter* capture_reader = nullptr;
  bool capture = false;
  // Guards capture_reader and the capture_ fields below. The capture flag above is under the
  // filter lock instead.
  std::mutex capture_mu;
  bool capture_started = false;
  // Stands in for a graph link: the wrapped reader writes its blocks here and player_process
  // drains them.
  Link capture_link;
  int64_t capture_last_data_ms = -1;  // ticker time of the last captured block; -1 before the first tick
  bool capture_silence_reported = false;
};

// A capture device that could not be opened or started, or that stopped delivering, leaves the
// call without a microphone whichever device it is: after this long without a block the
// capture-device error event goes out, once per gap.
constexpr int64_t kCaptureSilenceMs = 3000;

PlayerState* st(Filter* f) { return filter_state<PlayerState>(f); }

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Continues after short reads and interrupted calls. End of file before n bytes counts as failure,
// with buf partly written.
bool read_exact(int fd, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Seeking beyond the end of a file succeeds, so an oversized chunk length shows up only at the
// next read.
bool skip_bytes(int fd, uint64_t n) {
  return n == 0 || lseek(fd, static_cast<off_t>(n), SEEK_CUR) >= 0;
}

struct WavFormat {
  int channels;
  int rate;
  int bytes_per_sample;
  int64_t data_offset;
};

// kUnsupported is a well-formed header with samples the graphs cannot carry. Unlike kNotWav it
// makes player_open fail.
enum class WavResult { kWav, kNotWav, kUnsupported };

// Reads a RIFF/WAVE header from the start of the file. kNotWav covers every malformed header:
// the file is then played raw with the configured format.
WavResult read_wav_header(int fd, WavFormat* out) {
  uint8_t riff[12];
  if (!read_exact(fd, riff, sizeof(riff)) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return WavResult::kNotWav;
  // The 8-byte chunk header and the 16 bytes of basic fields in one read; the chunk has to follow
  // the RIFF header directly.
  uint8_t fmt[24];
  if (!read_exact(fd, fmt, sizeof(fmt)) || std::memcmp(fmt, "fmt ", 4) != 0) return WavResult::kNotWav;
  const uint32_t fmt_size = le32(fmt + 4);
  // The 16 field bytes are already consumed, so a smaller size would wrap the unsigned subtraction
  // below.
  if (fmt_size < 16) return WavResult::kNotWav;
  // Chunks are padded to an even length.
  if (!skip_bytes(fd, static_cast<uint64_t>(fmt_size - 16) + (fmt_size & 1))) return WavResult::kNotWav;
  const uint16_t format_tag = le16(fmt + 8);
  const int channels = le16(fmt + 10);
  const auto rate = static_cast<int64_t>(le32(fmt + 12));
  const int block_align = le16(fmt + 20);
  const int bits = le16(fmt + 22);
  // Requiring at least one byte per channel keeps the later division from giving a sample size of
  // 0.
  if (channels < 1 || channels > kMaxChannels || rate < 1 || rate > kMaxRate || block_align < channels)
    return WavResult::kNotWav;
  bool found = false;
  for (int i = 0; i < kMaxChunkWalk && !found; ++i) {
    uint8_t chunk[8];
    if (!read_exact(fd, chunk, sizeof(chunk))) return WavResult::kNotWav;
    if (std::memcmp(chunk, "data", 4) == 0) {
      found = true;
    } else {
      // The padding byte is not part of the stored size: a chunk of 5 bytes takes up 6.
      const uint32_t size = le32(chunk + 4);
      if (!skip_bytes(fd, static_cast<uint64_t>(size) + (size & 1))) return WavResult::kNotWav;
    }
  }
  if (!found) return WavResult::kNotWav;
  // The graphs carry 16-bit PCM only; other sample formats would play as noise.
  constexpr uint16_t kPcm = 1, kExtensible = 0xfffe;
  if ((format_tag != kPcm && format_tag != kExtensible) || bits != 16 || block_align != channels * 2)
    return WavResult::kUnsupported;
  // The walk stopped right after the data chunk's header, so this is the offset of the first
  // sample.
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return WavResult::kNotWav;
  *out = {channels, static_cast<int>(rate), block_align / channels, static_cast<int64_t>(pos)};
  return WavResult::kWav;
}

void release_file(AsyncReader* reader, int fd) {
  // Destroying the reader drops its pending work and joins its thread before the descriptor goes.
  async_reader_destroy(reader);
  if (fd >= 0) ::close(fd);
}

// Takes the open file out of the player under the lock; the caller releases it outside the lock.
void detach_file_locked(PlayerState* s, AsyncReader** reader, int* fd) {
  *reader = s->reader;
  *fd = s->fd;
  // Once these are cleared, whoever takes the lock next finds a closed player, so the reader can
  // be destroyed without holding it.
  s->reader = nullptr;
  s->fd = -1;
  s->state = kFileClosed;
}

int player_close(Filter* f, void*) {
  AsyncReader* reader = nullptr;
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(f->lock);
    detach_file_locked(st(f), &reader, &fd);
  }
  // Destroying the reader waits for its thread, and doing that under the lock would hold up
  // process and the methods.
  release_file(reader, fd);
  return 0;
}

int player_open(Filter* f, void* arg) {
  const char* path = static_cast<const char*>(arg);
  PlayerState* s = st(f);
  // The old file goes first, so a failed open leaves the player closed, not on the previous file.
  player_close(f, nullptr);
  bool app_feed;
  {
    std::lock_guard<std::mutex> g(f->lock);
    app_feed = s->app_feed;
  }
  int fd = -1;
  WavFormat wav{};
  WavResult kind = WavResult::kNotWav;
  // With app feed on, no path is needed and an existing one is ignored.
  if (!app_feed) {
    if (!path) return -1;
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log_warning_printf("file player: cannot open %s: %s", path, std::strerror(errno));
      return -1;
    }
    kind = read_wav_header(fd, &wav);
    if (kind == WavResult::kUnsupported) {
      log_warning_printf("file player: %s is not 16-bit PCM", path);
      ::close(fd);
      return -1;
    }
    // Reading the header moved the file position. A raw file starts again at byte 0, so the bytes
    // tested as a header are played too.
    if (lseek(fd, kind == WavResult::kWav ? static_cast<off_t>(wav.data_offset) : 0, SEEK_SET) < 0) {
      ::close(fd);
      return -1;
    }
  }
  AsyncReader* reader = async_reader_new(fd);
  {
    std::lock_guard<std::mutex> g(f->lock);
    s->fd = fd;
    s->reader = reader;
    // Opening does not start playback; player_start has to follow.
    s->state = kFilePaused;
    s->output_samples = 0;
    s->blocks_delivered = 0;
    s->silence_left_ms = 0;
    s->raw = true;
    s->data_offset = 0;
    // A raw file keeps the rate and channels last set, whether by a method or by an earlier WAV
    // file.
    if (kind == WavResult::kWav) {
      s->channels = wav.channels;
      s->rate = wav.rate;
      s->bytes_per_sample = wav.bytes_per_sample;
      s->data_offset = wav.data_offset;
    }
    if (app_feed) s->bytes_per_sample = 2;
  }
  // Sent after the lock is released, so the listener can ask for the new rate and channels from
  // inside the callback.
  filter_notify(f, kPlayerEventFormatChanged, nullptr);
  return 0;
}

int player_start(Filter* f, void*) {
  std::lock_guard<std::mutex> g(f->lock);
  PlayerState* s = st(f);
  if (s->state == kFileClosed) return -1;
  s->state = kFileRunning;
  return 0;
}

int player_pause(Filter* f, void*) {
  std::lock_guard<std::mutex> g(f->lock);
  PlayerState* s = st(f);
  if (s->state == kFileClosed) return -1;
  s->state = kFilePaused;
  return 0;
}

int player_stop(Filter* f, void*) {
  std::lock_guard<std::mutex> g(f->lock);
  PlayerState* s = st(f);
  // Stopping a closed player succeeds, while start and pause return -1 there.
  if (s->state == kFileClosed || !s->reader) return 0;
  s->state = kFilePaused;
  s->silence_left_ms = 0;
  // Rewinds to the first sample, so the next start plays from the beginning; a pause keeps the
  // position.
  async_reader_seek(s->reader, s->data_offset);
  return 0;
}

int player_get_state(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = st(f)->state;
  return 0;
}

int player_set_loop(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  st(f)->loop_pause_ms = *static_cast<int*>(arg);
  return 0;
}

int player_is_closed(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  PlayerState* s = st(f);
  *static_cast<int*>(arg) = s->state == kFileClosed && s->fd < 0 ? 1 : 0;
  return 0;
}

int player_push(Filter* f, void* arg) {
  auto* block = static_cast<MessageBlock*>(arg);
  if (!block) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  PlayerState* s = st(f);
  if (!s->reader) {
    // A refused block is freed here, so the caller must not free it after -1.
    block_free_chain(block);
    return -1;
  }
  async_reader_push(s->reader, block);
  return 0;
}

int player_set_app_feed(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  // The next player_open uses the flag to choose the source, but play_block reads it at once when
  // deciding whether a short read is the end.
  st(f)->app_feed = *static_cast<int*>(arg) != 0;
  return 0;
}

int player_seek(Filter* f, void* arg) {
  const int ms = *static_cast<int*>(arg);
  if (ms < 0) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  PlayerState* s = st(f);
  if (!s->reader) return -1;
  const int64_t frame = static_cast<int64_t>(s->channels) * s->bytes_per_sample;
  // Rounds down to a whole sample frame, which keeps the channels in order. At 11025 Hz, 15 ms is
  // 165 frames, or 660 bytes in 16-bit stereo. The 64-bit product cannot overflow for a large ms.
  const int64_t frames = static_cast<int64_t>(ms) * s->rate / 1000;
  async_reader_seek(s->reader, s->data_offset + frames * frame);
  // Drops what is left of a loop pause, so the new position is heard at once.
  s->silence_left_ms = 0;
  return 0;
}

// The lock covers only the fetch. Callers use the pointer after it is released, so the reader has
// to outlive their call.
Filter* wrapped_reader(PlayerState* s) {
  std::lock_guard<std::mutex> g(s->capture_mu);
  return s->capture_reader;
}

int player_set_rate(Filter* f, void* arg) {
  PlayerState* s = st(f);
  // With a reader attached, the rate and channel methods go to it and leave the file's own
  // settings untouched, even before the capture starts.
  if (Filter* reader = wrapped_reader(s)) return filter_call_method(reader, kMethodSetSampleRate, arg);
  const int rate = *static_cast<int*>(arg);
  std::lock_guard<std::mutex> g(f->lock);
  if (!s->raw || rate < 1 || rate > kMaxRate) return -1;
  s->rate = rate;
  return 0;
}

int player_get_rate(Filter* f, void* arg) {
  PlayerState* s = st(f);
  if (Filter* reader = wrapped_reader(s)) return filter_call_method(reader, kMethodGetSampleRate, arg);
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = s->rate;
  return 0;
}

int player_set_channels(Filter* f, void* arg) {
  PlayerState* s = st(f);
  if (Filter* reader = wrapped_reader(s)) return filter_call_method(reader, kMethodSetChannels, arg);
  const int channels = *static_cast<int*>(arg);
  if (channels < 1 || channels > kMaxChannels) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  s->channels = channels;
  return 0;
}

int player_get_channels(Filter* f, void* arg) {
  PlayerState* s = st(f);
  if (Filter* reader = wrapped_reader(s)) return filter_call_method(reader, kMethodGetChannels, arg);
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = s->channels;
  return 0;
}

int player_get_output_format(Filter* f, void* arg) {
  auto* pf = static_cast<PinFormat*>(arg);
  if (!pf || pf->pin != 0 || !f->factory) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  PlayerState* s = st(f);
  pf->format = factory_get_format(f->factory, kFormatAudio, s->encoding.c_str(), s->rate, s->channels, nullptr);
  return 0;
}

int player_set_format(Filter* f, void* arg) {
  auto* pf = static_cast<PinFormat*>(arg);
  if (!pf || !pf->format) return -1;
  const FormatDescriptor* fmt = pf->format;
  if (fmt->rate < 1 || fmt->rate > kMaxRate || fmt->channels < 1 || fmt->channels > kMaxChannels) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  PlayerState* s = st(f);
  s->rate = fmt->rate;
  s->channels = fmt->channels;
  s->encoding = fmt->encoding;
  // The comparison ignores case, so "l16" turns swapping on as well; any other encoding turns it
  // off.
  s->byte_swap = strcasecmp(fmt->encoding.c_str(), "L16") == 0;
  return 0;
}

void swap_samples(uint8_t* p, size_t bytes) {
  // A last byte without a partner stays as it is.
  for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(p[i], p[i + 1]);
}

// One block of the file (or of silence); returns true when the end of the data was reached.
bool play_block(Filter* f, PlayerState* s) {
  int n = s->rate * s->channels * kTickMs / 1000;
  const bool odd = n % 2 != 0;
  // An odd count is made even in turn: 44100 Hz mono gives 441 samples, sent as 440, 442, 440 and
  // so on, so the average stays right.
  if (odd) n += s->odd_block_long ? 1 : -1;
  if (n <= 0) return false;
  const size_t block_bytes = static_cast<size_t>(n) * static_cast<size_t>(s->bytes_per_sample);
  // Playback begins only with ten blocks buffered, or once the source has ended, so that a short
  // file still plays. The read-ahead is one block more than the wait needs: at 8000 Hz mono a
  // block is 160 bytes, the wait 1600 and the read-ahead 1760.
  if (s->blocks_delivered == 0) {
    async_reader_set_read_ahead(s->reader, (kStartBufferBlocks + 1) * block_bytes);
    if (async_reader_available(s->reader) < kStartBufferBlocks * block_bytes && !async_reader_at_end(s->reader))
      return false;
  }
  MessageBlock* m = block_alloc(block_bytes);
  int got;
  // The pause is made of whole blocks and leaves the reader alone: 25 ms takes three blocks, as
  // the count goes 25, 15, 5, -5.
  if (s->silence_left_ms > 0) {
    std::memset(m->wptr, 0, block_bytes);
    s->silence_left_ms -= kTickMs;
    got = static_cast<int>(block_bytes);
  } else {
    got = async_reader_read(s->reader, m->wptr, block_bytes);
  }
  // The data is not there yet: this tick sends nothing, and the file is not treated as finished.
  if (got == kAsyncTryAgain) {
    ++s->underruns;
    block_free(m);
    return false;
  }
  if (got > 0) {
    if (s->byte_swap) swap_samples(m->wptr, static_cast<size_t>(got));
    // The last piece of a file is filled up with silence, so the blocks sent keep their full size.
    if (static_cast<size_t>(got) < block_bytes) std::memset(m->wptr + got, 0, block_bytes - static_cast<size_t>(got));
    m->wptr += block_bytes;
    // The number of samples sent before this block, counted over all channels.
    m->timestamp = s->output_samples;
    s->output_samples += static_cast<uint32_t>(n);
    ++s->blocks_delivered;
    // Flipped only after a block has gone out, so an underrun does not disturb the alternation.
    if (odd) s->odd_block_long = !s->odd_block_long;
    filter_output_put(f, 0, m);
  } else {
    block_free(m);
  }
  // A short or empty read is the end of a file. In app-feed mode it only means that nothing more
  // has been pushed, and a negative result is not treated as an end either. A file that fills its
  // last block exactly ends on the following call, with got at 0.
  if (got < 0 || static_cast<size_t>(got) >= block_bytes || s->app_feed) return false;
  // Done for both outcomes, so a player that pauses here begins at the first sample when started
  // again.
  async_reader_seek(s->reader, s->data_offset);
  if (s->loop_pause_ms < 0)
    s->state = kFilePaused;
  else
    s->silence_left_ms = s->loop_pause_ms;
  return true;
}

void player_process(Filter* f) {
  PlayerState* s = st(f);
  int64_t silent_ms = -1;
  {
    std::lock_guard<std::mutex> g(s->capture_mu);
    if (s->capture_reader && s->capture_started) {
      Filter* reader = s->capture_reader;
      // The wrapped reader is not run by the graph, so its process is called here, and its blocks
      // are forwarded in the same tick.
      if (reader->desc->process) reader->desc->process(reader);
      bool got = false;
      while (MessageBlock* m = queue_get(&s->capture_link.q)) {
        filter_output_put(f, 0, m);
        got = true;
      }
      const int64_t t = static_cast<int64_t>(filter_ticker_time(f));
      // The first tick starts the clock even without a block, so a device that delivers nothing
      // from the outset is reported as well.
      if (got || s->capture_last_data_ms < 0) {
        s->capture_last_data_ms = t;
        s->capture_silence_reported = false;
      } else if (!s->capture_silence_reported && t - s->capture_last_data_ms >= kCaptureSilenceMs) {
        s->capture_silence_reported = true;
        silent_ms = t - s->capture_last_data_ms;
      }
      // The normal end of a capture tick. Only a gap to report goes on past the lock, and it
      // returns after the event.
      if (silent_ms < 0) return;
    }
  }
  if (silent_ms >= 0) {
    // Outside the lock: the listener calls into the application.
    log_warning_printf("capture delivered nothing for %lld ms", static_cast<long long>(silent_ms));
    filter_notify(f, Kiv::kCaptureDeviceErrorEvent, nullptr);
    return;
  }
  bool end_of_file = false;
  {
    std::lock_guard<std::mutex> g(f->lock);
    if (s->state != kFileRunning || !s->reader) return;
    end_of_file = play_block(f, s);
  }
  // Outside the lock, so a listener may call the player's methods.
  if (end_of_file) filter_notify(f, kPlayerEventEndOfFile, nullptr);
}

void player_preprocess(Filter* f) {
  PlayerState* s = st(f);
  bool capture;
  {
    std::lock_guard<std::mutex> g(f->lock);
    // Copied out so that the filter lock is released before capture_mu is taken; no function here
    // holds both.
    capture = s->capture;
  }
  if (!capture) return;
  std::lock_guard<std::mutex> g(s->capture_mu);
  Filter* reader = s->capture_reader;
  // A second preprocess without a postprocess between leaves the running capture as it is.
  if (!reader || s->capture_started) return;
  const uint64_t t0 = media_get_cur_time_ms();
  // The reader borrows the player's ticker and factory and writes into the private link, which
  // must be in place before its own preprocess runs.
  reader->ticker = f->ticker;
  reader->factory = f->factory;
  if (!reader->outputs.empty()) reader->outputs[0] = &s->capture_link;
  if (reader->desc->preprocess) reader->desc->preprocess(reader);
  s->capture_started = true;
  s->capture_last_data_ms = -1;
  s->capture_silence_reported = false;
  log_info_printf("start capture takes %d ms", static_cast<int>(media_get_cur_time_ms() - t0));
}

void player_postprocess(Filter* f) {
  PlayerState* s = st(f);
  std::lock_guard<std::mutex> g(s->capture_mu);
  Filter* reader = s->capture_reader;
  if (!reader || !s->capture_started) return;
  const uint64_t t0 = media_get_cur_time_ms();
  if (reader->desc->postprocess) reader->desc->postprocess(reader);
  // Discards blocks captured but not forwarded, so the next start does not begin with old audio.
  queue_flush(&s->capture_link.q);
  log_info_printf("stop capture takes %d ms", static_cast<int>(media_get_cur_time_ms() - t0));
  s->capture_started = false;
  // The link is part of the player's state, so a reader that outlives the player must not keep
  // pointing at it.
  if (!reader->outputs.empty() && reader->outputs[0] == &s->capture_link) reader->outputs[0] = nullptr;
  reader->ticker = nullptr;
}

void player_init(Filter* f) {
  auto* s = new PlayerState;
  link_init_detached(&s->capture_link);
  f->data = s;
}

void player_uninit(Filter* f) {
  // Closing first joins the reader's thread and closes the descriptor before the state is deleted.
  player_close(f, nullptr);
  PlayerState* s = st(f);
  queue_flush(&s->capture_link.q);
  delete s;
}

const FilterMethod kPlayerMethods[] = {
    {kPlayerOpen, player_open},
    {kPlayerIfOpen, player_open},
    {kPlayerStart, player_start},
    {kPlayerIfStart, player_start},
    {kPlayerPause, player_pause},
    {kPlayerIfPause, player_pause},
    {kPlayerStop, player_stop},
    {kPlayerClose, player_close},
    {kPlayerIfClose, player_close},
    {kPlayerIfGetState, player_get_state},
    {kPlayerLoop, player_set_loop},
    {kPlayerIfLoop, player_set_loop},
    {kPlayerIsClosed, player_is_closed},
    {kPlayerPush, player_push},
    {kPlayerSetAppFeed, player_set_app_feed},
    {kPlayerSeek, player_seek},
    {kMethodSetSampleRate, player_set_rate},
    {kMethodGetSampleRate, player_get_rate},
    {kMethodSetChannels, player_set_channels},
    {kPlayerSetChannels, player_set_channels},
    {kMethodGetChannels, player_get_channels},
    {kMethodGetOutputFormat, player_get_output_format},
    {kMethodSetInputFormat, player_set_format},
    {0, nullptr},
};

}  // namespace

void player_set_capture_reader(Filter* player, Filter* reader) {
  PlayerState* s = st(player);
  std::lock_guard<std::mutex> g(s->capture_mu);
  // Only swaps the pointer, without stopping the previous reader. Change it while no capture is
  // started, because postprocess stops whichever reader is set by then.
  s->capture_reader = reader;
}

void player_set_capture(Filter* player, bool on) {
  std::lock_guard<std::mutex> g(player->lock);
  // Read by player_preprocess alone, so a change counts from the next start of the graph; a
  // capture already running goes on until postprocess.
  st(player)->capture = on;
}

FilterDesc kFilePlayerDesc = {
    .id = kFilePlayerId,
    .name = "KivRawFilePlayer",
    .text = "KivRawFilePlayer",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 0,
    .output_count = 1,
    .init = player_init,
    .preprocess = player_preprocess,
    .process = player_process,
    .postprocess = player_postprocess,
    .uninit = player_uninit,
    .methods = kPlayerMethods,
    .flags = 0,
};

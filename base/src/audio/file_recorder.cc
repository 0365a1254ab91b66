/*
 * Records PCM blocks from one input pin as a WAV file. Opening writes a header with a zero size
 * and leaves the recorder paused; once started, the process step passes blocks to an AsyncWriter
 * and counts the bytes it takes; closing drains that writer and rewrites the header with the
 * count. The filter's lock guards RecorderState, while the slow parts of opening and closing run
 * outside it, on a file not yet or no longer held there. Reaching the size limit closes the file
 * from the process step.
 */
#include "audio/file_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "audio/async_file_io.h"
#include "foundation/file_utils.h"
#include "foundation/log_core.h"

namespace {

constexpr mode_t kFileMode = 0600;
// The RIFF sizes are 32-bit: a recording stops before they would overflow.
constexpr int64_t kMaxWavData = 0xffffffffLL - static_cast<int64_t>(kWavHeaderSize);

// fd, writer and state change together, in recorder_open and detach_locked, so a state other than
// kFileClosed means a file is held. The rate, channels, encoding and max_size outlive the file and
// apply to the next one.
struct RecorderState {
  int fd = -1;
  int rate = 8000;
  int channels = 1;
  int64_t bytes_accepted = 0;
  int max_size = 0;  // 0: unlimited
  std::string encoding = "pcm";
  AsyncWriter* writer = nullptr;
  int state = kFileClosed;
};

RecorderState* st(Filter* f) { return filter_state<RecorderState>(f); }

// Little-endian whatever the host's byte order: 8000 is 0x1f40 and is stored as 40 1f.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v & 0xffff);
  put16(p + 2, v >> 16);
}

// Loops because pwrite may write less than asked or be interrupted by a signal; a result of 0
// counts as failure, so the loop ends.
bool pwrite_full(int fd, const uint8_t* buf, size_t n, off_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, buf, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

// What closing needs once the file has been taken out of the recorder.
struct ClosingFile {
  int fd = -1;
  AsyncWriter* writer = nullptr;
  int rate = 0;
  int channels = 0;
  int64_t bytes = 0;
};

// The caller holds f->lock. Other calls see a closed recorder from here on, while finish_file
// works on the copy unlocked. The rate and channels are taken as they stand now and go into the
// final header.
ClosingFile detach_locked(RecorderState* s) {
  ClosingFile c{s->fd, s->writer, s->rate, s->channels, s->bytes_accepted};
  s->fd = -1;
  s->writer = nullptr;
  s->state = kFileClosed;
  return c;
}

// Flushes what is still being written, then writes the header over the reserved start.
void finish_file(const ClosingFile& c) {
  if (c.fd < 0) return;
  // The writer was created on this descriptor, so it must be gone before the descriptor is closed.
  async_writer_destroy(c.writer);
  uint8_t header[kWavHeaderSize];
  wav_header_fill(header, c.rate, c.channels, static_cast<uint32_t>(c.bytes));
  if (!pwrite_full(c.fd, header, sizeof(header), 0))
    log_error_printf("file recorder: cannot write the wav header: %s", std::strerror(errno));
  ::close(c.fd);
}

int recorder_close(Filter* f, void*) {
  ClosingFile c;
  {
    std::lock_guard<std::mutex> g(f->lock);
    c = detach_locked(st(f));
  }
  finish_file(c);
  return 0;
}

int recorder_open(Filter* f, void* arg) {
  const char* path = static_cast<const char*>(arg);
  if (!path || !*path) return -1;
  // Ends an earlier recording first, as its fd and writer would otherwise be overwritten below and
  // leak. It stays closed even if this open then fails.
  recorder_close(f, nullptr);
  // The mode given to open applies only to a file it creates; an existing one would keep its old
  // permissions, so it is removed first.
  Kiv::removeFile(path);
  // A call recording is private to the application, and a link planted at the path must not
  // redirect it.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    log_warning_printf("file recorder: cannot open %s: %s", path, std::strerror(errno));
    return -1;
  }
  RecorderState* s = st(f);
  int rate, channels;
  {
    std::lock_guard<std::mutex> g(f->lock);
    rate = s->rate;
    channels = s->channels;
  }
  // The samples go after room for the header, so closing never overwrites any of them; a
  // provisional header keeps the file a valid (empty) WAV until then.
  uint8_t header[kWavHeaderSize];
  wav_header_fill(header, rate, channels, 0);
  // pwrite does not move the file position, so lseek has to take it past the 44 header bytes.
  if (!pwrite_full(fd, header, sizeof(header), 0) || lseek(fd, kWavHeaderSize, SEEK_SET) < 0) {
    log_warning_printf("file recorder: cannot write to %s: %s", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  AsyncWriter* writer = async_writer_new(fd);
  std::lock_guard<std::mutex> g(f->lock);
  s->fd = fd;
  s->writer = writer;
  s->bytes_accepted = 0;
  s->state = kFilePaused;
  return 0;
}

int recorder_start(Filter* f, void*) {
  std::lock_guard<std::mutex> g(f->lock);
  RecorderState* s = st(f);
  if (s->state != kFilePaused) return -1;
  s->state = kFileRunning;
  return 0;
}

int recorder_pause(Filter* f, void*) {
  std::lock_guard<std::mutex> g(f->lock);
  RecorderState* s = st(f);
  if (s->state == kFileClosed) return -1;  // nothing open to pause
  s->state = kFilePaused;
  return 0;
}

int recorder_get_state(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = st(f)->state;
  return 0;
}

int recorder_set_max_size(Filter* f, void* arg) {
  const int size = *static_cast<int*>(arg);
  if (size < 0) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  st(f)->max_size = size;
  return 0;
}

// The first `n` bytes of a message as one block.
MessageBlock* take_prefix(const MessageBlock* m, size_t n) {
  MessageBlock* out = block_alloc(n);
  block_copy_meta(m, out);
  // The bytes may span fragments: 40 bytes from fragments of 32 and 32 take 32, then 8. The source
  // stays the caller's to free.
  for (const MessageBlock* p = m; p && n > 0; p = p->cont) {
    size_t k = std::min(n, block_len(p));
    std::memcpy(out->wptr, p->rptr, k);
    out->wptr += k;
    n -= k;
  }
  return out;
}

void recorder_process(Filter* f) {
  MessageQueue* in = filter_input_queue(f, 0);
  if (!in) return;
  bool limit_reached = false;
  ClosingFile closing;
  {
    std::lock_guard<std::mutex> g(f->lock);
    RecorderState* s = st(f);
    while (MessageBlock* m = queue_get(in)) {
      // Blocks are freed, not kept, while paused or closed, so a pause adds nothing to the file.
      // Once the limit is reached the writer is detached, and the rest of the queue must not get
      // to it.
      if (s->state != kFileRunning || limit_reached) {
        block_free_chain(m);
        continue;
      }
      const auto size = static_cast<int64_t>(block_size(m));
      int64_t count = size;
      const int64_t limit = s->max_size > 0 ? std::min<int64_t>(s->max_size, kMaxWavData) : kMaxWavData;
      // With max_size 1000, 960 bytes accepted and a block of 320, count becomes 40 and the file
      // closes. A block that exactly fills the limit does not close it; the next non-empty one
      // does, with count 0. If max_size was lowered below what is already accepted, count is
      // negative and nothing more is written.
      if (s->bytes_accepted + count > limit) {
        count = limit - s->bytes_accepted;
        limit_reached = true;
      }
      // Only what was accepted is written, so the header's sizes match the file.
      if (count < size) {
        MessageBlock* part = count > 0 ? take_prefix(m, static_cast<size_t>(count)) : nullptr;
        block_free_chain(m);
        m = part;
      }
      // What the writer refuses (storage behind) is not in the file, so it is not counted.
      if (m && async_writer_write(s->writer, m)) s->bytes_accepted += count;
      if (limit_reached) closing = detach_locked(s);
    }
  }
  if (!limit_reached) return;
  // The lock is released by now: callbacks run inside filter_notify and may call recorder methods,
  // which take the same non-recursive mutex.
  finish_file(closing);
  filter_notify(f, kRecorderEventMaxSizeReached, nullptr);
}

int recorder_set_rate(Filter* f, void* arg) {
  const int rate = *static_cast<int*>(arg);
  if (rate <= 0) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  st(f)->rate = rate;
  return 0;
}

int recorder_get_rate(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = st(f)->rate;
  return 0;
}

int recorder_set_channels(Filter* f, void* arg) {
  const int channels = *static_cast<int*>(arg);
  if (channels <= 0) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  st(f)->channels = channels;
  return 0;
}

int recorder_get_channels(Filter* f, void* arg) {
  std::lock_guard<std::mutex> g(f->lock);
  *static_cast<int*>(arg) = st(f)->channels;
  return 0;
}

int recorder_get_format(Filter* f, void* arg) {
  auto* pf = static_cast<PinFormat*>(arg);
  if (!pf || pf->pin != 0 || !f->factory) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  RecorderState* s = st(f);
  pf->format = factory_get_format(f->factory, kFormatAudio, s->encoding.c_str(), s->rate, s->channels, nullptr);
  return 0;
}

// Converts nothing: the values only label the header and the format that recorder_get_format
// reports. A rejected format leaves the old values in place.
int recorder_set_format(Filter* f, void* arg) {
  auto* pf = static_cast<PinFormat*>(arg);
  if (!pf || !pf->format || pf->format->rate <= 0 || pf->format->channels <= 0) return -1;
  std::lock_guard<std::mutex> g(f->lock);
  RecorderState* s = st(f);
  s->rate = pf->format->rate;
  s->channels = pf->format->channels;
  s->encoding = pf->format->encoding;
  return 0;
}

void recorder_init(Filter* f) { f->data = new RecorderState; }

void recorder_uninit(Filter* f) {
  recorder_close(f, nullptr);
  delete st(f);
}

const FilterMethod kRecorderMethods[] = {
    {kRecorderOpen, recorder_open},
    {kRecorderIfOpen, recorder_open},
    {kRecorderStart, recorder_start},
    {kRecorderIfStart, recorder_start},
    {kRecorderPause, recorder_pause},
    {kRecorderIfPause, recorder_pause},
    {kRecorderClose, recorder_close},
    {kRecorderIfClose, recorder_close},
    {kRecorderIfGetState, recorder_get_state},
    {kRecorderIfSetMaxSize, recorder_set_max_size},
    {kMethodSetSampleRate, recorder_set_rate},
    {kMethodGetSampleRate, recorder_get_rate},
    {kMethodSetChannels, recorder_set_channels},
    {kMethodGetChannels, recorder_get_channels},
    {kMethodGetOutputFormat, recorder_get_format},
    {kMethodSetInputFormat, recorder_set_format},
    {0, nullptr},
};

}  // namespace

void wav_header_fill(uint8_t h[kWavHeaderSize], int rate, int channels, uint32_t data_bytes) {
  const auto r = static_cast<uint32_t>(rate);
  const auto ch = static_cast<uint32_t>(channels);
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes, so the header adds 44 - 8 = 36. At kMaxWavData,
  // 4294967251, the sum is 4294967287 and still fits 32 bits.
  put32(h + 4, data_bytes + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, ch);
  put32(h + 24, r);
  // Two bytes per sample: 8000 Hz mono gives 16000 bytes a second, stereo 32000.
  put32(h + 28, r * ch * 2);
  put16(h + 32, ch * 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

FilterDesc kFileRecorderDesc = {
    .id = kFileRecorderId,
    .name = "KivFileRecorder",
    .text = "KivFileRecorder",
    .category = kFilterOther,
    .encoding = nullptr,
    .input_count = 1,
    .output_count = 0,
    .init = recorder_init,
    .preprocess = nullptr,
    .process = recorder_process,
    .postprocess = nullptr,
    .uninit = recorder_uninit,
    .methods = kRecorderMethods,
    .flags = 0,
};

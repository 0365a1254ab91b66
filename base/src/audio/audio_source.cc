/*
 * Turns data written to or pulled by a source into PCM in the host's format and holds it until it
 * is read. sourceStart() links source, decoder, optional resampler, optional voice detector and
 * sink on a ticker of the object's own; the sink's callback, onFrame(), appends to output_, and
 * read() takes frames out and applies the gain. Locks nest as write_mu_, state_mu_, then
 * buffer_mu_ or observer_mu_; the two filter callbacks take only one of the last two. Input format
 * and decode type can be set only while stopped.
 */
#include "audio/audio_source.h"

#include <algorithm>
#include <cstring>

#include "audio/audio_packet_header.h"
#include "audio/audio_stream.h"
#include "audio/filter_factory.h"
#include "audio/net_sink.h"
#include "audio/net_source.h"
#include "audio/neteq_bridge.h"
#include "audio/ticker.h"
#include "audio/voice_activity.h"
#include "foundation/log_core.h"
#include "foundation/settings.h"

namespace Kiv {
namespace {

constexpr int kOutputCapSeconds = 3;

Filter* create_named(FilterFactory* factory, const char* name) {
  FilterDesc* desc = factory ? factory_find_desc_by_name(factory, name) : nullptr;
  if (!desc) {
    log_error_printf("audio source: no filter %s", name);
    return nullptr;
  }
  return factory_create_filter(factory, desc);
}

int set_int(Filter* f, uint32_t id, int value) { return filter_call_method(f, id, &value); }

}  // namespace

AudioDecoder::AudioDecoder(StreamMixer* stream, int slot, bool fileSource)
    : stream_(stream),
      slot_(slot),
      file_source_(fileSource),
      uplink_(stream->streamType() == kStreamUplink) {
  bufferizer_init(&output_);
  // The delay in force when the source is made; its size in bytes follows the format at start.
  if (file_source_) prebuffer_delay_ms_ = std::max(0, getUplinkMixDelayMs());
}

// The buffer goes last because onFrame() and read() both use it: the sink that feeds it is
// destroyed and the source detached from its stream before it is freed.
AudioDecoder::~AudioDecoder() {
  sourceStop();
  stream_->detachSource(this);
  std::lock_guard<std::mutex> lock(buffer_mu_);
  bufferizer_uninit(&output_);
}

// A new observer or id reaches onVadEvent() at once, but the interval and the presence of a voice
// detector are fixed by sourceStart(). A source started without an observer reports nothing until
// it is restarted with one.
void AudioDecoder::setEventObserver(EventObserver* observer, int intervalMs, int64_t observerId) {
  std::lock_guard<std::mutex> lock(observer_mu_);
  event_observer_ = observer;
  event_interval_ms_ = intervalMs;
  event_observer_id_ = observerId;
}

EventObserver* AudioDecoder::getEventObserver() {
  std::lock_guard<std::mutex> lock(observer_mu_);
  return event_observer_;
}

void AudioDecoder::setDecodeParam(int rate, int channels) {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  std::lock_guard<std::mutex> lock(state_mu_);
  if (started_.load()) return;
  in_rate_ = rate;
  in_channels_ = channels;
}

void AudioDecoder::setDecodeType(int type) {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  std::lock_guard<std::mutex> lock(state_mu_);
  if (started_.load()) return;
  // Written under both locks, so writeData() may read it while holding write_mu_ alone.
  decode_type_ = type;
}

void AudioDecoder::setDataCallback(SourceDataCallback callback, void* context) {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  std::lock_guard<std::mutex> lock(state_mu_);
  // Accepted even while started, but handed to the source filter only in sourceStart(), so a
  // change then counts from the next start.
  data_callback_ = callback;
  data_context_ = context;
}

void AudioDecoder::adjustVolume(int volume) {
  if (volume < 0 || volume > 400) return;
  gain_.store(static_cast<float>(volume) / 100.0f);
}

int AudioDecoder::sourceStart() {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  std::lock_guard<std::mutex> lock(state_mu_);
  if (started_.load()) return 1;
  StreamHost* host = stream_->host();
  FilterFactory* factory = host->filterFactory();
  out_rate_ = host->sampleRate();
  out_channels_ = host->channels();
  const int decode_type = file_source_ ? kDecodeRawPcm : decode_type_;
  // Only this local copy is adjusted: a network source set to 22050 runs at 48000 while in_rate_
  // keeps 22050. A rate of 0 passes through and fails the format check.
  int in_rate = in_rate_;
  // The network decoder is opus: a rate it does not produce (22050, 11025, 32000, 44100) is sent
  // at 48 kHz.
  if (decode_type == kDecodeNetwork && in_rate > 0 && in_rate != 8000 && in_rate != 12000 && in_rate != 16000 &&
      in_rate != 24000 && in_rate != 48000)
    in_rate = 48000;
  if (in_rate <= 0 || in_channels_ <= 0 || out_rate_ <= 0 || out_channels_ <= 0) {
    log_error_printf("audio source: invalid format %d/%d -> %d/%d", in_rate, in_channels_,
                     out_rate_, out_channels_);
    return -1;
  }

  EventObserver* observer;
  int interval;
  int64_t observer_id;
  {
    std::lock_guard<std::mutex> olock(observer_mu_);
    observer = event_observer_;
    interval = event_interval_ms_;
    observer_id = event_observer_id_;
  }

  source_ = create_named(factory, "KivSource");
  decoder_ = create_named(factory, "KivS16leDec");
  sink_ = create_named(factory, "KivSink");
  if (in_rate != out_rate_ || in_channels_ != out_channels_)
    resampler_ = create_named(factory, "KivResampler");
  if (observer) vad_ = create_named(factory, "KivVad");
  // Each optional filter must exist exactly when it is needed. On failure the filters already made
  // are freed and started_ stays false, so a later start can try again.
  if (!source_ || !decoder_ || !sink_ ||
      (in_rate != out_rate_ || in_channels_ != out_channels_) != !!resampler_ ||
      (observer != nullptr) != (vad_ != nullptr)) {
    teardownLocked();
    return -1;
  }

  // The channel engine passes the remote user's id as the event observer id; it tags the
  // playout positions reported to the video engine.
  net_source_set_user_id(source_, static_cast<uint32_t>(static_cast<uint64_t>(observer_id)));
  if (decode_type == kDecodeRawPcm) {
    if (file_source_) net_source_set_pull_mode(source_, true, data_callback_, data_context_);
  } else {
    net_source_set_network_mode(source_, true);
    net_source_set_codec(source_, kNetCodecOpus);
    net_source_set_min_delay(source_, min_delay_ms_.load());
  }
  set_int(source_, kMethodSetSampleRate, in_rate);
  set_int(source_, kMethodSetChannels, in_channels_);
  set_int(decoder_, kMethodSetSampleRate, in_rate);
  set_int(decoder_, kMethodSetChannels, in_channels_);
  if (resampler_) {
    set_int(resampler_, kMethodSetSampleRate, in_rate);
    set_int(resampler_, kMethodSetOutputSampleRate, out_rate_);
    set_int(resampler_, kMethodSetChannels, in_channels_);
    set_int(resampler_, kMethodSetOutputChannels, out_channels_);
  }
  if (vad_) {
    // The detector sits behind the resampler, so it gets the output rate, not the input rate.
    set_int(vad_, kMethodSetSampleRate, out_rate_);
    vad_filter_configure(vad_, -1, 1, 0, 1.0f);
    vad_set_interval(vad_, interval);
    filter_add_notify_callback(vad_, onVadEvent, this, true);
  }
  set_int(sink_, kMethodSetSampleRate, out_rate_);
  net_sink_set_callback(sink_, onFrame, this);

  GraphConnectHelper h;
  graph_connect_begin(&h);
  graph_connect_next(&h, source_, -1, 0);
  graph_connect_next(&h, decoder_, 0, 0);
  if (resampler_) graph_connect_next(&h, resampler_, 0, 0);
  if (vad_) graph_connect_next(&h, vad_, 0, 0);
  graph_connect_next(&h, sink_, 0, -1);
  {
    std::lock_guard<std::mutex> block(buffer_mu_);
    // Three seconds of 16-bit PCM: 48000 Hz stereo gives 48000 * 2 * 2 * 3 = 576000 bytes.
    output_cap_ = static_cast<uint64_t>(out_rate_) * static_cast<uint64_t>(out_channels_) * 2 *
                  kOutputCapSeconds;
    if (file_source_) {
      // The pre-buffer holds the uplink mix delay in the format this source delivers, and always
      // fits below the cap (a longer one would never fill).
      const uint64_t bytes_per_second = static_cast<uint64_t>(out_rate_) * static_cast<uint64_t>(out_channels_) * 2;
      // At 48000 Hz stereo a 200 ms delay needs 192000 * 200 / 1000 = 38400 bytes. The limit is
      // the cap less 100 ms, 556800 bytes, so delays above 2900 ms are shortened to that.
      prebuffer_bytes_ = std::min(bytes_per_second * static_cast<uint64_t>(prebuffer_delay_ms_) / 1000,
                                  output_cap_ - bytes_per_second / 10);
    }
    bufferizer_flush(&output_);
  }
  ticker_ = ticker_create();
  started_.store(true);
  // Attaching comes last: once the ticker drives the chain, its formats, links, callbacks and the
  // emptied buffer must be in place.
  ticker_attach(ticker_, source_);
  return 0;
}

// The caller holds state_mu_. Null filters are skipped, so this serves a failed start, a running
// chain and a source that never started. Detaching precedes unlinking and destroying, so the
// ticker no longer drives filters being freed. Unlinking pairs each filter with the last non-null
// one, matching how the chain was connected: without resampler and detector, the decoder is
// unlinked directly from the sink.
void AudioDecoder::teardownLocked() {
  if (ticker_ && source_) ticker_detach(ticker_, source_);
  Filter* chain[] = {source_, decoder_, resampler_, vad_, sink_};
  Filter* prev = nullptr;
  for (Filter* f : chain) {
    if (!f) continue;
    if (prev) filter_unlink(prev, 0, f, 0);
    prev = f;
  }
  for (Filter* f : chain)
    if (f) filter_destroy(f);
  source_ = decoder_ = resampler_ = vad_ = sink_ = nullptr;
  if (ticker_) ticker_destroy(ticker_);
  ticker_ = nullptr;
}

int AudioDecoder::sourceStop() {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  std::lock_guard<std::mutex> lock(state_mu_);
  // Cleared before the teardown so that read() can turn callers away without waiting for
  // state_mu_.
  started_.store(false);
  teardownLocked();
  // Taken only after the teardown, so a frame delivered while detaching can still get the lock in
  // onFrame(); the flush then drops it too.
  std::lock_guard<std::mutex> block(buffer_mu_);
  bufferizer_flush(&output_);
  return 0;
}

int AudioDecoder::writeData(const uint8_t* data, int length) {
  std::lock_guard<std::mutex> lock(write_mu_);
  // source_ changes only under write_mu_ and state_mu_ together, so write_mu_ alone keeps it alive
  // here and a write does not hold up read().
  if (!started_.load() || !source_) return -1;
  if (!data || length <= 0) return -1;
  // Headerless PCM. In channel engine mode a raw remote source does not take this path: its data
  // carries the packet header, which is stripped below.
  if (decode_type_ == kDecodeRawPcm && (file_source_ || !isChannelEngineMode()))
    return net_source_write(source_, data, static_cast<size_t>(length), 0, 0);
  // A header with no payload is refused as well, so 17 bytes is the shortest packet accepted.
  if (length <= kAudioPacketHeaderSize || length > kMaxRemotePacket) {
    log_error_printf("invalid rtp data received, len: %d", length);
    return -1;
  }
  AudioPacketHeader header;
  read_audio_packet_header(data, static_cast<size_t>(length), &header);
  return net_source_write(source_, data + kAudioPacketHeaderSize,
                          static_cast<size_t>(length - kAudioPacketHeaderSize), header.sequence,
                          header.timestamp);
}

int AudioDecoder::getBufferedMs() {
  std::lock_guard<std::mutex> lock(state_mu_);
  return source_ ? net_source_buffered_ms(source_) : 0;
}

int AudioDecoder::setMinDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(state_mu_);
  // When stopped or not decoding network packets, the value is just stored for the next start. A
  // value the running source rejects does not replace the stored one.
  int result =
      source_ && decode_type_ == kDecodeNetwork ? net_source_set_min_delay(source_, ms) : 0;
  log_info_printf("setMinDelayMs %p size=%d, result=%d", static_cast<void*>(this), ms, result);
  if (result != 0) return result;
  min_delay_ms_.store(ms);
  return 0;
}

void AudioDecoder::onFrame(uint8_t* data, int length, uint16_t, uint32_t, void* ctx) {
  auto* self = static_cast<AudioDecoder*>(ctx);
  // Frames arriving while the engine is stopped or the source is muted also empty the buffer, so
  // old audio is not heard after unmuting.
  const bool keep = self->stream_->host()->engineIsRunning() && !self->muted_.load();
  std::lock_guard<std::mutex> lock(self->buffer_mu_);
  if (!keep || length <= 0) {
    bufferizer_flush(&self->output_);
    return;
  }
  // A reader that has fallen behind loses the whole backlog, not just the oldest frame. The test
  // precedes the append, so the size can pass the cap by one frame.
  if (bufferizer_size(&self->output_) > self->output_cap_) bufferizer_flush(&self->output_);
  MessageBlock* m = block_alloc(static_cast<size_t>(length));
  std::memcpy(m->wptr, data, static_cast<size_t>(length));
  m->wptr += length;
  bufferizer_put(&self->output_, m);
}

void AudioDecoder::onVadEvent(void* ctx, Filter*, uint32_t event, void* arg) {
  auto* self = static_cast<AudioDecoder*>(ctx);
  int voice;
  if (event == kVadEventSpeech)
    voice = 1;
  else if (event == kVadEventNoSpeech)
    voice = 0;
  else
    return;
  const int level = arg ? *static_cast<int*>(arg) : 0;
  // Held across the observer's calls, so once setEventObserver() returns, the previous observer is
  // no longer called. The observer must not call setEventObserver() or getEventObserver() on this
  // source from inside them: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(self->observer_mu_);
  if (self->event_observer_ && self->event_observer_->eventEnabled(self->event_observer_id_))
    self->event_observer_->onVolume(voice, level, self->event_observer_id_);
}

int AudioDecoder::read(uint8_t* out, int bytes) {
  if (muted_.load() || !started_.load() || bytes <= 0) return -1;
  std::lock_guard<std::mutex> lock(state_mu_);
  // Checked again because sourceStop() may have run between the first test and taking the lock.
  if (!started_.load()) return -1;
  std::lock_guard<std::mutex> block(buffer_mu_);
  // An application-fed uplink source stays silent until its mix delay has built up. The first
  // successful read ends the wait, so a later shortage does not bring it back.
  if (uplink_ && file_source_ && prebuffer_pending_ && bufferizer_size(&output_) < prebuffer_bytes_)
    return -1;
  // Only a full frame counts; with less available the caller gets -1 and no partial length.
  if (bufferizer_read(&output_, out, static_cast<size_t>(bytes)) != static_cast<size_t>(bytes))
    return -1;
  prebuffer_pending_ = false;
  const float gain = gain_.load();
  if (gain != 1.0f) {
    auto* samples = reinterpret_cast<int16_t*>(out);
    for (int i = 0; i < bytes / 2; ++i) {
      float v = static_cast<float>(samples[i]) * gain;
      // At gain 2.0 a sample of 20000 becomes 40000 and is held at 32767; converting an
      // out-of-range float to int16_t would be undefined.
      samples[i] = static_cast<int16_t>(std::clamp(v, -32767.0f, 32767.0f));
    }
  }
  return bytes;
}

}  // namespace Kiv

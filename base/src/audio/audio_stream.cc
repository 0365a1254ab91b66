/*
 * Runs the two audio streams on top of a shared slot table of sources. On the downlink, a ticker
 * drives silent frames into a callback that mixes the started sources in and passes the result to
 * the host for playback. On the uplink, captured frames are written into a second graph, which
 * encodes them on its ticker and delivers packets to an observer. Graphs are built completely
 * before their ticker is attached, and they come down in the reverse sense: detach, unlink,
 * destroy, then the ticker itself. Slot state, graph state and observers each have their own
 * mutex.
 */
#include "audio/audio_stream.h"

#include <algorithm>
#include <vector>

#include "audio/audio_packet_header.h"
#include "audio/audio_source.h"
#include "audio/codec_opus.h"
#include "audio/filter_factory.h"
#include "audio/net_sink.h"
#include "audio/net_source.h"
#include "audio/ticker.h"
#include "audio/voice_activity.h"
#include "foundation/log_core.h"
#include "foundation/settings.h"

namespace Kiv {
namespace {

// Slots count up from 0, so -1 can never collide with a source's mixer id.
constexpr int kMicrophoneMixerId = -1;
std::atomic<int> g_uplink_mix_delay_ms{850};

// A null factory ends the same way as an unknown name: logged, then nullptr. Callers create all
// their filters first and test them together.
Filter* create_named(FilterFactory* factory, const char* name) {
  FilterDesc* desc = factory ? factory_find_desc_by_name(factory, name) : nullptr;
  if (!desc) {
    log_error_printf("audio stream: no filter %s", name);
    return nullptr;
  }
  return factory_create_filter(factory, desc);
}

// The filter gets the address of this call's own copy, which is gone once the call returns.
int set_int(Filter* f, uint32_t id, int value) { return filter_call_method(f, id, &value); }
int add_fmtp(Filter* f, const char* text) {
  return filter_call_method(f, kMethodAddFmtp, const_cast<char*>(text));
}

// Detaches, unlinks in chain order and destroys; null entries are skipped.
void destroy_chain(Ticker* ticker, std::vector<Filter*> chain) {
  // Nulls go first so that neighbours in the vector are the pairs connect_chain linked: {source,
  // null, null, encoder, sink} unlinks source-encoder and encoder-sink.
  chain.erase(std::remove(chain.begin(), chain.end(), nullptr), chain.end());
  if (chain.empty()) return;
  if (ticker) ticker_detach(ticker, chain.front());
  for (size_t i = 0; i + 1 < chain.size(); ++i) filter_unlink(chain[i], 0, chain[i + 1], 0);
  for (Filter* f : chain) filter_destroy(f);
}

void connect_chain(const std::vector<Filter*>& chain) {
  GraphConnectHelper h;
  graph_connect_begin(&h);
  for (Filter* f : chain)
    if (f) graph_connect_next(&h, f, 0, 0);
}

}  // namespace

void setUplinkMixDelayMs(int ms) { g_uplink_mix_delay_ms.store(ms); }
int getUplinkMixDelayMs() { return g_uplink_mix_delay_ms.load(); }

// ---- StreamMixer ----

StreamMixer::StreamMixer(StreamHost* host, int type) : host_(host), type_(type) {}

// Sources are collected under the lock but deleted outside it, because a source being deleted may
// call detachSource, which takes slot_mu_ again. Their slot is already -1 by then, so that call
// returns without touching the table.
StreamMixer::~StreamMixer() {
  std::vector<AudioDecoder*> owned;
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    for (AudioDecoder*& s : slots_) {
      if (!s) continue;
      s->releaseSlot();
      owned.push_back(s);
      s = nullptr;
    }
    count_ = 0;
  }
  for (AudioDecoder* s : owned) delete s;
  std::lock_guard<std::mutex> lock(slot_mu_);
  if (mixer_ && type_ == kStreamUplink) mixer_->removeSource(kMicrophoneMixerId);
  mixer_.reset();
}

AudioSource* StreamMixer::createRemoteSource() { return createSource(false); }

AudioSource* StreamMixer::createFileSource() {
  log_info_printf("set uplink mix buf delay=%d ms", getUplinkMixDelayMs());
  return createSource(true);
}

// Takes the lowest free slot, so with 0 and 2 in use the new source gets 1; returns nullptr when
// every slot is taken. The slot number doubles as the source's id in the mixer.
AudioSource* StreamMixer::createSource(bool file) {
  std::lock_guard<std::mutex> lock(slot_mu_);
  auto free_slot = std::find(slots_.begin(), slots_.end(), nullptr);
  if (free_slot == slots_.end()) return nullptr;
  const int slot = static_cast<int>(free_slot - slots_.begin());
  auto* source = new AudioDecoder(this, slot, file);
  *free_slot = source;
  ++count_;
  if (!mixer_) {
    mixer_ = std::make_unique<MixerUtil>(host_->sampleRate(), host_->channels());
    if (type_ == kStreamUplink) mixer_->addSource(kMicrophoneMixerId);
  }
  mixer_->addSource(slot);
  return source;
}

// Only lets go of the source without deleting it. From here on the stream's destructor no longer
// deletes it either, so whoever holds the pointer owns it. An empty or out-of-range slot is
// ignored.
void StreamMixer::removeSource(int slot) {
  std::lock_guard<std::mutex> lock(slot_mu_);
  if (slot < 0 || slot >= kMaxStreamSources || !slots_[static_cast<size_t>(slot)]) return;
  slots_[static_cast<size_t>(slot)]->releaseSlot();
  slots_[static_cast<size_t>(slot)] = nullptr;
  --count_;
  if (mixer_) mixer_->removeSource(slot);
}

void StreamMixer::detachSource(AudioDecoder* source) {
  std::lock_guard<std::mutex> lock(slot_mu_);
  const int slot = source->slot();
  // A slot freed by removeSource may already hold another source.
  if (slot < 0 || slot >= kMaxStreamSources || slots_[static_cast<size_t>(slot)] != source) return;
  source->releaseSlot();
  slots_[static_cast<size_t>(slot)] = nullptr;
  --count_;
  if (mixer_) mixer_->removeSource(slot);
}

int StreamMixer::sourceCount() {
  std::lock_guard<std::mutex> lock(slot_mu_);
  return count_;
}

// `samples` counts all channels together: 10 ms of 16000 Hz stereo is 320 samples, or 640 bytes. A
// source that cannot deliver the whole frame is left out of this round and never contributes a
// partial one.
void StreamMixer::mixFrame(int16_t* frame, int samples) {
  MixerUtil* mixer;
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    if (count_ == 0 || !mixer_ || !frame || samples <= 0) return;
    // The mixer was made for the format in force when the first source came; follow a change.
    // Frame lengths vary at rates whose 10 ms are not whole samples (110/111 at 11025 Hz), so the
    // format, not the length, decides.
    const int rate = host_->sampleRate();
    const int channels = std::clamp(host_->channels(), 1, 2);
    if (rate != mixer_->rate() || channels != mixer_->channels()) {
      mixer_ = std::make_unique<MixerUtil>(rate, channels);
      if (type_ == kStreamUplink) mixer_->addSource(kMicrophoneMixerId);
      for (int i = 0; i < kMaxStreamSources; ++i)
        if (slots_[static_cast<size_t>(i)]) mixer_->addSource(i);
    }
    // The microphone audio enters as a source of its own, so it is part of the mix that is written
    // back over the frame. The downlink frame's previous content is not fed in.
    if (type_ == kStreamUplink) mixer_->putData(kMicrophoneMixerId, frame, samples);
    scratch_.resize(static_cast<size_t>(samples));
    for (int i = 0; i < kMaxStreamSources; ++i) {
      AudioDecoder* s = slots_[static_cast<size_t>(i)];
      if (!s || !s->sourceIsStarted()) continue;
      if (s->read(reinterpret_cast<uint8_t*>(scratch_.data()), samples * 2) == samples * 2)
        mixer_->putData(i, scratch_.data(), samples);
    }
    mixer = mixer_.get();
  }
  // Only the destructor replaces the mixer outside this thread's own rounds.
  mixer->mix(frame, samples);
}

// ---- OutputStreamImpl ----

OutputStreamImpl::OutputStreamImpl(StreamHost* host) : StreamMixer(host, kStreamDownlink) {}

OutputStreamImpl::~OutputStreamImpl() { stopGraph(); }

int OutputStreamImpl::startGraph() {
  if (ticker_) return 0;
  FilterFactory* factory = host()->filterFactory();
  source_ = create_named(factory, "KivSource");
  sink_ = create_named(factory, "KivSink");
  // One missing filter fails the start. The other is destroyed and both fields are cleared, so
  // that a later start or stop does not meet a dangling pointer.
  if (!source_ || !sink_) {
    destroy_chain(nullptr, {source_, sink_});
    source_ = sink_ = nullptr;
    return -1;
  }
  uint8_t clock_mode = 1;
  filter_call_method(source_, kNetSourceSetClockMode, &clock_mode);
  set_int(source_, kMethodSetSampleRate, host()->sampleRate());
  set_int(source_, kMethodSetChannels, host()->channels());
  set_int(sink_, kMethodSetSampleRate, host()->sampleRate());
  net_sink_set_callback(sink_, onFrame, this);
  connect_chain({source_, sink_});
  ticker_ = ticker_create();
  // Attached last: from here the ticker can call onFrame, which needs the formats, callback and
  // links in place.
  ticker_attach(ticker_, source_);
  return 0;
}

// The ticker must outlive destroy_chain, which detaches the graph from it. With everything already
// null this does nothing, so the destructor may follow an explicit stop.
void OutputStreamImpl::stopGraph() {
  destroy_chain(ticker_, {source_, sink_});
  source_ = sink_ = nullptr;
  if (ticker_) ticker_destroy(ticker_);
  ticker_ = nullptr;
}

// Mixes in place and pushes the same buffer. Without sources mixFrame leaves the frame as it is,
// so playback still receives one frame per tick.
void OutputStreamImpl::onFrame(uint8_t* data, int length, uint16_t, uint32_t, void* ctx) {
  auto* self = static_cast<OutputStreamImpl*>(ctx);
  auto* pcm = reinterpret_cast<int16_t*>(data);
  self->mixFrame(pcm, length / 2);
  self->host()->pushPlaybackData(pcm, length);
}

// ---- InputStreamImpl ----

InputStreamImpl::InputStreamImpl(StreamHost* host) : StreamMixer(host, kStreamUplink) {}

InputStreamImpl::~InputStreamImpl() { stopGraph(); }

// onPacket holds observer_mu_ while it calls the observer, so once this returns the previous
// observer is no longer in use. For the same reason an observer must not call this or getAudioSink
// from inside onData.
void InputStreamImpl::setAudioSink(DataObserver* observer, int64_t observerId) {
  std::lock_guard<std::mutex> lock(observer_mu_);
  sink_observer_ = observer;
  sink_observer_id_ = observerId;
}

DataObserver* InputStreamImpl::getAudioSink() {
  std::lock_guard<std::mutex> lock(observer_mu_);
  return sink_observer_;
}

// A new observer gets the next event if the graph already has a voice-activity filter. That filter
// and its interval are settled in startGraph, so a first observer or a changed interval waits for
// the next build.
void InputStreamImpl::setRecordEventObserver(EventObserver* observer, int intervalMs,
                                             int64_t observerId) {
  std::lock_guard<std::mutex> lock(observer_mu_);
  event_observer_ = observer;
  event_interval_ms_ = intervalMs;
  event_observer_id_ = observerId;
}

// Needs graph_mu_ held and encoder_ to be the opus encoder. With two channels, music turns stereo
// on and in-band FEC off, and voice does the opposite; mono leaves both settings alone.
void InputStreamImpl::applyQuality(bool music) {
  if (channels_ >= 2) {
    add_fmtp(encoder_, music ? "stereo=1" : "stereo=0");
    add_fmtp(encoder_, music ? "useinbandfec=0" : "useinbandfec=1");
  }
  codec_encoder_set_application(encoder_, music ? kOpusApplicationAudio : kOpusApplicationVoice);
  codec_encoder_set_dtx_allowed(encoder_, !music);
  codec_encoder_set_complexity(encoder_, music ? encoder_->factory->settings.opus_complexity : -1);
}

// Encode mode, format and observer are sampled once here, so later changes wait for a rebuild. The
// locks nest as graph_mu_ then observer_mu_, and observer_mu_ is released before any filter is
// made.
int InputStreamImpl::startGraph() {
  std::lock_guard<std::mutex> lock(graph_mu_);
  if (ticker_) return 0;
  FilterFactory* factory = host()->filterFactory();
  const int rate = host()->sampleRate();
  channels_ = host()->channels();
  EventObserver* observer;
  int interval;
  {
    std::lock_guard<std::mutex> olock(observer_mu_);
    observer = event_observer_;
    interval = event_interval_ms_;
  }
  const bool opus = encode_mode_.load() == kUplinkEncodeOpus;
  // Opus takes 8, 12, 16, 24 and 48 kHz; any other engine rate goes up to 48 kHz first.
  const bool to48k = opus && rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000;
  source_ = create_named(factory, "KivSource");
  if (observer) vad_ = create_named(factory, "KivVad");
  if (to48k) resampler_ = create_named(factory, "KivResampler");
  encoder_ = create_named(factory, opus ? "KivCodecEncoder" : "KivS16leEnc");
  sink_ = create_named(factory, "KivSink");
  // The optional filters count as missing only when this configuration asked for them.
  if (!source_ || !encoder_ || !sink_ || (observer && !vad_) || (to48k && !resampler_)) {
    destroy_chain(nullptr, {source_, vad_, resampler_, encoder_, sink_});
    source_ = vad_ = resampler_ = encoder_ = sink_ = nullptr;
    return -1;
  }
  set_int(source_, kMethodSetSampleRate, rate);
  set_int(source_, kMethodSetChannels, channels_);
  if (vad_) {
    set_int(vad_, kMethodSetSampleRate, rate);
    vad_filter_configure(vad_, -1, 1, 0, 1.0f);
    vad_set_interval(vad_, interval);
    filter_add_notify_callback(vad_, onVadEvent, this, true);
  }
  // Opus at 44100 Hz runs the voice filter at 44100 and the encoder and sink at 48000, with the
  // resampler between. At 16000 Hz, or with L16 at any rate, there is no resampler and all use the
  // engine rate.
  const int encoder_rate = to48k ? 48000 : rate;
  if (resampler_) {
    set_int(resampler_, kMethodSetSampleRate, rate);
    set_int(resampler_, kMethodSetOutputSampleRate, encoder_rate);
    set_int(resampler_, kMethodSetChannels, channels_);
    set_int(resampler_, kMethodSetOutputChannels, channels_);
  }
  set_int(encoder_, kMethodSetSampleRate, encoder_rate);
  set_int(encoder_, kMethodSetChannels, channels_);
  if (opus) {
    const bool music = music_quality_.load() != 0;
    applyQuality(music);
    set_int(encoder_, kMethodSetBitrate, host()->uplinkBitrate(music));
  }
  set_int(sink_, kMethodSetSampleRate, encoder_rate);
  net_sink_set_callback(sink_, onPacket, this);
  connect_chain({source_, vad_, resampler_, encoder_, sink_});
  // Set before the ticker starts, because onPacket reads it without graph_mu_.
  opus_running_ = opus;
  ticker_ = ticker_create();
  ticker_attach(ticker_, source_);
  return 0;
}

// opus_running_ is cleared only after the ticker is gone, so packets sent until then are still
// framed as opus.
void InputStreamImpl::stopGraph() {
  std::lock_guard<std::mutex> lock(graph_mu_);
  destroy_chain(ticker_, {source_, vad_, resampler_, encoder_, sink_});
  source_ = vad_ = resampler_ = encoder_ = sink_ = nullptr;
  if (ticker_) ticker_destroy(ticker_);
  ticker_ = nullptr;
  opus_running_ = false;
}

// The choice is stored even when no opus graph runs, and the next startGraph applies it. It is
// atomic because onPacket reads it for the packet header without graph_mu_.
void InputStreamImpl::improveAudioQuality(bool music) {
  log_info_printf("improve audio quality = %d", music ? 1 : 0);
  music_quality_.store(music ? 1 : 0);
  std::lock_guard<std::mutex> lock(graph_mu_);
  if (!ticker_ || !opus_running_) return;
  applyQuality(music);
  // The application and complexity take effect when the encoder starts again.
  ticker_detach(ticker_, source_);
  ticker_attach(ticker_, source_);
  set_int(encoder_, kMethodSetBitrate, host()->uplinkBitrate(music));
}

// Holding graph_mu_ keeps stopGraph from destroying source_ during the write. Returns -1 without a
// graph or for an empty frame.
int InputStreamImpl::writeCapturedFrame(const uint8_t* pcm, int length) {
  std::lock_guard<std::mutex> lock(graph_mu_);
  if (!source_ || !pcm || length <= 0) return -1;
  return net_source_write(source_, pcm, static_cast<size_t>(length), 0, 0);
}

// L16 without the channel engine is passed on as it is, at any length. Otherwise the packet is
// copied behind a header, so an 80-byte payload arrives as kAudioPacketHeaderSize + 80 bytes, and
// the payload limit applies.
void InputStreamImpl::onPacket(uint8_t* data, int length, uint16_t sequence, uint32_t timestamp,
                               void* ctx) {
  auto* self = static_cast<InputStreamImpl*>(ctx);
  std::lock_guard<std::mutex> lock(self->observer_mu_);
  DataObserver* observer = self->sink_observer_;
  const int64_t id = self->sink_observer_id_;
  if (!observer || !observer->dataEnabled(id)) return;
  // The sink runs only while the graph exists, and opus_running_ changes only while it is stopped.
  if (!self->opus_running_ && !isChannelEngineMode()) {
    observer->onData(data, length, id);
    return;
  }
  if (length > kAudioPacketMaxPayload) {
    log_warning_printf("drop encoded packet of %d bytes: too long for one media packet", length);
    return;
  }
  std::vector<uint8_t> packet(static_cast<size_t>(kAudioPacketHeaderSize + length));
  write_audio_packet_header(
      make_audio_packet_header(self->music_quality_.load() != 0, sequence, timestamp, id),
      packet.data());
  std::copy(data, data + length, packet.begin() + kAudioPacketHeaderSize);
  observer->onData(packet.data(), static_cast<int>(packet.size()), id);
}

// Reports speech as 1 and no speech as 0 and ignores other events. A missing level is reported as
// 0.
void InputStreamImpl::onVadEvent(void* ctx, Filter*, uint32_t event, void* arg) {
  auto* self = static_cast<InputStreamImpl*>(ctx);
  int voice;
  if (event == kVadEventSpeech)
    voice = 1;
  else if (event == kVadEventNoSpeech)
    voice = 0;
  else
    return;
  const int level = arg ? *static_cast<int*>(arg) : 0;
  std::lock_guard<std::mutex> lock(self->observer_mu_);
  if (self->event_observer_ && self->event_observer_->eventEnabled(self->event_observer_id_))
    self->event_observer_->onVolume(voice, level, self->event_observer_id_);
}

}  // namespace Kiv

/*
 * Builds and runs the filter network between the sound devices and the engine. Captured sound
 * flows through a send chain to a sink callback, while pushed playback data flows through a
 * receive chain to the writer; both pass through the echo canceller on separate pins. Options must
 * be set before start, which creates and configures the filters, links them and attaches both
 * chain heads to one ticker. Stopping detaches and unlinks but keeps the filters, which the
 * destructor frees.
 */
#include "audio/audio_graph.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/devices/custom_device.h"
#include "audio/devices/device_table.h"
#include "audio/devices/sound_device.h"
#include "audio/echo_canceller.h"
#include "audio/file_player.h"
#include "audio/file_recorder.h"
#include "audio/filter_factory.h"
#include "audio/gain_filter.h"
#include "audio/mixer.h"
#include "audio/net_source.h"
#include "audio/payload.h"
#include "audio/ticker.h"
#include "foundation/log_core.h"

namespace Kiv {
namespace {

constexpr uint32_t kEqualizerId = 64;
constexpr uint32_t kConcealmentId = 112;
constexpr uint32_t kEqualizerSetItem = 0x40000c;
constexpr uint32_t kEncoderSetPacketTime = 0x400b0004;

// Returns null when the factory has no filter of that name. Base filters are checked for this in
// start; the setters below accept null for optional ones.
Filter* create_named(FilterFactory* factory, const char* name) {
  FilterDesc* desc = factory_find_desc_by_name(factory, name);
  return desc ? factory_create_filter(factory, desc) : nullptr;
}

// Returns -1 for a null filter, so start can configure optional filters without testing each one.
// A result of 0 means the filter accepted the value, which start uses to find out what the writer
// supports.
int set_int(Filter* f, uint32_t id, int value) { return f ? filter_call_method(f, id, &value) : -1; }

// The fallback covers both an absent filter and one that does not answer the query.
int get_int(Filter* f, uint32_t id, int fallback) {
  int value = 0;
  if (!f || filter_call_method(f, id, &value) != 0) return fallback;
  return value;
}

void set_float(Filter* f, uint32_t id, float value) {
  if (f) filter_call_method(f, id, &value);
}

void set_pin_flag(Filter* f, uint32_t id, int pin, int value) {
  MixerPinFlag flag{pin, value};
  if (f) filter_call_method(f, id, &flag);
}

void set_pin_gain(Filter* f, uint32_t id, int pin, float gain) {
  MixerPinGain g{pin, gain};
  if (f) filter_call_method(f, id, &g);
}

// Returns the bits of 1.0f as an int, 0x3f800000 or 1065353216, which is not zero. Copying with
// memcpy avoids reading a float through an int pointer.
int one_as_int_pattern() {
  float one = 1.0f;
  int bits;
  std::memcpy(&bits, &one, sizeof(bits));
  return bits;
}

// Links (or unlinks) a chain hop by hop; absent filters are left out of it.
template <typename Chain>
void connect(const Chain& chain) {
  // The helper carries the previous filter along, so skipping a null hop joins its neighbours.
  // Without ec_near_in_, for example, the capture resampler links straight to the canceller.
  GraphConnectHelper h;
  graph_connect_begin(&h);
  for (const auto& hop : chain)
    if (hop.f) graph_connect_next(&h, hop.f, hop.in, hop.out);
}

template <typename Chain>
void disconnect(const Chain& chain) {
  // Must see the same non-null filters that connect saw, or it would try to undo links that were
  // never made; unlink before destroying or replacing a filter.
  GraphConnectHelper h;
  graph_connect_begin(&h);
  for (const auto& hop : chain)
    if (hop.f) graph_disconnect_next(&h, hop.f, hop.in, hop.out);
}

void configure_resampler(Filter* r, int in_rate, int in_channels, int out_rate, int out_channels) {
  set_int(r, kMethodSetSampleRate, in_rate);
  set_int(r, kMethodSetOutputSampleRate, out_rate);
  set_int(r, kMethodSetChannels, in_channels);
  set_int(r, kMethodSetOutputChannels, out_channels);
}

// Ignores case, so "take.MKV" ends with ".mkv". The size test comes first because the unsigned
// subtraction would wrap on a shorter text.
bool ends_with(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

// The canceller exists from construction on, so that a delay can be set on it before start. Its
// kind depends on aec_mode, which must therefore already be in the factory settings.
AudioGraph::AudioGraph(FilterFactory* factory) : factory_(factory) {
  sink_ = create_named(factory_, "KivSink");
  const char* ec_name = factory_get_settings(factory_)->aec_mode == 1 ? "KivAEC1" : kEchoCancellerName;
  ec_ = create_named(factory_, ec_name);
}

AudioGraph::~AudioGraph() {
  stop();
  freeFilters();
}

// Only remembered here; start applies it when it creates the send gain.
void AudioGraph::setAutoGain(bool enabled, int level) {
  agc_enabled_ = enabled;
  agc_level_ = level;
}

// Takes effect at once when the gain filter exists; otherwise start applies the stored value.
void AudioGraph::setSendGainFloorSwitch(bool on) {
  floor_switch_ = on ? 1 : 0;
  if (send_gain_) filter_call_method(send_gain_, kGainSetFloorSwitch, &floor_switch_);
}

void AudioGraph::setCustomDevices(CustomRecorder* recorder, CustomPlayer* player) {
  recorder_device_ = recorder;
  player_device_ = player;
}

void AudioGraph::setCaptureCallback(NetSinkCallback callback, void* context) {
  capture_callback_ = callback;
  capture_context_ = context;
}

void AudioGraph::setInEarCallback(TeePcmCallback callback, void* context, int rate, int channels, int bufSize) {
  inear_callback_ = callback;
  inear_context_ = context;
  inear_rate_ = rate;
  inear_channels_ = channels;
  inear_bufsize_ = bufSize;
}

void AudioGraph::set44100(bool on, int channels) {
  use_44100_ = on;
  rate_44100_ = on ? 44100 : 16000;
  channels_44100_ = channels;
}

// Returns 0 when the graph is running and -1 otherwise. After a failure the filters made so far
// stay in their members until the destructor frees them, and the state stays idle, so stop has
// nothing to detach.
int AudioGraph::start(RtpProfile* profile, int payload, SoundDevice* capture, SoundDevice* playback,
                      bool echoCancellation) {
  if (state_.load() != kGraphIdle) return -1;
  ec_enabled_ = echoCancellation;
  // Cards without a device behind them cannot be opened.
  if ((capture && !capture->desc) || (playback && !playback->desc)) return -1;

  // Step: capture side and network source.
  source_ = create_named(factory_, "KivSource");
  capture_ = create_named(factory_, "KivRawFilePlayer");
  if (capture && capture_) {
    // The player filter heads the send chain and the card's reader works behind it, so the reader
    // is not a hop of its own and is destroyed separately.
    capture_reader_ = sound_device_create_reader(capture);
    if (capture_reader_) {
      if (recorder_device_) custom_set_recorder(capture_reader_, recorder_device_);
      player_set_capture_reader(capture_, capture_reader_);
    }
    // When only listening, the capture side is still built and linked but switched off;
    // changeWorkmode can switch it on later without a restart.
    player_set_capture(capture_, talk_);
  }
  capture_resampler_ = create_named(factory_, "KivResampler");

  // Playback writer.
  if (playback) {
    writer_ = sound_device_create_writer(playback);
    if (writer_ && player_device_) custom_set_player(writer_, player_device_);
  } else {
    writer_ = create_named(factory_, "KivFileRecorder");
  }
  // The sink was made in the constructor, so this is the first place where its absence shows.
  if (!source_ || !capture_ || !capture_resampler_ || !writer_ || !sink_) {
    log_error_printf("audio graph: missing a base filter");
    return -1;
  }

  // Payload: graph format, codecs.
  PayloadType* pt = profile ? rtp_profile_get_payload(profile, payload) : nullptr;
  if (!pt) {
    log_error_printf("audio graph: no payload type %d", payload);
    return -1;
  }
  rate_ = pt->clock_rate;
  channels_ = pt->channels;
  // Opus runs in mono as soon as a feature other than concealment or remote playing is on; with
  // only those two, the payload's channel count is kept.
  if (pt->mime_type && strcasecmp(pt->mime_type, "opus") == 0 &&
      (features_ & ~(kGraphConcealment | kGraphRemotePlaying)) != 0)
    channels_ = 1;
  net_source_set_44100_input(source_, use_44100_, rate_44100_, channels_44100_);
  encoder_ = factory_create_encoder(factory_, pt->mime_type);
  decoder_ = factory_create_decoder(factory_, pt->mime_type);
  if (!encoder_ || !decoder_) {
    log_error_printf("audio graph: no codec for %s", pt->mime_type ? pt->mime_type : "(none)");
    return -1;
  }

  // Echo canceller and the resamplers around it when it runs at its own format.
  int ec_rate = rate_;
  int ec_channels = channels_;
  // A null canceller drops out of both chains. It must be gone before the formats are settled,
  // since several choices below depend on ec_.
  if (!(features_ & kGraphEchoCancellation) || !ec_enabled_) {
    if (ec_) {
      log_info_printf("destroy soft ec");
      filter_destroy(ec_);
      ec_ = nullptr;
    }
  } else if (ec_) {
    set_int(ec_, kMethodSetSampleRate, rate_);
    set_int(ec_, kMethodSetChannels, channels_);
    // The formats are read back because the canceller may settle on its own. If the graph runs at
    // 32000 and it answers 16000, both inputs are resampled from 32000 to 16000 and the near
    // output goes back to 32000.
    ec_rate = get_int(ec_, kMethodGetSampleRate, rate_);
    ec_channels = get_int(ec_, kMethodGetChannels, channels_);
    if (ec_rate != rate_ || ec_channels != channels_) {
      ec_near_in_ = create_named(factory_, "KivResampler");
      ec_far_in_ = create_named(factory_, "KivResampler");
      ec_near_out_ = create_named(factory_, "KivResampler");
      configure_resampler(ec_near_in_, rate_, channels_, ec_rate, ec_channels);
      configure_resampler(ec_far_in_, rate_, channels_, ec_rate, ec_channels);
      configure_resampler(ec_near_out_, ec_rate, ec_channels, rate_, channels_);
    }
  }

  // Gains.
  if (features_ & kGraphSendGain) send_gain_ = create_named(factory_, "KivAudioProcessor");
  if (features_ & kGraphReceiveGain) recv_gain_ = create_named(factory_, "KivAudioProcessor");
  // Gain control needs a send gain filter even when the send-gain feature is off.
  if (agc_enabled_ && !send_gain_) send_gain_ = create_named(factory_, "KivAudioProcessor");
  if (send_gain_) {
    uint8_t off = 0;
    if (recv_gain_) filter_call_method(recv_gain_, kGainSetFloorSwitch, &off);
    filter_call_method(send_gain_, kGainSetPeer, nullptr);
    filter_call_method(send_gain_, kGainSetFloorSwitch, &floor_switch_);
    if (agc_enabled_) {
      set_int(send_gain_, kGainSetStored08, 1);
      set_int(send_gain_, kGainSetMode, agc_level_);
    }
  }

  // Device formats.
  set_int(capture_, kMethodSetSampleRate, rate_);
  set_int(capture_, kMethodSetChannels, 1);
  bool writer_ok = set_int(writer_, kMethodSetSampleRate, rate_) == 0;
  // The setter is called before writer_ok is tested, so the channel count is tried even if the
  // writer refused the rate.
  writer_ok = set_int(writer_, kMethodSetChannels, channels_) == 0 && writer_ok;
  // No resampler follows the canceller's far output, so this one is needed not only when the
  // writer refuses the graph's format but also when the canceller runs at another rate.
  if (!writer_ok || ec_rate != rate_) playback_resampler_ = create_named(factory_, "KivResampler");

  set_int(source_, kMethodSetSampleRate, rate_);
  set_int(source_, kMethodSetChannels, channels_);
  set_int(sink_, kMethodSetSampleRate, rate_);
  if (ec_) {
    // The echo delay defaults to the capture card's latency, or 0 without a card, unless the
    // caller fixed it beforehand.
    if (!fixed_delay_) set_int(ec_, kAecSetDelay, capture ? sound_device_get_latency(capture) : 0);
    set_int(ec_, kMethodSetSampleRate, rate_);
  }

  if (features_ & (kGraphMixedRecording | kGraphRemotePlaying)) send_mixer_ = create_named(factory_, "KivAudioMixer");

  // Mixed recording: microphone (send mixer output 1) and what is played (recording tee output 1).
  if (features_ & kGraphMixedRecording) {
    record_mixer_ = create_named(factory_, "KivAudioMixer");
    set_int(record_mixer_, kMixerSetConference, 0);
    set_int(record_mixer_, kMethodSetSampleRate, rate_);
    set_int(record_mixer_, kMethodSetChannels, channels_);
    record_tee_ = create_named(factory_, "KivCopy");
    // Both feeds of the recording mixer start closed, this tee output and the send mixer's output
    // 1; beginRecording opens them.
    set_int(record_tee_, kTeeMuteOutput, 1);
    recorder_ = create_named(factory_, "KivFileRecorder");
    set_int(recorder_, kMethodSetSampleRate, rate_);
    set_int(recorder_, kMethodSetChannels, channels_);
    set_pin_flag(send_mixer_, kMixerEnableOutput, 1, 0);
  }

  // Codecs.
  set_int(encoder_, kMethodSetSampleRate, rate_);
  // A bitrate of 0, as in the engine's L16 payload, leaves the encoder's own setting alone.
  if (pt->normal_bitrate > 0) set_int(encoder_, kMethodSetBitrate, pt->normal_bitrate);
  set_int(encoder_, kMethodSetChannels, channels_);
  if (pt->send_fmtp) {
    char ptime[32];
    if (fmtp_get_value(pt->send_fmtp, "ptime", ptime, sizeof(ptime)) && filter_has_method(encoder_, kEncoderSetPacketTime))
      set_int(encoder_, kEncoderSetPacketTime, std::atoi(ptime));
    filter_call_method(encoder_, kMethodAddFmtp, const_cast<char*>(pt->send_fmtp));
  }
  set_int(decoder_, kMethodSetSampleRate, pt->clock_rate);
  set_int(decoder_, kMethodSetChannels, pt->channels);
  if (pt->recv_fmtp) filter_call_method(decoder_, kMethodAddFmtp, const_cast<char*>(pt->recv_fmtp));

  // Equalizers, when the factory has them.
  Filter* send_eq = nullptr;
  Filter* recv_eq = nullptr;
  if (features_ & kGraphEqualizer) {
    send_eq = factory_create_filter_by_id(factory_, kEqualizerId);
    recv_eq = factory_create_filter_by_id(factory_, kEqualizerId);
    set_int(send_eq, kMethodSetSampleRate, rate_);
    set_int(recv_eq, kMethodSetSampleRate, rate_);
  }

  // This phone's equalizer record (run-time rows carry none, so both gains get 0 dB).
  const DeviceTableEntry* row = device_table_current(factory_get_device_table(factory_));
  // With no row or no equalizer record, both gains are set to 0 dB, and the null gain filters of
  // disabled features are skipped by set_float.
  const DeviceEqualizer* eq = row ? row->equalizer : nullptr;
  set_float(send_gain_, kGainSetGainDb, eq ? eq->send_values[0] : 0.0f);
  set_float(recv_gain_, kGainSetGainDb, eq ? eq->receive_values[0] : 0.0f);
  if (eq) {
    auto apply = [](Filter* equalizer, const char* text) {
      if (!equalizer || !text) return;
      for (EqualizerItem item : parse_equalizer_text(text)) filter_call_method(equalizer, kEqualizerSetItem, &item);
    };
    apply(send_eq, eq->send_text);
    apply(recv_eq, eq->receive_text);
  }
  // Not provided by the factory's catalogue; nothing to keep when absent.
  if (send_eq) filter_destroy(send_eq);
  if (recv_eq) filter_destroy(recv_eq);

  // Capture and playback conversions.
  const int capture_rate = get_int(capture_, kMethodGetSampleRate, rate_);
  const int capture_channels = get_int(capture_, kMethodGetChannels, 1);
  // A codec that does not report its format, or reports a value that is not positive, is taken to
  // use the graph's.
  int encoder_rate = get_int(encoder_, kMethodGetSampleRate, 0);
  int encoder_channels = get_int(encoder_, kMethodGetChannels, 0);
  if (encoder_rate <= 0) encoder_rate = rate_;
  if (encoder_channels <= 0) encoder_channels = channels_;
  // One resampler takes the device's actual format to the encoder's: a microphone at 48000 feeding
  // an encoder at 32000 is converted here, ahead of the canceller.
  configure_resampler(capture_resampler_, capture_rate > 0 ? capture_rate : rate_,
                      capture_channels > 0 ? capture_channels : 1, encoder_rate, encoder_channels);
  int writer_rate = get_int(writer_, kMethodGetSampleRate, rate_);
  int writer_channels = get_int(writer_, kMethodGetChannels, channels_);
  if (writer_rate <= 0) writer_rate = rate_;
  if (writer_channels <= 0) writer_channels = channels_;
  if (playback_resampler_) {
    // The input side must match whatever comes before it in the receive chain: the canceller's
    // output when that runs at another rate, otherwise the graph's format.
    if (ec_ && ec_rate != rate_)
      configure_resampler(playback_resampler_, ec_rate, ec_channels, writer_rate, writer_channels);
    else
      configure_resampler(playback_resampler_, rate_, channels_, writer_rate, writer_channels);
  }

  // Loss concealment, flow control.
  // No decoder of this factory conceals losses itself; a concealment filter stands in when present.
  if (features_ & kGraphConcealment) decoder_concealment_ = factory_create_filter_by_id(factory_, kConcealmentId);
  if (features_ & kGraphFlowControl) {
    queue_control_ = create_named(factory_, "KivAudioQueueControl");
    set_int(queue_control_, kMethodSetSampleRate, rate_);
    set_int(queue_control_, kMethodSetChannels, channels_);
  }

  set_int(send_mixer_, kMethodSetSampleRate, rate_);
  set_int(send_mixer_, kMethodSetChannels, channels_);
  set_int(recv_gain_, kMethodSetSampleRate, rate_);
  // In the send chain this gain sits between the canceller and ec_near_out_, so it sees the
  // canceller's rate. The receive gain comes before ec_far_in_ and stays at the graph's.
  set_int(send_gain_, kMethodSetSampleRate, ec_ ? ec_rate : rate_);

  TickerParams params{kTickerPriorityHigh, nullptr};
  char name[64];
  std::snprintf(name, sizeof(name), "%s Thread", media_kind_name(kFormatAudio));
  params.name = name;
  if (!ticker_) ticker_ = ticker_create_with_params(&params);

  net_sink_set_callback(sink_, capture_callback_, capture_context_);
  net_sink_set_44100_output(sink_, use_44100_, rate_44100_, channels_44100_);

  // In-ear monitoring: the microphone into the playback mixer, muted until enabled.
  inear_tee_ = create_named(factory_, "KivCopy");
  playback_mixer_ = create_named(factory_, "KivAudioMixer");
  // The mixer follows the playback resampler, so it works in the writer's format. The tee converts
  // the microphone to that format too, as both inputs of the mixer must match.
  set_int(playback_mixer_, kMethodSetSampleRate, writer_rate);
  set_int(playback_mixer_, kMethodSetChannels, writer_channels);
  set_int(playback_mixer_, kMixerSetConference, 0);
  if (inear_tee_) {
    tee_set_output_format(inear_tee_, 1, capture_rate > 0 ? capture_rate : rate_,
                          capture_channels > 0 ? capture_channels : 1, writer_rate, writer_channels);
    tee_set_pcm_callback(inear_tee_, inear_callback_ ? 1 : -1, inear_callback_, inear_context_, inear_rate_,
                         inear_channels_, inear_bufsize_);
  }

  // Send path, receive path.
  connect(sendChain());
  connect(receiveChain());

  if (inear_tee_ && playback_mixer_) {
    // This side branch is not a hop of either chain, so unlinkAll has to undo it separately, as it
    // does for the recording links.
    filter_link(inear_tee_, 1, playback_mixer_, 1);
    set_int(inear_tee_, kTeeMuteOutput, 1);
    set_pin_flag(playback_mixer_, kMixerEnableOutput, 1, one_as_int_pattern());
    set_pin_flag(playback_mixer_, kMixerSetInputActive, 1, one_as_int_pattern());
  }
  if (record_mixer_ && send_mixer_ && record_tee_ && recorder_) {
    filter_link(send_mixer_, 1, record_mixer_, 0);
    filter_link(record_tee_, 1, record_mixer_, 1);
    filter_link(record_mixer_, 0, recorder_, 0);
  }

  // The ticker comes last because attaching a head lets its chain be processed, and by then every
  // link and format must be in place. Each chain has its own head.
  ticker_attach(ticker_, capture_);
  ticker_attach(ticker_, source_);
  state_.store(kGraphRunning);
  return 0;
}

// Capture to network: the microphone's path through echo cancellation, gain, mixing and encoding.
std::vector<AudioGraph::Hop> AudioGraph::sendChain() const {
  // The order here is the processing order. Null members are skipped when linking, so optional
  // filters need no variants of the list.
  return {{capture_, 0, 0},
          {inear_tee_, 0, 0},
          {capture_resampler_, 0, 0},
          {ec_near_in_, 0, 0},
          {ec_, kEchoCancellerNearPin, kEchoCancellerNearPin},
          {send_gain_, 0, 0},
          {ec_near_out_, 0, 0},
          {send_mixer_, 0, 0},
          {vad_, 0, 0},
          {encoder_, 0, 0},
          {sink_, 0, 0}};
}

// Network to loudspeaker: decoding, concealment, gain, the echo canceller's far end and playback mixing.
std::vector<AudioGraph::Hop> AudioGraph::receiveChain() const {
  // The recording tee sits after the gain and ahead of the canceller, so a recording gets the
  // decoded sound before any conversion for the canceller or the device.
  return {{source_, 0, 0},
          {decoder_, 0, 0},
          {decoder_concealment_, 0, 0},
          {queue_control_, 0, 0},
          {recv_gain_, 0, 0},
          {record_tee_, 0, 0},
          {ec_far_in_, 0, 0},
          {ec_, kEchoCancellerFarPin, kEchoCancellerFarPin},
          {playback_resampler_, 0, 0},
          {playback_mixer_, 0, 0},
          {writer_, 0, 0}};
}

// Rebuilds the chains from the members, so it must run while they still hold the filters that
// start linked.
void AudioGraph::unlinkAll() {
  disconnect(sendChain());
  disconnect(receiveChain());
  if (inear_tee_ && playback_mixer_) filter_unlink(inear_tee_, 1, playback_mixer_, 1);
  if (send_mixer_ && record_mixer_) filter_unlink(send_mixer_, 1, record_mixer_, 0);
  if (record_tee_ && record_mixer_) filter_unlink(record_tee_, 1, record_mixer_, 1);
  if (record_mixer_ && recorder_) filter_unlink(record_mixer_, 0, recorder_, 0);
}

// Does nothing unless the graph is running, so the destructor may call it again after an explicit
// stop. Detaching comes first, so that no tick walks through a half-unlinked graph.
void AudioGraph::stop() {
  if (state_.load() != kGraphRunning) return;
  state_.store(kGraphStopping);
  if (ticker_) {
    ticker_detach(ticker_, capture_);
    ticker_detach(ticker_, source_);
  }
  unlinkAll();
  state_.store(kGraphIdle);
}

void AudioGraph::freeFilters() {
  {
    std::lock_guard<std::mutex> lock(record_mu_);
    // A recording in progress gets its header written before the recorder goes.
    if (recorder_) {
      filter_call_method_noarg(recorder_, kRecorderIfPause);
      filter_call_method_noarg(recorder_, kRecorderIfClose);
    }
  }
  // The addresses of the members are listed so that the loop can also clear each pointer, which
  // makes a second call harmless. A filter added to the class must be added here too, or it leaks.
  Filter** all[] = {&capture_,   &inear_tee_, &capture_resampler_, &ec_near_in_,  &ec_,
                    &send_gain_, &ec_near_out_, &send_mixer_,      &vad_,         &encoder_,
                    &sink_,      &source_,    &decoder_,           &decoder_concealment_, &queue_control_,
                    &recv_gain_, &record_tee_, &ec_far_in_,        &playback_resampler_, &playback_mixer_,
                    &writer_,    &record_mixer_, &recorder_};
  for (Filter** f : all) {
    if (*f) filter_destroy(*f);
    *f = nullptr;
  }
  // The card's reader goes after the player that fronted it.
  if (capture_reader_) filter_destroy(capture_reader_);
  capture_reader_ = nullptr;
  if (ticker_) ticker_destroy(ticker_);
  ticker_ = nullptr;
}

// Opens or closes the microphone's branch at both ends, the tee output and the mixer input.
// Refused with -1 when an application device is in use or before start has built the branch.
int AudioGraph::enableInEarMonitoring(bool enable) {
  if (recorder_device_ || player_device_) return -1;
  if (!inear_tee_ || !playback_mixer_) return -1;
  set_int(inear_tee_, enable ? kTeeUnmuteOutput : kTeeMuteOutput, 1);
  set_pin_flag(playback_mixer_, kMixerSetInputActive, 1, enable ? 1 : 0);
  return 0;
}

int AudioGraph::setInEarMonitoringVolume(int volume) {
  if (volume > 100) return -1;
  if (!playback_mixer_) return -1;
  // Scales a percentage to a gain: 100 gives 1.0 and 50 gives 0.5.
  set_pin_gain(playback_mixer_, kMixerSetInputGain, 1, static_cast<float>(volume) / 100.0f);
  return 0;
}

int AudioGraph::setRecordPath(const char* path) {
  if (!(features_ & kGraphMixedRecording) && state_.load() != kGraphIdle) return -1;
  bool recording;
  {
    // The flag is copied and the lock released before endRecording, which locks the same
    // non-recursive mutex and would otherwise block forever.
    std::lock_guard<std::mutex> lock(record_mu_);
    recording = recording_;
  }
  if (recording) endRecording();
  std::lock_guard<std::mutex> lock(record_mu_);
  // Remembered separately because a null path and an empty one both end up as an empty string.
  has_record_path_ = path != nullptr;
  record_path_ = path ? path : "";
  return 0;
}

// Opens the file if needed, starts the recorder and only then opens its two feeds. Returns -1 when
// the graph has no recorder, no path was set, the path ends in .mkv or the file cannot be opened.
int AudioGraph::beginRecording() {
  std::lock_guard<std::mutex> lock(record_mu_);
  if (!recorder_ || !has_record_path_) return -1;
  if (ends_with(record_path_, ".mkv")) {
    log_error_printf("no container recorder for %s", record_path_.c_str());
    return -1;
  }
  int state = kFileClosed;
  filter_call_method(recorder_, kRecorderIfGetState, &state);
  // A recorder that is already open is started again without reopening its file.
  if (state == kFileClosed &&
      filter_call_method(recorder_, kRecorderIfOpen, const_cast<char*>(record_path_.c_str())) != 0)
    return -1;
  filter_call_method_noarg(recorder_, kRecorderIfStart);
  set_int(record_tee_, kTeeUnmuteOutput, 1);
  set_pin_flag(send_mixer_, kMixerEnableOutput, 1, 1);
  recording_ = true;
  return 0;
}

int AudioGraph::endRecording() {
  std::lock_guard<std::mutex> lock(record_mu_);
  if (!recorder_ || !has_record_path_) return 0;
  // The feeds are closed before the recorder is paused and closed, the reverse of beginRecording.
  // Without a recorder or path there is nothing to end, and that counts as success.
  set_int(record_tee_, kTeeMuteOutput, 1);
  set_pin_flag(send_mixer_, kMixerEnableOutput, 1, 0);
  filter_call_method_noarg(recorder_, kRecorderIfPause);
  filter_call_method_noarg(recorder_, kRecorderIfClose);
  recording_ = false;
  return 0;
}

void AudioGraph::setFactoryRoute(int route) {
  EngineSettings* settings = factory_get_settings(factory_);
  if (!ticker_) {
    settings->audio_route = route;
    return;
  }
  // Holding the ticker's lock keeps the route from changing in the middle of a tick that reads it.
  std::lock_guard<std::mutex> lock(ticker_->lock);
  settings->audio_route = route;
}

// Queues bytes at the head of the receive chain. Data arriving while the graph is not running is
// dropped, not kept for later.
void AudioGraph::pushPlayback(const uint8_t* pcm, int length) {
  if (state_.load() != kGraphRunning || !source_ || !pcm || length <= 0) return;
  net_source_write(source_, pcm, static_cast<size_t>(length), 0, 0);
}

}  // namespace Kiv

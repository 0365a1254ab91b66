/*
 * Finds the loudspeaker-to-microphone delay by running two filter chains on one ticker: card
 * reader, resampler, tone scanner and sink for capture, and source, tone generator, resampler and
 * card writer for playback. The generator's start events and the scanner's detections meet in a
 * shared Measurement under its mutex, which sums the differences of their start times. measure()
 * must build, run, unlink and destroy the graph in that order, because the callbacks hold a
 * pointer to its local Measurement. echo_calibration_run() puts this on a worker thread, waits for
 * it and turns the outcome into a result code.
 */
#include "audio/devices/echo_calibrator.h"

#include <android/log.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "audio/devices/sound_device.h"
#include "audio/filter.h"
#include "audio/filter_factory.h"
#include "audio/resampler.h"
#include "audio/ticker.h"
#include "audio/tones.h"

// Provided by the application-fed sound device; weak so the calibrator links without it (the
// application devices are then never handed on).
void custom_set_recorder(Filter* reader, Kiv::CustomRecorder* recorder) __attribute__((weak));
void custom_set_player(Filter* writer, Kiv::CustomPlayer* player) __attribute__((weak));

namespace {

constexpr char kLogTag[] = "EcCalibrateTest";
constexpr uint32_t kNetworkSourceId = 58;
constexpr uint32_t kNetworkSinkId = 59;

struct ProbeTone {
  const char* played;   // generator tone name
  const char* scanned;  // scanner tone name
  float frequency;
};
// Each tone has one name for the generator and one for the scanner, and tone_index matches either
// kind to its row. The frequencies differ, so an echo tells which tone it belongs to. They are
// whole numbers, as the scanner's definition takes an integer.
constexpr ProbeTone kProbeTones[3] = {
    {"D", "freq1", 1114.0f}, {"E", "freq2", 1794.0f}, {"C", "freq3", 2430.0f}};
// Shorter than the 100 ms a probe tone lasts, so an echo that lost its beginning or end can still
// count as a detection.
constexpr int kMinToneMs = 40;
constexpr float kMinTonePower = 0.1f;
constexpr float kProbeAmplitude = 1.2f;
constexpr int kWakeToneMs = 300;
constexpr float kWakeToneHz = 140.0f;
constexpr int kToneMs = 100;
constexpr int kPauseMs = 300;
constexpr int kSettleMs = 1000;

// What a completed measurement found. A graph that could not be built has no outcome at all, which
// measure() returns as an empty optional.
enum class Outcome { kDelay, kFailed, kNoEcho };

// What the scanner heard and the generator played, written from the ticker thread.
struct Measurement {
  // The generator's events count only once the wake-up tone is over. Its callback is installed
  // before the ticker runs (the callback list is not safe to change while the graph runs) and
  // this switch routes the events.
  std::atomic<bool> generator_routed{false};
  // Guards the arrays and the sum below; starts and detections of different tones may arrive in
  // any order.
  std::mutex mutex;
  bool heard[3] = {false, false, false};
  bool played[3] = {false, false, false};
  // Detected start times minus played start times, so it means a delay only once all six flags are
  // set. Starts at 1000, 1300 and 1600 with detections at 1180, 1485 and 1775 leave 540, a third
  // of which is 180 ms.
  int64_t sum_ms = 0;
};

// Returns the row in kProbeTones, or -1 for a name that is not a probe, which both callbacks then
// ignore.
int tone_index(const char* name, bool scanned) {
  for (int i = 0; i < 3; ++i)
    if (std::strncmp(name, scanned ? kProbeTones[i].scanned : kProbeTones[i].played, 8) == 0) return i;
  return -1;
}

void on_tone_detected(void* user, Filter*, uint32_t event_id, void* arg) {
  if (event_id != kToneDetectedEventId) return;
  auto* m = static_cast<Measurement*>(user);
  const auto* ev = static_cast<const ToneDetectedEvent*>(arg);
  // The ninth byte stays zero, so a name that fills all eight bytes is still a terminated string.
  char name[9] = {};
  std::memcpy(name, ev->name, 8);
  int i = tone_index(name, true);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(m->mutex);
  // Only the first detection of a tone counts; a later reflection would enter the sum a second
  // time and spoil the average.
  if (m->heard[i]) return;
  m->heard[i] = true;
  m->sum_ms += static_cast<int64_t>(ev->start_ms);
}

void on_tone_started(void* user, Filter*, uint32_t event_id, void* arg) {
  if (event_id != kToneStartEventId) return;
  auto* m = static_cast<Measurement*>(user);
  if (!m->generator_routed.load()) return;
  const auto* ev = static_cast<const ToneStartEvent*>(arg);
  char name[9] = {};
  std::memcpy(name, ev->name, 8);
  int i = tone_index(name, false);
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(m->mutex);
  // A tone counts once, like its detection.
  if (m->played[i]) return;
  m->played[i] = true;
  m->sum_ms -= static_cast<int64_t>(ev->start_ms);
}

// Stand-ins for the network source and sink when the factory has none: a source that produces
// nothing (the generator then makes its own blocks) and a sink that drops what reaches it.
void quiet_process(Filter*) {}
// Emptying the queue on each run keeps the scanner's output from piling up while the measurement
// lasts.
void drop_process(Filter* f) {
  if (MessageQueue* q = filter_input_queue(f, 0)) queue_flush(q);
}
FilterDesc kQuietSourceDesc = {
    .id = kFilterGenericId, .name = "KivEchoProbeSource", .text = "silent probe source",
    .category = kFilterOther, .encoding = nullptr, .input_count = 0, .output_count = 1,
    .init = nullptr, .preprocess = nullptr, .process = quiet_process, .postprocess = nullptr,
    .uninit = nullptr, .methods = nullptr, .flags = 0};
FilterDesc kDropSinkDesc = {
    .id = kFilterGenericId, .name = "KivEchoProbeSink", .text = "probe sink",
    .category = kFilterOther, .encoding = nullptr, .input_count = 1, .output_count = 0,
    .init = nullptr, .preprocess = nullptr, .process = drop_process, .postprocess = nullptr,
    .uninit = nullptr, .methods = nullptr, .flags = 0};

Filter* create_or(FilterFactory* factory, uint32_t id, FilterDesc* fallback) {
  Filter* f = factory_create_filter_by_id(factory, id);
  return f ? f : factory_create_filter(factory, fallback);
}

// A refused call gives the fallback even if the method had already written to value.
int get_int(Filter* f, uint32_t method, int fallback) {
  int value = fallback;
  if (filter_call_method(f, method, &value) != 0) return fallback;
  return value;
}

// The result is ignored, so after setting a rate or channel count on a card the caller has to read
// it back with get_int.
void set_int(Filter* f, uint32_t method, int value) { filter_call_method(f, method, &value); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The tone struct is reused between calls, so the fields an earlier call filled are all set again.
// The name is cleared first because strncpy gets one byte less than the field holds, which leaves
// the last byte zero.
void play(Filter* generator, CustomTone* tone, const char* name, float hz, int ms) {
  std::memset(tone->name, 0, sizeof(tone->name));
  std::strncpy(tone->name, name, sizeof(tone->name) - 1);
  tone->frequencies[0] = hz;
  tone->frequencies[1] = 0.0f;
  tone->duration_ms = ms;
  tone->amplitude = kProbeAmplitude;
  tone->interval_ms = 0;
  tone->repeat_count = 0;
  filter_call_method(generator, kTonePlayCustom, tone);
}

// Owns the eight filters of both chains. The pointers start null so that destroy() can clear up a
// graph of which only some filters were created.
struct Graph {
  Filter* reader = nullptr;
  Filter* capture_resampler = nullptr;
  Filter* scanner = nullptr;
  Filter* sink = nullptr;
  Filter* source = nullptr;
  Filter* generator = nullptr;
  Filter* playback_resampler = nullptr;
  Filter* writer = nullptr;

  bool complete() const {
    return reader && capture_resampler && scanner && sink && source && generator &&
           playback_resampler && writer;
  }
  void destroy() {
    for (Filter* f : {reader, capture_resampler, scanner, sink, source, generator,
                      playback_resampler, writer})
      if (f) filter_destroy(f);
  }
};

// Returns empty when a filter is missing, otherwise the outcome, and writes delay_ms only for
// kDelay. It blocks its thread for the sleeps below, 1000 + 3 x 300 + 300 + 1000 = 3200 ms, plus
// the set-up.
std::optional<Outcome> measure(FilterFactory* factory, SoundDevice* playback, SoundDevice* capture,
                               int rate, Kiv::CustomRecorder* recorder, Kiv::CustomPlayer* player,
                               int* delay_ms) {
  Graph g;
  g.reader = sound_device_create_reader(capture);
  g.writer = sound_device_create_writer(playback);
  g.capture_resampler = factory_create_filter_by_id(factory, kResamplerId);
  g.playback_resampler = factory_create_filter_by_id(factory, kResamplerId);
  g.scanner = factory_create_filter_by_id(factory, kToneScannerId);
  g.generator = factory_create_filter_by_id(factory, kToneGeneratorId);
  g.source = create_or(factory, kNetworkSourceId, &kQuietSourceDesc);
  g.sink = create_or(factory, kNetworkSinkId, &kDropSinkDesc);
  if (!g.complete()) {
    g.destroy();
    return std::nullopt;
  }
  if (recorder && custom_set_recorder) custom_set_recorder(g.reader, recorder);
  if (player && custom_set_player) custom_set_player(g.writer, player);

  // Capture: the card at the requested rate, mono when it allows, converted to what the scanner
  // listens to.
  set_int(g.reader, kMethodSetSampleRate, rate);
  set_int(g.reader, kMethodSetChannels, 1);
  // The card may refuse the rate or mono, so what it really uses is read back and the resampler
  // bridges the difference. With 16000 requested and a card that answers 48000 stereo, it turns
  // 48000 Hz and 2 channels into 16000 Hz and 1 channel.
  const int reader_rate = get_int(g.reader, kMethodGetSampleRate, rate);
  const int reader_channels = get_int(g.reader, kMethodGetChannels, 1);
  set_int(g.capture_resampler, kMethodSetSampleRate, reader_rate);
  set_int(g.capture_resampler, kMethodSetOutputSampleRate, rate);
  set_int(g.capture_resampler, kMethodSetChannels, reader_channels);
  set_int(g.capture_resampler, kMethodSetOutputChannels, 1);
  set_int(g.scanner, kMethodSetSampleRate, rate);
  for (const ProbeTone& t : kProbeTones) {
    ToneDefinition def{};
    std::strncpy(def.name, t.scanned, sizeof(def.name) - 1);
    def.frequency = static_cast<int32_t>(t.frequency);
    def.min_duration_ms = kMinToneMs;
    def.min_power = kMinTonePower;
    filter_call_method(g.scanner, kToneScanAddTone, &def);
  }

  // Playback: mono tones at the requested rate, converted to what the card plays.
  set_int(g.source, kMethodSetSampleRate, rate);
  set_int(g.source, kMethodSetChannels, 1);
  set_int(g.generator, kMethodSetSampleRate, rate);
  set_int(g.generator, kMethodSetChannels, 1);
  set_int(g.writer, kMethodSetSampleRate, rate);
  set_int(g.writer, kMethodSetChannels, 1);
  // The same read-back for playback, where the conversion runs the other way, from mono at the
  // probe rate to the writer's own rate and channels.
  const int writer_rate = get_int(g.writer, kMethodGetSampleRate, rate);
  const int writer_channels = get_int(g.writer, kMethodGetChannels, 1);
  set_int(g.playback_resampler, kMethodSetSampleRate, rate);
  set_int(g.playback_resampler, kMethodSetOutputSampleRate, writer_rate);
  set_int(g.playback_resampler, kMethodSetChannels, 1);
  set_int(g.playback_resampler, kMethodSetOutputChannels, writer_channels);

  GraphConnectHelper h;
  graph_connect_begin(&h);
  graph_connect_next(&h, g.reader, -1, 0);
  graph_connect_next(&h, g.capture_resampler, 0, 0);
  graph_connect_next(&h, g.scanner, 0, 0);
  graph_connect_next(&h, g.sink, 0, -1);
  graph_connect_begin(&h);
  graph_connect_next(&h, g.source, -1, 0);
  graph_connect_next(&h, g.generator, 0, 0);
  graph_connect_next(&h, g.playback_resampler, 0, 0);
  graph_connect_next(&h, g.writer, 0, -1);

  Measurement m;
  filter_add_notify_callback(g.scanner, on_tone_detected, &m, true);
  filter_add_notify_callback(g.generator, on_tone_started, &m, true);

  TickerParams params{kTickerPriorityHigh, "kiv echo detector"};
  Ticker* ticker = ticker_create_with_params(&params);
  Filter* const roots[] = {g.reader, g.source, nullptr};
  ticker_attach_multiple(ticker, roots);

  CustomTone tone{};
  play(g.generator, &tone, "", kWakeToneHz, kWakeToneMs);
  // The wake-up tone lasts 300 ms, so it is over well before this wait ends and the generator's
  // events are let through.
  sleep_ms(kSettleMs);
  m.generator_routed.store(true);
  for (const ProbeTone& t : kProbeTones) {
    play(g.generator, &tone, t.played, t.frequency, kToneMs);
    // Starts 300 ms apart leave 200 ms of silence after each 100 ms tone, which helps to keep
    // neighbouring echoes apart.
    sleep_ms(kPauseMs);
  }
  // Time for late echoes: the last tone was requested 300 ms before this point, so its detection
  // has 1600 ms in all to arrive.
  sleep_ms(kPauseMs);
  sleep_ms(kSettleMs);

  // Both chains come off the ticker before any link is undone, since the ticker thread would
  // otherwise walk a graph that is changing. Each disconnect repeats the pins of its connect.
  ticker_detach(ticker, g.reader);
  ticker_detach(ticker, g.source);
  graph_connect_begin(&h);
  graph_disconnect_next(&h, g.reader, -1, 0);
  graph_disconnect_next(&h, g.capture_resampler, 0, 0);
  graph_disconnect_next(&h, g.scanner, 0, 0);
  graph_disconnect_next(&h, g.sink, 0, -1);
  graph_connect_begin(&h);
  graph_disconnect_next(&h, g.source, -1, 0);
  graph_disconnect_next(&h, g.generator, 0, 0);
  graph_disconnect_next(&h, g.playback_resampler, 0, 0);
  graph_disconnect_next(&h, g.writer, 0, -1);
  ticker_destroy(ticker);

  Outcome outcome;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    const bool others = m.heard[1] || m.heard[2];
    if (!m.heard[0] && !others) {
      outcome = Outcome::kNoEcho;
    } else if (m.heard[0] && m.heard[1] && m.heard[2] && m.played[0] && m.played[1] && m.played[2]) {
      // Integer division rounds towards zero, so a sum of 2 or of -2 gives a delay of 0, which the
      // caller reports as no echo.
      const int64_t delay = m.sum_ms / 3;
      if (delay < 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "detect fail delay=%i\n", static_cast<int>(delay));
        outcome = Outcome::kFailed;
      } else {
        *delay_ms = static_cast<int>(delay);
        outcome = Outcome::kDelay;
      }
    } else {
      __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "detect fail\n");
      outcome = Outcome::kFailed;
    }
  }
  // The scanner and generator were given the address of m, so they are destroyed while it is still
  // in scope.
  g.destroy();
  return outcome;
}

}  // namespace

int echo_calibration_run(FilterFactory* factory, SoundDevice* playback, SoundDevice* capture,
                         int rate, Kiv::CustomRecorder* recorder, Kiv::CustomPlayer* player) {
  // Missing cards are tested first, so they give their own code even when the factory or the rate
  // is unusable too.
  if (!playback || !capture) return kEchoCalibrationNoCards;
  if (!factory || rate <= 0) return kEchoCalibrationNoOutcome;
  std::optional<Outcome> outcome;
  int delay_ms = 0;
  try {
    // The lambda writes to locals through references, which works because the join below ends the
    // worker before they are read or go out of scope.
    std::thread worker([&] {
      outcome = measure(factory, playback, capture, rate, recorder, player, &delay_ms);
    });
    worker.join();
  } catch (const std::system_error&) {
    return kEchoCalibrationNoOutcome;  // no thread to measure on
  }
  if (!outcome) return kEchoCalibrationNoOutcome;
  switch (*outcome) {
    // Zero is also the value of kEchoCalibrationFailed, so a measured delay of 0 gets the no-echo
    // code and cannot be taken for a failure.
    case Outcome::kDelay: return delay_ms == 0 ? kEchoCalibrationNoEcho : delay_ms;
    case Outcome::kFailed: return kEchoCalibrationFailed;
    case Outcome::kNoEcho: return kEchoCalibrationNoEcho;
  }
  return kEchoCalibrationNoOutcome;
}

// The engine's two streams. The downlink stream mixes the remote users' decoded audio (and any
// application-fed sources) into the frames that go to playback; the uplink stream mixes local
// sources into the microphone frame and encodes the result into packets for its sink observer.
// Each stream owns up to kMaxStreamSources sources in numbered slots.
#ifndef KIV_AUDIO_AUDIO_STREAM_H_
#define KIV_AUDIO_AUDIO_STREAM_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_interfaces.h"
#include "audio/mixer_util.h"

struct Filter;
struct FilterFactory;
struct Ticker;

namespace Kiv {

class AudioDecoder;

// What the streams and their sources need of the engine that owns them.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  virtual FilterFactory* filterFactory() = 0;
  virtual int sampleRate() = 0;  // the configuration's samplerate
  virtual int channels() = 0;
  virtual bool engineIsRunning() = 0;
  // One mixed downlink frame; length in bytes.
  virtual void pushPlaybackData(int16_t* pcm, int length) = 0;
  // The opus bit rate of the uplink: `bgm_bitrate` in music quality, else `bitrate`.
  virtual int uplinkBitrate(bool musicQuality) = 0;
};

// The uplink mix pre-buffer in ms, chosen at each engine start; 850 until then.
void setUplinkMixDelayMs(int ms);
int getUplinkMixDelayMs();

inline constexpr int kStreamDownlink = 0;
inline constexpr int kStreamUplink = 1;

class StreamMixerBase : public AudioStream {};

class StreamMixer : public StreamMixerBase {
 public:
  ~StreamMixer() override;
  AudioSource* createRemoteSource() override;
  AudioSource* createFileSource() override;
  void removeSource(int slot) override;

  // Mixes the started sources (and, on the uplink, the frame itself) into `frame` in place:
  // `samples` interleaved 16-bit samples of 10 ms. Nothing happens without sources.
  void mixFrame(int16_t* frame, int samples);

  StreamHost* host() const { return host_; }
  int streamType() const { return type_; }
  int sourceCount();

  // Called by a source being deleted: frees its slot when it still holds it.
  void detachSource(AudioDecoder* source);

 protected:
  StreamMixer(StreamHost* host, int type);

 private:
  AudioSource* createSource(bool file);

  StreamHost* const host_;
  const int type_;
  std::mutex slot_mu_;
  std::array<AudioDecoder*, kMaxStreamSources> slots_{};
  int count_ = 0;
  std::unique_ptr<MixerUtil> mixer_;  // created with the first source
  std::vector<int16_t> scratch_;
};

// The downlink: a clock-mode network source (one silent frame per tick) feeding a network sink
// whose callback mixes the sources into the frame and hands it to the engine.
class OutputStreamImpl : public StreamMixer {
 public:
  explicit OutputStreamImpl(StreamHost* host);
  ~OutputStreamImpl() override;
  void setAudioSink(DataObserver* observer, int64_t observerId) override {}
  DataObserver* getAudioSink() override { return nullptr; }

  // Built at engine start, torn down at stop. 0, or -1 when a filter is missing.
  int startGraph();
  void stopGraph();

 private:
  static void onFrame(uint8_t* data, int length, uint16_t sequence, uint32_t timestamp, void* ctx);
  Filter* source_ = nullptr;
  Filter* sink_ = nullptr;
  Ticker* ticker_ = nullptr;
};

inline constexpr int kUplinkEncodeL16 = 0;
inline constexpr int kUplinkEncodeOpus = 1;

// The uplink: the engine writes each processed microphone frame into a network source; an
// optional voice-activity filter reports to the record event observer; the frames are encoded
// (opus or L16) and each packet goes to the sink observer, with the audio packet header in front
// for opus or whenever the channel engine runs.
class InputStreamImpl : public StreamMixer {
 public:
  explicit InputStreamImpl(StreamHost* host);
  ~InputStreamImpl() override;
  void setAudioSink(DataObserver* observer, int64_t observerId) override;
  DataObserver* getAudioSink() override;

  // 1 opus with packet header, other values L16; used when the graph is next built.
  void setEncodeMode(int mode) { encode_mode_.store(mode); }
  int getEncodeMode() const { return encode_mode_.load(); }
  void setRecordEventObserver(EventObserver* observer, int intervalMs, int64_t observerId);
  // Switches the encoder between voice and music quality, at once when the opus graph runs.
  void improveAudioQuality(bool music);

  // Nothing when the graph exists. 0, or -1 when a filter is missing.
  int startGraph();
  void stopGraph();
  // From the capture path: one processed microphone frame (bytes).
  int writeCapturedFrame(const uint8_t* pcm, int length);

 private:
  static void onPacket(uint8_t* data, int length, uint16_t sequence, uint32_t timestamp, void* ctx);
  static void onVadEvent(void* ctx, Filter* f, uint32_t event, void* arg);
  void applyQuality(bool music);

  std::mutex graph_mu_;
  std::mutex observer_mu_;
  Filter* source_ = nullptr;
  Filter* vad_ = nullptr;
  Filter* resampler_ = nullptr;
  Filter* encoder_ = nullptr;
  Filter* sink_ = nullptr;
  Ticker* ticker_ = nullptr;
  bool opus_running_ = false;
  int channels_ = 1;
  DataObserver* sink_observer_ = nullptr;
  int64_t sink_observer_id_ = -1;
  std::atomic<int> encode_mode_{kUplinkEncodeL16};
  EventObserver* event_observer_ = nullptr;
  int64_t event_observer_id_ = -1;
  int event_interval_ms_ = -1;
  std::atomic<uint8_t> music_quality_{0};
};

}  // namespace Kiv

#endif  // KIV_AUDIO_AUDIO_STREAM_H_

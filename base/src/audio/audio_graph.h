// AudioGraph: the engine's device-side filter graph. The send path runs from the capture device
// through echo cancellation and gain to a network sink whose callback hands processed microphone
// PCM to the engine; the receive path runs from a network source fed with the mixed downlink PCM
// through gain and the echo canceller's far-end input to the playback device. Around them it wires
// in-ear monitoring (microphone into the playback mixer) and mixed recording to a WAV file. Both
// paths run on one ticker. A graph is built once and never restarted.
#ifndef KIV_AUDIO_AUDIO_GRAPH_H_
#define KIV_AUDIO_AUDIO_GRAPH_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/filter.h"
#include "audio/net_sink.h"
#include "audio/tee.h"

struct FilterFactory;
struct RtpProfile;
struct SoundDevice;
struct Ticker;

namespace Kiv {

class CustomRecorder;
class CustomPlayer;

// Feature bits.
inline constexpr int kGraphConcealment = 0x1;
inline constexpr int kGraphEchoCancellation = 0x2;
inline constexpr int kGraphEqualizer = 0x4;
inline constexpr int kGraphSendGain = 0x8;
inline constexpr int kGraphReceiveGain = 0x10;
inline constexpr int kGraphMixedRecording = 0x80;
inline constexpr int kGraphLocalPlaying = 0x100;
inline constexpr int kGraphRemotePlaying = 0x200;
inline constexpr int kGraphFlowControl = 0x400;
inline constexpr int kGraphAllFeatures = 0x7ff;

inline constexpr int kGraphIdle = 0;
inline constexpr int kGraphRinging = 1;
inline constexpr int kGraphRunning = 2;
inline constexpr int kGraphStopping = 3;

class AudioGraph {
 public:
  explicit AudioGraph(FilterFactory* factory);
  // Stops the graph when it still runs and frees every filter (the ticker too).
  ~AudioGraph();
  AudioGraph(const AudioGraph&) = delete;
  AudioGraph& operator=(const AudioGraph&) = delete;

  void clearFeatures(int bits) { features_ &= ~bits; }
  int state() const { return state_.load(); }

  void setEchoCancellerEnabled(bool enabled) { ec_enabled_ = enabled; }
  void setAutoGain(bool enabled, int level);
  // Keeps the echo canceller's configured delay instead of the capture card's latency.
  void setFixedEchoDelay(bool fixed) { fixed_delay_ = fixed; }
  // The send gain's 0x2d0904 switch; applied at once when the send gain exists.
  void setSendGainFloorSwitch(bool on);
  void setTalk(bool talk) { talk_ = talk; }
  void setCustomDevices(CustomRecorder* recorder, CustomPlayer* player);
  void setCaptureCallback(NetSinkCallback callback, void* context);
  void setInEarCallback(TeePcmCallback callback, void* context, int rate, int channels, int bufSize);
  // 44100 Hz at the edges: the graph runs at 32000 and converts at its network source and sink.
  void set44100(bool on, int channels);
  // Installed before start; becomes part of the send path between send mixer and encoder.
  void setVoiceActivityFilter(Filter* vad) { vad_ = vad; }

  // Builds and starts; 0 or -1. On -1 the filters made so far are freed by stop().
  int start(RtpProfile* profile, int payload, SoundDevice* capture, SoundDevice* playback,
            bool echoCancellation);
  // Detaches the graph from its ticker and unlinks it; the filters go with the graph.
  void stop();

  int enableInEarMonitoring(bool enable);
  int setInEarMonitoringVolume(int volume);

  int setRecordPath(const char* path);
  int beginRecording();
  int endRecording();

  // Changes the factory's route while the graph may run: filters read it on the ticker thread.
  void setFactoryRoute(int route);

  // The mixed downlink frame into the receive path; dropped unless running.
  void pushPlayback(const uint8_t* pcm, int length);

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  Filter* echoCanceller() const { return ec_; }
  Filter* captureFilter() const { return capture_; }
  Filter* captureReader() const { return capture_reader_; }  // the sound device's reader, or null
  Filter* sendGain() const { return send_gain_; }
  Filter* receiveGain() const { return recv_gain_; }

 private:
  // One hop of a chain: the filter and the pins it is entered and left by.
  struct Hop {
    Filter* f;
    int in;
    int out;
  };
  std::vector<Hop> sendChain() const;
  std::vector<Hop> receiveChain() const;
  void unlinkAll();
  void freeFilters();

  FilterFactory* const factory_;
  std::atomic<int> state_{kGraphIdle};
  Ticker* ticker_ = nullptr;
  int features_ = kGraphAllFeatures;

  Filter* capture_ = nullptr;
  Filter* capture_reader_ = nullptr;  // the card's reader inside the capture filter
  Filter* capture_resampler_ = nullptr;
  Filter* inear_tee_ = nullptr;
  Filter* ec_near_in_ = nullptr;
  Filter* ec_far_in_ = nullptr;
  Filter* ec_near_out_ = nullptr;
  Filter* ec_ = nullptr;
  Filter* send_gain_ = nullptr;
  Filter* send_mixer_ = nullptr;
  Filter* vad_ = nullptr;
  Filter* encoder_ = nullptr;
  Filter* sink_ = nullptr;
  Filter* source_ = nullptr;
  Filter* decoder_ = nullptr;
  Filter* decoder_concealment_ = nullptr;
  Filter* queue_control_ = nullptr;
  Filter* recv_gain_ = nullptr;
  Filter* record_tee_ = nullptr;
  Filter* playback_resampler_ = nullptr;
  Filter* playback_mixer_ = nullptr;
  Filter* writer_ = nullptr;
  Filter* record_mixer_ = nullptr;
  Filter* recorder_ = nullptr;

  int rate_ = 0;
  int channels_ = 0;
  bool ec_enabled_ = false;
  bool agc_enabled_ = false;
  int agc_level_ = 0;
  bool fixed_delay_ = false;
  uint8_t floor_switch_ = 0;
  bool talk_ = true;
  CustomRecorder* recorder_device_ = nullptr;
  CustomPlayer* player_device_ = nullptr;
  NetSinkCallback capture_callback_ = nullptr;
  void* capture_context_ = nullptr;
  TeePcmCallback inear_callback_ = nullptr;
  void* inear_context_ = nullptr;
  int inear_rate_ = -1;
  int inear_channels_ = -1;
  int inear_bufsize_ = -1;
  bool use_44100_ = false;
  int rate_44100_ = 16000;
  int channels_44100_ = 1;
  std::mutex record_mu_;
  std::string record_path_;
  bool has_record_path_ = false;
  bool recording_ = false;
};

}  // namespace Kiv

#endif  // KIV_AUDIO_AUDIO_GRAPH_H_

// Two real WebRTC calls on one rtc::Thread: a send stream fed by a KivVideoTrackSource through a
// KivSendFramePath, whose RTP and RTCP loop through a recording transport into a receive stream
// of the other call (and the receiver's RTCP back).
#ifndef KIV_TESTS_WEBRTC_KIV_CALL_LOOPBACK_H_
#define KIV_TESTS_WEBRTC_KIV_CALL_LOOPBACK_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "api/call/transport.h"
#include "api/rtc_event_log/rtc_event_log.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/video/builtin_video_bitrate_allocator_factory.h"
#include "call/call.h"
#include "media/engine/internal_decoder_factory.h"
#include "media/engine/internal_encoder_factory.h"
#include "rtc_base/thread.h"

namespace kivtest {

struct WirePacket {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  size_t size = 0;
  int64_t sent_us = 0;
};

struct SenderReport {
  uint32_t ssrc = 0;
  int64_t ntp_unix_ms = 0;  // the report's NTP time as Unix ms
  uint32_t rtp_timestamp = 0;
};

// Records what goes on the wire and hands it, on the call thread, to the other call.
class LoopTransport : public webrtc::Transport {
 public:
  explicit LoopTransport(rtc::Thread* call_thread) : call_thread_(call_thread) {}

  // On the call thread.
  void Connect(webrtc::Call* from, webrtc::Call* to) {
    from_ = from;
    to_ = to;
  }

  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

  std::vector<WirePacket> packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<SenderReport> sender_reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  void deliver(const uint8_t* packet, size_t length, webrtc::MediaType media);

  rtc::Thread* const call_thread_;
  std::atomic<webrtc::Call*> from_{nullptr};  // the call whose packets these are
  webrtc::Call* to_ = nullptr;                // on the call thread only
  mutable std::mutex mutex_;
  std::vector<WirePacket> packets_;
  std::vector<SenderReport> reports_;
};

// Decoded frames of the receive stream.
class RenderSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override;
  int count() const;
  webrtc::VideoFrame last() const;
  // Waits until `n` frames arrived or `timeout_ms` passed; returns the count.
  int waitFor(int n, int timeout_ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;
  std::vector<webrtc::VideoFrame> last_;
};

enum class Picture {
  kHalves,  // dark left half, bright right half, a small moving block
  kNoise,   // a new random picture each frame (large, hard to compress)
};

struct SendSettings {
  std::string codec = "VP8";
  uint32_t ssrc = 1111;
  int width = 320;
  int height = 240;
  int fps = 30;
  int min_bps = 50000;
  int start_bps = 300000;
  int max_bps = 800000;
  int call_max_bps = -1;  // the call's cap on its bandwidth estimate (-1 none)
  // Field trials of both calls beyond WebRTC's defaults (key -> value).
  std::map<std::string, std::string> field_trials;
};

// WebRTC's field trials, with a few keys of the test's own on top.
class TestFieldTrials : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(absl::string_view key) const override;
  std::map<std::string, std::string> overrides;

 private:
  webrtc::FieldTrialBasedConfig base_;
};

class CallLoopback {
 public:
  CallLoopback();
  ~CallLoopback();

  // Each on the call thread, blocking.
  void CreateCalls(const SendSettings& settings);
  void StartSend();
  // `tap` may be null; `kiv_decoders` chooses the skipping decoder factory.
  void StartReceive(rtc::scoped_refptr<Kiv::KivRemoteEncodedFrameTap> tap, bool kiv_decoders = true);
  void StopAll();

  // Pushes frames from a thread of its own at the configured rate until StopFeeding.
  // `stamp` (optional) sets each frame's capture times before it enters the source.
  void StartFeeding(Picture picture, std::function<void(webrtc::VideoFrame&, int index)> stamp = nullptr);
  void StopFeeding();

  void OnCallThread(std::function<void()> work) { call_thread_->BlockingCall([&] { work(); }); }

  LoopTransport& send_transport() { return *send_transport_; }
  RenderSink& renderer() { return renderer_; }
  Kiv::KivSendFramePath& send_path() { return *send_path_; }
  Kiv::KivVideoTrackSource& source() { return *source_; }
  webrtc::VideoReceiveStreamInterface* receive_stream() { return receive_stream_; }
  const SendSettings& settings() const { return settings_; }

  // Media packets of the send stream's SSRC on the wire.
  std::vector<WirePacket> mediaPackets() const;

 private:
  std::unique_ptr<rtc::Thread> call_thread_;
  std::unique_ptr<webrtc::TaskQueueFactory> task_queue_factory_;
  webrtc::RtcEventLogNull event_log_;
  TestFieldTrials field_trials_;
  webrtc::InternalEncoderFactory encoder_factory_;
  std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> allocator_factory_;
  Kiv::KivVideoDecoderFactory kiv_decoder_factory_;
  webrtc::InternalDecoderFactory plain_decoder_factory_;
  std::unique_ptr<LoopTransport> send_transport_;
  std::unique_ptr<LoopTransport> rtcp_transport_;
  RenderSink renderer_;
  SendSettings settings_;

  rtc::scoped_refptr<Kiv::KivVideoTrackSource> source_;
  std::unique_ptr<Kiv::KivSendFramePath> send_path_;
  std::unique_ptr<webrtc::Call> sender_call_;
  std::unique_ptr<webrtc::Call> receiver_call_;
  webrtc::VideoSendStream* send_stream_ = nullptr;
  webrtc::VideoReceiveStreamInterface* receive_stream_ = nullptr;

  std::thread feeder_;
  std::atomic<bool> feeding_{false};
};

}  // namespace kivtest

#endif  // KIV_TESTS_WEBRTC_KIV_CALL_LOOPBACK_H_

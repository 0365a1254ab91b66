// Kiv::VideoEngine: construction and teardown, the blocking post to the task queue, the call and the
// encoder configuration (the user's request, the server's online parameters, the bitrate rule).
#include "video/video_engine.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "api/rtc_event_log/rtc_event_log.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/units/time_delta.h"
#include "api/video/builtin_video_bitrate_allocator_factory.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "call/call.h"
#include "media/engine/internal_decoder_factory.h"
#include "media/engine/internal_encoder_factory.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "rtc_base/event.h"
#include "rtc_base/thread.h"
#include "system_wrappers/include/field_trial.h"
#include "video/config/encoder_stream_factory.h"
#include "video/config/video_encoder_config.h"

#include "ChannelEngine/fec_coder.h"
#include "audio/codec_timing.h"
#include "audio/neteq_bridge.h"
#include "foundation/clock.h"
#include "foundation/log_front.h"
#include "foundation/startup_tables.h"
#include "foundation/jni_env.h"
#include "video/gpu/gpu_filters.h"
#include "video/audio_clock_release.h"
#include "video/java_texture_buffer.h"
#include "video/java_video_glue.h"
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "video/video_engine_items.h"

namespace Kiv {

namespace {

constexpr int kMaxQp = 56;
// H.264 streams count an SPS/PPS/IDR sequence as a key frame.
constexpr char kFieldTrials[] = "WebRTC-SpsPpsIdrIsH264Keyframe/Enabled/";

// The members kbps and difference count only when found is true; an empty table leaves found false
// and both at 0.
struct TableChoice {
  bool found = false;
  int32_t kbps = 0;
  int64_t difference = 0;
};

// The row whose width x height lies nearest to width x height; on a tie the first in table order.
TableChoice nearestRow(const ResolutionBitrateTable& table, int64_t width, int64_t height) {
  TableChoice choice;
  // Only the areas are compared, so 360x640 and 640x360 are equally near. For a wanted 500x500
  // (250000), a 640x360 row (230400) is off by 19600 and beats a 640x480 row (307200), which is
  // off by 57200.
  const int64_t wanted = width * height;
  for (const auto& [size, kbps] : table) {
    const int64_t difference = std::llabs(static_cast<int64_t>(size.first) * size.second - wanted);
    if (!choice.found || difference < choice.difference) {
      choice.found = true;
      choice.kbps = kbps;
      choice.difference = difference;
    }
  }
  return choice;
}

}  // namespace

// The name serves as the SDP format name and as the input of PayloadStringToCodecType. The switch
// has no default: a number cast to the enum, as buildEncoderConfig does with the online codec, can
// lie outside the three names and then reaches the error below.
std::string codecTypeToString(VIDEO_CODEC_TYPE codec) {
  switch (codec) {
    case VIDEO_CODEC_VP8:
      return "VP8";
    case VIDEO_CODEC_H264:
      return "H264";
    case VIDEO_CODEC_VP9:
      return "VP9";
  }
  kiv_error_ext("codecTypeToString Unable to identify video codec: %d", static_cast<int>(codec));
  return "";
}

int codecTypeToPayloadType(VIDEO_CODEC_TYPE codec) {
  switch (codec) {
    case VIDEO_CODEC_VP8:
    case VIDEO_CODEC_H264:
    case VIDEO_CODEC_VP9:
      return kVideoPayloadType;
  }
  kiv_error_ext("codecTypeToPayloadType Unable to identify video codec: %d", static_cast<int>(codec));
  return kUnknownVideoPayloadType;
}

// Decides from the first two bytes: the top two bits must say version 2, and the second byte must
// be one of the listed packet types. In RTP that byte is the marker bit plus the payload type, so
// the marker with payload type 96 gives 224 and is not taken for RTCP, while payload types 72 to
// 79 with the marker set give 200 to 207 and are.
bool isRtcpPacket(const uint8_t* packet, size_t length) {
  if (packet == nullptr || length < 4) return false;
  if ((packet[0] & 0xC0) != 0x80) return false;
  const uint8_t type = packet[1];
  return type == 192 || type == 195 || (type >= 200 && type <= 207);
}

// Blocks until the closure has run or been dropped, so closures may capture the caller's locals by
// reference. The caller must not hold a lock the closure takes, or the two wait for each other. A
// null queue or an empty closure returns at once with nothing run.
void SendTask(webrtc::TaskQueueBase* queue, std::function<void()> closure) {
  if (queue == nullptr || !closure) return;
  // Waiting on the queue from the queue itself could never end: run in place.
  if (queue->IsCurrent()) {
    closure();
    return;
  }
  // Signals when the task goes away, run or dropped by a queue that is being deleted.
  struct Done {
    explicit Done(rtc::Event* event) : event(event) {}
    ~Done() { event->Set(); }
    rtc::Event* event;
  };
  rtc::Event done;
  // The event lives on this stack frame and the task holds only a pointer to it; the endless wait
  // below keeps it alive until Done has set it.
  queue->PostTask([closure = std::move(closure), signal = std::make_unique<Done>(&done)]() mutable {
    closure();
    // Let go of what the closure holds before the caller is released.
    closure = nullptr;
    signal.reset();
  });
  // The first argument is the time limit, none here; the second only makes WebRTC log a warning
  // once the wait passes 10 seconds.
  done.Wait(rtc::Event::kForever, webrtc::TimeDelta::Millis(10000));
}

VideoEngine::VideoEngine(VideoDataObserver* dataObserver, VideoEventObserver* eventObserver)
    : dataObserver_(dataObserver), eventObserver_(eventObserver) {
  eventLog_ = std::make_unique<webrtc::RtcEventLogNull>();
  taskQueueFactory_ = webrtc::CreateDefaultTaskQueueFactory();
  taskQueue_ = rtc::Thread::Create();
  taskQueue_->SetName("KivVideoTaskQueue", nullptr);
  taskQueue_->Start();
  payloadMediaTypes_ = payload_media_type_map();
  signalingThread_ = rtc::Thread::Create();
  workerThread_ = rtc::Thread::Create();

  encoderFactory_ = std::make_unique<KivVideoEncoderFactory>(std::make_unique<webrtc::InternalEncoderFactory>());
  encoderFactory_->SetH264KeyFrameInterval(keyFrameInterval_);
  bitrateAllocatorFactory_ = webrtc::CreateBuiltinVideoBitrateAllocatorFactory();
  encoderConfig_ = std::make_unique<webrtc::VideoEncoderConfig>();
  fieldTrials_ = std::make_unique<webrtc::FieldTrialBasedConfig>();
  // Its H.264 decoders stand aside while the application takes the encoded H.264 frames.
  decoderFactory_ = std::make_unique<KivVideoDecoderFactory>(std::make_unique<webrtc::InternalDecoderFactory>());

  signalingThread_->Start();
  workerThread_->Start();

  beautyProcessor_ = std::make_unique<VideoBeautyProcessor>();
  beautyProcessor_->init(kGPUFormatNV12, kGPUFormatYUV420P);

  // Audio and video RTP timestamps count from the same millisecond.
  const uint32_t origin = static_cast<uint32_t>(currentTimeMs());
  // One clock reading is stored for both; two readings could fall on different milliseconds and
  // leave audio and video offset. The cast keeps the low 32 bits of the millisecond count.
  codec_timing_store(audio_rtp_start_timestamp, origin);
  video_rtp_start_timestamp.store(origin);
  // Every remote user's audio playout position feeds that user's video release (the table the
  // reports go to lives for the process, so it never points into a destroyed engine).
  set_audio_playout_reporter(&storeAudioPlayoutPosition);
}

// Takes things down from the users to what they use: capture and streams, then the call, then the
// views, while the task queue is still there for them. Only then does the queue stop, and the
// remaining members are reset by hand so that the order does not hinge on their declaration.
VideoEngine::~VideoEngine() {
  startLocalCapture(false);
  stopVideoSendStream();
  stopAllVideoRecvStream();
  destroyCall();
  setLocalVideoView(VideoView{});
  removeAllRemoteVideoView();
  // The beauty hook must not outlive the engine it points to.
  if (beautyHookInstalled_) RegisterBeautyFrameCallback(nullptr, nullptr);
  // Finishes the task that runs and drops the rest.
  taskQueue_->Stop();
  taskQueue_.reset();
  // Nothing is queued once the tasks above ran; a dropped task's view calls would be.
  runViewCalls();
  resetOnlineVideoParams();
  set_online_rate_table({});
  beautyProcessor_->release();
  beautyProcessor_.reset();
  receivers_.clear();
  viewItems_.clear();
  decoderFactory_.reset();
  sendPath_.reset();
  localSource_ = nullptr;
  encoderConfig_.reset();
  bitrateAllocatorFactory_.reset();
  encoderFactory_.reset();
  call_.reset();
  workerThread_.reset();
  signalingThread_.reset();
  // The call was configured with raw pointers to this factory and to the event log, so both go
  // after the call.
  taskQueueFactory_.reset();
  eventLog_.reset();
}

webrtc::TaskQueueBase* VideoEngine::taskQueue() const { return taskQueue_.get(); }

rtc::scoped_refptr<LocalVideoSource> VideoEngine::localVideoSource() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return localSource_;
}

// ---- the call ----

void VideoEngine::createCall() {
  // Comes back only when doCreateCall has finished, so the caller must not hold mutex_ here: the
  // task takes it on the queue's thread.
  SendTask(taskQueue_.get(), [this] { doCreateCall(); });
}

void VideoEngine::doCreateCall() {
  kiv_info_ext("create video call");
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (call_) {
    kiv_warning_ext("video call already created");
    return;
  }
  // WebRTC keeps the pointer and not a copy, so the string has to be a constant with static
  // storage. It is set before the call is built so that the call sees the trial.
  webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials);
  // Fills current_, from which the call's minimum and start bitrates are taken just below.
  buildEncoderConfig();

  webrtc::Call::Config config(eventLog_.get());
  callMinBitrateBps_ = static_cast<int32_t>(current_.minBitrateBps);
  callStartBitrateBps_ = static_cast<int32_t>(current_.targetBitrateBps);
  config.bitrate_config.min_bitrate_bps = callMinBitrateBps_;
  config.bitrate_config.start_bitrate_bps = callStartBitrateBps_;
  config.bitrate_config.max_bitrate_bps = callMaxBitrateBps_;
  config.task_queue_factory = taskQueueFactory_.get();
  config.trials = fieldTrials_.get();
  // WebRTC's call on a send controller without the random RTP timestamp offset and with the
  // pacing switch.
  call_.reset(CreateKivCall(config));
  recoveredReceiver_ = dynamic_cast<webrtc::RecoveredPacketReceiver*>(call_.get());
  transportCall_.store(call_.get());
  call_->SignalChannelNetworkState(webrtc::MediaType::VIDEO, webrtc::kNetworkUp);

  // The old send path was built on the old source, so it goes before that source is replaced.
  sendPath_.reset();
  releaseCapturerObserverUnlocked(lock);
  localSource_ = rtc::make_ref_counted<LocalVideoSource>();
  sendPath_ = std::make_unique<KivSendFramePath>(localSource_.get());
  // The camera's frames come in through this Java object (none without a VM).
  capturerObserver_ = CreateJavaCapturerObserver(getJniEnv(), localSource_);
  kiv_info_ext("video call created");
}

void VideoEngine::destroyCall() {
  runOnQueue([this] { doDestroyCall(); });
}

void VideoEngine::doDestroyCall() {
  kiv_info_ext("destroy video call");
  // The loop over the receivers takes begin() afresh each time because it relies on
  // doStopVideoRecvStream to remove the entry; if one stayed in receivers_, the loop would not
  // end.
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  // A call cannot go while it still holds streams.
  if (sendStreamStarted_) doStopVideoSendStream();
  while (!receivers_.empty()) doStopVideoRecvStream(receivers_.begin()->first);
  releaseCapturerObserverUnlocked(lock);
  // The view's renderer leaves the source, which a late external frame may still hold; the sink
  // itself stays for the next call's source.
  if (localSink_ && localSource_) localSource_->removeViewSink(localSink_.get());
  sendPath_.reset();
  localSource_ = nullptr;
  // Cleared before the call is deleted, so that code loading the pointer from now on gets null and
  // not a dead call.
  transportCall_.store(nullptr);
  recoveredReceiver_ = nullptr;
  call_.reset();
  kiv_info_ext("video call destroyed");
}

// ---- encoder configuration ----

void VideoEngine::setVideoEncoderConfiguration(const VideoEncoderConfiguration& cfg) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An online value of -1 means not set; any other value overrides the field of cfg. The
    // override is applied here and not in buildEncoderConfig, so sizes and rates arriving later
    // through setOnlineVideoParams leave userConfig_ as it is until the next call of this method.
    userConfig_.width = online_.en_w != -1 ? online_.en_w : cfg.width;
    largestWidth_ = std::max(largestWidth_, cfg.width);
    userConfig_.height = online_.en_h != -1 ? online_.en_h : cfg.height;
    largestHeight_ = std::max(largestHeight_, cfg.height);
    if (online_.en_fps != -1) {
      userConfig_.framerate = online_.en_fps;
      // Without an online minimum, half the online rate is used, rounded down: en_fps 15 gives 7.
      userConfig_.minframerate = online_.en_min_fps != -1 ? online_.en_min_fps : online_.en_fps / 2;
    } else {
      userConfig_.framerate = cfg.framerate;
      userConfig_.minframerate = cfg.minframerate;
    }
    if (online_.en_rate != -1) {
      userConfig_.bitrate = online_.en_rate;
      userConfig_.minbitrate = online_.en_min_rate != -1 ? online_.en_min_rate : online_.en_rate / 2;
    } else {
      userConfig_.bitrate = cfg.bitrate;
      userConfig_.minbitrate = cfg.minbitrate;
    }
    userConfig_.orientation = cfg.orientation;
    userConfig_.mirror = cfg.mirror;
    mirror_sent_video.store(cfg.mirror == 1);
    buildEncoderConfig();
  }
  // Called after the lock is released: the task on the queue takes mutex_ itself and SendTask
  // waits for it, so holding the lock here could deadlock.
  reconfigureSendStream();
}

void VideoEngine::reconfigureSendStream() {
  SendTask(taskQueue_.get(), [this] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!sendStreamStarted_ || sendStream_ == nullptr) return;
    kiv_info_ext("reconfigure video encoder");
    // VideoEncoderConfig can be moved but not copied implicitly, so Copy() makes the one handed
    // over, and encoderConfig_ remains for the next rebuild.
    sendStream_->ReconfigureVideoEncoder(encoderConfig_->Copy());
  });
}

// Turns userConfig_ and the online codec into current_ and encoderConfig_. A running encoder sees
// nothing of it until reconfigureSendStream hands it a copy. Callers that already hold mutex_ can
// call this because the mutex is recursive.
void VideoEngine::buildEncoderConfig() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  current_.width = static_cast<uint32_t>(userConfig_.width);
  current_.height = static_cast<uint32_t>(userConfig_.height);
  current_.frameRate = userConfig_.framerate;

  const int32_t bitrate = userConfig_.bitrate;
  // Both 0 and -1 ask for an automatic bitrate from the tables. A request of 800000 gives target
  // 800000, maximum 1600000 and, with minbitrate -1, minimum 400000.
  if (bitrate != 0 && bitrate != -1) {
    current_.targetBitrateBps = static_cast<uint32_t>(bitrate);
    current_.maxBitrateBps = static_cast<uint32_t>(bitrate) * 2;
    current_.minBitrateBps =
        userConfig_.minbitrate != -1 ? static_cast<uint32_t>(userConfig_.minbitrate) : static_cast<uint32_t>(bitrate / 2);
  } else {
    const TableChoice fixed = nearestRow(resolution_bitrate_table(), current_.width, current_.height);
    const TableChoice online = nearestRow(online_rate_table(), current_.width, current_.height);
    int32_t kbps = fixed.kbps;
    // On equal distance the online row wins. With only the fixed table filled its row is used;
    // with both empty kbps stays 0, and so do the three rates.
    if (online.found && (!fixed.found || online.difference <= fixed.difference)) {
      kbps = online.kbps;
      kiv_info_ext("use online bitrate: %d", kbps * 1000);
    }
    uint32_t rate = static_cast<uint32_t>(kbps) * 1000;
    // The table is for 15 fps: scale up to 30 fps, leave faster rates as they are.
    if (current_.frameRate <= 30) {
      // At 15 fps the factor is 1 and at 30 fps it is 2: a 400 kbps row gives 400000 bps at 15,
      // 640000 at 24 and 800000 at 30.
      rate = static_cast<uint32_t>(static_cast<float>(rate) * 2.0f / 30.0f * static_cast<float>(current_.frameRate));
    }
    current_.targetBitrateBps = rate;
    current_.maxBitrateBps = rate * 2;
    current_.minBitrateBps = rate / 2;
  }

  current_.codec = online_.codec != -1 ? static_cast<VIDEO_CODEC_TYPE>(online_.codec) : defaultCodec_;
  const std::string payloadName = codecTypeToString(current_.codec);
  webrtc::VideoEncoderConfig& config = *encoderConfig_;
  config.codec_type = webrtc::PayloadStringToCodecType(payloadName);
  config.video_format = webrtc::SdpVideoFormat(payloadName);
  config.number_of_streams = 1;
  config.min_transmit_bitrate_bps = static_cast<int>(minTransmitBitrateBps_);
  config.max_bitrate_bps = static_cast<int>(current_.maxBitrateBps);

  webrtc::VideoStream layer;
  layer.width = current_.width;
  layer.height = current_.height;
  layer.max_framerate = current_.frameRate;
  layer.min_bitrate_bps = static_cast<int>(current_.minBitrateBps);
  layer.target_bitrate_bps = static_cast<int>(current_.targetBitrateBps);
  layer.max_bitrate_bps = static_cast<int>(current_.maxBitrateBps);
  layer.max_qp = kMaxQp;
  layer.num_temporal_layers = temporalLayers_;
  // Replaces whatever was there, so repeated rebuilds keep exactly one layer, in step with
  // number_of_streams.
  config.simulcast_layers.assign(1, layer);
  kiv_info_ext("config video send stream width: %d, height: %d, fps: %d, min: %d, max: %d, target: %d",
               static_cast<int>(current_.width), static_cast<int>(current_.height), current_.frameRate,
               static_cast<int>(current_.minBitrateBps), static_cast<int>(current_.maxBitrateBps),
               static_cast<int>(current_.targetBitrateBps));

  config.video_stream_factory =
      rtc::make_ref_counted<cricket::EncoderStreamFactory>(payloadName, kMaxQp, false, true);

  current_.keyFrameInterval = keyFrameInterval_;
  switch (current_.codec) {
    case VIDEO_CODEC_VP8: {
      webrtc::VideoCodecVP8 vp8 = webrtc::VideoEncoder::GetDefaultVp8Settings();
      vp8.automaticResizeOn = false;
      vp8.keyFrameInterval = keyFrameInterval_;
      config.encoder_specific_settings =
          rtc::make_ref_counted<webrtc::VideoEncoderConfig::Vp8EncoderSpecificSettings>(vp8);
      break;
    }
    case VIDEO_CODEC_VP9: {
      webrtc::VideoCodecVP9 vp9 = webrtc::VideoEncoder::GetDefaultVp9Settings();
      vp9.automaticResizeOn = false;
      vp9.keyFrameInterval = keyFrameInterval_;
      config.encoder_specific_settings =
          rtc::make_ref_counted<webrtc::VideoEncoderConfig::Vp9EncoderSpecificSettings>(vp9);
      break;
    }
    case VIDEO_CODEC_H264:
      // This WebRTC carries no H.264 specific settings in the encoder configuration: the encoder
      // factory hands the key frame interval to the H.264 encoder.
      config.encoder_specific_settings = nullptr;
      break;
    default:
      break;
  }
}

void VideoEngine::setOnlineVideoParams(int32_t codec, int32_t cap_w, int32_t cap_h, int32_t en_w, int32_t en_h,
                                       int32_t en_fps, int32_t en_min_fps, int32_t en_rate, int32_t en_min_rate,
                                       const std::vector<OnlineVideoRate>& rates) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only stored: the codec takes effect at the next buildEncoderConfig, and the encoder sizes
    // and rates at the next setVideoEncoderConfiguration, so a running stream does not change
    // here.
    online_ = OnlineVideoParams{codec, cap_w, cap_h, en_w, en_h, en_fps, en_min_fps, en_rate, en_min_rate};
  }
  ResolutionBitrateTable table;
  for (const OnlineVideoRate& rate : rates) table.emplace(std::make_pair(rate.width, rate.height), rate.kbps);
  set_online_rate_table(std::move(table));
}

void VideoEngine::setKeyFrameInterval(int32_t interval) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // VP8 and VP9 read this member at the next buildEncoderConfig, so a running stream of theirs
  // keeps its old interval until it is reconfigured.
  keyFrameInterval_ = interval;
  // H.264 takes it at its encoder's initialisation (the next stream or reconfiguration).
  encoderFactory_->SetH264KeyFrameInterval(interval);
}

// Makes the encoded picture follow the size given, but yields to the server: an online capture
// size or bitrate leaves everything as it was. With the switch off, a size that is not positive or
// an unchanged size, it also returns before any reconfiguration.
void VideoEngine::changeVideoEncoderForRemoteViews(int32_t width, int32_t height) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!remoteViewEncode_) return;
    if (width <= 0 || height <= 0) return;
    if (online_.cap_w != -1 || online_.cap_h != -1 || online_.en_rate != -1) {
      kiv_info_ext("ignore remote view encode as online param");
      return;
    }
    if (width == userConfig_.width && height == userConfig_.height) return;
    userConfig_.width = width;
    userConfig_.height = height;
    // The 0 sends buildEncoderConfig to the bitrate tables, so the rate follows the new size; a
    // bitrate the user had set for the old size is given up.
    userConfig_.bitrate = 0;
    buildEncoderConfig();
  }
  reconfigureSendStream();
}

// ---- state the channel engine reads and writes ----

void VideoEngine::setVideoFrameObserver(VideoFrameObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  frameObserver_.store(observer);
}
VideoFrameObserver* VideoEngine::videoFrameObserver() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frameObserver_.load();
}
void VideoEngine::setVideoEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  videoEnabled_ = enabled;
}
bool VideoEngine::videoEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return videoEnabled_;
}
void VideoEngine::setPublishingAllowed(bool allowed) { publishingAllowed_.store(allowed); }
bool VideoEngine::publishingAllowed() const { return publishingAllowed_.load(); }
void VideoEngine::resetFirstFrameFlags() {
  firstLocalFrameReported_.store(false);
  firstPublishedReported_.store(false);
}
void VideoEngine::setDefaultCodec(VIDEO_CODEC_TYPE codec) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  defaultCodec_ = codec;
}
VIDEO_CODEC_TYPE VideoEngine::defaultCodec() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return defaultCodec_;
}
void VideoEngine::setFrontCamera(bool front) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  frontCamera_ = front;
}
bool VideoEngine::frontCamera() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frontCamera_;
}
void VideoEngine::setExternalVideoSource(bool enabled, bool useTexture) {
  // TextureBufferImpl.toI420 works from here on, before the first texture frame is pushed.
  if (enabled && useTexture) LoadJavaTextureTypes(getJniEnv());
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  externalVideo_ = enabled;
  externalVideoUseTexture_ = useTexture;
}
bool VideoEngine::externalVideoSourceEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return externalVideo_;
}
void VideoEngine::setRemoteViewEncode(bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  remoteViewEncode_ = on;
}
void VideoEngine::setOnlineBeauty(bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  onlineBeauty_.store(on);
}
bool VideoEngine::onlineBeauty() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return onlineBeauty_.load();
}
void VideoEngine::setBeautyOptions(const BeautyOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  beautyOptions_ = options;
  // The two levels are also kept as atomics, so they can be read without mutex_; such a reader may
  // for a moment see one new and one old level.
  beautySmoothing_.store(options.smoothnessLevel);
  beautyWhitening_.store(options.lighteningLevel);
}
BeautyOptions VideoEngine::beautyOptions() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return beautyOptions_;
}
bool VideoEngine::sendStreamStarted() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return sendStreamStarted_;
}
bool VideoEngine::localViewSet() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return localView_.view != 0;
}
bool VideoEngine::isCapturing() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return capturing_;
}
VideoEncoderConfiguration VideoEngine::userEncoderConfiguration() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return userConfig_;
}
OnlineVideoParams VideoEngine::onlineVideoParams() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return online_;
}
void VideoEngine::resetOnlineVideoParams() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Does not touch userConfig_, so overrides already merged there stay until the encoder is
  // configured again.
  online_ = OnlineVideoParams{};
}
// What the last buildEncoderConfig worked out, by value; a running encoder may still use older
// numbers until it is reconfigured.
VideoEncoderParams VideoEngine::encoderParams() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return current_;
}
FecRepairSender* VideoEngine::videoFecSender() { return videoFecView_.load(); }

}  // namespace Kiv

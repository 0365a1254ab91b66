// Kiv::VideoEngine: the local send stream, one receive stream per remote user, the packet paths in
// both directions and the statistics snapshots.
#include <algorithm>
#include <utility>

#include "api/rtp_parameters.h"
#include "call/call.h"
#include "call/video_send_stream.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "media/engine/internal_decoder_factory.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "rtc_base/network/sent_packet.h"
#include "rtc_base/time_utils.h"
#include "video/config/video_encoder_config.h"

#include "ChannelEngine/channel_engine_backend.h"
#include "ChannelEngine/fec_coder.h"
#include "foundation/log_front.h"
#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "video/audio_clock_release.h"
#include "video/video_engine.h"
#include "video/video_engine_items.h"

// Entry point for code that holds only an engine pointer. A null engine is ignored, and otherwise
// one position is stored for the user, which a later step of that user's receive stream reads.
void setCurrentAudioTsForVideoRecvStream(Kiv::VideoEngine* engine, unsigned uid, unsigned timestampMs) {
  if (engine != nullptr) engine->setCurrentAudioTsForVideoRecvStream(uid, timestampMs);
}

namespace Kiv {

namespace {

// Shared by both directions. The send stream keeps packets this long to answer retransmission
// requests, and on a receive stream a nonzero value is what makes WebRTC ask for lost packets.
constexpr int kNackHistoryMs = 1000;
// In bytes, well under the usual 1500-byte Ethernet MTU, which leaves room for the headers that
// travel in front of the RTP packet.
constexpr size_t kMaxRtpPacketSize = 1000;

// Returns exactly one extension: the transport-wide sequence number or the absolute send time.
// Send and receive streams are configured from this same function and the same flag, because
// congestion control works only if both ends agree on the extension and its id.
std::vector<webrtc::RtpExtension> rtpExtensions(bool transportWideCc) {
  if (transportWideCc) {
    return {webrtc::RtpExtension(webrtc::RtpExtension::kTransportSequenceNumberUri,
                                 kTransportSequenceNumberExtensionId)};
  }
  return {webrtc::RtpExtension(webrtc::RtpExtension::kAbsSendTimeUri, kAbsSendTimeExtensionId)};
}

}  // namespace

// ---- the local source ----

void LocalVideoSource::onCapturedFrame(const webrtc::VideoFrame& frame) {
  int adaptedWidth = 0, adaptedHeight = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
  // AdaptFrame answers false when the frame is to be dropped, for example because no sink wants it
  // or the frame rate must come down. Otherwise it gives the region to cut out and the size to
  // scale it to.
  if (!AdaptFrame(frame.width(), frame.height(), frame.timestamp_us(), &adaptedWidth, &adaptedHeight, &cropWidth,
                  &cropHeight, &cropX, &cropY)) {
    return;
  }
  // An unchanged size means nothing is cut or scaled, so the original buffer goes on without a
  // copy.
  if (adaptedWidth == frame.width() && adaptedHeight == frame.height()) {
    OnFrame(frame);
    return;
  }
  // Copying a VideoFrame shares its buffer and keeps the timestamp and rotation. Only the buffer
  // is then replaced, so the caller's frame stays as it was.
  webrtc::VideoFrame adapted(frame);
  adapted.set_video_frame_buffer(
      frame.video_frame_buffer()->CropAndScale(cropX, cropY, cropWidth, cropHeight, adaptedWidth, adaptedHeight));
  OnFrame(adapted);
}

void LocalVideoSource::onJavaFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int rotationDegrees,
                                   int64_t timestampNs) {
  if (!buffer) return;
  webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
  // Brings any angle into 0 to 359 first: -90 gives (-90 + 360) % 360 = 270 and 450 gives 90. An
  // angle that is no quarter turn, such as 45, is treated as 0.
  switch (((rotationDegrees % 360) + 360) % 360) {
    case 90: rotation = webrtc::kVideoRotation_90; break;
    case 180: rotation = webrtc::kVideoRotation_180; break;
    case 270: rotation = webrtc::kVideoRotation_270; break;
    default: break;
  }
  int64_t timestampUs;
  {
    // The aligner learns the offset between the two clocks from frame to frame, so its state needs
    // the lock. The lock ends before delivery, so a slow sink does not hold up another thread
    // here.
    std::lock_guard<std::mutex> lock(alignerMutex_);
    // Both arguments are in microseconds: the sender's time of 1,500,000 ns becomes 1500. The
    // current time is the reference that the translated value is held to.
    timestampUs = aligner_.TranslateTimestamp(timestampNs / rtc::kNumNanosecsPerMicrosec, rtc::TimeMicros());
  }
  onCapturedFrame(webrtc::VideoFrame::Builder()
                      .set_video_frame_buffer(buffer)
                      .set_rotation(rotation)
                      .set_timestamp_us(timestampUs)
                      .build());
}

// ---- a remote user's sink and receive item ----

void VideoSinkWrapper::setInnerSink(std::unique_ptr<rtc::VideoSinkInterface<webrtc::VideoFrame>> sink) {
  // Declared before the lock, so it is destroyed after the lock is released and the old renderer's
  // destructor runs outside the mutex. Since OnFrame holds the mutex while it renders, no frame is
  // still inside the old sink by then. A null `sink` just detaches the view.
  std::unique_ptr<rtc::VideoSinkInterface<webrtc::VideoFrame>> old;
  std::lock_guard<std::mutex> lock(mutex_);
  old = std::move(innerSink_);
  innerSink_ = std::move(sink);
}

// The user id itself is the media SSRC, and the retransmission SSRC is derived from it. The send
// stream uses the same rtxSsrcFor, so both ends reach the same number without signalling it.
RemoteVideoReceiverItem::RemoteVideoReceiverItem(VideoEngine* engine, uint32_t uid, VIDEO_CODEC_TYPE codec)
    : engine(engine), remoteSsrc(uid), rtxSsrc(rtxSsrcFor(uid)), codec(codec) {}

// A negative base counts as 0 and the sum is capped: 200 + 80 asks for 280, while 9950 + 100 asks
// for 10000. Before the stream exists and after it is stopped there is nothing to set.
void RemoteVideoReceiverItem::applyPlayoutDelay(int extraMs) {
  if (stream == nullptr) return;
  // WebRTC takes at most 10 s of base minimum delay.
  stream->SetBaseMinimumPlayoutDelayMs(std::min(10000, std::max(0, baseDelayMs) + extraMs));
}

// The call owns the stream and the stream sends through this item, so doStopVideoRecvStream must
// have destroyed the stream before the item goes. Here that rule is only checked and logged.
RemoteVideoReceiverItem::~RemoteVideoReceiverItem() {
  if (stream != nullptr) kiv_error_ext("remote view receiver item delete but stream is not null");
}

bool RemoteVideoReceiverItem::SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) {
  kiv_error_ext("remote receive stream should not send rtp packet");
  return true;
}

// Feedback about a remote user's stream goes out under that user's SSRC, whereas the engine's own
// transport passes 0. Without a data observer the packet is dropped, yet true is returned so that
// the stream does not see a transport failure.
bool RemoteVideoReceiverItem::SendRtcp(const uint8_t* packet, size_t length) {
  if (engine->dataObserver_ != nullptr) {
    engine->dataObserver_->sendVideoFrame(remoteSsrc, packet, length, kVideoPacketRtcp, false);
  }
  return true;
}

// ---- the engine's transport ----

bool VideoEngine::SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) {
  // The atomic is read once into a local, so the check and the use see the same pointer, and no
  // engine lock is needed on this per-packet path.
  if (webrtc::Call* call = transportCall_.load()) {
    rtc::PacketInfo info;
    info.packet_type = rtc::PacketType::kData;
    info.included_in_feedback = options.included_in_feedback;
    info.included_in_allocation = options.included_in_allocation;
    info.packet_size_bytes = length;
    // Tells the congestion control when packet_id left. The receiver's feedback is later matched
    // to this record, so without it the bandwidth estimate has no send times to compare with.
    call->OnSentPacket(rtc::SentPacket(options.packet_id, rtc::TimeMillis(), info));
  }
  if (dataObserver_ != nullptr) {
    dataObserver_->sendVideoFrame(0, packet, length, kVideoPacketRtp, options.is_retransmit);
    // The exchange stands last on purpose. The flag is used up only when publishing is allowed and
    // somebody can be told, and even if two threads send at once just one of them reports.
    if (publishingAllowed_.load() && eventObserver_ != nullptr && !firstPublishedReported_.exchange(true)) {
      eventObserver_->onFirstLocalVideoFramePublished();
    }
  }
  return true;
}

bool VideoEngine::SendRtcp(const uint8_t* packet, size_t length) {
  if (dataObserver_ != nullptr) dataObserver_->sendVideoFrame(0, packet, length, kVideoPacketRtcp, false);
  return true;
}

// ---- the send stream ----

void VideoEngine::startVideoSendStream(uint32_t ssrc) {
  // SendTask returns only after the task has run on the engine's queue, so the stream exists, or
  // the attempt has failed, when this call returns.
  SendTask(taskQueue_.get(), [this, ssrc] { doStartVideoSendStream(ssrc); });
}

void VideoEngine::doStartVideoSendStream(uint32_t ssrc) {
  kiv_info_ext("start video send stream");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!call_) {
    kiv_error_ext("video call not created yet");
    return;
  }
  // A running stream is left as it is and not restarted. A new SSRC or codec takes effect only
  // after a stop.
  if (sendStreamStarted_) {
    kiv_error_ext("video send stream already started");
    return;
  }
  // Must come before the stream is created, since encoderConfig_ is copied into it below.
  buildEncoderConfig();
  sendSsrc_ = ssrc;
  rtxSsrc_ = rtxSsrcFor(ssrc);

  // The engine itself is the stream's transport, so the packets of this stream arrive in the
  // SendRtp and SendRtcp above.
  webrtc::VideoSendStream::Config config(this);
  config.rtp.ssrcs = {sendSsrc_};
  config.rtp.rtx.ssrcs = {rtxSsrc_};
  // Name and payload type come from the same two functions that a receive stream uses for its
  // decoder entry, which keeps the numbers on both ends in step.
  config.rtp.payload_name = codecTypeToString(current_.codec);
  config.rtp.payload_type = codecTypeToPayloadType(current_.codec);
  config.rtp.nack.rtp_history_ms = kNackHistoryMs;
  // Retransmitted packets travel under their own SSRC and payload type, so the receiver can tell
  // them from the media and unwrap them.
  config.rtp.rtx.payload_type = kVideoRtxPayloadType;
  config.rtp.max_packet_size = kMaxRtpPacketSize;
  config.rtp.extensions = rtpExtensions(transportWideCc_);
  config.encoder_settings.encoder_factory = encoderFactory_.get();
  config.encoder_settings.bitrate_allocator_factory = bitrateAllocatorFactory_.get();
  config.suspend_below_min_bitrate = suspendBelowMinBitrate_;

  // Made and published before the stream starts, because packets can leave as soon as Start()
  // runs. A coder that already exists is kept.
  if (!videoFec_) {
    videoFec_ = std::make_unique<FecRepairSender>(FecMedia::kVideo);
    videoFecView_.store(videoFec_.get());
  }

  // The call takes its own copies, so the engine can keep using encoderConfig_ afterwards.
  sendStream_ = call_->CreateVideoSendStream(config.Copy(), encoderConfig_->Copy());
  // The source is attached before Start. BALANCED lets WebRTC give up resolution as well as frame
  // rate when the encoder or the network cannot keep up.
  sendStream_->SetSource(sendPath_.get(), webrtc::DegradationPreference::BALANCED);
  sendStream_->Start();
  sendStreamStarted_ = true;
  kiv_info_ext("video send stream started");
}

void VideoEngine::stopVideoSendStream() {
  SendTask(taskQueue_.get(), [this] { doStopVideoSendStream(); });
}

void VideoEngine::doStopVideoSendStream() {
  kiv_info_ext("stop video send stream");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!sendStreamStarted_) {
    kiv_info_ext("video send stream not started yet");
    return;
  }
  if (sendStream_ != nullptr) {
    // The order matters: sending stops, then the source is detached so that no captured frame
    // reaches a stream being torn down, and only then is the stream destroyed. The pointer is
    // cleared because the call has freed the object.
    sendStream_->Stop();
    sendStream_->SetSource(nullptr, webrtc::DegradationPreference::BALANCED);
    call_->DestroyVideoSendStream(sendStream_);
    sendStream_ = nullptr;
  }
  sendStreamStarted_ = false;
  // No RTP leaves the destroyed stream any more, so nobody sends through the FEC coder.
  videoFecView_.store(nullptr);
  // The published pointer was cleared just before, so it does not outlive the coder that is freed
  // here.
  if (videoFec_) videoFec_->reset();
  videoFec_.reset();
  kiv_info_ext("video send stream stopped");
}

// ---- receive streams ----

void VideoEngine::startVideoRecvStream(uint32_t uid, uint32_t localSsrc, VIDEO_CODEC_TYPE codec, int32_t delayMs) {
  // Goes through runOnQueue and not a bare SendTask because starting may queue calls to the Java
  // view, which must run after the task has let go of the engine's lock.
  runOnQueue([this, uid, localSsrc, codec, delayMs] { doStartVideoRecvStream(uid, localSsrc, codec, delayMs); });
}

void VideoEngine::doStartVideoRecvStream(uint32_t uid, uint32_t localSsrc, VIDEO_CODEC_TYPE codec,
                                         int32_t delayMs) {
  kiv_info_ext("start video recv stream for remote user: %u, codec: %d", uid, static_cast<int>(codec));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!call_) {
    kiv_error_ext("video call not created yet");
    return;
  }
  // A running stream wins over the new request. An entry that is not started is replaced by the
  // assignment at the end.
  auto existing = receivers_.find(uid);
  if (existing != receivers_.end() && existing->second->started) {
    kiv_warning_ext("video recv stream for remote user: %u already started", uid);
    return;
  }

  // Allocated on the heap because its address is handed out below as the stream's transport and
  // must not move. It enters receivers_ only at the end, complete and started.
  auto item = std::make_shared<RemoteVideoReceiverItem>(this, uid, codec);
  const std::string payloadName = codecTypeToString(codec);
  const int payloadType = codecTypeToPayloadType(codec);
  // The application takes a remote user's H.264 frames only when it asked before the stream
  // started. They are offered by the stream's own decoder wrapper, so it sees exactly the frames
  // WebRTC decided to decode (complete, with their references), and a frame it takes is not decoded.
  webrtc::VideoDecoderFactory* decoders = decoderFactory_.get();
  if (codec == VIDEO_CODEC_H264 && remoteEncodedFrameObserver() != nullptr) {
    item->encodedFrameDecoders = std::make_unique<KivVideoDecoderFactory>(
        std::make_unique<webrtc::InternalDecoderFactory>(),
        KivDecoderFrameTap{this, uid, &VideoEngine::forwardRemoteEncodedFrame});
    decoders = item->encodedFrameDecoders.get();
  }
  item->config = std::make_unique<webrtc::VideoReceiveStreamInterface::Config>(item.get(), decoders);
  webrtc::VideoReceiveStreamInterface::Config& config = *item->config;
  config.rtp.remote_ssrc = uid;
  config.rtp.local_ssrc = localSsrc;
  // Lets an end that sends no media of its own measure the round-trip time through extended RTCP
  // reports.
  config.rtp.rtcp_xr.receiver_reference_time_report = true;
  config.rtp.transport_cc = transportWideCc_;
  config.rtp.nack.rtp_history_ms = kNackHistoryMs;
  config.rtp.rtx_ssrc = item->rtxSsrc;
  // Tells WebRTC which media payload type a retransmitted packet gets back once its wrapper is
  // removed.
  config.rtp.rtx_associated_payload_types[kVideoRtxPayloadType] = kVideoPayloadType;
  config.rtp.extensions = rtpExtensions(transportWideCc_);
  // The stream knows only this one decoder, so a user who changes codec needs a stop and a new
  // start.
  config.decoders.emplace_back(webrtc::SdpVideoFormat(payloadName), payloadType);

  // A reference into the map: a missing user gets an empty slot, which the next line fills. The
  // item may already exist with a view that was set before the stream, and it stays when the
  // stream goes.
  std::shared_ptr<RemoteVideoViewItem>& view = viewItems_[uid];
  if (!view) view = std::make_shared<RemoteVideoViewItem>(this, uid);
  // Decoded frames wait for the user's audio clock in front of the view's sink.
  RemoteVideoReceiverItem* rawItem = item.get();
  // The frame path is stream, release, view sink. The callback captures a raw item pointer because
  // the item owns the release; a shared pointer there would be a cycle and neither would be freed.
  // `view` is passed along with the bare sink pointer that belongs to it.
  item->audioClockRelease = std::make_unique<AudioClockFrameRelease>(
      uid, view->sink.get(), view, [] { return disable_video_time_sync.load() != 0; },
      [rawItem](int extraMs) { rawItem->applyPlayoutDelay(extraMs); });
  config.renderer = item->audioClockRelease.get();
  view->sink->resetFirstFrame();

  item->stream = call_->CreateVideoReceiveStream(config.Copy());
  // Nothing is held back yet, so the asked delay is set without an extra part. Zero or a negative
  // value leaves WebRTC's own default in force.
  if (delayMs > 0) {
    kiv_info_ext("video recv stream for delay %d", delayMs);
    item->baseDelayMs = delayMs;
    item->stream->SetBaseMinimumPlayoutDelayMs(delayMs);
  }
  // The Java view is prepared only while a stream runs. The call is merely queued here and is made
  // after the lock is released.
  if (view->view != 0) initRenderView(view->view);
  item->stream->Start();
  item->audioClockRelease->start(taskQueue_.get());
  item->started = true;
  receivers_[uid] = item;
  kiv_info_ext("video recv stream for remote user: %u started", uid);
}

void VideoEngine::stopVideoRecvStream(uint32_t uid) {
  runOnQueue([this, uid] { doStopVideoRecvStream(uid); });
}

void VideoEngine::doStopVideoRecvStream(uint32_t uid) {
  kiv_info_ext("stop video recv stream for remote user: %u", uid);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = receivers_.find(uid);
  if (it == receivers_.end() || !it->second->started) {
    kiv_info_ext("video recv stream for remote user: %u not started yet", uid);
  } else {
    RemoteVideoReceiverItem& item = *it->second;
    // The release stops first, since it passes frames on and calls applyPlayoutDelay on the item,
    // whose stream is about to go.
    if (item.audioClockRelease) item.audioClockRelease->stop();
    // A later stream of the same user must not be timed against the audio position of this one.
    clearAudioPlayoutPosition(uid);
    // The stream belongs to the call and can be destroyed only through it. Without a call the
    // pointer is just forgotten.
    if (item.stream != nullptr && call_) {
      item.stream->Stop();
      call_->DestroyVideoReceiveStream(item.stream);
    }
    item.stream = nullptr;
    item.config.reset();
    item.started = false;
    // The view item and its reference stay in the map, so a new stream for the user finds the view
    // again and prepares it anew.
    auto view = viewItems_.find(uid);
    if (view != viewItems_.end() && view->second->view != 0) deInitRenderView(view->second->view);
    kiv_info_ext("video recv stream for remote user: %u stopped", uid);
  }
  // Last, because `item` above refers into this entry. An entry that was never started is removed
  // here too.
  if (it != receivers_.end()) receivers_.erase(it);
}

void VideoEngine::stopAllVideoRecvStream() {
  runOnQueue([this] {
    // Each round removes the first entry, started or not, so the loop ends. A range-for would be
    // left with an invalid iterator. doStopVideoRecvStream takes the lock again, which works
    // because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    while (!receivers_.empty()) doStopVideoRecvStream(receivers_.begin()->first);
  });
}

void VideoEngine::resetVideoRecvStreamDelay(int32_t delayMs) {
  SendTask(taskQueue_.get(), [this, delayMs] {
    kiv_info_ext("reset all recv stream delay: %d", delayMs);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& [uid, item] : receivers_) {
      // Changes only the streams present now; one started later brings its own delay. With 120 ms
      // held for the audio clock, a new base of 300 asks WebRTC for 420.
      item->baseDelayMs = delayMs;
      if (item->stream != nullptr) {
        item->applyPlayoutDelay(item->audioClockRelease ? item->audioClockRelease->extraDelayMs() : 0);
      }
    }
  });
}

// ---- incoming packets ----

void VideoEngine::pushRemoteVideoData(uint32_t uid, const uint8_t* data, int32_t length) {
  deliverRemoteVideo(uid, data, length, false);
}

void VideoEngine::pushRebuiltVideoData(uint32_t uid, const uint8_t* data, int32_t length) {
  deliverRemoteVideo(uid, data, length, true);
}

// Works in two stages. On the caller's thread the header is stripped, the packet is checked
// against the user's stream and copied, and the hook runs. The rest happens on the engine's queue,
// where the call may be touched.
void VideoEngine::deliverRemoteVideo(uint32_t uid, const uint8_t* data, int32_t length, bool rebuilt) {
  if (data == nullptr || length < kVideoProtocolHeaderLength) return;
  const uint8_t* packet = data + kVideoProtocolHeaderLength;
  const size_t packetLength = static_cast<size_t>(length - kVideoProtocolHeaderLength);

  const bool rtcp = isRtcpPacket(packet, packetLength);
  // Only RTP is protected by repair packets.
  if (rebuilt && rtcp) return;
  // RTCP can concern any of the call's streams, so it goes in as ANY and skips the checks on
  // payload type and SSRC.
  webrtc::MediaType mediaType = webrtc::MediaType::ANY;
  int codec = 0;
  if (!rtcp) {
    // An RTP packet needs at least its fixed header.
    if (packetLength < 12) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = receivers_.find(uid);
    if (it == receivers_.end() || !it->second->started || it->second->remoteSsrc != uid) return;
    // The call takes RTP only for a known media type: one it cannot map is no stream's, and any
    // room member can send it.
    const int payloadType = packet[1] & 0x7F;
    // The top bit of the second byte is the marker, so it is masked off: 0xE0 becomes 0x60, which
    // is payload type 96.
    auto type = payloadMediaTypes_.find(payloadType);
    if (type == payloadMediaTypes_.end()) {
      // Every drop is counted but only the first is logged, since such packets can arrive hundreds
      // of times a second.
      if (unmappedPayloadTypeDrops_.fetch_add(1) == 0) {
        kiv_warning_ext("drop video rtp of user: %u with unmapped payload type: %d", uid, payloadType);
      }
      return;
    }
    mediaType = static_cast<webrtc::MediaType>(type->second);
    RemoteVideoReceiverItem& item = *it->second;
    // The call routes by SSRC: a user's packets may only feed that user's own streams.
    const uint32_t ssrc = (uint32_t{packet[8]} << 24) | (uint32_t{packet[9]} << 16) | (uint32_t{packet[10]} << 8) |
                          uint32_t{packet[11]};
    // The SSRC is stored with its highest byte first, so bytes 00 00 03 E9 are 1001. Only the
    // media SSRC and its retransmission partner pass.
    if (ssrc != item.remoteSsrc && ssrc != item.rtxSsrc) {
      if (foreignSsrcDrops_.fetch_add(1) == 0) {
        kiv_warning_ext("drop video rtp of user: %u with foreign ssrc: %u", uid, ssrc);
      }
      return;
    }
    // Copied out so that the item is not touched after the lock is gone, when the queue may remove
    // it.
    codec = static_cast<int>(item.codec);
  }
  // The hook runs without the engine's lock: it may call back into the SDK.
  rtc::CopyOnWriteBuffer buffer(packet, packetLength);
  if (!rtcp) {
    // The hook sees (and may change) the copy that goes to the call, never the caller's bytes.
    if (PacketObserver hook = videoPacketObserver()) {
      // The hook may rewrite bytes in place but cannot change the length, which is passed by
      // value.
      hook(uid, codec, buffer.MutableData(), static_cast<int>(packetLength));
    }
  }
  // Taken here and not inside the task, so that waiting on the queue does not look like network
  // delay to the congestion control.
  const int64_t arrivalUs = rtc::TimeMicros();
  // The call lives and dies on the queue, so the task finds it there or finds none.
  taskQueue_->PostTask([this, mediaType, buffer = std::move(buffer), arrivalUs, rebuilt]() mutable {
    if (!call_) return;
    // A rebuilt packet arrives a block late: seen by the congestion control as received, it would
    // read as a queue building up and pull the sender's bitrate down.
    if (rebuilt && recoveredReceiver_ != nullptr) {
      // Without a recovered-packet receiver, a rebuilt packet falls through and is delivered like
      // an ordinary one.
      recoveredReceiver_->OnRecoveredPacket(buffer.cdata(), buffer.size());
      return;
    }
    call_->Receiver()->DeliverPacket(mediaType, std::move(buffer), arrivalUs);
  });
}

// Called by the audio playout threads after every decoded block: one value stored whole, no lock,
// no wait. The user's receive stream reads it on its release task.
void VideoEngine::setCurrentAudioTsForVideoRecvStream(uint32_t uid, uint32_t timestampMs) {
  storeAudioPlayoutPosition(uid, timestampMs);
}

bool VideoEngine::forwardRemoteEncodedFrame(void* engine, uint32_t uid, const std::string& codec, const uint8_t* data,
                                            uint32_t size, uint32_t rtpTimestamp) {
  // Read for each frame. If the application removes its observer while the stream runs, the answer
  // becomes true, which means WebRTC decodes the frame itself.
  EncodedFrameObserver observer = remoteEncodedFrameObserver();
  if (engine == nullptr || observer == nullptr) return true;
  return observer(uid, codec.c_str(), data, size, rtpTimestamp);
}

// ---- statistics ----

bool VideoEngine::getVideoSendStats(VideoSendStats* out) {
  // False means that no numbers were taken, and then *out is left untouched.
  if (out == nullptr) return false;
  bool taken = false;
  // WebRTC's streams answer only on the queue they were made on.
  SendTask(taskQueue_.get(), [&] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!sendStreamStarted_ || sendStream_ == nullptr) return;
    const webrtc::VideoSendStream::Stats stats = sendStream_->GetStats();
    // Filled in a local and copied out when complete, so the caller never sees half a snapshot.
    VideoSendStats snapshot;
    snapshot.inputWidth = sendPath_ ? sendPath_->last_input_width() : 0;
    snapshot.inputHeight = sendPath_ ? sendPath_->last_input_height() : 0;
    snapshot.inputFrameRate = stats.input_frame_rate;
    // The map is ordered by SSRC and only its first entry is reported. Before the stream has any
    // substream, these fields keep their defaults.
    if (!stats.substreams.empty()) {
      const auto& [ssrc, substream] = *stats.substreams.begin();
      snapshot.ssrc = ssrc;
      snapshot.encodedWidth = substream.width;
      snapshot.encodedHeight = substream.height;
      snapshot.retransmitBitrateBps = substream.retransmit_bitrate_bps;
    }
    snapshot.encodeFrameRate = stats.encode_frame_rate;
    snapshot.encodeUsagePercent = stats.encode_usage_percent;
    snapshot.avgEncodeTimeMs = stats.avg_encode_time_ms;
    snapshot.targetMediaBitrateBps = stats.target_media_bitrate_bps;
    snapshot.mediaBitrateBps = stats.media_bitrate_bps;
    snapshot.framesEncoded = stats.frames_encoded;
    snapshot.sendBandwidthBps = call_ ? call_->GetStats().send_bandwidth_bps : 0;
    *out = snapshot;
    taken = true;
  });
  return taken;
}

void VideoEngine::getVideoReceiveStats(std::vector<VideoReceiveStats>* out) {
  // Results are appended and the vector is not cleared, so a reused one still holds the old
  // entries.
  if (out == nullptr) return;
  SendTask(taskQueue_.get(), [&] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An estimate for the whole call, so the same number is repeated in every user's snapshot.
    const int32_t recvBandwidth = call_ ? call_->GetStats().recv_bandwidth_bps : 0;
    for (auto& [uid, item] : receivers_) {
      if (!item->started || item->stream == nullptr) continue;
      const webrtc::VideoReceiveStreamInterface::Stats stats = item->stream->GetStats();
      VideoReceiveStats snapshot;
      snapshot.uid = uid;
      snapshot.ssrc = stats.ssrc != 0 ? stats.ssrc : item->remoteSsrc;
      snapshot.width = stats.width;
      snapshot.height = stats.height;
      snapshot.decodeMs = stats.decode_ms;
      snapshot.decodeFrameRate = stats.decode_frame_rate;
      snapshot.networkFrameRate = stats.network_frame_rate;
      snapshot.renderFrameRate = stats.render_frame_rate;
      snapshot.freezeCount = stats.freeze_count;
      snapshot.framesDropped = stats.frames_dropped;
      // Taking the difference also moves the starting point: totals of 10 and then 14 dropped
      // frames give 4. Two independent callers would therefore split the counts between them.
      const KivReceiveStatsDeltaKeeper::Deltas deltas = item->statsDeltas.Take(stats.frames_dropped, stats.freeze_count);
      snapshot.freezesSincePrevious = deltas.freezes;
      snapshot.framesDroppedSincePrevious = deltas.frames_dropped;
      snapshot.framesDecoded = stats.frames_decoded;
      snapshot.framesRendered = stats.frames_rendered;
      snapshot.totalBitrateBps = stats.total_bitrate_bps;
      snapshot.recvBandwidthBps = recvBandwidth;
      out->push_back(snapshot);
    }
  });
}

void VideoEngine::getCallBandwidthStats(int32_t* sendBps, int32_t* recvBps) {
  // Both values stay 0 when there is no call, and either output pointer may be null.
  int32_t send = 0, recv = 0;
  SendTask(taskQueue_.get(), [&] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!call_) return;
    const webrtc::Call::Stats stats = call_->GetStats();
    send = stats.send_bandwidth_bps;
    recv = stats.recv_bandwidth_bps;
  });
  if (sendBps != nullptr) *sendBps = send;
  if (recvBps != nullptr) *recvBps = recv;
}

}  // namespace Kiv

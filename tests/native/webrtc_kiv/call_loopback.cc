/*
 * Runs a sending and a receiving WebRTC call in one process and records what passes between them.
 * Fed frames go through the source and send path into the encoder, out through the send transport,
 * and across the call thread to the receiving call, whose decoded frames land in the sink. The
 * receiver's RTCP returns through a second transport. CreateCalls must come before StartSend and
 * StartReceive, since both use the calls and settings it stores; teardown runs in the reverse
 * direction, feeder first.
 */
#include "call_loopback.h"

#include <chrono>
#include <random>

#include "api/make_ref_counted.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/video_codec.h"
#include "call/video_receive_stream.h"
#include "call/video_send_stream.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "video/config/encoder_stream_factory.h"
#include "video/config/video_encoder_config.h"

namespace kivtest {

namespace {

// The casts come before the shifts because a byte of 0x80 or more moved up 24 bits would overflow
// a signed int.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr uint32_t kReceiverLocalSsrc = 0x5150;
constexpr int kPayloadType = 96;

}  // namespace

std::string TestFieldTrials::Lookup(absl::string_view key) const {
  // An override wins even if its value is empty; WebRTC's own trials are asked only about keys
  // missing from the map.
  auto it = overrides.find(std::string(key));
  return it != overrides.end() ? it->second : base_.Lookup(key);
}

bool LoopTransport::SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) {
  // 12 bytes is the fixed RTP header. Anything shorter is not recorded, but is still delivered.
  if (length >= 12) {
    WirePacket p;
    // The top bit is the RTP marker, not part of the type: 0xE0 and 0x60 both give 96.
    p.payload_type = packet[1] & 0x7f;
    p.sequence_number = be16(packet + 2);
    p.timestamp = be32(packet + 4);
    p.ssrc = be32(packet + 8);
    p.size = length;
    p.sent_us = rtc::TimeMicros();
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(p);
  }
  // As the video engine does: tell the sending call, so its controller sees every sent packet.
  if (webrtc::Call* from = from_.load()) {
    rtc::PacketInfo info;
    info.included_in_feedback = options.included_in_feedback;
    info.included_in_allocation = options.included_in_allocation;
    info.packet_size_bytes = length;
    from->OnSentPacket(rtc::SentPacket(options.packet_id, rtc::TimeMillis(), info));
  }
  deliver(packet, length, webrtc::MediaType::VIDEO);
  return true;
}

bool LoopTransport::SendRtcp(const uint8_t* packet, size_t length) {
  size_t offset = 0;
  while (offset + 4 <= length) {
    const uint8_t* p = packet + offset;
    // The RTCP length field counts 32-bit words minus one, so a value of 6 means 28 bytes. Walking
    // by it finds sender reports anywhere in a compound packet.
    size_t size = (size_t(be16(p + 2)) + 1) * 4;
    if (offset + size > length) break;
    // Type 200 is a sender report; 28 bytes hold its header, SSRC and sender info, so the reads up
    // to byte 19 stay inside.
    if (p[1] == 200 && size >= 28) {
      SenderReport r;
      r.ssrc = be32(p + 4);
      uint32_t seconds = be32(p + 8);
      uint32_t fraction = be32(p + 12);
      // NTP counts seconds from 1900 and Unix from 1970, 2208988800 seconds apart. The fraction is
      // in units of 1/2^32 second: 0x80000000 * 1000 >> 32 gives 500 ms.
      r.ntp_unix_ms = (int64_t(seconds) - 2208988800LL) * 1000 + ((uint64_t(fraction) * 1000) >> 32);
      r.rtp_timestamp = be32(p + 16);
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(r);
    }
    offset += size;
  }
  deliver(packet, length, webrtc::MediaType::ANY);
  return true;
}

void LoopTransport::deliver(const uint8_t* packet, size_t length, webrtc::MediaType media) {
  // The bytes are copied because the task runs after the caller's packet memory may be gone.
  rtc::CopyOnWriteBuffer buffer(packet, length);
  // Taken before posting, so time spent waiting in the call thread's queue does not look like
  // network delay.
  int64_t arrival_us = rtc::TimeMicros();
  call_thread_->PostTask([this, buffer, media, arrival_us] {
    // Checked when the task runs, not when it is posted: packets still queued after StopAll
    // disconnects the transport are dropped.
    if (to_) to_->Receiver()->DeliverPacket(media, buffer, arrival_us);
  });
}

void RenderSink::OnFrame(const webrtc::VideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  // A vector of at most one element stands in for an empty state, as VideoFrame has no default
  // constructor.
  last_.assign(1, frame);
  changed_.notify_all();
}

int RenderSink::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

webrtc::VideoFrame RenderSink::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_.at(0);
}

int RenderSink::waitFor(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // `n` is a total since the sink was made, not a number of further frames. On timeout the
  // returned count is below `n`.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ >= n; });
  return count_;
}

CallLoopback::CallLoopback()
    : call_thread_(rtc::Thread::Create()),
      task_queue_factory_(webrtc::CreateDefaultTaskQueueFactory()),
      allocator_factory_(webrtc::CreateBuiltinVideoBitrateAllocatorFactory()),
      kiv_decoder_factory_(std::make_unique<webrtc::InternalDecoderFactory>()) {
  // WebRTC's info lines would drown the test output.
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  call_thread_->SetName("KivVideoTaskQueue", nullptr);
  call_thread_->Start();
  send_transport_ = std::make_unique<LoopTransport>(call_thread_.get());
  rtcp_transport_ = std::make_unique<LoopTransport>(call_thread_.get());
  source_ = rtc::make_ref_counted<Kiv::KivVideoTrackSource>();
  send_path_ = std::make_unique<Kiv::KivSendFramePath>(source_.get());
}

CallLoopback::~CallLoopback() {
  // The feeder must end before the streams go, and the call thread must still be running for
  // StopAll's blocking call.
  StopFeeding();
  StopAll();
  call_thread_->Stop();
}

void CallLoopback::CreateCalls(const SendSettings& settings) {
  settings_ = settings;
  // Set before the calls are made, because their config points at this object.
  field_trials_.overrides = settings.field_trials;
  OnCallThread([&] {
    webrtc::Call::Config config(&event_log_);
    config.task_queue_factory = task_queue_factory_.get();
    config.trials = &field_trials_;
    config.bitrate_config.min_bitrate_bps = settings.min_bps;
    config.bitrate_config.start_bitrate_bps = settings.start_bps;
    config.bitrate_config.max_bitrate_bps = settings.call_max_bps;
    sender_call_.reset(Kiv::CreateKivCall(config));
    receiver_call_.reset(Kiv::CreateKivCall(config));
    sender_call_->SignalChannelNetworkState(webrtc::MediaType::VIDEO, webrtc::kNetworkUp);
    receiver_call_->SignalChannelNetworkState(webrtc::MediaType::VIDEO, webrtc::kNetworkUp);
    send_transport_->Connect(sender_call_.get(), receiver_call_.get());
    // No sending call is given here: this transport carries the receiver's RTCP, and only SendRtp
    // reports sent packets.
    rtcp_transport_->Connect(nullptr, sender_call_.get());
  });
}

void CallLoopback::StartSend() {
  OnCallThread([&] {
    webrtc::VideoSendStream::Config config(send_transport_.get());
    config.rtp.ssrcs.push_back(settings_.ssrc);
    config.rtp.payload_name = settings_.codec;
    config.rtp.payload_type = kPayloadType;
    config.rtp.nack.rtp_history_ms = 1000;
    config.rtp.max_packet_size = 1000;
    // The extension id 2 must match the one in StartReceive, or the receiver could not read the
    // transport sequence numbers its feedback is built from.
    config.rtp.extensions.emplace_back(webrtc::RtpExtension::kTransportSequenceNumberUri, 2);
    config.encoder_settings.encoder_factory = &encoder_factory_;
    config.encoder_settings.bitrate_allocator_factory = allocator_factory_.get();

    webrtc::VideoEncoderConfig encoder;
    encoder.codec_type = webrtc::PayloadStringToCodecType(settings_.codec);
    encoder.video_format = webrtc::SdpVideoFormat(settings_.codec);
    encoder.number_of_streams = 1;
    encoder.max_bitrate_bps = settings_.max_bps;
    encoder.simulcast_layers.resize(1);
    webrtc::VideoStream& layer = encoder.simulcast_layers[0];
    layer.width = settings_.width;
    layer.height = settings_.height;
    layer.max_framerate = settings_.fps;
    layer.min_bitrate_bps = settings_.min_bps;
    layer.target_bitrate_bps = settings_.start_bps;
    layer.max_bitrate_bps = settings_.max_bps;
    layer.max_qp = 56;
    layer.num_temporal_layers = 1;
    encoder.video_stream_factory =
        rtc::make_ref_counted<cricket::EncoderStreamFactory>(settings_.codec, 56, false, true);

    send_stream_ = sender_call_->CreateVideoSendStream(std::move(config), std::move(encoder));
    // The stream pulls from the send path, not from the source directly, so the path's handling
    // applies to what is encoded.
    send_stream_->SetSource(send_path_.get(), webrtc::DegradationPreference::BALANCED);
    send_stream_->Start();
  });
}

void CallLoopback::StartReceive(rtc::scoped_refptr<Kiv::KivRemoteEncodedFrameTap> tap, bool kiv_decoders) {
  OnCallThread([&] {
    // The cast gives both branches of the conditional a common pointer type.
    webrtc::VideoReceiveStreamInterface::Config config(
        rtcp_transport_.get(), kiv_decoders ? static_cast<webrtc::VideoDecoderFactory*>(&kiv_decoder_factory_)
                                            : &plain_decoder_factory_);
    config.rtp.remote_ssrc = settings_.ssrc;
    config.rtp.local_ssrc = kReceiverLocalSsrc;
    config.rtp.transport_cc = true;
    config.rtp.nack.rtp_history_ms = 1000;
    config.rtp.extensions.emplace_back(webrtc::RtpExtension::kTransportSequenceNumberUri, 2);
    config.decoders.emplace_back(webrtc::SdpVideoFormat(settings_.codec), kPayloadType);
    config.renderer = &renderer_;
    config.frame_transformer = tap;
    receive_stream_ = receiver_call_->CreateVideoReceiveStream(std::move(config));
    receive_stream_->Start();
  });
}

void CallLoopback::StopAll() {
  OnCallThread([&] {
    // The null checks let StopAll run again, or before any stream exists, as the destructor calls
    // it regardless.
    if (send_stream_) {
      send_stream_->Stop();
      sender_call_->DestroyVideoSendStream(send_stream_);
      send_stream_ = nullptr;
    }
    if (receive_stream_) {
      receiver_call_->DestroyVideoReceiveStream(receive_stream_);
      receive_stream_ = nullptr;
    }
    // Disconnecting comes before the calls are destroyed, so deliveries queued behind this task
    // find no call.
    send_transport_->Connect(nullptr, nullptr);
    rtcp_transport_->Connect(nullptr, nullptr);
    sender_call_.reset();
    receiver_call_.reset();
  });
}

void CallLoopback::StartFeeding(Picture picture, std::function<void(webrtc::VideoFrame&, int)> stamp) {
  // Must be set before the thread starts, or its loop could end at once. A running feeder has to
  // be stopped first: assigning over a joinable std::thread terminates the process.
  feeding_.store(true);
  feeder_ = std::thread([this, picture, stamp] {
    // The fixed seed makes the noise pictures the same in every run.
    std::mt19937 random(7);
    const int width = settings_.width, height = settings_.height;
    auto interval = std::chrono::microseconds(1000000 / settings_.fps);
    auto next = std::chrono::steady_clock::now();
    for (int index = 0; feeding_.load(); ++index) {
      // A new buffer per frame, since sinks and the encoder may still hold a reference to the
      // previous one.
      rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
      for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
        for (int x = 0; x < width; ++x) {
          if (picture == Picture::kNoise) {
            row[x] = static_cast<uint8_t>(random());
          } else {
            // The block moves 2 pixels per frame and wraps at half the width: at width 320, index
            // 85 gives 170 % 160 = 10, so columns 10 to 25. It stays in rows 8 to 23, above the
            // area the mirror test averages.
            bool block = y >= 8 && y < 24 && x >= (index * 2) % (width / 2) && x < (index * 2) % (width / 2) + 16;
            row[x] = block ? 128 : (x < width / 2 ? 20 : 230);
          }
        }
      }
      // 128 is neutral chroma, so the picture is grey. The loop covers whole strides, padding
      // included.
      for (int i = 0; i < buffer->ChromaHeight() * buffer->StrideU(); ++i) buffer->MutableDataU()[i] = 128;
      for (int i = 0; i < buffer->ChromaHeight() * buffer->StrideV(); ++i) buffer->MutableDataV()[i] = 128;
      webrtc::VideoFrame frame =
          webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(rtc::TimeMicros()).build();
      // Runs on the feeder thread, after the local capture time is set, so whatever `stamp`
      // captures must stay alive until StopFeeding returns.
      if (stamp) stamp(frame, index);
      source_->OnFrame(frame);
      // Deadlines advance by a fixed step (33333 us at 30 fps) rather than from the current time,
      // so drawing time does not lower the frame rate.
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });
}

void CallLoopback::StopFeeding() {
  feeding_.store(false);
  if (feeder_.joinable()) feeder_.join();
}

std::vector<WirePacket> CallLoopback::mediaPackets() const {
  std::vector<WirePacket> media;
  // Iterates over a copy, in sending order, so it can be called while packets are still going out.
  for (const WirePacket& p : send_transport_->packets())
    if (p.ssrc == settings_.ssrc && p.payload_type == kPayloadType) media.push_back(p);
  return media;
}

}  // namespace kivtest

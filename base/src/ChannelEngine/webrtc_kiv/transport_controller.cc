#include <random>

#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "call/rtp_transport_controller_send_factory.h"
#include "call/rtp_video_sender_interface.h"
#include "modules/utility/maybe_worker_thread.h"
#include "system_wrappers/include/clock.h"

namespace Kiv {

namespace {

// WebRTC's send transport controller with two changes made where its interface lets them in:
// the RTP state handed to new video senders, and the pacing factor.
class KivTransportControllerSend : public webrtc::RtpTransportControllerSendInterface {
 public:
  explicit KivTransportControllerSend(std::unique_ptr<webrtc::RtpTransportControllerSendInterface> inner)
      : inner_(std::move(inner)), pacing_(std::make_shared<Pacing>()) {
    pacing_->inner = inner_.get();
    applied_lift_.store(disable_video_pacing.load() != 0);
    postPacingUpdate();
  }

  ~KivTransportControllerSend() override {
    {
      // A pacing update still queued finds no controller and does nothing.
      std::lock_guard<std::mutex> lock(pacing_->mutex);
      pacing_->inner = nullptr;
    }
    inner_.reset();
  }

  webrtc::RtpVideoSenderInterface* CreateRtpVideoSender(
      const std::map<uint32_t, webrtc::RtpState>& suspended_ssrcs,
      const std::map<uint32_t, webrtc::RtpPayloadState>& states, const webrtc::RtpConfig& rtp_config,
      int rtcp_report_interval_ms, webrtc::Transport* send_transport, const webrtc::RtpSenderObservers& observers,
      webrtc::RtcEventLog* event_log, std::unique_ptr<webrtc::FecController> fec_controller,
      const webrtc::RtpSenderFrameEncryptionConfig& frame_encryption_config,
      rtc::scoped_refptr<webrtc::FrameTransformerInterface> frame_transformer) override {
    std::map<uint32_t, webrtc::RtpState> rtp_states = suspended_ssrcs;
    if (disable_video_time_sync.load() == 0) {
      // A restored state keeps its sequence number; a new one starts at a random one, as WebRTC's
      // own senders do. Only the timestamp offset is forced to 0.
      std::random_device random;
      for (uint32_t ssrc : rtp_config.ssrcs) {
        auto it = rtp_states.find(ssrc);
        if (it == rtp_states.end()) {
          webrtc::RtpState state;
          state.sequence_number = static_cast<uint16_t>(random() & 0x7fff);
          // A fresh sender's times, as WebRTC's packet sequencer starts them: RtpState's -1
          // defaults would reach RTX padding sent before the first media packet as a negative
          // capture time, which WebRTC refuses with a fatal check.
          state.capture_time_ms = 0;
          state.last_timestamp_time_ms = 0;
          it = rtp_states.emplace(ssrc, state).first;
        }
        it->second.start_timestamp = 0;
      }
    }
    return inner_->CreateRtpVideoSender(rtp_states, states, rtp_config, rtcp_report_interval_ms, send_transport,
                                        observers, event_log, std::move(fec_controller), frame_encryption_config,
                                        std::move(frame_transformer));
  }

  void SetPacingFactor(float pacing_factor) override {
    // Called by WebRTC on the controller's own queue: remember its wish and apply what holds now.
    pacing_->webrtc_factor.store(pacing_factor);
    applied_lift_.store(disable_video_pacing.load() != 0);
    pacing_->apply();
  }

  void OnSentPacket(const rtc::SentPacket& sent_packet) override {
    bool lift = disable_video_pacing.load() != 0;
    if (applied_lift_.exchange(lift) != lift) postPacingUpdate();
    inner_->OnSentPacket(sent_packet);
  }

  // The rest is WebRTC's.
  webrtc::MaybeWorkerThread* GetWorkerQueue() override { return inner_->GetWorkerQueue(); }
  webrtc::PacketRouter* packet_router() override { return inner_->packet_router(); }
  void DestroyRtpVideoSender(webrtc::RtpVideoSenderInterface* sender) override { inner_->DestroyRtpVideoSender(sender); }
  webrtc::NetworkStateEstimateObserver* network_state_estimate_observer() override {
    return inner_->network_state_estimate_observer();
  }
  webrtc::TransportFeedbackObserver* transport_feedback_observer() override {
    return inner_->transport_feedback_observer();
  }
  webrtc::RtpPacketSender* packet_sender() override { return inner_->packet_sender(); }
  void SetAllocatedSendBitrateLimits(webrtc::BitrateAllocationLimits limits) override {
    inner_->SetAllocatedSendBitrateLimits(limits);
  }
  void SetQueueTimeLimit(int limit_ms) override { inner_->SetQueueTimeLimit(limit_ms); }
  webrtc::StreamFeedbackProvider* GetStreamFeedbackProvider() override { return inner_->GetStreamFeedbackProvider(); }
  void RegisterTargetTransferRateObserver(webrtc::TargetTransferRateObserver* observer) override {
    inner_->RegisterTargetTransferRateObserver(observer);
  }
  void OnNetworkRouteChanged(absl::string_view transport_name, const rtc::NetworkRoute& network_route) override {
    inner_->OnNetworkRouteChanged(transport_name, network_route);
  }
  void OnNetworkAvailability(bool network_available) override { inner_->OnNetworkAvailability(network_available); }
  webrtc::RtcpBandwidthObserver* GetBandwidthObserver() override { return inner_->GetBandwidthObserver(); }
  int64_t GetPacerQueuingDelayMs() const override { return inner_->GetPacerQueuingDelayMs(); }
  absl::optional<webrtc::Timestamp> GetFirstPacketTime() const override { return inner_->GetFirstPacketTime(); }
  void EnablePeriodicAlrProbing(bool enable) override { inner_->EnablePeriodicAlrProbing(enable); }
  void OnReceivedPacket(const webrtc::ReceivedPacket& received_packet) override {
    inner_->OnReceivedPacket(received_packet);
  }
  void SetSdpBitrateParameters(const webrtc::BitrateConstraints& constraints) override {
    inner_->SetSdpBitrateParameters(constraints);
  }
  void SetClientBitratePreferences(const webrtc::BitrateSettings& preferences) override {
    inner_->SetClientBitratePreferences(preferences);
  }
  void OnTransportOverheadChanged(size_t transport_overhead_per_packet) override {
    inner_->OnTransportOverheadChanged(transport_overhead_per_packet);
  }
  void AccountForAudioPacketsInPacedSender(bool account_for_audio) override {
    inner_->AccountForAudioPacketsInPacedSender(account_for_audio);
  }
  void IncludeOverheadInPacedSender() override { inner_->IncludeOverheadInPacedSender(); }
  void EnsureStarted() override { inner_->EnsureStarted(); }

 private:
  // Shared with the updates queued on the controller's queue, which may outlive this object.
  struct Pacing {
    std::mutex mutex;
    webrtc::RtpTransportControllerSendInterface* inner = nullptr;  // guarded by mutex
    std::atomic<float> webrtc_factor{kWebRtcPacingFactor};

    // On the controller's queue.
    void apply() {
      std::lock_guard<std::mutex> lock(mutex);
      if (!inner) return;
      inner->SetPacingFactor(disable_video_pacing.load() != 0 ? kLiftedPacingFactor : webrtc_factor.load());
    }
  };

  void postPacingUpdate() {
    std::shared_ptr<Pacing> pacing = pacing_;
    inner_->GetWorkerQueue()->TaskQueueForPost()->PostTask([pacing] { pacing->apply(); });
  }

  std::unique_ptr<webrtc::RtpTransportControllerSendInterface> inner_;
  std::shared_ptr<Pacing> pacing_;
  std::atomic<bool> applied_lift_{false};
};

}  // namespace

std::unique_ptr<webrtc::RtpTransportControllerSendInterface> KivTransportControllerSendFactory::Create(
    const webrtc::RtpTransportConfig& config, webrtc::Clock* clock) {
  return std::make_unique<KivTransportControllerSend>(webrtc::RtpTransportControllerSendFactory().Create(config, clock));
}

webrtc::Call* CreateKivCall(const webrtc::Call::Config& config) {
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  KivTransportControllerSendFactory factory;
  return webrtc::Call::Create(config, clock, factory.Create(config.ExtractTransportConfig(), clock));
}

}  // namespace Kiv

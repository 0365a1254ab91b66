/*
 * Moves queued messages to an RTMP server from one worker thread. Push stamps a message with its
 * due time and appends it under mu_; Run connects, waits until the front message is due, wraps it
 * in an RTMP audio packet and sends it. A failed send discards the connection, and the next pass
 * of the loop builds a new one. The destructor clears running_, wakes the worker and joins it, so
 * whatever is still queued then is not sent.
 */
#include "media_service/rtmp_publisher.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

namespace kivpeer {

namespace {

// With 2000 messages waiting, Push drops the oldest before it appends, so the queue cannot outgrow
// this.
constexpr size_t kMaxQueued = 2000;

struct RtmpDeleter {
  // The close works on the session that the free releases, so it has to come first.
  void operator()(RTMP* r) const {
    RTMP_Close(r);
    RTMP_Free(r);
  }
};

}  // namespace

RtmpPublisher::RtmpPublisher(std::string url, std::function<void(const std::string&)> log,
                             int delay_ms)
    : url_(std::move(url)), log_(std::move(log)), delay_(std::max(delay_ms, 0)) {
  // Started in the body, when the members Run uses are already initialised.
  thread_ = std::thread([this] { Run(); });
}

RtmpPublisher::~RtmpPublisher() {
  {
    // Changing the flag under mu_ keeps a waiter from missing the wake-up between its check and
    // its sleep.
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
  thread_.join();
}

void RtmpPublisher::Push(Bytes message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    // One fixed delay on a steady clock keeps the queue in due order, so Run need only look at the
    // front.
    queue_.push_back({std::move(message), std::chrono::steady_clock::now() + delay_});
  }
  cv_.notify_one();
}

void RtmpPublisher::Run() {
  // A send to an RTMP server that went away must fail with EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  std::unique_ptr<RTMP, RtmpDeleter> rtmp;
  const auto start = std::chrono::steady_clock::now();
  // Sleeps for d but returns early, with false, once shutdown begins.
  auto wait_while_running = [this](std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [this] { return !running_; });
    return running_;
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!running_) break;
    }
    if (!rtmp) {
      std::unique_ptr<RTMP, RtmpDeleter> r(RTMP_Alloc());
      RTMP_Init(r.get());
      r->Link.timeout = 2;
      std::vector<char> url(url_.begin(), url_.end());
      url.push_back('\0');
      bool ok = RTMP_SetupURL(r.get(), url.data()) != 0;
      if (ok) {
        // Publishing has to be chosen before the connect calls, which act on it.
        RTMP_EnableWrite(r.get());
        ok = RTMP_Connect(r.get(), nullptr) != 0 && RTMP_ConnectStream(r.get(), 0) != 0;
      }
      if (!ok) {
        connected_ = false;
        if (!wait_while_running(std::chrono::milliseconds(500))) break;
        continue;
      }
      // Kept only once the stream is up; a failed attempt is released when r leaves scope.
      rtmp = std::move(r);
      connected_ = true;
      if (log_) log_("rtmp publishing to " + url_);
    }
    Bytes message;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(200),
                   [this] { return !running_ || !queue_.empty(); });
      if (!running_) break;
      if (queue_.empty()) continue;
      const auto due = queue_.front().due;
      if (due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, due, [this] { return !running_; });
        if (!running_) break;
      }
      message = std::move(queue_.front().message);
      queue_.pop_front();
    }
    // Reset leaves the chunk and body pointers alone: start from zero.
    RTMPPacket packet{};
    RTMPPacket_Reset(&packet);
    if (!RTMPPacket_Alloc(&packet, static_cast<uint32_t>(message.size()))) continue;
    packet.m_packetType = RTMP_PACKET_TYPE_AUDIO;
    packet.m_nChannel = 0x04;
    packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
    // Counted from the start of Run and not from the connect, so timestamps go on rising across
    // reconnects.
    packet.m_nTimeStamp = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              start)
            .count());
    packet.m_hasAbsTimestamp = 0;
    packet.m_nInfoField2 = rtmp->m_stream_id;
    packet.m_nBodySize = static_cast<uint32_t>(message.size());
    std::memcpy(packet.m_body, message.data(), message.size());
    const bool sent = RTMP_SendPacket(rtmp.get(), &packet, 0) != 0;
    RTMPPacket_Free(&packet);
    if (sent) {
      ++sent_;
    } else {
      // The failed message has already left the queue and is not sent again.
      rtmp.reset();
      connected_ = false;
    }
  }
}

}  // namespace kivpeer

// Publishes one room's audio to an RTMP server: each message is one adapted protocol packet sent
// as an RTMP audio message. Runs its own thread; connects (and reconnects) in the background.
#ifndef KIV_PEERS_MEDIA_SERVICE_RTMP_PUBLISHER_H_
#define KIV_PEERS_MEDIA_SERVICE_RTMP_PUBLISHER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "media_service/wire.h"

namespace kivpeer {

class RtmpPublisher {
 public:
  // With `delay_ms`, each message leaves no earlier than that long after it was queued.
  RtmpPublisher(std::string url, std::function<void(const std::string&)> log, int delay_ms = 0);
  ~RtmpPublisher();
  RtmpPublisher(const RtmpPublisher&) = delete;
  RtmpPublisher& operator=(const RtmpPublisher&) = delete;

  // Queues one message; the oldest are dropped while the server is unreachable.
  void Push(Bytes message);
  uint64_t sent() const { return sent_.load(); }
  bool connected() const { return connected_.load(); }

 private:
  void Run();

  const std::string url_;
  std::function<void(const std::string&)> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Queued {
    Bytes message;
    std::chrono::steady_clock::time_point due;
  };
  const std::chrono::milliseconds delay_;
  std::deque<Queued> queue_;
  bool running_ = true;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

}  // namespace kivpeer

#endif  // KIV_PEERS_MEDIA_SERVICE_RTMP_PUBLISHER_H_

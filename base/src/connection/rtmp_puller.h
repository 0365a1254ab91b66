// KivRtmpPuller: one per channel record. For an audience member whose room's audio comes as an RTMP
// stream, a thread "rplt" opens the stream, reads its audio messages (each one protocol packet) and
// hands them to its KivRtmpDataListener; it reports a failed or silent stream at most once per pull
// time-out.
#ifndef KIV_CONNECTION_RTMP_PULLER_H_
#define KIV_CONNECTION_RTMP_PULLER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Kiv {

class KivRtmpDataListener {
 public:
  // One RTMP audio message, on the puller thread; the bytes may be changed in place and are gone
  // after the call.
  virtual void onRtmpData(int32_t roomId, uint8_t* bytes, int length) = 0;
  // The stream could not be opened, or brought no audio, for a pull time-out.
  virtual void onRtmpFailure(int32_t roomId) = 0;

 protected:
  virtual ~KivRtmpDataListener() = default;
};

// Process-wide RTMP time-outs from the server configuration: connect (also each send and receive)
// and pull, in ms. Defaults 500 and 5000.
void setRtmpTimeouts(uint32_t connectTimeoutMs, uint32_t pullTimeoutMs);
uint32_t rtmpConnectTimeoutMs();
uint32_t rtmpPullTimeoutMs();

class KivRtmpPuller {
 public:
  KivRtmpPuller();
  // Stops the thread. When the last reference to the channel record drops on "rplt" itself, the
  // thread is told to end and finishes on its own.
  ~KivRtmpPuller();
  KivRtmpPuller(const KivRtmpPuller&) = delete;
  KivRtmpPuller& operator=(const KivRtmpPuller&) = delete;

  // 0, or -1 while the thread runs.
  int setListener(int32_t roomId, KivRtmpDataListener* listener);
  void setUrl(const std::string& url, const std::string& authParam, int32_t userId);
  // Starts "rplt" unless it runs already; returns 0.
  int start();
  // Ends and joins the thread. A connect or read in progress is cut short, so this returns within
  // moments, never later than the connect time-out.
  void stop();
  bool isRunning() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::mutex controlMutex_;  // start and stop
  std::unique_ptr<std::thread> thread_;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_RTMP_PULLER_H_

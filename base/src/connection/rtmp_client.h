// Kiv::RtmpClient: the one place that speaks to the RTMP library. A playing RTMP client in the steps
// the puller needs (create from a URL, time-outs, handshake, connect the application, play the
// stream, read one message), with millisecond time-outs and a blocking call that another thread can
// cut short.
//
// The RTMP protocol is libavformat's (maintained, and kept under security support by the
// distribution). It is opened as a byte stream and hands out the stream's messages as FLV tags,
// which Kiv::FlvTagReader cuts apart with every length checked; the chunk stream and the commands
// (chunk size, acknowledgements, pings, stream status) stay inside libavformat. All waiting goes
// through one interrupt callback, which ends a call when the client is interrupted or the call's
// time is up.
#ifndef KIV_CONNECTION_RTMP_CLIENT_H_
#define KIV_CONNECTION_RTMP_CLIENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "connection/flv_tag_reader.h"

struct AVIOContext;

namespace Kiv {

class RtmpClient {
 public:
  static constexpr uint8_t kAudioMessage = 8;

  // One whole RTMP message. `data` (audio only) is valid until the next read.
  struct Message {
    uint8_t type = 0;
    uint8_t* data = nullptr;
    int size = 0;
  };

  RtmpClient();
  ~RtmpClient();
  RtmpClient(const RtmpClient&) = delete;
  RtmpClient& operator=(const RtmpClient&) = delete;

  // Keeps the URL ("rtmp://host[:port]/app/stream[?query]"); false for anything else.
  bool create(const std::string& url);
  // Connect, send and receive time-outs in ms (at least 1), and the longest a stream may stay
  // silent after it was asked to play (the pull time-out).
  bool setTimeouts(int timeoutMs, int silenceMs);
  // Opens the stream: TCP connection, handshake, connect command and play, which libavformat runs
  // as one call that ends only when the first message of the stream has come. So the open may take
  // the time-out for each of those four steps, or the silence allowed after play, the longer.
  bool handshake();
  // The connect command was answered (part of the open).
  bool connectApp();
  // The stream plays (part of the open).
  bool playStream();
  // Reads the next whole message within the time-out. Audio comes with its bytes; other messages
  // with their type only. False on a failed or timed-out read; after a broken stream, always.
  bool readMessage(Message* out);

  // Any thread: makes a blocked or later call return false at once. The client is unusable after.
  void interrupt();

 private:
  static int interruptCallback(void* self);
  void setDeadline(int ms);

  std::string url_;
  int timeoutMs_ = 500;
  int openMs_ = 5000;
  AVIOContext* io_ = nullptr;
  bool open_ = false;
  bool broken_ = false;
  std::atomic<bool> interrupted_{false};
  std::atomic<int64_t> deadlineMs_{0};  // monotonic ms after which waits end; 0 = none
  std::atomic<bool> timedOut_{false};   // the current call's deadline ended a wait
  FlvTagReader reader_;
  std::unique_ptr<uint8_t[]> input_;  // bytes read but not yet cut into tags
  const uint8_t* pending_ = nullptr;
  size_t pendingSize_ = 0;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_RTMP_CLIENT_H_

// Kiv::RtmpClient: the one place that speaks to librtmp. A playing RTMP client in the steps the
// puller needs (create from a URL, time-outs, handshake, connect the application, play the stream,
// read one message), with millisecond time-outs and a blocking call that another thread can cut
// short.
//
// librtmp counts its time-outs in whole seconds and connects with a blocking call, so the TCP
// connection is made here (non-blocking, polled with the millisecond time-out) and handed to
// librtmp, which then does the RTMP handshake on it. Messages other than audio go to librtmp's own
// client handling (chunk size, acknowledgements, pings, stream status). librtmp's log goes to the
// system's logger.
#ifndef KIV_CONNECTION_RTMP_CLIENT_H_
#define KIV_CONNECTION_RTMP_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct RTMP;

namespace Kiv {

class RtmpClient {
 public:
  static constexpr uint8_t kAudioMessage = 8;

  // One whole RTMP message. `data` is valid until the next read.
  struct Message {
    uint8_t type = 0;
    uint8_t* data = nullptr;
    int size = 0;
  };

  RtmpClient();
  ~RtmpClient();
  RtmpClient(const RtmpClient&) = delete;
  RtmpClient& operator=(const RtmpClient&) = delete;

  // Parses the URL ("rtmp://host[:port]/app/stream[?query]"); false when librtmp refuses it.
  bool create(const std::string& url);
  // Connect, send and receive time-outs in ms (at least 1).
  bool setTimeouts(int timeoutMs);
  // Connects the TCP socket within the time-out, then runs librtmp's handshake on it; librtmp sends
  // the connect command right behind its handshake.
  bool handshake();
  // Waits for the server's answer to the connect command.
  bool connectApp();
  // Waits until the server says the stream plays.
  bool playStream();
  // Reads the next whole message. Audio comes back to the caller; every other message has been
  // handled by librtmp when this returns (its type is returned, without data). False on a failed
  // read or time-out.
  bool readMessage(Message* out);

  // Any thread: makes a blocked or later call return false at once. The client is unusable after.
  void interrupt();

 private:
  bool connectSocket();
  bool pumpUntil(bool (*done)(RTMP*));
  void releasePacket();

  RTMP* rtmp_ = nullptr;
  std::vector<char> url_;  // librtmp keeps pointers into it
  int timeoutMs_ = 500;
  std::atomic<int> socket_{-1};  // ours; librtmp works on a duplicate and closes that one itself
  int wake_ = -1;    // eventfd that ends a pending connect
  std::atomic<bool> interrupted_{false};
  void* packet_ = nullptr;  // the message last returned (an RTMPPacket)
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_RTMP_CLIENT_H_

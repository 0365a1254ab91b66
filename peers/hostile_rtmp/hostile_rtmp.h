// A scriptable RTMP server for tests that must survive a hostile one: every connection runs the same
// script of steps (a valid handshake, waits for the client's commands, bytes to send as they are or
// one by one, pauses, holding the connection, closing it), and helpers build the chunks, valid or
// broken, that the steps send. Loopback only, on a free port.
#ifndef KIV_PEERS_HOSTILE_RTMP_HOSTILE_RTMP_H_
#define KIV_PEERS_HOSTILE_RTMP_HOSTILE_RTMP_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivpeer {

using RtmpBytes = std::vector<uint8_t>;

// What a step knows of its connection: the transaction number of the command last waited for.
struct RtmpSession {
  double transaction = 0;
};

struct RtmpStep {
  enum Kind {
    kHandshake,  // reads C0 C1, sends S0 S1 S2, reads C2
    kAwait,      // waits for the client's command `name` (any command when empty)
    kSend,       // sends `make(session)`, or `bytes`
    kDrip,       // the same, one byte every `ms`
    kPause,      // `ms` of nothing
    kHold,       // keeps the connection open until the server stops
    kClose,      // closes the connection
  };
  Kind kind = kClose;
  std::string name;
  RtmpBytes bytes;
  std::function<RtmpBytes(const RtmpSession&)> make;
  int ms = 0;

  static RtmpStep Handshake() { return {kHandshake}; }
  static RtmpStep Await(std::string command) { return {kAwait, std::move(command)}; }
  static RtmpStep Send(RtmpBytes b) { return {kSend, {}, std::move(b)}; }
  static RtmpStep Send(std::function<RtmpBytes(const RtmpSession&)> f) { return {kSend, {}, {}, std::move(f)}; }
  static RtmpStep Drip(RtmpBytes b, int everyMs) { return {kDrip, {}, std::move(b), {}, everyMs}; }
  static RtmpStep Pause(int ms) { return {kPause, {}, {}, {}, ms}; }
  static RtmpStep Hold() { return {kHold}; }
  static RtmpStep Close() { return {kClose}; }
};

using RtmpScript = std::vector<RtmpStep>;

// Chunk and message builders. `csid` is the chunk stream id (2..63 here), `type` the message type.
namespace rtmp {

inline constexpr uint8_t kSetChunkSize = 1;
inline constexpr uint8_t kUserControl = 4;
inline constexpr uint8_t kWindowAck = 5;
inline constexpr uint8_t kPeerBandwidth = 6;
inline constexpr uint8_t kAudio = 8;
inline constexpr uint8_t kData = 18;
inline constexpr uint8_t kCommand = 20;

// A whole message in chunks of `chunkSize`: a type-0 header, then type-3 continuations. A timestamp
// of 0xFFFFFF or more goes into the extended field of every chunk.
RtmpBytes Message(uint8_t csid, uint8_t type, uint32_t streamId, uint32_t timestamp, const RtmpBytes& body,
                  uint32_t chunkSize = 128);
// One chunk header as it is given, true or not: format 0..3 with the fields that format carries.
RtmpBytes Header(uint8_t format, uint8_t csid, uint32_t timestamp, uint32_t size, uint8_t type, uint32_t streamId);

// AMF0 values.
RtmpBytes String(const std::string& s);
RtmpBytes Number(double n);
RtmpBytes Bool(bool b);
RtmpBytes Null();
// An object of string and number properties, in order.
RtmpBytes Object(const std::vector<std::pair<std::string, RtmpBytes>>& properties);
RtmpBytes Concat(std::initializer_list<RtmpBytes> parts);

RtmpBytes SetChunkSize(uint32_t size);
// Window acknowledgement size, peer bandwidth and the answer to "connect".
RtmpBytes ConnectAnswer(double transaction);
RtmpBytes CreateStreamAnswer(double transaction, double streamId = 1);
// Stream begin and the "NetStream.Play.Start" status.
RtmpBytes PlayStart(uint32_t streamId = 1);
// An audio message on stream 1.
RtmpBytes Audio(const RtmpBytes& body, uint32_t timestamp = 0, uint32_t chunkSize = 128);

}  // namespace rtmp

// The script of a valid server up to the play answer; a test appends what its stream brings.
RtmpScript ValidRtmpOpening();

class HostileRtmpServer {
 public:
  explicit HostileRtmpServer(RtmpScript script);
  ~HostileRtmpServer();
  HostileRtmpServer(const HostileRtmpServer&) = delete;
  HostileRtmpServer& operator=(const HostileRtmpServer&) = delete;

  bool Start(std::string* error);
  // Closes every connection and ends the threads; safe to call twice.
  void Stop();

  uint16_t port() const { return port_; }
  // "rtmp://127.0.0.1:<port>/live"
  std::string base_url() const;
  int connections() const { return connections_.load(); }
  // How many connections began step `index`.
  int began(size_t index) const;
  // Waits until `count` connections began step `index`.
  bool WaitForStep(size_t index, int count, int timeoutMs) const;

 private:
  struct Connection;
  void Accept();
  void Serve(std::shared_ptr<Connection> c);

  const RtmpScript script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<int> began_;  // per step
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kivpeer

#endif  // KIV_PEERS_HOSTILE_RTMP_HOSTILE_RTMP_H_

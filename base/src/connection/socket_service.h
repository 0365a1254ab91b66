// The socket service of the server connection: numbered channels, each opened as a TCP or UDP
// client towards its remote endpoint, reporting open, close and packet events on one networking
// thread. TCP channels can cut their stream into frames by a 32-bit big-endian length that counts
// itself. Everything the connection handler needs from a socket layer and nothing more.
#ifndef KIV_CONNECTION_SOCKET_SERVICE_H_
#define KIV_CONNECTION_SOCKET_SERVICE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/packet_listener.h"

namespace Kiv {

enum class ChannelKind : int { kTcpClient = 5, kUdpClient = 9 };

enum NetEventKind : int { kNetOpen = 1, kNetClose = 2, kNetPacket = 3 };

// One connection (TCP) or socket (UDP) of a channel; a reopened channel gets a new transport with a
// new id.
class Transport {
 public:
  virtual ~Transport() = default;
  uint32_t id() const { return id_; }
  int channel() const { return channel_; }
  ChannelKind kind() const { return kind_; }
  // "ip:port" of the peer (TCP: the connected peer; UDP: the channel's remote endpoint).
  std::string remoteText() const;
  // IPv4 address (host order) and port of the remote endpoint.
  uint32_t remoteAddress() const;
  uint16_t remotePort() const;

 protected:
  Transport(uint32_t id, int channel, ChannelKind kind) : id_(id), channel_(channel), kind_(kind) {}
  void setRemote(uint32_t address, uint16_t port);

 private:
  const uint32_t id_;
  const int channel_;
  const ChannelKind kind_;
  mutable std::mutex remoteMutex_;
  uint32_t remoteAddress_ = 0;
  uint16_t remotePort_ = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

struct NetworkEvent {
  NetEventKind kind = kNetOpen;
  int channel = -1;
  // 0 on success and for a local close; otherwise an errno value (ETIMEDOUT for the connect
  // time-out, EMSGSIZE / EBADMSG for a frame length out of range, ECONNRESET for a peer close).
  int status = 0;
  TransportPtr transport;
  std::vector<uint8_t> packet;  // a whole frame (length included) on framed TCP, one datagram on UDP
  uint32_t sourceAddress = 0;   // UDP packets: sender IPv4 address (host order) and port
  uint16_t sourcePort = 0;
};

class SocketService {
 public:
  using EventCallback = std::function<void(NetworkEvent& event)>;

  static constexpr int kDefaultConnectTimeoutMs = 3000;

  explicit SocketService(int channelCount);
  ~SocketService();
  SocketService(const SocketService&) = delete;
  SocketService& operator=(const SocketService&) = delete;

  int channelCount() const { return channelCount_; }

  // Options; they apply to channels opened afterwards.
  void setEventCallback(EventCallback callback);
  void setConnectTimeoutMs(int timeoutMs);
  void setTcpKeepAlive(int idleSeconds, int intervalSeconds, int probes);
  void setLengthFraming(int channel, uint32_t maxFrameLength);
  void setRemoteEndpoint(int channel, const std::string& host, uint16_t port);

  bool start();
  bool isRunning() const;
  // Closes every transport (each reports a close event) and ends the networking thread; from the
  // networking thread itself (an event callback) it returns without waiting for the thread.
  void stop();

  // Opens the channel (closing its previous transport first); the outcome comes as an open event.
  // A remote host that is not an IPv4 address is resolved first (initResolverChannel's servers).
  bool open(int channel, ChannelKind kind);
  // Closes the channel's transport; a close event with status 0 follows when one was open.
  void close(int channel);

  // TCP: queues a copy of the bytes; writes never interleave and each reports to `completion`.
  // Returns the byte count queued, -1 when the transport is not an open TCP transport.
  int write(const TransportPtr& transport, std::vector<uint8_t> bytes, WriteCompletion completion);
  // UDP: one datagram to the channel's remote endpoint, or to `address` (host order) and `port`.
  // Returns the bytes sent or -1 (errno set).
  int sendTo(const TransportPtr& transport, const uint8_t* bytes, size_t length);
  int sendTo(const TransportPtr& transport, const uint8_t* bytes, size_t length, uint32_t address,
             uint16_t port);
  // Replaces a UDP transport's socket by a fresh IPv4 datagram socket. 0 or -1.
  int reopenUdp(const TransportPtr& transport);
  // The same on the networking thread, without waiting for it; false when not a running UDP transport.
  bool requestUdpReopen(const TransportPtr& transport);
  // SO_SNDBUF of a UDP transport: sets `size` and reads back the value in force (-1 on failure).
  int setSendBufferSize(const TransportPtr& transport, int size);

  struct Impl;

 private:
  const int channelCount_;
  std::shared_ptr<Impl> impl_;
};

// "a.b.c.d" for an IPv4 address in host order.
std::string ipv4Text(uint32_t address);
// Parses dotted IPv4 text into host order; false when the text is not one.
bool parseIpv4(const std::string& text, uint32_t* address);

}  // namespace Kiv

#endif  // KIV_CONNECTION_SOCKET_SERVICE_H_

// Small blocking loopback peers for the transport tests: a TCP listener that accepts one
// connection at a time, and a UDP socket.
#ifndef KIV_TESTS_CONNECTION_LOOPBACK_PEER_H_
#define KIV_TESTS_CONNECTION_LOOPBACK_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivtest {

// `ip` must be dotted-decimal IPv4 text, since inet_pton() does not resolve host names. The port
// is given in host byte order and swapped here.
inline sockaddr_in loopbackAddr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Works only after bind(): a socket bound to port 0 gets its real port from the kernel, and
// getsockname() is how that choice is read back.
inline uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Owns the listening socket and the one accepted connection, and closes both on destruction. Call
// closeClient() before accepting again, because accept() overwrites client_ with the new
// descriptor.
class TcpPeer {
 public:
  explicit TcpPeer(const std::string& ip = "127.0.0.1", int backlog = 8) : ip_(ip) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Port 0 lets the kernel pick a free port, so tests need no agreed number and read the result
    // from port().
    sockaddr_in a = loopbackAddr(ip, 0);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener_, backlog);
    port_ = boundPort(listener_);
  }
  ~TcpPeer() {
    closeClient();
    if (listener_ >= 0) ::close(listener_);
  }
  uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }

  bool accept(int timeoutMs = 3000) {
    pollfd p{listener_, POLLIN, 0};
    // Polling first bounds the wait, as ::accept() on this blocking socket could otherwise hang
    // the test. A time-out (0) and a poll error (-1) both give false.
    if (poll(&p, 1, timeoutMs) != 1) return false;
    client_ = ::accept(listener_, nullptr, nullptr);
    return client_ >= 0;
  }
  bool send(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    // A stream socket may take only part of the buffer, so the loop resumes at `sent` until
    // everything is queued.
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // could end the whole test process.
      const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads exactly `n` bytes (false on time-out or close).
  bool read(size_t n, std::vector<uint8_t>* out, int timeoutMs = 3000) {
    out->clear();
    while (out->size() < n) {
      pollfd p{client_, POLLIN, 0};
      // The time-out applies to each wait, not to the whole read, so a slow trickle of bytes can
      // take longer in total. After a failure, `out` keeps what had arrived.
      if (poll(&p, 1, timeoutMs) != 1) return false;
      uint8_t buffer[65536];
      // Capped at what is still missing, so bytes of a following message stay in the socket. For n
      // = 70000 with 65536 already read, at most 4464 are requested.
      const size_t want = std::min(sizeof(buffer), n - out->size());
      const ssize_t got = ::recv(client_, buffer, want, 0);
      if (got <= 0) return false;
      out->insert(out->end(), buffer, buffer + got);
    }
    return true;
  }
  // True when the connection was closed by the other side within the time-out.
  bool waitClosed(int timeoutMs = 3000) {
    pollfd p{client_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    uint8_t b;
    // End of stream makes the socket readable and recv() return 0. Pending data returns 1 and so
    // counts as not closed, and MSG_PEEK leaves that byte for a later read().
    return ::recv(client_, &b, 1, MSG_PEEK) == 0;
  }
  void closeClient() {
    if (client_ >= 0) ::close(client_);
    // Resetting to -1 makes a repeated call harmless, including the one from the destructor.
    client_ = -1;
  }

 private:
  std::string ip_;
  int listener_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
};

class UdpPeer {
 public:
  explicit UdpPeer(const std::string& ip = "127.0.0.1") : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopbackAddr(ip, 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    port_ = boundPort(fd_);
  }
  ~UdpPeer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  bool receive(std::vector<uint8_t>* out, sockaddr_in* from, int timeoutMs = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    // Larger than any IPv4 UDP payload, so a datagram is not cut short.
    uint8_t buffer[65536];
    socklen_t len = sizeof(*from);
    const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(from), &len);
    // Zero is not an error here: an empty datagram is valid and yields true with an empty `out`.
    if (n < 0) return false;
    out->assign(buffer, buffer + n);
    return true;
  }
  void sendTo(const std::vector<uint8_t>& bytes, const sockaddr_in& to) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

 private:
  std::string ip_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kivtest

#endif  // KIV_TESTS_CONNECTION_LOOPBACK_PEER_H_

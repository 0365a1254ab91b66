// Upload type 2: one blocking exchange over a plain IPv4 socket to the cached address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "foundation/clock.h"
#include "foundation/log_upload_transport.h"

namespace Kiv {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kReceiveTimeoutMs = 1000;
constexpr size_t kReceiveChunk = 1000;
constexpr int kWaitSliceMs = 100;

class ScopedSocket {
 public:
  explicit ScopedSocket(int fd) : fd_(fd) {}
  ~ScopedSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int remainingMs(uint64_t deadline_ms) {
  uint64_t now = monotonicTimeMs();
  return now >= deadline_ms ? 0 : static_cast<int>(deadline_ms - now);
}

// The sender's stop flag of the post running on this thread: every wait below watches it.
thread_local const LogSenderMonitor* t_monitor = nullptr;

bool stopRequested() { return t_monitor != nullptr && t_monitor->stop.load(); }

// Waits for `events` on `fd` until the deadline, in slices so a stopped sender ends it early; false
// on time-out, stop or error.
bool waitFor(int fd, short events, uint64_t deadline_ms) {
  while (true) {
    if (stopRequested()) return false;
    const int remaining = remainingMs(deadline_ms);
    if (remaining == 0) return false;
    pollfd pfd{fd, events, 0};
    int ready = poll(&pfd, 1, std::min(remaining, kWaitSliceMs));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool connectWithin(int fd, const sockaddr_in& address, int timeout_ms, uint64_t deadline_ms) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!waitFor(fd, POLLOUT, std::min(deadline_ms, monotonicTimeMs() + static_cast<uint64_t>(timeout_ms)))) {
    return false;
  }
  int error = 0;
  socklen_t length = sizeof(error);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool sendAll(int fd, const std::string& data, uint64_t deadline_ms) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL: a service that closes early must not raise SIGPIPE in the host process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline_ms)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until the answer's header (and announced body) is complete, the peer closes or the
// deadline passes.
std::string receiveAnswer(int fd, uint64_t deadline_ms) {
  std::string received;
  char chunk[kReceiveChunk];
  while (LogResponseCompleteLength(received) == 0) {
    if (!waitFor(fd, POLLIN, deadline_ms)) break;
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      received.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      break;
    }
  }
  return received;
}

}  // namespace

LogPostResult PostLogGroupOverBlockingSocket(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                             const LogPostOption* option, const LogSenderMonitor* monitor) {
  struct MonitorScope {
    explicit MonitorScope(const LogSenderMonitor* m) { t_monitor = m; }
    ~MonitorScope() { t_monitor = nullptr; }
  } monitor_scope(monitor);
  // One deadline for the whole post; each step's own time-out only shortens it.
  const uint64_t deadline = monotonicTimeMs() + LogPostWaitMs(option);
  std::string request = BuildLogRequestHead(target, buffer, option, time(nullptr));
  request.append(reinterpret_cast<const char*>(buffer.data), buffer.length);

  const std::string host = LogServiceHost(target);
  std::string address_text;
  if (!LookupLogHost(host, &address_text)) return LogPostResult{-1, "dns resolve error", ""};

  ScopedSocket sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return LogPostResult{-1, "sock open error", ""};

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(GetLogServicePort());
  if (inet_pton(AF_INET, address_text.c_str(), &address.sin_addr) != 1 ||
      !connectWithin(sock.get(), address, kConnectTimeoutMs, deadline)) {
    // The address may be stale: resolve again next time instead of failing on it for good.
    ForgetLogHost(host);
    return LogPostResult{-1, "sock connect error", ""};
  }

  if (!sendAll(sock.get(), request, deadline)) return LogPostResult{-1, "sock send error", ""};

  std::string answer = receiveAnswer(sock.get(), std::min(deadline, monotonicTimeMs() + kReceiveTimeoutMs));
  if (answer.empty()) return LogPostResult{-1, "sock recv error", ""};
  // Only a whole answer counts: one cut by the deadline, a stop or the bounds is a failure.
  if (!LogResponseIsWhole(answer)) return LogPostResult{-1, "not valid http response", ""};
  return CheckLogResponse(answer);
}

}  // namespace Kiv

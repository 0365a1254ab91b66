// The count of bytes a TCP socket has received, from the kernel's TCP_INFO (kept apart: the kernel's
// tcp header clashes with the C library's, which the HTTP library pulls in).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace Kiv {

uint64_t LogSocketBytesReceived(int fd) {
  struct tcp_info info = {};
  socklen_t length = sizeof(info);
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) return 0;
  return info.tcpi_bytes_received;
}

}  // namespace Kiv

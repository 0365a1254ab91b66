// Loopback addresses private to one test process, so that any number of test runs (CI beside a
// developer's tree) can bind the same fixed service ports on one machine at once.
//
// A test names its addresses as before, by a small network number and a host number; the
// process's slot, first derived from its pid and then claimed by binding a socket of its own,
// spreads them over 127.0.0.0/8: 127.<hi>.<lo>.<host> where <hi>.<lo> = slot * 64 + net.
#ifndef KIV_TESTS_NATIVE_SUPPORT_LOOPBACK_NET_H_
#define KIV_TESTS_NATIVE_SUPPORT_LOOPBACK_NET_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kiv_test {

constexpr int kLoopbackNets = 64;        // network numbers 0..63 per process
constexpr int kLoopbackFirstSlot = 4;    // keeps every slot off 127.0.x.y
constexpr int kLoopbackSlots = 1020;     // (4 + 1020) * 64 = 65536
constexpr uint16_t kLoopbackClaimPort = 61999;  // outside the ephemeral range

inline std::string loopbackIpInSlot(int slot, int net, int host) {
  const int v = slot * kLoopbackNets + (net & (kLoopbackNets - 1));
  return "127." + std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255) + "." + std::to_string(host & 255);
}

// The slot of this process: the first one from the pid whose claim socket binds. The socket stays
// open for the life of the process, so a concurrent process probes on to the next slot.
inline int loopbackSlot() {
  static const int slot = [] {
    if (const char* forced = getenv("KIV_TEST_LOOPBACK_SLOT")) {
      const int s = atoi(forced);
      if (s >= kLoopbackFirstSlot && s < kLoopbackFirstSlot + kLoopbackSlots) return s;
    }
    const int start = static_cast<int>(getpid() % kLoopbackSlots);
    for (int i = 0; i < kLoopbackSlots; ++i) {
      const int s = kLoopbackFirstSlot + (start + i) % kLoopbackSlots;
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return s;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kLoopbackClaimPort);
      inet_pton(AF_INET, loopbackIpInSlot(s, kLoopbackNets - 1, 255).c_str(), &a.sin_addr);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;  // fd kept: the claim
      close(fd);
    }
    return kLoopbackFirstSlot + start;
  }();
  return slot;
}

// The address of host `host` on network `net` (0..62; 63 holds the claim) of this process.
inline std::string loopbackIp(int net, int host) { return loopbackIpInSlot(loopbackSlot(), net, host); }

// The first three octets with the trailing dot, for tests that append host numbers themselves.
inline std::string loopbackNet(int net) {
  const std::string ip = loopbackIp(net, 0);
  return ip.substr(0, ip.size() - 1);
}

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_SUPPORT_LOOPBACK_NET_H_

/*
 * Resolves host names to IPv4 addresses with c-ares, blocking the calling thread for each look-up.
 * resolveIpv4 asks the servers its caller names, while resolveWithResolverChannel uses the
 * configured name servers, else the system's, else a fixed fallback. Both create a channel for one
 * look-up, drive it in runLookup until an answer, a cancel or stop request or the deadline, and
 * then destroy it. The settings are shared strings behind one mutex, and getters return copies.
 * The log upload resolver is the second path with the address turned into text.
 */
#include "connection/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/log_front.h"
#include "foundation/log_upload_transport.h"

namespace Kiv {
namespace {

// Public resolvers used until the application sets its own.
constexpr char kDefaultDnsServers[] = "223.5.5.5,119.29.29.29,8.8.8.8";
// The socket service resolver's fallback when the system offers no usable server.
constexpr char kFallbackNameServers[] = "8.8.8.8,1.1.1.1";

std::mutex g_settings_mutex;
std::string g_region = "CN";
std::string g_dns_servers = kDefaultDnsServers;
// When not empty, replaces the system's servers in initResolverChannel. It is separate from
// g_dns_servers, which is only handed out through dnsServerList.
std::string g_name_servers;

// Lives on the stack of runLookup and is written by the c-ares callback, so no query may outlast
// it.
struct LookupState {
  bool done = false;
  DnsAnswer answer;
};

void onHostResolved(void* arg, int status, int timeouts, hostent* host) {
  auto* state = static_cast<LookupState*>(arg);
  // A call after done is ignored, which lets runLookup set the flag itself before it cancels a
  // query.
  if (state == nullptr || state->done) return;
  state->done = true;
  state->answer.status = status;
  state->answer.timeouts = timeouts;
  if (status != ARES_SUCCESS || host == nullptr) return;
  if (host->h_name != nullptr) state->answer.name = host->h_name;
  if (host->h_addrtype != AF_INET || host->h_length != 4) return;
  for (char** entry = host->h_addr_list; entry != nullptr && *entry != nullptr; ++entry) {
    uint32_t network = 0;
    memcpy(&network, *entry, 4);
    state->answer.addresses.push_back(ntohl(network));
  }
}

}  // namespace

// If eventfd fails, fd_ is -1: cancel() then does nothing and cancelled() stays false.
DnsCancel::DnsCancel() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DnsCancel::~DnsCancel() {
  if (fd_ >= 0) close(fd_);
}

// Nothing here reads the counter back, so the descriptor stays readable: a cancel is permanent and
// also stops look-ups started later with the same object.
void DnsCancel::cancel() {
  const uint64_t one = 1;
  if (fd_ >= 0) (void)!write(fd_, &one, sizeof(one));
}

bool DnsCancel::cancelled() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

void setDnsServer(const std::string& region, const std::string& servers) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_region = region;
  g_dns_servers = servers;
}

std::string dnsRegion() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_region;
}

std::string dnsServerList() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_dns_servers;
}

// Counts commas plus one: "a,b,c" has 2 commas and gives 3. An empty list gives 1.
int countListEntries(const std::string& list) {
  return static_cast<int>(std::count(list.begin(), list.end(), ',')) + 1;
}

void setNameServers(const std::string& servers) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_name_servers = servers;
}

std::string nameServers() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_name_servers;
}

// Refuses servers that make sense only on the device or its local link. For IPv4 these are
// 127.x.x.x and 169.254.x.x.
bool isUsableSystemServer(int family, const uint8_t* address) {
  if (family == AF_INET) {
    if (address[0] == 127) return false;
    if (address[0] == 169 && address[1] == 254) return false;
    return true;
  }
  // Judged by the first byte: 2001:: starts with 32 and passes, while ::1 (0), fd00:: (253) and
  // fe80:: (254) are refused.
  if (family == AF_INET6) return address[0] >= 16 && address[0] <= 239;
  return false;
}

int initResolverChannel(ares_channel* channel) {
  ares_options options{};
  options.timeout = 1000;
  options.tries = 2;
  int status = ares_init_options(channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) return status;
  const std::string configured = nameServers();
  // Configured servers replace the system's list without the usability check.
  if (!configured.empty()) return ares_set_servers_ports_csv(*channel, configured.c_str());

  ares_addr_port_node* servers = nullptr;
  bool usable = false;
  if (ares_get_servers_ports(*channel, &servers) == ARES_SUCCESS) {
    // One usable server is enough to keep the whole system list. If the list cannot be read,
    // usable stays false and the fallback applies.
    for (ares_addr_port_node* node = servers; node != nullptr && !usable; node = node->next) {
      const uint8_t* bytes = node->family == AF_INET ? reinterpret_cast<const uint8_t*>(&node->addr.addr4)
                                                     : reinterpret_cast<const uint8_t*>(&node->addr.addr6);
      usable = isUsableSystemServer(node->family, bytes);
    }
    ares_free_data(servers);
  }
  if (!usable) status = ares_set_servers_ports_csv(*channel, kFallbackNameServers);
  return status;
}

namespace {

// Runs one IPv4 look-up on `channel` until it answers or `deadlineMs` has passed.
DnsAnswer runLookup(ares_channel channel, const std::string& domain, int64_t deadlineMs,
                    const DnsCancel* cancel = nullptr, const std::atomic<bool>* stop = nullptr) {
  LookupState state;
  const int64_t start = static_cast<int64_t>(monotonicTimeMs());
  // The callback can run inside this call, for example when the name is already a numeric address,
  // so the loop tests done before it waits.
  ares_gethostbyname(channel, domain.c_str(), AF_INET, onHostResolved, &state);
  bool deadlineHit = false;
  while (!state.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    // One slot more than c-ares needs, for the cancel descriptor.
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[count].fd = sockets[i];
      fds[count].events = events;
      fds[count].revents = 0;
      ++count;
    }
    if (count == 0) break;
    if (cancel != nullptr && cancel->cancelled()) break;
    if (stop != nullptr && stop->load()) break;
    if (static_cast<int64_t>(monotonicTimeMs()) - start > deadlineMs) {
      deadlineHit = true;
      break;
    }
    // Waits at most 500 ms at a time, because the stop flag and the deadline wake nobody and are
    // seen only at the next turn.
    timeval limit{0, 500000};
    timeval wait{};
    timeval* asked = ares_timeout(channel, &limit, &wait);
    const int waitMs = static_cast<int>(asked->tv_sec * 1000 + asked->tv_usec / 1000);
    const nfds_t lookupCount = count;
    if (cancel != nullptr) fds[count++] = pollfd{cancel->fd(), POLLIN, 0};
    const int ready = poll(fds, count, waitMs);
    if (cancel != nullptr && cancel->cancelled()) break;
    // Drops the cancel descriptor again, so that it is never passed to c-ares.
    count = lookupCount;
    if (ready <= 0) {
      // With no socket ready, this lets c-ares handle its own timeouts and send retries.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count && !state.done; ++i) {
      // Errors and hang-ups count as readable, so that c-ares reads the socket and finds the
      // failure.
      const ares_socket_t readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      const ares_socket_t writable = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (readable != ARES_SOCKET_BAD || writable != ARES_SOCKET_BAD) ares_process_fd(channel, readable, writable);
    }
  }
  if (!state.done) {
    if (deadlineHit) kiv_error_ext("failed to resolve dns %s", domain.c_str());
    // The pending query ends here, while `state` still lives: its callback sees `done` and returns
    // (destroying the channel later would call it with a dangling state).
    state.done = true;
    ares_cancel(channel);
    // Clears anything gathered so far. Deadline, cancel and stop all end as ARES_ECANCELLED.
    state.answer = DnsAnswer{};
    state.answer.status = ARES_ECANCELLED;
  }
  return state.answer;
}

}  // namespace

// created tells a failure to set up the channel (false) from a look-up that ran and failed (true);
// the status alone does not show which.
DnsAnswer resolveIpv4(const std::string& domain, const std::string& servers, int64_t deadlineMs,
                      bool* created, const DnsCancel* cancel) {
  if (created != nullptr) *created = false;
  ares_channel channel = nullptr;
  ares_options options{};
  options.timeout = 1000;
  options.tries = 1;
  const int status = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) {
    kiv_error_ext("ares init failed: %s", ares_strerror(status));
    DnsAnswer failed;
    failed.status = status;
    return failed;
  }
  if (created != nullptr) *created = true;
  if (!servers.empty()) ares_set_servers_ports_csv(channel, servers.c_str());
  DnsAnswer answer = runLookup(channel, domain, deadlineMs, cancel);
  ares_destroy(channel);
  return answer;
}

DnsAnswer resolveWithResolverChannel(const std::string& host, int64_t deadlineMs, const std::atomic<bool>* stop) {
  ares_channel channel = nullptr;
  const int status = initResolverChannel(&channel);
  if (status != ARES_SUCCESS) {
    // Setting the servers can fail after the channel exists, so a failed start may still leave one
    // to destroy.
    if (channel != nullptr) ares_destroy(channel);
    DnsAnswer failed;
    failed.status = status;
    return failed;
  }
  DnsAnswer answer = runLookup(channel, host, deadlineMs, nullptr, stop);
  ares_destroy(channel);
  return answer;
}

namespace {

// Takes the first address only, and writes to address only on success.
bool resolveLogHostOnResolverChannel(const std::string& host, uint64_t timeout_ms, const std::atomic<bool>* stop,
                                     std::string* address) {
  const DnsAnswer answer = resolveWithResolverChannel(host, static_cast<int64_t>(timeout_ms), stop);
  if (answer.status != ARES_SUCCESS || answer.addresses.empty()) return false;
  in_addr in{};
  in.s_addr = htonl(answer.addresses.front());
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &in, text, sizeof(text)) == nullptr) return false;
  *address = text;
  return true;
}

}  // namespace

void installLogUploadResolver() { SetLogSocketServiceResolver(&resolveLogHostOnResolverChannel); }

}  // namespace Kiv

/*
 * Resolves host names to IPv4 addresses with c-ares and caches each answer until ForgetLogHost
 * drops it. On a miss LookupLogHost calls ResolveLogHost with the cache lock held; that copies the
 * server list, starts one query and lets driveChannel poll its sockets, and OnLogHostResolved puts
 * the address into the cache, where LookupLogHost then finds it. Servers must be set before a
 * look-up can succeed. The cache lock is taken before the server lock, and that order must stay.
 */
#include "foundation/log_upload_transport_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/log_upload_transport.h"

namespace Kiv {
namespace {

constexpr int kResolveTimeoutMs = 1000;
// Upper limit for one poll, so c-ares gets to run its time-outs at least this often.
constexpr int kResolveMaxWaitMs = 500;

// The mutex guards list and count together, so a reader gets a count that belongs to its list.
struct DnsServers {
  std::mutex mutex;
  std::string list;
  int count = 0;
};

DnsServers& dnsServers() {
  // Allocated once and not deleted, so a thread still running at process exit does not meet a
  // destroyed mutex.
  static DnsServers* servers = new DnsServers();
  return *servers;
}

// Host name to dotted IPv4 address.
struct HostCache {
  std::mutex mutex;
  std::map<std::string, std::string> addresses;
};

// One try of kResolveTimeoutMs for each server: three servers give 3000 ms, none gives 0.
uint64_t budgetForServers(int count) { return static_cast<uint64_t>(count) * 1000u; }

HostCache& hostCache() {
  static HostCache* cache = new HostCache();
  return *cache;
}

// Lets c-ares work on the channel until it has nothing left or `deadline_ms` has passed.
void driveChannel(ares_channel channel, uint64_t deadline_ms) {
  while (true) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // Asked anew on each turn, because c-ares opens and closes sockets as it works.
    int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[count++] = pollfd{sockets[i], events, 0};
    }
    uint64_t now = monotonicTimeMs();
    // No socket to watch means that no query is pending.
    if (count == 0 || now >= deadline_ms) return;

    // ares_timeout returns the shorter of this cap and the time to the next query time-out. The
    // cap must stay under one second, as it is given in microseconds.
    struct timeval cap {0, kResolveMaxWaitMs * 1000};
    struct timeval wait_tv;
    struct timeval* next = ares_timeout(channel, &cap, &wait_tv);
    int wait_ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    // The deadline is still ahead here, so the difference is positive and the poll does not sleep
    // past it.
    wait_ms = std::min<int>(wait_ms, static_cast<int>(deadline_ms - now));
    int ready = poll(fds, count, wait_ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // let c-ares run its time-outs
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and notices
      // the failure.
      ares_socket_t readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t writable = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (readable != ARES_SOCKET_BAD || writable != ARES_SOCKET_BAD) {
        ares_process_fd(channel, readable, writable);
      }
    }
  }
}

}  // namespace

// Replaces the whole list; null or empty clears it. Addresses already cached stay in use.
void SetLogDnsServers(const char* servers) {
  DnsServers& dns = dnsServers();
  std::lock_guard<std::mutex> lock(dns.mutex);
  dns.list = servers != nullptr ? servers : "";
  // Servers are counted by their commas: two commas make three servers.
  dns.count = dns.list.empty() ? 0 : static_cast<int>(std::count(dns.list.begin(), dns.list.end(), ',')) + 1;
}

int LogDnsServerCount() {
  DnsServers& dns = dnsServers();
  std::lock_guard<std::mutex> lock(dns.mutex);
  return dns.count;
}

uint64_t LogResolveBudgetMs() { return budgetForServers(LogDnsServerCount()); }

bool LookupLogHost(const std::string& host, std::string* address) {
  HostCache& cache = hostCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto found = cache.addresses.find(host);
  if (found == cache.addresses.end()) {
    // The lock stays held during the network wait, so other look-ups wait too and then find the
    // cached address. A failure is not cached, and the next call tries again.
    ResolveLogHost(host);
    found = cache.addresses.find(host);
    if (found == cache.addresses.end()) return false;
  }
  *address = found->second;
  return true;
}

void ForgetLogHost(const std::string& host) {
  HostCache& cache = hostCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.addresses.erase(host);
}

// The caller must hold the cache mutex, since the callback writes to the cache without locking.
// There is no return value: success shows only as a new cache entry.
void ResolveLogHost(const std::string& host) {
  int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) {
    LogErrorPrintf("log ares library init failed: %s", ares_strerror(status));
    return;
  }
  ares_channel channel = nullptr;
  struct ares_options options {};
  options.timeout = kResolveTimeoutMs;
  options.tries = 1;
  // c-ares reads only the option fields named in this mask.
  status = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) {
    LogErrorPrintf("log ares init failed: %s", ares_strerror(status));
    ares_library_cleanup();
    return;
  }

  std::string servers;
  int server_count = 0;
  {
    // Copied under the lock and released before the query, so SetLogDnsServers does not wait for
    // the network.
    DnsServers& dns = dnsServers();
    std::lock_guard<std::mutex> lock(dns.mutex);
    servers = dns.list;
    server_count = dns.count;
  }
  if (servers.empty()) {
    LogErrorPrintf("log ares init failed: dns server empty");
  } else if ((status = ares_set_servers_ports_csv(channel, servers.c_str())) != ARES_SUCCESS) {
    LogErrorPrintf("log ares init failed: %s", ares_strerror(status));
  } else {
    std::string name = host;
    uint64_t deadline = monotonicTimeMs() + budgetForServers(server_count);
    ares_gethostbyname(channel, name.c_str(), AF_INET, OnLogHostResolved, &name);
    driveChannel(channel, deadline);
    // Destroying the channel completes an unfinished look-up (with ARES_EDESTRUCTION) while `name`
    // is still alive.
  }
  ares_destroy(channel);
  ares_library_cleanup();
}

void OnLogHostResolved(void* arg, int status, int timeouts, struct hostent* host) {
  // A failed look-up leaves the cache as it was. Of several addresses only the first is kept.
  if (status != ARES_SUCCESS || host == nullptr || host->h_addrtype != AF_INET ||
      host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
    return;
  }
  char dotted[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, host->h_addr_list[0], dotted, sizeof(dotted)) == nullptr) return;
  // Runs inside ResolveLogHost, whose caller holds the cache mutex.
  hostCache().addresses[*static_cast<const std::string*>(arg)] = dotted;
}

}  // namespace Kiv

// Name resolution of the server connection with c-ares: the process-wide DNS settings, one IPv4
// look-up bounded by a deadline (the body of a "drt" thread), and the set-up of the resolver
// channel used for the socket service's own host names.
#ifndef KIV_CONNECTION_DNS_RESOLVER_H_
#define KIV_CONNECTION_DNS_RESOLVER_H_

#include <ares.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Kiv {

// Region text (default "CN") and comma-separated DNS servers ("ip" or "ip:port"). Only a connection
// handler built afterwards sees a new region and server count; each resolution reads the servers.
void setDnsServer(const std::string& region, const std::string& servers);
std::string dnsRegion();
std::string dnsServerList();
// Entries of a comma-separated list: commas + 1.
int countListEntries(const std::string& list);

// The socket service resolver's private copy of the server list (empty until set).
void setNameServers(const std::string& servers);
std::string nameServers();

// Options (1000 ms, 2 tries) and servers of the socket service's resolver: the name-server text when
// set, else the usable system servers, else a built-in pair. ARES_SUCCESS or a c-ares error.
int initResolverChannel(ares_channel* channel);
// Whether a system resolver may be used: IPv4 neither loopback nor link-local, or IPv6 with a first
// byte from 16 to 239.
bool isUsableSystemServer(int family, const uint8_t* address);

// Ends a running look-up at once (from any thread): leave must not wait out a silent server.
class DnsCancel {
 public:
  DnsCancel();
  ~DnsCancel();
  DnsCancel(const DnsCancel&) = delete;
  DnsCancel& operator=(const DnsCancel&) = delete;
  void cancel();
  bool cancelled() const;
  int fd() const { return fd_; }  // readable once cancelled

 private:
  int fd_ = -1;
};

struct DnsAnswer {
  int status = ARES_ECANCELLED;
  int timeouts = 0;
  std::string name;                // the host entry's name
  std::vector<uint32_t> addresses;  // IPv4, host order, in answer order
};

// One IPv4 host look-up with a 1000 ms query time-out and 1 try against `servers`, bounded by
// `deadlineMs` (checked at least every 500 ms). Waits with poll(), so any descriptor number works.
// A deadline that runs out gives ARES_ECANCELLED and logs "failed to resolve dns %s"; a channel that
// cannot be created logs "ares init failed: %s" and leaves `created` false. A `cancel` that fires
// ends the look-up with ARES_ECANCELLED.
DnsAnswer resolveIpv4(const std::string& domain, const std::string& servers, int64_t deadlineMs,
                      bool* created, const DnsCancel* cancel = nullptr);

// A look-up for the socket service (a host name where an address is expected), on its resolver
// channel, bounded by `deadlineMs`; a set `stop` ends it within one wait slice (500 ms at most).
DnsAnswer resolveWithResolverChannel(const std::string& host, int64_t deadlineMs,
                                     const std::atomic<bool>* stop = nullptr);

// Makes the log service's socket-service upload resolve its host here, on the resolver channel
// (the name-server text), as the socket service resolves its own host names.
void installLogUploadResolver();

}  // namespace Kiv

#endif  // KIV_CONNECTION_DNS_RESOLVER_H_

// Name resolution of the log host for the blocking-socket and HTTP-library transports: c-ares over
// the resolvers the connection handler uses, and a process-wide cache of resolved IPv4 addresses.
#ifndef KIV_FOUNDATION_LOG_UPLOAD_TRANSPORT_RESOLVER_H_
#define KIV_FOUNDATION_LOG_UPLOAD_TRANSPORT_RESOLVER_H_

#include <cstdint>
#include <string>

struct hostent;

namespace Kiv {

// Comma-separated resolvers ("ip" or "ip:port"); an empty text leaves the transports without any.
void SetLogDnsServers(const char* servers);
int LogDnsServerCount();
// How long one resolution may take: one second per resolver.
uint64_t LogResolveBudgetMs();

// The cached address of `host`, resolving it first when it is not cached. False when it cannot be
// resolved.
bool LookupLogHost(const std::string& host, std::string* address);
// Drops a cached address that no longer answers, so the next upload resolves the host again.
void ForgetLogHost(const std::string& host);

// Resolves `host` into the cache; the caller holds the cache mutex.
void ResolveLogHost(const std::string& host);
// c-ares completion: `arg` is the host name the look-up was started for.
void OnLogHostResolved(void* arg, int status, int timeouts, struct hostent* host);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_LOG_UPLOAD_TRANSPORT_RESOLVER_H_

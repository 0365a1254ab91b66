// A tiny UDP DNS responder on a loopback address, for name-resolution tests: answers A queries
// with a chosen set of addresses, stays silent, or refuses.
//
// Threads: one receiving thread of its own; every public method may be called from any thread.
#ifndef KIV_PEERS_DNS_DNS_RESPONDER_H_
#define KIV_PEERS_DNS_DNS_RESPONDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivpeer {

enum class DnsMode {
  kAnswer,    // NOERROR with the configured A records
  kSilent,    // no reply at all
  kRefuse,    // REFUSED
  kNxDomain,  // NXDOMAIN
};

struct DnsQuestion {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string name;  // dotted, without the final dot
  uint16_t type = 0;
  uint16_t klass = 0;
  size_t question_end = 0;  // offset just past the question in the message
};

// Parses a query message; nullopt for anything that is not one well-formed question.
std::optional<DnsQuestion> ParseDnsQuery(const uint8_t* data, size_t length);
// Builds the reply to `query` (the raw message the question came from). A records are added for
// type A (1) and ANY (255) questions in answer mode; replies stay within 512 bytes, with the TC
// bit set when records had to be left out.
std::vector<uint8_t> BuildDnsReply(const uint8_t* query, const DnsQuestion& q, DnsMode mode,
                                   const std::vector<uint32_t>& addresses_host_order,
                                   uint32_t ttl);

class DnsResponder {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 53;  // 0 picks a free port
    DnsMode mode = DnsMode::kAnswer;
    std::vector<std::string> addresses = {"127.0.0.1"};  // dotted IPv4, in answer order
    uint32_t ttl = 60;
  };

  struct Seen {
    std::string name;
    uint16_t type = 0;
    std::string peer;
  };

  explicit DnsResponder(Options options);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool Start(std::string* error);
  void Stop();

  void SetMode(DnsMode mode);
  // False when an entry is not a dotted IPv4 address (nothing changes then).
  bool SetAddresses(const std::vector<std::string>& addresses);

  uint16_t port() const;          // the bound port
  std::string server() const;     // "address:port", the form c-ares takes
  std::vector<Seen> queries() const;
  size_t malformed() const;       // datagrams that were not a query

  // n addresses 127.<second>.<third>.1 .. n (n <= 254): distinct loopback targets.
  static std::vector<std::string> LoopbackAddresses(int n, int second = 0, int third = 77);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivpeer

#endif  // KIV_PEERS_DNS_DNS_RESPONDER_H_

/*
 * Answers DNS queries over UDP from one background thread, with configured IPv4 addresses, an
 * error code or silence, and logs what was asked. Start binds the socket and launches the thread;
 * its loop hands each datagram to ParseDnsQuery and the parsed question to BuildDnsReply. Stop
 * ends the loop, joins the thread and closes the socket. One mutex guards the mode, the address
 * list, the log and the malformed count, so callers may change or read them while the thread runs.
 */
#include "dns/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace kivpeer {

namespace {

// The classic limit for a DNS message over UDP without extensions.
constexpr size_t kMaxUdpReply = 512;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  PutBe16(out, static_cast<uint16_t>(v >> 16));
  PutBe16(out, static_cast<uint16_t>(v));
}

std::optional<uint32_t> ParseIpv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

}  // namespace

// Reads the 12-byte header, then joins the length-prefixed labels with dots: 1 "a" 4 "test" 0
// becomes "a.test". The root name gives an empty string, and bytes after the question are ignored.
std::optional<DnsQuestion> ParseDnsQuery(const uint8_t* d, size_t n) {
  if (d == nullptr || n < 12) return std::nullopt;
  DnsQuestion q;
  q.id = Be16(d);
  q.flags = Be16(d + 2);
  if (q.flags & 0x8000) return std::nullopt;  // a reply, not a query
  if (Be16(d + 4) != 1) return std::nullopt;  // exactly one question
  size_t pos = 12;
  for (;;) {
    if (pos >= n) return std::nullopt;
    const uint8_t len = d[pos++];
    if (len == 0) break;
    if (len > 63) return std::nullopt;  // no compression inside a question
    // pos never exceeds n here, so the subtraction cannot wrap.
    if (len > n - pos) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    q.name.append(reinterpret_cast<const char*>(d + pos), len);
    if (q.name.size() > 253) return std::nullopt;
    pos += len;
  }
  if (n - pos < 4) return std::nullopt;
  q.type = Be16(d + pos);
  q.klass = Be16(d + pos + 2);
  // Offset just past type and class. BuildDnsReply copies the question up to here, so it needs the
  // same buffer that was parsed.
  q.question_end = pos + 4;
  return q;
}

std::vector<uint8_t> BuildDnsReply(const uint8_t* query, const DnsQuestion& q, DnsMode mode,
                                   const std::vector<uint32_t>& addresses, uint32_t ttl) {
  std::vector<uint8_t> out;
  PutBe16(out, q.id);
  const uint16_t opcode_rd = q.flags & 0x7900;  // opcode and RD as asked
  uint16_t rcode = 0;
  if (mode == DnsMode::kRefuse) rcode = 5;
  if (mode == DnsMode::kNxDomain) rcode = 3;
  // Only class IN with type A or ANY gets addresses. Another type, such as AAAA, gets a reply with
  // rcode 0 and no records in kAnswer mode.
  const bool answers = mode == DnsMode::kAnswer && q.klass == 1 && (q.type == 1 || q.type == 255);
  const size_t question = q.question_end - 12;
  size_t count = answers ? addresses.size() : 0;
  bool truncated = false;
  // Drops addresses from the end until the reply fits. "a.test" has a 12-byte question, so 30
  // records make 12 + 12 + 480 = 504 bytes and a 31st would make 520; with 40 addresses, 30 are
  // sent and the truncation bit is set.
  while (count > 0 && 12 + question + 16 * count > kMaxUdpReply) {
    --count;
    truncated = true;
  }
  PutBe16(out, static_cast<uint16_t>(0x8000 | opcode_rd | 0x0400 | 0x0080 | (truncated ? 0x0200 : 0) |
                                     rcode));
  PutBe16(out, 1);
  PutBe16(out, static_cast<uint16_t>(count));
  PutBe16(out, 0);
  PutBe16(out, 0);
  out.insert(out.end(), query + 12, query + q.question_end);
  // Each record takes 2 + 2 + 2 + 4 + 2 + 4 = 16 bytes, the figure the size limit above relies on.
  for (size_t i = 0; i < count; ++i) {
    PutBe16(out, 0xC00C);  // the name of the question
    PutBe16(out, 1);
    PutBe16(out, 1);
    PutBe32(out, ttl);
    PutBe16(out, 4);
    PutBe32(out, addresses[i]);
  }
  return out;
}

class DnsResponder::Impl {
 public:
  // Entries that are not IPv4 are skipped here, whereas SetAddresses rejects the whole list.
  explicit Impl(Options o) : options_(std::move(o)) {
    for (const auto& a : options_.addresses)
      if (auto v = ParseIpv4(a)) addresses_.push_back(*v);
  }
  // Destroying a std::thread that is still joinable would terminate the process.
  ~Impl() { Stop(); }

  bool Start(std::string* error) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail(error, "socket");
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &sa.sin_addr) != 1) {
      if (error) *error = "not an IPv4 address: " + options_.address;
      Close();
      return false;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return Fail(error, "bind");
    // With port 0 the kernel picks one, so the real port is read back from the socket.
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Set before the thread starts, or Run could see false and return at once.
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  // The join comes before Close, so the thread never polls a closed descriptor. It may wait for
  // the 100 ms poll to time out. A repeated call has no effect.
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    Close();
  }

  void SetMode(DnsMode m) {
    std::lock_guard<std::mutex> lock(mu_);
    options_.mode = m;
  }

  bool SetAddresses(const std::vector<std::string>& list) {
    // Parsed into a local list first, so one bad entry leaves the current addresses untouched.
    std::vector<uint32_t> parsed;
    for (const auto& a : list) {
      auto v = ParseIpv4(a);
      if (!v) return false;
      parsed.push_back(*v);
    }
    std::lock_guard<std::mutex> lock(mu_);
    addresses_ = std::move(parsed);
    return true;
  }

  uint16_t port() const { return port_; }
  std::string server() const { return options_.address + ":" + std::to_string(port_); }

  std::vector<Seen> queries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  size_t malformed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return malformed_;
  }

 private:
  bool Fail(std::string* error, const char* what) {
    // errno is read before Close, which may overwrite it.
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    Close();
    return false;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Run() {
    uint8_t buf[1500];
    while (running_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets the loop recheck running_ when no traffic arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from),
                                   &from_len);
      if (n <= 0) continue;
      auto q = ParseDnsQuery(buf, static_cast<size_t>(n));
      std::vector<uint8_t> reply;
      {
        // Mode and addresses are read under one lock, so a reply never mixes two settings; sending
        // happens after it is released.
        std::lock_guard<std::mutex> lock(mu_);
        if (!q) {
          ++malformed_;
          continue;
        }
        char peer[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, peer, sizeof(peer));
        // The log stops growing at 10000 entries, but later queries are still answered.
        if (seen_.size() < 10000)
          seen_.push_back({q->name, q->type, std::string(peer) + ":" + std::to_string(ntohs(from.sin_port))});
        // Comes after the logging, so silent mode still records queries.
        if (options_.mode == DnsMode::kSilent) continue;
        reply = BuildDnsReply(buf, *q, options_.mode, addresses_, options_.ttl);
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  // Only mode changes after construction, so address and port are read without the lock.
  Options options_;
  std::vector<uint32_t> addresses_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  size_t malformed_ = 0;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

DnsResponder::DnsResponder(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
DnsResponder::~DnsResponder() = default;
bool DnsResponder::Start(std::string* error) { return impl_->Start(error); }
void DnsResponder::Stop() { impl_->Stop(); }
void DnsResponder::SetMode(DnsMode mode) { impl_->SetMode(mode); }
bool DnsResponder::SetAddresses(const std::vector<std::string>& a) { return impl_->SetAddresses(a); }
uint16_t DnsResponder::port() const { return impl_->port(); }
std::string DnsResponder::server() const { return impl_->server(); }
std::vector<DnsResponder::Seen> DnsResponder::queries() const { return impl_->queries(); }
size_t DnsResponder::malformed() const { return impl_->malformed(); }

std::vector<std::string> DnsResponder::LoopbackAddresses(int n, int second, int third) {
  std::vector<std::string> out;
  // Stops at 254 however large n is; n of 0 or less gives an empty list.
  for (int i = 1; i <= n && i <= 254; ++i)
    out.push_back("127." + std::to_string(second) + "." + std::to_string(third) + "." +
                  std::to_string(i));
  return out;
}

}  // namespace kivpeer

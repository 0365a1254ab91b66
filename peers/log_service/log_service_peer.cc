/*
 * Plays a log service on loopback: it checks each upload's headers, signature, checksum and
 * protobuf body, records the result and answers, with a chosen fault if one is set. Requests
 * arrive through httplib or a raw socket server, depending on the mode, and both go through
 * CheckLogRequest, answerFor and record, which wakes the waiting tests. Faults that break the
 * answer on the wire exist only in the raw server. mutex_ guards the recorded groups and the
 * request id counter. The raw loops poll in short slices so that they notice a stop. A small DNS
 * responder answers A queries with one address.
 */
#include "log_service_peer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <lz4.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>

namespace kiv_peer {
namespace {

// The longest a poll waits before its loop looks at the stop flag again.
constexpr int kPollSliceMs = 50;
constexpr auto kSplitPause = std::chrono::milliseconds(200);
// Counted from the start of a raw connection; it bounds both reading the request and the silence
// fault.
constexpr auto kSilenceLimit = std::chrono::seconds(5);
// Limits the raw request and also the uncompressed size a client may announce.
constexpr size_t kMaxRequest = 4 << 20;

// The unsigned char parameter matters: tolower is undefined for negative char values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// `name` must be in lower case, as the map's keys are. A missing header and an empty one look the
// same.
std::string header(const HeaderMap& headers, const std::string& name) {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

// --- protobuf reading -------------------------------------------------------------------------

class WireReader {
 public:
  // Keeps a view, and the fields it hands out point into the same bytes, so the caller's buffer
  // must outlive both.
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ >= bytes_.size(); }

  // Seven bits per byte, lowest group first; the top bit says that more follow. 0xAC 0x02 is 44 +
  // (2 << 7) = 300. Fails when the input ends early or a tenth byte still asks for more.
  bool varint(uint64_t* value) {
    *value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= bytes_.size()) return false;
      uint8_t byte = static_cast<uint8_t>(bytes_[pos_++]);
      *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  // Next field: number, wire type, and for length-delimited fields the bytes.
  bool field(uint32_t* number, uint32_t* type, uint64_t* varint_value, std::string_view* bytes) {
    // The key holds the field number above three bits of wire type: 0x0A is field 1, type 2.
    // `varint_value` is written only for type 0 and `bytes` only for type 2, so callers must look
    // at the type before using either.
    uint64_t key = 0;
    if (!varint(&key)) return false;
    *number = static_cast<uint32_t>(key >> 3);
    *type = static_cast<uint32_t>(key & 7);
    switch (*type) {
      case 0:
        return varint(varint_value);
      case 2: {
        uint64_t length = 0;
        // Compares with what is left, because pos_ + length could wrap for a huge length.
        if (!varint(&length) || length > bytes_.size() - pos_) return false;
        *bytes = bytes_.substr(pos_, length);
        pos_ += length;
        return true;
      }
      case 5:
        if (bytes_.size() - pos_ < 4) return false;
        // Fixed-width values are stepped over and not handed out.
        pos_ += 4;
        return true;
      case 1:
        if (bytes_.size() - pos_ < 8) return false;
        pos_ += 8;
        return true;
      default:
        // The length of any other type is unknown here, so reading cannot go on past it.
        return false;
    }
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Reads the key and value message shared by log contents and tags. Other fields are skipped, a
// missing one stays empty, and of a repeated one the last wins.
bool decodePair(std::string_view bytes, std::pair<std::string, std::string>* pair) {
  WireReader reader(bytes);
  while (!reader.done()) {
    uint32_t number, type;
    uint64_t varint;
    std::string_view value;
    if (!reader.field(&number, &type, &varint, &value)) return false;
    if (type != 2) continue;
    if (number == 1) pair->first = std::string(value);
    if (number == 2) pair->second = std::string(value);
  }
  return true;
}

// Field 1 is the time, cut to 32 bits, and field 2 a key and value pair, kept in the order
// received. Other fields are skipped, but one broken pair fails the whole log.
bool decodeLog(std::string_view bytes, ReceivedLog* log) {
  WireReader reader(bytes);
  while (!reader.done()) {
    uint32_t number, type;
    uint64_t varint = 0;
    std::string_view value;
    if (!reader.field(&number, &type, &varint, &value)) return false;
    if (number == 1 && type == 0) {
      log->time = static_cast<uint32_t>(varint);
    } else if (number == 2 && type == 2) {
      std::pair<std::string, std::string> content;
      if (!decodePair(value, &content)) return false;
      log->contents.push_back(std::move(content));
    }
  }
  return true;
}

// --- signature ---------------------------------------------------------------------------------

std::string md5Upper(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  // Each call writes two digits and a terminating zero that the next call overwrites; the last
  // zero is what the extra byte in `hex` is for. Upper case matters, as the header is compared
  // exactly.
  for (unsigned int i = 0; i < length; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  return std::string(hex, 2 * length);
}

std::string hmacSha1Base64(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &length);
  unsigned char encoded[64];
  // The 20 bytes of a SHA-1 MAC become 28 characters, well within `encoded`. The returned length
  // leaves out the terminating zero.
  int n = EVP_EncodeBlock(encoded, mac, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

// The service's own canonical form: the x-log-* and x-acs-* headers, sorted by name.
std::string expectedStringToSign(const std::string& path, const HeaderMap& headers) {
  // A missing header still leaves its empty line, so the date is always on the fourth line. The
  // path closes the text without a line break.
  std::string text = "POST\n" + header(headers, "content-md5") + "\n" + header(headers, "content-type") + "\n" +
                     header(headers, "date") + "\n";
  for (const auto& [name, value] : headers) {  // std::map: already sorted
    // rfind from position 0 tests only the start of the name.
    if (name.rfind("x-log-", 0) == 0 || name.rfind("x-acs-", 0) == 0) text += name + ":" + value + "\n";
  }
  return text + path;
}

// Header block for an answer.
std::string statusLine(int status) {
  switch (status) {
    case 200: return "HTTP/1.1 200 OK";
    case 400: return "HTTP/1.1 400 Bad Request";
    case 401: return "HTTP/1.1 401 Unauthorized";
    case 503: return "HTTP/1.1 503 Service Unavailable";
    // No line break at the end; answerFor adds it with the headers.
    default: return "HTTP/1.1 " + std::to_string(status) + " Error";
  }
}

// send may take only part of the data, hence the loop. False means that the connection is gone or
// a send failed.
bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The first entry with the key wins. An empty result may also be an empty value.
std::string ReceivedLog::value(const std::string& key) const {
  for (const auto& [k, v] : contents) {
    if (k == key) return v;
  }
  return {};
}

// Appends to `group`, so on failure it still holds what was decoded before the broken field.
bool DecodeLogGroup(const std::string& bytes, ReceivedGroup* group) {
  WireReader reader(bytes);
  while (!reader.done()) {
    uint32_t number, type;
    uint64_t varint;
    std::string_view value;
    if (!reader.field(&number, &type, &varint, &value)) return false;
    // The fields of interest are all length-delimited; anything else is passed over.
    if (type != 2) continue;
    if (number == 1) {
      ReceivedLog log;
      if (!decodeLog(value, &log)) return false;
      group->logs.push_back(std::move(log));
    } else if (number == 3) {
      group->topic = std::string(value);
    } else if (number == 4) {
      group->source = std::string(value);
    } else if (number == 6) {
      std::pair<std::string, std::string> tag;
      if (!decodePair(value, &tag)) return false;
      group->tags.push_back(std::move(tag));
    }
  }
  return true;
}

// Runs the checks in order, and the first that fails names the error. An empty `error` in the
// result means the request was accepted; answerFor and acceptedLogs go by that. Path, host and the
// two flags are filled in either way.
ReceivedGroup CheckLogRequest(const LogServiceExpectation& expect, const std::string& method,
                              const std::string& path, const HeaderMap& headers, const std::string& body) {
  ReceivedGroup group;
  group.path = path;
  group.host = header(headers, "host");
  group.compressed = header(headers, "x-log-compresstype") == "lz4";
  group.has_token = headers.count("x-acs-security-token") != 0;
  // Returns a copy of the group, with all that was gathered up to the failing check.
  auto fail = [&group](const std::string& why) {
    group.error = why;
    return group;
  };
  if (method != "POST") return fail("method " + method);
  if (path != "/logstores/" + expect.log_store + "/shards/lb") return fail("path " + path);
  if (group.host != expect.host) return fail("host " + group.host);
  if (header(headers, "content-type") != "application/x-protobuf") return fail("content type");
  if (header(headers, "x-log-apiversion") != "0.6.0") return fail("api version");
  if (header(headers, "x-log-signaturemethod") != "hmac-sha1") return fail("signature method");
  // An HTTP date has 29 characters with GMT as the last three. The size is tested first because
  // substr throws when it starts past the end.
  if (header(headers, "date").size() < 29 || header(headers, "date").substr(26) != "GMT") return fail("date");
  // A header sent twice arrives joined as "12,12" and fails here too.
  if (header(headers, "content-length") != std::to_string(body.size())) return fail("content length");
  // The checksum covers the body as sent, so the compressed bytes if lz4 was used.
  if (header(headers, "content-md5") != md5Upper(body)) return fail("md5");
  const std::string expected_auth =
      "LOG " + expect.access_key_id + ":" + hmacSha1Base64(expect.access_key, expectedStringToSign(path, headers));
  // The signed text includes content-md5, which was just matched to the body, so a good signature
  // vouches for the body too.
  if (header(headers, "authorization") != expected_auth) return fail("signature");

  const std::string raw_text = header(headers, "x-log-bodyrawsize");
  // Digits only: stoul would read "12abc" as 12 and throw on letters alone.
  if (raw_text.empty() || raw_text.find_first_not_of("0123456789") != std::string::npos) return fail("raw size");
  const size_t raw_size = std::stoul(raw_text);
  std::string raw;
  if (group.compressed) {
    // Checked before the resize, as the number comes from the client and sets how much is
    // allocated.
    if (raw_size > kMaxRequest) return fail("raw size");
    raw.resize(raw_size);
    int n = LZ4_decompress_safe(body.data(), raw.data(), static_cast<int>(body.size()), static_cast<int>(raw.size()));
    // A negative result means broken data or more output than announced; a smaller one means the
    // announced size was too large.
    if (n < 0 || static_cast<size_t>(n) != raw_size) return fail("lz4 or raw size");
  } else {
    if (body.size() != raw_size) return fail("raw size");
    raw = body;
  }
  if (!DecodeLogGroup(raw, &group)) return fail("log group");
  return group;
}

const char* LogServiceFaultName(LogServiceFault fault) {
  switch (fault) {
    case LogServiceFault::kNone: return "none";
    case LogServiceFault::kNoRequestId: return "no_request_id";
    case LogServiceFault::kUnauthorized: return "unauthorized";
    case LogServiceFault::kServerBusy: return "server_busy";
    case LogServiceFault::kSplitHeader: return "split_header";
    case LogServiceFault::kLongHeader: return "long_header";
    case LogServiceFault::kClose: return "close";
    case LogServiceFault::kSilence: return "silence";
    case LogServiceFault::kGarbage: return "garbage";
    case LogServiceFault::kSlowDrip: return "slow_drip";
    case LogServiceFault::kEndlessHeader: return "endless_header";
    case LogServiceFault::kHugeBody: return "huge_body";
  }
  return "?";
}

// --- the service -------------------------------------------------------------------------------

class LogServicePeer::HttpLibraryServer {
 public:
  httplib::Server server;
  std::thread thread;
};

LogServicePeer::LogServicePeer(Mode mode, LogServiceExpectation expect) : mode_(mode), expect_(std::move(expect)) {}

LogServicePeer::~LogServicePeer() { stop(); }

// May be called while the server runs; the fault is read when a request is answered.
void LogServicePeer::setFault(LogServiceFault fault) { fault_.store(fault); }

// A failed check takes priority over a set fault in choosing the status: "signature" gives 401,
// other errors 400. Faults that act on the wire get an ordinary answer here, which serveRaw then
// splits, drips or ignores.
LogServicePeer::Answer LogServicePeer::answerFor(const ReceivedGroup& group) {
  Answer answer;
  std::string request_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter moves on for each answer, also when the id is then left out. A counter of 7
    // gives "5F7".
    request_id = "5F" + std::to_string(next_request_id_++);
  }
  LogServiceFault fault = fault_.load();
  if (!group.error.empty()) {
    // A request that fails a check gets the service's own refusal.
    answer.status = group.error == "signature" ? 401 : 400;
    answer.body = "{\"errorCode\":\"" + group.error + "\"}";
  } else if (fault == LogServiceFault::kUnauthorized) {
    answer.status = 401;
    answer.body = "{\"errorCode\":\"Unauthorized\"}";
  } else if (fault == LogServiceFault::kServerBusy) {
    answer.status = 503;
    answer.body = "{\"errorCode\":\"ServerBusy\"}";
  }
  // The head ends after its last header line; serveRaw adds the blank line that closes it.
  answer.head = statusLine(answer.status) + "\r\nServer: kiv-log-peer\r\nContent-Length: " +
                std::to_string(answer.body.size()) + "\r\n";
  if (fault == LogServiceFault::kLongHeader) {
    // Forty lines of about 100 bytes put some 4000 bytes ahead of the request id, so a client has
    // to read past them to find it.
    for (int i = 0; i < 40; ++i) answer.head += "x-log-padding-" + std::to_string(i) + ": " + std::string(80, 'p') + "\r\n";
  }
  if (fault != LogServiceFault::kNoRequestId) answer.head += "x-log-requestid: " + request_id + "\r\n";
  return answer;
}

void LogServicePeer::record(ReceivedGroup group) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    groups_.push_back(std::move(group));
  }
  // Wakes all waiters, since each may be waiting for a different count.
  changed_.notify_all();
}

bool LogServicePeer::start(uint16_t port) {
  if (mode_ == Mode::kHttpLibrary) {
    http_ = std::make_unique<HttpLibraryServer>();
    // Only POST is routed here; httplib answers other methods itself, and they are not recorded.
    http_->server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      HeaderMap headers;
      for (const auto& [name, value] : request.headers) {
        std::string key = lower(name);
        // A header the client sent twice shows up as such.
        if (headers.count(key) != 0) headers[key] += ",";
        headers[key] += value;
      }
      ReceivedGroup group = CheckLogRequest(expect_, request.method, request.path, headers, request.body);
      Answer answer = answerFor(group);
      // Recorded before httplib sends the response, so a test that waits for the request may wake
      // before the client has its answer.
      record(std::move(group));
      response.status = answer.status;
      if (fault_.load() != LogServiceFault::kNoRequestId) {
        // httplib writes its own status line and headers, so only the id is taken from the head:
        // it starts 17 characters on, after "x-log-requestid: ", and ends at the line break.
        size_t at = answer.head.find("x-log-requestid: ");
        response.set_header("x-log-requestid", answer.head.substr(at + 17, answer.head.find("\r\n", at) - at - 17));
      }
      response.set_content(answer.body, "application/json");
    });
    if (port == 0) {
      // Bound here and not in the thread, so that port_ is known when start returns.
      int bound = http_->server.bind_to_any_port("127.0.0.1");
      if (bound <= 0) return false;
      port_ = static_cast<uint16_t>(bound);
    } else {
      if (!http_->server.bind_to_port("127.0.0.1", port)) return false;
      port_ = port;
    }
    http_->thread = std::thread([this] { http_->server.listen_after_bind(); });
    // A stop that came before the server runs would not reach it.
    const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!http_->server.is_running() && std::chrono::steady_clock::now() < ready_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return http_->server.is_running();
  }

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // With port 0 the system picks one, and getsockname reports it.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// The flag goes first so the raw loops begin to leave, then the threads are joined from the
// acceptor down. Each step tests whether there is anything to end, so a second call, such as the
// destructor's, does nothing more.
void LogServicePeer::stop() {
  stopping_.store(true);
  if (http_) {
    http_->server.stop();
    if (http_->thread.joinable()) http_->thread.join();
    http_.reset();
  }
  // Joined before the list is taken, so no connection thread can be added afterwards.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  // Closed last, as acceptLoop polls this descriptor until it ends.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

void LogServicePeer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, kPollSliceMs) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.emplace_back([this, fd] {
      serveRaw(fd);
      // The thread owns the descriptor, so serveRaw can return from anywhere without closing it.
      close(fd);
    });
  }
}

// Serves one request per connection. A request that is incomplete at the deadline, too large or
// cut off by the client is dropped without a record; a complete one is recorded even if the checks
// refuse it.
void LogServicePeer::serveRaw(int fd) {
  // Read the request: header, then the body its Content-Length announces.
  std::string data;
  size_t header_end = std::string::npos;
  size_t wanted = 0;
  char chunk[4096];
  const auto give_up = std::chrono::steady_clock::now() + kSilenceLimit;
  while (!stopping_.load() && std::chrono::steady_clock::now() < give_up) {
    if (header_end != std::string::npos && data.size() >= wanted) break;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kPollSliceMs) <= 0) continue;
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return;
    data.append(chunk, static_cast<size_t>(n));
    if (data.size() > kMaxRequest) return;
    // Searches all the data so far, so an end of header split over two reads is still found.
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = data.substr(0, header_end);
      // The leading line break ties the match to the start of a line, and with the colon it makes
      // the 17 characters skipped below. Lower-casing keeps the length, so the offset also holds
      // in `head`. Without the header the body counts as empty.
      size_t at = lower(head).find("\r\ncontent-length:");
      size_t body_length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
      wanted = header_end + 4 + body_length;
    }
  }
  // Also reached when the time ran out or the server is stopping.
  if (header_end == std::string::npos || data.size() < wanted) return;

  // Parse it the way the service would.
  std::string head = data.substr(0, header_end);
  std::string body = data.substr(header_end + 4, wanted - header_end - 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  HeaderMap headers;
  // `pos` stands on the line break before the next header, so each line starts two characters on.
  // The last line has no break after it, which makes `end` npos and ends the loop.
  for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = lower(line.substr(0, colon));
      // Repeated headers are joined by a comma, as in the httplib mode, so the exact comparisons
      // fail on them.
      if (headers.count(key) != 0) headers[key] += ",";
      headers[key] += trim(line.substr(colon + 1));
    }
    pos = end;
  }
  std::string method = request_line.substr(0, request_line.find(' '));
  size_t path_start = request_line.find(' ') + 1;
  std::string path = request_line.substr(path_start, request_line.find(' ', path_start) - path_start);
  // Replacing the path makes the path check fail, so a wrong version is recorded as a refused
  // request.
  if (request_line.substr(request_line.rfind(' ') + 1) != "HTTP/1.1") path = "bad request line";

  ReceivedGroup group = CheckLogRequest(expect_, method, path, headers, body);
  Answer answer = answerFor(group);
  // Recorded before any byte of the answer, so a request counts even under the faults that never
  // answer it.
  record(std::move(group));

  const std::string whole = answer.head + "\r\n" + answer.body;
  // Starts anew for each request; only dripped and streamed bytes are added to it.
  answer_bytes_.store(0);
  // Streams `unit` until `limit` bytes went out or the client stops reading: a client that went away
  // may leave its window shut without a reset, so a send stalled for a second ends the stream.
  auto stream = [&](const std::string& unit, uint64_t limit) {
    // A blocked send returns after 100 ms, which lets the loop see the stop flag; ten such returns
    // in a row make up the second.
    timeval slice{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof(slice));
    int stalled = 0;
    size_t offset = 0;
    while (!stopping_.load() && answer_bytes_.load() < limit && stalled < 10) {
      ssize_t n = send(fd, unit.data() + offset, unit.size() - offset, MSG_NOSIGNAL);
      if (n > 0) {
        stalled = 0;
        answer_bytes_.fetch_add(static_cast<uint64_t>(n));
        // A partial send goes on from where it stopped inside `unit` and wraps to its start, so
        // the client sees the unit repeated without gaps.
        offset = (offset + static_cast<size_t>(n)) % unit.size();
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        ++stalled;
      } else {
        return;
      }
    }
  };
  constexpr uint64_t kStreamLimit = uint64_t{256} << 20;
  switch (fault_.load()) {
    case LogServiceFault::kSlowDrip:
      for (char c : whole) {
        // At 25 ms a byte, an answer of 100 bytes takes two and a half seconds.
        if (stopping_.load() || !sendAll(fd, std::string(1, c))) return;
        answer_bytes_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      break;
    case LogServiceFault::kEndlessHeader:
      sendAll(fd, "HTTP/1.1 200 OK\r\n");
      // No blank line is ever sent, so for the client the header does not end.
      stream("x-log-padding: " + std::string(1000, 'p') + "\r\n", kStreamLimit);
      return;
    case LogServiceFault::kHugeBody:
      // Announces 600 MiB while the stream stops at 256 MiB at the latest, so the body stays
      // incomplete.
      sendAll(fd, "HTTP/1.1 200 OK\r\nx-log-requestid: huge\r\nContent-Length: 629145600\r\n\r\n");
      stream(std::string(64 * 1024, 'b'), kStreamLimit);
      return;
    case LogServiceFault::kClose:
      // The connection is closed without a byte of answer.
      return;
    case LogServiceFault::kSilence:
      // Hold the connection until the client gives up.
      while (!stopping_.load() && std::chrono::steady_clock::now() < give_up) {
        pollfd pfd{fd, POLLIN, 0};
        // Whatever the client still sends is read and thrown away; a return of zero or less means
        // that it is gone.
        if (poll(&pfd, 1, kPollSliceMs) > 0 && recv(fd, chunk, sizeof(chunk), 0) <= 0) return;
      }
      return;
    case LogServiceFault::kGarbage:
      sendAll(fd, "\x16\x03\x01 definitely not http\r\n\r\n");
      return;
    case LogServiceFault::kSplitHeader: {
      // Half of the head's length, so the cut falls inside the header. The pause gives the client
      // time to read the first part by itself.
      size_t half = answer.head.size() / 2;
      sendAll(fd, whole.substr(0, half));
      std::this_thread::sleep_for(kSplitPause);
      sendAll(fd, whole.substr(half));
      break;
    }
    default:
      sendAll(fd, whole);
      break;
  }
  // Let the client read the answer and close first.
  shutdown(fd, SHUT_WR);
  pollfd pfd{fd, POLLIN, 0};
  // Waits a second at most, so a client that stays connected does not hold up the thread.
  poll(&pfd, 1, 1000);
}

// Returns a copy, which the caller can use while requests go on arriving.
std::vector<ReceivedGroup> LogServicePeer::groups() {
  std::lock_guard<std::mutex> lock(mutex_);
  return groups_;
}

// Counts refused requests too.
size_t LogServicePeer::requestCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return groups_.size();
}

// Goes by the checks and not by the status sent: a good request answered with 401 or 503 by a
// fault has no error and is included, so logs the client sends again appear twice.
std::vector<ReceivedLog> LogServicePeer::acceptedLogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReceivedLog> logs;
  for (const ReceivedGroup& group : groups_) {
    if (group.error.empty()) logs.insert(logs.end(), group.logs.begin(), group.logs.end());
  }
  return logs;
}

bool LogServicePeer::waitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count runs from the start of the peer, so the wait returns at once if enough requests are
  // already in.
  return changed_.wait_for(lock, timeout, [&] { return groups_.size() >= count; });
}

bool LogServicePeer::waitForAcceptedLogs(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts anew at each wakeup, leaving out refused groups as acceptedLogs does.
  return changed_.wait_for(lock, timeout, [&] {
    size_t logs = 0;
    for (const ReceivedGroup& group : groups_) {
      if (group.error.empty()) logs += group.logs.size();
    }
    return logs >= count;
  });
}

// --- DNS ---------------------------------------------------------------------------------------

DnsResponder::DnsResponder() = default;

DnsResponder::~DnsResponder() { stop(); }

bool DnsResponder::start() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is left at zero, so the system picks a free one.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { loop(); });
  return true;
}

void DnsResponder::stop() {
  stopping_.store(true);
  // The loop uses the socket until it ends, so it is joined before the close.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void DnsResponder::setAddress(const std::string& dotted) {
  // loop reads the address under the same lock, so a change applies from the next answer on.
  std::lock_guard<std::mutex> lock(mutex_);
  address_ = dotted;
}

void DnsResponder::loop() {
  uint8_t query[512];
  while (!stopping_.load()) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, kPollSliceMs) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    ssize_t n = recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // A DNS header is 12 bytes; anything shorter cannot be a query.
    if (n < 12) continue;
    // The question: labels up to the root, then type and class.
    size_t pos = 12;
    while (pos < static_cast<size_t>(n) && query[pos] != 0) pos += query[pos] + 1;
    // `pos` is on the zero byte that ends the name; that byte, the type and the class make 5. For
    // "a.b" it is 16 and the question ends at 21.
    if (pos + 5 > static_cast<size_t>(n)) continue;
    const size_t question_end = pos + 5;
    const uint16_t qtype = static_cast<uint16_t>(query[pos + 1] << 8 | query[pos + 2]);
    queries_.fetch_add(1);

    // Copying the query keeps its id and question, as the client expects them back. Whatever
    // follows the question is left out, so the record counts are cleared below.
    std::vector<uint8_t> answer(query, query + question_end);
    answer[2] = 0x81;  // response, recursion desired
    answer[3] = 0x80;  // recursion available, no error
    answer[4] = 0, answer[5] = 1;  // one question
    answer[6] = 0, answer[7] = 0;
    answer[8] = answer[9] = answer[10] = answer[11] = 0;
    in_addr address{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inet_pton(AF_INET, address_.c_str(), &address);
    }
    // Other types, such as AAAA, get a successful answer without records.
    if (qtype == 1) {
      answer[7] = 1;
      // A pointer to the name at offset 12, type A, class IN, a TTL of 60 seconds and a length of
      // 4.
      const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      answer.insert(answer.end(), record, record + sizeof(record));
      // s_addr is already in network order, so its bytes are copied as they lie.
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
      answer.insert(answer.end(), bytes, bytes + 4);
    }
    sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
  }
}

}  // namespace kiv_peer

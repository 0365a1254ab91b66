// A loopback stand-in for the cloud log service. It takes the producer's POSTs, checks the path,
// host, Content-MD5, signature and raw size, LZ4-decompresses and decodes the LogGroup, and answers
// as told: over cpp-httplib, or over a raw socket that can also answer in pieces, slowly, with
// garbage or not at all. A small DNS responder lets the client resolve the log host to it.
#ifndef KIV_PEERS_LOG_SERVICE_LOG_SERVICE_PEER_H_
#define KIV_PEERS_LOG_SERVICE_LOG_SERVICE_PEER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv_peer {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct ReceivedLog {
  uint32_t time = 0;
  KeyValues contents;
  // The value of `key`, empty when absent.
  std::string value(const std::string& key) const;
};

struct ReceivedGroup {
  std::string error;  // empty when every check passed
  std::string path;
  std::string host;
  bool compressed = false;
  bool has_token = false;
  std::string topic;
  std::string source;
  KeyValues tags;
  std::vector<ReceivedLog> logs;
};

// Decodes a LogGroup; false on malformed input.
bool DecodeLogGroup(const std::string& bytes, ReceivedGroup* group);

// What the service checks a request against.
struct LogServiceExpectation {
  std::string host;  // project + "." + endpoint
  std::string log_store;
  std::string access_key_id;
  std::string access_key;
};

// Headers by lower-case name.
using HeaderMap = std::map<std::string, std::string>;

// Checks one POST; the result's error tells the first failed check.
ReceivedGroup CheckLogRequest(const LogServiceExpectation& expect, const std::string& method,
                              const std::string& path, const HeaderMap& headers, const std::string& body);

// How the service answers.
enum class LogServiceFault {
  kNone,          // 200 with the request id as the last header line
  kNoRequestId,   // 200 without the request id
  kUnauthorized,  // 401
  kServerBusy,    // 503
  kSplitHeader,   // the header in two writes with a pause between them (raw mode)
  kLongHeader,    // a header of several kilobytes, the request id at its end (raw mode)
  kClose,         // the connection closed without an answer (raw mode)
  kSilence,       // the connection held open without an answer (raw mode)
  kGarbage,       // bytes that are no HTTP answer (raw mode)
  kSlowDrip,      // the whole answer, one byte every 25 ms (raw mode)
  kEndlessHeader, // header lines without end, as fast as the client takes them (raw mode, 256 MB at most)
  kHugeBody,      // a 600 MB body announced and sent as fast as the client takes it (raw mode, 256 MB at most)
};

const char* LogServiceFaultName(LogServiceFault fault);

class LogServicePeer {
 public:
  enum class Mode { kHttpLibrary, kRawSocket };

  LogServicePeer(Mode mode, LogServiceExpectation expect);
  ~LogServicePeer();

  // Listens on 127.0.0.1 at an ephemeral port (or `port`); false when it cannot.
  bool start(uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }

  void setFault(LogServiceFault fault);
  // Answer bytes the raw server got into the socket for the last request.
  uint64_t answerBytesSent() const { return answer_bytes_.load(); }

  // Every request seen, checked or not, oldest first.
  std::vector<ReceivedGroup> groups();
  size_t requestCount();
  // All logs of the groups that passed every check, in arrival order.
  std::vector<ReceivedLog> acceptedLogs();
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout);
  bool waitForAcceptedLogs(size_t count, std::chrono::milliseconds timeout);

 private:
  class HttpLibraryServer;
  struct Answer {
    std::string head;  // status line and headers, without the blank line
    std::string body;
    int status = 200;
  };

  Answer answerFor(const ReceivedGroup& group);
  void record(ReceivedGroup group);
  void acceptLoop();
  void serveRaw(int fd);

  const Mode mode_;
  const LogServiceExpectation expect_;
  std::atomic<LogServiceFault> fault_{LogServiceFault::kNone};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> answer_bytes_{0};
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::unique_ptr<HttpLibraryServer> http_;
  std::thread accept_thread_;
  std::mutex connections_mutex_;
  std::vector<std::thread> connections_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedGroup> groups_;
  uint64_t next_request_id_ = 1;
};

// Answers every A question with one address; other questions get an empty answer.
class DnsResponder {
 public:
  DnsResponder();
  ~DnsResponder();
  bool start();
  void stop();
  uint16_t port() const { return port_; }
  void setAddress(const std::string& dotted);
  size_t queryCount() const { return queries_.load(); }

 private:
  void loop();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> answer_bytes_{0};
  std::atomic<size_t> queries_{0};
  std::mutex mutex_;
  std::string address_ = "127.0.0.1";
  std::thread thread_;
};

}  // namespace kiv_peer

#endif  // KIV_PEERS_LOG_SERVICE_LOG_SERVICE_PEER_H_

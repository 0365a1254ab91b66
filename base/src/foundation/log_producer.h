// A small log-service producer: records of key/value pairs are batched into log groups (by size,
// count and age), held in a bounded buffer, compressed and posted by a sender thread ("lpst") with
// retries and back-off; a flush thread ("lpft") seals groups that have waited long enough.
#ifndef KIV_FOUNDATION_LOG_PRODUCER_H_
#define KIV_FOUNDATION_LOG_PRODUCER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_producer_group.h"
#include "foundation/log_upload_transport.h"

namespace Kiv {

struct LogProducerConfig {
  LogServiceTarget target;
  std::string topic;
  std::string source;
  LogTagList tags;
  size_t package_max_bytes = 1024;
  size_t package_max_count = 10;
  int package_timeout_ms = 2000;
  size_t buffer_max_bytes = 1048576;
  int sender_threads = 1;
  int connect_timeout_s = 2;
  int send_timeout_s = 2;
  int destroy_flusher_wait_ms = 2000;
  int compress_type = kLogCompressLz4;
  // Failed sends that may succeed later (no answer, throttling, server errors) are tried again
  // this many times, waiting base, 2 x base, ... up to max between tries.
  int max_retries = 5;
  int retry_base_backoff_ms = 100;
  int retry_max_backoff_ms = 2000;
};

// A configuration for the log service, or null when a value is missing or could not go into a
// request safely (the endpoint and project must make a host name, the store a path segment).
std::unique_ptr<LogProducerConfig> CreateLogProducerConfig(const std::string& endpoint,
                                                           const std::string& project,
                                                           const std::string& log_store,
                                                           const std::string& access_key_id,
                                                           const std::string& access_key,
                                                           const std::string& topic,
                                                           LogTagList tags);

enum class LogSendResultCode {
  kOk,
  kNetworkError,    // no usable answer
  kUnauthorized,    // 401 / 403: the credentials were refused
  kServerError,     // 429 / 5xx: the service could not take it now
  kInvalidRequest,  // any other status: the service will not take it
  kDropped,         // never sent (compression failed, producer destroyed)
};

struct LogSendResult {
  LogSendResultCode code = LogSendResultCode::kOk;
  int status = 0;
  std::string message;
  std::string request_id;
  size_t log_count = 0;
  size_t raw_bytes = 0;
  int attempt = 0;           // 1 for the first try
  bool will_retry = false;   // this group is tried again after a back-off
};

const char* LogSendResultName(LogSendResultCode code);

// Process-wide libraries the producers rely on (the resolver's); paired calls.
bool LogProducerEnvInit();
void LogProducerEnvDestroy();

using LogSendCallback = std::function<void(const LogSendResult&)>;
using LogPostFunction = std::function<LogPostResult(const LogServiceTarget&, const LogGroupBuffer&,
                                                    const LogPostOption*, const LogSenderMonitor*)>;

enum class LogAddResult { kOk, kBufferFull, kClosed };

class LogProducer;

// The handle through which records enter a producer.
class LogProducerClient {
 public:
  explicit LogProducerClient(LogProducer* producer) : producer_(producer) {}
  LogAddResult addLog(const LogPair* pairs, size_t count);

 private:
  LogProducer* producer_;
};

class LogProducer {
 public:
  // Null when its threads cannot be started. `on_result` runs on a sender thread for every try.
  static std::unique_ptr<LogProducer> Create(const LogProducerConfig& config, LogSendCallback on_result,
                                             LogPostFunction post = PostLogGroup);
  // Seals what is buffered, gives the senders up to destroy_flusher_wait_ms to post it, then
  // stops them; groups still unsent are reported as dropped.
  ~LogProducer();

  LogProducer(const LogProducer&) = delete;
  LogProducer& operator=(const LogProducer&) = delete;

  std::unique_ptr<LogProducerClient> createClient() { return std::make_unique<LogProducerClient>(this); }

  LogAddResult addLog(const LogPair* pairs, size_t count);
  // Bytes of encoded records not yet posted.
  size_t bufferedBytes();

 private:
  struct SealedGroup {
    std::vector<uint8_t> raw;
    size_t log_count = 0;
    size_t record_bytes = 0;  // what the records count against the buffer
  };

  LogProducer(const LogProducerConfig& config, LogSendCallback on_result, LogPostFunction post);
  bool start();
  void stopThreads();
  void sealLocked();
  void flushLoop();
  void sendLoop();
  void sendGroup(SealedGroup& group);
  void report(const LogSendResult& result);

  const LogProducerConfig config_;
  const LogSendCallback on_result_;
  const LogPostFunction post_;

  std::mutex mutex_;
  std::condition_variable flush_wake_;
  std::condition_variable send_wake_;
  std::condition_variable drained_;
  LogGroupBuilder current_;
  size_t current_bytes_ = 0;
  uint64_t current_started_ms_ = 0;
  std::deque<SealedGroup> ready_;
  size_t buffered_bytes_ = 0;
  int in_flight_ = 0;
  bool closing_ = false;
  bool flusher_stop_ = false;
  LogSenderMonitor monitor_;

  std::thread flusher_;
  std::vector<std::thread> senders_;
};

}  // namespace Kiv

#endif  // KIV_FOUNDATION_LOG_PRODUCER_H_

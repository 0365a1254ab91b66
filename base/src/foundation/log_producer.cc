/*
 * Moves records through stages guarded by one mutex: addLog appends to the open group current_,
 * sealLocked turns it into an entry of ready_, and sender threads take entries out and post them
 * with the lock released. Size and count limits seal in addLog, age seals in flushLoop.
 * buffered_bytes_ falls only once a sender is done with a group, sent or not, so queued and
 * in-flight groups still count against the limit. Destruction seals, waits for the queue to drain,
 * joins the threads and reports what is left.
 */
#include "foundation/log_producer.h"

#include <ares.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "foundation/clock.h"

namespace Kiv {
namespace {

LogSendResultCode classify(const LogPostResult& result) {
  if (result.status == 200) return LogSendResultCode::kOk;
  // Failed posts all carry -1; the service's own refusal, when it gave one, decides on retries.
  const int refused = result.service_status;
  if (refused == 401 || refused == 403) return LogSendResultCode::kUnauthorized;
  // Tested before the general positive case, otherwise throttling would count as an invalid
  // request and not be retried: 429 and 503 retry, 404 does not.
  if (refused == 429 || refused >= 500) return LogSendResultCode::kServerError;
  if (refused > 0) return LogSendResultCode::kInvalidRequest;
  return LogSendResultCode::kNetworkError;
}

bool retryable(LogSendResultCode code) {
  return code == LogSendResultCode::kNetworkError || code == LogSendResultCode::kServerError;
}

}  // namespace

const char* LogSendResultName(LogSendResultCode code) {
  switch (code) {
    case LogSendResultCode::kOk: return "ok";
    case LogSendResultCode::kNetworkError: return "network error";
    case LogSendResultCode::kUnauthorized: return "unauthorized";
    case LogSendResultCode::kServerError: return "server error";
    case LogSendResultCode::kInvalidRequest: return "invalid request";
    case LogSendResultCode::kDropped: return "dropped";
  }
  return "unknown";
}

bool LogProducerEnvInit() { return ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; }

void LogProducerEnvDestroy() { ares_library_cleanup(); }

std::unique_ptr<LogProducerConfig> CreateLogProducerConfig(const std::string& endpoint,
                                                           const std::string& project,
                                                           const std::string& log_store,
                                                           const std::string& access_key_id,
                                                           const std::string& access_key,
                                                           const std::string& topic, LogTagList tags) {
  auto config = std::make_unique<LogProducerConfig>();
  config->target = LogServiceTarget{endpoint, access_key_id, access_key, "", project, log_store};
  if (!IsValidLogServiceTarget(config->target)) return nullptr;
  config->topic = topic;
  config->tags = std::move(tags);
  return config;
}

LogAddResult LogProducerClient::addLog(const LogPair* pairs, size_t count) {
  return producer_->addLog(pairs, count);
}

LogProducer::LogProducer(const LogProducerConfig& config, LogSendCallback on_result, LogPostFunction post)
    : config_(config), on_result_(std::move(on_result)), post_(std::move(post)) {}

std::unique_ptr<LogProducer> LogProducer::Create(const LogProducerConfig& config, LogSendCallback on_result,
                                                 LogPostFunction post) {
  // Threads start only after the constructor has returned, since the loops use the members from
  // their first step.
  std::unique_ptr<LogProducer> producer(new LogProducer(config, std::move(on_result), std::move(post)));
  if (!producer->start()) return nullptr;
  return producer;
}

bool LogProducer::start() {
  try {
    flusher_ = std::thread([this] { flushLoop(); });
    for (int i = 0; i < std::max(1, config_.sender_threads); ++i) {
      senders_.emplace_back([this] { sendLoop(); });
    }
  } catch (const std::system_error&) {
    stopThreads();
    return false;
  }
  return true;
}

LogProducer::~LogProducer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing and sealing under one lock makes this the last group: a later addLog returns
    // kClosed.
    closing_ = true;
    sealLocked();
  }
  send_wake_.notify_all();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // in_flight_ is tested too, because a group being posted has already left ready_.
    drained_.wait_for(lock, std::chrono::milliseconds(config_.destroy_flusher_wait_ms),
                      [this] { return ready_.empty() && in_flight_ == 0; });
  }
  stopThreads();
  std::deque<SealedGroup> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(ready_);
    buffered_bytes_ = 0;
  }
  for (const SealedGroup& group : left) {
    LogSendResult result;
    result.code = LogSendResultCode::kDropped;
    result.status = -1;
    result.message = "producer destroyed";
    result.log_count = group.log_count;
    result.raw_bytes = group.raw.size();
    report(result);
  }
}

// Setting the flags under mutex_ keeps a thread from testing them, missing the notify and then
// sleeping on. The joins run without the lock, which the loops need to leave their waits. A second
// call, as after a failed start(), finds nothing joinable.
void LogProducer::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flusher_stop_ = true;
    monitor_.stop.store(true);
  }
  flush_wake_.notify_all();
  send_wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  for (std::thread& sender : senders_) {
    if (sender.joinable()) sender.join();
  }
  senders_.clear();
}

LogAddResult LogProducer::addLog(const LogPair* pairs, size_t count) {
  bool sealed = false;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return LogAddResult::kClosed;
    // A record that would overflow the buffer is refused; nothing already buffered is dropped.
    const uint32_t time = static_cast<uint32_t>(currentTimeMs() / 1000u);
    // Reaching the limit exactly is allowed: with 1048576, 1048000 buffered bytes admit a 576-byte
    // record but refuse one of 577.
    if (buffered_bytes_ + LogGroupBuilder::encodedLogSize(time, pairs, count) > config_.buffer_max_bytes) {
      return LogAddResult::kBufferFull;
    }

    first = current_.empty();
    if (first) current_started_ms_ = monotonicTimeMs();
    size_t added = current_.addLog(time, pairs, count);
    current_bytes_ += added;
    buffered_bytes_ += added;
    // Limits are tested after adding, so a group can pass them by its last record: with a limit of
    // 1024, 1000 bytes plus 200 are sealed as 1200.
    if (current_.size() >= config_.package_max_bytes || current_.logCount() >= config_.package_max_count) {
      sealLocked();
      sealed = true;
    }
  }
  // Wakes all senders, since one in back-off waits on the same condition and could swallow a
  // single wake-up.
  if (sealed) send_wake_.notify_all();
  // The flusher sleeps without a timeout while current_ is empty, so the first record must wake
  // it.
  if (first && !sealed) flush_wake_.notify_all();
  return LogAddResult::kOk;
}

size_t LogProducer::bufferedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffered_bytes_;
}

// The caller holds mutex_. An empty group is never queued, and buffered_bytes_ stays as it is
// because the bytes are still unsent.
void LogProducer::sealLocked() {
  if (current_.empty()) return;
  SealedGroup group;
  group.log_count = current_.logCount();
  group.record_bytes = current_bytes_;
  group.raw = current_.finish(config_.topic, config_.source, config_.tags);
  current_bytes_ = 0;
  ready_.push_back(std::move(group));
}

void LogProducer::flushLoop() {
  pthread_setname_np(pthread_self(), "lpft");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!flusher_stop_) {
    if (current_.empty()) {
      flush_wake_.wait(lock);
      continue;
    }
    // Recomputed after every wake-up, as addLog may have sealed the group and begun another. A
    // group started at 5000 with a timeout of 2000 is due at 7000, so at 6500 the wait is 500 ms.
    uint64_t due = current_started_ms_ + static_cast<uint64_t>(config_.package_timeout_ms);
    uint64_t now = monotonicTimeMs();
    if (now < due) {
      flush_wake_.wait_for(lock, std::chrono::milliseconds(due - now));
      continue;
    }
    sealLocked();
    send_wake_.notify_all();
  }
}

void LogProducer::sendLoop() {
  pthread_setname_np(pthread_self(), "lpst");
  while (true) {
    SealedGroup group;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      send_wake_.wait(lock, [this] { return monitor_.stop.load() || !ready_.empty(); });
      if (monitor_.stop.load()) return;
      group = std::move(ready_.front());
      ready_.pop_front();
      // Counted under the same lock as the pop, so the destructor cannot see an empty queue and
      // nothing in flight while a group is held here.
      ++in_flight_;
    }
    sendGroup(group);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --in_flight_;
      buffered_bytes_ -= std::min(buffered_bytes_, group.record_bytes);
    }
    drained_.notify_all();
  }
}

void LogProducer::sendGroup(SealedGroup& group) {
  LogSendResult result;
  result.log_count = group.log_count;
  result.raw_bytes = group.raw.size();

  std::vector<uint8_t> compressed;
  LogGroupBuffer buffer{group.raw.data(), group.raw.size(), group.raw.size()};
  if (config_.compress_type == kLogCompressLz4) {
    if (!CompressLogGroup(group.raw, &compressed)) {
      result.code = LogSendResultCode::kDropped;
      result.status = -1;
      result.message = "compress failed";
      report(result);
      return;
    }
    buffer.data = compressed.data();
    buffer.length = compressed.size();
  }
  LogPostOption option;
  option.connect_timeout_s = config_.connect_timeout_s;
  option.operation_timeout_s = config_.send_timeout_s;
  option.compress_type = config_.compress_type;

  for (int attempt = 1;; ++attempt) {
    LogPostResult posted = post_(config_.target, buffer, &option, &monitor_);
    result.code = classify(posted);
    result.status = posted.status;
    result.message = std::move(posted.message);
    result.request_id = std::move(posted.request_id);
    result.attempt = attempt;
    // max_retries excludes the first try, so 5 allows up to 6 posts.
    result.will_retry = retryable(result.code) && attempt <= config_.max_retries && !monitor_.stop.load();
    report(result);
    if (!result.will_retry) return;

    // Doubles from the base for each earlier try: 100, 200, 400, 800, 1600 after attempts 1 to 5;
    // a sixth would reach 3200 and be cut to 2000.
    int backoff = config_.retry_base_backoff_ms;
    for (int i = 1; i < attempt && backoff < config_.retry_max_backoff_ms; ++i) backoff *= 2;
    backoff = std::min(backoff, config_.retry_max_backoff_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait is true only on stop, so a wake-up for new groups does not shorten the back-off.
    if (send_wake_.wait_for(lock, std::chrono::milliseconds(backoff), [this] { return monitor_.stop.load(); })) {
      // Unlocked first so that the callback can call addLog or bufferedBytes, which take mutex_.
      lock.unlock();
      result.code = LogSendResultCode::kDropped;
      result.status = -1;
      result.message = "producer destroyed";
      result.will_retry = false;
      report(result);
      return;
    }
  }
}

void LogProducer::report(const LogSendResult& result) {
  if (on_result_) on_result_(result);
}

}  // namespace Kiv

/*
 * Carries log records and exception messages to a cloud log service through one shared client,
 * which callers borrow from shared(). Records and exceptions each need a producer and an identity,
 * set in either order; records that come before both are ready wait in a bounded queue, while such
 * exceptions are dropped. One mutex guards the producers, the identity and the queue, and error
 * lines raised under it are logged after its release. The gates are process globals, so they
 * outlast destroyInstance, after which the next borrower gets a fresh client.
 */
#include "foundation/log_service.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/clock.h"
#include "foundation/log_core.h"
#include "foundation/log_front.h"
#include "foundation/log_service_client.h"

namespace Kiv {
namespace {

constexpr char kRecordTopic[] = "kiv_log";
constexpr char kExceptionTopic[] = "kiv_exception";
constexpr size_t kExceptionMessageSize = 512;

// Record level names by level code; 0 is no level.
constexpr const char* kLevelNames[] = {nullptr, "debug", "trace", "info", "warning", "error", "fatal", "probe"};
// addRecord drops codes outside this range before it indexes kLevelNames, whose entries run from 0
// to 7. A new level needs both a name there and a higher maximum here.
constexpr int kMinRecordLevel = 1;
constexpr int kMaxRecordLevel = 7;

// The gates sit outside the client, so configure can run before one exists and its settings also
// hold for the next one. A minimum of 1 lets all seven named levels through.
std::atomic<bool> g_records_enabled{true};
std::atomic<int> g_min_level{1};
std::atomic<bool> g_exceptions_enabled{true};

std::mutex& instanceMutex() {
  // Allocated once and never freed: no destructor runs at process exit, so a thread still logging
  // then finds a live mutex. instanceSlot does the same.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
// Owned here and lent to each caller for the length of its call: destroyInstance waits for the loans
// to come back, then flushes and deletes the client with no lock held.
std::shared_ptr<AliyunLogClient>& instanceSlot() {
  // Read and changed only with instanceMutex() held, since the pointer itself is not atomic.
  static auto* slot = new std::shared_ptr<AliyunLogClient>();
  return *slot;
}

// Building a std::string from a null pointer is undefined, so null becomes the empty text, which
// createSlot and the two set methods refuse as invalid.
std::string text(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

void logServiceAddRecord(int level, const char* content, size_t length) {
  // The temporary pointer from shared() lives to the end of this statement, so a destroyInstance
  // on another thread waits until the record is handled. The exported functions that go through
  // shared() borrow the client the same way.
  AliyunLogClient::shared()->addRecord(level, length, content);
}

std::shared_ptr<AliyunLogClient> AliyunLogClient::shared() {
  std::shared_ptr<AliyunLogClient> existing;
  bool env_failed = false;
  {
    std::lock_guard<std::mutex> lock(instanceMutex());
    std::shared_ptr<AliyunLogClient>& slot = instanceSlot();
    if (!slot) {
      // The destructor is private, so the deleter is a lambda written inside a member function,
      // which may call it. make_shared could not reach the private constructor either.
      slot = std::shared_ptr<AliyunLogClient>(new AliyunLogClient(), [](AliyunLogClient* c) { delete c; });
      env_failed = !slot->env_ready_;
    }
    existing = slot;
  }
  // Logged once the client is reachable: the line may come back here through the front.
  if (env_failed) emit({{true, "init log env failed"}});
  return existing;
}

AliyunLogClient& AliyunLogClient::instance() { return *shared(); }

// The calling thread must not itself hold a pointer from shared(), or the wait below never ends.
// With no client in the slot the call returns at once.
void AliyunLogClient::destroyInstance() {
  std::shared_ptr<AliyunLogClient> gone;
  {
    std::lock_guard<std::mutex> lock(instanceMutex());
    // Once the slot is emptied under the lock, no new caller can get this client; the next
    // shared() builds another.
    gone = std::move(instanceSlot());
  }
  if (!gone) return;
  // Calls that took the client before it was unpublished finish on it first; the flush in its
  // destructor then runs here, while logging threads already reach a new client.
  while (gone.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gone.reset();
}

AliyunLogClient::AliyunLogClient()
    : env_ready_(LogProducerEnvInit()) {
  // The shift leaves the low 32 bits clear for the counter that nextIndex merges in. The upper
  // half then holds the low 32 bits of the millisecond clock.
  index_base_ = currentTimeMs() << 32;
}

// Clients go before the producers that made them, and both go before the environment. Left to the
// members' own destructors, they would be released only after LogProducerEnvDestroy, which runs
// only if the matching init succeeded.
AliyunLogClient::~AliyunLogClient() {
  // Each producer posts what it still holds (for a bounded time) before its threads stop.
  normal_.client.reset();
  normal_.producer.reset();
  exception_.client.reset();
  exception_.producer.reset();
  if (env_ready_) LogProducerEnvDestroy();
}

// These are three separate stores, so a thread logging at that moment can see one gate's new value
// and another's old one. While records are off, createProducer, setRecordParams and
// clearRecordParams do nothing, so a call made then has to be repeated once they are on.
void AliyunLogClient::configure(bool records_enabled, int min_level, bool exceptions_enabled) {
  g_records_enabled.store(records_enabled);
  g_min_level.store(min_level);
  g_exceptions_enabled.store(exceptions_enabled);
}

void AliyunLogClient::emit(const DeferredList& messages) {
  for (const Deferred& message : messages) {
    if (message.to_front) {
      // Passed through "%s" so that a percent sign in the text is not read as a format.
      kiv_error_ext("%s", message.text);
    } else {
      log_error_printf("%s", message.text);
    }
  }
}

// Runs with mutex_ held and fills the slot all or nothing. The parts stay in locals until the
// client exists, so an early return frees them in reverse order and leaves created false, and a
// later call can try again.
void AliyunLogClient::createSlot(ProducerSlot* slot, const char* topic, const std::string (&texts)[6],
                                 const SlotMessages& messages, DeferredList* deferred) {
  for (const std::string& value : texts) {
    if (value.empty()) {
      deferred->push_back({false, messages.invalid});
      return;
    }
  }
  std::unique_ptr<LogProducerConfig> config = CreateLogProducerConfig(
      texts[0], texts[1], texts[2], texts[3], texts[4], topic, {{"appkey", texts[5]}, {"os", "Android"}});
  if (!config) {
    deferred->push_back({false, messages.config_failed});
    return;
  }
  std::unique_ptr<LogProducer> producer = LogProducer::Create(*config, &AliyunLogClient::onLogSendResult);
  if (!producer) {
    // The invalid and config messages go to the log core in both cases; from here on the caller's
    // table decides, which means the core for records and the front for exceptions.
    deferred->push_back({messages.failures_to_front, messages.producer_failed});
    return;
  }
  std::unique_ptr<LogProducerClient> client = producer->createClient();
  if (!client) {
    deferred->push_back({messages.failures_to_front, messages.client_failed});
    return;
  }
  slot->config = std::move(config);
  slot->producer = std::move(producer);
  slot->client = std::move(client);
  // addRecord and addExceptionRecord take this flag as proof that client is not null, so it may be
  // set only when all three parts are in place.
  slot->created = true;
}

void AliyunLogClient::createProducer(const std::string& endpoint, const std::string& project,
                                     const std::string& log_store, const std::string& access_key_id,
                                     const std::string& access_key, const std::string& app_key) {
  if (!g_records_enabled.load()) return;
  static constexpr SlotMessages kMessages = {"invalid log config", "create log config failed",
                                             "create log producer failed", "create log client failed", false};
  const std::string texts[6] = {endpoint, project, log_store, access_key_id, access_key, app_key};
  DeferredList deferred;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once a producer exists, another call is ignored even if its settings differ; only
    // destroyInstance gives the old one up.
    if (normal_.created) return;
    createSlot(&normal_, kRecordTopic, texts, kMessages, &deferred);
  }
  emit(deferred);
}

void AliyunLogClient::createExceptionProducer(const std::string& endpoint, const std::string& project,
                                              const std::string& log_store, const std::string& access_key_id,
                                              const std::string& access_key, const std::string& app_key) {
  static constexpr SlotMessages kMessages = {"invalid exception log config", "create exception log config failed",
                                             "create exception log producer failed",
                                             "create exception log client failed", true};
  const std::string texts[6] = {endpoint, project, log_store, access_key_id, access_key, app_key};
  DeferredList deferred;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exception_.created) return;
    createSlot(&exception_, kExceptionTopic, texts, kMessages, &deferred);
  }
  emit(deferred);
}

void AliyunLogClient::setRecordParams(const std::string& room_name, const std::string& room_id,
                                      const std::string& user_id, const std::string& cqid,
                                      const std::string& uqid, const std::string& csid,
                                      const std::string& usid) {
  if (!g_records_enabled.load()) return;
  DeferredList deferred;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first valid identity stays until clearRecordParams; a set in between is ignored, not
    // merged.
    if (normal_.fields_set) return;
    if (room_name.empty() || room_id.empty() || user_id.empty() || cqid.empty() || uqid.empty() ||
        csid.empty() || usid.empty()) {
      deferred.push_back({false, "invalid log param"});
    } else {
      room_name_ = room_name;
      room_id_ = room_id;
      user_id_ = user_id;
      cqid_ = cqid;
      uqid_ = uqid;
      csid_ = csid;
      usid_ = usid;
      // Exceptions draw on the same counter, so their numbering restarts here as well.
      record_counter_.store(0);
      normal_.fields_set = true;
    }
  }
  emit(deferred);
}

void AliyunLogClient::clearRecordParams() {
  if (!g_records_enabled.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!normal_.fields_set) return;
  for (std::string* field : {&room_name_, &room_id_, &user_id_, &cqid_, &uqid_, &csid_, &usid_}) field->clear();
  // The producer and the queue are left alone. With this flag down, addRecord goes back to
  // queueing until a new identity is set.
  normal_.fields_set = false;
}

void AliyunLogClient::setExceptionParams(const std::string& room_name, const std::string& user_id) {
  DeferredList deferred;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exception_.fields_set) return;
    if (room_name.empty() || user_id.empty()) {
      deferred.push_back({false, "invalid exception log param"});
    } else {
      room_name_ = room_name;
      user_id_ = user_id;
      exception_.fields_set = true;
    }
  }
  emit(deferred);
}

void AliyunLogClient::clearExceptionParams() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exception_.fields_set) return;
  room_name_.clear();
  user_id_.clear();
  exception_.fields_set = false;
}

std::string AliyunLogClient::nextIndex() {
  // fetch_add returns the count before the increase, so the first index after a reset is the base
  // itself. A base of 5 << 32 (21474836480) and a count of 3 give "21474836483". The counter is 32
  // bits wide, so it wraps to 0 without touching the upper half.
  return std::to_string(index_base_ | record_counter_.fetch_add(1));
}

// Needs mutex_ held and the producer created, as the client is used without a check.
void AliyunLogClient::sendRecordLocked(const char* level_name, const std::string& content) {
  // LogPair holds views, so the index needs a named string that lives until addLog returns. The
  // lock keeps the identity strings from changing meanwhile.
  const std::string index = nextIndex();
  const LogPair pairs[] = {
      {"cqid", cqid_},       {"uqid", uqid_},           {"csid", csid_},    {"usid", usid_},
      {"room_id", room_id_}, {"room_name", room_name_}, {"user_id", user_id_}, {"index", index},
      {"level", level_name}, {"content", content},
  };
  normal_.client->addLog(pairs, sizeof(pairs) / sizeof(pairs[0]));
}

// Content is read up to its terminator or to length, whichever comes first: "abc" with length 4
// gives a three-character record, and null gives an empty one.
void AliyunLogClient::addRecord(int level, size_t length, const char* content) {
  // Tested ahead of the lock, so a line that is switched off never waits for it.
  if (!g_records_enabled.load() || level < g_min_level.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (level < kMinRecordLevel || level > kMaxRecordLevel) return;
  // Points at a static literal, so a queued record can keep the bare pointer.
  const char* level_name = kLevelNames[level];
  // The record carries the text only: the terminator the front counts is not part of it.
  std::string text(content != nullptr ? content : "", content != nullptr ? strnlen(content, length) : 0);

  // Waiting records go out first to keep the order of arrival. They get the identity and index of
  // this moment, not of when they were queued. Creating the producer or setting the identity does
  // not send them; the next accepted record does.
  if (normal_.created && normal_.fields_set) {
    while (!pending_.empty()) {
      sendRecordLocked(pending_.front().level_name, pending_.front().content);
      pending_.pop_front();
    }
    pending_count_ = 0;
    sendRecordLocked(level_name, text);
    return;
  }
  // Trims in bulk: with 128 waiting, the oldest 64 are dropped, and adding this record makes 65.
  // The queue therefore never holds more than 128.
  if (pending_.size() >= kLogServicePendingLimit) {
    while (pending_.size() > kLogServicePendingKeep) pending_.pop_front();
  }
  pending_.push_back({level_name, std::move(text)});
  pending_count_ = static_cast<int32_t>(pending_.size());
}

void AliyunLogClient::addExceptionRecord(const char* fmt, va_list args) {
  if (!g_exceptions_enabled.load()) return;
  char message[kExceptionMessageSize];
  // Zeroed so that the buffer is a terminated, empty string even if the formatter writes nothing;
  // the view built below is measured up to the terminator.
  memset(message, 0, sizeof(message));
  // Formatting is done before the lock is taken, so it does not hold up other threads.
  format_log_line(message, sizeof(message), fmt, args);

  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is queued here, unlike in addRecord: a message that comes before the producer or the
  // identity is lost.
  if (!exception_.created || !exception_.fields_set) return;
  const std::string index = nextIndex();
  const LogPair pairs[] = {{"room_name", room_name_}, {"user_id", user_id_}, {"index", index}, {"message", message}};
  exception_.client->addLog(pairs, sizeof(pairs) / sizeof(pairs[0]));
}

void AliyunLogClient::onLogSendResult(const LogSendResult& result) {
  // Straight to the log core: a sender thread must not come back into the client or the front.
  if (result.code != LogSendResultCode::kOk) log_error_printf("send fail, error message : %s", result.message.c_str());
}

size_t AliyunLogClient::pendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

bool AliyunLogClient::producerCreated() {
  std::lock_guard<std::mutex> lock(mutex_);
  return normal_.created;
}

bool AliyunLogClient::exceptionProducerCreated() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exception_.created;
}

}  // namespace Kiv

extern "C" {

void kiv_configure_aliyun_log(bool records_enabled, int min_level, bool exceptions_enabled) {
  Kiv::AliyunLogClient::configure(records_enabled, min_level, exceptions_enabled);
}

void kiv_create_aliyun_log(const char* endpoint, const char* project, const char* log_store,
                           const char* access_key_id, const char* access_key, const char* app_key) {
  Kiv::AliyunLogClient::shared()->createProducer(Kiv::text(endpoint), Kiv::text(project),
                                                  Kiv::text(log_store), Kiv::text(access_key_id),
                                                  Kiv::text(access_key), Kiv::text(app_key));
}

void kiv_init_aliyun_log_param(const char* room_name, uint32_t room_id, uint32_t user_id, uint64_t cqid,
                               uint64_t uqid, uint64_t csid, uint64_t usid) {
  // A zero id would turn into the text "0" and pass the empty check in setRecordParams, so it is
  // stopped here, without a log line. user_id is not tested: 0 goes on as "0".
  if (room_id == 0 || cqid == 0 || uqid == 0 || csid == 0 || usid == 0) return;
  Kiv::AliyunLogClient::shared()->setRecordParams(
      Kiv::text(room_name), std::to_string(room_id), std::to_string(user_id), std::to_string(cqid),
      std::to_string(uqid), std::to_string(csid), std::to_string(usid));
}

void kiv_unInit_aliyun_log() { Kiv::AliyunLogClient::shared()->clearRecordParams(); }

// Ends the exception producer too, since both live in the one client, and blocks until running
// calls are done and the producers have shut down.
void kiv_destroy_aliyun_log() { Kiv::AliyunLogClient::destroyInstance(); }

void kiv_create_aliyun_exception_log(const char* endpoint, const char* project, const char* log_store,
                                     const char* access_key_id, const char* access_key, const char* app_key) {
  Kiv::AliyunLogClient::shared()->createExceptionProducer(Kiv::text(endpoint), Kiv::text(project),
                                                           Kiv::text(log_store), Kiv::text(access_key_id),
                                                           Kiv::text(access_key), Kiv::text(app_key));
}

void kiv_init_aliyun_exception_param(const char* room_name, uint32_t user_id) {
  // std::to_string never gives an empty text, so only a null or empty room_name can be refused as
  // invalid.
  Kiv::AliyunLogClient::shared()->setExceptionParams(Kiv::text(room_name), std::to_string(user_id));
}

void kiv_unInit_aliyun_exception() { Kiv::AliyunLogClient::shared()->clearExceptionParams(); }

void kiv_upload_aliyun_exception(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Kiv::AliyunLogClient::shared()->addExceptionRecord(fmt, args);
  va_end(args);
}

}  // extern "C"

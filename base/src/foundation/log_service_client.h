// AliyunLogClient: the process-wide log-service client. Two producers (records, topic "kiv_log";
// exceptions, topic "kiv_exception"), gates set by the server configuration, the room and user
// identity stamped on every record, and a queue for records that come before that identity.
#ifndef KIV_FOUNDATION_LOG_SERVICE_CLIENT_H_
#define KIV_FOUNDATION_LOG_SERVICE_CLIENT_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log_producer.h"

namespace Kiv {

inline constexpr size_t kLogServicePendingLimit = 128;
inline constexpr size_t kLogServicePendingKeep = 64;

class AliyunLogClient {
 public:
  static AliyunLogClient& instance();
  static void destroyInstance();
  // The client, kept alive for as long as the returned pointer is held (made when there is none).
  static std::shared_ptr<AliyunLogClient> shared();

  // The gates; atomic values, no lock.
  static void configure(bool records_enabled, int min_level, bool exceptions_enabled);

  void createProducer(const std::string& endpoint, const std::string& project, const std::string& log_store,
                      const std::string& access_key_id, const std::string& access_key,
                      const std::string& app_key);
  void createExceptionProducer(const std::string& endpoint, const std::string& project,
                               const std::string& log_store, const std::string& access_key_id,
                               const std::string& access_key, const std::string& app_key);
  void setRecordParams(const std::string& room_name, const std::string& room_id, const std::string& user_id,
                       const std::string& cqid, const std::string& uqid, const std::string& csid,
                       const std::string& usid);
  void clearRecordParams();
  void setExceptionParams(const std::string& room_name, const std::string& user_id);
  void clearExceptionParams();

  // `length` counts the content's terminator, which the record does not carry.
  void addRecord(int level, size_t length, const char* content);
  void addExceptionRecord(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

  static void onLogSendResult(const LogSendResult& result);

  size_t pendingCount();
  bool producerCreated();
  bool exceptionProducerCreated();

 private:
  struct ProducerSlot {
    bool created = false;
    bool fields_set = false;
    std::unique_ptr<LogProducerConfig> config;
    std::unique_ptr<LogProducer> producer;
    std::unique_ptr<LogProducerClient> client;
  };
  struct PendingRecord {
    const char* level_name;
    std::string content;
  };
  // Messages cut while the lock is held; they are logged once it is released, so that a sink that
  // reaches back into this client cannot deadlock on it.
  struct Deferred {
    bool to_front;  // also to the upload-log buffer
    const char* text;
  };
  using DeferredList = std::vector<Deferred>;

  AliyunLogClient();
  ~AliyunLogClient();
  static void emit(const DeferredList& messages);

  // The error lines of one producer's creation.
  struct SlotMessages {
    const char* invalid;
    const char* config_failed;
    const char* producer_failed;
    const char* client_failed;
    bool failures_to_front;  // the producer and client failures also reach the upload-log buffer
  };
  // texts: endpoint, project, log store, access key id, access key, app key.
  void createSlot(ProducerSlot* slot, const char* topic, const std::string (&texts)[6],
                  const SlotMessages& messages, DeferredList* deferred);
  void sendRecordLocked(const char* level_name, const std::string& content);
  std::string nextIndex();

  std::mutex mutex_;
  ProducerSlot normal_;
  ProducerSlot exception_;
  std::string room_name_;
  std::string room_id_;
  std::string user_id_;
  std::string cqid_;
  std::string uqid_;
  std::string csid_;
  std::string usid_;
  std::deque<PendingRecord> pending_;
  int32_t pending_count_ = 0;
  std::atomic<uint32_t> record_counter_{0};
  uint64_t index_base_ = 0;
  bool env_ready_ = false;
};

}  // namespace Kiv

#endif  // KIV_FOUNDATION_LOG_SERVICE_CLIENT_H_

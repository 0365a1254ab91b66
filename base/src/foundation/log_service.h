// The cloud log-service client: the front's entry for the _aliyun logging variants, the settings
// of the upload transport, and the exported entry points the connection handler drives.
#ifndef KIV_FOUNDATION_LOG_SERVICE_H_
#define KIV_FOUNDATION_LOG_SERVICE_H_

#include <cstddef>
#include <cstdint>

namespace Kiv {

// Adds one record (level code, content with its terminator counted in `length`).
void logServiceAddRecord(int level, const char* content, size_t length);

// Upload transport: 1 socket-service client, 2 blocking socket, 3 HTTP library.
void SetLogUploadType(int type);
// Comma-separated resolvers for the log host (the connection handler's own list).
void SetLogDnsServers(const char* servers);

}  // namespace Kiv

#define KIV_LOG_SERVICE_EXPORT __attribute__((visibility("default")))

extern "C" {
KIV_LOG_SERVICE_EXPORT void kiv_configure_aliyun_log(bool records_enabled, int min_level,
                                                     bool exceptions_enabled);
KIV_LOG_SERVICE_EXPORT void kiv_create_aliyun_log(const char* endpoint, const char* project,
                                                  const char* log_store, const char* access_key_id,
                                                  const char* access_key, const char* app_key);
KIV_LOG_SERVICE_EXPORT void kiv_init_aliyun_log_param(const char* room_name, uint32_t room_id,
                                                      uint32_t user_id, uint64_t cqid, uint64_t uqid,
                                                      uint64_t csid, uint64_t usid);
KIV_LOG_SERVICE_EXPORT void kiv_unInit_aliyun_log();
KIV_LOG_SERVICE_EXPORT void kiv_destroy_aliyun_log();
KIV_LOG_SERVICE_EXPORT void kiv_create_aliyun_exception_log(const char* endpoint, const char* project,
                                                            const char* log_store,
                                                            const char* access_key_id,
                                                            const char* access_key, const char* app_key);
KIV_LOG_SERVICE_EXPORT void kiv_init_aliyun_exception_param(const char* room_name, uint32_t user_id);
KIV_LOG_SERVICE_EXPORT void kiv_unInit_aliyun_exception();
KIV_LOG_SERVICE_EXPORT void kiv_upload_aliyun_exception(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));
}

#endif  // KIV_FOUNDATION_LOG_SERVICE_H_

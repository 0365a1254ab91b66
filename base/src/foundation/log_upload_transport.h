// The log producer's POST: one signed request carrying one log group, over the transport the
// server configuration chose ("upload_type").
#ifndef KIV_FOUNDATION_LOG_UPLOAD_TRANSPORT_H_
#define KIV_FOUNDATION_LOG_UPLOAD_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/log_core.h"
#include "foundation/log_upload_transport_request.h"
#include "foundation/log_upload_transport_resolver.h"

namespace Kiv {

enum LogUploadType : int {
  kLogUploadSocketService = 1,  // asio client channel, resolved by the system resolver
  kLogUploadBlockingSocket = 2,
  kLogUploadHttpLibrary = 3,
};

void SetLogUploadType(int type);
int GetLogUploadType();

// The log service's port: 80 (plain HTTP). Tests point it at their loopback server.
void SetLogServicePort(uint16_t port);
uint16_t GetLogServicePort();

// How upload type 1 turns the log host into an IPv4 address (dotted text): the socket service's
// own resolver set-up, which the connection layer owns and installs. Until one is installed the
// system resolver stands in. Runs on the sender thread and ends early once `stop` (the sender's stop
// flag, may be null) is set; false when the name did not resolve.
using LogHostResolver = bool (*)(const std::string& host, uint64_t timeout_ms, const std::atomic<bool>* stop,
                                 std::string* address);
void SetLogSocketServiceResolver(LogHostResolver resolver);
LogHostResolver GetLogSocketServiceResolver();

// The sender's state that a transport watches: a set stop flag ends its wait early.
struct LogSenderMonitor {
  std::atomic<bool> stop{false};
};

// Builds and sends one request; `option` and `monitor` may be null. Runs on a sender thread.
LogPostResult PostLogGroup(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                           const LogPostOption* option, const LogSenderMonitor* monitor);

// Error level, domain "kiv_debug", straight to the log core.
void LogErrorPrintf(const char* fmt, ...) KIV_PRINTF_FORMAT(1, 2);

// The three transports behind PostLogGroup.
LogPostResult PostLogGroupOverSocketService(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                            const LogPostOption* option, const LogSenderMonitor* monitor);
LogPostResult PostLogGroupOverBlockingSocket(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                             const LogPostOption* option, const LogSenderMonitor* monitor);
LogPostResult PostLogGroupOverHttpLibrary(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                          const LogPostOption* option, const LogSenderMonitor* monitor);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_LOG_UPLOAD_TRANSPORT_H_

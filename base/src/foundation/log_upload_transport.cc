/*
 * Chooses how a log group is posted: the process-wide settings pick one of three transports, and
 * PostLogGroup checks the type and the target before handing over the request. The settings are
 * separate atomics, so they can be changed from other threads while a sender runs.
 */
#include "foundation/log_upload_transport.h"

#include <cstdarg>

namespace Kiv {
namespace {

std::atomic<int> g_upload_type{kLogUploadSocketService};
std::atomic<uint16_t> g_service_port{80};
std::atomic<LogHostResolver> g_socket_service_resolver{nullptr};

}  // namespace

// Any number is accepted here; PostLogGroup is what refuses an unknown one, so 4 makes posts fail
// with "unknown".
void SetLogUploadType(int type) { g_upload_type.store(type); }
int GetLogUploadType() { return g_upload_type.load(); }

void SetLogServicePort(uint16_t port) { g_service_port.store(port); }
uint16_t GetLogServicePort() { return g_service_port.load(); }

void SetLogSocketServiceResolver(LogHostResolver resolver) { g_socket_service_resolver.store(resolver); }
LogHostResolver GetLogSocketServiceResolver() { return g_socket_service_resolver.load(); }

void LogErrorPrintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_vprintf(kLogDomain, LOG_LEVEL_ERROR, fmt, args);
  va_end(args);
}

LogPostResult PostLogGroup(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                           const LogPostOption* option, const LogSenderMonitor* monitor) {
  // Read once, so the value checked is the value switched on even if the setting changes in
  // between.
  const int type = GetLogUploadType();
  if (type != kLogUploadSocketService && type != kLogUploadBlockingSocket && type != kLogUploadHttpLibrary) {
    return LogPostResult{-1, "unknown", ""};
  }
  // The target comes from the server's reply; a value that could split the request or point it at
  // another host never reaches the wire.
  if (!IsValidLogServiceTarget(target)) return LogPostResult{-1, "invalid log target", ""};
  switch (type) {
    case kLogUploadBlockingSocket:
      return PostLogGroupOverBlockingSocket(target, buffer, option, monitor);
    case kLogUploadHttpLibrary:
      return PostLogGroupOverHttpLibrary(target, buffer, option, monitor);
    // Only kLogUploadSocketService can arrive here, because the check above has already returned
    // for other values.
    default:
      return PostLogGroupOverSocketService(target, buffer, option, monitor);
  }
}

}  // namespace Kiv

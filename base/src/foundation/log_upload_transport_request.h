// The log service's HTTP request: checked target values, the signed header list, the request text
// and the check of the service's answer. Shared by every upload transport.
#ifndef KIV_FOUNDATION_LOG_UPLOAD_TRANSPORT_REQUEST_H_
#define KIV_FOUNDATION_LOG_UPLOAD_TRANSPORT_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace Kiv {

// Where a log group goes and with which credentials (the producer's settings).
struct LogServiceTarget {
  std::string endpoint;
  std::string access_key_id;
  std::string access_key;
  std::string security_token;  // empty: no token
  std::string project;
  std::string log_store;
};

// A sealed log group: `data` holds `length` bytes (compressed or not), `raw_length` is the size of
// the encoded group before compression.
struct LogGroupBuffer {
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t raw_length = 0;
};

inline constexpr int kLogCompressNone = 0;
inline constexpr int kLogCompressLz4 = 1;

struct LogPostOption {
  std::string network_interface;  // ignored
  std::string remote_address;     // ignored
  int connect_timeout_s = 0;
  int operation_timeout_s = 0;
  int compress_type = kLogCompressLz4;
};

// The answer handed back to the producer: status 200 on success; the HTTP status when the service
// answered with another one; -1 when no usable answer came.
struct LogPostResult {
  int status = -1;  // 200 on success, -1 on any failure
  std::string message;
  std::string request_id;
  // The status the service answered with when it refused the post (401, 429, 503 ...); 0 when it
  // took it or no status line came. The producer tells a refused key or throttling from a network
  // failure by it.
  int service_status = 0;
};

inline constexpr char kLogUserAgent[] = "log-c-lite_0.1.0";
inline constexpr char kLogContentType[] = "application/x-protobuf";
inline constexpr char kLogApiVersion[] = "0.6.0";
// The largest answer header and body the transports read; the service's answers are far smaller.
inline constexpr size_t kLogMaxResponseHeader = 16384;
inline constexpr size_t kLogMaxResponseBody = 65536;

// Values that end up in the request line or headers: they must not be able to split the request
// or send it elsewhere.
bool IsLogHostLabel(std::string_view label);
bool IsLogHostName(std::string_view name);  // dot-separated host labels
bool IsLogStoreName(std::string_view name);
bool IsLogAccessKeyId(std::string_view id);
bool IsLogSecurityToken(std::string_view token);
// Every target value above checked; the key only needs to be present.
bool IsValidLogServiceTarget(const LogServiceTarget& target);

std::string LogServiceHost(const LogServiceTarget& target);
std::string LogServicePath(const LogServiceTarget& target);

// "%a, %d %b %Y %H:%M:%S GMT" in English whatever the process locale.
std::string FormatLogDate(time_t when);
// MD5 as 32 upper-case hexadecimal digits.
std::string LogContentMd5(const uint8_t* data, size_t length);
std::string LogStringToSign(const LogServiceTarget& target, const std::string& content_md5,
                            const std::string& date, size_t raw_length, bool compressed);
// base64 of HMAC-SHA1 keyed with the access key.
std::string LogSignature(const std::string& access_key, const std::string& string_to_sign);

struct LogHeader {
  std::string name;
  std::string value;
  bool spaced = false;  // written as "name: value" instead of "name:value"
};

// The headers after the request line, in wire order. `with_accept` adds "Accept: */*", which the
// HTTP-library transport leaves out.
std::vector<LogHeader> BuildLogHeaders(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                       const LogPostOption* option, time_t now, bool with_accept);
// Request line, headers and the blank line; the body follows it on the wire.
std::string BuildLogRequestHead(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                const LogPostOption* option, time_t now);

// Bytes of `data` that make a whole answer: header plus the body its Content-Length announces.
// 0 while more is needed; data.size() when the header is over kLogMaxResponseHeader without end.
size_t LogResponseCompleteLength(std::string_view data);
// True when `data` is one whole answer within the bounds: its header ended, and the body its
// Content-Length announces (at most kLogMaxResponseBody) fully there. Only such an answer counts.
bool LogResponseIsWhole(std::string_view data);
// The one overall time a post may take: the smaller of the option's connect and operation time-outs
// (10 s and 15 s when unset).
uint64_t LogPostWaitMs(const LogPostOption* option);
// The service's answer as the transports read it.
LogPostResult CheckLogResponse(std::string_view response);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_LOG_UPLOAD_TRANSPORT_REQUEST_H_

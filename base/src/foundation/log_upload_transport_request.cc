/*
 * Turns a target, a sealed buffer and the post options into a signed HTTP request, and judges the
 * bytes that come back. BuildLogHeaders takes one date and one digest, has LogStringToSign lay
 * them out and LogSignature sign the text, then lists the same values as headers;
 * BuildLogRequestHead writes that list as text. For the answer, LogResponseCompleteLength tells a
 * reader when to stop, LogResponseIsWhole whether the bytes may be used, and CheckLogResponse
 * makes the result. No state is kept between calls, and the builders do not repeat the target
 * checks.
 */
#include "foundation/log_upload_transport_request.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

namespace Kiv {
namespace {

// Compares ranges instead of calling isalnum, so the process locale cannot let further characters
// into a host or store name.
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, and the answer may hold any
    // byte.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of header `name` in a header block (lines split by CRLF, status line first); found is
// false when no line carries it.
std::string_view findHeader(std::string_view head, std::string_view name, bool* found) {
  *found = false;
  // Starting at the first CRLF skips the status line; a head without any CRLF has no header lines
  // and finds nothing.
  size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    size_t line_end = head.find("\r\n", line_start);
    std::string_view line = head.substr(line_start, line_end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : line_end - line_start);
    size_t colon = line.find(':');
    // The first matching line wins, so a repeated header is read from its first occurrence. A line
    // without a colon is passed over.
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      *found = true;
      return trimBlanks(line.substr(colon + 1));
    }
    // On the last line this is npos and ends the loop; otherwise it points at the CRLF that the
    // next turn steps over.
    line_start = line_end;
  }
  return {};
}

// The three-digit status of an "HTTP/1.x NNN" status line, -1 when it is not one.
int parseStatus(std::string_view head) {
  // The length test comes first because the later indexes rely on it: "HTTP/1.1 200" is exactly 12
  // characters. The minor version at index 7 is not compared.
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ') return -1;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return -1;
    status = status * 10 + (head[i] - '0');
  }
  // The code must end after three digits: "HTTP/1.1 2000" gives -1 and not 200.
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') return -1;
  return status >= 100 ? status : -1;
}

}  // namespace

// One DNS label: 1 to 63 letters, digits or hyphens, with no hyphen at either end. Dots are
// refused, so a project that passes cannot add a level to the host name.
bool IsLogHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return isAsciiAlnum(c) || c == '-'; });
}

bool IsLogHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    // An empty label fails here, so "a..b", ".a" and "a.b." are all refused. After a trailing dot,
    // start equals the size, for which substr returns an empty view.
    if (!IsLogHostLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                          : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The name becomes a segment of the request path, so a slash, question mark, percent sign or blank
// must not pass.
bool IsLogStoreName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; });
}

bool IsLogAccessKeyId(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool IsLogSecurityToken(std::string_view token) {
  // Visible ASCII only: no blank, no control character, so no line break.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool IsValidLogServiceTarget(const LogServiceTarget& target) {
  // The joined host is checked again because two valid parts can be too long together: 63 + 1 +
  // 253 is 317, over the limit of 253. The access key has no character rule since it only keys the
  // HMAC and is not written into the request.
  return IsLogHostName(target.endpoint) && IsLogHostLabel(target.project) &&
         IsLogHostName(LogServiceHost(target)) && IsLogStoreName(target.log_store) &&
         IsLogAccessKeyId(target.access_key_id) && !target.access_key.empty() &&
         IsLogSecurityToken(target.security_token);
}

std::string LogServiceHost(const LogServiceTarget& target) {
  return target.project + "." + target.endpoint;
}

// Used both in the request line and as the last line of the signed text, so the two cannot differ.
std::string LogServicePath(const LogServiceTarget& target) {
  return "/logstores/" + target.log_store + "/shards/lb";
}

std::string FormatLogDate(time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  // A time that gmtime_r cannot represent gives an empty string. Time 0 gives "Thu, 01 Jan 1970
  // 00:00:00 GMT", 29 characters, which fits the buffer.
  if (gmtime_r(&when, &tm) == nullptr) return {};
  char text[40];
  snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
           tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string LogContentMd5(const uint8_t* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // The digest covers the bytes as sent, so after compression when there is any. A failed digest
  // gives an empty string.
  if (EVP_Digest(data, length, digest, &digest_length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < digest_length; ++i) {
    // High half first: byte 0x3c becomes "3C".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

// Builds the text that the signature covers. The x- lines stand in alphabetical order, each as
// name:value without a blank, and the path ends the text without a line break. The optional lines
// follow the same conditions as in BuildLogHeaders; a header changed in one place must be changed
// in the other, or the signature no longer matches the request.
std::string LogStringToSign(const LogServiceTarget& target, const std::string& content_md5,
                            const std::string& date, size_t raw_length, bool compressed) {
  std::string text = "POST\n" + content_md5 + "\n" + kLogContentType + "\n" + date + "\n";
  if (!target.security_token.empty()) text += "x-acs-security-token:" + target.security_token + "\n";
  text += std::string("x-log-apiversion:") + kLogApiVersion + "\n";
  text += "x-log-bodyrawsize:" + std::to_string(raw_length) + "\n";
  if (compressed) text += "x-log-compresstype:lz4\n";
  text += "x-log-signaturemethod:hmac-sha1\n";
  text += LogServicePath(target);
  return text;
}

std::string LogSignature(const std::string& access_key, const std::string& string_to_sign) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  if (HMAC(EVP_sha1(), access_key.data(), static_cast<int>(access_key.size()),
           reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(), mac,
           &mac_length) == nullptr) {
    return {};
  }
  // Base64 turns each started group of 3 bytes into 4 characters: 20 bytes of SHA-1 give 4 * 7 =
  // 28. The extra byte holds the terminating NUL that EVP_EncodeBlock writes, and the resize below
  // drops it.
  std::string encoded(4 * ((mac_length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), mac,
                          static_cast<int>(mac_length));
  encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return encoded;
}

std::vector<LogHeader> BuildLogHeaders(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                       const LogPostOption* option, time_t now, bool with_accept) {
  // Without options the buffer is taken to be LZ4-compressed, the same as the default of
  // compress_type.
  const bool compressed = option == nullptr || option->compress_type == kLogCompressLz4;
  // Formatted once and used for both the signature and the Date header; a second clock reading
  // could fall in another second and break the match.
  const std::string date = FormatLogDate(now);
  const std::string md5 = LogContentMd5(buffer.data, buffer.length);
  const std::string signature =
      LogSignature(target.access_key, LogStringToSign(target, md5, date, buffer.raw_length, compressed));

  std::vector<LogHeader> headers;
  headers.push_back({"HOST", LogServiceHost(target)});
  headers.push_back({"User-Agent", kLogUserAgent, true});
  if (with_accept) headers.push_back({"Accept", "*/*", true});
  headers.push_back({"Content-Type", kLogContentType});
  headers.push_back({"x-log-apiversion", kLogApiVersion});
  if (compressed) headers.push_back({"x-log-compresstype", "lz4"});
  if (!target.security_token.empty()) headers.push_back({"x-acs-security-token", target.security_token});
  headers.push_back({"x-log-signaturemethod", "hmac-sha1"});
  headers.push_back({"Date", date});
  headers.push_back({"Content-MD5", md5});
  // Length of the bytes sent, while x-log-bodyrawsize below carries the size before compression.
  headers.push_back({"Content-Length", std::to_string(buffer.length)});
  headers.push_back({"x-log-bodyrawsize", std::to_string(buffer.raw_length)});
  headers.push_back({"Authorization", "LOG " + target.access_key_id + ":" + signature});
  return headers;
}

std::string BuildLogRequestHead(const LogServiceTarget& target, const LogGroupBuffer& buffer,
                                const LogPostOption* option, time_t now) {
  std::string text = "POST " + LogServicePath(target) + " HTTP/1.1\r\n";
  for (const LogHeader& header : BuildLogHeaders(target, buffer, option, now, true)) {
    text += header.name;
    // Only headers marked as spaced get a blank after the colon.
    text += header.spaced ? ": " : ":";
    text += header.value;
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

namespace {

// The body length a header announces: 0 without one, SIZE_MAX for one that is not a number or is
// beyond the bound.
size_t announcedBodyLength(std::string_view head) {
  bool found = false;
  std::string_view length_text = findHeader(head, "Content-Length", &found);
  if (!found) return 0;
  size_t body_length = 0;
  for (char c : length_text) {
    // Testing the bound before each multiplication keeps the value from overflowing however many
    // digits come: it is at most 65536 here, so at most 655369 after the step. The check after the
    // loop catches a last digit that passes the bound, as in 65537.
    if (c < '0' || c > '9' || body_length > kLogMaxResponseBody) return SIZE_MAX;
    body_length = body_length * 10 + static_cast<size_t>(c - '0');
  }
  return body_length > kLogMaxResponseBody ? SIZE_MAX : body_length;
}

}  // namespace

size_t LogResponseCompleteLength(std::string_view data) {
  size_t end = data.find("\r\n\r\n");
  // Without the blank line the answer is unfinished and 0 asks for more, until the data outgrows
  // the header bound. The non-zero size then ends the reading, and LogResponseIsWhole rejects the
  // data.
  if (end == std::string_view::npos || end > kLogMaxResponseHeader) {
    return data.size() > kLogMaxResponseHeader ? data.size() : 0;
  }
  size_t body_start = end + 4;
  const size_t body_length = announcedBodyLength(data.substr(0, end));
  // A body beyond the bound is not waited for: the answer is then not whole.
  if (body_length == SIZE_MAX) return data.size();
  // With the blank line at offset 100 and an announced body of 20, the answer is complete at 124
  // bytes; at 110 this still returns 0. Without a Content-Length it is complete right after the
  // blank line.
  return data.size() >= body_start + body_length ? body_start + body_length : 0;
}

bool LogResponseIsWhole(std::string_view data) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos || end > kLogMaxResponseHeader) return false;
  const size_t body_length = announcedBodyLength(data.substr(0, end));
  // Bytes beyond the announced body do not make the answer invalid.
  return body_length != SIZE_MAX && data.size() >= end + 4 + body_length;
}

uint64_t LogPostWaitMs(const LogPostOption* option) {
  // Values below 1 count as unset. With a connect time-out of 30 and no operation time-out the
  // result is min(30, 15), so 15000 ms.
  int connect_s = option != nullptr && option->connect_timeout_s >= 1 ? option->connect_timeout_s : 10;
  int operation_s = option != nullptr && option->operation_timeout_s >= 1 ? option->operation_timeout_s : 15;
  return static_cast<uint64_t>(std::min(connect_s, operation_s)) * 1000u;
}

// Does not compare the body with its announced length, so a caller has to check LogResponseIsWhole
// first. The result's status stays -1 on each early return.
LogPostResult CheckLogResponse(std::string_view response) {
  LogPostResult result;
  size_t end = response.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    result.message = "not valid http response";
    return result;
  }
  std::string_view head = response.substr(0, end);
  bool found = false;
  std::string_view request_id = findHeader(head, "x-log-requestid", &found);
  // Stricter than parseStatus, which also accepts other minor versions: "HTTP/1.0 200" lands in
  // this branch.
  if (head.substr(0, 12) != "HTTP/1.1 200" || parseStatus(head) != 200) {
    // Another status is the service's own verdict (a refused signature, throttling): the post
    // failed, and the verdict goes along so the producer can tell it from a network failure.
    const int status = parseStatus(head);
    // A 200 that got here is no refusal, and -1 means no status line could be read; both become 0.
    // A 503 stays 503.
    result.service_status = status == 200 ? 0 : std::max(status, 0);
    result.message = "error http header";
    result.request_id = std::string(request_id);
    return result;
  }
  // A 200 without a request id is not accepted as success.
  if (!found) {
    result.message = "find x-log-requestid error";
    return result;
  }
  if (request_id.empty()) {
    result.message = "get request id error";
    return result;
  }
  result.status = 200;
  result.request_id = std::string(request_id);
  // On success the message carries the body, which is everything after the blank line.
  result.message = std::string(response.substr(end + 4));
  return result;
}

}  // namespace Kiv

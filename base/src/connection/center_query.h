// The center-server query: the query message, its protection and framing, the decoding of the
// reply, and the server configuration read from it with every value bounded before use.
#ifndef KIV_CONNECTION_CENTER_QUERY_H_
#define KIV_CONNECTION_CENTER_QUERY_H_

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kiv {

inline constexpr uint32_t kMajorVersion = 220909;
inline constexpr const char* kGitVersion = "30cbfa98";

struct QueryFields {
  std::string appKey;
  uint32_t uid = 0;
  std::string roomName;
  std::string token;
  int32_t zone = 0;
};

// The query JSON, printed without formatting, members in wire order.
std::string buildQueryJson(const QueryFields& fields);
// The protected buffer: the text twice, scrambled with rows 1 and 0, the first block under AES when
// the buffer has 48 bytes or more.
std::vector<uint8_t> protectQuery(const std::string& json);
// The TCP frame: a little-endian count of the protected bytes, then those bytes.
std::vector<uint8_t> queryTcpFrame(const std::vector<uint8_t>& protectedQuery);
// The reply text from a reply body (TCP: without its 4-byte length); decodes a copy.
std::string decodeReply(const uint8_t* body, size_t length);

// Bounds of the values the center server may set.
inline constexpr uint32_t kMinReconnectDelayMs = 100;
inline constexpr uint32_t kMaxReconnectDelayMs = 5000;
inline constexpr uint32_t kMinAsReconnectDelayMs = 100;
inline constexpr uint32_t kMaxAsReconnectDelayMs = 60000;
inline constexpr uint32_t kMinUdpCheckTimeMs = 1000;
inline constexpr uint32_t kMaxUdpCheckTimeMs = 600000;
inline constexpr uint32_t kMaxUdpSendBuf = 16u * 1024u * 1024u;
inline constexpr size_t kMaxAppKeyLength = 256;
inline constexpr size_t kMaxRedirectTargets = 10;
inline constexpr size_t kMaxEdgeRouters = 16;

// Typed readers that treat a wrong type, or a value out of its range, as absent.
std::optional<int64_t> replyInt(const nlohmann::json& reply, const char* key);
std::optional<std::string> replyString(const nlohmann::json& reply, const char* key);
std::optional<bool> replyBool(const nlohmann::json& reply, const char* key);
// A string of decimal digits that fits 64 bits; 0 otherwise.
uint64_t decimalId(const nlohmann::json& reply, const char* key);
// An unsigned value clamped into [lo, hi]; `fallback` when absent or negative.
uint32_t boundedUnsigned(const nlohmann::json& reply, const char* key, uint32_t fallback, uint32_t lo, uint32_t hi);
// The media server base port: TCP uses port + 1 and UDP port + 10, so both must stay ports.
bool validServerPort(int64_t port);

struct LogConfig {
  bool present = false;
  int level = 0;
  bool exception = true;
  bool aliyun = true;
  bool kiv = true;
  int uploadType = 1;
};
LogConfig readLogConfig(const nlohmann::json& reply);
// "debug" 1, "info" 3, "warn" 4, "error" 5, "fatal" 6, other text 8.
int logLevelValue(const std::string& text);

struct MuteRecord {
  int64_t userId;
  uint8_t mute;
};
struct MuteReport {
  int64_t userId;
  bool mute;
};
// The mute results to report when pending mutes are replayed against a later mute-all.
std::vector<MuteReport> replayPendingMutes(const std::vector<MuteRecord>& pending);

}  // namespace Kiv

#endif  // KIV_CONNECTION_CENTER_QUERY_H_

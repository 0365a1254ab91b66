/*
 * Builds the center-server query, turns it into the bytes that are sent, and reads values out of
 * the reply. On the way out, the JSON from buildQueryJson goes through protectQuery, and for TCP
 * also through queryTcpFrame. On the way in, decodeReply gives the text, and the typed readers
 * take members from the parsed object, answering a missing or mistyped one with an empty result or
 * a fallback. No function keeps state between calls.
 */
#include "connection/center_query.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "connection/protocol_header.h"
#include "foundation/clock.h"
#include "foundation/crypto.h"
#include "foundation/settings.h"

namespace Kiv {

std::string buildQueryJson(const QueryFields& f) {
  // nlohmann's ordered_json keeps the members in insertion order, as the server reads them.
  nlohmann::ordered_json query;
  const uint64_t idTime = currentTimeMs();
  // For key "abc", uid 7 and time 1000 the id is "abc_7_1000". The timestamp member reads the
  // clock again, so the two times can differ slightly.
  query["id"] = f.appKey + "_" + std::to_string(f.uid) + "_" + std::to_string(idTime);
  query["mark"] = 0;
  query["timestamp"] = currentTimeMs();
  query["cmd"] = "query";
  query["appkey"] = f.appKey;
  query["roomName"] = f.roomName;
  query["userid"] = f.uid;
  query["major_version"] = kMajorVersion;
  query["git_version"] = kGitVersion;
  query["pin"] = "";
  query["token"] = f.token;
  query["zone"] = f.zone;
  query["manufacturer"] = getDeviceManufacturer();
  query["model"] = getDeviceModel();
  query["platform"] = getDevicePlatform();
  query["deviceid"] = getDeviceId();
  query["devPackage"] = getDevicePackage();
  query["os"] = "Android";
  query["os_version"] = getDeviceVersion();
  // The replace handler puts U+FFFD in place of invalid UTF-8, for example in a room name; the
  // default handler would throw.
  return query.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<uint8_t> protectQuery(const std::string& json) {
  const size_t n = json.size();
  std::vector<uint8_t> buffer(2 * n);
  if (n == 0) return buffer;
  memcpy(buffer.data(), json.data(), n);
  memcpy(buffer.data() + n, json.data(), n);
  ByteBuffer first{buffer.data(), n};
  ByteBuffer second{buffer.data() + n, n};
  scrambleBuffer(first, 1);
  scrambleBuffer(second, 0);
  // The key is taken from the already scrambled tail, starting 32 bytes before the end. From 48
  // bytes on, that start is at offset 16 or later, so encrypting bytes 0 to 15 leaves the key
  // unchanged for the reader.
  if (buffer.size() >= 48) {
    AesContext aes;
    aesInitContext(&aes, buffer.data() + buffer.size() - 32);
    aesEcbEncrypt(&aes, buffer.data());
  }
  return buffer;
}

std::vector<uint8_t> queryTcpFrame(const std::vector<uint8_t>& protectedQuery) {
  std::vector<uint8_t> frame(4 + protectedQuery.size());
  writeLe32(frame.data(), static_cast<uint32_t>(protectedQuery.size()));
  if (!protectedQuery.empty()) memcpy(frame.data() + 4, protectedQuery.data(), protectedQuery.size());
  return frame;
}

// AES comes off first because its key is the tail as received, which unscrambling would change.
// Only the first half is returned: a body of 100 bytes gives 50 characters.
std::string decodeReply(const uint8_t* body, size_t length) {
  if (body == nullptr || length == 0) return {};
  std::vector<uint8_t> copy(body, body + length);
  if (length > 47) {
    AesContext aes;
    aesInitContext(&aes, copy.data() + length - 32);
    aesEcbDecrypt(&aes, copy.data());
  }
  ByteBuffer whole{copy.data(), length};
  unscrambleBuffer(whole, 1);
  return std::string(reinterpret_cast<const char*>(copy.data()), length / 2);
}

std::optional<int64_t> replyInt(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  // The unsigned test must come first, since is_number_integer is also true for unsigned values
  // and a number above INT64_MAX would then turn negative. Floating-point numbers count as absent.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> replyString(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> replyBool(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

uint64_t decimalId(const nlohmann::json& reply, const char* key) {
  const std::optional<std::string> text = replyString(reply, key);
  if (!text || text->empty()) return 0;
  uint64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Both checks are needed: "12a" parses as 12 but stops before the end, and a number over 64 bits
  // sets ec. Either gives 0.
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

uint32_t boundedUnsigned(const nlohmann::json& reply, const char* key, uint32_t fallback, uint32_t lo, uint32_t hi) {
  const std::optional<int64_t> v = replyInt(reply, key);
  if (!v || *v < 0) return fallback;
  return static_cast<uint32_t>(std::clamp<int64_t>(*v, lo, hi));
}

bool validServerPort(int64_t port) { return port > 0 && port + 10 <= 65535; }

int logLevelValue(const std::string& text) {
  if (text == "debug") return 1;
  if (text == "info") return 3;
  if (text == "warn") return 4;
  if (text == "error") return 5;
  if (text == "fatal") return 6;
  return 8;
}

LogConfig readLogConfig(const nlohmann::json& reply) {
  LogConfig config;
  if (!reply.is_object()) return config;
  auto it = reply.find("log_configs");
  if (it == reply.end() || !it->is_object()) return config;
  const nlohmann::json& o = *it;
  config.present = true;
  if (auto level = replyString(o, "level")) config.level = logLevelValue(*level);
  if (auto v = replyBool(o, "exception")) config.exception = *v;
  if (auto v = replyBool(o, "aliyun_enable")) config.aliyun = *v;
  if (auto v = replyBool(o, "kiv_enable")) config.kiv = *v;
  if (auto v = replyInt(o, "upload_type")) config.uploadType = static_cast<int>(std::clamp<int64_t>(*v, INT32_MIN, INT32_MAX));
  return config;
}

// Walks from newest to oldest, where userId -1 means everyone and only the newest such record
// counts. Users with a record after it keep their own setting. For (5,1), (6,0), (-1,1), (7,0) the
// result is just user 6 muted: 7 came later and 5 already matches. Without a -1 record nothing is
// reported.
std::vector<MuteReport> replayPendingMutes(const std::vector<MuteRecord>& pending) {
  std::vector<MuteReport> reports;
  std::set<int64_t> later;
  bool haveAll = false;
  bool allValue = false;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (it->userId == -1) {
      if (!haveAll) {
        haveAll = true;
        allValue = it->mute != 0;
      }
      continue;
    }
    if (!haveAll) {
      later.insert(it->userId);
      continue;
    }
    if (later.count(it->userId) != 0) continue;
    if ((it->mute != 0) != allValue) reports.push_back(MuteReport{it->userId, allValue});
  }
  return reports;
}

}  // namespace Kiv

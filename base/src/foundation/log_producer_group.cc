/*
 * Builds the bytes of one log upload: records are encoded into protobuf wire format, gathered in a
 * builder, then closed into a group and packed with LZ4. Nested messages are encoded into their
 * own buffer first, because the length has to be written ahead of the body. encodedLogSize repeats
 * the same layout as arithmetic, so a change to addLog must be made there too.
 */
#include "foundation/log_producer_group.h"

#include <lz4.h>

namespace Kiv {
namespace {

enum WireType : uint8_t { kVarint = 0, kLengthDelimited = 2 };

void putVarint(std::vector<uint8_t>* out, uint64_t value) {
  // Low seven bits go first, and the top bit marks that more bytes follow: 300 gives 0xAC, then
  // 0x02.
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

void putTag(std::vector<uint8_t>* out, uint32_t field, WireType type) {
  putVarint(out, (static_cast<uint64_t>(field) << 3) | type);
}

void putBytes(std::vector<uint8_t>* out, uint32_t field, std::string_view bytes) {
  putTag(out, field, kLengthDelimited);
  putVarint(out, bytes.size());
  out->insert(out->end(), bytes.begin(), bytes.end());
}

void putMessage(std::vector<uint8_t>* out, uint32_t field, const std::vector<uint8_t>& message) {
  putTag(out, field, kLengthDelimited);
  putVarint(out, message.size());
  out->insert(out->end(), message.begin(), message.end());
}

// Key = 1, Value = 2: the shape of both Content and LogTag.
std::vector<uint8_t> encodePair(std::string_view key, std::string_view value) {
  std::vector<uint8_t> pair;
  putBytes(&pair, 1, key);
  putBytes(&pair, 2, value);
  return pair;
}

size_t varintSize(uint64_t value) {
  // Starts at 1 because zero still takes one byte.
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Tag byte, length and payload of a length-delimited field (field numbers here are all below 16).
size_t delimitedSize(size_t payload) { return 1 + varintSize(payload) + payload; }

}  // namespace

size_t LogGroupBuilder::encodedLogSize(uint32_t time, const LogPair* pairs, size_t count) {
  // Time 300 with one pair "a", "b": the time takes 3 bytes, the pair 3 + 3, wrapped to 8, so the
  // log is 11 and the result 13.
  size_t log = 1 + varintSize(time);
  for (size_t i = 0; i < count; ++i) {
    log += delimitedSize(delimitedSize(pairs[i].key.size()) + delimitedSize(pairs[i].value.size()));
  }
  return delimitedSize(log);
}

size_t LogGroupBuilder::addLog(uint32_t time, const LogPair* pairs, size_t count) {
  std::vector<uint8_t> log;
  putTag(&log, 1, kVarint);
  putVarint(&log, time);
  for (size_t i = 0; i < count; ++i) putMessage(&log, 2, encodePair(pairs[i].key, pairs[i].value));
  size_t before = logs_.size();
  putMessage(&logs_, 1, log);
  ++log_count_;
  return logs_.size() - before;
}

std::vector<uint8_t> LogGroupBuilder::finish(const std::string& topic, const std::string& source,
                                             const LogTagList& tags) {
  std::vector<uint8_t> group = std::move(logs_);
  // A moved-from vector has no guaranteed content, so clear() is what makes the builder empty for
  // reuse.
  logs_.clear();
  log_count_ = 0;
  // Topic, source and tags are added only here, so size() and addLog's results do not count them.
  if (!topic.empty()) putBytes(&group, 3, topic);
  if (!source.empty()) putBytes(&group, 4, source);
  for (const auto& [key, value] : tags) putMessage(&group, 6, encodePair(key, value));
  return group;
}

bool CompressLogGroup(const std::vector<uint8_t>& raw, std::vector<uint8_t>* compressed) {
  // The limit is checked before the casts to int below.
  if (raw.empty() || raw.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return false;
  // With the worst-case size reserved, compression cannot run out of room. An LZ4 block does not
  // record its raw size, so the caller has to keep raw.size() for the reader.
  compressed->resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                               reinterpret_cast<char*>(compressed->data()), static_cast<int>(raw.size()),
                               static_cast<int>(compressed->size()));
  if (n <= 0) return false;
  compressed->resize(static_cast<size_t>(n));
  return true;
}

}  // namespace Kiv

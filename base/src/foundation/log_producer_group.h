// The log service's protobuf LogGroup, encoded by hand:
//   LogGroup { repeated Log Logs = 1; string Topic = 3; string Source = 4; repeated LogTag LogTags = 6; }
//   Log      { uint32 Time = 1; repeated Content Contents = 2; }
//   Content  { string Key = 1; string Value = 2; }     LogTag { string Key = 1; string Value = 2; }
#ifndef KIV_FOUNDATION_LOG_PRODUCER_GROUP_H_
#define KIV_FOUNDATION_LOG_PRODUCER_GROUP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kiv {

struct LogPair {
  std::string_view key;
  std::string_view value;
};

using LogTagList = std::vector<std::pair<std::string, std::string>>;

// Collects encoded Log messages; finish() wraps them into one LogGroup.
class LogGroupBuilder {
 public:
  // Returns the bytes the record added to the group.
  size_t addLog(uint32_t time, const LogPair* pairs, size_t count);
  // What addLog would add, without encoding.
  static size_t encodedLogSize(uint32_t time, const LogPair* pairs, size_t count);
  size_t logCount() const { return log_count_; }
  size_t size() const { return logs_.size(); }
  bool empty() const { return log_count_ == 0; }

  // The encoded group; the builder is empty afterwards.
  std::vector<uint8_t> finish(const std::string& topic, const std::string& source, const LogTagList& tags);

 private:
  std::vector<uint8_t> logs_;
  size_t log_count_ = 0;
};

// LZ4 block compression; false when it yields nothing.
bool CompressLogGroup(const std::vector<uint8_t>& raw, std::vector<uint8_t>* compressed);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_LOG_PRODUCER_GROUP_H_

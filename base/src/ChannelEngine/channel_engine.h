// The room API: Kiv::ChannelEngine, reached from Java through the JNI binding or by native callers.
#ifndef KIV_CHANNELENGINE_CHANNEL_ENGINE_H_
#define KIV_CHANNELENGINE_CHANNEL_ENGINE_H_

#define KIV_API __attribute__((visibility("default")))

namespace Kiv {

// Log levels of SetLogLevel.
enum LogLevel : int {
  LOG_LEVEL_NONE = 0,
  LOG_LEVEL_DEBUG_ALL = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARN = 3,
  LOG_LEVEL_ERR = 4,
  LOG_LEVEL_FATAL_ONLY = 5,
};

class KIV_API ChannelEngine {
 public:
  // "V_VIDEO_1.6.2"
  static const char* GetKivVersion();
  // Take effect when the audio engine is next built; an empty path keeps the earlier one.
  static void SetLogFile(const char* path, int size_kb);
  static void SetLogLevel(LogLevel level);

 protected:
  virtual ~ChannelEngine() = default;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_CHANNEL_ENGINE_H_

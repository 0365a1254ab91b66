#include "ChannelEngine/channel_engine.h"

#include "foundation/foundation.h"

namespace Kiv {

const char* ChannelEngine::GetKivVersion() { return kiv_version_text().c_str(); }

void ChannelEngine::SetLogFile(const char* path, int size_kb) { storeLogFile(path, size_kb); }

void ChannelEngine::SetLogLevel(LogLevel level) { storeLogLevel(static_cast<int>(level)); }

}  // namespace Kiv

// Kiv::AudioFactory: the process-wide audio engine and the settings kept for its next build.
#include "audio/audio_engine.h"

#include <string>

#include "audio/audio_engine_impl.h"
#include "foundation/log_core.h"

namespace Kiv {
namespace {

AudioEngineImpl* g_engine = nullptr;
std::string& lastError() {
  static std::string* text = new std::string();
  return *text;
}

}  // namespace

bool isLiveAudioEngine(const AudioEngine* engine) { return engine != nullptr && engine == g_engine; }

// Called by the engine's destructor so the next GetEngineInstance builds again.
void clearAudioEngineInstance(AudioEngineImpl* engine) {
  if (g_engine == engine) g_engine = nullptr;
}

AudioEngine* AudioFactory::GetEngineInstance() {
  // No lock of its own: the room API calls it under its mutex, the Java API from one thread.
  if (g_engine) return g_engine;
  auto* engine = new AudioEngineImpl();
  std::string error;
  int code = engine->build(&error);
  lastError() = error;
  if (code != 0) {
    log_error_printf("GetEngineInstance failed, code=%d, msg=%s", code, error.c_str());
    delete engine;
    return nullptr;
  }
  g_engine = engine;
  return engine;
}

const char* AudioFactory::GetError() { return lastError().c_str(); }

void AudioFactory::SetLogFile(const char* path, int sizeKb) { storeLogFile(path, sizeKb); }

void AudioFactory::SetLogLevel(int level) { storeLogLevel(level); }

}  // namespace Kiv

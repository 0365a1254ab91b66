#include <atomic>
#include <mutex>

#include "ChannelEngine/channel_engine.h"
#include "ChannelEngine/channel_engine_backend.h"
#include "foundation/foundation.h"

namespace Kiv {
namespace {

constexpr const char* kNoBackendError = "no channel engine is built into this library";

std::atomic<const ChannelEngineBackend*> g_backend{nullptr};
std::atomic<ChannelEngine*> g_engine{nullptr};
// Why the last GetChannelInstance made nothing, when no backend tells it.
std::atomic<const char*> g_error{""};

std::atomic<PacketObserver> g_audio_packet_observer{nullptr};
std::atomic<PacketObserver> g_video_packet_observer{nullptr};
std::atomic<EncodedFrameObserver> g_encoded_frame_observer{nullptr};

}  // namespace

void registerChannelEngineBackend(const ChannelEngineBackend* backend) { g_backend.store(backend); }

ChannelEngine* liveChannelEngine() { return g_engine.load(); }

bool isLiveChannelEngine(const void* handle) {
  return handle != nullptr && handle == static_cast<const void*>(g_engine.load());
}

void unpublishChannelEngine(const ChannelEngine* engine) {
  ChannelEngine* expected = const_cast<ChannelEngine*>(engine);
  g_engine.compare_exchange_strong(expected, nullptr);
}

ChannelEngine* ChannelEngine::GetChannelInstance(const char* appKey, ChannelObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(room_api_mutex());
  if (ChannelEngine* engine = g_engine.load()) return engine;
  if (appKey == nullptr || observer == nullptr) return nullptr;
  set_app_key_string(appKey);
  setChannelEngineMode(true);
  const ChannelEngineBackend* backend = g_backend.load();
  if (backend == nullptr || backend->create == nullptr) {
    g_error.store(kNoBackendError);
    kiv_error_ext("GetChannelInstance failed: %s", kNoBackendError);
    return nullptr;
  }
  g_error.store("");
  ChannelEngine* engine = backend->create(observer);
  g_engine.store(engine);
  return engine;
}

void ChannelEngine::Destroy() {
  std::lock_guard<std::recursive_mutex> lock(room_api_mutex());
  ChannelEngine* engine = g_engine.load();
  if (engine == nullptr) return;
  // Unpublished before the teardown starts, so handles still in the application's hands (or used from a
  // callback during the teardown) are refused instead of reaching a half-destroyed engine.
  g_engine.store(nullptr);
  delete engine;
}

const char* ChannelEngine::GetError() {
  const ChannelEngineBackend* backend = g_backend.load();
  if (backend != nullptr && backend->lastError != nullptr) {
    const char* text = backend->lastError();
    return text != nullptr ? text : "";
  }
  return g_error.load();
}

const char* ChannelEngine::GetKivVersion() { return kiv_version_text().c_str(); }

void ChannelEngine::SetLogFile(const char* path, int size_kb) { storeLogFile(path, size_kb); }

void ChannelEngine::SetLogLevel(LogLevel level) { storeLogLevel(static_cast<int>(level)); }

void registerAudioPacketObserver(PacketObserver observer) { g_audio_packet_observer.store(observer); }
void registerVideoPacketObserver(PacketObserver observer) { g_video_packet_observer.store(observer); }
void registerRemoteEncodedFrameObserver(EncodedFrameObserver observer) { g_encoded_frame_observer.store(observer); }

PacketObserver audioPacketObserver() { return g_audio_packet_observer.load(); }
PacketObserver videoPacketObserver() { return g_video_packet_observer.load(); }
EncodedFrameObserver remoteEncodedFrameObserver() { return g_encoded_frame_observer.load(); }

}  // namespace Kiv

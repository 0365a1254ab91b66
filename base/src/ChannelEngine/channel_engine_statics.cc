#include <atomic>
#include <condition_variable>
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

// The holds on the published engine: how many are out, and the engine a Destroy is waiting out.
struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  int count = 0;
  const ChannelEngine* destroying = nullptr;
};

Holds& holds() {
  static Holds* h = new Holds();  // never destroyed: application threads may call during exit
  return *h;
}

// Holds taken by this thread that are still out.
thread_local int t_holds = 0;

}  // namespace

ChannelEngineRef& ChannelEngineRef::operator=(ChannelEngineRef&& other) noexcept {
  if (this != &other) {
    reset();
    engine_ = other.engine_;
    other.engine_ = nullptr;
  }
  return *this;
}

void ChannelEngineRef::reset() {
  if (engine_ == nullptr) return;
  engine_ = nullptr;
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  --t_holds;
  if (--h.count == 0) h.released.notify_all();
}

ChannelEngineRef acquireChannelEngine(const void* handle) {
  if (handle == nullptr) return ChannelEngineRef();
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  ChannelEngine* engine = g_engine.load();
  if (engine == nullptr || handle != static_cast<const void*>(engine)) return ChannelEngineRef();
  ++h.count;
  ++t_holds;
  return ChannelEngineRef(engine);
}

bool channelEngineHeldByThisThread() { return t_holds > 0; }

bool channelEngineDestroyPending(const ChannelEngine* engine) {
  Holds& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  return engine != nullptr && h.destroying == engine;
}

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
  Holds& h = holds();
  {
    std::unique_lock<std::mutex> hold_lock(h.mutex);
    if (t_holds > 0) {
      // Called back from inside one of the engine's own calls: deleting it here would return into a
      // deleted engine, and waiting would wait for this very call.
      kiv_error_ext("Destroy ignored: called from inside a call on the engine");
      return;
    }
    // Unpublished before the teardown starts, so handles still in the application's hands (or used from
    // a callback during the teardown) are refused instead of reaching a half-destroyed engine; the calls
    // already inside it finish first.
    g_engine.store(nullptr);
    h.destroying = engine;
    h.released.wait(hold_lock, [&] { return h.count == 0; });
  }
  delete engine;
  std::lock_guard<std::mutex> hold_lock(h.mutex);
  h.destroying = nullptr;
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

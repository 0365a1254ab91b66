// How the room engine's implementation plugs into the statics of Kiv::ChannelEngine, and the process-wide
// state those statics keep: the live engine and the packet hooks.
#ifndef KIV_CHANNELENGINE_CHANNEL_ENGINE_BACKEND_H_
#define KIV_CHANNELENGINE_CHANNEL_ENGINE_BACKEND_H_

#include <cstddef>

#include "ChannelEngine/channel_engine.h"

namespace Kiv {

struct ChannelEngineBackend {
  // Builds the engine (and the audio engine it runs on) reporting to `observer`; null when the audio engine
  // cannot be made. Called under the room API mutex, never while an engine exists.
  ChannelEngine* (*create)(ChannelObserver* observer);
  // Text of the last build failure ("" when none).
  const char* (*lastError)();
};

// The implementation registers itself once, typically from a static initializer in its own unit (the shared
// library links every unit whole). The backend must outlive the process's engines; null unregisters. Until
// one is registered GetChannelInstance returns null and GetError says why.
void registerChannelEngineBackend(const ChannelEngineBackend* backend);

// The published engine, null when none exists.
ChannelEngine* liveChannelEngine();
// True when `handle` is the published engine: handles from the application are checked against it.
bool isLiveChannelEngine(const void* handle);
// For the engine's own teardown: stops handing `engine` out (no effect for another pointer).
void unpublishChannelEngine(const ChannelEngine* engine);

// A hold on the published engine for the length of one call from the application: Destroy waits until
// every hold taken before it began is given back, so a call never runs on a deleted engine. Empty when
// the handle named no live engine (or a Destroy had already begun).
class ChannelEngineRef {
 public:
  ChannelEngineRef() = default;
  ~ChannelEngineRef() { reset(); }
  ChannelEngineRef(ChannelEngineRef&& other) noexcept : engine_(other.engine_) { other.engine_ = nullptr; }
  ChannelEngineRef& operator=(ChannelEngineRef&& other) noexcept;
  ChannelEngineRef(const ChannelEngineRef&) = delete;
  ChannelEngineRef& operator=(const ChannelEngineRef&) = delete;

  ChannelEngine* get() const& { return engine_; }
  ChannelEngine* operator->() const { return engine_; }
  // Only a named hold hands out its engine: a pointer taken from a temporary would outlive the hold.
  operator ChannelEngine*() const& { return engine_; }
  operator ChannelEngine*() && = delete;
  explicit operator bool() const { return engine_ != nullptr; }
  bool operator==(std::nullptr_t) const { return engine_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return engine_ != nullptr; }
  void reset();

 private:
  friend ChannelEngineRef acquireChannelEngine(const void* handle);
// True while this thread holds the engine (it is inside a call on it).
bool channelEngineHeldByThisThread();
  explicit ChannelEngineRef(ChannelEngine* engine) : engine_(engine) {}
  ChannelEngine* engine_ = nullptr;
};

ChannelEngineRef acquireChannelEngine(const void* handle);
// True while this thread holds the engine (it is inside a call on it).
bool channelEngineHeldByThisThread();
// True once Destroy has begun on `engine`: its calls waiting for the room API mutex give up instead.
bool channelEngineDestroyPending(const ChannelEngine* engine);

PacketObserver audioPacketObserver();
PacketObserver videoPacketObserver();
EncodedFrameObserver remoteEncodedFrameObserver();

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_CHANNEL_ENGINE_BACKEND_H_

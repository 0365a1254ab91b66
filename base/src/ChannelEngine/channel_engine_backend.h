// How the room engine's implementation plugs into the statics of Kiv::ChannelEngine, and the process-wide
// state those statics keep: the live engine and the packet hooks.
#ifndef KIV_CHANNELENGINE_CHANNEL_ENGINE_BACKEND_H_
#define KIV_CHANNELENGINE_CHANNEL_ENGINE_BACKEND_H_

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

PacketObserver audioPacketObserver();
PacketObserver videoPacketObserver();
EncodedFrameObserver remoteEncodedFrameObserver();

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_CHANNEL_ENGINE_BACKEND_H_

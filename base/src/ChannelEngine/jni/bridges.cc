/*
 * Keeps the process's bridge objects in one set of slots behind a mutex. The calls hand out raw
 * pointers while the slots stay the owners; those that can make a bridge fill an empty slot and
 * otherwise return what is there. The lock covers the slots, not the later use of a pointer, so
 * channel and audio pointers are good only until deleteAllBridges().
 */
#include "ChannelEngine/jni/bridges.h"

#include <memory>
#include <mutex>

namespace Kiv::jni {
namespace {

// Indexed by AudioBridge, so the names must follow the enum's order; a new value before
// kAudioBridgeCount without a name here would leave a null entry.
constexpr const char* kAudioMethods[kAudioBridgeCount] = {"recordOnData", "playbackOnData", "earMonitorOnData",
                                                          "externalPlaybackOnData"};

struct Bridges {
  std::mutex mutex;
  std::unique_ptr<ChannelObserverImpl> channel;
  std::unique_ptr<AudioDataObserverImpl> audio[kAudioBridgeCount];
  std::unique_ptr<VideoFrameObserverImpl> video;
};

Bridges& bridges() {
  static Bridges* b = new Bridges();  // never destroyed: engine threads may outlive statics
  return *b;
}

}  // namespace

ChannelObserverImpl* channelObserverBridge() {
  Bridges& b = bridges();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.channel.get();
}

ChannelObserverImpl* ensureChannelObserverBridge() {
  Bridges& b = bridges();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (!b.channel) b.channel = std::make_unique<ChannelObserverImpl>();
  return b.channel.get();
}

AudioDataObserverImpl* audioDataBridge(JNIEnv* env, AudioBridge which, jobject engineObject, jobject buffer) {
  Bridges& b = bridges();
  std::lock_guard<std::mutex> lock(b.mutex);
  // The engine object and buffer count only while the slot is empty: a later call gets the first
  // bridge, still bound to its first buffer. A failed create() leaves the slot empty, so the next
  // call tries again.
  if (!b.audio[which]) b.audio[which] = AudioDataObserverImpl::create(env, engineObject, kAudioMethods[which], buffer);
  return b.audio[which].get();
}

AudioDataObserverImpl* existingAudioDataBridge(AudioBridge which) {
  Bridges& b = bridges();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.audio[which].get();
}

VideoFrameObserverImpl* videoFrameBridge(JNIEnv* env, jobject engineObject, int32_t format, bool rotationApplied,
                                         bool mirrorApplied) {
  Bridges& b = bridges();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (!b.video) b.video = VideoFrameObserverImpl::create(env, engineObject, format, rotationApplied, mirrorApplied);
  return b.video.get();
}

void deleteAllBridges() {
  Bridges& b = bridges();
  std::unique_ptr<ChannelObserverImpl> channel;
  std::unique_ptr<AudioDataObserverImpl> audio[kAudioBridgeCount];
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    channel = std::move(b.channel);
    for (int i = 0; i < kAudioBridgeCount; ++i) audio[i] = std::move(b.audio[i]);
  }
  // The frame bridge stays: it is made once per process and reused by the next engine.
  // Destroyed outside the lock: each releases its global references.
}

}  // namespace Kiv::jni

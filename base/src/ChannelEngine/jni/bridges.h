// The bridge objects the binding hands to the engines: one channel observer bridge, four PCM bridges and one
// frame bridge, each made on first use and kept until nativeDestroy.
#ifndef KIV_CHANNELENGINE_JNI_BRIDGES_H_
#define KIV_CHANNELENGINE_JNI_BRIDGES_H_

#include <jni.h>

#include "ChannelEngine/jni/audio_data_observer_impl.h"
#include "ChannelEngine/jni/channel_observer_impl.h"
#include "ChannelEngine/jni/video_frame_observer_impl.h"

namespace Kiv::jni {

ChannelObserverImpl* channelObserverBridge();
ChannelObserverImpl* ensureChannelObserverBridge();

enum AudioBridge { kRecordBridge, kPlaybackBridge, kEarMonitorBridge, kExternalPlaybackBridge, kAudioBridgeCount };

// The bridge of `which`: the existing one, or one made now on `engineObject` and `buffer`. Null when it
// cannot be made (no direct buffer, missing Java method).
AudioDataObserverImpl* audioDataBridge(JNIEnv* env, AudioBridge which, jobject engineObject, jobject buffer);
AudioDataObserverImpl* existingAudioDataBridge(AudioBridge which);

// The frame bridge: the existing one, or one made now; its format and flags are those of the first call.
VideoFrameObserverImpl* videoFrameBridge(JNIEnv* env, jobject engineObject, int32_t format, bool rotationApplied,
                                         bool mirrorApplied);

// Deletes the observer bridge and the audio data bridges (each releases its references); the frame bridge
// outlives the engine. Only once no engine reports to them.
void deleteAllBridges();

}  // namespace Kiv::jni

#endif  // KIV_CHANNELENGINE_JNI_BRIDGES_H_

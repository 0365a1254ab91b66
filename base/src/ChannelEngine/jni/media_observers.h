// The observer interfaces the JNI bridges implement: the audio engine's data observer and the video
// engine's frame observer, each from its engine's own header.
#ifndef KIV_CHANNELENGINE_JNI_MEDIA_OBSERVERS_H_
#define KIV_CHANNELENGINE_JNI_MEDIA_OBSERVERS_H_

#include <cstdint>

#include "audio/audio_interfaces.h"  // Kiv::DataObserver
#include "video/video_frame_observer.h"  // Kiv::VideoFrameObserver

#endif  // KIV_CHANNELENGINE_JNI_MEDIA_OBSERVERS_H_

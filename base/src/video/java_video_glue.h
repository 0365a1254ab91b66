// The Java side of the video pictures: native sinks that hand frames to the SDK's Java views
// (com.kivaudio.sdk.video.VideoSink, e.g. SurfaceViewRenderer), the Java capturer observer that
// feeds the local source, and Java frame buffers read into native I420 buffers.
#ifndef KIV_VIDEO_JAVA_VIDEO_GLUE_H_
#define KIV_VIDEO_JAVA_VIDEO_GLUE_H_

#include <jni.h>

#include <memory>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"

namespace Kiv {

class LocalVideoSource;

// A sink that passes every frame (as a Java VideoFrame over a Java-owned I420 copy) to the Java
// VideoSink `sink`; it keeps its own global reference. Null when there is no VM, `sink` is null or
// is not a VideoSink. Frames may come from any thread.
std::unique_ptr<rtc::VideoSinkInterface<webrtc::VideoFrame>> JavaToNativeVideoSink(JNIEnv* env, jobject sink);

// A new com.kivaudio.sdk.video.NativeCapturerObserver (global reference) whose frames go into
// `source`; null without a VM or the class.
jobject CreateJavaCapturerObserver(JNIEnv* env, rtc::scoped_refptr<LocalVideoSource> source);
// Waits for a frame on its way in, detaches the observer from its source and deletes the global
// reference. Frames after this are dropped.
void DisposeJavaCapturerObserver(JNIEnv* env, jobject observer);

// The picture of a Java VideoFrame.Buffer (through its toI420()) copied into a native buffer; null
// (exception cleared) when the buffer cannot give direct I420 planes of its size.
rtc::scoped_refptr<webrtc::I420Buffer> JavaBufferToI420(JNIEnv* env, jobject buffer);

// A new com.kivaudio.sdk.video.JavaI420Buffer (local reference, packed strides) holding a copy of
// `picture`; null (exception cleared) without the class or its direct planes.
jobject NativeToJavaI420Buffer(JNIEnv* env, const webrtc::I420BufferInterface& picture);

}  // namespace Kiv

#endif  // KIV_VIDEO_JAVA_VIDEO_GLUE_H_

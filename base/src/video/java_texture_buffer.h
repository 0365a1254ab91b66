// The SDK's Java texture buffers (com.kivaudio.sdk.video.VideoFrame.TextureBuffer): recognised
// among pushed frame buffers and read back into native I420 pictures on the pushing thread.
#ifndef KIV_VIDEO_JAVA_TEXTURE_BUFFER_H_
#define KIV_VIDEO_JAVA_TEXTURE_BUFFER_H_

#include <jni.h>

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"

namespace Kiv {

// Looks the texture classes up once (and binds TextureBufferImpl.toI420's native); false without
// a VM or the classes.
bool LoadJavaTextureTypes(JNIEnv* env);

// Whether `buffer` is a VideoFrame.TextureBuffer.
bool IsJavaTextureBuffer(JNIEnv* env, jobject buffer);

// The texture's picture, upright; null (exception cleared, reason logged) when its values are
// unusable or the read-back fails (no current EGL context on this thread, for one).
rtc::scoped_refptr<webrtc::I420Buffer> JavaTextureBufferToI420(JNIEnv* env, jobject buffer);

}  // namespace Kiv

#endif  // KIV_VIDEO_JAVA_TEXTURE_BUFFER_H_

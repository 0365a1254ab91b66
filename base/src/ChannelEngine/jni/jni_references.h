// The process-wide Java references of the room API binding, read by the audio engine, the video engine and
// the file decoder from their own threads. Each is kept as a global reference under one lock; readers get a
// new local reference (or a copy of an id), so a reference that is replaced or released meanwhile stays valid
// for the reader's call. The lock is never held while Java code runs.
#ifndef KIV_CHANNELENGINE_JNI_JNI_REFERENCES_H_
#define KIV_CHANNELENGINE_JNI_JNI_REFERENCES_H_

#include <jni.h>

#include <cstdint>
#include <vector>

#include "ChannelEngine/channel_observer.h"

namespace Kiv::jni {

// The Java ChannelEngine object that last got an engine.
void replaceEngineJavaObject(JNIEnv* env, jobject engine);
jobject newEngineJavaObjectRef(JNIEnv* env);

// The application's observer object and the ids of its startCapture and stopCapture methods.
void setObserverJavaObject(JNIEnv* env, jobject observer, jmethodID startCapture, jmethodID stopCapture);
jobject newObserverJavaObjectRef(JNIEnv* env);
jmethodID startCaptureMethod();
jmethodID stopCaptureMethod();

// The camera capturer: taken from the first camera call that brings one while none is kept; the video engine
// releases it when capture stops.
void keepCapturerJavaObject(JNIEnv* env, jobject capturer);
jobject newCapturerJavaObjectRef(JNIEnv* env);
void releaseCapturerJavaObject(JNIEnv* env);

// A view's global reference (as a view record carries it) that nothing will use any more.
void releaseViewReference(uint64_t view);

// com/kivaudio/sdk/channel/AndroidFileDecoder, kept from the first join that finds it.
void keepFileDecoderJavaClass(JNIEnv* env, jclass decoderClass);
bool hasFileDecoderJavaClass();
jclass newFileDecoderJavaClassRef(JNIEnv* env);

// The application's talking-volume targets: a direct buffer of 12 bytes per entry and a String array of
// names. Both are held by global references while set; false when the buffer is not direct.
bool setVolumeIndicationTargets(JNIEnv* env, jobject buffer, jobjectArray names);
// Writes up to as many entries as both targets hold; `names` are the entries' Java strings (made by the
// caller, outside the lock). Returns the entries written, -1 when no targets are set.
int fillVolumeIndication(JNIEnv* env, const AudioVolumeInfo* volumes, const std::vector<jstring>& names);
// How many entries the targets hold (0 when none are set).
int volumeIndicationCapacity(JNIEnv* env);

// Releases the engine, observer and talking-volume references and forgets the ids and the buffer; the
// capturer and the file decoder class outlive the engine.
void releaseAllJavaReferences(JNIEnv* env);

}  // namespace Kiv::jni

#endif  // KIV_CHANNELENGINE_JNI_JNI_REFERENCES_H_

/* The Android extensions of OpenSL ES that the system's sound device uses: the simple buffer
 * queue and the configuration interface with its recording-preset and stream-type keys. */
#ifndef OPENSL_ES_ANDROID_H_
#define OPENSL_ES_ANDROID_H_

#include <SLES/OpenSLES.h>

#ifdef __cplusplus
extern "C" {
#endif

SL_API extern const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE;
SL_API extern const SLInterfaceID SL_IID_ANDROIDCONFIGURATION;

/* Configuration interface. */
#define SL_ANDROID_KEY_RECORDING_PRESET ((const SLchar*)"androidRecordingPreset")
#define SL_ANDROID_KEY_STREAM_TYPE ((const SLchar*)"androidPlaybackStreamType")

#define SL_ANDROID_RECORDING_PRESET_NONE ((SLuint32)0x00000000)
#define SL_ANDROID_RECORDING_PRESET_GENERIC ((SLuint32)0x00000001)
#define SL_ANDROID_RECORDING_PRESET_CAMCORDER ((SLuint32)0x00000002)
#define SL_ANDROID_RECORDING_PRESET_VOICE_RECOGNITION ((SLuint32)0x00000003)
#define SL_ANDROID_RECORDING_PRESET_VOICE_COMMUNICATION ((SLuint32)0x00000004)
#define SL_ANDROID_RECORDING_PRESET_UNPROCESSED ((SLuint32)0x00000005)

#define SL_ANDROID_STREAM_VOICE ((SLint32)0x00000000)
#define SL_ANDROID_STREAM_SYSTEM ((SLint32)0x00000001)
#define SL_ANDROID_STREAM_RING ((SLint32)0x00000002)
#define SL_ANDROID_STREAM_MEDIA ((SLint32)0x00000003)
#define SL_ANDROID_STREAM_ALARM ((SLint32)0x00000004)
#define SL_ANDROID_STREAM_NOTIFICATION ((SLint32)0x00000005)

typedef const struct SLAndroidConfigurationItf_* const* SLAndroidConfigurationItf;

struct SLAndroidConfigurationItf_ {
  SLresult (*SetConfiguration)(SLAndroidConfigurationItf self, const SLchar* configKey,
                               const void* pConfigValue, SLuint32 valueSize);
  SLresult (*GetConfiguration)(SLAndroidConfigurationItf self, const SLchar* configKey,
                               SLuint32* pValueSize, void* pConfigValue);
};

/* Simple buffer queue. */
#define SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE ((SLuint32)0x800007BD)

typedef struct SLDataLocator_AndroidSimpleBufferQueue {
  SLuint32 locatorType;
  SLuint32 numBuffers;
} SLDataLocator_AndroidSimpleBufferQueue;

typedef struct SLAndroidSimpleBufferQueueState_ {
  SLuint32 count;
  SLuint32 index;
} SLAndroidSimpleBufferQueueState;

typedef const struct SLAndroidSimpleBufferQueueItf_* const* SLAndroidSimpleBufferQueueItf;
typedef void(SLAPIENTRY* slAndroidSimpleBufferQueueCallback)(SLAndroidSimpleBufferQueueItf caller,
                                                             void* pContext);

struct SLAndroidSimpleBufferQueueItf_ {
  SLresult (*Enqueue)(SLAndroidSimpleBufferQueueItf self, const void* pBuffer, SLuint32 size);
  SLresult (*Clear)(SLAndroidSimpleBufferQueueItf self);
  SLresult (*GetState)(SLAndroidSimpleBufferQueueItf self, SLAndroidSimpleBufferQueueState* pState);
  SLresult (*RegisterCallback)(SLAndroidSimpleBufferQueueItf self,
                               slAndroidSimpleBufferQueueCallback callback, void* pContext);
};

#ifdef __cplusplus
}
#endif

#endif /* OPENSL_ES_ANDROID_H_ */

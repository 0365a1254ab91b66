// AudioDataObserverImpl: hands PCM frames of the audio engine to a Java method of the ChannelEngine object
// ("(IJ)Z": length, observer id) through the application's direct buffer. The buffer is held by a global
// reference for the bridge's life, so its memory stays put while the engine writes it.
#ifndef KIV_CHANNELENGINE_JNI_AUDIO_DATA_OBSERVER_IMPL_H_
#define KIV_CHANNELENGINE_JNI_AUDIO_DATA_OBSERVER_IMPL_H_

#include <jni.h>

#include <atomic>
#include <memory>

#include "ChannelEngine/jni/media_observers.h"

namespace Kiv {

class AudioDataObserverImpl : public DataObserver {
 public:
  // Null when `buffer` is not a direct buffer or the engine object lacks the method.
  static std::unique_ptr<AudioDataObserverImpl> create(JNIEnv* env, jobject engineObject, const char* method,
                                                       jobject buffer);
  ~AudioDataObserverImpl() override;
  AudioDataObserverImpl(const AudioDataObserverImpl&) = delete;
  AudioDataObserverImpl& operator=(const AudioDataObserverImpl&) = delete;

  bool dataEnabled(int64_t observerId) override { return true; }
  // Copies the frame into the buffer and calls Java; when Java returns true the buffer is copied back over
  // the frame. A frame larger than the buffer is skipped (false, frame unchanged).
  bool onData(uint8_t* data, int length, int64_t observerId) override;

  int64_t capacity() const { return capacity_; }

 private:
  AudioDataObserverImpl(jobject engineObject, jmethodID method, jobject buffer, uint8_t* address, int64_t capacity,
                        const char* name);

  jobject engine_;  // global
  jmethodID method_;
  jobject buffer_;  // global
  uint8_t* address_;
  int64_t capacity_;
  const char* name_;
  std::atomic<bool> oversizeLogged_{false};
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_JNI_AUDIO_DATA_OBSERVER_IMPL_H_

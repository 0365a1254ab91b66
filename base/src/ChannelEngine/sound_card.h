// Adapters between the application's own audio and the audio engine. CustomRecorder and
// CustomPlayer stand in for a microphone and a speaker when the application feeds or takes the
// audio itself; the engine's application-fed sound device reads them. ChannelPlayerImpl wraps an
// application-fed source of one of the engine's streams and fills it on demand from a
// DataObserver.
#ifndef KIV_CHANNELENGINE_SOUND_CARD_H_
#define KIV_CHANNELENGINE_SOUND_CARD_H_

#include <pthread.h>

#include <cstdint>
#include <deque>

#include "audio/audio_interfaces.h"

namespace Kiv {

// An owned byte array.
class Buffer {
 public:
  Buffer(const uint8_t* data, int length);
  virtual ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() const { return mData; }
  int length() const { return mLength; }

 private:
  uint8_t* mData = nullptr;
  int mLength = 0;
};

// The common base: a format and a queue of PCM buffers guarded by its own lock.
class SoundCard {
 public:
  SoundCard();
  // Frees every buffer still queued.
  virtual ~SoundCard();
  SoundCard(const SoundCard&) = delete;
  SoundCard& operator=(const SoundCard&) = delete;

  virtual int getSampleRate();
  virtual void setSampleRate(int rate);
  virtual int getChannels();
  virtual void setChannels(int channels);
  // Bytes of 20 ms in the base: sample rate x channels / 50.
  virtual int getChunkSize();
  virtual int start() = 0;
  virtual int write(const uint8_t* pcm, int bytes) = 0;
  virtual void stop() = 0;

  // Appends a copy of `bytes` at the back of the queue. The queue holds at most 2 s of audio at the
  // card's format: beyond that the oldest buffers are dropped (counted, logged once).
  void pushBuffer(const uint8_t* data, int bytes);
  uint64_t droppedBuffers();
  // Removes the front buffer and hands it over (the caller deletes it); null when empty.
  Buffer* takeBuffer();
  bool hasBuffers();
  int queuedBuffers();

 protected:
  int mSampleRate = 8000;
  int mChannels = 1;

 private:
  std::deque<Buffer*>* mQueue;
  pthread_mutex_t mQueueLock;
  int64_t mQueuedBytes = 0;  // guarded by mQueueLock
  uint64_t mDropped = 0;     // guarded by mQueueLock
};

// Queues the PCM frames the application pushes; the application-fed device takes them out on each
// capture tick.
class CustomRecorder : public SoundCard {
 public:
  CustomRecorder() = default;
  ~CustomRecorder() override;

  // The application's format (set when external recording is enabled).
  int getSampleRate() override { return mAppSampleRate; }
  int getChannels() override { return mAppChannels; }
  int start() override;
  // Capture devices are not written to.
  int write(const uint8_t* pcm, int bytes) override { return 0; }
  void stop() override;

  void setAppFormat(int sampleRate, int channels) {
    mAppSampleRate = sampleRate;
    mAppChannels = channels;
  }
  // Set while the engine captures from this recorder; frames pushed before are dropped.
  bool isStarted() const { return __atomic_load_n(&mStarted, __ATOMIC_ACQUIRE) != 0; }

 private:
  int32_t mStarted = 0;
  int mAppSampleRate = 0;
  int mAppChannels = 0;
};

// Hands played PCM, one chunk at a time, to the application's data observer.
class CustomPlayer : public SoundCard {
 public:
  CustomPlayer() = default;
  ~CustomPlayer() override = default;

  int getSampleRate() override { return mAppSampleRate; }
  int getChannels() override { return mAppChannels; }
  int getChunkSize() override { return mFrameSize; }
  int start() override { return 0; }
  // 0 without an observer; else the observer's dataEnabled result when false, or its onData result.
  int write(const uint8_t* pcm, int bytes) override;
  void stop() override {}

  // Frame size = max(sampleRate x channels / 50, minFrameSize). The observer is not owned.
  void configure(DataObserver* observer, uint32_t observerId, int sampleRate, int channels,
                 int minFrameSize);
  DataObserver* observer() const { return mObserver; }
  uint32_t observerId() const { return mObserverId; }

 private:
  int mAppSampleRate = 0;
  int mAppChannels = 0;
  DataObserver* mObserver = nullptr;
  uint32_t mObserverId = 0;
  int mFrameSize = 0;
};

// Copies `length` bytes into a new buffer at the back of the card's queue.
void pushToSoundCard(SoundCard* card, const uint8_t* data, int length);

// An application-fed source of one audio stream (mixer items use it for files).
class ChannelPlayer {
 public:
  // -1 once the source has started; else stores the observer and registers the pull callback.
  virtual int setDataObserver(DataObserver* observer, int64_t observerId) = 0;
  virtual int start() = 0;
  virtual int write(const uint8_t* data, int length) = 0;
  virtual int pause(bool paused) = 0;
  virtual int stop() = 0;
  // 0..400, 100 = unchanged.
  virtual int setVolume(int volume) = 0;
  virtual ~ChannelPlayer() = default;
};

class ChannelPlayerImpl : public ChannelPlayer {
 public:
  // Takes ownership of `source`.
  explicit ChannelPlayerImpl(AudioSource* source);
  // A player over a new application-fed source of `stream` taking PCM at (sampleRate, channels);
  // null when the stream has no free slot.
  static ChannelPlayerImpl* create(AudioStream* stream, int sampleRate, int channels);

  int setDataObserver(DataObserver* observer, int64_t observerId) override;
  int start() override;
  int write(const uint8_t* data, int length) override;
  int pause(bool paused) override;
  int stop() override;
  int setVolume(int volume) override;
  // Stops the source and deletes it.
  ~ChannelPlayerImpl() override;

  AudioSource* source() const { return mSource; }

 private:
  // The source's pull callback: fills `buffer`, returns the bytes written or -1 for no data.
  static int onPull(uint8_t* buffer, int bytes, void* context);

  AudioSource* mSource;
  DataObserver* mObserver = nullptr;
  int64_t mObserverId = 0;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_SOUND_CARD_H_

/*
 * Carries PCM in two ways. SoundCard is a locked first-in, first-out queue of owned buffers:
 * pushBuffer copies data in and takeBuffer hands a buffer out. CustomPlayer and ChannelPlayerImpl
 * go through a DataObserver instead, asking dataEnabled before they call onData. ChannelPlayerImpl
 * owns an audio source whose pull callback leads to that observer, so the observer is set before
 * the source starts.
 */
#include "ChannelEngine/sound_card.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/log_core.h"

namespace Kiv {

namespace {
constexpr int kMaxQueuedSeconds = 2;
}  // namespace

// Copies the data, so the caller keeps its own. With null data the memory is allocated but not
// filled, and a length of zero or less allocates nothing.
Buffer::Buffer(const uint8_t* data, int length) {
  if (length > 0) {
    mData = new uint8_t[length];
    if (data) std::memcpy(mData, data, length);
    mLength = length;
  }
}

Buffer::~Buffer() { delete[] mData; }

SoundCard::SoundCard() : mQueue(new std::deque<Buffer*>()) { pthread_mutex_init(&mQueueLock, nullptr); }

SoundCard::~SoundCard() {
  // Delete outside the lock: the queue lock is held only for the removal.
  while (Buffer* buffer = takeBuffer()) delete buffer;
  // No other thread may still push or take by now, since the queue and its lock go away here.
  delete mQueue;
  pthread_mutex_destroy(&mQueueLock);
}

int SoundCard::getSampleRate() { return mSampleRate; }
void SoundCard::setSampleRate(int rate) { mSampleRate = rate; }
int SoundCard::getChannels() { return mChannels; }
void SoundCard::setChannels(int channels) { mChannels = channels; }
// Counts samples over all channels for 20 ms, not bytes: 48000 Hz stereo gives 1920.
int SoundCard::getChunkSize() { return mSampleRate * mChannels / 50; }

// The limit is two seconds of 16-bit PCM: 48000 Hz stereo allows 48000 * 2 * 2 * 2 = 384000 bytes.
// A single buffer larger than that raises the limit to its own size for this call.
void SoundCard::pushBuffer(const uint8_t* data, int bytes) {
  if (!data || bytes <= 0) return;
  Buffer* buffer = new Buffer(data, bytes);
  // Nobody taking them out (a stopped device, a stalled tick) must not grow the queue forever.
  const int64_t cap = std::max<int64_t>(static_cast<int64_t>(std::max(mSampleRate, 8000)) *
                                            std::clamp(mChannels, 1, 2) * 2 * kMaxQueuedSeconds,
                                        bytes);
  // Dropped buffers are gathered here and deleted after the unlock, so the lock is not held while
  // memory is freed.
  std::vector<Buffer*> dropped;
  bool first_drop = false;
  pthread_mutex_lock(&mQueueLock);
  mQueue->push_back(buffer);
  mQueuedBytes += bytes;
  // The newest buffer stays in any case, because the loop stops at one element.
  while (mQueuedBytes > cap && mQueue->size() > 1) {
    Buffer* old = mQueue->front();
    mQueue->pop_front();
    mQueuedBytes -= old->length();
    dropped.push_back(old);
    // True only for the very first drop, so the warning below is not repeated while the queue
    // stays full.
    first_drop = first_drop || mDropped == 0;
    ++mDropped;
  }
  pthread_mutex_unlock(&mQueueLock);
  for (Buffer* old : dropped) delete old;
  if (first_drop) log_warning_printf("sound card queue full: dropping the oldest buffers (more than %d s)", kMaxQueuedSeconds);
}

uint64_t SoundCard::droppedBuffers() {
  pthread_mutex_lock(&mQueueLock);
  const uint64_t n = mDropped;
  pthread_mutex_unlock(&mQueueLock);
  return n;
}

// The caller owns the returned buffer and must delete it; null means the queue was empty.
Buffer* SoundCard::takeBuffer() {
  Buffer* buffer = nullptr;
  pthread_mutex_lock(&mQueueLock);
  if (!mQueue->empty()) {
    buffer = mQueue->front();
    mQueue->pop_front();
    mQueuedBytes -= buffer->length();
  }
  pthread_mutex_unlock(&mQueueLock);
  return buffer;
}

bool SoundCard::hasBuffers() { return queuedBuffers() > 0; }

// A snapshot: another thread may change the queue as soon as the lock is released.
int SoundCard::queuedBuffers() {
  pthread_mutex_lock(&mQueueLock);
  int n = static_cast<int>(mQueue->size());
  pthread_mutex_unlock(&mQueueLock);
  return n;
}

CustomRecorder::~CustomRecorder() { __atomic_store_n(&mStarted, 0, __ATOMIC_RELEASE); }

int CustomRecorder::start() {
  __atomic_store_n(&mStarted, 1, __ATOMIC_RELEASE);
  return 0;
}

void CustomRecorder::stop() { __atomic_store_n(&mStarted, 0, __ATOMIC_RELEASE); }

// Returns 1 when the observer took the data, and 0 when there is none, it is disabled or it
// refused. The const is cast away only to fit onData, so the observer must not write to the
// buffer.
int CustomPlayer::write(const uint8_t* pcm, int bytes) {
  DataObserver* observer = mObserver;
  if (!observer) return 0;
  if (!observer->dataEnabled(mObserverId)) return 0;
  return observer->onData(const_cast<uint8_t*>(pcm), bytes, mObserverId) ? 1 : 0;
}

void CustomPlayer::configure(DataObserver* observer, uint32_t observerId, int sampleRate, int channels,
                             int minFrameSize) {
  mObserver = observer;
  mObserverId = observerId;
  mAppSampleRate = sampleRate;
  mAppChannels = channels;
  // 20 ms of samples, but not less than the given minimum: 16000 Hz mono gives 320, which a
  // minimum of 640 raises to 640.
  mFrameSize = std::max(sampleRate * channels / 50, minFrameSize);
}

void pushToSoundCard(SoundCard* card, const uint8_t* data, int length) {
  if (card) card->pushBuffer(data, length);
}

ChannelPlayerImpl::ChannelPlayerImpl(AudioSource* source) : mSource(source) {}

// Null when there is no stream or it yields no source. The caller owns the player, and the player
// owns the source.
ChannelPlayerImpl* ChannelPlayerImpl::create(AudioStream* stream, int sampleRate, int channels) {
  if (!stream) return nullptr;
  AudioSource* source = stream->createFileSource();
  if (!source) return nullptr;
  source->setDecodeParam(sampleRate, channels);
  return new ChannelPlayerImpl(source);
}

ChannelPlayerImpl::~ChannelPlayerImpl() {
  if (mSource) {
    // Stopped before it is deleted, since its callback holds a pointer to this player.
    mSource->sourceStop();
    delete mSource;
  }
}

int ChannelPlayerImpl::setDataObserver(DataObserver* observer, int64_t observerId) {
  // Refused while the source runs, because onPull reads the observer and its id without a lock.
  if (!mSource || mSource->sourceIsStarted()) return -1;
  mObserver = observer;
  mObserverId = observerId;
  mSource->setDataCallback(&ChannelPlayerImpl::onPull, this);
  return 0;
}

int ChannelPlayerImpl::onPull(uint8_t* buffer, int bytes, void* context) {
  // The context is the this pointer registered in setDataObserver.
  auto* player = static_cast<ChannelPlayerImpl*>(context);
  if (!player || !player->mObserver || !player->mObserver->dataEnabled(player->mObserverId)) return -1;
  // The observer fills the whole buffer when it answers true; false means it had nothing.
  return player->mObserver->onData(buffer, bytes, player->mObserverId) ? bytes : -1;
}

int ChannelPlayerImpl::start() { return mSource ? mSource->sourceStart() : -1; }

int ChannelPlayerImpl::write(const uint8_t* data, int length) {
  return mSource ? mSource->writeData(data, length) : -1;
}

// Answers 0 even without a source, as stop and setVolume do; only start and write report a missing
// one with -1.
int ChannelPlayerImpl::pause(bool paused) {
  if (mSource) mSource->pause(paused);
  return 0;
}

int ChannelPlayerImpl::stop() {
  if (mSource) mSource->sourceStop();
  return 0;
}

int ChannelPlayerImpl::setVolume(int volume) {
  // The volume is passed on as it comes, already scaled by the caller: a mixer sound set to 50
  // arrives here as 30.
  if (mSource) mSource->adjustVolume(volume);
  return 0;
}

}  // namespace Kiv

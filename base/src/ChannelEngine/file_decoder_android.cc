/*
 * Plays an audio file by pulling decoded PCM out of a Java decoder on a background thread and
 * handing it to audio threads through one or two byte queues. The thread asks Java for a chunk,
 * waits while paused or while a queue is full enough, optionally shifts the pitch, then appends
 * the chunk. One mutex guards the state, the queues and the pitch processor; one condition
 * variable wakes the thread when readers drain data or the state changes. A file is set first,
 * then started. Once playback has finished and the queues run short, a separate detached thread
 * tells the listener.
 */
#include "ChannelEngine/file_decoder_android.h"

#include <pthread.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "ChannelEngine/jni/jni_references.h"
#include "foundation/jni_env.h"
#include "foundation/log_front.h"

namespace Kiv {
namespace {

// SoundTouch builds made with -ffast-math switch the thread that loads them to flush-to-zero and
// denormals-are-zero, which then leaks into the Java VM and every thread started afterwards. The
// library is loaded before this one is initialised, so undoing it here restores the loader's mode.
struct UndoFastMathMode {
  UndoFastMathMode() {
#if defined(__x86_64__) || defined(__i386__)
    // Clears just these two bits of the SSE control register and keeps the rounding mode and
    // exception masks. For example 0x9FC0 becomes 0x1F80, the usual default.
    constexpr unsigned kFlushToZero = 1u << 15;
    constexpr unsigned kDenormalsAreZero = 1u << 6;
    _mm_setcsr(_mm_getcsr() & ~(kFlushToZero | kDenormalsAreZero));
#elif defined(__aarch64__)
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    fpcr &= ~(uint64_t{1} << 24);  // FZ
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
#endif
  }
};
// A namespace-scope object, so its constructor runs while the library is being loaded, on the
// loading thread. The control register belongs to a thread, so running it later on another thread
// would not restore the loader's mode.
const UndoFastMathMode g_undo_fast_math_mode;

std::atomic<int32_t> g_dequeue_timeout_ms{100};
std::atomic<bool> g_legacy_dequeue_handle{false};

// Upper bound on a single wait of the decoding thread. The waits are re-checked in loops, so a
// state change without a notification is still seen within about 20 ms.
constexpr auto kWaitStep = std::chrono::milliseconds(20);

// A failed lookup leaves a Java exception pending, and further lookups are not allowed until it is
// cleared. Clearing it here lets callers look up several methods in a row, log each missing one
// and test the ids together at the end.
jmethodID methodId(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  jmethodID id = env->GetMethodID(cls, name, signature);
  if (id == nullptr) {
    clearJniException(env, name);
    kiv_error_ext("android decoder java method missing: %s%s", name, signature);
  }
  return id;
}

// A java/lang/String made from the UTF-8 bytes of `text` (NewStringUTF wants modified UTF-8).
jstring utf8String(JNIEnv* env, const std::string& text) {
  // The two encodings differ for characters above U+FFFF: an emoji in a file name takes four bytes
  // in UTF-8 but six in modified UTF-8. Decoding the raw bytes in Java keeps such names intact.
  // The charset name is plain ASCII, so NewStringUTF is fine for it. Returns null on failure;
  // otherwise the caller owns the local reference.
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) {
    clearJniException(env, "FindClass(java/lang/String)");
    return nullptr;
  }
  jmethodID ctor = env->GetMethodID(string_class, "<init>", "([BLjava/lang/String;)V");
  jbyteArray bytes = env->NewByteArray(static_cast<jsize>(text.size()));
  jstring charset = env->NewStringUTF("utf-8");
  jstring result = nullptr;
  if (ctor != nullptr && bytes != nullptr && charset != nullptr) {
    env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(text.size()), reinterpret_cast<const jbyte*>(text.data()));
    result = static_cast<jstring>(env->NewObject(string_class, ctor, bytes, charset));
  }
  clearJniException(env, "new String(byte[], utf-8)");
  if (charset != nullptr) env->DeleteLocalRef(charset);
  if (bytes != nullptr) env->DeleteLocalRef(bytes);
  env->DeleteLocalRef(string_class);
  return result;
}

}  // namespace

void setFileDecoderDequeueTimeout(int32_t timeoutMs) { g_dequeue_timeout_ms.store(timeoutMs); }
int32_t getFileDecoderDequeueTimeout() { return g_dequeue_timeout_ms.load(); }
void setFileDecoderLegacyDequeueHandle(bool legacy) { g_legacy_dequeue_handle.store(legacy); }
bool getFileDecoderLegacyDequeueHandle() { return g_legacy_dequeue_handle.load(); }

std::unique_ptr<FileDecoder> createAndroidFileDecoder() { return AndroidFileDecoder::create(); }

std::unique_ptr<AndroidFileDecoder> AndroidFileDecoder::create() {
  JNIEnv* env = getJniEnv();
  if (env == nullptr) {
    kiv_error_ext("android decoder: no jni environment");
    return nullptr;
  }
  jclass cls = jni::newFileDecoderJavaClassRef(env);
  if (cls == nullptr) {
    kiv_error_ext("android decoder: java class not available");
    return nullptr;
  }
  // Held by the unique_ptr before init runs, so a failed init destroys the half-built decoder. The
  // destructor copes with that: there is no thread to join and a null Java object is skipped.
  std::unique_ptr<AndroidFileDecoder> decoder(new AndroidFileDecoder());
  const bool ok = decoder->init(env, cls);
  env->DeleteLocalRef(cls);
  if (!ok) return nullptr;
  return decoder;
}

// The pitch processor exists from construction because setPitch may be called before start. Its
// channel count and sample rate are set only in start, when the file's format is known.
AndroidFileDecoder::AndroidFileDecoder() : mPitchProcessor(std::make_unique<soundtouch::SoundTouch>()) {}

// Looks up every method before creating the Java object, so a class that lacks one is refused
// without making an instance. The time-out and legacy flag are passed once here; changing the
// process-wide values later does not reach this decoder.
bool AndroidFileDecoder::init(JNIEnv* env, jclass cls) {
  jmethodID ctor = methodId(env, cls, "<init>", "()V");
  mSetFile = methodId(env, cls, "setFile", "(Ljava/lang/String;)I");
  mStart = methodId(env, cls, "start", "(IZ)I");
  mSeekTo = methodId(env, cls, "seekTo", "(I)I");
  mGetFileSampleRate = methodId(env, cls, "getFileSampleRate", "()I");
  mGetFileChannelNum = methodId(env, cls, "getFileChannelNum", "()I");
  mGetDuration = methodId(env, cls, "getDuration", "()I");
  mGetCurPosition = methodId(env, cls, "getCurPosition", "()I");
  jmethodID set_timeout = methodId(env, cls, "setDequeueTimeout", "(I)V");
  jmethodID set_legacy = methodId(env, cls, "setLegacyDequeueHandle", "(Z)V");
  if (ctor == nullptr || mSetFile == nullptr || mStart == nullptr || mSeekTo == nullptr ||
      mGetFileSampleRate == nullptr || mGetFileChannelNum == nullptr || mGetDuration == nullptr ||
      mGetCurPosition == nullptr || set_timeout == nullptr || set_legacy == nullptr) {
    return false;
  }
  jobject local = env->NewObject(cls, ctor);
  if (local == nullptr) {
    clearJniException(env, "new AndroidFileDecoder()");
    kiv_error_ext("android decoder: java object not created");
    return false;
  }
  // A local reference is valid only on this thread and until the native call returns. The object
  // is used later from the decoding thread and from callers' threads, so it needs a global one,
  // which also keeps its class loaded and the stored method ids valid.
  mJavaObject = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  env->CallVoidMethod(mJavaObject, set_timeout, static_cast<jint>(getFileDecoderDequeueTimeout()));
  clearJniException(env, "setDequeueTimeout");
  env->CallVoidMethod(mJavaObject, set_legacy, static_cast<jboolean>(getFileDecoderLegacyDequeueHandle()));
  clearJniException(env, "setLegacyDequeueHandle");
  return true;
}

AndroidFileDecoder::~AndroidFileDecoder() {
  kiv_info_ext("android decoder destroyed: %s", mPath.c_str());
  bool on_notice_thread = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mState = kFileDecoderStopped;
    // Finding this thread's id in the set means the listener is deleting the decoder from inside
    // its own callback. That decides below whether one active notice is tolerated or all must be
    // over.
    on_notice_thread = mNoticeThreads.erase(std::this_thread::get_id()) > 0;
  }
  mCond.notify_all();
  // The decoding thread uses both the Java object and the pitch processor, so it must have ended
  // before they are freed below. The join happens without the mutex, which the thread needs in
  // order to see the stop.
  if (mThread.joinable()) mThread.join();
  // A notice thread may be on its way to the listener, which lives at least as long as this
  // decoder; let it get through first. The notice thread running this destructor is the listener
  // call itself and does not wait for itself.
  {
    std::unique_lock<std::mutex> lock(mNoticeGate->mutex);
    const int own = on_notice_thread ? 1 : 0;
    mNoticeGate->cond.wait(lock, [&] { return mNoticeGate->active <= own; });
  }
  mPitchProcessor.reset();
  JNIEnv* env = getJniEnv();
  if (env != nullptr && mJavaObject != nullptr) env->DeleteGlobalRef(mJavaObject);
  mJavaObject = nullptr;
  // The notice thread ends right after the listener returns.
  if (on_notice_thread) detachJniEnv(env);
}

int AndroidFileDecoder::setStateListener(FileDecoderStateListener* listener) {
  std::lock_guard<std::mutex> lock(mMutex);
  mListener = listener;
  return 0;
}

int AndroidFileDecoder::setFile(const std::string& path) {
  kiv_info_ext("android decoder set file: %s", path.c_str());
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Changing the file is refused in every state but stopped, so the path cannot change under a
    // playing or paused decoder.
    if (mState != kFileDecoderStopped) return -1;
    mPath = path;
  }
  JNIEnv* env = getJniEnv();
  if (env == nullptr) return 0;
  jstring jpath = utf8String(env, path);
  if (jpath != nullptr) {
    // The Java result is not passed on; 0 here means only that the path was accepted. A file that
    // cannot be decoded shows up as -1 from start.
    env->CallIntMethod(mJavaObject, mSetFile, jpath);
    clearJniException(env, "setFile");
    env->DeleteLocalRef(jpath);
  }
  return 0;
}

std::string AndroidFileDecoder::getFile() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPath;
}

int AndroidFileDecoder::setPitch(int semitones) {
  // The same mutex is held while a chunk goes through the processor, so a pitch change falls
  // between two chunks and never into the middle of one.
  std::lock_guard<std::mutex> lock(mMutex);
  mPitch = semitones;
  mPitchProcessor->setPitchSemiTones(semitones);
  return 0;
}

int AndroidFileDecoder::start(int loopCount, bool publish) {
  std::string path = getFile();
  kiv_info_ext("android decoder starting: %s, %d, %d", path.c_str(), loopCount, publish ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Resuming this way ignores both arguments: the loop count and publish flag of the start that
    // began the playback stay in force.
    if (mState == kFileDecoderPaused) {
      mState = kFileDecoderPlaying;
      kiv_info_ext("android decoder start from pause to playing");
      mCond.notify_all();
      return 0;
    }
    if (mState == kFileDecoderPlaying) {
      kiv_info_ext("android decoder already started");
      return 0;
    }
  }
  // A decoding thread of an earlier start has been told to stop; it needs the lock to end.
  if (mThread.joinable()) mThread.join();

  // Held until the new thread exists. The thread's first step is to take this mutex, so it cannot
  // read the loop count, path or format before they are all in place.
  std::lock_guard<std::mutex> lock(mMutex);
  mLoopCount = loopCount;
  mPublish = publish;
  mState = kFileDecoderPlaying;
  JNIEnv* env = getJniEnv();
  if (env == nullptr) {
    kiv_error_ext("java android decoder start failed");
    return -1;
  }
  const jint started = env->CallIntMethod(mJavaObject, mStart, static_cast<jint>(loopCount),
                                          static_cast<jboolean>(publish));
  if (clearJniException(env, "start") || started != 0) {
    kiv_error_ext("java android decoder start failed");
    return -1;
  }
  const jint channels = env->CallIntMethod(mJavaObject, mGetFileChannelNum);
  // SoundTouch and the queue arithmetic need a real channel count: a file claiming none is refused.
  if (clearJniException(env, "getFileChannelNum") || channels < 1 || channels > 16) {
    kiv_error_ext("java android decoder get channel num failed");
    return -1;
  }
  const jint rate = env->CallIntMethod(mJavaObject, mGetFileSampleRate);
  if (clearJniException(env, "getFileSampleRate") || rate < 1) {
    kiv_error_ext("java android decoder get sample rate failed");
    return -1;
  }
  // Unlike the channel count and sample rate, the duration is not needed for decoding, so a
  // failure here does not stop the start.
  const jint duration = env->CallIntMethod(mJavaObject, mGetDuration);
  clearJniException(env, "getDuration");
  mChannels.store(channels);
  mSampleRate.store(rate);
  mDuration.store(duration);
  mPitchProcessor->setChannels(static_cast<unsigned>(channels));
  mPitchProcessor->setSampleRate(static_cast<unsigned>(rate));
  try {
    mThread = std::thread([this] { decodeLoop(); });
  } catch (const std::system_error&) {
    kiv_error_ext("android decoder thread not started: %s", mPath.c_str());
    return -1;
  }
  kiv_info_ext("android decoder started now");
  return 0;
}

int AndroidFileDecoder::pause() {
  std::lock_guard<std::mutex> lock(mMutex);
  kiv_info_ext("android decoder pausing: %s, state: %d", mPath.c_str(), mState);
  if (mState != kFileDecoderPlaying) return -1;
  // Decoding holds back at its next chunk, but readData does not look for a pause, so readers can
  // still drain what is already queued.
  mState = kFileDecoderPaused;
  kiv_info_ext("android decoder paused");
  return 0;
}

int AndroidFileDecoder::resume() {
  std::lock_guard<std::mutex> lock(mMutex);
  kiv_info_ext("android decoder resuming: %s, state: %d", mPath.c_str(), mState);
  if (mState != kFileDecoderPaused) return -1;
  mState = kFileDecoderPlaying;
  kiv_info_ext("android decoder playing");
  mCond.notify_all();
  return 0;
}

int AndroidFileDecoder::seekTo(int positionMs) {
  // Not under the queue lock: the Java seek is synchronized with doFileDecode and may wait for a whole
  // decode, and the players' readData on the audio threads must not wait with it. The Java object and
  // its method id are fixed from init on, and the Java side serialises the seek with decoding.
  JNIEnv* env = getJniEnv();
  if (env == nullptr) return -1;
  const jint result = env->CallIntMethod(mJavaObject, mSeekTo, static_cast<jint>(positionMs));
  if (clearJniException(env, "seekTo")) return -1;
  return result;
}

int AndroidFileDecoder::stop() {
  // Only signals the stop and does not wait for the decoding thread, which is joined by the next
  // start or by the destructor. Calling it again when stopped changes nothing.
  std::lock_guard<std::mutex> lock(mMutex);
  kiv_info_ext("android decoder stopping: %s, state: %d", mPath.c_str(), mState);
  if (mState != kFileDecoderStopped) {
    mState = kFileDecoderStopped;
    kiv_info_ext("android decoder stopped");
    mCond.notify_all();
  }
  return 0;
}

int AndroidFileDecoder::getState() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mState;
}

int AndroidFileDecoder::readData(uint8_t* buffer, int length, int queueId) {
  if (buffer == nullptr || length <= 0) return 0;
  std::lock_guard<std::mutex> lock(mMutex);
  // Without publishing nothing is appended to the remote queue, so a remote read is turned away
  // before the end-of-file check and cannot trigger the finish notice.
  if (queueId != kFileDecoderLocalQueue && !mPublish) return 0;
  std::vector<uint8_t>& queue = queueId == kFileDecoderLocalQueue ? mLocalQueue : mRemoteQueue;
  const std::vector<uint8_t>& other = queueId == kFileDecoderLocalQueue ? mRemoteQueue : mLocalQueue;
  const auto wanted = static_cast<size_t>(length);
  if (queue.size() >= wanted) {
    std::memcpy(buffer, queue.data(), wanted);
    queue.erase(queue.begin(), queue.begin() + length);
    // Taking bytes may bring the queue below the limit the decoding thread is waiting on, so it is
    // woken to add more.
    mCond.notify_all();
    return length;
  }
  // The notice waits until both queues are too short for a request of this size. With 300 bytes
  // left here and 4000 in the other queue, a 960-byte read returns 0 without a notice; the notice
  // comes from a later short read, once the other queue is under the requested size too. Leftovers
  // smaller than a request are not delivered.
  if (!mFinishNotified && other.size() < wanted && mState == kFileDecoderFinished && mListener != nullptr) {
    startNoticeLocked();
  }
  mCond.notify_all();
  return 0;
}

// Called with the decoder's mutex held. Setting the flag first keeps the next short read from
// starting a second notice.
void AndroidFileDecoder::startNoticeLocked() {
  mFinishNotified = true;
  {
    // The count goes up before the thread exists, so a destructor running right afterwards already
    // sees it and waits. The gate's mutex is taken inside the decoder's mutex here; taking them in
    // the opposite order elsewhere could deadlock.
    std::lock_guard<std::mutex> gate_lock(mNoticeGate->mutex);
    ++mNoticeGate->active;
  }
  try {
    // Detached because the listener may delete the decoder from this very thread, which could not
    // join itself. The thread gets its own shared pointer to the gate, so the gate outlives the
    // decoder.
    std::thread(&AndroidFileDecoder::noticeMain, this, mNoticeGate).detach();
  } catch (const std::system_error&) {
    kiv_error_ext("android decoder finish notice not started: %s", mPath.c_str());
    std::lock_guard<std::mutex> gate_lock(mNoticeGate->mutex);
    // Undoes both marks: otherwise the destructor would wait for a thread that never ran, and no
    // later read could try the notice again.
    --mNoticeGate->active;
    mFinishNotified = false;
  }
}

void AndroidFileDecoder::noticeMain(AndroidFileDecoder* self, std::shared_ptr<NoticeGate> gate) {
  pthread_setname_np(pthread_self(), "afct");
  FileDecoderStateListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(self->mMutex);
    // Must be recorded before the listener is called, since the destructor uses it to recognise
    // its own thread and avoid waiting for itself.
    self->mNoticeThreads.insert(std::this_thread::get_id());
    self->mState = kFileDecoderStopped;
    // Copied so that the call can be made without the mutex. The listener may then call back into
    // the decoder, for instance to set and start another file, without deadlocking; the state is
    // already stopped at that point.
    listener = self->mListener;
  }
  // The listener may delete the decoder: nothing of `self` is touched after this call.
  if (listener != nullptr) listener->onStateChanged(kFileDecoderFinished);
  std::lock_guard<std::mutex> gate_lock(gate->mutex);
  --gate->active;
  gate->cond.notify_all();
}

void AndroidFileDecoder::decodeLoop() {
  pthread_setname_np(pthread_self(), "afdt");
  int32_t loop_count = 0;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    loop_count = mLoopCount;
    path = mPath;
  }
  kiv_info_ext("android decoder thread start: %s, cycle: %d", path.c_str(), loop_count);
  JNIEnv* env = getJniEnv();
  jobject decode_buffer = nullptr;
  if (env != nullptr) {
    jclass cls = env->GetObjectClass(mJavaObject);
    jmethodID get_decode_buffer = methodId(env, cls, "getDecodeBuffer", "()Ljava/nio/ByteBuffer;");
    jmethodID reset = methodId(env, cls, "reset", "()V");
    jmethodID do_file_decode = methodId(env, cls, "doFileDecode", "()J");
    env->DeleteLocalRef(cls);
    if (get_decode_buffer != nullptr && reset != nullptr && do_file_decode != nullptr) {
      // The raw address taken from this buffer is used for the whole playback. Keeping the local
      // reference until the loop ends stops the Java buffer from being collected while the address
      // is in use.
      decode_buffer = env->CallObjectMethod(mJavaObject, get_decode_buffer);
      clearJniException(env, "getDecodeBuffer");
    }
    auto* address = decode_buffer != nullptr ? static_cast<uint8_t*>(env->GetDirectBufferAddress(decode_buffer))
                                             : nullptr;
    const int64_t capacity = decode_buffer != nullptr ? env->GetDirectBufferCapacity(decode_buffer) : -1;
    if (address == nullptr || capacity <= 0) {
      kiv_error_ext("android decoder has no decode buffer: %s", path.c_str());
    } else {
      // A count of -1 repeats until a stop or an error; 0 plays nothing and goes straight to
      // finished. The Java decoder is reset before each play, the first included.
      for (int32_t plays = 0; loop_count == -1 || plays < loop_count; ++plays) {
        {
          // A pause that falls between two plays holds the next one back instead of ending the
          // sound.
          std::unique_lock<std::mutex> lock(mMutex);
          while (mState == kFileDecoderPaused) mCond.wait_for(lock, kWaitStep);
          if (mState != kFileDecoderPlaying) break;
        }
        env->CallVoidMethod(mJavaObject, reset);
        if (clearJniException(env, "reset")) break;
        if (!playOnce(env, mJavaObject, do_file_decode, address, capacity)) break;
      }
    }
    if (decode_buffer != nullptr) env->DeleteLocalRef(decode_buffer);
    detachJniEnv(env);
  } else {
    kiv_error_ext("android decoder thread has no jni environment: %s", path.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Reached on every way out, also when there was no JNI environment or decode buffer. Nothing
    // is appended after this point, which is what lets readData take a short queue as the end of
    // the sound.
    mState = kFileDecoderFinished;
  }
  kiv_info_ext("android decoder thread finish: %s", path.c_str());
}

// Decodes one pass through the file. Returns true at the end of the data, so the caller may play
// again, and false after a Java exception or a stop, which ends the whole loop.
bool AndroidFileDecoder::playOnce(JNIEnv* env, jobject javaObject, jmethodID doFileDecode, uint8_t* decodeBuffer,
                                  int64_t decodeCapacity) {
  while (true) {
    const jlong result = env->CallLongMethod(javaObject, doFileDecode);
    if (clearJniException(env, "doFileDecode")) return false;
    // One Java long carries two values: the position in ms in the upper 32 bits and the byte count
    // in the lower 32. 6442450948096 is 1500 * 2^32 + 4096, so position 1500 and 4096 bytes. A
    // result of -1 gives a byte count of -1, the end of the file.
    const auto position = static_cast<int32_t>(static_cast<uint64_t>(result) >> 32);
    auto bytes = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(result) & 0xffffffffu));
    if (bytes < 0) {
      kiv_info_ext("android decoder no data");
      return true;
    }
    if (bytes == 0) {
      // Nothing decoded yet; a stop must still end the thread.
      std::lock_guard<std::mutex> lock(mMutex);
      if (mState != kFileDecoderPlaying && mState != kFileDecoderPaused) return false;
      continue;
    }
    // Java's count is capped at the buffer's size so that the copy below cannot read past its end.
    bytes = static_cast<int32_t>(std::min<int64_t>(bytes, decodeCapacity));
    mPosition.store(position);

    // Taken only after the Java call, so audio threads in readData do not wait for a decode.
    std::unique_lock<std::mutex> lock(mMutex);
    bool stopped = false;
    while (mState == kFileDecoderPaused) {
      mCond.wait_for(lock, kWaitStep);
      if (mState == kFileDecoderStopped) {
        kiv_info_ext("android decoder thread state Stopped");
        stopped = true;
        break;
      }
    }
    if (!stopped) {
      // Back-pressure: stay about 50 ms of 16-bit PCM ahead of the readers.
      const size_t limit = static_cast<size_t>(mSampleRate.load()) * static_cast<size_t>(mChannels.load()) / 10;
      while (mLocalQueue.size() > limit || (mPublish && mRemoteQueue.size() > limit)) {
        mCond.wait_for(lock, kWaitStep);
        if (mState == kFileDecoderStopped) {
          kiv_info_ext("android decoder thread state Stopped");
          break;
        }
      }
    }
    // The PCM must be copied out before the next decode call, which uses the same buffer again. A
    // chunk decoded before a stop is still appended; the check after it then ends the pass.
    appendLocked(decodeBuffer, bytes);
    if (mState != kFileDecoderPlaying && mState != kFileDecoderPaused) return false;
  }
}

// Needs the mutex held, as it changes the queues and the pitch processor. Both queues receive the
// same bytes, after any pitch shift.
void AndroidFileDecoder::appendLocked(const uint8_t* pcm, int bytes) {
  auto push = [this](const uint8_t* data, size_t size) {
    mLocalQueue.insert(mLocalQueue.end(), data, data + size);
    if (mPublish) mRemoteQueue.insert(mRemoteQueue.end(), data, data + size);
  };
  if (mPitch == 0) {
    push(pcm, static_cast<size_t>(bytes));
    return;
  }
  const int channels = mChannels.load();
  // Whole frames only: 4098 bytes of stereo make 1024 frames, or 2048 samples, and the last 2
  // bytes are left out.
  const int frames = bytes / (2 * channels);
  if (frames <= 0) return;
  const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(channels);
  mPitchIn.resize(samples);
  mPitchOut.resize(samples);
  mPitchPcm.resize(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    int16_t s;
    std::memcpy(&s, pcm + 2 * i, 2);
    mPitchIn[i] = static_cast<float>(s) / 32768.0f;
  }
  mPitchProcessor->putSamples(mPitchIn.data(), static_cast<unsigned>(frames));
  while (true) {
    // The processor buffers internally, so one chunk in may give nothing, less or more out. Asking
    // for at most the input's frame count keeps each batch within the output buffers, and the loop
    // runs until nothing is ready.
    const unsigned got = mPitchProcessor->receiveSamples(mPitchOut.data(), static_cast<unsigned>(frames));
    if (got == 0) break;
    const size_t out_samples = static_cast<size_t>(got) * static_cast<size_t>(channels);
    for (size_t i = 0; i < out_samples; ++i) {
      // The upper bound matters because 1.0 scales to 32768, one more than a 16-bit sample holds,
      // and converting an out-of-range float to an integer is undefined. Shifted audio can
      // overshoot full scale, so it is clipped instead.
      const float scaled = std::clamp(mPitchOut[i] * 32768.0f, -32768.0f, 32767.0f);
      const auto s = static_cast<int16_t>(scaled);
      std::memcpy(mPitchPcm.data() + 2 * i, &s, 2);
    }
    push(mPitchPcm.data(), out_samples * 2);
  }
}

}  // namespace Kiv

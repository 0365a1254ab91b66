// AndroidFileDecoder: the FileDecoder on top of the SDK's Java class
// com/kivaudio/sdk/channel/AndroidFileDecoder, which decodes a file with the platform's media codecs.
// A decoding thread "afdt" pulls decoded chunks from the Java object, shifts their pitch with
// SoundTouch when asked, and fills the local queue and, when published, the remote queue, staying
// about 50 ms ahead of the readers. When the plays are done and the queues ran dry, a short-lived
// thread "afct" tells the state listener.
#ifndef KIV_CHANNELENGINE_FILE_DECODER_ANDROID_H_
#define KIV_CHANNELENGINE_FILE_DECODER_ANDROID_H_

#include <jni.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChannelEngine/file_decoder.h"

namespace soundtouch {
class SoundTouch;
}

namespace Kiv {

class AndroidFileDecoder final : public FileDecoder {
 public:
  // Null when the Java class is not known or its object cannot be made.
  static std::unique_ptr<AndroidFileDecoder> create();
  ~AndroidFileDecoder() override;
  AndroidFileDecoder(const AndroidFileDecoder&) = delete;
  AndroidFileDecoder& operator=(const AndroidFileDecoder&) = delete;

  int setStateListener(FileDecoderStateListener* listener) override;
  int setFile(const std::string& path) override;
  std::string getFile() override;
  int setPitch(int semitones) override;
  int start(int loopCount, bool publish) override;
  int pause() override;
  int resume() override;
  int seekTo(int positionMs) override;
  // The Java object every call goes to (its methods are synchronized on it); fixed from create() on.
  jobject javaObject() const { return mJavaObject; }
  int stop() override;
  int getSampleRate() override { return mSampleRate.load(); }
  int getChannels() override { return mChannels.load(); }
  int getDuration() override { return mDuration.load(); }
  int getCurPosition() override { return mPosition.load(); }
  int readData(uint8_t* buffer, int length, int queueId) override;
  int getState() override;

 private:
  // Counts the notice threads that may still call the listener. It outlives the decoder, so a
  // notice thread whose listener deleted the decoder can still sign off.
  struct NoticeGate {
    std::mutex mutex;
    std::condition_variable cond;
    int active = 0;
  };

  AndroidFileDecoder();
  bool init(JNIEnv* env, jclass cls);
  void decodeLoop();
  // Runs one play of the file; false when the thread must end (stopped, or Java failed).
  bool playOnce(JNIEnv* env, jobject javaObject, jmethodID doFileDecode, uint8_t* decodeBuffer,
                int64_t decodeCapacity);
  void appendLocked(const uint8_t* pcm, int bytes);
  void startNoticeLocked();
  static void noticeMain(AndroidFileDecoder* self, std::shared_ptr<NoticeGate> gate);

  std::mutex mMutex;
  std::condition_variable mCond;
  int32_t mLoopCount = 0;
  bool mPublish = false;
  std::string mPath;
  std::atomic<int32_t> mSampleRate{-1};
  std::atomic<int32_t> mChannels{-1};
  std::atomic<int32_t> mDuration{-1};
  std::atomic<int32_t> mPosition{0};
  std::vector<uint8_t> mLocalQueue;
  std::vector<uint8_t> mRemoteQueue;
  int32_t mState = kFileDecoderStopped;
  FileDecoderStateListener* mListener = nullptr;
  bool mFinishNotified = false;
  std::thread mThread;
  std::set<std::thread::id> mNoticeThreads;
  const std::shared_ptr<NoticeGate> mNoticeGate = std::make_shared<NoticeGate>();
  std::unique_ptr<soundtouch::SoundTouch> mPitchProcessor;
  int32_t mPitch = 0;
  std::vector<float> mPitchIn;
  std::vector<float> mPitchOut;
  std::vector<uint8_t> mPitchPcm;

  jobject mJavaObject = nullptr;
  jmethodID mSetFile = nullptr;
  jmethodID mStart = nullptr;
  jmethodID mSeekTo = nullptr;
  jmethodID mGetFileSampleRate = nullptr;
  jmethodID mGetFileChannelNum = nullptr;
  jmethodID mGetDuration = nullptr;
  jmethodID mGetCurPosition = nullptr;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_FILE_DECODER_ANDROID_H_

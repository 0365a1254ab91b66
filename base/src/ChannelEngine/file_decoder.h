// The mixer's file decoder: turns a music or effect file into 16-bit PCM held in two byte queues,
// one drained by the local (heard) player and one by the remote (sent) player of a mixer item.
#ifndef KIV_CHANNELENGINE_FILE_DECODER_H_
#define KIV_CHANNELENGINE_FILE_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>

namespace Kiv {

// Decoder states.
inline constexpr int kFileDecoderPlaying = 1;
inline constexpr int kFileDecoderPaused = 2;
inline constexpr int kFileDecoderStopped = 3;
inline constexpr int kFileDecoderFinished = 5;

// Queue ids of readData.
inline constexpr int kFileDecoderLocalQueue = 0;
inline constexpr int kFileDecoderRemoteQueue = 1;

// Told once when the file has been played the requested number of times and the queues ran dry:
// onStateChanged(kFileDecoderFinished), from a short-lived thread of the decoder. The listener may
// destroy the decoder during that call.
class FileDecoderStateListener {
 public:
  virtual void onStateChanged(int state) = 0;

 protected:
  ~FileDecoderStateListener() = default;
};

class FileDecoder {
 public:
  virtual int setStateListener(FileDecoderStateListener* listener) = 0;
  // Only while stopped; -1 otherwise.
  virtual int setFile(const std::string& path) = 0;
  virtual std::string getFile() = 0;
  // Semitones; 0 passes the decoded PCM through unchanged.
  virtual int setPitch(int semitones) = 0;
  // Plays the file `loopCount` times (-1: until stopped); `publish` fills the remote queue too.
  // Also resumes a paused decoder. 0, or -1 when the file cannot be decoded.
  virtual int start(int loopCount, bool publish) = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual int seekTo(int positionMs) = 0;
  virtual int stop() = 0;
  // -1 until started.
  virtual int getSampleRate() = 0;
  virtual int getChannels() = 0;
  virtual int getDuration() = 0;
  // Position in ms of the last decoded chunk.
  virtual int getCurPosition() = 0;
  // Copies exactly `length` bytes from the front of the queue `queueId` and returns `length`, or
  // returns 0 when the queue holds fewer (partial reads never happen). Safe from audio threads.
  virtual int readData(uint8_t* buffer, int length, int queueId) = 0;
  virtual int getState() = 0;
  // Stops the decoder's threads.
  virtual ~FileDecoder() = default;
};

// A decoder backed by the SDK's Java class com/kivaudio/sdk/channel/AndroidFileDecoder (the class
// kept by the room API binding at join). Null when the class is not known yet or its object cannot
// be made.
std::unique_ptr<FileDecoder> createAndroidFileDecoder();

// Process-wide values from the audio configuration, read whenever a decoder is made: the Java
// decoder's dequeue time-out in ms ("android_decode_timeout", 100 by default) and whether it uses
// the legacy buffer arrays ("legacy_dequeue_handle", false by default).
void setFileDecoderDequeueTimeout(int32_t timeoutMs);
int32_t getFileDecoderDequeueTimeout();
void setFileDecoderLegacyDequeueHandle(bool legacy);
bool getFileDecoderLegacyDequeueHandle();

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_FILE_DECODER_H_

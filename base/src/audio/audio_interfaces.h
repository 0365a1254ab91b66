// The audio engine's observer, stream and source interfaces. Every observer is registered with a
// 64-bit id chosen by the caller; the engine passes that id back on every call and never
// interprets it, and it never owns or deletes an observer.
#ifndef KIV_AUDIO_AUDIO_INTERFACES_H_
#define KIV_AUDIO_AUDIO_INTERFACES_H_

#include <cstdint>

namespace Kiv {

// Voice-activity events and levels.
class EventObserver {
 public:
  virtual ~EventObserver() = default;
  // Whether this observer wants events now.
  virtual bool eventEnabled(int64_t observerId) = 0;
  virtual void onEvent(int event, int64_t observerId) = 0;
  // voice: 1 while the voice-activity detector reports speech, 0 for silence; level: its level.
  virtual void onVolume(int voice, int level, int64_t observerId) = 0;
};

// Receives PCM (or encoded packets) with the id it was registered with. PCM observers may change
// the samples in place; the engine passes the (possibly changed) buffer on. The result goes back
// to the caller and is not otherwise used.
class DataObserver {
 public:
  virtual ~DataObserver() = default;
  virtual bool dataEnabled(int64_t observerId) = 0;
  virtual bool onData(uint8_t* data, int length, int64_t observerId) = 0;
};

// The 16-byte little-endian header in front of every encoded uplink packet; remote sources strip
// it again. Receivers use the sequence number and the first timestamp; bit 5 of the flags word
// marks music-quality encoding.
struct AudioPacketHeader {
  uint16_t flags;       // kAudioPacketFlags | (music quality << 5)
  uint16_t sequence;    // the sink's 16-bit delivery counter
  uint32_t timestamp;   // in samples, from the encoder
  uint32_t sinkId;      // low 32 bits of the uplink sink observer id
  uint32_t timestamp2;  // the timestamp again
};
static_assert(sizeof(AudioPacketHeader) == 16, "the header is 16 bytes on the wire");

inline constexpr uint16_t kAudioPacketFlags = 0x6150;
inline constexpr uint16_t kAudioPacketMusicBit = 1u << 5;
inline constexpr int kAudioPacketHeaderSize = 16;

class AudioSource;

// A stream mixes up to kMaxStreamSources sources into its frames: the downlink into what is
// played, the uplink into what is encoded and sent.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // A new source in the first free slot; null when every slot is used.
  virtual AudioSource* createRemoteSource() = 0;
  // The same for an application-fed source.
  virtual AudioSource* createFileSource() = 0;
  // Uplink only: the receiver of the encoded packets. The downlink ignores it.
  virtual void setAudioSink(DataObserver* observer, int64_t observerId) = 0;
  virtual DataObserver* getAudioSink() = 0;
  // Frees the slot and removes the source's mixer input.
  virtual void removeSource(int slot) = 0;
};

inline constexpr int kMaxStreamSources = 20;

// Pull callback of an application-fed source: fills up to `bytes` bytes, returns the bytes written.
using SourceDataCallback = int (*)(uint8_t* buffer, int bytes, void* context);

// One source of a stream: written packets or PCM become 10 ms frames the stream mixes.
class AudioSource {
 public:
  // Stops the source and removes it from its stream.
  virtual ~AudioSource() = default;
  virtual void setEventObserver(EventObserver* observer, int intervalMs, int64_t observerId) = 0;
  // Input format; ignored once started.
  virtual void setDecodeParam(int rate, int channels) = 0;
  // 0, or 1 when already started.
  virtual int sourceStart() = 0;
  virtual bool sourceIsStarted() = 0;
  virtual void pause(bool paused) = 0;
  // A muted source is left out of the mix and its decoded frames are discarded.
  virtual void setMuted(bool muted) = 0;
  virtual int writeData(const uint8_t* data, int length) = 0;
  // 0..400, 100 = unchanged; larger values are ignored.
  virtual void adjustVolume(int volume) = 0;
  virtual int getWrittenSize() = 0;
  virtual int sourceStop() = 0;
  virtual int getBufferedMs() = 0;
  virtual int getMinDelayMs() = 0;
  virtual int setMinDelayMs(int ms) = 0;
  // 0 raw PCM, 1 network packets; ignored once started.
  virtual void setDecodeType(int type) = 0;
  virtual EventObserver* getEventObserver() = 0;
  virtual void setDataCallback(SourceDataCallback callback, void* context) = 0;
};

}  // namespace Kiv

#endif  // KIV_AUDIO_AUDIO_INTERFACES_H_

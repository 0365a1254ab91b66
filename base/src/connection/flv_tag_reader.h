// Kiv::FlvTagReader: the FLV byte stream an RTMP client hands out, cut into whole tags. Every length
// is checked before a byte is read or kept: the stream comes from whatever server the center reply
// or the media server named.
#ifndef KIV_CONNECTION_FLV_TAG_READER_H_
#define KIV_CONNECTION_FLV_TAG_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kiv {

class FlvTagReader {
 public:
  static constexpr uint8_t kAudioTag = 8;
  // An audio tag carries one protocol packet, which is never longer than a datagram; the body of a
  // longer one is passed over, not kept.
  static constexpr size_t kMaxAudioTag = 65535;

  struct Tag {
    uint8_t type = 0;
    // The body, for audio tags up to kMaxAudioTag; null for others. Valid until the next call.
    uint8_t* data = nullptr;
    size_t size = 0;  // the body size the tag declared
  };

  enum class Result {
    kNeedMore,  // every input byte was used and no tag is complete
    kTag,       // `*out` holds the next tag; unused input is left for the next call
    kBad,       // not an FLV stream, or its framing is broken: nothing more is read
  };

  // Consumes input from (*bytes, *size), advancing both, until one tag is complete.
  Result next(const uint8_t** bytes, size_t* size, Tag* out);

  bool bad() const { return phase_ == Phase::kBad; }

 private:
  enum class Phase { kFileHeader, kHeaderPadding, kFirstTrailer, kTagHeader, kBody, kTrailer, kBad };

  static constexpr size_t kFileHeaderSize = 9;
  static constexpr size_t kTagHeaderSize = 11;
  static constexpr size_t kTrailerSize = 4;
  // Room the file header may claim beyond its 9 bytes.
  static constexpr uint32_t kMaxHeaderPadding = 256;

  // Gathers up to `want` bytes of a fixed-size field into head_; true once all are there.
  bool gather(size_t want, const uint8_t** bytes, size_t* size);
  Result fail();

  Phase phase_ = Phase::kFileHeader;
  uint8_t head_[kTagHeaderSize] = {};
  size_t headFill_ = 0;
  uint32_t remaining_ = 0;  // padding or body bytes still to come
  uint8_t tagType_ = 0;
  uint32_t tagSize_ = 0;
  bool keep_ = false;
  std::vector<uint8_t> body_;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_FLV_TAG_READER_H_

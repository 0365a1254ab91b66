/*
 * Cuts an FLV stream that arrives in pieces of arbitrary size into tags. next() is a state machine
 * over phase_: file header, padding and a zero first trailer once, then tag header, body and
 * trailer for each tag. Unfinished fields wait in head_ and kept bodies in body_, so input may
 * stop at any byte. A broken signature or length ends the stream for good through fail().
 */
#include "connection/flv_tag_reader.h"

#include <algorithm>
#include <cstring>

namespace Kiv {
namespace {

uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | be24(p + 1); }

}  // namespace

bool FlvTagReader::gather(size_t want, const uint8_t** bytes, size_t* size) {
  // Takes only what the field still lacks: with want 11 and 4 bytes held, an input of 20 gives 7
  // and leaves 13.
  const size_t take = std::min(want - headFill_, *size);
  // Also keeps a null pointer with size 0, which next() accepts, away from memcpy.
  if (take == 0) return false;
  memcpy(head_ + headFill_, *bytes, take);
  headFill_ += take;
  *bytes += take;
  *size -= take;
  if (headFill_ < want) return false;
  headFill_ = 0;
  return true;
}

FlvTagReader::Result FlvTagReader::fail() {
  phase_ = Phase::kBad;
  body_.clear();
  body_.shrink_to_fit();
  return Result::kBad;
}

FlvTagReader::Result FlvTagReader::next(const uint8_t** bytes, size_t* size, Tag* out) {
  if (phase_ == Phase::kBad) return Result::kBad;
  if (bytes == nullptr || size == nullptr || out == nullptr || (*bytes == nullptr && *size != 0)) return fail();
  for (;;) {
    switch (phase_) {
      case Phase::kFileHeader: {
        if (!gather(kFileHeaderSize, bytes, size)) return Result::kNeedMore;
        if (memcmp(head_, "FLV", 3) != 0 || head_[3] != 1) return fail();
        const uint32_t offset = be32(head_ + 5);
        // The lower bound is tested first, as the unsigned subtraction would wrap below 9.
        // Accepted offsets run from 9 to 265.
        if (offset < kFileHeaderSize || offset - kFileHeaderSize > kMaxHeaderPadding) return fail();
        remaining_ = offset - static_cast<uint32_t>(kFileHeaderSize);
        phase_ = Phase::kHeaderPadding;
        break;
      }
      case Phase::kHeaderPadding: {
        const size_t take = std::min<size_t>(remaining_, *size);
        *bytes += take;
        *size -= take;
        remaining_ -= static_cast<uint32_t>(take);
        if (remaining_ > 0) return Result::kNeedMore;
        phase_ = Phase::kFirstTrailer;
        break;
      }
      case Phase::kFirstTrailer:
        if (!gather(kTrailerSize, bytes, size)) return Result::kNeedMore;
        if (be32(head_) != 0) return fail();
        phase_ = Phase::kTagHeader;
        break;
      case Phase::kTagHeader: {
        if (!gather(kTagHeaderSize, bytes, size)) return Result::kNeedMore;
        // The top bits are reserved, and a set filter bit means the body is not plain.
        tagType_ = head_[0];
        tagSize_ = be24(head_ + 1);
        keep_ = tagType_ == kAudioTag && tagSize_ <= kMaxAudioTag;
        body_.clear();
        if (keep_) body_.reserve(tagSize_);
        // Counts the body whether it is kept or not, so a skipped tag still leads to its trailer.
        // A size of 0 passes through kBody without input.
        remaining_ = tagSize_;
        phase_ = Phase::kBody;
        break;
      }
      case Phase::kBody: {
        const size_t take = std::min<size_t>(remaining_, *size);
        if (keep_ && take > 0) body_.insert(body_.end(), *bytes, *bytes + take);
        *bytes += take;
        *size -= take;
        remaining_ -= static_cast<uint32_t>(take);
        if (remaining_ > 0) return Result::kNeedMore;
        phase_ = Phase::kTrailer;
        break;
      }
      case Phase::kTrailer:
        if (!gather(kTrailerSize, bytes, size)) return Result::kNeedMore;
        // The size of the tag just ended: anything else means the stream lost its framing.
        if (be32(head_) != tagSize_ + kTagHeaderSize) return fail();
        phase_ = Phase::kTagHeader;
        out->type = tagType_;
        out->data = keep_ ? body_.data() : nullptr;
        out->size = tagSize_;
        return Result::kTag;
      case Phase::kBad:
        return Result::kBad;
    }
  }
}

}  // namespace Kiv

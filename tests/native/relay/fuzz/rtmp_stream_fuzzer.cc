// The RTMP audience path's parsing, fed the way the client feeds it: an FLV byte stream arriving in
// pieces is cut into tags, and each audio tag's body is checked and adapted as a protocol packet.
// The first input byte sets the piece size; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "connection/flv_tag_reader.h"
#include "connection/rtmp_message.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 97;
  const uint8_t* stream = data + 1;
  size_t left = size - 1;
  Kiv::FlvTagReader reader;
  while (left > 0) {
    // Each piece in a buffer of its own size, as a read would leave it.
    const size_t n = piece < left ? piece : left;
    auto buffer = std::make_unique<uint8_t[]>(n);
    memcpy(buffer.get(), stream, n);
    stream += n;
    left -= n;
    const uint8_t* bytes = buffer.get();
    size_t pending = n;
    for (;;) {
      Kiv::FlvTagReader::Tag tag;
      const Kiv::FlvTagReader::Result result = reader.next(&bytes, &pending, &tag);
      check(pending <= n);
      if (result == Kiv::FlvTagReader::Result::kBad) return 0;
      if (result == Kiv::FlvTagReader::Result::kNeedMore) {
        check(pending == 0);
        break;
      }
      check(tag.size <= 0xFFFFFF);
      if (tag.type != Kiv::FlvTagReader::kAudioTag) {
        check(tag.data == nullptr);
        continue;
      }
      check(tag.data != nullptr || tag.size == 0 || tag.size > Kiv::FlvTagReader::kMaxAudioTag);
      // The puller's listener gets the body in place; a copy of exactly its size catches any read
      // past it.
      const int length = static_cast<int>(tag.size);
      std::unique_ptr<uint8_t[]> message;
      if (tag.data != nullptr && length > 0) {
        message = std::make_unique<uint8_t[]>(tag.size);
        memcpy(message.get(), tag.data, tag.size);
      }
      const Kiv::RtmpMessageCheck verdict = Kiv::checkRtmpMessage(message.get(), message ? length : 0);
      switch (verdict.kind) {
        case Kiv::RtmpMessageCheck::kMedia:
          check(verdict.length == length - 10 && verdict.length >= 16);
          break;
        case Kiv::RtmpMessageCheck::kHeartbeat:
          check(verdict.length == length - 20 && verdict.length >= 28);
          break;
        case Kiv::RtmpMessageCheck::kVideo:
          check(verdict.length == length);
          break;
        default:
          break;
      }
    }
  }
  return 0;
}

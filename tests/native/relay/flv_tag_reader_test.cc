// The FLV tag reader and the client's URL check: what a server's stream may and may not do to them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/flv_tag_reader.h"
#include "connection/rtmp_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kiv::FlvTagReader;

// Builds the FLV file header followed by the four-byte trailer that precedes the first tag. The
// data offset goes big-endian into bytes 5 to 8, so 40 becomes 0, 0, 0, 40; 31 filler bytes and
// four zeros then follow, 44 bytes in all. An offset below 9 would cut the header itself, so the
// cases for that spell out their bytes.
Bytes fileHeader(uint32_t offset = 9) {
  Bytes b = {'F', 'L', 'V', 1, 5, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) b[5 + i] = static_cast<uint8_t>(offset >> (24 - 8 * i));
  b.resize(offset, 0xEE);  // whatever the header claims beyond its 9 bytes
  b.insert(b.end(), 4, 0);
  return b;
}

// Builds one tag: an 11-byte header with a 24-bit big-endian body size and a timestamp of 7, then
// the body, then the trailer. A negative `trailer` stands for the matching value, header plus
// body, so a five-byte body ends in 16. Any other value is written as given, which is how a case
// breaks the framing.
Bytes tag(uint8_t type, const Bytes& body, int64_t trailer = -1) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  Bytes b = {type, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0, 7, 0, 0, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  const uint32_t t = trailer < 0 ? n + 11 : static_cast<uint32_t>(trailer);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t >> (24 - 8 * i)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What one tag looked like to the caller. `hasData` is kept apart from `data` because an empty
// vector can't tell a null pointer from a body of no bytes, and `size` is the size the tag
// reported even when its bytes were withheld.
struct Seen {
  uint8_t type;
  bool hasData;
  Bytes data;
  size_t size;
  bool operator==(const Seen&) const = default;
};

// Feeds the stream in pieces of `piece` bytes; the tags seen and whether the stream went bad.
std::pair<std::vector<Seen>, bool> readAll(const Bytes& stream, size_t piece) {
  // One reader serves the whole stream, since a tag begun in one piece has to be finished from
  // later ones.
  FlvTagReader reader;
  std::vector<Seen> seen;
  for (size_t at = 0; at < stream.size(); at += piece) {
    // The piece is a buffer of its own that dies at the end of the round, so the reader can't lean
    // on bytes from an earlier piece.
    const Bytes chunk(stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece));
    const uint8_t* p = chunk.data();
    size_t left = chunk.size();
    // One piece may complete several tags, so the reader is asked again until it wants more.
    // `next` moves `p` and `left` itself.
    for (;;) {
      FlvTagReader::Tag t;
      const auto result = reader.next(&p, &left, &t);
      if (result == FlvTagReader::Result::kBad) return {seen, true};
      if (result == FlvTagReader::Result::kNeedMore) break;
      // The body is copied before the next call, because `t.data` is only a pointer into memory
      // this function doesn't own.
      seen.push_back({t.type, t.data != nullptr, t.data ? Bytes(t.data, t.data + t.size) : Bytes{}, t.size});
    }
  }
  return {seen, reader.bad()};
}

TEST(FlvTagReader, CutsTheStreamIntoTagsAndRefusesBrokenFraming) {
  // 300 bytes need the second size byte (0x01, 0x2C), which the five-byte body leaves at zero.
  const Bytes a = {0x41, 97, 1, 2, 3}, b(300, 0x42), meta = {2, 0, 3, 'a', 'b', 'c'};
  const Bytes oversized(FlvTagReader::kMaxAudioTag + 1, 0x43);
  // Type 18 is reported with its size but no bytes; only type 8 carries a body.
  const std::vector<Seen> good = {{8, true, a, a.size()}, {18, false, {}, meta.size()}, {8, true, b, b.size()}};
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Seen> want;
    bool bad;
  };
  // Refused streams keep the tags completed before the fault. A stream that merely ends inside a
  // tag isn't bad: the last case declares 50 body bytes, brings two, and the reader goes on
  // waiting.
  const std::vector<Case> cases = {
      {"audio, metadata, audio", cat({fileHeader(), tag(8, a), tag(18, meta), tag(8, b)}), good, false},
      {"a header that claims more room", cat({fileHeader(40), tag(8, a), tag(18, meta), tag(8, b)}), good, false},
      {"an empty audio tag", cat({fileHeader(), tag(8, {})}), {{8, false, {}, 0}}, false},
      {"audio longer than any packet comes without its bytes",
       cat({fileHeader(), tag(8, oversized), tag(8, a)}), {{8, false, {}, oversized.size()}, {8, true, a, a.size()}}, false},
      {"not FLV", cat({Bytes{'F', 'L', 'X', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}, tag(8, a)}), {}, true},
      {"version 2", cat({Bytes{'F', 'L', 'V', 2, 5, 0, 0, 0, 9, 0, 0, 0, 0}, tag(8, a)}), {}, true},
      {"a header shorter than itself", cat({Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 8, 0, 0, 0, 0}, tag(8, a)}), {}, true},
      {"a header of 4 GB", cat({Bytes{'F', 'L', 'V', 1, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, tag(8, a)}), {}, true},
      {"a first trailer that is not 0", cat({Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 1}, tag(8, a)}), {}, true},
      // The tag before the broken trailer is not handed out, nor anything after it.
      {"a trailer that does not match", cat({fileHeader(), tag(8, a), tag(8, b, 5), tag(8, a)}), {{8, true, a, a.size()}},
       true},
      {"a tag cut short", cat({fileHeader(), tag(8, a), Bytes{8, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 1, 2}}),
       {{8, true, a, a.size()}}, false},
  };
  for (const Case& c : cases) {
    // Single bytes split every field, and pieces of 7 cut the 9-byte and 11-byte headers at
    // shifting places. The outcome has to be the same for each size.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto [seen, bad] = readAll(c.stream, piece);
      EXPECT_EQ(seen, c.want);
      EXPECT_EQ(bad, c.bad);
    }
  }
}

TEST(RtmpClient, TakesOnlyRtmpUrls) {
  const std::vector<std::pair<std::string, bool>> urls = {
      {"rtmp://127.0.0.1:1935/live/room1", true},
      {"RTMP://media.example/live/room1?kiv=1", true},
      {"rtmp://127.0.0.1/live", true},
      {"", false},
      {"rtmp://", false},
      {"rtmp:///live/room1", false},
      {"rtmp://host", false},
      {"rtmps://127.0.0.1/live/room1", false},
      {"file:///etc/passwd", false},
      {"http://127.0.0.1/live/room1", false},
      {"concat:rtmp://a/b|file:///etc/passwd", false},
      {"rtmp://127.0.0.1/live/room\n1", false},
  };
  for (const auto& [url, ok] : urls) {
    SCOPED_TRACE(url);
    // A fresh client for each URL, because a client takes `create` only once, as checked below.
    Kiv::RtmpClient client;
    EXPECT_EQ(client.create(url), ok);
    // The time-outs are accepted only by a client whose `create` succeeded, so the same flag is
    // expected.
    EXPECT_EQ(client.setTimeouts(100, 100), ok);
  }
  Kiv::RtmpClient client;
  ASSERT_TRUE(client.create("rtmp://127.0.0.1:1/live/room1"));
  EXPECT_FALSE(client.create("rtmp://127.0.0.1:2/live/room1")) << "once";
  // This client was created, so the refusal comes from the zero alone.
  EXPECT_FALSE(client.setTimeouts(0, 100));
  Kiv::RtmpClient::Message m;
  EXPECT_FALSE(client.readMessage(&m)) << "nothing to read before the open";
}

}  // namespace

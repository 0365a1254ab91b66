/*
 * Turns the bytes of the media service's protocol into structures and back: handshakes, media
 * datagrams, center queries, statistics and log chunks. Fixed-offset reads and writes sit at the
 * bottom, the scrambler and AES-256 above them, and the message functions on top. A builder lays
 * out the plain message, fills in its lengths and protects it last, while a parser checks the
 * outer length, deciphers, and then checks the inner lengths before it reads the fields. Parsers
 * report malformed input through an empty optional or an error text, and the functions here share
 * no mutable state.
 */
#include "media_service/wire.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <lz4.h>
#include <openssl/evp.h>

#include "foundation/scrambler_table.h"

namespace kivpeer {

// Puts the value together byte by byte, so the result depends neither on the host's byte order nor
// on the alignment of p. The bytes 34 12 give 0x1234.
uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The low half comes first, as in the 32-bit reader, and the cast before the shift keeps the high
// half from being lost.
uint64_t ReadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(ReadLe32(p)) | (static_cast<uint64_t>(ReadLe32(p + 4)) << 32);
}
uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void WriteLe64(uint8_t* p, uint64_t v) {
  WriteLe32(p, static_cast<uint32_t>(v));
  WriteLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
void WriteBe32(uint8_t* p, uint32_t v) {
  // The first byte gets the top eight bits through a shift of 24 and the last one a shift of 0,
  // the reverse of WriteLe32.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void AppendLe32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  WriteLe32(b, v);
  out.insert(out.end(), b, b + 4);
}
void AppendBe32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  WriteBe32(b, v);
  out.insert(out.end(), b, b + 4);
}

// ---- scrambler ----------------------------------------------------------------------------------

namespace {

// Swaps b with its partner in the chosen row and returns at the first hit. A byte without a
// partner comes back unchanged. Going through the same row twice restores the byte as long as no
// value appears in two pairs of that row, so keep this in mind when touching the table.
uint8_t SwapPair(uint8_t b, int row) {
  const uint8_t* pairs = Kiv::kScramblerTable[row & 1];
  for (int k = 0; k < Kiv::kScramblerPairsPerRow; ++k) {
    if (b == pairs[2 * k]) return pairs[2 * k + 1];
    if (b == pairs[2 * k + 1]) return pairs[2 * k];
  }
  return b;
}

}  // namespace

// Swaps first and XORs second. UnscrambleBytes undoes the steps in the opposite order, and
// changing the order in one of them breaks the pair.
void ScrambleBytes(uint8_t* data, size_t length, int row) {
  for (size_t i = 0; i < length; ++i) data[i] = SwapPair(data[i], row) ^ Kiv::kScramblerXor;
}

// The XOR has to come off before the lookup, because the table pairs were applied to the bytes
// before the XOR.
void UnscrambleBytes(uint8_t* data, size_t length, int row) {
  for (size_t i = 0; i < length; ++i)
    data[i] = SwapPair(static_cast<uint8_t>(data[i] ^ Kiv::kScramblerXor), row);
}

// ---- AES ------------------------------------------------------------------------------------------

namespace {

// Transforms whole 16-byte blocks in place, each independently of the others. A failing library
// call ends the process, since the callers have no way to report an error.
void AesBlocks(const AesKey& key, uint8_t* data, size_t block_count, bool encrypt) {
  // Inputs under 16 bytes reach this with a count of zero, and no cipher context is needed for
  // them.
  if (block_count == 0) return;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  if (!ctx) abort();  // out of memory: nothing sensible to continue with
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1)
    abort();
  // With padding on, deciphering would hold back the last block until a final call, which is never
  // made here, and the length check below would then abort.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out_len = 0;
  const size_t n = block_count * 16;
  // In-place ECB is supported by EVP for whole blocks.
  if (EVP_CipherUpdate(ctx.get(), data, &out_len, data, static_cast<int>(n)) != 1 ||
      static_cast<size_t>(out_len) != n)
    abort();
}

}  // namespace

void AesEncryptBlocks(const AesKey& key, uint8_t* data, size_t block_count) {
  AesBlocks(key, data, block_count, true);
}
void AesDecryptBlocks(const AesKey& key, uint8_t* data, size_t block_count) {
  AesBlocks(key, data, block_count, false);
}

// Enciphers the whole blocks and scrambles what is left through row 1, so the length never
// changes. For 20 bytes that is one block and a tail of 4, and for fewer than 16 bytes the
// scrambler does everything.
void Protect(const AesKey& key, uint8_t* data, size_t length) {
  AesEncryptBlocks(key, data, length / 16);
  ScrambleBytes(data + (length / 16) * 16, length % 16, 1);
}

// The split between blocks and tail follows from the length, so the same start and length as in
// Protect must be passed or both parts come out wrong.
void Unprotect(const AesKey& key, uint8_t* data, size_t length) {
  AesDecryptBlocks(key, data, length / 16);
  UnscrambleBytes(data + (length / 16) * 16, length % 16, 1);
}

// Folds a key text of varying length into 32 bytes. Shorter texts are repeated and cut, and longer
// ones have each further chunk of 32 added byte by byte, modulo 256.
AesKey DeriveHandshakeKey(std::string_view s1) {
  AesKey k{};
  const size_t n = s1.size();
  // An empty text must leave here, because the repeat loop below would append nothing and never
  // finish.
  if (n == 0) return k;
  if (n < 32) {
    // Appends whole copies until at least 32 bytes are there, then takes the first 32. A 19-byte
    // text grows to 38, and the last six bytes are not used.
    std::string t(s1);
    while (t.size() <= 31) t.append(s1);
    std::memcpy(k.data(), t.data(), 32);
    return k;
  }
  std::memcpy(k.data(), s1.data(), 32);
  // For 40 bytes the whole-chunk loop doesn't run, since 64 is past the end, and the loop after it
  // adds bytes 32 to 39 onto k[0] to k[7]. With 64 bytes it is the other way round: one whole
  // chunk is added and nothing remains.
  size_t off = 32;
  for (; off + 32 <= n; off += 32)
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(k[i] + s1[off + i]);
  for (size_t i = 0; off + i < n; ++i) k[i] = static_cast<uint8_t>(k[i] + s1[off + i]);
  return k;
}

// The handshake reply carries the raw key, so both ends have to apply this same step before they
// use it as the session key.
AesKey SessionKeyFromRaw(const AesKey& raw) {
  AesKey k = raw;
  ScrambleBytes(k.data(), k.size(), 1);
  return k;
}

// Puts two copies of the application key into a token, one scrambled through row 0 and one
// enciphered under the session key. A receiver that knows both keys can build the same token and
// compare.
UdpToken BuildUdpToken(std::string_view app_key, const AesKey& session_key) {
  UdpToken token;
  const size_t l = app_key.size() == 11 ? 32 : 64;
  const size_t half = l / 2;
  // A key longer than half the token is cut by the copy below, so the token then stands for its
  // first bytes alone.
  token.verifiable = app_key.size() <= half;
  // Zero-filled so that the padding after each copy is the same on every call. It always has room
  // for the larger token and is cut to l at the end.
  Bytes t(64, 0);
  const size_t copy = std::min(app_key.size(), half);
  std::memcpy(t.data(), app_key.data(), copy);
  std::memcpy(t.data() + half, app_key.data(), copy);
  // Scrambles the full half, padding included, and not just the key's bytes.
  ScrambleBytes(t.data(), half, 0);
  // l / 32 is the number of 16-byte blocks in one half: 1 for a 32-byte token and 2 for a 64-byte
  // one.
  AesEncryptBlocks(session_key, t.data() + half, l / 32);
  t.resize(l);
  token.bytes = std::move(t);
  return token;
}

// ---- header and frames ------------------------------------------------------------------------

std::optional<Header> ParseHeader(const uint8_t* data, size_t length) {
  // The length is checked in two steps. The audio header's size is enough to read the type byte,
  // and the type then decides whether the full header is needed.
  if (data == nullptr || length < kAudioHeaderSize) return std::nullopt;
  Header h;
  h.flags = data[0];
  h.response = (data[1] & 0x80) != 0;
  h.type = data[1] & 0x7f;
  if (h.type != kPtAudio && length < kHeaderSize) return std::nullopt;
  h.seq = ReadLe16(data + 2);
  h.send_time = ReadLe32(data + 4);
  h.uid = ReadLe32(data + 8);
  h.room_id = ReadLe32(data + 12);
  // An audio packet may end before the status field, and in that case the status is reported as 0.
  h.status = length >= kHeaderSize ? ReadLe32(data + 16) : 0;
  return h;
}

// Writes the full 20 bytes for every type, audio included, so out must have that much room. The
// type is masked to seven bits because the top bit carries the response flag.
void WriteHeader(const Header& h, uint8_t* out) {
  out[0] = h.flags;
  out[1] = static_cast<uint8_t>((h.type & 0x7f) | (h.response ? 0x80 : 0));
  WriteLe16(out + 2, h.seq);
  WriteLe32(out + 4, h.send_time);
  WriteLe32(out + 8, h.uid);
  WriteLe32(out + 12, h.room_id);
  WriteLe32(out + 16, h.status);
}

Bytes BuildDatagram(const Header& h, const uint8_t* payload, size_t payload_length) {
  Bytes out(kHeaderSize + payload_length);
  WriteHeader(h, out.data());
  // Lets a caller pass a null payload with length 0, which memcpy must not be given.
  if (payload_length) std::memcpy(out.data() + kHeaderSize, payload, payload_length);
  return out;
}

// Same content as a datagram, with a big-endian length in front that counts itself. Three payload
// bytes give a frame of 27.
Bytes BuildFrame(const Header& h, const uint8_t* payload, size_t payload_length) {
  Bytes out(4 + kHeaderSize + payload_length);
  WriteBe32(out.data(), static_cast<uint32_t>(out.size()));
  WriteHeader(h, out.data() + 4);
  if (payload_length) std::memcpy(out.data() + 4 + kHeaderSize, payload, payload_length);
  return out;
}

// The length prefix stays readable so that a receiver on a stream can tell where the frame ends
// before it deciphers anything. A frame with nothing after the prefix is left as it is.
void ProtectFrame(const AesKey& key, Bytes& frame) {
  if (frame.size() > 4) Protect(key, frame.data() + 4, frame.size() - 4);
}

void UnprotectFrame(const AesKey& key, uint8_t* frame, size_t length) {
  if (length > 4) Unprotect(key, frame + 4, length - 4);
}

// ---- user records ---------------------------------------------------------------------------------

UserUnit ParseUserUnit(const uint8_t* p) {
  // Reads fixed offsets without a length check, so the caller must have made sure that 76 bytes
  // are there. The list, role, join and reply parsers do this before they call it.
  UserUnit u;
  u.uid = ReadLe32(p);
  u.opus = p[4];
  u.muted = p[5];
  u.role = p[6];
  u.sample_rate = ReadLe16(p + 8);
  u.video_width = ReadLe32(p + 10);
  u.video_height = ReadLe32(p + 14);
  u.video_fps = ReadLe32(p + 18);
  // The length byte is limited to 25 because the name starts at 23 and the next field at 48. A
  // larger value would otherwise pull in the bytes that follow.
  const size_t name_len = std::min<size_t>(p[22], 25);
  u.name.assign(reinterpret_cast<const char*>(p + 23), name_len);
  u.app_id = ReadLe32(p + 48);
  // Copied as raw bytes, since the address and port are in network order and are kept that way in
  // memory.
  std::memcpy(&u.as_host, p + 52, 4);
  std::memcpy(&u.as_port, p + 56, 2);
  u.uid64 = ReadLe64(p + 58);
  u.channel_id64 = ReadLe64(p + 66);
  return u;
}

void WriteUserUnit(const UserUnit& u, uint8_t* p) {
  // Clears the gaps between the fields and the unused part of the name, so that the same unit
  // always gives the same 76 bytes and no old buffer content is sent.
  std::memset(p, 0, kUserUnitSize);
  WriteLe32(p, u.uid);
  p[4] = u.opus;
  p[5] = u.muted;
  p[6] = u.role;
  WriteLe16(p + 8, u.sample_rate);
  WriteLe32(p + 10, u.video_width);
  WriteLe32(p + 14, u.video_height);
  WriteLe32(p + 18, u.video_fps);
  // Writes at most 15 bytes of the name and stores the shortened length, so a longer name comes
  // back cut after a round trip.
  const size_t name_len = std::min<size_t>(u.name.size(), 15);
  p[22] = static_cast<uint8_t>(name_len);
  std::memcpy(p + 23, u.name.data(), name_len);
  WriteLe32(p + 48, u.app_id);
  std::memcpy(p + 52, &u.as_host, 4);
  std::memcpy(p + 56, &u.as_port, 2);
  WriteLe64(p + 58, u.uid64);
  WriteLe64(p + 66, u.channel_id64);
}

Bytes BuildUserList(const std::vector<UserUnit>& users) {
  Bytes out(4 + kUserUnitSize * users.size());
  WriteLe32(out.data(), static_cast<uint32_t>(users.size()));
  for (size_t i = 0; i < users.size(); ++i)
    WriteUserUnit(users[i], out.data() + 4 + i * kUserUnitSize);
  return out;
}

std::optional<std::vector<UserUnit>> ParseUserList(const uint8_t* data, size_t length) {
  if (length < 4) return std::nullopt;
  // Held in 64 bits so that the multiplication in the next check can't wrap, even for a count of
  // 0xffffffff. A wrapped product could let a short buffer through.
  const uint64_t count = ReadLe32(data);
  // The buffer may be longer than the records need, and extra bytes at the end are ignored.
  if (length < 4 + count * kUserUnitSize) return std::nullopt;
  std::vector<UserUnit> users;
  for (uint64_t i = 0; i < count; ++i) users.push_back(ParseUserUnit(data + 4 + i * kUserUnitSize));
  return users;
}

std::optional<RoleCommand> ParseRoleCommand(const uint8_t* data, size_t length) {
  // count (4), record (76), key (K), K (4)
  if (length < 4 + kUserUnitSize + 4) return std::nullopt;
  if (ReadLe32(data) != 1) return std::nullopt;
  // The key has no length in front of it, so its length is whatever the fixed parts leave over: a
  // 90-byte command minus 84 gives 6. The number stored at the end must agree.
  const size_t key_len = length - 4 - kUserUnitSize - 4;
  if (ReadLe32(data + length - 4) != key_len) return std::nullopt;
  RoleCommand cmd;
  cmd.unit = ParseUserUnit(data + 4);
  cmd.app_key.assign(reinterpret_cast<const char*>(data + 4 + kUserUnitSize), key_len);
  return cmd;
}

// ---- handshake ------------------------------------------------------------------------------------

namespace {

// Reads a big-endian length and that many bytes from [*pos, end).
bool ReadLengthPrefixed(const uint8_t* data, size_t end, size_t* pos, std::string* out) {
  // Both checks compare against the bytes remaining, which needs *pos to be no larger than end.
  // Comparing this way also avoids an overflow that *pos + n could cause with a huge length.
  if (end - *pos < 4) return false;
  const uint32_t n = ReadBe32(data + *pos);
  *pos += 4;
  if (n > end - *pos) return false;
  out->assign(reinterpret_cast<const char*>(data + *pos), n);
  *pos += n;
  return true;
}

// Always returns false, so that a bool function can record the reason and leave in one statement.
// The error pointer may be null.
bool Fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

// Works inwards from the frame: its own length, the header with the right type, and then the
// payload. The fields of join are filled along the way, so its content counts only when the result
// is true.
bool ParseJoinFrame(const uint8_t* f, size_t j, JoinCommand* join, std::string* error) {
  if (j < 4 + kHeaderSize) return Fail(error, "join frame shorter than its header");
  if (ReadBe32(f) != j) return Fail(error, "join frame length differs from its prefix");
  // The dereference depends on the size check above, which guarantees that ParseHeader gets a full
  // header.
  join->header = *ParseHeader(f + 4, j - 4);
  if (join->header.type != kPtJoin) return Fail(error, "join frame is not payload type 110");
  const uint8_t* p = f + 4 + kHeaderSize;
  const size_t n = j - 4 - kHeaderSize;
  // count (4), record (76), key (K), K (4), room name field (64)
  if (n < 4 + kUserUnitSize + 4 + 64) return Fail(error, "join payload too short");
  if (ReadLe32(p) != 1) return Fail(error, "join payload user count is not 1");
  // The fixed parts add up to 148 bytes, so a payload of 167 leaves a key of 19. The key length
  // stored behind the key has to match, which also confirms where the room name starts.
  const size_t key_len = n - (4 + kUserUnitSize + 4 + 64);
  if (ReadLe32(p + 4 + kUserUnitSize + key_len) != key_len)
    return Fail(error, "join payload key length differs");
  join->unit = ParseUserUnit(p + 4);
  join->app_key.assign(reinterpret_cast<const char*>(p + 4 + kUserUnitSize), key_len);
  const char* room = reinterpret_cast<const char*>(p + 4 + kUserUnitSize + key_len + 4);
  // A name that fills all 64 bytes has no terminator, so the search is bounded by the field.
  join->room_name.assign(room, strnlen(room, 64));
  return true;
}

}  // namespace

std::optional<HandshakeRequest> ParseHandshakeRequest(const uint8_t* frame, size_t length,
                                                      std::string* error) {
  // Eight bytes cover the total and the length of the first string, which are read before anything
  // is deciphered.
  if (frame == nullptr || length < 8) {
    Fail(error, "handshake shorter than 8 bytes");
    return std::nullopt;
  }
  if (ReadBe32(frame) != length) {
    Fail(error, "handshake total length differs from its frame");
    return std::nullopt;
  }
  HandshakeRequest req;
  size_t pos = 4;
  // The first string is sent readable because the key for the rest is derived from it. An empty
  // one is refused, as there would be nothing to derive from.
  if (!ReadLengthPrefixed(frame, length, &pos, &req.s1) || req.s1.empty()) {
    Fail(error, "handshake application key missing");
    return std::nullopt;
  }
  // Deciphering happens in place, so it is done on a copy and the caller's frame stays as
  // received.
  Bytes rest(frame + pos, frame + length);
  Unprotect(DeriveHandshakeKey(req.s1), rest.data(), rest.size());
  size_t p = 0;
  std::string join_text;
  // The strings have to be read in this order, because each one starts where the previous one
  // ended. A wrong key usually shows up here as an impossible length.
  if (!ReadLengthPrefixed(rest.data(), rest.size(), &p, &req.s2) ||
      !ReadLengthPrefixed(rest.data(), rest.size(), &p, &req.s3) ||
      !ReadLengthPrefixed(rest.data(), rest.size(), &p, &req.s4) ||
      !ReadLengthPrefixed(rest.data(), rest.size(), &p, &join_text)) {
    Fail(error, "handshake string lengths exceed the message");
    return std::nullopt;
  }
  // The four parts must use up the message exactly. Leftover bytes mean that the lengths and the
  // total disagree.
  if (p != rest.size()) {
    Fail(error, "handshake has bytes after the join frame");
    return std::nullopt;
  }
  req.join_frame.assign(join_text.begin(), join_text.end());
  if (!ParseJoinFrame(req.join_frame.data(), req.join_frame.size(), &req.join, error))
    return std::nullopt;
  return req;
}

Bytes BuildJoinFrame(const Header& h, const UserUnit& unit, const std::string& app_key,
                     const std::string& room_name) {
  // Zero-filled, so the room name field is padded without a separate step. The size is the key
  // plus the same 148 fixed bytes that ParseJoinFrame subtracts.
  Bytes payload(4 + kUserUnitSize + app_key.size() + 4 + 64, 0);
  WriteLe32(payload.data(), 1);
  WriteUserUnit(unit, payload.data() + 4);
  std::memcpy(payload.data() + 4 + kUserUnitSize, app_key.data(), app_key.size());
  WriteLe32(payload.data() + 4 + kUserUnitSize + app_key.size(),
            static_cast<uint32_t>(app_key.size()));
  // At most 63 bytes are copied, which leaves a zero at the end of the 64-byte field.
  std::memcpy(payload.data() + 4 + kUserUnitSize + app_key.size() + 4, room_name.data(),
              std::min<size_t>(room_name.size(), 63));
  return BuildFrame(h, payload);
}

Bytes BuildHandshakeRequest(const std::string& s1, const std::string& s2, const std::string& s3,
                            const std::string& s4, const Bytes& join_frame) {
  Bytes out;
  // A placeholder for the total, written below once the size is known.
  AppendBe32(out, 0);
  AppendBe32(out, static_cast<uint32_t>(s1.size()));
  out.insert(out.end(), s1.begin(), s1.end());
  // Marks the end of the readable part. The parser starts deciphering at this same offset, right
  // after s1.
  const size_t protected_from = out.size();
  for (const std::string* s : {&s2, &s3, &s4}) {
    AppendBe32(out, static_cast<uint32_t>(s->size()));
    out.insert(out.end(), s->begin(), s->end());
  }
  AppendBe32(out, static_cast<uint32_t>(join_frame.size()));
  out.insert(out.end(), join_frame.begin(), join_frame.end());
  // The total lies in front of the protected range, so setting it before Protect doesn't change
  // what gets enciphered.
  WriteBe32(out.data(), static_cast<uint32_t>(out.size()));
  Protect(DeriveHandshakeKey(s1), out.data() + protected_from, out.size() - protected_from);
  return out;
}

Bytes BuildHandshakeReply(std::string_view app_key, const Header& ack,
                          const std::vector<UserUnit>& users, const AesKey& raw_session_key) {
  // The ack part counts its own 4-byte length, the header, the user count and the records: 28
  // bytes with no users and 28 + 228 = 256 with three.
  const size_t s = 4 + kHeaderSize + 4 + kUserUnitSize * users.size();
  // Four bytes for the total come before the ack part and 32 for the raw key after it, so an empty
  // list gives 64 bytes.
  Bytes out(4 + s + 32);
  WriteBe32(out.data(), static_cast<uint32_t>(out.size()));
  WriteBe32(out.data() + 4, static_cast<uint32_t>(s));
  WriteHeader(ack, out.data() + 8);
  const Bytes list = BuildUserList(users);
  std::memcpy(out.data() + 28, list.data(), list.size());
  std::memcpy(out.data() + 4 + s, raw_session_key.data(), 32);
  // Protected last, when all the fields are in place. The total stays readable, and the raw
  // session key travels under the handshake key.
  Protect(DeriveHandshakeKey(app_key), out.data() + 4, out.size() - 4);
  return out;
}

std::optional<HandshakeReply> ParseHandshakeReply(std::string_view app_key, Bytes r,
                                                  std::string* error) {
  const size_t l = r.size();
  // Sixty-four bytes is the size of a reply without users. This check is what lets the fixed
  // offsets below be read and keeps l - 64 from going negative.
  if (l <= 63) {
    Fail(error, "reply shorter than 64 bytes");
    return std::nullopt;
  }
  if (ReadBe32(r.data()) != l) {
    Fail(error, "reply length differs");
    return std::nullopt;
  }
  Unprotect(DeriveHandshakeKey(app_key), r.data() + 4, l - 4);
  const uint32_t s = ReadBe32(r.data() + 4);
  // The 36 bytes outside the ack part are the total and the raw key. The sum is done in 64 bits so
  // that a large s can't wrap round to a matching value.
  if (static_cast<uint64_t>(s) + 36 != l) {
    Fail(error, "ack length differs");
    return std::nullopt;
  }
  HandshakeReply reply;
  reply.ack = *ParseHeader(r.data() + 8, kHeaderSize);
  if (!reply.ack.response) {
    Fail(error, "ack flag not set");
    return std::nullopt;
  }
  const uint64_t c = ReadLe32(r.data() + 28);
  // The count has to account for every byte between the fixed parts. That bounds the loop below,
  // since c records fit exactly.
  if (c * kUserUnitSize != l - 64) {
    Fail(error, "user count differs");
    return std::nullopt;
  }
  for (uint64_t i = 0; i < c; ++i) reply.users.push_back(ParseUserUnit(r.data() + 32 + i * 76));
  std::memcpy(reply.raw_key.data(), r.data() + l - 32, 32);
  // Starts at offset 4, so the stored ack frame keeps its own length prefix and looks like any
  // other frame.
  reply.ack_frame.assign(r.begin() + 4, r.begin() + 4 + s);
  return reply;
}

// ---- center query ---------------------------------------------------------------------------------

Bytes ProtectQuery(std::string_view text) {
  const size_t n = text.size();
  Bytes buf(2 * n);
  if (n == 0) return buf;
  std::memcpy(buf.data(), text.data(), n);
  std::memcpy(buf.data() + n, text.data(), n);
  ScrambleBytes(buf.data(), n, 1);
  ScrambleBytes(buf.data() + n, n, 0);
  // From 48 bytes on, the first block doesn't overlap the last 32 bytes, which serve as its key.
  // In a shorter buffer the cipher would overwrite part of that key, so scrambling is all it gets:
  // 21 characters make 42 bytes and stay below the limit, 24 make 48 and reach it.
  if (buf.size() >= 48) {
    AesKey key;
    std::memcpy(key.data(), buf.data() + buf.size() - 32, 32);
    AesEncryptBlocks(key, buf.data(), 1);
  }
  return buf;
}

std::optional<std::string> UnprotectQuery(Bytes buf, bool* halves_match) {
  // The buffer holds two copies of equal length, so an odd size can't be a query.
  if (buf.empty() || buf.size() % 2 != 0) return std::nullopt;
  if (buf.size() >= 48) {
    // The key is taken from the end of the buffer while it is still scrambled, which is the form
    // it had when ProtectQuery used it. Unscrambling first would give a different key.
    AesKey key;
    std::memcpy(key.data(), buf.data() + buf.size() - 32, 32);
    AesDecryptBlocks(key, buf.data(), 1);
  }
  const size_t n = buf.size() / 2;
  UnscrambleBytes(buf.data(), n, 1);
  UnscrambleBytes(buf.data() + n, n, 0);
  // A mismatch is reported but doesn't refuse the query, and the first copy is returned either
  // way. A caller that cares has to pass the pointer and look at it.
  if (halves_match) *halves_match = std::memcmp(buf.data(), buf.data() + n, n) == 0;
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

std::optional<std::string> UnprotectReply(Bytes body) {
  if (body.empty()) return std::nullopt;
  if (body.size() > 47) {
    AesKey key;
    std::memcpy(key.data(), body.data() + body.size() - 32, 32);
    AesDecryptBlocks(key, body.data(), 1);
  }
  // Unlike a query, the whole body goes through row 1, and the second half is then dropped without
  // being compared.
  UnscrambleBytes(body.data(), body.size(), 1);
  return std::string(reinterpret_cast<const char*>(body.data()), body.size() / 2);
}

// The prefix covers the buffer alone and is little-endian, unlike the reply's prefix and the media
// frames.
Bytes FrameQueryTcp(const Bytes& buffer) {
  Bytes out;
  AppendLe32(out, static_cast<uint32_t>(buffer.size()));
  out.insert(out.end(), buffer.begin(), buffer.end());
  return out;
}

Bytes FrameReplyTcp(const Bytes& body) {
  Bytes out;
  // The four extra bytes are the prefix itself: a 300-byte body is announced as 304.
  AppendBe32(out, static_cast<uint32_t>(body.size() + 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- media datagrams --------------------------------------------------------------------------

std::optional<AudioDatagram> SplitAudioDatagram(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kAudioHeaderSize + 2) return std::nullopt;
  // The last two bytes give the length of the current packet, so the datagram is taken apart from
  // its end. In 52 bytes with a length of 30, the previous packet is the 20 bytes in between.
  const size_t cur = ReadLe16(data + length - 2);
  if (cur < kAudioHeaderSize || cur > length - 2) return std::nullopt;
  AudioDatagram d;
  // Both packets are given as pointers into the caller's buffer, which has to outlive the result.
  d.current = data;
  d.current_length = cur;
  const size_t prev = length - 2 - cur;
  // No bytes left over means that the packet came alone, which is valid. A remainder smaller than
  // an audio header is not.
  if (prev != 0) {
    if (prev < kAudioHeaderSize) return std::nullopt;
    d.previous = data + cur;
    d.previous_length = prev;
  }
  return d;
}

std::optional<Bytes> AdaptForRtmp(const uint8_t* packet, size_t length) {
  if (packet == nullptr || length < kAudioHeaderSize) return std::nullopt;
  const uint8_t type = packet[1] & 0x7f;
  size_t insert = 0;
  // The amount of room depends on the type: 10 bytes for audio and the two FEC types, 20 for a
  // heartbeat. Other types have no adapted form.
  if (type == kPtAudio || type == kPtAudioFec || type == kPtVideoFec) {
    insert = 10;
  } else if (type == kPtHeartbeat) {
    insert = 20;
  } else {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(length + insert);
  // The zeros go in after the first 16 bytes, and the rest of the packet moves back unchanged. A
  // 32-byte heartbeat becomes 52 bytes.
  out.insert(out.end(), packet, packet + 16);
  out.insert(out.end(), insert, 0);
  out.insert(out.end(), packet + 16, packet + length);
  // Sets the low four bits of the flags to 1 and keeps the high four, so 0x40 becomes 0x41.
  out[0] = static_cast<uint8_t>((out[0] & 0xf0) | 0x01);
  return out;
}

// ---- statistics -------------------------------------------------------------------------------

size_t StatRecordSize(uint16_t type) {
  // Sizes include the common head. A result of 0 means that there is no fixed size, which covers
  // the unknown types as well as 0, 9 and 10, whose length ParseStatRecords works out itself.
  switch (type) {
    case 1: return 58;
    case 2: return 60;
    case 3: return 221;
    case 4: return 160;
    case 5: return 162;
    case 6: return 160;
    case 7: return 60;
    case 8: return 58;
    case 11: return 74;
    case 12: return 70;
    case 13: return 90;
    case 14: return 85;
    case 15: return 81;
    default: return 0;
  }
}

namespace {

std::string FixedText(const uint8_t* p, size_t field) {
  // The first byte is the length, limited to the space of the field so that a wrong value can't
  // reach into the next one.
  const size_t n = std::min<size_t>(p[0], field);
  return std::string(reinterpret_cast<const char*>(p + 1), n);
}

std::string Ipv4Text(uint32_t network_order_as_read) {
  // Reads the value's bytes in memory order. Since it was copied from the record unchanged, this
  // prints the address in network order on any host.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&network_order_as_read);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Reads at fixed offsets for the given type and checks no bounds, so it must be called after the
// caller has confirmed that the whole record is there.
nlohmann::json DecodeFields(uint16_t type, const uint8_t* r, size_t size) {
  using nlohmann::json;
  json f = json::object();
  // Costs are signed, so the bytes ff ff come out as -1 rather than 65535.
  auto s16 = [&](size_t o) { return static_cast<int16_t>(ReadLe16(r + o)); };
  auto u16 = [&](size_t o) { return ReadLe16(r + o); };
  auto u32 = [&](size_t o) { return ReadLe32(r + o); };
  auto ip = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, r + o, 4);
    return Ipv4Text(v);
  };
  switch (type) {
    case 0: {
      const std::string text(reinterpret_cast<const char*>(r + 56), size - 56);
      f["json"] = json::parse(text, nullptr, false);
      // Text that isn't valid JSON is kept as it arrived, so the report isn't lost.
      if (f["json"].is_discarded()) f["json_text"] = text;
      break;
    }
    case 1: f["reason"] = u16(56); break;
    case 3:
      f["app_key"] = FixedText(r + 56, 32);
      f["room_name"] = FixedText(r + 89, 64);
      f["cost_ms"] = s16(154);
      f["domain"] = FixedText(r + 156, 64);
      break;
    case 4:
    case 6:
      f["app_key"] = FixedText(r + 56, 32);
      f["room_name"] = FixedText(r + 89, 64);
      f["cost_ms"] = s16(154);
      f["address"] = ip(156);
      break;
    case 5:
      f["app_key"] = FixedText(r + 56, 32);
      f["room_name"] = FixedText(r + 89, 64);
      f["tcp_cost_ms"] = s16(154);
      f["udp_cost_ms"] = s16(156);
      f["address"] = ip(158);
      break;
    case 8: f["route"] = u16(56); break;
    case 9:
    // Just the length is decoded here. The bytes after it can be found in the record's raw copy.
    case 10: f["length"] = u16(58); break;
    case 11:
      f["cpu"] = r[56];
      f["tx_level"] = r[57];
      f["rx_level"] = r[58];
      f["up_loss"] = r[59];
      f["down_loss"] = r[60];
      f["rtt"] = u16(62);
      f["jitter"] = u16(64);
      f["bytes_sent_per_s"] = u32(66);
      f["audio_bytes_received_per_s"] = u32(70);
      break;
    case 12:
      f["up_loss"] = r[56];
      f["down_loss"] = r[57];
      f["rtt"] = u16(58);
      f["jitter"] = u16(60);
      f["probe_a"] = u32(62);
      f["probe_b"] = u32(66);
      break;
    case 13: {
      f["kind"] = u16(56);
      f["data"] = json::array();
      // The 32 data bytes from offset 58 run up to the record's end at 90.
      for (size_t i = 0; i < 32; ++i) f["data"].push_back(r[58 + i]);
      break;
    }
    case 14:
      f["input_width"] = u16(56);
      f["input_height"] = u16(58);
      f["input_fps"] = r[60];
      f["encoded_width"] = u16(61);
      f["encoded_height"] = u16(63);
      f["encode_fps"] = r[65];
      f["encode_usage"] = r[66];
      f["avg_encode_ms"] = u16(67);
      f["target_bitrate"] = u32(69);
      f["media_bitrate"] = u32(73);
      f["rtx_bitrate"] = u32(77);
      f["send_bwe"] = u32(81);
      break;
    case 15:
      f["ssrc"] = u32(56);
      f["width"] = u16(60);
      f["height"] = u16(62);
      f["decode_ms"] = u16(64);
      f["decode_fps"] = r[66];
      f["network_fps"] = r[67];
      f["render_fps"] = r[68];
      f["freezes"] = u16(69);
      f["dropped"] = u16(71);
      f["bitrate"] = u32(73);
      f["recv_bwe"] = u32(77);
      break;
    default: break;
  }
  return f;
}

}  // namespace

// Walks records that follow each other without separators, so each size decides where the next one
// starts. At the first record that can't be measured or is cut, it stops and returns those decoded
// so far, with the reason in error. On success error is left untouched.
std::vector<StatRecord> ParseStatRecords(const uint8_t* data, size_t length, std::string* error) {
  std::vector<StatRecord> out;
  size_t pos = 0;
  while (pos < length) {
    const size_t left = length - pos;
    const uint8_t* r = data + pos;
    if (left < kRecordHeadSize) {
      if (error) *error = "record head cut short";
      break;
    }
    const uint16_t type = ReadLe16(r + 10);
    size_t size = StatRecordSize(type);
    if (type == 0) {
      size = left;  // the join report's JSON runs to the end of its packet
    } else if (type == 9 || type == 10) {
      if (left < 60) {
        if (error) *error = "record cut short";
        break;
      }
      // The size is read from the record itself, which is why 60 bytes must be present first. A
      // length of 3 gives a record of 63 bytes.
      size = 60 + ReadLe16(r + 58);
    } else if (size == 0) {
      if (error) *error = "unknown record type " + std::to_string(type);
      break;
    }
    // Has to come before DecodeFields, which trusts the size and reads up to the end of the
    // record.
    if (size > left) {
      if (error) *error = "record cut short";
      break;
    }
    StatRecord rec;
    rec.type = type;
    rec.time_ms = ReadLe64(r);
    rec.version = ReadLe16(r + 8);
    rec.app_id = ReadLe32(r + 12);
    rec.room_id = ReadLe32(r + 16);
    rec.uid = ReadLe32(r + 20);
    rec.cqid = ReadLe64(r + 24);
    rec.uqid = ReadLe64(r + 32);
    rec.csid = ReadLe64(r + 40);
    rec.usid = ReadLe64(r + 48);
    rec.fields = DecodeFields(type, r, size);
    rec.raw.assign(r, r + size);
    out.push_back(std::move(rec));
    // The size is never 0 at this point, so the walk always moves forward.
    pos += size;
  }
  return out;
}

std::optional<ClientReport> ParseClientReport(const uint8_t* d, size_t n) {
  // Four bytes are enough to read the type, and each type then demands its exact size. A report
  // with extra bytes is refused just like a short one.
  if (d == nullptr || n < 4) return std::nullopt;
  ClientReport r;
  r.type = ReadLe32(d);
  switch (r.type) {
    case 0:
      if (n != 12) return std::nullopt;
      r.send_time = ReadLe32(d + 4);
      r.sample_rate = ReadLe16(d + 8);
      return r;
    case 1:
      if (n != 24) return std::nullopt;
      r.first_seq = ReadLe16(d + 4);
      r.last_seq = ReadLe16(d + 6);
      r.range_start = ReadLe32(d + 8);
      r.range_end = ReadLe32(d + 12);
      r.last_timestamp = ReadLe32(d + 16);
      // Read as unsigned and reinterpreted, since the offset can be negative.
      r.clock_offset = static_cast<int32_t>(ReadLe32(d + 20));
      return r;
    case 2:
      if (n != 16) return std::nullopt;
      r.send_time = ReadLe32(d + 4);
      r.probe_address = ReadLe32(d + 8);
      r.probe_port = ReadLe32(d + 12);
      return r;
    default: return std::nullopt;
  }
}

// Returns the sender's own time next to the server's, so the sender can work out the round trip
// without remembering when it sent the ping.
Bytes BuildPingReply(uint32_t echoed_send_time, uint32_t server_time) {
  Bytes out(12);
  WriteLe32(out.data(), 0);
  WriteLe32(out.data() + 4, echoed_send_time);
  WriteLe32(out.data() + 8, server_time);
  return out;
}

// Repeats the sequence and time range of the report, which lets the client match the counts to the
// period they belong to. The report's last timestamp and clock offset are not echoed.
Bytes BuildPeriodReply(const ClientReport& r, uint16_t received, uint16_t sent, uint32_t jitter) {
  Bytes out(24);
  WriteLe32(out.data(), 1);
  WriteLe16(out.data() + 4, r.first_seq);
  WriteLe16(out.data() + 6, r.last_seq);
  WriteLe32(out.data() + 8, r.range_start);
  WriteLe32(out.data() + 12, r.range_end);
  WriteLe16(out.data() + 16, received);
  WriteLe16(out.data() + 18, sent);
  WriteLe32(out.data() + 20, jitter);
  return out;
}

// Gives back the four values of the probe unchanged, so the reply is byte for byte the 16-byte
// report.
Bytes BuildProbeReply(const ClientReport& r) {
  Bytes out(16);
  WriteLe32(out.data(), 2);
  WriteLe32(out.data() + 4, r.send_time);
  WriteLe32(out.data() + 8, r.probe_address);
  WriteLe32(out.data() + 12, r.probe_port);
  return out;
}

// ---- upload-log chunks ------------------------------------------------------------------------

std::optional<UploadLogChunk> ParseUploadLogChunk(const uint8_t* f, size_t n, std::string* error) {
  // The head takes 80 bytes, and the fixed offsets read below all lie within it.
  if (f == nullptr || n < 80) {
    Fail(error, "upload-log chunk shorter than its head");
    return std::nullopt;
  }
  UploadLogChunk c;
  c.version = ReadLe32(f + 24);
  c.app_id = ReadLe32(f + 28);
  c.room_id = ReadLe32(f + 32);
  c.uid = ReadLe32(f + 36);
  c.cqid = ReadLe64(f + 40);
  c.uqid = ReadLe64(f + 48);
  c.csid = ReadLe64(f + 56);
  c.usid = ReadLe64(f + 64);
  const uint32_t raw = ReadLe32(f + 72);
  const uint32_t compressed = ReadLe32(f + 76);
  // The compressed block must fill the rest of the frame exactly. This check also keeps the
  // decompressor from reading past the end of the frame.
  if (compressed != n - 80) {
    Fail(error, "upload-log compressed length differs from the frame");
    return std::nullopt;
  }
  // The raw length comes from the message and sets how much memory is allocated next, so it is
  // limited first.
  if (raw == 0 || raw > kMaxUploadLogRaw) {
    Fail(error, "upload-log raw length out of range");
    return std::nullopt;
  }
  std::string text(raw, '\0');
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(f + 80), text.data(),
                                      static_cast<int>(compressed), static_cast<int>(raw));
  // LZ4 returns a negative number for a damaged block and a smaller one when the block holds less
  // than announced. Comparing with the raw length catches both.
  if (got != static_cast<int>(raw)) {
    Fail(error, "upload-log block does not decompress to its raw length");
    return std::nullopt;
  }
  c.text = std::move(text);
  return c;
}

}  // namespace kivpeer

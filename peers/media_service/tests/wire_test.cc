// Byte fixtures written from the protocol's layouts: every offset below is the layout's, built by
// hand in the test rather than through the encoder it checks.
#include "media_service/wire.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <string>

#include "foundation/scrambler_table.h"

namespace kivpeer {
namespace {

// Takes two digits at a time, so "2c01" becomes 0x2c, 0x01. The loop condition i + 1 < size means
// that a lone last digit is dropped without an error, and std::stoi throws when a pair doesn't
// start with a hex digit.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The scrambler written straight from its description, as a reference for the fixtures.
uint8_t RefScramble(uint8_t b, int row) {
  // Looks through 17 pairs and stops at the first hit. The break matters: once b has become
  // second, the next test would match it again and swap it straight back to first.
  for (int k = 0; k < 17; ++k) {
    const uint8_t first = Kiv::kScramblerTable[row][2 * k], second = Kiv::kScramblerTable[row][2 * k + 1];
    if (b == first) { b = second; break; }
    if (b == second) { b = first; break; }
  }
  // The XOR is applied whether or not a pair matched, so a byte outside the pairs still changes by
  // the constant.
  return b ^ Kiv::kScramblerXor;
}

// Copies exactly 32 bytes, so p must point at no fewer than that. The query test relies on this
// when it passes the address 16 bytes into a 48-byte buffer.
AesKey KeyFrom(const uint8_t* p) {
  AesKey k;
  std::memcpy(k.data(), p, 32);
  return k;
}

// Works on one buffer in place: it is enciphered and compared with the published result, then the
// same buffer is deciphered and must be the plain block again. This ties both directions to an
// outside reference before the other tests use AesEncryptBlocks to build their expected bytes.
TEST(Crypto, AesMatchesTheFips197Vector) {
  const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes block = FromHex("00112233445566778899aabbccddeeff");
  AesEncryptBlocks(KeyFrom(key.data()), block.data(), 1);
  EXPECT_EQ(block, FromHex("8ea2b7ca516745bfeafc49904b496089"));
  AesDecryptBlocks(KeyFrom(key.data()), block.data(), 1);
  EXPECT_EQ(block, FromHex("00112233445566778899aabbccddeeff"));
}

// Runs through both rows and all 256 byte values. UnscrambleBytes gets the output of
// ScrambleBytes, so the last check proves the inverse for that same value.
TEST(Crypto, ScramblerFollowsTheTableAndInverts) {
  for (int row = 0; row < 2; ++row) {
    for (int v = 0; v < 256; ++v) {
      uint8_t b = static_cast<uint8_t>(v);
      ScrambleBytes(&b, 1, row);
      EXPECT_EQ(b, RefScramble(static_cast<uint8_t>(v), row)) << "row " << row << " byte " << v;
      UnscrambleBytes(&b, 1, row);
      EXPECT_EQ(b, v);
    }
  }
  // A byte in no pair of row 0 is only XORed.
  uint8_t lonely = 0x00;
  // Guards the premise of the next check. If 0x00 were ever put into a pair of row 0, the test
  // would stop here with a clear cause rather than at the XOR comparison, which holds because 0
  // XOR the constant is the constant.
  for (uint8_t x : Kiv::kScramblerTable[0]) ASSERT_NE(x, lonely);
  ScrambleBytes(&lonely, 1, 0);
  EXPECT_EQ(lonely, Kiv::kScramblerXor);
}

// Covers the length cases of the derivation: exactly 32 bytes are copied, 40 bytes have a partial
// second chunk, 5 bytes are repeated, and 64 bytes make two full chunks.
TEST(Crypto, HandshakeKeyDerivation) {
  const std::string k32 = "0123456789abcdef0123456789ABCDEF";
  AesKey k = DeriveHandshakeKey(k32);
  EXPECT_EQ(std::string(k.begin(), k.end()), k32);

  const std::string k40 = k32 + "XYZWxyzw";
  k = DeriveHandshakeKey(k40);
  for (size_t i = 0; i < 32; ++i) {
    // The eight bytes past the first 32 are added onto the first eight key bytes, modulo 256. For
    // i = 0 that is '0' (48) plus 'X' (88), which gives 136, and from i = 8 on the key byte stays
    // as it was.
    const uint8_t want = i < 8 ? static_cast<uint8_t>(k32[i] + k40[32 + i]) : k32[i];
    EXPECT_EQ(k[i], want) << i;
  }

  k = DeriveHandshakeKey("abcde");  // repeated until 32 bytes
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(k[i], "abcde"[i % 5]);

  const std::string k64 = k32 + k32;  // two whole chunks added
  k = DeriveHandshakeKey(k64);
  // Both chunks are the same text, so every key byte is doubled. The largest, 'f' (102), becomes
  // 204 and still fits in a byte.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(k[i], static_cast<uint8_t>(2 * k32[i]));
}

// Twenty bytes are one 16-byte block plus a tail of four, the smallest kind of input that goes
// through both halves of Protect. The expected bytes come from the block cipher and RefScramble
// separately, so a wrong split point or a wrong row shows up.
TEST(Crypto, ProtectionIsBlocksThenScrambledTail) {
  AesKey key{};
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7);
  Bytes data(20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Bytes want = data;
  AesEncryptBlocks(key, want.data(), 1);
  // The tail goes through row 1. Row 0 would give a buffer that Unprotect could not restore.
  for (size_t i = 16; i < 20; ++i) want[i] = RefScramble(want[i], 1);
  Bytes got = data;
  Protect(key, got.data(), got.size());
  EXPECT_EQ(got, want);
  Unprotect(key, got.data(), got.size());
  EXPECT_EQ(got, data);
}

// The session key is not the raw key itself but its 32 bytes passed through row 1, with no block
// cipher step.
TEST(Crypto, SessionKeyIsTheScrambledRawKey) {
  AesKey raw;
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(0x60 + i);
  const AesKey k = SessionKeyFromRaw(raw);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(k[i], RefScramble(raw[i], 1));
}

// An 11-character key is the one length that gives a 32-byte token, so it is tested next to a
// 12-character key, which gives 64.
TEST(Crypto, UdpTokenLengthAndContent) {
  AesKey session{};
  session[0] = 1;
  const std::string key11 = "abcdefghijk";
  const UdpToken t = BuildUdpToken(key11, session);
  ASSERT_EQ(t.bytes.size(), 32u);
  EXPECT_TRUE(t.verifiable);
  // Starts from zeros because each 16-byte half holds the 11-byte key and five zero bytes of
  // padding. The padding is scrambled and enciphered along with the key, so it is part of the
  // expected token.
  Bytes want(32, 0);
  std::memcpy(want.data(), key11.data(), 11);
  std::memcpy(want.data() + 16, key11.data(), 11);
  for (size_t i = 0; i < 16; ++i) want[i] = RefScramble(want[i], 0);
  // The first half is scrambled through row 0 and the second half is enciphered under the session
  // key. One block is enough because the half is 16 bytes.
  AesEncryptBlocks(session, want.data() + 16, 1);
  EXPECT_EQ(t.bytes, want);

  EXPECT_EQ(BuildUdpToken("twelve-chars", session).bytes.size(), 64u);
  // A 33-byte key doesn't fit into the 32-byte half of a 64-byte token. It is cut there, so the
  // token no longer carries the whole key and is flagged as not verifiable.
  EXPECT_FALSE(BuildUdpToken(std::string(33, 'k'), session).verifiable);
}

TEST(Header, LayoutFixture) {
  // flags 0x40, response + type 110, seq 0x1234, time 0x01020304, uid 7, room 1000, status 9.
  const Bytes fixture = FromHex("40ee3412040302010700000" "0e8030000" "09000000");
  // The hex text is split across adjacent literals at an odd digit, which is easy to miscount.
  // This stops the test before wrong offsets could confuse the checks below.
  ASSERT_EQ(fixture.size(), 20u);
  auto h = ParseHeader(fixture.data(), fixture.size());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, 0x40);
  // The second byte 0xee holds two values: the top bit 0x80 is the response flag and the low seven
  // bits, 0x6e, are 110.
  EXPECT_TRUE(h->response);
  EXPECT_EQ(h->type, kPtJoin);
  EXPECT_EQ(h->seq, 0x1234);
  EXPECT_EQ(h->send_time, 0x01020304u);
  EXPECT_EQ(h->uid, 7u);
  EXPECT_EQ(h->room_id, 1000u);
  EXPECT_EQ(h->status, 9u);
  uint8_t out[20];
  // Writing the parsed header back and comparing 20 bytes catches a field that the parser and the
  // writer place differently.
  WriteHeader(*h, out);
  EXPECT_EQ(Bytes(out, out + 20), fixture);

  EXPECT_FALSE(ParseHeader(fixture.data(), 19)) << "a 19-byte command is too short";
  // The same bytes with an audio type are accepted at 16 bytes, because an audio header ends
  // before the status field at offset 16.
  Bytes audio = fixture;
  audio[1] = kPtAudio;
  EXPECT_TRUE(ParseHeader(audio.data(), 16)) << "audio uses only 16 bytes";
}

// The frame is 4 bytes of length, 20 of header and 3 of payload, 27 in total, and the length
// prefix counts its own four bytes. The type sits at offset 5 because the header starts at 4 with
// the flags byte.
TEST(Header, FrameCountsItself) {
  Header h;
  h.type = kPtHeartbeat;
  const Bytes f = BuildFrame(h, Bytes{1, 2, 3});
  ASSERT_EQ(f.size(), 27u);
  EXPECT_EQ(ReadBe32(f.data()), 27u);
  EXPECT_EQ(f[5], kPtHeartbeat);
}

// Builds one 76-byte user record by hand. Bytes that are not set here stay zero, and they must,
// because WriteUserUnit clears the record first and the layout test compares all 76 bytes.
Bytes UnitFixture() {
  Bytes u(76, 0);
  WriteLe32(u.data(), 4242);
  u[4] = 1;   // opus
  u[5] = 1;   // muted
  u[6] = 1;   // audience
  WriteLe16(u.data() + 8, 48000);
  WriteLe32(u.data() + 10, 640);
  WriteLe32(u.data() + 14, 480);
  WriteLe32(u.data() + 18, 15);
  // The length byte at 22 comes right before the text at 23, and the reader takes the length from
  // it rather than looking for a terminator.
  u[22] = 5;
  std::memcpy(u.data() + 23, "alice", 5);
  WriteLe32(u.data() + 48, 77);
  u[52] = 127; u[53] = 0; u[54] = 0; u[55] = 9;  // network order
  u[56] = 0x23; u[57] = 0x28;                    // port 9000, network order
  WriteLe64(u.data() + 58, 0x1122334455667788ULL);
  WriteLe64(u.data() + 66, 0x99aabbccddeeff00ULL);
  return u;
}

// Checks the record in both directions. The address and port have no expectation of their own
// here, so they are covered by the final byte comparison after WriteUserUnit.
TEST(UserUnit, LayoutFixture) {
  const Bytes fixture = UnitFixture();
  const UserUnit u = ParseUserUnit(fixture.data());
  EXPECT_EQ(u.uid, 4242u);
  EXPECT_EQ(u.opus, 1);
  EXPECT_EQ(u.muted, 1);
  EXPECT_EQ(u.role, 1);
  EXPECT_EQ(u.sample_rate, 48000);
  EXPECT_EQ(u.video_width, 640u);
  EXPECT_EQ(u.video_height, 480u);
  EXPECT_EQ(u.video_fps, 15u);
  EXPECT_EQ(u.name, "alice");
  EXPECT_EQ(u.app_id, 77u);
  EXPECT_EQ(u.uid64, 0x1122334455667788ULL);
  EXPECT_EQ(u.channel_id64, 0x99aabbccddeeff00ULL);
  uint8_t out[76];
  WriteUserUnit(u, out);
  EXPECT_EQ(Bytes(out, out + 76), fixture);
}

// A list is a 4-byte count followed by records of 76 bytes. Raising the count to 2 would need 4 +
// 152 = 156 bytes, so the same 80-byte buffer must then be refused.
TEST(UserUnit, ListsAreCountedAndChecked) {
  Bytes list(4 + 76, 0);
  WriteLe32(list.data(), 1);
  std::memcpy(list.data() + 4, UnitFixture().data(), 76);
  auto users = ParseUserList(list.data(), list.size());
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].uid, 4242u);
  WriteLe32(list.data(), 2);  // count 2 in 80 bytes
  EXPECT_FALSE(ParseUserList(list.data(), list.size()));
}

TEST(UserUnit, RoleCommandFixture) {
  const std::string key = "appkey";
  // The six-byte key makes this 4 + 76 + 6 + 4 = 90 bytes. The key's length is stored after the
  // key, so the parser works the length out from the total size and compares it with the stored
  // one.
  Bytes p(4 + 76 + key.size() + 4, 0);
  WriteLe32(p.data(), 1);
  std::memcpy(p.data() + 4, UnitFixture().data(), 76);
  std::memcpy(p.data() + 80, key.data(), key.size());
  WriteLe32(p.data() + 80 + key.size(), static_cast<uint32_t>(key.size()));
  ASSERT_EQ(p.size(), key.size() + 84);
  auto cmd = ParseRoleCommand(p.data(), p.size());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->app_key, key);
  EXPECT_EQ(cmd->unit.uid, 4242u);
  // The size still leaves room for six key bytes while the stored length says 5. The two must
  // agree exactly, so the command is refused.
  WriteLe32(p.data() + 80 + key.size(), 5);
  EXPECT_FALSE(ParseRoleCommand(p.data(), p.size()));
}

// A handshake request assembled field by field from its layout.
struct RequestFixture {
  std::string app_key = "the-application-key";
  std::string room = "room-1";
  std::string user = "bob";
  // Kept unprotected so that a test can compare it with the frame the parser recovers from the
  // enciphered request.
  Bytes join;
  Bytes request;
};

// Assembles the join frame first, then the request around it, and enciphers last. With the default
// user the payload is 19 + 148 = 167 bytes, the join frame 191 and the whole request 262.
RequestFixture MakeRequest(const std::string& user = "bob") {
  RequestFixture f;
  f.user = user;
  // Join frame: BE length, header (flags 0x50, type 110), payload of len(key) + 148 bytes.
  const size_t k = f.app_key.size();
  Bytes payload(k + 148, 0);
  WriteLe32(payload.data(), 1);
  std::memcpy(payload.data() + 4, UnitFixture().data(), 76);
  // Offset 10 is the 4-byte count plus the role's offset 6 within the record.
  payload[4 + 6] = 1;  // enters as audience
  std::memcpy(payload.data() + 80, f.app_key.data(), k);
  WriteLe32(payload.data() + 80 + k, static_cast<uint32_t>(k));
  // The 64-byte room field starts after the count, record, key and key length. The rest of it
  // stays zero, which is how the parser finds the end of the name.
  std::memcpy(payload.data() + 84 + k, f.room.data(), f.room.size());
  // The 24 bytes ahead of the payload are the 4-byte length and the 20-byte header, so header
  // offset 8, the uid, lands at frame offset 12.
  f.join.resize(24 + payload.size());
  WriteBe32(f.join.data(), static_cast<uint32_t>(f.join.size()));
  f.join[4] = 0x50;
  f.join[5] = kPtJoin;
  WriteLe16(f.join.data() + 6, 3);
  WriteLe32(f.join.data() + 12, 4242);
  WriteLe32(f.join.data() + 16, 1000);
  std::memcpy(f.join.data() + 24, payload.data(), payload.size());

  Bytes& r = f.request;
  auto be = [&](uint32_t v) { uint8_t b[4]; WriteBe32(b, v); r.insert(r.end(), b, b + 4); };
  auto str = [&](const std::string& s) { be(static_cast<uint32_t>(s.size())); r.insert(r.end(), s.begin(), s.end()); };
  // Holds the place of the total, which is known only once the other parts are appended. It is
  // filled in below and lies outside the enciphered range.
  be(0);
  str(f.app_key);
  // Everything from here on is enciphered. The offset is 4 + 4 + 19 = 27, because the total, the
  // first key length and the first key copy stay readable.
  const size_t enc = r.size();
  str(f.app_key);
  str(f.room);
  str(f.user);
  be(static_cast<uint32_t>(f.join.size()));
  r.insert(r.end(), f.join.begin(), f.join.end());
  // The constant 24 is six 4-byte numbers: the total, four string lengths and the join frame's
  // length. With the defaults the sum is 38 + 6 + 3 + 191 + 24 = 262.
  const size_t t = f.app_key.size() * 2 + f.room.size() + f.user.size() + f.join.size() + 24;
  EXPECT_EQ(r.size(), t);
  WriteBe32(r.data(), static_cast<uint32_t>(t));
  // Blocks under K1 (the 19-byte key repeated to 32 bytes), the tail through row 1.
  std::string t1 = f.app_key;
  while (t1.size() <= 31) t1 += f.app_key;
  AesKey k1;
  std::memcpy(k1.data(), t1.data(), 32);
  // With the default user 262 - 27 = 235 bytes are protected: 14 whole blocks, or 224 bytes, and a
  // tail of 11. The blocks are counted from the start of the protected part, not of the request.
  const size_t a = r.size() - enc;
  AesEncryptBlocks(k1, r.data() + enc, a / 16);
  for (size_t i = enc + (a / 16) * 16; i < r.size(); ++i) r[i] = RefScramble(r[i], 1);
  return f;
}

// Checks the request as a whole: the strings around the join frame, the frame byte for byte, and
// the fields decoded from its header, record and key.
TEST(Handshake, RequestFixtureIsParsed) {
  const RequestFixture f = MakeRequest();
  std::string why;
  auto req = ParseHandshakeRequest(f.request.data(), f.request.size(), &why);
  ASSERT_TRUE(req) << why;
  EXPECT_EQ(req->s1, f.app_key);
  EXPECT_EQ(req->s2, f.app_key);
  EXPECT_EQ(req->s3, f.room);
  EXPECT_EQ(req->s4, f.user);
  EXPECT_EQ(req->join_frame, f.join);
  EXPECT_EQ(req->join.header.type, kPtJoin);
  EXPECT_EQ(req->join.header.flags, 0x50);
  EXPECT_EQ(req->join.header.uid, 4242u);
  EXPECT_EQ(req->join.header.room_id, 1000u);
  EXPECT_EQ(req->join.unit.role, 1);
  EXPECT_EQ(req->join.unit.name, "alice");
  EXPECT_EQ(req->join.app_key, f.app_key);
  EXPECT_EQ(req->join.room_name, f.room);
}

TEST(Handshake, RequestWithoutTailAndWithEmptyUserName) {
  // Find a user name length that makes the enciphered part a multiple of 16.
  for (int n = 0; n < 16; ++n) {
    // The protected part is 232 + n bytes long. At n = 8 it is 240, exactly 15 blocks with no
    // tail, and n = 0 covers the empty user name.
    const RequestFixture f = MakeRequest(std::string(n, 'u'));
    std::string why;
    EXPECT_TRUE(ParseHandshakeRequest(f.request.data(), f.request.size(), &why)) << n << why;
  }
}

TEST(Handshake, MalformedRequestsAreRefused) {
  const RequestFixture f = MakeRequest();
  // The "cut short" case also rewrites the total, so it gets past the first length check and is
  // refused by the inner lengths. The garbled byte, 30, lies in the first enciphered block at 27
  // to 42, which also holds the length of the second key copy.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
  } cases[] = {
      {"total differs", [](Bytes& r) { WriteBe32(r.data(), static_cast<uint32_t>(r.size() + 1)); }},
      {"empty key", [](Bytes& r) { WriteBe32(r.data() + 4, 0); }},
      {"key longer than message", [](Bytes& r) { WriteBe32(r.data() + 4, 0x7fffffff); }},
      {"cut short", [](Bytes& r) { r.resize(r.size() - 3); WriteBe32(r.data(), static_cast<uint32_t>(r.size())); }},
      {"enciphered part garbled", [](Bytes& r) { r[30] ^= 0xff; }},
  };
  for (const auto& c : cases) {
    // Every case changes a fresh copy, so one mutation can't hide behind the previous one.
    Bytes r = f.request;
    c.mutate(r);
    std::string why;
    EXPECT_FALSE(ParseHandshakeRequest(r.data(), r.size(), &why)) << c.name;
  }
}

TEST(Handshake, ReplyLayout) {
  const std::string key = "the-application-key";
  AesKey raw;
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(200 + i);
  Header ack;
  ack.type = kPtJoin;
  ack.response = true;
  ack.uid = 555;
  ack.room_id = 1000;
  // An empty list shows the fixed size of 64 bytes, and three users show that the key moves back
  // by 76 bytes for each record: 64 + 228 = 292.
  for (size_t users : {0u, 3u}) {
    std::vector<UserUnit> list(users);
    for (size_t i = 0; i < users; ++i) list[i].uid = static_cast<uint32_t>(10 + i);
    Bytes r = BuildHandshakeReply(key, ack, list, raw);
    const size_t l = 64 + 76 * users;
    ASSERT_EQ(r.size(), l);
    EXPECT_EQ(ReadBe32(r.data()), l);
    // The total at offset 0 is not protected, so deciphering starts at 4 and the block boundaries
    // count from there.
    Unprotect(DeriveHandshakeKey(key), r.data() + 4, l - 4);
    EXPECT_EQ(ReadBe32(r.data() + 4), 28 + 76 * users);  // S
    EXPECT_EQ(r[9], 0x80 | kPtJoin);
    EXPECT_EQ(ReadLe32(r.data() + 16), 555u);
    EXPECT_EQ(ReadLe32(r.data() + 24), 0u);  // status: accepted
    EXPECT_EQ(ReadLe32(r.data() + 28), users);
    if (users) {
      // The third record starts at 32 + 152 = 184, and its uid was set to 10 + 2 = 12.
      EXPECT_EQ(ReadLe32(r.data() + 32 + 76 * 2), 12u);
    }
    // The raw session key is the last 32 bytes whatever the number of users.
    EXPECT_EQ(Bytes(r.end() - 32, r.end()), Bytes(raw.begin(), raw.end()));
  }
}

TEST(Handshake, ReplyRoundTripAndRefusals) {
  const std::string key = "k";
  AesKey raw{};
  Header ack;
  ack.type = kPtJoin;
  ack.response = true;
  std::string why;
  auto ok = ParseHandshakeReply(key, BuildHandshakeReply(key, ack, {}, raw), &why);
  ASSERT_TRUE(ok) << why;
  // The returned ack frame includes its own length prefix: 4 + 20 for the header + 4 for a user
  // count of zero.
  EXPECT_EQ(ok->ack_frame.size(), 28u);

  ack.response = false;
  EXPECT_FALSE(ParseHandshakeReply(key, BuildHandshakeReply(key, ack, {}, raw), &why));
  EXPECT_EQ(why, "ack flag not set");
  // One byte below the smallest reply. Its prefix correctly says 63, so the refusal comes from the
  // minimum size and not from a length mismatch.
  Bytes short_reply(63, 0);
  WriteBe32(short_reply.data(), 63);
  EXPECT_FALSE(ParseHandshakeReply(key, short_reply, &why));
}

TEST(CenterQuery, ShortBufferIsOnlyScrambled) {
  const std::string json = R"({"cmd":"query","a":1})";  // 21 bytes -> 42, below 48
  // Makes sure that the text stays below the 48-byte limit, since a longer one would have its
  // first block enciphered and the direct comparison below would fail.
  ASSERT_LT(json.size() * 2, 48u);
  const Bytes b = ProtectQuery(json);
  ASSERT_EQ(b.size(), json.size() * 2);
  for (size_t i = 0; i < json.size(); ++i) {
    // The text is sent twice, the first copy through row 1 and the second through row 0.
    EXPECT_EQ(b[i], RefScramble(json[i], 1));
    EXPECT_EQ(b[json.size() + i], RefScramble(json[i], 0));
  }
  bool match = false;
  EXPECT_EQ(UnprotectQuery(b, &match), json);
  EXPECT_TRUE(match);
}

TEST(CenterQuery, LongBufferHasItsFirstBlockEnciphered) {
  const std::string json = R"({"cmd":"query","ab":123})";  // 24 bytes -> 48
  ASSERT_EQ(json.size(), 24u);
  Bytes want(48);
  for (size_t i = 0; i < 24; ++i) {
    want[i] = RefScramble(json[i], 1);
    want[24 + i] = RefScramble(json[i], 0);
  }
  // The key is the last 32 bytes of the scrambled buffer. At 48 bytes the enciphered block is 0 to
  // 15 and the key 16 to 47, so they just miss each other and the receiver can still read the key.
  AesEncryptBlocks(KeyFrom(want.data() + 16), want.data(), 1);
  EXPECT_EQ(ProtectQuery(json), want);
  EXPECT_EQ(UnprotectQuery(want), json);
}

// The two directions count differently. A query's prefix is little-endian and covers the body
// alone, so 300 is written as 2c 01 00 00, while a reply's is big-endian and includes itself,
// giving 304.
TEST(CenterQuery, Framing) {
  const Bytes tcp = FrameQueryTcp(Bytes(300, 1));
  EXPECT_EQ(Bytes(tcp.begin(), tcp.begin() + 4), FromHex("2c010000"));
  const Bytes reply = FrameReplyTcp(Bytes(300, 1));
  EXPECT_EQ(ReadBe32(reply.data()), 304u);
  EXPECT_FALSE(UnprotectQuery(Bytes(41, 0))) << "odd length";
  EXPECT_FALSE(UnprotectQuery(Bytes{}));
}

TEST(CenterQuery, ReplyDecodesItsFirstHalf) {
  const std::string json = R"({"code":0,"message":"ok","host":"127.0.0.1","port":9010,"roomId":1})";
  // UnprotectReply unscrambles the whole buffer through row 1 and returns half of it, so the first
  // half is the one that has to decode.
  EXPECT_EQ(UnprotectReply(ProtectReply(json)), json);
}

TEST(Media, AudioDatagramSplit) {
  Bytes cur(30, 0xaa), prev(20, 0xbb);
  struct Case {
    const char* name;
    Bytes datagram;
    bool ok;
    size_t cur_len, prev_len;
  };
  // Appends the length as two little-endian bytes at the very end of the datagram, where the
  // splitter looks for it.
  auto with_len = [](Bytes b, uint16_t len) { b.push_back(len & 0xff); b.push_back(len >> 8); return b; };
  Bytes both = cur;
  both.insert(both.end(), prev.begin(), prev.end());
  Bytes tiny_prev = cur;
  tiny_prev.insert(tiny_prev.end(), 5, 0);
  // With both packets the datagram is 30 + 20 + 2 = 52 bytes, and the previous packet is what
  // remains after the current one and the length. The refused cases sit around the 16-byte header:
  // a current length of 10, a previous packet of 5 bytes, and 17 bytes in total where 18 are
  // needed.
  const Case cases[] = {
      {"first packet alone", with_len(cur, 30), true, 30, 0},
      {"current and previous", with_len(both, 30), true, 30, 20},
      {"length beyond datagram", with_len(cur, 31), false, 0, 0},
      {"length below a header", with_len(cur, 10), false, 0, 0},
      {"previous shorter than a header", with_len(tiny_prev, 30), false, 0, 0},
      {"no room for the length", Bytes(17, 0), false, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = SplitAudioDatagram(c.datagram.data(), c.datagram.size());
    ASSERT_EQ(d.has_value(), c.ok) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->current_length, c.cur_len) << c.name;
    EXPECT_EQ(d->previous_length, c.prev_len) << c.name;
  }
}

// Audio grows by 10 bytes, from 16 to 26, and a heartbeat by 20, from 32 to 52. In the flags byte
// the low four bits become 1 and the high ones stay, so 0x40 turns into 0x41. Video is not adapted
// and gives no result.
TEST(Media, RtmpAdaptation) {
  Bytes audio(16, 0);
  audio[0] = 0x40;
  audio[1] = kPtAudio;
  auto a = AdaptForRtmp(audio.data(), audio.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 26u);
  EXPECT_EQ((*a)[0], 0x41);
  Bytes hb(32, 0);
  hb[1] = kPtHeartbeat;
  auto h = AdaptForRtmp(hb.data(), hb.size());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 52u);
  Bytes other(20, 0);
  other[1] = kPtVideo;
  EXPECT_FALSE(AdaptForRtmp(other.data(), other.size()));
}

// Fills the 56 bytes that the records share and leaves the rest zero for the test to set. The size
// includes this head, so it must be at least 56.
Bytes RecordHead(uint16_t type, size_t size) {
  Bytes r(size, 0);
  WriteLe64(r.data(), 1700000000000ULL);
  WriteLe16(r.data() + 8, 1);
  WriteLe16(r.data() + 10, type);
  WriteLe32(r.data() + 12, 5);     // app id
  WriteLe32(r.data() + 16, 1000);  // room id
  WriteLe32(r.data() + 20, 42);    // uid
  WriteLe64(r.data() + 24, 11);
  WriteLe64(r.data() + 32, 12);
  WriteLe64(r.data() + 40, 13);
  WriteLe64(r.data() + 48, 14);
  return r;
}

TEST(Statistics, MergedNetworkRecords) {
  Bytes body;
  // Four records of 74 bytes are joined without separators, each with its own tx level. Finding
  // level 4 in the last one shows that the walk advances by the exact record size.
  for (int i = 0; i < 4; ++i) {
    Bytes r = RecordHead(11, 74);
    r[57] = static_cast<uint8_t>(1 + i);  // tx level
    WriteLe16(r.data() + 62, 120);        // rtt
    WriteLe32(r.data() + 66, 4000);
    body.insert(body.end(), r.begin(), r.end());
  }
  ASSERT_EQ(24 + body.size(), 320u);
  std::string why;
  auto recs = ParseStatRecords(body.data(), body.size(), &why);
  EXPECT_TRUE(why.empty()) << why;
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].fields["tx_level"], 4);
  EXPECT_EQ(recs[0].fields["rtt"], 120);
  EXPECT_EQ(recs[0].fields["bytes_sent_per_s"], 4000);
  EXPECT_EQ(recs[0].uid, 42u);
  EXPECT_EQ(recs[0].usid, 14u);
}

TEST(Statistics, DnsReportFields) {
  // The text fields are a length byte followed by a fixed space, so the offsets don't depend on
  // the text: 56 + 1 + 32 = 89, 89 + 1 + 64 = 154, and the domain's 65 bytes from 156 end at 221.
  Bytes r = RecordHead(3, 221);
  r[56] = 3;
  std::memcpy(r.data() + 57, "key", 3);
  r[89] = 4;
  std::memcpy(r.data() + 90, "room", 4);
  // Stored as 0xffff and expected back as -1, which shows that the cost is read as a signed
  // number.
  WriteLe16(r.data() + 154, static_cast<uint16_t>(-1));
  r[156] = 11;
  std::memcpy(r.data() + 157, "example.org", 11);
  std::string why;
  auto recs = ParseStatRecords(r.data(), r.size(), &why);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].fields["app_key"], "key");
  EXPECT_EQ(recs[0].fields["room_name"], "room");
  EXPECT_EQ(recs[0].fields["cost_ms"], -1);
  EXPECT_EQ(recs[0].fields["domain"], "example.org");
}

TEST(Statistics, JoinReportAndEventRecords) {
  // A join report has no size of its own: whatever follows the 56-byte head is JSON up to the end
  // of the buffer.
  Bytes join = RecordHead(0, 56);
  const std::string text = R"({"status":1,"roomName":"r"})";
  join.insert(join.end(), text.begin(), text.end());
  std::string why;
  auto recs = ParseStatRecords(join.data(), join.size(), &why);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].fields["json"]["status"], 1);

  Bytes ev = RecordHead(13, 90);
  WriteLe16(ev.data() + 56, 2);
  ev[58] = 9;
  recs = ParseStatRecords(ev.data(), ev.size(), &why);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].fields["kind"], 2);
  EXPECT_EQ(recs[0].fields["data"][0], 9);
}

TEST(Statistics, CutAndUnknownRecordsStopTheWalk) {
  Bytes body = RecordHead(8, 58);
  Bytes cut = RecordHead(11, 74);
  // This record claims type 11, which needs 74 bytes, but has 60. The whole record before it must
  // still be returned together with the error.
  cut.resize(60);
  body.insert(body.end(), cut.begin(), cut.end());
  std::string why;
  auto recs = ParseStatRecords(body.data(), body.size(), &why);
  EXPECT_EQ(recs.size(), 1u);
  EXPECT_EQ(why, "record cut short");
  Bytes unknown = RecordHead(16, 60);
  // ParseStatRecords leaves the error text alone on success, so the old message has to go or the
  // check after the call would pass on it.
  why.clear();
  EXPECT_TRUE(ParseStatRecords(unknown.data(), unknown.size(), &why).empty());
  EXPECT_FALSE(why.empty());
  // Type 9 carries its own length at offset 58, so this record is 60 + 3 = 63 bytes.
  Bytes var = RecordHead(9, 60 + 3);
  WriteLe16(var.data() + 58, 3);
  why.clear();
  EXPECT_EQ(ParseStatRecords(var.data(), var.size(), &why).size(), 1u);
}

TEST(Statistics, ClientReportsAndReplies) {
  Bytes ping(12, 0);
  WriteLe32(ping.data() + 4, 777);
  WriteLe16(ping.data() + 8, 48000);
  auto p = ParseClientReport(ping.data(), ping.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->send_time, 777u);
  EXPECT_EQ(p->sample_rate, 48000);
  const Bytes pr = BuildPingReply(777, 999);
  EXPECT_EQ(ReadLe32(pr.data()), 0u);
  EXPECT_EQ(ReadLe32(pr.data() + 4), 777u);
  EXPECT_EQ(ReadLe32(pr.data() + 8), 999u);

  Bytes period(24, 0);
  WriteLe32(period.data(), 1);
  WriteLe16(period.data() + 4, 10);
  WriteLe16(period.data() + 6, 59);
  WriteLe32(period.data() + 8, 1000);
  WriteLe32(period.data() + 12, 3000);
  auto r = ParseClientReport(period.data(), period.size());
  ASSERT_TRUE(r);
  const Bytes reply = BuildPeriodReply(*r, 48, 50, 7);
  ASSERT_EQ(reply.size(), 24u);
  // The first 16 bytes of a period reply repeat the report's type, sequence range and time range.
  // The counts and the jitter replace what the report had after them.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 16), Bytes(period.begin(), period.begin() + 16));
  EXPECT_EQ(ReadLe16(reply.data() + 16), 48);
  EXPECT_EQ(ReadLe16(reply.data() + 18), 50);
  EXPECT_EQ(ReadLe32(reply.data() + 20), 7u);

  Bytes probe(16, 0);
  WriteLe32(probe.data(), 2);
  WriteLe32(probe.data() + 4, 5);
  WriteLe32(probe.data() + 8, 0x0100007f);
  WriteLe32(probe.data() + 12, 9020);
  auto q = ParseClientReport(probe.data(), probe.size());
  ASSERT_TRUE(q);
  EXPECT_EQ(BuildProbeReply(*q), probe);

  // Twenty zero bytes read as type 0, which must be exactly 12 bytes long.
  EXPECT_FALSE(ParseClientReport(Bytes(20, 0).data(), 20)) << "20 bytes is no report";
  Bytes wrong_type = ping;
  wrong_type[0] = 3;
  EXPECT_FALSE(ParseClientReport(wrong_type.data(), wrong_type.size()));
}

Bytes ChunkFixture(const std::string& text) {
  // Reserves the worst case for LZ4 after the 80-byte head. The buffer is trimmed to the real size
  // before the frame length is written, so that the prefix counts the compressed bytes actually
  // present.
  Bytes c(80 + LZ4_compressBound(static_cast<int>(text.size())));
  const int n = LZ4_compress_default(text.data(), reinterpret_cast<char*>(c.data() + 80),
                                     static_cast<int>(text.size()), static_cast<int>(c.size() - 80));
  c.resize(80 + n);
  WriteBe32(c.data(), static_cast<uint32_t>(c.size()));
  c[4] = 0x40;
  c[5] = kPtUploadLog;
  WriteLe32(c.data() + 24, 1);
  WriteLe32(c.data() + 28, 5);
  WriteLe32(c.data() + 32, 1000);
  WriteLe32(c.data() + 36, 42);
  WriteLe64(c.data() + 40, 11);
  WriteLe64(c.data() + 48, 12);
  WriteLe64(c.data() + 56, 13);
  WriteLe64(c.data() + 64, 14);
  WriteLe32(c.data() + 72, static_cast<uint32_t>(text.size()));
  WriteLe32(c.data() + 76, static_cast<uint32_t>(n));
  return c;
}

// Repetitive lines give LZ4 something to compress, and the decoded text must equal the input in
// full.
TEST(UploadLog, ChunkFixtureDecompresses) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "I:2026-12-21 23:00:00.000 line " + std::to_string(i) + "\n";
  const Bytes c = ChunkFixture(text);
  std::string why;
  auto chunk = ParseUploadLogChunk(c.data(), c.size(), &why);
  ASSERT_TRUE(chunk) << why;
  EXPECT_EQ(chunk->text, text);
  EXPECT_EQ(chunk->version, 1u);
  EXPECT_EQ(chunk->app_id, 5u);
  EXPECT_EQ(chunk->room_id, 1000u);
  EXPECT_EQ(chunk->uid, 42u);
  EXPECT_EQ(chunk->cqid, 11u);
  EXPECT_EQ(chunk->usid, 14u);
}

TEST(UploadLog, InconsistentChunksAreRefused) {
  // The cases spoil one property at a time: the raw length, the compressed length, the block
  // itself, or the 80-byte minimum. A raw length one too large passes the range check and fails
  // when LZ4 yields fewer bytes than announced.
  const Bytes good = ChunkFixture(std::string(500, 'x') + "\n");
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
  } cases[] = {
      {"raw length larger", [](Bytes& c) { WriteLe32(c.data() + 72, ReadLe32(c.data() + 72) + 1); }},
      {"raw length zero", [](Bytes& c) { WriteLe32(c.data() + 72, 0); }},
      {"raw length huge", [](Bytes& c) { WriteLe32(c.data() + 72, 0xffffffff); }},
      {"compressed length differs", [](Bytes& c) { WriteLe32(c.data() + 76, ReadLe32(c.data() + 76) - 1); }},
      {"block garbled", [](Bytes& c) { for (size_t i = 80; i < c.size(); ++i) c[i] = 0xff; }},
      {"head only", [](Bytes& c) { c.resize(79); }},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.mutate(b);
    std::string why;
    EXPECT_FALSE(ParseUploadLogChunk(b.data(), b.size(), &why)) << c.name;
  }
}

}  // namespace
}  // namespace kivpeer

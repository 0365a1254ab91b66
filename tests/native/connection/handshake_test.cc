// The handshake request and reply, the key derivation, the UDP token and the protection of TCP
// messages, checked against an independent AES (OpenSSL) and the wire layout.
#include "connection/handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "connection/protocol_header.h"
#include "foundation/crypto.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The three lengths pick the branches of the key derivation: shorter than 32 bytes, exactly 32,
// and longer. The 40-byte key starts with the same 32 bytes as kKey32, so only its last eight
// characters make the results differ.
const std::string kKey11 = "k11-abcdefg";
const std::string kKey32 = "0123456789abcdefghijklmnopqrstuv";
const std::string kKey40 = "0123456789abcdefghijklmnopqrstuvWXYZ!@#$";

// Works in place on whole 16-byte blocks. The caller gives the number of blocks, not bytes, and
// deals with a shorter tail itself.
void ecb(const uint8_t key[32], uint8_t* data, size_t blocks, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
  // With padding on, OpenSSL would hold back the last block when decrypting until a final call,
  // which is not made here.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int out = 0;
  if (blocks > 0) EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(blocks * 16));
  EVP_CIPHER_CTX_free(ctx);
}

// The peer's side of the protection: OpenSSL blocks, then scrambler row 1 on the tail.
void peerProtect(const uint8_t key[32], uint8_t* data, size_t length) {
  ecb(key, data, length / 16, true);
  // The tail starts after the last whole block: of 20 bytes, 16 are enciphered and the 4 from
  // offset 16 are scrambled.
  Kiv::scrambleBytes(data + 16 * (length / 16), length % 16, 1);
}
// Undoes peerProtect. Blocks and tail do not overlap, so the order of the two steps makes no
// difference.
void peerUnprotect(const uint8_t key[32], uint8_t* data, size_t length) {
  ecb(key, data, length / 16, false);
  Kiv::unscrambleBytes(data + 16 * (length / 16), length % 16, 1);
}

// Derives the key a second time without the code under test, so that a derivation error cannot
// cancel itself out between the two sides. The key must not be empty, or the loop below would
// never reach 32 bytes.
Bytes expectedK1(const std::string& key) {
  Bytes k(32, 0);
  if (key.size() < 32) {
    // Whole copies are appended until there are at least 32 bytes, then the rest is cut: 11
    // characters grow to 22, then 33, and the last one is dropped.
    std::string t = key;
    while (t.size() <= 31) t += key;
    std::copy(t.begin(), t.begin() + 32, k.begin());
  } else {
    std::copy(key.begin(), key.begin() + 32, k.begin());
    // Surplus bytes are added onto the start, modulo 256. For the 40-byte key, byte 32 ('W', 0x57)
    // lands on byte 0 ('0', 0x30) and gives 0x87.
    for (size_t i = 32; i < key.size(); ++i) k[i % 32] = static_cast<uint8_t>(k[i % 32] + key[i]);
  }
  return k;
}

// The expected k1 matters only to the derivation test; the reply tests reuse the struct and leave
// it empty.
struct KeyCase {
  const char* name;
  std::string appKey;
  Bytes k1;
};

class HandshakeKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(HandshakeKeyTest, DerivesK1FromTheApplicationKey) {
  Kiv::HandshakeContext context;
  context.s1 = GetParam().appKey;
  Kiv::deriveHandshakeKey(context);
  EXPECT_EQ(Bytes(context.k1, context.k1 + 32), GetParam().k1);
}

Bytes key32Bytes() { return Bytes(kKey32.begin(), kKey32.end()); }
// Spelled out for this one key instead of calling expectedK1, so the two ways of writing the rule
// stay independent.
Bytes key40Bytes() {
  Bytes k = key32Bytes();
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(k[i] + kKey40[32 + i]);
  return k;
}
Bytes key11Bytes() {
  const std::string t = kKey11 + kKey11 + kKey11;
  return Bytes(t.begin(), t.begin() + 32);
}

INSTANTIATE_TEST_SUITE_P(AppKeys, HandshakeKeyTest,
                         ::testing::Values(KeyCase{"Key11", kKey11, key11Bytes()},
                                           KeyCase{"Key32", kKey32, key32Bytes()},
                                           KeyCase{"Key40", kKey40, key40Bytes()}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// A stand-alone frame whose big-endian length word counts the whole frame, itself included: a
// payload of 4 gives 28 bytes.
Bytes joinFrame(size_t payload) {
  Bytes frame(24 + payload, 0x77);
  Kiv::writeBe32(frame.data(), static_cast<uint32_t>(frame.size()));
  return frame;
}

// The sizes vary the tail after the last whole block of the enciphered part. Key11 gives 16 + 11 +
// 4 + 5 + 176 = 212 bytes, a tail of 4; Key40 gives 16 + 40 + 18 + 3 + 212 = 289, a tail of 1.
struct RequestCase {
  const char* name;
  std::string appKey;
  std::string room;
  std::string user;
  size_t joinPayload;
};

class HandshakeRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(HandshakeRequestTest, LayoutAndProtection) {
  const RequestCase& c = GetParam();
  const Bytes join = joinFrame(c.joinPayload);
  Kiv::HandshakeContext context;
  Bytes request = Kiv::buildHandshake(context, c.appKey, c.appKey, c.room, c.user, join.data(), join.size());
  // The 24 are six length words: the total, one for each of the four strings, and one for the join
  // frame. For Key11 the sum is 22 + 4 + 5 + 176 + 24 = 231.
  const size_t total = 2 * c.appKey.size() + c.room.size() + c.user.size() + join.size() + 24;
  ASSERT_EQ(request.size(), total);
  EXPECT_EQ(Kiv::readBe32(request.data()), total);
  EXPECT_EQ(Kiv::readBe32(request.data() + 4), c.appKey.size());
  EXPECT_EQ(std::string(request.begin() + 8, request.begin() + 8 + c.appKey.size()), c.appKey);

  // The two leading words and the first copy of the key stay readable. Blocks are counted from
  // here, not from the start of the request, so with an 11-byte key the first block begins at byte
  // 19.
  const size_t plain = 8 + c.appKey.size();
  const Bytes k1 = expectedK1(c.appKey);
  peerUnprotect(k1.data(), request.data() + plain, request.size() - plain);
  size_t at = plain;
  for (const std::string& s : {c.appKey, c.room, c.user}) {
    // This has to be an ASSERT: a wrong length would send the following reads to the wrong place
    // or past the end.
    ASSERT_EQ(Kiv::readBe32(request.data() + at), s.size());
    EXPECT_EQ(std::string(request.begin() + at + 4, request.begin() + at + 4 + s.size()), s);
    at += 4 + s.size();
  }
  EXPECT_EQ(Kiv::readBe32(request.data() + at), join.size());
  // Comparing up to the end of the request also shows that nothing follows the join frame.
  EXPECT_EQ(Bytes(request.begin() + at + 4, request.end()), join);
}

// Enciphered part A = 16 + len(s2) + len(s3) + len(s4) + J.
INSTANTIATE_TEST_SUITE_P(
    Requests, HandshakeRequestTest,
    ::testing::Values(RequestCase{"Key11", kKey11, "room", "alice", 152},
                      RequestCase{"Key32WholeBlocks", kKey32, "room", "", 4},   // A = 80
                      RequestCase{"Key32FiveSpare", kKey32, "room", "abcde", 4},  // A = 85
                      RequestCase{"Key40", kKey40, "a-longer-room-name", "bob", 188}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// The first three calls each blank one required string. The last leaves only the user name empty,
// which is allowed, and shows that the earlier refusals came from the blanked string.
TEST(HandshakeRequestTest, EmptyStringsGiveNoRequest) {
  const Bytes join = joinFrame(4);
  Kiv::HandshakeContext context;
  EXPECT_TRUE(Kiv::buildHandshake(context, "", "k", "room", "", join.data(), join.size()).empty());
  EXPECT_TRUE(Kiv::buildHandshake(context, "k", "", "room", "", join.data(), join.size()).empty());
  EXPECT_TRUE(Kiv::buildHandshake(context, "k", "k", "", "", join.data(), join.size()).empty());
  EXPECT_FALSE(Kiv::buildHandshake(context, "k", "k", "room", "", join.data(), join.size()).empty());
}

// A reply as a media server builds it: C users, then 32 bytes of key material.
Bytes serverReply(const std::string& appKey, uint32_t users, uint32_t declaredUsers, const Bytes& raw,
                  bool ackFlag = true, int lengthSkew = 0, int ackSkew = 0) {
  // 64 is 4 for the length, 4 for the ack length, 20 for the header, 4 for the user count and 32
  // for the key; each user adds 76. Two users make 216 bytes.
  const size_t length = 64 + 76 * users;
  Bytes reply(length, 0);
  // The skews change only the declared numbers. The buffer keeps its true size, so a test can make
  // the two disagree.
  Kiv::writeBe32(reply.data(), static_cast<uint32_t>(length + lengthSkew));
  // This length counts itself, the header, the count and the records, but not the key at the end.
  Kiv::writeBe32(reply.data() + 4, static_cast<uint32_t>(28 + 76 * users + ackSkew));
  Kiv::ProtocolHeader h;
  h.flags = 0x40;
  h.response = ackFlag;
  h.payloadType = 110;
  h.userId = 4242;
  Kiv::writeHeader(h, reply.data() + 8);
  // The count is little-endian, unlike the two length words, and may differ from the number of
  // records really present.
  Kiv::writeLe32(reply.data() + 28, declaredUsers);
  for (uint32_t u = 0; u < users; ++u) reply[32 + 76 * u] = static_cast<uint8_t>(u + 1);
  std::copy(raw.begin(), raw.end(), reply.end() - 32);
  const Bytes k1 = expectedK1(appKey);
  // Only the first word stays plain. Without users that leaves 60 protected bytes, three blocks
  // and a tail of 12, so the session key lies partly in the scrambled tail.
  peerProtect(k1.data(), reply.data() + 4, length - 4);
  return reply;
}

// All 32 bytes differ, so a shifted or swapped copy cannot pass for the right one.
Bytes rawKey() {
  Bytes raw(32);
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(0xA0 + i);
  return raw;
}

class HandshakeReplyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(HandshakeReplyTest, AcceptedReplyYieldsTheAckFrameAndInstallsTheSessionKey) {
  const std::string& appKey = GetParam().appKey;
  Kiv::HandshakeContext context;
  const Bytes join = joinFrame(4);
  // The context gets the application key through this call; without it the replies below could not
  // be opened.
  ASSERT_FALSE(Kiv::buildHandshake(context, appKey, appKey, "room", "", join.data(), join.size()).empty());
  for (uint32_t users : {0u, 2u}) {
    const Bytes reply = serverReply(appKey, users, users, rawKey());
    const Bytes ack = Kiv::parseHandshakeReply(context, reply.data(), reply.size());
    ASSERT_EQ(ack.size(), 28u + 76u * users);
    EXPECT_EQ(Kiv::readBe32(ack.data()), ack.size());
    EXPECT_EQ(ack[5], 0x80 | 110);
    EXPECT_EQ(Kiv::readLe32(ack.data() + 24), users);
  }
  EXPECT_EQ(Bytes(context.rawSessionKey, context.rawSessionKey + 32), rawKey());

  // Later frames are protected with the scrambled raw key.
  Bytes session = rawKey();
  // The reply carries the raw key, but the cipher runs on its scrambled form, while rawSessionKey
  // keeps what was received.
  Kiv::scrambleBytes(session.data(), 32, 1);
  auto cipher = context.sessionCipher();
  ASSERT_NE(cipher, nullptr);
  Bytes frame(24);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  Kiv::writeBe32(frame.data(), 24);
  Bytes expected = frame;
  Kiv::protectFrame(*cipher, frame.data(), frame.size());
  EXPECT_EQ(Kiv::readBe32(frame.data()), 24u);  // the length stays plain
  peerUnprotect(session.data(), frame.data() + 4, 20);
  EXPECT_EQ(frame, expected);
}

INSTANTIATE_TEST_SUITE_P(AppKeys, HandshakeReplyTest,
                         ::testing::Values(KeyCase{"Key11", kKey11, {}}, KeyCase{"Key32", kKey32, {}},
                                           KeyCase{"Key40", kKey40, {}}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

struct RejectCase {
  const char* name;
  Bytes reply;
  const char* log;
};

// Each case breaks one property of a reply that is otherwise well formed and protected with the
// right key, so the parser gets as far as the check in question. In the overflow case the reply
// has one record, exactly the size the wrapped product would ask for.
std::vector<RejectCase> rejectCases() {
  std::vector<RejectCase> cases;
  Bytes shortReply = serverReply(kKey32, 0, 0, rawKey());
  // The length word is rewritten to 63 to match the shortened buffer. Otherwise the mismatch of
  // lengths would be a second reason to refuse.
  shortReply.pop_back();
  Kiv::writeBe32(shortReply.data(), 63);
  cases.push_back({"TooShort", shortReply, "the handshake reply len error: 63"});
  cases.push_back({"LengthWordDiffers", serverReply(kKey32, 0, 0, rawKey(), true, 1),
                   "the handshake reply len is not same as parsed len: 64, 65"});
  // One user makes the right ack length 28 + 76 = 104; the skew of 4 declares 108.
  cases.push_back({"AckLengthWrong", serverReply(kKey32, 1, 1, rawKey(), true, 0, 4),
                   "the handshake tcp rtp packet len error: 108"});
  cases.push_back({"AckFlagClear", serverReply(kKey32, 0, 0, rawKey(), false),
                   "the handshake rtp packet ack flag not set"});
  // Three records make 64 + 228 = 292 bytes, while a count of two calls for 216.
  cases.push_back({"CountTwoWithThreeRecords", serverReply(kKey32, 3, 2, rawKey()),
                   "the handshake user num error: 2, 292"});
  // 0x40000001 x 76 wraps to 76 in 32 bits: must still be refused.
  cases.push_back({"CountOverflow", serverReply(kKey32, 1, 0x40000001u, rawKey()), "the handshake user num error"});
  return cases;
}

class HandshakeRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(HandshakeRejectTest, RefusedWithItsLogLine) {
  kivtest::LogCapture logs;
  Kiv::HandshakeContext context;
  const Bytes join = joinFrame(4);
  // The key must be the one rejectCases() protects its replies with.
  Kiv::buildHandshake(context, kKey32, kKey32, "room", "", join.data(), join.size());
  const Bytes& reply = GetParam().reply;
  EXPECT_TRUE(Kiv::parseHandshakeReply(context, reply.data(), reply.size()).empty());
  EXPECT_TRUE(logs.contains(GetParam().log, LOG_LEVEL_ERROR)) << GetParam().log;
  // A refused reply must not leave a usable session key behind.
  EXPECT_EQ(context.sessionCipher(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Replies, HandshakeRejectTest, ::testing::ValuesIn(rejectCases()),
                         [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

TEST(HandshakeRejectTest, EmptyReplyIsRefusedSilently) {
  Kiv::HandshakeContext context;
  EXPECT_TRUE(Kiv::parseHandshakeReply(context, nullptr, 0).empty());
}

// The length is that of the whole token, two equal halves: 32 for a key that fits one block, 64
// for the longer ones.
struct TokenCase {
  const char* name;
  std::string appKey;
  int length;
};

class UdpTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(UdpTokenTest, TwoCopiesOfTheKeyOneScrambledOneEnciphered) {
  const TokenCase& c = GetParam();
  Kiv::HandshakeContext context;
  // Eight guard bytes beyond the capacity show any write past the end.
  uint8_t token[Kiv::kUdpTokenCapacity + 8];
  memset(token, 0xCC, sizeof(token));
  EXPECT_EQ(Kiv::buildUdpToken(c.appKey, context, token), 0);  // no session key yet

  const Bytes join = joinFrame(4);
  Kiv::buildHandshake(context, c.appKey, c.appKey, "room", "", join.data(), join.size());
  const Bytes reply = serverReply(c.appKey, 0, 0, rawKey());
  ASSERT_FALSE(Kiv::parseHandshakeReply(context, reply.data(), reply.size()).empty());
  memset(token, 0xCC, sizeof(token));
  ASSERT_EQ(Kiv::buildUdpToken(c.appKey, context, token), c.length);
  // Nothing written past the 64-byte token, whatever the key's length.
  for (size_t i = Kiv::kUdpTokenCapacity; i < sizeof(token); ++i) EXPECT_EQ(token[i], 0xCC);

  const size_t half = static_cast<size_t>(c.length / 2);
  Bytes expectedHalf(half, 0);
  // Short keys are filled up with zeros and long ones cut: 11 bytes get five zeros in a half of
  // 16, while 40 or 100 bytes keep their first 32.
  std::copy(c.appKey.begin(), c.appKey.begin() + std::min(half, c.appKey.size()), expectedHalf.begin());
  Bytes first(token, token + half);
  Kiv::unscrambleBytes(first.data(), half, 0);
  EXPECT_EQ(first, expectedHalf);
  Bytes second(token + half, token + 2 * half);
  Bytes session = rawKey();
  Kiv::scrambleBytes(session.data(), 32, 1);
  // A half is always one or two whole blocks, so there is no tail to unscramble.
  ecb(session.data(), second.data(), half / 16, false);
  EXPECT_EQ(second, expectedHalf);
}

INSTANTIATE_TEST_SUITE_P(AppKeys, UdpTokenTest,
                         ::testing::Values(TokenCase{"Key11", kKey11, 32}, TokenCase{"Key32", kKey32, 64},
                                           TokenCase{"Key40", kKey40, 64},
                                           TokenCase{"Key100", std::string(100, 'z'), 64}),
                         [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

TEST(MessageProtectionTest, TwentyFourByteFrameHasOneBlockAndFourScrambledBytes) {
  const Bytes key = rawKey();
  // Here the key goes into the cipher as it is, without the scrambling that a session key gets, so
  // the same bytes serve for the check with OpenSSL.
  Kiv::AesContext cipher;
  Kiv::aesInitContext(&cipher, key.data());
  Bytes frame(24);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(3 * i);
  const Bytes plain = frame;
  Kiv::protectFrame(cipher, frame.data(), frame.size());
  // Protection begins after the 4-byte length, which leaves one block at 4 to 19 and a tail at 20
  // to 23.
  Bytes block(plain.begin() + 4, plain.begin() + 20);
  ecb(key.data(), block.data(), 1, true);
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 20), block);
  Bytes tail(plain.begin() + 20, plain.end());
  Kiv::scrambleBytes(tail.data(), 4, 1);
  EXPECT_EQ(Bytes(frame.begin() + 20, frame.end()), tail);
  Kiv::unprotectFrame(cipher, frame.data(), frame.size());
  EXPECT_EQ(frame, plain);
}

}  // namespace

/*
 * Checks the AES-256 block cipher, the Base64 decoder and the byte scrambler against published
 * vectors, OpenSSL and their own inverses. The cipher and the scrambler work in place, so the
 * tests keep a copy or a known pattern of the input to compare with. The Base64 tests also pin
 * down what happens with short output buffers and cut-off input. The scrambler tests read the
 * table itself, so they hold for any table whose rows keep their pairs disjoint.
 */
#include "foundation/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/scrambler_table.h"

namespace Kiv {
namespace {

// Takes two digits at a time and drops an odd last one: "abc" gives the single byte 0xab.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Aes256, Fips197AppendixC3) {
  auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto plain = hex("00112233445566778899aabbccddeeff");
  auto expected = hex("8ea2b7ca516745bfeafc49904b496089");
  AesContext context;
  aesInitContext(&context, key.data());
  uint8_t block[16];
  memcpy(block, plain.data(), 16);
  aesEcbEncrypt(&context, block);
  EXPECT_EQ(0, memcmp(block, expected.data(), 16));
  aesEcbDecrypt(&context, block);
  EXPECT_EQ(0, memcmp(block, plain.data(), 16));
}

TEST(Aes256, MatchesOpenSslOnRandomKeysAndBlocks) {
  // The fixed seed gives the same keys and blocks on each run, so the round number in a failure
  // message is enough to reproduce it.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    // theirs is larger than a block because EVP_EncryptUpdate may in general write up to a block
    // less one byte more than its input.
    uint8_t key[32], block[16], ours[16], theirs[32];
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    AesContext context;
    aesInitContext(&context, key);
    memcpy(ours, block, 16);
    aesEcbEncrypt(&context, ours);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr));
    // One full ECB block comes straight out of the update call, so no final call is needed. The
    // check of n confirms that exactly 16 bytes were written.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, theirs, &n, block, 16));
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(16, n);
    ASSERT_EQ(0, memcmp(ours, theirs, 16)) << "round " << round;

    aesEcbDecrypt(&context, ours);
    ASSERT_EQ(0, memcmp(ours, block, 16)) << "round " << round;
  }
}

struct Base64Case {
  const char* text;
  const char* decoded;
};

TEST(Base64Decode, Rfc4648Vectors) {
  const Base64Case cases[] = {
      {"", ""},         {"Zg==", "f"},     {"Zm8=", "fo"},        {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
  };
  for (const auto& c : cases) {
    uint8_t out[64] = {};
    size_t n = base64Decode(c.text, out, sizeof(out));
    // strlen can give the expected size because none of these vectors decodes to a zero byte.
    EXPECT_EQ(strlen(c.decoded), n) << c.text;
    EXPECT_EQ(std::string(c.decoded), std::string(reinterpret_cast<char*>(out), n)) << c.text;
  }
}

// Each character carries 6 bits and only whole bytes count: "QUI=" has 18 bits and gives 2 bytes,
// "QQ==" has 12 and gives 1.
TEST(Base64Decode, LastGroupPaddingGivesThreeTwoOrOneBytes) {
  uint8_t out[8];
  EXPECT_EQ(3u, base64Decode("QUJD", out, sizeof(out)));
  EXPECT_EQ(2u, base64Decode("QUI=", out, sizeof(out)));
  EXPECT_EQ(1u, base64Decode("QQ==", out, sizeof(out)));
}

TEST(Base64Decode, NeverWritesPastOutputNorReadsPastInput) {
  // Output bound: 8 groups of input into a 5-byte buffer with guard bytes behind it.
  uint8_t out[5 + 8];
  memset(out, 0xAA, sizeof(out));
  // The 32 characters would decode to 24 bytes. The result must be the 5 that fit, with the cut
  // falling inside the second group.
  EXPECT_EQ(5u, base64Decode("Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFy", out, 5));
  for (size_t i = 5; i < sizeof(out); ++i) EXPECT_EQ(0xAA, out[i]);

  // Truncated groups stop at the terminator (the heap copy lets ASan see any over-read).
  const char* truncated[] = {"Z", "Zm", "Zm9", "Zm9vY", "Zm9vYm", "Zm9vYmF"};
  // Without padding, k characters give 6k/8 bytes rounded down: "Zm9vY" has 30 bits, so 3 bytes.
  const size_t expected[] = {0, 1, 2, 3, 4, 5};
  for (size_t i = 0; i < sizeof(truncated) / sizeof(truncated[0]); ++i) {
    // The + 1 takes the terminator along, and the vector ends right behind it.
    std::vector<char> text(truncated[i], truncated[i] + strlen(truncated[i]) + 1);
    uint8_t buffer[16];
    EXPECT_EQ(expected[i], base64Decode(text.data(), buffer, sizeof(buffer))) << truncated[i];
  }
  uint8_t buffer[16];
  EXPECT_EQ(0u, base64Decode(nullptr, buffer, sizeof(buffer)));
  // Characters outside the alphabet are not rejected, only decoded as all-ones bits.
  EXPECT_EQ(3u, base64Decode("!!!!", buffer, sizeof(buffer)));
}

TEST(Scrambler, TableRowsPairEachByteAtMostOnce) {
  for (int row = 0; row < 2; ++row) {
    std::set<uint8_t> seen(std::begin(kScramblerTable[row]), std::end(kScramblerTable[row]));
    // A set drops duplicates, so a full count means that no byte is in two pairs. Otherwise
    // swapping twice might not give the first byte back.
    EXPECT_EQ(static_cast<size_t>(2 * kScramblerPairsPerRow), seen.size()) << "row " << row;
  }
}

TEST(Scrambler, RoundTripsAll256ByteValuesInBothRows) {
  for (int row = 0; row < 2; ++row) {
    uint8_t data[256];
    for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i);
    // All 256 values go in once, so 256 distinct results prove that no two inputs collide, which
    // unscrambling depends on.
    scrambleBytes(data, sizeof(data), row);
    std::set<uint8_t> distinct(data, data + 256);
    EXPECT_EQ(256u, distinct.size()) << "scrambling must be a permutation";
    unscrambleBytes(data, sizeof(data), row);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(i, data[i]) << "row " << row;

    // Wraps the same array, restored by the loop above, and checks that the buffer variants undo
    // each other as well.
    ByteBuffer buffer{data, sizeof(data)};
    unscrambleBuffer(scrambleBuffer(buffer, row), row);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(i, data[i]);
  }
}

// swapBytePair is tried alone first, in both directions, as it does the substitution without the
// XOR.
TEST(Scrambler, SubstitutesPairsAndOnlyXorsOtherBytes) {
  const uint8_t first = kScramblerTable[0][0], second = kScramblerTable[0][1];
  uint8_t b = first;
  swapBytePair(&b, 0);
  EXPECT_EQ(second, b);
  swapBytePair(&b, 0);
  EXPECT_EQ(first, b);

  // Find a byte in no pair of row 0.
  std::set<uint8_t> paired(std::begin(kScramblerTable[0]), std::end(kScramblerTable[0]));
  // Starts at 0 and takes the first value missing from the row. This ends only because a row
  // doesn't hold all 256 byte values.
  uint8_t loner = 0;
  while (paired.count(loner)) ++loner;
  uint8_t x = loner;
  scrambleBytes(&x, 1, 0);
  EXPECT_EQ(static_cast<uint8_t>(loner ^ kScramblerXor), x);
}

}  // namespace
}  // namespace Kiv

#include "foundation/crypto.h"

#include <cstring>

#include "foundation/scrambler_table.h"

namespace Kiv {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Index(char c) {
  const char* at = c != '\0' ? strchr(kBase64Alphabet, c) : nullptr;
  return at != nullptr ? static_cast<int>(at - kBase64Alphabet) : -1;
}

}  // namespace

size_t base64Decode(const char* text, uint8_t* out, size_t out_size) {
  if (text == nullptr || out == nullptr) return 0;
  size_t i = 0;
  const char* group = text;
  while (group[0] != '\0') {
    // A short last group reads only up to the terminator; missing characters count as padding.
    char c[4];
    for (int k = 0; k < 4; ++k) c[k] = (k == 0 || c[k - 1] != '\0') ? group[k] : '\0';
    const int i0 = base64Index(c[0]), i1 = base64Index(c[1]);
    const int i2 = base64Index(c[2]), i3 = base64Index(c[3]);
    if (c[1] == '\0' || i >= out_size) return i;  // a lone character carries no byte
    out[i] = static_cast<uint8_t>((i0 << 2) | ((i1 >> 4) & 0x03));
    if (c[2] == '=' || c[2] == '\0') return i + 1;
    if (i + 1 >= out_size) return i + 1;
    out[i + 1] = static_cast<uint8_t>((i1 << 4) | ((i2 >> 2) & 0x0F));
    if (c[3] == '=' || c[3] == '\0') return i + 2;
    if (i + 2 >= out_size) return i + 2;
    out[i + 2] = static_cast<uint8_t>((i2 << 6) | i3);
    i += 3;
    group += 4;
  }
  return i;
}

void swapBytePair(uint8_t* byte, int row) {
  const uint8_t* pairs = kScramblerTable[row & 1];
  for (int k = 0; k < kScramblerPairsPerRow; ++k) {
    if (*byte == pairs[2 * k]) {
      *byte = pairs[2 * k + 1];
      return;
    }
    if (*byte == pairs[2 * k + 1]) {
      *byte = pairs[2 * k];
      return;
    }
  }
}

void scrambleBytes(uint8_t* data, size_t length, int row) {
  for (size_t i = 0; i < length; ++i) {
    swapBytePair(&data[i], row);
    data[i] ^= kScramblerXor;
  }
}

void unscrambleBytes(uint8_t* data, size_t length, int row) {
  for (size_t i = 0; i < length; ++i) {
    data[i] ^= kScramblerXor;
    swapBytePair(&data[i], row);
  }
}

ByteBuffer& scrambleBuffer(ByteBuffer& buffer, int row) {
  scrambleBytes(buffer.data, buffer.length, row);
  return buffer;
}

ByteBuffer& unscrambleBuffer(ByteBuffer& buffer, int row) {
  unscrambleBytes(buffer.data, buffer.length, row);
  return buffer;
}

// ---- AES-256 (FIPS-197), one block at a time ----
namespace {

constexpr int kRounds = 14;
constexpr int kKeyWords = 8;

constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

struct InverseSbox {
  uint8_t table[256];
  constexpr InverseSbox() : table() {
    for (int i = 0; i < 256; ++i) table[kSbox[i]] = static_cast<uint8_t>(i);
  }
};
constexpr InverseSbox kInverseSbox;

constexpr uint8_t kRcon[8] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

inline uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b != 0) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

uint32_t subWord(uint32_t w) {
  return (static_cast<uint32_t>(kSbox[w >> 24]) << 24) | (static_cast<uint32_t>(kSbox[(w >> 16) & 0xff]) << 16) |
         (static_cast<uint32_t>(kSbox[(w >> 8) & 0xff]) << 8) | kSbox[w & 0xff];
}

uint32_t rotWord(uint32_t w) { return (w << 8) | (w >> 24); }

// The state is kept column-major as in FIPS-197: state[r + 4c] = block[r + 4c].
void addRoundKey(uint8_t state[16], const uint32_t* w) {
  for (int c = 0; c < 4; ++c) {
    state[4 * c + 0] ^= static_cast<uint8_t>(w[c] >> 24);
    state[4 * c + 1] ^= static_cast<uint8_t>(w[c] >> 16);
    state[4 * c + 2] ^= static_cast<uint8_t>(w[c] >> 8);
    state[4 * c + 3] ^= static_cast<uint8_t>(w[c]);
  }
}

void shiftRows(uint8_t s[16]) {
  uint8_t t[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t[r + 4 * c] = s[r + 4 * ((c + r) % 4)];
  memcpy(s, t, 16);
}

void invShiftRows(uint8_t s[16]) {
  uint8_t t[16];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) t[r + 4 * ((c + r) % 4)] = s[r + 4 * c];
  memcpy(s, t, 16);
}

void mixColumns(uint8_t s[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = static_cast<uint8_t>(xtime(a0) ^ (xtime(a1) ^ a1) ^ a2 ^ a3);
    col[1] = static_cast<uint8_t>(a0 ^ xtime(a1) ^ (xtime(a2) ^ a2) ^ a3);
    col[2] = static_cast<uint8_t>(a0 ^ a1 ^ xtime(a2) ^ (xtime(a3) ^ a3));
    col[3] = static_cast<uint8_t>((xtime(a0) ^ a0) ^ a1 ^ a2 ^ xtime(a3));
  }
}

void invMixColumns(uint8_t s[16]) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    col[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
    col[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
    col[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
    col[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
  }
}

void aesExpandKey(AesContext* context, const uint8_t key[32]) {
  uint32_t* w = context->round_keys;
  for (int i = 0; i < kKeyWords; ++i) {
    w[i] = (static_cast<uint32_t>(key[4 * i]) << 24) | (static_cast<uint32_t>(key[4 * i + 1]) << 16) |
           (static_cast<uint32_t>(key[4 * i + 2]) << 8) | key[4 * i + 3];
  }
  for (int i = kKeyWords; i < 4 * (kRounds + 1); ++i) {
    uint32_t temp = w[i - 1];
    if (i % kKeyWords == 0)
      temp = subWord(rotWord(temp)) ^ (static_cast<uint32_t>(kRcon[i / kKeyWords]) << 24);
    else if (i % kKeyWords == 4)
      temp = subWord(temp);
    w[i] = w[i - kKeyWords] ^ temp;
  }
}

void aesEncryptBlock(const AesContext* context, uint8_t block[16]) {
  const uint32_t* w = context->round_keys;
  addRoundKey(block, w);
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < 16; ++i) block[i] = kSbox[block[i]];
    shiftRows(block);
    if (round != kRounds) mixColumns(block);
    addRoundKey(block, w + 4 * round);
  }
}

void aesDecryptBlock(const AesContext* context, uint8_t block[16]) {
  const uint32_t* w = context->round_keys;
  addRoundKey(block, w + 4 * kRounds);
  for (int round = kRounds - 1; round >= 0; --round) {
    invShiftRows(block);
    for (int i = 0; i < 16; ++i) block[i] = kInverseSbox.table[block[i]];
    addRoundKey(block, w + 4 * round);
    if (round != 0) invMixColumns(block);
  }
}

}  // namespace

void aesInitContext(AesContext* context, const uint8_t key[32]) { aesExpandKey(context, key); }
void aesEcbEncrypt(const AesContext* context, uint8_t block[16]) { aesEncryptBlock(context, block); }
void aesEcbDecrypt(const AesContext* context, uint8_t block[16]) { aesDecryptBlock(context, block); }

}  // namespace Kiv

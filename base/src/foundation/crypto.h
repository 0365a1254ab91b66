// Byte-level primitives of the server connection: base64 decoding, the byte scrambler and AES-256 on
// single 16-byte blocks (ECB).
#ifndef KIV_FOUNDATION_CRYPTO_H_
#define KIV_FOUNDATION_CRYPTO_H_

#include <cstddef>
#include <cstdint>

namespace Kiv {

// Decodes whole 4-character groups of `text` into `out`, writing at most `out_size` bytes and never
// reading past the text's terminator. Returns the byte count.
size_t base64Decode(const char* text, uint8_t* out, size_t out_size);

void swapBytePair(uint8_t* byte, int row);
void scrambleBytes(uint8_t* data, size_t length, int row);
void unscrambleBytes(uint8_t* data, size_t length, int row);

struct ByteBuffer {
  uint8_t* data;
  size_t length;
};
ByteBuffer& scrambleBuffer(ByteBuffer& buffer, int row);
ByteBuffer& unscrambleBuffer(ByteBuffer& buffer, int row);

struct AesContext {
  uint32_t round_keys[60];  // AES-256: 15 round keys of 4 words
};

void aesInitContext(AesContext* context, const uint8_t key[32]);
void aesEcbEncrypt(const AesContext* context, uint8_t block[16]);
void aesEcbDecrypt(const AesContext* context, uint8_t block[16]);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_CRYPTO_H_

// Byte-level primitives of the server connection: base64 decoding, the byte scrambler and AES-256 on
// single 16-byte blocks (ECB).
#ifndef KIV_FOUNDATION_CRYPTO_H_
#define KIV_FOUNDATION_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <memory>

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

// An AES-256 key ready for use; copies hold the same key. One context may be used from several
// threads at once.
class AesContext {
 public:
  AesContext();
  ~AesContext();
  AesContext(const AesContext& other);
  AesContext& operator=(const AesContext& other);

  struct Engine;

 private:
  friend void aesInitContext(AesContext* context, const uint8_t key[32]);
  friend void aesEcbEncryptBlocks(const AesContext* context, uint8_t* data, size_t blocks);
  friend void aesEcbDecryptBlocks(const AesContext* context, uint8_t* data, size_t blocks);
  uint8_t key_[32] = {};
  bool keyed_ = false;
  std::unique_ptr<Engine> engine_;
};

// A context without a key leaves the bytes as they are.
void aesInitContext(AesContext* context, const uint8_t key[32]);
void aesEcbEncrypt(const AesContext* context, uint8_t block[16]);
void aesEcbDecrypt(const AesContext* context, uint8_t block[16]);
// `blocks` consecutive 16-byte blocks in place, each on its own (ECB).
void aesEcbEncryptBlocks(const AesContext* context, uint8_t* data, size_t blocks);
void aesEcbDecryptBlocks(const AesContext* context, uint8_t* data, size_t blocks);

}  // namespace Kiv

#endif  // KIV_FOUNDATION_CRYPTO_H_

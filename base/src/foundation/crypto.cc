/*
 * Decodes base64 text, scrambles bytes with a table and an XOR, and runs AES-256 over whole blocks
 * in place. The buffer forms of the scrambler go through scrambleBytes and unscrambleBytes, which
 * work byte by byte through swapBytePair. The single-block AES calls go through the multi-block
 * ones, which hand the data to the context's Engine. A context must be keyed with aesInitContext,
 * or copied from a keyed one, before it changes any data.
 */
#include "foundation/crypto.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/scrambler_table.h"

namespace Kiv {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The terminator is excluded first because strchr would find it at the end of the alphabet and
// give index 64.
int base64Index(char c) {
  const char* at = c != '\0' ? strchr(kBase64Alphabet, c) : nullptr;
  return at != nullptr ? static_cast<int>(at - kBase64Alphabet) : -1;
}

}  // namespace

// Each group of four 6-bit values gives three bytes: "TWFu" has the indices 19, 22, 5 and 46,
// which pack into 77, 97 and 110. "TWE=" stops after two bytes and "TQ==" after one. A full output
// buffer ends decoding early with the count so far.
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

// Exchanges the byte with its partner in the row, or leaves it alone if no pair holds it. Only the
// lowest bit of `row` counts, so rows 0 and 2 are the same.
void swapBytePair(uint8_t* byte, int row) {
  const uint8_t* pairs = kScramblerTable[row & 1];
  for (int k = 0; k < kScramblerPairsPerRow; ++k) {
    if (*byte == pairs[2 * k]) {
      *byte = pairs[2 * k + 1];
      // Without this return the next test would match the new value and swap it straight back.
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

// Undoes scrambleBytes by taking its steps in reverse order, XOR first and then the swap. It must
// be given a row of the same parity as the one used for scrambling.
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

// ---- AES-256 (FIPS-197) in ECB, on OpenSSL's EVP (hardware AES where the CPU has it) ----

struct AesContext::Engine {
  std::mutex mutex;  // one cipher context serves every thread that protects with this key
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;

  // Prepares one cipher context per direction, so the key schedule is set up once and not for each
  // call. A direction that fails to initialise is left null, and run then leaves the data
  // unchanged.
  explicit Engine(const uint8_t key[32]) : encrypt(EVP_CIPHER_CTX_new()), decrypt(EVP_CIPHER_CTX_new()) {
    if (encrypt != nullptr && EVP_EncryptInit_ex(encrypt, EVP_aes_256_ecb(), nullptr, key, nullptr) == 1) {
      // Padding is off because run never makes a final call: with padding on, decryption would
      // hold back the last block.
      EVP_CIPHER_CTX_set_padding(encrypt, 0);
    } else {
      EVP_CIPHER_CTX_free(encrypt);
      encrypt = nullptr;
    }
    if (decrypt != nullptr && EVP_DecryptInit_ex(decrypt, EVP_aes_256_ecb(), nullptr, key, nullptr) == 1) {
      EVP_CIPHER_CTX_set_padding(decrypt, 0);
    } else {
      EVP_CIPHER_CTX_free(decrypt);
      decrypt = nullptr;
    }
  }
  ~Engine() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }

  // Transforms the data in place. The lock is held across all slices, since an EVP context must
  // not be used by two threads at once.
  void run(bool forward, uint8_t* data, size_t blocks) {
    EVP_CIPHER_CTX* ctx = forward ? encrypt : decrypt;
    if (ctx == nullptr || data == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    // EVP takes int lengths: large buffers go in slices.
    constexpr size_t kSliceBlocks = size_t{1} << 26;
    // A full slice is 67,108,864 blocks, or 1,073,741,824 bytes, which still fits the int length.
    while (blocks > 0) {
      const size_t n = blocks < kSliceBlocks ? blocks : kSliceBlocks;
      int out = 0;
      const int in = static_cast<int>(n * 16);
      if ((forward ? EVP_EncryptUpdate(ctx, data, &out, data, in) : EVP_DecryptUpdate(ctx, data, &out, data, in)) != 1) {
        return;
      }
      data += n * 16;
      blocks -= n;
    }
  }
};

AesContext::AesContext() = default;
AesContext::~AesContext() = default;

AesContext::AesContext(const AesContext& other) { *this = other; }

// The Engine cannot be shared through a unique_ptr, so the copy builds its own from the key bytes,
// with its own lock. Copying an unkeyed context drops any engine this one had.
AesContext& AesContext::operator=(const AesContext& other) {
  if (this == &other) return *this;
  memcpy(key_, other.key_, sizeof(key_));
  keyed_ = other.keyed_;
  engine_ = keyed_ ? std::make_unique<Engine>(key_) : nullptr;
  return *this;
}

// Keying again replaces the engine. This happens outside the engine's lock, so no other thread may
// be using the context meanwhile.
void aesInitContext(AesContext* context, const uint8_t key[32]) {
  if (context == nullptr || key == nullptr) return;
  memcpy(context->key_, key, sizeof(context->key_));
  context->keyed_ = true;
  context->engine_ = std::make_unique<AesContext::Engine>(key);
}

void aesEcbEncrypt(const AesContext* context, uint8_t block[16]) { aesEcbEncryptBlocks(context, block, 1); }
void aesEcbDecrypt(const AesContext* context, uint8_t block[16]) { aesEcbDecryptBlocks(context, block, 1); }

void aesEcbEncryptBlocks(const AesContext* context, uint8_t* data, size_t blocks) {
  if (context != nullptr && context->engine_) context->engine_->run(true, data, blocks);
}

void aesEcbDecryptBlocks(const AesContext* context, uint8_t* data, size_t blocks) {
  if (context != nullptr && context->engine_) context->engine_->run(false, data, blocks);
}

}  // namespace Kiv

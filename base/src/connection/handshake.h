// The handshake with a media server and the protection of every later TCP message.
//
// These ciphers obscure the traffic; they do not protect it. The handshake key is derived from the
// application key, which the same message carries in plain text; ECB on single blocks and the byte
// scrambler hide nothing from anyone who reads this code. They stay exactly as they are because the
// media servers speak them.
#ifndef KIV_CONNECTION_HANDSHAKE_H_
#define KIV_CONNECTION_HANDSHAKE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/crypto.h"

namespace Kiv {

inline constexpr size_t kHandshakeReplyMin = 64;
inline constexpr size_t kUdpTokenCapacity = 64;

// One per room connection. The handshake key and strings are written only by the event worker; the
// session cipher is read by every sender and replaced whole when a reply is accepted.
class HandshakeContext {
 public:
  HandshakeContext() = default;
  HandshakeContext(const HandshakeContext&) = delete;
  HandshakeContext& operator=(const HandshakeContext&) = delete;

  AesContext handshakeCipher{};
  uint8_t k1[32] = {};
  uint8_t rawSessionKey[32] = {};
  std::string s1, s2, s3, s4;

  // Null until a reply was accepted.
  std::shared_ptr<const AesContext> sessionCipher() const;
  void installSessionCipher(std::shared_ptr<const AesContext> cipher);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const AesContext> session_;
};

// Derives K1 from s1 (not empty) and expands it into the handshake cipher.
void deriveHandshakeKey(HandshakeContext& context);

// The handshake request carrying `joinFrame` (its own big-endian length equals `joinLength`).
// Empty when s1, s2 or s3 is empty.
std::vector<uint8_t> buildHandshake(HandshakeContext& context, const std::string& s1, const std::string& s2,
                                    const std::string& s3, const std::string& s4, const uint8_t* joinFrame,
                                    size_t joinLength);

// Checks and deciphers a handshake reply (in a copy) and installs the session cipher. Returns the
// embedded join acknowledgement frame; empty on any error (each logged).
std::vector<uint8_t> parseHandshakeReply(HandshakeContext& context, const uint8_t* reply, size_t length);

// The UDP token from the application key and the installed session cipher: 32 bytes for an
// 11-character key, else 64. Returns the token length, 0 without a session cipher.
int buildUdpToken(const std::string& appKey, const HandshakeContext& context,
                  uint8_t token[kUdpTokenCapacity]);

// Whole 16-byte blocks under AES-256-ECB, the remaining length mod 16 bytes through scrambler row 1.
void protectBytes(const AesContext& cipher, uint8_t* data, size_t length);
void unprotectBytes(const AesContext& cipher, uint8_t* data, size_t length);

// A TCP message after the handshake: the 4-byte length stays plain, the rest is (un)protected in
// place. Frames shorter than the length field are left alone.
void protectFrame(const AesContext& cipher, uint8_t* frame, size_t length);
void unprotectFrame(const AesContext& cipher, uint8_t* frame, size_t length);

}  // namespace Kiv

#endif  // KIV_CONNECTION_HANDSHAKE_H_

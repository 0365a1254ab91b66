/*
 * Builds the opening message of a TCP connection, reads its reply and derives the keys on the way.
 * buildHandshake must run first, since it derives the handshake cipher that parseHandshakeReply
 * needs to open the reply. That reply ends in the session key, whose cipher is then installed in
 * the context for buildUdpToken and other users. Only the session cipher is guarded by the mutex;
 * the remaining context fields are used here without a lock.
 */
#include "connection/handshake.h"

#include <cstring>

#include "connection/protocol_header.h"
#include "foundation/log_front.h"

namespace Kiv {

// Hands out shared ownership, so a cipher in use stays alive when installSessionCipher replaces
// it.
std::shared_ptr<const AesContext> HandshakeContext::sessionCipher() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_;
}

void HandshakeContext::installSessionCipher(std::shared_ptr<const AesContext> cipher) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = std::move(cipher);
}

// Works in place and keeps the length. Of 40 bytes, 32 are encrypted as two AES blocks and the
// last 8 are scrambled; unprotectBytes must split the data the same way.
void protectBytes(const AesContext& cipher, uint8_t* data, size_t length) {
  const size_t blocks = length / 16;
  aesEcbEncryptBlocks(&cipher, data, blocks);
  if (length % 16 != 0) scrambleBytes(data + 16 * blocks, length % 16, 1);
}

void unprotectBytes(const AesContext& cipher, uint8_t* data, size_t length) {
  const size_t blocks = length / 16;
  aesEcbDecryptBlocks(&cipher, data, blocks);
  if (length % 16 != 0) unscrambleBytes(data + 16 * blocks, length % 16, 1);
}

void protectFrame(const AesContext& cipher, uint8_t* frame, size_t length) {
  // The length field stays readable, so a receiver can find the end of a frame before decrypting
  // it.
  if (frame == nullptr || length <= kTcpLengthSize) return;
  protectBytes(cipher, frame + kTcpLengthSize, length - kTcpLengthSize);
}

void unprotectFrame(const AesContext& cipher, uint8_t* frame, size_t length) {
  if (frame == nullptr || length <= kTcpLengthSize) return;
  unprotectBytes(cipher, frame + kTcpLengthSize, length - kTcpLengthSize);
}

// Makes 32 key bytes from s1. A short text is repeated: 10 bytes grow to 40, of which 32 are used.
// A longer one is folded by addition modulo 256: of 70 bytes, the first 32 are copied, the next 32
// added, and the last 6 added to k1[0] to k1[5]. An empty s1 leaves key and cipher as they were.
void deriveHandshakeKey(HandshakeContext& context) {
  const std::string& s1 = context.s1;
  const size_t n = s1.size();
  if (n == 0) return;
  if (n < 32) {
    std::string t = s1;
    while (t.size() <= 31) t += s1;
    memcpy(context.k1, t.data(), 32);
  } else {
    memcpy(context.k1, s1.data(), 32);
    size_t offset = 32;
    for (; offset + 32 <= n; offset += 32) {
      for (size_t i = 0; i < 32; ++i) context.k1[i] = static_cast<uint8_t>(context.k1[i] + s1[offset + i]);
    }
    for (size_t i = 0; offset + i < n; ++i) {
      context.k1[i] = static_cast<uint8_t>(context.k1[i] + s1[offset + i]);
    }
  }
  aesInitContext(&context.handshakeCipher, context.k1);
}

namespace {

void appendBe32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t word[4];
  writeBe32(word, value);
  out.insert(out.end(), word, word + 4);
}

void appendString(std::vector<uint8_t>& out, const std::string& text) {
  appendBe32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::vector<uint8_t> buildHandshake(HandshakeContext& context, const std::string& s1, const std::string& s2,
                                    const std::string& s3, const std::string& s4, const uint8_t* joinFrame,
                                    size_t joinLength) {
  if (s1.empty() || s2.empty() || s3.empty()) return {};
  if (joinLength > 0 && joinFrame == nullptr) return {};
  context.s1 = s1;
  context.s2 = s2;
  context.s3 = s3;
  context.s4 = s4;
  deriveHandshakeKey(context);

  // The 24 is six 4-byte words: the total itself, four string lengths and the join length. The
  // 64-bit sum is checked before it is narrowed.
  const uint64_t total = s1.size() + s2.size() + s3.size() + s4.size() + joinLength + 24;
  if (total > kMaxTcpFrameLength) return {};
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(total));
  appendBe32(out, static_cast<uint32_t>(total));
  appendString(out, s1);
  appendString(out, s2);
  appendString(out, s3);
  appendString(out, s4);
  appendBe32(out, static_cast<uint32_t>(joinLength));
  out.insert(out.end(), joinFrame, joinFrame + joinLength);

  // The total, the length of s1 and s1 stay plain, because the handshake key is derived from s1.
  // Everything after them is protected.
  const size_t plain = 8 + s1.size();
  protectBytes(context.handshakeCipher, out.data() + plain, out.size() - plain);
  return out;
}

std::vector<uint8_t> parseHandshakeReply(HandshakeContext& context, const uint8_t* reply, size_t length) {
  if (reply == nullptr || length == 0) return {};
  if (length < kHandshakeReplyMin) {
    kiv_error_ext_aliyun("the handshake reply len error: %d", static_cast<int>(length));
    return {};
  }
  const uint32_t parsed = readBe32(reply);
  if (parsed != length) {
    kiv_error_ext_aliyun("the handshake reply len is not same as parsed len: %d, %d", static_cast<int>(length),
                         static_cast<int>(parsed));
    return {};
  }
  std::vector<uint8_t> plain(reply, reply + length);
  unprotectBytes(context.handshakeCipher, plain.data() + 4, length - 4);

  const uint32_t ackLength = readBe32(plain.data() + 4);
  // Total length word (4), acknowledgement and session key (32) must fill the reply exactly: an
  // ackLength of 100 requires 136 bytes. The sum is 64-bit so a huge value cannot wrap.
  if (static_cast<uint64_t>(ackLength) + 36 != length) {
    kiv_error_ext_aliyun("the handshake tcp rtp packet len error: %d", static_cast<int>(ackLength));
    return {};
  }
  if ((plain[9] & kResponseBit) == 0) {
    kiv_error_ext_aliyun("the handshake rtp packet ack flag not set");
    return {};
  }
  const uint32_t users = readLe32(plain.data() + 28);
  // Each user entry takes 76 bytes beyond the minimum reply, so 2 users need 152 more.
  if (static_cast<uint64_t>(users) * 76 != length - kHandshakeReplyMin) {
    kiv_error_ext_aliyun("the handshake user num error: %d, %d", static_cast<int>(users), static_cast<int>(length));
    return {};
  }
  memcpy(context.rawSessionKey, plain.data() + length - 32, 32);
  uint8_t key[32];
  memcpy(key, context.rawSessionKey, 32);
  // The cipher is keyed with a scrambled copy, while rawSessionKey keeps the bytes as received.
  scrambleBytes(key, sizeof(key), 1);
  auto cipher = std::make_shared<AesContext>();
  aesInitContext(cipher.get(), key);
  memset(key, 0, sizeof(key));
  // Reached only after the checks above, so a refused reply leaves an earlier session cipher in
  // place.
  context.installSessionCipher(std::move(cipher));
  return std::vector<uint8_t>(plain.begin() + 4, plain.begin() + 4 + ackLength);
}

// Writes the key twice, scrambling the first half and encrypting the second with the session
// cipher. Returns 32 for an 11-character key, otherwise 64, or 0 with a zeroed token while no
// session cipher is installed.
int buildUdpToken(const std::string& appKey, const HandshakeContext& context,
                  uint8_t token[kUdpTokenCapacity]) {
  memset(token, 0, kUdpTokenCapacity);
  const std::shared_ptr<const AesContext> cipher = context.sessionCipher();
  if (!cipher) return 0;
  const size_t length = appKey.size() == 11 ? 32 : 64;
  const size_t half = length / 2;
  // A key longer than half the token is cut to fit each half.
  const size_t copy = appKey.size() < half ? appKey.size() : half;
  memcpy(token, appKey.data(), copy);
  memcpy(token + half, appKey.data(), copy);
  scrambleBytes(token, half, 0);
  // Number of 16-byte blocks in one half: 1 for a token of 32, 2 for 64.
  const size_t blocks = length / 32;
  for (size_t i = 0; i < blocks; ++i) aesEcbEncrypt(cipher.get(), token + half + 16 * i);
  const size_t rest = half - 16 * blocks;
  if (rest > 0) scrambleBytes(token + half + 16 * blocks, rest, 1);
  return static_cast<int>(length);
}

}  // namespace Kiv

// protect/unprotect (AES-256 ECB over whole blocks, the scrambled tail) next to raw OpenSSL EVP
// AES-256-ECB on the same buffers: a command, a datagram-sized packet, a large and a maximum frame.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "connection/handshake.h"
#include "connection/protocol_header.h"
#include "foundation/crypto.h"

namespace {

// Keeps the low byte of each generator draw. A fixed seed per caller makes the buffer identical
// from run to run.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// 32 bytes, the AES-256 key size. The static is built on the first call and then shared, so the
// engine and OpenSSL rows run under the same key.
const std::vector<uint8_t>& key() {
  static const std::vector<uint8_t> k = randomBytes(32, 7);
  return k;
}

void BM_Protect(benchmark::State& state) {
  Kiv::AesContext cipher;
  Kiv::aesInitContext(&cipher, key().data());
  std::vector<uint8_t> data = randomBytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    // Works in place: each pass takes the previous pass's output as its input, so no copy is
    // timed.
    Kiv::protectBytes(cipher, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Unprotect(benchmark::State& state) {
  Kiv::AesContext cipher;
  Kiv::aesInitContext(&cipher, key().data());
  // The input is plain random bytes, not the output of protectBytes.
  std::vector<uint8_t> data = randomBytes(static_cast<size_t>(state.range(0)), 2);
  for (auto _ : state) {
    Kiv::unprotectBytes(cipher, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The whole blocks of the same buffer through one prepared EVP context (the tail is not AES).
void rawOpenSsl(benchmark::State& state, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (encrypt) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key().data(), nullptr);
  } else {
    EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key().data(), nullptr);
  }
  // With padding on, EVP_DecryptUpdate would hold back the last block while it waits for a final
  // call, which this loop never makes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> data = randomBytes(static_cast<size_t>(state.range(0)), 3);
  // Rounds down to full 16-byte blocks: 1392 is 87 blocks and stays as it is, while 1400 would
  // also become 1392.
  const int whole = static_cast<int>(data.size() / 16 * 16);
  for (auto _ : state) {
    int out = 0;
    if (encrypt) {
      EVP_EncryptUpdate(ctx, data.data(), &out, data.data(), whole);
    } else {
      EVP_DecryptUpdate(ctx, data.data(), &out, data.data(), whole);
    }
    benchmark::DoNotOptimize(data.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  // Counts the full buffer, tail included, so the rate has the same byte basis as BM_Protect and
  // BM_Unprotect.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RawOpenSslEncrypt(benchmark::State& state) { rawOpenSsl(state, true); }
void BM_RawOpenSslDecrypt(benchmark::State& state) { rawOpenSsl(state, false); }

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1392)->Arg(16 * 1024)->Arg(256 * 1024)->Arg(static_cast<int64_t>(Kiv::kMaxTcpFrameLength));
}

// Each engine row is registered just before its raw counterpart, so the two print next to each
// other.
BENCHMARK(BM_Protect)->Apply(sizes);
BENCHMARK(BM_RawOpenSslEncrypt)->Apply(sizes);
BENCHMARK(BM_Unprotect)->Apply(sizes);
BENCHMARK(BM_RawOpenSslDecrypt)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();

/*
 * Prepares a generator matrix once per code and then applies it to whole symbols with the vector
 * routines. Create builds the matrix and the constructor expands its repair rows into tables,
 * which encode uses directly. Decode takes the generator rows of the symbols that arrived, inverts
 * that matrix and applies only the rows of the sources that are missing. Both work on the object
 * without changing it, and decode's matrices and tables are local to the call.
 */
#include "ChannelEngine/reed_solomon.h"

#include <isa-l/erasure_code.h>

#include <cstring>

namespace Kiv {
namespace {

// The vector routines take a 32-byte table per matrix coefficient.
constexpr size_t kTableBytesPerCoefficient = 32;

// alpha^e in GF(2^8) with alpha = 2.
uint8_t alphaPower(uint32_t e) {
  uint8_t value = 1;
  // The powers of alpha repeat after 255 steps, so the exponent is reduced first. For e = 8 the
  // doubling overflows a byte and is reduced by the polynomial, giving 0x1D.
  for (uint32_t i = 0; i < e % 255; ++i) value = gf_mul(value, 2);
  return value;
}

// n x k systematic generator, or empty when the top block cannot be inverted.
std::vector<uint8_t> buildGenerator(uint32_t k, uint32_t n) {
  std::vector<uint8_t> power(255);
  for (uint32_t e = 0; e < 255; ++e) power[e] = alphaPower(e);

  // Vandermonde rows at the points 0, alpha^0, alpha^1, ..., alpha^(n-2).
  std::vector<uint8_t> vandermonde(static_cast<size_t>(n) * k, 0);
  vandermonde[0] = 1;
  for (uint32_t row = 1; row < n; ++row) {
    for (uint32_t col = 0; col < k; ++col) {
      // Row 3, column 2 has exponent (3 - 1) * 2 = 4, so the entry is 16.
      vandermonde[row * k + col] = power[((row - 1) * col) % 255];
    }
  }

  // Inverted from a copy, because gf_invert_matrix destroys its input and the product below still
  // needs the Vandermonde rows.
  std::vector<uint8_t> top(vandermonde.begin(), vandermonde.begin() + static_cast<size_t>(k) * k);
  std::vector<uint8_t> topInverse(static_cast<size_t>(k) * k);
  if (gf_invert_matrix(top.data(), topInverse.data(), static_cast<int>(k)) != 0) return {};

  std::vector<uint8_t> generator(static_cast<size_t>(n) * k, 0);
  // The top block times its own inverse is the identity, so these rows are written without
  // computing them.
  for (uint32_t i = 0; i < k; ++i) generator[i * k + i] = 1;
  for (uint32_t row = k; row < n; ++row) {
    for (uint32_t col = 0; col < k; ++col) {
      uint8_t sum = 0;
      for (uint32_t t = 0; t < k; ++t) {
        // Addition in GF(2^8) is XOR, so this accumulates one entry of the matrix product.
        sum ^= gf_mul(vandermonde[row * k + t], topInverse[t * k + col]);
      }
      generator[row * k + col] = sum;
    }
  }
  return generator;
}

}  // namespace

std::unique_ptr<ReedSolomonCode> ReedSolomonCode::Create(uint32_t k, uint32_t n) {
  // Refusing n < k also keeps every later n - k from wrapping around. n == k is allowed and gives
  // a code without repair symbols.
  if (k == 0 || n < k || n > kMaxTotalCount) return nullptr;
  std::vector<uint8_t> generator = buildGenerator(k, n);
  if (generator.empty()) return nullptr;
  return std::unique_ptr<ReedSolomonCode>(new ReedSolomonCode(k, n, std::move(generator)));
}

ReedSolomonCode::ReedSolomonCode(uint32_t k, uint32_t n, std::vector<uint8_t> generator)
    : k_(k), n_(n), generator_(std::move(generator)) {
  const uint32_t repairs = n_ - k_;
  if (repairs > 0) {
    // With k = 10 and n = 14 this is 32 * 10 * 4 = 1280 bytes.
    encodeTables_.resize(kTableBytesPerCoefficient * k_ * repairs);
    ec_init_tables(static_cast<int>(k_), static_cast<int>(repairs),
                   const_cast<uint8_t*>(generator_.data() + static_cast<size_t>(k_) * k_),
                   encodeTables_.data());
  }
}

// repairs[j] receives the symbol with index k + j.
void ReedSolomonCode::encode(size_t length, const uint8_t* const* sources,
                             uint8_t* const* repairs) const {
  const uint32_t repairCount = n_ - k_;
  if (repairCount == 0 || length == 0) return;
  // The vector routine only reads the sources; its interface is not const-qualified.
  ec_encode_data(static_cast<int>(length), static_cast<int>(k_), static_cast<int>(repairCount),
                 const_cast<uint8_t*>(encodeTables_.data()), const_cast<uint8_t**>(sources),
                 const_cast<uint8_t**>(repairs));
}

bool ReedSolomonCode::decode(size_t length, const uint32_t* esis, const uint8_t* const* symbols,
                             uint8_t* const* outputs) const {
  std::vector<bool> seen(n_, false);
  // For each source, its position among the received symbols, or -1. With k = 3 and esis {0, 4, 2}
  // this becomes {0, -1, 2}, so source 1 has to be rebuilt.
  std::vector<int> receivedRowOfSource(k_, -1);
  for (uint32_t r = 0; r < k_; ++r) {
    if (esis[r] >= n_ || seen[esis[r]]) return false;
    seen[esis[r]] = true;
    if (esis[r] < k_) receivedRowOfSource[esis[r]] = static_cast<int>(r);
  }

  // Present sources are copied; the missing ones are rows of the inverted received sub-matrix.
  std::vector<uint32_t> missing;
  for (uint32_t i = 0; i < k_; ++i) {
    if (!outputs[i]) continue;
    if (receivedRowOfSource[i] >= 0) {
      if (outputs[i] != symbols[receivedRowOfSource[i]]) {
        // An output may be the received buffer itself, and then nothing is copied. It must not
        // overlap the buffer of another symbol, which is still read below when a source is
        // missing.
        std::memmove(outputs[i], symbols[receivedRowOfSource[i]], length);
      }
    } else {
      missing.push_back(i);
    }
  }
  if (missing.empty() || length == 0) return true;

  std::vector<uint8_t> received(static_cast<size_t>(k_) * k_);
  for (uint32_t r = 0; r < k_; ++r) {
    // The received symbols equal these rows times the sources, so the inverse of this matrix times
    // the received symbols gives the sources back.
    std::memcpy(&received[r * k_], &generator_[static_cast<size_t>(esis[r]) * k_], k_);
  }
  std::vector<uint8_t> inverse(static_cast<size_t>(k_) * k_);
  if (gf_invert_matrix(received.data(), inverse.data(), static_cast<int>(k_)) != 0) return false;

  std::vector<uint8_t> rows(missing.size() * k_);
  std::vector<uint8_t*> targets(missing.size());
  for (size_t m = 0; m < missing.size(); ++m) {
    // Row i of the inverse rebuilds source i, so the work grows with the number of missing sources
    // only.
    std::memcpy(&rows[m * k_], &inverse[static_cast<size_t>(missing[m]) * k_], k_);
    targets[m] = outputs[missing[m]];
  }
  std::vector<uint8_t> tables(kTableBytesPerCoefficient * k_ * missing.size());
  ec_init_tables(static_cast<int>(k_), static_cast<int>(missing.size()), rows.data(), tables.data());
  ec_encode_data(static_cast<int>(length), static_cast<int>(k_), static_cast<int>(missing.size()),
                 tables.data(), const_cast<uint8_t**>(symbols), targets.data());
  return true;
}

}  // namespace Kiv

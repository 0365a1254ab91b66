// Systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D, generator 2), the one place
// that talks to the GF(2^8) arithmetic library.
//
// The generator matrix is the one of the Rizzo / OpenFEC Reed-Solomon codec: a Vandermonde matrix
// whose rows evaluate at the points 0, 1, alpha, alpha^2, ... (row 0 is (1, 0, ..., 0), row r >= 1
// is alpha^((r-1)*j)), made systematic by multiplying it by the inverse of its top k x k block.
// Repair symbol r (k <= r < n) is row r of that matrix applied to the k source symbols, so the
// repair symbols interoperate with peers using that codec.
#ifndef KIV_CHANNELENGINE_REED_SOLOMON_H_
#define KIV_CHANNELENGINE_REED_SOLOMON_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Kiv {

class ReedSolomonCode {
 public:
  // The field has 256 elements; this code uses at most 255 evaluation points.
  static constexpr uint32_t kMaxTotalCount = 255;

  // k source symbols, n symbols in all (1 <= k <= n <= 255); null for other counts.
  static std::unique_ptr<ReedSolomonCode> Create(uint32_t k, uint32_t n);

  ReedSolomonCode(const ReedSolomonCode&) = delete;
  ReedSolomonCode& operator=(const ReedSolomonCode&) = delete;

  uint32_t sourceCount() const { return k_; }
  uint32_t totalCount() const { return n_; }

  // Entry (row, col) of the systematic n x k generator matrix.
  uint8_t coefficient(uint32_t row, uint32_t col) const { return generator_[row * k_ + col]; }

  // Computes the n - k repair symbols from the k source symbols, each `length` bytes.
  void encode(size_t length, const uint8_t* const* sources, uint8_t* const* repairs) const;

  // Rebuilds source symbols from k received symbols: `esis` holds k distinct symbol indexes
  // below n and `symbols` their data. For every source index i with `outputs[i]` non-null, writes
  // source symbol i there. False when the indexes are not k distinct ones below n.
  bool decode(size_t length, const uint32_t* esis, const uint8_t* const* symbols,
              uint8_t* const* outputs) const;

 private:
  ReedSolomonCode(uint32_t k, uint32_t n, std::vector<uint8_t> generator);

  const uint32_t k_;
  const uint32_t n_;
  const std::vector<uint8_t> generator_;  // n x k, rows 0..k-1 the identity
  std::vector<uint8_t> encodeTables_;     // expanded repair rows for the vector routines
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_REED_SOLOMON_H_

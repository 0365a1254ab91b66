/*
 * Checks ReedSolomonCode from the field arithmetic up to the recovery of lost symbols. The first
 * tests compare products, coefficients and one encoded block with values worked out by hand, so
 * they do not depend on the decoder. The recovery tests fill k source symbols with seeded random
 * bytes, let encode write the n - k repair symbols, hand decode some k of the n and compare its
 * output with the sources. Symbols are numbered sources first, 0 to k - 1, then repairs, k to n -
 * 1.
 */
#include "ChannelEngine/reed_solomon.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <random>
#include <vector>

namespace Kiv {
namespace {

// Doubling 0x80 gives 0x100, which the polynomial brings back into a byte as 0x100 ^ 0x11d = 0x1d.
// 3 * 7 needs no reduction: 7 ^ 14 = 9, where ordinary arithmetic would give 21.
TEST(ReedSolomonFieldTest, UsesPolynomial0x11dWithGenerator2) {
  EXPECT_EQ(gf_mul(2, 0x80), 0x1d);
  EXPECT_EQ(gf_mul(3, 7), 9);
  EXPECT_EQ(gf_mul(gf_inv(0x53), 0x53), 1);
}

// Rows worked out by hand from the definition: evaluation points 0, 1, 2, 4, ..., systematic
// form = Lagrange basis of the first k points evaluated at the repair points.
TEST(ReedSolomonCodeTest, RepairRowsMatchHandComputedValues) {
  struct Case {
    // row counts from the top of the whole n-row matrix, so a repair row is k or higher; expected
    // holds its k coefficients.
    uint32_t k, n, row;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {1, 2, 1, {0x01}},              // one source: every repair is a copy
      {2, 3, 2, {0x03, 0x02}},        // L0(2) = 2 + 1, L1(2) = 2
      {3, 4, 3, {0x0f, 0x08, 0x06}},  // L0(4) = 5*6/2, L1(4) = 4*6/3, L2(4) = 4*5/6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " n=" << c.n);
    auto code = ReedSolomonCode::Create(c.k, c.n);
    ASSERT_TRUE(code);
    for (uint32_t col = 0; col < c.k; ++col) EXPECT_EQ(code->coefficient(c.row, col), c.expected[col]);
  }
}

TEST(ReedSolomonCodeTest, EncodesKnownVector) {
  auto code = ReedSolomonCode::Create(2, 3);
  ASSERT_TRUE(code);
  const uint8_t s0[] = {0x01, 0x00, 0xff};
  const uint8_t s1[] = {0x80, 0x01, 0x00};
  uint8_t repair[3] = {};
  const uint8_t* sources[] = {s0, s1};
  uint8_t* repairs[] = {repair};
  code->encode(sizeof(repair), sources, repairs);
  // 3*s0 + 2*s1 byte by byte: 3*1 ^ 2*0x80 = 3 ^ 0x1d; 0 ^ 2; 3*0xff ^ 0 = 0xff ^ 0xe3.
  EXPECT_EQ(repair[0], 0x1e);
  EXPECT_EQ(repair[1], 0x02);
  // The 0xe3 is 2 * 0xff, that is 0x1fe ^ 0x11d.
  EXPECT_EQ(repair[2], 0x1c);
}

TEST(ReedSolomonCodeTest, TopBlockIsIdentity) {
  for (auto [k, n] : {std::pair{1u, 1u}, {10u, 20u}, {30u, 60u}, {100u, 255u}}) {
    auto code = ReedSolomonCode::Create(k, n);
    ASSERT_TRUE(code) << k << " " << n;
    for (uint32_t r = 0; r < k; ++r) {
      for (uint32_t c = 0; c < k; ++c) ASSERT_EQ(code->coefficient(r, c), r == c ? 1 : 0);
    }
  }
}

TEST(ReedSolomonCodeTest, RefusesCountsOutsideTheField) {
  EXPECT_FALSE(ReedSolomonCode::Create(0, 5));
  EXPECT_FALSE(ReedSolomonCode::Create(5, 4));
  // 256 is the first total that is refused, while k equal to n is accepted and leaves no repair
  // symbols.
  EXPECT_FALSE(ReedSolomonCode::Create(10, 256));
  EXPECT_TRUE(ReedSolomonCode::Create(255, 255));
}

struct Block {
  std::vector<std::vector<uint8_t>> symbols;  // n symbols
};

Block encodeRandomBlock(const ReedSolomonCode& code, size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  Block block;
  // Every symbol gets its full length before a pointer is taken, because encode writes the repairs
  // straight into these vectors and a later resize could move their bytes.
  block.symbols.assign(code.totalCount(), std::vector<uint8_t>(length));
  for (uint32_t i = 0; i < code.sourceCount(); ++i) {
    for (auto& byte : block.symbols[i]) byte = static_cast<uint8_t>(rng());
  }
  std::vector<const uint8_t*> sources;
  std::vector<uint8_t*> repairs;
  for (uint32_t i = 0; i < code.sourceCount(); ++i) sources.push_back(block.symbols[i].data());
  for (uint32_t i = code.sourceCount(); i < code.totalCount(); ++i) repairs.push_back(block.symbols[i].data());
  code.encode(length, sources.data(), repairs.data());
  return block;
}

// Decodes from the given received indexes and checks every source comes back.
void expectRecovers(const ReedSolomonCode& code, const Block& block, const std::vector<uint32_t>& received) {
  const size_t length = block.symbols[0].size();
  std::vector<const uint8_t*> inputs;
  for (uint32_t esi : received) inputs.push_back(block.symbols[esi].data());
  // The 0xaa fill makes a source that decode leaves unwritten show up as a mismatch.
  std::vector<std::vector<uint8_t>> out(code.sourceCount(), std::vector<uint8_t>(length, 0xaa));
  std::vector<uint8_t*> outputs;
  for (auto& o : out) outputs.push_back(o.data());
  ASSERT_TRUE(code.decode(length, received.data(), inputs.data(), outputs.data()));
  for (uint32_t i = 0; i < code.sourceCount(); ++i) ASSERT_EQ(out[i], block.symbols[i]) << "source " << i;
}

TEST(ReedSolomonCodeTest, AnyKOfNRecoverTheSources) {
  // Every 4-of-7 subset.
  auto code = ReedSolomonCode::Create(4, 7);
  ASSERT_TRUE(code);
  const Block block = encodeRandomBlock(*code, 33, 1);
  int subsets = 0;
  // Each mask bit stands for one received index. Choosing 4 of 7 gives 35 subsets, from all four
  // sources down to one source with three repairs.
  for (uint32_t mask = 0; mask < (1u << 7); ++mask) {
    if (__builtin_popcount(mask) != 4) continue;
    std::vector<uint32_t> received;
    for (uint32_t esi = 0; esi < 7; ++esi) {
      if (mask & (1u << esi)) received.push_back(esi);
    }
    SCOPED_TRACE(mask);
    expectRecovers(*code, block, received);
    ++subsets;
  }
  EXPECT_EQ(subsets, 35);
}

TEST(ReedSolomonCodeTest, LossPatternsOfTheBuiltInSets) {
  struct Case {
    const char* name;
    uint32_t k, n;
    std::vector<uint32_t> received;  // empty: random k of n, in random order
    size_t length = 64;
  };
  const Case cases[] = {
      {"audio, no source lost", 10, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"audio, three lost", 10, 20, {0, 1, 3, 4, 6, 7, 9, 10, 11, 12}},
      {"audio, only repairs", 10, 20, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"audio, last repairs out of order", 10, 20, {19, 2, 17, 5, 13, 0, 11, 8, 15, 4}},
      {"video, half lost", 30, 60, {}},
      {"rate 0.3", 10, 33, {}},
      {"largest set", 100, 255, {}},
      {"smallest symbols", 4, 8, {7, 5, 1, 6}, 16},
      {"odd symbol size", 5, 9, {}, 1399},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = ReedSolomonCode::Create(c.k, c.n);
    ASSERT_TRUE(code);
    // The seed follows from the counts, 10 and 20 giving 10020, so a failing case sees the same
    // bytes when it is run again.
    const Block block = encodeRandomBlock(*code, c.length, c.k * 1000 + c.n);
    std::vector<uint32_t> received = c.received;
    if (received.empty()) {
      // The shuffle generator is shared by the cases, so adding or moving a random case changes
      // the picks of the ones after it.
      std::vector<uint32_t> all(c.n);
      for (uint32_t i = 0; i < c.n; ++i) all[i] = i;
      std::shuffle(all.begin(), all.end(), rng);
      received.assign(all.begin(), all.begin() + c.k);
    }
    expectRecovers(*code, block, received);
  }
}

TEST(ReedSolomonCodeTest, DecodeRefusesRepeatedOrOutOfRangeIndexes) {
  auto code = ReedSolomonCode::Create(2, 4);
  ASSERT_TRUE(code);
  uint8_t a[4] = {}, b[4] = {}, out0[4], out1[4];
  const uint8_t* inputs[] = {a, b};
  uint8_t* outputs[] = {out0, out1};
  const uint32_t repeated[] = {3, 3};
  // With n = 4 the valid indexes are 0 to 3, so 4 is the first one past the end.
  const uint32_t outOfRange[] = {1, 4};
  EXPECT_FALSE(code->decode(4, repeated, inputs, outputs));
  EXPECT_FALSE(code->decode(4, outOfRange, inputs, outputs));
}

}  // namespace
}  // namespace Kiv

// FEC throughput: one block encoded (k source packets in, n - k repair symbols out) and one block
// rebuilt (half of the sources lost, rebuilt from repair symbols) through the engine's FecCoder, for
// the audio (k 10, n 20, 700 B) and video (k 30, n 60, 1050 B) blocks. The Raw rows run ISA-L's
// ec_encode_data alone on the same symbol sizes with tables built once (the floor the coder's own
// copies and per-block set-up are measured against). Bytes per second count the source bytes.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <vector>

#include "ChannelEngine/fec_coder.h"

namespace {

struct Shape {
  uint32_t k;
  uint32_t n;
  uint32_t size;
};

constexpr Shape kAudio{10, 20, 700};
constexpr Shape kVideo{30, 60, 1050};

Shape shapeOf(const benchmark::State& state) { return state.range(0) == 0 ? kAudio : kVideo; }

Kiv::FecParams paramsOf(const Shape& s) {
  return Kiv::makeFecParams(static_cast<double>(s.k) / s.n, s.size, s.k);
}

std::vector<std::vector<uint8_t>> sourcePackets(const Shape& s) {
  std::vector<std::vector<uint8_t>> packets(s.k, std::vector<uint8_t>(s.size));
  for (uint32_t i = 0; i < s.k; ++i) {
    for (uint32_t b = 0; b < s.size; ++b) packets[i][b] = static_cast<uint8_t>(i * 131 + b * 7);
  }
  return packets;
}

void setLabel(benchmark::State& state, const Shape& s) {
  state.SetLabel(s.k == kAudio.k ? "audio k10 n20 700B" : "video k30 n60 1050B");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.k * s.size);
}

void FecCoderEncode(benchmark::State& state) {
  const Shape s = shapeOf(state);
  Kiv::FecCoder coder;
  coder.init(Kiv::FecCoder::kEncoder, paramsOf(s), s.k == kAudio.k);
  const auto packets = sourcePackets(s);
  for (auto _ : state) {
    bool complete = false;
    for (uint32_t i = 0; i < s.k; ++i) coder.encode(i, packets[i].data(), packets[i].size(), &complete);
    benchmark::DoNotOptimize(coder.symbol(s.k));
    coder.reset();
  }
  setLabel(state, s);
}

void FecCoderRebuild(benchmark::State& state) {
  const Shape s = shapeOf(state);
  Kiv::FecCoder encoder;
  encoder.init(Kiv::FecCoder::kEncoder, paramsOf(s), s.k == kAudio.k);
  const auto packets = sourcePackets(s);
  bool complete = false;
  for (uint32_t i = 0; i < s.k; ++i) encoder.encode(i, packets[i].data(), packets[i].size(), &complete);
  std::vector<std::vector<uint8_t>> repairs;
  for (uint32_t r = s.k; r < s.n; ++r) repairs.emplace_back(encoder.symbol(r), encoder.symbol(r) + s.size);

  Kiv::FecCoder decoder;
  decoder.init(Kiv::FecCoder::kDecoder, paramsOf(s), s.k == kAudio.k);
  for (auto _ : state) {
    // Every other source lost: the odd ones arrive, repair symbols make up the rest.
    complete = false;
    uint32_t have = 0;
    for (uint32_t i = 1; i < s.k; i += 2, ++have) decoder.decode(i, packets[i].data(), s.size, &complete);
    for (uint32_t r = 0; have < s.k && !complete; ++r, ++have) {
      decoder.decode(s.k + r, repairs[r].data(), s.size, &complete);
    }
    benchmark::DoNotOptimize(decoder.symbol(0));
    decoder.reset();
  }
  setLabel(state, s);
}

// ISA-L alone: a Cauchy generator, tables built outside the loop, one ec_encode_data per block.
struct RawCode {
  explicit RawCode(const Shape& s) : shape(s), matrix(s.n * s.k), tables(32 * s.k * (s.n - s.k)) {
    gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(s.n), static_cast<int>(s.k));
  }
  Shape shape;
  std::vector<uint8_t> matrix;
  std::vector<uint8_t> tables;
};

void RawEncode(benchmark::State& state) {
  const Shape s = shapeOf(state);
  RawCode code(s);
  ec_init_tables(static_cast<int>(s.k), static_cast<int>(s.n - s.k), code.matrix.data() + s.k * s.k,
                 code.tables.data());
  auto packets = sourcePackets(s);
  std::vector<std::vector<uint8_t>> out(s.n - s.k, std::vector<uint8_t>(s.size));
  std::vector<uint8_t*> in_ptrs, out_ptrs;
  for (auto& p : packets) in_ptrs.push_back(p.data());
  for (auto& p : out) out_ptrs.push_back(p.data());
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(s.size), static_cast<int>(s.k), static_cast<int>(s.n - s.k), code.tables.data(),
                   in_ptrs.data(), out_ptrs.data());
    benchmark::DoNotOptimize(out_ptrs[0]);
  }
  setLabel(state, s);
}

void RawRebuild(benchmark::State& state) {
  const Shape s = shapeOf(state);
  RawCode code(s);
  const uint32_t lost = s.k / 2;
  // Decoding rows for the fixed loss pattern, built once: one ec_encode_data rebuilds the lost half.
  std::vector<uint8_t> rows(lost * s.k);
  for (uint32_t i = 0; i < lost * s.k; ++i) rows[i] = static_cast<uint8_t>(i * 29 + 1);
  std::vector<uint8_t> tables(32 * s.k * lost);
  ec_init_tables(static_cast<int>(s.k), static_cast<int>(lost), rows.data(), tables.data());
  auto packets = sourcePackets(s);
  std::vector<std::vector<uint8_t>> out(lost, std::vector<uint8_t>(s.size));
  std::vector<uint8_t*> in_ptrs, out_ptrs;
  for (auto& p : packets) in_ptrs.push_back(p.data());
  for (auto& p : out) out_ptrs.push_back(p.data());
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(s.size), static_cast<int>(s.k), static_cast<int>(lost), tables.data(),
                   in_ptrs.data(), out_ptrs.data());
    benchmark::DoNotOptimize(out_ptrs[0]);
  }
  setLabel(state, s);
}

// ISA-L with what a rebuild of an arbitrary loss pattern needs per block: invert the received rows,
// expand the tables of the lost ones, then ec_encode_data.
void RawRebuildWithInversion(benchmark::State& state) {
  const Shape s = shapeOf(state);
  RawCode code(s);
  const uint32_t lost = s.k / 2;
  auto packets = sourcePackets(s);
  std::vector<std::vector<uint8_t>> out(lost, std::vector<uint8_t>(s.size));
  std::vector<uint8_t*> in_ptrs, out_ptrs;
  for (auto& p : packets) in_ptrs.push_back(p.data());
  for (auto& p : out) out_ptrs.push_back(p.data());
  // Received: the odd sources and the first `lost` repair rows.
  std::vector<uint32_t> received;
  for (uint32_t i = 1; i < s.k; i += 2) received.push_back(i);
  for (uint32_t r = 0; received.size() < s.k; ++r) received.push_back(s.k + r);
  std::vector<uint8_t> sub(s.k * s.k), inverse(s.k * s.k), rows(lost * s.k), tables(32 * s.k * lost);
  for (auto _ : state) {
    for (uint32_t r = 0; r < s.k; ++r) std::memcpy(&sub[r * s.k], &code.matrix[received[r] * s.k], s.k);
    gf_invert_matrix(sub.data(), inverse.data(), static_cast<int>(s.k));
    for (uint32_t m = 0; m < lost; ++m) std::memcpy(&rows[m * s.k], &inverse[(2 * m) * s.k], s.k);
    ec_init_tables(static_cast<int>(s.k), static_cast<int>(lost), rows.data(), tables.data());
    ec_encode_data(static_cast<int>(s.size), static_cast<int>(s.k), static_cast<int>(lost), tables.data(),
                   in_ptrs.data(), out_ptrs.data());
    benchmark::DoNotOptimize(out_ptrs[0]);
  }
  setLabel(state, s);
}

BENCHMARK(FecCoderEncode)->Arg(0)->Arg(1);
BENCHMARK(RawEncode)->Arg(0)->Arg(1);
BENCHMARK(FecCoderRebuild)->Arg(0)->Arg(1);
BENCHMARK(RawRebuild)->Arg(0)->Arg(1);
BENCHMARK(RawRebuildWithInversion)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

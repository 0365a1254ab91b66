// Decoders fed with packets from a hostile network: empty, short, truncated, garbage and
// bit-flipped packets must never crash or produce malformed blocks (run under ASan).
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstring>
#include <random>
#include <vector>

#include "audio/codec_l16.h"
#include "audio/codec_opus.h"
#include "codec_test_support.h"

namespace {

using namespace kiv_test;

// The real packets are encoded once, on the first call, and later calls only draw one of them.
// They come from a 48 kHz stereo encoder whatever format the decoder under test is set to.
std::vector<uint8_t> valid_packet(std::mt19937& rng) {
  static const std::vector<std::vector<uint8_t>> packets = [] {
    int err = 0;
    OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(2880 * 2);
    // Samples per channel at 48 kHz: 120 is 2.5 ms and 2880 is 60 ms, the size pcm is allocated
    // for.
    for (int frame : {120, 240, 480, 960, 1920, 2880}) {
      for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
      std::vector<uint8_t> p(4000);
      int n = opus_encode(e, pcm.data(), frame, p.data(), 4000);
      // opus_encode returns a negative code on failure. Without the clamp the cast would turn it
      // into a huge size; with it the packet is just empty.
      p.resize(static_cast<size_t>(std::max(n, 0)));
      out.push_back(p);
    }
    opus_encoder_destroy(e);
    return out;
  }();
  return packets[std::uniform_int_distribution<size_t>(0, packets.size() - 1)(rng)];
}

// Picks one of five kinds with equal chance. The intact packets of the last kind matter too: they
// put the decoder into a normal state between the damaged ones.
std::vector<uint8_t> hostile_packet(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 4);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> p;
  switch (kind(rng)) {
    case 0:  // garbage of any length
      p.resize(std::uniform_int_distribution<size_t>(0, 1600)(rng));
      for (auto& b : p) b = static_cast<uint8_t>(byte(rng));
      break;
    case 1:  // one or two bytes: every TOC and frame-count combination
      p.resize(std::uniform_int_distribution<size_t>(1, 2)(rng));
      for (auto& b : p) b = static_cast<uint8_t>(byte(rng));
      break;
    case 2:  // truncated real packet
      p = valid_packet(rng);
      // Both ends are included, so the result may be empty or the whole packet.
      p.resize(std::uniform_int_distribution<size_t>(0, p.size())(rng));
      break;
    case 3: {  // real packet with flipped bits
      p = valid_packet(rng);
      // Flips bits 0, 2, 4 and 6, each in a randomly chosen byte. The bits differ, so two flips
      // that hit the same byte cannot cancel each other. An empty packet is left alone, because
      // size() - 1 would wrap.
      for (int i = 0; i < 4 && !p.empty(); ++i)
        p[std::uniform_int_distribution<size_t>(0, p.size() - 1)(rng)] ^= static_cast<uint8_t>(1 << (i * 2));
      break;
    }
    default:
      p = valid_packet(rng);
  }
  return p;
}

struct FuzzCase {
  int rate;
  int channels;
};

class OpusDecoderFuzz : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(OpusDecoderFuzz, HostilePacketsNeverCrash) {
  const FuzzCase c = GetParam();
  FactoryHolder factory;
  // A fixed seed for each case, such as 48002 for 48 kHz stereo, makes a failing sequence repeat
  // on the next run.
  std::mt19937 rng(static_cast<uint32_t>(c.rate + c.channels));
  Filter* source = make_generator_source([&](Filter*) -> MessageBlock* {
    if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) return nullptr;  // losses too
    std::vector<uint8_t> p = hostile_packet(rng);
    // Sometimes split over a chain of blocks.
    size_t cut = p.empty() ? 0 : std::uniform_int_distribution<size_t>(0, p.size())(rng);
    // With cut at 0 the head block is empty and the whole packet sits in cont; with cut at the
    // full size there is no second block. A decoder that reads just the head would miss data.
    MessageBlock* m = block_alloc(cut);
    if (cut) std::memcpy(m->wptr, p.data(), cut);
    m->wptr += cut;
    if (cut < p.size()) {
      m->cont = block_alloc(p.size() - cut);
      std::memcpy(m->cont->wptr, p.data() + cut, p.size() - cut);
      m->cont->wptr += p.size() - cut;
    }
    return m;
  });
  Filter* dec = factory_create_filter(factory.get(), &kCodecDecoderDesc);
  ASSERT_EQ(call(dec, kMethodSetSampleRate, c.rate), 0);
  ASSERT_EQ(call(dec, kMethodSetChannels, c.channels), 0);
  size_t blocks = 0;
  Filter* sink = make_script_filter(&kScriptSink, "check", [&](Filter* f) {
    while (MessageBlock* m = queue_get(filter_input_queue(f, 0))) {
      const size_t len = block_len(m);
      // A block must hold whole frames of 16-bit samples, 4 bytes each in stereo. The upper bound
      // is 120 ms at 48 kHz, the longest Opus packet: 5760 * 2 * 2 = 23040 bytes.
      EXPECT_EQ(len % static_cast<size_t>(2 * c.channels), 0u);
      EXPECT_LE(len, static_cast<size_t>(5760 * 2 * c.channels));
      ++blocks;
      block_free_chain(m);
    }
  });
  // Declared last, so it is destroyed first, while the factory, the generator and the counter used
  // by the filters still exist.
  FilterChain chain({source, dec, sink});
  chain.attach();
  chain.step(3000);
  EXPECT_GT(blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, OpusDecoderFuzz,
                         ::testing::Values(FuzzCase{48000, 1}, FuzzCase{48000, 2}, FuzzCase{16000, 1},
                                           FuzzCase{8000, 2}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, for example
                           // 48000Hz_2ch.
                           return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
                         });

TEST(L16EncoderFuzz, OddSizedInputNeverCrashes) {
  FactoryHolder factory;
  std::mt19937 rng(3);
  Filter* source = make_generator_source([&](Filter*) {
    MessageBlock* m = block_alloc(std::uniform_int_distribution<size_t>(0, 999)(rng));
    // Marks the buffer as payload up to its limit without filling it: the test is about lengths,
    // which may be odd or zero, not about sample values.
    m->wptr = m->data->limit;
    return m;
  });
  Filter* enc = factory_create_filter(factory.get(), &kS16leEncoderDesc);
  ASSERT_EQ(call(enc, kMethodSetChannels, 2), 0);
  ASSERT_EQ(call(enc, kS16leSetPacketSize, 7), 0);  // not a whole frame: still no crash
  std::vector<CollectedBlock> out;
  FilterChain chain({source, enc, make_collecting_sink(&out)});
  chain.attach();
  chain.step(500);
  EXPECT_FALSE(out.empty());
}

}  // namespace

// KivS16leEnc, KivS16leDec and KivJoin.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio/codec_join.h"
#include "audio/codec_l16.h"
#include "codec_test_support.h"

namespace {

using namespace kiv_test;

// Sends random 16-bit samples through the encoder and decoder and compares the result with a copy
// kept by the source. At 16000 Hz mono a 20 ms packet holds 16000 * 20 / 1000 = 320 samples, which
// is where the block size and the timestamp step below come from.
TEST(L16RoundTrip, IsExactAndCutIntoPacketTimes) {
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kS16leEncoderDesc);
  Filter* dec = factory_create_filter(factory.get(), &kS16leDecoderDesc);
  ASSERT_EQ(call(enc, kMethodSetSampleRate, 16000), 0);
  ASSERT_EQ(filter_call_method(enc, kMethodAddFmtp, const_cast<char*>("ptime=20")), 0);
  // Blocks of uneven sizes, so packets straddle them.
  std::mt19937 rng(7);
  std::vector<int16_t> sent;
  // The generator refers to rng and sent by reference, so both are declared before the chain and
  // outlive it. Each block is recorded before it is handed on, which keeps sent in the order the
  // encoder receives it.
  Filter* source = make_generator_source([&](Filter*) {
    std::vector<int16_t> pcm(std::uniform_int_distribution<size_t>(1, 700)(rng));
    for (auto& v : pcm) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
    sent.insert(sent.end(), pcm.begin(), pcm.end());
    return make_pcm_block(pcm);
  });
  std::vector<CollectedBlock> out;
  FilterChain chain({source, enc, dec, make_collecting_sink(&out)});
  chain.attach();
  chain.step(200);
  ASSERT_FALSE(out.empty());
  std::vector<int16_t> received;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].samples.size(), 320u);
    EXPECT_EQ(out[i].timestamp, static_cast<uint32_t>(i * 320));
    received.insert(received.end(), out[i].samples.begin(), out[i].samples.end());
  }
  // Must hold before the std::equal below, which reads received.size() values starting at
  // sent.begin().
  ASSERT_LE(received.size(), sent.size());
  EXPECT_GT(received.size() + 320, sent.size());  // only the unfinished packet stays behind
  EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
}

// One row of the packet size table. results is read with the index of texts, so the two lists need
// the same length; expected_bytes counts two bytes for each sample of each channel.
struct PacketSizeCase {
  std::string name;
  int rate;
  int channels;
  std::vector<std::pair<uint32_t, std::string>> texts;  // method, text
  int set_packet_size;  // -1: not set
  int expected_bytes;
  std::vector<int> results;  // of the text methods
};

class L16PacketSize : public ::testing::TestWithParam<PacketSizeCase> {};

// Applies the settings of one row, then measures the encoder's output directly, without a decoder.
// The explicit packet size goes in before the texts, so the PacketSizeWins row shows that a later
// ptime does not replace it.
TEST_P(L16PacketSize, FollowsThePacketTime) {
  const PacketSizeCase& c = GetParam();
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kS16leEncoderDesc);
  ASSERT_EQ(call(enc, kMethodSetSampleRate, c.rate), 0);
  ASSERT_EQ(call(enc, kMethodSetChannels, c.channels), 0);
  if (c.set_packet_size >= 0) {
    ASSERT_EQ(call(enc, kS16leSetPacketSize, c.set_packet_size), 0);
  }
  for (size_t i = 0; i < c.texts.size(); ++i)
    EXPECT_EQ(filter_call_method(enc, c.texts[i].first, const_cast<char*>(c.texts[i].second.c_str())), c.results[i]);
  std::vector<CollectedBlock> out;
  // Each step supplies c.rate / 100 samples, or 10 ms. Thirty steps make 300 ms, enough for three
  // packets even in the 100 ms row, and the check on out[1] needs at least two.
  FilterChain chain({make_constant_source(c.rate / 100, c.channels, 5), enc, make_collecting_sink(&out)});
  chain.attach();
  chain.step(30);
  ASSERT_FALSE(out.empty());
  for (const CollectedBlock& b : out) EXPECT_EQ(b.samples.size() * 2, static_cast<size_t>(c.expected_bytes));
  ASSERT_GT(out.size(), 1u);
  // Timestamps count samples per channel, not bytes or single values. The stereo row has 3840
  // bytes, so its second packet is stamped 3840 / (2 * 2) = 960.
  EXPECT_EQ(out[1].timestamp, static_cast<uint32_t>(c.expected_bytes / (2 * c.channels)));
}

// A refused text returns -1 and leaves the 10 ms default: 8000 / 100 * 2 = 160 bytes. The limit of
// 100 is inclusive, as 100 gives 1600 bytes and 101 is refused, and the maxptime row shows that
// its ending is not read as ptime.
INSTANTIATE_TEST_SUITE_P(
    Table, L16PacketSize,
    ::testing::Values(
        PacketSizeCase{"Default10ms", 8000, 1, {}, -1, 160, {}},
        PacketSizeCase{"FmtpPtime20", 16000, 1, {{kMethodAddFmtp, "ptime=20"}}, -1, 640, {0}},
        PacketSizeCase{"AttributePtime40", 16000, 1, {{kMethodAddAttribute, "ptime:40"}}, -1, 1280, {0}},
        PacketSizeCase{"AttributeAfterOtherText", 8000, 1, {{kMethodAddAttribute, "a=ptime:30"}}, -1, 480, {0}},
        PacketSizeCase{"Stereo", 48000, 2, {{kMethodAddFmtp, "ptime=20"}}, -1, 3840, {0}},
        PacketSizeCase{"ZeroRefused", 8000, 1, {{kMethodAddFmtp, "ptime=0"}}, -1, 160, {-1}},
        PacketSizeCase{"AboveHundredRefused", 8000, 1, {{kMethodAddAttribute, "ptime:101"}}, -1, 160, {-1}},
        PacketSizeCase{"HundredAccepted", 8000, 1, {{kMethodAddFmtp, "ptime=100"}}, -1, 1600, {0}},
        PacketSizeCase{"NoPtimeInText", 8000, 1, {{kMethodAddFmtp, "maxptime=40"}, {kMethodAddAttribute, "rtpmap"}}, -1, 160, {-1, -1}},
        PacketSizeCase{"PacketSizeWins", 16000, 1, {{kMethodAddFmtp, "ptime=20"}}, 100, 100, {0}}),
    [](const auto& info) { return info.param.name; });

TEST(L16Filters, RateAndChannelMethods) {
  FactoryHolder factory;
  for (FilterDesc* d : {&kS16leEncoderDesc, &kS16leDecoderDesc}) {
    Filter* f = factory_create_filter(factory.get(), d);
    int v = 0;
    ASSERT_EQ(filter_call_method(f, kMethodGetSampleRate, &v), 0);
    EXPECT_EQ(v, 8000);
    // v still holds 8000 here, so the expected 1 can only come from the getter writing its result.
    ASSERT_EQ(filter_call_method(f, kMethodGetChannels, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(call(f, kMethodSetSampleRate, 44100), 0);
    ASSERT_EQ(call(f, kMethodSetChannels, 2), 0);
    ASSERT_EQ(filter_call_method(f, kMethodGetSampleRate, &v), 0);
    EXPECT_EQ(v, 44100);
    ASSERT_EQ(filter_call_method(f, kMethodGetChannels, &v), 0);
    EXPECT_EQ(v, 2);
    // Zero is refused, whereas 44100 above was accepted as it stands.
    EXPECT_EQ(call(f, kMethodSetSampleRate, 0), -1);
    filter_destroy(f);
  }
}

// The two lookups spell the encoding differently, so finding both filters requires a match that
// ignores case. Comparing the descriptor addresses proves that the encoder lookup did not return
// the decoder, or the reverse.
TEST(L16Filters, FoundByEncodingOnceRegistered) {
  FilterFactory* factory = factory_create();
  factory_register_filter(factory, &kS16leEncoderDesc);
  factory_register_filter(factory, &kS16leDecoderDesc);
  Filter* enc = factory_create_encoder(factory, "l16");
  Filter* dec = factory_create_decoder(factory, "L16");
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(enc->desc, &kS16leEncoderDesc);
  EXPECT_EQ(dec->desc, &kS16leDecoderDesc);
  filter_destroy(enc);
  filter_destroy(dec);
  factory_destroy(factory);
}

// Blocks are queued alternately, 3, 1, 4, 2, with the odd arrivals on input one. The expected 1,
// 2, 3, 4 therefore shows that input zero is emptied first and that each input keeps its own
// order.
TEST(Join, MovesInputZeroBeforeInputOne) {
  Filter* a = make_script_filter(&kScriptPass, "a");
  Filter* b = make_script_filter(&kScriptPass, "b");
  Filter* join = filter_new(&kJoinDesc, nullptr);
  Filter* sink = make_script_filter(&kScriptPass, "sink", [](Filter*) {});
  ASSERT_EQ(filter_link(a, 0, join, 0), 0);
  ASSERT_EQ(filter_link(b, 0, join, 1), 0);
  ASSERT_EQ(filter_link(join, 0, sink, 0), 0);
  queue_put(filter_output_queue(b, 0), make_pcm_block({3}));
  queue_put(filter_output_queue(a, 0), make_pcm_block({1}));
  queue_put(filter_output_queue(b, 0), make_pcm_block({4}));
  queue_put(filter_output_queue(a, 0), make_pcm_block({2}));
  // The process function is called by hand, once, so a single pass has to move all four blocks and
  // nothing else takes them from the sink's input queue before they are drained.
  kJoinDesc.process(join);
  EXPECT_EQ(drain_samples(filter_input_queue(sink, 0)), (std::vector<int16_t>{1, 2, 3, 4}));
  filter_unlink(a, 0, join, 0);
  filter_unlink(b, 0, join, 1);
  filter_unlink(join, 0, sink, 0);
  for (Filter* f : {a, b, join, sink}) filter_destroy(f);
}

}  // namespace

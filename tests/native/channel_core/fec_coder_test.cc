/*
 * Checks forward error correction of media packets, from the parameter bounds and single symbols
 * up to whole blocks and random input. The round-trip tests build numbered packets and push them
 * through a FecRepairSender, which emits repair packets once a block of k sources is full. A
 * FecRepairReceiver is then given the sources that survived, followed by chosen repairs. It can
 * rebuild once stored sources plus repairs reach k, so the expected results come from counting
 * symbols. Two tests replace the process-wide audio parameters and the random-input test silences
 * the log, so each saves the old value and puts it back.
 */
#include "ChannelEngine/fec_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "support/log_capture.h"

namespace Kiv {
namespace {

using Packet = std::vector<uint8_t>;
using Result = FecRepairReceiver::Result;

// With k = 10 and rate 0.5 a block has n = 10 / 0.5 = 20 symbols: sources take ESIs 0 to 9,
// repairs 10 to 19. A repair packet is 16 + 2 + 4 * 10 + 700 = 758 bytes: header room, the ESI, a
// sequence number and length pair per source, then the symbol.
const FecParams kAudio = makeFecParams(0.5, 700, 10);
// Thirty sources and thirty repairs per block; the same layout gives 16 + 2 + 4 * 30 + 1050 = 1188
// bytes.
const FecParams kVideo = makeFecParams(0.5, 1050, 30);

// A music-quality audio packet: 16-byte header (flags 0x6150 with bit 5, sequence number,
// timestamp, ...) and a payload derived from the sequence number.
Packet audioPacket(uint16_t seq, size_t payload) {
  Packet p(16 + payload);
  p[0] = 0x70;  // 0x50 | bit 5
  p[1] = 0x61;
  // Low byte first, so le16() at offset 2 reads the number back from a delivered packet.
  p[2] = static_cast<uint8_t>(seq);
  p[3] = static_cast<uint8_t>(seq >> 8);
  // Because 31 is odd, sequence numbers less than 256 apart get different payload bytes, so a
  // packet rebuilt with another one's content fails the comparison.
  for (size_t i = 16; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seq * 31 + i);
  return p;
}

// A 20-byte protocol header followed by an RTP packet with the given sequence number.
Packet videoPacket(uint16_t seq, size_t payload) {
  Packet p(20 + 12 + payload);
  p[1] = 98;
  p[20] = 0x80;
  p[21] = 96;
  // RTP holds the sequence number in its bytes 2 and 3, high byte first, which puts it at 22 and
  // 23 behind the 20-byte header.
  p[22] = static_cast<uint8_t>(seq >> 8);
  p[23] = static_cast<uint8_t>(seq);
  for (size_t i = 32; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seq * 7 + i);
  return p;
}

uint16_t le16(const Packet& p, size_t offset) { return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8)); }

// Sends `count` packets through a sender and returns the repair packets it produced.
std::vector<Packet> sendBlock(FecRepairSender& sender, const std::vector<Packet>& packets) {
  std::vector<Packet> repairs;
  for (const Packet& p : packets) {
    sender.addSourcePacket(p.data(), p.size(), [&](uint8_t* data, size_t length) {
      // The copy has to come before the memset, or the collected repair would start with the 0xee
      // filler instead of what the sender produced.
      repairs.emplace_back(data, data + length);
      std::memset(data, 0xee, 16);  // the connection handler writes its header here
    });
  }
  return repairs;
}

TEST(FecParamsTest, BoundsTable) {
  struct Case {
    double rate;
    uint32_t size, k;
    bool valid;
  };
  // The rows sit on both sides of each limit: sizes 15 and 16, 1400 and 1401, and k of 100 and
  // 101. With k = 100, rate 0.3 would need about 333 symbols and is refused, while rate 100 / 255
  // gives exactly 255 and passes.
  const Case cases[] = {
      {0.5, 700, 10, true},    {0.5, 1050, 30, true},  {1.0, 700, 10, true},   {0.3, 700, 10, true},
      {0.5, 700, 0, false},    {0.5, 700, 100, true},  {0.5, 700, 101, false}, {0.3, 700, 100, false},
      {0.0, 700, 10, false},   {-0.5, 700, 10, false}, {1.5, 700, 10, false},  {0.5, 15, 10, false},
      {0.5, 16, 10, true},     {0.5, 1400, 10, true},  {0.5, 1401, 10, false}, {100.0 / 255, 16, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " S " << c.size << " k " << c.k);
    EXPECT_EQ(fecParamsValid(makeFecParams(c.rate, c.size, c.k)), c.valid);
  }
  FecParams inconsistent = kAudio;
  // 300 - 10 = 290 still adds up, but n no longer follows from rate 0.5 and k = 10, so validation
  // has to look at the derived fields as well as the inputs.
  inconsistent.n = 300;
  inconsistent.repair = 290;
  EXPECT_FALSE(fecParamsValid(inconsistent));
  EXPECT_EQ(fecRepairPacketLength(kAudio), 758u);
  EXPECT_EQ(fecRepairPacketLength(kVideo), 1188u);
}

TEST(FecCoderTest, EncoderCompletesAtTheLastSourceSymbol) {
  FecCoder coder;
  ASSERT_TRUE(coder.init(FecCoder::kEncoder, kAudio, true));
  EXPECT_EQ(coder.totalCount(), 20u);
  EXPECT_EQ(coder.repairCount(), 10u);
  const Packet p = audioPacket(1, 100);
  // Starting from true shows that encode() really writes false for the first nine symbols.
  bool complete = true;
  for (uint32_t esi = 0; esi < 9; ++esi) {
    ASSERT_TRUE(coder.encode(esi, p.data(), p.size(), &complete));
    EXPECT_FALSE(complete);
  }
  ASSERT_TRUE(coder.encode(9, p.data(), p.size(), &complete));
  EXPECT_TRUE(complete);
  // ESI 10 is the first repair slot, which a source packet may not fill.
  EXPECT_FALSE(coder.encode(10, p.data(), p.size(), &complete));
  // The recorded length is that of the packet, 16 + 100 bytes, not the padded symbol size of 700.
  EXPECT_EQ(coder.symbolLength(0), 116);
}

TEST(FecCoderTest, SymbolsAreTruncatedToTheSymbolSizeAndZeroPadded) {
  FecCoder coder;
  ASSERT_TRUE(coder.init(FecCoder::kEncoder, kAudio, true));
  const Packet longPacket = audioPacket(1, 900);
  const Packet shortPacket = audioPacket(2, 4);
  bool complete = false;
  ASSERT_TRUE(coder.encode(0, longPacket.data(), longPacket.size(), &complete));
  EXPECT_EQ(coder.symbolLength(0), 700);
  EXPECT_EQ(std::memcmp(coder.symbol(0), longPacket.data(), 700), 0);
  // Reusing slot 0 after the 916-byte packet makes the padding check meaningful: bytes 20 to 699
  // still held the long packet's data, and any left there would go into the repair symbols.
  ASSERT_TRUE(coder.encode(0, shortPacket.data(), shortPacket.size(), &complete));
  EXPECT_EQ(coder.symbolLength(0), 20);
  EXPECT_TRUE(std::all_of(coder.symbol(0) + 20, coder.symbol(0) + 700, [](uint8_t b) { return b == 0; }));
}

TEST(FecCoderTest, InitRefusesParametersOutsideTheBounds) {
  kiv_test::LogCapture log;
  FecCoder coder;
  // k and the size are within bounds here; it is the block length of about 333 symbols that makes
  // init() fail. A coder in that state must report zero symbols, refuse both directions and return
  // a null symbol, instead of using buffers it never set up.
  EXPECT_FALSE(coder.init(FecCoder::kDecoder, makeFecParams(0.3, 700, 100), true));
  EXPECT_TRUE(log.hasLine("of_set_fec_parameters() failed for codec_id 2", LOG_LEVEL_ERROR));
  EXPECT_FALSE(coder.ready());
  EXPECT_EQ(coder.totalCount(), 0u);
  bool complete = false;
  const uint8_t byte = 0;
  EXPECT_FALSE(coder.decode(0, &byte, 1, &complete));
  EXPECT_FALSE(coder.encode(0, &byte, 1, &complete));
  EXPECT_EQ(coder.symbol(0), nullptr);
}

TEST(FecCoderTest, InitCopiesTheProcessWideSet) {
  const FecParams saved = audioFecParams();
  setAudioFecParams(makeFecParams(0.25, 64, 4));
  FecCoder coder;
  ASSERT_TRUE(coder.init(FecCoder::kEncoder, true));
  // The global set is restored before the checks, so 4 sources and 4 / 0.25 = 16 symbols can only
  // come from the coder's own copy.
  setAudioFecParams(saved);
  EXPECT_EQ(coder.sourceCount(), 4u);
  EXPECT_EQ(coder.totalCount(), 16u);
  EXPECT_EQ(coder.symbolSize(), 64u);
}

TEST(FecRepairSenderTest, EveryTenthMusicPacketIsFollowedByTenRepairPackets) {
  FecRepairSender sender(FecMedia::kAudio, kAudio);
  std::vector<Packet> packets;
  // The numbers run from 65530 over the 16-bit wrap to 3, and the lengths from 76 to 85, so each
  // pair in the repair header has its own expected value.
  for (uint16_t seq = 65530; packets.size() < 10; ++seq) packets.push_back(audioPacket(seq, 60 + packets.size()));
  std::vector<Packet> repairs;
  for (size_t i = 0; i < packets.size(); ++i) {
    const int sent = sender.addSourcePacket(packets[i].data(), packets[i].size(), [&](uint8_t* data, size_t length) {
      repairs.emplace_back(data, data + length);
      std::memset(data, 0xee, 16);
    });
    // The return value is the number of repair packets handed to the callback: none until the
    // tenth source completes the block, then all ten within that same call.
    EXPECT_EQ(sent, i == 9 ? 10 : 0);
  }
  ASSERT_EQ(repairs.size(), 10u);
  for (size_t r = 0; r < repairs.size(); ++r) {
    const Packet& repair = repairs[r];
    ASSERT_EQ(repair.size(), 758u);
    // The callback overwrote the header room of each previous repair with 0xee, so zeros here show
    // that the sender presents a clean header each time.
    EXPECT_TRUE(std::all_of(repair.begin(), repair.begin() + 16, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(le16(repair, 16), 10 + r);
    for (size_t i = 0; i < 10; ++i) {
      // The cast repeats the wrap: for i = 6, 65530 + 6 = 65536 becomes 0.
      EXPECT_EQ(le16(repair, 18 + 4 * i), static_cast<uint16_t>(65530 + i));
      EXPECT_EQ(le16(repair, 20 + 4 * i), packets[i].size());
    }
  }
  // A finished block resets the index, so the next source starts a new block at 0.
  EXPECT_EQ(sender.blockIndex(), 0);
}

TEST(FecRepairSenderTest, VideoPairsCarryTheRtpSequenceNumbers) {
  FecRepairSender sender(FecMedia::kVideo, kVideo);
  std::vector<Packet> packets;
  for (uint16_t i = 0; i < 30; ++i) packets.push_back(videoPacket(static_cast<uint16_t>(0x1234 + i), 500));
  const std::vector<Packet> repairs = sendBlock(sender, packets);
  ASSERT_EQ(repairs.size(), 30u);
  EXPECT_EQ(repairs[0].size(), 1188u);
  // The sender reads the number high byte first from the RTP header but lists it low byte first,
  // as it does for audio.
  EXPECT_EQ(le16(repairs[0], 18), 0x1234);
  EXPECT_EQ(le16(repairs[0], 18 + 4 * 29), 0x1234 + 29);
  // The listed length covers the whole packet, 20 + 12 + 500 bytes, headers included.
  EXPECT_EQ(le16(repairs[0], 20), 532);
}

// Loss patterns over one audio block: which sources reach the receiver, which repair packets
// arrive (in order), and after which repair packet the block is rebuilt.
TEST(FecRepairRoundTripTest, AudioLossPatterns) {
  struct Case {
    const char* name;
    std::set<int> lostSources;
    std::vector<int> repairOrder;  // indexes into the block's repair packets
    int rebuiltAfter;              // position in repairOrder, -1 never
  };
  // Each repair stands in for one lost source, whichever repair it is. With three lost, seven
  // sources plus three repairs make the ten symbols needed, so the block is rebuilt at position 2
  // and a fourth repair finds it done. Four losses with three repairs stop at nine symbols and
  // keep waiting.
  const Case cases[] = {
      {"nothing lost", {}, {0, 1, 2}, -1},
      {"one lost", {4}, {0}, 0},
      {"three lost, rebuilt at the third repair", {1, 5, 9}, {0, 1, 2, 3}, 2},
      {"three lost, repairs out of order", {0, 2, 3}, {9, 4, 7}, 2},
      {"all ten lost", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9},
      {"more lost than repairs arrive", {0, 1, 2, 3}, {0, 1, 2}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FecRepairSender sender(FecMedia::kAudio, kAudio);
    FecRepairReceiver receiver(FecMedia::kAudio, kAudio);
    std::vector<Packet> packets;
    // Lengths grow from 56 to 173 bytes, so a rebuilt packet only compares equal if it was trimmed
    // to its own listed length and not left padded to 700.
    for (uint16_t i = 0; i < 10; ++i) packets.push_back(audioPacket(static_cast<uint16_t>(300 + i), 40 + 13 * i));
    const std::vector<Packet> repairs = sendBlock(sender, packets);
    ASSERT_EQ(repairs.size(), 10u);
    for (int i = 0; i < 10; ++i) {
      if (!c.lostSources.count(i)) receiver.storeSourcePacket(packets[i].data(), packets[i].size());
    }
    std::map<uint16_t, Packet> delivered;
    for (size_t pos = 0; pos < c.repairOrder.size(); ++pos) {
      const Packet& repair = repairs[c.repairOrder[pos]];
      const Result result = receiver.onRepairPacket(repair.data(), repair.size(), [&](const uint8_t* p, size_t n) {
        Packet packet(p, p + n);
        delivered[le16(packet, 2)] = packet;
      });
      // This case goes first because it also has rebuiltAfter -1, yet expects kNothingLost where
      // the other -1 case expects kWaiting.
      if (c.lostSources.empty()) {
        EXPECT_EQ(result, Result::kNothingLost);
      } else if (static_cast<int>(pos) == c.rebuiltAfter) {
        EXPECT_EQ(result, Result::kRebuilt) << "at repair " << pos;
      } else if (c.rebuiltAfter < 0 || static_cast<int>(pos) < c.rebuiltAfter) {
        EXPECT_EQ(result, Result::kWaiting) << "at repair " << pos;
      } else {
        EXPECT_EQ(result, Result::kAlreadyRebuilt) << "at repair " << pos;
      }
    }
    if (c.rebuiltAfter < 0) {
      EXPECT_TRUE(delivered.empty());
      continue;
    }
    ASSERT_EQ(delivered.size(), c.lostSources.size());
    for (int i : c.lostSources) EXPECT_EQ(delivered[static_cast<uint16_t>(300 + i)], packets[i]) << "source " << i;
  }
}

TEST(FecRepairRoundTripTest, LateRepairPacketsOfARebuiltBlockDeliverNothingTwice) {
  // Rate 0.3: 23 repair packets, more than k, so the late ones alone could rebuild the block.
  const FecParams params = makeFecParams(0.3, 200, 10);
  FecRepairSender sender(FecMedia::kAudio, params);
  FecRepairReceiver receiver(FecMedia::kAudio, params);
  std::vector<Packet> packets;
  for (uint16_t i = 0; i < 10; ++i) packets.push_back(audioPacket(i, 100));
  const std::vector<Packet> repairs = sendBlock(sender, packets);
  ASSERT_EQ(repairs.size(), 23u);
  // Only source 0 is missing, so nine stored sources and the first repair reach k = 10 at once.
  for (int i = 1; i < 10; ++i) receiver.storeSourcePacket(packets[i].data(), packets[i].size());
  int deliveries = 0;
  auto count = [&](const uint8_t*, size_t) { ++deliveries; };
  EXPECT_EQ(receiver.onRepairPacket(repairs[0].data(), repairs[0].size(), count), Result::kRebuilt);
  // These 22 repairs belong to the block just rebuilt. The receiver has to remember that it is
  // done, or ten of them would be enough to deliver source 0 again.
  for (size_t r = 1; r < repairs.size(); ++r) receiver.onRepairPacket(repairs[r].data(), repairs[r].size(), count);
  EXPECT_EQ(deliveries, 1);

  // The next block is handled normally.
  std::vector<Packet> next;
  for (uint16_t i = 10; i < 20; ++i) next.push_back(audioPacket(i, 100));
  const std::vector<Packet> nextRepairs = sendBlock(sender, next);
  // Here the last source, number 19, is missing, and a repair from the middle of the set completes
  // the block.
  for (int i = 0; i < 9; ++i) receiver.storeSourcePacket(next[i].data(), next[i].size());
  EXPECT_EQ(receiver.onRepairPacket(nextRepairs[5].data(), nextRepairs[5].size(), count), Result::kRebuilt);
  EXPECT_EQ(deliveries, 2);
}

// A packet longer than the symbol size goes out unprotected: the block is made of the packets that fit,
// and a rebuilt packet is always whole.
TEST(FecRepairRoundTripTest, PacketsLongerThanTheSymbolAreLeftOutOfTheBlock) {
  FecRepairSender sender(FecMedia::kAudio, kAudio);
  FecRepairReceiver receiver(FecMedia::kAudio, kAudio);
  std::vector<Packet> packets;
  // Packet 3 is 1016 bytes long and exceeds the 700-byte symbol; the others are 66 bytes.
  for (uint16_t i = 0; i < 11; ++i) packets.push_back(audioPacket(i, i == 3 ? 1000 : 50));
  const std::vector<Packet> repairs = sendBlock(sender, packets);
  ASSERT_EQ(repairs.size(), 10u) << "ten packets fit, so one block after the eleventh";
  for (uint32_t i = 0; i < 10; ++i) EXPECT_NE(le16(repairs[0], 18 + 4 * i), 3) << "the long packet is not listed";
  for (int i = 0; i < 11; ++i) {
    // Packets 3 and 5 both fail to arrive, but only 5 belongs to the block. Nine of its ten
    // sources are stored, so one repair suffices and nothing is delivered for 3.
    if (i != 3 && i != 5) receiver.storeSourcePacket(packets[i].data(), packets[i].size());
  }
  std::vector<Packet> rebuilt;
  EXPECT_EQ(receiver.onRepairPacket(repairs[0].data(), repairs[0].size(),
                                    [&](const uint8_t* p, size_t n) { rebuilt.emplace_back(p, p + n); }),
            Result::kRebuilt);
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], packets[5]);
}

// A repair packet that lists a source longer than its symbol (a sender that protected it cut) never
// makes the receiver deliver that packet cut short; the block's other losses still come back.
TEST(FecRepairRoundTripTest, ASourceListedLongerThanTheSymbolIsNeverDeliveredCut) {
  FecRepairSender sender(FecMedia::kAudio, kAudio);
  FecRepairReceiver receiver(FecMedia::kAudio, kAudio);
  std::vector<Packet> packets;
  for (uint16_t i = 0; i < 10; ++i) packets.push_back(audioPacket(i, 50));
  std::vector<Packet> repairs = sendBlock(sender, packets);
  ASSERT_EQ(repairs.size(), 10u);
  for (Packet& repair : repairs) {
    // The length half of pair 3 lies at 18 + 12 + 2 = 32. The value 1000 is 0x03e8, written as
    // 0xe8 and then 0x03. All ten repairs are changed alike, so they agree with each other.
    repair[18 + 4 * 3 + 2] = 1000 & 0xff;  // source 3 listed with 1000 bytes
    repair[18 + 4 * 3 + 3] = 1000 >> 8;
  }
  for (int i = 0; i < 10; ++i) {
    if (i != 3 && i != 6) receiver.storeSourcePacket(packets[i].data(), packets[i].size());
  }
  std::vector<Packet> rebuilt;
  for (const Packet& repair : repairs) {
    receiver.onRepairPacket(repair.data(), repair.size(),
                            [&](const uint8_t* p, size_t n) { rebuilt.emplace_back(p, p + n); });
  }
  // Eight sources and two repairs are enough to decode both losses, but only packet 6 has a listed
  // length that fits its symbol. The remaining repairs must not deliver it a second time.
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0], packets[6]);
}

TEST(FecRepairRoundTripTest, VideoBlockWithLosses) {
  FecRepairSender sender(FecMedia::kVideo, kVideo);
  FecRepairReceiver receiver(FecMedia::kVideo, kVideo);
  std::vector<Packet> packets;
  // The sequence number wraps to 0 at index 16, and the longest packet is 32 + 200 + 580 = 812
  // bytes, still within the 1050-byte symbol.
  for (uint16_t i = 0; i < 30; ++i) packets.push_back(videoPacket(static_cast<uint16_t>(65520 + i), 200 + 20 * i));
  const std::vector<Packet> repairs = sendBlock(sender, packets);
  // Indexes 15 and 16 are numbers 65535 and 0, so losses fall on both sides of the wrap as well as
  // at both ends of the block.
  const std::set<int> lost = {0, 7, 15, 16, 29};
  for (int i = 0; i < 30; ++i) {
    if (!lost.count(i)) receiver.storeSourcePacket(packets[i].data(), packets[i].size());
  }
  std::vector<Packet> delivered;
  Result result = Result::kWaiting;
  for (int r = 0; r < 5; ++r) {
    // Five losses need five repairs; taking every third one shows that they need not be
    // consecutive.
    result = receiver.onRepairPacket(repairs[r * 3].data(), repairs[r * 3].size(),
                                     [&](const uint8_t* p, size_t n) { delivered.emplace_back(p, p + n); });
    if (r < 4) {
      EXPECT_EQ(result, Result::kWaiting);
    }
  }
  EXPECT_EQ(result, Result::kRebuilt);
  ASSERT_EQ(delivered.size(), lost.size());
  size_t d = 0;
  // The set iterates in ascending order, so this also requires delivery in block order, not in
  // order of the wrapped sequence numbers.
  for (int i : lost) EXPECT_EQ(delivered[d++], packets[i]);
}

TEST(FecRepairReceiverTest, MalformedRepairPacketsAreLoggedAndDropped) {
  kiv_test::LogCapture log;
  FecRepairReceiver receiver(FecMedia::kAudio, kAudio);
  auto never = [](const uint8_t*, size_t) { ADD_FAILURE() << "nothing should be delivered"; };
  // One byte less than the exact 758; the length must match before the header is interpreted.
  Packet packet(757);
  EXPECT_EQ(receiver.onRepairPacket(packet.data(), packet.size(), never), Result::kBadLength);
  EXPECT_TRUE(log.hasLine("repair packet length invalid, len: 757, src: 10, symbol size: 700", LOG_LEVEL_ERROR));

  packet.assign(758, 0);
  // ESI 5 names a source symbol. Only 10 to 19 are valid in a repair packet.
  packet[16] = 5;
  EXPECT_EQ(receiver.onRepairPacket(packet.data(), packet.size(), never), Result::kBadEsi);
  EXPECT_TRUE(log.hasLine("esi from repair packet invalid: 5", LOG_LEVEL_ERROR));

  packet[16] = 20;  // n: one past the last repair slot
  EXPECT_EQ(receiver.onRepairPacket(packet.data(), packet.size(), never), Result::kBadEsi);
  EXPECT_TRUE(log.hasLine("esi from repair packet invalid: 20", LOG_LEVEL_ERROR));
  // The length is right here, so the null pointer alone has to cause the refusal.
  EXPECT_EQ(receiver.onRepairPacket(nullptr, 758, never), Result::kBadLength);
}

TEST(FecRepairReceiverTest, UsesItsOwnCopyOfTheParameters) {
  const FecParams saved = audioFecParams();
  setAudioFecParams(kAudio);
  FecRepairReceiver receiver(FecMedia::kAudio);
  // The server shrinks the set afterwards: this receiver keeps checking against its own copy.
  setAudioFecParams(makeFecParams(1.0, 16, 1));
  Packet packet(758, 0);
  // ESI 19 and 758 bytes are valid only under the kAudio set. Checked against the replaced set,
  // with a symbol size of 16 and k = 1, the length would already be refused.
  packet[16] = 19;
  EXPECT_EQ(receiver.onRepairPacket(packet.data(), packet.size(), [](const uint8_t*, size_t) {}),
            Result::kWaiting);
  setAudioFecParams(saved);
  EXPECT_EQ(receiver.params().repair, 10u);
}

TEST(FecRepairReceiverTest, ClearForgetsStoredPackets) {
  FecRepairSender sender(FecMedia::kAudio, kAudio);
  FecRepairReceiver receiver(FecMedia::kAudio, kAudio);
  std::vector<Packet> packets;
  for (uint16_t i = 0; i < 10; ++i) packets.push_back(audioPacket(i, 30));
  const std::vector<Packet> repairs = sendBlock(sender, packets);
  for (int i = 1; i < 10; ++i) receiver.storeSourcePacket(packets[i].data(), packets[i].size());
  receiver.clear();
  // Nine sources and this repair would have rebuilt the block; after clear() the repair is the
  // only symbol left.
  EXPECT_EQ(receiver.onRepairPacket(repairs[0].data(), repairs[0].size(), [](const uint8_t*, size_t) {}),
            Result::kWaiting);
}

// Random and mutated repair packets mixed with random source packets: nothing may crash or read
// out of bounds (the test runs under AddressSanitizer), and whatever is delivered fits a symbol.
TEST(FecRepairReceiverTest, SurvivesRandomPackets) {
  // Thousands of refusals would flood the output.
  const unsigned savedMask = log_get_level_mask(kLogDomain);
  log_set_level_mask(kLogDomain, 0);
  for (FecMedia media : {FecMedia::kAudio, FecMedia::kVideo}) {
    const FecParams params = media == FecMedia::kAudio ? makeFecParams(0.5, 64, 4) : makeFecParams(0.6, 80, 6);
    FecRepairSender sender(media, params);
    FecRepairReceiver receiver(media, params);
    const size_t repairLength = fecRepairPacketLength(params);
    // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(42);
    std::vector<Packet> genuine;
    // Each packet is a heap buffer of its exact size, which lets AddressSanitizer notice a read
    // even one byte past the end.
    auto randomBytes = [&](size_t n) {
      Packet p(n);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
      return p;
    };
    std::map<Result, int> results;  // of the genuine (possibly flipped) repair packets
    // A failed ASSERT returns only from this callback, so the loop goes on after recording the
    // failure.
    auto deliver = [&](const uint8_t* p, size_t n) {
      ASSERT_NE(p, nullptr);
      ASSERT_LE(n, params.symbol_size);
    };
    for (int iteration = 0; iteration < 20000; ++iteration) {
      switch (rng() % 6) {
        case 0: {  // a random source packet, possibly too short for a sequence number
          Packet p = randomBytes(rng() % 120);
          receiver.storeSourcePacket(p.data(), p.size());
          sender.addSourcePacket(p.data(), p.size(), [&](uint8_t* d, size_t n) { genuine.emplace_back(d, d + n); });
          break;
        }
        case 1: {  // random length
          Packet p = randomBytes(rng() % (2 * repairLength));
          receiver.onRepairPacket(p.data(), p.size(), deliver);
          break;
        }
        case 2: {  // right length, random content
          Packet p = randomBytes(repairLength);
          receiver.onRepairPacket(p.data(), p.size(), deliver);
          break;
        }
        case 3: {  // right length, valid esi, pairs aimed at stored slots
          Packet p = randomBytes(repairLength);
          const uint16_t esi = static_cast<uint16_t>(params.k + rng() % params.repair);
          p[16] = static_cast<uint8_t>(esi);
          p[17] = static_cast<uint8_t>(esi >> 8);
          const uint16_t base = static_cast<uint16_t>(rng() % 8);
          // The numbers stay below 256, so the high byte is 0. The lengths in the pairs keep their
          // random values and may exceed the symbol size.
          for (uint32_t i = 0; i < params.k; ++i) {
            p[18 + 4 * i] = static_cast<uint8_t>(base + i);
            p[19 + 4 * i] = 0;
          }
          receiver.onRepairPacket(p.data(), p.size(), deliver);
          break;
        }
        default: {  // a genuine repair packet, sometimes with flipped bytes
          if (genuine.empty()) break;
          Packet p = genuine[rng() % genuine.size()];
          // XOR with a value from 1 to 255 is never a no-op, so the chosen byte really changes.
          if (rng() % 2) p[rng() % p.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
          ++results[receiver.onRepairPacket(p.data(), p.size(), deliver)];
          // Dropping the oldest repairs keeps the picks close to blocks whose sources were stored
          // recently.
          if (genuine.size() > 64) genuine.erase(genuine.begin());
          break;
        }
      }
      // Forgetting the stored sources turns packets that genuine repairs still list into losses.
      if (rng() % 500 == 0) receiver.clear();
    }
    // The genuine packets must have reached the rebuild path, or the loop tested little.
    EXPECT_GT(results[Result::kRebuilt], 0);
    EXPECT_GT(results[Result::kWaiting], 0);
  }
  log_set_level_mask(kLogDomain, savedMask);
}

}  // namespace
}  // namespace Kiv

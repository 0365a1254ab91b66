// The audio packet header on the wire, the network source (NetEq bridge, pull, clock and callback
// modes) and the network sink's delivery thread.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "../audio/graph_test_support.h"
#include "audio/audio_packet_header.h"
#include "audio/neteq_bridge.h"
#include "stream_test_support.h"
#include "support/log_capture.h"

namespace kiv_test {
namespace {

// The two rows share every input but the music flag, and their bytes differ only in the first one,
// 0x50 against 0x70, so the flag is the bit 0x20 of a little-endian 16-bit field. The timestamp is
// written twice, at offsets 4 and 12, and the 64-bit id 0x1122334455667788 keeps only its low
// half, 0x55667788, at offset 8.
TEST(AudioPacketHeader, WireLayoutIsLittleEndian) {
  struct Case {
    bool music;
    std::array<uint8_t, 16> bytes;
  };
  const Case cases[] = {
      {false,
       {0x50, 0x61, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x89, 0x88, 0x77, 0x66, 0x55, 0xef, 0xcd, 0xab,
        0x89}},
      {true,
       {0x70, 0x61, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x89, 0x88, 0x77, 0x66, 0x55, 0xef, 0xcd, 0xab,
        0x89}},
  };
  for (const Case& c : cases) {
    auto h = Kiv::make_audio_packet_header(c.music, 0x1234, 0x89abcdef, 0x1122334455667788LL);
    std::array<uint8_t, 16> out{};
    Kiv::write_audio_packet_header(h, out.data());
    EXPECT_EQ(out, c.bytes) << "music " << c.music;
    Kiv::AudioPacketHeader back{};
    ASSERT_TRUE(Kiv::read_audio_packet_header(out.data(), out.size(), &back));
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.sequence, 0x1234);
    EXPECT_EQ(back.timestamp, 0x89abcdefu);
    EXPECT_EQ(back.sinkId, 0x55667788u);
    EXPECT_EQ(back.timestamp2, 0x89abcdefu);
    EXPECT_EQ((back.flags & Kiv::kAudioPacketMusicBit) != 0, c.music);
  }
  // The local user's id -99 keeps its low 32 bits.
  EXPECT_EQ(Kiv::make_audio_packet_header(false, 0, 0, -99).sinkId, 0xffffff9du);
  Kiv::AudioPacketHeader h{};
  // The header takes 16 bytes, so a buffer one byte short must be refused rather than read past
  // its end.
  EXPECT_FALSE(Kiv::read_audio_packet_header(cases[0].bytes.data(), 15, &h));
}

// Opus in-band FEC on receive: a lost packet is rebuilt from the redundant copy the next packet
// carries (the sender codes it at a 20 % loss target) instead of being concealed.
TEST(NetEqBridge, LostOpusPacketsAreRebuiltFromTheNextPacketsRedundancy) {
  constexpr int kRate = 16000;
  constexpr int kFrame = 320;  // 20 ms
  constexpr int kPackets = 150;
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
  // Both settings are needed: with an expected loss of 0 the encoder spends no bits on redundancy
  // even when in-band FEC is switched on.
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
  // A voiced, gliding signal: concealment cannot guess where it goes.
  std::vector<int16_t> input(static_cast<size_t>(kPackets * kFrame));
  double phase = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f0 = 140 + 60 * std::sin(2 * M_PI * 1.3 * t);
    // The phase is summed step by step because f0 changes with each sample. Computing it as f0
    // times t would bend the pitch away from the intended 80 to 200 Hz glide.
    phase += 2 * M_PI * f0 / kRate;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    // The eight harmonics add up to at most 1 + 1/2 + ... + 1/8, about 2.72, and the envelope to
    // at most 1, so the peak stays under 13,600 and the cast to int16_t cannot overflow.
    input[i] = static_cast<int16_t>(5000 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3.1 * t)));
  }
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < kPackets; ++i) {
    std::vector<uint8_t> out(1500);
    const int n = opus_encode(enc, input.data() + i * kFrame, kFrame, out.data(), 1500);
    ASSERT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    packets.push_back(out);
  }
  opus_encoder_destroy(enc);

  // Every fifth packet after the first second is lost; the one after it arrives on time.
  auto lost = [](int i) { return i >= 50 && i % 5 == 2; };
  // Each run feeds the same packets to a fresh bridge, so the two concealment counts differ only
  // by the effect of the dropped packets. Start-up concealment appears in both and cancels out in
  // the subtraction.
  auto run = [&](bool drop) {
    auto bridge = Kiv::NetEqBridge::Create(Kiv::kNetCodecOpus, kRate, 1, 80, 7);
    EXPECT_NE(bridge, nullptr);
    std::vector<int16_t> frame(static_cast<size_t>(kRate / 100));
    for (int i = 0; i < kPackets; ++i) {
      if (!(drop && lost(i)))
        EXPECT_EQ(bridge->Insert(static_cast<uint16_t>(i), static_cast<uint32_t>(i * kFrame), packets[i].data(),
                                 packets[i].size()),
                  0);
      int channels = 0;
      // Two 10 ms reads follow each 20 ms packet slot, dropped or not, so playout keeps the pace
      // of the sender and a missing packet is not hidden by a pause in reading.
      for (int k = 0; k < 2; ++k) EXPECT_GT(bridge->GetAudio(frame.data(), &channels), 0);
    }
    return bridge->ConcealedSamples();
  };
  const uint64_t cleanConcealed = run(false);
  const uint64_t lossyConcealed = run(true);
  // The lost packets are 52, 57, ... 147, which makes 20, and each has a successor to carry its
  // copy. The limit is therefore 20 * 320 / 4 = 1600 samples, against 6400 if each loss were
  // concealed in full.
  int lostCount = 0;
  for (int i = 0; i < kPackets; ++i) lostCount += lost(i) ? 1 : 0;
  // Without the redundancy each loss costs a whole packet of concealment; with it next to nothing.
  EXPECT_LT(lossyConcealed - cleanConcealed, static_cast<uint64_t>(lostCount * kFrame / 4))
      << lostCount << " packets lost, " << lossyConcealed << " samples concealed (" << cleanConcealed
      << " without loss)";
}

// Create signals a refused format by returning null. The rows show that the rate check depends on
// the codec, as 32000 passes for codec 0 and fails for codec 1, while 0 or 3 channels and codec 2
// are refused.
TEST(NetEqBridge, AcceptsOnlyTheListedFormats) {
  struct Case {
    int codec, rate, channels;
    bool ok;
  };
  const Case cases[] = {
      {0, 8000, 1, true},   {0, 16000, 2, true},  {0, 32000, 1, true},  {0, 48000, 2, true},
      {0, 44100, 1, false}, {1, 8000, 1, true},   {1, 16000, 1, true},  {1, 48000, 2, true},
      {1, 32000, 1, false}, {1, 16000, 3, false}, {0, 16000, 0, false}, {2, 16000, 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Kiv::NetEqBridge::Create(c.codec, c.rate, c.channels, 0, 7) != nullptr, c.ok)
        << c.codec << " " << c.rate << " " << c.channels;
}

// A network source at 16 kHz mono driven by a thread-less ticker, collecting what it sends.
class NetSourceTest : public ::testing::Test {
 protected:
  // Tests that loop over several configurations also call this by hand after TearDown, to get a
  // source without packets or settings from the previous pass. The collected blocks in out_ are
  // not reset here, so those tests clear them themselves.
  void SetUp() override {
    source_ = factory_.create("KivSource");
    sink_ = make_collecting_sink(&out_);
    ASSERT_EQ(call(source_, kMethodSetSampleRate, 16000), 0);
    ASSERT_EQ(filter_link(source_, 0, sink_, 0), 0);
  }
  // The source leaves the ticker first, so no tick can run a graph that is being unlinked or
  // destroyed. The looping tests call this before start(), so detaching a source that was never
  // attached has to be harmless. Each manual call must be followed by SetUp, because the framework
  // calls TearDown once more at the end.
  void TearDown() override {
    ticker_detach(ticker_.get(), source_);
    filter_unlink(source_, 0, sink_, 0);
    filter_destroy(source_);
    filter_destroy(sink_);
  }
  // Attaching is kept out of SetUp so that a test can choose mode, codec and delay first.
  void start() { ticker_attach(ticker_.get(), source_); }
  std::vector<int16_t> all_samples() const {
    std::vector<int16_t> all;
    for (const auto& b : out_) all.insert(all.end(), b.samples.begin(), b.samples.end());
    return all;
  }

  StreamFactory factory_;
  SteppedTicker ticker_;
  Filter* source_ = nullptr;
  Filter* sink_ = nullptr;
  std::vector<CollectedBlock> out_;
};

// Packets in the order they arrive: reordered pairs, a duplicate every 7th, a loss every 13th.
std::vector<int> arrival_order(int count) {
  // For a count of 13 the result is 1, 0, 2, 3, 3, 5, 4, 6, 7, 8, 10, 9, 10, 11: packet 12 is
  // lost, 3 and 10 come twice, and the pairs at positions 0, 5 and 10 are swapped. The swaps run
  // last, over the list with gaps and duplicates, so they can also separate a packet from its
  // duplicate.
  std::vector<int> order;
  for (int i = 0; i < count; ++i) {
    if (i % 13 == 12) continue;
    order.push_back(i);
    if (i % 7 == 3) order.push_back(i);
  }
  for (size_t i = 0; i + 1 < order.size(); i += 5) std::swap(order[i], order[i + 1]);
  return order;
}

TEST_F(NetSourceTest, NetworkModeTurnsDisorderedPacketsIntoContinuousFrames) {
  struct Case {
    int codec;
    uint16_t first_sequence;  // the second case wraps at 65536
  };
  // With a first sequence of 65500, packet 36 gets number 0 through the cast to uint16_t, while
  // the RTP-style timestamps keep rising.
  for (const Case c : {Case{Kiv::kNetCodecL16, 100}, Case{Kiv::kNetCodecOpus, 65500}}) {
    SCOPED_TRACE(c.codec);
    TearDown();
    out_.clear();
    SetUp();
    net_source_set_network_mode(source_, true);
    net_source_set_codec(source_, c.codec);
    start();
    OpusTonePackets opus(16000, 1);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 150; ++i) {
      packets.push_back(c.codec == Kiv::kNetCodecOpus ? opus.next()
                                                      : as_bytes(sine(16000, 1, 320, 320u * i)));
    }
    std::vector<int> order = arrival_order(150);
    // One packet per 20 ms of ticks, in arrival order.
    for (size_t k = 0; k < order.size(); ++k) {
      const int i = order[k];
      net_source_write(
          source_, packets[static_cast<size_t>(i)].data(), packets[static_cast<size_t>(i)].size(),
          static_cast<uint16_t>(c.first_sequence + i), 320u * static_cast<uint32_t>(i));
      // A duplicate takes a 20 ms slot of its own and a lost packet takes none. The 150 packets
      // become 158 arrivals (11 lost, 19 doubled), giving 316 ticks here and 336 with the 20 that
      // follow.
      ticker_.step(2);
    }
    ticker_.step(20);
    ASSERT_EQ(out_.size(), order.size() * 2 + 20) << "one frame every tick";
    for (const auto& b : out_) ASSERT_EQ(b.samples.size(), 160u);
    // After the start-up the tone plays throughout, losses concealed.
    std::vector<int16_t> all = all_samples();
    int quiet_frames = 0;
    // The packets hold 300 frames of tone but 336 are sent, so the end of the output runs past the
    // audio. Leaving out 40 frames at both ends checks frames 40 to 295, clear of the start-up and
    // of that tail.
    for (size_t f = 40; f < out_.size() - 40; ++f) {
      std::vector<int16_t> frame(all.begin() + static_cast<long>(f * 160),
                                 all.begin() + static_cast<long>((f + 1) * 160));
      if (rms_of(frame) < 1000) ++quiet_frames;
    }
    EXPECT_LT(quiet_frames, 10);
    EXPECT_GE(net_source_buffered_ms(source_), 0);
  }
}

TEST_F(NetSourceTest, RefusedFormatPlaysNothingRatherThanPacketsAsPcm) {
  // This replaces the 16000 set in SetUp. Opus does not decode at 32 kHz, so starting in network
  // mode with this pair gives the source no usable decoder, and it must then refuse writes and
  // send no frames at all, not even silence.
  ASSERT_EQ(call(source_, kMethodSetSampleRate, 32000), 0);
  net_source_set_network_mode(source_, true);
  net_source_set_codec(source_, Kiv::kNetCodecOpus);
  const std::vector<uint8_t> packet(60, 0x55);
  EXPECT_EQ(net_source_write(source_, packet.data(), packet.size(), 1, 0), -1) << "not started";
  start();  // "invalid codec"
  EXPECT_EQ(net_source_write(source_, packet.data(), packet.size(), 2, 640), -1);
  ticker_.step(3);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(net_source_buffered_ms(source_), 0);
}

TEST_F(NetSourceTest, MinimumDelayHoldsBackTheFirstTicks) {
  factory_.get()->settings.wait_delay_factor = 0.6f;
  net_source_set_network_mode(source_, true);
  ASSERT_EQ(net_source_set_min_delay(source_, 100), 0);
  start();
  // The wait is the minimum delay times the factor: 100 ms * 0.6 = 60 ms, or six ticks of 10 ms
  // without output. The seventh tick sends the first frame.
  ticker_.step(6);
  EXPECT_TRUE(out_.empty());
  ticker_.step(1);
  EXPECT_EQ(out_.size(), 1u);
  EXPECT_EQ(net_source_set_min_delay(source_, 200), 0) << "applied to the running jitter buffer";
}

TEST_F(NetSourceTest, PullModeSendsSilenceUntilHalfASecondIsBuffered) {
  net_source_set_pull_mode(source_, true, nullptr, nullptr);
  start();
  const std::vector<uint8_t> chunk = as_bytes(std::vector<int16_t>(1600, 1000));  // 100 ms
  // Four chunks make 400 ms, below the half second needed, so the ticks below send zeros and leave
  // the buffer untouched. The fifth chunk reaches 500 ms and the samples of value 1000 begin with
  // the next tick.
  for (int i = 0; i < 4; ++i) net_source_write(source_, chunk.data(), chunk.size(), 0, 0);
  ticker_.step(3);
  ASSERT_EQ(out_.size(), 3u);
  for (const auto& b : out_) EXPECT_EQ(b.samples, std::vector<int16_t>(160, 0));
  net_source_write(source_, chunk.data(), chunk.size(), 0, 0);
  ticker_.step(2);
  ASSERT_EQ(out_.size(), 5u);
  EXPECT_EQ(out_[3].samples, std::vector<int16_t>(160, 1000));
  // Pull-mode frames carry a running sample count.
  for (size_t i = 0; i < out_.size(); ++i) EXPECT_EQ(out_[i].timestamp, 160u * i);
  // Once started it keeps reading whatever is left, and sends nothing when empty.
  ticker_.step(60);
  // The five chunks hold 8000 samples, or 50 frames. Two were sent before these 60 ticks and 48 go
  // out during them, so the last 12 ticks add nothing to the 3 silent frames and 50 real ones.
  EXPECT_EQ(out_.size(), 3u + 50u);
}

TEST_F(NetSourceTest, ClockModeAndDataCallback) {
  uint8_t on = 1;
  ASSERT_EQ(filter_call_method(source_, kNetSourceSetClockMode, &on), 0);
  start();
  // Nothing has been written, yet each tick in clock mode still sends a frame of zeros.
  ticker_.step(3);
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[0].samples, std::vector<int16_t>(160, 0));

  // The callback is passed as a plain function pointer, so the lambda cannot capture and the
  // counter has to be static. It is set to 0 separately because a static keeps its value if the
  // test runs again in the same process.
  static std::atomic<int> asked;
  asked = 0;
  auto fill = [](uint8_t* buffer, int bytes, void*) -> int {
    ++asked;
    std::fill(reinterpret_cast<int16_t*>(buffer), reinterpret_cast<int16_t*>(buffer) + bytes / 2,
              int16_t{7});
    // The counter has already been raised, so calls 1 and 3 deliver and calls 2 and 4 return 0.
    // The buffer is filled with sevens either way, which shows that the returned byte count
    // decides whether a frame is sent: 3 + 2 = 5 blocks.
    return asked % 2 ? bytes : 0;  // every other tick has nothing
  };
  net_source_set_pull_mode(source_, true, fill, nullptr);
  ticker_.step(4);
  EXPECT_EQ(asked.load(), 4);
  ASSERT_EQ(out_.size(), 5u);
  EXPECT_EQ(out_[4].samples, std::vector<int16_t>(160, 7));
}

TEST_F(NetSourceTest, PushedBlocksPassThroughOutsideNetworkMode) {
  start();
  const std::vector<uint8_t> a = as_bytes({1, 2, 3}), b = as_bytes({4});
  EXPECT_EQ(net_source_write(source_, a.data(), a.size(), 0, 11), 0);
  EXPECT_EQ(net_source_write(source_, b.data(), b.size(), 0, 12), 0);
  EXPECT_EQ(net_source_write(source_, nullptr, 0, 0, 0), -1);
  // One tick sends both waiting blocks, each with its own length and timestamp. They are neither
  // joined nor cut to 160 samples.
  ticker_.step();
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[0].samples, (std::vector<int16_t>{1, 2, 3}));
  EXPECT_EQ(out_[1].timestamp, 12u);
}

TEST_F(NetSourceTest, MalformedPacketsNeverCrash) {
  QuietWebRtcLog quiet;
  for (int codec : {Kiv::kNetCodecL16, Kiv::kNetCodecOpus}) {
    TearDown();
    out_.clear();
    SetUp();
    net_source_set_network_mode(source_, true);
    net_source_set_codec(source_, codec);
    start();
    // The fixed seed per codec makes a failing sequence repeatable.
    std::mt19937 rng(1234 + codec);
    std::vector<uint8_t> junk(1600);
    for (int i = 0; i < 3000; ++i) {
      for (auto& byte : junk) byte = static_cast<uint8_t>(rng());
      size_t len = rng() % junk.size();
      // Random lengths up to 1599 rarely come out tiny, so every 50th packet is forced to 0 to 3
      // bytes to reach the empty and truncated cases.
      if (i % 50 == 0) len = rng() % 4;
      net_source_write(source_, junk.data(), len, static_cast<uint16_t>(rng()), rng());
      // Three writes per tick push packets in faster than they are drained, so a crowded buffer is
      // exercised along with the junk.
      if (i % 3 == 0) ticker_.step();
    }
    ticker_.step(10);
    for (const auto& b : out_) EXPECT_EQ(b.samples.size(), 160u);
  }
}

// Writes with nothing draining them (the ticker stopped): a source holds at most 5 s of audio,
// then refuses writes, logging once.
TEST_F(NetSourceTest, HeldAudioIsBoundedWhenNothingDrainsIt) {
  for (bool pull : {false, true}) {
    SCOPED_TRACE(pull ? "pull" : "push");
    TearDown();
    out_.clear();
    SetUp();
    if (pull) net_source_set_pull_mode(source_, true, nullptr, nullptr);
    start();
    // Capturing anew in each pass lets the single log line be checked for push and pull
    // separately.
    kiv_test::LogCapture log;
    const std::vector<uint8_t> frame(320, 1);  // 10 ms at 16 kHz mono
    int accepted = 0, refused = 0;
    // The conditional picks which counter to raise. Each frame is 10 ms, so 5 s is reached after
    // 500 writes and the other 500 are refused, since the source is never ticked.
    for (int i = 0; i < 1000; ++i) (net_source_write(source_, frame.data(), frame.size(), 0, 0) == 0 ? accepted : refused)++;
    EXPECT_EQ(accepted, 500);
    EXPECT_EQ(refused, 500);
    EXPECT_EQ(log.count("writes refused"), 1u);
  }
}

// A callback that stops taking frames: the sink holds at most 2 s of blocks, dropping the oldest.
TEST(NetSink, ABlockedCallbackHoldsAtMostTwoSeconds) {
  StreamFactory factory;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> delivered{0};
  } gate;
  Filter* sink = factory.create("KivSink");
  net_sink_set_callback(
      sink,
      [](uint8_t*, int, uint16_t, uint32_t, void* ctx) {
        auto* g = static_cast<Gate*>(ctx);
        std::unique_lock<std::mutex> lock(g->mu);
        // Waiting releases the mutex, so the test can take it to open the gate. Until then the
        // delivery thread is stuck on its first block while the ticker goes on producing.
        g->cv.wait(lock, [g] { return g->open; });
        g->delivered++;
      },
      &gate);
  std::atomic<int> made{0};
  Filter* source = make_generator_source([&](Filter*) {
    made++;
    return make_pcm_block(std::vector<int16_t>(160, 1));
  });
  ASSERT_EQ(filter_link(source, 0, sink, 0), 0);
  kiv_test::LogCapture log;
  SteppedTicker ticker;
  ticker_attach(ticker.get(), source);
  ticker.step(1000);
  {
    // The flag changes under the mutex so that the callback cannot test it as false and then miss
    // the notification.
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  ASSERT_TRUE(wait_for([&] { return gate.delivered.load() >= 150; })) << gate.delivered.load();
  // The wait above ends at 150 deliveries, so this pause lets the rest of the backlog arrive
  // before the upper limit is checked. That limit is 200 queued blocks of 10 ms plus the one the
  // callback already held when it blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(gate.delivered.load(), 201) << made.load() << " blocks made";
  EXPECT_EQ(log.count("net sink: delivery behind"), 1u);
  ticker_detach(ticker.get(), source);
  filter_unlink(source, 0, sink, 0);
  filter_destroy(source);
  filter_destroy(sink);
}

// A sink on a real ticker: blocks come out on the sink's own thread, in order, numbered.
TEST(NetSink, DeliversOnItsOwnThreadAndStopsOnDestroy) {
  StreamFactory factory;
  struct Seen {
    std::mutex mu;
    std::vector<uint16_t> sequences;
    std::vector<int16_t> firsts;
    std::vector<std::thread::id> threads;
  } seen;
  // The generator runs on the ticker's thread. Each block starts with its own number, so the
  // callback can show that the order of the content matches the sequence numbers.
  std::atomic<int16_t> next{0};
  Filter* source = make_generator_source([&](Filter*) { return make_pcm_block({next++, 0}); });
  Filter* sink = factory.create("KivSink");
  net_sink_set_callback(
      sink,
      [](uint8_t* data, int length, uint16_t sequence, uint32_t, void* ctx) {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard<std::mutex> lock(s->mu);
        // A failed ASSERT returns from the callback only, leaving that block unrecorded, and the
        // test itself goes on.
        ASSERT_EQ(length, 4);
        s->sequences.push_back(sequence);
        s->firsts.push_back(*reinterpret_cast<int16_t*>(data));
        s->threads.push_back(std::this_thread::get_id());
      },
      &seen);
  ASSERT_EQ(filter_link(source, 0, sink, 0), 0);
  Ticker* ticker = ticker_create();
  ticker_attach(ticker, source);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(seen.mu);
    return seen.sequences.size() >= 10;
  }));
  // Detaching stops new blocks, but the delivery thread may still be working through its queue, so
  // the checks below hold the mutex.
  ticker_detach(ticker, source);
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    for (size_t i = 0; i < seen.sequences.size(); ++i) {
      EXPECT_EQ(seen.sequences[i], i);
      EXPECT_EQ(seen.firsts[i], static_cast<int16_t>(i));
      EXPECT_NE(seen.threads[i], std::this_thread::get_id());
      EXPECT_EQ(seen.threads[i], seen.threads[0]);
    }
  }
  const size_t delivered = seen.sequences.size();
  ticker_destroy(ticker);
  filter_unlink(source, 0, sink, 0);
  filter_destroy(sink);
  filter_destroy(source);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(seen.sequences.size(), delivered) << "nothing after the graph stopped";
}

TEST(NetSink, ChunksAreExactAndStampedWithASampleCount) {
  StreamFactory factory;
  Filter* source = make_constant_source(160, 1, 5);
  Filter* sink = factory.create("KivSink");
  struct Chunks {
    std::mutex mu;
    std::vector<std::pair<int, uint32_t>> seen;
  } chunks;
  // A tick brings 160 samples, or 320 bytes, which is not a multiple of 300. Chunks therefore have
  // to span blocks: the second takes the last 20 bytes of the first block and 280 of the next.
  net_sink_set_chunk_size(sink, 300);
  net_sink_set_callback(
      sink,
      [](uint8_t*, int length, uint16_t, uint32_t ts, void* ctx) {
        auto* c = static_cast<Chunks*>(ctx);
        std::lock_guard<std::mutex> lock(c->mu);
        c->seen.emplace_back(length, ts);
      },
      &chunks);
  ASSERT_EQ(filter_link(source, 0, sink, 0), 0);
  SteppedTicker ticker;
  ticker_attach(ticker.get(), source);
  ticker.step(15);  // 4800 bytes: 16 chunks
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(chunks.mu);
    return chunks.seen.size() == 16;
  }));
  // 4800 bytes are exactly 16 * 300, so no partial chunk is left and the list no longer grows once
  // it holds 16 entries.
  ticker_detach(ticker.get(), source);
  for (size_t i = 0; i < chunks.seen.size(); ++i) {
    EXPECT_EQ(chunks.seen[i].first, 300);
    // The stamp counts samples while the length counts bytes: 300 bytes are 150 samples, so the
    // stamps run 0, 150, 300 and on to 2250.
    EXPECT_EQ(chunks.seen[i].second, 150u * i);
  }
  filter_unlink(source, 0, sink, 0);
  filter_destroy(sink);
  filter_destroy(source);
}

}  // namespace
}  // namespace kiv_test

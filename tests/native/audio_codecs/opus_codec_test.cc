// KivCodecEncoder and KivCodecDecoder: settings reaching the codec, packet shapes, timestamps, a
// tone through encoder and decoder, and concealment of lost packets.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstring>
#include <functional>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "audio/codec_opus.h"
#include "audio/codec_timing.h"
#include "codec_test_support.h"
#include "foundation/clock.h"

namespace {

using namespace kiv_test;

// Saves the process-wide timing values and puts them back after each test.
class TimingGlobalsGuard {
 public:
  // Reads the globals at construction, so a guard has to exist before the test assigns any of
  // them. Declared first in a test, it is also destroyed last, after the chain and the factory
  // that may still use the values.
  TimingGlobalsGuard()
      : interval_(PACKET_INTERVAL_TIME), loss_(PACKET_LOSS_PERC), scene_(KIV_AUDIO_SCENE),
        origin_(audio_rtp_start_timestamp), disable_(disable_audio_time_sync) {}
  // Runs on an early return too, so a failed ASSERT does not leak changed timing values into the
  // next test.
  ~TimingGlobalsGuard() {
    PACKET_INTERVAL_TIME = interval_;
    PACKET_LOSS_PERC = loss_;
    KIV_AUDIO_SCENE = scene_;
    audio_rtp_start_timestamp = origin_;
    disable_audio_time_sync = disable_;
  }

 private:
  int32_t interval_, loss_, scene_;
  uint32_t origin_;
  int32_t disable_;
};

struct EncodedPacket {
  std::vector<uint8_t> bytes;
  uint32_t timestamp;
};

// Copies each packet out of its block and then frees the block, so the collected bytes stay valid
// after the chain is gone. The sink keeps the out pointer, which means the vector must outlive the
// chain. The inner loop empties the queue because one pass can deliver several packets.
Filter* make_packet_sink(std::vector<EncodedPacket>* out) {
  return make_script_filter(&kScriptSink, "packets", [out](Filter* f) {
    while (MessageBlock* m = queue_get(filter_input_queue(f, 0))) {
      out->push_back({std::vector<uint8_t>(m->rptr, m->wptr), m->timestamp});
      block_free_chain(m);
    }
  });
}

// ---- settings ----

struct SettingsCase {
  std::string name;
  // Called before the chain is attached; it may be empty, like the hook below.
  std::function<void(Filter*)> before_start;
  std::function<void(Filter*)> while_running;  // may be empty
  // A pointer to member lets one test body check whichever setting the row names.
  int OpusEncoderSettings::*field;
  int expected;
};

// ASSERT_EQ in a void helper leaves only the helper: a refused text marks the test as failed, but
// the caller carries on.
void fmtp(Filter* f, const char* text) { ASSERT_EQ(filter_call_method(f, kMethodAddFmtp, const_cast<char*>(text)), 0); }

// globals_ is constructed before a row's hook can change a global, and it is destroyed after
// factory_, as members go in reverse order.
class EncoderSettings : public ::testing::TestWithParam<SettingsCase> {
 protected:
  TimingGlobalsGuard globals_;
  FactoryHolder factory_;
};

// The order matters: the first hook sees a filter that is not started, attach starts it, and the
// second hook changes it while it runs. The settings are read back last, since reading them fails
// on an encoder that has not started.
TEST_P(EncoderSettings, ReachTheCodec) {
  const SettingsCase& c = GetParam();
  Filter* enc = factory_create_filter(factory_.get(), &kCodecEncoderDesc);
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(48000, 1, 440, 3000), enc, make_packet_sink(&packets)});
  if (c.before_start) c.before_start(enc);
  chain.attach();
  if (c.while_running) c.while_running(enc);
  chain.step(4);
  OpusEncoderSettings s{};
  ASSERT_EQ(codec_encoder_read_settings(enc, &s), 0);
  EXPECT_EQ(s.*c.field, c.expected);
  // Shows that the encoder still produces packets after the change, beyond merely reporting the
  // new value.
  EXPECT_FALSE(packets.empty());
}

// Captures by value, so the returned function can be stored in the table and called much later.
auto set_int(uint32_t id, int v) {
  return [id, v](Filter* f) { ASSERT_EQ(call(f, id, v), 0); };
}
// Keeps the pointer and not the text, so pass string literals, which live as long as the program.
auto with_fmtp(const char* text) {
  return [text](Filter* f) { fmtp(f, text); };
}

// The expected complexity depends on the machine running the test: 0 when the factory reports one
// processor, otherwise 5. A fixed number in the table would fail on one of the two kinds.
const int kDefaultComplexity = [] {
  FilterFactory* f = factory_create();
  int n = factory_get_processor_count(f);
  factory_destroy(f);
  return n == 1 ? 0 : 5;
}();

// The bandwidth rows sit on the edges of the bit rate steps: 24000 still gives superwideband and
// 24001 gives fullband. A bit rate of -1 selects the default 48000, and 0 on a running encoder
// leaves the codec at its old rate. DTX needs both the filter's permission and the factory
// setting, so switching either off gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, EncoderSettings,
    ::testing::Values(
        SettingsCase{"DefaultBitrate", {}, {}, &OpusEncoderSettings::bitrate, 48000},
        SettingsCase{"DefaultFullband", {}, {}, &OpusEncoderSettings::max_bandwidth, OPUS_BANDWIDTH_FULLBAND},
        SettingsCase{"Bitrate8000Narrowband", set_int(kMethodSetBitrate, 8000), {}, &OpusEncoderSettings::max_bandwidth, OPUS_BANDWIDTH_NARROWBAND},
        SettingsCase{"Bitrate12000Mediumband", set_int(kMethodSetBitrate, 12000), {}, &OpusEncoderSettings::max_bandwidth, OPUS_BANDWIDTH_MEDIUMBAND},
        SettingsCase{"Bitrate12000Applied", set_int(kMethodSetBitrate, 12000), {}, &OpusEncoderSettings::bitrate, 12000},
        SettingsCase{"Bitrate16000Wideband", set_int(kMethodSetBitrate, 16000), {}, &OpusEncoderSettings::max_bandwidth, OPUS_BANDWIDTH_WIDEBAND},
        SettingsCase{"Bitrate24000Superwideband", set_int(kMethodSetBitrate, 24000), {}, &OpusEncoderSettings::max_bandwidth, OPUS_BANDWIDTH_SUPERWIDEBAND},
        SettingsCase{"Bitrate24001Fullband", set_int(kMethodSetBitrate, 24001), {}, &OpusEncoderSettings::max_bandwidth, OPUS_BANDWIDTH_FULLBAND},
        SettingsCase{"BitrateMinusOneIs48000", set_int(kMethodSetBitrate, -1), {}, &OpusEncoderSettings::bitrate, 48000},
        SettingsCase{"BitrateWhileRunning", {}, set_int(kMethodSetBitrate, 16000), &OpusEncoderSettings::max_bandwidth, OPUS_BANDWIDTH_WIDEBAND},
        SettingsCase{"ZeroBitrateWhileRunningKeepsCodec", {}, set_int(kMethodSetBitrate, 0), &OpusEncoderSettings::bitrate, 48000},
        SettingsCase{"ComplexityFollowsProcessors", {}, {}, &OpusEncoderSettings::complexity, kDefaultComplexity},
        SettingsCase{"ComplexityOverride", [](Filter* f) { codec_encoder_set_complexity(f, 9); }, {}, &OpusEncoderSettings::complexity, 9},
        SettingsCase{"FecOnByDefault", {}, {}, &OpusEncoderSettings::inband_fec, 1},
        SettingsCase{"FecOffByFmtp", with_fmtp("useinbandfec=0"), {}, &OpusEncoderSettings::inband_fec, 0},
        SettingsCase{"DtxOnByDefault", {}, {}, &OpusEncoderSettings::dtx, 1},
        SettingsCase{"DtxOffByFmtp", with_fmtp("usedtx=0"), {}, &OpusEncoderSettings::dtx, 0},
        SettingsCase{"DtxNotAllowed", [](Filter* f) { codec_encoder_set_dtx_allowed(f, false); }, {}, &OpusEncoderSettings::dtx, 0},
        SettingsCase{"DtxAllowedButFactoryOff",
                     [](Filter* f) {
                       // Switched off on the factory while the filter itself allows DTX, which
                       // separates the two conditions.
                       factory_get_settings(f->factory)->use_dtx = 0;
                       codec_encoder_set_dtx_allowed(f, true);
                     },
                     {}, &OpusEncoderSettings::dtx, 0},
        SettingsCase{"DtxNotAllowedWhileRunning", {}, [](Filter* f) { codec_encoder_set_dtx_allowed(f, false); }, &OpusEncoderSettings::dtx, 0},
        SettingsCase{"VbrByDefault", {}, {}, &OpusEncoderSettings::vbr, 1},
        SettingsCase{"CbrByFmtp", with_fmtp("cbr=1"), {}, &OpusEncoderSettings::vbr, 0},
        SettingsCase{"CbrWhileRunning", {}, with_fmtp("cbr=1"), &OpusEncoderSettings::vbr, 0},
        SettingsCase{"CbrZeroMeansVbr", with_fmtp("cbr=0"), {}, &OpusEncoderSettings::vbr, 1},
        SettingsCase{"LossFromGlobal", [](Filter*) { PACKET_LOSS_PERC = 25; }, {}, &OpusEncoderSettings::packet_loss_perc, 25},
        SettingsCase{"LossDefault", {}, {}, &OpusEncoderSettings::packet_loss_perc, 10},
        SettingsCase{"StereoChannelsForcedMono", set_int(kMethodSetChannels, 2), {}, &OpusEncoderSettings::force_channels, 1},
        SettingsCase{"StereoAllowedByFmtp",
                     [](Filter* f) {
                       // Two channels alone leave the codec forced to mono, as the row above
                       // shows; stereo=1 is what lifts that to OPUS_AUTO.
                       ASSERT_EQ(call(f, kMethodSetChannels, 2), 0);
                       fmtp(f, "stereo=1");
                     },
                     {}, &OpusEncoderSettings::force_channels, OPUS_AUTO},
        SettingsCase{"Rate16000", set_int(kMethodSetSampleRate, 16000), {}, &OpusEncoderSettings::rate, 16000},
        SettingsCase{"Rate44100Becomes48000", set_int(kMethodSetSampleRate, 44100), {}, &OpusEncoderSettings::rate, 48000},
        SettingsCase{"ApplicationDefaultVoice", {}, {}, &OpusEncoderSettings::application, OPUS_APPLICATION_VOIP},
        SettingsCase{"ApplicationSetForMusic", [](Filter* f) { codec_encoder_set_application(f, kOpusApplicationAudio); }, {}, &OpusEncoderSettings::application, OPUS_APPLICATION_AUDIO}),
    [](const auto& info) { return info.param.name; });

// The scene is changed right after the encoder is created and before it starts. Still seeing the
// music application proves that the value is taken at creation and not at start.
TEST(EncoderSettings, ApplicationComesFromTheSceneAtCreation) {
  TimingGlobalsGuard globals;
  FactoryHolder factory;
  KIV_AUDIO_SCENE = kOpusApplicationAudio;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  KIV_AUDIO_SCENE = kOpusApplicationVoice;  // too late for this encoder
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(48000, 1, 440, 3000), enc, make_packet_sink(&packets)});
  chain.attach();
  OpusEncoderSettings s{};
  // No step has run yet: attaching the chain is enough to make the settings readable.
  ASSERT_EQ(codec_encoder_read_settings(enc, &s), 0);
  EXPECT_EQ(s.application, OPUS_APPLICATION_AUDIO);
}

TEST(EncoderSettings, RateGetterAndQueries) {
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  int v = 0;
  // Five rates are kept as given. The others, 44100, 32000 and 0, are not refused: the call
  // returns 0 and the getter then reports 48000, so a caller has to read the rate back to learn
  // what is used.
  for (int rate : {8000, 12000, 16000, 24000, 48000, 44100, 32000, 0}) {
    ASSERT_EQ(call(enc, kMethodSetSampleRate, rate), 0);
    ASSERT_EQ(filter_call_method(enc, kMethodGetSampleRate, &v), 0);
    EXPECT_EQ(v, rate == 44100 || rate == 32000 || rate == 0 ? 48000 : rate) << rate;
  }
  // A refused channel count leaves the previous one in place, which the getter confirms.
  EXPECT_EQ(call(enc, kMethodSetChannels, 3), -1);
  ASSERT_EQ(filter_call_method(enc, kMethodGetChannels, &v), 0);
  EXPECT_EQ(v, 1);
  // Cleared first, since v already holds 1 from the channel getter and would hide a query that
  // writes nothing.
  v = 0;
  EXPECT_EQ(filter_call_method(enc, kEncoderCapability, &v), 0);
  EXPECT_EQ(v, 1);
  OpusEncoderSettings s{};
  EXPECT_EQ(codec_encoder_read_settings(enc, &s), -1);  // not started
  filter_destroy(enc);
}

// ---- packet time ----

struct PacketTimeCase {
  std::string name;
  std::function<void(Filter*)> configure;
  int expected;
};

class EncoderPacketTime : public ::testing::TestWithParam<PacketTimeCase> {};

// The filter is never started: the packet time follows from the configuration alone and can be
// queried before any audio flows.
TEST_P(EncoderPacketTime, FollowsTheRule) {
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  GetParam().configure(enc);
  int ptime = 0;
  ASSERT_EQ(filter_call_method(enc, kEncoderGetPacketTime, &ptime), 0);
  EXPECT_EQ(ptime, GetParam().expected);
  filter_destroy(enc);
}

// Values are rounded down to a multiple of 20 and kept between 20 and 120: 50 becomes 40, 140
// becomes 120, and 10 or -60 becomes 20. A maxptime lowers the upper limit, also for a ptime in
// the same text, but maxptime=200 does not raise it above 120.
INSTANTIATE_TEST_SUITE_P(
    Table, EncoderPacketTime,
    ::testing::Values(
        PacketTimeCase{"Default", [](Filter*) {}, 20},
        PacketTimeCase{"Method40", set_int(kEncoderSetPacketTime, 40), 40},
        PacketTimeCase{"Method30Becomes20", set_int(kEncoderSetPacketTime, 30), 20},
        PacketTimeCase{"Method50Becomes40", set_int(kEncoderSetPacketTime, 50), 40},
        PacketTimeCase{"Method140CappedAt120", set_int(kEncoderSetPacketTime, 140), 120},
        PacketTimeCase{"Method10Becomes20", set_int(kEncoderSetPacketTime, 10), 20},
        PacketTimeCase{"MethodNegativeBecomes20", set_int(kEncoderSetPacketTime, -60), 20},
        PacketTimeCase{"Fmtp10Becomes20", with_fmtp("ptime=10"), 20},
        PacketTimeCase{"Fmtp60", with_fmtp("ptime=60"), 60},
        PacketTimeCase{"MaxPtimeCapsLaterValues",
                       [](Filter* f) {
                         // The limit is set through a text and the time through a method, so this
                         // row also shows that the limit is remembered between calls.
                         fmtp(f, "maxptime=60");
                         ASSERT_EQ(call(f, kEncoderSetPacketTime, 100), 0);
                       },
                       60},
        PacketTimeCase{"MaxPtimeInSameText", with_fmtp("maxptime=40;ptime=60"), 40},
        PacketTimeCase{"MaxPtimeNeverAbove120", with_fmtp("maxptime=200;ptime=140"), 120}),
    [](const auto& info) { return info.param.name; });

// Setting 10 ms by method or text gives 20, as the table above shows, whereas the interval global
// allows it. One step carries 10 ms, so five steps yield five packets of 48000 / 100 = 480
// samples.
TEST(EncoderPacketTime, IntervalGlobalAtCreationAllowsTenMs) {
  TimingGlobalsGuard globals;
  FactoryHolder factory;
  PACKET_INTERVAL_TIME = 10;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  // Changed before the chain starts, yet the packets stay at 10 ms, so the interval was read when
  // the filter was created.
  PACKET_INTERVAL_TIME = 20;
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(48000, 1, 440, 3000), enc, make_packet_sink(&packets)});
  chain.attach();
  chain.step(5);
  ASSERT_EQ(packets.size(), 5u);
  for (const EncodedPacket& p : packets)
    EXPECT_EQ(opus_packet_get_nb_samples(p.bytes.data(), static_cast<opus_int32>(p.bytes.size()), 48000), 480);
}

TEST(EncoderPacketTime, IntervalWithoutAFramePlanSendsTwentyMsPackets) {
  TimingGlobalsGuard globals;
  // Without time sync the first timestamp is zero, which the exact comparison with i * 960 below
  // relies on.
  disable_audio_time_sync = 1;
  FactoryHolder factory;
  PACKET_INTERVAL_TIME = 30;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(48000, 1, 440, 3000), enc, make_packet_sink(&packets)});
  chain.attach();
  // Twelve steps are 120 ms, so six packets of 20 ms account for all of it. Packets of the
  // requested 30 ms would number four.
  chain.step(12);
  ASSERT_EQ(packets.size(), 6u);  // every sample sent, none skipped
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(opus_packet_get_nb_samples(packets[i].bytes.data(), static_cast<opus_int32>(packets[i].bytes.size()), 48000), 960);
    EXPECT_EQ(packets[i].timestamp, i * 960);
  }
}

// ---- packets and timestamps ----

struct PacketShapeCase {
  int ptime;
  int rate;
};

class EncoderPackets : public ::testing::TestWithParam<PacketShapeCase> {};

// Runs 1.2 s of tone for each packet time and checks that durations and timestamps join without a
// gap. 1200 ms is a whole multiple of every packet time in the table, so no unfinished packet is
// left behind and the total can be compared exactly.
TEST_P(EncoderPackets, CarryOnePacketTimeStampedBySamples) {
  TimingGlobalsGuard globals;
  disable_audio_time_sync = 1;
  const auto [ptime, rate] = GetParam();
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  ASSERT_EQ(call(enc, kMethodSetSampleRate, rate), 0);
  ASSERT_EQ(call(enc, kEncoderSetPacketTime, ptime), 0);
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(rate, 1, 440, 6000), enc, make_packet_sink(&packets)});
  chain.attach();
  chain.step(120);  // 1.2 s
  // Samples in one full packet at the encoder's own rate, for example 80 * 16000 / 1000 = 1280.
  const int samples = ptime * rate / 1000;
  // Frames the codec coded in different modes are sent as split packets; together they still
  // carry every sample, with timestamps that follow on.
  ASSERT_GE(packets.size(), static_cast<size_t>(1200 / ptime));
  // Advanced by the length each packet really has, not by the nominal packet time, so that split
  // packets are also held to the right timestamps.
  uint32_t expected_ts = 0;
  int total = 0, full = 0;
  for (const EncodedPacket& p : packets) {
    int n = opus_packet_get_nb_samples(p.bytes.data(), static_cast<opus_int32>(p.bytes.size()), rate);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, samples);
    // 25 bytes for each millisecond, so a 20 ms packet may take 500 bytes and a 120 ms packet
    // 3000.
    EXPECT_LE(p.bytes.size(), static_cast<size_t>(ptime * 25));
    EXPECT_EQ(p.timestamp, expected_ts);
    expected_ts += static_cast<uint32_t>(n);
    total += n;
    full += n == samples ? 1 : 0;
  }
  EXPECT_EQ(total, 1200 * rate / 1000);
  // Allows some packets to be split, but not so many that the packet time is ignored: for 80 ms,
  // at least 1200 / 80 / 2 = 7 must be full length.
  EXPECT_GE(full, 1200 / ptime / 2);
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderPackets,
                         ::testing::Values(PacketShapeCase{20, 48000}, PacketShapeCase{40, 48000},
                                           PacketShapeCase{60, 48000}, PacketShapeCase{80, 48000},
                                           PacketShapeCase{100, 48000}, PacketShapeCase{120, 48000},
                                           PacketShapeCase{20, 16000}, PacketShapeCase{80, 16000},
                                           PacketShapeCase{120, 8000}),
                         [](const auto& info) {
                           return std::to_string(info.param.ptime) + "ms_" + std::to_string(info.param.rate);
                         });

// Music quality at long packet times: loud broadband stereo at the music bit rate still leaves in
// packets that fit one media packet, and every sample is sent.
class EncoderPacketLimit : public ::testing::TestWithParam<int> {};

// At 160000 bit/s, 120 ms of audio would take 160000 * 0.12 / 8 = 2400 bytes, well over the 1396
// checked below. The encoder therefore has to split or shrink such packets, and the sample total
// shows that it drops no audio in doing so.
TEST_P(EncoderPacketLimit, MusicPacketsFitTheMediaPacket) {
  TimingGlobalsGuard globals;
  disable_audio_time_sync = 1;
  const int ptime = GetParam();
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  ASSERT_EQ(call(enc, kMethodSetChannels, 2), 0);
  ASSERT_EQ(call(enc, kEncoderSetPacketTime, ptime), 0);
  ASSERT_EQ(filter_call_method(enc, kMethodAddFmtp, const_cast<char*>("stereo=1")), 0);
  codec_encoder_set_application(enc, kOpusApplicationAudio);
  ASSERT_EQ(call(enc, kMethodSetBitrate, 160000), 0);
  // Held by a shared pointer because the state must carry on from one generator call to the next
  // and live as long as the stored function.
  auto seed = std::make_shared<uint32_t>(12345);
  Filter* noise = make_generator_source([seed](Filter*) {
    // 480 samples for each of two channels, or 10 ms at 48000 Hz.
    std::vector<int16_t> pcm(480 * 2);
    for (int16_t& v : pcm) {
      *seed = *seed * 1664525u + 1013904223u;
      // The upper 16 bits, 0 to 65535, are shifted to -32768 to 32767, the full sample range. The
      // low bits of such a generator repeat with short periods and would make poor noise.
      v = static_cast<int16_t>(static_cast<int32_t>(*seed >> 16) - 32768);
    }
    return make_pcm_block(pcm);
  });
  std::vector<EncodedPacket> packets;
  FilterChain chain({noise, enc, make_packet_sink(&packets)});
  chain.attach();
  chain.step(240);  // 2.4 s, a whole number of every packet time
  int total = 0;
  size_t largest = 0;
  for (const EncodedPacket& p : packets) {
    largest = std::max(largest, p.bytes.size());
    EXPECT_LE(p.bytes.size(), 1396u);
    const int n = opus_packet_get_nb_samples(p.bytes.data(), static_cast<opus_int32>(p.bytes.size()), 48000);
    EXPECT_GT(n, 0);
    total += n;
  }
  // Durations are counted per channel, so stereo does not double the total: 2400 ms * 48 = 115200.
  EXPECT_EQ(total, 2400 * 48) << "largest packet " << largest;
}

INSTANTIATE_TEST_SUITE_P(PacketTimes, EncoderPacketLimit, ::testing::Values(20, 40, 60, 80, 100, 120),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

TEST(EncoderPackets, EightyMsAreTwoFortyMsFrames) {
  TimingGlobalsGuard globals;
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  ASSERT_EQ(call(enc, kEncoderSetPacketTime, 80), 0);
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(48000, 1, 440, 6000), enc, make_packet_sink(&packets)});
  chain.attach();
  chain.step(16);
  ASSERT_GE(packets.size(), 2u);
  for (const EncodedPacket& p : packets) {
    // 3840 samples are 80 ms at 48000 Hz. Shorter packets come from a split and do not have the
    // joined layout examined here.
    if (opus_packet_get_nb_samples(p.bytes.data(), static_cast<opus_int32>(p.bytes.size()), 48000) != 3840) continue;
    // An Opus packet holds at most 48 frames, so these arrays fit whatever opus_packet_parse
    // reports.
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    int n = opus_packet_parse(p.bytes.data(), static_cast<opus_int32>(p.bytes.size()), nullptr, frames, sizes, nullptr);
    ASSERT_GT(n, 0);
    // Each 40 ms frame is one 40 ms frame or two of 20 ms, depending on the coding mode.
    int per_frame = opus_packet_get_samples_per_frame(p.bytes.data(), 48000);
    // Either two frames of 1920 samples or four of 960.
    EXPECT_EQ(n * per_frame, 3840);
    EXPECT_TRUE(per_frame == 1920 || per_frame == 960) << per_frame;
  }
}

// Whether a packet carries in-band FEC for the audio before it: decoding its redundancy differs
// from plain concealment only when it is there. Both decoders first hear the same history.
bool carries_fec(const std::vector<std::vector<uint8_t>>& history, const std::vector<uint8_t>& packet, int frame) {
  // Each call builds two new decoders, as decoding changes their state and a reused one would no
  // longer match its twin.
  int err = 0;
  OpusDecoder* plc = opus_decoder_create(48000, 1, &err);
  OpusDecoder* fec = opus_decoder_create(48000, 1, &err);
  // 5760 samples are 120 ms at 48000 Hz, the longest duration an Opus packet can have.
  std::vector<int16_t> a(5760), b(5760);
  for (const auto& p : history) {
    EXPECT_GT(opus_decode(plc, p.data(), static_cast<opus_int32>(p.size()), a.data(), 5760, 0), 0);
    EXPECT_GT(opus_decode(fec, p.data(), static_cast<opus_int32>(p.size()), b.data(), 5760, 0), 0);
  }
  // A null packet asks for plain concealment of frame samples. The call below passes the real
  // packet with the FEC flag set, so it produces the audio before that packet, and falls back to
  // concealment when there is no redundancy.
  int na = opus_decode(plc, nullptr, 0, a.data(), frame, 0);
  int nb = opus_decode(fec, packet.data(), static_cast<opus_int32>(packet.size()), b.data(), frame, 1);
  opus_decoder_destroy(plc);
  opus_decoder_destroy(fec);
  // The lengths are compared first, so the sample comparison covers equal ranges.
  return na != nb || !std::equal(a.begin(), a.begin() + na, b.begin());
}

// One 40 ms frame of a joined packet as a packet of its own.
std::vector<uint8_t> frame_of(const std::vector<uint8_t>& packet, int index) {
  // The repacketizer refers to the packet's bytes instead of copying them, so the packet must stay
  // unchanged until the range has been written out.
  OpusRepacketizer* rp = opus_repacketizer_create();
  opus_repacketizer_cat(rp, packet.data(), static_cast<opus_int32>(packet.size()));
  std::vector<uint8_t> out(1500);
  // How many Opus frames make up 40 ms: one when they last 40 ms, two when they last 20 ms. In the
  // second case index 1 selects frames 2 and 3, as the end of the range is exclusive.
  const int per_frame = 1920 / opus_packet_get_samples_per_frame(packet.data(), 48000);
  int n = opus_repacketizer_out_range(rp, index * per_frame, (index + 1) * per_frame, out.data(), 1500);
  opus_repacketizer_destroy(rp);
  // A negative result is an error code; it becomes an empty vector, which the caller checks for.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Opus sends a frame's redundancy with the frame after it. With FEC only on for the last frame of
// a joined packet, the next packet's first frame carries it, and the last frame carries nothing
// (its predecessor, the first frame, was coded without FEC).
TEST(EncoderPackets, JoinedPacketsProtectOnlyTheirLastFrame) {
  // Takes every full 80 ms packet apart and asks of each half whether it protects the audio just
  // before it. The history grows in sending order, so the decoders are in the state a receiver
  // would have at that point.
  TimingGlobalsGuard globals;
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  ASSERT_EQ(call(enc, kEncoderSetPacketTime, 80), 0);
  ASSERT_EQ(call(enc, kMethodSetBitrate, 24000), 0);
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(48000, 1, 300, 8000), enc, make_packet_sink(&packets)});
  chain.attach();
  // Eighty steps are 800 ms, or ten packets of 80 ms; splitting can only raise that number.
  chain.step(80);
  ASSERT_GE(packets.size(), 10u);
  std::vector<std::vector<uint8_t>> history;
  int first_with_fec = 0, last_with_fec = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& bytes = packets[i].bytes;
    if (opus_packet_get_nb_samples(bytes.data(), static_cast<opus_int32>(bytes.size()), 48000) != 3840) {
      // A split packet is not examined, but the decoders must still hear it or their state would
      // be wrong for the packets that follow.
      history.push_back(bytes);
      continue;
    }
    std::vector<uint8_t> first = frame_of(packets[i].bytes, 0);
    std::vector<uint8_t> last = frame_of(packets[i].bytes, 1);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(last.empty());
    // The first two packets only build up history.
    if (i >= 2) {
      first_with_fec += carries_fec(history, first, 1920) ? 1 : 0;
      // Redundancy in the last frame would describe the first frame, so the decoders must have
      // heard everything up to, in this case, one frame too many for a loss test: what is compared
      // is the 40 ms they produce next, with and without the packet's redundancy.
      std::vector<std::vector<uint8_t>> with_first = history;
      with_first.push_back(first);
      last_with_fec += carries_fec(with_first, last, 1920) ? 1 : 0;
    }
    history.push_back(packets[i].bytes);
  }
  // One protected first frame is enough, since the encoder decides frame by frame whether
  // redundancy is worth sending. For last frames even a single hit is an error.
  EXPECT_GT(first_with_fec, 0);
  EXPECT_EQ(last_with_fec, 0);
}

TEST(EncoderTimestamps, CountFromTheOriginInWallClockSamples) {
  TimingGlobalsGuard globals;
  disable_audio_time_sync = 0;
  const auto now = static_cast<uint32_t>(Kiv::currentTimeMs());
  // Puts the origin one second in the past, so the first timestamp must be at least 1000 ms * 48 =
  // 48000 samples.
  audio_rtp_start_timestamp = now - 1000;
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(48000, 1, 440, 3000), enc, make_packet_sink(&packets)});
  chain.attach();
  chain.step(6);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_GE(packets[0].timestamp, 1000u * 48);
  EXPECT_LT(packets[0].timestamp, 1000u * 48 + 5000 * 48);  // generous for a slow machine
  // Only the first timestamp depends on the clock. Later ones advance by exactly 20 ms of samples,
  // however long the steps really took.
  EXPECT_EQ(packets[1].timestamp - packets[0].timestamp, 960u);
  EXPECT_EQ(packets[2].timestamp - packets[1].timestamp, 960u);
}

TEST(EncoderTimestamps, UnsetOriginIsTakenFromTheClock) {
  TimingGlobalsGuard globals;
  disable_audio_time_sync = 0;
  // Zero stands for an origin that is not set yet. The encoder stores the one it picks in the
  // global, so the checks below look for a changed global and a first timestamp close to zero.
  audio_rtp_start_timestamp = 0;
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(48000, 1, 440, 3000), enc, make_packet_sink(&packets)});
  chain.attach();
  chain.step(2);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_NE(audio_rtp_start_timestamp, 0u);
  EXPECT_LT(packets[0].timestamp, 5000u * 48);
}

TEST(EncoderTimestamps, DisabledSyncStartsAtZero) {
  TimingGlobalsGuard globals;
  // Uses the function here, where other tests assign the variable directly; the guard puts the
  // variable back either way.
  disableAudioTimeSync(1);
  // An origin that would shift the timestamps if it were used, so a first value of 0 shows that it
  // is ignored.
  audio_rtp_start_timestamp = 12345;
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  std::vector<EncodedPacket> packets;
  FilterChain chain({make_tone_source(48000, 1, 440, 3000), enc, make_packet_sink(&packets)});
  chain.attach();
  chain.step(4);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].timestamp, 0u);
  EXPECT_EQ(packets[1].timestamp, 960u);
}

// ---- round trip ----

struct RoundTripCase {
  int rate;
  int channels;
  int ptime;
  int bitrate;
};

class OpusRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Compares the strength of the tone with that at other frequencies, and its level with the input,
// because a lossy codec does not return the same samples. The 150 steps give 1.5 s of audio.
TEST_P(OpusRoundTrip, KeepsTheTone) {
  const RoundTripCase c = GetParam();
  constexpr double kHz = 1000;
  constexpr double kAmplitude = 8000;
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  Filter* dec = factory_create_filter(factory.get(), &kCodecDecoderDesc);
  // Rate and channels are set on both filters, as nothing else in this chain tells the decoder
  // what the encoder uses.
  for (Filter* f : {enc, dec}) {
    ASSERT_EQ(call(f, kMethodSetSampleRate, c.rate), 0);
    ASSERT_EQ(call(f, kMethodSetChannels, c.channels), 0);
  }
  ASSERT_EQ(call(enc, kMethodSetBitrate, c.bitrate), 0);
  ASSERT_EQ(call(enc, kEncoderSetPacketTime, c.ptime), 0);
  // Without this text the encoder would code two channels as mono.
  if (c.channels == 2) fmtp(enc, "stereo=1");
  std::vector<CollectedBlock> out;
  FilterChain chain({make_tone_source(c.rate, c.channels, kHz, kAmplitude), enc, dec, make_collecting_sink(&out)});
  chain.attach();
  chain.step(150);
  std::vector<int16_t> pcm;
  for (const CollectedBlock& b : out) {
    EXPECT_EQ(b.flags & kBlockFlagConcealed, 0u);
    pcm.insert(pcm.end(), b.samples.begin(), b.samples.end());
  }
  // Skips 200 ms, counted in interleaved values: for 48000 Hz stereo that is 48000 / 5 * 2 =
  // 19200. The check below makes sure that more than one second remains to be measured.
  const size_t skip = static_cast<size_t>(c.rate / 5 * c.channels);  // codec start-up
  ASSERT_GT(pcm.size(), skip + static_cast<size_t>(c.rate * c.channels));
  std::vector<int16_t> steady(pcm.begin() + static_cast<std::ptrdiff_t>(skip), pcm.end());
  for (int ch = 0; ch < c.channels; ++ch) {
    std::vector<int16_t> x = channel_of(steady, c.channels, ch);
    const double tone = tone_power(x, c.rate, kHz);
    // None of these is a multiple of 1000 Hz, so harmonics of the tone do not count against it,
    // and all lie below 4000 Hz, the highest frequency that the 8000 Hz row can carry.
    for (double other : {400.0, 2300.0, 3100.0})
      EXPECT_GT(tone, 100 * tone_power(x, c.rate, other)) << "channel " << ch << " at " << other << " Hz";
    // A sine of amplitude 8000 has an RMS of 8000 / sqrt(2), about 5657, so the accepted range is
    // roughly 2828 to 11314.
    const double level = rms(x);
    EXPECT_GT(level, 0.5 * kAmplitude / std::sqrt(2.0)) << "channel " << ch;
    EXPECT_LT(level, 2.0 * kAmplitude / std::sqrt(2.0)) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OpusRoundTrip,
                         ::testing::Values(RoundTripCase{48000, 1, 20, 48000}, RoundTripCase{16000, 1, 20, 24000},
                                           RoundTripCase{48000, 1, 60, 32000}, RoundTripCase{48000, 1, 80, 48000},
                                           RoundTripCase{48000, 1, 120, 48000}, RoundTripCase{8000, 1, 40, 12000},
                                           RoundTripCase{48000, 2, 20, 64000}),
                         [](const auto& info) {
                           const RoundTripCase& c = info.param;
                           return std::to_string(c.rate) + "Hz_" + std::to_string(c.channels) + "ch_" +
                                  std::to_string(c.ptime) + "ms";
                         });

// ---- concealment ----

// 20 ms opus packets of a tone, made with the codec directly.
std::vector<std::vector<uint8_t>> encode_tone_packets(int count) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int16_t> pcm(960);
  uint64_t pos = 0;
  for (int i = 0; i < count; ++i) {
    // pos runs on from packet to packet, which keeps the tone free of jumps at packet borders.
    for (auto& v : pcm) v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 700 * static_cast<double>(pos++) / 48000));
    std::vector<uint8_t> p(1500);
    int n = opus_encode(e, pcm.data(), 960, p.data(), 1500);
    p.resize(static_cast<size_t>(std::max(n, 0)));
    packets.push_back(std::move(p));
  }
  opus_encoder_destroy(e);
  return packets;
}

// Records the sequence numbers the decoder asks for. pick is static and gets the log through ctx,
// because PayloadPicker holds a plain function and a context pointer. It answers 0 each time,
// after which the decoder goes on to conceal.
struct PickerLog {
  std::vector<uint16_t> asked;
  static int pick(void* ctx, uint16_t seq) {
    static_cast<PickerLog*>(ctx)->asked.push_back(seq);
    return 0;
  }
};

class OpusConcealment : public ::testing::Test {
 protected:
  // Feeds packet i on pass 2 i for the packets `deliver` accepts; returns every output block.
  std::vector<CollectedBlock> run(int packet_count, int passes, std::function<bool(int)> deliver,
                                  uint32_t picker_method) {
    auto packets = std::make_shared<std::vector<std::vector<uint8_t>>>(encode_tone_packets(packet_count));
    auto pass = std::make_shared<int>(0);
    // Captures copies, including the shared pointers, so the packets and the pass counter live as
    // long as the source needs them.
    Filter* source = make_generator_source([=](Filter*) -> MessageBlock* {
      int p = (*pass)++;
      // A pass lasts 10 ms and a packet 20 ms, so packets leave on even passes: packet 3 on pass
      // 6. Lost packets and the time after the last one look the same to the decoder, as nothing
      // arrives.
      if (p % 2 != 0 || p / 2 >= packet_count || !deliver(p / 2)) return nullptr;
      const auto& bytes = (*packets)[static_cast<size_t>(p / 2)];
      MessageBlock* m = block_alloc(bytes.size());
      std::memcpy(m->wptr, bytes.data(), bytes.size());
      m->wptr += bytes.size();
      // Derived from the packet's index, so a lost packet leaves a gap of 960 in the timestamps.
      m->timestamp = static_cast<uint32_t>(p / 2 * 960);
      return m;
    });
    Filter* dec = factory_create_filter(factory_.get(), &kCodecDecoderDesc);
    // The decoder is given the address of this local, so it is declared before the chain and stays
    // valid while the chain runs.
    PayloadPicker picker{PickerLog::pick, &picker_log_};
    EXPECT_EQ(filter_call_method(dec, picker_method, &picker), 0);
    std::vector<CollectedBlock> out;
    FilterChain chain({source, dec, make_collecting_sink(&out)});
    chain.attach();
    chain.step(passes);
    return out;
  }
  FactoryHolder factory_;
  PickerLog picker_log_;
};

TEST_F(OpusConcealment, FillsLostPacketsAndStopsWhenTheyReturn) {
  // Packets 10 to 14 are lost.
  std::vector<CollectedBlock> out =
      run(40, 80, [](int i) { return i < 10 || i > 14; }, kDecoderSetPayloadPicker);
  // Eighty passes are 40 packet times: 35 decoded packets and 5 concealed blocks, with no slot
  // missing or filled twice.
  ASSERT_EQ(out.size(), 40u);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool concealed = (out[i].flags & kBlockFlagConcealed) != 0;
    EXPECT_EQ(concealed, i >= 10 && i <= 14) << i;
    EXPECT_EQ(out[i].samples.size(), 960u) << i;
  }
  // The concealed blocks continue the tone instead of dropping to silence straight away.
  EXPECT_GT(rms(out[10].samples), 500);
  // Asked for the next packet, then the one after it, before each concealment.
  ASSERT_EQ(picker_log_.asked.size(), 10u);
  EXPECT_EQ(picker_log_.asked[0], 11);
  EXPECT_EQ(picker_log_.asked[1], 12);
  EXPECT_EQ(picker_log_.asked[8], 15);
}

// Two packets arrive and then nothing, so the decoder has a gap to ask about. The picker is
// installed through the general method id this time.
TEST_F(OpusConcealment, CommonPickerIdReachesTheDecoder) {
  run(4, 12, [](int i) { return i < 2; }, kMethodSetPayloadPicker);
  EXPECT_FALSE(picker_log_.asked.empty());
}

TEST_F(OpusConcealment, IsBoundedWhenThePeerGoesSilent) {
  // The ten packets are over after 20 passes, and the other 580 passes are 5.8 s of silence.
  // Unlimited concealment would fill about 290 blocks of 20 ms.
  std::vector<CollectedBlock> out = run(10, 600, [](int) { return true; }, kDecoderSetPayloadPicker);
  size_t concealed = 0;
  for (const CollectedBlock& b : out) concealed += (b.flags & kBlockFlagConcealed) ? 1 : 0;
  EXPECT_GE(concealed, 90u);   // about 2 s of concealment
  EXPECT_LE(concealed, 101u);  // and not for ever
  EXPECT_EQ(out.size(), 10 + concealed);
}

TEST(OpusDecoder, QueriesAndParameters) {
  FactoryHolder factory;
  Filter* dec = factory_create_filter(factory.get(), &kCodecDecoderDesc);
  int v = 0;
  EXPECT_EQ(filter_call_method(dec, kDecoderConcealmentQuery, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(filter_call_method(dec, kMethodAddFmtp, const_cast<char*>("plc=1")), 0);
  // The decoder refuses a rate that Opus does not support, whereas the encoder accepts the call
  // and uses 48000.
  EXPECT_EQ(call(dec, kMethodSetSampleRate, 44100), -1);
  EXPECT_EQ(call(dec, kMethodSetSampleRate, 16000), 0);
  ASSERT_EQ(filter_call_method(dec, kMethodGetSampleRate, &v), 0);
  EXPECT_EQ(v, 16000);
  EXPECT_EQ(call(dec, kMethodSetChannels, 0), -1);
  filter_destroy(dec);
}

// The upper and lower case spellings must both find their filter. The decoder is registered first,
// so the encoder lookup cannot succeed by simply taking the first entry.
TEST(OpusFactory, CodecsAreFoundByEncodingOnceRegistered) {
  FilterFactory* factory = factory_create();
  factory_register_filter(factory, &kCodecDecoderDesc);
  factory_register_filter(factory, &kCodecEncoderDesc);
  Filter* enc = factory_create_encoder(factory, "OPUS");
  Filter* dec = factory_create_decoder(factory, "opus");
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(enc->desc, &kCodecEncoderDesc);
  EXPECT_EQ(dec->desc, &kCodecDecoderDesc);
  filter_destroy(enc);
  filter_destroy(dec);
  factory_destroy(factory);
}

}  // namespace

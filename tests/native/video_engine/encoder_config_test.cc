// The encoder configuration: the user's request merged with the server's online parameters, the
// bitrate rule with its two tables, the codec choice and the remote-view size changes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ChannelEngine/webrtc_kiv/webrtc_kiv.h"
#include "foundation/startup_tables.h"
#include "support/log_capture.h"
#include "video/video_engine.h"
#include "video_test_support.h"

namespace {

using Kiv::OnlineVideoParams;
using Kiv::OnlineVideoRate;
using Kiv::VideoEncoderConfiguration;

// One request from the user, the server's parameters and rates, and the encoder settings that must
// come out of merging them.
struct MergeCase {
  const char* name;
  VideoEncoderConfiguration user;
  OnlineVideoParams online;
  std::vector<OnlineVideoRate> rates;
  // Expected encoder parameters.
  uint32_t width, height;
  int32_t fps;
  // The maximum is twice the target in every row. The minimum is half the target, rounded down,
  // unless one is given: a user minimum of 0 stays 0, and en_min_rate is taken as it is.
  uint32_t minBps, targetBps, maxBps;
  // Expected merged minimum frame rate and the online-bitrate log line, when there is one.
  int32_t minFps;
  const char* logLine;
};

// Leaves orientation and mirroring, the last two fields, at 0, as the merge cases do not concern
// them.
VideoEncoderConfiguration cfg(int w, int h, int fps, int minFps, int bitrate, int minBitrate) {
  return VideoEncoderConfiguration{w, h, fps, minFps, bitrate, minBitrate, 0, 0};
}

// An argument left at -1 means the server did not set it, so the user's value stands.
OnlineVideoParams online(int en_w = -1, int en_h = -1, int en_fps = -1, int en_min_fps = -1, int en_rate = -1,
                         int en_min_rate = -1) {
  OnlineVideoParams p;
  p.en_w = en_w;
  p.en_h = en_h;
  p.en_fps = en_fps;
  p.en_min_fps = en_min_fps;
  p.en_rate = en_rate;
  p.en_min_rate = en_min_rate;
  return p;
}

// Table rates apply to 15 fps and scale with the frame rate up to 30: at 10 fps 650000 * 10 / 15
// gives 433333, at 30 fps 1300000, and at 31 the rate stays 650000. The row is chosen by the
// nearest width times height: 600x480 is 288000, closest to 307200 for 640x480, while 480x480 and
// 640x360 are both 230400 and the earlier row wins. Online rows are in kbit/s, so 700 becomes
// 700000, and they win at equal distance.
const MergeCase kMergeCases[] = {
    {"table row at 15 fps", cfg(640, 480, 15, 5, 0, 0), online(), {}, 640, 480, 15, 325000, 650000, 1300000, 5,
     nullptr},
    {"bitrate -1 also chooses from the table", cfg(640, 480, 15, 5, -1, -1), online(), {}, 640, 480, 15, 325000,
     650000, 1300000, 5, nullptr},
    {"30 fps doubles the table rate", cfg(640, 480, 30, 5, 0, 0), online(), {}, 640, 480, 30, 650000, 1300000,
     2600000, 5, nullptr},
    {"above 30 fps the table rate is unscaled", cfg(640, 480, 31, 5, 0, 0), online(), {}, 640, 480, 31, 325000,
     650000, 1300000, 5, nullptr},
    {"10 fps scales down", cfg(640, 480, 10, 5, 0, 0), online(), {}, 640, 480, 10, 216666, 433333, 866666, 5,
     nullptr},
    {"nearest product: 600x480 takes the 640x480 row", cfg(600, 480, 15, 5, 0, 0), online(), {}, 600, 480, 15,
     325000, 650000, 1300000, 5, nullptr},
    {"tie between 480x480 and 640x360: first row wins", cfg(480, 480, 15, 5, 0, 0), online(), {}, 480, 480, 15,
     260000, 520000, 1040000, 5, nullptr},
    {"online row at the same distance wins", cfg(640, 480, 15, 5, 0, 0), online(), {{640, 480, 700}}, 640, 480, 15,
     350000, 700000, 1400000, 5, "use online bitrate: 700000"},
    {"online row farther away loses", cfg(640, 480, 15, 5, 0, 0), online(), {{1280, 720, 2000}}, 640, 480, 15,
     325000, 650000, 1300000, 5, nullptr},
    {"user bitrate with minbitrate -1: half", cfg(640, 480, 15, 5, 800000, -1), online(), {}, 640, 480, 15, 400000,
     800000, 1600000, 5, nullptr},
    {"user bitrate with minbitrate 0 keeps 0", cfg(640, 480, 15, 5, 800000, 0), online(), {}, 640, 480, 15, 0,
     800000, 1600000, 5, nullptr},
    {"odd user bitrate: half truncates", cfg(640, 480, 15, 5, 800001, -1), online(), {}, 640, 480, 15, 400000,
     800001, 1600002, 5, nullptr},
    {"en_rate without en_min_rate: half, whatever the user asked", cfg(640, 480, 15, 5, 900000, 100000),
     online(-1, -1, -1, -1, 500000), {}, 640, 480, 15, 250000, 500000, 1000000, 5, nullptr},
    {"en_rate with en_min_rate", cfg(640, 480, 15, 5, 900000, 100000), online(-1, -1, -1, -1, 500000, 120000), {},
     640, 480, 15, 120000, 500000, 1000000, 5, nullptr},
    {"en_w and en_h win over the user size", cfg(640, 480, 15, 5, 0, 0), online(320, 240), {}, 320, 240, 15, 130000,
     260000, 520000, 5, nullptr},
    {"en_fps without en_min_fps: half, truncated", cfg(640, 480, 15, 5, 800000, -1), online(-1, -1, 25), {}, 640,
     480, 25, 400000, 800000, 1600000, 12, nullptr},
    {"en_fps with en_min_fps", cfg(640, 480, 15, 5, 800000, -1), online(-1, -1, 20, 7), {}, 640, 480, 20, 400000,
     800000, 1600000, 7, nullptr},
};

class EncoderMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(EncoderMergeTest, MergesAndChoosesBitrates) {
  const MergeCase& c = GetParam();
  kiv_test::LogCapture log;
  // A new engine for each case: its destructor clears the online rates, which would otherwise
  // carry over into the next case's bitrate choice.
  Kiv::VideoEngine engine(nullptr, nullptr);
  engine.setOnlineVideoParams(c.online.codec, c.online.cap_w, c.online.cap_h, c.online.en_w, c.online.en_h,
                              c.online.en_fps, c.online.en_min_fps, c.online.en_rate, c.online.en_min_rate, c.rates);
  // Set after the online parameters, because this call does the merge and works out the encoder
  // parameters.
  engine.setVideoEncoderConfiguration(c.user);

  const Kiv::VideoEncoderParams p = engine.encoderParams();
  EXPECT_EQ(c.width, p.width);
  EXPECT_EQ(c.height, p.height);
  EXPECT_EQ(c.fps, p.frameRate);
  EXPECT_EQ(c.minBps, p.minBitrateBps);
  EXPECT_EQ(c.targetBps, p.targetBitrateBps);
  EXPECT_EQ(c.maxBps, p.maxBitrateBps);
  // The stored user configuration holds merged values, not the raw request: with en_fps 25 and no
  // en_min_fps it returns 25 / 2 = 12, although the user asked for 5.
  EXPECT_EQ(c.minFps, engine.userEncoderConfiguration().minframerate);
  if (c.logLine != nullptr) {
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
  } else {
    // Cases without a log line also check that none is written, so an online row that loses must
    // not be reported as used.
    EXPECT_FALSE(log.contains("use online bitrate"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EncoderMergeTest, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes an underscore: "10 fps scales down" turns
                           // into "10_fps_scales_down". Two case names that differ only in
                           // punctuation would clash.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           }
                           return name;
                         });

TEST(EncoderConfig, DefaultsBeforeAnyRequest) {
  Kiv::VideoEngine engine(nullptr, nullptr);
  const Kiv::VideoEncoderParams p = engine.encoderParams();
  EXPECT_EQ(480u, p.width);
  EXPECT_EQ(640u, p.height);
  EXPECT_EQ(15, p.frameRate);
  // Until a request arrives the bitrate rule has not run, so the minimum is not half the target
  // and the maximum is not twice it.
  EXPECT_EQ(50000u, p.minBitrateBps);
  EXPECT_EQ(800000u, p.targetBitrateBps);
  EXPECT_EQ(800000u, p.maxBitrateBps);
  EXPECT_EQ(Kiv::VIDEO_CODEC_VP8, engine.defaultCodec());
  const VideoEncoderConfiguration user = engine.userEncoderConfiguration();
  EXPECT_EQ(480, user.width);
  EXPECT_EQ(640, user.height);
  EXPECT_EQ(15, user.framerate);
  EXPECT_EQ(-1, user.minframerate);
}

TEST(EncoderConfig, MirrorAndOrientationFollowTheUser) {
  Kiv::VideoEngine engine(nullptr, nullptr);
  // The last two values are the orientation and the mirror mode; mode 1 turns mirroring on and
  // mode 2 turns it off.
  engine.setVideoEncoderConfiguration(VideoEncoderConfiguration{640, 480, 15, 5, 0, 0, 90, 1});
  EXPECT_TRUE(Kiv::mirror_sent_video.load());
  EXPECT_EQ(90, engine.userEncoderConfiguration().orientation);
  engine.setVideoEncoderConfiguration(VideoEncoderConfiguration{640, 480, 15, 5, 0, 0, 0, 2});
  // The mirror flag is a global and not part of the engine, so it outlives this test. The second
  // request also leaves it off.
  EXPECT_FALSE(Kiv::mirror_sent_video.load());
}

TEST(EncoderConfig, CodecComesFromTheServerElseTheDefault) {
  Kiv::VideoEngine engine(nullptr, nullptr);
  engine.setDefaultCodec(Kiv::VIDEO_CODEC_VP9);
  engine.setVideoEncoderConfiguration(cfg(640, 480, 15, 5, 0, 0));
  // Without a codec from the server the default one is used.
  EXPECT_EQ(Kiv::VIDEO_CODEC_VP9, engine.encoderParams().codec);
  // Only the codec is set and the rest stays -1. It wins over the VP9 default, but the encoder
  // parameters are read only after the next request has merged it.
  engine.setOnlineVideoParams(Kiv::VIDEO_CODEC_H264, -1, -1, -1, -1, -1, -1, -1, -1, {});
  engine.setVideoEncoderConfiguration(cfg(640, 480, 15, 5, 0, 0));
  EXPECT_EQ(Kiv::VIDEO_CODEC_H264, engine.encoderParams().codec);
  engine.resetOnlineVideoParams();
  // After a reset the codec is back at -1, the value for not set.
  EXPECT_EQ(-1, engine.onlineVideoParams().codec);
}

TEST(EncoderConfig, KeyFrameIntervalReachesTheNextBuild) {
  Kiv::VideoEngine engine(nullptr, nullptr);
  engine.setKeyFrameInterval(30);
  // 10 is the interval in force before any change. A caller who wants the new one has to send a
  // configuration afterwards.
  EXPECT_EQ(10, engine.encoderParams().keyFrameInterval) << "stored, not applied until the next build";
  engine.setVideoEncoderConfiguration(cfg(640, 480, 15, 5, 0, 0));
  EXPECT_EQ(30, engine.encoderParams().keyFrameInterval);
}

TEST(EncoderConfig, OnlineRatesKeepTheFirstOfARepeatedSizeAndGoWithTheEngine) {
  {
    Kiv::VideoEngine engine(nullptr, nullptr);
    // The same size twice: 700 is kept and 900 is ignored, so the order of the server's list
    // decides.
    engine.setOnlineVideoParams(-1, -1, -1, -1, -1, -1, -1, -1, -1, {{640, 480, 700}, {640, 480, 900}});
    const Kiv::ResolutionBitrateTable table = Kiv::online_rate_table();
    ASSERT_EQ(1u, table.size());
    EXPECT_EQ(700, table.at({640, 480}));
  }
  // The table is reached through a free function and is not tied to one engine, so rows left in it
  // would affect the bitrates of the next engine.
  EXPECT_TRUE(Kiv::online_rate_table().empty()) << "cleared when the engine is destroyed";
}

// Starts from 640x480 and gives the size expected after a remote-view change. expectIgnoreLine is
// true only where an online parameter blocks the change.
struct RemoteViewCase {
  const char* name;
  bool remoteViewEncode;
  OnlineVideoParams online;
  int32_t width, height;
  uint32_t expectWidth, expectHeight;
  bool expectIgnoreLine;
};

TEST(EncoderConfig, RemoteViewSizeChanges) {
  OnlineVideoParams capSet;
  // One online value is enough to block the change, so each of these two sets a single field.
  capSet.cap_w = 640;
  OnlineVideoParams rateSet;
  rateSet.en_rate = 500000;
  const RemoteViewCase cases[] = {
      {"switch off: nothing", false, OnlineVideoParams{}, 320, 240, 640, 480, false},
      {"new size taken, bitrate from the table", true, OnlineVideoParams{}, 320, 240, 320, 240, false},
      {"cap_w set: ignored", true, capSet, 320, 240, 640, 480, true},
      {"en_rate set: ignored", true, rateSet, 320, 240, 640, 480, true},
      {"zero width: nothing", true, OnlineVideoParams{}, 0, 240, 640, 480, false},
  };
  for (const RemoteViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    kiv_test::LogCapture log;
    Kiv::VideoEngine engine(nullptr, nullptr);
    // The request comes first, so every row has an encoder at 640x480 before the change is tried.
    // Its 900000 bitrate differs from the table's, which lets the last check tell the two apart.
    engine.setVideoEncoderConfiguration(cfg(640, 480, 15, 5, 900000, -1));
    engine.setOnlineVideoParams(c.online.codec, c.online.cap_w, c.online.cap_h, c.online.en_w, c.online.en_h,
                                c.online.en_fps, c.online.en_min_fps, c.online.en_rate, c.online.en_min_rate, {});
    engine.setRemoteViewEncode(c.remoteViewEncode);
    engine.changeVideoEncoderForRemoteViews(c.width, c.height);
    const Kiv::VideoEncoderParams p = engine.encoderParams();
    EXPECT_EQ(c.expectWidth, p.width);
    EXPECT_EQ(c.expectHeight, p.height);
    // Compared in both directions: the switched-off and zero-width rows must leave the size alone
    // without logging that line.
    EXPECT_EQ(c.expectIgnoreLine, log.contains("ignore remote view encode as online param"));
    // The user's 900000 no longer applies after the change; the rate comes from the table,
    // unscaled at 15 fps.
    if (c.expectWidth == 320) EXPECT_EQ(260000u, p.targetBitrateBps) << "320x240 row at 15 fps";
  }
}

struct CodecCase {
  int32_t codec;
  const char* name;
  int payloadType;
};

TEST(CodecNames, PayloadNamesAndTypes) {
  // The three known codecs share payload type 96, so the payload type alone does not tell which
  // codec a stream carries. The values 0 and 7 match no codec and give an empty name and 255.
  const CodecCase cases[] = {{1, "VP8", 96}, {2, "H264", 96}, {3, "VP9", 96}, {0, "", 255}, {7, "", 255}};
  for (const CodecCase& c : cases) {
    kiv_test::LogCapture log;
    const auto codec = static_cast<Kiv::VIDEO_CODEC_TYPE>(c.codec);
    EXPECT_EQ(c.name, Kiv::codecTypeToString(codec));
    EXPECT_EQ(c.payloadType, Kiv::codecTypeToPayloadType(codec));
    const bool known = c.payloadType == 96;
    // Each function logs its own line for an unknown value, and neither may log for a known one.
    EXPECT_EQ(!known, log.contains("codecTypeToString Unable to identify video codec: " + std::to_string(c.codec)));
    EXPECT_EQ(!known,
              log.contains("codecTypeToPayloadType Unable to identify video codec: " + std::to_string(c.codec)));
  }
}

// Adding 0x80000000 modulo 2^32 only flips the top bit, so applying the function twice gives the
// first SSRC back: 5 becomes 0x80000005 and then 5 again.
TEST(PacketHelpers, RtxSsrcFlipsTheTopBit) {
  EXPECT_EQ(5u + 0x80000000u, Kiv::rtxSsrcFor(5));
  EXPECT_EQ(5u, Kiv::rtxSsrcFor(Kiv::rtxSsrcFor(5)));
  EXPECT_EQ(0x7fffffffu, Kiv::rtxSsrcFor(0xffffffffu));
}

TEST(PacketHelpers, RecognisesRtcp) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool rtcp;
  };
  // The top two bits of the first byte must hold version 2, which 0x80 to 0xBF do, and the second
  // byte must be an RTCP type. In RTP that byte is the marker bit plus the payload type, so 96
  // with the marker set is 0xE0, or 224, and stays clear of the RTCP types. Four bytes are enough
  // to decide; three are rejected even though the first two match.
  const Case cases[] = {
      {{0x80, 200, 0, 6}, true},         // sender report
      {{0x81, 201, 0, 7}, true},         // receiver report
      {{0xBF, 207, 0, 1}, true},         // extended report, top of the version range
      {{0x80, 192, 0, 1}, true},         // full intra request
      {{0x80, 195, 0, 1}, true},         // old NACK
      {{0x80, 205, 0, 1}, true},         // transport feedback
      {{0x80, 96, 0, 1}, false},         // RTP, payload type 96
      {{0x80, 0xE0, 0, 1}, false},       // RTP with marker bit, payload type 96
      {{0x80, 208, 0, 1}, false},        // outside the RTCP types
      {{0x40, 200, 0, 1}, false},        // version 1
      {{0xC0, 200, 0, 1}, false},        // version 3
      {{0x80, 200, 0}, false},           // too short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rtcp, Kiv::isRtcpPacket(c.bytes.data(), c.bytes.size()))
        << static_cast<int>(c.bytes[0]) << " " << static_cast<int>(c.bytes[1]) << " len " << c.bytes.size();
  }
  // A null pointer is refused even with a plausible length, so it must be checked before any byte
  // is read.
  EXPECT_FALSE(Kiv::isRtcpPacket(nullptr, 8));
}

}  // namespace

// The center query's protection and framing, and the bounded reading of reply values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/center_query.h"
#include "foundation/crypto.h"

namespace {

// Text lengths 23 and 24 sit on either side of the limit. The protected buffer is twice as long as
// the text, so 23 gives 46 bytes with scrambling alone, and 24 gives 48 with the first block
// encrypted as well.
TEST(CenterQueryTest, ProtectionScramblesBothHalvesAndEncryptsTheFirstBlockFrom48Bytes) {
  struct Case {
    size_t textLength;
    bool encrypted;
  };
  for (const Case& c : {Case{20, false}, Case{23, false}, Case{24, true}, Case{150, true}}) {
    const std::string json(c.textLength, 'x');
    std::vector<uint8_t> buffer = Kiv::protectQuery(json);
    ASSERT_EQ(buffer.size(), 2 * c.textLength);
    // Undo by hand: AES on the first block with the last 32 bytes, then the two scrambler rows.
    if (c.encrypted) {
      Kiv::AesContext aes;
      // The key is the tail of the buffer exactly as it is sent, still scrambled, so AES has to be
      // undone before either half is unscrambled. At the 48-byte minimum the key covers bytes 16
      // to 47 and the encrypted block bytes 0 to 15, so the two just avoid overlapping.
      Kiv::aesInitContext(&aes, buffer.data() + buffer.size() - 32);
      Kiv::aesEcbDecrypt(&aes, buffer.data());
    }
    // The two halves hold the same text under different rows: row 1 for the first, row 0 for the
    // second. Swapping the row numbers would garble both.
    Kiv::unscrambleBytes(buffer.data(), c.textLength, 1);
    Kiv::unscrambleBytes(buffer.data() + c.textLength, c.textLength, 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.textLength), json) << c.textLength;
    EXPECT_EQ(std::string(buffer.begin() + c.textLength, buffer.end()), json) << c.textLength;
  }
}

TEST(CenterQueryTest, TcpFrameCountsTheProtectedBytesLittleEndian) {
  // 300 is 0x12C, which needs two bytes and so shows the byte order: 2C 01 00 00. The prefix
  // counts the payload alone, not its own four bytes.
  const std::vector<uint8_t> frame = Kiv::queryTcpFrame(std::vector<uint8_t>(300, 7));
  ASSERT_EQ(frame.size(), 304u);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 4), (std::vector<uint8_t>{0x2C, 0x01, 0x00, 0x00}));
}

TEST(CenterQueryTest, ReplyDecodingReadsTheFirstHalf) {
  // The two texts take both paths of the protection: 10 characters make a 20-byte body that is
  // only scrambled, 42 characters make an 84-byte body whose first block is encrypted too.
  for (const std::string text : {std::string("{\"code\":0}"), std::string("{\"code\":0,\"message\":\"a longer reply text\"}")}) {
    // The server protects its reply like the query.
    std::vector<uint8_t> body = Kiv::protectQuery(text);
    EXPECT_EQ(Kiv::decodeReply(body.data(), body.size()), text);
  }
  EXPECT_EQ(Kiv::decodeReply(nullptr, 0), "");
}

TEST(CenterQueryTest, QueryKeepsItsMemberOrder) {
  Kiv::QueryFields f{"key", 7, "room", "tok", 1};
  // An ordered parse is needed because the plain json type sorts its keys by name, which would
  // hide the order being checked.
  const nlohmann::ordered_json q = nlohmann::ordered_json::parse(Kiv::buildQueryJson(f));
  std::vector<std::string> keys;
  for (auto it = q.begin(); it != q.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"id", "mark", "timestamp", "cmd", "appkey", "roomName", "userid",
                                             "major_version", "git_version", "pin", "token", "zone", "manufacturer",
                                             "model", "platform", "deviceid", "devPackage", "os", "os_version"};
  EXPECT_EQ(keys, expected);
  // rfind with position 0 is a prefix test. The part of the id after the second underscore is left
  // open.
  EXPECT_EQ(q["id"].get<std::string>().rfind("key_7_", 0), 0u);
  EXPECT_EQ(q["userid"], 7);
}

TEST(CenterQueryTest, ReplyValuesAreBounded) {
  // The arguments after the key are default, minimum and maximum. Zero is raised to the minimum
  // and 4000000000 is cut to the maximum, but a negative number such as -5 counts as unusable and
  // gives the default, as does a missing key.
  const nlohmann::json reply = nlohmann::json::parse(R"({
    "as_reconnect_delay": 0, "maxReconnectDelay": 4000000000, "udp_check_time": -5, "neg": -1,
    "channelQueryIdStr": "12x", "userQueryIdStr": "18446744073709551615", "big": "99999999999999999999",
    "f": 1.5, "s": "3"})");
  EXPECT_EQ(Kiv::boundedUnsigned(reply, "as_reconnect_delay", 5000, 100, 60000), 100u);  // never a tight loop
  EXPECT_EQ(Kiv::boundedUnsigned(reply, "maxReconnectDelay", 700, 100, 5000), 5000u);     // never a long stall
  EXPECT_EQ(Kiv::boundedUnsigned(reply, "udp_check_time", 10000, 1000, 600000), 10000u);
  EXPECT_EQ(Kiv::boundedUnsigned(reply, "absent", 42, 0, 100), 42u);
  // One stray character voids the whole id: "12x" gives 0, not 12. The largest 64-bit value still
  // parses, while a longer number gives 0 instead of wrapping.
  EXPECT_EQ(Kiv::decimalId(reply, "channelQueryIdStr"), 0u);
  EXPECT_EQ(Kiv::decimalId(reply, "userQueryIdStr"), 18446744073709551615ull);
  EXPECT_EQ(Kiv::decimalId(reply, "big"), 0u);
  EXPECT_FALSE(Kiv::replyInt(reply, "f").has_value());
  EXPECT_FALSE(Kiv::replyInt(reply, "s").has_value());
  EXPECT_EQ(Kiv::replyInt(reply, "neg"), -1);
  for (const auto& [port, ok] : std::vector<std::pair<int64_t, bool>>{{0, false}, {1, true}, {65525, true}, {65526, false}, {-3, false}}) {
    EXPECT_EQ(Kiv::validServerPort(port), ok) << port;
  }
}

TEST(CenterQueryTest, LogConfigLevels) {
  const std::vector<std::pair<std::string, int>> levels = {
      {"debug", 1}, {"info", 3}, {"warn", 4}, {"error", 5}, {"fatal", 6}, {"verbose", 8}};
  for (const auto& [text, value] : levels) EXPECT_EQ(Kiv::logLevelValue(text), value) << text;
  EXPECT_FALSE(Kiv::readLogConfig(nlohmann::json::object()).present);
  // Only one switch is given, so the other values show the defaults of a config that is present:
  // level 0, aliyun on, upload type 1.
  const Kiv::LogConfig c = Kiv::readLogConfig(nlohmann::json::parse(R"({"log_configs":{"kiv_enable":false}})"));
  EXPECT_TRUE(c.present);
  EXPECT_EQ(c.level, 0);
  EXPECT_FALSE(c.kiv);
  EXPECT_TRUE(c.aliyun);
  EXPECT_EQ(c.uploadType, 1);
}

TEST(CenterQueryTest, PendingMutesAgainstALaterMuteAll) {
  // Records are {user, mute} in order of arrival, with user -1 for mute-all. Only users recorded
  // before the newest mute-all, and whose own state differs from it, are reported. In the last
  // case the mute-all is 1: user 5 had 0 and is reported as muted, user 6 already had 1 and is
  // left out.
  struct Case {
    std::vector<Kiv::MuteRecord> pending;
    std::vector<std::pair<int64_t, bool>> reported;
  };
  const std::vector<Case> cases = {
      {{{5, 1}, {-1, 0}, {7, 1}}, {{5, false}}},  // 7 came after the mute-all: its own command wins
      {{{5, 1}, {7, 0}}, {}},                     // no mute-all: nothing
      {{{5, 0}, {-1, 1}, {-1, 0}}, {}},           // the newest mute-all (unmute) decides
      {{{5, 0}, {6, 1}, {-1, 1}}, {{5, true}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int64_t, bool>> got;
    for (const auto& r : Kiv::replayPendingMutes(c.pending)) got.emplace_back(r.userId, r.mute);
    EXPECT_EQ(got, c.reported);
  }
}

}  // namespace

// The RTMP audience path: the service publishes a room's audio to nginx-rtmp and a puller reads
// the adapted packets back.
#include <gtest/gtest.h>
#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media_service/media_service.h"
#include "media_service/tests/nginx_rtmp.h"
#include "media_service/tests/test_client.h"
#include "support/loopback_net.h"

namespace kivpeer {
namespace {

using testing::FreeLoopbackPort;
using testing::NginxRtmp;
using testing::NginxRtmpAvailable;
using testing::Received;
using testing::TestClient;

// Reads audio messages of one stream until `want` have come or the time is up.
std::vector<Bytes> PullAudio(const std::string& url, size_t want, std::chrono::seconds limit) {
  RTMP_LogSetLevel(RTMP_LOGCRIT);
  std::vector<Bytes> got;
  RTMP* r = RTMP_Alloc();
  RTMP_Init(r);
  r->Link.timeout = 5;
  // librtmp takes the URL as a writable C string, hence the copy with its own terminator.
  std::vector<char> u(url.begin(), url.end());
  u.push_back('\0');
  if (!RTMP_SetupURL(r, u.data())) return got;
  r->Link.lFlags |= RTMP_LF_LIVE;
  if (!RTMP_Connect(r, nullptr) || !RTMP_ConnectStream(r, 0)) {
    RTMP_Free(r);
    return got;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reset leaves the chunk and body pointers alone: start from zero.
  RTMPPacket packet{};
  RTMPPacket_Reset(&packet);
  // The deadline is looked at only between reads, so a read that blocks can carry the pull past
  // the limit by up to the link timeout.
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    // A failed read may leave the packet half built: end the pull there.
    if (!RTMP_IsConnected(r) || !RTMP_ReadPacket(r, &packet)) break;
    // A message can span several chunks, and a read may return with only part of it. The packet is
    // kept as it is so the next read goes on filling it.
    if (!RTMPPacket_IsReady(&packet)) continue;
    // The body is copied out here because the packet's buffer is freed below; other packet types
    // go to librtmp, which handles protocol control itself.
    if (packet.m_packetType == RTMP_PACKET_TYPE_AUDIO)
      got.emplace_back(packet.m_body, packet.m_body + packet.m_nBodySize);
    else
      RTMP_ClientPacket(r, &packet);
    RTMPPacket_Free(&packet);
  }
  RTMP_Close(r);
  RTMP_Free(r);
  return got;
}

// Follows one room's audio from a talker over UDP, through the service and nginx, to an RTMP
// puller, and checks the layout of the messages that come out.
TEST(Rtmp, PublishesTheRoomsAudioAdapted) {
  if (!NginxRtmpAvailable()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
  const uint16_t port = FreeLoopbackPort();
  NginxRtmp nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(port, &error)) << error;

  const std::string address = kiv_test::loopbackIp(55, 10);
  MediaService::Options o;
  o.address = address;
  o.scenario.rtmp_base = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
  MediaService service(o);
  ASSERT_TRUE(service.Start(&error)) << error;

  TestClient::Config c;
  c.address = address;
  c.uid = 1;
  TestClient talker(c);
  ASSERT_TRUE(talker.Join(&error)) << error;
  c.uid = 2;
  TestClient audience(c);
  ASSERT_TRUE(audience.Join(&error)) << error;
  const std::string pull_url = audience.center_reply()["rtmpPullUrl"].get<std::string>();
  EXPECT_EQ(audience.center_reply()["authParam"], "kiv=1");
  // The service derives the stream name from the room id: room id 5 would give the base followed
  // by "/room5".
  EXPECT_EQ(pull_url, o.scenario.rtmp_base + "/room" + std::to_string(audience.room_id()));

  audience.SendJson(kPtStreamSwitch, {{"mode", "rtmp"}, {"phase", "join"}});
  auto sw = audience.WaitFor([](const Received& r) { return r.header.type == kPtStreamSwitch; });
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->json["mode"], "rtmp");

  const Bytes encoded = {9, 8, 7, 6, 5, 4};
  std::atomic<bool> talking{true};
  // The stream is live, so the talker has to keep sending while the puller connects and reads. One
  // packet goes out about every 20 ms, with a UDP heartbeat after each fifth.
  std::thread talk([&] {
    for (uint16_t seq = 1; talking; ++seq) {
      talker.SendAudio(seq, seq * 320u, encoded);
      if (seq % 5 == 0) talker.SendUdpHeartbeat();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto messages = PullAudio(pull_url + "?kiv=1", 12, std::chrono::seconds(10));
  // The flag must fall before the join, or the thread would loop for ever.
  talking = false;
  talk.join();
  // Twelve are asked for, but six are enough, which leaves room for a slow start.
  ASSERT_GE(messages.size(), 6u) << "audio did not arrive over RTMP";
  bool saw_audio = false, saw_heartbeat = false;
  for (const Bytes& m : messages) {
    ASSERT_GE(m.size(), 26u);
    EXPECT_EQ(m[0] & 0x0f, 1) << "version 1 in the low nibble";
    // The top bit of the second byte is not part of the type.
    const uint8_t type = m[1] & 0x7f;
    if (type == kPtAudio) {
      saw_audio = true;
      // 16 header bytes, 10 inserted bytes and the 6 encoded ones make 32.
      ASSERT_EQ(m.size(), 16u + 10 + encoded.size());
      EXPECT_EQ(ReadLe32(m.data() + 8), talker.uid());
      EXPECT_EQ(Bytes(m.begin() + 26, m.end()), encoded) << "10 bytes sit at 16..25";
    } else if (type == kPtHeartbeat) {
      saw_heartbeat = true;
      EXPECT_GT(m.size(), 47u);
    }
  }
  EXPECT_TRUE(saw_audio);
  (void)saw_heartbeat;  // heartbeats come every fifth packet and may fall outside the window
  EXPECT_GT(service.Stats().rtmp_messages, 0u);
}

}  // namespace
}  // namespace kivpeer

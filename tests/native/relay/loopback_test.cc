// Media relay end to end: the connection handler with its join sequence in a room of the loopback
// media service, a second client of the service on the other side, and for the audience path a
// real RTMP server (nginx-rtmp) that the service publishes the room's audio to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/conn_handler.h"
#include "connection/dns_resolver.h"
#include "connection/fake_observer.h"
#include "connection/join_sequence.h"
#include "connection/protocol_header.h"
#include "connection/test_support.h"
#include "dns/dns_responder.h"
#include "hostile_rtmp/hostile_rtmp.h"
#include "media_service/media_service.h"
#include "media_service/tests/nginx_rtmp.h"
#include "media_service/tests/test_client.h"
#include "support/service_checks.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kivpeer::testing::NginxRtmp;
using kivpeer::testing::Received;
using kivpeer::testing::TestClient;
using kivtest::waitFor;

// Keeps the media packets the channel engine would get, bytes and all.
class MediaObserver : public kivtest::FakeObserver {
 public:
  // One delivered packet with its own copy of the bytes, and the name of the callback it came
  // through as its slot.
  struct Packet {
    std::string slot;
    uint32_t uid;
    Bytes bytes;
  };
  void onAudioData(const std::string&, uint32_t uid, uint32_t, const uint8_t* p, int n) override { keep("audio", uid, p, n); }
  void onAudioFecData(const std::string&, uint32_t uid, uint32_t, const uint8_t* p, int n) override {
    keep("audiofec", uid, p, n);
  }
  void onVideoData(const std::string&, uint32_t uid, uint32_t, const uint8_t* p, int n) override { keep("video", uid, p, n); }
  void onVideoFecData(const std::string&, uint32_t uid, uint32_t, const uint8_t* p, int n) override {
    keep("videofec", uid, p, n);
  }
  void onVideoStatTick(int64_t) override {}

  // Returns copies in order of arrival, so a test can examine them while the handler goes on
  // delivering.
  std::vector<Packet> packets(const std::string& slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Packet> out;
    for (const auto& p : packets_) {
      if (p.slot == slot) out.push_back(p);
    }
    return out;
  }
  size_t count(const std::string& slot) const { return packets(slot).size(); }

 private:
  // The callbacks come from the handler's side while the test polls, so the list is touched only
  // under the lock.
  void keep(const char* slot, uint32_t uid, const uint8_t* p, int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back({slot, uid, Bytes(p, p + n)});
  }
  mutable std::mutex mutex_;
  std::vector<Packet> packets_;
};

// One handler joined to a room of its own loopback service (loopback network 61, DNS on 62).
struct Rig {
  // Builds the world from the outside in: the service, a DNS responder that answers with the
  // service's address, the global settings that lead to both, and last the handler. `host` selects
  // the loopback addresses, so each test uses a number of its own; 1 to 5 are taken by the single
  // tests, 6 upwards by the hostile modes.
  Rig(int host, const std::function<void(kivpeer::Scenario&)>& script, uint8_t wantedRole) {
    ip = kiv_test::loopbackIp(61, host);
    kivpeer::MediaService::Options o;
    o.address = ip;
    // Set before the script runs, so that the script can add to these values or replace them.
    o.scenario.center.config = {{"as_reconnect_delay", 400}, {"maxReconnectDelay", 200}};
    if (getenv("KIV_SERVICE_EVENTS") != nullptr) {
      o.on_event = [](const std::string& e) { fprintf(stderr, "service: %s\n", e.c_str()); };
    }
    script(o.scenario);
    service = std::make_unique<kivpeer::MediaService>(o);
    std::string error;
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and can't be used
    // in a constructor.
    EXPECT_TRUE(service->Start(&error)) << error;
    kivpeer::DnsResponder::Options d;
    d.address = kiv_test::loopbackIp(62, host);
    d.port = 0;
    d.addresses = {ip};
    dns = std::make_unique<kivpeer::DnsResponder>(d);
    EXPECT_TRUE(dns->Start(&error)) << error;
    // The DNS server and the centre's domain are settings of the process, not of the handler. They
    // must be in place before the join, and the destructor clears them for the next test.
    Kiv::setDnsServer("CN", dns->server());
    Kiv::setCenterDomainOverride({"center.kiv-relay.example"});
    handler = std::make_unique<Kiv::ConnHandler>();
    handler->setConnObserver(&observer);
    handler->setChannelEventHandler(&sequence);
    handler->mAppKey = "kivtestkey1";
    handler->mUserName = "alice";
    // 0 asks for the talker role, 1 for the audience.
    handler->mWantedRole = wantedRole;
  }
  // The handler goes first, while the service and the settings it uses are still there. Then the
  // service's input is complete and can be checked for malformed messages.
  ~Rig() {
    handler.reset();
    if (service) kiv_test::expectNoMalformedInput(*service);
    Kiv::setDnsServer("CN", "");
    Kiv::setCenterDomainOverride({});
  }

  // Joins "room" and waits until the service has the handler's media endpoint.
  bool join() {
    // The outcome of the join shows only in the state polled next. `master` is set here, and the
    // helpers and tests that use it need this to have returned true.
    handler->join("room", "token", 0);
    if (!waitFor([&] { return handler->isMasterJoined(); }, 10000)) return false;
    master = handler->getMasterChannel();
    // A joined channel isn't enough for media: the service also has to know its UDP endpoint. The
    // predicate looks the session up afresh each time and treats a missing one as not ready.
    return master && service->WaitFor(
                         [&](const kivpeer::MediaService& s) {
                           auto session = s.SessionOf(master->mAckedUid.load());
                           return session && session->udp_bound;
                         },
                         std::chrono::milliseconds(5000));
  }
  // A second member of the room, with its media endpoint bound.
  std::unique_ptr<TestClient> addClient() {
    TestClient::Config c;
    c.address = ip;
    c.app_key = "kivtestkey1";
    c.room = "room";
    auto client = std::make_unique<TestClient>(c);
    std::string error;
    EXPECT_TRUE(client->Join(&error)) << error;
    // The heartbeat comes from the client's UDP side; the service binds that endpoint, and the
    // wait below makes sure of it before any media is sent.
    client->SendUdpHeartbeat();
    EXPECT_TRUE(service->WaitFor(
        [&](const kivpeer::MediaService& s) {
          auto session = s.SessionOf(client->uid());
          return session && session->udp_bound;
        },
        std::chrono::milliseconds(3000)));
    return client;
  }
  // A copy of the stream requests the service has recorded for the handler's session, empty if the
  // session is gone. It needs `master`, so call it after a successful join.
  std::vector<nlohmann::json> streamRequests() const {
    auto session = service->SessionOf(master->mAckedUid.load());
    return session ? session->stream_requests : std::vector<nlohmann::json>{};
  }

  std::string ip;
  std::unique_ptr<kivpeer::MediaService> service;
  std::unique_ptr<kivpeer::DnsResponder> dns;
  // The observer and the sequence are declared before the handler that holds pointers to them, so
  // they outlive it.
  MediaObserver observer;
  Kiv::JoinSequence sequence;
  std::unique_ptr<Kiv::ConnHandler> handler;
  Kiv::ChannelPtr master;
  // As a member it exists before the constructor's body runs, so the log lines of the whole set-up
  // and join are caught.
  kivtest::LogCapture logs;
};

// The bytes of a message the test client received, header included.
Bytes rawOf(const Received& r) {
  // The header is written at full size first and then brought to the audio header's size for
  // PT_AUDIO, the same two steps headerOf takes, so the two results can be compared byte by byte.
  Bytes raw(Kiv::kProtocolHeaderSize);
  kivpeer::WriteHeader(r.header, raw.data());
  raw.resize(r.header.type == Kiv::PT_AUDIO ? Kiv::kAudioHeaderSize : Kiv::kProtocolHeaderSize);
  raw.insert(raw.end(), r.payload.begin(), r.payload.end());
  return raw;
}

// Test payload in which no value repeats within 256 bytes, because 13 is odd; lost, shifted or
// swapped bytes change the comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// The header of a packet the service forwarded, as the receiver sees it.
Bytes headerOf(uint8_t type, uint16_t sequence, uint32_t time, uint32_t uid, uint32_t roomId, uint32_t status,
               size_t size = Kiv::kProtocolHeaderSize) {
  // All fields are written little-endian into a full-size header, which is resized at the end. The
  // status at offset 16 thus has room whatever `size` is. A sequence of 321 becomes the bytes
  // 0x41, 0x01.
  Bytes h(Kiv::kProtocolHeaderSize);
  h[0] = 0x40;
  h[1] = type;
  Kiv::writeLe16(h.data() + 2, sequence);
  Kiv::writeLe32(h.data() + 4, time);
  Kiv::writeLe32(h.data() + 8, uid);
  Kiv::writeLe32(h.data() + 12, roomId);
  Kiv::writeLe32(h.data() + 16, status);
  h.resize(size);
  return h;
}

// Takes the first part by value, so a caller's buffer stays unchanged and a temporary is reused.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MediaRelay, TwoClientsExchangeEveryMediaTypeByteExactInBothDirections) {
  Rig r(1, [](kivpeer::Scenario&) {}, 0);
  // Video has to be enabled for the room's video to reach the observer; the end of the test turns
  // it off and checks just that.
  r.handler->mVideoEnabled = 1;
  ASSERT_TRUE(r.join());
  // A join enters as audience: audio goes out once the server acknowledged the talker role.
  ASSERT_TRUE(waitFor([&] { return r.master->mRole.load() == 0; }, 5000));
  // The expected headers are built from the ids the server assigned, because these are what the
  // handler must put on the wire.
  const uint32_t uidA = r.master->mAckedUid.load();
  const uint32_t roomId = r.master->mRoomId.load();
  std::unique_ptr<TestClient> b = r.addClient();
  const uint32_t uidB = b->uid();
  ASSERT_EQ(b->room_id(), roomId);

  // Handler to client: the send operations as the channel engine calls them.
  const Bytes opus = pattern(47, 3);
  // The packet starts with values that must not survive: the sender field holds 0xDEADBEEF and the
  // room field 4480. The client has to see uidA and roomId there, while sequence 7 and time 4480
  // arrive as given.
  Bytes audio = concat(headerOf(0x61, 0, 0, 0, 0, 0, Kiv::kAudioHeaderSize), opus);
  audio[0] = 0x50;  // the audio engine's flags word 0x6150
  Kiv::writeLe16(audio.data() + 2, 7);
  Kiv::writeLe32(audio.data() + 4, 4480);
  Kiv::writeLe32(audio.data() + 8, 0xDEADBEEF);  // sink id and timestamp, replaced on the wire
  Kiv::writeLe32(audio.data() + 12, 4480);
  r.handler->sendAudioPacket(audio.data(), static_cast<int>(audio.size()));
  const Bytes rtp = pattern(120, 9);
  // The header is all zeros, so the type, uid and room the client receives can only have been
  // filled in by the handler.
  Bytes video = concat(Bytes(Kiv::kProtocolHeaderSize, 0), rtp);
  r.handler->sendVideoPacket(0, video.data(), static_cast<int>(video.size()), 1);
  const Bytes repair = pattern(64, 21);
  // Sequence, time and status must pass through unchanged, while type, uid and room start at 0 and
  // are filled in on the way. The audio FEC packet below follows the same rule.
  Bytes videoFec = concat(headerOf(0, 321, 0x1234, 0, 0, 0xABCD), repair);
  r.handler->sendVideoFecPacket(videoFec.data(), static_cast<int>(videoFec.size()));
  Bytes audioFec = concat(headerOf(0, 99, 0x777, 0, 0, 0x5), repair);
  r.handler->sendAudioFecPacket(audioFec.data(), static_cast<int>(audioFec.size()));

  struct Wanted {
    uint8_t type;
    Bytes bytes;
  };
  const std::vector<Wanted> atB = {
      {Kiv::PT_AUDIO, concat(headerOf(Kiv::PT_AUDIO, 7, 4480, uidA, roomId, 0, Kiv::kAudioHeaderSize), opus)},
      {Kiv::PT_VIDEO, concat(headerOf(Kiv::PT_VIDEO, 0, 0, uidA, roomId, 0), rtp)},
      {Kiv::PT_VIDEO_FEC, concat(headerOf(Kiv::PT_VIDEO_FEC, 321, 0x1234, uidA, roomId, 0xABCD), repair)},
      {Kiv::PT_AUDIO_FEC, concat(headerOf(Kiv::PT_AUDIO_FEC, 99, 0x777, uidA, roomId, 0x5), repair)},
  };
  for (const Wanted& w : atB) {
    SCOPED_TRACE("to the client, type " + std::to_string(w.type));
    // Selected by type, so the order in which the four packets arrive doesn't matter, and
    // restricted to those that came over UDP.
    auto got = b->WaitFor([&](const Received& m) { return m.udp && m.header.type == w.type; }, 3000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(rawOf(*got), w.bytes);
  }

  // Client to handler: what the channel engine is handed.
  const Bytes encoded = pattern(33, 40);
  b->SendAudio(9, 2880, encoded);
  // One header is reused for three packets, and fields that aren't set again carry over. Video
  // goes out with sequence, time and status 0; the audio FEC packet has its own sequence 6 but
  // still the time 77 and status 3 of the video FEC packet, as the table below expects.
  kivpeer::Header h;
  h.type = Kiv::PT_VIDEO;
  h.uid = uidB;
  h.room_id = roomId;
  b->SendUdp(h, rtp);
  h.type = Kiv::PT_VIDEO_FEC;
  h.seq = 5;
  h.send_time = 77;
  h.status = 3;
  b->SendUdp(h, repair);
  h.type = Kiv::PT_AUDIO_FEC;
  h.seq = 6;
  b->SendUdp(h, repair);
  struct Delivered {
    const char* slot;
    Bytes bytes;
  };
  const std::vector<Delivered> atA = {
      {"audio", concat(headerOf(Kiv::PT_AUDIO, 9, 2880, uidB, roomId, 0, Kiv::kAudioHeaderSize), encoded)},
      {"video", concat(headerOf(Kiv::PT_VIDEO, 0, 0, uidB, roomId, 0), rtp)},
      {"videofec", concat(headerOf(Kiv::PT_VIDEO_FEC, 5, 77, uidB, roomId, 3), repair)},
      {"audiofec", concat(headerOf(Kiv::PT_AUDIO_FEC, 6, 77, uidB, roomId, 3), repair)},
  };
  for (const Delivered& d : atA) {
    SCOPED_TRACE(std::string("to the handler, ") + d.slot);
    ASSERT_TRUE(waitFor([&] { return r.observer.count(d.slot) > 0; }));
    const auto got = r.observer.packets(d.slot);
    // Exactly one, so a packet delivered twice fails here.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].uid, uidB);
    EXPECT_EQ(got[0].bytes, d.bytes);
  }
  // Four packets were sent, but the counter covers just the one from sendAudioPacket.
  EXPECT_EQ(r.handler->mAudioSent.load(), 1);
  EXPECT_GT(r.master->mAudioBytesReceived.load(), 0u);

  // With video off the video packets of the room no longer reach the channel engine.
  r.handler->mVideoEnabled = 0;
  h.type = Kiv::PT_VIDEO;
  h.status = 0;
  b->SendUdp(h, rtp);
  // The audio is sent after the video and serves as the marker: once the second audio packet is
  // in, the video packet has had its turn, and its count must still be 1. Without the marker the
  // check could pass merely by being early.
  b->SendAudio(10, 3200, encoded);
  ASSERT_TRUE(waitFor([&] { return r.observer.count("audio") >= 2; }));
  EXPECT_EQ(r.observer.count("video"), 1u);
}

// ---- the audience path over RTMP ---------------------------------------------------------------------

// A talker in the room: audio every 20 ms, a UDP heartbeat every 100 ms.
class Talker {
 public:
  // The thread starts in the body, after the members it uses are initialised.
  explicit Talker(TestClient& client) : client_(client) {
    thread_ = std::thread([this] {
      for (uint16_t seq = 1; running_; ++seq) {
        // The time is derived from the sequence, 320 for each packet, so sequence 5 carries 1600.
        // A test can therefore rebuild the whole header from the sequence it received.
        client_.SendAudio(seq, seq * 320u, kEncoded);
        if (seq % 5 == 0) client_.SendUdpHeartbeat();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // Stops and joins the thread, which uses the client by reference. Declare a Talker after its
  // client so that it is destroyed first.
  ~Talker() {
    running_ = false;
    thread_.join();
  }
  // Every packet has the same payload, so any received packet can be checked without knowing which
  // one it is.
  static inline const Bytes kEncoded = pattern(24, 100);

 private:
  TestClient& client_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

struct RtmpCase {
  int host;
  nlohmann::json config;
  int rtmpDelayMs;
};

// An audience member whose room answers "rtmp"; true once the puller runs.
bool joinOnRtmp(Rig& r) {
  // Stream mode 1 is RTMP and 0 is UDP. The mode changes after the join, on the server's answer,
  // hence the second wait.
  return r.join() && waitFor([&] { return r.master->mStreamMode.load() == 1; }, 5000);
}

// The stream plays once its first message came: the room's talk or its members' heartbeats.
bool playing(Rig& r) { return r.logs.waitFor("kiv stream play success", std::chrono::milliseconds(8000)); }

bool switchToRtmp(Rig& r) { return joinOnRtmp(r) && playing(r); }

std::unique_ptr<Rig> rtmpRig(NginxRtmp& nginx, const RtmpCase& c) {
  // The lambda captures by reference, which is sound because the Rig's constructor runs it before
  // returning.
  return std::make_unique<Rig>(
      c.host,
      [&](kivpeer::Scenario& s) {
        s.rtmp_base = nginx.base_url();
        s.rtmp_delay_ms = c.rtmpDelayMs;
        // Merged key by key, so the reconnect delays set by the Rig remain unless a case names the
        // same key. The 1 below makes the handler an audience member.
        for (auto it = c.config.begin(); it != c.config.end(); ++it) s.center.config[it.key()] = it.value();
      },
      1);
}

// Compares whole objects: a request with an additional or missing field doesn't count as a match.
bool hasRequest(const Rig& r, const nlohmann::json& wanted) {
  for (const auto& j : r.streamRequests()) {
    if (j == wanted) return true;
  }
  return false;
}

class RtmpAudience : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test's body from running, so these tests need no check of
    // their own.
    if (!kivpeer::testing::NginxRtmpAvailable()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
    std::string error;
    ASSERT_TRUE(nginx_.Start(0, &error)) << error;
  }
  // gtest makes a new fixture for each test, so a test that stops this server doesn't disturb the
  // others.
  NginxRtmp nginx_;
};

TEST_F(RtmpAudience, SwitchesOnTheServersAnswerAndHearsTheRoomAdapted) {
  auto r = rtmpRig(nginx_, {2, {{"audienceMode", "rtmp"}}, 0});
  // The switch comes before anyone talks, so the room's audio starts when the handler is already
  // on RTMP.
  ASSERT_TRUE(joinOnRtmp(*r));
  EXPECT_TRUE(hasRequest(*r, {{"mode", "rtmp"}, {"phase", "join"}}));
  std::unique_ptr<TestClient> b = r->addClient();
  Talker talker(*b);
  ASSERT_TRUE(playing(*r));
  ASSERT_TRUE(waitFor([&] { return r->observer.count("audio") >= 20; }, 10000)) << "no audio over RTMP";
  EXPECT_EQ(r->master->mStreamMode.load(), 1);
  EXPECT_GT(r->service->Stats().rtmp_messages, 0u);
  // Audio reaches an audience member only over RTMP now; each packet is the UDP form again.
  const uint32_t roomId = r->master->mRoomId.load();
  // The header is rebuilt from the sequence found in the packet: 7 must come with time 2240. Which
  // sequence comes first, and whether any is missing, is left open, since the player may enter a
  // running stream at any point.
  for (const auto& p : r->observer.packets("audio")) {
    ASSERT_EQ(p.bytes.size(), Kiv::kAudioHeaderSize + Talker::kEncoded.size());
    const uint16_t seq = Kiv::readLe16(p.bytes.data() + 2);
    EXPECT_EQ(p.uid, b->uid());
    EXPECT_EQ(p.bytes, concat(headerOf(Kiv::PT_AUDIO, seq, seq * 320u, b->uid(), roomId, 0, Kiv::kAudioHeaderSize),
                              Talker::kEncoded));
  }
  EXPECT_FALSE(r->logs.contains("rtmp poor, request switch to udp"));
}

TEST_F(RtmpAudience, ALaggingStreamAsksForUdpAndGoesBack) {
  // The stream is held back by 1200 ms against a switchUdp of 400, so it plays without failing but
  // stays too late.
  auto r = rtmpRig(nginx_, {3, {{"audienceMode", "rtmp"}, {"switchUdp", 400}}, 1200});
  ASSERT_TRUE(joinOnRtmp(*r));
  std::unique_ptr<TestClient> b = r->addClient();
  Talker talker(*b);
  ASSERT_TRUE(playing(*r));
  // The delay window is 5001 ms; the answer to the request brings the channel back to UDP.
  ASSERT_TRUE(waitFor([&] { return r->master->mStreamMode.load() == 0; }, 15000));
  EXPECT_TRUE(r->logs.contains("rtmp poor, request switch to udp, delay: "));
  // The phase is "live" here, unlike the "join" of the first request: the channel asks out of a
  // running stream.
  EXPECT_TRUE(hasRequest(*r, {{"mode", "udp"}, {"phase", "live"}}));
  EXPECT_FALSE(r->master->mRtmpPuller.isRunning());
  const size_t before = r->observer.count("audio");
  // More than ten new packets, about 200 ms of talk, show that audio keeps flowing after the
  // switch and isn't just a leftover.
  ASSERT_TRUE(waitFor([&] { return r->observer.count("audio") > before + 10; }, 5000)) << "audio over UDP again";
}

TEST_F(RtmpAudience, ADeadServerMakesItAskForUdpAndGoBack) {
  // The shortened pull time-out of 1500 reappears in the log text checked below; change both
  // together.
  auto r = rtmpRig(nginx_, {4, {{"audienceMode", "rtmp"}, {"rtmp_pull_timeout", 1500}}, 0});
  ASSERT_TRUE(joinOnRtmp(*r));
  std::unique_ptr<TestClient> b = r->addClient();
  Talker talker(*b);
  ASSERT_TRUE(playing(*r));
  // Audio has to be playing before the server is stopped, so that the failure seen next comes from
  // the stop and not from a stream that never began.
  ASSERT_TRUE(waitFor([&] { return r->observer.count("audio") >= 5; }, 10000));
  nginx_.Stop();
  ASSERT_TRUE(waitFor([&] { return r->master->mStreamMode.load() == 0; }, 10000));
  EXPECT_TRUE(r->logs.contains("pull kiv stream audio failed in 1500s"));
  EXPECT_TRUE(hasRequest(*r, {{"mode", "udp"}, {"phase", "live"}}));
  const size_t before = r->observer.count("audio");
  ASSERT_TRUE(waitFor([&] { return r->observer.count("audio") > before + 10; }, 5000)) << "audio over UDP again";
}

TEST_F(RtmpAudience, BecomingATalkerReturnsToUdp) {
  auto r = rtmpRig(nginx_, {5, {{"audienceMode", "rtmp"}}, 0});
  // No second client is in the room yet, so the stream has to start without anyone's talk.
  ASSERT_TRUE(switchToRtmp(*r));
  // Changing the wanted role is all the test does; the handler has to notice it and send the role
  // command by itself.
  r->handler->mWantedRole = 0;
  // The role command's answer carries the own record as talker.
  ASSERT_TRUE(waitFor([&] { return r->master->mRole.load() == 0; }, 5000));
  // Checked without waiting: by the time the role reads as talker, the channel must be back on UDP
  // and the puller stopped.
  EXPECT_EQ(r->master->mStreamMode.load(), 0);
  EXPECT_FALSE(r->master->mRtmpPuller.isRunning());
  std::unique_ptr<TestClient> b = r->addClient();
  Talker talker(*b);
  ASSERT_TRUE(waitFor([&] { return r->observer.count("audio") > 10; }, 5000)) << "audio over UDP";
}

// ---- a hostile RTMP server ------------------------------------------------------------------------------

struct HostileMode {
  const char* name;
  kivpeer::RtmpScript script;
};

// One script for each way to fail, at different depths: in the connect answer, after a valid
// opening, and within a message. None of them sends a complete audio message, so the stream can't
// count as playing.
std::vector<HostileMode> hostileModes() {
  namespace rtmp = kivpeer::rtmp;
  using kivpeer::RtmpStep;
  auto opening = [](std::initializer_list<RtmpStep> then) {
    kivpeer::RtmpScript s = kivpeer::ValidRtmpOpening();
    s.insert(s.end(), then.begin(), then.end());
    return s;
  };
  kivpeer::RtmpBytes huge = rtmp::Header(0, 4, 0, 0xFFFFFF, rtmp::kAudio, 1);
  // One 128-byte chunk of the declared 16 MB follows the header.
  huge.resize(huge.size() + 128, 0x33);
  return {
      {"16 MB declared, then stalled", opening({RtmpStep::Send(huge), RtmpStep::Hold()})},
      {"set chunk size 0", opening({RtmpStep::Send(rtmp::SetChunkSize(0)), RtmpStep::Hold()})},
      {"broken AMF in the connect answer",
       {RtmpStep::Handshake(), RtmpStep::Await("connect"),
        RtmpStep::Send(rtmp::Message(3, rtmp::kCommand, 0, 0, {0x02, 0xFF, 0xFF, '_'})), RtmpStep::Hold()}},
      {"slow drip", {RtmpStep::Handshake(), RtmpStep::Await("connect"), RtmpStep::Drip(rtmp::ConnectAnswer(1), 40)}},
      {"closed in mid-message",
       opening({RtmpStep::Send(rtmp::Concat({rtmp::Header(0, 4, 0, 500, rtmp::kAudio, 1), kivpeer::RtmpBytes(128, 7)})),
                RtmpStep::Close()})},
  };
}

// The room's RTMP stream comes from a hostile server (the room's audio is published elsewhere): the
// failure is reported to the server, whose answer brings the channel back to UDP, where the room's
// audio plays again.
TEST(HostileRtmpAudience, EachModeEndsInASwitchBackToUdp) {
  // Each mode gets a rig on its own loopback addresses, counting on from the tests above.
  int host = 6;
  for (HostileMode& mode : hostileModes()) {
    SCOPED_TRACE(mode.name);
    kivpeer::HostileRtmpServer server(mode.script);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    auto r = std::make_unique<Rig>(
        host++,
        [&](kivpeer::Scenario& s) {
          s.rtmp_base = server.base_url();
          // If the service published to the hostile server, its connections would be counted there
          // too, and the connections() check below would no longer speak for the handler.
          s.rtmp_publish_base = "rtmp://127.0.0.1:1/live";
          s.center.config["audienceMode"] = "rtmp";
          s.center.config["rtmp_timeout"] = 300;
          s.center.config["rtmp_pull_timeout"] = 800;
        },
        1);
    ASSERT_TRUE(joinOnRtmp(*r));
    std::unique_ptr<TestClient> b = r->addClient();
    Talker talker(*b);
    // Unlike the tests with nginx, this one doesn't wait for the stream to play, because it never
    // does.
    ASSERT_TRUE(waitFor([&] { return r->master->mStreamMode.load() == 0; }, 10000)) << "still on RTMP";
    EXPECT_GE(server.connections(), 1);
    // How far the script lets the opening get decides which failure is reported, so either text
    // will do. The 800 is the rtmp_pull_timeout set above.
    EXPECT_TRUE(r->logs.contains("init kiv stream audio failed") || r->logs.contains("pull kiv stream audio failed in 800s"));
    EXPECT_TRUE(hasRequest(*r, {{"mode", "udp"}, {"phase", "live"}}));
    EXPECT_FALSE(r->master->mRtmpPuller.isRunning());
    const size_t before = r->observer.count("audio");
    ASSERT_TRUE(waitFor([&] { return r->observer.count("audio") > before + 10; }, 5000)) << "audio over UDP again";
    // The handler and its puller go before the server they connect to is stopped.
    r.reset();
    server.Stop();
  }
}

}  // namespace

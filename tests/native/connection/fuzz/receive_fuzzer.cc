// libFuzzer target over the client's receive path. The first input byte picks the path; the rest
// is what a hostile server controls there, wrapped in the envelope the client expects (the
// center's protection, the handshake key, the session key), so the parsers behind the envelopes
// see the bytes:
//   0  center reply over TCP (the JSON text, with its audio configuration)
//   1  center reply over UDP
//   2  handshake reply: join acknowledgement header fields and user records
//   3  a session-protected control frame: header fields, then the payload (user lists, commands)
//   4  a UDP datagram from the media server
//   5  a packet delivered by the RTMP puller
// The network events go through the connection handler's queue to its worker and the join
// sequence, as the networking thread posts them; datagrams and RTMP packets are handed over as the
// networking and puller threads do, and the handler's reactions reach the channel engine (user
// table, audio configuration, mutes, video and FEC state) over stand-in media.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChannelEngine/channel_engine_impl.h"
#include "channel_engine/fake_media.h"
#include "connection/connection.h"
#include "connection/join_sequence.h"
#include "connection/protocol_header.h"
#include "foundation/log_core.h"
#include "media_service/wire.h"

namespace {

constexpr char kAppKey[] = "kivtestkey1";
constexpr uint32_t kRoomId = 5;

// Stand-in media that also tells when the worker has reached a marker command (a camera command,
// which the engine hands to its media).
class MarkerMedia : public kivtest::FakeMedia {
 public:
  MarkerMedia(kivtest::CallLog* log, std::mutex* mutex, std::condition_variable* cv, uint64_t* markers)
      : FakeMedia(log), mutex_(mutex), cv_(cv), markers_(markers) {
    localVideoOn = true;
    viewSet = true;
  }
  void cameraCommand(int, float, float) override {
    std::lock_guard<std::mutex> lock(*mutex_);
    ++*markers_;
    cv_->notify_all();
  }

 private:
  std::mutex* const mutex_;
  std::condition_variable* const cv_;
  uint64_t* const markers_;
};

struct Harness {
  Harness() : engine(std::make_unique<MarkerMedia>(&mediaLog, &mutex, &cv, &markers)), handler(*engine.connHandler()) {
    handler.mAppKey = kAppKey;
    handler.mUserName = "fuzz";
    handler.mRejectFixOn = false;  // the query packet needs no matching transport
    handler.setStarted(true);      // the worker takes network events only while a join is on
  }
  // Posts a marker behind what was posted before and waits until the worker ran it.
  void drain() {
    uint64_t wanted = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      wanted = ++posted;
    }
    handler.postEvent(Kiv::makeVectorEvent("", Kiv::EVENT_UI_CAMERA_FACE_FOCUS, {1}), Kiv::kEventKindNormal);
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return markers >= wanted; });
  }
  kivtest::CallLog mediaLog;
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t posted = 0;
  uint64_t markers = 0;
  Kiv::ChannelEngineImpl engine;
  Kiv::ConnHandler& handler;
};

Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

uint32_t take32(const uint8_t*& p, size_t& n) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && n > 0; ++i, --n) v |= static_cast<uint32_t>(*p++) << (8 * i);
  return v;
}

kivpeer::Header takeHeader(const uint8_t*& p, size_t& n) {
  kivpeer::Header h;
  const uint32_t a = take32(p, n);
  h.type = static_cast<uint8_t>(a & 0x7F);
  h.response = (a & 0x80) != 0;
  h.seq = static_cast<uint16_t>(a >> 8);
  h.uid = take32(p, n);
  h.room_id = kRoomId;
  h.status = take32(p, n);
  return h;
}

// A channel of its own per input, registered only once it is set up (the worker supervises it).
Kiv::ChannelPtr freshChannel(Harness& x, int32_t status) {
  auto c = std::make_shared<Kiv::ChannelConnInfo>(Kiv::kMasterChannel, "room");
  c->mRoomId = kRoomId;
  c->mStatus = status;
  c->mPacketCmd.setListener(&x.handler);
  return c;
}

// A channel in the handshake, with the keys the request derived.
void startHandshake(Harness& x, const Kiv::ChannelPtr& c) {
  std::vector<uint8_t> join(28, 0);
  Kiv::writeBe32(join.data(), 28);
  Kiv::buildHandshake(c->mHandshake, kAppKey, kAppKey, "room", "fuzz", join.data(), join.size());
}

// A joined channel with a session key.
kivpeer::AesKey joinChannel(Harness& x, const Kiv::ChannelPtr& c) {
  kivpeer::AesKey raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + 1);
  const kivpeer::AesKey session = kivpeer::SessionKeyFromRaw(raw);
  auto cipher = std::make_shared<Kiv::AesContext>();
  Kiv::aesInitContext(cipher.get(), session.data());
  c->mHandshake.installSessionCipher(cipher);
  c->mAckedUid = 1;
  return session;
}

void feed(Harness& x, const Kiv::ChannelPtr& c, int id, std::vector<uint8_t> bytes) {
  x.handler.setMasterChannel(c);
  x.handler.postEvent(Kiv::makeVectorEvent("room", id, std::move(bytes)), Kiv::kEventKindNormal);
  x.drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Harness& x = harness();
  const uint8_t kind = data[0] % 6;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  switch (kind) {
    case 0:
    case 1: {
      Kiv::ChannelPtr c = freshChannel(x, Kiv::kStatusQuerying);
      const kivpeer::Bytes body = kivpeer::ProtectReply(std::string(reinterpret_cast<const char*>(p), n));
      if (kind == 0) {
        feed(x, c, Kiv::EVENT_QUERY_TCP_PACKET, kivpeer::FrameReplyTcp(body));
      } else {
        feed(x, c, Kiv::EVENT_QUERY_UDP_PACKET, body);
      }
      break;
    }
    case 2: {
      Kiv::ChannelPtr c = freshChannel(x, Kiv::kStatusHandshaking);
      startHandshake(x, c);
      kivpeer::Header ack = takeHeader(p, n);
      ack.type = kivpeer::kPtJoin;
      ack.response = true;
      std::vector<kivpeer::UserUnit> users;
      for (; n >= kivpeer::kUserUnitSize && users.size() < 64; p += kivpeer::kUserUnitSize, n -= kivpeer::kUserUnitSize) {
        users.push_back(kivpeer::ParseUserUnit(p));
      }
      kivpeer::AesKey raw{};
      for (size_t i = 0; i < raw.size() && n > 0; ++i, --n) raw[i] = *p++;
      feed(x, c, Kiv::EVENT_SERVER_TCP_PACKET, kivpeer::BuildHandshakeReply(kAppKey, ack, users, raw));
      break;
    }
    case 3: {
      Kiv::ChannelPtr c = freshChannel(x, Kiv::kStatusJoined);
      const kivpeer::AesKey session = joinChannel(x, c);
      const kivpeer::Header h = takeHeader(p, n);
      kivpeer::Bytes frame = kivpeer::BuildFrame(h, p, std::min(n, kivpeer::kMaxTcpFrame - 24));
      kivpeer::ProtectFrame(session, frame);
      feed(x, c, Kiv::EVENT_SERVER_TCP_PACKET, std::move(frame));
      break;
    }
    case 4: {
      Kiv::ChannelPtr c = freshChannel(x, Kiv::kStatusJoined);
      joinChannel(x, c);
      x.handler.setMasterChannel(c);
      x.handler.onUdpPacket(c, p, static_cast<int>(n));
      x.drain();  // messages it posted run before the next input
      break;
    }
    case 5: {
      Kiv::ChannelPtr c = freshChannel(x, Kiv::kStatusJoined);
      joinChannel(x, c);
      x.handler.setMasterChannel(c);
      std::vector<uint8_t> copy(p, p + n);
      x.handler.onRtmpData(static_cast<int32_t>(kRoomId), copy.data(), static_cast<int>(copy.size()));
      break;
    }
    default: break;
  }
  x.handler.removeChannel("room");
  x.handler.setStarted(true);  // a kick or a refusal in this input may have ended the "join"
  return 0;
}

/*
 * Drives a media server from the client side: it asks a center server where to connect, shakes
 * hands over TCP, then exchanges protected TCP frames and plain UDP datagrams. Join chains the
 * center query into Handshake, which stores the session key and starts two reader threads. Those
 * threads append to one list guarded by a mutex, and WaitFor scans it from the calling thread.
 * Sends go out directly on the caller's thread and need a completed handshake, since they use its
 * key, ids and UDP endpoint. Close stops the readers.
 */
#include "media_service/tests/test_client.h"

#include <poll.h>

#include <chrono>
#include <cstring>

namespace kivpeer::testing {

using asio::ip::tcp;
using asio::ip::udp;
using Json = nlohmann::json;

namespace {

uint32_t NowMs32() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Hangup and error count as readable so that the caller's next read reports them instead of
// waiting out the timeout.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Reads exactly n bytes within the timeout.
bool ReadExactly(tcp::socket& s, uint8_t* out, size_t n, int timeout_ms) {
  // One deadline covers all n bytes, so a peer that trickles data cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t got = 0;
  while (got < n) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    if (left <= 0 || !WaitReadable(s.native_handle(), left)) return false;
    asio::error_code ec;
    const size_t k = s.read_some(asio::buffer(out + got, n - got), ec);
    if (ec || k == 0) return false;
    got += k;
  }
  return true;
}

// The big-endian length counts its own 4 bytes, and the returned frame keeps them: a prefix of 20
// means 16 more bytes are read into a 20-byte result. Prefix and body each get the full timeout,
// so the call can take twice timeout_ms.
std::optional<Bytes> ReadBeFrame(tcp::socket& s, int timeout_ms) {
  uint8_t prefix[4];
  if (!ReadExactly(s, prefix, 4, timeout_ms)) return std::nullopt;
  const uint32_t total = ReadBe32(prefix);
  // Checked before allocating; a total below 4 would also make total - 4 wrap to a huge count.
  if (total < 4 || total > kMaxTcpFrame) return std::nullopt;
  Bytes frame(total);
  std::memcpy(frame.data(), prefix, 4);
  if (!ReadExactly(s, frame.data() + 4, total - 4, timeout_ms)) return std::nullopt;
  return frame;
}

}  // namespace

Json MakeQuery(const std::string& app_key, const std::string& room, uint32_t uid) {
  const uint64_t now = NowMs32();
  Json q;
  q["id"] = app_key + "_" + std::to_string(uid) + "_" + std::to_string(now);
  q["mark"] = 0;
  q["timestamp"] = now;
  q["cmd"] = "query";
  q["appkey"] = app_key;
  q["roomName"] = room;
  q["userid"] = uid;
  q["major_version"] = 220909;
  q["git_version"] = "30cbfa98";
  q["pin"] = "";
  q["token"] = "";
  q["zone"] = 0;
  q["os"] = "Android";
  return q;
}

// A malformed address throws, because it is parsed outside the try block; socket errors inside it
// become nullopt. The timeout bounds the wait for a reply, not the TCP connect.
std::optional<Json> QueryCenter(const std::string& address, const Json& query, bool use_udp,
                                int timeout_ms) {
  asio::io_context io;
  const auto addr = asio::ip::make_address_v4(address);
  const Bytes buffer = ProtectQuery(query.dump());
  std::optional<std::string> text;
  try {
    if (use_udp) {
      udp::socket s(io, udp::endpoint(udp::v4(), 0));
      // Three copies allow for datagram loss; the first reply to arrive is the one used.
      for (int i = 0; i < 3; ++i) s.send_to(asio::buffer(buffer), udp::endpoint(addr, 9019));
      if (!WaitReadable(s.native_handle(), timeout_ms)) return std::nullopt;
      Bytes body(65536);
      udp::endpoint from;
      const size_t n = s.receive_from(asio::buffer(body), from);
      body.resize(n);
      text = UnprotectReply(body);
    } else {
      tcp::socket s(io);
      s.connect(tcp::endpoint(addr, 9018));
      asio::write(s, asio::buffer(FrameQueryTcp(buffer)));
      auto frame = ReadBeFrame(s, timeout_ms);
      if (!frame) return std::nullopt;
      // Drops the length prefix; ReadBeFrame guarantees at least 4 bytes, so the range is valid.
      text = UnprotectReply(Bytes(frame->begin() + 4, frame->end()));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which is reported as
  // nullopt.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

TestClient::TestClient(Config config) : config_(std::move(config)), tcp_(io_), udp_(io_) {}

TestClient::~TestClient() { Close(); }

bool TestClient::Join(std::string* error, int timeout_ms) {
  auto reply = QueryCenter(config_.address, MakeQuery(config_.app_key, config_.room, config_.uid),
                           false, timeout_ms);
  // A reply without "code" falls back to -1 and so counts as a refusal.
  if (!reply || reply->value("code", -1) != 0) {
    *error = reply ? "center refused: " + reply->dump() : "center did not answer";
    return false;
  }
  center_reply_ = *reply;
  return Handshake((*reply)["host"].get<std::string>(), (*reply)["port"].get<uint16_t>(),
                   (*reply)["roomId"].get<uint32_t>(), error, timeout_ms);
}

// Returns true once a handshake reply parses, even if its ack status is nonzero, so callers that
// care must check reply().ack.status. Ports derive from the base: 9000 gives TCP 9001 and UDP
// 9010.
bool TestClient::Handshake(const std::string& host, uint16_t base_port, uint32_t room_id,
                           std::string* error, int timeout_ms) {
  room_id_ = room_id;
  const auto addr = asio::ip::make_address_v4(host);
  try {
    tcp_.connect(tcp::endpoint(addr, base_port + 1));
    udp_.open(udp::v4());
    udp_.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  server_udp_ = udp::endpoint(addr, base_port + 10);
  Header jh;
  jh.flags = 0x50;
  jh.type = kPtJoin;
  jh.seq = seq_++;
  jh.send_time = NowMs32();
  jh.uid = config_.uid;
  jh.room_id = room_id;
  UserUnit unit;
  unit.uid = config_.uid;
  unit.role = config_.role;
  unit.name = config_.name;
  const Bytes join = BuildJoinFrame(jh, unit, config_.app_key, config_.room);
  asio::write(tcp_, asio::buffer(BuildHandshakeRequest(config_.app_key, config_.app_key,
                                                       config_.room, config_.name, join)));
  auto frame = ReadBeFrame(tcp_, timeout_ms);
  if (!frame) {
    *error = "no handshake reply";
    return false;
  }
  auto reply = ParseHandshakeReply(config_.app_key, *frame, error);
  if (!reply) return false;
  reply_ = *reply;
  // Key and uid must be set before the threads start, since ReadTcp reads the key without a lock.
  // running_ must be true by then too, or both loops would exit at once.
  session_key_ = SessionKeyFromRaw(reply->raw_key);
  uid_ = reply->ack.uid;
  running_ = true;
  tcp_reader_ = std::thread([this] { ReadTcp(); });
  udp_reader_ = std::thread([this] { ReadUdp(); });
  if (reply->ack.status == 0) SendUdpHeartbeat();
  return true;
}

// TCP commands and UDP heartbeats draw from the same 16-bit counter, which wraps to 0 after 65535.
// The join frame takes the first number.
Header TestClient::CommandHeader(uint8_t type) {
  Header h;
  h.type = type;
  h.seq = seq_++;
  h.send_time = NowMs32();
  h.uid = uid_;
  h.room_id = room_id_;
  return h;
}

void TestClient::SendCommand(uint8_t type, const Bytes& payload) {
  // Held while numbering as well as writing, so commands reach the stream in sequence order and no
  // frame is split by another sender.
  std::lock_guard<std::mutex> lock(write_mu_);
  Bytes frame = BuildFrame(CommandHeader(type), payload);
  ProtectFrame(session_key_, frame);
  asio::error_code ec;
  asio::write(tcp_, asio::buffer(frame), ec);
}

void TestClient::SendJson(uint8_t type, const Json& j) {
  const std::string text = j.dump();
  SendCommand(type, Bytes(text.begin(), text.end()));
}

void TestClient::SendRawTcp(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(write_mu_);
  asio::error_code ec;
  asio::write(tcp_, asio::buffer(bytes), ec);
}

void TestClient::SendUdp(const Header& h, const Bytes& payload) {
  SendRawUdp(BuildDatagram(h, payload));
}

void TestClient::SendRawUdp(const Bytes& bytes) {
  asio::error_code ec;
  udp_.send_to(asio::buffer(bytes), server_udp_, 0, ec);
}

// Reports the range of audio sequence numbers since the last heartbeat, followed by the token.
// After packets 5, 6 and 7 it sends 5 and 7, then starts the next range at 7. Before any audio
// both ends are 0xffffffff, which no 16-bit sequence number can equal.
void TestClient::SendUdpHeartbeat() {
  Bytes payload(12);
  WriteLe32(payload.data(), first_audio_);
  WriteLe32(payload.data() + 4, last_audio_);
  WriteLe32(payload.data() + 8, 0);
  const UdpToken token = BuildUdpToken(config_.app_key, session_key_);
  payload.insert(payload.end(), token.bytes.begin(), token.bytes.end());
  SendUdp(CommandHeader(kPtHeartbeat), payload);
  first_audio_ = last_audio_;
}

void TestClient::SendAudio(uint16_t seq, uint32_t timestamp, const Bytes& encoded, bool music,
                           bool deliver) {
  Bytes packet(kAudioHeaderSize + encoded.size());
  // The mask leaves 0x60 for music and 0x40 otherwise in the low byte, and the packet type goes
  // into the high byte. Little-endian order puts the flags first on the wire.
  WriteLe16(packet.data(), static_cast<uint16_t>(((music ? 0x6170 : 0x6150) & 0x80EF) |
                                                 (kPtAudio << 8)));
  WriteLe16(packet.data() + 2, seq);
  WriteLe32(packet.data() + 4, timestamp);
  WriteLe32(packet.data() + 8, uid_);
  WriteLe32(packet.data() + 12, room_id_);
  std::memcpy(packet.data() + 16, encoded.data(), encoded.size());
  // The trailing length lets a receiver find where the current packet ends. A 116-byte packet
  // after a 96-byte one gives 116 + 96 + 2 = 214 bytes ending in 116; the first packet has no
  // predecessor to append.
  Bytes datagram = packet;
  datagram.insert(datagram.end(), previous_audio_.begin(), previous_audio_.end());
  uint8_t len[2];
  WriteLe16(len, static_cast<uint16_t>(packet.size()));
  datagram.insert(datagram.end(), len, len + 2);
  if (deliver) SendRawUdp(datagram);
  // Updated even when the datagram was not delivered, so the next one carries the lost packet and
  // the heartbeat range includes it. Storing the packet rather than the datagram keeps the
  // redundancy one packet deep.
  previous_audio_ = packet;
  last_audio_ = seq;
  if (first_audio_ == 0xffffffff) first_audio_ = seq;
}

void TestClient::Push(Received r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(std::move(r));
  }
  cv_.notify_all();
}

void TestClient::ReadTcp() {
  while (running_) {
    // The short poll lets the loop notice a cleared running_ within about 100 ms.
    if (!WaitReadable(tcp_.native_handle(), 100)) continue;
    auto frame = ReadBeFrame(tcp_, 2000);
    // After a close, a stall or a bad length the frame boundary is lost, so reading ends here.
    if (!frame) break;
    UnprotectFrame(session_key_, frame->data(), frame->size());
    if (frame->size() < 4 + kHeaderSize) continue;
    Received r;
    r.header = *ParseHeader(frame->data() + 4, frame->size() - 4);
    r.payload.assign(frame->begin() + 4 + kHeaderSize, frame->end());
    r.json = Json::parse(r.payload.begin(), r.payload.end(), nullptr, false);
    // Non-JSON payloads get a null json, so matchers never see a discarded value.
    if (r.json.is_discarded()) r.json = nullptr;
    Push(std::move(r));
  }
  tcp_closed_ = true;
  cv_.notify_all();
}

void TestClient::ReadUdp() {
  Bytes buf(65536);
  while (running_) {
    if (!WaitReadable(udp_.native_handle(), 100)) continue;
    asio::error_code ec;
    udp::endpoint from;
    const size_t n = udp_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    auto h = ParseHeader(buf.data(), n);
    if (!h) continue;
    Received r;
    r.header = *h;
    r.udp = true;
    // The payload starts after a header whose size depends on the type, and runs to the end of the
    // datagram. Its json field stays null.
    const size_t head = h->type == kPtAudio ? kAudioHeaderSize : kHeaderSize;
    r.payload.assign(buf.begin() + head, buf.begin() + n);
    Push(std::move(r));
  }
}

// Messages stay in the list, so one received before the call can match, and repeating a call
// returns the same first match. The matcher runs with mu_ held and must not call received() or
// WaitFor on this client, which would deadlock. A closed connection does not end the wait early.
std::optional<Received> TestClient::WaitFor(const std::function<bool(const Received&)>& match,
                                            int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (; checked < received_.size(); ++checked)
      if (match(received_[checked])) return received_[checked];
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A message may have been added just as the wait timed out, so the unchecked tail gets a
      // last look.
      for (; checked < received_.size(); ++checked)
        if (match(received_[checked])) return received_[checked];
      return std::nullopt;
    }
  }
}

std::vector<Received> TestClient::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

// The shutdown wakes a TCP reader blocked in poll, and both threads are joined before the sockets
// close so neither polls a closed descriptor. Calling it again is harmless, as the destructor does
// after an explicit Close.
void TestClient::Close() {
  running_ = false;
  asio::error_code ec;
  tcp_.shutdown(tcp::socket::shutdown_both, ec);
  if (tcp_reader_.joinable()) tcp_reader_.join();
  if (udp_reader_.joinable()) udp_reader_.join();
  tcp_.close(ec);
  udp_.close(ec);
}

}  // namespace kivpeer::testing

/*
 * Runs a fixed script of steps against each RTMP client that connects, and builds the chunks and
 * AMF0 values those steps send. Accept gives each connection a Serve thread that walks the script.
 * The handshake step starts a reader thread, which parses the client's chunks and queues its
 * commands; an await step takes them off the queue and keeps the transaction number for the next
 * answer. The server's mutex_ covers the step counts and the lists Accept fills, while each
 * connection has its own mutex for its queue. Stop wakes the waiting threads and joins them before
 * it closes their sockets.
 */
#include "hostile_rtmp/hostile_rtmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>

namespace kivpeer {

namespace rtmp {
namespace {

// Appends the low n bytes of v, highest first: Be(out, 0x1234, 2) adds 0x12 0x34. Higher bits are
// dropped.
void Be(RtmpBytes& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Format in the top two bits, chunk stream id in the lower six: format 3 on stream 4 gives 0xC4.
// Ids 0 and 1 would announce the longer header forms.
void BasicHeader(RtmpBytes& out, uint8_t format, uint8_t csid) {
  out.push_back(static_cast<uint8_t>((format << 6) | (csid & 0x3F)));
}

}  // namespace

RtmpBytes Header(uint8_t format, uint8_t csid, uint32_t timestamp, uint32_t size, uint8_t type, uint32_t streamId) {
  RtmpBytes out;
  BasicHeader(out, format, csid);
  // 0xFFFFFF in the 3-byte field means that the full 32-bit timestamp follows the header. Format 3
  // has no such field, but still gets the four extra bytes for a large timestamp.
  const bool extended = timestamp >= 0xFFFFFF;
  if (format <= 2) Be(out, extended ? 0xFFFFFF : timestamp, 3);
  if (format <= 1) {
    Be(out, size, 3);
    out.push_back(type);
  }
  if (format == 0) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(streamId >> (8 * i)));  // little-endian
  }
  if (extended) Be(out, timestamp, 4);
  return out;
}

// A body of 300 bytes at chunk size 128 goes out as the full header with 128 bytes, then one-byte
// headers with 128 and 44.
RtmpBytes Message(uint8_t csid, uint8_t type, uint32_t streamId, uint32_t timestamp, const RtmpBytes& body,
                  uint32_t chunkSize) {
  // With a chunk size of zero the loop below would not advance.
  if (chunkSize == 0) chunkSize = 128;
  RtmpBytes out = Header(0, csid, timestamp, static_cast<uint32_t>(body.size()), type, streamId);
  const bool extended = timestamp >= 0xFFFFFF;
  size_t at = 0;
  // The body is tested at the end so that an empty message still passes through once and comes out
  // as a bare header.
  do {
    const size_t n = std::min<size_t>(chunkSize, body.size() - at);
    out.insert(out.end(), body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + n));
    at += n;
    if (at < body.size()) {
      BasicHeader(out, 3, csid);
      if (extended) Be(out, timestamp, 4);
    }
  } while (at < body.size());
  return out;
}

RtmpBytes String(const std::string& s) {
  RtmpBytes out = {0x02};
  Be(out, s.size(), 2);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

RtmpBytes Number(double n) {
  RtmpBytes out = {0x00};
  uint64_t bits;
  // Takes the bits of the double as they are: Number(1) becomes 00 3F F0 and six zero bytes.
  memcpy(&bits, &n, sizeof(bits));
  Be(out, bits, 8);
  return out;
}

RtmpBytes Bool(bool b) { return {0x01, static_cast<uint8_t>(b ? 1 : 0)}; }
RtmpBytes Null() { return {0x05}; }

RtmpBytes Object(const std::vector<std::pair<std::string, RtmpBytes>>& properties) {
  RtmpBytes out = {0x03};
  for (const auto& [key, value] : properties) {
    // Property names have a length but no type marker, unlike string values.
    Be(out, key.size(), 2);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  // An empty name followed by the end marker closes the object.
  out.insert(out.end(), {0x00, 0x00, 0x09});
  return out;
}

RtmpBytes Concat(std::initializer_list<RtmpBytes> parts) {
  RtmpBytes out;
  for (const RtmpBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Only announces the size. Nothing here remembers it, so later messages must be built with the
// same `chunkSize`.
RtmpBytes SetChunkSize(uint32_t size) {
  RtmpBytes body;
  Be(body, size, 4);
  return Message(2, kSetChunkSize, 0, 0, body);
}

// `transaction` has to be the number from the client's own "connect", by which the client matches
// the answer to its call.
RtmpBytes ConnectAnswer(double transaction) {
  RtmpBytes ack, bandwidth;
  Be(ack, 2500000, 4);
  Be(bandwidth, 2500000, 4);
  bandwidth.push_back(2);
  const RtmpBytes result =
      Concat({String("_result"), Number(transaction),
              Object({{"fmsVer", String("FMS/3,0,1,123")}, {"capabilities", Number(31)}}),
              Object({{"level", String("status")},
                      {"code", String("NetConnection.Connect.Success")},
                      {"description", String("Connection succeeded.")},
                      {"objectEncoding", Number(0)}})});
  return Concat({Message(2, kWindowAck, 0, 0, ack), Message(2, kPeerBandwidth, 0, 0, bandwidth),
                 Message(3, kCommand, 0, 0, result)});
}

RtmpBytes CreateStreamAnswer(double transaction, double streamId) {
  return Message(3, kCommand, 0, 0, Concat({String("_result"), Number(transaction), Null(), Number(streamId)}));
}

RtmpBytes PlayStart(uint32_t streamId) {
  RtmpBytes begin;
  // The user control body is a 2-byte event type, 0 for stream begin, and the 4-byte stream id. It
  // travels on message stream 0, the status on the stream itself.
  Be(begin, 0, 2);
  Be(begin, streamId, 4);
  const RtmpBytes status =
      Concat({String("onStatus"), Number(0), Null(),
              Object({{"level", String("status")},
                      {"code", String("NetStream.Play.Start")},
                      {"description", String("Start live")}})});
  return Concat({Message(2, kUserControl, 0, 0, begin), Message(5, kCommand, streamId, 0, status)});
}

RtmpBytes Audio(const RtmpBytes& body, uint32_t timestamp, uint32_t chunkSize) {
  return Message(4, kAudio, 1, timestamp, body, chunkSize);
}

}  // namespace rtmp

// The handshake comes first because it starts the reader that feeds the awaits. The answers are
// functions because the transaction number is known only once the await before them has run;
// PlayStart needs none and is built at once.
RtmpScript ValidRtmpOpening() {
  return {
      RtmpStep::Handshake(),
      RtmpStep::Await("connect"),
      RtmpStep::Send([](const RtmpSession& s) { return rtmp::ConnectAnswer(s.transaction); }),
      RtmpStep::Await("createStream"),
      RtmpStep::Send([](const RtmpSession& s) { return rtmp::CreateStreamAnswer(s.transaction); }),
      RtmpStep::Await("play"),
      RtmpStep::Send(rtmp::PlayStart()),
  };
}

// ---- the server ------------------------------------------------------------------------------------

struct HostileRtmpServer::Connection {
  // Stays open until Stop has joined both threads that use it; Serve only shuts it down.
  int fd = -1;
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  std::deque<std::pair<std::string, double>> commands;  // from the client, in order
  std::thread reader;

  // recv may return less than asked for, hence the loop. False means the client closed, an error,
  // or a shutdown by Stop. With n = 0 it succeeds without touching the socket, which format 3
  // headers rely on.
  bool ReadExact(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t got = recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  bool SendAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return where SIGPIPE would
      // end the test process.
      const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

  void MarkClosed() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    changed.notify_all();
  }

  // The client's chunk stream, far enough to see its commands and chunk size.
  void ReadClient() {
    // State kept per chunk stream, since shorter headers leave out fields and take them from the
    // chunk before.
    struct Stream {
      uint32_t size = 0;
      uint8_t type = 0;
      bool extended = false;
      RtmpBytes body;
    };
    std::map<uint32_t, Stream> streams;
    // The size the client uses for its own chunks; it is independent of the chunks the script
    // sends.
    uint32_t chunkSize = 128;
    constexpr uint32_t kMaxMessage = 1 << 20;
    for (;;) {
      uint8_t b = 0;
      if (!ReadExact(&b, 1)) break;
      const int format = b >> 6;
      uint32_t csid = b & 0x3F;
      if (csid == 0 || csid == 1) {
        uint8_t more[2] = {};
        if (!ReadExact(more, csid == 0 ? 1 : 2)) break;
        // Id 0 means one more byte, id 1 two more with the low one first: after id 1, bytes 2 and
        // 1 give 64 + 2 + 256 = 322.
        csid = 64 + more[0] + (csid == 1 ? 256u * more[1] : 0);
      }
      Stream& s = streams[csid];
      uint8_t h[11] = {};
      const size_t headerSize = format == 0 ? 11 : format == 1 ? 7 : format == 2 ? 3 : 0;
      if (!ReadExact(h, headerSize)) break;
      // A format 3 chunk carries no timestamp, so it keeps the flag of the last full header.
      if (format <= 2) s.extended = ((h[0] << 16) | (h[1] << 8) | h[2]) == 0xFFFFFF;
      if (format <= 1) {
        s.size = static_cast<uint32_t>((h[3] << 16) | (h[4] << 8) | h[5]);
        s.type = h[6];
      }
      if (s.extended) {
        // The value itself is not needed, but its four bytes must be consumed to stay in step with
        // the stream.
        uint8_t ext[4];
        if (!ReadExact(ext, 4)) break;
      }
      if (s.size > kMaxMessage) break;
      // Formats 0 to 2 start a new message and drop a partial one; format 3 continues it.
      if (format != 3) s.body.clear();
      const size_t n = std::min<size_t>(chunkSize, s.size - s.body.size());
      const size_t at = s.body.size();
      s.body.resize(at + n);
      if (n > 0 && !ReadExact(s.body.data() + at, n)) break;
      // The message goes on in a later chunk; chunks of other streams may come in between.
      if (s.body.size() < s.size) continue;
      if (s.type == rtmp::kSetChunkSize && s.body.size() >= 4) {
        // The size has 31 bits, so the top bit is masked off.
        chunkSize = ((uint32_t{s.body[0]} << 24) | (s.body[1] << 16) | (s.body[2] << 8) | s.body[3]) & 0x7FFFFFFF;
        if (chunkSize == 0 || chunkSize > kMaxMessage) break;
      } else if (s.type == rtmp::kCommand && s.body.size() >= 3 && s.body[0] == 0x02) {
        const size_t length = (s.body[1] << 8) | s.body[2];
        // After the name there must be a number marker and eight bytes: "connect" needs 3 + 7 + 9
        // = 19 bytes. Shorter bodies are ignored.
        if (3 + length + 9 <= s.body.size() && s.body[3 + length] == 0x00) {
          uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | s.body[4 + length + i];
          double transaction;
          memcpy(&transaction, &bits, sizeof(transaction));
          std::lock_guard<std::mutex> lock(mutex);
          commands.emplace_back(std::string(s.body.begin() + 3, s.body.begin() + 3 + static_cast<long>(length)),
                                transaction);
          changed.notify_all();
        }
      }
      // An empty body lets a following format 3 chunk begin a new message with the same size and
      // type.
      s.body.clear();
    }
    // Each break above ends up here, so an await also wakes when the client's stream could not be
    // read.
    MarkClosed();
  }
};

// began_ is sized from script_, as the parameter has been moved from by then. This needs script_
// to be declared before began_.
HostileRtmpServer::HostileRtmpServer(RtmpScript script) : script_(std::move(script)), began_(script_.size(), 0) {}

HostileRtmpServer::~HostileRtmpServer() { Stop(); }

std::string HostileRtmpServer::base_url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }

bool HostileRtmpServer::Start(std::string* error) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Binding to port 0 lets the system choose; getsockname then tells which port it was.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (error) *error = std::string("hostile RTMP server: ") + strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  // Must be set before the thread starts, or Accept would leave at its first check.
  running_ = true;
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void HostileRtmpServer::Stop() {
  // Only the call that flips the flag tears down; a repeated call, or one before Start, returns at
  // once.
  if (!running_.exchange(false)) return;
  shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : open_) {
      shutdown(c->fd, SHUT_RDWR);
      // A waiting step checks running_ under this lock. Taking it before the notify means the step
      // cannot fall asleep between that check and the wakeup, which an await without a timeout
      // would never recover from.
      std::lock_guard<std::mutex> connection(c->mutex);
      c->changed.notify_all();
    }
  }
  // With the acceptor gone, threads_ can no longer grow.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Readers are started by Serve, so they are settled only after the Serve threads have been
  // joined.
  for (auto& c : open_) {
    if (c->reader.joinable()) c->reader.join();
    close(c->fd);
  }
  open_.clear();
  close(listener_);
  listener_ = -1;
}

int HostileRtmpServer::began(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < began_.size() ? began_[index] : 0;
}

bool HostileRtmpServer::WaitForStep(size_t index, int count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // An index outside the script fails at once and does not use up the timeout.
  return index < began_.size() && changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                    [&] { return began_[index] >= count; });
}

void HostileRtmpServer::Accept() {
  for (;;) {
    pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, 50) < 0 || !running_) break;
    if ((p.revents & POLLIN) == 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    // Sends small writes without delay, so dripped bytes are not held back to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop clears running_ before it takes mutex_, so a late connection is either in open_ when
    // Stop walks the list or is closed here.
    if (!running_) {
      close(fd);
      break;
    }
    ++connections_;
    open_.push_back(c);
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

void HostileRtmpServer::Serve(std::shared_ptr<Connection> c) {
  RtmpSession session;
  // Sleeps for `ms`, cut short by Stop; false means the server is stopping. Client commands notify
  // the same condition but do not end the sleep.
  auto wait = [&](int ms) {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !running_.load(); });
    return running_.load();
  };
  for (size_t i = 0; i < script_.size() && running_; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the step runs: it tells that the step was reached, not that it succeeded.
      ++began_[i];
      changed_.notify_all();
    }
    const RtmpStep& step = script_[i];
    bool ok = true;
    switch (step.kind) {
      case RtmpStep::kHandshake: {
        // C0 is one byte and C1 1536.
        RtmpBytes c0c1(1537);
        if (!c->ReadExact(c0c1.data(), c0c1.size())) {
          ok = false;
          break;
        }
        // Version 3; S1 with a zero version field asks for the plain handshake; S2 echoes C1.
        RtmpBytes reply(1 + 1536 + 1536, 0);
        reply[0] = 3;
        // S1 fills bytes 1 to 1536; its first eight, time and version, stay zero.
        for (size_t k = 9; k < 1537; ++k) reply[k] = static_cast<uint8_t>(k * 7);
        std::copy(c0c1.begin() + 1, c0c1.end(), reply.begin() + 1537);
        RtmpBytes c2(1536);
        ok = c->SendAll(reply.data(), reply.size()) && c->ReadExact(c2.data(), c2.size());
        // Started only after C2 is in, because from here on the reader alone takes bytes from the
        // socket.
        if (ok) c->reader = std::thread([c] { c->ReadClient(); });
        break;
      }
      case RtmpStep::kAwait: {
        std::unique_lock<std::mutex> lock(c->mutex);
        for (;;) {
          c->changed.wait(lock, [&] { return !running_.load() || c->closed || !c->commands.empty(); });
          // Looks at the queue and not at `closed`, so commands sent just before the client hung
          // up still count.
          if (c->commands.empty()) {
            ok = false;
            break;
          }
          auto [name, transaction] = c->commands.front();
          c->commands.pop_front();
          // Commands with another name are dropped, and the wait goes on.
          if (step.name.empty() || name == step.name) {
            session.transaction = transaction;
            break;
          }
        }
        break;
      }
      case RtmpStep::kSend: {
        const RtmpBytes bytes = step.make ? step.make(session) : step.bytes;
        ok = c->SendAll(bytes.data(), bytes.size());
        break;
      }
      case RtmpStep::kDrip: {
        const RtmpBytes bytes = step.make ? step.make(session) : step.bytes;
        // Also waits after the last byte.
        for (size_t k = 0; k < bytes.size() && ok; ++k) ok = c->SendAll(&bytes[k], 1) && wait(step.ms);
        break;
      }
      case RtmpStep::kPause:
        ok = wait(step.ms);
        break;
      case RtmpStep::kHold:
        while (wait(1000)) {
        }
        ok = false;
        break;
      case RtmpStep::kClose:
        ok = false;
        break;
    }
    if (!ok) break;
  }
  // Ends the reader's recv as well. The descriptor is left for Stop to close.
  shutdown(c->fd, SHUT_RDWR);
}

}  // namespace kivpeer

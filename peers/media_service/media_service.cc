/*
 * Plays the center server and the media server that clients talk to, and misbehaves on request. A
 * center query is answered with a room id and the media address; the client then opens a TCP link
 * whose first frame is a handshake, and a UDP heartbeat binds its media path, after which its
 * audio, video and commands are relayed to the others in its room. Socket work runs on one io
 * thread, while API calls come from other threads, so shared state is changed under one mutex
 * through a helper that bumps a version, wakes waiters and hands out event texts after unlocking.
 * Scenario rules are consulted along the way to drop, delay, damage or refuse traffic.
 */
#include "media_service/media_service.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <asio.hpp>
#include <openssl/rand.h>

#include "media_service/rtmp_publisher.h"

namespace kivpeer {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Json = nlohmann::json;

// Read-back lists are bounded so a long-running command-line service cannot grow without end.
constexpr size_t kMaxListed = 20000;

// Drops the oldest tenth at the limit: a list of 20000 loses 2000 entries, then grows by one to
// 18001. Removing many at once spreads the cost of shifting the rest over the next 2000 pushes.
// Positions in such a list shift when that happens, so they must not be kept as identifiers.
template <typename T>
void PushCapped(std::vector<T>& v, T item) {
  if (v.size() >= kMaxListed) v.erase(v.begin(), v.begin() + kMaxListed / 10);
  v.push_back(std::move(item));
}

// Wall-clock milliseconds cut to 32 bits. The value wraps about every 49.7 days, so two of them
// can be compared only by unsigned difference.
uint32_t NowMs32() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Monotonic milliseconds for measuring intervals. An adjustment of the system time must not look
// like network jitter in UpdateJitter.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives null for empty as well as malformed input and throws for neither, so callers only need to
// test the type of the result.
Json ParseJsonOrNull(const uint8_t* data, size_t n) {
  if (n == 0) return nullptr;
  Json j = Json::parse(data, data + n, nullptr, false);
  if (j.is_discarded()) return nullptr;
  return j;
}

std::string EndpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}
std::string EndpointText(const udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// One TCP connection with one of the two framings of the protocol.
class TcpLink : public std::enable_shared_from_this<TcpLink> {
 public:
  // A 10-byte body is announced as 10 with the low byte first under kQuery, and as 14 with the
  // high byte first under kMedia.
  enum class Framing {
    kQuery,  // little-endian count of the bytes that follow
    kMedia,  // big-endian length counting itself
  };
  using FrameHandler = std::function<void(Bytes frame)>;
  using CloseHandler = std::function<void(const std::string& why)>;

  // The limit counts the bytes after the 4-byte prefix in both framings.
  TcpLink(tcp::socket socket, Framing framing, size_t max_frame)
      : socket_(std::move(socket)), framing_(framing), max_frame_(max_frame) {
    // The peer's address is taken now because a closed socket can no longer tell it. The error
    // overload keeps a connection that is already gone from throwing here.
    asio::error_code ec;
    peer_ = socket_.remote_endpoint(ec);
  }

  // The link must already be owned by a shared_ptr, since the first read calls shared_from_this.
  // From then on the pending read keeps the link alive until the socket closes, even if nobody
  // else holds it.
  void Start(FrameHandler on_frame, CloseHandler on_close) {
    on_frame_ = std::move(on_frame);
    on_close_ = std::move(on_close);
    ReadPrefix();
  }

  const tcp::endpoint& peer() const { return peer_; }

  // Callable from any thread.
  void Write(Bytes bytes) {
    // Posting moves the work to the socket's executor, so the queue and the flags are touched on
    // the io thread alone. It also keeps the order of several calls made from one thread.
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self, b = std::move(bytes)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(b));
      // Two composed writes on one stream must not overlap, or their bytes could mix. While one is
      // in flight the new bytes only wait in the queue, and its completion picks them up.
      if (!self->writing_) self->WriteNext();
    });
  }

  // A delayed frame joins the queue only when its timer fires, so frames written without delay in
  // the meantime overtake it.
  void WriteLater(Bytes bytes, int delay_ms) {
    if (delay_ms <= 0) return Write(std::move(bytes));
    // The timer is captured by its own handler, which keeps it alive until it fires. Destroying it
    // earlier would cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(),
                                                      std::chrono::milliseconds(delay_ms));
    // A weak pointer, so that a pending delay does not prolong the life of a link that is
    // otherwise finished.
    auto weak = weak_from_this();
    timer->async_wait([timer, weak, b = std::move(bytes)](const asio::error_code& ec) mutable {
      if (ec) return;
      if (auto self = weak.lock()) self->Write(std::move(b));
    });
  }

  // Closes once the queue has drained. Writes posted earlier by the same thread are still sent,
  // but frames waiting in a WriteLater timer are not in the queue yet and would be lost.
  void CloseAfterWrites() {
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self] {
      self->close_after_writes_ = true;
      if (!self->writing_) self->CloseNow("closed by the service");
    });
  }

  // The close is posted, not run in place. Callers often hold the service mutex, and the close
  // handler of a media link takes that mutex again, which would deadlock if it ran inside this
  // call.
  void Close(const std::string& why) {
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self, why] { self->CloseNow(why); });
  }

 private:
  // async_read completes only with all four bytes or an error, so a prefix that arrives in pieces
  // needs no handling of its own.
  void ReadPrefix() {
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(prefix_),
                     [self](const asio::error_code& ec, size_t) {
                       if (ec) return self->CloseNow("connection closed by the client");
                       self->OnPrefix();
                     });
  }

  void OnPrefix() {
    size_t body = 0;
    if (framing_ == Framing::kQuery) {
      body = ReadLe32(prefix_.data());
    } else {
      // The media length includes its own four bytes: 24 announces a 20-byte body. Values below 4
      // are refused first because the unsigned subtraction would wrap to a huge size.
      const uint32_t total = ReadBe32(prefix_.data());
      if (total < 4) return CloseNow("frame length below 4");
      body = total - 4;
    }
    // Tested before the buffer is resized, since a prefix can announce nearly 4 GB.
    if (body > max_frame_) return CloseNow("frame length " + std::to_string(body) + " too large");
    // The prefix stays at the front of the delivered frame. Handlers therefore find the body at
    // offset 4.
    frame_.assign(prefix_.begin(), prefix_.end());
    frame_.resize(4 + body);
    // A frame without a body is complete already and goes out as its four prefix bytes.
    if (body == 0) return Deliver();
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(frame_.data() + 4, body),
                     [self](const asio::error_code& ec, size_t) {
                       if (ec) return self->CloseNow("connection closed inside a frame");
                       self->Deliver();
                     });
  }

  // The next prefix is read only after the handler returns, so the frames of one link are handled
  // strictly in order and one at a time.
  void Deliver() {
    if (closed_) return;
    if (on_frame_) on_frame_(std::move(frame_));
    frame_.clear();
    // A Close requested inside the handler is still only posted at this point. The read started
    // here then ends with an error when the socket closes, and the second CloseNow does nothing.
    if (!closed_) ReadPrefix();
  }

  // Sends the front of the queue and calls itself from the completion until the queue is empty.
  // This is also where a requested CloseAfterWrites takes effect.
  void WriteNext() {
    if (queue_.empty()) {
      writing_ = false;
      if (close_after_writes_) CloseNow("closed by the service");
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    // asio::buffer only refers to the bytes. The front element must stay where it is until
    // completion; pushing at the back of a deque does not move it.
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self](const asio::error_code& ec, size_t) {
                        // Cleared before the checks so that CloseNow, on a failed write, sees no
                        // write in flight and empties the queue itself.
                        self->writing_ = false;
                        // The buffer in flight stays queued until here, even across a close.
                        if (self->closed_) return self->queue_.clear();
                        if (ec) return self->CloseNow("write failed");
                        self->queue_.pop_front();
                        self->WriteNext();
                      });
  }

  // Runs on the io thread. Only the first call has an effect, so the first reason is the one
  // reported and the close handler runs at most once.
  void CloseNow(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // With a write in flight the front buffer is still referenced by asio, so clearing is left to
    // the write's completion handler.
    if (!writing_) queue_.clear();
    if (on_close_) {
      // Both handlers are released along with whatever they captured, and the moved-out copy stays
      // valid while it runs.
      auto cb = std::move(on_close_);
      on_frame_ = nullptr;
      cb(why);
    }
  }

  tcp::socket socket_;
  Framing framing_;
  // Largest accepted number of bytes after the prefix.
  size_t max_frame_;
  tcp::endpoint peer_;
  std::array<uint8_t, 4> prefix_{};
  Bytes frame_;
  // Frames not yet fully sent, oldest first. While writing_ is set, the front one is in use by
  // asio.
  std::deque<Bytes> queue_;
  bool writing_ = false;
  bool closed_ = false;
  // Set by CloseAfterWrites and acted on when the queue runs empty.
  bool close_after_writes_ = false;
  FrameHandler on_frame_;
  CloseHandler on_close_;
};

// How the direct answer to one client message goes out.
struct ReplyMode {
  // Zero or less sends at once.
  int delay_ms = 0;
  // Makes SendTcp cut the answer to a 20-byte frame and SendUdp cut it to 19 bytes.
  bool malformed = false;
};

}  // namespace

// ---- scenario JSON ------------------------------------------------------------------------------

namespace {

// Refuses any key outside the list, so a misspelt setting is reported and not silently ignored.
// The error text is written only on failure.
bool CheckKeys(const Json& j, std::initializer_list<const char*> allowed, const std::string& where,
               std::string* error) {
  if (!j.is_object()) {
    *error = where + " must be an object";
    return false;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || it.key() == a;
    if (!ok) {
      *error = "unknown key \"" + it.key() + "\" in " + where;
      return false;
    }
  }
  return true;
}

// An absent key counts as success and leaves the default in *out. A present key of the wrong type,
// null included, is an error that names the key.
template <typename T>
bool GetTo(const Json& j, const char* key, T* out, std::string* error) {
  if (!j.contains(key)) return true;
  try {
    *out = j.at(key).get<T>();
    return true;
  } catch (const std::exception&) {
    *error = std::string("bad value for \"") + key + "\"";
    return false;
  }
}

}  // namespace

// Starts from the defaults of Scenario and overlays the keys present. It stops at the first
// problem, so the error text names one fault, and a partly filled scenario is never returned. The
// loss settings have no keys here and can be set only from code.
std::optional<Scenario> ParseScenario(const Json& j, std::string* error) {
  std::string local;
  // Callers may pass no error string; the local one lets everything below write to it
  // unconditionally.
  if (!error) error = &local;
  Scenario s;
  if (!CheckKeys(j,
                 {"media_host", "media_port", "app_key", "app_id", "center", "media_rules",
                  "heartbeat_reply", "stream_mode", "rtmp_base", "rtmp_publish_base",
                  "rtmp_auth_param", "rtmp_delay_ms"},
                 "scenario", error))
    return std::nullopt;
  if (!GetTo(j, "media_host", &s.media_host, error) ||
      !GetTo(j, "media_port", &s.media_port, error) || !GetTo(j, "app_key", &s.app_key, error) ||
      !GetTo(j, "app_id", &s.app_id, error) ||
      !GetTo(j, "stream_mode", &s.stream_mode, error) ||
      !GetTo(j, "rtmp_base", &s.rtmp_base, error) ||
      !GetTo(j, "rtmp_publish_base", &s.rtmp_publish_base, error) ||
      !GetTo(j, "rtmp_auth_param", &s.rtmp_auth_param, error) ||
      !GetTo(j, "rtmp_delay_ms", &s.rtmp_delay_ms, error))
    return std::nullopt;
  if (s.stream_mode != "auto" && s.stream_mode != "udp" && s.stream_mode != "rtmp") {
    *error = "stream_mode must be auto, udp or rtmp";
    return std::nullopt;
  }
  // Taken over as it is, whatever its JSON type, and sent back as the payload of every TCP
  // heartbeat reply. Null means an empty payload.
  if (j.contains("heartbeat_reply")) s.heartbeat_reply = j["heartbeat_reply"];
  if (j.contains("center")) {
    const Json& c = j["center"];
    if (!CheckKeys(c, {"action", "transports", "delay_ms", "times", "redirect", "config"},
                   "center", error))
      return std::nullopt;
    // A center section without an action answers normally, which still allows it to set a delay or
    // override reply fields.
    std::string action = "answer";
    if (!GetTo(c, "action", &action, error) || !GetTo(c, "delay_ms", &s.center.delay_ms, error) ||
        !GetTo(c, "times", &s.center.times, error))
      return std::nullopt;
    static const std::map<std::string, CenterAction> kActions = {
        {"answer", CenterAction::kAnswer},   {"redirect", CenterAction::kRedirect},
        {"ban", CenterAction::kBan},         {"unusable", CenterAction::kUnusable},
        {"close", CenterAction::kClose},     {"silence", CenterAction::kSilence},
        {"malformed_length", CenterAction::kMalformedLength}};
    auto it = kActions.find(action);
    if (it == kActions.end()) {
      *error = "unknown center action \"" + action + "\"";
      return std::nullopt;
    }
    s.center.action = it->second;
    if (c.contains("transports")) {
      std::vector<std::string> t;
      if (!GetTo(c, "transports", &t, error)) return std::nullopt;
      // A given list replaces the defaults completely. With ["udp"] TCP queries stay unanswered,
      // and an empty list silences both transports.
      s.center.answer_tcp = s.center.answer_udp = false;
      for (const auto& name : t) {
        if (name == "tcp") s.center.answer_tcp = true;
        else if (name == "udp") s.center.answer_udp = true;
        else {
          *error = "center transports are \"tcp\" and \"udp\"";
          return std::nullopt;
        }
      }
    }
    // The order of the targets is kept, as they go out in that order in the cs_list of the
    // redirect reply.
    if (c.contains("redirect")) {
      if (!c["redirect"].is_array()) {
        *error = "center redirect must be an array";
        return std::nullopt;
      }
      for (const Json& r : c["redirect"]) {
        if (!CheckKeys(r, {"host", "tcp_port", "udp_port"}, "redirect target", error))
          return std::nullopt;
        RedirectTarget t;
        if (!GetTo(r, "host", &t.host, error) || !GetTo(r, "tcp_port", &t.tcp_port, error) ||
            !GetTo(r, "udp_port", &t.udp_port, error))
          return std::nullopt;
        s.center.redirect.push_back(t);
      }
    }
    // Must be an object because its members are merged one by one into the reply.
    if (c.contains("config")) {
      if (!c["config"].is_object()) {
        *error = "center config must be an object";
        return std::nullopt;
      }
      s.center.config = c["config"];
    }
  }
  if (j.contains("media_rules")) {
    if (!j["media_rules"].is_array()) {
      *error = "media_rules must be an array";
      return std::nullopt;
    }
    static const std::map<std::string, FaultAction> kFaults = {
        {"drop", FaultAction::kDrop},       {"delay", FaultAction::kDelay},
        {"close", FaultAction::kClose},     {"silence", FaultAction::kSilence},
        {"malformed_length", FaultAction::kMalformedLength}, {"reject", FaultAction::kReject}};
    // The order of the rules matters: TakeRule uses the first one that matches and still has uses
    // left.
    for (const Json& r : j["media_rules"]) {
      if (!CheckKeys(r, {"pt", "transport", "action", "delay_ms", "count"}, "media rule", error))
        return std::nullopt;
      MediaRule rule;
      // The action has no usable default, so a rule that leaves it out is refused below, while an
      // omitted transport means TCP.
      std::string action, transport = "tcp";
      if (!GetTo(r, "pt", &rule.payload_type, error) || !GetTo(r, "action", &action, error) ||
          !GetTo(r, "transport", &transport, error) ||
          !GetTo(r, "delay_ms", &rule.delay_ms, error) || !GetTo(r, "count", &rule.count, error))
        return std::nullopt;
      auto it = kFaults.find(action);
      if (it == kFaults.end()) {
        *error = "unknown media rule action \"" + action + "\"";
        return std::nullopt;
      }
      if (transport != "tcp" && transport != "udp") {
        *error = "media rule transport is \"tcp\" or \"udp\"";
        return std::nullopt;
      }
      rule.action = it->second;
      rule.udp = transport == "udp";
      s.media_rules.push_back(rule);
    }
  }
  return s;
}

// ---- the service ----------------------------------------------------------------------------------

namespace {

// Draws the losses of one LossModel for one direction of one client.
class LossDraw {
 public:
  // The same model and salt repeat the same losses, which makes a run reproducible. The salt keeps
  // clients and directions from losing in step.
  void Reset(const LossModel& model, uint32_t salt) {
    model_ = model;
    rng_.seed(model.seed * 2654435761u + salt);
    burst_left_ = 0;
  }
  // Returns whether the next datagram is lost, so it must be called exactly once per datagram.
  // Losses come in runs of `burst` datagrams.
  bool Lose() {
    if (burst_left_ > 0) {
      --burst_left_;
      return true;
    }
    // Out-of-range percentages are clamped. At 100 the start chance below becomes 1 / (b - (b -
    // 1)) = 1, so every datagram is lost.
    const double p = std::clamp(model_.percent / 100.0, 0.0, 1.0);
    if (p <= 0) return false;
    // For 50 percent and runs of 3 the start chance is 0.5 / (3 - 0.5 * 2) = 0.25. On average 0.25
    // * 3 = 0.75 datagrams are lost for every 0.75 kept, which is the wanted half.
    const int b = std::max(1, model_.burst);
    // A run starts with this chance after a kept datagram, so that `percent` of all are lost.
    const double start = p / (b - p * (b - 1));
    if (std::uniform_real_distribution<double>(0.0, 1.0)(rng_) >= start) return false;
    // The datagram being judged is the first of the run, so one fewer remains.
    burst_left_ = b - 1;
    return true;
  }

 private:
  LossModel model_;
  std::mt19937 rng_;
  int burst_left_ = 0;
};

// The service's side of one handshaken media connection. `info` is the copyable part that the API
// returns; the rest is working state. A session outlives its connection, so tests can still
// inspect it afterwards.
struct Session {
  ClientSession info;
  LossDraw uplink_loss, downlink_loss;
  std::shared_ptr<TcpLink> link;
  // Protects every TCP frame after the handshake, in both directions.
  AesKey session_key{};
  // What the client's UDP heartbeat must carry, computed at the handshake from the application key
  // and the session key.
  Bytes token;
  // When false the token cannot be compared, and heartbeats are accepted with the state
  // "unverified".
  bool token_verifiable = true;
  // Meaningful only once info.udp_bound is set.
  udp::endpoint udp_peer;
  // Suppresses everything sent to this client, while its own messages are still received and
  // processed.
  bool silent = false;
  // Uplink audio bookkeeping.
  // The sequences forwarded last, to pass each packet on once: a packet comes in its own
  // datagram and again as the previous copy in the next one.
  // Scripted video loss towards this client: the state of its pseudo-random sequence.
  uint32_t video_loss_state = 12345;
  // Wider than the 16-bit sequences so that -1 can mark an unused slot; otherwise a first packet
  // numbered 0 would look already forwarded.
  std::array<int32_t, 64> recent_audio;
  size_t recent_next = 0;
  bool Forwarded(uint16_t seq) const {
    return std::find(recent_audio.begin(), recent_audio.end(), seq) != recent_audio.end();
  }
  // Overwrites the oldest of 64 entries. A stream that starts its numbering over is therefore
  // passed on again as soon as the old numbers have left the ring.
  void MarkForwarded(uint16_t seq) {
    recent_audio[recent_next] = seq;
    recent_next = (recent_next + 1) % recent_audio.size();
  }
  Session() { recent_audio.fill(-1); }
  // One bit per 16-bit sequence received lately. ForwardAudio sets and expires the bits, and
  // OnReport counts them for the period reply.
  std::bitset<65536> seen_seq;
  double jitter_ms = 0;
  // Empty until the first audio packet, which has nothing to be compared with.
  std::optional<double> last_transit_ms;
  // Audio packets addressed to this client since its last new period report, including those the
  // scripted downlink loss then takes away.
  uint32_t audio_sent_since_report = 0;
  // Identifies the period report answered last, so that a repeat gets the stored reply.
  std::optional<std::array<uint32_t, 4>> last_period;  // first, last, start, end
  Bytes last_period_reply;
};

// Created when its name is first seen and kept after the last member leaves, so a later client
// finds the same id.
struct Room {
  std::string name;
  uint32_t id = 0;
  uint64_t channel_session_id = 0;
  // The ids are indices into sessions_. They grow with each handshake, so iteration follows the
  // order of joining.
  std::set<int> members;  // session ids of connected users
  // Exists from the first grant of RTMP in the room until the room is empty.
  std::unique_ptr<RtmpPublisher> publisher;
};

}  // namespace

// The mutex guards the state and the io thread drives the sockets. The private handlers that read
// or change sessions, rooms or statistics expect the mutex to be held already.
class MediaService::Impl {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        scenario_(options_.scenario),
        center_acceptor_(io_),
        media_acceptor_(io_),
        center_udp_(io_),
        media_udp_(io_),
        rng_(std::random_device{}()) {}

  ~Impl() { Stop(); }

  // Returns false with no socket left open when an address is invalid or a port is taken. With a
  // media port of 8000 the media server listens on TCP 8001 and UDP 8010.
  bool Start(std::string* error) {
    try {
      const auto addr = asio::ip::make_address_v4(options_.address);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The center replies hand out this host, so an unset one falls back to the address being
        // listened on.
        if (scenario_.media_host.empty()) scenario_.media_host = options_.address;
      }
      OpenAcceptor(center_acceptor_, tcp::endpoint(addr, options_.center_tcp_port));
      OpenAcceptor(media_acceptor_, tcp::endpoint(addr, MediaPort() + 1));
      OpenUdp(center_udp_, udp::endpoint(addr, options_.center_udp_port));
      OpenUdp(media_udp_, udp::endpoint(addr, MediaPort() + 10));
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      // Some of the four sockets may already be open when a later one fails.
      CloseSockets();
      return false;
    }
    // The first operations are queued before the thread starts, because io_.run returns
    // immediately when it has no work.
    AcceptCenter();
    AcceptMedia();
    ReceiveCenterUdp();
    ReceiveMediaUdp();
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  // Does nothing when the service is not running, so the destructor may call it again. It joins
  // the io thread and must therefore not be called from an event callback running there.
  void Stop() {
    if (!thread_.joinable()) return;
    // Sockets are closed on the io thread, the only one that otherwise uses them.
    asio::post(io_, [this] {
      CloseSockets();
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : sessions_)
        if (s->link) s->link->Close("service stopped");
    });
    // Give the closes a moment to run, then stop the loop whatever is still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    io_.stop();
    thread_.join();
    // Publishers go last: once the thread has been joined, no handler can push to them any more.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, room] : rooms_) room.publisher.reset();
  }

  // ---- API ----

  void SetScenario(const Scenario& s) {
    // The new scenario applies to queries and messages from now on. Sessions that already exist
    // keep the audio loss models they were given at their handshake.
    std::lock_guard<std::mutex> lock(mu_);
    const std::string host = scenario_.media_host;
    const uint16_t port = scenario_.media_port;
    scenario_ = s;
    // The media server's sockets are bound once; its address stays what Start used.
    if (scenario_.media_host.empty()) scenario_.media_host = host;
    scenario_.media_port = port;
    // Forgetting the decisions and counts makes `times` start afresh. The set of answered UDP
    // queries is kept, so a copy arriving after the change still gets no second answer.
    center_decisions_.clear();
    center_uses_tcp_ = center_uses_udp_ = 0;
  }

  Scenario GetScenario() const {
    std::lock_guard<std::mutex> lock(mu_);
    return scenario_;
  }

  std::vector<CenterQuery> CenterQueries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }

  // Returns copies, oldest session first and disconnected ones included, so the caller can read
  // them without the lock.
  std::vector<ClientSession> Sessions() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ClientSession> out;
    for (const auto& s : sessions_) out.push_back(s->info);
    return out;
  }

  // Searches from the newest, so after a reconnect the current session is found. Unlike
  // WithSession it also returns sessions that have ended.
  std::optional<ClientSession> SessionOf(uint32_t uid) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
      if ((*it)->info.uid == uid) return (*it)->info;
    return std::nullopt;
  }

  ServiceStats Stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
  }

  // An unknown room gives the same empty list as a room without members.
  std::vector<UserUnit> RoomUsers(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<UserUnit> out;
    auto it = rooms_.find(name);
    if (it == rooms_.end()) return out;
    for (int id : it->second.members) out.push_back(sessions_[id]->info.unit);
    return out;
  }

  // Checks the predicate now, after each change, and once more after the deadline, so a zero
  // timeout still tests the current state.
  bool WaitFor(const std::function<bool(const MediaService&)>& predicate,
               std::chrono::milliseconds timeout, const MediaService& owner) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // The version is noted before the predicate runs. A change made during the unlocked check
      // then ends the wait at once and is not missed.
      const uint64_t seen = version_;
      // The predicate uses the public getters, which lock the same non-recursive mutex, so it must
      // run unlocked.
      lock.unlock();
      if (predicate(owner)) return true;
      lock.lock();
      if (!cv_.wait_until(lock, deadline, [&] { return version_ != seen; })) break;
    }
    lock.unlock();
    return predicate(owner);
  }

  // Sends only the notice: the connection and the room membership stay until the client acts. True
  // means a connected session was found, not that the frame arrived.
  bool Kick(uint32_t uid) {
    return WithSession(uid, [&](Session& s) {
      Header h = NoticeHeader(s, kPtKick, 0);
      SendTcp(s, BuildFrame(h, nullptr, 0));
      Emit("kick user " + std::to_string(uid));
    });
  }

  // Uses the same certificate message as a refused handshake, with the user id in the status
  // field.
  bool RejectCertificate(uint32_t uid) {
    return WithSession(uid, [&](Session& s) {
      Header h = ResponseHeader(s, kPtCertificate, Header{});
      h.status = s.info.uid;
      SendTcp(s, BuildFrame(h, nullptr, 0));
      // The frame was posted just before, so it leaves ahead of the close.
      s.link->CloseAfterWrites();
      Emit("certificate rejection for user " + std::to_string(uid));
    });
  }

  bool CloseConnection(uint32_t uid) {
    return WithSession(uid, [&](Session& s) { s.link->Close("closed by the test"); });
  }

  bool SetSilent(uint32_t uid, bool silent) {
    return WithSession(uid, [&](Session& s) { s.silent = silent; });
  }

  // `from` matters only for a notice. A response answers no particular request, so it is built
  // from a blank header.
  bool SendVideoCommand(uint32_t uid, const Json& cmd, bool response, uint32_t from) {
    return WithSession(uid, [&](Session& s) {
      const std::string text = cmd.dump();
      Header h = response ? ResponseHeader(s, kPtVideoCmd, Header{})
                          : NoticeHeader(s, kPtVideoCmd, from);
      SendTcp(s, BuildFrame(h, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    });
  }

  // Sends the header and payload as given, which lets a test produce messages the service itself
  // would not. Over UDP nothing leaves before the client's heartbeat has bound an address,
  // although the result is still true.
  bool SendMessage(uint32_t uid, const Header& header, const Bytes& payload, bool udp) {
    return WithSession(uid, [&](Session& s) {
      if (udp) SendUdp(s, BuildDatagram(header, payload));
      else SendTcp(s, BuildFrame(header, payload));
    });
  }

 private:
  // Takes the mutex itself, so it must not be called from code that already holds it.
  uint16_t MediaPort() {
    std::lock_guard<std::mutex> lock(mu_);
    return scenario_.media_port;
  }

  // Throws on failure, which Start turns into its error text. Address reuse has to be set before
  // bind; it lets a service start on a port where connections of a previous one still linger.
  static void OpenAcceptor(tcp::acceptor& a, const tcp::endpoint& ep) {
    a.open(ep.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(ep);
    a.listen();
  }

  static void OpenUdp(udp::socket& s, const udp::endpoint& ep) {
    s.open(ep.protocol());
    s.set_option(udp::socket::reuse_address(true));
    s.bind(ep);
  }

  // Closing aborts the pending accepts and receives, whose handlers then do not start another
  // round. The error overloads make it harmless to close a socket that was never opened.
  void CloseSockets() {
    asio::error_code ec;
    center_acceptor_.close(ec);
    media_acceptor_.close(ec);
    center_udp_.close(ec);
    media_udp_.close(ec);
  }

  // Runs `f` on the state under the lock, then publishes the change and the events.
  template <typename F>
  void Locked(F&& f) {
    // Events are collected under the lock but delivered after it is released, so a callback may
    // call the API without deadlocking. `f` itself must call neither Locked nor a public method.
    std::vector<std::string> events;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f();
      // Raised even if `f` changed nothing; the only cost is that WaitFor tests its predicate once
      // more.
      ++version_;
      events.swap(events_);
    }
    cv_.notify_all();
    if (options_.on_event)
      for (const auto& e : events) options_.on_event(e);
  }

  // Runs `f` on the newest connected session of the user, under the lock, and returns false
  // without calling it when there is none. User ids are unique only within a room, so the newest
  // match wins across rooms.
  template <typename F>
  bool WithSession(uint32_t uid, F&& f) {
    bool found = false;
    Locked([&] {
      for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
        Session& s = **it;
        if (s.info.uid == uid && s.info.connected) {
          f(s);
          found = true;
          return;
        }
      }
    });
    return found;
  }

  // Must be called inside Locked, which takes the collected texts out and delivers them.
  void Emit(std::string e) { events_.push_back(std::move(e)); }

  // Records a problem with its session, or with the service when no session is known. It neither
  // answers nor closes, so the caller decides how to go on.
  void Error(Session* s, std::string e) {
    if (s) PushCapped(s->info.errors, e);
    else PushCapped(stats_.errors, e);
    Emit("malformed input: " + e);
  }

  // ---- center server ----

  void AcceptCenter() {
    // One accept is pending at a time. An error, as after the acceptor was closed, ends the chain.
    center_acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
      if (ec) return;
      auto link = std::make_shared<TcpLink>(std::move(socket), TcpLink::Framing::kQuery, 65536);
      // The link stores this handler, so a strong pointer inside it would make the link own
      // itself.
      std::weak_ptr<TcpLink> weak = link;
      // The query text starts after the 4-byte prefix. Nothing else has to happen when a center
      // connection closes, so the close handler is empty.
      link->Start(
          [this, weak](Bytes frame) {
            if (auto l = weak.lock()) OnCenterQuery(false, Bytes(frame.begin() + 4, frame.end()),
                                                    EndpointText(l->peer()), l, {});
          },
          [](const std::string&) {});
      AcceptCenter();
    });
  }

  // The buffer and the sender address are shared by all receives. Only one is pending at a time,
  // and the query is copied out before the next one starts.
  void ReceiveCenterUdp() {
    center_udp_.async_receive_from(
        asio::buffer(center_buf_), center_from_, [this](const asio::error_code& ec, size_t n) {
          // Only an aborted or closed socket ends the loop. Any other error skips this round and
          // receiving goes on.
          if (ec == asio::error::operation_aborted || !center_udp_.is_open()) return;
          if (!ec)
            OnCenterQuery(true, Bytes(center_buf_.begin(), center_buf_.begin() + n),
                          EndpointText(center_from_), nullptr, center_from_);
          ReceiveCenterUdp();
        });
  }

  // Center replies and handshakes both get rooms from here, so a client is told the same id that
  // its join is later checked against. Ids start at 1000. References stay valid because map nodes
  // do not move and rooms are not erased.
  Room& RoomFor(const std::string& name) {
    auto it = rooms_.find(name);
    if (it != rooms_.end()) return it->second;
    Room& r = rooms_[name];
    r.name = name;
    r.id = next_room_id_++;
    r.channel_session_id = rng_();
    return r;
  }

  // Decides on the reply under the lock and sends it afterwards. An empty `reply` means no answer,
  // and a null `link` marks a query that came over UDP.
  void OnCenterQuery(bool is_udp, Bytes body, const std::string& peer,
                     std::shared_ptr<TcpLink> link, udp::endpoint from) {
    std::optional<Bytes> reply;
    bool close = false;
    int delay = 0;
    Locked([&] {
      ++stats_.center_queries;
      CenterQuery q;
      q.udp = is_udp;
      q.peer = peer;
      // A query that cannot be unprotected is still recorded, with its peer, so that a test can
      // see it.
      auto text = UnprotectQuery(body, &q.halves_match);
      if (!text) {
        Error(nullptr, "center query of " + std::to_string(body.size()) + " bytes from " + peer);
      } else {
        q.text = *text;
        q.json = Json::parse(q.text, nullptr, false);
        if (q.json.is_discarded()) q.json = nullptr;
      }
      // Copied because `q` is moved into the list next.
      const Json query = q.json;
      PushCapped(queries_, std::move(q));
      if (!query.is_object()) {  // nothing recognisable to answer
        if (text) Error(nullptr, "center query from " + peer + " is not a JSON object");
        return;
      }
      const std::string id = query.contains("id") && query["id"].is_string()
                                 ? query["id"].get<std::string>()
                                 : std::string();
      // The UDP query comes three times: answer its first copy only.
      if (is_udp && !answered_udp_.insert(id + "|" + peer).second) return;
      const CenterBehaviour& b = scenario_.center;
      CenterAction action = CenterAction::kAnswer;
      if ((is_udp && b.answer_udp) || (!is_udp && b.answer_tcp)) {
        // `times` counts queries on each transport, so one attempt over both gets one treatment.
        const std::string key = (is_udp ? "udp|" : "tcp|") + id;
        int& uses = is_udp ? center_uses_udp_ : center_uses_tcp_;
        // The treatment is remembered per transport and query id, so a query repeated with the
        // same id is handled alike and uses up `times` only once.
        auto it = center_decisions_.find(key);
        if (it != center_decisions_.end()) {
          action = it->second;
        } else {
          // With times = 2 the first two ids on a transport get the scripted action and the third
          // is answered normally. A negative value scripts all of them, and zero none.
          action = (b.times < 0 || uses < b.times) ? b.action : CenterAction::kAnswer;
          if (b.times >= 0 && uses < b.times) ++uses;
          center_decisions_[key] = action;
        }
      } else {
        action = CenterAction::kSilence;
      }
      delay = b.delay_ms;
      std::string room_name;
      // Only a normal answer needs the room name. A refusal or redirect goes out without one.
      if (query.contains("roomName") && query["roomName"].is_string()) {
        room_name = query["roomName"].get<std::string>();
      } else if (action == CenterAction::kAnswer) {
        Error(nullptr, "center query from " + peer + " names no room");
        action = CenterAction::kUnusable;
      }
      Json r;
      switch (action) {
        case CenterAction::kAnswer: r = AcceptReply(room_name, peer); break;
        case CenterAction::kRedirect: {
          r = {{"code", 302}, {"message", "redirect"}, {"cs_list", Json::array()}};
          for (const auto& t : b.redirect)
            r["cs_list"].push_back(
                {{"host", t.host}, {"tcp_port", t.tcp_port}, {"udp_port", t.udp_port}});
          break;
        }
        case CenterAction::kBan: r = {{"code", -8}, {"message", "banned"}}; break;
        case CenterAction::kUnusable: r = {{"code", 1}, {"message", "unusable"}}; break;
        // The link is closed after the lock is released. For a UDP query this is the same as
        // silence.
        case CenterAction::kClose: close = true; return;
        case CenterAction::kSilence: return;
        case CenterAction::kMalformedLength: {
          Bytes body = ProtectReply(AcceptReply(room_name, peer).dump());
          if (is_udp) {
            body.pop_back();  // halves that no longer line up
            reply = std::move(body);
          } else {
            Bytes bad = FrameReplyTcp(body);
            WriteBe32(bad.data(), 2);  // a length smaller than the length field itself
            reply = std::move(bad);
          }
          Emit("center query from " + peer + " answered with a malformed length");
          return;
        }
      }
      // Refusals take a scripted "code" or "message" too.
      if (action != CenterAction::kAnswer) {
        // Other members of the config, such as a host, belong to the accepting reply and are left
        // out of refusals.
        for (auto it = b.config.begin(); it != b.config.end(); ++it)
          if (it.key() == "code" || it.key() == "message") r[it.key()] = it.value();
      }
      // Both transports carry the same protected body; only TCP adds the length prefix.
      const Bytes protected_body = ProtectReply(r.dump());
      reply = is_udp ? protected_body : FrameReplyTcp(protected_body);
      Emit("center query for room \"" + room_name + "\" from " + peer + (is_udp ? " (udp)" : " (tcp)") +
           ": code " + r.value("code", Json(0)).dump());
    });
    if (close && link) link->Close("center closes without answering");
    if (!reply) return;
    if (link) {
      link->WriteLater(std::move(*reply), delay);
    } else {
      SendCenterUdpLater(std::move(*reply), from, delay);
    }
  }

  // Builds the accepting reply and creates the room if needed. Needs the lock.
  Json AcceptReply(const std::string& room_name, const std::string& peer) {
    Room& room = RoomFor(room_name);
    // The port is the base port: the media sockets sit at 1 and 10 above it.
    Json r = {{"code", 0},
              {"message", "ok"},
              {"host", scenario_.media_host},
              {"port", scenario_.media_port},
              {"roomId", room.id},
              {"appId", scenario_.app_id},
              {"clientIp", peer},
              {"channelQueryIdStr", std::to_string(room.channel_session_id % 1000000007ULL)},
              {"userQueryIdStr", std::to_string(next_query_id_++)}};
    if (!scenario_.rtmp_base.empty()) {
      r["rtmpPullUrl"] = RtmpUrl(room);
      r["authParam"] = scenario_.rtmp_auth_param;
    }
    // Merged last so that the scenario can override any field or add new ones. A null removes a
    // field: {"host": null} yields a reply without a host.
    for (auto it = scenario_.center.config.begin(); it != scenario_.center.config.end(); ++it) {
      if (it.value().is_null()) r.erase(it.key());
      else r[it.key()] = it.value();
    }
    return r;
  }

  // Room 1000 gets the base followed by "/room1000".
  std::string RtmpUrl(const Room& room) const {
    return scenario_.rtmp_base + "/room" + std::to_string(room.id);
  }

  void SendCenterUdpLater(Bytes bytes, udp::endpoint to, int delay_ms) {
    // Shared ownership keeps the bytes in place until the asynchronous send completes, since the
    // buffer given to asio only refers to them.
    auto data = std::make_shared<Bytes>(std::move(bytes));
    auto send = [this, data, to] {
      center_udp_.async_send_to(asio::buffer(*data), to, [data](const asio::error_code&, size_t) {});
    };
    // Posted so that the socket is used on the io thread. Send errors are ignored, as a lost
    // datagram would be.
    if (delay_ms <= 0) return asio::post(io_, send);
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delay_ms));
    timer->async_wait([timer, send](const asio::error_code& ec) {
      if (!ec) send();
    });
  }

  // ---- media server: TCP ----

  void AcceptMedia() {
    media_acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
      if (ec) return;
      auto link =
          std::make_shared<TcpLink>(std::move(socket), TcpLink::Framing::kMedia, kMaxTcpFrame);
      // Shared by both handlers of the link. It stays -1 until the handshake stores the session's
      // index there, which is how later frames and the close find their session.
      auto session_id = std::make_shared<int>(-1);
      std::weak_ptr<TcpLink> weak = link;
      link->Start(
          [this, weak, session_id](Bytes frame) {
            if (auto l = weak.lock()) OnMediaFrame(l, session_id, std::move(frame));
          },
          [this, session_id](const std::string& why) { OnMediaClosed(*session_id, why); });
      AcceptMedia();
    });
  }

  // Returns the first usable rule for the payload type and consumes one use: a count of 2 serves
  // two messages, a negative count never runs out. Type 0 matches every type. The pointer is into
  // the scenario, so it holds only while the lock is kept.
  const MediaRule* TakeRule(int pt, bool is_udp) {
    for (size_t i = 0; i < scenario_.media_rules.size(); ++i) {
      MediaRule& r = scenario_.media_rules[i];
      if (r.udp != is_udp || r.count == 0) continue;
      if (r.payload_type != 0 && r.payload_type != pt) continue;
      if (r.count > 0) --r.count;
      return &r;
    }
    return nullptr;
  }

  // Rules for the statistics reports over UDP name payload type 125 itself: a rule for every
  // type (0) leaves them alone, so the client's measurements keep working under it.
  const MediaRule* TakeReportRule() {
    for (MediaRule& r : scenario_.media_rules) {
      if (!r.udp || r.count == 0 || r.payload_type != kPtStatistics) continue;
      if (r.count > 0) --r.count;
      return &r;
    }
    return nullptr;
  }

  // The first frame of a link is its handshake. Each later one is unprotected with the session
  // key, recorded, matched against the rules and dispatched.
  void OnMediaFrame(const std::shared_ptr<TcpLink>& link, const std::shared_ptr<int>& session_id,
                    Bytes frame) {
    Locked([&] {
      if (*session_id < 0) return OnHandshake(link, session_id, frame);
      Session& s = *sessions_[*session_id];
      // Frames that were still on their way after a refusal or a disconnect are ignored.
      if (!s.info.connected) return;
      // Has to come before the header is parsed, because the result of ParseHeader is used without
      // a test.
      if (frame.size() < 4 + kHeaderSize) {
        return Error(&s, "tcp message of " + std::to_string(frame.size()) + " bytes");
      }
      UnprotectFrame(s.session_key, frame.data(), frame.size());
      const Header h = *ParseHeader(frame.data() + 4, frame.size() - 4);
      ReceivedMessage m;
      m.header = h;
      m.payload.assign(frame.begin() + 4 + kHeaderSize, frame.end());
      // These two types are not handled as JSON, so no parse is tried on them.
      if (h.type != kPtUploadLog && h.type != kPtStatistics)
        m.json = ParseJsonOrNull(m.payload.data(), m.payload.size());
      // Recorded before any rule applies, so tests also see the messages a rule drops.
      PushCapped(s.info.commands, m);
      // The mismatch is only noted. Processing continues for the user this connection belongs to,
      // whatever the header claims.
      if (h.uid != s.info.uid)
        Error(&s, "message of payload type " + std::to_string(h.type) + " names user " +
                      std::to_string(h.uid));
      ReplyMode mode;
      if (const MediaRule* rule = TakeRule(h.type, false)) {
        switch (rule->action) {
          case FaultAction::kDrop: return;
          case FaultAction::kDelay: mode.delay_ms = rule->delay_ms; break;
          case FaultAction::kClose: s.link->Close("closed by a scenario rule"); return;
          // Silence lasts beyond this message, until SetSilent lifts it. The message is still
          // processed, but its answer is suppressed.
          case FaultAction::kSilence: s.silent = true; break;
          case FaultAction::kMalformedLength: mode.malformed = true; break;
          // Refusing applies to a handshake only; on later messages the rule uses up a count and
          // changes nothing.
          case FaultAction::kReject: break;
        }
      }
      OnTcpMessage(s, h, m.payload, m.json, frame, mode);
    });
  }

  // Takes a client in or refuses it. Either way a session is created, so that the attempt can be
  // inspected; only malformed handshakes and those closed or left unanswered by a rule leave none.
  void OnHandshake(const std::shared_ptr<TcpLink>& link, const std::shared_ptr<int>& session_id,
                   const Bytes& frame) {
    ++stats_.handshakes;
    std::string why;
    auto req = ParseHandshakeRequest(frame.data(), frame.size(), &why);
    if (!req) {
      Error(nullptr, "handshake from " + EndpointText(link->peer()) + ": " + why);
      link->Close("bad handshake");
      return;
    }
    ReplyMode mode;
    // An empty application key in the scenario accepts any key from the client.
    bool reject = !scenario_.app_key.empty() && req->s1 != scenario_.app_key;
    if (const MediaRule* rule = TakeRule(kPtJoin, false)) {
      switch (rule->action) {
        case FaultAction::kDrop:
        // No session is set up, so another frame on the same link would be read as a new
        // handshake.
        case FaultAction::kSilence: Emit("handshake left unanswered"); return;
        case FaultAction::kClose: link->Close("closed by a scenario rule"); return;
        case FaultAction::kDelay: mode.delay_ms = rule->delay_ms; break;
        case FaultAction::kMalformedLength: mode.malformed = true; break;
        case FaultAction::kReject: reject = true; break;
      }
    }
    auto session = std::make_shared<Session>();
    ClientSession& info = session->info;
    // The id is the index the session gets when it is appended below. Both happen under one lock,
    // so they cannot drift apart.
    info.id = static_cast<int>(sessions_.size());
    info.requested_uid = req->join.unit.uid;
    info.room = req->s3;
    info.app_key = req->s1;
    info.user_name = req->s4;
    session->link = link;
    // The handshake repeats some values in several places. Disagreements are recorded for the test
    // but do not stop the join.
    if (req->s2 != req->s1) Error(session.get(), "handshake application keys differ");
    if (req->join.room_name != req->s3) Error(session.get(), "join record names another room");
    if (req->join.app_key != req->s1) Error(session.get(), "join record carries another key");
    Room& room = RoomFor(req->s3);
    info.room_id = room.id;
    if (req->join.header.room_id != room.id)
      Error(session.get(), "join names room id " + std::to_string(req->join.header.room_id) +
                               " instead of " + std::to_string(room.id));
    // The raw key travels in the reply, while this side works with the key derived from it.
    AesKey raw{};
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    session->session_key = SessionKeyFromRaw(raw);

    Header ack;
    ack.type = kPtJoin;
    ack.response = true;
    // Echoing the sequence and send time lets the client match the acknowledgement to its request.
    ack.seq = req->join.header.seq;
    ack.send_time = req->join.header.send_time;
    ack.room_id = room.id;
    std::vector<UserUnit> users;
    if (reject) {
      ack.uid = info.requested_uid;
      ack.status = 1;
      info.uid = info.requested_uid;
    } else {
      info.uid = AssignUid(room, info.requested_uid);
      ack.uid = info.uid;
      info.unit = req->join.unit;
      info.unit.uid = info.uid;
      info.unit.uid64 = rng_();
      info.unit.channel_id64 = room.channel_session_id;
      for (int id : room.members) users.push_back(sessions_[id]->info.unit);
      // The newcomer's own entry comes first. It is not a member of the room yet, so the loop
      // above cannot have added it already.
      users.insert(users.begin(), info.unit);
    }
    Bytes reply = BuildHandshakeReply(req->s1, ack, users, raw);
    if (mode.malformed) {
      // The inner acknowledgement length no longer matches the reply.
      Bytes plain = reply;
      // Only the inner length, after the 4-byte frame prefix, is raised by one. The outer length
      // stays right, so the client receives a whole frame and meets the fault after unprotecting
      // it.
      Unprotect(DeriveHandshakeKey(req->s1), plain.data() + 4, plain.size() - 4);
      WriteBe32(plain.data() + 4, ReadBe32(plain.data() + 4) + 1);
      Protect(DeriveHandshakeKey(req->s1), plain.data() + 4, plain.size() - 4);
      reply = std::move(plain);
    }
    link->WriteLater(std::move(reply), mode.delay_ms);
    const UdpToken token = BuildUdpToken(req->s1, session->session_key);
    session->token = token.bytes;
    session->token_verifiable = token.verifiable;
    *session_id = info.id;
    // Session 0 uses salts 0 and 1, session 1 uses 2 and 3, so no two directions share a random
    // sequence.
    session->uplink_loss.Reset(scenario_.uplink_loss, 2 * static_cast<uint32_t>(info.id));
    session->downlink_loss.Reset(scenario_.downlink_loss, 2 * static_cast<uint32_t>(info.id) + 1);
    // Refused sessions are appended too; skipping them would break the match between id and index.
    sessions_.push_back(session);
    if (reject) {
      Header cert = ResponseHeader(*session, kPtCertificate, Header{});
      cert.status = info.uid;
      Bytes f = BuildFrame(cert, nullptr, 0);
      // Protected and written directly because SendTcp sends nothing to a session that is not
      // connected.
      ProtectFrame(session->session_key, f);
      link->WriteLater(std::move(f), mode.delay_ms);
      if (mode.delay_ms <= 0) link->CloseAfterWrites();
      else {
        // Delayed frames are not in the queue yet, so the close waits 50 ms longer than they do.
        // An immediate CloseAfterWrites would find the queue empty and cut them off.
        auto timer = std::make_shared<asio::steady_timer>(
            io_, std::chrono::milliseconds(mode.delay_ms + 50));
        timer->async_wait([timer, link](const asio::error_code&) { link->CloseAfterWrites(); });
      }
      info.rejected = true;
      Emit("join of user " + std::to_string(info.uid) + " to room \"" + info.room +
           "\" rejected");
      return;
    }
    info.connected = true;
    // Others learn about the newcomer: a join notice naming only the new user.
    for (int id : room.members) {
      Session& other = *sessions_[id];
      SendTcp(other, BuildFrame(NoticeHeader(other, kPtJoin, info.uid), BuildUserList({info.unit})));
    }
    // Joined only after the others were notified, so the newcomer gets no notice about itself.
    room.members.insert(info.id);
    Emit("user " + std::to_string(info.uid) + " (\"" + info.user_name + "\") joined room \"" +
         info.room + "\" (id " + std::to_string(room.id) + ") from " + EndpointText(link->peer()) +
         ", " + std::to_string(room.members.size()) + " in the room");
  }

  // Keeps the wanted id if it is not zero and free in the room, otherwise counts up from 100001.
  // If two clients in one room ask for 7, the first gets 7 and the second a number from the
  // counter.
  uint32_t AssignUid(const Room& room, uint32_t wanted) {
    auto taken = [&](uint32_t uid) {
      for (int id : room.members)
        if (sessions_[id]->info.uid == uid) return true;
      return false;
    };
    if (wanted != 0 && !taken(wanted)) return wanted;
    uint32_t uid;
    do {
      uid = next_uid_++;
    } while (taken(uid));
    return uid;
  }

  void OnMediaClosed(int session_id, const std::string& why) {
    Locked([&] {
      // The connection ended before a handshake created a session.
      if (session_id < 0) return;
      Session& s = *sessions_[session_id];
      if (!s.info.connected) return;
      // Cleared first, so nothing more is sent to this session while the others are being told.
      s.info.connected = false;
      LeaveRoom(s);
      Emit("user " + std::to_string(s.info.uid) + " disconnected: " + why);
    });
  }

  // Removes the session from its room and tells those who remain. Both a goodbye and the later
  // disconnect come here; the second finds nothing to erase, so the notice goes out once.
  void LeaveRoom(Session& s) {
    auto it = rooms_.find(s.info.room);
    if (it == rooms_.end()) return;
    Room& room = it->second;
    if (room.members.erase(s.info.id) == 0) return;
    for (int id : room.members) {
      Session& other = *sessions_[id];
      SendTcp(other, BuildFrame(NoticeHeader(other, kPtLeave, s.info.uid), nullptr, 0));
    }
    Emit("user " + std::to_string(s.info.uid) + " left room \"" + room.name + "\", " +
         std::to_string(room.members.size()) + " in the room");
    // The last member ends the RTMP publishing. The room itself stays and keeps its id.
    if (room.members.empty()) room.publisher.reset();
  }

  // Echoes the request's sequence and send time but names the user and room of the session, not
  // those the request claimed.
  Header ResponseHeader(const Session& s, uint8_t type, const Header& request) {
    Header h;
    h.type = type;
    h.response = true;
    h.seq = request.seq;
    h.send_time = request.send_time;
    h.uid = s.info.uid;
    h.room_id = s.info.room_id;
    return h;
  }

  // `about` is the user the notice concerns, not its recipient. The sequence counter is shared by
  // all recipients, so a single client sees gaps in it, and it wraps from 65535 to 0.
  Header NoticeHeader(const Session& to, uint8_t type, uint32_t about) {
    Header h;
    h.type = type;
    h.seq = notice_seq_++;
    h.send_time = NowMs32();
    h.uid = about;
    h.room_id = to.info.room_id;
    return h;
  }

  // Drops the frame when the session is silent or disconnected. The frame is taken by value
  // because it is protected in place with this recipient's key, so each recipient needs a copy of
  // its own.
  void SendTcp(Session& s, Bytes frame, ReplyMode mode = {}) {
    if (s.silent || !s.info.connected) return;
    if (mode.malformed && frame.size() >= 20) {
      // A frame whose length says 20: too short for a header.
      frame.resize(20);
      WriteBe32(frame.data(), 20);
    }
    ProtectFrame(s.session_key, frame);
    s.link->WriteLater(std::move(frame), mode.delay_ms);
  }

  // Sends to the address bound by the heartbeat and drops the datagram before there is one.
  void SendUdp(Session& s, Bytes datagram, ReplyMode mode = {}) {
    if (s.silent || !s.info.udp_bound) return;
    if (mode.malformed && datagram.size() > 19) datagram.resize(19);
    SendUdpTo(std::move(datagram), s.udp_peer, mode.delay_ms);
  }

  // Usable without a session, as the answers to probes need. The bytes are shared with the
  // completion handler so that they outlive the send.
  void SendUdpTo(Bytes bytes, udp::endpoint to, int delay_ms) {
    auto data = std::make_shared<Bytes>(std::move(bytes));
    auto send = [this, data, to] {
      media_udp_.async_send_to(asio::buffer(*data), to, [data](const asio::error_code&, size_t) {});
    };
    if (delay_ms <= 0) return asio::post(io_, send);
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delay_ms));
    timer->async_wait([timer, send](const asio::error_code& ec) {
      if (!ec) send();
    });
  }

  Room* RoomOf(const Session& s) {
    auto it = rooms_.find(s.info.room);
    return it == rooms_.end() ? nullptr : &it->second;
  }

  // Visits the other members of the room. `f` must not change the membership, since the set is
  // being iterated.
  template <typename F>
  void ForOthers(const Session& s, F&& f) {
    Room* room = RoomOf(s);
    if (!room) return;
    for (int id : room->members)
      if (id != s.info.id) f(*sessions_[id]);
  }

  // Includes the session itself while it is in the room.
  std::vector<UserUnit> RoomUnits(const Session& s) {
    std::vector<UserUnit> users;
    if (Room* room = RoomOf(s))
      for (int id : room->members) users.push_back(sessions_[id]->info.unit);
    return users;
  }

  // `mode` shapes only the direct answer to the sender. Notices to the others go out undamaged and
  // without delay.
  void OnTcpMessage(Session& s, const Header& h, const Bytes& payload, const Json& json,
                    const Bytes& frame, ReplyMode mode) {
    const std::string who = "user " + std::to_string(s.info.uid);
    switch (h.type) {
      case kPtVideoCmd: {
        if (!json.is_object() || !json.contains("type") || !json["type"].is_string()) {
          Error(&s, "video command that is not JSON with a \"type\"");
          return;
        }
        PushCapped(s.info.video_commands, json);
        // The acknowledgement repeats the command's payload.
        SendTcp(s, BuildFrame(ResponseHeader(s, kPtVideoCmd, h), payload), mode);
        const std::string type = json["type"].get<std::string>();
        // Only these types concern the others. Any other command is recorded and acknowledged but
        // not relayed.
        if (type == "on" || type == "off" || type == "mute" || type == "local_on" ||
            type == "local_off") {
          ForOthers(s, [&](Session& o) {
            SendTcp(o, BuildFrame(NoticeHeader(o, kPtVideoCmd, s.info.uid), payload));
          });
        }
        Emit(who + " video command " + json.dump());
        return;
      }
      case kPtLeave: {
        PushCapped(s.info.quit_messages, json);
        // The connection stays open for the client to close. From here on its UDP datagrams other
        // than statistics reports are ignored.
        s.info.left = true;
        LeaveRoom(s);
        Emit(who + " says goodbye: " + json.dump());
        return;
      }
      case kPtHeartbeat: {
        PushCapped(s.info.heartbeats, json);
        // Noted as an error, yet the heartbeat is still answered.
        if (!json.is_object()) Error(&s, "tcp heartbeat that is not a JSON object");
        Bytes reply;
        if (!scenario_.heartbeat_reply.is_null()) {
          const std::string text = scenario_.heartbeat_reply.dump();
          reply.assign(text.begin(), text.end());
        }
        SendTcp(s, BuildFrame(ResponseHeader(s, kPtHeartbeat, h), reply), mode);
        return;
      }
      case kPtMute:
      case kPtUnmute: {
        // Kept in the user's record, so that lists sent later show it too.
        s.info.unit.muted = h.type == kPtMute;
        SendTcp(s, BuildFrame(ResponseHeader(s, h.type, h), nullptr, 0), mode);
        ForOthers(s, [&](Session& o) {
          SendTcp(o, BuildFrame(NoticeHeader(o, h.type, s.info.uid), nullptr, 0));
        });
        Emit(who + (h.type == kPtMute ? " muted" : " unmuted"));
        return;
      }
      case kPtTalker:
      case kPtAudience: {
        // The payload has to parse, but the new role follows from the payload type alone.
        auto cmd = ParseRoleCommand(payload.data(), payload.size());
        if (!cmd) {
          Error(&s, "role command of " + std::to_string(payload.size()) + " bytes");
          return;
        }
        s.info.unit.role = h.type == kPtTalker ? 0 : 1;
        if (s.info.unit.role == 0) s.info.stream_mode = "udp";  // talkers receive over UDP
        // The sender gets the list of the whole room with its new role included, the others only
        // the changed entry.
        SendTcp(s, BuildFrame(ResponseHeader(s, h.type, h), BuildUserList(RoomUnits(s))), mode);
        ForOthers(s, [&](Session& o) {
          SendTcp(o, BuildFrame(NoticeHeader(o, h.type, s.info.uid), BuildUserList({s.info.unit})));
        });
        Emit(who + " is now " + (h.type == kPtTalker ? "a talker" : "audience"));
        return;
      }
      case kPtNetStat: {
        // Passed on to the room without an acknowledgement to the sender.
        PushCapped(s.info.net_stats, payload);
        ForOthers(s, [&](Session& o) {
          SendTcp(o, BuildFrame(NoticeHeader(o, kPtNetStat, s.info.uid), payload));
        });
        return;
      }
      case kPtStatistics: {
        std::string why;
        auto records = ParseStatRecords(payload.data(), payload.size(), &why);
        // Records that were read are kept even when the parser also reports a problem.
        for (auto& r : records) PushCapped(s.info.statistics, std::move(r));
        if (!why.empty()) Error(&s, "statistics packet: " + why);
        return;
      }
      case kPtStreamSwitch: OnStreamSwitch(s, h, json, mode); return;
      case kPtUploadLog: {
        std::string why;
        // Works on the whole unprotected frame, length prefix included, not on the payload alone.
        auto chunk = ParseUploadLogChunk(frame.data(), frame.size(), &why);
        if (!chunk) return Error(&s, why);
        Emit(who + " upload-log chunk of " + std::to_string(chunk->text.size()) + " bytes");
        PushCapped(s.info.upload_logs, std::move(*chunk));
        return;
      }
      default:
        Error(&s, "unexpected payload type " + std::to_string(h.type) + " over tcp");
        return;
    }
  }

  // Decides between UDP and RTMP delivery, starts the room's publisher on the first RTMP grant and
  // answers with the granted mode.
  void OnStreamSwitch(Session& s, const Header& h, const Json& json, ReplyMode mode) {
    if (!json.is_object() || !json.contains("mode") || !json["mode"].is_string()) {
      Error(&s, "stream switch request without a \"mode\"");
      return;
    }
    PushCapped(s.info.stream_requests, json);
    const std::string asked = json["mode"].get<std::string>();
    // Only the number 1 counts: a JSON true does not compare equal to it.
    const bool forced = json.contains("force") && json["force"] == 1;
    // UDP unless the scenario says otherwise. "rtmp" grants RTMP to everyone; "auto" grants it
    // only to an unforced request for it, and only with a base URL configured.
    std::string granted = "udp";
    if (scenario_.stream_mode == "rtmp") granted = "rtmp";
    else if (scenario_.stream_mode == "auto" && asked == "rtmp" && !forced &&
             !scenario_.rtmp_base.empty())
      granted = "rtmp";
    s.info.stream_mode = granted;
    if (granted == "rtmp") {
      // One publisher serves the whole room, so later grants find it and do not start another.
      if (Room* room = RoomOf(s); room && !room->publisher && !scenario_.rtmp_base.empty()) {
        auto on_event = options_.on_event;
        // A separate publish base lets the service push to one address while clients pull from
        // another.
        const std::string url = scenario_.rtmp_publish_base.empty()
                                    ? RtmpUrl(*room)
                                    : scenario_.rtmp_publish_base + "/room" + std::to_string(room->id);
        room->publisher = std::make_unique<RtmpPublisher>(url, on_event, scenario_.rtmp_delay_ms);
      }
    }
    const std::string text = Json{{"mode", granted}}.dump();
    SendTcp(s,
            BuildFrame(ResponseHeader(s, kPtStreamSwitch, h),
                       reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            mode);
    Emit("user " + std::to_string(s.info.uid) + " asks for " + asked + ", granted " + granted);
  }

  // ---- media server: UDP ----

  void ReceiveMediaUdp() {
    media_udp_.async_receive_from(
        asio::buffer(media_buf_), media_from_, [this](const asio::error_code& ec, size_t n) {
          if (ec == asio::error::operation_aborted || !media_udp_.is_open()) return;
          // The handler finishes with the shared buffer before the next receive may overwrite it,
          // so nothing may keep the pointer.
          if (!ec) OnDatagram(media_buf_.data(), n, media_from_);
          ReceiveMediaUdp();
        });
  }

  // Matches the room as well, because the same user id can be in use in two rooms.
  Session* FindJoined(uint32_t uid, uint32_t room_id) {
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
      Session& s = **it;
      if (s.info.connected && s.info.uid == uid && s.info.room_id == room_id) return &s;
    }
    return nullptr;
  }

  // Statistics reports are handled first and need no session. Then come the scenario rules, then
  // the heartbeat that binds an address, and only then the media, which must come from that
  // address.
  void OnDatagram(const uint8_t* d, size_t n, const udp::endpoint& from) {
    Locked([&] {
      const auto header = ParseHeader(d, n);
      // Audio is exempt from the full header size; SplitAudioDatagram judges its length later.
      if (!header || (header->type != kPtAudio && n < kHeaderSize)) {
        return Error(nullptr, "datagram of " + std::to_string(n) + " bytes from " +
                                  EndpointText(from));
      }
      const Header& h = *header;
      Session* s = FindJoined(h.uid, h.room_id);
      // Probes and pings may come from any socket of a client: they need no session. A rule naming
      // payload type 125 drops or delays the answers to them (scripted loss and round trip).
      if (h.type == kPtStatistics) {
        int delay_ms = 0;
        if (const MediaRule* rule = TakeReportRule()) {
          // Only dropping and delaying act here. A rule with another action uses up one count and
          // the report is answered as usual.
          if (rule->action == FaultAction::kDrop) return;
          if (rule->action == FaultAction::kDelay) delay_ms = rule->delay_ms;
        }
        return OnReport(s, h, d + kHeaderSize, n - kHeaderSize, from, delay_ms);
      }
      if (!s) {
        return Error(nullptr, "datagram of payload type " + std::to_string(h.type) +
                                  " from unknown user " + std::to_string(h.uid));
      }
      ReplyMode mode;
      if (const MediaRule* rule = TakeRule(h.type, true)) {
        switch (rule->action) {
          case FaultAction::kDrop: return;
          case FaultAction::kDelay: mode.delay_ms = rule->delay_ms; break;
          case FaultAction::kClose: s->link->Close("closed by a scenario rule"); return;
          case FaultAction::kSilence: s->silent = true; break;
          case FaultAction::kMalformedLength: mode.malformed = true; break;
          case FaultAction::kReject: break;
        }
      }
      if (s->info.left) return;  // said goodbye: its media goes nowhere
      // Must precede the address check below, because the heartbeat is what sets the address.
      if (h.type == kPtHeartbeat) return OnUdpHeartbeat(*s, h, d, n, from, mode);
      // Compares address and port, so media from another socket of the same client is refused
      // until a heartbeat arrives from there.
      if (!s->info.udp_bound || s->udp_peer != from) {
        return Error(s, "media from " + EndpointText(from) + " before its heartbeat");
      }
      switch (h.type) {
        case kPtAudio: return OnAudio(*s, d, n);
        case kPtVideo: return OnVideo(*s, d, n);
        case kPtVideoFec:
        case kPtAudioFec: return OnFec(*s, h.type, d, n);
        case kPtNetStat: {
          PushCapped(s->info.net_stats, Bytes(d + kHeaderSize, d + n));
          return;
        }
        default:
          return Error(s, "unexpected payload type " + std::to_string(h.type) + " over udp");
      }
    });
  }

  // Verifies the token, binds or rebinds the client's UDP address, answers, and relays a version
  // with the token zeroed to the room and the RTMP publisher.
  void OnUdpHeartbeat(Session& s, const Header& h, const uint8_t* d, size_t n,
                      const udp::endpoint& from, ReplyMode mode) {
    const uint8_t* p = d + kHeaderSize;
    const size_t len = n - kHeaderSize;
    // The token starts at offset 12; the bytes before it must be there to be echoed.
    if (len < 12) return Error(&s, "udp heartbeat of " + std::to_string(len) + " bytes");
    const Bytes token(p + 12, p + len);
    if (!s.token_verifiable) {
      s.info.token_state = "unverified";
    } else if (token == s.token) {
      s.info.token_state = "ok";
    } else {
      // A wrong token gets neither an answer nor a binding, and an address bound earlier stays in
      // force.
      s.info.token_state = "mismatch";
      return Error(&s, "udp heartbeat with a wrong token");
    }
    ++s.info.udp_heartbeats;
    // A client whose port changed is followed as soon as a valid heartbeat arrives from the new
    // one.
    if (!s.info.udp_bound || s.udp_peer != from) {
      s.udp_peer = from;
      s.info.udp_bound = true;
      s.info.udp_peer = EndpointText(from);
      Emit("user " + std::to_string(s.info.uid) + " media path from " + s.info.udp_peer);
    }
    // The answer is 12 bytes: eight echoed and four of service time in milliseconds, low byte
    // first.
    Bytes reply(12);
    std::memcpy(reply.data(), p, 8);  // first and last audio sequence, echoed
    WriteLe32(reply.data() + 8, NowMs32());
    SendUdp(s, BuildDatagram(ResponseHeader(s, kPtHeartbeat, h), reply), mode);
    // The others see the heartbeat with the token blanked: it is this client's credential.
    Bytes relayed(p, p + len);
    std::fill(relayed.begin() + 12, relayed.end(), 0);
    // At least one token byte is always present, so a heartbeat that came without a token is
    // relayed with 13 bytes.
    if (relayed.size() < 13) relayed.resize(13, 0);
    Header rh = h;
    rh.response = false;
    rh.uid = s.info.uid;
    rh.status = 0;
    const Bytes datagram = BuildDatagram(rh, relayed);
    ForOthers(s, [&](Session& o) { SendUdp(o, datagram); });
    Publish(s, datagram.data(), datagram.size());
  }

  // Does nothing unless the room has a publisher. Packets that AdaptForRtmp declines are skipped
  // and not counted.
  void Publish(const Session& s, const uint8_t* packet, size_t length) {
    Room* room = RoomOf(s);
    if (!room || !room->publisher) return;
    if (auto adapted = AdaptForRtmp(packet, length)) {
      room->publisher->Push(std::move(*adapted));
      ++stats_.rtmp_messages;
    }
  }

  // Stamps the sender's assigned id and room into the packet, marks its sequence as received and
  // sends it to each bound member that its downlink loss spares.
  void ForwardAudio(Session& s, const uint8_t* packet, size_t length, bool recovered) {
    Bytes out(packet, packet + length);
    WriteLe32(out.data() + 8, s.info.uid);
    WriteLe32(out.data() + 12, s.info.room_id);
    const uint16_t seq = ReadLe16(out.data() + 2);
    s.seen_seq.set(seq);
    // Clears the bit half the number range away: sequence 100 clears 32868, and 40000 clears 7232.
    // Old marks are thus gone before the numbering comes round again and cannot count as received.
    s.seen_seq.reset(static_cast<uint16_t>(seq + 32768));
    if (recovered) ++s.info.audio_recovered;
    ForOthers(s, [&](Session& o) {
      if (o.silent || !o.info.udp_bound) return;
      // Sent as far as the service knows: the way loses it after. The period reply counts it, so
      // the client sees its downlink loss.
      ++o.audio_sent_since_report;
      if (o.downlink_loss.Lose()) {
        ++o.info.audio_lost_out;
        return;
      }
      ++o.info.audio_out;
      SendUdp(o, out);
    });
    // Goes to the publisher once per packet, whatever the members' losses were.
    Publish(s, out.data(), out.size());
  }

  // Each datagram holds a current packet and may hold a copy of the one before. If the datagram of
  // packet 10 is lost, the one of packet 11 still yields both, 10 first and counted as recovered.
  void OnAudio(Session& s, const uint8_t* d, size_t n) {
    auto dg = SplitAudioDatagram(d, n);
    if (!dg) return Error(&s, "audio datagram of " + std::to_string(n) + " bytes");
    // The loss takes the whole datagram, the copy of the previous packet included.
    if (s.uplink_loss.Lose()) {
      ++s.info.audio_lost_in;
      return;
    }
    if (++s.info.audio_in == 1) Emit("user " + std::to_string(s.info.uid) + " sends audio");
    // The previous packet's copy stands in for its own datagram when that was lost. Order is
    // not enforced: late packets and a sequence that starts over are passed on too.
    if (dg->previous && !s.Forwarded(ReadLe16(dg->previous + 2))) {
      s.MarkForwarded(ReadLe16(dg->previous + 2));
      ForwardAudio(s, dg->previous, dg->previous_length, true);
    }
    const uint16_t cur = ReadLe16(dg->current + 2);
    if (!s.Forwarded(cur)) {
      s.MarkForwarded(cur);
      // Only current packets are measured. A recovered copy arrives a packet late by nature and
      // would inflate the jitter.
      UpdateJitter(s, ReadLe32(dg->current + 4));
      ForwardAudio(s, dg->current, dg->current_length, false);
    }
  }

  // Compares how arrival time minus media time moves from one packet to the next, and smooths it
  // by a sixteenth. If the difference shifts by 8 ms, a jitter of 0 becomes 0.5 ms. The constant
  // offset between the two clocks cancels out.
  void UpdateJitter(Session& s, uint32_t timestamp) {
    // The rate comes from the client's join or a later ping; zero falls back to 16000.
    const double rate = s.info.unit.sample_rate ? s.info.unit.sample_rate : 16000;
    const double transit = static_cast<double>(SteadyMs()) - timestamp * 1000.0 / rate;
    if (s.last_transit_ms) {
      const double d = std::abs(transit - *s.last_transit_ms);
      s.jitter_ms += (d - s.jitter_ms) / 16.0;
    }
    s.last_transit_ms = transit;
  }

  // Whether the next video packet towards `o` is lost, as the scenario scripts it.
  bool LoseVideo(Session& o) {
    if (scenario_.video_loss_percent <= 0) return false;
    // Each recipient has its own sequence with a fixed start, so the same packets are lost in each
    // run.
    o.video_loss_state = o.video_loss_state * 1103515245u + 12345u;
    // The upper bits are used because the low bits of such a generator repeat quickly. At 30
    // percent the remainders 0 to 29 count as lost.
    return static_cast<int>((o.video_loss_state >> 16) % 100) < scenario_.video_loss_percent;
  }

  // Whether an RTP packet behind the protocol header carries the payload type the scenario drops.
  bool DroppedPayloadType(const uint8_t* d, size_t n) const {
    // Twelve bytes are the fixed part of an RTP header; anything shorter cannot be judged and is
    // kept.
    if (scenario_.video_drop_payload_type <= 0 || n < kHeaderSize + 12) return false;
    const uint8_t* rtp = d + kHeaderSize;
    // The top bit is the marker: a byte of 0xE0 is payload type 96 with the marker set.
    const int pt = rtp[1] & 0x7F;
    // RTCP (types 192..223) shares the byte with the marker bit and payload type.
    if ((rtp[0] >> 6) != 2 || (rtp[1] >= 192 && rtp[1] <= 223)) return false;
    return pt == scenario_.video_drop_payload_type;
  }

  // The field at offset 16 tells the two kinds apart: zero is ordinary video for the whole room,
  // anything else is feedback meant for the user it names.
  void OnVideo(Session& s, const uint8_t* d, size_t n) {
    if (++s.info.video_in == 1) Emit("user " + std::to_string(s.info.uid) + " sends video");
    Bytes out(d, d + n);
    WriteLe32(out.data() + 8, s.info.uid);
    WriteLe32(out.data() + 12, s.info.room_id);
    const uint32_t about = ReadLe32(d + 16);
    // Drops the packet before any recipient is considered, so the whole room misses it. Feedback
    // is not affected.
    if (about == 0 && DroppedPayloadType(d, n)) {
      ++s.info.video_dropped;
      return;
    }
    if (about == 0) {
      ForOthers(s, [&](Session& o) {
        if (LoseVideo(o)) return;
        ++o.info.video_out;
        SendUdp(o, out);
      });
      return;
    }
    // Feedback about one user's stream goes to that user alone, as feedback for its own stream.
    WriteLe32(out.data() + 8, 0);
    // If user 7 sends feedback about user 9, then user 9 receives it with 0 as the user and 7 in
    // this field. Scripted video loss does not apply to it.
    WriteLe32(out.data() + 16, s.info.uid);
    ForOthers(s, [&](Session& o) {
      if (o.info.uid != about) return;
      ++o.info.video_out;
      SendUdp(o, out);
    });
  }

  // Forwards error-correction datagrams with the sender's id and room stamped in. They are counted
  // on arrival, before any scripted loss.
  void OnFec(Session& s, uint8_t type, const uint8_t* d, size_t n) {
    if (type == kPtAudioFec) ++s.info.audio_fec_in;
    else ++s.info.video_fec_in;
    // Audio FEC datagrams travel the same lossy paths as the audio.
    if (type == kPtAudioFec && s.uplink_loss.Lose()) return;
    Bytes out(d, d + n);
    WriteLe32(out.data() + 8, s.info.uid);
    WriteLe32(out.data() + 12, s.info.room_id);
    ForOthers(s, [&](Session& o) {
      // Each recipient draws its own loss, from the audio or the video model according to the
      // type.
      if (type == kPtAudioFec ? o.downlink_loss.Lose() : LoseVideo(o)) return;
      ++o.info.fec_out;
      SendUdp(o, out);
    });
    if (type == kPtAudioFec) Publish(s, out.data(), out.size());
  }

  // Answers the three kinds of client report: type 0 is a ping, type 2 a probe, and any other is
  // treated as a period report, the only kind that needs a session.
  void OnReport(Session* s, const Header& h, const uint8_t* p, size_t len,
                const udp::endpoint& from, int delay_ms) {
    auto report = ParseClientReport(p, len);
    if (!report) {
      return Error(s, "statistics report of " + std::to_string(len) + " bytes");
    }
    // Built from the request itself because there may be no session to take the ids from.
    Header rh;
    rh.type = kPtStatistics;
    rh.seq = h.seq;
    rh.uid = h.uid;
    rh.room_id = h.room_id;
    Bytes body;
    if (report->type == 0) {
      body = BuildPingReply(report->send_time, NowMs32());
      // The reported sample rate replaces the one from the join and is used by UpdateJitter from
      // then on.
      if (s && report->sample_rate) s->info.unit.sample_rate = report->sample_rate;
    } else if (report->type == 2) {
      body = BuildProbeReply(*report);
    } else {
      if (!s) return Error(nullptr, "period report from unknown user " + std::to_string(h.uid));
      const std::array<uint32_t, 4> range = {report->first_seq, report->last_seq,
                                             report->range_start, report->range_end};
      // A repeated report must get the same answer. The sent counter was reset by the first copy,
      // so computing again would claim that hardly anything was sent.
      if (!s->last_period || *s->last_period != range) {
        uint32_t received = 0;
        // Two zeros are taken as no audio in the period, so nothing is counted as received.
        if (report->first_seq != 0 || report->last_seq != 0) {
          // The 16-bit difference survives the wrap: from 65530 to 5 it is 11, and the inclusive
          // loop checks 12 sequences.
          const uint16_t count = static_cast<uint16_t>(report->last_seq - report->first_seq);
          for (uint32_t i = 0; i <= count; ++i)
            if (s->seen_seq.test(static_cast<uint16_t>(report->first_seq + i))) ++received;
        }
        s->last_period = range;
        s->last_period_reply =
            BuildPeriodReply(*report, static_cast<uint16_t>(std::min<uint32_t>(received, 65535)),
                             static_cast<uint16_t>(std::min<uint32_t>(s->audio_sent_since_report,
                                                                      65535)),
                             static_cast<uint32_t>(s->jitter_ms));
        s->audio_sent_since_report = 0;
      }
      body = s->last_period_reply;
    }
    if (s) PushCapped(s->info.reports, *report);
    Bytes datagram = BuildDatagram(rh, body);
    if (s && s->silent) return;
    // Goes back to the sending socket, which need not be the one the heartbeat bound.
    SendUdpTo(std::move(datagram), from, delay_ms);
  }

  Options options_;
  // Declared before everything that holds a socket, so that it is destroyed after them.
  asio::io_context io_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Raised by each Locked call; WaitFor compares it to notice changes.
  uint64_t version_ = 0;
  // Texts waiting for Locked to deliver them once the mutex is free.
  std::vector<std::string> events_;
  Scenario scenario_;
  // Treatment already chosen for a query, by transport and id, such as "tcp|" followed by the id.
  std::map<std::string, CenterAction> center_decisions_;
  std::set<std::string> answered_udp_;
  int center_uses_tcp_ = 0;
  int center_uses_udp_ = 0;
  std::vector<CenterQuery> queries_;
  // Append-only: a session's id is its index here, and rooms refer to sessions by it.
  std::vector<std::shared_ptr<Session>> sessions_;
  std::map<std::string, Room> rooms_;
  ServiceStats stats_;
  uint32_t next_room_id_ = 1000;
  uint32_t next_uid_ = 100001;
  uint64_t next_query_id_ = 1;
  uint16_t notice_seq_ = 0;
  tcp::acceptor center_acceptor_;
  tcp::acceptor media_acceptor_;
  udp::socket center_udp_;
  udp::socket media_udp_;
  // Large enough for any UDP datagram, so none is truncated.
  std::array<uint8_t, 65536> center_buf_{};
  std::array<uint8_t, 65536> media_buf_{};
  udp::endpoint center_from_, media_from_;
  std::mt19937_64 rng_;
  std::thread thread_;
};

MediaService::MediaService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because destroying the unique_ptr needs the complete Impl. Impl's destructor stops
// the service if it still runs.
MediaService::~MediaService() = default;
bool MediaService::Start(std::string* error) { return impl_->Start(error); }
void MediaService::Stop() { impl_->Stop(); }
void MediaService::SetScenario(const Scenario& s) { impl_->SetScenario(s); }
Scenario MediaService::GetScenario() const { return impl_->GetScenario(); }
std::vector<CenterQuery> MediaService::CenterQueries() const { return impl_->CenterQueries(); }
std::vector<ClientSession> MediaService::Sessions() const { return impl_->Sessions(); }
std::optional<ClientSession> MediaService::SessionOf(uint32_t uid) const {
  return impl_->SessionOf(uid);
}
ServiceStats MediaService::Stats() const { return impl_->Stats(); }
std::vector<UserUnit> MediaService::RoomUsers(const std::string& room) const {
  return impl_->RoomUsers(room);
}
bool MediaService::WaitFor(const std::function<bool(const MediaService&)>& predicate,
                           std::chrono::milliseconds timeout) const {
  // The public object is passed along because the predicate reads the state through its getters.
  return impl_->WaitFor(predicate, timeout, *this);
}
bool MediaService::Kick(uint32_t uid) { return impl_->Kick(uid); }
bool MediaService::RejectCertificate(uint32_t uid) { return impl_->RejectCertificate(uid); }
bool MediaService::CloseConnection(uint32_t uid) { return impl_->CloseConnection(uid); }
bool MediaService::SetSilent(uint32_t uid, bool silent) { return impl_->SetSilent(uid, silent); }
bool MediaService::SendVideoCommand(uint32_t uid, const nlohmann::json& command, bool response,
                                    uint32_t from) {
  return impl_->SendVideoCommand(uid, command, response, from);
}
bool MediaService::SendMessage(uint32_t uid, const Header& header, const Bytes& payload,
                               bool udp) {
  return impl_->SendMessage(uid, header, payload, udp);
}

}  // namespace kivpeer

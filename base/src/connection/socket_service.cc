/*
 * Runs the TCP and UDP sockets of a fixed set of channels on one networking thread, where an asio
 * context carries out opens, reads, writes and closes. Calls from other threads copy what they
 * need and post the work; results come back on that thread as events or write completions. Only
 * UDP sends and the send buffer size use a descriptor directly, under a lock shared with close and
 * reopen. Each channel has one slot for its current transport, and a new open first closes the one
 * in it. Channel settings are read when open() is called, so they must be made before it.
 */
#include "connection/socket_service.h"

#include "connection/dns_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <optional>

namespace Kiv {

std::string ipv4Text(uint32_t address) {
  in_addr in{};
  in.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in, text, sizeof(text));
  return text;
}

bool parseIpv4(const std::string& text, uint32_t* address) {
  in_addr in{};
  if (inet_pton(AF_INET, text.c_str(), &in) != 1) return false;
  *address = ntohl(in.s_addr);
  return true;
}

std::string Transport::remoteText() const {
  std::lock_guard<std::mutex> lock(remoteMutex_);
  return ipv4Text(remoteAddress_) + ":" + std::to_string(remotePort_);
}

uint32_t Transport::remoteAddress() const {
  std::lock_guard<std::mutex> lock(remoteMutex_);
  return remoteAddress_;
}

uint16_t Transport::remotePort() const {
  std::lock_guard<std::mutex> lock(remoteMutex_);
  return remotePort_;
}

void Transport::setRemote(uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> lock(remoteMutex_);
  remoteAddress_ = address;
  remotePort_ = port;
}

namespace {

constexpr size_t kReadChunk = 65536;
// A host name of a channel is resolved within this time.
constexpr int64_t kHostResolveDeadlineMs = 5000;

// What an open needs to know about a channel. open() takes a copy, so later changes count for the
// next open only.
struct ChannelConfig {
  std::string host;
  uint16_t port = 0;
  bool framed = false;
  uint32_t maxFrame = 0;
};

struct KeepAlive {
  int idle = 0;
  int interval = 0;
  int probes = 0;
};

struct PendingWrite {
  std::vector<uint8_t> bytes;
  WriteCompletion completion;
};

// Turns an asio error into an errno value that is never 0, because closeTransport takes 0 for a
// local close. End of stream is mapped by hand: asio keeps it in a category of its own, where its
// number would read as an unrelated errno.
int errorStatus(const asio::error_code& ec) {
  if (ec == asio::error::eof) return ECONNRESET;
  return ec.value() != 0 ? ec.value() : EIO;
}

}  // namespace

// State of one TCP connection or UDP socket. The networking thread works on it; other threads use
// only the base's data, `usable`, and udpFd under fdMutex.
class TransportImpl final : public Transport {
 public:
  TransportImpl(uint32_t id, int channel, ChannelKind kind, asio::io_context& io,
                std::shared_ptr<SocketService::Impl> owner)
      : Transport(id, channel, kind), owner(std::move(owner)), tcp(io), udp(io), connectTimer(io) {}

  void publishRemote(uint32_t address, uint16_t port) { setRemote(address, port); }

  // Keeps the io context alive as long as a transport exists.
  std::shared_ptr<SocketService::Impl> owner;
  // Declared after owner, so the sockets and the timer are destroyed before the reference that
  // keeps their io context alive is dropped.
  asio::ip::tcp::socket tcp;
  asio::ip::udp::socket udp;
  // Limits the connect, and after a local close the linger.
  asio::steady_timer connectTimer;
  asio::ip::udp::endpoint udpRemote;
  asio::ip::udp::endpoint udpSource;
  bool framed = false;
  uint32_t maxFrame = 0;
  std::vector<uint8_t> readChunk;
  std::vector<uint8_t> stream;
  // A deque leaves its front element in place while others are added or removed at the back; the
  // write in flight relies on that, as asio only borrows its bytes.
  std::deque<PendingWrite> writes;
  // Networking-thread state.
  bool writing = false;
  bool connected = false;
  bool closed = false;
  bool timedOut = false;
  // Readable from any thread: writes and sends are refused once it is false.
  std::atomic<bool> usable{false};
  // Guards the UDP descriptor against a close or reopen while another thread sends on it.
  std::mutex fdMutex;
  int udpFd = -1;
};

struct SocketService::Impl : std::enable_shared_from_this<SocketService::Impl> {
  explicit Impl(int channels) : configs(static_cast<size_t>(channels)), current(static_cast<size_t>(channels)) {}

  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending; stop() drops it to let the thread end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<uint32_t> nextId{0};

  std::mutex mutex;  // options below
  EventCallback callback;
  int connectTimeoutMs = kDefaultConnectTimeoutMs;
  KeepAlive keepAlive;
  std::vector<ChannelConfig> configs;

  // Host-name resolutions still running; the service's destruction waits for them.
  std::mutex resolverMutex;
  std::condition_variable resolverDone;
  int resolving = 0;

  // Networking thread only.
  EventCallback activeCallback;
  std::vector<std::shared_ptr<TransportImpl>> current;

  bool onNetworkThread() { return io.get_executor().running_in_this_thread(); }

  // Runs the callback on the networking thread, inside the handler that caused the event. The
  // callback may call stop(), which closes the transport before emit() returns, so the read paths
  // look at `closed` again before they go on.
  void emit(NetEventKind kind, const std::shared_ptr<TransportImpl>& t, int status,
            std::vector<uint8_t> packet = {}, uint32_t sourceAddress = 0, uint16_t sourcePort = 0) {
    if (!activeCallback) return;
    NetworkEvent event;
    event.kind = kind;
    event.channel = t->channel();
    event.status = status;
    event.transport = t;
    event.packet = std::move(packet);
    event.sourceAddress = sourceAddress;
    event.sourcePort = sourcePort;
    activeCallback(event);
  }

  // The comparison matters when the slot already holds a successor: the late end of an old
  // transport must not drop the new one.
  void forget(const std::shared_ptr<TransportImpl>& t) {
    auto& slot = current[static_cast<size_t>(t->channel())];
    if (slot == t) slot.reset();
  }

  // Ends a transport. A connected one reports a close event; one still connecting reports nothing
  // for a local close (status 0) and an open failure otherwise. Takes its own reference: callers
  // pass the channel's slot, which forget() empties.
  static constexpr int kLingerMs = 100;
  void closeTransport(std::shared_ptr<TransportImpl> t, int status) {
    // A local close and a failing read or write can both arrive here for one transport; only the
    // first one counts.
    if (t->closed) return;
    t->closed = true;
    t->usable = false;
    asio::error_code ignored;
    t->connectTimer.cancel();
    if (t->kind() == ChannelKind::kTcpClient) {
      if (t->connected && status == 0) {
        // A local close must not reset the connection: with unread bytes in the receive queue the
        // kernel answers with a reset, and the peer may drop what we wrote last (the goodbye).
        // So the close is a half close followed by a short wait for the peer's end of stream (a
        // server closes once it has read the goodbye), discarding what still arrives. The wait
        // runs as asynchronous reads: this thread carries every channel's media.
        t->tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        t->tcp.cancel(ignored);  // the pending read sees `closed` and stops
        linger(t);
      } else {
        t->tcp.close(ignored);
      }
    } else {
      std::lock_guard<std::mutex> lock(t->fdMutex);
      t->udp.close(ignored);
      t->udpFd = -1;
    }
    // The write in flight reports through its own handler; the queued ones are cancelled here.
    while (t->writes.size() > (t->writing ? 1u : 0u)) {
      PendingWrite w = std::move(t->writes.back());
      t->writes.pop_back();
      if (w.completion) w.completion(ECANCELED);
    }
    forget(t);
    if (t->connected) {
      emit(kNetClose, t, status);
    } else if (status != 0) {
      emit(kNetOpen, t, status);
    }
  }

  // Drains a half-closed connection until the peer's end of stream or kLingerMs, then closes it.
  void linger(const std::shared_ptr<TransportImpl>& t) {
    t->connectTimer.expires_after(std::chrono::milliseconds(kLingerMs));
    t->connectTimer.async_wait([t](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      asio::error_code ignored;
      t->tcp.close(ignored);
    });
    drain(t);
  }

  // Each round reuses readChunk and throws away what arrived. When the timer closes the socket,
  // the pending read fails and the loop ends that way too.
  static void drain(const std::shared_ptr<TransportImpl>& t) {
    t->readChunk.resize(4096);
    t->tcp.async_read_some(asio::buffer(t->readChunk), [t](const asio::error_code& ec, size_t) {
      if (!ec) {
        drain(t);
        return;
      }
      asio::error_code ignored;
      t->connectTimer.cancel();
      t->tcp.close(ignored);
    });
  }

  // Host names are resolved on a short-lived thread with the service's resolver channel; the open
  // continues on the networking thread unless the transport was closed meanwhile.
  void resolveThen(const std::shared_ptr<TransportImpl>& t, const std::string& host,
                   std::function<void(uint32_t address)> next) {
    {
      // Counted before the thread starts; otherwise the destructor could see 0 and not wait for
      // it.
      std::lock_guard<std::mutex> lock(resolverMutex);
      ++resolving;
    }
    auto self = shared_from_this();
    std::thread([self, t, host, next = std::move(next)] {
      const DnsAnswer answer = resolveWithResolverChannel(host, kHostResolveDeadlineMs);
      // 0 stands for a failed lookup. Only the first address of an answer is tried.
      const uint32_t address =
          answer.status == ARES_SUCCESS && !answer.addresses.empty() ? answer.addresses.front() : 0;
      asio::post(self->io, [self, t, address, next] {
        // Closed during the lookup, for instance by a newer open. No event is due, as this
        // transport never connected.
        if (t->closed) return;
        if (address == 0) {
          t->closed = true;
          self->forget(t);
          self->emit(kNetOpen, t, EHOSTUNREACH);
          return;
        }
        next(address);
      });
      std::lock_guard<std::mutex> lock(self->resolverMutex);
      --self->resolving;
      self->resolverDone.notify_all();
    }).detach();
  }

  // A literal address connects at once. A host name goes through the resolver thread first, and
  // that time comes on top of the connect time-out, which starts in connectTcp.
  void openTcp(const std::shared_ptr<TransportImpl>& t, const ChannelConfig& config, int timeoutMs,
               KeepAlive keepAlive) {
    uint32_t address = 0;
    if (!parseIpv4(config.host, &address)) {
      auto self = shared_from_this();
      resolveThen(t, config.host, [self, t, config, timeoutMs, keepAlive](uint32_t resolved) {
        self->connectTcp(t, config, resolved, timeoutMs, keepAlive);
      });
      return;
    }
    connectTcp(t, config, address, timeoutMs, keepAlive);
  }

  void connectTcp(const std::shared_ptr<TransportImpl>& t, const ChannelConfig& config, uint32_t address,
                  int timeoutMs, KeepAlive keepAlive) {
    t->framed = config.framed;
    t->maxFrame = config.maxFrame;
    t->publishRemote(address, config.port);
    auto self = shared_from_this();
    t->tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4(address), config.port),
                         [self, t, keepAlive](const asio::error_code& ec) { self->onConnected(t, ec, keepAlive); });
    t->connectTimer.expires_after(std::chrono::milliseconds(timeoutMs));
    t->connectTimer.async_wait([t](const asio::error_code& ec) {
      if (ec || t->connected || t->closed) return;
      // Closing the socket makes the pending connect fail with an abort error; this flag lets
      // onConnected report ETIMEDOUT in its place.
      t->timedOut = true;
      asio::error_code ignored;
      t->tcp.close(ignored);
    });
  }

  void onConnected(const std::shared_ptr<TransportImpl>& t, const asio::error_code& ec, KeepAlive keepAlive) {
    if (t->closed) return;
    t->connectTimer.cancel();
    if (ec) {
      closeTransport(t, t->timedOut ? ETIMEDOUT : errorStatus(ec));
      return;
    }
    t->connected = true;
    const int fd = t->tcp.native_handle();
    // With idle 10, interval 5 and 3 probes, a vanished peer is noticed after about 10 + 3 * 5 =
    // 25 seconds without traffic. An idle time of 0 leaves the socket's keep-alive options alone.
    if (keepAlive.idle > 0) {
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAlive.idle, sizeof(keepAlive.idle));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive.interval, sizeof(keepAlive.interval));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.probes, sizeof(keepAlive.probes));
    }
    asio::error_code peerError;
    const auto peer = t->tcp.remote_endpoint(peerError);
    if (!peerError && peer.address().is_v4()) t->publishRemote(peer.address().to_v4().to_uint(), peer.port());
    // Set before the open event, so that the callback can already write to the transport.
    t->usable = true;
    emit(kNetOpen, t, 0);
    if (!t->closed) startRead(t);
  }

  void startRead(const std::shared_ptr<TransportImpl>& t) {
    t->readChunk.resize(kReadChunk);
    auto self = shared_from_this();
    t->tcp.async_read_some(asio::buffer(t->readChunk),
                           [self, t](const asio::error_code& ec, size_t n) { self->onRead(t, ec, n); });
  }

  void onRead(const std::shared_ptr<TransportImpl>& t, const asio::error_code& ec, size_t n) {
    if (t->closed) return;
    if (ec) {
      closeTransport(t, errorStatus(ec));
      return;
    }
    if (!t->framed) {
      emit(kNetPacket, t, 0, std::vector<uint8_t>(t->readChunk.begin(), t->readChunk.begin() + n));
    } else {
      // A read can end in the middle of a frame, so bytes gather in `stream`. The length is
      // big-endian and counts its own 4 bytes. From 00 00 00 06 AA BB 00 00 a 6-byte packet,
      // length field included, is handed on, and the last two bytes wait for the next read.
      t->stream.insert(t->stream.end(), t->readChunk.begin(), t->readChunk.begin() + n);
      size_t offset = 0;
      while (t->stream.size() - offset >= 4) {
        const uint8_t* p = t->stream.data() + offset;
        const uint32_t length = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                (static_cast<uint32_t>(p[2]) << 8) | p[3];
        // A length that cannot count itself, or one over the limit, ends the connection at once.
        if (length < 4) {
          closeTransport(t, EBADMSG);
          return;
        }
        if (length > t->maxFrame) {
          closeTransport(t, EMSGSIZE);
          return;
        }
        if (t->stream.size() - offset < length) break;
        emit(kNetPacket, t, 0, std::vector<uint8_t>(p, p + length));
        if (t->closed) return;
        offset += length;
      }
      // Done once per read and not per frame, so many small frames in one chunk cost a single move
      // of the rest.
      t->stream.erase(t->stream.begin(), t->stream.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    if (!t->closed) startRead(t);
  }

  // Sends the queue one entry at a time, as asio forbids overlapping async_write calls on one
  // socket. write() starts the chain when none is running, and each successful write goes on to
  // the next until the queue is empty.
  void writeNext(const std::shared_ptr<TransportImpl>& t) {
    if (t->writes.empty() || t->closed) {
      t->writing = false;
      return;
    }
    t->writing = true;
    auto self = shared_from_this();
    asio::async_write(t->tcp, asio::buffer(t->writes.front().bytes),
                      [self, t](const asio::error_code& ec, size_t) {
                        PendingWrite done = std::move(t->writes.front());
                        t->writes.pop_front();
                        // A write() made from the completion below is only posted, so it cannot
                        // start a second send ahead of writeNext.
                        t->writing = false;
                        if (done.completion) done.completion(ec ? errorStatus(ec) : 0);
                        if (ec) {
                          self->closeTransport(t, errorStatus(ec));
                          while (!t->writes.empty()) {
                            PendingWrite w = std::move(t->writes.front());
                            t->writes.pop_front();
                            if (w.completion) w.completion(ECANCELED);
                          }
                          return;
                        }
                        self->writeNext(t);
                      });
  }

  // Port 0 lets the system choose the local port, so a reopened socket usually sends from a new
  // one. The lock holds senders off until udpFd is either valid or -1.
  bool openUdpSocket(const std::shared_ptr<TransportImpl>& t, asio::error_code& ec) {
    std::lock_guard<std::mutex> lock(t->fdMutex);
    t->udp.open(asio::ip::udp::v4(), ec);
    if (!ec) t->udp.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) {
      asio::error_code ignored;
      t->udp.close(ignored);
      t->udpFd = -1;
      return false;
    }
    t->udpFd = t->udp.native_handle();
    return true;
  }

  void openUdp(const std::shared_ptr<TransportImpl>& t, const ChannelConfig& config) {
    uint32_t address = 0;
    if (!parseIpv4(config.host, &address)) {
      auto self = shared_from_this();
      resolveThen(t, config.host, [self, t, config](uint32_t resolved) { self->bindUdp(t, config, resolved); });
      return;
    }
    bindUdp(t, config, address);
  }

  // UDP has no handshake, so the open is reported as soon as the socket is bound and says nothing
  // about whether the remote end answers. On failure openUdpSocket has already closed the socket;
  // what is left is to mark the transport, empty its slot and report.
  void bindUdp(const std::shared_ptr<TransportImpl>& t, const ChannelConfig& config, uint32_t address) {
    asio::error_code ec;
    if (!openUdpSocket(t, ec)) {
      t->closed = true;
      forget(t);
      emit(kNetOpen, t, errorStatus(ec));
      return;
    }
    t->udpRemote = asio::ip::udp::endpoint(asio::ip::address_v4(address), config.port);
    t->publishRemote(address, config.port);
    t->connected = true;
    t->usable = true;
    emit(kNetOpen, t, 0);
    if (!t->closed) startReceive(t);
  }

  void startReceive(const std::shared_ptr<TransportImpl>& t) {
    t->readChunk.resize(kReadChunk);
    auto self = shared_from_this();
    t->udp.async_receive_from(asio::buffer(t->readChunk), t->udpSource,
                              [self, t](const asio::error_code& ec, size_t n) { self->onReceive(t, ec, n); });
  }

  void onReceive(const std::shared_ptr<TransportImpl>& t, const asio::error_code& ec, size_t n) {
    if (t->closed || ec == asio::error::operation_aborted) return;  // closed, or reopened meanwhile
    if (ec) {
      // A refusal concerns an earlier datagram and not the socket itself, so receiving goes on.
      if (ec == asio::error::connection_refused) {
        startReceive(t);
      } else {
        closeTransport(t, errorStatus(ec));
      }
      return;
    }
    uint32_t source = 0;
    if (t->udpSource.address().is_v4()) source = t->udpSource.address().to_v4().to_uint();
    emit(kNetPacket, t, 0, std::vector<uint8_t>(t->readChunk.begin(), t->readChunk.begin() + n), source,
         t->udpSource.port());
    if (!t->closed) startReceive(t);
  }

  // Swaps the socket under a transport that stays open, with no event on success. Between the two
  // locked parts a sender finds udpFd at -1 and gets ENOTCONN. Options such as the send buffer
  // size belong to the old descriptor and have to be set again.
  int reopenUdpNow(const std::shared_ptr<TransportImpl>& t) {
    if (t->closed) return -1;
    {
      std::lock_guard<std::mutex> lock(t->fdMutex);
      asio::error_code ignored;
      t->udp.close(ignored);
      t->udpFd = -1;
    }
    asio::error_code ec;
    if (!openUdpSocket(t, ec)) {
      closeTransport(t, errorStatus(ec));
      return -1;
    }
    startReceive(t);
    return 0;
  }
};

SocketService::SocketService(int channelCount)
    : channelCount_(channelCount), impl_(std::make_shared<Impl>(channelCount)) {}

// After a stop() from an event callback the thread is still to be joined, which happens here.
// Lookups are waited for last, so destruction can take as long as one that is still running.
SocketService::~SocketService() {
  stop();
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
  std::unique_lock<std::mutex> lock(impl_->resolverMutex);
  impl_->resolverDone.wait(lock, [this] { return impl_->resolving == 0; });
}

// Takes effect at the next start() that launches the thread; a running service keeps the callback
// it started with.
void SocketService::setEventCallback(EventCallback callback) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->callback = std::move(callback);
}

void SocketService::setConnectTimeoutMs(int timeoutMs) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->connectTimeoutMs = timeoutMs;
}

void SocketService::setTcpKeepAlive(int idleSeconds, int intervalSeconds, int probes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->keepAlive = KeepAlive{idleSeconds, intervalSeconds, probes};
}

void SocketService::setLengthFraming(int channel, uint32_t maxFrameLength) {
  if (channel < 0 || channel >= channelCount_) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->configs[static_cast<size_t>(channel)].framed = true;
  impl_->configs[static_cast<size_t>(channel)].maxFrame = maxFrameLength;
}

void SocketService::setRemoteEndpoint(int channel, const std::string& host, uint16_t port) {
  if (channel < 0 || channel >= channelCount_) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->configs[static_cast<size_t>(channel)].host = host;
  impl_->configs[static_cast<size_t>(channel)].port = port;
}

bool SocketService::start() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->running.load()) return true;
  if (impl_->thread.joinable()) impl_->thread.join();  // ended after a stop from its own callback
  impl_->activeCallback = impl_->callback;
  // A context whose run() has ended stays stopped; without this the new thread's run() would
  // return at once.
  impl_->io.restart();
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  impl_->running = true;
  auto impl = impl_;
  impl_->thread = std::thread([impl] {
    pthread_setname_np(pthread_self(), "knet");
    impl->io.run();
  });
  return true;
}

bool SocketService::isRunning() const { return impl_->running.load(); }

void SocketService::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Only the first caller goes on. Another one returns at once, without waiting for the thread
    // to end.
    if (!impl_->running.exchange(false)) return;
    auto impl = impl_;
    auto closeAll = [impl] {
      // `running` is already false, so an open() or write() made from the events sent here is
      // refused. Once the work guard is gone, run() still waits for lingering connections, about
      // kLingerMs at most.
      for (auto slot : impl->current) {
        if (slot) impl->closeTransport(slot, 0);
      }
      impl->work.reset();
    };
    if (impl_->onNetworkThread()) {
      // Stopped from an event callback: the thread ends after this handler and is joined by the
      // next start() or the destructor.
      closeAll();
      return;
    }
    asio::post(impl_->io, closeAll);
    // Moved out so that the join happens without the mutex, which callbacks running during the
    // close may need for a setter.
    thread = std::move(impl_->thread);
  }
  if (thread.joinable()) thread.join();
}

// True only means that the open was posted; its outcome arrives as a kNetOpen event, unless a
// local close comes first.
bool SocketService::open(int channel, ChannelKind kind) {
  if (channel < 0 || channel >= channelCount_ || !impl_->running.load()) return false;
  ChannelConfig config;
  int timeoutMs = 0;
  KeepAlive keepAlive;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    config = impl_->configs[static_cast<size_t>(channel)];
    timeoutMs = impl_->connectTimeoutMs;
    keepAlive = impl_->keepAlive;
  }
  auto impl = impl_;
  auto t = std::make_shared<TransportImpl>(++impl_->nextId, channel, kind, impl_->io, impl_);
  asio::post(impl_->io, [impl, t, config, timeoutMs, keepAlive] {
    auto& slot = impl->current[static_cast<size_t>(t->channel())];
    if (slot) impl->closeTransport(slot, 0);
    slot = t;
    if (t->kind() == ChannelKind::kTcpClient) {
      impl->openTcp(t, config, timeoutMs, keepAlive);
    } else {
      impl->openUdp(t, config);
    }
  });
  return true;
}

// Acts on the transport that is in the slot when the handler runs. Posted work runs in order, so a
// close() followed by an open() from the same thread ends the old transport and leaves the new
// one.
void SocketService::close(int channel) {
  if (channel < 0 || channel >= channelCount_ || !impl_->running.load()) return;
  auto impl = impl_;
  asio::post(impl_->io, [impl, channel] {
    auto slot = impl->current[static_cast<size_t>(channel)];
    if (slot) impl->closeTransport(slot, 0);
  });
}

// Returns the number of bytes accepted, not sent; the completion later gets 0 or an errno value.
// On -1 nothing is queued and the completion is not called.
int SocketService::write(const TransportPtr& transport, std::vector<uint8_t> bytes, WriteCompletion completion) {
  auto t = std::dynamic_pointer_cast<TransportImpl>(transport);
  if (!t || t->kind() != ChannelKind::kTcpClient || !t->usable.load() || !impl_->running.load()) return -1;
  const int size = static_cast<int>(bytes.size());
  auto impl = impl_;
  asio::post(impl_->io, [impl, t, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
    if (t->closed) {
      if (completion) completion(ECANCELED);
      return;
    }
    t->writes.push_back(PendingWrite{std::move(bytes), std::move(completion)});
    if (!t->writing) impl->writeNext(t);
  });
  return size;
}

int SocketService::sendTo(const TransportPtr& transport, const uint8_t* bytes, size_t length) {
  auto t = std::dynamic_pointer_cast<TransportImpl>(transport);
  if (!t) return -1;
  return sendTo(transport, bytes, length, t->remoteAddress(), t->remotePort());
}

// Sends at once on the calling thread, past the write queue. MSG_DONTWAIT turns a full send buffer
// into -1 with errno EAGAIN, so a media thread is not held up.
int SocketService::sendTo(const TransportPtr& transport, const uint8_t* bytes, size_t length, uint32_t address,
                          uint16_t port) {
  auto t = std::dynamic_pointer_cast<TransportImpl>(transport);
  if (!t || t->kind() != ChannelKind::kUdpClient || bytes == nullptr) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  // Held across sendto, so the descriptor cannot be closed and its number reused in the middle of
  // the call.
  std::lock_guard<std::mutex> lock(t->fdMutex);
  if (!t->usable.load() || t->udpFd < 0) {
    errno = ENOTCONN;
    return -1;
  }
  const ssize_t sent = ::sendto(t->udpFd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  return static_cast<int>(sent);
}

int SocketService::reopenUdp(const TransportPtr& transport) {
  auto t = std::dynamic_pointer_cast<TransportImpl>(transport);
  if (!t || t->kind() != ChannelKind::kUdpClient || !impl_->running.load()) return -1;
  // Waiting on the networking thread itself would block the very handler that has to run, so the
  // work is done directly.
  if (impl_->onNetworkThread()) return impl_->reopenUdpNow(t);
  // Shared with the handler, which may still set the value after the wait has given up. A -1 after
  // one second therefore does not rule out that the reopen happens later.
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  auto impl = impl_;
  asio::post(impl_->io, [impl, t, done] { done->set_value(impl->reopenUdpNow(t)); });
  if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return -1;
  return result.get();
}

// For callers that must not wait: true means posted. If the new socket cannot be opened, an open
// transport ends with a close event.
bool SocketService::requestUdpReopen(const TransportPtr& transport) {
  auto t = std::dynamic_pointer_cast<TransportImpl>(transport);
  if (!t || t->kind() != ChannelKind::kUdpClient || !impl_->running.load()) return false;
  auto impl = impl_;
  asio::post(impl_->io, [impl, t] { impl->reopenUdpNow(t); });
  return true;
}

// Returns the size the kernel reports, which can differ from the request: Linux doubles it for its
// own bookkeeping, so 65536 reads back as 131072 where the system limit allows it.
int SocketService::setSendBufferSize(const TransportPtr& transport, int size) {
  auto t = std::dynamic_pointer_cast<TransportImpl>(transport);
  if (!t || t->kind() != ChannelKind::kUdpClient) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(t->fdMutex);
  if (t->udpFd < 0) {
    errno = ENOTCONN;
    return -1;
  }
  if (setsockopt(t->udpFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) return -1;
  int actual = 0;
  socklen_t actualSize = sizeof(actual);
  if (getsockopt(t->udpFd, SOL_SOCKET, SO_SNDBUF, &actual, &actualSize) != 0) return -1;
  return actual;
}

}  // namespace Kiv

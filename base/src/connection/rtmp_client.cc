#include "connection/rtmp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/log_front.h"

namespace Kiv {
namespace {

constexpr unsigned short kDefaultRtmpPort = 1935;

void routeLibrtmpLog(int level, const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof(line), format, args);
  size_t n = strnlen(line, sizeof(line));
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  // Read time-outs are part of normal pulling and librtmp reports them as errors: the puller
  // logs what matters, so librtmp's own errors stay warnings.
  if (level <= RTMP_LOGWARNING) {
    kiv_warning_ext("librtmp: %s", line);
  } else if (level == RTMP_LOGINFO) {
    kiv_info_ext("librtmp: %s", line);
  } else {
    kiv_log_ext("librtmp: %s", line);
  }
}

void installLogRoute() {
  static std::once_flag once;
  std::call_once(once, [] { RTMP_LogSetCallback(routeLibrtmpLog); });
}

RTMPPacket* asPacket(void* p) { return static_cast<RTMPPacket*>(p); }

bool pendingCall(RTMP* r, const char* name) {
  const size_t length = strlen(name);
  for (int i = 0; i < r->m_numCalls; ++i) {
    const AVal& call = r->m_methodCalls[i].name;
    if (call.av_len == static_cast<int>(length) && memcmp(call.av_val, name, length) == 0) return true;
  }
  return false;
}

bool connectAnswered(RTMP* r) { return !pendingCall(r, "connect"); }
bool playing(RTMP* r) { return r->m_bPlaying != 0; }

bool resolveIpv4(const std::string& host, in_addr* out) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

RtmpClient::RtmpClient() : packet_(new RTMPPacket{}) {
  RTMPPacket_Reset(asPacket(packet_));
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RtmpClient::~RtmpClient() {
  releasePacket();
  delete asPacket(packet_);
  if (rtmp_ != nullptr) {
    // After an interruption the socket is dead: do not try to say goodbye on it.
    if (interrupted_.load()) rtmp_->m_stream_id = 0;
    RTMP_Close(rtmp_);
    RTMP_Free(rtmp_);
  }
  const int fd = socket_.exchange(-1);
  if (fd >= 0) close(fd);
  if (wake_ >= 0) close(wake_);
}

bool RtmpClient::create(const std::string& url) {
  installLogRoute();
  if (rtmp_ != nullptr || url.empty()) return false;
  rtmp_ = RTMP_Alloc();
  if (rtmp_ == nullptr) return false;
  RTMP_Init(rtmp_);
  url_.assign(url.begin(), url.end());
  url_.push_back('\0');
  if (!RTMP_SetupURL(rtmp_, url_.data())) {
    RTMP_Free(rtmp_);
    rtmp_ = nullptr;
    return false;
  }
  rtmp_->Link.lFlags |= RTMP_LF_LIVE;
  return true;
}

bool RtmpClient::setTimeouts(int timeoutMs) {
  if (rtmp_ == nullptr || timeoutMs < 1) return false;
  timeoutMs_ = timeoutMs;
  // Only librtmp's own connect would use it; the socket gets the millisecond value.
  rtmp_->Link.timeout = (timeoutMs + 999) / 1000;
  return true;
}

bool RtmpClient::connectSocket() {
  if (rtmp_ == nullptr || wake_ < 0 || interrupted_.load()) return false;
  const std::string host(rtmp_->Link.hostname.av_val, static_cast<size_t>(std::max(rtmp_->Link.hostname.av_len, 0)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(rtmp_->Link.port != 0 ? rtmp_->Link.port : kDefaultRtmpPort);
  if (host.empty() || !resolveIpv4(host, &address.sin_addr)) {
    kiv_error_ext("kiv stream host cannot be resolved: %s", host.c_str());
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socket_.store(fd);
  // An interruption that came before the socket was published finds it now.
  if (interrupted_.load()) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd waits[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
    int ready = 0;
    do {
      ready = poll(waits, 2, timeoutMs_);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (waits[1].revents & POLLIN) != 0 || interrupted_.load()) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval tv{};
  tv.tv_sec = timeoutMs_ / 1000;
  tv.tv_usec = static_cast<suseconds_t>(timeoutMs_ % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // librtmp closes its socket itself; ours stays open for interrupt() until the client goes.
  const int handed = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (handed < 0) return false;
  rtmp_->m_sb.sb_socket = handed;
  return true;
}

bool RtmpClient::handshake() {
  if (!connectSocket()) return false;
  return RTMP_Connect1(rtmp_, nullptr) != 0 && !interrupted_.load();
}

bool RtmpClient::pumpUntil(bool (*done)(RTMP*)) {
  RTMPPacket* packet = asPacket(packet_);
  while (!done(rtmp_)) {
    releasePacket();
    if (interrupted_.load() || !RTMP_IsConnected(rtmp_)) return false;
    if (!RTMP_ReadPacket(rtmp_, packet)) return false;
    if (!RTMPPacket_IsReady(packet) || packet->m_nBodySize == 0) continue;
    // Media before the stream plays is not wanted.
    if (packet->m_packetType == RTMP_PACKET_TYPE_AUDIO || packet->m_packetType == RTMP_PACKET_TYPE_VIDEO ||
        packet->m_packetType == RTMP_PACKET_TYPE_INFO) {
      continue;
    }
    RTMP_ClientPacket(rtmp_, packet);
  }
  releasePacket();
  return RTMP_IsConnected(rtmp_) != 0 && !interrupted_.load();
}

bool RtmpClient::connectApp() { return rtmp_ != nullptr && pumpUntil(connectAnswered); }

bool RtmpClient::playStream() { return rtmp_ != nullptr && pumpUntil(playing); }

bool RtmpClient::readMessage(Message* out) {
  if (rtmp_ == nullptr || out == nullptr) return false;
  RTMPPacket* packet = asPacket(packet_);
  for (;;) {
    releasePacket();
    if (interrupted_.load() || !RTMP_IsConnected(rtmp_)) return false;
    if (!RTMP_ReadPacket(rtmp_, packet)) return false;
    if (!RTMPPacket_IsReady(packet)) continue;  // one chunk of a longer message
    out->type = packet->m_packetType;
    if (packet->m_packetType == RTMP_PACKET_TYPE_AUDIO) {
      out->data = reinterpret_cast<uint8_t*>(packet->m_body);
      out->size = packet->m_body != nullptr ? static_cast<int>(packet->m_nBodySize) : 0;
      return true;
    }
    out->data = nullptr;
    out->size = 0;
    if (packet->m_nBodySize > 0) RTMP_ClientPacket(rtmp_, packet);
    releasePacket();
    return true;
  }
}

void RtmpClient::interrupt() {
  interrupted_.store(true);
  if (wake_ >= 0) {
    const uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof(one));
    (void)ignored;
  }
  // The descriptor is closed only by the destructor, which the owner never runs concurrently.
  const int fd = socket_.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void RtmpClient::releasePacket() {
  RTMPPacket* packet = asPacket(packet_);
  if (packet->m_body != nullptr) {
    // A read that failed inside a message leaves the packet sharing the body librtmp keeps for the
    // message's channel; that one is librtmp's to free.
    const int channel = packet->m_nChannel;
    const bool shared = rtmp_ != nullptr && channel >= 0 && channel < rtmp_->m_channelsAllocatedIn &&
                        rtmp_->m_vecChannelsIn[channel] != nullptr &&
                        rtmp_->m_vecChannelsIn[channel]->m_body == packet->m_body;
    if (shared) {
      packet->m_body = nullptr;
    } else {
      RTMPPacket_Free(packet);
    }
  }
  RTMPPacket_Reset(packet);
}

}  // namespace Kiv

/*
 * Holds the connection state of one channel: its room name, generation number, transports,
 * connection indexes and accepted UDP sources. Transports and probe targets each have their own
 * mutex, while the server's UDP address is kept in atomics. The destructor cancels the DNS lookup
 * and ends its thread before the members go away.
 */
#include "connection/channel_conn_info.h"

#include <algorithm>
#include <cstring>

#include "foundation/clock.h"

namespace Kiv {

namespace {
// One counter serves all channels, so the first gets 1 and the second 2; the atomic step keeps
// channels created at the same time on different threads apart.
int32_t nextGeneration() {
  static std::atomic<int32_t> counter{0};
  // Never 0: untagged events carry 0.
  int32_t g = counter.fetch_add(1) + 1;
  return g > 0 ? g : 1;
}
}  // namespace

// Members are initialised in declaration order, so mCreatedMs must stay declared before
// mJoinStartMs, which copies it.
ChannelConnInfo::ChannelConnInfo(int32_t kind, const char* roomName)
    : mChannelKind(kind),
      mCreatedMs(static_cast<int64_t>(monotonicTimeMs())),
      mJoinStartMs(mCreatedMs),
      mDelayTable(kDelayTableSize),
      mGeneration(nextGeneration()) {
  if (roomName != nullptr) {
    strncpy(mRoomName, roomName, kRoomNameField - 1);
    // strncpy writes no terminator when it cuts a long name.
    mRoomName[kRoomNameField - 1] = '\0';
  }
}

ChannelConnInfo::~ChannelConnInfo() {
  std::unique_ptr<std::thread> dns;
  {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The thread is taken out under the lock but joined after it, so a lookup that needs mMutex
    // can still finish.
    dns = std::move(mDnsThread);
    if (mDnsCancel) mDnsCancel->cancel();
  }
  if (dns && dns->joinable()) {
    // The last reference may be dropped by the DNS thread itself; it must not wait for itself.
    if (dns->get_id() == std::this_thread::get_id()) {
      // A std::thread destroyed while joinable ends the process, so it must be detached here.
      dns->detach();
    } else {
      dns->join();
    }
  }
}

const char* ChannelConnInfo::kindName() const {
  switch (mChannelKind) {
    case kMasterChannel: return "master";
    case kRelayChannel: return "relay";
    default: return "unknown";
  }
}

// Uses four numbers in a row, so bases must be at least 4 apart.
void ChannelConnInfo::setConnIndexBase(int32_t base) {
  mQueryTcpIndex = base;
  mServerTcpIndex = base + 1;
  mServerUdpIndex = base + 2;
  mQueryUdpIndex = base + 3;
}

// Returns a copy taken under the lock; a later call may return another transport, so callers
// should keep the copy while using it.
TransportPtr ChannelConnInfo::serverTcp() const {
  std::lock_guard<std::mutex> lock(transportMutex_);
  return serverTcp_;
}
TransportPtr ChannelConnInfo::serverUdp() const {
  std::lock_guard<std::mutex> lock(transportMutex_);
  return serverUdp_;
}
TransportPtr ChannelConnInfo::queryTcp() const {
  std::lock_guard<std::mutex> lock(transportMutex_);
  return queryTcp_;
}
TransportPtr ChannelConnInfo::queryUdp() const {
  std::lock_guard<std::mutex> lock(transportMutex_);
  return queryUdp_;
}
void ChannelConnInfo::setServerTcp(TransportPtr t) {
  std::lock_guard<std::mutex> lock(transportMutex_);
  serverTcp_ = std::move(t);
}
void ChannelConnInfo::setServerUdp(TransportPtr t) {
  std::lock_guard<std::mutex> lock(transportMutex_);
  serverUdp_ = std::move(t);
}
void ChannelConnInfo::setQueryTcp(TransportPtr t) {
  std::lock_guard<std::mutex> lock(transportMutex_);
  queryTcp_ = std::move(t);
}
void ChannelConnInfo::setQueryUdp(TransportPtr t) {
  std::lock_guard<std::mutex> lock(transportMutex_);
  queryUdp_ = std::move(t);
}

void ChannelConnInfo::setServerUdpAddress(uint32_t address, uint16_t port) {
  mServerUdpAddr.store(address, std::memory_order_relaxed);
  mServerUdpPort.store(port, std::memory_order_relaxed);
}

void ChannelConnInfo::addProbeTarget(uint32_t address, uint16_t port) {
  std::lock_guard<std::mutex> lock(probeMutex_);
  auto target = std::make_pair(address, port);
  if (std::find(probeTargets_.begin(), probeTargets_.end(), target) == probeTargets_.end()) {
    probeTargets_.push_back(target);
  }
}

void ChannelConnInfo::clearProbeTargets() {
  std::lock_guard<std::mutex> lock(probeMutex_);
  probeTargets_.clear();
}

// The server is compared first, without a lock. Address 0 is left out of that test, so a server
// address of 0 matches no sender.
bool ChannelConnInfo::acceptsUdpSource(uint32_t address, uint16_t port) const {
  if (address != 0 && address == serverUdpAddress() && port == serverUdpPort()) return true;
  std::lock_guard<std::mutex> lock(probeMutex_);
  return std::find(probeTargets_.begin(), probeTargets_.end(), std::make_pair(address, port)) != probeTargets_.end();
}

}  // namespace Kiv

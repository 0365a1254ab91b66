/*
 * Connects channels to their center and media servers and moves packets between sockets, channels
 * and the event handler. Application commands and most network events become entries in
 * mEventQueue for one worker thread; media datagrams, server reports and outgoing packets bypass
 * the queue and run on the calling thread. Channels live in a registry keyed by room name, and
 * look-ups return shared pointers that stay valid after mRegistryMutex is released. Name
 * resolution runs on a separate thread per channel and comes back as an event, after which
 * addresses are tried in turn with growing delays.
 */
#include "connection/conn_handler.h"

#include <ares.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "connection/join_sequence_internal.h"
#include "connection/protocol_header.h"
#include "foundation/clock.h"
#include "foundation/crypto.h"
#include "foundation/log_front.h"
#include "foundation/log_service.h"
#include "foundation/upload_log.h"

namespace Kiv {
namespace {

constexpr uint16_t kCenterTcpPort = 9018;
constexpr uint16_t kCenterUdpPort = 9019;
constexpr size_t kMaxCenterAddrs = 10;

// Built-in center domains: one common entry, then the region's own.
const char* const kCommonDomains[] = {"center.kivaudio.example.com"};
const char* const kCnDomains[] = {"cn1.center.kivaudio.example.com", "cn2.center.kivaudio.example.com",
                                  "cn3.center.kivaudio.example.com"};
const char* const kOtherDomains[] = {"eu.center.kivaudio.example.net", "us.center.kivaudio.example.net",
                                     "sg.center.kivaudio.example.net", "jp.center.kivaudio.example.net"};

// Guards the four process-wide values below it. g_observer is atomic instead, because the audio
// device callback reads it without this lock.
std::mutex g_process_mutex;
std::vector<std::string> g_domain_override;
std::vector<std::string> g_center_domains;
std::string g_default_access_id;
std::string g_default_access_key;
std::atomic<ConnObserver*> g_observer{nullptr};

// Monotonic time, so a change of the wall clock cannot stretch or shorten delays and measured
// costs.
int64_t nowMs() { return static_cast<int64_t>(monotonicTimeMs()); }

// A default credential in its enciphered form: base64 of bytes scrambled with row 1.
std::string decipherCredential(const std::string& text) {
  if (text.empty()) return {};
  // Decoded base64 is shorter than its text, so the text's size is room enough; the extra zero
  // byte is kept out of the decoder's limit.
  std::vector<uint8_t> buffer(text.size() + 1, 0);
  const size_t n = base64Decode(text.c_str(), buffer.data(), buffer.size() - 1);
  unscrambleBytes(buffer.data(), n, 1);
  // The text ends at the first zero byte or after n bytes, whichever comes first.
  return std::string(reinterpret_cast<const char*>(buffer.data()), strnlen(reinterpret_cast<const char*>(buffer.data()), n));
}

}  // namespace

// Takes effect in the next ConnHandler constructed, since the constructor is where the effective
// list is built.
void setCenterDomainOverride(const std::vector<std::string>& domains) {
  std::lock_guard<std::mutex> lock(g_process_mutex);
  g_domain_override = domains;
}

std::vector<std::string> centerDomainList() {
  std::lock_guard<std::mutex> lock(g_process_mutex);
  return g_center_domains;
}

// Read by the ConnHandler constructor, so a handler that already exists keeps the credentials it
// started with.
void setDefaultLogCredentials(const std::string& encipheredAccessId, const std::string& encipheredAccessKey) {
  std::lock_guard<std::mutex> lock(g_process_mutex);
  g_default_access_id = encipheredAccessId;
  g_default_access_key = encipheredAccessKey;
}

namespace {
// Installed as the sound devices' error handler: capture trouble becomes the application's warning
// or error.
void reportAudioDeviceError(int kind, int code) {
  // Loaded once, so that the null check and the calls below use the same pointer even if it is
  // cleared meanwhile.
  ConnObserver* observer = g_observer.load();
  if (kind != 1 || observer == nullptr) return;
  if (code == 8) {
    observer->onWarning("", 1012, "capture device occupied");
  } else if (code == 18) {
    observer->onError("", 3, "start capture device fail");
  }
}
}  // namespace

// Prepares credentials, DNS and the center domain list before the worker starts, because the
// worker may need them at once. If c-ares cannot be initialised the constructor returns early: no
// worker runs, mAresReady is left unset, and the destructor copes with both.
ConnHandler::ConnHandler()
    : mSocketService(kSocketChannels), mEventQueue(EventQueue::kTimedMode, 50) {
  mEventQueue.setTimeout(kWorkerWaitMs);
  {
    std::lock_guard<std::mutex> lock(g_process_mutex);
    mLogAccessId = decipherCredential(g_default_access_id);
    mLogAccessKey = decipherCredential(g_default_access_key);
  }

  const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) {
    kiv_error_ext("ares library init failed: %s", ares_strerror(status));
    return;
  }
  mAresReady = true;

  const std::string servers = dnsServerList();
  // The count is kept because each look-up's time allowance is scaled by it.
  mDnsServerCount = countListEntries(servers);
  setNameServers(servers);
  installLogUploadResolver();
  SetLogDnsServers(servers.c_str());
  kiv_info_ext("use dns server: %s", servers.c_str());

  {
    std::lock_guard<std::mutex> lock(g_process_mutex);
    g_center_domains.clear();
    // An override replaces the whole list, the common entry included. Without one the list is the
    // common entry plus the region's own: 1 + 3 = 4 domains for CN, 1 + 4 = 5 elsewhere.
    if (!g_domain_override.empty()) {
      g_center_domains = g_domain_override;
    } else {
      g_center_domains.assign(std::begin(kCommonDomains), std::end(kCommonDomains));
      if (dnsRegion() == "CN") {
        kiv_info_ext("region: cn");
        g_center_domains.insert(g_center_domains.end(), std::begin(kCnDomains), std::end(kCnDomains));
      } else {
        kiv_info_ext("region: other");
        g_center_domains.insert(g_center_domains.end(), std::begin(kOtherDomains), std::end(kOtherDomains));
      }
    }
  }

  // Seeds rand(), which connectNextServer uses for its jitter.
  srand(static_cast<unsigned>(time(nullptr)));
  mRunning = true;
  mWorker = std::thread([this] { eventRun(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

// The order matters. Leaving is queued while mRunning is still true, and the pauses give the
// worker time to pick it up before the flag drops. Then the worker is joined, then the resolver
// threads, which use this object and c-ares, and c-ares is released last.
ConnHandler::~ConnHandler() {
  kiv_info_ext("connection handler destruct begin");
  // Cleared first, so that device errors raised during teardown no longer reach the application.
  g_observer.store(nullptr);
  leave();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mRunning = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  wakeAndJoinWorker();
  kiv_stop_upload_log(true);
  joinAllChannelThreads();
  {
    // Threads whose channel left the registry while they resolved end on their own; wait for them
    // before c-ares goes away.
    std::unique_lock<std::mutex> lock(mDnsThreadsMutex);
    // Each resolver thread captures this and counts itself out as its last step, so no member may
    // be destroyed before the count is zero.
    mDnsThreadsDone.wait(lock, [this] { return mDnsThreadsRunning == 0; });
  }
  mSocketService.stop();
  if (mAresReady) ares_library_cleanup();
  kiv_info_ext("connection handler destruct finish");
}

// The pointer is stored twice because the device error handler is a plain function without access
// to a ConnHandler. With several handlers in the process, the last one to call this receives the
// device errors.
void ConnHandler::setConnObserver(ConnObserver* observer) {
  mObserver.store(observer);
  g_observer.store(observer);
  setAudioDeviceErrorHandler(&reportAudioDeviceError);
}

void ConnHandler::wakeAndJoinWorker() {
  // A null event carries no work; it is there to wake the worker out of its wait.
  mEventQueue.push(nullptr, kEventKindNormal);
  // A thread cannot join itself, so the join is skipped when teardown runs on the worker.
  if (mWorker.joinable() && mWorker.get_id() != std::this_thread::get_id()) mWorker.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- posting operations ------------------------------------------------------------------------

bool ConnHandler::postEvent(EventPtr event, int kind) { return mEventQueue.push(std::move(event), kind); }

// Returns 0 once the event is handed to the queue; this says nothing about whether the join
// succeeds. The payload stays empty, which tells takeJoinIdentity to keep the identity set
// earlier.
int ConnHandler::join(const std::string& room, const std::string& token, int32_t flag) {
  EventPtr event = makeEvent(room, EVENT_UI_JOIN);
  event->token = token;
  event->flag = flag;
  mEventQueue.push(std::move(event), kEventKindNormal);
  return 0;
}

int ConnHandler::join(const std::string& room, const std::string& token, int32_t flag, const JoinIdentity& identity) {
  EventPtr event = makeEvent(room, EVENT_UI_JOIN);
  event->token = token;
  event->flag = flag;
  // uid, sample rate, opus, whether a name follows, the name.
  std::vector<uint8_t> payload(8);
  // Example: sample rate 48000 is 0xBB80, so byte 4 is 0x80 and byte 5 is 0xBB. With the name "ab"
  // the payload is 10 bytes long. takeJoinIdentity reads the same layout and has to change
  // together with this code.
  writeLe32(payload.data(), identity.uid);
  payload[4] = static_cast<uint8_t>(identity.sampleRate & 0xFF);
  payload[5] = static_cast<uint8_t>(identity.sampleRate >> 8);
  payload[6] = identity.opus;
  payload[7] = identity.hasUserName ? 1 : 0;
  if (identity.hasUserName) payload.insert(payload.end(), identity.userName.begin(), identity.userName.end());
  event->payload = std::move(payload);
  event->payloadLength = static_cast<int32_t>(event->payload.size());
  mEventQueue.push(std::move(event), kEventKindNormal);
  return 0;
}

void ConnHandler::takeJoinIdentity(const EventObject& joinEvent) {
  const std::vector<uint8_t>& p = joinEvent.payload;
  if (p.size() < 8) return;  // a join without an identity keeps the one set before
  mUid = readLe32(p.data());
  mSampleRate = static_cast<uint16_t>(p[4] | (p[5] << 8));
  mOpus = p[6];
  // A join without a name keeps the previous one; a join that carries an empty name clears it.
  if (p[7] != 0) mUserName.assign(p.begin() + 8, p.end());
}

void ConnHandler::leave() {
  if (mNewEffects.load()) mEventQueue.setGate(false);
  mEventQueue.push(makeEvent("", EVENT_UI_LEAVE), kEventKindNormal);
}

namespace {

// Builds the 9-byte payload shared by the audio and video mute events: the user id in
// little-endian order in bytes 0-7, the flag in byte 8.
std::vector<uint8_t> mutePayload(int64_t userId, bool mute) {
  std::vector<uint8_t> payload(9);
  writeLe64(payload.data(), static_cast<uint64_t>(userId));
  payload[8] = mute ? 1 : 0;
  return payload;
}

}  // namespace

// The result tells whether the queue took the event, not whether the mute has been carried out.
bool ConnHandler::mute(int64_t userId, bool mute) {
  return mEventQueue.push(makeVectorEvent("", EVENT_UI_MUTE, mutePayload(userId, mute)), kEventKindNormal);
}

void ConnHandler::changeRole(int32_t role) {
  std::vector<uint8_t> payload(4);
  // The cast keeps the bit pattern, so a negative role survives the trip and can be cast back.
  writeLe32(payload.data(), static_cast<uint32_t>(role));
  mEventQueue.push(makeVectorEvent("", EVENT_UI_CHANGE_ROLE, std::move(payload)), kEventKindNormal);
}

bool ConnHandler::muteVideo(int64_t userId, bool mute) {
  return mEventQueue.push(makeVectorEvent("", EVENT_UI_MUTE_VIDEO, mutePayload(userId, mute)), kEventKindNormal);
}

void ConnHandler::enableAudio(bool enable) {
  mEventQueue.push(makeEvent("", enable ? EVENT_UI_ENABLE_AUDIO : EVENT_UI_DISABLE_AUDIO), kEventKindNormal);
}

void ConnHandler::postAudioModeSwitch(bool flag) {
  EventPtr event = makeEvent("", EVENT_UI_AUDIO_MODE);
  event->audioMode = flag;
  // Posted with the gated kind, unlike the other application commands here, so the queue's gate
  // setting applies to it.
  mEventQueue.push(std::move(event), kEventKindGated);
}

void ConnHandler::postAudioLevel(int32_t type, int32_t value, void* data) {
  // Levels are dropped unless the master channel is joined, which keeps them from filling the
  // queue before a join or after a leave.
  if (getMasterStatus() != kStatusJoined) return;
  mEventQueue.push(makeAudioLevelEvent("", type, value, data), kEventKindNormal);
}

// ---- queries and registry ----------------------------------------------------------------------

ChannelPtr ConnHandler::getMasterChannel() {
  std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
  for (const auto& entry : mRegistry) {
    if (entry.second->mChannelKind == kMasterChannel) return entry.second;
  }
  return nullptr;
}

// The result is a snapshot, and 0 also stands for having no master channel. The other getMaster
// queries fall back to 0 or an empty string in the same way.
int32_t ConnHandler::getMasterStatus() {
  ChannelPtr master = getMasterChannel();
  return master ? master->mStatus.load() : 0;
}

bool ConnHandler::isMasterJoined() { return getMasterStatus() == kStatusJoined; }

int32_t ConnHandler::getMasterRole() {
  ChannelPtr master = getMasterChannel();
  return master ? master->mRole.load() : 0;
}

uint32_t ConnHandler::getMasterRoomId() {
  ChannelPtr master = getMasterChannel();
  return master ? master->mPacketCmd.getRoomId() : 0;
}

std::string ConnHandler::getMasterRoomName() {
  ChannelPtr master = getMasterChannel();
  return master ? master->roomName() : std::string();
}

bool ConnHandler::isReconnect(const std::string& room) {
  ChannelPtr channel = findChannel(room);
  return channel ? channel->mIsReconnect.load() : false;
}

ChannelPtr ConnHandler::findChannel(const std::string& room) {
  std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
  for (const auto& entry : mRegistry) {
    // Compares the channel's own room name rather than the map key.
    if (entry.second->roomName() == room) return entry.second;
  }
  return nullptr;
}

ChannelPtr ConnHandler::findChannelByRoomId(uint32_t roomId) {
  std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
  for (const auto& entry : mRegistry) {
    if (entry.second->mRoomId.load() == roomId) return entry.second;
  }
  return nullptr;
}

// The first master wins: while one is registered, a second is refused with an error, even under
// another room name. Otherwise a channel already stored under the same name is replaced.
void ConnHandler::setMasterChannel(const ChannelPtr& channel) {
  if (!channel) return;
  std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
  for (const auto& entry : mRegistry) {
    if (entry.second->mChannelKind == kMasterChannel) {
      kiv_error_ext("master channel info already be set");
      return;
    }
  }
  mRegistry[channel->roomName()] = channel;
}

// Replaces a channel already registered under the same room name and does not look at the
// channel's kind.
void ConnHandler::addChannel(const ChannelPtr& channel) {
  if (!channel) return;
  std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
  mRegistry[channel->roomName()] = channel;
}

// Gives callers a snapshot to walk without holding mRegistryMutex. Its shared pointers keep the
// channels alive even if they are removed from the registry meanwhile.
std::map<std::string, ChannelPtr> ConnHandler::copyChannels() {
  std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
  return mRegistry;
}

std::vector<ChannelPtr> ConnHandler::channelList() {
  std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
  std::vector<ChannelPtr> channels;
  channels.reserve(mRegistry.size());
  for (const auto& entry : mRegistry) channels.push_back(entry.second);
  return channels;
}

void ConnHandler::removeChannel(const std::string& room) {
  ChannelPtr removed;  // released after the mutex: its destructor may join a thread
  {
    std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
    for (auto it = mRegistry.begin(); it != mRegistry.end(); ++it) {
      if (it->second->roomName() == room) {
        removed = it->second;
        mRegistry.erase(it);
        break;
      }
    }
  }
}

// Finds the lowest free block of socket indices: with blocks 0 and 2 taken it returns
// kChannelBlock, the start of block 1, and -1 when no block is free. Nothing is reserved: a block
// counts as taken once a registered channel carries its index, so a second call before
// registration returns the same block.
int32_t ConnHandler::allocConnIndex() {
  constexpr int kBlocks = kSocketChannels / kChannelBlock;
  bool used[kBlocks] = {};
  std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
  for (const auto& entry : mRegistry) {
    const int block = entry.second->mQueryTcpIndex / kChannelBlock;
    if (block >= 0 && block < kBlocks) used[block] = true;
  }
  for (int block = 0; block < kBlocks; ++block) {
    if (!used[block]) return block * kChannelBlock;
  }
  return -1;
}

// Joins run over a copy and outside both mutexes, because a finishing resolver thread takes
// mRegistryMutex in findChannel and the channel's mMutex in onDnsResolved. Holding either one
// across the join could block both threads for good.
void ConnHandler::joinAllChannelThreads() {
  for (const auto& entry : copyChannels()) {
    std::unique_ptr<std::thread> dns;
    {
      std::lock_guard<std::recursive_mutex> lock(entry.second->mMutex);
      dns = std::move(entry.second->mDnsThread);
      // Leaving: a look-up still waiting for a silent server ends now instead of at its deadline.
      if (entry.second->mDnsCancel) entry.second->mDnsCancel->cancel();
    }
    if (dns && dns->joinable()) {
      if (dns->get_id() == std::this_thread::get_id()) {
        dns->detach();
      } else {
        dns->join();
      }
    }
  }
  // Declared outside the locked block, so channels whose last reference is here are destroyed
  // after the mutex is released.
  std::map<std::string, ChannelPtr> released;
  {
    std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
    released.swap(mRegistry);
  }
}

void ConnHandler::closeAllChannels() {
  // A copy is used because stopping mClientStat waits for its thread, and a listener slot running
  // there may need mRegistryMutex to look up the channel. The channels stay registered; their
  // status goes to idle and the sockets stop last.
  for (const auto& entry : copyChannels()) {
    // Nothing measures or reports on a closed channel (after a kick the statistics would go on).
    entry.second->mStatisticsManager.unregisterListener(entry.second->mRoomId.load());
    entry.second->mClientStat.stop();
    entry.second->mStatus = kStatusIdle;
  }
  mSocketService.stop();
}

void ConnHandler::loadServerDomains() {
  // The list is copied before mDomainMutex is taken, so that mutex and g_process_mutex are not
  // held together.
  std::vector<std::string> domains = centerDomainList();
  std::lock_guard<std::mutex> lock(mDomainMutex);
  mServerDomains = std::move(domains);
}

std::vector<std::string> ConnHandler::serverDomains() {
  std::lock_guard<std::mutex> lock(mDomainMutex);
  return mServerDomains;
}

void ConnHandler::setAudioRoute(uint32_t route) {
  // The route fields belong to the worker (the heartbeat reads them, leave clears them).
  std::vector<uint8_t> payload(4);
  writeLe32(payload.data(), route);
  mEventQueue.push(makeVectorEvent("", EVENT_AUDIO_ROUTE, std::move(payload)), kEventKindNormal);
}

void ConnHandler::applyAudioRoute(uint32_t route) {
  const int64_t now = nowMs();
  for (const auto& entry : copyChannels()) {
    ChannelConnInfo& c = *entry.second;
    // Sums up the session: the first nonzero route is stored as it is, and once both 2 and 3 have
    // been seen the value becomes 1 and stays there. Routes 2, 2, 3, 2 therefore end as 1, while
    // 2, 0, 2 stays 2.
    if (c.mRouteSummary == 0) {
      c.mRouteSummary = route;
    } else if ((route == 3 && c.mRouteSummary == 2) || (route == 2 && c.mRouteSummary == 3)) {
      c.mRouteSummary = 1;
    }
    if (c.mRouteTimerMs == 0) c.mRouteTimerMs = now;
    // Time is booked when the route crosses between zero and nonzero, to the side being left.
    // Going from route 2 to 0 after 15.5 s adds 15 to mOtherRouteSeconds, and the half second is
    // lost as the timer restarts. A change from 2 to 3 books nothing and lets the timer run on.
    if ((c.mCurrentRoute == 0) != (route == 0)) {
      const uint32_t seconds = static_cast<uint32_t>((now - c.mRouteTimerMs) / 1000);
      if (c.mCurrentRoute == 0) {
        c.mRoute0Seconds += seconds;
      } else {
        c.mOtherRouteSeconds += seconds;
      }
      c.mRouteTimerMs = now;
    }
    if (c.mRouteSet) {
      kiv_info_ext("user route change: %d to %d", static_cast<int>(c.mCurrentRoute), static_cast<int>(route));
    } else {
      kiv_info_ext("user initial route: %d", static_cast<int>(route));
      c.mRouteSet = true;
    }
    // Stored after the accounting above, which needs the old route to decide which side the
    // elapsed time belongs to.
    c.mCurrentRoute = route;
    // The route record (type 8, merged) and the route event (kind 5, sent at once).
    const StatisticsIds ids = join_detail::statisticsIds(*this, c);
    c.mStatisticsManager.pushMessage(newAudioRouteReport(ids, currentTimeMs(), static_cast<uint16_t>(route)));
    uint8_t data[4];
    writeLe32(data, route);
    c.mStatisticsManager.postEventReport(ids, kEventAudioRoute, data, sizeof(data), this);
  }
}

void ConnHandler::sendViewUpdate(const std::vector<ViewSize>& views) {
  // Without video, sizes or a master channel the update is dropped, not kept for later.
  if (!mVideoEnabled.load() || views.empty()) return;
  ChannelPtr master = getMasterChannel();
  if (!master) return;
  nlohmann::ordered_json sizes = nlohmann::ordered_json::array();
  // The ordered JSON type keeps keys in the order written here, so one view gives
  // {"type":"view_update","size":[{"w":640,"h":360,"id":7}]}.
  for (const ViewSize& v : views) sizes.push_back({{"w", v.width}, {"h", v.height}, {"id", v.userId}});
  const std::string text = nlohmann::ordered_json{{"type", "view_update"}, {"size", sizes}}.dump();
  master->mPacketCmd.sendCommand(PT_VIDEO_CMD, static_cast<uint32_t>(currentTimeMs()),
                                 reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()),
                                 kTransportTcp, nullptr);
}

void ConnHandler::initMasterLogParam() {
  if (ChannelPtr master = getMasterChannel()) {
    kiv_init_aliyun_log_param(master->mRoomName, master->mRoomId.load(), mUid.load(), master->mChannelQueryId.load(),
                              master->mUserQueryId.load(), master->mChannelSessionId.load(),
                              master->mUserSessionId.load());
  }
  mLogParamsSet = true;
}

// ---- name resolution ---------------------------------------------------------------------------

void ConnHandler::startDnsResolve(const ChannelPtr& channel) {
  std::unique_ptr<std::thread> previous;
  {
    std::lock_guard<std::recursive_mutex> lock(channel->mMutex);
    previous = std::move(channel->mDnsThread);
  }
  // Waits for the earlier look-up without holding the channel's mutex, which that thread needs to
  // store its addresses. Afterwards no older answer can add to the list cleared below.
  if (previous && previous->joinable()) previous->join();

  const std::vector<std::string> domains = serverDomains();
  if (domains.empty()) {
    kiv_error_ext("no center domain to resolve for room: %s", channel->mRoomName);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(channel->mMutex);
  // Moves on by one domain per look-up and wraps around: with 4 domains, index 3 is followed by 0.
  // The next line catches a negative remainder, which an index below -1 would give.
  channel->mDomainIndex = (channel->mDomainIndex + 1) % static_cast<int32_t>(domains.size());
  if (channel->mDomainIndex < 0) channel->mDomainIndex = 0;
  // While the list is empty, a delayed connect event from the previous round fails the bounds
  // check in openCenter and opens nothing.
  channel->mCenterAddrs.clear();
  channel->mAddrIndex = 0;
  {
    // Counted before the thread is created, so the destructor's wait cannot miss one that has not
    // begun to run.
    std::lock_guard<std::mutex> count(mDnsThreadsMutex);
    ++mDnsThreadsRunning;
  }
  channel->mDnsCancel = std::make_shared<DnsCancel>();
  // The thread gets copies of the names and the cancel flag, not the channel. It therefore does
  // not keep the channel alive, and onDnsResolved has to find it again by room name.
  channel->mDnsThread = std::make_unique<std::thread>(
      [this, room = channel->roomName(), domain = domains[static_cast<size_t>(channel->mDomainIndex)],
       cancel = channel->mDnsCancel] { dnsResolveThread(room, domain, cancel); });
}

void ConnHandler::dnsResolveThread(std::string room, std::string domain, std::shared_ptr<DnsCancel> cancel) {
  pthread_setname_np(pthread_self(), "drt");
  bool created = false;
  const DnsAnswer answer =
      resolveIpv4(domain, dnsServerList(), static_cast<int64_t>(mDnsServerCount) * 1000, &created, cancel.get());
  // A cancelled look-up belongs to a session that is ending: nothing to report.
  if (created && !cancel->cancelled()) onDnsResolved(room, domain, answer);
  // Notifying under the mutex keeps the waiting destructor from returning, and from destroying the
  // condition variable, before notify_all has finished.
  std::lock_guard<std::mutex> count(mDnsThreadsMutex);
  --mDnsThreadsRunning;
  mDnsThreadsDone.notify_all();
}

void ConnHandler::onDnsResolved(const std::string& room, const std::string& domain, const DnsAnswer& answer) {
  // The channel may have left the registry during the look-up; the answer is then logged and
  // dropped.
  ChannelPtr channel = findChannel(room);
  if (!channel) {
    kiv_error_ext("dns resolve callback called but channel info is nullptr");
    return;
  }
  if (answer.status != ARES_SUCCESS) {
    kiv_error_ext("dns resolve failed, %s for room: %s", domain.c_str(), room.c_str());
    kiv_upload_aliyun_exception("dns resolve failed, %s", domain.c_str());
    postEvent(makeEvent(room, EVENT_DNS_FAILED), kEventKindNormal);
    return;
  }
  kiv_info_ext("resolve dns %s success for room: %s", answer.name.c_str(), room.c_str());
  std::lock_guard<std::recursive_mutex> lock(channel->mMutex);
  for (uint32_t address : answer.addresses) {
    // Answers beyond kMaxCenterAddrs are ignored. The cut comes before the shuffle, so later
    // answers have no chance of being picked.
    if (channel->mCenterAddrs.size() >= kMaxCenterAddrs) break;
    channel->mCenterAddrs.push_back(CenterAddr{ipv4Text(address), kCenterTcpPort, kCenterUdpPort});
  }
  auto& addrs = channel->mCenterAddrs;
  // Shuffles the addresses so that clients spread over the servers instead of all starting with
  // the first one in the answer.
  if (addrs.size() > 1) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    uint64_t seed = static_cast<uint64_t>(micros) % 2147483647u;
    // The generator multiplies its state, so a state of zero would stay zero; 1 is used instead.
    if (seed == 0) seed = 1;
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(seed));
    const size_t n = addrs.size();
    // Each position swaps with itself or a later one. With 3 addresses, i = 0 draws an offset from
    // 0 to 2 and i = 1 from 0 to 1; the last one has nothing left to swap with.
    for (size_t i = 0; i + 1 < n; ++i) {
      std::uniform_int_distribution<size_t> offset(0, n - 1 - i);
      const size_t k = offset(generator);
      if (k != 0) std::swap(addrs[i], addrs[i + k]);
    }
  }
  const int64_t start = channel->mDnsStartMs.load();
  // A start time of zero means that this look-up is not being timed.
  if (start != 0) {
    channel->mDnsCostMs = static_cast<int32_t>(nowMs() - start);
    if (channel->mDnsCostMs > 0) {
      kiv_info_ext("dns resolve successfully cost %d ms for room: %s", channel->mDnsCostMs, room.c_str());
    }
  }
  // Posted after the addresses are in place, so whoever handles the event finds the complete list.
  postEvent(makeEvent(room, EVENT_DNS_SUCCESS), kEventKindNormal);
}

// Moves to the next resolved address after a back-off, or schedules a new look-up when the list is
// used up. Both delayed events carry mGeneration, so one that outlives its session can be told
// apart.
void ConnHandler::connectNextServer(const ChannelPtr& channel) {
  ChannelConnInfo& c = *channel;
  const uint32_t delay = c.mReconnectDelayMs;
  // With no delay there is no jitter either: a bare rand() would stall the worker for days.
  const uint32_t jitter = delay > 0 ? std::min<uint32_t>(static_cast<uint32_t>(rand()) % delay, 500u) : 0;
  const uint32_t wait = delay + jitter;
  // Raises the delay for the next attempt, up to the maximum. With a delay of 400, a step of 400
  // and a maximum of 1000, the base waits are 400, 800, 1000, 1000. Jitter comes on top and stays
  // below the delay and at most 500 ms: a delay of 2000 gives waits from 2000 to 2500.
  c.mReconnectDelayMs = std::min(c.mReconnectDelayMs + c.mReconnectBackoffMs, c.mMaxReconnectDelayMs);

  CenterAddr next;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> lock(c.mMutex);
    // mAddrIndex is the address tried last: each resolved address is tried once, in order.
    const int32_t n = static_cast<int32_t>(c.mCenterAddrs.size());
    const int32_t candidate = c.mAddrIndex + 1;
    if (n > 0 && candidate >= 0 && candidate < n) {
      c.mAddrIndex = candidate;
      next = c.mCenterAddrs[static_cast<size_t>(candidate)];
      found = true;
    }
  }
  // No address is left: the channel goes idle, and the event asks for a fresh look-up once the
  // same back-off has passed.
  if (!found) {
    c.mStatus = kStatusIdle;
    EventPtr event = makeEvent(c.roomName(), EVENT_DNS_START);
    event->time = nowMs() + wait;
    event->flag = c.mGeneration;
    postEvent(std::move(event), kEventKindNormal);
    return;
  }
  c.mStatus = kStatusConnectingCenter;
  if (wait == 0) {
    openCenter(channel, c.mAddrIndex);
    return;
  }
  // The back-off is a delayed event of this session, not a sleep: the worker goes on serving the
  // other channels and the application's commands meanwhile.
  std::vector<uint8_t> index(4);
  // The index travels with the event, so openCenter can see whether another attempt has moved
  // mAddrIndex on during the wait.
  writeLe32(index.data(), static_cast<uint32_t>(c.mAddrIndex));
  EventPtr event = makeVectorEvent(c.roomName(), EVENT_CONNECT_CENTER, std::move(index));
  event->time = nowMs() + wait;
  event->flag = c.mGeneration;
  postEvent(std::move(event), kEventKindNormal);
}

void ConnHandler::openCenter(const ChannelPtr& channel, int32_t index) {
  ChannelConnInfo& c = *channel;
  CenterAddr next;
  {
    std::lock_guard<std::recursive_mutex> lock(c.mMutex);
    // Only the address this wait was for: a newer resolution or attempt supersedes it.
    if (index != c.mAddrIndex || index < 0 || index >= static_cast<int32_t>(c.mCenterAddrs.size())) return;
    next = c.mCenterAddrs[static_cast<size_t>(index)];
  }
  // TCP and UDP go to the same center host, each on its own port. The endpoints are set before the
  // two opens that use them.
  mSocketService.setRemoteEndpoint(c.mQueryTcpIndex, next.host, static_cast<uint16_t>(next.tcpPort));
  mSocketService.setRemoteEndpoint(c.mQueryUdpIndex, next.host, static_cast<uint16_t>(next.udpPort));
  mSocketService.setTcpKeepAlive(4, 4, 2);
  mSocketService.open(c.mQueryTcpIndex, ChannelKind::kTcpClient);
  mSocketService.open(c.mQueryUdpIndex, ChannelKind::kUdpClient);
  c.mCurrentCenterAddr = next.host + ":" + std::to_string(next.tcpPort);
  // Both queries start together, so their times are measured from the same instant.
  c.mTcpQueryStartMs = c.mUdpQueryStartMs = nowMs();
}

// ---- transport ---------------------------------------------------------------------------------

void ConnHandler::startSocketService() {
  // Makes repeated calls harmless: a running service keeps its settings and callback. On a fresh
  // start the callback is installed before start(), so early events have somewhere to go.
  if (mSocketService.isRunning()) return;
  mSocketService.setConnectTimeoutMs(SocketService::kDefaultConnectTimeoutMs);
  mSocketService.setTcpKeepAlive(4, 4, 2);
  mSocketService.setEventCallback([this](NetworkEvent& event) { onNetworkEvent(event); });
  mSocketService.start();
}

void ConnHandler::setChannelFraming(const ChannelPtr& channel) {
  // Only the two TCP slots need framing, since TCP is a byte stream; UDP datagrams keep their own
  // boundaries.
  mSocketService.setLengthFraming(channel->mQueryTcpIndex, kMaxTcpFrameLength);
  mSocketService.setLengthFraming(channel->mServerTcpIndex, kMaxTcpFrameLength);
}

ChannelPtr ConnHandler::channelForIndex(int index) {
  // Rounds down to the start of the block: with blocks of 4, index 6 gives base 4, and the event
  // belongs to slot 2 of that channel.
  const int base = (index / kChannelBlock) * kChannelBlock;
  std::lock_guard<std::recursive_mutex> lock(mRegistryMutex);
  for (const auto& entry : mRegistry) {
    if (entry.second->mQueryTcpIndex == base) return entry.second;
  }
  return nullptr;
}

// Translates socket events into queue events by slot: 0 is the TCP query, 1 the server's TCP link,
// 2 the server's UDP socket and 3 the UDP query. It should not block, so anything slow is left to
// the worker; only datagrams on slot 2 are processed directly.
void ConnHandler::onNetworkEvent(NetworkEvent& event) {
  ChannelPtr channel = channelForIndex(event.channel);
  // The negative test is needed as well: integer division rounds -1 to block 0, so channelForIndex
  // could return a channel for it.
  if (!channel || event.channel < 0) return;
  ChannelConnInfo& c = *channel;
  const std::string room = c.roomName();
  const int slot = event.channel - c.mQueryTcpIndex;
  const TransportPtr& t = event.transport;

  if (event.kind == kNetOpen) {
    switch (slot) {
      case 0:
        if (event.status != 0) {
          postEvent(makeEvent(room, EVENT_QUERY_TCP_CONNECT_FAILED), kEventKindNormal);
        } else {
          // The transport is stored before the event is posted, so the worker finds it when it
          // handles the connection.
          c.setQueryTcp(t);
          const std::string peer = t->remoteText();
          EventPtr e = makeVectorEvent(room, EVENT_QUERY_TCP_CONNECTED, std::vector<uint8_t>(peer.begin(), peer.end()));
          // The transport's id goes along with the open, packet and close events of this slot, so
          // an event from an earlier connection can be recognised.
          e->transportIndex = static_cast<int32_t>(t->id());
          postEvent(std::move(e), kEventKindNormal);
        }
        break;
      case 1:
        if (event.status != 0) {
          postEvent(makeEvent(room, EVENT_SERVER_CONNECT_FAILED), kEventKindNormal);
        } else {
          c.setServerTcp(t);
          postEvent(makeEvent(room, EVENT_SERVER_CONNECTED), kEventKindNormal);
        }
        break;
      case 2:
        // Neither success nor failure of this slot posts an event; on success the socket is stored
        // for sendUdpPacket and sendProbe.
        if (event.status == 0) {
          c.setServerUdp(t);
          // Zero means that no size was configured, and the system's default is left alone.
          if (c.mUdpSendBufSize != 0) {
            const int size = mSocketService.setSendBufferSize(t, static_cast<int>(c.mUdpSendBufSize));
            if (size >= 0) {
              kiv_info_ext("get udp socket sendbuf size:%d", size);
            } else {
              kiv_info_ext("get udp socket sendbuf size failed. %s", strerror(errno));
            }
          }
        }
        break;
      case 3:
        if (event.status == 0) {
          c.setQueryUdp(t);
          postEvent(makeEvent(room, EVENT_QUERY_UDP_CONNECTED), kEventKindNormal);
        }
        break;
      default: break;
    }
    return;
  }

  if (event.kind == kNetClose) {
    kiv_warning_ext("lost con=%d, status=%d, err=%s", event.channel, event.status,
                    event.status != 0 ? strerror(event.status) : "closed locally");
    // Only the two TCP slots report a close to the worker; a closed UDP socket is just logged.
    if (slot == 0) {
      EventPtr e = makeEvent(room, EVENT_QUERY_TCP_CLOSED);
      e->transportIndex = t ? static_cast<int32_t>(t->id()) : 0;
      postEvent(std::move(e), kEventKindNormal);
    } else if (slot == 1) {
      // The statistics stop on the worker: stopping waits for "cseht", which may be in an
      // application callback or waiting for this very thread.
      postEvent(makeEvent(room, EVENT_SERVER_CLOSED), kEventKindNormal);
    }
    return;
  }

  // Packets.
  const int64_t now = nowMs();
  // The receive times are updated for the media server's slots 1 and 2 but not for the query
  // slots, so center traffic cannot make a silent media server look alive.
  switch (slot) {
    case 0: {
      const int32_t id = t ? static_cast<int32_t>(t->id()) : 0;
      EventPtr e = makeVectorEvent(room, EVENT_QUERY_TCP_PACKET, std::move(event.packet));
      e->transportIndex = id;
      postEvent(std::move(e), kEventKindNormal);
      break;
    }
    case 1:
      c.mLastReceiveMs = now;
      postEvent(makeVectorEvent(room, EVENT_SERVER_TCP_PACKET, std::move(event.packet)), kEventKindNormal);
      break;
    case 2:
      // Only the media server and the current probe targets may talk to this socket.
      if (!c.acceptsUdpSource(event.sourceAddress, event.sourcePort)) return;
      c.mLastReceiveMs = now;
      c.mLastUdpReceiveMs = now;
      // Handled on this thread rather than queued, which keeps media from waiting behind other
      // events.
      onUdpPacket(channel, event.packet.data(), static_cast<int>(event.packet.size()));
      break;
    case 3:
      // Only the center server the query went to.
      if (!t || event.sourceAddress != t->remoteAddress() || event.sourcePort != t->remotePort()) return;
      postEvent(makeVectorEvent(room, EVENT_QUERY_UDP_PACKET, std::move(event.packet)), kEventKindNormal);
      break;
    default: break;
  }
}

void ConnHandler::onUdpPacket(const ChannelPtr& channel, const uint8_t* datagram, int length) {
  if (!channel || datagram == nullptr || length < 2) return;
  // Bit 7 is the marker bit, as in RTP, and is masked off: 0xFD and 0x7D both give type 125. The
  // length check above covers this second byte.
  const uint8_t type = datagram[1] & 0x7F;
  switch (type) {
    case PT_AUDIO:
    case PT_VIDEO:
    case PT_VIDEO_FEC:
    case PT_AUDIO_FEC:
      if (mWantedRole.load() == 1 && channel->mStreamMode.load() == 1) return;  // audio comes over RTMP
      channel->mPacketCmd.dispatchMedia(datagram, length);
      return;
    case PT_STATISTICS:
      if (length < static_cast<int>(kProtocolHeaderSize)) {
        kiv_error_ext("invalid statistics msg received, len: %d", length);
        return;
      }
      // Reports whose 32-bit word at offset 16 is not zero are dropped without a log entry. The
      // rest go straight to the handler with the header cut off.
      if (readLe32(datagram + 16) == 0) {
        if (ChannelEventHandler* handler = channelEvents()) {
          handler->onServerReport(*this, channel, datagram + kProtocolHeaderSize,
                                  length - static_cast<int>(kProtocolHeaderSize));
        }
      }
      return;
    default:
      // The remaining types are copied, because the event outlives the caller's buffer, and go to
      // the worker.
      postEvent(makeUdpMessageEvent(channel->roomName(), EVENT_SERVER_UDP_MESSAGE,
                                    std::vector<uint8_t>(datagram, datagram + length), length),
                kEventKindNormal);
      return;
  }
}

// Copies the bytes, so the caller may reuse its buffer right away. When -1 is returned from the
// argument check, the completion has not been called.
int32_t ConnHandler::writeTcp(const TransportPtr& transport, const uint8_t* bytes, int length,
                              WriteCompletion completion) {
  if (!transport || bytes == nullptr || length <= 0) return -1;
  return mSocketService.write(transport, std::vector<uint8_t>(bytes, bytes + length), std::move(completion));
}

// ---- listener slots ----------------------------------------------------------------------------

void ConnHandler::sendUploadLog(uint8_t* chunk, uint32_t length) {
  // Log chunks are dropped once shutdown has cleared mRunning, and also while there is no master
  // channel.
  if (!mRunning.load()) return;
  ChannelPtr master = getMasterChannel();
  if (!master) return;
  master->mPacketCmd.sendLogPacket(mAppId.load(), static_cast<uint32_t>(currentTimeMs()), chunk,
                                   static_cast<int>(length));
}

// This slot and the three after it differ in the type they pass on. Without an installed handler
// the packet is dropped.
void ConnHandler::onAudio(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) {
  if (ChannelEventHandler* handler = channelEvents()) handler->onMedia(*this, PT_AUDIO, userId, roomId, packet, length);
}

void ConnHandler::onVideo(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) {
  if (ChannelEventHandler* handler = channelEvents()) handler->onMedia(*this, PT_VIDEO, userId, roomId, packet, length);
}

void ConnHandler::onVideoFec(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) {
  if (ChannelEventHandler* handler = channelEvents()) {
    handler->onMedia(*this, PT_VIDEO_FEC, userId, roomId, packet, length);
  }
}

void ConnHandler::onAudioFec(uint32_t userId, uint32_t roomId, const uint8_t* packet, int length) {
  if (ChannelEventHandler* handler = channelEvents()) {
    handler->onMedia(*this, PT_AUDIO_FEC, userId, roomId, packet, length);
  }
}

void ConnHandler::onControlResponse(uint8_t type, uint16_t sequence, uint32_t sendTime, uint32_t roomId,
                                    uint32_t status, uint32_t userId, const uint8_t* payload, int length,
                                    int transport) {
  const char* reject = nullptr;
  if (!isAdmissible(type, transport, &reject)) {
    // A refusal may come without a reason; the message is then dropped silently. Requests below
    // follow the same rule.
    if (reject != nullptr) kiv_error_ext_aliyun("%s", reject);
    return;
  }
  if (ChannelEventHandler* handler = channelEvents()) {
    handler->onControlResponse(*this, type, sequence, sendTime, roomId, status, userId, payload, length, transport);
  }
}

void ConnHandler::onControlRequest(uint8_t type, uint16_t sequence, uint32_t userId, uint32_t roomId,
                                   const uint8_t* payload, int length, int transport) {
  const char* reject = nullptr;
  if (!isAdmissible(type, transport, &reject)) {
    if (reject != nullptr) kiv_error_ext_aliyun("%s", reject);
    return;
  }
  if (ChannelEventHandler* handler = channelEvents()) {
    handler->onControlRequest(*this, type, sequence, userId, roomId, payload, length, transport);
  }
}

// Picks out errors that mean the socket itself is no longer usable, for which sendUdpPacket may
// ask for a reopen. Others, such as EAGAIN or ENOBUFS, can pass on their own and cost one
// datagram.
bool udpSendErrorIsFatal(int error) {
  switch (error) {
    case EBADF:
    case ENOTSOCK:
    case EDESTADDRREQ:
    case EPIPE:
    case EIO: return true;
    default: return false;
  }
}

// Returns 0 when there is nothing to send or no channel or socket to send it on; a negative result
// means that the send itself failed.
int32_t ConnHandler::sendUdpPacket(uint32_t roomId, const uint8_t* bytes, int length) {
  ChannelPtr channel = findChannelByRoomId(roomId);
  if (!channel || bytes == nullptr || length <= 0) return 0;
  TransportPtr udp = channel->serverUdp();
  if (!udp) return 0;
  // Counted before the attempt, so datagrams that fail to go out are included.
  channel->mUdpBytesSent += static_cast<uint32_t>(length);
  int result = 0;
  // A stored server address is given explicitly; without one the datagram goes to the endpoint the
  // socket was opened with.
  if (channel->serverUdpAddress() != 0) {
    result = mSocketService.sendTo(udp, bytes, static_cast<size_t>(length), channel->serverUdpAddress(),
                                   channel->serverUdpPort());
  } else {
    result = mSocketService.sendTo(udp, bytes, static_cast<size_t>(length));
  }
  if (result < 0) {
    // Saved first, since a later call such as logging may overwrite errno.
    const int error = errno;
    if (!udpSendErrorIsFatal(error)) {
      // A full buffer or a passing network hiccup: this one datagram is lost, the socket (and the
      // port the server knows) stays.
      const uint32_t drops = ++channel->mUdpSendDrops;
      // Logs drop 1, then 100, 200 and so on, so a congested link does not flood the log.
      if (drops == 1 || drops % 100 == 0) kiv_warning_ext("udp send dropped %u datagrams, err=%s", drops, strerror(error));
      return result;
    }
    if (channel->mStatus.load() == kStatusJoined && mIsStarted.load()) {
      kiv_warning_ext("udp send error %d, err=%s", result, strerror(error));
      // Reopened on the networking thread: the sender may hold the audio lock.
      mSocketService.requestUdpReopen(udp);
    }
  }
  return result;
}

// Encrypts the frame in place and then queues a copy, so the caller's buffer holds protected bytes
// afterwards and must not be passed in again. An unknown room, a missing key, a short frame or an
// absent TCP link gives -1.
int32_t ConnHandler::sendTcpPacket(uint32_t roomId, uint8_t* frame, int length, WriteCompletion completion) {
  ChannelPtr channel = findChannelByRoomId(roomId);
  if (!channel) return -1;
  // The local reference keeps the key alive during encryption even if the handshake replaces it
  // meanwhile.
  std::shared_ptr<const AesContext> cipher = channel->mHandshake.sessionCipher();
  // Without a session key nothing may leave in plain text.
  if (!cipher || frame == nullptr || length < static_cast<int>(kTcpMinMessageSize)) return -1;
  protectFrame(*cipher, frame, static_cast<size_t>(length));
  return writeTcp(channel->serverTcp(), frame, length, std::move(completion));
}

// ---- statistics slots --------------------------------------------------------------------------

void ConnHandler::sendStatistics(uint32_t roomId, TcpRTPPacketPtr packet) {
  if (!packet) return;
  ChannelPtr channel = findChannelByRoomId(roomId);
  if (!channel) return;
  channel->mPacketCmd.sendStatisticsPacket(mAppId.load(), static_cast<uint32_t>(currentTimeMs()), packet->data(),
                                           static_cast<int>(packet->length()), nullptr);
}

void ConnHandler::sendRtcStat(uint32_t roomId, const uint8_t* bytes, int length) {
  ChannelPtr channel = findChannelByRoomId(roomId);
  // The room may be gone by the time its statistics arrive; they are then dropped, as in the other
  // statistics slots.
  if (!channel) return;
  channel->mPacketCmd.sendCommand(PT_STATISTICS, static_cast<uint32_t>(currentTimeMs()), bytes, length,
                                  kTransportUdp, nullptr);
}

// Sends to a probe target through the server's UDP socket, so the answer arrives on slot 2, where
// acceptsUdpSource lets current targets in. The header is built by hand because the packet goes to
// the given address and not to the media server.
void ConnHandler::sendProbe(uint32_t roomId, uint32_t address, uint16_t port, const uint8_t* bytes, int length) {
  ChannelPtr channel = findChannelByRoomId(roomId);
  if (!channel) return;
  TransportPtr udp = channel->serverUdp();
  if (!udp) return;
  // A missing payload sends the bare header; an oversized one is cut to the space left in the
  // stack buffer, which keeps the memcpy within bounds.
  if (bytes == nullptr || length < 0) length = 0;
  if (static_cast<size_t>(length) > kMaxCommandPayload) length = static_cast<int>(kMaxCommandPayload);
  uint8_t datagram[kProtocolHeaderSize + kMaxCommandPayload];
  ProtocolHeader header;
  header.flags = kFlagsCommand;
  header.payloadType = PT_STATISTICS;
  header.userId = mUid.load();
  header.roomId = roomId;
  writeHeader(header, datagram);
  if (length > 0) memcpy(datagram + kProtocolHeaderSize, bytes, static_cast<size_t>(length));
  mSocketService.sendTo(udp, datagram, kProtocolHeaderSize + static_cast<size_t>(length), address, port);
}

void ConnHandler::onNetStat(uint32_t roomId, uint32_t uid, int txLevel, int rxLevel, const NetQualityRecord& record) {
  ChannelPtr channel = findChannelByRoomId(roomId);
  if (!channel) return;
  if (ChannelEventHandler* handler = channelEvents()) handler->onNetStat(*this, channel, uid, txLevel, rxLevel, record);
}

void ConnHandler::onServerProbeStat(uint32_t roomId, uint32_t address, uint16_t port, const NetQualityRecord& record) {
  ChannelPtr channel = findChannelByRoomId(roomId);
  if (!channel) return;
  if (ChannelEventHandler* handler = channelEvents()) handler->onServerProbeStat(*this, channel, address, port, record);
}

}  // namespace Kiv

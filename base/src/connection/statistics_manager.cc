#include "connection/statistics_manager.h"

#include <concurrentqueue.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log_front.h"

namespace Kiv {

namespace {
constexpr auto kIdleWait = std::chrono::milliseconds(50);
}  // namespace

// Everything the two threads touch. The threads hold it by shared reference, so a thread whose
// manager is destroyed underneath it (from inside a listener call) still has its state to finish on.
struct StatisticsManager::State {
  using MergeQueue = moodycamel::ConcurrentQueue<ClientMessagePtr>;

  std::atomic<bool> running{true};

  // Per-room merge queues: many producers, consumed by "smwt" (and by a flush).
  std::mutex queuesMutex;
  std::map<uint32_t, std::unique_ptr<MergeQueue>> mergeQueues;
  std::atomic<size_t> waitingRecords{0};

  // The packet being filled per room; held by "smwt" while it merges one record.
  std::mutex mergeMutex;
  std::map<uint32_t, TcpRTPPacketPtr> currentPackets;

  // Finished packets. Taken off only under listenerMutex, so a flush sees every packet that is
  // not yet delivered.
  moodycamel::ConcurrentQueue<TcpRTPPacketPtr> sendingQueue;

  // Recursive: a listener call may end in this channel's destruction path, which may unregister.
  std::recursive_mutex listenerMutex;
  std::map<uint32_t, KivStatisticsListener*> listeners;
  std::deque<TcpRTPPacketPtr> held;  // taken off the sending queue while no listener exists

  std::mutex wakeMutex;
  std::condition_variable wake;
  std::mutex sendWakeMutex;
  std::condition_variable sendWake;

  void idle() {
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, kIdleWait, [this] { return !running.load(); });
  }

  void enqueuePacket(TcpRTPPacketPtr packet) {
    sendingQueue.enqueue(std::move(packet));
    sendWake.notify_one();
  }

  // Under listenerMutex.
  size_t takeQueued() {
    size_t n = 0;
    TcpRTPPacketPtr packet;
    while (sendingQueue.try_dequeue(packet)) {
      held.push_back(std::move(packet));
      ++n;
    }
    return n;
  }

  // Under listenerMutex.
  void trimHeld() {
    while (held.size() > StatisticsManager::kMaxHeldPackets) {
      held.pop_front();
      kiv_warning_ext("statistics packet dropped, no listener for %zu packets", held.size());
    }
  }

  std::vector<std::pair<uint32_t, MergeQueue*>> queueList() {
    std::lock_guard<std::mutex> lock(queuesMutex);
    std::vector<std::pair<uint32_t, MergeQueue*>> list;
    for (auto& [room, queue] : mergeQueues) list.emplace_back(room, queue.get());
    return list;
  }

  // Under mergeMutex.
  void merge(uint32_t room, ClientMessagePtr record) {
    if (record->type > kMaxClientMessageType) {
      kiv_error_ext("invalid message type: %d", record->type);
      StatisticsManager::releaseMessage(std::move(record));
      return;
    }
    size_t size = clientMessageSize(*record);
    if (size == 0 || size != record->bytes.size()) {
      kiv_error_ext("invalid message size: %zu, type: %d", record->bytes.size(), record->type);
      return;
    }
    if (TcpRTPPacket::kRecordsOffset + size >= TcpRTPPacket::kMergeLimit) {
      // Can never share a packet; goes alone when the buffer holds it.
      if (auto packet = packetForRecord(*record)) enqueuePacket(std::move(packet));
      return;
    }
    TcpRTPPacketPtr& packet = currentPackets[room];
    if (!packet) packet = std::make_shared<TcpRTPPacket>(room);
    size_t remaining = TcpRTPPacket::kMergeLimit - packet->length();
    if (remaining <= size) {
      // The full packet goes; the record opens the next one.
      enqueuePacket(std::move(packet));
      packet = std::make_shared<TcpRTPPacket>(room);
    }
    packet->append(record->bytes.data(), size);
  }

  bool mergeOne(uint32_t room, MergeQueue* queue) {
    std::lock_guard<std::mutex> lock(mergeMutex);
    ClientMessagePtr record;
    if (!queue->try_dequeue(record)) return false;
    waitingRecords.fetch_sub(1);
    merge(room, std::move(record));
    return true;
  }

  // Under listenerMutex with at least one listener: the room's own listener, else the first. The
  // packet goes out under the listener's room id, so it reaches the channel this manager serves
  // even when it was made before the room id was known.
  void deliver(const TcpRTPPacketPtr& packet) {
    auto it = listeners.find(packet->roomId());
    if (it == listeners.end()) it = listeners.begin();
    it->second->sendStatistics(it->first, packet);
  }

  // Under listenerMutex.
  void deliverHeld() {
    // A manager destroyed from inside a delivery stops delivering at once.
    while (!held.empty() && !listeners.empty() && running.load()) {
      TcpRTPPacketPtr packet = std::move(held.front());
      held.pop_front();
      deliver(packet);
    }
  }

  void mergeLoop() {
    pthread_setname_np(pthread_self(), "smwt");
    kiv_info_ext("statistics merge worker is running");
    while (running.load()) {
      bool took = false;
      for (auto& [room, queue] : queueList()) took |= mergeOne(room, queue);
      if (!took) idle();
    }
    kiv_info_ext("statistics merge worker is ending");
  }

  void sendLoop() {
    pthread_setname_np(pthread_self(), "sswt");
    kiv_info_ext("statistics sending worker is running");
    while (running.load()) {
      bool sent = false;
      {
        std::lock_guard<std::recursive_mutex> lock(listenerMutex);
        takeQueued();
        if (listeners.empty()) {
          trimHeld();  // waits for the first listener, bounded
        } else {
          sent = !held.empty();
          deliverHeld();
        }
      }
      if (!sent) {
        std::unique_lock<std::mutex> lock(sendWakeMutex);
        sendWake.wait_for(lock, kIdleWait, [this] { return !running.load() || sendingQueue.size_approx() != 0; });
      }
    }
    kiv_info_ext("statistics sending worker is ending");
  }
};

StatisticsManager::StatisticsManager() : state_(std::make_shared<State>()) {
  merger_ = std::thread([state = state_] { state->mergeLoop(); });
  sender_ = std::thread([state = state_] { state->sendLoop(); });
}

StatisticsManager::~StatisticsManager() {
  {
    std::lock_guard<std::mutex> lock(state_->wakeMutex);
    state_->running.store(false);
  }
  state_->wake.notify_all();
  {
    std::lock_guard<std::mutex> lock(state_->sendWakeMutex);
  }
  state_->sendWake.notify_all();
  for (std::thread* thread : {&sender_, &merger_}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();  // this thread is inside its own loop; it sees running == false and ends
    } else {
      thread->join();
    }
  }
  // Records and packets left are freed with the state when its last holder lets go.
}

void StatisticsManager::registerListener(uint32_t roomId, KivStatisticsListener* listener) {
  if (listener == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(state_->listenerMutex);
  if (state_->listeners.count(roomId) != 0) return;
  kiv_info_ext("register statistics listener for channel %d", static_cast<int>(roomId));
  state_->listeners[roomId] = listener;
}

void StatisticsManager::unregisterListener(uint32_t roomId) {
  std::lock_guard<std::recursive_mutex> lock(state_->listenerMutex);
  state_->listeners.erase(roomId);
}

void StatisticsManager::flush(uint32_t roomId) {
  State& s = *state_;
  std::lock_guard<std::recursive_mutex> lock(s.listenerMutex);
  if (s.listeners.count(roomId) == 0) return;
  {
    std::lock_guard<std::mutex> mergeLock(s.mergeMutex);
    for (auto& [room, queue] : s.queueList()) {
      ClientMessagePtr record;
      while (queue->try_dequeue(record)) {
        s.waitingRecords.fetch_sub(1);
        s.merge(room, std::move(record));
      }
    }
    s.takeQueued();  // full packets first, in the order they were finished
    for (auto& [room, packet] : s.currentPackets) {
      if (packet && packet->length() > TcpRTPPacket::kRecordsOffset) s.held.push_back(std::move(packet));
    }
    s.currentPackets.clear();
  }
  s.takeQueued();
  s.deliverHeld();
}

void StatisticsManager::pushMessage(ClientMessagePtr record) {
  if (!record) return;
  State& s = *state_;
  switch (record->type) {
    case kMsgJoin:
    case kMsgDns:
    case kMsgCenterConnect:
    case kMsgCenterQuery:
    case kMsgServerConnect:
      if (auto packet = packetForRecord(*record)) s.enqueuePacket(std::move(packet));
      releaseMessage(std::move(record));
      return;
    default:
      break;
  }
  State::MergeQueue* queue;
  {
    std::lock_guard<std::mutex> lock(s.queuesMutex);
    auto& slot = s.mergeQueues[record->roomId];
    if (!slot) slot = std::make_unique<State::MergeQueue>();
    queue = slot.get();
  }
  s.waitingRecords.fetch_add(1);
  queue->enqueue(std::move(record));
}

TcpRTPPacketPtr StatisticsManager::messageToPacket(ClientMessagePtr record) {
  if (!record) return nullptr;
  TcpRTPPacketPtr packet;
  if (record->type == kMsgEvent || record->type == kMsgLeave || record->type == kMsgJoin) {
    packet = packetForRecord(*record);
  }
  releaseMessage(std::move(record));
  return packet;
}

void StatisticsManager::releaseMessage(ClientMessagePtr record) {
  if (record && record->type > kMaxClientMessageType) {
    kiv_error_ext("release invalid message type: %d", record->type);
  }
}

void StatisticsManager::reportJoin(const StatisticsIds& ids, int status, const JoinReportFacts& facts,
                                   KivStatisticsListener* sender) {
  ClientMessagePtr record = newJoinReport(ids, currentTimeMs(), status, DeviceDescription::fromSettings(), facts);
  if (status != 1) {
    pushMessage(std::move(record));
    return;
  }
  TcpRTPPacketPtr packet = messageToPacket(std::move(record));
  if (packet && sender != nullptr) sender->sendStatistics(ids.roomId, std::move(packet));
}

void StatisticsManager::postEventReport(const StatisticsIds& ids, uint16_t kind, const uint8_t* data, size_t length,
                                        KivStatisticsListener* sender) {
  ClientMessagePtr record = newEventReport(ids, currentTimeMs(), kind, data, length);
  if (kind == kEventConnectionInterrupted) {
    pushMessage(std::move(record));
    return;
  }
  TcpRTPPacketPtr packet = messageToPacket(std::move(record));
  if (packet && sender != nullptr) sender->sendStatistics(ids.roomId, std::move(packet));
}

size_t StatisticsManager::pendingPacketCount() const {
  State& s = *state_;
  size_t count = s.sendingQueue.size_approx() + s.waitingRecords.load();
  {
    std::lock_guard<std::recursive_mutex> lock(s.listenerMutex);
    count += s.held.size();
  }
  {
    std::lock_guard<std::mutex> lock(s.mergeMutex);
    for (auto& [room, packet] : s.currentPackets) {
      if (packet && packet->length() > TcpRTPPacket::kRecordsOffset) ++count;
    }
  }
  return count;
}

}  // namespace Kiv

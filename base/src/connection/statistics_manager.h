// StatisticsManager: one per channel record. Records that can wait are merged per room into packets
// below 366 bytes on the merge thread "smwt"; the sending thread "sswt" hands finished packets to
// the registered KivStatisticsListener (the connection handler).
#ifndef KIV_CONNECTION_STATISTICS_MANAGER_H_
#define KIV_CONNECTION_STATISTICS_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "connection/client_message.h"
#include "connection/statistics_listener.h"

namespace Kiv {

class StatisticsManager {
 public:
  // Packets waiting for a listener beyond this count are dropped, oldest first.
  static constexpr size_t kMaxHeldPackets = 64;

  // Starts "smwt", then "sswt".
  StatisticsManager();
  // Stops both threads; a thread that destroys its own manager (the last reference to the channel
  // record dropped inside a listener call) is left to finish on its own instead of joining itself.
  ~StatisticsManager();
  StatisticsManager(const StatisticsManager&) = delete;
  StatisticsManager& operator=(const StatisticsManager&) = delete;

  // Stores `listener` for `roomId` unless the room has one already or `listener` is null. Called at
  // the join acknowledgement. Must not be called under the handler's registry mutex.
  void registerListener(uint32_t roomId, KivStatisticsListener* listener);
  // Removes the room's listener; what is queued then waits for the next registration. Called when
  // the channel leaves or its transports close.
  void unregisterListener(uint32_t roomId);
  // Sends everything waiting (merged records, the partly filled packets, queued packets) through
  // the registered listener on the caller's thread; nothing when `roomId` has no listener. Called
  // at leave while the TCP connection is still up, before unregisterListener. Must not be called
  // under the handler's registry mutex.
  void flush(uint32_t roomId);

  // Takes the record: types 3 to 6 and 0 go out in a packet of their own once a listener exists,
  // every other type is merged.
  void pushMessage(ClientMessagePtr record);

  // The packet for a record sent at once (types 0, 1 and 13); none for other types. The record is
  // released either way.
  static TcpRTPPacketPtr messageToPacket(ClientMessagePtr record);
  static void releaseMessage(ClientMessagePtr record);

  // The join report: status 1 is sent at once through `sender` (for the record's room), status 0 is
  // queued until a listener registers.
  void reportJoin(const StatisticsIds& ids, int status, const JoinReportFacts& facts,
                  KivStatisticsListener* sender);
  // An event report: kind 6 is merged, other kinds are sent at once through `sender`. At most 32
  // bytes of `data` are copied; the rest of the event data is zero.
  void postEventReport(const StatisticsIds& ids, uint16_t kind, const uint8_t* data, size_t length,
                       KivStatisticsListener* sender);

  // Packets and records not yet handed to a listener (for diagnostics and tests).
  size_t pendingPacketCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread merger_;
  std::thread sender_;
};

}  // namespace Kiv

#endif  // KIV_CONNECTION_STATISTICS_MANAGER_H_

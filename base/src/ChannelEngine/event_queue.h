// The connection handler's event queue: a normal lane served in arrival order and a gated lane for
// commands that must wait until the server has acknowledged the join. With both lanes servable the
// events come out in sequence-number order, so the application's order of commands is kept.
#ifndef KIV_CHANNELENGINE_EVENT_QUEUE_H_
#define KIV_CHANNELENGINE_EVENT_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "ChannelEngine/event_object.h"

namespace Kiv {

class EventQueue {
 public:
  // Mode 2: an empty pop waits at most `timeoutMs`; any other mode waits until an event comes.
  static constexpr int32_t kTimedMode = 2;

  EventQueue(int32_t mode, int32_t timeoutMs);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void setTimeout(int32_t timeoutMs);

  // Kind 1 (or any kind while the gate is open) joins the normal lane, kind 2 the gated lane; any
  // other kind while the gate is closed is refused. An empty pointer may be pushed to wake the
  // consumer.
  bool push(EventPtr event, int kind);

  // Takes the next servable event into `out`. False with `out` emptied when the wait ran out.
  bool popDue(EventPtr& out);

  // Does not wake the consumer: newly servable gated events are taken at its next wake-up.
  void setGate(bool open);
  bool gateOpen() const;

  size_t normalSize() const;
  size_t gatedSize() const;

 private:
  bool takeServable(EventPtr& out);

  int32_t mode_;
  int32_t timeoutMs_;
  bool gateOpen_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<EventPtr> normal_;
  std::deque<EventPtr> gated_;
};

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_EVENT_QUEUE_H_

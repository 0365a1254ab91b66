/*
 * Builds the events that travel through EventQueue. Each factory goes through makeEvent, whose new
 * object draws a sequence number and a time, and then fills in its command's arguments. The number
 * is drawn when the event is built, not when it is pushed, so build order decides between the
 * queue's two lanes.
 */
#include "ChannelEngine/event_object.h"

#include <atomic>

#include "foundation/clock.h"

namespace Kiv {
namespace {

// Pre-incremented, so the first event gets 1; the queue counts an empty wake-up event as 0.
std::atomic<uint32_t> g_event_sequence{0};

}  // namespace

EventObject::EventObject()
    : sequence(++g_event_sequence), time(static_cast<int64_t>(monotonicTimeMs())) {}

EventObject::~EventObject() {
  // Runs on whichever thread drops the last reference. A handler that took the resource over has
  // to clear unhandled before that.
  if (unhandled) unhandled();
}

uint32_t peekNextEventSequence() { return g_event_sequence.load() + 1; }

EventPtr makeEvent(const std::string& room, int32_t id) {
  auto event = std::make_shared<EventObject>();
  event->room = room;
  event->id = id;
  return event;
}

EventPtr makeVectorEvent(const std::string& room, int32_t id, std::vector<uint8_t> payload) {
  auto event = makeEvent(room, id);
  // The size is read before the move, which leaves the vector empty.
  event->payloadLength = static_cast<int32_t>(payload.size());
  event->payload = std::move(payload);
  return event;
}

EventPtr makeUdpMessageEvent(const std::string& room, int32_t id, std::vector<uint8_t> payload,
                             int32_t length) {
  auto event = makeEvent(room, id);
  event->payload = std::move(payload);
  event->payloadLength = length;
  return event;
}

EventPtr makeMixingEvent(const std::string& room, int32_t id, int32_t soundId, const std::string& filePath,
                         int32_t loopCount, bool publish, int32_t position, int32_t pitch) {
  auto event = makeEvent(room, id);
  event->soundId = soundId;
  event->filePath = filePath;
  event->loopCount = loopCount;
  event->publish = publish;
  event->position = position;
  event->pitch = pitch;
  return event;
}

EventPtr makeMixingEvent(const std::string& room, int32_t id, int32_t soundId, const char* filePath,
                         int32_t loopCount, int publish, int32_t position, int32_t pitch) {
  // A null path becomes an empty string, and any non-zero publish counts as true.
  return makeMixingEvent(room, id, soundId, std::string(filePath != nullptr ? filePath : ""), loopCount,
                         publish != 0, position, pitch);
}

EventPtr makeAudioLevelEvent(const std::string& room, int32_t type, int32_t value, void* data) {
  auto event = makeEvent(room, EVENT_AUDIO_LEVEL);
  event->audioEventType = type;
  event->audioEventValue = value;
  event->audioEventData = data;
  return event;
}

}  // namespace Kiv

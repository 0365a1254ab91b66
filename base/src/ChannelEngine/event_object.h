// A queued command or report for the connection handler's event worker: the event id, the room it
// concerns and the command's arguments, held by shared pointer from the poster to the worker.
#ifndef KIV_CHANNELENGINE_EVENT_OBJECT_H_
#define KIV_CHANNELENGINE_EVENT_OBJECT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Kiv {

// Event ids. API commands have bit 0x1000 set: the worker runs only those before a join started.
enum ConnEventType : int32_t {
  EVENT_DNS_START = 1025,
  EVENT_DNS_SUCCESS = 1026,
  EVENT_DNS_FAILED = 1027,
  EVENT_QUERY_TCP_CONNECTED = 1028,
  EVENT_QUERY_UDP_CONNECTED = 1029,
  EVENT_QUERY_TCP_CONNECT_FAILED = 1030,
  EVENT_QUERY_TCP_CLOSED = 1031,
  EVENT_QUERY_TCP_PACKET = 1032,
  EVENT_QUERY_UDP_PACKET = 1033,
  EVENT_SERVER_CONNECTED = 1034,
  EVENT_SERVER_CONNECT_FAILED = 1035,
  EVENT_SERVER_CLOSED = 1036,
  EVENT_SERVER_TCP_PACKET = 1037,
  EVENT_RECONNECT = 1038,
  EVENT_CONNECT_CENTER = 1039,
  EVENT_SERVER_UDP_MESSAGE = 1040,
  EVENT_KICKED = 1041,
  EVENT_AUDIO_LEVEL = 2066,
  EVENT_AUDIO_ROUTE = 2067,

  EVENT_UI_JOIN = 4115,
  EVENT_UI_MUTE = 4116,
  EVENT_UI_CHANGE_ROLE = 4117,
  EVENT_UI_LEAVE = 4118,
  EVENT_UI_PLAY_SOUND = 4119,
  EVENT_UI_STOP_SOUND = 4120,
  EVENT_UI_PAUSE_SOUND = 4121,
  EVENT_UI_RESUME_SOUND = 4122,
  EVENT_UI_SET_SOUND_POSITION = 4123,
  EVENT_UI_SET_SOUND_PITCH = 4124,
  EVENT_UI_PLAY_EFFECT = 4125,
  EVENT_UI_STOP_EFFECT = 4126,
  EVENT_UI_STOP_ALL_EFFECTS = 4127,
  EVENT_UI_PAUSE_EFFECT = 4128,
  EVENT_UI_PAUSE_ALL_EFFECTS = 4129,
  EVENT_UI_RESUME_EFFECT = 4130,
  EVENT_UI_RESUME_ALL_EFFECTS = 4131,
  EVENT_UI_START_RECORD = 4132,
  EVENT_UI_STOP_RECORD = 4133,
  EVENT_UI_AUDIO_MODE = 4134,
  EVENT_UI_ENABLE_AUDIO = 4135,
  EVENT_UI_DISABLE_AUDIO = 4136,
  EVENT_UI_ENABLE_VIDEO = 4137,
  EVENT_UI_DISABLE_VIDEO = 4138,
  EVENT_UI_SET_LOCAL_VIEW = 4139,
  EVENT_UI_SET_REMOTE_VIEW = 4140,
  EVENT_UI_SET_LOCAL_RENDER_MODE = 4141,
  EVENT_UI_SET_REMOTE_RENDER_MODE = 4142,
  EVENT_UI_ENABLE_LOCAL_VIDEO = 4143,
  EVENT_UI_DISABLE_LOCAL_VIDEO = 4144,
  EVENT_UI_MUTE_VIDEO = 4145,
  EVENT_UI_START_PREVIEW = 4146,
  EVENT_UI_STOP_PREVIEW = 4147,
  EVENT_UI_SWITCH_CAMERA = 4148,
  EVENT_UI_CAMERA_ZOOM = 4149,
  EVENT_UI_CAMERA_FOCUS = 4150,
  EVENT_UI_CAMERA_EXPOSE = 4151,
  EVENT_UI_CAMERA_TORCH = 4152,
  EVENT_UI_CAMERA_FACE_FOCUS = 4153,
  EVENT_UI_SET_VIDEO_ENCODER_CONF = 4154,
  EVENT_UI_START_CHANNEL_RELAY = 4155,
  EVENT_UI_UPDATE_CHANNEL_RELAY = 4156,
  EVENT_UI_STOP_CHANNEL_RELAY = 4157,

  // Lacks the API bit: dispatched only while a join is under way.
  EVENT_CLOSE_ALL = 16446,
};

inline constexpr int32_t kApiEventBit = 0x1000;

// Lanes of the event queue: kind 1 is served in order, kind 2 waits behind the join gate.
inline constexpr int kEventKindNormal = 1;
inline constexpr int kEventKindGated = 2;

struct RelayDestination {
  std::string room;
  std::string token;
};

struct EventObject {
  int32_t id = 0;
  std::vector<uint8_t> payload;
  int32_t payloadLength = 0;
  int32_t audioEventType = 0;
  int32_t audioEventValue = 0;
  void* audioEventData = nullptr;  // not owned
  std::string room;
  std::string token;
  uint32_t sequence = 0;
  int32_t soundId = 0;
  std::string filePath;
  int32_t loopCount = 0;
  bool publish = false;
  int32_t position = 0;
  int32_t flag = 0;
  int32_t pitch = 0;
  bool audioMode = false;
  // Monotonic milliseconds: the creation time, or the due time of a delayed event.
  int64_t time = 0;
  int32_t transportIndex = 0;
  std::vector<RelayDestination> relayDestinations;
  // What the handler takes over with the event (a view reference): run if the event goes without
  // being handed on, dropped at teardown or never dispatched, so that nothing is left behind.
  std::function<void()> unhandled;

  // Takes the next process-wide sequence number and the current time.
  EventObject();
  ~EventObject();
  EventObject(const EventObject&) = delete;
  EventObject& operator=(const EventObject&) = delete;
};

using EventPtr = std::shared_ptr<EventObject>;

EventPtr makeEvent(const std::string& room, int32_t id);
EventPtr makeVectorEvent(const std::string& room, int32_t id, std::vector<uint8_t> payload);
// For received datagrams: `length` meaningful bytes of `payload`.
EventPtr makeUdpMessageEvent(const std::string& room, int32_t id, std::vector<uint8_t> payload,
                             int32_t length);
EventPtr makeMixingEvent(const std::string& room, int32_t id, int32_t soundId, const std::string& filePath,
                         int32_t loopCount, bool publish, int32_t position, int32_t pitch);
EventPtr makeMixingEvent(const std::string& room, int32_t id, int32_t soundId, const char* filePath,
                         int32_t loopCount, int publish, int32_t position, int32_t pitch);
EventPtr makeAudioLevelEvent(const std::string& room, int32_t type, int32_t value, void* data);

// The sequence number the next event will take (for tests and logs).
uint32_t peekNextEventSequence();

}  // namespace Kiv

#endif  // KIV_CHANNELENGINE_EVENT_OBJECT_H_

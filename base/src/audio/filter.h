// Filters: descriptor records with tables of entry points and methods, instances with numbered
// pins, the links (queues) between pins, method dispatch and notifications.
#ifndef KIV_AUDIO_FILTER_H_
#define KIV_AUDIO_FILTER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audio/message_block.h"

struct Filter;
struct FilterFactory;
struct Ticker;

using FilterFunc = void (*)(Filter* f);
using FilterMethodFunc = int (*)(Filter* f, void* arg);

// Method and event ids: (owner << 16) | (index << 8) | argument size in bytes.
constexpr uint32_t media_method_id(uint32_t owner, uint32_t index, uint32_t arg_size) {
  return (owner << 16) | ((index & 0xff) << 8) | (arg_size & 0xff);
}
inline constexpr uint32_t kMethodOwnerCommon = 2;
// Ids above this are interfaces shared by several filter kinds (owners 0x4001 and up).
inline constexpr uint32_t kMethodInterfaceFloor = 0x4000ffff;

// Common methods (owner 2) that filters may answer.
inline constexpr uint32_t kMethodSetSampleRate = 0x20004;
inline constexpr uint32_t kMethodGetSampleRate = 0x20104;
inline constexpr uint32_t kMethodSetBitrate = 0x20204;
inline constexpr uint32_t kMethodGetBitrate = 0x20304;
inline constexpr uint32_t kMethodGetChannels = 0x20504;
inline constexpr uint32_t kMethodSetChannels = 0x20604;
inline constexpr uint32_t kMethodAddFmtp = 0x20701;
inline constexpr uint32_t kMethodAddAttribute = 0x20801;
inline constexpr uint32_t kMethodGetLatency = 0x20b04;
inline constexpr uint32_t kMethodSetOutputSampleRate = 0x20d04;
inline constexpr uint32_t kMethodSetPayloadPicker = 0x21b08;
inline constexpr uint32_t kMethodSetOutputChannels = 0x21c04;
inline constexpr uint32_t kMethodGetOutputFormat = 0x22010;
inline constexpr uint32_t kMethodSetInputFormat = 0x22110;

struct FilterMethod {
  uint32_t id;  // 0 ends the table
  FilterMethodFunc method;
};

enum FilterCategory : uint32_t {
  kFilterOther = 0,
  kFilterEncoder = 1,
  kFilterDecoder = 2,
  kFilterEncoderAlt = 3,  // accepted by the encoder lookup
  kFilterDecoderAlt = 4,  // accepted by the decoder lookup
};

// Descriptor flags.
inline constexpr uint32_t kFilterFlagPump = 1u << 0;         // processed every tick
inline constexpr uint32_t kFilterFlagRegistered = 1u << 31;  // set by the factory

// Shared by filters only ever created by name or by their sound device.
inline constexpr uint32_t kFilterGenericId = 1;

struct FilterDesc {
  uint32_t id;
  const char* name;
  const char* text;
  uint32_t category;
  const char* encoding;  // codecs only
  int input_count;
  int output_count;
  FilterFunc init;
  FilterFunc preprocess;
  FilterFunc process;
  FilterFunc postprocess;
  FilterFunc uninit;
  const FilterMethod* methods;
  std::atomic<uint32_t> flags;
};

struct Link;

struct FilterEndpoint {
  Filter* filter;
  int pin;
};

// The queue between an output pin and an input pin, owned by the two pin slots that point to it.
struct Link {
  MessageQueue q;
  FilterEndpoint src;
  FilterEndpoint dst;
};

// A link with no filters on either end, for driving a filter by hand (private helper filters).
void link_init_detached(Link* link);

using FilterNotifyFunc = void (*)(void* user_data, Filter* f, uint32_t event_id, void* arg);

struct FilterNotifyCallback {
  FilterNotifyFunc fn;
  void* user_data;
  bool synchronous;  // stored only: every callback runs at once
};

struct Filter {
  FilterDesc* desc;
  std::mutex lock;  // the instance lock, for the filter's own code
  std::vector<Link*> inputs;
  std::vector<Link*> outputs;
  FilterFactory* factory;
  void* data;  // private state, set by init
  Ticker* ticker;
  std::vector<FilterNotifyCallback> notify_callbacks;
  uint32_t last_tick;
  uint8_t visited;
};

// Creates an instance of a descriptor for a factory (init runs); the factory's creators call it.
Filter* filter_new(FilterDesc* desc, FilterFactory* factory);
// Uninit and free. Does not unlink: callers unlink first.
void filter_destroy(Filter* f);

int filter_link(Filter* src, int out_pin, Filter* dst, int in_pin);
int filter_unlink(Filter* src, int out_pin, Filter* dst, int in_pin);

// The queue feeding input pin `pin`, or null when the pin is unlinked or out of range.
MessageQueue* filter_input_queue(Filter* f, int pin);
MessageQueue* filter_output_queue(Filter* f, int pin);
// Puts a block on an output pin; a block for an unlinked pin is freed.
void filter_output_put(Filter* f, int pin, MessageBlock* block);

// Chain builder: one begin, then one call per filter.
struct GraphConnectHelper {
  Filter* last;
  int last_pin;
};
void graph_connect_begin(GraphConnectHelper* h);
int graph_connect_next(GraphConnectHelper* h, Filter* f, int in_pin, int out_pin);
int graph_disconnect_next(GraphConnectHelper* h, Filter* f, int in_pin, int out_pin);

// Every filter reachable from `f` through its linked inputs and outputs, depth first, each once.
std::vector<Filter*> filter_find_neighbours(Filter* f);

int filter_call_method(Filter* f, uint32_t id, void* arg);
int filter_call_method_noarg(Filter* f, uint32_t id);
bool filter_has_method(const Filter* f, uint32_t id);
bool filter_implements_interface(const Filter* f, uint32_t owner);

void filter_add_notify_callback(Filter* f, FilterNotifyFunc fn, void* user_data, bool synchronous);
void filter_clear_notify_callbacks(Filter* f);
void filter_notify(Filter* f, uint32_t event_id, void* arg);

// Typed access to a filter's private state.
template <typename T>
T* filter_state(Filter* f) {
  return static_cast<T*>(f->data);
}

// Ticker readings for a filter while it runs: ticker time (ms) and tick counter; 0 when detached.
uint64_t filter_ticker_time(const Filter* f);
uint32_t filter_ticker_ticks(const Filter* f);
int filter_ticker_interval(const Filter* f);

#endif  // KIV_AUDIO_FILTER_H_

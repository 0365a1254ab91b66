/*
 * Builds filters from their descriptors, joins their pins with queues, and routes method calls and
 * events. A link sits in both the source's output slot and the destination's input slot, so the
 * two are set and cleared together. A block put on an output pin is therefore what the neighbour
 * reads from its input queue. Nothing here takes the filter's lock; handlers such as the
 * recorder's lock for themselves.
 */
#include "audio/filter.h"

#include "audio/media_runtime.h"
#include "audio/ticker.h"

// The pin slots and the factory are set before init runs, so init may use them. Value
// initialisation leaves ticker null and visited 0.
Filter* filter_new(FilterDesc* desc, FilterFactory* factory) {
  auto* f = new Filter{};
  f->desc = desc;
  if (desc->input_count > 0) f->inputs.assign(static_cast<size_t>(desc->input_count), nullptr);
  if (desc->output_count > 0) f->outputs.assign(static_cast<size_t>(desc->output_count), nullptr);
  f->factory = factory;
  if (desc->init) desc->init(f);
  return f;
}

void filter_destroy(Filter* f) {
  if (!f) return;
  if (f->desc->uninit) f->desc->uninit(f);
  delete f;
}

void link_init_detached(Link* link) {
  queue_init(&link->q);
  link->src = {nullptr, -1};
  link->dst = {nullptr, -1};
}

int filter_link(Filter* src, int out_pin, Filter* dst, int in_pin) {
  if (!src || !dst || out_pin < 0 || in_pin < 0) return -1;
  if (out_pin >= src->desc->output_count || in_pin >= dst->desc->input_count) return -1;
  // A pin holds one link at most; a taken pin at either end fails the call and changes nothing.
  if (src->outputs[static_cast<size_t>(out_pin)] || dst->inputs[static_cast<size_t>(in_pin)])
    return -1;
  auto* link = static_cast<Link*>(media_malloc0(sizeof(Link)));
  queue_init(&link->q);
  link->src = {src, out_pin};
  link->dst = {dst, in_pin};
  src->outputs[static_cast<size_t>(out_pin)] = link;
  dst->inputs[static_cast<size_t>(in_pin)] = link;
  return 0;
}

int filter_unlink(Filter* src, int out_pin, Filter* dst, int in_pin) {
  if (!src || !dst || out_pin < 0 || in_pin < 0) return -1;
  if (out_pin >= src->desc->output_count || in_pin >= dst->desc->input_count) return -1;
  Link* link = src->outputs[static_cast<size_t>(out_pin)];
  // Both ends must hold this same link, so naming two pins linked elsewhere fails. Blocks still
  // queued are dropped with the link.
  if (!link || dst->inputs[static_cast<size_t>(in_pin)] != link) return -1;
  src->outputs[static_cast<size_t>(out_pin)] = nullptr;
  dst->inputs[static_cast<size_t>(in_pin)] = nullptr;
  queue_flush(&link->q);
  media_free(link);
  return 0;
}

MessageQueue* filter_input_queue(Filter* f, int pin) {
  if (pin < 0 || pin >= static_cast<int>(f->inputs.size())) return nullptr;
  Link* l = f->inputs[static_cast<size_t>(pin)];
  return l ? &l->q : nullptr;
}

MessageQueue* filter_output_queue(Filter* f, int pin) {
  if (pin < 0 || pin >= static_cast<int>(f->outputs.size())) return nullptr;
  Link* l = f->outputs[static_cast<size_t>(pin)];
  return l ? &l->q : nullptr;
}

void filter_output_put(Filter* f, int pin, MessageBlock* block) {
  if (MessageQueue* q = filter_output_queue(f, pin))
    queue_put(q, block);
  else
    block_free_chain(block);
}

void graph_connect_begin(GraphConnectHelper* h) {
  h->last = nullptr;
  h->last_pin = -1;
}

int graph_connect_next(GraphConnectHelper* h, Filter* f, int in_pin, int out_pin) {
  // The first call after begin only records the filter. Passing A, B, C links A to B, then B to C,
  // each time from the out_pin given with the earlier filter. On failure the links already made
  // stay.
  if (h->last && filter_link(h->last, h->last_pin, f, in_pin) != 0) return -1;
  h->last = f;
  h->last_pin = out_pin;
  return 0;
}

int graph_disconnect_next(GraphConnectHelper* h, Filter* f, int in_pin, int out_pin) {
  if (h->last && filter_unlink(h->last, h->last_pin, f, in_pin) != 0) return -1;
  h->last = f;
  h->last_pin = out_pin;
  return 0;
}

namespace {

void walk_neighbours(Filter* f, std::vector<Filter*>& found) {
  // The mark ends the recursion on loops and on the way back through a link. It lives in the
  // filter, so two walks must not run over one graph at once, and filter_find_neighbours has to
  // clear it.
  if (!f || f->visited) return;
  f->visited = 1;
  found.push_back(f);
  for (Link* l : f->inputs)
    if (l) walk_neighbours(l->src.filter, found);
  for (Link* l : f->outputs)
    if (l) walk_neighbours(l->dst.filter, found);
}

// The recorder, id 14, accepts 0xe0100 because its upper half is 14, but not the player's 0xd0100,
// whose upper half is 13.
bool owner_is_own_common_or_interface(const Filter* f, uint32_t id) {
  uint32_t owner = id >> 16;
  return owner == kMethodOwnerCommon || id > kMethodInterfaceFloor || owner == f->desc->id;
}

constexpr uint32_t kDecoderSetPayloadPicker = 0x40070110;
constexpr uint32_t kCommonSetPayloadPicker = 0x21b08;

}  // namespace

std::vector<Filter*> filter_find_neighbours(Filter* f) {
  std::vector<Filter*> found;
  walk_neighbours(f, found);
  for (Filter* n : found) n->visited = 0;
  return found;
}

int filter_call_method(Filter* f, uint32_t id, void* arg) {
  const FilterMethod* table = f->desc->methods;
  if (!table) return -1;
  if (id == kDecoderSetPayloadPicker) {
    // A filter without the interface id is asked through the common one instead.
    if (!filter_has_method(f, id)) id = kCommonSetPayloadPicker;
  } else if (!owner_is_own_common_or_interface(f, id)) {
    return -1;
  }
  for (const FilterMethod* m = table; m->id != 0 || m->method; ++m) {
    // A row with a foreign owner ends the search, so rows after it cannot be reached. A result of
    // -1 can mean no such method or a handler that failed.
    if (!owner_is_own_common_or_interface(f, m->id)) return -1;
    if (m->id == id) return m->method ? m->method(f, arg) : -1;
  }
  return -1;
}

int filter_call_method_noarg(Filter* f, uint32_t id) { return filter_call_method(f, id, nullptr); }

// Looks for the exact id, without the fallback of filter_call_method, which may succeed where this
// returns false.
bool filter_has_method(const Filter* f, uint32_t id) {
  for (const FilterMethod* m = f->desc->methods; m && (m->id != 0 || m->method); ++m)
    if (m->id == id) return true;
  return false;
}

bool filter_implements_interface(const Filter* f, uint32_t owner) {
  for (const FilterMethod* m = f->desc->methods; m && (m->id != 0 || m->method); ++m)
    if ((m->id >> 16) == owner) return true;
  return false;
}

void filter_add_notify_callback(Filter* f, FilterNotifyFunc fn, void* user_data, bool synchronous) {
  f->notify_callbacks.push_back({fn, user_data, synchronous});
}

void filter_clear_notify_callbacks(Filter* f) { f->notify_callbacks.clear(); }

void filter_notify(Filter* f, uint32_t event_id, void* arg) {
  // Callbacks run on the calling thread in the order added. They must not add or clear callbacks
  // on this filter, which would invalidate the loop.
  for (const FilterNotifyCallback& cb : f->notify_callbacks) cb.fn(cb.user_data, f, event_id, arg);
}

uint64_t filter_ticker_time(const Filter* f) { return f->ticker ? ticker_get_time(f->ticker) : 0; }

uint32_t filter_ticker_ticks(const Filter* f) { return f->ticker ? ticker_get_ticks(f->ticker) : 0; }

int filter_ticker_interval(const Filter* f) {
  // Without a ticker this gives the default interval, where the time and tick readings give 0.
  return f->ticker ? ticker_get_interval(f->ticker) : kTickerDefaultIntervalMs;
}

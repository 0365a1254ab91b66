/*
 * Runs graphs of filters in fixed time steps. Each pass starts at the source filters in the
 * execution list and follows the output links, and a filter reached before its upstream is
 * postponed to a forced round. The ticker thread holds the ticker's lock during a pass and gives
 * it up while waiting for the next target time. Attaching prepares filters before their sources
 * enter the list, and detaching takes the sources out before the filters are wound down. A second
 * lock covers the clock, which a tick source can shift to follow a sound card.
 */
#include "audio/ticker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>

#include "audio/filter.h"
#include "audio/media_runtime.h"
#include "foundation/log_core.h"

namespace {

uint64_t monotonic_now(void*) { return media_get_cur_time_ms(); }
void monotonic_sleep(void*, int ms) { media_sleep_ms(ms); }

constexpr TickerClock kMonotonicClock = {monotonic_now, monotonic_sleep, nullptr, nullptr};

// A pass can take less than a millisecond, which the whole-millisecond clock would count as zero
// load.
double monotonic_ms_fractional() {
  MediaTimespec ts = media_get_cur_time();
  return static_cast<double>(ts.sec) * 1000.0 + static_cast<double>(ts.nsec) / 1e6;
}

// The ticker's clock: the base clock, corrected by the tick source when there is one.
uint64_t clock_now_locked(const Ticker* t) {
  // The caller holds clock_lock, since the tick source can be replaced while the ticker runs.
  uint64_t base = t->clock.now_ms(t->clock.ctx);
  return t->tick_source ? tick_source_corrected_time(t->tick_source, base) : base;
}

// Waits until ticker time `target` on the ticker's clock; returns how late that is (>= 0).
int default_wait(Ticker* t, uint64_t target) {
  std::unique_lock<std::mutex> clock_guard(t->clock_lock);
  int64_t now = static_cast<int64_t>(clock_now_locked(t));
  // Signed, so that a target already passed gives a negative distance instead of a huge unsigned
  // one.
  int64_t ahead = static_cast<int64_t>(t->origin_ms + target) - now;
  while (ahead > 0 && t->run.load(std::memory_order_acquire)) {
    // The lock is dropped for the sleep so that changing the tick source need not wait for it.
    // Time is read again afterwards because a wake can end the sleep early and the correction may
    // have moved meanwhile.
    clock_guard.unlock();
    t->clock.sleep_ms(t->clock.ctx, static_cast<int>(ahead));
    clock_guard.lock();
    now = static_cast<int64_t>(clock_now_locked(t));
    ahead = static_cast<int64_t>(t->origin_ms + target) - now;
  }
  return ahead < 0 ? static_cast<int>(-ahead) : 0;
}

bool has_queued_input(const Filter* f) {
  for (const Link* l : f->inputs)
    if (l && !queue_empty(&l->q)) return true;
  return false;
}

int queued_input_blocks(const Filter* f) {
  int n = 0;
  for (const Link* l : f->inputs)
    if (l) n += l->q.count;
  return n;
}

// Runs a filter at most once per pass, then goes depth first into the filters it feeds. With
// sources A and B both feeding M, A reaches M first and M is postponed; B then reaches it with
// both inputs done and M runs, so the forced round finds nothing left to do for it.
void run_filter(uint32_t pass, Filter* f, bool force, std::vector<Filter*>& pending) {
  if (f->last_tick == pass) return;
  for (const Link* l : f->inputs) {
    if (!l || l->src.filter->last_tick == pass) continue;
    if (!force) {
      pending.insert(pending.begin(), f);
      return;
    }
    // A forced filter runs although an upstream has not. This is what gets a loop of filters
    // going, where each would otherwise wait for the other.
    break;
  }
  // Marked before the outputs are followed, so a loop that leads back here ends at the first
  // check.
  f->last_tick = pass;
  const FilterDesc* d = f->desc;
  if (d->process) {
    // Sources and pump filters get exactly one call per pass, even with nothing queued; other
    // filters are called only while input waits.
    if (f->inputs.empty() || (d->flags.load(std::memory_order_relaxed) & kFilterFlagPump)) {
      d->process(f);
    } else {
      // A filter is expected to consume all of its input in one call; one that leaves its input
      // untouched would otherwise hold the ticker here for ever.
      while (has_queued_input(f)) {
        int before = queued_input_blocks(f);
        d->process(f);
        if (queued_input_blocks(f) >= before) break;
      }
    }
  }
  for (Link* l : f->outputs)
    if (l) run_filter(pass, l->dst.filter, force, pending);
}

// The pending lists of a pass, one per forcing depth, kept by the thread that runs passes so that
// a pass does not allocate. A deque: growing it for a deeper level keeps the shallower lists,
// which the deeper call is reading, in place.
std::deque<std::vector<Filter*>>& pending_lists() {
  thread_local std::deque<std::vector<Filter*>> lists;
  return lists;
}

// Runs the given filters, then the postponed ones one level deeper. A forced round postpones
// nothing, so the recursion ends there. Each level needs its own list because the deeper call
// iterates over the shallower one.
void run_graphs(uint32_t pass, const std::vector<Filter*>& filters, bool force, size_t depth) {
  std::deque<std::vector<Filter*>>& lists = pending_lists();
  if (lists.size() <= depth) lists.emplace_back();
  std::vector<Filter*>& pending = lists[depth];
  pending.clear();
  for (Filter* f : filters) run_filter(pass, f, force, pending);
  if (!pending.empty()) run_graphs(pass, pending, true, depth + 1);
  pending.clear();
}

// One pass under the lock (held by the caller): tick counter, graphs, load.
void run_one_pass_locked(Ticker* t) {
  // The counter starts at 1, so the first pass is number 2 and cannot match the 0 that attaching
  // puts in last_tick.
  uint32_t pass = t->ticks.fetch_add(1, std::memory_order_relaxed) + 1;
  double t0 = monotonic_ms_fractional();
  run_graphs(pass, t->execution, false, 0);
  double t1 = monotonic_ms_fractional();
  double load = t->load_percent.load(std::memory_order_relaxed);
  // Moving average in percent of the interval. A 2 ms pass in a 10 ms interval is 20 %, which
  // lifts a load of 0 to 2.
  t->load_percent.store(load * 0.9 + ((t1 - t0) * 100.0 / t->interval_ms) * 0.1,
                        std::memory_order_relaxed);
}

void set_thread_priority(Ticker* t) {
  if (t->priority <= kTickerPriorityNormal) return;
  int policy = t->priority >= kTickerPriorityRealtime ? SCHED_FIFO : SCHED_RR;
  sched_param param{};
  param.sched_priority = sched_get_priority_max(policy);
  int rc = pthread_setschedparam(pthread_self(), policy, &param);
  // Without the right to use a real-time policy, the thread asks for the strongest nice value
  // instead.
  if (rc == EPERM) {
    if (setpriority(PRIO_PROCESS, 0, -20) != 0)
      log_debug_printf("ticker %s: could not raise priority", t->name.c_str());
  }
}

void thread_body(Ticker* t) {
  set_thread_priority(t);
  t->thread_id.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
  t->ticks.store(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(t->clock_lock);
    // Taken again on the thread itself, so that the time spent starting it does not count as
    // lateness.
    t->origin_ms = clock_now_locked(t);
  }
  std::unique_lock<std::mutex> guard(t->lock);
  while (t->run.load(std::memory_order_acquire)) {
    run_one_pass_locked(t);
    guard.unlock();
    // Targets are counted from the origin, not from the last wake-up, so delays do not add up. If
    // the first pass ends at 25 ms, targets 10 and 20 are 15 and 5 ms late and run without
    // sleeping, and the thread then waits for 30.
    uint64_t target = t->time_ms.fetch_add(static_cast<uint64_t>(t->interval_ms)) +
                      static_cast<uint64_t>(t->interval_ms);
    int lateness = default_wait(t, target);
    // Only lateness that is still growing and exceeds five intervals is recorded, so catching up
    // does not overwrite the event with smaller values.
    if (lateness > t->previous_lateness_ms && lateness > 5 * t->interval_ms) {
      std::lock_guard<std::mutex> g(t->clock_lock);
      t->late_event = {lateness, t->clock.now_ms(t->clock.ctx)};
    }
    guard.lock();
    t->current_lateness_ms.store(lateness, std::memory_order_relaxed);
    t->previous_lateness_ms = lateness;
  }
}

Ticker* ticker_new(const TickerParams* params, const TickerClock& clock, bool start_thread) {
  auto* t = new Ticker;
  if (params) {
    t->priority = params->priority;
    if (params->name) t->name = params->name;
  }
  t->clock = clock;
  t->origin_ms = clock.now_ms(clock.ctx);
  // Started last, because the thread reads the fields set above.
  if (start_thread) t->thread = std::thread(thread_body, t);
  return t;
}

void attach_graph(Ticker* t, Filter* f, std::vector<Filter*>& sources) {
  if (f->ticker) return;
  for (Filter* n : filter_find_neighbours(f)) {
    n->ticker = t;
    // A pass number left from an earlier ticker could equal one of this ticker's and make the
    // filter miss that pass.
    n->last_tick = 0;
    if (n->desc->preprocess) n->desc->preprocess(n);
    if (n->desc->input_count == 0) sources.push_back(n);
  }
}

}  // namespace

const TickerClock& ticker_monotonic_clock() { return kMonotonicClock; }

Ticker* ticker_create() { return ticker_new(nullptr, kMonotonicClock, true); }

Ticker* ticker_create_with_params(const TickerParams* params) {
  return ticker_new(params, kMonotonicClock, true);
}

Ticker* ticker_create_with_clock(const TickerParams* params, const TickerClock& clock,
                                 bool start_thread) {
  return ticker_new(params, clock, start_thread);
}

void ticker_destroy(Ticker* t) {
  if (!t) return;
  {
    std::lock_guard<std::mutex> g(t->lock);
    t->run.store(false, std::memory_order_release);
  }
  // The thread needs the lock to finish its pass, so it is joined only after the lock is released.
  if (t->clock.wake) t->clock.wake(t->clock.ctx);
  if (t->thread.joinable()) t->thread.join();
  delete t;
}

int ticker_attach(Ticker* t, Filter* f) {
  Filter* const list[] = {f, nullptr};
  return ticker_attach_multiple(t, list);
}

int ticker_attach_multiple(Ticker* t, Filter* const* filters) {
  std::vector<Filter*> sources;
  for (; *filters; ++filters) attach_graph(t, *filters, sources);
  // The lock is taken only to extend the list; preprocess has already run without holding up the
  // graphs in progress.
  std::lock_guard<std::mutex> g(t->lock);
  t->execution.insert(t->execution.end(), sources.begin(), sources.end());
  return 0;
}

int ticker_detach(Ticker* t, Filter* f) {
  if (!f->ticker) return 0;
  std::vector<Filter*> graph;
  {
    std::lock_guard<std::mutex> g(t->lock);
    graph = filter_find_neighbours(f);
    bool has_source = false;
    for (Filter* n : graph) {
      if (n->desc->input_count != 0) continue;
      has_source = true;
      t->execution.erase(std::remove(t->execution.begin(), t->execution.end(), n),
                         t->execution.end());
    }
    if (!has_source) return -1;
  }
  // Having held the lock means no pass is still running, and with the sources gone no later pass
  // reaches these filters, so postprocess needs no lock.
  for (Filter* n : graph) {
    if (n->desc->postprocess) n->desc->postprocess(n);
    n->ticker = nullptr;
  }
  return 0;
}

void ticker_run_pass(Ticker* t) {
  {
    std::lock_guard<std::mutex> g(t->lock);
    run_one_pass_locked(t);
  }
  // Advanced after the pass, as in the thread, so filters see the time at which their pass began.
  t->time_ms.fetch_add(static_cast<uint64_t>(t->interval_ms));
}

void ticker_set_tick_source(Ticker* t, TickSource* source) {
  std::lock_guard<std::mutex> g(t->clock_lock);
  t->tick_source = source;
  // Moves the origin so that ticker time continues without a jump: with the new clock at 5000 and
  // ticker time 1200, the origin becomes 3800.
  t->origin_ms = clock_now_locked(t) - t->time_ms.load();
}

uint64_t ticker_get_time(const Ticker* t) { return t->time_ms.load(std::memory_order_relaxed); }
uint32_t ticker_get_ticks(const Ticker* t) { return t->ticks.load(std::memory_order_relaxed); }
int ticker_get_interval(const Ticker* t) { return t->interval_ms; }
double ticker_get_average_load(const Ticker* t) {
  return t->load_percent.load(std::memory_order_relaxed);
}

TickerLateEvent ticker_get_late_event(Ticker* t) {
  std::lock_guard<std::mutex> g(t->clock_lock);
  return t->late_event;
}

int ticker_get_current_lateness(const Ticker* t) {
  return t->current_lateness_ms.load(std::memory_order_relaxed);
}

const char* ticker_get_name(const Ticker* t) { return t->name.c_str(); }

TickSource* tick_source_new() { return new TickSource; }
void tick_source_destroy(TickSource* s) { delete s; }

double tick_source_update(TickSource* s, uint64_t samples, int rate) {
  return tick_source_update_at(s, samples, rate, media_get_cur_time_ms());
}

// Compares the clock with the duration of the captured samples. If 48000 samples at 48 kHz arrive
// at 5000 ms, the offset is 4000; 96000 samples at 6010 ms then differ by 4010, and the 10 ms
// excess moves the skew from 0 to 0.1.
double tick_source_update_at(TickSource* s, uint64_t samples, int rate, uint64_t now_ms) {
  int64_t card_ms = rate > 0 ? static_cast<int64_t>(samples * 1000 / static_cast<uint64_t>(rate)) : 0;
  int64_t difference = static_cast<int64_t>(now_ms) - card_ms;
  if (s->count.load(std::memory_order_relaxed) == 0)
    s->offset_ms.store(difference, std::memory_order_relaxed);
  double skew = s->skew_ms.load(std::memory_order_relaxed) * 0.99 +
                static_cast<double>(difference - s->offset_ms.load(std::memory_order_relaxed)) * 0.01;
  s->skew_ms.store(skew, std::memory_order_release);
  s->count.fetch_add(1, std::memory_order_relaxed);
  return skew;
}

uint64_t tick_source_corrected_time(const TickSource* s, uint64_t now_ms) {
  double skew = s->skew_ms.load(std::memory_order_acquire);
  // A skew of 27.4 sets the clock back by 20 ms and one of -9 changes nothing. A positive skew
  // means the card runs slow, so passes come later.
  int64_t step = static_cast<int64_t>(std::trunc(skew / 10.0)) * 10;
  return static_cast<uint64_t>(static_cast<int64_t>(now_ms) - step);
}

// The scheduler of the media graphs: one thread per ticker that wakes every 10 ms of its clock and
// runs every filter of the attached graphs once, each after the filters feeding it.
#ifndef KIV_AUDIO_TICKER_H_
#define KIV_AUDIO_TICKER_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Filter;

inline constexpr int kTickerDefaultIntervalMs = 10;

enum TickerPriority : int { kTickerPriorityNormal = 0, kTickerPriorityHigh = 1, kTickerPriorityRealtime = 2 };

struct TickerParams {
  int priority;
  const char* name;
};

// Where a ticker reads the time and how it sleeps. The default is the monotonic clock and
// nanosleep; tests substitute a virtual clock so scenarios run without real sleeping.
struct TickerClock {
  uint64_t (*now_ms)(void* ctx);
  void (*sleep_ms)(void* ctx, int ms);
  void (*wake)(void* ctx);  // interrupts a sleep in progress; may be null
  void* ctx;
};
const TickerClock& ticker_monotonic_clock();

// A clock that follows a sound card: written by the card's capture thread, read by the ticker.
struct TickSource {
  std::atomic<int64_t> offset_ms{0};  // the first difference seen
  std::atomic<double> skew_ms{0.0};   // averaged
  std::atomic<uint64_t> count{0};
};

struct TickerLateEvent {
  int lateness_ms;
  uint64_t time_ms;  // monotonic time when recorded
};

struct Ticker {
  std::mutex lock;                // held while graphs run and while the execution list changes
  std::vector<Filter*> execution;  // source filters of every attached graph, in attach order
  std::thread thread;
  int interval_ms = kTickerDefaultIntervalMs;
  std::atomic<uint32_t> ticks{1};
  std::atomic<uint64_t> time_ms{0};  // ticker time

  std::mutex clock_lock;  // guards the clock choice and the origin
  uint64_t origin_ms = 0;
  TickSource* tick_source = nullptr;  // null: the base clock
  TickerClock clock{};

  std::string name = "Thread";
  std::atomic<double> load_percent{0.0};
  int priority = kTickerPriorityNormal;
  TickerLateEvent late_event{0, 0};  // under clock_lock
  std::atomic<int> current_lateness_ms{0};
  int previous_lateness_ms = 0;      // ticker thread only
  std::atomic<pid_t> thread_id{0};
  std::atomic<bool> run{true};
};

Ticker* ticker_create();
Ticker* ticker_create_with_params(const TickerParams* params);
// The same with another clock (tests, benchmarks). With start_thread false no thread runs and
// passes happen only through ticker_run_pass.
Ticker* ticker_create_with_clock(const TickerParams* params, const TickerClock& clock,
                                 bool start_thread);
// Stops the thread and frees the ticker. Graphs must be detached first.
void ticker_destroy(Ticker* t);

// Attaches the whole graph reachable from `f`; a filter already attached to a ticker is skipped.
int ticker_attach(Ticker* t, Filter* f);
// The same for a null-terminated list of filters, one graph each.
int ticker_attach_multiple(Ticker* t, Filter* const* filters);
// 0 when `f` is not attached or its graph was detached; -1 (nothing done) when the graph has no
// source filter.
int ticker_detach(Ticker* t, Filter* f);

// Runs one pass and advances ticker time by one interval without waiting; for tickers created
// without a thread.
void ticker_run_pass(Ticker* t);

void ticker_set_tick_source(Ticker* t, TickSource* source);

uint64_t ticker_get_time(const Ticker* t);
uint32_t ticker_get_ticks(const Ticker* t);
int ticker_get_interval(const Ticker* t);
double ticker_get_average_load(const Ticker* t);
TickerLateEvent ticker_get_late_event(Ticker* t);
int ticker_get_current_lateness(const Ticker* t);
const char* ticker_get_name(const Ticker* t);

TickSource* tick_source_new();
void tick_source_destroy(TickSource* s);
// Feeds the total number of samples captured so far at `rate`; returns the averaged skew in ms.
double tick_source_update(TickSource* s, uint64_t samples, int rate);
double tick_source_update_at(TickSource* s, uint64_t samples, int rate, uint64_t now_ms);
// The source's clock: now - (averaged skew truncated toward zero to a multiple of 10 ms).
uint64_t tick_source_corrected_time(const TickSource* s, uint64_t now_ms);

#endif  // KIV_AUDIO_TICKER_H_

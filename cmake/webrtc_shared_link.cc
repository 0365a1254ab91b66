// Local definitions that let the static WebRTC archive live inside a shared library.
// See WebRtcSharedLink.cmake for why each of them exists.

#include <netinet/in.h>
#include <stdio.h>

#include "api/task_queue/task_queue_base.h"
#include "rtc_base/synchronization/yield_policy.h"

// glibc data symbols the archive references directly; --wrap routes them here.
extern "C" {
extern FILE* __real_stdout;
extern FILE* __real_stderr;
FILE* __wrap_stdout = nullptr;
FILE* __wrap_stderr = nullptr;
// `extern`: a const object has internal linkage even inside extern "C" braces.
extern const struct in6_addr __wrap_in6addr_any = IN6ADDR_ANY_INIT;
extern const struct in6_addr __wrap_in6addr_loopback = IN6ADDR_LOOPBACK_INIT;

__attribute__((constructor(101))) static void kiv_init_wrapped_stdio() {
  __wrap_stdout = __real_stdout;
  __wrap_stderr = __real_stderr;
}
}

// task_queue_base.cc and yield_policy.cc use initial-exec TLS; these replace them.
namespace webrtc {
namespace {
thread_local TaskQueueBase* current_task_queue = nullptr;
}  // namespace

TaskQueueBase* TaskQueueBase::Current() { return current_task_queue; }

TaskQueueBase::CurrentTaskQueueSetter::CurrentTaskQueueSetter(TaskQueueBase* task_queue)
    : previous_(current_task_queue) {
  current_task_queue = task_queue;
}

TaskQueueBase::CurrentTaskQueueSetter::~CurrentTaskQueueSetter() {
  current_task_queue = previous_;
}
}  // namespace webrtc

namespace rtc {
namespace {
thread_local YieldInterface* current_yield_policy = nullptr;
}  // namespace

ScopedYieldPolicy::ScopedYieldPolicy(YieldInterface* policy)
    : previous_(current_yield_policy) {
  current_yield_policy = policy;
}

ScopedYieldPolicy::~ScopedYieldPolicy() { current_yield_policy = previous_; }

void ScopedYieldPolicy::YieldExecution() {
  if (YieldInterface* policy = current_yield_policy)
    policy->YieldExecution();
}
}  // namespace rtc

#include "ChannelEngine/event_queue.h"

#include <chrono>

namespace Kiv {

EventQueue::EventQueue(int32_t mode, int32_t timeoutMs) : mode_(mode), timeoutMs_(timeoutMs) {}

EventQueue::~EventQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  normal_.clear();
  gated_.clear();
}

void EventQueue::setTimeout(int32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeoutMs_ = timeoutMs;
}

bool EventQueue::push(EventPtr event, int kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kind == kEventKindNormal || gateOpen_) {
    normal_.push_back(std::move(event));
  } else if (kind == kEventKindGated) {
    gated_.push_back(std::move(event));
  } else {
    return false;
  }
  cv_.notify_one();
  return true;
}

// Called with the mutex held.
bool EventQueue::takeServable(EventPtr& out) {
  std::deque<EventPtr>* lane = nullptr;
  if (gateOpen_) {
    if (!normal_.empty() && !gated_.empty()) {
      // An empty wake-up event counts as sequence 0, so it never waits behind gated events.
      uint32_t normal_seq = normal_.front() ? normal_.front()->sequence : 0;
      uint32_t gated_seq = gated_.front() ? gated_.front()->sequence : 0;
      lane = gated_seq < normal_seq ? &gated_ : &normal_;
    } else if (!normal_.empty()) {
      lane = &normal_;
    } else if (!gated_.empty()) {
      lane = &gated_;
    }
  } else if (!normal_.empty()) {
    lane = &normal_;
  }
  if (lane == nullptr) return false;
  out = std::move(lane->front());
  lane->pop_front();
  return true;
}

bool EventQueue::popDue(EventPtr& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The time-out is due one period after the wait began, however many pushes (gated ones that
  // stay queued, or spurious wake-ups) come in between: the periodic work never starves.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (takeServable(out)) return true;
    if (mode_ != kTimedMode) {
      cv_.wait(lock);
      continue;
    }
    if (timeoutMs_ <= 0) {
      out.reset();
      return false;
    }
    const auto due = start + std::chrono::milliseconds(timeoutMs_);
    if (std::chrono::steady_clock::now() >= due || cv_.wait_until(lock, due) == std::cv_status::timeout) {
      if (takeServable(out)) return true;
      out.reset();
      return false;
    }
  }
}

void EventQueue::setGate(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  gateOpen_ = open;
}

bool EventQueue::gateOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gateOpen_;
}

size_t EventQueue::normalSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return normal_.size();
}

size_t EventQueue::gatedSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gated_.size();
}

}  // namespace Kiv

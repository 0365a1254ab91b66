/*
 * Keeps one stream connection alive on a thread of its own and hands its audio messages to a
 * listener. The thread opens a connection when there is none, otherwise reads from it, and drops
 * it for a fresh one when reads keep failing for longer than the pull time-out. The controlling
 * side shares a State object with the thread: `running` ends the loop, `mutex` guards the
 * settings, and `connectionMutex` guards the pointer through which stop() cuts a blocked call
 * short. The listener has to be set before start().
 */
#include "connection/rtmp_puller.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>

#include "connection/rtmp_client.h"
#include "foundation/clock.h"
#include "foundation/log_front.h"

namespace Kiv {
namespace {

// Shared by all pullers in the process. The pull loop reads the pull time-out afresh at each
// check, while an open connection keeps the values it was opened with.
std::atomic<uint32_t> g_connect_timeout_ms{500};
std::atomic<uint32_t> g_pull_timeout_ms{5000};

int64_t nowMs() { return static_cast<int64_t>(monotonicTimeMs()); }

}  // namespace

void setRtmpTimeouts(uint32_t connectTimeoutMs, uint32_t pullTimeoutMs) {
  g_connect_timeout_ms.store(connectTimeoutMs);
  g_pull_timeout_ms.store(pullTimeoutMs);
}

uint32_t rtmpConnectTimeoutMs() { return g_connect_timeout_ms.load(); }
uint32_t rtmpPullTimeoutMs() { return g_pull_timeout_ms.load(); }

// Shared by the puller and its thread, so that a thread left to finish on its own never touches a
// destroyed puller.
struct KivRtmpPuller::State {
  // URL, authorization parameter, user id, room id, listener, and the creation of a connection.
  std::mutex mutex;
  int32_t roomId = 0;
  std::string url;
  std::string authParam;
  int32_t userId = 0;
  // Not owned. The thread calls it after releasing `mutex`, so it must outlive the last callback.
  KivRtmpDataListener* listener = nullptr;

  std::atomic<bool> running{false};
  // The open connection; interrupt() reaches it from the controlling thread.
  std::mutex connectionMutex;
  std::shared_ptr<RtmpClient> connection;

  // Pull thread only (set by start before the thread exists).
  int64_t lastFailureReportMs = 0;
  int64_t readFailureStartMs = 0;
  int64_t lastAudioMs = 0;

  // Ends the thread's sleeps early on stop.
  std::mutex sleepMutex;
  std::condition_variable sleepWake;

  void sleepWhileRunning(int ms) {
    std::unique_lock<std::mutex> lock(sleepMutex);
    sleepWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running.load(); });
  }

  // The returned copy keeps the client alive for the caller even if the connection is dropped
  // meanwhile.
  std::shared_ptr<RtmpClient> currentConnection() {
    std::lock_guard<std::mutex> lock(connectionMutex);
    return connection;
  }

  // The pointer is taken out under the lock but released outside it, because closing may wait for
  // the network and stop() needs the same lock to reach the connection.
  void destroyConnection(bool log = true) {
    std::shared_ptr<RtmpClient> gone;
    {
      std::lock_guard<std::mutex> lock(connectionMutex);
      gone.swap(connection);
    }
    if (gone) {
      gone.reset();
      if (log) kiv_info_ext("kiv stream destroyed");
    }
  }

  // Copies the target first and calls it without the lock, so a listener may call setUrl() from
  // the callback without deadlock.
  void reportFailure() {
    KivRtmpDataListener* target = nullptr;
    int32_t room = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      target = listener;
      room = roomId;
    }
    if (target != nullptr && running.load()) target->onRtmpFailure(room);
  }

  int open();
  void run();
};

int KivRtmpPuller::State::open() {
  if (currentConnection()) {
    kiv_error_ext("kiv stream is already started");
    return 0;
  }
  auto client = std::make_shared<RtmpClient>();
  {
    // Only the creation: the worker may set a new URL while the connection is being made.
    std::lock_guard<std::mutex> lock(mutex);
    std::string full = url;
    if (!authParam.empty()) full += "?" + authParam;
    if (!client->create(full)) {
      kiv_error_ext("kiv stream create failed");
      return -1;
    }
  }
  {
    // Published before the blocking handshake, so that stop() can interrupt it.
    std::lock_guard<std::mutex> connectionLock(connectionMutex);
    connection = client;
  }
  // A stop that came before the connection was published could not cut it short.
  if (!running.load()) {
    destroyConnection(false);
    return -1;
  }
  kiv_info_ext("kiv stream is created");
  // A setting of 0 becomes 1, since setTimeouts() refuses anything lower; the upper bound keeps
  // the cast to int in range.
  const int timeoutMs = static_cast<int>(std::clamp<uint32_t>(rtmpConnectTimeoutMs(), 1, 600000));
  const int silenceMs = static_cast<int>(std::clamp<uint32_t>(rtmpPullTimeoutMs(), 1, 600000));
  bool ok = client->setTimeouts(timeoutMs, silenceMs);
  if (!ok) {
    kiv_error_ext("set kiv stream timeout failed");
  } else if (!(ok = client->handshake())) {
    kiv_error_ext("kiv stream handshake failed");
  } else {
    kiv_info_ext("kiv stream handshake success");
    if (!(ok = client->connectApp())) {
      kiv_error_ext("kiv stream connect failed");
    } else {
      kiv_info_ext("kiv stream connect success");
      if ((ok = client->playStream())) {
        kiv_info_ext("kiv stream play success");
        return 0;
      }
      kiv_error_ext("kiv stream play failed");
    }
  }
  destroyConnection(false);
  return -1;
}

void KivRtmpPuller::State::run() {
  pthread_setname_np(pthread_self(), "rplt");
  // A write on a connection the server dropped must fail with EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  kiv_info_ext("the kiv stream pulling thread is running");
  while (running.load()) {
    std::shared_ptr<RtmpClient> client = currentConnection();
    if (!client) {
      if (open() != 0) {
        const int64_t now = nowMs();
        // start() sets this clock to the current time, so with 5000 ms the first report comes only
        // after more than five seconds of failed opens, and later ones are spaced likewise.
        if (now - lastFailureReportMs > static_cast<int64_t>(rtmpPullTimeoutMs())) {
          lastFailureReportMs = now;
          kiv_error_ext("init kiv stream audio failed");
          reportFailure();
        }
        sleepWhileRunning(500);
      }
      continue;
    }
    RtmpClient::Message message;
    if (client->readMessage(&message)) {
      // A message of any type ends the run of failed reads, but only audio moves `lastAudioMs`.
      readFailureStartMs = 0;
      if (message.type == RtmpClient::kAudioMessage) {
        lastAudioMs = nowMs();
        KivRtmpDataListener* target = nullptr;
        int32_t room = 0;
        {
          std::lock_guard<std::mutex> lock(mutex);
          target = listener;
          room = roomId;
        }
        // The data is valid only until the next read, so the listener must use or copy it before
        // returning.
        if (target != nullptr && running.load()) target->onRtmpData(room, message.data, message.size);
      }
      continue;
    }
    if (!running.load()) break;
    const int64_t now = nowMs();
    const uint32_t pullTimeout = rtmpPullTimeoutMs();
    // The first failed read only starts the clock. If that was at 1000 with a 5000 ms time-out,
    // the first failed read after 6000 drops the connection, and the next pass opens a new one.
    if (readFailureStartMs != 0 && now - readFailureStartMs > static_cast<int64_t>(pullTimeout)) {
      kiv_error_ext("pull kiv stream audio failed in %us", pullTimeout);
      // The local reference goes first; otherwise the client would outlive destroyConnection().
      client.reset();
      destroyConnection();
      lastFailureReportMs = now;
      readFailureStartMs = 0;
    } else if (readFailureStartMs == 0) {
      readFailureStartMs = now;
    }
    if (now - lastAudioMs > static_cast<int64_t>(pullTimeout)) {
      // Moving the audio clock forward limits this report to one per time-out while the silence
      // lasts.
      lastAudioMs = now;
      kiv_error_ext("pull kiv stream audio failed in %us", pullTimeout);
      reportFailure();
    }
    // A broken client fails its reads at once, so without this pause the loop would spin until the
    // time-out.
    sleepWhileRunning(100);
  }
  destroyConnection();
  lastFailureReportMs = nowMs();
  readFailureStartMs = 0;
  kiv_info_ext("the kiv stream pulling thread is ending");
}

KivRtmpPuller::KivRtmpPuller() : state_(std::make_shared<State>()) {}

KivRtmpPuller::~KivRtmpPuller() { stop(); }

// Refused while running, so the room and listener stay fixed while the loop is active.
int KivRtmpPuller::setListener(int32_t roomId, KivRtmpDataListener* listener) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->running.load()) {
    kiv_error_ext("set kiv stream listener failed");
    return -1;
  }
  state_->roomId = roomId;
  state_->listener = listener;
  return 0;
}

// Allowed while running, but used only by the next open; the current connection stays as it is.
void KivRtmpPuller::setUrl(const std::string& url, const std::string& authParam, int32_t userId) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->url = url;
  state_->authParam = authParam;
  state_->userId = userId;
}

int KivRtmpPuller::start() {
  std::lock_guard<std::mutex> control(controlMutex_);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->running.load()) {
    kiv_info_ext("the kiv stream pulling thread is already running");
    return 0;
  }
  // Set before the thread exists, because run() would leave its loop at once on false.
  state_->running.store(true);
  const int64_t now = nowMs();
  state_->readFailureStartMs = 0;
  state_->lastAudioMs = now;
  state_->lastFailureReportMs = now;
  // The thread holds its own reference to the state, so it may outlive the puller.
  std::shared_ptr<State> state = state_;
  thread_ = std::make_unique<std::thread>([state] { state->run(); });
  return 0;
}

void KivRtmpPuller::stop() {
  std::lock_guard<std::mutex> control(controlMutex_);
  if (!state_->running.load()) return;
  // Must come before the connection is looked up below: either stop() finds the published client
  // and interrupts it, or open() sees `running` false after publishing.
  state_->running.store(false);
  {
    // Pairs with the sleeper's predicate check, so the wake-up cannot fall between check and wait.
    std::lock_guard<std::mutex> sleepLock(state_->sleepMutex);
  }
  state_->sleepWake.notify_all();
  if (std::shared_ptr<RtmpClient> c = state_->currentConnection()) c->interrupt();
  if (thread_) {
    kiv_info_ext("waiting kiv stream thread finish");
    // A listener may call stop() from its callback on the pull thread, which cannot join itself.
    // From any other thread the join waits for a running callback, so the caller must not hold a
    // lock the listener needs.
    if (thread_->get_id() == std::this_thread::get_id()) {
      thread_->detach();
    } else if (thread_->joinable()) {
      thread_->join();
    }
    thread_.reset();
    kiv_info_ext("kiv stream thread finished");
  }
}

bool KivRtmpPuller::isRunning() const { return state_->running.load(); }

}  // namespace Kiv

// Helpers shared by the log-service tests: a capture of log-core lines and a scripted stand-in for
// the upload transport.
#ifndef KIV_TESTS_NATIVE_LOG_SERVICE_LOG_SERVICE_TEST_SUPPORT_H_
#define KIV_TESTS_NATIVE_LOG_SERVICE_LOG_SERVICE_TEST_SUPPORT_H_

#include <lz4.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log_core.h"
#include "foundation/log_producer.h"
#include "log_service_peer.h"
#include "support/log_capture.h"

namespace kiv_test {

using namespace std::chrono_literals;

// A transport that records what it is given and answers from a script (then with success).
class ScriptedTransport {
 public:
  // One call as the transport saw it, with the group already unpacked and decoded. The caller's
  // data is copied, so a test can look at it after the producer is gone.
  struct Post {
    Kiv::LogServiceTarget target;
    Kiv::LogPostOption option;
    kiv_peer::ReceivedGroup group;
    std::chrono::steady_clock::time_point at;
  };

  // The returned function keeps a pointer to this object, which must therefore outlive the
  // producer that calls it.
  Kiv::LogPostFunction function() {
    return [this](const Kiv::LogServiceTarget& target, const Kiv::LogGroupBuffer& buffer,
                  const Kiv::LogPostOption* option, const Kiv::LogSenderMonitor*) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait gives up the mutex, so hold(false) and the other methods still work while a post
      // is held. Afterwards the lock is kept to the end, and posts are recorded one at a time.
      released_.wait(lock, [this] { return !held_; });
      // The time is taken after the wait, so for a held post it is the moment of release and not
      // of the call.
      Post post{target, option != nullptr ? *option : Kiv::LogPostOption{}, {}, std::chrono::steady_clock::now()};
      std::string raw(buffer.raw_length, '\0');
      if (post.option.compress_type == Kiv::kLogCompressLz4) {
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(buffer.data), raw.data(),
                                    static_cast<int>(buffer.length), static_cast<int>(raw.size()));
        // LZ4 returns a negative number on bad input and otherwise the size it produced, so this
        // catches corrupt data as well as a wrong raw_length. The post is still recorded, with the
        // error noted in the group.
        if (n != static_cast<int>(raw.size())) post.group.error = "lz4";
      } else {
        raw.assign(reinterpret_cast<const char*>(buffer.data), buffer.length);
      }
      if (post.group.error.empty() && !kiv_peer::DecodeLogGroup(raw, &post.group)) post.group.error = "decode";
      posts_.push_back(std::move(post));
      // The post has already been added, so the ids start with "id1".
      Kiv::LogPostResult result{200, "", "id" + std::to_string(posts_.size())};
      if (!script_.empty()) {
        result = script_.front();
        script_.pop_front();
      }
      changed_.notify_all();
      return result;
    };
  }

  void script(std::vector<Kiv::LogPostResult> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces whatever was left of an earlier script. Each post uses up one result.
    script_.assign(results.begin(), results.end());
  }
  // While held, posts wait (so groups pile up in the producer).
  void hold(bool held) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = held;
    }
    released_.notify_all();
  }
  bool waitForPosts(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts the posts since the object was made, not since the last call, and returns false when
    // the time runs out.
    return changed_.wait_for(lock, timeout, [&] { return posts_.size() >= count; });
  }
  std::vector<Post> posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable released_;
  bool held_ = false;
  std::deque<Kiv::LogPostResult> script_;
  std::vector<Post> posts_;
};

// Send results as the producer reports them.
class ResultLog {
 public:
  Kiv::LogSendCallback callback() {
    return [this](const Kiv::LogSendResult& result) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result);
      }
      changed_.notify_all();
    };
  }
  // Waits for a result after which the group is not tried again.
  bool waitForFinal(size_t finals, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t count = 0;
      // A group that fails twice and then succeeds gives three results but counts once, because
      // the first two are marked for another try.
      for (const auto& result : results_) count += result.will_retry ? 0 : 1;
      return count >= finals;
    });
  }
  std::vector<Kiv::LogSendResult> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Kiv::LogSendResult> results_;
};

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_LOG_SERVICE_LOG_SERVICE_TEST_SUPPORT_H_

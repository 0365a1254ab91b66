// Doubles around the mixer manager: a listener that records the reports, an audio engine that
// records the music-mode switches, a room engine that hands out recording players (or none, as
// before a join), players that can pull PCM on their own thread as the audio engine's sources do,
// and a WAV writer.
#ifndef KIV_TESTS_NATIVE_MIXER_MIXER_TEST_SUPPORT_H_
#define KIV_TESTS_NATIVE_MIXER_MIXER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ChannelEngine/mixer_manager.h"
#include "ChannelEngine/sound_card.h"
#include "null_engines.h"

namespace kiv_test {

using namespace std::chrono_literals;

// Waits up to `timeout` for `done()`, polling.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout = 10000ms) {
  // The condition is tested before the deadline, so `done()` runs at least once even with a zero
  // timeout, and once more after the last sleep. The steady clock keeps the wait immune to changes
  // of the system time.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Reports as text: "sound 0", "effect 7".
class RecordingListener : public Kiv::MixerListener {
 public:
  void onSoundStateChanged(int state) override { add("sound " + std::to_string(state)); }
  void onEffectFinished(int effectId) override { add("effect " + std::to_string(effectId)); }

  // Swapping under the lock moves each report out exactly once: one that arrives during the call
  // lands either in this result or in the next.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(reports_);
    return out;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // Counts what is stored now, so reports already removed by `take()` do not count towards `n`.
  // Returns at once if enough are there, and false on timeout.
  bool waitForCount(size_t n, std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
  }

 private:
  void add(std::string report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

// Records the music-mode switches as "music 1" / "quality 1".
class MusicModeEngine : public NullAudioEngine {
 public:
  void setMusicPlaying(bool playing) override { add(std::string("music ") + (playing ? "1" : "0")); }
  void improveAudioQuality(bool music) override { add(std::string("quality ") + (music ? "1" : "0")); }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

 private:
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Meant for comparison with a whole `take()` result, so the order counts and an extra or repeated
// switch makes the vectors differ.
inline const std::vector<std::string> kMusicOn = {"music 1", "quality 1"};
inline const std::vector<std::string> kMusicOff = {"music 0", "quality 0"};

// What a player went through; outlives the player (the mixer item owns and deletes it).
struct PlayerRecord {
  // Guards the fields that change while the player lives, since the pump thread and the test both
  // touch them. `publish`, `sampleRate` and `channels` are set before the record is shared and
  // stay fixed; `destroyed` is atomic and needs no lock.
  std::mutex mutex;
  bool publish = false;
  int sampleRate = 0;
  int channels = 0;
  Kiv::DataObserver* observer = nullptr;
  int64_t observerId = -1;
  std::vector<int> volumes;
  std::vector<bool> pauses;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> destroyed{false};
  std::vector<uint8_t> pulled;  // what the pump thread got

  // -1 means that no volume has been set yet.
  int lastVolume() {
    std::lock_guard<std::mutex> lock(mutex);
    return volumes.empty() ? -1 : volumes.back();
  }
  size_t pulledBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return pulled.size();
  }
  std::vector<uint8_t> pulledCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return pulled;
  }
};

// A channel player; with a pump it pulls `frameBytes` every `period` from its own thread while
// started, the way an application-fed source asks its data callback.
class RecordingPlayer : public Kiv::ChannelPlayer {
 public:
  RecordingPlayer(std::shared_ptr<PlayerRecord> record, int frameBytes, std::chrono::milliseconds period)
      : record_(std::move(record)), frameBytes_(frameBytes), period_(period) {}
  ~RecordingPlayer() override {
    // The pump uses this object's members, and destroying a joinable std::thread terminates the
    // process, so the join comes first. Once `destroyed` reads true, this player makes no more
    // observer calls.
    stopPump();
    record_->destroyed.store(true);
  }

  int setDataObserver(Kiv::DataObserver* observer, int64_t observerId) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    // The pump copies the observer once when it begins, so a later change would go unnoticed; it
    // is refused instead.
    if (record_->started) return -1;
    record_->observer = observer;
    record_->observerId = observerId;
    return 0;
  }
  int start() override {
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->started = true;
    }
    // The joinable check keeps a repeated start from assigning over a running thread, which would
    // terminate the process. With `frameBytes_` 0 no thread is made.
    if (frameBytes_ > 0 && !pump_.joinable()) pump_ = std::thread([this] { pumpLoop(); });
    return 0;
  }
  // Pushed data is refused, so PCM enters the record only through the observer.
  int write(const uint8_t* data, int length) override { return -1; }
  int pause(bool paused) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    // Only noted: the pump keeps asking the observer while paused.
    record_->pauses.push_back(paused);
    return 0;
  }
  int stop() override {
    // Joined before the record is locked, because the pump takes the same mutex to append its data
    // and a join under it could deadlock.
    stopPump();
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->stopped = true;
    return 0;
  }
  int setVolume(int volume) override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->volumes.push_back(volume);
    return 0;
  }

 private:
  // Waits for an `onData` call in progress and the sleep after it. The caller must therefore not
  // hold a lock the observer needs, nor be the pump thread itself. Calling it again does nothing.
  void stopPump() {
    running_.store(false);
    if (pump_.joinable()) pump_.join();
  }
  void pumpLoop() {
    std::vector<uint8_t> frame(static_cast<size_t>(frameBytes_));
    Kiv::DataObserver* observer;
    int64_t id;
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      observer = record_->observer;
      id = record_->observerId;
    }
    while (running_.load()) {
      // The observer is called without the record's lock, so tests can read the record meanwhile.
      // `frame` is reused between rounds, hence it is appended only when `onData` returns true;
      // otherwise old bytes could be recorded again.
      if (observer != nullptr && observer->dataEnabled(id) &&
          observer->onData(frame.data(), frameBytes_, id)) {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->pulled.insert(record_->pulled.end(), frame.begin(), frame.end());
      }
      std::this_thread::sleep_for(period_);
    }
  }

  std::shared_ptr<PlayerRecord> record_;
  const int frameBytes_;
  const std::chrono::milliseconds period_;
  // Never set back to true, so a player pumps for one start only.
  std::atomic<bool> running_{true};
  std::thread pump_;
};

// Hands out recording players, or none while `joined` is false (as the engine does before a join).
class PlayerEngine : public NullChannelEngine {
 public:
  std::atomic<bool> joined{true};
  std::atomic<bool> refusePublish{false};
  // 0: players do not pull by themselves.
  std::atomic<int> pumpFrameMs{0};

  Kiv::ChannelPlayer* createChannelPlayer(int sampleRate, int channels) override {
    return make(false, sampleRate, channels);
  }
  Kiv::ChannelPlayer* createChannelPublishPlayer(int sampleRate, int channels) override {
    if (refusePublish.load()) return nullptr;
    return make(true, sampleRate, channels);
  }

  std::vector<std::shared_ptr<PlayerRecord>> players() {
    std::lock_guard<std::mutex> lock(mutex_);
    return players_;
  }
  // Searches from the newest back, and may return the record of a player already destroyed. Null
  // if none of that kind was made.
  std::shared_ptr<PlayerRecord> lastPlayer(bool publish) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = players_.rbegin(); it != players_.rend(); ++it) {
      if ((*it)->publish == publish) return *it;
    }
    return nullptr;
  }
  size_t livePlayers() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (auto& p : players_) n += p->destroyed.load() ? 0 : 1;
    return n;
  }

 private:
  Kiv::ChannelPlayer* make(bool publish, int sampleRate, int channels) {
    // A refused request leaves no record, so `players()` lists only players really handed out.
    if (!joined.load()) return nullptr;
    auto record = std::make_shared<PlayerRecord>();
    record->publish = publish;
    record->sampleRate = sampleRate;
    record->channels = channels;
    const int ms = pumpFrameMs.load();
    // Two bytes per sample: 48000 Hz, 2 channels and 10 ms give 1920 bytes. The period below is
    // half the frame time, here 5 ms, so the pump pulls about twice as fast as real time.
    const int frame_bytes = ms > 0 ? sampleRate * channels * 2 * ms / 1000 : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    players_.push_back(record);
    return new RecordingPlayer(record, frame_bytes, std::chrono::milliseconds(ms > 0 ? ms / 2 : 1));
  }
  std::mutex mutex_;
  std::vector<std::shared_ptr<PlayerRecord>> players_;
};

// ---- Files ----

// Every file handed out by tempPath, for removeTempFiles.
inline std::vector<std::string>& tempFiles() {
  // One list for the whole program, as the function is inline. It has no lock, so use it from one
  // thread at a time.
  static std::vector<std::string> files;
  return files;
}

inline std::string tempPath(const std::string& name) {
  const char* dir = std::getenv("KIV_TEST_TMPDIR");
  std::string base = dir ? dir : "/tmp";
  std::string cmd = "mkdir -p '" + base + "'";
  EXPECT_EQ(0, std::system(cmd.c_str()));
  // The process id keeps test processes running side by side apart; within one process, the same
  // name gives the same path.
  std::string path = base + "/mixer_" + name + "_" + std::to_string(::getpid()) + ".wav";
  tempFiles().push_back(path);
  return path;
}

inline void removeTempFiles() {
  // The result is ignored, so a path that was never written does no harm.
  for (const auto& path : tempFiles()) std::remove(path.c_str());
  tempFiles().clear();
}

// Lowest byte first: 44100 (0xAC44) in 4 bytes becomes 44 AC 00 00. `bytes` may be at most 4, the
// width of `value`.
inline void putLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV file with `samples` (interleaved); returns the PCM bytes as written.
inline std::vector<uint8_t> writeWav(const std::string& path, int rate, int channels,
                                     const std::vector<int16_t>& samples) {
  std::vector<uint8_t> pcm(samples.size() * 2);
  std::memcpy(pcm.data(), samples.data(), pcm.size());
  std::string h = "RIFF";
  // The size field leaves out its own 8-byte chunk head: 36 is the rest of the 44-byte header. 100
  // samples make 200 PCM bytes and a value of 236.
  putLe(h, static_cast<uint32_t>(36 + pcm.size()), 4);
  h += "WAVEfmt ";
  putLe(h, 16, 4);
  putLe(h, 1, 2);
  putLe(h, static_cast<uint32_t>(channels), 2);
  putLe(h, static_cast<uint32_t>(rate), 4);
  // Bytes per second, then bytes per sample frame: 48000 Hz stereo gives 192000 and 4.
  putLe(h, static_cast<uint32_t>(rate * channels * 2), 4);
  putLe(h, static_cast<uint32_t>(channels * 2), 2);
  putLe(h, 16, 2);
  h += "data";
  putLe(h, static_cast<uint32_t>(pcm.size()), 4);
  // Closed when the function returns, so the caller can open the finished file at once.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(h.data(), static_cast<std::streamsize>(h.size()));
  f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
  return pcm;
}

// Pseudo-random samples, so that any reordering, loss or duplication of bytes shows.
inline std::vector<int16_t> noiseSamples(size_t count, uint32_t seed) {
  std::vector<int16_t> out(count);
  // Unsigned arithmetic wraps, so the same seed gives the same samples everywhere. The added 1
  // keeps seed 0 from starting at zero.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& s : out) {
    x = x * 1664525u + 1013904223u;
    // The upper half is used because the low bits of such a generator repeat after short cycles.
    s = static_cast<int16_t>(x >> 16);
  }
  return out;
}

// Threads of this process whose name is `name`.
inline int threadsNamed(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  // -1 tells a failed listing from a count of zero.
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // A thread that ends between the listing and the read yields no line and is not counted. Linux
    // cuts thread names to 15 characters, so a longer `name` never matches.
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace kiv_test

#endif  // KIV_TESTS_NATIVE_MIXER_MIXER_TEST_SUPPORT_H_

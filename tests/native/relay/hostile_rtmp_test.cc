// The RTMP puller against a hostile RTMP server: mutated chunk streams, zero and huge sizes, chunk
// sizes of 0, 1 and 2^31-1, extended timestamps, continuations with no first chunk, broken AMF, a
// slow drip and a close in mid-message. The puller must keep its memory (run under
// AddressSanitizer), report the failure and stop within the connect time-out at any moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "connection/rtmp_puller.h"
#include "connection/test_support.h"
#include "hostile_rtmp/hostile_rtmp.h"

namespace {

using kivpeer::HostileRtmpServer;
using kivpeer::RtmpBytes;
using kivpeer::RtmpScript;
using kivpeer::RtmpSession;
using kivpeer::RtmpStep;
using kivtest::waitFor;
namespace rtmp = kivpeer::rtmp;

// The 450 ms pause in the cases below lies between these two: long enough to fail a read, too
// short to lose the stream. Changing either value means checking that pause and the log text that
// contains 600.
constexpr uint32_t kConnectTimeoutMs = 300;
constexpr uint32_t kPullTimeoutMs = 600;

// Keeps copies of the messages and counts the failures. The puller calls in while the test thread
// polls, hence the atomic counter and the mutex around the list.
class RecordingListener : public Kiv::KivRtmpDataListener {
 public:
  void onRtmpData(int32_t, uint8_t* bytes, int length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null pointer or a length of zero or less is recorded as an empty message. That is what the
    // `{}` entries in the cases' allowed lists match.
    received_.emplace_back(bytes, bytes + (bytes != nullptr && length > 0 ? length : 0));
  }
  void onRtmpFailure(int32_t) override { ++failures; }
  std::vector<RtmpBytes> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::atomic<int> failures{0};

 private:
  mutable std::mutex mutex_;
  std::vector<RtmpBytes> received_;
};

// A body whose bytes can be told apart: 31 is odd, so no value repeats within 256 bytes. Seed 1
// gives 1, 32, 63 and so on, wrapping at 256, and a shifted or truncated copy doesn't compare
// equal.
RtmpBytes body(size_t n, uint8_t seed) {
  RtmpBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

const RtmpBytes kFirst = body(36, 1);
const RtmpBytes kSecond = body(58, 2);

// Puts the case's own steps after a complete, valid opening, so that the fault falls in the
// playing stream and not in the negotiation.
RtmpScript opening(std::initializer_list<RtmpStep> then) {
  RtmpScript s = kivpeer::ValidRtmpOpening();
  s.insert(s.end(), then.begin(), then.end());
  return s;
}

// The valid stream, each step's bytes mutated: one byte in `rate` changed.
RtmpScript mutated(uint32_t seed, int rate) {
  // The generator is shared by the closures of all steps, so each step goes on in one random
  // sequence. It also runs on when the script is served to a further connection, which therefore
  // gets different mutations from the first.
  auto rng = std::make_shared<std::mt19937>(seed);
  auto mutate = [rng, rate](RtmpBytes b) {
    for (auto& x : b) {
      // Two draws: the first picks about one byte in `rate`, the second supplies the new value,
      // which may by chance equal the old one.
      if (static_cast<int>((*rng)() % static_cast<uint32_t>(rate)) == 0) x = static_cast<uint8_t>((*rng)());
    }
    return b;
  };
  RtmpScript s;
  for (const RtmpStep& step : opening({RtmpStep::Send(rtmp::Audio(kFirst)), RtmpStep::Send(rtmp::Audio(kSecond, 40))})) {
    // Steps that send nothing stay as they are, so the script keeps its waits and its order.
    if (step.kind != RtmpStep::kSend) {
      s.push_back(step);
      continue;
    }
    // A step has either a function of the session, for answers that need its transaction number,
    // or fixed bytes. Both are copied into the closure, which outlives the temporary script this
    // loop walks, and the mutation happens at the time of sending.
    auto make = step.make;
    RtmpBytes bytes = step.bytes;
    s.push_back(RtmpStep::Send([=](const RtmpSession& session) { return mutate(make ? make(session) : bytes); }));
  }
  s.push_back(RtmpStep::Hold());
  return s;
}

// The seed is fixed, so a failing case sends the same bytes when it is run again.
RtmpBytes garbage(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  RtmpBytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct HostileCase {
  const char* name;
  RtmpScript script;
  // What may be handed to the listener: only these bodies (empty: nothing checked, the bytes are
  // mutated).
  std::vector<RtmpBytes> allowed;
  // While this is true, an empty `allowed` means that no message at all may arrive. Only false
  // lifts the check, for scripts whose delivered bytes can't be foretold.
  bool checkAllowed = true;
};

// The scripts and what each may deliver. A body in the allowed list is permitted, not required;
// runCase demands arrival only for the two valid streams.
std::vector<HostileCase> hostileCases() {
  const RtmpBytes big(70000, 0x5A);
  // Both messages go out in one send, so the puller has to part them by their sizes and not by
  // reads.
  const RtmpBytes afterAnswer = rtmp::Concat({rtmp::Audio(kFirst), rtmp::Audio(kSecond, 20)});
  std::vector<HostileCase> cases;
  cases.push_back({"valid stream, then silence", opening({RtmpStep::Send(afterAnswer), RtmpStep::Hold()}),
                   {kFirst, kSecond}});
  // A pause longer than the receive time-out between messages is a failed read, not a lost stream.
  cases.push_back({"valid stream with a pause",
                   opening({RtmpStep::Send(rtmp::Audio(kFirst)), RtmpStep::Pause(450),
                            RtmpStep::Send(rtmp::Audio(kSecond, 470)), RtmpStep::Hold()}),
                   {kFirst, kSecond}});
  // An audio message and a command, both of length 0, ahead of a normal message. The empty audio
  // may reach the listener, hence the `{}`.
  cases.push_back({"zero body size",
                   opening({RtmpStep::Send(rtmp::Header(0, 4, 0, 0, rtmp::kAudio, 1)),
                            RtmpStep::Send(rtmp::Header(0, 6, 0, 0, rtmp::kCommand, 0)),
                            RtmpStep::Send(rtmp::Audio(kFirst)), RtmpStep::Hold()}),
                   {kFirst, {}}});
  // 0xFFFFFF is the largest size the 24-bit field can hold, and just one 128-byte chunk of it is
  // sent. The message never completes, so nothing may be delivered, whether the connection then
  // closes or stays silent.
  for (const bool close : {true, false}) {
    RtmpBytes partial = rtmp::Header(0, 4, 0, 0xFFFFFF, rtmp::kAudio, 1);
    const RtmpBytes chunk = garbage(128, 3);
    partial.insert(partial.end(), chunk.begin(), chunk.end());
    cases.push_back({close ? "16 MB declared, then closed" : "16 MB declared, then stalled",
                     opening({RtmpStep::Send(partial), close ? RtmpStep::Close() : RtmpStep::Hold()}),
                     {}});
  }
  cases.push_back({"16 MB message on many chunk streams",
                   opening({RtmpStep::Send([] {
                              RtmpBytes out;
                              // Eight chunk streams, 4 to 11, each declare 16 MB and bring 128
                              // bytes: about 128 MB announced by roughly a kilobyte of body. Each
                              // chunk stream assembles its message separately, so the claims add
                              // up.
                              for (uint8_t csid = 4; csid < 12; ++csid) {
                                const RtmpBytes h = rtmp::Header(0, csid, 0, 0xFFFFFF, rtmp::kAudio, 1);
                                out.insert(out.end(), h.begin(), h.end());
                                out.insert(out.end(), 128, 0x11);
                              }
                              return out;
                            }()),
                            RtmpStep::Hold()}),
                   {}});
  // The audio that follows is still cut by the default chunk size of 128, and its 36 bytes fit
  // into one chunk.
  cases.push_back({"set chunk size 0",
                   opening({RtmpStep::Send(rtmp::SetChunkSize(0)), RtmpStep::Send(rtmp::Audio(kFirst)), RtmpStep::Hold()}),
                   {kFirst}});
  // The audio is built with the same chunk size that was announced, so its 36 bytes travel one to
  // a chunk with a header between each two.
  cases.push_back({"set chunk size 1",
                   opening({RtmpStep::Send(rtmp::SetChunkSize(1)), RtmpStep::Send(rtmp::Audio(kFirst, 0, 1)),
                            RtmpStep::Hold()}),
                   {kFirst}});
  // With the largest chunk size the format allows, the 70000-byte message is a single chunk. The
  // short one after it shows that the stream is still in step.
  cases.push_back({"set chunk size 2^31-1",
                   opening({RtmpStep::Send(rtmp::SetChunkSize(0x7FFFFFFF)),
                            RtmpStep::Send(rtmp::Audio(big, 0, 0x7FFFFFFF)),
                            RtmpStep::Send(rtmp::Audio(kFirst, 10, 0x7FFFFFFF)), RtmpStep::Hold()}),
                   // An audio message longer than any packet comes without its bytes.
                   {kFirst, {}}});
  cases.push_back({"set chunk size 2^32-1",
                   opening({RtmpStep::Send(rtmp::SetChunkSize(0xFFFFFFFF)), RtmpStep::Send(rtmp::Audio(kFirst)),
                            RtmpStep::Hold()}),
                   {kFirst}});
  // Both timestamps exceed 24 bits and need the extended field. The third message declares 200
  // bytes and sends them as 128 and 72, with the odd header in between.
  cases.push_back({"extended timestamps",
                   opening({RtmpStep::Send(rtmp::Audio(kFirst, 0xFFFFFFFF)),
                            RtmpStep::Send(rtmp::Audio(kSecond, 0x1000000, 16)),
                            // A continuation that claims an extended timestamp its first chunk had not.
                            RtmpStep::Send(rtmp::Concat({rtmp::Header(0, 7, 5, 200, rtmp::kAudio, 1), garbage(128, 4),
                                                         rtmp::Header(3, 7, 0xFFFFFFF0, 0, 0, 0), garbage(72, 5)})),
                            RtmpStep::Hold()}),
                   {}, false});
  // Header types 3, 2 and 1 leave out fields that are to be taken from an earlier header on the
  // same chunk stream. Here chunk streams 9, 10 and 11 have none, so there is nothing to inherit.
  cases.push_back({"continuations with no first chunk",
                   opening({RtmpStep::Send(rtmp::Concat({rtmp::Header(3, 9, 0, 0, 0, 0), garbage(200, 6),
                                                         rtmp::Header(2, 10, 7, 0, 0, 0), garbage(50, 7),
                                                         rtmp::Header(1, 11, 7, 40, rtmp::kAudio, 0), garbage(40, 8)})),
                            RtmpStep::Hold()}),
                   {}, false});
  // Three faulty answers: a string that claims 65535 bytes and has one, a property whose string
  // value claims 0xFFF0 bytes and has none, and an array that claims 2^32-1 entries. The last two
  // carry the session's transaction number, so they match the puller's request up to the broken
  // value.
  cases.push_back({"broken AMF in the connect answer",
                   {RtmpStep::Handshake(), RtmpStep::Await("connect"),
                    RtmpStep::Send(rtmp::Message(3, rtmp::kCommand, 0, 0, {0x02, 0xFF, 0xFF, 'x'})),
                    RtmpStep::Send([](const RtmpSession& s) {
                      return rtmp::Message(3, rtmp::kCommand, 0, 0,
                                           rtmp::Concat({rtmp::String("_result"), rtmp::Number(s.transaction),
                                                         {0x03, 0x00, 0x05, 'l', 'e', 'v', 'e', 'l', 0x02, 0xFF, 0xF0}}));
                    }),
                    RtmpStep::Send([](const RtmpSession& s) {
                      return rtmp::Message(3, rtmp::kCommand, 0, 0,
                                           rtmp::Concat({rtmp::String("_result"), rtmp::Number(s.transaction),
                                                         {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0xFF, 0xFF, 0xFF}}));
                    }),
                    RtmpStep::Hold()},
                   {}});
  // The opening is valid up to createStream, then each answer breaks off inside a value: the
  // second has a number marker without its eight bytes, the status a string of 65535 bytes with
  // none present, the metadata name ten declared characters and six sent.
  cases.push_back({"broken AMF in the stream answers",
                   {RtmpStep::Handshake(), RtmpStep::Await("connect"),
                    RtmpStep::Send([](const RtmpSession& s) { return rtmp::ConnectAnswer(s.transaction); }),
                    RtmpStep::Await("createStream"),
                    // A stream id that is not a number, then one cut short.
                    RtmpStep::Send([](const RtmpSession& s) {
                      return rtmp::Concat(
                          {rtmp::Message(3, rtmp::kCommand, 0, 0,
                                         rtmp::Concat({rtmp::String("_result"), rtmp::Number(s.transaction), rtmp::Null(),
                                                       rtmp::String("one")})),
                           rtmp::Message(3, rtmp::kCommand, 0, 0,
                                         rtmp::Concat({rtmp::String("_result"), rtmp::Number(s.transaction), {0x05, 0x00}}))});
                    }),
                    RtmpStep::Send(rtmp::Message(5, rtmp::kCommand, 1, 0,
                                                 rtmp::Concat({rtmp::String("onStatus"), rtmp::Number(0), rtmp::Null(),
                                                               {0x03, 0x00, 0x04, 'c', 'o', 'd', 'e', 0x02, 0xFF, 0xFF}}))),
                    RtmpStep::Send(rtmp::Message(5, rtmp::kData, 1, 0, {0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a'})),
                    RtmpStep::Hold()},
                   {}});
  // RTMP's connect command has transaction number 1, so a fixed answer serves here without asking
  // the session.
  cases.push_back({"slow drip",
                   {RtmpStep::Handshake(), RtmpStep::Await("connect"),
                    RtmpStep::Drip(rtmp::ConnectAnswer(1), 40)},
                   {}});
  // A message that takes longer than the receive time-out is a failed read; what follows it may no
  // longer be in step.
  cases.push_back({"slow drip of the stream",
                   opening({RtmpStep::Drip(rtmp::Concat({rtmp::Audio(kFirst), rtmp::Audio(kSecond)}), 25)}),
                   {}, false});
  // 500 bytes are declared and 188 arrive, 128 and 60 in two chunks, before the close. The partial
  // body must not be handed over.
  cases.push_back({"closed in mid-message",
                   opening({RtmpStep::Send(rtmp::Concat({rtmp::Header(0, 4, 0, 500, rtmp::kAudio, 1), garbage(128, 9),
                                                         rtmp::Header(3, 4, 0, 0, 0, 0), garbage(60, 10)})),
                            RtmpStep::Close()}),
                   {}});
  cases.push_back({"garbage after the handshake",
                   {RtmpStep::Handshake(), RtmpStep::Send(garbage(6000, 11)), RtmpStep::Hold()}, {}, false});
  // 3073 bytes is the length of a server's whole handshake, one version byte and two blocks of
  // 1536, so the client gets as much as it waits for but with random content.
  cases.push_back({"garbage for a handshake", {RtmpStep::Send(garbage(3073, 12)), RtmpStep::Hold()}, {}, false});
  cases.push_back({"closed after the handshake", {RtmpStep::Handshake(), RtmpStep::Close()}, {}});
  // The seeds give six different streams under one name; the index in runCase's trace tells them
  // apart.
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    cases.push_back({"mutated stream", mutated(seed, 24), {}, false});
  }
  return cases;
}

// The time-outs are set for the whole process, so they are put back even if the test leaves early.
// The destructor writes fixed values and doesn't restore what was set before.
struct TimeoutsGuard {
  TimeoutsGuard() { Kiv::setRtmpTimeouts(kConnectTimeoutMs, kPullTimeoutMs); }
  ~TimeoutsGuard() { Kiv::setRtmpTimeouts(500, 5000); }
};

// Runs one script against a puller of its own. A failed ASSERT leaves just this function, so the
// other cases go on. Locals are destroyed in reverse order: the puller goes before the listener it
// points to and before the server.
void runCase(const HostileCase& c, const std::string& trace) {
  SCOPED_TRACE(trace);
  HostileRtmpServer server(c.script);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RecordingListener listener;
  Kiv::KivRtmpPuller puller;
  ASSERT_EQ(puller.setListener(9, &listener), 0);
  puller.setUrl(server.base_url() + "/room9", "kiv=1", 1);
  ASSERT_EQ(puller.start(), 0);

  // Each script must end in a failure, the valid ones too, since their silence outlasts the pull
  // time-out.
  ASSERT_TRUE(waitFor([&] { return listener.failures.load() >= 1; }, 8000)) << "no failure report";
  // Stopped while a connection is inside the script's last step.
  const size_t last = c.script.size() - 1;
  // Waits for one more entry into the last step, so that `stop` meets a connection in progress and
  // not the gap between two. The result is ignored: where no further entry comes, the case goes on
  // after at most 3 seconds.
  server.WaitForStep(last, server.began(last) + 1, 3000);
  const auto start = std::chrono::steady_clock::now();
  puller.stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(kConnectTimeoutMs)) << "stop took too long";
  EXPECT_FALSE(puller.isRunning());
  EXPECT_GE(server.connections(), 1);

  const auto got = listener.received();
  // Membership alone is checked, not count or order, because every new connection plays the script
  // from its start and may deliver the same bodies again.
  if (c.checkAllowed) {
    for (const RtmpBytes& m : got) {
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), m), c.allowed.end())
          << "a message the server never sent, " << m.size() << " bytes";
    }
  }
  // These two cases are found by name, so renaming one of them drops the check without any
  // failure. Messages beyond the first two may come from later connections.
  if (std::string(c.name) == "valid stream, then silence" || std::string(c.name) == "valid stream with a pause") {
    ASSERT_GE(got.size(), 2u) << "the valid messages arrive";
    EXPECT_EQ(got[0], kFirst);
    EXPECT_EQ(got[1], kSecond);
  }
  server.Stop();
}

// The cases run side by side, each with its own server and puller.
TEST(HostileRtmp, ThePullerSurvivesReportsAndStopsAtOnce) {
  // Must come before the threads start: the puller's time-outs are global and all cases share
  // them.
  TimeoutsGuard timeouts;
  kivtest::LogCapture logs;
  const std::vector<HostileCase> cases = hostileCases();
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    // `cases` is captured by reference and has to outlive the threads, which the joins below see
    // to; `i` is copied because the loop changes it.
    runs.emplace_back([&cases, i] { runCase(cases[i], std::string(cases[i].name) + " #" + std::to_string(i)); });
  }
  for (auto& t : runs) t.join();
  // The failures the puller reports, as it reports them.
  EXPECT_TRUE(logs.contains("init kiv stream audio failed"));
  EXPECT_TRUE(logs.contains("pull kiv stream audio failed in 600s"));
  EXPECT_TRUE(logs.contains("the kiv stream pulling thread is ending"));
}

}  // namespace

// The engine's streams and sources end to end: slots, packet checks, mixing, volumes, muting, the
// uplink pre-buffer and the encoded packets that leave the uplink with their header.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "audio/audio_packet_header.h"
#include "audio/audio_source.h"
#include "audio/audio_stream.h"
#include "foundation/settings.h"
#include "stream_test_support.h"

namespace kiv_test {
namespace {

using Kiv::AudioDecoder;
using Kiv::AudioSource;

// Plays the engine's part for a stream, fixed at 16 kHz mono, so a 10 ms frame is 160 samples or
// 320 bytes. The stream's thread pushes playback while the test thread polls, which is why played
// is touched only under mu. Each test declares its host before the stream, so the host is
// destroyed last and outlives the stream that was given its address.
class TestHost : public Kiv::StreamHost {
 public:
  FilterFactory* filterFactory() override { return factory.get(); }
  int sampleRate() override { return 16000; }
  int channels() override { return 1; }
  bool engineIsRunning() override { return running.load(); }
  void pushPlaybackData(int16_t* pcm, int length) override {
    std::lock_guard<std::mutex> lock(mu);
    // length counts bytes, so a 320-byte push is kept as 160 samples. The samples are copied, one
    // entry per push.
    played.emplace_back(pcm, pcm + length / 2);
  }
  int uplinkBitrate(bool music) override { return music ? 160000 : 48000; }

  std::vector<std::vector<int16_t>> playedSince(size_t from) {
    std::lock_guard<std::mutex> lock(mu);
    // Clamping the start gives an empty result for a position past the end. That also covers
    // playedCount() - 1 on an empty list, which wraps to the largest size_t.
    return {played.begin() + static_cast<long>(std::min(from, played.size())), played.end()};
  }
  size_t playedCount() {
    std::lock_guard<std::mutex> lock(mu);
    return played.size();
  }

  StreamFactory factory;
  std::atomic<bool> running{true};
  std::mutex mu;
  std::vector<std::vector<int16_t>> played;
};

// 16 kHz mono has 16 samples per millisecond: 100 ms gives 1600 samples, or 3200 bytes.
std::vector<uint8_t> constant_pcm(int ms, int16_t value) {
  return as_bytes(std::vector<int16_t>(static_cast<size_t>(16 * ms), value));
}

// The cast is unchecked and holds only for sources that really are AudioDecoder objects, as those
// made by a stream's create calls are.
int slot_of(AudioSource* s) { return static_cast<AudioDecoder*>(s)->slot(); }

TEST(AudioStream, TwentySourcesAtMostAndFreedSlotsAreReusedFirst) {
  TestHost host;
  Kiv::OutputStreamImpl stream(&host);
  std::vector<std::unique_ptr<AudioSource>> sources;
  for (int i = 0; i < Kiv::kMaxStreamSources; ++i) {
    // Both kinds draw on the same set of slots, so alternating them still numbers the sources 0,
    // 1, 2 and so on.
    sources.emplace_back(i % 2 ? stream.createFileSource() : stream.createRemoteSource());
    ASSERT_NE(sources.back(), nullptr);
    EXPECT_EQ(slot_of(sources.back().get()), i);
  }
  EXPECT_EQ(stream.createRemoteSource(), nullptr);
  EXPECT_EQ(stream.createFileSource(), nullptr);
  // The old source must go before the new one is requested. A single reset(createRemoteSource())
  // would make the call first, while every slot is still taken, and get null.
  sources[5].reset();
  sources[5].reset(stream.createRemoteSource());
  EXPECT_EQ(slot_of(sources[5].get()), 5);
  // A slot freed by removeSource and reused: deleting the old source leaves the new one alone.
  std::unique_ptr<AudioSource> old = std::move(sources[7]);
  stream.removeSource(7);
  sources[7].reset(stream.createRemoteSource());
  EXPECT_EQ(slot_of(sources[7].get()), 7);
  // old was created in slot 7, which now belongs to another source. Its destructor must not free
  // the slot by number alone; the unchanged count and the refused create below show that it does
  // not.
  old.reset();
  EXPECT_EQ(stream.sourceCount(), Kiv::kMaxStreamSources);
  EXPECT_EQ(stream.createRemoteSource(), nullptr);
  // The stream deletes the sources it still holds.
  for (auto& s : sources) s.release();
}

TEST(AudioSource, RemotePacketsAreSizeCheckedAndStrippedOfTheirHeader) {
  TestHost host;
  Kiv::OutputStreamImpl stream(&host);
  std::unique_ptr<AudioSource> source(stream.createRemoteSource());
  // One byte more than the largest packet the channel engine mode takes, so every length in the
  // table stays inside the buffer.
  std::vector<uint8_t> packet(1401, 0);
  EXPECT_EQ(source->writeData(packet.data(), 100), -1) << "before start";
  // The mode is process-wide and not part of the stream, so it has to be switched off again below
  // or it would carry over into later tests.
  Kiv::setChannelEngineMode(true);
  ASSERT_EQ(source->sourceStart(), 0);
  // Starting a source that already runs is not an error: it reports 1 instead of 0.
  EXPECT_EQ(source->sourceStart(), 1);
  struct Case {
    int length;
    int result;
  };
  // A packet needs its 16-byte header and at least one byte of payload, so 16 is refused and 17
  // taken. At the upper end 1400 is taken and 1401 refused.
  for (Case c : {Case{16, -1}, Case{1401, -1}, Case{17, 0}, Case{1400, 0}, Case{0, -1}})
    EXPECT_EQ(source->writeData(packet.data(), c.length), c.result) << c.length;
  Kiv::setChannelEngineMode(false);
  // Outside the channel engine raw PCM goes in whole.
  EXPECT_EQ(source->writeData(packet.data(), 1401), 0);
  EXPECT_EQ(source->sourceStop(), 0);
  EXPECT_FALSE(source->sourceIsStarted());
}

// Reads one frame straight from a started source once its graph has produced it.
std::vector<int16_t> read_frame(AudioDecoder* s, int timeout_ms = 3000) {
  std::vector<int16_t> frame(160);
  // read() returns 320 only when it hands over a whole frame, and each success uses that frame up.
  // Calling read_frame repeatedly therefore walks forward through the audio.
  bool ok = wait_for([&] { return s->read(reinterpret_cast<uint8_t*>(frame.data()), 320) == 320; },
                     timeout_ms);
  // An empty vector means the time ran out, so comparing the result with an expected frame fails
  // instead of matching stale data.
  return ok ? frame : std::vector<int16_t>{};
}

TEST(AudioSource, VolumeScalesWithSaturationAndMutingDropsFrames) {
  TestHost host;
  Kiv::OutputStreamImpl stream(&host);
  std::unique_ptr<AudioSource> source(stream.createFileSource());
  auto* dec = static_cast<AudioDecoder*>(source.get());
  ASSERT_EQ(source->sourceStart(), 0);
  const std::vector<uint8_t> pcm = constant_pcm(100, 10000);
  // 12 x 100 ms is 1.2 s of audio, well over the half second that must be buffered before the
  // source plays it.
  for (int i = 0; i < 12; ++i) source->writeData(pcm.data(), static_cast<int>(pcm.size()));
  // Pull mode: silence until half a second is buffered, then the written audio.
  ASSERT_TRUE(wait_for([&] {
    // Each poll drops one frame, which skips the leading silence until the first written sample
    // value appears.
    std::vector<int16_t> f = read_frame(dec);
    return !f.empty() && f[0] == 10000;
  }));
  // 400 percent is a gain of 4: 10000 x 4 = 40000 does not fit in 16 bits and must stop at 32767
  // rather than wrap to a negative value.
  source->adjustVolume(400);
  EXPECT_EQ(read_frame(dec), std::vector<int16_t>(160, 32767));
  // 401 is beyond the accepted range and is ignored, so the gain stays at 4.0 from the call
  // before.
  source->adjustVolume(401);
  EXPECT_FLOAT_EQ(dec->gain(), 4.0f);
  source->adjustVolume(50);
  EXPECT_EQ(read_frame(dec), std::vector<int16_t>(160, 5000));

  source->setMuted(true);
  std::vector<int16_t> frame(160);
  EXPECT_EQ(dec->read(reinterpret_cast<uint8_t*>(frame.data()), 320), -1);
  // The graph keeps running while muted. 50 ms is about five frames, so frames kept for later
  // would break the limit of fewer than four below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  source->setMuted(false);
  // What came while muted was discarded, not kept for later: at most the frames decoded since.
  int readable = 0;
  while (dec->read(reinterpret_cast<uint8_t*>(frame.data()), 320) == 320) ++readable;
  EXPECT_LT(readable, 4);
}

TEST(AudioStream, DownlinkMixesTheStartedSourcesAndStaysSilentWithoutThem) {
  TestHost host;
  Kiv::OutputStreamImpl stream(&host);
  std::unique_ptr<AudioSource> idle(stream.createRemoteSource());  // never started
  ASSERT_EQ(stream.startGraph(), 0);
  // The graph pushes playback on its own clock, even though the only source was never started.
  ASSERT_TRUE(wait_for([&] { return host.playedCount() >= 5; }));
  for (const auto& f : host.playedSince(0)) EXPECT_EQ(f, std::vector<int16_t>(160, 0));

  std::unique_ptr<AudioSource> a(stream.createFileSource()), b(stream.createFileSource());
  ASSERT_EQ(a->sourceStart(), 0);
  ASSERT_EQ(b->sourceStart(), 0);
  // 200 percent doubles b, so the mix should be 1000 + 2 x 1500 = 4000. Getting the gain wrong or
  // missing a source gives a clearly different sum.
  b->adjustVolume(200);
  std::atomic<bool> stop{false};
  // Writes up to 60 x 50 ms = 3 s per source without pausing, so both get past their initial
  // buffering. The thread uses a, b and stop by reference and must be joined before they go out of
  // scope.
  std::thread writer([&] {
    const std::vector<uint8_t> pa = constant_pcm(50, 1000), pb = constant_pcm(50, 1500);
    for (int i = 0; i < 60 && !stop; ++i) {
      a->writeData(pa.data(), static_cast<int>(pa.size()));
      b->writeData(pb.data(), static_cast<int>(pb.size()));
    }
  });
  ASSERT_TRUE(wait_for(
      [&] {
        // Looks at the newest buffer only, since earlier ones may hold silence or a single source.
        // Sample 80 is the middle of the frame, and 40 is one percent of the expected sum.
        auto frames = host.playedSince(host.playedCount() - 1);
        return !frames.empty() && std::abs(frames.back()[80] - 4000) <= 40;
      },
      8000))
      << "1000 + 2 x 1500";
  stop = true;
  writer.join();
  stream.stopGraph();
  const size_t after = host.playedCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(host.playedCount(), after) << "the stream's thread stopped with its graph";
}

TEST(AudioStream, RemoteOpusPacketsPlayContinuouslyDespiteDisorder) {
  TestHost host;
  Kiv::OutputStreamImpl stream(&host);
  std::unique_ptr<AudioSource> source(stream.createRemoteSource());
  source->setDecodeType(Kiv::kDecodeNetwork);
  source->setDecodeParam(16000, 1);
  ASSERT_EQ(source->sourceStart(), 0);
  ASSERT_EQ(stream.startGraph(), 0);
  const size_t first = host.playedCount();
  OpusTonePackets opus(16000, 1);
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> payload = opus.next();
    std::vector<uint8_t> p(16);
    // The sequence starts at 65490 so that it wraps to 0 at i = 46, in the middle of the run. The
    // timestamp advances by 320, the samples in 20 ms at 16 kHz.
    Kiv::write_audio_packet_header(
        Kiv::make_audio_packet_header(false, static_cast<uint16_t>(65490 + i), 320u * i, 5),
        p.data());
    p.insert(p.end(), payload.begin(), payload.end());
    packets.push_back(std::move(p));
  }
  // Real-time arrival, one per 20 ms: swapped pairs, duplicates, and every 11th lost.
  for (int i = 0; i < 100; ++i) {
    // The arrival order is 0, 2, 1, 3, 4, 6, 5, 7 and so on. The last swap is 97 with 98, so k
    // stays within the 100 packets.
    int k = (i % 4 == 1) ? i + 1 : (i % 4 == 2) ? i - 1 : i;
    if (k % 11 != 10)
      EXPECT_EQ(source->writeData(packets[k].data(), static_cast<int>(packets[k].size())), 0);
    if (i % 9 == 0) source->writeData(packets[k].data(), static_cast<int>(packets[k].size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stream.stopGraph();
  std::vector<std::vector<int16_t>> frames = host.playedSince(first);
  // Two seconds of packets make about 200 playback buffers of 10 ms, and 150 leaves room for a
  // slow machine. The check also keeps frames.size() - 30 below from wrapping.
  ASSERT_GT(frames.size(), 150u);
  int quiet = 0;
  // A sine of amplitude 8000 has an RMS of about 5657, so under 1000 means the tone is missing.
  // The first 600 ms and last 300 ms are left out, as playback starts and runs dry there.
  for (size_t i = 60; i < frames.size() - 30; ++i) quiet += rms_of(frames[i]) < 1000;
  EXPECT_LT(quiet, 15) << "the tone plays through, losses concealed";
}

TEST(AudioStream, UplinkFileSourceWaitsForItsPreBufferOnce) {
  TestHost host;
  // The delay is taken when the source is created, so it is set just before and put back to 850
  // right after. 3200 bytes are ten frames of 320.
  Kiv::setUplinkMixDelayMs(100);  // 3200 bytes at 16 kHz mono
  Kiv::InputStreamImpl stream(&host);
  std::unique_ptr<AudioSource> source(stream.createFileSource());
  auto* dec = static_cast<AudioDecoder*>(source.get());
  Kiv::setUplinkMixDelayMs(850);
  ASSERT_EQ(source->sourceStart(), 0);
  std::vector<int16_t> frame(160);
  EXPECT_EQ(dec->read(reinterpret_cast<uint8_t*>(frame.data()), 320), -1);
  // Ten frames of pre-buffer silence accumulate before the first read succeeds.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // After 60 ms only about six of the ten frames have gathered, so the read still has to fail.
  EXPECT_EQ(dec->read(reinterpret_cast<uint8_t*>(frame.data()), 320), -1);
  ASSERT_FALSE(read_frame(dec).empty());
  // Once reached, every whole frame is read without waiting for the pre-buffer again.
  int reads = 0;
  while (dec->read(reinterpret_cast<uint8_t*>(frame.data()), 320) == 320) ++reads;
  // Ten frames had to gather and read_frame took one, which leaves about nine; seven allows for
  // timing.
  EXPECT_GE(reads, 7);
  EXPECT_FALSE(read_frame(dec, 200).empty());
}

TEST(AudioStream, UplinkMixesSourcesIntoTheMicrophoneFrame) {
  TestHost host;
  Kiv::InputStreamImpl stream(&host);
  std::vector<int16_t> mic(160, 300);
  // mixFrame counts samples and works in place, while writeCapturedFrame in the tests below takes
  // bytes.
  stream.mixFrame(mic.data(), 160);
  EXPECT_EQ(mic, std::vector<int16_t>(160, 300)) << "no sources: the frame is left alone";
  Kiv::setUplinkMixDelayMs(0);
  std::unique_ptr<AudioSource> music(stream.createFileSource());
  Kiv::setUplinkMixDelayMs(850);
  ASSERT_EQ(music->sourceStart(), 0);
  const std::vector<uint8_t> pcm = constant_pcm(100, 700);
  for (int i = 0; i < 8; ++i) music->writeData(pcm.data(), static_cast<int>(pcm.size()));
  ASSERT_TRUE(wait_for(
      [&] {
        // The frame is made afresh for each try because mixing adds into it; reusing it would pile
        // up the music. The expected sample is 300 + 700 = 1000.
        std::vector<int16_t> f(160, 300);
        stream.mixFrame(f.data(), 160);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::abs(f[100] - 1000) <= 10;
      },
      5000));
}

TEST(AudioStream, AllTwentySourcesAreMixedNotJustTheLoudest) {
  TestHost host;
  Kiv::InputStreamImpl stream(&host);
  Kiv::setUplinkMixDelayMs(0);
  std::vector<std::unique_ptr<AudioSource>> sources;
  // The level is low on purpose: all twenty give 20 x 50 = 1000, while a mixer keeping only the
  // three loudest would give 150.
  const std::vector<uint8_t> pcm = constant_pcm(100, 50);
  for (int i = 0; i < Kiv::kMaxStreamSources; ++i) {
    sources.emplace_back(stream.createFileSource());
    ASSERT_EQ(sources.back()->sourceStart(), 0);
    for (int k = 0; k < 8; ++k) sources.back()->writeData(pcm.data(), static_cast<int>(pcm.size()));
  }
  Kiv::setUplinkMixDelayMs(850);
  ASSERT_EQ(stream.createFileSource(), nullptr);
  // Wait until every source has real frames, then mix them with a silent microphone.
  for (auto& s : sources) {
    auto* dec = static_cast<AudioDecoder*>(s.get());
    ASSERT_TRUE(wait_for([&] {
      std::vector<int16_t> f = read_frame(dec);
      return !f.empty() && f[0] == 50;
    }));
  }
  // The waiting above used frames up, so this lets every source gather some again before the mix.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  bool reached = false;
  // A source without a frame ready at that moment lowers the sum by 50, which is outside the
  // tolerance of 10, so a few rounds are allowed.
  for (int round = 0; round < 5 && !reached; ++round) {
    std::vector<int16_t> mic(160, 0);
    stream.mixFrame(mic.data(), 160);
    reached = std::abs(mic[120] - 1000) <= 10;
  }
  EXPECT_TRUE(reached) << "20 x 50";
}

// Records what the uplink delivers. packets, packetIds and threads grow together under mu, so
// index i means the same delivery in all three. ids is written without the lock, so another thread
// may read it only after the graph has stopped.
class PacketObserver : public Kiv::DataObserver {
 public:
  bool dataEnabled(int64_t id) override {
    ids.push_back(id);
    return enabled.load();
  }
  bool onData(uint8_t* data, int length, int64_t id) override {
    std::lock_guard<std::mutex> lock(mu);
    // The bytes are copied, so the record does not depend on the buffer after the callback
    // returns.
    packets.emplace_back(data, data + length);
    packetIds.push_back(id);
    threads.push_back(std::this_thread::get_id());
    return true;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return packets.size();
  }
  std::atomic<bool> enabled{true};
  std::mutex mu;
  std::vector<int64_t> ids;  // delivery thread only
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int64_t> packetIds;
  std::vector<std::thread::id> threads;
};

TEST(AudioStream, UplinkSendsEachOpusPacketWithItsHeaderOnTheSinkThread) {
  TestHost host;
  Kiv::InputStreamImpl stream(&host);
  PacketObserver observer;
  // All eight bytes differ, which shows that the observer gets the whole id back while the header
  // carries just the low 32 bits, 0x55667788.
  const int64_t id = 0x1122334455667788LL;
  stream.setAudioSink(&observer, id);
  EXPECT_EQ(stream.getAudioSink(), &observer);
  stream.setEncodeMode(Kiv::kUplinkEncodeOpus);
  ASSERT_EQ(stream.startGraph(), 0);
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    uint64_t pos = 0;
    // Feeds one 10 ms frame every 10 ms, as a microphone would; pos carries on from frame to frame
    // so the tone has no jumps.
    while (!stop) {
      std::vector<uint8_t> frame = as_bytes(sine(16000, 1, 160, pos));
      pos += 160;
      stream.writeCapturedFrame(frame.data(), static_cast<int>(frame.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_TRUE(wait_for([&] { return observer.count() >= 10; }));
  stream.improveAudioQuality(true);
  // Marks roughly where the switch to music happened. Packets may still be on their way at that
  // point, so the flag checks below skip indexes before_music to before_music + 2.
  const size_t before_music = observer.count();
  ASSERT_TRUE(wait_for([&] { return observer.count() >= before_music + 10; }));
  stop = true;
  capture.join();
  stream.stopGraph();
  const size_t delivered = observer.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(observer.count(), delivered) << "the delivery thread stopped with the graph";

  std::lock_guard<std::mutex> lock(observer.mu);
  for (size_t i = 0; i < observer.packets.size(); ++i) {
    const auto& p = observer.packets[i];
    ASSERT_GT(p.size(), 16u);
    // At most 1396 bytes of payload after the 16-byte header, 1412 in all.
    ASSERT_LE(p.size(), 16u + 1396u);
    Kiv::AudioPacketHeader h{};
    ASSERT_TRUE(Kiv::read_audio_packet_header(p.data(), p.size(), &h));
    EXPECT_EQ(observer.packetIds[i], id);
    EXPECT_EQ(h.sinkId, 0x55667788u);
    EXPECT_EQ(h.timestamp2, h.timestamp);
    if (i < before_music) EXPECT_EQ(h.flags, 0x6150);
    if (i > before_music + 2) EXPECT_EQ(h.flags, 0x6170);
    if (i > 0) {
      Kiv::AudioPacketHeader prev{};
      Kiv::read_audio_packet_header(observer.packets[i - 1].data(), 16, &prev);
      // The cast keeps the comparison in 16 bits, so 65535 followed by 0 passes. The step onto
      // packet before_music is the one not checked.
      if (i != before_music) EXPECT_EQ(static_cast<uint16_t>(prev.sequence + 1), h.sequence);
    }
    EXPECT_NE(observer.threads[i], std::this_thread::get_id());
  }
}

TEST(AudioStream, UplinkL16GoesWithoutHeaderOutsideTheChannelEngineAndRespectsDataEnabled) {
  TestHost host;
  Kiv::InputStreamImpl stream(&host);
  PacketObserver observer;
  stream.setAudioSink(&observer, 42);
  ASSERT_EQ(stream.startGraph(), 0);
  // 123 fits in the low byte, so a first byte of 123 shows that the packet begins with a
  // little-endian sample. A 16-byte header would also leave a remainder of 16 in the size check.
  std::vector<uint8_t> frame = as_bytes(std::vector<int16_t>(160, 123));
  for (int i = 0; i < 20; ++i) {
    stream.writeCapturedFrame(frame.data(), static_cast<int>(frame.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(wait_for([&] { return observer.count() >= 3; }));
  {
    std::lock_guard<std::mutex> lock(observer.mu);
    for (const auto& p : observer.packets) {
      ASSERT_EQ(p.size() % 320, 0u) << "whole 10 ms frames of L16, no header";
      EXPECT_EQ(p[0], 123);
    }
  }
  observer.enabled = false;
  // Gives packets already under way time to arrive before the count is taken as the reference.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t muted_at = observer.count();
  for (int i = 0; i < 10; ++i)
    stream.writeCapturedFrame(frame.data(), static_cast<int>(frame.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(observer.count(), muted_at);
  stream.stopGraph();
}

TEST(AudioSource, MalformedRemotePacketsNeverCrash) {
  // Declared first and so destroyed last, which keeps the log quiet through the teardown of the
  // stream too.
  QuietWebRtcLog quiet;
  TestHost host;
  Kiv::OutputStreamImpl stream(&host);
  ASSERT_EQ(stream.startGraph(), 0);
  std::unique_ptr<AudioSource> source(stream.createRemoteSource());
  source->setDecodeType(Kiv::kDecodeNetwork);
  source->setDecodeParam(48000, 2);
  ASSERT_EQ(source->sourceStart(), 0);
  // The fixed seed gives the same junk and lengths on every run, so a crash can be repeated.
  std::mt19937 rng(99);
  std::vector<uint8_t> junk(1500);
  for (int i = 0; i < 2000; ++i) {
    for (auto& byte : junk) byte = static_cast<uint8_t>(rng());
    // Lengths run from 0 to 1499. The result is ignored because refusal and acceptance are both
    // fine; the test passes by reaching its end.
    source->writeData(junk.data(), static_cast<int>(rng() % junk.size()));
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The source is deleted while the graph still runs, so removing it from a live stream is covered
  // as well.
  source.reset();
  stream.stopGraph();
}

}  // namespace
}  // namespace kiv_test

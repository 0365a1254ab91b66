// Methods called from another thread while a real ticker runs the filters: nothing the methods
// change may race the processing (run under ThreadSanitizer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec_opus.h"
#include "audio/file_player.h"
#include "audio/file_recorder.h"
#include "codec_test_support.h"
#include "file_test_support.h"

namespace {

using namespace kiv_test;

// A real ticker thread running `chain` for `ms` while `poke` is called in a loop.
void run_while_poking(const std::vector<Filter*>& chain, int ms, const std::function<void(int)>& poke) {
  // The helper takes over the filters in the chain: they are destroyed before it returns, so a
  // caller must not touch them afterwards.
  GraphConnectHelper h;
  graph_connect_begin(&h);
  for (Filter* f : chain) ASSERT_EQ(graph_connect_next(&h, f, 0, 0), 0);
  TickerParams params{0, "poked"};
  Ticker* ticker = ticker_create_with_params(&params);
  ASSERT_EQ(ticker_attach(ticker, chain.front()), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    poke(i);
    // Sleeping at least half a millisecond bounds the calls to about 800 in 400 ms and leaves the
    // ticker thread time to run between them.
    usleep(500);
  }
  // The order matters: the ticker thread may be inside a filter until the detach, so links and
  // filters can go only after it.
  ticker_detach(ticker, chain.front());
  ticker_destroy(ticker);
  for (size_t i = 0; i + 1 < chain.size(); ++i) filter_unlink(chain[i], 0, chain[i + 1], 0);
  for (Filter* f : chain) filter_destroy(f);
}

TEST(ConcurrentMethods, EncoderReconfiguredWhileEncoding) {
  FactoryHolder factory;
  Filter* enc = factory_create_filter(factory.get(), &kCodecEncoderDesc);
  // Incremented on the ticker thread and read by the test, hence atomic.
  std::atomic<int> packets{0};
  Filter* sink = make_script_filter(&kScriptSink, "count", [&](Filter* f) {
    while (MessageBlock* m = queue_get(filter_input_queue(f, 0))) {
      ++packets;
      block_free_chain(m);
    }
  });
  run_while_poking({make_tone_source(48000, 1, 440, 5000), enc, sink}, 400, [&](int i) {
    // The settings cycle with different periods, so their combinations keep changing. Bitrates run
    // from 8000 to 62000 and packet times from 20 to 120 ms; pass 7 sets 50000 and 40 ms, with DTX
    // off and cbr=1.
    call(enc, kMethodSetBitrate, 8000 + (i % 10) * 6000);
    call(enc, kEncoderSetPacketTime, 20 * (1 + i % 6));
    codec_encoder_set_dtx_allowed(enc, i % 2 == 0);
    filter_call_method(enc, kMethodAddFmtp, const_cast<char*>(i % 2 ? "cbr=1" : "cbr=0"));
    OpusEncoderSettings s{};
    codec_encoder_read_settings(enc, &s);
  });
  EXPECT_GT(packets.load(), 0);
}

TEST(ConcurrentMethods, RecorderControlledWhileRecording) {
  TempDir dir;
  FactoryHolder factory;
  Filter* rec = factory_create_filter(factory.get(), &kFileRecorderDesc);
  ASSERT_EQ(call(rec, kMethodSetSampleRate, 16000), 0);
  const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
  run_while_poking({make_tone_source(16000, 1, 440, 5000), rec}, 400, [&](int i) {
    // Results are ignored because a call may be refused in the state the previous ones left. The
    // limit is 3000 on every third visit to its case, first at pass 12, and otherwise 0. Close
    // also runs on every third visit, first at pass 9, so many opens happen with a file still
    // open.
    switch (i % 5) {
      case 0: filter_call_method(rec, kRecorderIfOpen, const_cast<char*>((i % 2 ? a : b).c_str())); break;
      case 1: filter_call_method_noarg(rec, kRecorderIfStart); break;
      case 2: call(rec, kRecorderIfSetMaxSize, i % 3 == 0 ? 3000 : 0); break;
      case 3: filter_call_method_noarg(rec, kRecorderIfPause); break;
      default: if (i % 3 == 0) filter_call_method_noarg(rec, kRecorderIfClose);
    }
  });
  // Whatever the interleaving, every file left behind is a consistent WAV file.
  for (const std::string& path : {a, b}) {
    // The recorder has been destroyed by now, which closes its file, so the sizes in the header
    // must be final.
    std::vector<uint8_t> file = read_file(path);
    // A path that was never opened has no file to check.
    if (file.empty()) continue;
    ASSERT_GE(file.size(), kWavHeaderSize);
    EXPECT_EQ(le32_at(file, 40), file.size() - kWavHeaderSize) << path;
    EXPECT_EQ(le32_at(file, 4), file.size() - 8) << path;
  }
}

TEST(ConcurrentMethods, PlayerControlledWhilePlaying) {
  TempDir dir;
  const std::string path = dir.file("p.wav");
  {
    std::vector<uint8_t> file(kWavHeaderSize);
    wav_header_fill(file.data(), 16000, 1, 64000);
    // 64000 bytes are two seconds of 16 kHz mono.
    file.resize(kWavHeaderSize + 64000, 1);
    write_file(path, file);
  }
  FactoryHolder factory;
  Filter* player = factory_create_filter(factory.get(), &kFilePlayerDesc);
  std::atomic<int> blocks{0};
  std::atomic<int> ends{0};
  filter_add_notify_callback(
      player, [](void* user, Filter*, uint32_t id, void*) {
        if (id == kPlayerEventEndOfFile) ++*static_cast<std::atomic<int>*>(user);
      },
      &ends, false);
  Filter* sink = make_script_filter(&kScriptSink, "count", [&](Filter* f) {
    while (MessageBlock* m = queue_get(filter_input_queue(f, 0))) {
      ++blocks;
      block_free_chain(m);
    }
  });
  run_while_poking({player, sink}, 500, [&](int i) {
    // Opens come at passes 0, 28, 56 and so on, closes at 27, 90 and so on, so the calls between
    // them meet both open and closed players. Seeks are in milliseconds and can pass the end of
    // the two-second file: pass 58 asks for 2146.
    switch (i % 7) {
      case 0: if (i % 4 == 0) filter_call_method(player, kPlayerIfOpen, const_cast<char*>(path.c_str())); break;
      case 1: filter_call_method_noarg(player, kPlayerIfStart); break;
      case 2: call(player, kPlayerSeek, (i * 37) % 3000); break;
      case 3: call(player, kPlayerLoop, i % 2 ? -1 : 0); break;
      case 4: filter_call_method_noarg(player, kPlayerStop); break;
      case 5: filter_call_method_noarg(player, kPlayerIfStart); break;
      default: if (i % 9 == 0) filter_call_method_noarg(player, kPlayerIfClose);
    }
  });
  EXPECT_GT(blocks.load(), 0);
}

}  // namespace

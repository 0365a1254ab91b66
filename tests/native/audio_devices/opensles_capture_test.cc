// Capture through the OpenSL ES reader: the recorder's samples reach the graph in order on the
// card's clock, and creation failures and stalls give the device's reports.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/settings.h"
#include "graph_test_support.h"
#include "opensles_test_support.h"

namespace kiv_test {
namespace {

using std::chrono::milliseconds;

// A ramp that never repeats within the test and is never zero.
int16_t ramp(uint64_t i) { return static_cast<int16_t>(1 + i % 30000); }

class OpenSlesCapture : public OpenSlesTest {
 protected:
  void SetUp() override {
    OpenSlesTest::SetUp();
    wav_ = temp_path("capture.wav");
    // Three seconds of mono at 16 kHz, 48000 samples. The order test stops comparing at that index
    // because the file has nothing beyond it.
    std::vector<int16_t> samples(16000 * 3);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = ramp(i);
    write_wav(wav_, 16000, 1, samples);
    slStandinSetCaptureWav(wav_.c_str());
  }
  void TearDown() override {
    stop();
    std::remove(wav_.c_str());
    OpenSlesTest::TearDown();
  }
  void start() {
    // Detection waits until start() so that a test can set faults and settings first and have them
    // in force when the card is detected.
    detect();
    ASSERT_NE(card(), nullptr);
    reader_ = sound_device_create_reader(card());
    ASSERT_EQ(filter_link(reader_, 0, sink_.filter(), 0), 0);
    ticker_ = ticker_create();
    ticker_attach(ticker_, reader_);
  }
  void stop() {
    // ticker_ doubles as the sign that a graph is running. Some tests call stop() themselves and
    // TearDown calls it again, so the second call must find null and do nothing.
    if (!ticker_) return;
    // The ticker has to let go of the reader before the reader is unlinked and destroyed, or it
    // could still process a filter that is gone.
    ticker_detach(ticker_, reader_);
    ticker_destroy(ticker_);
    ticker_ = nullptr;
    filter_unlink(reader_, 0, sink_.filter(), 0);
    filter_destroy(reader_);
  }

  std::string wav_;
  SampleSink sink_;
  Filter* reader_ = nullptr;
  Ticker* ticker_ = nullptr;
};

TEST_F(OpenSlesCapture, DeliversTheRecordedSamplesInOrderOnTenMillisecondTicks) {
  start();
  ASSERT_TRUE(sink_.wait_for_samples(16000, milliseconds(10000)));
  {
    // The ticker runs on the card's clock while capture goes on.
    std::lock_guard<std::mutex> lock(ticker_->clock_lock);
    EXPECT_NE(ticker_->tick_source, nullptr);
  }
  // Stopping first means the samples and the block times read below come from the same finished
  // run.
  stop();
  const std::vector<int16_t> got = sink_.samples();
  ASSERT_GE(got.size(), 16000u);
  for (size_t i = 0; i < got.size() && i < 48000; ++i) ASSERT_EQ(got[i], ramp(i)) << "sample " << i;
  const std::vector<uint64_t> times = sink_.block_times();
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_EQ(times[i] % 10, 0u);
    // Equal times are accepted, since several blocks may arrive within one tick; going backwards
    // is not.
    EXPECT_GE(times[i], times[i - 1]);
  }
}

TEST_F(OpenSlesCapture, ARateOpenSlesDoesNotKnowFailsTheRecorder) {
  // With this mode and record type the reader accepts a new rate. In mode 0, for instance, it
  // would refuse and stay at 16000, and the recorder would not fail.
  settings()->audio_mode = 3;
  settings()->record_type = 2;
  detect();
  reader_ = sound_device_create_reader(card());
  // The method itself succeeds with 11025. The rate is missing from the table in
  // opensles_sample_rate, and the failure shows when the ticker starts the reader.
  ASSERT_EQ(call(reader_, kMethodSetSampleRate, 11025), 0);
  ASSERT_EQ(filter_link(reader_, 0, sink_.filter(), 0), 0);
  ticker_ = ticker_create();
  ticker_attach(ticker_, reader_);
  EXPECT_TRUE(log_.contains("Problem when initialization of opensles recorder"));
  EXPECT_EQ(standin_stats().recorders_realized, 0);
}

TEST_F(OpenSlesCapture, RecordingPresetComesFromTheRecordType) {
  // The record type alone does not decide: -1 gives preset 4 in mode 0 but 1 in mode 3. A type
  // outside the handled values, such as 7, gives 4 even in mode 3.
  const struct {
    int record_type;
    int audio_mode;
    int preset;
  } cases[] = {{-1, 0, 4}, {-1, 3, 1}, {1, 0, 4}, {2, 3, 3}, {3, 3, 5}, {4, 3, 1}, {0, 0, 4}, {7, 3, 4}};
  detect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record_type);
    settings()->record_type = c.record_type;
    settings()->audio_mode = c.audio_mode;
    Filter* reader = sound_device_create_reader(card());
    Ticker* ticker = ticker_create();
    // No sink is linked, because attaching is enough to create the recorder with its preset. A new
    // reader per row picks up the settings just written.
    ticker_attach(ticker, reader);
    EXPECT_EQ(standin_stats().last_recording_preset, c.preset);
    ticker_detach(ticker, reader);
    ticker_destroy(ticker);
    filter_destroy(reader);
  }
}

// Creation and realisation failures at start: logged, capture silent, and re-created on a later
// second of ticker time while the health check allows it.
TEST_F(OpenSlesCapture, AFailedRecorderIsCreatedAgainOnProcess) {
  const SLStandinFault faults[] = {SL_STANDIN_FAULT_CREATE_RECORDER, SL_STANDIN_FAULT_REALIZE_RECORDER};
  settings()->opensles_process_check = 1;
  detect();
  for (SLStandinFault fault : faults) {
    SCOPED_TRACE(fault);
    // A count of 1 fails the first attempt and lets the next one through, so the retry during
    // processing can succeed.
    slStandinSetFault(fault, 1);
    // The sink and the log live through both passes of the loop, so the checks compare with counts
    // taken before this pass.
    const size_t have = sink_.samples().size();
    const int problems = log_.count("Problem when initialization of opensles recorder");
    const int retries = log_.count("Trying to init opensles recorder on process");
    reader_ = sound_device_create_reader(card());
    filter_link(reader_, 0, sink_.filter(), 0);
    ticker_ = ticker_create();
    ticker_attach(ticker_, reader_);
    EXPECT_EQ(log_.count("Problem when initialization of opensles recorder"), problems + 1);
    // 1600 samples are 100 ms of sound at 16 kHz, proof that the second recorder really delivers.
    EXPECT_TRUE(sink_.wait_for_samples(have + 1600, milliseconds(10000)));
    EXPECT_EQ(log_.count("Trying to init opensles recorder on process"), retries + 1);
    stop();
  }
}

TEST_F(OpenSlesCapture, WithoutHealthChecksAFailedRecorderStaysSilent) {
  slStandinSetFault(SL_STANDIN_FAULT_CREATE_RECORDER, 1);
  settings()->opensles_process_check = 0;
  start();
  EXPECT_TRUE(log_.contains("Problem when initialization of opensles recorder"));
  // Two seconds of ticker time pass without a second attempt.
  const uint64_t t0 = ticker_get_time(ticker_);
  while (ticker_get_time(ticker_) < t0 + 2100) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(log_.contains("Trying to init opensles recorder on process"));
  EXPECT_TRUE(sink_.samples().empty());
}

TEST_F(OpenSlesCapture, AnEngineThatCouldNotBeCreatedLeavesCaptureSilent) {
  // Set before start(), which does the detection. The card is still offered, as start() asserts,
  // and the failure appears when the recorder is initialised.
  slStandinSetFault(SL_STANDIN_FAULT_CREATE_ENGINE, 1);
  start();
  EXPECT_TRUE(log_.contains("Problem when initialization of opensles recorder"));
  EXPECT_EQ(standin_stats().recorders_realized, 0);
}

TEST_F(OpenSlesCapture, AStalledRecorderIsReportedOccupiedThenFailed) {
  settings()->opensles_process_check = 2;
  slStandinSetRecorderStall(300);
  start();
  // Each failed 2 s check warns; three within a 7 s period are an error.
  EXPECT_TRUE(wait_for_device_error(1, 8, milliseconds(10000)));
  EXPECT_TRUE(log_.contains("opensles read error2, lastReadByte="));
  // With checks 2 s apart, three failures in a row span about 4 s, which fits the 7 s period. The
  // count below then expects the three warnings that led to this error.
  EXPECT_TRUE(wait_for_device_error(1, 18, milliseconds(20000)));
  size_t occupied = 0;
  for (const auto& e : device_errors()) occupied += e == std::make_pair(1, 8);
  EXPECT_GE(occupied, 3u);
}

TEST_F(OpenSlesCapture, AHealthyRecorderReportsNothing) {
  settings()->opensles_process_check = 2;
  start();
  // 4100 ms of ticker time leaves room for two of the 2 s checks.
  const uint64_t t0 = ticker_get_time(ticker_);
  while (ticker_get_time(ticker_) < t0 + 4100) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(device_errors().empty());
}

// The library also takes its settings from the environment.
TEST_F(OpenSlesCapture, TheEnvironmentChoosesAToneAndFaults) {
  setenv("KIV_OPENSLES_CAPTURE", "tone:1000:8000", 1);
  setenv("KIV_OPENSLES_FAULTS", "create_recorder=1", 1);
  // The reset is what reads the variables: they are removed right after it and still take effect
  // below. It also replaces the WAV input chosen in SetUp with the tone.
  slStandinReset();
  unsetenv("KIV_OPENSLES_CAPTURE");
  unsetenv("KIV_OPENSLES_FAULTS");
  // The fault makes the first recorder fail, so samples can arrive only if the health check allows
  // a retry.
  settings()->opensles_process_check = 1;
  start();
  EXPECT_TRUE(log_.contains("Problem when initialization of opensles recorder"));
  ASSERT_TRUE(sink_.wait_for_samples(1600, milliseconds(10000)));
  stop();
  const std::vector<int16_t> got = sink_.samples();
  int peak = 0;
  for (size_t i = 0; i < 1600; ++i) peak = std::max(peak, std::abs(static_cast<int>(got[i])));
  EXPECT_NEAR(peak, 8000, 10);
  EXPECT_EQ(got[0], 0);  // a sine starts at zero
  EXPECT_NEAR(got[4], 8000, 10);  // a quarter period of 1 kHz at 16 kHz
}

}  // namespace
}  // namespace kiv_test

// Capture and playback through the media-library device: what the recorder delivers reaches the
// graph in order, what the graph sends is played, the platform objects get the arguments the
// device table asks for, faults leave the filters silent, restarts rebuild the recorder, and
// repeated runs leave nothing behind.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/file_player.h"
#include "media_library_test_support.h"
#include "opensles_test_support.h"

namespace kiv_test {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWait{10000};

class MediaLibraryStream : public MediaLibraryTest {
 protected:
  void SetUp() override {
    MediaLibraryTest::SetUp();
    media_row().recommended_rate = 16000;
    capture_wav_ = temp_path("ml_capture.wav");
    // Six seconds at 16000 Hz. The ramp counts from 1 to 30000 and starts over, so it wraps every
    // 1.875 s.
    std::vector<int16_t> samples(16000 * 6);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = ramp(i);
    write_wav(capture_wav_, 16000, 1, samples);
    standin().set_capture_wav(capture_wav_.c_str());
    playback_wav_ = temp_path("ml_playback.wav");
    standin().set_playback_wav(playback_wav_.c_str());
  }
  void TearDown() override {
    // The filters have to go before the base class destroys the manager and factory and expects no
    // live platform objects. After a test that has already stopped, this returns at once because
    // ticker_ is null.
    stop();
    std::remove(capture_wav_.c_str());
    std::remove(playback_wav_.c_str());
    MediaLibraryTest::TearDown();
  }

  // Capture into sink_ and playback of source_, as far as asked.
  void start(bool capture, bool playback) {
    // A second start() in the same test finds the card and does not register the device again.
    if (!card()) detect();
    ASSERT_NE(card(), nullptr);
    ticker_ = ticker_create();
    if (capture) {
      reader_ = sound_device_create_reader(card());
      ASSERT_EQ(filter_link(reader_, 0, sink_.filter(), 0), 0);
      ticker_attach(ticker_, reader_);
    }
    if (playback) {
      writer_ = sound_device_create_writer(card());
      ASSERT_EQ(filter_link(source_->filter(), 0, writer_, 0), 0);
      ticker_attach(ticker_, source_->filter());
    }
  }
  // Undoes start() in reverse: detach, so the ticker no longer runs the filters, then unlink, then
  // destroy. Null pointers mark the directions that were not started. sink_ keeps its samples, so
  // a test that starts twice has to count from the old size.
  void stop() {
    if (!ticker_) return;
    if (reader_) ticker_detach(ticker_, reader_);
    if (writer_) ticker_detach(ticker_, source_->filter());
    ticker_destroy(ticker_);
    ticker_ = nullptr;
    if (reader_) {
      filter_unlink(reader_, 0, sink_.filter(), 0);
      filter_destroy(reader_);
      reader_ = nullptr;
    }
    if (writer_) {
      filter_unlink(source_->filter(), 0, writer_, 0);
      filter_destroy(writer_);
      writer_ = nullptr;
    }
  }
  // Waits until the ticker has run `ms` of its time.
  void run_for(uint64_t ms) {
    Filter* f = reader_ ? reader_ : source_->filter();
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (filter_ticker_time(f) < ms && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(milliseconds(5));
  }
  std::vector<int16_t> played() const {
    WavContent w;
    EXPECT_TRUE(read_wav(playback_wav_, &w));
    return w.samples;
  }

  // Capture as the engine's graph runs it: the reader behind the capture filter, whose events count.
  void start_fronted() {
    // The reader is not linked into the graph here: front_ is handed a pointer to it, and only
    // front_ is attached to the ticker.
    if (!card()) detect();
    ASSERT_NE(card(), nullptr);
    ticker_ = ticker_create();
    reader_ = sound_device_create_reader(card());
    front_ = factory_create_filter(factory_, &kFilePlayerDesc);
    ASSERT_NE(front_, nullptr);
    player_set_capture_reader(front_, reader_);
    player_set_capture(front_, true);
    // The callback captures nothing, so the counter reaches it through the user pointer.
    filter_add_notify_callback(
        front_,
        [](void* errors, Filter*, uint32_t event, void*) {
          if (event == Kiv::kCaptureDeviceErrorEvent) static_cast<std::atomic<int>*>(errors)->fetch_add(1);
        },
        &capture_errors_, true);
    ASSERT_EQ(filter_link(front_, 0, sink_.filter(), 0), 0);
    ticker_attach(ticker_, front_);
  }
  void stop_fronted() {
    ticker_detach(ticker_, front_);
    ticker_destroy(ticker_);
    ticker_ = nullptr;
    filter_unlink(front_, 0, sink_.filter(), 0);
    // front_ holds a pointer to the reader but does not own it, so front_ is destroyed first and
    // the reader separately. Clearing ticker_ above makes the stop() in TearDown() a no-op.
    filter_destroy(front_);
    front_ = nullptr;
    filter_destroy(reader_);
    reader_ = nullptr;
  }

  std::string capture_wav_;
  std::string playback_wav_;
  Filter* front_ = nullptr;
  std::atomic<int> capture_errors_{0};
  SampleSink sink_;
  // 160 samples a tick are 10 ms at 16000 Hz, the pace of playback. A test may put in another
  // source, but only before start() links it.
  std::unique_ptr<SampleSource> source_ = std::make_unique<SampleSource>(160, ramp);
  Filter* reader_ = nullptr;
  Filter* writer_ = nullptr;
  Ticker* ticker_ = nullptr;
};

TEST_F(MediaLibraryStream, CaptureDeliversTheRecordersSamplesInOrder) {
  start(true, false);
  ASSERT_TRUE(sink_.wait_for_samples(16000, kWait));
  stop();
  const std::vector<int16_t> got = sink_.samples();
  size_t breaks = 0;
  EXPECT_TRUE(contiguous_ramp(got, &breaks)) << breaks << " breaks";
  // What came before the first tick after start is dropped; little more than that.
  EXPECT_LT(got.front(), 16000);
  const MediaStandinStats s = standin().stats();
  EXPECT_EQ(s.record_source, 7);  // voice communication
  EXPECT_EQ(s.record_rate, 16000);
  EXPECT_EQ(s.record_format, 1);
  EXPECT_EQ(s.record_mask, 0x10);
  EXPECT_EQ(s.record_frames, 4 * 640);  // four times the platform minimum
  EXPECT_EQ(s.record_notify, 160);
  EXPECT_EQ(s.record_transfer, 0);
  EXPECT_EQ(s.record_flags, 1);  // fast
  EXPECT_GT(s.record_session, 0);  // a new session instead of 0
}

TEST_F(MediaLibraryStream, VoipStaysOnWhileEitherDirectionRuns) {
  start(true, true);
  ASSERT_TRUE(sink_.wait_for_samples(1600, kWait));
  MediaStandinStats s = standin().stats();
  // Only the difference is fixed, so additional on/off pairs would pass; what counts is that VoIP
  // is on once in balance while both directions run.
  EXPECT_EQ(s.voip_on - s.voip_off, 1);
  EXPECT_STREQ(s.last_parameters, "voip=on");
  stop();
  s = standin().stats();
  EXPECT_EQ(s.voip_on, s.voip_off);
  EXPECT_STREQ(s.last_parameters, "voip=off");
}

TEST_F(MediaLibraryStream, PlaybackWritesWhatTheGraphSends) {
  start(false, true);
  // 32000 bytes are 16000 samples of 16 bits, one second of mono sound, which is the size asked
  // for below.
  ASSERT_TRUE(standin().wait_for([](const MediaStandinStats& s) { return s.bytes_played >= 32000; }, kWait));
  stop();
  const std::vector<int16_t> got = played();
  ASSERT_GE(got.size(), 16000u);
  size_t breaks = 0;
  contiguous_ramp(got, &breaks);
  // Sent and played at the same pace: at most the start-up cut and a rare backlog cut.
  EXPECT_LE(breaks, 2u);
  const MediaStandinStats s = standin().stats();
  EXPECT_EQ(s.track_stream, 0);  // voice call
  EXPECT_EQ(s.track_rate, 16000);
  EXPECT_EQ(s.track_format, 1);
  EXPECT_EQ(s.track_mask, 1);  // mono
  EXPECT_EQ(s.track_frames, 960);
  EXPECT_EQ(s.track_flags, 4);  // fast
  EXPECT_EQ(s.track_notify, 160);
  EXPECT_EQ(s.track_transfer, 1);  // callback
  EXPECT_EQ(s.track_uid, -1);
  EXPECT_GT(s.track_session, 0);
}

// A cut leaves little behind, so the second after it does not stay above the limit: a source that
// keeps sending too much is cut every other second.
TEST_F(MediaLibraryStream, ABacklogThatStaysTooLongIsCutAtTheNextOnceASecondCheck) {
  // Twice as much as is played: the backlog grows by 10 ms a tick.
  source_ = std::make_unique<SampleSource>(320, ramp);
  start(false, true);
  // 144000 bytes are 72000 samples or 4.5 s of playback, room for at least two cuts at one every
  // other second.
  ASSERT_TRUE(standin().wait_for([](const MediaStandinStats& s) { return s.bytes_played >= 9 * 16000; }, kWait));
  stop();
  const std::vector<int16_t> got = played();
  // Holds the index of each sample that does not follow its predecessor. 30000 followed by 1 is
  // the ramp's wrap and no cut; 500 followed by 900 is a cut at the index of the 900.
  std::vector<size_t> cuts;
  for (size_t i = 1; i < got.size(); ++i)
    if (got[i] != (got[i - 1] == 30000 ? 1 : got[i - 1] + 1)) cuts.push_back(i);
  // The loop below begins with the gap between the second and third cut, so the one after the
  // first cut is not measured. 8000 samples are half a second.
  ASSERT_GE(cuts.size(), 2u);
  // Between cuts about a second is played; never several cuts within one second.
  for (size_t i = 2; i < cuts.size(); ++i) EXPECT_GT(cuts[i] - cuts[i - 1], 8000u) << i;
}

struct RowCase {
  const char* name;
  uint32_t flags;
  int record_source;
  int record_flags;
  int track_flags;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MediaLibraryRow : public MediaLibraryStream, public ::testing::WithParamInterface<RowCase> {};

TEST_P(MediaLibraryRow, TheDeviceTableRowChoosesSourceAndFastPaths) {
  media_row().flags = GetParam().flags;
  start(true, true);
  ASSERT_TRUE(sink_.wait_for_samples(1600, kWait));
  // Captured samples say nothing about the playback side, so the track is waited for separately.
  ASSERT_TRUE(standin().wait_for([](const MediaStandinStats& s) { return s.tracks_created > 0; }, kWait));
  const MediaStandinStats s = standin().stats();
  EXPECT_EQ(s.record_source, GetParam().record_source);
  EXPECT_EQ(s.record_flags, GetParam().record_flags);
  EXPECT_EQ(s.track_flags, GetParam().track_flags);
}

// Each flag is compared with the Plain row and moves one expectation: 0x4 changes the source from
// 7 to 1, 0x10 the track flags from 4 to 0, and 0x20 the recorder flags from 1 to 0.
INSTANTIATE_TEST_SUITE_P(Rows, MediaLibraryRow,
                         ::testing::Values(RowCase{"Plain", 0, 7, 1, 4}, RowCase{"Microphone", 0x4, 1, 1, 4},
                                           RowCase{"NoFastOutput", 0x10, 7, 1, 0},
                                           RowCase{"NoFastInput", 0x20, 7, 0, 4}),
                         [](const ::testing::TestParamInfo<RowCase>& info) { return info.param.name; });

TEST_F(MediaLibraryStream, TheBuiltInEchoCancellerIsSwitchedOnForTheRecordersSession) {
  media_row().flags = kMediaFlagBuiltinEchoCanceller;
  start(true, false);
  ASSERT_TRUE(sink_.wait_for_samples(160, kWait));
  // The session was recorded by the row's echo-canceller hook and starts at -1, so a hook that was
  // not called cannot match a real session.
  EXPECT_EQ(media_row().echo_canceller_session, standin().stats().record_session);
  EXPECT_TRUE(media_row().echo_canceller_enabled);
}

TEST_F(MediaLibraryStream, ARefusedRecorderIsRetriedOnTheMicrophone) {
  // One refusal: the first recorder fails and the second succeeds. The refused object counts in
  // records_created too, hence 2 below.
  standin().set_fault(MEDIA_STANDIN_FAULT_RECORD_INIT, 1);
  start(true, false);
  ASSERT_TRUE(sink_.wait_for_samples(1600, kWait));
  const MediaStandinStats s = standin().stats();
  EXPECT_EQ(s.records_created, 2);
  EXPECT_EQ(s.record_source, 1);
}

TEST_F(MediaLibraryStream, ARecorderRefusedTwiceLeavesCaptureSilent) {
  standin().set_fault(MEDIA_STANDIN_FAULT_RECORD_INIT, -1);
  start(true, false);
  // Read without waiting, so both attempts have to be over when start() returns.
  MediaStandinStats s = standin().stats();
  EXPECT_EQ(s.records_created, 2);
  EXPECT_EQ(s.record_starts, 0);
  EXPECT_EQ(s.live_objects, 0);  // both refused objects destroyed
  run_for(300);
  EXPECT_TRUE(sink_.samples().empty());
}

// A recorder the platform refused leaves the call without a microphone: the capture-device error
// goes out once; a recorder that delivers raises none.
TEST_F(MediaLibraryStream, ACaptureThatDeliversNothingRaisesTheCaptureErrorOnce) {
  // The delivering pass has to come first: the fault set for the refused pass is not cleared again
  // inside the loop.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "delivering");
    capture_errors_.store(0);
    if (refused) standin().set_fault(MEDIA_STANDIN_FAULT_RECORD_INIT, -1);
    // sink_ still holds the samples of the previous pass, so only growth shows that this one
    // delivered.
    const size_t before = sink_.samples().size();
    start_fronted();
    run_for(4500);
    const bool got = sink_.samples().size() > before;
    stop_fronted();
    EXPECT_EQ(got, !refused);
    EXPECT_EQ(capture_errors_.load(), refused ? 1 : 0);
  }
}

TEST_F(MediaLibraryStream, ARefusedTrackLeavesPlaybackSilentAndDiscardsTheInput) {
  standin().set_fault(MEDIA_STANDIN_FAULT_TRACK_INIT, -1);
  start(false, true);
  run_for(300);
  const MediaStandinStats s = standin().stats();
  // Unlike the recorder, a refused track gets no second attempt.
  EXPECT_EQ(s.tracks_created, 1);
  EXPECT_EQ(s.track_starts, 0);
  EXPECT_EQ(s.live_objects, 0);
  // Detached first, so that no tick adds a block while the queue is inspected.
  ticker_detach(ticker_, source_->filter());
  EXPECT_TRUE(queue_empty(filter_input_queue(writer_, 0)));
}

TEST_F(MediaLibraryStream, ARefusedMinimumFrameCountCreatesNoTrack) {
  standin().set_fault(MEDIA_STANDIN_FAULT_TRACK_MIN_FRAMES, -1);
  start(false, true);
  run_for(300);
  EXPECT_EQ(standin().stats().tracks_created, 0);
}

TEST_F(MediaLibraryStream, ATrackThePlatformStoppedIsStartedAgain) {
  standin().set_fault(MEDIA_STANDIN_FAULT_TRACK_SELF_STOP, 1);
  start(false, true);
  ASSERT_TRUE(standin().wait_for([](const MediaStandinStats& s) { return s.track_starts >= 2; }, kWait));
  const uint64_t before = standin().stats().bytes_played;
  // A second start alone does not prove sound; more than 3200 further bytes, 100 ms, must be
  // played after it.
  ASSERT_TRUE(standin().wait_for([before](const MediaStandinStats& s) { return s.bytes_played > before + 3200; }, kWait));
}

TEST_F(MediaLibraryStream, RestartBeforeTheFirstTickDoesNothing) {
  detect();
  Filter* reader = sound_device_create_reader(card());
  uint8_t speaker = 1;
  EXPECT_EQ(filter_call_method(reader, kSoundReaderRestart, &speaker), 0);
  const MediaStandinStats s = standin().stats();
  EXPECT_EQ(s.phone_state, -1);
  EXPECT_EQ(s.force_use, -1);
  EXPECT_EQ(s.records_created, 0);
  // This reader is a local that stop() does not know, so the test destroys it.
  filter_destroy(reader);
}

TEST_F(MediaLibraryStream, RestartTowardsTheLoudspeakerRebuildsTheRecorder) {
  start(true, false);
  ASSERT_TRUE(sink_.wait_for_samples(1600, kWait));
  uint8_t speaker = 1;
  ASSERT_EQ(filter_call_method(reader_, kSoundReaderRestart, &speaker), 0);
  MediaStandinStats s = standin().stats();
  EXPECT_EQ(s.phone_state, 2);  // in call
  EXPECT_EQ(s.force_use, 0);    // communication
  EXPECT_EQ(s.force_config, 1);
  EXPECT_EQ(s.records_created, 2);
  EXPECT_EQ(s.voip_on - s.voip_off, 1);
  // Counted after the restart call has returned, so the wait asks for 1600 further samples.
  const size_t before = sink_.samples().size();
  EXPECT_TRUE(sink_.wait_for_samples(before + 1600, kWait));
}

TEST_F(MediaLibraryStream, OpeningAndClosingTwiceLeavesNoThreadOrObject) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const size_t before = sink_.samples().size();
    start(true, true);
    ASSERT_TRUE(sink_.wait_for_samples(before + 1600, kWait));
    ASSERT_TRUE(standin().wait_for([](const MediaStandinStats& s) { return s.bytes_played > 0; }, kWait));
    EXPECT_EQ(standin().stats().live_threads, 2);
    stop();
    // Read while the device still exists: stopping the streams must release everything by itself,
    // before TearDown() destroys the manager.
    const MediaStandinStats s = standin().stats();
    EXPECT_EQ(s.live_threads, 0);
    EXPECT_EQ(s.live_objects, 0);
    EXPECT_EQ(s.strong_refs, 0);
    EXPECT_EQ(s.voip_on, s.voip_off);
  }
  // These counters run on across both passes, so 2 means one recorder and one track per pass.
  EXPECT_EQ(standin().stats().records_created, 2);
  EXPECT_EQ(standin().stats().tracks_created, 2);
}

}  // namespace
}  // namespace kiv_test

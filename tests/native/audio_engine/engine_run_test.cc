// Start and stop through the Linux OpenSL ES library: what the microphone captures reaches the
// uplink's encoded output, what the downlink plays reaches the played WAV file; routes, modes,
// recording, in-ear monitoring and volumes while running.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/audio_graph.h"
#include "audio/echo_canceller.h"
#include "audio/filter_factory.h"
#include "audio/gain_filter.h"
#include "engine_test_support.h"
#include "jvm_fixture.h"
#include "opensles_test_support.h"

namespace kiv_test {
namespace {

using namespace std::chrono_literals;

// Writes `samples` into a downlink file source from its own thread (the writes are paced).
class Feeder {
 public:
  Feeder(Kiv::AudioSource* source, std::vector<int16_t> samples) : source_(source), samples_(std::move(samples)) {
    // Started in the constructor body, when samples_ and stop_ are already built. The lambda holds
    // this, so the object must stay where it is until the destructor has joined the thread.
    thread_ = std::thread([this] {
      const size_t frame = 320;
      // Steps of 320 samples, which are 640 bytes or 20 ms at 16 kHz; a remainder shorter than
      // that is not written. The flag is looked at between writes, so the destructor waits for one
      // write at most.
      for (size_t i = 0; i + frame <= samples_.size() && !stop_.load(); i += frame)
        source_->writeData(reinterpret_cast<const uint8_t*>(samples_.data() + i), static_cast<int>(frame * 2));
    });
  }
  ~Feeder() {
    stop_.store(true);
    thread_.join();
  }

 private:
  // Borrowed: the test creates and deletes the source, and must keep it alive until the feeder is
  // destroyed.
  Kiv::AudioSource* source_;
  std::vector<int16_t> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(EngineTest, CapturedToneReachesTheUplinkEncodedOutput) {
  configure(plainConfig());
  CollectingObserver uplink;
  engine_->getUplinkStream()->setAudioSink(&uplink, 42);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // A second start while running answers 1, which is neither the 0 of a fresh start nor the -1 of
  // a refusal.
  EXPECT_EQ(1, engine_->engineStart(Kiv::kWorkModeTalk));
  EXPECT_TRUE(engine_->engineIsStarted());
  ASSERT_TRUE(uplink.waitForSamples(16000, 10s));
  EXPECT_GT(engine_->getCapturedBytes(), 0);
  EXPECT_GT(engine_->getStartTimeMs(), 0);
  engine_->engineStop();
  // Once stopped there is no capture to count, and that is told apart from "nothing captured yet"
  // by -1 instead of 0.
  EXPECT_EQ(-1, engine_->getCapturedBytes());
  EXPECT_FALSE(engine_->engineIsStarted());
  EXPECT_EQ(42, uplink.lastId());
  EXPECT_TRUE(containsTone(uplink.samples(), 16000, kToneHz));
  // The counter-check: a pitch nobody produced must not be found, or the line above would prove
  // nothing.
  EXPECT_FALSE(containsTone(uplink.samples(), 16000, 2500));
  EXPECT_TRUE(log_.contains("current audio_route=0, opensles capture=1, opensles playback=1"));
}

TEST_F(EngineTest, CaptureDisabledSendsSilence) {
  configure(plainConfig());
  CollectingObserver uplink;
  engine_->getUplinkStream()->setAudioSink(&uplink, 1);
  // Switched off before the start, so that not even the first frames can carry the microphone's
  // tone.
  engine_->setCaptureEnabled(false);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // Disabling capture does not stop the uplink: samples keep coming at the usual pace, and the
  // loop below demands that each is exactly zero.
  ASSERT_TRUE(uplink.waitForSamples(8000, 10s));
  engine_->engineStop();
  for (int16_t s : uplink.samples()) ASSERT_EQ(0, s);
}

TEST_F(EngineTest, DownlinkSourceReachesThePlayedWav) {
  configure(plainConfig());
  slStandinSetCaptureWav(nullptr);  // a silent microphone
  Kiv::AudioSource* source = engine_->getDownlinkStream()->createFileSource();
  ASSERT_NE(nullptr, source);
  source->setDecodeParam(16000, 1);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeListen));
  EXPECT_EQ(-1, engine_->getCapturedBytes());  // listening
  ASSERT_EQ(0, source->sourceStart());
  {
    // The inner scope ends the feeder, and joins its thread, before the source is deleted further
    // down.
    Feeder feeder(source, sineWave(16000, 700, 2000));
    ASSERT_TRUE(wait_for_stats([](const SLStandinStats& s) { return s.bytes_played >= 64000; }, 10s));
    // bytes_played also grows while silence is played, as the test without in-ear monitoring
    // relies on, so the count alone does not say that the tone is in the file. The extra time lets
    // enough of it be played.
    std::this_thread::sleep_for(1500ms);
  }
  engine_->engineStop();
  delete source;
  EXPECT_TRUE(containsTone(playedSamples(), 16000, 700));
}

TEST_F(EngineTest, RecordingWritesTheMicrophoneIntoAWav) {
  configure(plainConfig());
  // Nothing in the test creates the sub directory; startRecord has to do it.
  const std::string path = temp_path("rec_dir") + "/sub/call.wav";
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // An ending it does not support is refused, and the refusal must not get in the way of the valid
  // request that follows.
  EXPECT_EQ(-1, engine_->startRecord((temp_path("rec") + ".mkv").c_str()));
  ASSERT_EQ(0, engine_->startRecord(path.c_str()));
  std::this_thread::sleep_for(1500ms);
  engine_->stopRecord();
  engine_->engineStop();
  WavContent wav;
  ASSERT_TRUE(read_wav(path, &wav));
  EXPECT_EQ(16000, wav.rate);
  // Half a second at 16 kHz out of the 1.5 s recorded, which leaves room for a slow start.
  EXPECT_GT(wav.samples.size(), 8000u);
  EXPECT_TRUE(containsTone(wav.samples, 16000, kToneHz));
}

TEST_F(EngineTest, RecordingIsPrivateAndReplacesALinkWithoutFollowingIt) {
  configure(plainConfig());
  const std::string victim = temp_path("rec_victim.txt");
  const std::string path = temp_path("rec_private.wav");
  {
    FILE* f = std::fopen(victim.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("keep", f);
    std::fclose(f);
  }
  // symlink fails when the path already exists, so a file left by an earlier run has to go first.
  std::remove(path.c_str());
  ASSERT_EQ(0, ::symlink(victim.c_str(), path.c_str()));
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  ASSERT_EQ(0, engine_->startRecord(path.c_str()));
  std::this_thread::sleep_for(300ms);
  engine_->stopRecord();
  engine_->engineStop();
  struct stat st {};
  // lstat describes the path itself where stat would follow a link, so a regular file here means
  // that the link was replaced.
  ASSERT_EQ(0, ::lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  // The target was written with the four bytes of "keep"; any other size would mean that the
  // recording went through the link.
  ASSERT_EQ(0, ::stat(victim.c_str(), &st));
  EXPECT_EQ(4, st.st_size) << "the link's target is left alone";
  std::remove(path.c_str());
  std::remove(victim.c_str());
}

TEST_F(EngineTest, DetectEchoIsRefusedWhileStartedAndTheCallGoesOn) {
  configure(plainConfig());
  CollectingObserver uplink;
  engine_->getUplinkStream()->setAudioSink(&uplink, 1);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  ASSERT_TRUE(uplink.waitForSamples(3200, 10s));
  EXPECT_EQ(-1, engine_->detectEcho());
  EXPECT_TRUE(log_.contains("detectEcho refused"));
  // The devices still run: the uplink keeps receiving the microphone.
  const size_t before = uplink.samples().size();
  // Counted from what had arrived by the refusal, so another half second of samples must come in
  // after it.
  ASSERT_TRUE(uplink.waitForSamples(before + 8000, 5s));
  engine_->engineStop();
  EXPECT_TRUE(containsTone(uplink.samples(), 16000, kToneHz));
}

TEST_F(EngineTest, InEarMonitoringPlaysAndReportsTheMicrophone) {
  configure(plainConfig());
  CollectingObserver inEar;
  // Observer, switch and volume are all accepted before the start and must still hold once the
  // engine runs. 640 bytes are 20 ms of 16 kHz mono.
  EXPECT_EQ(0, engine_->setInEarMonitoringDataObserver(&inEar, 5, 16000, 1, 640));
  EXPECT_EQ(0, engine_->enableInEarMonitoring(true));
  EXPECT_EQ(0, engine_->setInEarMonitoringVolume(100));
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  ASSERT_TRUE(inEar.waitForSamples(16000, 10s));
  // The observer already has its second of audio; this gives the played file time to hold the tone
  // as well.
  std::this_thread::sleep_for(500ms);
  engine_->engineStop();
  EXPECT_EQ(5, inEar.lastId());
  EXPECT_TRUE(containsTone(inEar.samples(), 16000, kToneHz));
  // The microphone was mixed into what was played.
  EXPECT_TRUE(containsTone(playedSamples(), 16000, kToneHz));
  // Graph level: out-of-range volume refused.
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // 101 is the first value past the 100 accepted above. The engine is started again because the
  // graph is what is asked here.
  EXPECT_EQ(-1, impl()->graphForTesting()->setInEarMonitoringVolume(101));
  engine_->engineStop();
}

TEST_F(EngineTest, WithoutInEarMonitoringTheMicrophoneIsNotPlayed) {
  configure(plainConfig());
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // Waits until something has been played, since an empty file would pass the check for a missing
  // tone without showing anything.
  ASSERT_TRUE(wait_for_stats([](const SLStandinStats& s) { return s.bytes_played >= 32000; }, 10s));
  engine_->engineStop();
  EXPECT_FALSE(containsTone(playedSamples(), 16000, kToneHz));
}

TEST_F(EngineTest, VolumesSetTheGainsCappedAtFour) {
  configure(plainConfig());
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  Kiv::AudioGraph* graph = impl()->graphForTesting();
  ASSERT_NE(nullptr, graph->sendGain());
  ASSERT_NE(nullptr, graph->receiveGain());
  struct Case {
    int volume;
    float gain;
  };
  // Volume is a percentage and the gain is volume / 100, held at 4: 50 gives 0.5, 400 gives
  // exactly 4, and 1000 would give 10 but is cut to 4.
  for (Case c : {Case{1000, 4.0f}, Case{400, 4.0f}, Case{50, 0.5f}, Case{100, 1.0f}}) {
    engine_->adjustMicVolume(c.volume);
    engine_->adjustPlayVolume(c.volume);
    float send = 0, receive = 0;
    // Reads the target gain, which is what the volume call sets.
    filter_call_method(graph->sendGain(), kGainGetTargetGain, &send);
    filter_call_method(graph->receiveGain(), kGainGetTargetGain, &receive);
    EXPECT_FLOAT_EQ(c.gain, send) << c.volume;
    EXPECT_FLOAT_EQ(c.gain, receive) << c.volume;
  }
  engine_->engineStop();
  engine_->adjustMicVolume(300);  // stopped: nothing to set, nothing breaks
}

TEST_F(EngineTest, ConfigurationSetWhileStartedWaitsForTheNextStart) {
  configure(plainConfig());
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  EXPECT_EQ(16000, impl()->graphForTesting()->rate());
  Kiv::AudioConfig next = plainConfig();
  next.samplerate = 48000;
  // The new configuration is taken and logged at once, but the running graph keeps its 16000 Hz
  // until the stop and start below.
  configure(next);
  EXPECT_EQ(16000, impl()->graphForTesting()->rate());
  EXPECT_TRUE(log_.contains("set AudioConfig ch=1, rate=48000"));
  engine_->engineStop();
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  EXPECT_EQ(48000, impl()->graphForTesting()->rate());
  engine_->engineStop();
}

TEST_F(EngineTest, EchoCancellerOnlyWhenRequestedInTalkMode) {
  struct Case {
    int aec_mode;
    int mode;
    bool expected;
  };
  // Mode 1 is talking and 0 listening. An aec_mode of 2 or 3 brings a canceller, 1, 0 and -1 do
  // not, and the last row shows that listening goes without one even at 3.
  const Case cases[] = {{3, 1, true}, {2, 1, true}, {1, 1, false}, {0, 1, false}, {-1, 1, false}, {3, 0, false}};
  for (const Case& c : cases) {
    Kiv::AudioConfig config;
    config.aec_mode = c.aec_mode;
    configure(config);
    ASSERT_EQ(0, engine_->engineStart(c.mode));
    EXPECT_EQ(c.expected, impl()->graphForTesting()->echoCanceller() != nullptr)
        << "aec_mode " << c.aec_mode << " mode " << c.mode;
    engine_->engineStop();
  }
}

TEST_F(EngineTest, SampleRate44100RunsTheGraphAt32000) {
  Kiv::AudioConfig config = plainConfig();
  config.samplerate = 44100;
  configure(config);
  CollectingObserver uplink;
  engine_->getUplinkStream()->setAudioSink(&uplink, 1);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  EXPECT_EQ(32000, impl()->graphForTesting()->rate());
  // The graph runs at 32000 Hz but the uplink delivers the configured 44100 Hz, so this is one
  // second of sound. If graph samples were passed on unconverted, a 1000 Hz tone would read as
  // 1000 * 44100 / 32000, about 1378 Hz, and the tone check would fail.
  ASSERT_TRUE(uplink.waitForSamples(44100, 10s));
  engine_->engineStop();
  EXPECT_TRUE(containsTone(uplink.samples(), 44100, kToneHz));
}

TEST_F(EngineTest, RouteChangesRestartOrSwitchFast) {
  Kiv::AudioConfig config = plainConfig();
  config.headset_need_restart = 0;
  configure(config);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // This line is logged at each start, so its count serves as a restart counter for the rest of
  // the test.
  const int starts = log_.count("current audio_route=");
  // 0 -> 2 without restart: only the speakerphone goes off.
  clearAudioManagerCalls();
  engine_->setAudioRoute(Kiv::kAudioRouteHeadset);
  EXPECT_EQ(starts, log_.count("current audio_route="));
  bool speakerOff = false;
  for (const std::string& call : audioManagerCalls())
    if (call.find("setSpeakerphoneOn") != std::string::npos && call.find("false") != std::string::npos)
      speakerOff = true;
  EXPECT_TRUE(speakerOff);
  EXPECT_EQ(Kiv::kAudioRouteHeadset, impl()->currentRoute());
  // 2 -> 1 in talk mode: a restart on the new route.
  engine_->setAudioRoute(Kiv::kAudioRouteEarpiece);
  EXPECT_EQ(starts + 1, log_.count("current audio_route="));
  EXPECT_TRUE(log_.contains("current audio_route=1"));
  EXPECT_TRUE(engine_->engineIsStarted());
  // Unchanged: only logged.
  engine_->setAudioRoute(Kiv::kAudioRouteEarpiece);
  EXPECT_EQ(starts + 1, log_.count("current audio_route="));
  engine_->engineStop();
  // Stopped: the route is taken, nothing starts.
  engine_->setAudioRoute(Kiv::kAudioRouteBluetooth);
  EXPECT_FALSE(engine_->engineIsStarted());
  EXPECT_TRUE(log_.contains("setAudioRoute last_route=1, new_route=3"));
}

TEST_F(EngineTest, RouteChangeRestartsWhenTheConfigurationAsks) {
  configure(plainConfig());  // headset_need_restart 1
  CollectingObserver uplink;
  engine_->getUplinkStream()->setAudioSink(&uplink, 1);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  engine_->setAudioRoute(Kiv::kAudioRouteHeadset);
  EXPECT_TRUE(log_.contains("current audio_route=2"));
  // Still capturing after the restart.
  ASSERT_TRUE(uplink.waitForSamples(16000, 10s));
  engine_->engineStop();
  EXPECT_TRUE(containsTone(uplink.samples(), 16000, kToneHz));
}

TEST_F(EngineTest, EngineModeAndWorkModeChanges) {
  configure(plainConfig());
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  EXPECT_GE(engine_->getCapturedBytes(), 0);
  // Unlike changeWorkmode below, this restarts the engine: it is still started afterwards, but now
  // without capture, hence the -1 from getCapturedBytes.
  EXPECT_EQ(0, engine_->changeEngineMode(Kiv::kWorkModeListen));
  EXPECT_TRUE(engine_->engineIsStarted());
  EXPECT_EQ(-1, engine_->getCapturedBytes());
  EXPECT_EQ(Kiv::kWorkModeListen, impl()->workMode());
  // Work mode: no restart.
  const int starts = log_.count("current audio_route=");
  // Asking for the mode already in force is refused with -1; only a real change gives 0.
  EXPECT_EQ(-1, engine_->changeWorkmode(Kiv::kWorkModeListen));
  EXPECT_EQ(0, engine_->changeWorkmode(Kiv::kWorkModeTalk));
  EXPECT_EQ(Kiv::kWorkModeTalk, impl()->workMode());
  EXPECT_EQ(starts, log_.count("current audio_route="));
  EXPECT_TRUE(log_.contains("change workmode=1, music_playing=0"));
  engine_->setMusicPlaying(true);
  EXPECT_TRUE(impl()->musicPlaying());
  engine_->engineStop();
  // With the engine stopped even a different mode is refused.
  EXPECT_EQ(-1, engine_->changeWorkmode(Kiv::kWorkModeListen));
}

// The platform AudioManager's stream volume, through the stand-in's shared instance.
int streamVolume(int stream) {
  jclass cls = find_stand_in(g_env, "android/media/AudioManager");
  jmethodID instance = g_env->GetStaticMethodID(cls, "platformInstance", "()Landroid/media/AudioManager;");
  jobject manager = g_env->CallStaticObjectMethod(cls, instance);
  jmethodID get = g_env->GetMethodID(cls, "getStreamVolume", "(I)I");
  int volume = g_env->CallIntMethod(manager, get, stream);
  // JNI local references made from native code stay until control returns to Java, so helpers
  // called repeatedly release their own.
  g_env->DeleteLocalRef(manager);
  g_env->DeleteLocalRef(cls);
  return volume;
}

void setStreamVolume(int stream, int index) {
  jclass cls = find_stand_in(g_env, "android/media/AudioManager");
  jmethodID instance = g_env->GetStaticMethodID(cls, "platformInstance", "()Landroid/media/AudioManager;");
  jobject manager = g_env->CallStaticObjectMethod(cls, instance);
  jmethodID set = g_env->GetMethodID(cls, "setStreamVolume", "(III)V");
  // The last argument is Android's flags; 0 asks for no sound and no volume panel.
  g_env->CallVoidMethod(manager, set, stream, index, 0);
  g_env->DeleteLocalRef(manager);
  g_env->DeleteLocalRef(cls);
}

TEST_F(EngineTest, EngineModeChangeCarriesTheVolumeBetweenStreams) {
  // Audio mode 2 plays talk on the voice-call stream (max 5) and listening on music (max 15).
  Kiv::AudioConfig config = plainConfig();
  config.audio_mode = 2;
  configure(config);
  setStreamVolume(0, 3);
  setStreamVolume(3, 15);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // The level of the stream being left wins: the call stream's 3 of 5 is scaled to the music range
  // and replaces the 15 set above.
  EXPECT_EQ(0, engine_->changeEngineMode(Kiv::kWorkModeListen));
  EXPECT_EQ(9, streamVolume(3));  // 3/5 of the call range is 9/15
  EXPECT_TRUE(log_.contains("newMode=0, callMaxVol=5, callCurVol=3, musicMaxVol=15, musicCurVol=15, curVol=9"));
  setStreamVolume(3, 5);
  EXPECT_EQ(0, engine_->changeEngineMode(Kiv::kWorkModeTalk));
  // 5 / 15 * 5 is 1.67, so the result is rounded, not cut down to 1.
  EXPECT_EQ(2, streamVolume(0));  // 5/15 is nearest 2/5
  // Same mode again: a restart, nothing carried.
  const int carried = log_.count("newMode=");
  EXPECT_EQ(0, engine_->changeEngineMode(Kiv::kWorkModeTalk));
  EXPECT_EQ(carried, log_.count("newMode="));
  engine_->engineStop();
}

TEST_F(EngineTest, MusicBypassesTheEchoCancellerOnlyWhenConfigured) {
  Kiv::AudioConfig config;  // aec_mode 3
  config.bgm_aecpass = 1;
  config.record_type = 1;
  configure(config);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // Belongs to the graph of this start; it has to be fetched again after the next engineStart, as
  // is done further down.
  Filter* ec = impl()->graphForTesting()->echoCanceller();
  ASSERT_NE(nullptr, ec);
  // Captures ec by reference, so once ec is assigned anew the same lambda asks the new canceller.
  auto bypass = [&] {
    uint8_t on = 0;
    filter_call_method(ec, kAecGetBypass, &on);
    return on != 0;
  };
  EXPECT_FALSE(bypass());
  engine_->setMusicPlaying(true);
  EXPECT_TRUE(bypass());
  EXPECT_TRUE(log_.contains("music turn aec down"));
  engine_->setMusicPlaying(false);
  EXPECT_TRUE(bypass());  // left as it is
  EXPECT_TRUE(log_.contains("has headset, no need turn aec up"));
  // Listening bypasses it; talking again with music playing leaves the bypass.
  engine_->setMusicPlaying(true);
  EXPECT_EQ(0, engine_->changeWorkmode(Kiv::kWorkModeListen));
  EXPECT_EQ(0, engine_->changeWorkmode(Kiv::kWorkModeTalk));
  EXPECT_TRUE(bypass());
  engine_->setMusicPlaying(false);
  EXPECT_EQ(0, engine_->changeWorkmode(Kiv::kWorkModeListen));
  EXPECT_EQ(0, engine_->changeWorkmode(Kiv::kWorkModeTalk));
  // Returning to talk is what lifts the bypass, and only while no music is playing; the same two
  // changes with music on left it in place.
  EXPECT_FALSE(bypass());
  engine_->engineStop();
  // Without the setting music changes nothing.
  configure(Kiv::AudioConfig{});
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  engine_->setMusicPlaying(true);
  ec = impl()->graphForTesting()->echoCanceller();
  EXPECT_FALSE(bypass());
  engine_->engineStop();
}

TEST_F(EngineTest, StopRestoresTheNormalAndroidMode) {
  configure(plainConfig());
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  // Forgets the calls made by the start, so that whatever is found below comes from engineStop.
  clearAudioManagerCalls();
  engine_->engineStop();
  bool normal = false;
  for (const std::string& call : audioManagerCalls())
    if (call.find("setMode") != std::string::npos && call.find('0') != std::string::npos) normal = true;
  EXPECT_TRUE(normal);
}

TEST_F(EngineTest, RecordObserverSeesFramesInItsOwnFormatAndChunks) {
  configure(plainConfig());
  CollectingObserver record;
  // 1920 bytes are 480 stereo frames of 4 bytes, 10 ms at 48 kHz, and every callback must have
  // exactly that size.
  engine_->setRecordDataObsever(&record, 9, 48000, 2, 1920);
  CollectingObserver uplink;
  engine_->getUplinkStream()->setAudioSink(&uplink, 1);
  ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
  ASSERT_TRUE(record.waitForSamples(96000, 10s));
  ASSERT_TRUE(uplink.waitForSamples(16000, 10s));
  engine_->engineStop();
  EXPECT_EQ(9, record.lastId());
  for (int n : record.lengths()) ASSERT_EQ(1920, n);
  // Back in the engine's format, the tone still goes out.
  EXPECT_TRUE(containsTone(uplink.samples(), 16000, kToneHz));
  std::vector<int16_t> left;
  const std::vector<int16_t> stereo = record.samples();
  // Samples are interleaved, left first. Taking every second one gives a true 48 kHz mono signal;
  // the raw data read as mono would put the tone at half its pitch.
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) left.push_back(stereo[i]);
  EXPECT_TRUE(containsTone(left, 48000, kToneHz));
}

TEST_F(EngineTest, StartStopLoopIsClean) {
  configure(plainConfig());
  CollectingObserver uplink;
  engine_->getUplinkStream()->setAudioSink(&uplink, 1);
  Kiv::AudioSource* source = engine_->getDownlinkStream()->createFileSource();
  for (int i = 0; i < 5; ++i) {
    // Even passes talk and odd ones listen, so the same engine and source alternate between
    // running with and without the microphone.
    ASSERT_EQ(0, engine_->engineStart(i % 2 == 0 ? Kiv::kWorkModeTalk : Kiv::kWorkModeListen));
    source->sourceStart();
    std::this_thread::sleep_for(50ms);
    source->sourceStop();
    engine_->engineStop();
  }
  delete source;
  // Delete and rebuild the engine itself a few times too.
  for (int i = 0; i < 3; ++i) {
    // The first pass deletes an engine that was stopped, the later two delete one still running.
    // The sink set above belongs to the first engine only, and the last engine is left started for
    // the fixture to take down.
    delete engine_;
    engine_ = Kiv::AudioFactory::GetEngineInstance();
    ASSERT_NE(nullptr, engine_);
    configure(plainConfig());
    ASSERT_EQ(0, engine_->engineStart(Kiv::kWorkModeTalk));
    std::this_thread::sleep_for(30ms);
  }
  // Deleting a started engine stops it first.
}

}  // namespace
}  // namespace kiv_test

// Routing, platform effects and the current phone's table entry against an in-process JVM whose
// android.media stand-ins record what they were asked.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio/devices/audio_routing.h"
#include "audio/devices/device_table.h"
#include "audio/devices/platform_effects.h"
#include "audio/filter_factory.h"
#include "foundation/jni_env.h"
#include "foundation/log_core.h"
#include "jvm_fixture.h"
#include "support/log_capture.h"

namespace {

// Both are null until the environment registered below has started the JVM, so they can be used
// inside tests but not in static initializers.
JavaVM* g_vm = nullptr;
JNIEnv* g_env = nullptr;

// Registered during static initialization, so the JVM is up before the first test without a main
// function of its own. GoogleTest takes ownership of the environment and deletes it.
const auto* const kJvm = ::testing::AddGlobalTestEnvironment(new kiv_test::AndroidStubsJvm(&g_vm, &g_env));

// Returns a local reference, which the callers here delete when they are done with it.
jclass stand_in(const char* name) { return kiv_test::find_stand_in(g_env, name); }

// The arguments travel on as a va_list without type checks, so they must agree with the signature.
// That is why callers cast them to jboolean, jint or jobject.
void call_static_void(const char* cls_name, const char* method, const char* sig, ...) {
  va_list args;
  va_start(args, sig);
  kiv_test::call_stand_in_static_void(g_env, cls_name, method, sig, args);
  va_end(args);
}

// The calls come back as text such as "setMode(3)", and the tests compare the whole list, so order
// and extra calls count too.
std::vector<std::string> recorded_calls() {
  return kiv_test::stand_in_strings(g_env, "android/media/AudioManager", "recordedCalls");
}

// The list is static on the Java side and outlives a test, so a test that compares it must clear
// it first.
void clear_calls() { call_static_void("android/media/AudioManager", "clearRecordedCalls", "()V"); }

// What an effect stand-in recorded: session, state and setEnabled calls, oldest first.
struct EffectRecord {
  std::string kind;
  int session;
  bool enabled;
  // Tells an effect that was left alone from one that was set to the state it already had.
  int set_enabled_calls;
};

std::vector<EffectRecord> created_effects() {
  std::vector<EffectRecord> out;
  jclass base = stand_in("android/media/audiofx/AudioEffect");
  jmethodID list = g_env->GetStaticMethodID(base, "createdEffects", "()[Landroid/media/audiofx/AudioEffect;");
  jmethodID session = g_env->GetMethodID(base, "sessionId", "()I");
  jmethodID enabled = g_env->GetMethodID(base, "getEnabled", "()Z");
  jmethodID calls = g_env->GetMethodID(base, "setEnabledCalls", "()I");
  // getSimpleName belongs to java.lang.Class, so its id is looked up there and it is then called
  // on the effect's class object, not on the effect.
  jclass class_class = g_env->FindClass("java/lang/Class");
  jmethodID simple_name = g_env->GetMethodID(class_class, "getSimpleName", "()Ljava/lang/String;");
  auto array = static_cast<jobjectArray>(g_env->CallStaticObjectMethod(base, list));
  // Few JNI functions may be called while a Java exception is pending, so each call into Java is
  // followed by a check.
  EXPECT_FALSE(g_env->ExceptionCheck());
  for (jsize i = 0; i < g_env->GetArrayLength(array); ++i) {
    jobject e = g_env->GetObjectArrayElement(array, i);
    jclass cls = g_env->GetObjectClass(e);
    auto name = static_cast<jstring>(g_env->CallObjectMethod(cls, simple_name));
    EXPECT_FALSE(g_env->ExceptionCheck());
    const char* chars = g_env->GetStringUTFChars(name, nullptr);
    const int session_id = g_env->CallIntMethod(e, session);
    EXPECT_FALSE(g_env->ExceptionCheck());
    const bool is_enabled = g_env->CallBooleanMethod(e, enabled) == JNI_TRUE;
    EXPECT_FALSE(g_env->ExceptionCheck());
    const int set_calls = g_env->CallIntMethod(e, calls);
    EXPECT_FALSE(g_env->ExceptionCheck());
    // The name is copied into a std::string here, before the characters are released and the
    // pointer becomes invalid.
    out.push_back({chars, session_id, is_enabled, set_calls});
    g_env->ReleaseStringUTFChars(name, chars);
    // The loop doesn't return to Java between effects, so local references would pile up if they
    // were not deleted in each round.
    g_env->DeleteLocalRef(name);
    g_env->DeleteLocalRef(cls);
    g_env->DeleteLocalRef(e);
  }
  g_env->DeleteLocalRef(array);
  g_env->DeleteLocalRef(class_class);
  g_env->DeleteLocalRef(base);
  return out;
}

// Flips a static boolean switch on one effect class; kind is the simple class name, such as
// "NoiseSuppressor".
void set_effect_switch(const char* kind, const char* method, bool value) {
  std::string cls = std::string("android/media/audiofx/") + kind;
  call_static_void(cls.c_str(), method, "(Z)V", static_cast<jboolean>(value));
}

using kiv_test::LogCapture;

// ---- Playback routing ----

using Calls = std::vector<std::string>;
// The calls that end a switch to the loudspeaker, in the order they must be made: Bluetooth SCO is
// taken down before the speakerphone goes on.
const Calls kLoudspeakerTail = {"stopBluetoothSco()", "setBluetoothScoOn(false)", "setSpeakerphoneOn(true)"};
const Calls kQuietTail = {"stopBluetoothSco()", "setBluetoothScoOn(false)", "setSpeakerphoneOn(false)"};
// Takes the head by value so that it can be extended without touching the caller's list.
Calls join(Calls head, const Calls& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A value of -1 leaves a setting unconfigured. The stream is what setPlaybackAudioMode returns,
// and the calls are what it asks of the AudioManager on the way.
struct PlaybackCase {
  const char* what;
  int route;
  int audio_mode;
  // Decides between talking and listening: in audio mode 2 a value of 1 gives setMode(3) and
  // stream 0, while 0 gives setMode(0) and stream 3.
  int work_mode;
  // With 1, SCO is used even in audio mode 3, provided the work mode is 1. With 0, SCO stays off
  // in a call that would otherwise use it.
  int force_sco;
  // A configured type is returned as the stream and no setMode call is made. It counts only in
  // work mode 1; in work mode 0 the type 5 is ignored and the stream is 3.
  int headset_type;
  // Replaces the returned stream only. The mode and SCO calls are the same as without it.
  int sco_type;
  // Used when Bluetooth plays without SCO. Like the headset type it is returned as it stands and
  // drops the setMode call.
  int a2dp_type;
  int stream;
  Calls calls;
};

class PlaybackRoutingTest : public ::testing::TestWithParam<PlaybackCase> {};

TEST_P(PlaybackRoutingTest, SetsModeScoAndSpeakerphone) {
  const PlaybackCase& c = GetParam();
  clear_calls();
  EngineSettings s;
  s.audio_mode = c.audio_mode;
  s.engine_mode = c.work_mode;
  s.bluetooth_force_use_sco = c.force_sco;
  s.headset_playback_type = c.headset_type;
  s.bluetooth_playback_type_sco = c.sco_type;
  s.bluetooth_playback_type_a2dp = c.a2dp_type;
  // The call has to come before the recorded list is read, since it is what fills the list.
  EXPECT_EQ(c.stream, setPlaybackAudioMode(&s, c.route)) << c.what;
  EXPECT_EQ(c.calls, recorded_calls()) << c.what;
}

// The known routes finish by settling SCO and the speakerphone, so whatever an earlier route
// switched on is undone. Route 7 is unknown: it gets a mode and a stream, but SCO and the
// speakerphone are not touched.
INSTANTIATE_TEST_SUITE_P(
    Routes, PlaybackRoutingTest,
    ::testing::Values(
        PlaybackCase{"loudspeaker call", 0, 0, 1, -1, -1, -1, -1, 0, join({"setMode(3)"}, kLoudspeakerTail)},
        PlaybackCase{"loudspeaker music", 0, 3, 1, -1, -1, -1, -1, 3, join({"setMode(0)"}, kLoudspeakerTail)},
        PlaybackCase{"mode 2 talking", 0, 2, 1, -1, -1, -1, -1, 0, join({"setMode(3)"}, kLoudspeakerTail)},
        PlaybackCase{"mode 2 listening", 1, 2, 0, -1, -1, -1, -1, 3, join({"setMode(0)"}, kQuietTail)},
        PlaybackCase{"earpiece", 1, 1, 1, -1, -1, -1, -1, 3, join({"setMode(0)"}, kQuietTail)},
        PlaybackCase{"headset configured type", 2, 0, 1, -1, 5, -1, -1, 5, kQuietTail},
        PlaybackCase{"headset type ignored when listening", 2, 0, 0, -1, 5, -1, -1, 3,
                     join({"setMode(0)"}, kQuietTail)},
        PlaybackCase{"headset call", 2, 2, 1, -1, -1, -1, -1, 0, join({"setMode(3)"}, kQuietTail)},
        PlaybackCase{"bluetooth forced sco", 3, 3, 1, 1, -1, -1, -1, 0,
                     {"setMode(3)", "startBluetoothSco()", "setBluetoothScoOn(true)", "setSpeakerphoneOn(false)"}},
        PlaybackCase{"bluetooth sco configured type", 3, 0, 1, -1, -1, 2, -1, 2,
                     {"setMode(3)", "startBluetoothSco()", "setBluetoothScoOn(true)", "setSpeakerphoneOn(false)"}},
        PlaybackCase{"bluetooth sco off", 3, 0, 1, 0, -1, -1, -1, 3, join({"setMode(0)"}, kQuietTail)},
        PlaybackCase{"bluetooth a2dp listening", 3, 0, 0, -1, -1, -1, -1, 3, join({"setMode(0)"}, kQuietTail)},
        PlaybackCase{"bluetooth a2dp configured", 3, 0, 0, 1, -1, -1, 4, 4, kQuietTail},
        PlaybackCase{"bluetooth sco not allowed in mode 1", 3, 1, 1, -1, -1, -1, -1, 3,
                     join({"setMode(0)"}, kQuietTail)},
        PlaybackCase{"unknown route", 7, 0, 1, -1, -1, -1, -1, 0, {"setMode(3)"}}));

// ---- Recorder routing ----

struct RecorderCase {
  const char* what;
  int route;
  int audio_mode;
  Calls calls;
};

class RecorderRoutingTest : public ::testing::TestWithParam<RecorderCase> {};

// Looks only at the AudioManager calls. The preset is passed because the function writes through
// it, and its value isn't checked here.
TEST_P(RecorderRoutingTest, SetsCommunicationModeOnSomeRoutes) {
  const RecorderCase& c = GetParam();
  clear_calls();
  EngineSettings s;
  s.audio_route = c.route;
  s.audio_mode = c.audio_mode;
  int preset = 4;
  setRecorderAudioMode(&s, true, &preset);
  EXPECT_EQ(c.calls, recorded_calls()) << c.what;
}

// Only the loudspeaker and Bluetooth routes ask for mode 3, and audio mode 1 on Bluetooth or mode
// 3 on the loudspeaker stops that. An empty list means that no call was made at all, not even one
// to reset the mode.
INSTANTIATE_TEST_SUITE_P(Routes, RecorderRoutingTest,
                         ::testing::Values(RecorderCase{"loudspeaker", 0, 0, {"setMode(3)"}},
                                           RecorderCase{"earpiece", 1, 0, {}},
                                           RecorderCase{"headset", 2, 0, {}},
                                           RecorderCase{"bluetooth call", 3, 0, {"setMode(3)"}},
                                           RecorderCase{"bluetooth mode 1", 3, 1, {}},
                                           RecorderCase{"music mode skips", 0, 3, {}}));

TEST(RoutingLogTest, LogsTheDecisions) {
  // The capture has to exist before the routing call, or the lines would be missed.
  LogCapture log;
  EngineSettings s;
  s.audio_route = 2;
  s.headset_record_type = 2;
  int preset = 4;
  setRecorderAudioMode(&s, true, &preset);
  // Record type 2 is preset 3 with OpenSL ES. The second line logs that 3 as the final value, next
  // to type=-1, the engine's own record type, which was left at its default.
  EXPECT_TRUE(log.hasLine("getRecordType record_type=2, audio_mode=0, ret=3"));
  EXPECT_TRUE(log.hasLine("setRecorderAudioMode type=-1, audio_route=2, opensles=1, stream_type=3"));
}

// With no current application there is no context to get an AudioManager from. The routing
// decision must still be returned, and only the calls are left out.
TEST(RoutingWithoutApplicationTest, MakesNoCallsAndStillDecides) {
  jclass thread = stand_in("android/app/ActivityThread");
  jmethodID current = g_env->GetStaticMethodID(thread, "currentApplication", "()Landroid/app/Application;");
  // The application is static state shared with the other tests, so it is kept here and put back
  // at the end. The ASSERT comes before the change and only EXPECTs follow it, so a failed check
  // can't skip the restore.
  jobject saved = g_env->CallStaticObjectMethod(thread, current);
  ASSERT_FALSE(g_env->ExceptionCheck());
  call_static_void("android/app/ActivityThread", "setCurrentApplication", "(Landroid/app/Application;)V",
                   static_cast<jobject>(nullptr));
  clear_calls();
  EngineSettings s;
  // The same stream as in the "loudspeaker call" case, although nothing could be set.
  EXPECT_EQ(0, setPlaybackAudioMode(&s, 0));
  EXPECT_TRUE(recorded_calls().empty());
  AndroidAudioManager manager;
  EXPECT_FALSE(manager.valid());
  EXPECT_EQ(-1, manager.getStreamVolume(0));
  call_static_void("android/app/ActivityThread", "setCurrentApplication", "(Landroid/app/Application;)V", saved);
  g_env->DeleteLocalRef(saved);
  g_env->DeleteLocalRef(thread);
}

TEST(AudioManagerTest, StreamVolumesAndBadStreamsClearExceptions) {
  clear_calls();
  AndroidAudioManager manager;
  ASSERT_TRUE(manager.valid());
  EXPECT_EQ(5, manager.getStreamMaxVolume(0));
  EXPECT_EQ(15, manager.getStreamMaxVolume(3));
  manager.setStreamVolume(3, 9, 4);
  EXPECT_EQ(9, manager.getStreamVolume(3));
  EXPECT_EQ(-1, manager.getStreamVolume(42));  // the stand-in throws for unknown streams
  EXPECT_FALSE(g_env->ExceptionCheck());
  // The volume getters ran as well but are not recorded, so the single set call is the whole list.
  EXPECT_EQ(Calls({"setStreamVolume(3,9,4)"}), recorded_calls());
}

// ---- Platform effects ----

class PlatformEffectsTest : public ::testing::Test {
 protected:
  void SetUp() override { call_static_void("android/media/audiofx/AudioEffect", "resetStandIn", "()V"); }
  void TearDown() override { call_static_void("android/media/audiofx/AudioEffect", "resetStandIn", "()V"); }
};

// A request to switch the canceller off still creates an effect and calls setEnabled once, so the
// session ends up off whatever state the effect started in.
TEST_F(PlatformEffectsTest, EchoCancellerFollowsTheRequest) {
  enable_platform_echo_canceller(42, true);
  enable_platform_echo_canceller(43, false);
  std::vector<EffectRecord> e = created_effects();
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ("AcousticEchoCanceler", e[0].kind);
  EXPECT_EQ(42, e[0].session);
  EXPECT_TRUE(e[0].enabled);
  EXPECT_EQ(43, e[1].session);
  EXPECT_FALSE(e[1].enabled);
  EXPECT_EQ(1, e[1].set_enabled_calls);
}

// The platform drops an effect whose object is collected: each one is held until its session is
// released, then released itself; other sessions keep theirs.
TEST_F(PlatformEffectsTest, EffectsAreKeptUntilTheirSessionIsReleased) {
  enable_platform_echo_canceller(9, true);
  enable_platform_noise_suppressor(9);
  disable_platform_gain_control(9);
  enable_platform_noise_suppressor(10);
  jclass base = stand_in("android/media/audiofx/AudioEffect");
  jmethodID list = g_env->GetStaticMethodID(base, "createdEffects", "()[Landroid/media/audiofx/AudioEffect;");
  jmethodID released = g_env->GetMethodID(base, "released", "()Z");
  jmethodID session = g_env->GetMethodID(base, "sessionId", "()I");
  // Reads session and released state anew on each call, because the releases below change the same
  // objects.
  auto states = [&] {
    std::vector<std::pair<int, bool>> out;
    auto array = static_cast<jobjectArray>(g_env->CallStaticObjectMethod(base, list));
    for (jsize i = 0; i < g_env->GetArrayLength(array); ++i) {
      jobject e = g_env->GetObjectArrayElement(array, i);
      out.emplace_back(g_env->CallIntMethod(e, session), g_env->CallBooleanMethod(e, released) == JNI_TRUE);
      g_env->DeleteLocalRef(e);
    }
    g_env->DeleteLocalRef(array);
    return out;
  };
  auto before = states();
  // Three effects belong to session 9 and one to session 10.
  ASSERT_EQ(4u, before.size());
  for (const auto& [s, r] : before) EXPECT_FALSE(r) << "session " << s;
  release_platform_effects(9);
  // Comparing with s == 9 checks both sides at once: the three effects of session 9 must be
  // released and the one of session 10 must not be.
  for (const auto& [s, r] : states()) EXPECT_EQ(s == 9, r) << "session " << s;
  release_platform_effects(10);
  for (const auto& [s, r] : states()) EXPECT_TRUE(r) << "session " << s;
  release_platform_effects(11);  // nothing kept: nothing happens
  EXPECT_FALSE(g_env->ExceptionCheck());
  g_env->DeleteLocalRef(base);
}

TEST_F(PlatformEffectsTest, EchoCancellerFailureIsLogged) {
  LogCapture log;
  // Makes setEnabled return an error code instead of throwing. The log line must carry that code
  // and the requested state, shown as 1.
  call_static_void("android/media/audiofx/AudioEffect", "setSetEnabledResult", "(I)V", static_cast<jint>(-3));
  enable_platform_echo_canceller(7, true);
  EXPECT_TRUE(log.hasLine("Could not enable AcousticEchoCanceler: -3, enable:1"));
}

TEST_F(PlatformEffectsTest, NoiseSuppressorIsEnabledOnlyWhenOff) {
  enable_platform_noise_suppressor(5);
  // The switch acts on effects created from now on, so session 5 started switched off and session
  // 6 starts switched on.
  call_static_void("android/media/audiofx/AudioEffect", "setInitiallyEnabled", "(Z)V", static_cast<jboolean>(true));
  enable_platform_noise_suppressor(6);
  std::vector<EffectRecord> e = created_effects();
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ("NoiseSuppressor", e[0].kind);
  EXPECT_TRUE(e[0].enabled);
  EXPECT_EQ(1, e[0].set_enabled_calls);
  EXPECT_TRUE(e[1].enabled);
  // An effect that is already on gets no setEnabled call, which the enabled flag alone could not
  // show.
  EXPECT_EQ(0, e[1].set_enabled_calls);
}

// The reverse of the noise suppressor: the effect of session 5 starts off and is left alone, the
// one of session 6 starts on and is switched off with one call.
TEST_F(PlatformEffectsTest, GainControlIsDisabledOnlyWhenOn) {
  disable_platform_gain_control(5);
  call_static_void("android/media/audiofx/AudioEffect", "setInitiallyEnabled", "(Z)V", static_cast<jboolean>(true));
  disable_platform_gain_control(6);
  std::vector<EffectRecord> e = created_effects();
  ASSERT_EQ(2u, e.size());
  EXPECT_EQ("AutomaticGainControl", e[0].kind);
  EXPECT_EQ(0, e[0].set_enabled_calls);
  EXPECT_FALSE(e[1].enabled);
  EXPECT_EQ(1, e[1].set_enabled_calls);
}

// Covers two ways of having no effect: first the classes report that they are not available, then
// they throw. In both no effect object may be created, and after a throw no exception may stay
// pending.
TEST_F(PlatformEffectsTest, UnavailableOrThrowingEffectsAreSkippedWithExceptionsCleared) {
  for (const char* kind : {"AcousticEchoCanceler", "NoiseSuppressor", "AutomaticGainControl"})
    set_effect_switch(kind, "setAvailable", false);
  call_static_void("android/media/audiofx/AudioEffect", "setInitiallyEnabled", "(Z)V", static_cast<jboolean>(true));
  enable_platform_echo_canceller(1, true);
  enable_platform_noise_suppressor(1);
  disable_platform_gain_control(1);
  EXPECT_FALSE(platform_echo_canceller_available());
  EXPECT_TRUE(created_effects().empty());

  // Availability is switched back on first, so that only the exception can stop the calls below.
  for (const char* kind : {"AcousticEchoCanceler", "NoiseSuppressor", "AutomaticGainControl"}) {
    set_effect_switch(kind, "setAvailable", true);
    set_effect_switch(kind, "setThrowing", true);
  }
  enable_platform_echo_canceller(2, true);
  // Checked after each call, because an exception left pending would disturb the JNI calls of the
  // next one and hide which one left it.
  EXPECT_FALSE(g_env->ExceptionCheck());
  enable_platform_noise_suppressor(2);
  EXPECT_FALSE(g_env->ExceptionCheck());
  disable_platform_gain_control(2);
  EXPECT_FALSE(g_env->ExceptionCheck());
  EXPECT_FALSE(platform_echo_canceller_available());
  EXPECT_FALSE(g_env->ExceptionCheck());
  EXPECT_TRUE(created_effects().empty());
  // Only the canceller stops throwing. It was already made available above, so the query now has
  // to say true, which shows that the earlier failure wasn't remembered.
  set_effect_switch("AcousticEchoCanceler", "setThrowing", false);
  EXPECT_TRUE(platform_echo_canceller_available());
}

// ---- The current phone ----

class CurrentPhoneTest : public PlatformEffectsTest {
 protected:
  void SetUp() override {
    PlatformEffectsTest::SetUp();
    const char* dir = std::getenv("KIV_TEST_TMPDIR");
    std::filesystem::create_directories(dir ? dir : "/tmp");
    // The process id is part of the name, so test processes running side by side don't overwrite
    // each other's properties.
    path_ = std::string(dir ? dir : "/tmp") + "/audio_routing_properties." + std::to_string(getpid());
    // Points the property lookup at this file. It is set before the table is built and before a
    // test asks for the current phone.
    setenv("KIV_SYSTEM_PROPERTIES", path_.c_str(), 1);
    factory_ = factory_create();
    factory_->device_table = device_table_build_for_factory(factory_);
  }
  // Undoes SetUp. The table is destroyed first and the factory's pointer cleared, so
  // factory_destroy no longer sees a table that is already gone.
  void TearDown() override {
    device_table_destroy_for_factory(factory_->device_table);
    factory_->device_table = nullptr;
    factory_destroy(factory_);
    unsetenv("KIV_SYSTEM_PROPERTIES");
    std::remove(path_.c_str());
    PlatformEffectsTest::TearDown();
  }
  // Replaces the whole file, so nothing of the previous phone remains. The stream is closed on
  // return, which puts the text in place before the next lookup reads it. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void phone(const char* manufacturer, const char* model, const char* platform) {
    std::ofstream out(path_, std::ios::trunc);
    ASSERT_TRUE(out.good()) << path_;
    out << "ro.product.manufacturer=" << manufacturer << "\nro.product.model=" << model
        << "\nro.board.platform=" << platform << "\n";
  }
  std::string path_;
  FilterFactory* factory_ = nullptr;
};

TEST_F(CurrentPhoneTest, ReadsThePropertiesAndThePlatformReport) {
  set_effect_switch("AcousticEchoCanceler", "setAvailable", false);
  phone("SAMSUNG", "GT-I9300", "exynos5");
  uint32_t flags = 0;
  // Starts at -1 so that an expected 0 proves the delay was written.
  int delay = -1;
  device_table_current_row(factory_, &flags, &delay);
  EXPECT_EQ(0x49u, flags);
  EXPECT_EQ(0, delay);

  // Rewriting the file is enough to change phones: the properties are read again by the next call,
  // and the table isn't rebuilt.
  phone("HTC", "HTC Desire", "");
  device_table_current_row(factory_, &flags, &delay);
  EXPECT_EQ(0x0u, flags);
  EXPECT_EQ(250, delay);

  // The report counts for rows that trust it, not for Sony SGP511.
  set_effect_switch("AcousticEchoCanceler", "setAvailable", true);
  device_table_current_row(factory_, &flags, &delay);
  EXPECT_EQ(0x1u, flags);
  // The same HTC row went from flags 0x0 and 250 ms to 0x1 and 0 ms only because the canceller is
  // now reported. The Sony row below keeps 0x2 and 130 ms under the same report.
  EXPECT_EQ(0, delay);
  phone("Sony", "SGP511", "msm8974");
  device_table_current_row(factory_, &flags, &delay);
  EXPECT_EQ(0x2u, flags);
  EXPECT_EQ(130, delay);

  phone("LGE", "Nexus 5", "msm8974");
  EXPECT_EQ(16000, device_table_current_rate(factory_));
}

TEST_F(CurrentPhoneTest, UnknownPhoneWithReportedCancellerGetsTheMarkedDefault) {
  set_effect_switch("AcousticEchoCanceler", "setThrowing", true);  // counts as not reported
  phone("Acme", "Phone", "x");
  EXPECT_EQ(device_table_default_entry(), device_table_current(factory_->device_table));
  // Has to be checked before the canceller is reported below: the default entry is shared by the
  // whole process, and once marked it stays at 0x1 and 0 ms.
  EXPECT_EQ(250, device_table_values(device_table_default_entry()).echo_delay_ms);
  EXPECT_FALSE(g_env->ExceptionCheck());
  set_effect_switch("AcousticEchoCanceler", "setThrowing", false);
  DeviceRowValues v = device_table_values(device_table_current(factory_->device_table));
  EXPECT_EQ(0x1u, v.flags);
  EXPECT_EQ(0, v.echo_delay_ms);
  // A factory without a table gives the default too.
  uint32_t flags = 0;
  int delay = -1;
  device_table_current_row(nullptr, &flags, &delay);
  EXPECT_EQ(0x1u, flags);
}

}  // namespace

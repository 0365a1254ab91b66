// The Java sound device end to end: its graphs run on a real ticker against an in-process JVM whose
// android.media.AudioRecord captures a WAV file and whose AudioTrack plays into one, both in real
// time. Waits are bounded; nothing asserts on timing.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/devices/java_sound_device.h"
#include "audio/file_player.h"
#include "audio/media_graph.h"
#include "foundation/jni_env.h"
#include "foundation/log_core.h"
#include "jvm_fixture.h"
#include "support/log_capture.h"

// ---- The process-wide audio-device report, recorded ----

namespace {

struct Report {
  int kind;
  int code;
};

// Holds the reports under a mutex, because they come in while a graph runs and the main thread
// polls count() in its wait conditions.
class Reports {
 public:
  void add(int kind, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({kind, code});
  }
  int count(int kind, int code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // Each comparison adds 0 or 1, so this counts the reports in which both kind and code match.
    for (const Report& r : reports_) n += r.kind == kind && r.code == code;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

Reports g_reports;

}  // namespace

namespace Kiv {
// The device's error reports end here. They go to one list for the process, which the fixture
// clears before each test.
void notifyAudioDeviceError(int kind, int code) { g_reports.add(kind, code); }
}  // namespace Kiv

namespace {

JavaVM* g_vm = nullptr;
// A JNIEnv is valid only on its own thread, so the helpers below must not be called from a
// filter's process function or a callback on another thread.
JNIEnv* g_env = nullptr;  // the main thread's; graphs are attached and detached from it

const auto* const kJvm = ::testing::AddGlobalTestEnvironment(new kiv_test::AndroidStubsJvm(&g_vm, &g_env));

// ---- Log lines of the system ----

using kiv_test::LogCapture;

// ---- The stand-ins, driven from the main thread ----

jclass stand_in(const char* name) { return kiv_test::find_stand_in(g_env, name); }

// The variable arguments must match the signature in number and type, as the compiler cannot check
// them: "(I)V" needs one int after it.
void call_static(const char* cls_name, const char* method, const char* sig, ...) {
  va_list args;
  va_start(args, sig);
  kiv_test::call_stand_in_static_void(g_env, cls_name, method, sig, args);
  va_end(args);
}

void set_string(const char* cls_name, const char* method, const std::string& value) {
  jstring text = g_env->NewStringUTF(value.c_str());
  call_static(cls_name, method, "(Ljava/lang/String;)V", text);
  // The main thread does not return to Java between tests, so local references would pile up
  // unless each helper deletes its own.
  g_env->DeleteLocalRef(text);
}

// An empty list makes an empty Java array, which the failure tests use for a phone that supports
// no rate.
void set_rates(const char* cls_name, const std::vector<int>& rates) {
  jintArray array = g_env->NewIntArray(static_cast<jsize>(rates.size()));
  g_env->SetIntArrayRegion(array, 0, static_cast<jsize>(rates.size()), rates.data());
  call_static(cls_name, "setSupportedRates", "([I)V", array);
  g_env->DeleteLocalRef(array);
}

void set_flag(const char* cls_name, const char* method, bool value) {
  call_static(cls_name, method, "(Z)V", static_cast<jboolean>(value));
}

// The recorder or track the stand-in created last (a local reference), or null.
jobject last_created(const char* cls_name) {
  jclass cls = stand_in(cls_name);
  // Builds a signature such as "()Landroid/media/AudioRecord;", with slashes as JNI wants them.
  // The caller deletes the reference that is returned.
  std::string sig = std::string("()L") + cls_name + ";";
  jmethodID id = g_env->GetStaticMethodID(cls, "lastCreated", sig.c_str());
  jobject obj = g_env->CallStaticObjectMethod(cls, id);
  EXPECT_FALSE(g_env->ExceptionCheck());
  g_env->DeleteLocalRef(cls);
  return obj;
}

// Calls a method without parameters that returns an int or a long, and widens the result to 64
// bits.
int64_t call_number(jobject obj, const char* method, const char* sig) {
  jclass cls = g_env->GetObjectClass(obj);
  jmethodID id = g_env->GetMethodID(cls, method, sig);
  // The method ID stays valid without this reference, because obj keeps its class loaded.
  g_env->DeleteLocalRef(cls);
  EXPECT_NE(nullptr, id) << method;
  // EXPECT does not leave the function, so a missing method must return here before the null ID is
  // used.
  if (!id) return -1;
  // Index 2 is the return type only when the parameter list is empty: "()J" has J there and "()I"
  // has I.
  int64_t value = sig[2] == 'J' ? g_env->CallLongMethod(obj, id) : g_env->CallIntMethod(obj, id);
  EXPECT_FALSE(g_env->ExceptionCheck()) << method;
  return value;
}

void call_void(jobject obj, const char* method) {
  jclass cls = g_env->GetObjectClass(obj);
  jmethodID id = g_env->GetMethodID(cls, method, "()V");
  g_env->DeleteLocalRef(cls);
  // ASSERT leaves only this helper. The calling test goes on, with the failure recorded.
  ASSERT_NE(nullptr, id) << method;
  g_env->CallVoidMethod(obj, id);
  ASSERT_FALSE(g_env->ExceptionCheck()) << method;
}

// count covers the threads that ever made the call, ended or not, and alive those still running.
// One ended thread therefore gives 1 and 0, while a thread that was never there gives 0 and 0.
struct JavaThreads {
  int count = 0;
  int alive = 0;
};

// The Java threads that called read or write on a stand-in, and how many of them still live.
JavaThreads java_threads(jobject obj, const char* method) {
  JavaThreads result;
  jclass cls = g_env->GetObjectClass(obj);
  jmethodID id = g_env->GetMethodID(cls, method, "()[Ljava/lang/Thread;");
  g_env->DeleteLocalRef(cls);
  auto threads = static_cast<jobjectArray>(g_env->CallObjectMethod(obj, id));
  EXPECT_FALSE(g_env->ExceptionCheck());
  jclass thread_class = g_env->FindClass("java/lang/Thread");
  // A native thread attached to the JVM has a Thread object that stops being alive when it
  // detaches, so this shows whether the device detached its thread.
  jmethodID is_alive = g_env->GetMethodID(thread_class, "isAlive", "()Z");
  result.count = g_env->GetArrayLength(threads);
  for (jsize i = 0; i < result.count; ++i) {
    jobject t = g_env->GetObjectArrayElement(threads, i);
    result.alive += g_env->CallBooleanMethod(t, is_alive) ? 1 : 0;
    EXPECT_FALSE(g_env->ExceptionCheck());
    g_env->DeleteLocalRef(t);
  }
  g_env->DeleteLocalRef(thread_class);
  g_env->DeleteLocalRef(threads);
  return result;
}

// ---- WAV files ----

std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("KIV_TEST_TMPDIR");
  std::string base = dir ? dir : "/tmp";
  std::string cmd = "mkdir -p '" + base + "'";
  EXPECT_EQ(0, std::system(cmd.c_str()));
  // The process id keeps test programs that run side by side from writing to the same file.
  return base + "/java_sound_" + name + "_" + std::to_string(::getpid()) + ".wav";
}

void put32(std::string* out, uint32_t v) {
  // Lowest byte first, as WAV requires: 16000 is 0x3e80 and is written as 80 3e 00 00.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

// Writes a 44-byte header for 16-bit mono PCM and then the samples. One second at 16000 Hz gives a
// data size of 32000 and a RIFF size of 32036.
void write_wav(const std::string& path, const std::vector<int16_t>& samples, int rate) {
  std::string bytes = "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the sample bytes.
  put32(&bytes, static_cast<uint32_t>(36 + samples.size() * 2));
  bytes += "WAVEfmt ";
  put32(&bytes, 16);
  // Format 1 is plain PCM; the 1 after it is the channel count.
  put16(&bytes, 1);
  put16(&bytes, 1);
  put32(&bytes, static_cast<uint32_t>(rate));
  // Bytes per second: rate times one channel of 2 bytes. The block size of 2 and the 16 bits per
  // sample follow.
  put32(&bytes, static_cast<uint32_t>(rate * 2));
  put16(&bytes, 2);
  put16(&bytes, 16);
  bytes += "data";
  put32(&bytes, static_cast<uint32_t>(samples.size() * 2));
  for (int16_t s : samples) put16(&bytes, static_cast<uint16_t>(s));
  std::ofstream(path, std::ios::binary) << bytes;
}

// The samples of a WAV file the stand-in track wrote (44-byte header).
std::vector<int16_t> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  // Stops before an odd last byte. A missing file or one with only a header gives an empty vector.
  for (size_t i = 44; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return samples;
}

// Distinct values, so order and gaps show.
int16_t ramp(size_t i) { return static_cast<int16_t>(static_cast<int>(i % 30000) - 15000); }

// ---- Graph ends ----

struct Collected {
  // The collector appends while the graph runs and the main thread polls size(), so both lock.
  // Tests read the vectors directly once run_graph has returned.
  std::mutex mutex;
  std::vector<int16_t> samples;
  std::vector<size_t> block_bytes;
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
};

// Empties the queue on each pass and copies the samples out before the block is freed. The size of
// each block is kept too, so a test can check the framing and not just the audio.
void collect_process(Filter* f) {
  auto* c = static_cast<Collected*>(f->data);
  MessageQueue* in = filter_input_queue(f, 0);
  std::lock_guard<std::mutex> lock(c->mutex);
  while (MessageBlock* m = queue_get(in)) {
    c->block_bytes.push_back(block_len(m));
    const auto* p = reinterpret_cast<const int16_t*>(m->rptr);
    c->samples.insert(c->samples.end(), p, p + block_len(m) / 2);
    block_free_chain(m);
  }
}

// There is no uninit, so destroying the filter leaves f->data alone; the test keeps ownership of
// its Collected.
FilterDesc kCollectDesc = {.id = kFilterGenericId, .name = "TestCollect", .text = "", .category = kFilterOther,
                           .encoding = nullptr, .input_count = 1, .output_count = 0, .init = nullptr,
                           .preprocess = nullptr, .process = collect_process, .postprocess = nullptr,
                           .uninit = nullptr, .methods = nullptr, .flags = 0};

// Emits `ms_per_tick` of the ramp each pass at `rate`.
struct RampSource {
  int rate;
  int ms_per_tick;
  size_t next = 0;
};

void ramp_process(Filter* f) {
  auto* s = static_cast<RampSource*>(f->data);
  // At 16000 Hz and 10 ms a pass this is 160 samples, or 320 bytes.
  const size_t n = static_cast<size_t>(s->rate * s->ms_per_tick / 1000);
  MessageBlock* m = block_alloc(n * 2);
  auto* p = reinterpret_cast<int16_t*>(m->wptr);
  for (size_t i = 0; i < n; ++i) p[i] = ramp(s->next++);
  // The write pointer marks the end of the data, so the block would count as empty without this
  // step.
  m->wptr += n * 2;
  filter_output_put(f, 0, m);
}

FilterDesc kRampDesc = {.id = kFilterGenericId, .name = "TestRamp", .text = "", .category = kFilterOther,
                        .encoding = nullptr, .input_count = 0, .output_count = 1, .init = nullptr,
                        .preprocess = nullptr, .process = ramp_process, .postprocess = nullptr,
                        .uninit = nullptr, .methods = nullptr, .flags = 0};

// Polls on the calling thread, so a condition may use g_env. The limit adds up the sleeps only;
// time spent inside done() comes on top.
bool wait_until(const std::function<bool()>& done, int limit_ms = 15000) {
  for (int waited = 0; waited < limit_ms; waited += 5) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

int call_int(Filter* f, uint32_t id, int value) { return filter_call_method(f, id, &value); }

int get_int(Filter* f, uint32_t id) {
  // An unlikely start value, so a getter that leaves the value alone shows up in the comparison.
  int value = -12345;
  EXPECT_EQ(0, filter_call_method(f, id, &value));
  return value;
}

// What the device asked of the platform hooks.
struct PlatformCalls {
  int echo_canceller_session = 0;
  int echo_canceller_enable = -1;
  int noise_suppressor_session = 0;
  int gain_control_session = 0;
  int released_session = 0;  // the session whose effects were released
};
// Global because the hooks are plain function pointers: a lambda can become one only if it
// captures nothing.
PlatformCalls g_platform_calls;
int g_recommended_rate = 0;

JavaSoundPlatform recording_platform() {
  // Starts from the default hooks, so the ones not replaced below keep their usual behaviour.
  JavaSoundPlatform p = java_sound_default_platform();
  p.recommended_rate = [](FilterFactory*) { return g_recommended_rate; };
  p.enable_echo_canceller = [](int session, bool enable) {
    g_platform_calls.echo_canceller_session = session;
    g_platform_calls.echo_canceller_enable = enable;
  };
  p.enable_noise_suppressor = [](int session) { g_platform_calls.noise_suppressor_session = session; };
  p.disable_gain_control = [](int session) { g_platform_calls.gain_control_session = session; };
  p.release_effects = [](int session) { g_platform_calls.released_session = session; };
  return p;
}

constexpr char kRecord[] = "android/media/AudioRecord";
constexpr char kTrack[] = "android/media/AudioTrack";

class JavaSoundDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    g_platform_calls = {};
    g_recommended_rate = 0;
    platform_ = recording_platform();
    // Set before the factory and its card exist, so nothing made for the test sees the default
    // hooks. Only a pointer is passed, and platform_ must stay in place until TearDown takes it
    // back.
    java_sound_set_platform(&platform_);
    factory_ = factory_create_with_voice();
    sound_device_manager_register(factory_get_sound_device_manager(factory_), &kJavaSoundDeviceDesc);
    card_ = sound_device_find_by_id(factory_get_sound_device_manager(factory_), "Old Android Sound: android sound card");
    ASSERT_NE(nullptr, card_);
    settings()->audio_mode = 0;
  }

  void TearDown() override {
    factory_destroy(factory_);
    java_sound_set_platform(nullptr);
    call_static(kRecord, "resetStandIn", "()V");
    call_static(kTrack, "resetStandIn", "()V");
    EXPECT_FALSE(g_env->ExceptionCheck());
  }

  EngineSettings* settings() { return factory_get_settings(factory_); }

  // Runs `source` -> `sink` on a real ticker until `done`, then detaches and frees everything.
  void run_graph(Filter* source, Filter* sink, const std::function<bool()>& done, int limit_ms = 15000) {
    // Takes over both filters: they are freed at the end, so a test may use them inside the
    // condition but not after this call.
    ASSERT_EQ(0, filter_link(source, 0, sink, 0));
    Ticker* ticker = ticker_create();
    ticker_attach(ticker, source);
    // An EXPECT, so a timeout is recorded and the graph is still detached and freed. An ASSERT
    // would leave the ticker running on data that belongs to the test.
    EXPECT_TRUE(wait_until(done, limit_ms)) << "the graph did not get there";
    ticker_detach(ticker, source);
    ticker_destroy(ticker);
    filter_unlink(source, 0, sink, 0);
    filter_destroy(source);
    filter_destroy(sink);
  }

  Filter* collector(Collected* c) {
    Filter* f = filter_new(&kCollectDesc, factory_);
    // The pointer is borrowed, so the Collected must outlive the graph.
    f->data = c;
    return f;
  }

  Filter* ramp_source(RampSource* s) {
    Filter* f = filter_new(&kRampDesc, factory_);
    f->data = s;
    return f;
  }

  JavaSoundPlatform platform_{};
  FilterFactory* factory_ = nullptr;
  SoundDevice* card_ = nullptr;
};

TEST_F(JavaSoundDeviceTest, KindAddsOneCardWhoseFiltersTakeTheRecommendedRate) {
  SoundDeviceManager* m = factory_get_sound_device_manager(factory_);
  // Registering the kind again (the factory may have done so) detects nothing more.
  sound_device_manager_register(m, &kJavaSoundDeviceDesc);
  EXPECT_EQ(1, std::count_if(m->devices.begin(), m->devices.end(),
                             [](const SoundDevice* d) { return d->desc == &kJavaSoundDeviceDesc; }));
  EXPECT_EQ("android sound card", card_->name);
  EXPECT_EQ(kSoundDeviceCapture | kSoundDevicePlayback, card_->capabilities);

  call_static(kTrack, "setNativeOutputSampleRate", "(I)V", 44100);
  // A recommended rate of 0 means none: the reader then falls back to 8000 and the writer to the
  // track's native 44100. With 16000 both take the recommendation.
  for (int recommended : {0, 16000}) {
    g_recommended_rate = recommended;
    Filter* reader = sound_device_create_reader(card_);
    Filter* writer = sound_device_create_writer(card_);
    ASSERT_NE(nullptr, reader);
    ASSERT_NE(nullptr, writer);
    EXPECT_STREQ("KivAndroidSoundRead2", reader->desc->name);
    EXPECT_STREQ("KivAndroidSoundWrite2", writer->desc->name);
    EXPECT_EQ(recommended ? recommended : 8000, get_int(reader, kMethodGetSampleRate));
    EXPECT_EQ(recommended ? recommended : 44100, get_int(writer, kMethodGetSampleRate)) << "the native output rate";
    filter_destroy(reader);
    filter_destroy(writer);
  }

  // The copy belongs to the caller and carries the same name and id as the card it was made from.
  SoundDevice* copy = kJavaSoundDeviceDesc.duplicate(card_);
  EXPECT_EQ("android sound card", copy->name);
  EXPECT_STREQ("Old Android Sound: android sound card", sound_device_get_id(copy));
  delete copy;
}

TEST_F(JavaSoundDeviceTest, ReaderRateFollowsTheModeAndWhatThePhoneSupports) {
  const std::vector<int> all = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
  struct Case {
    int audio_mode;
    int record_type;
    std::vector<int> supported;
    int requested;
    int rate;
    // 0 only when the requested rate itself was taken. With -1 the reader may still have settled
    // on another rate, so a caller must read the rate back.
    int result;
  };
  // The first two rows force 16000 whatever is asked. In the others the reader tries the requested
  // rate and then steps down through the fallbacks until the phone supports one. A rate of 0 means
  // that nothing was found: 8000 is the end of the chain, so it does not climb to a supported
  // 16000.
  const Case cases[] = {
      {1, -1, all, 48000, 16000, -1},      // call mode
      {3, 1, all, 48000, 16000, -1},       // voice-communication capture
      {3, 4, all, 44100, 44100, 0},
      {3, 4, {8000}, 48000, 8000, -1},     // 48000 -> 44100 -> 16000 -> 8000
      {3, 4, {16000}, 12000, 16000, -1},   // 12000 -> 48000 -> 44100 -> 16000
      {3, 4, {48000}, 24000, 48000, -1},
      {3, 4, all, 96000, 48000, -1},
      {3, 4, {8000}, 22050, 0, -1},        // no fallback from an odd rate
      {3, 4, {16000}, 8000, 0, -1},
  };
  for (const Case& c : cases) {
    settings()->audio_mode = c.audio_mode;
    settings()->record_type = c.record_type;
    set_rates(kRecord, c.supported);
    // Made after the settings and the supported rates are in place, and anew for each case, so no
    // rate is carried over from the row before.
    Filter* reader = sound_device_create_reader(card_);
    EXPECT_EQ(c.result, call_int(reader, kMethodSetSampleRate, c.requested)) << c.requested;
    EXPECT_EQ(c.rate, get_int(reader, kMethodGetSampleRate)) << c.requested;
    filter_destroy(reader);
  }
}

TEST_F(JavaSoundDeviceTest, ChannelsStayMono) {
  Filter* reader = sound_device_create_reader(card_);
  Filter* writer = sound_device_create_writer(card_);
  settings()->channels = 1;
  const struct {
    int requested;
    int result;
  } cases[] = {{1, 0}, {2, -1}, {0, -1}};
  // One channel is accepted; two and zero are refused with -1. The getters still report 1 after a
  // refusal, so a failed call leaves the filters usable.
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, call_int(reader, kMethodSetChannels, c.requested)) << c.requested;
    EXPECT_EQ(1, get_int(reader, kMethodGetChannels));
    EXPECT_EQ(c.result, call_int(writer, kMethodSetChannels, c.requested)) << c.requested;
    EXPECT_EQ(1, get_int(writer, kMethodGetChannels));
  }
  EXPECT_EQ(0, call_int(writer, kMethodSetSampleRate, 32000));
  EXPECT_EQ(32000, get_int(writer, kMethodGetSampleRate));
  filter_destroy(reader);
  filter_destroy(writer);
}

TEST_F(JavaSoundDeviceTest, LatencyQueryConfiguresTheRecorderAndDestroyStopsIt) {
  Filter* reader = sound_device_create_reader(card_);
  call_int(reader, kMethodSetSampleRate, 16000);
  // Twice the 40 ms platform minimum.
  EXPECT_EQ(80, get_int(reader, kMethodGetLatency));
  // No graph has run yet: the latency query alone made this recorder.
  jobject recorder = last_created(kRecord);
  ASSERT_NE(nullptr, recorder);
  // The start is waited for rather than checked at once, because it need not have happened when
  // the query returns.
  ASSERT_TRUE(wait_until([&] { return call_number(recorder, "startCount", "()I") == 1; }));
  filter_destroy(reader);
  // The local reference keeps the Java object alive after its reader is gone, so its state can
  // still be read; 0 is the uninitialised state that release() leaves.
  EXPECT_EQ(0, call_number(recorder, "getState", "()I")) << "released";
  JavaThreads threads = java_threads(recorder, "readerThreads");
  EXPECT_EQ(0, threads.alive);
  g_env->DeleteLocalRef(recorder);
}

TEST_F(JavaSoundDeviceTest, CaptureDeliversTheFileInOrderInTwentyMillisecondFrames) {
  const int rate = 16000;
  // One second of audio. Its 16000 samples are fewer than the ramp's 30000 steps, so each value
  // occurs once and a lost or repeated frame would show.
  std::vector<int16_t> file(rate);
  for (size_t i = 0; i < file.size(); ++i) file[i] = ramp(i);
  const std::string path = temp_path("capture");
  write_wav(path, file, rate);
  set_string(kRecord, "setSourceFile", path);
  settings()->record_type = 1;

  Filter* reader = sound_device_create_reader(card_);
  EXPECT_EQ(-1, call_int(reader, kMethodSetSampleRate, 48000)) << "call mode captures at 16000";
  Collected collected;
  // Stops after half a second, well before the file runs out; the comparison below needs the
  // collected samples to be no more than the file holds.
  run_graph(reader, collector(&collected), [&] { return collected.size() >= static_cast<size_t>(rate / 2); });

  ASSERT_GE(collected.samples.size(), static_cast<size_t>(rate / 2));
  EXPECT_TRUE(std::equal(collected.samples.begin(), collected.samples.end(), file.begin()))
      << "the file's samples, in order, from its start";
  // 640 bytes are 320 samples, or 20 ms at 16000 Hz.
  for (size_t bytes : collected.block_bytes) EXPECT_EQ(640u, bytes);

  jobject recorder = last_created(kRecord);
  ASSERT_NE(nullptr, recorder);
  EXPECT_EQ(7, call_number(recorder, "getAudioSource", "()I")) << "voice communication";
  EXPECT_EQ(rate, call_number(recorder, "getSampleRate", "()I"));
  EXPECT_EQ(1, call_number(recorder, "startCount", "()I")) << "stopping is no stall to restart";
  EXPECT_EQ(0, g_reports.count(kJavaSoundKindCapture, kJavaCaptureStalled));
  EXPECT_EQ(0, call_number(recorder, "getState", "()I")) << "released";
  JavaThreads threads = java_threads(recorder, "readerThreads");
  EXPECT_EQ(1, threads.count) << "one capture thread, attached once";
  EXPECT_EQ(0, threads.alive) << "detached when it ended";
  // Read before the reference is dropped. The hooks must have been given this same session, or the
  // effects would act on another recorder.
  const int session = static_cast<int>(call_number(recorder, "getAudioSessionId", "()I"));
  g_env->DeleteLocalRef(recorder);

  EXPECT_EQ(session, g_platform_calls.echo_canceller_session);
  EXPECT_EQ(1, g_platform_calls.echo_canceller_enable) << "record type 1 uses the platform echo canceller";
  EXPECT_EQ(session, g_platform_calls.noise_suppressor_session);
  EXPECT_EQ(session, g_platform_calls.gain_control_session);
  EXPECT_EQ(session, g_platform_calls.released_session) << "the effects go with the recorder";
  std::remove(path.c_str());
}

TEST_F(JavaSoundDeviceTest, RecorderStoppedByThePlatformIsStartedAgain) {
  Filter* reader = sound_device_create_reader(card_);
  Collected collected;
  jobject recorder = nullptr;
  size_t before_stop = 0;
  run_graph(reader, collector(&collected), [&] {
    // The first polls wait for audio, which shows that the recorder exists and runs. It is then
    // stopped once, and later polls watch the recovery.
    if (!recorder) {
      if (collected.size() == 0) return false;
      recorder = last_created(kRecord);
      before_stop = collected.size();
      call_void(recorder, "stopByPlatform");
      return false;
    }
    // A second start alone is not enough. More than 1600 new samples, 200 ms at the default 8000
    // Hz, must follow, so a few blocks still on their way at the stop do not pass for recovery.
    return call_number(recorder, "startCount", "()I") >= 2 && collected.size() > before_stop + 1600;
  });
  ASSERT_NE(nullptr, recorder);
  EXPECT_GE(call_number(recorder, "startCount", "()I"), 2);
  EXPECT_EQ(0, java_threads(recorder, "readerThreads").alive);
  g_env->DeleteLocalRef(recorder);
}

TEST_F(JavaSoundDeviceTest, RestartRequestStartsTheRecorderAgainWithoutReportingIt) {
  Filter* reader = sound_device_create_reader(card_);
  // The call succeeds on a reader without a running recorder, so callers need not check the state
  // first.
  EXPECT_EQ(0, call_int(reader, kSoundReaderRestart, 1)) << "not running: nothing to do";
  Collected collected;
  jobject recorder = nullptr;
  size_t before_restart = 0;
  run_graph(reader, collector(&collected), [&] {
    if (!recorder) {
      if (collected.size() == 0) return false;
      recorder = last_created(kRecord);
      before_restart = collected.size();
      // Sent from the main thread while the graph runs on its ticker, and just once, as the
      // recorder is set by then.
      EXPECT_EQ(0, call_int(reader, kSoundReaderRestart, 1));
      return false;
    }
    return collected.size() > before_restart + 1600;
  });
  ASSERT_NE(nullptr, recorder);
  // Exactly two: the start with the graph and the one that was asked for. A third would mean that
  // the restart was also taken for a stall.
  EXPECT_EQ(2, call_number(recorder, "startCount", "()I"));
  EXPECT_EQ(0, g_reports.count(kJavaSoundKindCapture, kJavaCaptureStalled));
  g_env->DeleteLocalRef(recorder);
}

TEST_F(JavaSoundDeviceTest, StalledCaptureIsReportedAsOccupiedThenAsFailedToStart) {
  LogCapture log;
  // Set before the reader is made, so this recorder never delivers a sample.
  set_flag(kRecord, "setStalled", true);
  Filter* reader = sound_device_create_reader(card_);
  Collected collected;
  run_graph(reader, collector(&collected), [&] {
    return g_reports.count(kJavaSoundKindCapture, kJavaCaptureStartFailed) > 0;
  });
  // The stall is reported several times before the device gives up, and the failure to start is
  // then reported once. The run ends on that last report, so the earlier ones are already in the
  // list.
  EXPECT_GE(g_reports.count(kJavaSoundKindCapture, kJavaCaptureStalled), 3);
  EXPECT_EQ(1, g_reports.count(kJavaSoundKindCapture, kJavaCaptureStartFailed));
  EXPECT_TRUE(log.hasPrefix("audiorecord2 diffTs="));
  EXPECT_EQ(0u, collected.samples.size());
}

// Behind the engine's capture filter, as the graph runs it: a recorder that delivers nothing (stalled
// from the start, or stalling after a while) raises the capture-device error once per gap; a
// recorder that delivers raises none.
TEST_F(JavaSoundDeviceTest, CaptureThatDeliversNothingRaisesTheCaptureErrorOnce) {
  struct Case {
    const char* name;
    int stall_after_ms;  // -1: never stalls
    int expected;
  };
  for (const Case& c : {Case{"healthy", -1, 0}, Case{"stalled", 0, 1}, Case{"stalls later", 500, 1}}) {
    SCOPED_TRACE(c.name);
    // Clears the stall flag that the case before may have set.
    call_static(kRecord, "resetStandIn", "()V");
    if (c.stall_after_ms == 0) set_flag(kRecord, "setStalled", true);
    Filter* reader = sound_device_create_reader(card_);
    Filter* front = filter_new(&kFilePlayerDesc, factory_);
    // The front filter pulls from the reader but does not own it. run_graph frees only the front
    // and the collector, so the reader is destroyed separately, after them.
    player_set_capture_reader(front, reader);
    player_set_capture(front, true);
    // Atomic because the callback may run on another thread than the one that reads it here.
    std::atomic<int> errors{0};
    filter_add_notify_callback(
        front,
        [](void* n, Filter*, uint32_t event, void*) {
          if (event == Kiv::kCaptureDeviceErrorEvent) static_cast<std::atomic<int>*>(n)->fetch_add(1);
        },
        &errors, true);
    Collected collected;
    bool stalled = c.stall_after_ms == 0;
    run_graph(front, collector(&collected), [&] {
      // Stalls the recorder once, when the graph's own clock passes the given time. A case with -1
      // never gets here, and one with 0 was stalled before the start.
      if (!stalled && c.stall_after_ms > 0 && filter_ticker_time(front) >= static_cast<uint64_t>(c.stall_after_ms)) {
        set_flag(kRecord, "setStalled", true);
        stalled = true;
      }
      // Each case runs for the full 4.5 s even when the error has come, so a second error for the
      // same gap would be counted. A stall at 500 ms leaves 4 s for it.
      return filter_ticker_time(front) >= 4500;
    });
    filter_destroy(reader);
    EXPECT_EQ(c.expected, errors.load());
    // Only the case that stalls from the start collects nothing; the later stall still has its
    // first half second of audio.
    EXPECT_EQ(c.stall_after_ms != 0, !collected.samples.empty());
  }
}

TEST_F(JavaSoundDeviceTest, CardClockFallingBehindIsReportedAsSkew) {
  LogCapture log;
  Filter* reader = sound_device_create_reader(card_);
  Collected collected;
  bool stalled = false;
  run_graph(reader, collector(&collected), [&] {
    if (!stalled && collected.size() > 0) {
      // The card loses a second and a half; its clock then runs that far behind the monotonic one.
      set_flag(kRecord, "setStalled", true);
      // Sleeping in the condition holds up only the main thread; the ticker and the capture go on
      // meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      set_flag(kRecord, "setStalled", false);
      stalled = true;
    }
    return g_reports.count(kJavaSoundKindCapture, kJavaCaptureClockSkew) > 0;
  }, 30000);
  EXPECT_EQ(1, g_reports.count(kJavaSoundKindCapture, kJavaCaptureClockSkew));
  EXPECT_TRUE(log.hasPrefix("skew_last:"));
}

struct CaptureFailure {
  const char* name;
  std::function<void()> arrange;
  const char* log_prefix;
  // Tells a failure after the Java recorder was made from one before it, where there is no object
  // to look at.
  bool recorder_created;
};

TEST_F(JavaSoundDeviceTest, CaptureThatCannotStartLeavesNoThreadAndNoPendingException) {
  // The second line's buffer size of -4 fits the platform's error value -2 being doubled like a
  // normal minimum size, so the check that rejects it must accept any negative number.
  const CaptureFailure cases[] = {
      {"initialisation fails", [] { set_flag(kRecord, "setFailInitialisation", true); },
       "AudioRecord state=0", true},
      {"no rate supported", [] { set_rates(kRecord, {}); },
       "Cannot configure recorder with [16] bits  rate [16000] nchanels [1] buff size [-4] chunk size [0]", false},
  };
  for (const CaptureFailure& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    call_static(kRecord, "resetStandIn", "()V");
    c.arrange();
    Filter* reader = sound_device_create_reader(card_);
    call_int(reader, kMethodSetSampleRate, 16000);
    Collected collected;
    Ticker* ticker = nullptr;
    run_graph(reader, collector(&collected), [&] {
      // run_graph makes the ticker itself, so it can be reached only through a filter that is
      // attached. More than 20 ticks show that the graph kept running without a recorder.
      if (!ticker) ticker = reader->ticker;
      return ticker && ticker_get_ticks(ticker) > 20;
    });
    // The graph is attached and detached on this thread, so a Java exception left behind by either
    // would still be pending here and would upset the next JNI call.
    EXPECT_FALSE(g_env->ExceptionCheck());

    EXPECT_TRUE(log.hasPrefix(c.log_prefix));
    EXPECT_EQ(0u, collected.samples.size());
    jobject recorder = last_created(kRecord);
    EXPECT_EQ(c.recorder_created, recorder != nullptr);
    if (recorder) {
      EXPECT_EQ(0, java_threads(recorder, "readerThreads").count) << "no capture thread without a recorder";
      g_env->DeleteLocalRef(recorder);
    }
  }
}

TEST_F(JavaSoundDeviceTest, PlaybackWritesWhatTheGraphSends) {
  struct Case {
    const char* name;
    int audio_mode;
    int android_min_volume;
    int call_volume;
    int stream_type;
    bool silent;
  };
  // Only the second row is silent: the call volume 40 is below the minimum 50. With 60 it is
  // above, and the music row ignores the limit. Stream type 0 is Android's voice call stream and 3
  // is music.
  const Case cases[] = {
      {"voice call", 0, 1, 100, 0, false},
      {"voice call under the minimum volume", 0, 50, 40, 0, true},
      {"voice call above the minimum volume", 0, 50, 60, 0, false},
      {"music ignores the minimum volume", 3, 50, 40, 3, false},
  };
  const int rate = 16000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_path("playback");
    set_string(kTrack, "setOutputFile", path);
    settings()->audio_mode = c.audio_mode;
    settings()->android_min_volume = c.android_min_volume;
    // Set, like the settings above, before the writer is made.
    factory_->call_volume = c.call_volume;

    Filter* writer = sound_device_create_writer(card_);
    ASSERT_EQ(0, call_int(writer, kMethodSetSampleRate, rate));
    RampSource ramp_state{rate, 10};
    jobject track = nullptr;
    // -2 is neither a stream type used here nor the -1 that means cleared, so it shows if the
    // setting was never read during playback.
    int stream_type_while_playing = -2;
    run_graph(ramp_source(&ramp_state), writer, [&] {
      // The track may not exist at the first polls, so the lookup is repeated until it returns
      // one, and that reference is then kept.
      if (!track) track = last_created(kTrack);
      if (!track) return false;
      stream_type_while_playing = settings()->playback_stream_type;
      // 16000 * 2 * 3 / 10 = 9600 bytes, which is 4800 samples.
      return call_number(track, "bytesWritten", "()J") >= rate * 2 * 3 / 10;  // 300 ms
    });
    ASSERT_NE(nullptr, track);
    EXPECT_EQ(c.stream_type, call_number(track, "getStreamType", "()I"));
    EXPECT_EQ(c.stream_type, stream_type_while_playing);
    EXPECT_EQ(-1, settings()->playback_stream_type) << "cleared at stop";
    EXPECT_EQ(0, call_number(track, "getState", "()I")) << "released";
    JavaThreads threads = java_threads(track, "writerThreads");
    EXPECT_EQ(1, threads.count) << "one play thread, attached once";
    EXPECT_EQ(0, threads.alive) << "detached when it ended";
    g_env->DeleteLocalRef(track);

    std::vector<int16_t> played = read_wav(path);
    ASSERT_GE(played.size(), static_cast<size_t>(rate * 3 / 10));
    // 20 ms at 16000 Hz are 320 samples, so a remainder would mean that a partial chunk was
    // written.
    EXPECT_EQ(0u, played.size() % 320) << "whole 20 ms chunks";
    if (c.silent) {
      // Low volume does not stop the writing: the track still gets its full length, as zeros.
      EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](int16_t s) { return s == 0; }));
    } else {
      // A run of the ramp without a gap: what reached the writer after its thread began.
      size_t breaks = 0;
      // Compares neighbours instead of fixed values, because the first sample played depends on
      // when the play thread began. The ramp jumps back after 30000 samples, or 1.875 s at this
      // rate, far beyond the 300 ms played here.
      for (size_t i = 1; i < played.size(); ++i) breaks += played[i] != static_cast<int16_t>(played[i - 1] + 1);
      EXPECT_EQ(0u, breaks);
    }
    // Each case uses the same path, so the file must be gone before the next one reads its own
    // playback.
    std::remove(path.c_str());
  }
}

TEST_F(JavaSoundDeviceTest, PlaybackBacklogOverTwoHundredMillisecondsIsFlushedAndReported) {
  LogCapture log;
  Filter* writer = sound_device_create_writer(card_);
  ASSERT_EQ(0, call_int(writer, kMethodSetSampleRate, 16000));
  // One tick adds 4800 samples, or 9600 bytes, while 200 ms are 6400 bytes, so a single block is
  // already over the limit.
  RampSource burst{16000, 300};  // 300 ms of audio every 10 ms tick
  run_graph(ramp_source(&burst), writer,
            [&] { return g_reports.count(kJavaSoundKindPlayback, kJavaPlaybackBacklogFlushed) > 0; });
  // At least one, as bursts keep coming until the graph is detached and more flushes may follow.
  EXPECT_GE(g_reports.count(kJavaSoundKindPlayback, kJavaPlaybackBacklogFlushed), 1);
  EXPECT_TRUE(log.contains(" bytes exceed at least 200ms, flush it"));
  EXPECT_EQ(0, g_reports.count(kJavaSoundKindCapture, kJavaCaptureStalled));
}

TEST_F(JavaSoundDeviceTest, PlaybackThatCannotStartLeavesNoThreadAndNoPendingException) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* log_prefix;
  };
  // In the second row 1280 bytes are 40 ms at 16000 Hz mono and the chunk of 640 is 20 ms. The
  // first row shows the platform's error value -2 in place of a buffer size.
  const Case cases[] = {
      {"no rate supported", [] { set_rates(kTrack, {}); },
       "Cannot configure player with [16] bits  rate [16000] nchanels [1] buff size [-2] chunk size [640]"},
      {"initialisation fails", [] { set_flag(kTrack, "setFailInitialisation", true); },
       "Configuring player with [16] bits  rate [16000] nchanels [1] buff size [1280] chunk size [640]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    call_static(kTrack, "resetStandIn", "()V");
    c.arrange();
    Filter* writer = sound_device_create_writer(card_);
    ASSERT_EQ(0, call_int(writer, kMethodSetSampleRate, 16000));
    RampSource ramp_state{16000, 10};
    Ticker* ticker = nullptr;
    run_graph(ramp_source(&ramp_state), writer, [&] {
      if (!ticker) ticker = writer->ticker;
      return ticker && ticker_get_ticks(ticker) > 20;
    });
    EXPECT_FALSE(g_env->ExceptionCheck());
    EXPECT_TRUE(log.hasPrefix(c.log_prefix));
    // The stream type must not stay set when no playback came about, just as it is cleared after a
    // normal stop.
    EXPECT_EQ(-1, settings()->playback_stream_type);
    // A track object may or may not exist, depending on how far the set-up got, so it is looked at
    // only when there is one.
    if (jobject track = last_created(kTrack)) {
      EXPECT_EQ(0, call_number(track, "bytesWritten", "()J")) << "an uninitialised track plays nothing";
      EXPECT_EQ(0, java_threads(track, "writerThreads").alive);
      g_env->DeleteLocalRef(track);
    }
  }
}

}  // namespace

// Views, camera and external frames through an in-process Java VM: the SDK's renderer views and
// camera capturer (over the camera stand-in's test pattern), driven by an application-side
// observer object that records the view and capture calls the engine makes.
#include <gtest/gtest.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChannelEngine/channel_engine.h"
#include "ChannelEngine/jni/jni_references.h"
#include "support/jvm_fixture.h"
#include "support/log_capture.h"
#include "video/video_engine.h"
#include "video/video_frame_observer.h"
#include "video_test_support.h"

namespace {

using kiv_video_test::LoopbackLink;
using kiv_video_test::PatternCapturer;
using kiv_video_test::RecordingEventObserver;
using kiv_video_test::SentPacket;
using kiv_video_test::waitUntil;

// Both are filled in by the JVM fixture through the addresses handed to it below, so they stay
// null until the fixture has run. A JNIEnv belongs to one thread, so the helpers in this file that
// use g_env must be called on the thread that runs the tests; code on other threads has to use its
// own environment.
JavaVM* g_vm = nullptr;
JNIEnv* g_env = nullptr;
// Registered during static initialisation, before the test program's main starts the tests.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kJvm = ::testing::AddGlobalTestEnvironment(new kiv_test::AndroidStubsJvm(&g_vm, &g_env));
constexpr auto kTimeout = std::chrono::seconds(60);

// Slash-separated names, the form JNI class lookups take.
constexpr char kObserverClass[] = "com/kivaudio/sdk/test/video/ViewTestObserver";
constexpr char kRendererClass[] = "com/kivaudio/sdk/video/SurfaceViewRenderer";

// A thrown exception fails the test and is cleared, so the next JNI call is legal.
void checkNoException(const char* name) {
  // With an exception pending, few JNI functions may be called, so this runs straight after a Java
  // call and before any other use of g_env.
  if (g_env->ExceptionCheck()) {
    g_env->ExceptionDescribe();
    g_env->ExceptionClear();
    ADD_FAILURE() << name << " threw";
  }
}

// Small typed calls on the main thread's environment; a Java exception fails the test.
jobject newObject(const char* cls_name) {
  // Returns a local reference, which the caller deletes. The "()V" constructor signature means the
  // class needs a constructor without arguments.
  jclass cls = kiv_test::find_stand_in(g_env, cls_name);
  jobject object = g_env->NewObject(cls, g_env->GetMethodID(cls, "<init>", "()V"));
  checkNoException(cls_name);
  g_env->DeleteLocalRef(cls);
  return object;
}

// The arguments after sig go on unchanged as a va_list, so their C++ types must match the Java
// signature: for "(II)" two ints. Nothing checks that match at compile time. The result is a local
// reference owned by the caller.
jobject callStaticObject(const char* cls_name, const char* name, const char* sig, ...) {
  jclass cls = kiv_test::find_stand_in(g_env, cls_name);
  va_list args;
  va_start(args, sig);
  jobject result = g_env->CallStaticObjectMethodV(cls, g_env->GetStaticMethodID(cls, name, sig), args);
  va_end(args);
  checkNoException(name);
  g_env->DeleteLocalRef(cls);
  return result;
}

// Looks the method up on the object's runtime class, so inherited methods are found too. The ID is
// not a reference: it stays usable after the local class reference is deleted, as long as the
// class is loaded.
jmethodID method(jobject object, const char* name, const char* sig) {
  jclass cls = g_env->GetObjectClass(object);
  jmethodID id = g_env->GetMethodID(cls, name, sig);
  g_env->DeleteLocalRef(cls);
  EXPECT_NE(nullptr, id) << name;
  return id;
}

// The typed callers take the method name only and build the signature from the return type, so
// they fit methods without arguments. The exception check comes after the call because a value
// returned by a throwing method means nothing.
long long callLong(jobject object, const char* name) {
  const long long value = g_env->CallLongMethod(object, method(object, name, "()J"));
  checkNoException(name);
  return value;
}
int callInt(jobject object, const char* name) {
  const int value = g_env->CallIntMethod(object, method(object, name, "()I"));
  checkNoException(name);
  return value;
}
bool callBool(jobject object, const char* name) {
  const bool value = g_env->CallBooleanMethod(object, method(object, name, "()Z")) != JNI_FALSE;
  checkNoException(name);
  return value;
}

std::string callString(jobject object, const char* name) {
  auto text = static_cast<jstring>(g_env->CallObjectMethod(object, method(object, name, "()Ljava/lang/String;")));
  checkNoException(name);
  const char* chars = g_env->GetStringUTFChars(text, nullptr);
  // Copied into the string before the release, because the characters belong to the VM and may go
  // away with it.
  std::string result(chars);
  g_env->ReleaseStringUTFChars(text, chars);
  g_env->DeleteLocalRef(text);
  return result;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

int openCameras() {
  jclass cls = kiv_test::find_stand_in(g_env, "android/hardware/Camera");
  const int n = g_env->CallStaticIntMethod(cls, g_env->GetStaticMethodID(cls, "openCameraCount", "()I"));
  checkNoException("openCameraCount");
  g_env->DeleteLocalRef(cls);
  return n;
}

// The application's observer object: set as the channel observer object for the test's life.
class Application {
 public:
  // The observer must outlive this constructor's local reference, so a global one is kept. The two
  // method IDs are resolved here and handed over with the object; their signatures have to match
  // the Java methods exactly: a capturer observer, a boolean and three ints for the start, nothing
  // for the stop.
  Application() {
    jobject local = newObject(kObserverClass);
    observer = g_env->NewGlobalRef(local);
    g_env->DeleteLocalRef(local);
    Kiv::jni::setObserverJavaObject(
        g_env, observer,
        method(observer, "startCapture", "(Lcom/kivaudio/sdk/video/CapturerObserver;ZIII)V"),
        method(observer, "stopCapture", "()V"));
  }
  // The Java references held by the native side are released before this object's own. Tests
  // declare the Application first, so it is destroyed last and can still record the stopCapture
  // call an engine makes while it is being destroyed.
  ~Application() {
    Kiv::jni::releaseAllJavaReferences(g_env);
    g_env->DeleteGlobalRef(observer);
  }
  std::string calls() { return callString(observer, "calls"); }
  // The result is a local reference, which the caller deletes after use.
  jobject capturer() {
    jobject result =
        g_env->CallObjectMethod(observer, method(observer, "capturer", "()Lcom/kivaudio/sdk/video/CameraCapturer;"));
    checkNoException("capturer");
    return result;
  }

  // A renderer laid out at width x height (a global reference the caller owns).
  jobject renderer(int width, int height) {
    jobject local = callStaticObject(kObserverClass, "newRenderer", "(II)Lcom/kivaudio/sdk/video/SurfaceViewRenderer;",
                                     width, height);
    // The local reference is swapped for a global one, so the renderer stays valid until the test
    // deletes it, however often the engine takes and drops its own references to it.
    jobject global = g_env->NewGlobalRef(local);
    g_env->DeleteLocalRef(local);
    return global;
  }
  // The view record for a renderer: a new global reference, which the engine takes over.
  static Kiv::VideoView view(jobject renderer, int32_t renderMode, int32_t mirrorMode, uint32_t uid) {
    // The reference travels as a 64-bit number. Since a new one is made per call, two records for
    // one renderer need not carry the same number, so whether a view is "the same" has to be
    // decided by the object behind it. The caller's own reference is untouched and can still be
    // used to read the renderer's state after the engine has let go.
    return Kiv::VideoView{reinterpret_cast<uint64_t>(g_env->NewGlobalRef(renderer)), renderMode, mirrorMode, uid, 0};
  }

  jobject observer = nullptr;
};

struct RendererState {
  long long frames;
  int width, height, renderMode;
  bool mirrored, initialized;
};

// Makes six separate Java calls in the order of the fields, so the result is no atomic snapshot:
// while frames flow, the size may belong to a later frame than the count. Tests poll the count
// first and then read the size, which stays constant within a run.
RendererState stateOf(jobject renderer) {
  return RendererState{callLong(renderer, "getFramesRendered"), callInt(renderer, "getFrameWidth"),
                       callInt(renderer, "getFrameHeight"), callInt(renderer, "getRenderMode"),
                       callBool(renderer, "isMirrored"), callBool(renderer, "isInitialized")};
}

// Records what the engine hands to the application. The two counters are atomic so that a test can
// poll them without the lock; last and lastUid are written together under the mutex, and a reader
// takes it while frames may still arrive.
class RecordingFrameObserver : public Kiv::VideoFrameObserver {
 public:
  bool onCaptureVideoFrame(VideoFrame& frame) override { return note(frame, true, 0); }
  bool onRenderVideoFrame(uint32_t uid, VideoFrame& frame) override { return note(frame, false, uid); }
  int32_t getVideoFormatPreference() override { return 0; }
  bool getRotationApplied() override { return false; }
  bool getMirrorApplied() override { return false; }

  std::atomic<int> local{0};
  std::atomic<int> remote{0};
  std::mutex mutex;
  VideoFrame last{};
  uint32_t lastUid = 0;

 private:
  bool note(VideoFrame& frame, bool isLocal, uint32_t uid) {
    // The lock covers the counter as well as the copy, so a test that saw the counter move and
    // then takes the mutex finds a frame at least as new as the one it waited for.
    std::lock_guard<std::mutex> lock(mutex);
    (isLocal ? local : remote).fetch_add(1);
    last = frame;
    lastUid = uid;
    return false;
  }
};

// Drops outgoing data, for tests that need an engine with a link but look at nothing that is sent.
class NullLink : public Kiv::VideoDataObserver {
 public:
  void sendVideoFrame(uint32_t, const uint8_t*, size_t, int32_t, bool) override {}
};

TEST(CameraAndLocalView, CameraPatternReachesTheViewAndTheObserver) {
  Application app;
  NullLink link;
  RecordingEventObserver events;
  RecordingFrameObserver frames;
  kiv_test::LogCapture log;
  auto engine = std::make_unique<Kiv::VideoEngine>(&link, &events);
  engine->setVideoFrameObserver(&frames);
  engine->createCall();
  jobject renderer = app.renderer(480, 640);
  // The engine takes over the new reference made here, while renderer stays with the test and is
  // used to read the view's state. Mirror mode 0 is the automatic one, and the initialisation is
  // expected to be complete when the call returns, since the checks below do not poll.
  engine->setLocalVideoView(Application::view(renderer, 1, 0, 0));
  EXPECT_EQ(1, countOf(app.calls(), "initRenderView("));
  EXPECT_TRUE(stateOf(renderer).initialized);
  EXPECT_TRUE(stateOf(renderer).mirrored);  // automatic mirror with the front camera

  // Default configuration and no server capture size: height first, then width, then the rate.
  engine->startLocalCapture(true);
  EXPECT_EQ(1, countOf(app.calls(), "startCapture(true, 640, 480, 15)")) << app.calls();
  // Frames arrive on another thread, so the test polls. Waiting for five rather than one shows
  // that the flow goes on after the first picture.
  ASSERT_TRUE(waitUntil([&] { return stateOf(renderer).frames >= 5; }, kTimeout));
  // The camera was asked for 640 by 480, yet the view reports 480 by 640: the picture arrives
  // upright, with width and height exchanged.
  EXPECT_EQ(480, stateOf(renderer).width);
  EXPECT_EQ(640, stateOf(renderer).height);
  ASSERT_TRUE(waitUntil([&] { return frames.local.load() >= 5; }, kTimeout));
  {
    std::lock_guard<std::mutex> lock(frames.mutex);
    EXPECT_EQ(0u, frames.last.type);
    EXPECT_EQ(480u, frames.last.width);
    EXPECT_EQ(640u, frames.last.height);
    // The strides equal the plane widths, with no padding: 480 for luma and 480 / 2 = 240 for
    // chroma.
    EXPECT_EQ(480u, frames.last.yStride);
    EXPECT_EQ(240u, frames.last.uStride);
  }
  // One event although five or more frames have come: it marks the first local frame. The count is
  // checked again after the engine is gone and must still be 1.
  EXPECT_EQ(1, events.count("localFrame"));
  EXPECT_EQ(480, events.events().front().width);
  EXPECT_EQ(640, events.events().front().height);

  // Same size again: no restart.
  engine->startLocalCapture(true);
  EXPECT_EQ(1, countOf(app.calls(), "startCapture("));
  EXPECT_TRUE(log.contains("video capture started already"));

  // Camera controls go to the capturer the camera natives kept (the front camera is open).
  EXPECT_FALSE(engine->isCameraZoomSupported());
  jobject capturer = app.capturer();
  // Until this call the camera queries have no Java object to ask, which is why zoom was reported
  // as unsupported a moment ago although the camera was open. The local reference can be deleted
  // right after, because the native side keeps its own.
  Kiv::jni::keepCapturerJavaObject(g_env, capturer);
  g_env->DeleteLocalRef(capturer);
  EXPECT_TRUE(engine->isCameraZoomSupported());
  EXPECT_FLOAT_EQ(4.0f, engine->getCameraMaxZoomFactor());
  EXPECT_EQ(0, engine->setCameraZoomFactor(2.0f));
  EXPECT_FALSE(engine->isCameraTorchSupported());
  // Setting a feature the camera does not support returns -1, while the setters for supported
  // features return 0.
  EXPECT_EQ(-1, engine->setCameraTorchOn(true));
  EXPECT_TRUE(engine->isCameraFocusSupported());
  EXPECT_TRUE(engine->isCameraExposurePositionSupported());
  EXPECT_TRUE(engine->isCameraAutoFocusFaceModeSupported());
  EXPECT_EQ(0, engine->setCameraAutoFocusFaceModeEnabled(true));
  // The position is in view coordinates. The view is 480 by 640, so (240, 320) is its centre; the
  // x of 1000 tried further down lies beyond the 480 width and is refused.
  EXPECT_EQ(0, engine->setCameraFocusPositionInPreview(240, 320));
  EXPECT_EQ(0, engine->setCameraExposurePosition(10, 10));
  EXPECT_EQ(-1, engine->setCameraFocusPositionInPreview(1000, 320));  // outside the view

  // The view goes while frames flow (the send stream keeps wanting them): it is released and
  // gets nothing more; the observer does.
  engine->startVideoSendStream(77);
  // A record with a null view handle removes the current view. The release must be finished when
  // the call returns, as the next line counts it without waiting.
  engine->setLocalVideoView(Kiv::VideoView{});
  EXPECT_EQ(1, countOf(app.calls(), "deInitRenderView("));
  // Read after the removal, so a frame drawn just before it is already included. Five more
  // observed frames then prove that the camera still delivers while this number stands still.
  const long long shown = stateOf(renderer).frames;
  const int observed = frames.local.load();
  ASSERT_TRUE(waitUntil([&] { return frames.local.load() >= observed + 5; }, kTimeout));
  EXPECT_EQ(shown, stateOf(renderer).frames);
  // The same centre position was accepted above; without a view there is nothing to relate it to,
  // so it fails.
  EXPECT_EQ(-1, engine->setCameraFocusPositionInPreview(240, 320));

  // Stopping: the camera closes and the kept capturer is let go.
  engine->stopVideoSendStream();
  engine->startLocalCapture(false);
  EXPECT_EQ(1, countOf(app.calls(), "stopCapture()"));
  EXPECT_EQ(0, openCameras());
  // The same answer as before a capturer was kept, which shows that stopping the capture dropped
  // it.
  EXPECT_FALSE(engine->isCameraZoomSupported());
  engine.reset();
  EXPECT_EQ(1, events.count("localFrame"));
  g_env->DeleteGlobalRef(renderer);
}

TEST(CameraAndLocalView, CaptureSizeChangeRestartsTheCameraAndDestructionStopsIt) {
  Application app;
  NullLink link;
  auto engine = std::make_unique<Kiv::VideoEngine>(&link, nullptr);
  engine->createCall();
  engine->startLocalCapture(true);
  // Carries 320 and 240 as the capture size; the other numbers are -1, and the expected rate stays
  // at 15. The sizes reach startCapture in exchanged order, so 320, 240 here becomes 240, 320
  // there.
  engine->setOnlineVideoParams(-1, 320, 240, -1, -1, -1, -1, -1, -1, {});
  // Asking again is what applies the new size: the capture in progress is stopped and started
  // anew. One open camera afterwards shows that the first was closed rather than left beside the
  // second.
  engine->startLocalCapture(true);
  const std::string calls = app.calls();
  EXPECT_EQ(1, countOf(calls, "startCapture(true, 640, 480, 15)")) << calls;
  EXPECT_EQ(1, countOf(calls, "stopCapture()")) << calls;
  EXPECT_EQ(1, countOf(calls, "startCapture(true, 240, 320, 15)")) << calls;
  EXPECT_EQ(1, openCameras());
  // The capture is still running here, so the second stopCapture has to come from the destructor.
  engine.reset();
  EXPECT_EQ(2, countOf(app.calls(), "stopCapture()"));
  EXPECT_EQ(0, openCameras());
}

// A camera frame's callback asks the camera while the engine stops that camera (which waits for the
// frame's thread): the stop must not hold the lock the query needs.
class CameraAskingObserver : public RecordingFrameObserver {
 public:
  // Raises inCallback so that the test can begin the stop, then sleeps so that the stop is under
  // way when the two queries are made. asked goes up before inCallback is lowered, so a completed
  // round is counted by the time the flag drops. The base class, with its mutex, is entered only
  // after the queries.
  bool onCaptureVideoFrame(VideoFrame& frame) override {
    Kiv::VideoEngine* video = engine.load();
    if (video != nullptr && asking.load()) {
      inCallback.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the stop starts meanwhile
      video->isCameraZoomSupported();
      video->getCameraMaxZoomFactor();
      asked.fetch_add(1);
      inCallback.store(false);
    }
    return RecordingFrameObserver::onCaptureVideoFrame(frame);
  }
  // Set once the engine exists and cleared before it is destroyed. The callback loads it once into
  // a local pointer and does nothing extra while it is null.
  std::atomic<Kiv::VideoEngine*> engine{nullptr};
  std::atomic<bool> asking{false};
  std::atomic<bool> inCallback{false};
  std::atomic<int> asked{0};
};

TEST(CameraAndLocalView, AFrameCallbackMayAskTheCameraWhileTheCameraStops) {
  Application app;
  NullLink link;
  CameraAskingObserver frames;
  auto engine = std::make_unique<Kiv::VideoEngine>(&link, nullptr);
  engine->setVideoFrameObserver(&frames);
  engine->createCall();
  jobject renderer = app.renderer(480, 640);
  engine->setLocalVideoView(Application::view(renderer, 1, 0, 0));  // a source sends frames someone wants
  frames.engine = engine.get();
  // Runs on its own thread so that a deadlock shows up as a timeout instead of hanging the check.
  // The lambda touches the engine and atomics only, never g_env, which belongs to the test's
  // thread.
  auto cycles = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      engine->startLocalCapture(true);
      frames.asking = true;
      // The stop is issued only once a callback is known to be in progress; otherwise it might
      // finish between two frames and the case under test would not occur.
      if (!waitUntil([&] { return frames.inCallback.load(); }, kTimeout)) return false;
      engine->startLocalCapture(false);
      frames.asking = false;
    }
    return true;
  });
  // Half of kTimeout, so a stuck cycle is reported here before a wait inside the lambda could give
  // up.
  ASSERT_EQ(std::future_status::ready, cycles.wait_for(std::chrono::seconds(30)))
      << "the camera's stop and a frame callback's camera query wait for each other";
  EXPECT_TRUE(cycles.get());
  // At least three, one for each cycle; more are possible, since several frames may ask before the
  // stop takes hold.
  EXPECT_GE(frames.asked.load(), 3);
  EXPECT_EQ(3, countOf(app.calls(), "stopCapture()"));
  frames.engine = nullptr;
  engine.reset();
  g_env->DeleteGlobalRef(renderer);
}

// Writes a static Java field, so the delay outlives the test's objects. A test that sets it puts
// it back to 0, or later tests would open the camera slowly too.
void setOpenDelay(int ms) {
  jclass cls = kiv_test::find_stand_in(g_env, kObserverClass);
  g_env->SetStaticIntField(cls, g_env->GetStaticFieldID(cls, "openDelayMs", "I"), ms);
  checkNoException("openDelayMs");
  g_env->DeleteLocalRef(cls);
}

// The room's threads ask for the camera without waiting for a slow one to open; the requests keep
// their order with what follows on the engine's queue.
TEST(CameraAndLocalView, APostedCaptureStartDoesNotWaitForTheCamera) {
  Application app;
  NullLink link;
  auto engine = std::make_unique<Kiv::VideoEngine>(&link, nullptr);
  engine->createCall();
  setOpenDelay(1000);
  const auto before = std::chrono::steady_clock::now();
  engine->postLocalCapture(true);
  const auto took = std::chrono::steady_clock::now() - before;
  // Opening takes at least 1000 ms here, so returning within 300 ms is possible only if the caller
  // did not wait for it.
  EXPECT_LT(took, std::chrono::milliseconds(300));
  // This call returns after its turn in the queue, so the camera's start has been made by then and
  // the checks below need no polling.
  engine->startVideoSendStream(5);  // queued behind the camera's start
  EXPECT_EQ(1, countOf(app.calls(), "startCapture("));
  EXPECT_TRUE(engine->isCapturing());
  setOpenDelay(0);
  engine->postLocalCapture(false);
  // Plays the same part for the stop: once it returns, the posted stop ahead of it has run.
  engine->stopVideoSendStream();
  EXPECT_EQ(1, countOf(app.calls(), "stopCapture()"));
  engine.reset();
}

struct MirrorCase {
  bool remote;
  bool frontCamera;
  int32_t mirrorMode;
  bool mirrored;  // resolved 1
};

TEST(RenderModes, MirrorModeIsResolvedPerViewAndCamera) {
  // Mode 0 is automatic: a local view is mirrored with the front camera and not with the other
  // one, and a remote view is not mirrored at all. Mode 1 mirrors and mode 2 does not, whatever
  // the camera or the side. In {false, true, 0, true}, for instance, a local view with the front
  // camera comes out mirrored.
  const MirrorCase cases[] = {
      {false, true, 0, true},  {false, false, 0, false}, {false, true, 1, true},  {false, false, 1, true},
      {false, true, 2, false}, {true, true, 0, false},   {true, false, 0, false}, {true, true, 1, true},
      {true, true, 2, false},
  };
  Application app;
  NullLink link;
  kiv_test::LogCapture log;
  Kiv::VideoEngine engine(&link, nullptr);
  jobject local = app.renderer(100, 100);
  jobject remote = app.renderer(100, 100);
  engine.setLocalVideoView(Application::view(local, 1, 0, 0));
  engine.setRemoteVideoView(Application::view(remote, 1, 0, 12));
  // Goes up before each case, so the nine cases use 4 to 12. A fresh value per case proves that
  // this case's call reached the view, not an earlier one.
  int renderMode = 3;
  for (const MirrorCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "remote " << c.remote << " front " << c.frontCamera << " mirror " << c.mirrorMode);
    // Comes before the render mode call, so that the mirror mode is resolved against this case's
    // camera.
    engine.setFrontCamera(c.frontCamera);
    ++renderMode;  // passed unchanged
    const int result = c.remote ? engine.setRemoteRenderMode(12, renderMode, c.mirrorMode)
                                : engine.setLocalRenderMode(renderMode, c.mirrorMode);
    EXPECT_EQ(0, result);
    const RendererState state = stateOf(c.remote ? remote : local);
    EXPECT_EQ(renderMode, state.renderMode);
    EXPECT_EQ(c.mirrored, state.mirrored);
  }
  // No view was set for user 13, so there is nothing to apply the mode to.
  EXPECT_EQ(-1, engine.setRemoteRenderMode(13, 1, 0));

  // The same view again: only the render mode is applied again.
  engine.setRemoteVideoView(Application::view(remote, 7, 1, 12));
  EXPECT_TRUE(log.contains("remote view for user 12 has been set already"));
  EXPECT_EQ(7, stateOf(remote).renderMode);
  engine.setLocalVideoView(Application::view(local, 8, 2, 0));
  EXPECT_TRUE(log.contains("local view has been set already"));
  EXPECT_EQ(8, stateOf(local).renderMode);
  // Remote views are initialised only while the user's stream runs.
  EXPECT_EQ(1, countOf(app.calls(), "initRenderView("));
  engine.setLocalVideoView(Kiv::VideoView{});
  // Removing a remote view takes the null handle together with the uid, which says whose view
  // goes. After that the mode calls fail as they do for an unknown user.
  engine.setRemoteVideoView(Kiv::VideoView{0, 1, 0, 12, 0});
  EXPECT_EQ(-1, engine.setLocalRenderMode(1, 0));
  EXPECT_EQ(-1, engine.setRemoteRenderMode(12, 1, 0));
  g_env->DeleteGlobalRef(local);
  g_env->DeleteGlobalRef(remote);
}

TEST(ExternalVideo, ApplicationFramesReachTheSendStream) {
  Application app;
  LoopbackLink link;
  kiv_test::LogCapture log;
  Kiv::VideoEngine engine(&link, nullptr);
  jobject picture = callStaticObject(kObserverClass, "newPicture", "(III)Lcom/kivaudio/sdk/video/JavaI420Buffer;",
                                     320, 240, 90);
  Kiv::ExternalVideoFrame frame;
  frame.buffer = picture;
  EXPECT_EQ(-1, engine.pushExternalVideoFrame(&frame));  // external video is off

  engine.setExternalVideoSource(true, false);
  // The switch alone is not enough: a frame needs a call as well, so both must be in place before
  // a push can return 0.
  EXPECT_EQ(-1, engine.pushExternalVideoFrame(&frame));  // no call, so no source
  engine.setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{320, 240, 15, 7, 0, 0, 0, 0});
  engine.createCall();
  engine.startLocalCapture(true);
  EXPECT_TRUE(log.contains("no need to start camera capture as external video enabled"));
  EXPECT_EQ(0, countOf(app.calls(), "startCapture("));
  engine.startVideoSendStream(5);

  // A valid Java object of the wrong class, to show that the buffer's type is checked and not only
  // that it is non-null.
  jobject notABuffer = g_env->NewStringUTF("not a frame buffer");
  frame.buffer = notABuffer;
  EXPECT_EQ(-1, engine.pushExternalVideoFrame(&frame));
  frame.buffer = picture;
  std::atomic<bool> stop{false};
  int pushed = 0;
  const bool sent = waitUntil(
      [&] {
        // Time stamps advance by about a fifteenth of a second per push, whatever the real polling
        // speed: the fourth frame gets 3 * 66666666 = 199999998 ns.
        frame.timestampNs = static_cast<int64_t>(pushed) * 66666666;
        EXPECT_EQ(0, engine.pushExternalVideoFrame(&frame));
        ++pushed;
        // Frames are pushed until more than five packets have left, since one picture need not
        // make a packet at once.
        return link.rtpCount() > 5;
      },
      kTimeout);
  EXPECT_TRUE(sent);
  Kiv::VideoSendStats stats;
  ASSERT_TRUE(engine.getVideoSendStats(&stats));
  EXPECT_EQ(320, stats.inputWidth);
  EXPECT_EQ(240, stats.inputHeight);
  stop = true;
  engine.stopVideoSendStream();
  engine.startLocalCapture(false);
  // The camera was not started, so the application must not be told to stop it.
  EXPECT_EQ(0, countOf(app.calls(), "stopCapture()"));
  link.stop();
  g_env->DeleteLocalRef(notABuffer);
  g_env->DeleteLocalRef(picture);
}

// Two engines: A sends its pattern, B shows A's decoded pictures in A's view only.
TEST(RemoteViews, ViewOfAUserShowsThatUsersFrames) {
  constexpr uint32_t kUidA = 1001;
  constexpr uint32_t kUidB = 2002;
  constexpr uint32_t kUidOther = 3003;
  Application app;
  LoopbackLink linkA, linkB;
  RecordingEventObserver eventsA, eventsB;
  RecordingFrameObserver framesB;
  auto a = std::make_unique<Kiv::VideoEngine>(&linkA, &eventsA);
  auto b = std::make_unique<Kiv::VideoEngine>(&linkB, &eventsB);
  // Each link hands the messages of its own engine straight to the other one, labelled with the
  // sender's uid. The lambdas refer to the unique_ptrs themselves, so the links have to be stopped
  // before a or b is reset, as the end of the test does.
  linkA.setDeliver([&](const SentPacket&, const uint8_t* message, int length) { b->pushRemoteVideoData(kUidA, message, length); });
  linkB.setDeliver([&](const SentPacket&, const uint8_t* message, int length) { a->pushRemoteVideoData(kUidB, message, length); });
  b->setVideoFrameObserver(&framesB);
  jobject viewA = app.renderer(320, 240);
  jobject viewOther = app.renderer(160, 120);
  b->setRemoteVideoView(Application::view(viewA, 1, 0, kUidA));
  b->setRemoteVideoView(Application::view(viewOther, 1, 0, kUidOther));
  EXPECT_EQ(0, countOf(app.calls(), "initRenderView("));  // no stream yet

  a->setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{320, 240, 15, 7, 0, 0, 0, 0});
  a->createCall();
  b->createCall();
  b->startVideoRecvStream(kUidA, kUidB, Kiv::VIDEO_CODEC_VP8, 0);
  // One call only: user A's view is initialised as the stream starts, while the other user's view
  // stays untouched for lack of a stream.
  EXPECT_EQ(1, countOf(app.calls(), "initRenderView("));
  a->startVideoSendStream(kUidA);
  PatternCapturer capturer(a.get(), 320, 240, 15);

  ASSERT_TRUE(waitUntil([&] { return stateOf(viewA).frames >= 3; }, kTimeout));
  EXPECT_EQ(320, stateOf(viewA).width);
  EXPECT_EQ(240, stateOf(viewA).height);
  EXPECT_EQ(0, stateOf(viewOther).frames);
  ASSERT_TRUE(waitUntil([&] { return framesB.remote.load() >= 3; }, kTimeout));
  {
    std::lock_guard<std::mutex> lock(framesB.mutex);
    EXPECT_EQ(kUidA, framesB.lastUid);
    EXPECT_EQ(320u, framesB.last.width);
  }
  // B has no capturer, so a local count here would mean that decoded pictures were reported as
  // captured ones.
  EXPECT_EQ(0, framesB.local.load());
  // No local view on B: no first-local-frame event from remote pictures either.
  EXPECT_EQ(0, eventsB.count("localFrame"));
  // Nor with one: a remote picture is no local frame.
  jobject localB = app.renderer(320, 240);
  b->setLocalVideoView(Application::view(localB, 1, 0, 0));
  const int seen = framesB.remote.load();
  ASSERT_TRUE(waitUntil([&] { return framesB.remote.load() >= seen + 3; }, kTimeout));
  EXPECT_EQ(0, eventsB.count("localFrame"));
  b->setLocalVideoView(Kiv::VideoView{});
  g_env->DeleteGlobalRef(localB);

  // The sizes the application shows the users at: reported when they change.
  b->setRemoteViewEncode(true);
  // The first query reports both users, including the one without a stream, since the size belongs
  // to the view. The second finds nothing changed and returns an empty list.
  std::vector<Kiv::RemoteViewSize> sizes = b->getRemoteViewSizes();
  ASSERT_EQ(2u, sizes.size());
  EXPECT_EQ(kUidA, sizes[0].uid);
  EXPECT_EQ(320, sizes[0].width);
  EXPECT_EQ(240, sizes[0].height);
  EXPECT_EQ(kUidOther, sizes[1].uid);
  EXPECT_TRUE(b->getRemoteViewSizes().empty());
  // The arguments are left, top, right and bottom, so the new size is 90 - 0 by 60 - 0. Only this
  // user is then reported.
  g_env->CallVoidMethod(viewOther, method(viewOther, "layout", "(IIII)V"), 0, 0, 90, 60);
  checkNoException("layout");
  sizes = b->getRemoteViewSizes();
  ASSERT_EQ(1u, sizes.size());
  EXPECT_EQ(kUidOther, sizes[0].uid);
  EXPECT_EQ(90, sizes[0].width);
  EXPECT_EQ(60, sizes[0].height);

  // Views removed and put back while frames flow.
  for (int i = 0; i < 10; ++i) {
    b->setRemoteVideoView(Kiv::VideoView{0, 1, 0, kUidA, 0});
    b->setRemoteVideoView(Application::view(viewA, 1, 0, kUidA));
    // True for i = 0, 3, 6 and 9, so some rounds begin by removing a view that is already gone.
    // The last round ends without a view, which is why it is set once more after the loop.
    if (i % 3 == 0) b->removeAllRemoteVideoView();
  }
  b->setRemoteVideoView(Application::view(viewA, 1, 0, kUidA));
  const long long before = stateOf(viewA).frames;
  ASSERT_TRUE(waitUntil([&] { return stateOf(viewA).frames > before; }, kTimeout));
  b->removeAllRemoteVideoView();
  EXPECT_FALSE(stateOf(viewA).initialized);
  const long long after = stateOf(viewA).frames;
  const int observed = framesB.remote.load();
  ASSERT_TRUE(waitUntil([&] { return framesB.remote.load() >= observed + 3; }, kTimeout));
  EXPECT_EQ(after, stateOf(viewA).frames);

  // Stopping the stream releases a view that is set.
  b->setRemoteVideoView(Application::view(viewA, 1, 0, kUidA));
  // The loop above released the view many times, so the check compares with the count just before
  // the stop instead of a fixed number.
  const int deinits = countOf(app.calls(), "deInitRenderView(");
  b->stopVideoRecvStream(kUidA);
  EXPECT_EQ(deinits + 1, countOf(app.calls(), "deInitRenderView("));

  // Sources and links stop before the engines go, because the capturer holds a pointer to a and
  // the links' lambdas call both engines.
  capturer.stop();
  linkA.stop();
  linkB.stop();
  b.reset();
  a.reset();
  g_env->DeleteGlobalRef(viewA);
  g_env->DeleteGlobalRef(viewOther);
}

// The application's view methods call the engine: each asks it from another thread (as one that
// hands the work to its UI thread and waits) and waits for the answer.
class EngineCaller {
 public:
  explicit EngineCaller(Kiv::VideoEngine* engine) {
    // Set before the native method is registered and before the Java flag goes up, so that a
    // callback arriving at once already finds its object and its engine.
    current_ = this;
    engine_ = engine;
    jclass cls = kiv_test::find_stand_in(g_env, kObserverClass);
    JNINativeMethod native{const_cast<char*>("callEngine"), const_cast<char*>("(Ljava/lang/String;)V"),
                           reinterpret_cast<void*>(&EngineCaller::callEngine)};
    EXPECT_EQ(0, g_env->RegisterNatives(cls, &native, 1));
    g_env->SetStaticBooleanField(cls, g_env->GetStaticFieldID(cls, "callingEngine", "Z"), JNI_TRUE);
    checkNoException("callingEngine");
    g_env->DeleteLocalRef(cls);
  }
  ~EngineCaller() { stop(); }

  // No more calls; waits for the asking threads.
  void stop() {
    jclass cls = kiv_test::find_stand_in(g_env, kObserverClass);
    g_env->SetStaticBooleanField(cls, g_env->GetStaticFieldID(cls, "callingEngine", "Z"), JNI_FALSE);
    g_env->DeleteLocalRef(cls);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    current_ = nullptr;
  }
  std::set<std::string> answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  std::set<std::string> stuck() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stuck_;
  }

 private:
  // Called by the Java view methods with their own name. It starts a thread that asks the engine,
  // and waits up to two seconds for the answer. If the engine held its lock while calling the
  // view, that thread could not get through, and the name lands in stuck_ instead of answered_.
  // Uses the env passed in, which fits the calling thread.
  static void JNICALL callEngine(JNIEnv* env, jclass, jstring from) {
    EngineCaller* self = current_;
    if (self == nullptr) return;
    const char* chars = env->GetStringUTFChars(from, nullptr);
    const std::string name(chars);
    env->ReleaseStringUTFChars(from, chars);
    // Shared between this function and the thread: after a timeout the function returns while the
    // thread still runs and has yet to set the value.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> answer = done->get_future();
    Kiv::VideoEngine* engine = self->engine_;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->threads_.emplace_back([engine, done] {
        engine->setCameraFocusPositionInPreview(0.5f, 0.5f);
        engine->localVideoSource();
        done->set_value();
      });
    }
    const bool ready = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    std::lock_guard<std::mutex> lock(self->mutex_);
    (ready ? self->answered_ : self->stuck_).insert(name);
  }

  // Static because a static native method receives no C++ object. This allows for one EngineCaller
  // at a time.
  static inline std::atomic<EngineCaller*> current_{nullptr};
  Kiv::VideoEngine* engine_ = nullptr;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::set<std::string> answered_, stuck_;
};

TEST(ViewCallbacks, TheApplicationMayCallTheEngineFromEveryViewMethod) {
  constexpr uint32_t kUid = 4004;
  Application app;
  NullLink link;
  auto engine = std::make_unique<Kiv::VideoEngine>(&link, nullptr);
  engine->createCall();
  jobject local = app.renderer(320, 240);
  jobject remote = app.renderer(160, 120);
  {
    EngineCaller caller(engine.get());
    engine->setLocalVideoView(Application::view(local, 1, 0, 0));
    EXPECT_EQ(0, engine->setLocalRenderMode(2, 0));
    // The stream starts before the view is set, so this time it is setRemoteVideoView that
    // initialises the view; with the order reversed, starting the stream would do it.
    engine->startVideoRecvStream(kUid, 1, Kiv::VIDEO_CODEC_VP8, 0);
    engine->setRemoteVideoView(Application::view(remote, 1, 0, kUid));
    EXPECT_EQ(0, engine->setRemoteRenderMode(kUid, 2, 0));
    engine->setRemoteViewEncode(true);
    const std::vector<Kiv::RemoteViewSize> sizes = engine->getRemoteViewSizes();
    ASSERT_EQ(1u, sizes.size());
    EXPECT_EQ(160, sizes[0].width);
    EXPECT_EQ(120, sizes[0].height);
    engine->stopVideoRecvStream(kUid);
    engine->setLocalVideoView(Kiv::VideoView{});
    // Stopped before the results are read, so that they can no longer change and no asking thread
    // is left when the engine is destroyed.
    caller.stop();
    EXPECT_EQ((std::set<std::string>{"deInitRenderView", "getSurfaceViewSize", "initRenderView", "setRenderMode"}),
              caller.answered());
    EXPECT_TRUE(caller.stuck().empty()) << "the engine held its lock across " << *caller.stuck().begin();
  }
  const std::string calls = app.calls();
  // One initialisation and one release for the local view, and the same for the remote one.
  EXPECT_EQ(2, countOf(calls, "initRenderView(")) << calls;
  EXPECT_EQ(2, countOf(calls, "deInitRenderView(")) << calls;
  EXPECT_FALSE(stateOf(local).initialized);
  EXPECT_EQ(2, stateOf(remote).renderMode);
  engine.reset();
  g_env->DeleteGlobalRef(local);
  g_env->DeleteGlobalRef(remote);
}

}  // namespace

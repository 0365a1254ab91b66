// External texture frames end to end: the application renders a known picture into textures of its
// own EGL context (Mesa's surfaceless platform), wraps them in the SDK's TextureBufferImpl (RGB and
// OES, with transform matrices) and pushes them into engine A from the thread where that context is
// current; engine B decodes what A sent, and the decoded picture must match the one expected.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "libyuv/planar_functions.h"
#include "support/jvm_fixture.h"
#include "texture_test_support.h"
#include "video/video_engine.h"
#include "video/video_frame_observer.h"
#include "video_test_support.h"

namespace {

using kiv_video_test::ApplicationGlContext;
using kiv_video_test::LoopbackLink;
using kiv_video_test::RecordingEventObserver;
using kiv_video_test::SentPacket;
using kiv_video_test::Transform;
using kiv_video_test::waitUntil;

// Runs texture frames through the whole path: Java buffer, engine A, VP8, loopback link, engine B.
// The JVM environment registered here supplies `g_env`, newTextureBuffer uses it to build the Java
// object around a GL texture, and the test pushes that object repeatedly while DecodedPictures
// collects what B renders. Pictures arrive through B's observer and are handed to the test under a
// mutex. JNI calls and pushes stay on the test's thread, because a JNIEnv belongs to one thread
// and the GL context is current there.
JavaVM* g_vm = nullptr;
JNIEnv* g_env = nullptr;
// Runs during static initialisation, so the environment is registered before the tests start;
// GoogleTest takes ownership of the object. `g_env` is still null at this point and may be used
// only from within a test.
const auto* const kJvm = ::testing::AddGlobalTestEnvironment(new kiv_test::AndroidStubsJvm(&g_vm, &g_env));

constexpr uint32_t kUidA = 5001;
constexpr uint32_t kUidB = 6002;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Call it straight after a JNI call that may throw: with an exception pending, most other JNI
// functions must not be called. It records a failure and clears the exception but does not stop
// the test, so the caller may go on with a null result.
void checkNoException(const char* what) {
  if (g_env->ExceptionCheck()) {
    g_env->ExceptionDescribe();
    g_env->ExceptionClear();
    ADD_FAILURE() << what << " threw";
  }
}

// A com.kivaudio.sdk.video.TextureBufferImpl (local reference).
jobject newTextureBuffer(GLuint id, bool oes, const Transform& t) {
  jclass impl = kiv_test::find_stand_in(g_env, "com/kivaudio/sdk/video/TextureBufferImpl");
  jclass type = kiv_test::find_stand_in(g_env, "com/kivaudio/sdk/video/VideoFrame$TextureBuffer$Type");
  // A Java enum constant is a static field of its own class, hence the lookup by name with the
  // enum's type as signature.
  jobject typeValue = g_env->GetStaticObjectField(
      type,
      g_env->GetStaticFieldID(type, oes ? "OES" : "RGB", "Lcom/kivaudio/sdk/video/VideoFrame$TextureBuffer$Type;"));
  jfloatArray matrix = g_env->NewFloatArray(16);
  g_env->SetFloatArrayRegion(matrix, 0, 16, t.m);
  jmethodID init = g_env->GetMethodID(
      impl, "<init>", "(IILcom/kivaudio/sdk/video/VideoFrame$TextureBuffer$Type;I[FLjava/lang/Runnable;)V");
  // NewObject is variadic and converts nothing, so each argument must already have the JNI type
  // the signature names, in that order; the GLuint is cast to jint for this. The final null is the
  // Runnable.
  jobject buffer = g_env->NewObject(impl, init, kWidth, kHeight, typeValue, static_cast<jint>(id), matrix, nullptr);
  checkNoException("TextureBufferImpl");
  // Local references last until native code returns to Java or the thread detaches, so a long test
  // has to drop them itself. `buffer` is a reference of its own and stays valid for the caller to
  // delete.
  g_env->DeleteLocalRef(matrix);
  g_env->DeleteLocalRef(typeValue);
  g_env->DeleteLocalRef(type);
  g_env->DeleteLocalRef(impl);
  return buffer;
}

// B's application: keeps the full-size decoded pictures of A, in order.
class DecodedPictures : public Kiv::VideoFrameObserver {
 public:
  bool onCaptureVideoFrame(VideoFrame&) override { return false; }
  bool onRenderVideoFrame(uint32_t uid, VideoFrame& frame) override {
    if (uid != kUidA || frame.width != static_cast<uint32_t>(kWidth) ||
        frame.height != static_cast<uint32_t>(kHeight)) {
      return false;
    }
    // The planes are copied so that the picture outlives the callback, and the copy is made before
    // taking the lock to keep the locked section short.
    rtc::scoped_refptr<webrtc::I420Buffer> copy = webrtc::I420Buffer::Copy(
        kWidth, kHeight, static_cast<const uint8_t*>(frame.yBuffer), frame.yStride,
        static_cast<const uint8_t*>(frame.uBuffer), frame.uStride, static_cast<const uint8_t*>(frame.vBuffer),
        frame.vStride);
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_.push_back(copy);
    return false;
  }
  int32_t getVideoFormatPreference() override { return 0; }
  bool getRotationApplied() override { return false; }
  bool getMirrorApplied() override { return false; }

  // Swapping leaves the list empty, so calling this and ignoring the result discards everything
  // received so far.
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> out;
    out.swap(pictures_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> pictures_;
};

TEST(TextureFrames, PushedTexturesAreDecodedAtTheReceiver) {
  ApplicationGlContext gl;  // current on this thread, which pushes
  ASSERT_TRUE(gl.ok()) << gl.error();
  const std::vector<uint8_t> pattern = kiv_video_test::texturePattern(kWidth, kHeight);
  const GLuint rgb = gl.makeTexture(pattern, kWidth, kHeight);
  std::string why;
  const GLuint oes = gl.makeExternalTexture(rgb, &why);
  EXPECT_NE(0u, oes) << "no external texture on this driver: " << why;

  // Links, observers and the GL context are declared before the engines, which hold pointers to
  // the links and observers and must therefore be gone first.
  LoopbackLink linkA, linkB;
  RecordingEventObserver eventsA, eventsB;
  DecodedPictures decoded;
  auto a = std::make_unique<Kiv::VideoEngine>(&linkA, &eventsA);
  auto b = std::make_unique<Kiv::VideoEngine>(&linkB, &eventsB);
  linkA.setDeliver([&](const SentPacket&, const uint8_t* m, int n) { b->pushRemoteVideoData(kUidA, m, n); });
  linkB.setDeliver([&](const SentPacket&, const uint8_t* m, int n) { a->pushRemoteVideoData(kUidB, m, n); });
  a->setDefaultCodec(Kiv::VIDEO_CODEC_VP8);
  a->setVideoEncoderConfiguration(Kiv::VideoEncoderConfiguration{kWidth, kHeight, 15, 7, 1200, 0, 0, 0});
  a->setExternalVideoSource(true, true);
  a->createCall();
  b->createCall();
  b->setVideoFrameObserver(&decoded);
  // B's receive stream is started before A sends, so B is ready for the first key frame.
  b->startVideoRecvStream(kUidA, kUidB, Kiv::VIDEO_CODEC_VP8, 0);
  a->startLocalCapture(true);
  a->setPublishingAllowed(true);
  a->startVideoSendStream(kUidA);

  Kiv::ExternalVideoFrame frame;

  struct Case {
    const char* name;
    GLuint id;
    bool oes;
    const Transform& transform;
  };
  std::vector<Case> cases = {{"RGB", rgb, false, kiv_video_test::kIdentity},
                             {"RGB", rgb, false, kiv_video_test::kMirror},
                             {"RGB", rgb, false, kiv_video_test::kHalfTurn}};
  // The vertical flip is covered only by the external texture, the other transforms only by the 2D
  // one.
  if (oes != 0) cases.push_back({"OES", oes, true, kiv_video_test::kVerticalFlip});

  // Declared outside the loop so that timestamps keep rising across cases. Each push adds
  // 66,666,666 ns, one fifteenth of a second, close to the 66 ms sleep between pushes.
  int64_t timestampNs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.transform.name);
    const rtc::scoped_refptr<webrtc::I420Buffer> expected =
        kiv_video_test::expectedPicture(pattern, kWidth, kHeight, c.transform);
    jobject buffer = newTextureBuffer(c.id, c.oes, c.transform);

    // The SDK buffer's own toI420 reads the same picture back on this thread.
    jmethodID toI420 = g_env->GetMethodID(g_env->GetObjectClass(buffer), "toI420",
                                          "()Lcom/kivaudio/sdk/video/VideoFrame$I420Buffer;");
    jobject i420 = g_env->CallObjectMethod(buffer, toI420);
    checkNoException("toI420");
    ASSERT_NE(nullptr, i420);
    jmethodID dataY = g_env->GetMethodID(g_env->GetObjectClass(i420), "getDataY", "()Ljava/nio/ByteBuffer;");
    jobject y = g_env->CallObjectMethod(i420, dataY);
    // The address points into the Java buffer's own memory, so the comparison has to come before
    // the references to it are deleted.
    const auto* javaY = static_cast<const uint8_t*>(g_env->GetDirectBufferAddress(y));
    ASSERT_NE(nullptr, javaY);
    // Byte-exact over the first 320 luma samples, unlike the PSNR check on decoded pictures.
    // Staying within one row makes the Java buffer's stride irrelevant.
    EXPECT_EQ(0, memcmp(javaY, expected->DataY(), kWidth)) << "first row";
    g_env->DeleteLocalRef(y);
    g_env->DeleteLocalRef(i420);

    // Pushed for a while; the pictures B decoded in the last second must match.
    frame.buffer = buffer;
    // Drops pictures left over from the previous case.
    decoded.take();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    // The first two seconds let the codec settle on the new picture; only the last second, around
    // 15 pushes, is judged.
    const auto judgeFrom = end - std::chrono::milliseconds(1000);
    std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> judged;
    bool judging = false;
    while (std::chrono::steady_clock::now() < end) {
      frame.timestampNs = (timestampNs += 66666666);
      EXPECT_EQ(0, a->pushExternalVideoFrame(&frame));
      std::this_thread::sleep_for(std::chrono::milliseconds(66));
      // Runs once per case, at the first push after `judgeFrom`, and throws away the pictures from
      // the settling time.
      if (!judging && std::chrono::steady_clock::now() >= judgeFrom) {
        decoded.take();
        judging = true;
      }
    }
    judged = decoded.take();
    ASSERT_FALSE(judged.empty()) << "nothing decoded at B";
    // 1000 lies above any PSNR that I420PSNR returns, so the first picture always replaces it.
    double best = 0, worst = 1000;
    for (const auto& picture : judged) {
      const double psnr = webrtc::I420PSNR(*expected, *picture);
      best = std::max(best, psnr);
      worst = std::min(worst, psnr);
    }
    // The worst picture decides, so one bad frame in the last second fails the case. 35 dB is a
    // mean squared error of about 21, looser than a direct read-back would need because VP8 is
    // lossy.
    EXPECT_GT(worst, 35.0) << "worst " << worst << ", best " << best << " over " << judged.size() << " pictures";
    g_env->DeleteLocalRef(buffer);
  }

  // A source enabled without use texture takes no textures.
  a->setExternalVideoSource(true, false);
  // The same texture and transform as the first case, which was accepted, so the refusal comes
  // from the changed source setting.
  jobject refused = newTextureBuffer(rgb, false, kiv_video_test::kIdentity);
  frame.buffer = refused;
  EXPECT_EQ(-1, a->pushExternalVideoFrame(&frame));
  g_env->DeleteLocalRef(refused);

  a->stopVideoSendStream();
  a->startLocalCapture(false);
  // The delivery callbacks dereference `a` and `b`, so both links stop before either engine is
  // destroyed.
  linkA.stop();
  linkB.stop();
  b.reset();
  a.reset();
}

}  // namespace

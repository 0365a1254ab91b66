package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import android.view.View;
import com.kivaudio.sdk.channel.ChannelEngine;
import com.kivaudio.sdk.video.CameraCapturer;
import com.kivaudio.sdk.video.CapturerObserver;
import com.kivaudio.sdk.video.SurfaceViewRenderer;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Views during a video call, as an application sets them: the real library joins a room on the
 * loopback media service with video on and the camera's test pattern, then sets, replaces and clears
 * the local view and a remote user's view (each call returns before the engine's thread uses the
 * view; the caller's references are gone by then), leaves and destroys the engine. -Xcheck:jni
 * reports any reference the library keeps or frees wrongly.
 */
public class ChannelEngineVideoViewTest {
    private static final String APP_KEY = "kivtestkey1";
    private static final String ROOM = "jvmvideoroom";

    /** The view and capture side of the observer: the SDK's renderers and its camera. */
    public static class ViewObserver extends RecordingChannelObserver {
        private final CameraCapturer camera = new CameraCapturer();
        volatile ChannelEngine engine;
        volatile long handle;
        volatile int remoteUid;

        /** As an application would: asks the camera and sets a volume from inside a callback. */
        private void reenter(String callback) {
            ChannelEngine e = engine;
            if (e == null || handle == 0) {
                return;
            }
            e.nativeIsCameraZoomSupported(camera, handle);
            e.nativeAdjustUserPlaybackVolume(handle, remoteUid, 50);
            e.nativeMuteRemoteVideoStream(handle, remoteUid, false);
            record("reentered(" + callback + ")");
        }

        /** Set: the first-local-frame callback stays until the test saw more video sent meanwhile. */
        volatile boolean holdFirstFrame;
        volatile boolean inFirstFrame;
        volatile boolean videoFlowed;

        @Override
        public void onFirstLocalVideoFrame(int width, int height, int elapsedMs, String userName) {
            super.onFirstLocalVideoFrame(width, height, elapsedMs, userName);
            if (!holdFirstFrame) {
                reenter("onFirstLocalVideoFrame");
                return;
            }
            inFirstFrame = true;
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(6);
            while (!videoFlowed && System.nanoTime() < deadline) {
                try {
                    Thread.sleep(5);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    return;
                }
            }
            record(videoFlowed ? "videoSentDuringTheCallback" : "noVideoSentDuringTheCallback");
        }

        @Override
        public void onFirstLocalVideoFramePublished(int elapsedMs, String userName) {
            super.onFirstLocalVideoFramePublished(elapsedMs, userName);
            reenter("onFirstLocalVideoFramePublished");
        }

        public void initRenderView(View view) {
            record("initRenderView(" + System.identityHashCode(view) + ")");
            ((SurfaceViewRenderer) view).init();
        }

        public void deInitRenderView(View view) {
            record("deInitRenderView(" + System.identityHashCode(view) + ")");
            ((SurfaceViewRenderer) view).release();
        }

        public void setRenderMode(View view, int renderMode, int mirrorMode) {
            record("setRenderMode(" + System.identityHashCode(view) + ", " + renderMode + ")");
        }

        @Override
        public void startCapture(CapturerObserver observer, boolean frontCamera, int height, int width,
                int frameRate) {
            super.startCapture(observer, frontCamera, height, width, frameRate);
            camera.startCapture(observer, frontCamera, width, height, frameRate);
        }

        @Override
        public void stopCapture() {
            super.stopCapture();
            camera.stopCapture();
        }
    }

    private LoopbackTool loopback;
    private final ViewObserver observer = new ViewObserver();
    private final ChannelEngine app = new ChannelEngine();
    private long handle;

    @Before
    public void startLoopback() throws Exception {
        loopback = new LoopbackTool(31, APP_KEY);
        ChannelEngine.nativeSetDnsServer("CN", loopback.dns);
    }

    @After
    public void stopLoopback() throws Exception {
        if (handle != 0) {
            ChannelEngine.nativeDestroy();
        }
        loopback.close();
    }

    private String command(String line) throws Exception {
        return loopback.command(line);
    }

    private static void await(String what, BooleanSupplier done) throws InterruptedException {
        Await.until(what, 15, done);
    }

    private void awaitCall(String call) throws InterruptedException {
        await(call + " in " + observer.calls(), () -> observer.calls().contains(call));
    }

    private static String id(View view) {
        return Integer.toString(System.identityHashCode(view));
    }

    /** Hands the library a view through a reference that dies when this frame returns. */
    private int setLocal(SurfaceViewRenderer view, int renderMode) {
        return app.nativeSetupLocalVideo(handle, view, renderMode, 0);
    }

    /** Alice (this engine, video on) joins the room, then the tool's bob; returns bob's uid. */
    private String joinWithBob() throws Exception {
        handle = app.nativeGetChannelInstance(APP_KEY);
        assertNotEquals("engine: " + ChannelEngine.GetError(), 0L, handle);
        assertEquals(0, app.nativeSetObserver(handle, observer));
        observer.engine = app;
        observer.handle = handle;
        assertEquals(0, app.nativeEnableVideo(handle));
        assertEquals(0, app.nativeJoin(handle, "token", ROOM, 0, "alice"));
        awaitCall("onRoleStatusChanged(0, 0, alice)");
        String uid = command("join " + ROOM + " bob").substring("joined ".length());
        awaitCall("onOtherJoin(" + uid + ", 1, false, bob)");
        return uid;
    }

    @Test
    public void viewsAreSetReplacedAndClearedDuringACall() throws Exception {
        String uid = joinWithBob();
        command("talker");
        awaitCall("onRoleStatusChanged(" + uid + ", 0, bob)");
        int remote = Integer.parseInt(uid);
        observer.remoteUid = remote;

        // The local view: set, the same view again, replaced, cleared; the camera runs meanwhile.
        SurfaceViewRenderer first = new SurfaceViewRenderer(null);
        SurfaceViewRenderer second = new SurfaceViewRenderer(null);
        assertEquals(0, setLocal(first, 1));
        awaitCall("initRenderView(" + id(first) + ")");
        awaitCall("startCapture(true, 640, 480, 15)");
        await("pictures in the first local view", () -> first.getFramesRendered() > 0);
        awaitCall("onFirstLocalVideoFrame(480, 640, 0, alice)");
        awaitCall("reentered(onFirstLocalVideoFrame)");
        assertEquals(0, setLocal(first, 2));
        awaitCall("setRenderMode(" + id(first) + ", 2)");
        System.gc();
        assertEquals(0, setLocal(second, 1));
        awaitCall("deInitRenderView(" + id(first) + ")");
        awaitCall("initRenderView(" + id(second) + ")");
        await("pictures in the second local view", () -> second.getFramesRendered() > 0);
        assertEquals(0, app.nativeSetupLocalVideo(handle, null, 1, 0));
        awaitCall("deInitRenderView(" + id(second) + ")");
        long shown = second.getFramesRendered();
        Thread.sleep(300);
        assertEquals("a cleared view gets no pictures", shown, second.getFramesRendered());

        // A remote user's view: set, replaced, cleared, set once more and left to the leave.
        SurfaceViewRenderer remoteFirst = new SurfaceViewRenderer(null);
        SurfaceViewRenderer remoteSecond = new SurfaceViewRenderer(null);
        assertEquals(0, app.nativeSetupRemoteVideo(handle, remoteFirst, remote, 1, 0));
        awaitCall("setRenderMode(" + id(remoteFirst) + ", 1)");
        System.gc();
        assertEquals(0, app.nativeSetupRemoteVideo(handle, remoteSecond, remote, 2, 0));
        awaitCall("setRenderMode(" + id(remoteSecond) + ", 2)");
        assertEquals(0, app.nativeSetupRemoteVideo(handle, null, remote, 1, 0));
        assertEquals(0, app.nativeSetupRemoteVideo(handle, remoteFirst, remote, 1, 0));
        assertEquals(0, setLocal(first, 1));
        awaitCall("setRenderMode(" + id(remoteFirst) + ", 1)");

        assertEquals(0, app.nativeLeave(handle));
        awaitCall("onLeave()");
        ChannelEngine.nativeDestroy();
        handle = 0;
        List<String> calls = observer.calls();
        assertTrue("every callback returned: " + calls, calls.contains("reentered(onFirstLocalVideoFramePublished)"));
        for (String call : calls) {
            assertTrue("no errors: " + call, !call.startsWith("onError("));
        }
    }

    // While the application holds one report (the camera thread's first local frame), the engine's
    // other threads go on reporting: the video already encoded keeps reaching the service.
    @Test
    public void videoGoesOnWhileACallbackRuns() throws Exception {
        String uid = joinWithBob();
        observer.remoteUid = Integer.parseInt(uid);
        awaitCall("onFirstLocalVideoFramePublished(0, alice)");
        observer.holdFirstFrame = true;
        SurfaceViewRenderer view = new SurfaceViewRenderer(null);
        assertEquals(0, setLocal(view, 1));
        await("the first local frame's callback", () -> observer.inFirstFrame);
        long before = videoFrom("alice");
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        while (videoFrom("alice") < before + 3 && System.nanoTime() < deadline) {
            Thread.sleep(20);
        }
        observer.videoFlowed = videoFrom("alice") >= before + 3;
        await("the callback's end in " + observer.calls(),
                () -> observer.calls().toString().contains("SentDuringTheCallback"));
        assertTrue(observer.calls().toString(), observer.calls().contains("videoSentDuringTheCallback"));
        assertEquals(0, app.nativeLeave(handle));
        awaitCall("onLeave()");
        ChannelEngine.nativeDestroy();
        handle = 0;
    }

    private long videoFrom(String name) throws Exception {
        return Long.parseLong(command("video " + name).substring("video ".length()));
    }
}

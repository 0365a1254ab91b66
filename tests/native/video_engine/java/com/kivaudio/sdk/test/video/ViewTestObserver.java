package com.kivaudio.sdk.test.video;

import android.view.View;
import com.kivaudio.sdk.video.CameraCapturer;
import com.kivaudio.sdk.video.CapturerObserver;
import com.kivaudio.sdk.video.JavaI420Buffer;
import com.kivaudio.sdk.video.SurfaceViewRenderer;
import java.util.ArrayList;
import java.util.List;

/**
 * The application's side of the view and capture methods, as an application would write them:
 * views are the SDK's renderers, the camera is the SDK's capturer. Every call is recorded.
 */
public class ViewTestObserver {
    private final List<String> calls = new ArrayList<>();
    private final CameraCapturer capturer = new CameraCapturer();

    private synchronized void record(String call) {
        calls.add(call);
    }

    /** The calls so far, one per line. */
    public synchronized String calls() {
        return String.join("\n", calls);
    }

    public synchronized void clearCalls() {
        calls.clear();
    }

    public CameraCapturer capturer() {
        return capturer;
    }

    /**
     * While set, each view method first calls {@link #callEngine} (the test's native), as an
     * application that asks the engine from there, or waits for a thread that does.
     */
    public static volatile boolean callingEngine = false;

    private static native void callEngine(String from);

    private static void maybeCallEngine(String from) {
        if (callingEngine) {
            callEngine(from);
        }
    }

    public void initRenderView(View view) {
        maybeCallEngine("initRenderView");
        record("initRenderView(" + view.hashCode() + ")");
        ((SurfaceViewRenderer) view).init();
    }

    public void deInitRenderView(View view) {
        maybeCallEngine("deInitRenderView");
        record("deInitRenderView(" + view.hashCode() + ")");
        ((SurfaceViewRenderer) view).release();
    }

    public void setRenderMode(View view, int renderMode, int mirrorMode) {
        maybeCallEngine("setRenderMode");
        record("setRenderMode(" + view.hashCode() + ", " + renderMode + ", " + mirrorMode + ")");
        ((SurfaceViewRenderer) view).setRenderMode(renderMode, mirrorMode);
    }

    public long getSurfaceViewSize(SurfaceViewRenderer view) {
        maybeCallEngine("getSurfaceViewSize");
        return (view.getWidth() & 0xffffffffL) | ((long) view.getHeight() << 32);
    }

    /** How long the camera takes to open, in ms (a slow device). */
    public static volatile int openDelayMs = 0;

    public void startCapture(CapturerObserver observer, boolean frontCamera, int height, int width,
            int frameRate) {
        if (openDelayMs > 0) {
            try {
                Thread.sleep(openDelayMs);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        record("startCapture(" + frontCamera + ", " + height + ", " + width + ", " + frameRate + ")");
        capturer.startCapture(observer, frontCamera, width, height, frameRate);
    }

    public void stopCapture() {
        record("stopCapture()");
        capturer.stopCapture();
    }

    /** A renderer laid out at width x height. */
    public static SurfaceViewRenderer newRenderer(int width, int height) {
        SurfaceViewRenderer renderer = new SurfaceViewRenderer(null);
        renderer.layout(0, 0, width, height);
        return renderer;
    }

    /** An application-made picture: luma {@code luma} everywhere, grey chroma. */
    public static JavaI420Buffer newPicture(int width, int height, int luma) {
        JavaI420Buffer buffer = JavaI420Buffer.allocate(width, height);
        java.nio.ByteBuffer y = buffer.getDataY();
        while (y.hasRemaining()) {
            y.put((byte) luma);
        }
        java.nio.ByteBuffer u = buffer.getDataU();
        java.nio.ByteBuffer v = buffer.getDataV();
        while (u.hasRemaining()) {
            u.put((byte) 128);
            v.put((byte) 128);
        }
        return buffer;
    }
}

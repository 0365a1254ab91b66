package com.kivaudio.sdk.video;

import android.content.Context;
import android.view.SurfaceView;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;

/**
 * A view that shows the pictures the video engine hands it. The application creates it, gives it
 * to {@code setupLocalVideo} / {@code setupRemoteVideo}, and from its observer's
 * {@code initRenderView}, {@code deInitRenderView} and {@code setRenderMode} calls
 * {@link #init}, {@link #release} and {@link #setRenderMode}.
 */
public class SurfaceViewRenderer extends SurfaceView implements VideoSink {
    /** Told about every picture the renderer shows. */
    public interface FrameListener {
        void onFrame(VideoFrame frame);
    }

    /** Render mode: scale to fill the view, cropping what lies outside. */
    public static final int RENDER_MODE_HIDDEN = 1;
    /** Render mode: scale to fit inside the view, keeping every pixel. */
    public static final int RENDER_MODE_FIT = 2;
    /** Mirror mode: mirrored horizontally. */
    public static final int MIRROR_MODE_ENABLED = 1;
    /** Mirror mode: shown as it is. */
    public static final int MIRROR_MODE_DISABLED = 2;

    private final List<FrameListener> listeners = new CopyOnWriteArrayList<>();
    private boolean initialized;
    private int renderMode = RENDER_MODE_HIDDEN;
    private boolean mirror;
    private long framesRendered;
    private int frameWidth;
    private int frameHeight;
    private int frameRotation;

    public SurfaceViewRenderer(Context context) {
        super(context);
    }

    /** Starts showing pictures; before this, and after {@link #release}, pictures are dropped. */
    public synchronized void init() {
        initialized = true;
    }

    public synchronized void release() {
        initialized = false;
    }

    public synchronized boolean isInitialized() {
        return initialized;
    }

    /** The engine's render mode (1 hidden, 2 fit) and resolved mirror mode (1 on, 2 off). */
    public synchronized void setRenderMode(int renderMode, int mirrorMode) {
        this.renderMode = renderMode;
        this.mirror = mirrorMode == MIRROR_MODE_ENABLED;
    }

    public synchronized int getRenderMode() {
        return renderMode;
    }

    public synchronized boolean isMirrored() {
        return mirror;
    }

    public void addFrameListener(FrameListener listener) {
        listeners.add(listener);
    }

    public void removeFrameListener(FrameListener listener) {
        listeners.remove(listener);
    }

    @Override
    public void onFrame(VideoFrame frame) {
        synchronized (this) {
            if (!initialized) {
                return;
            }
            framesRendered++;
            frameWidth = frame.getBuffer().getWidth();
            frameHeight = frame.getBuffer().getHeight();
            frameRotation = frame.getRotation();
        }
        for (FrameListener listener : listeners) {
            listener.onFrame(frame);
        }
    }

    public synchronized long getFramesRendered() {
        return framesRendered;
    }

    /** Size and rotation of the last picture shown (0 before the first). */
    public synchronized int getFrameWidth() {
        return frameWidth;
    }

    public synchronized int getFrameHeight() {
        return frameHeight;
    }

    public synchronized int getFrameRotation() {
        return frameRotation;
    }
}

package com.kivaudio.sdk.video;

/**
 * The capturer observer of the video engine's local source: frames go straight into the native
 * source. Made and disposed of by the engine; once disposed it drops every frame.
 */
final class NativeCapturerObserver implements CapturerObserver {
    private long nativeSource;

    private NativeCapturerObserver(long nativeSource) {
        this.nativeSource = nativeSource;
    }

    @Override
    public synchronized void onCapturerStarted(boolean success) {
        if (nativeSource != 0) {
            nativeCapturerStarted(nativeSource, success);
        }
    }

    @Override
    public synchronized void onCapturerStopped() {
        if (nativeSource != 0) {
            nativeCapturerStopped(nativeSource);
        }
    }

    @Override
    public synchronized void onFrameCaptured(VideoFrame frame) {
        if (nativeSource == 0 || frame == null) {
            return;
        }
        VideoFrame.Buffer buffer = frame.getBuffer();
        nativeOnFrameCaptured(nativeSource, buffer.getWidth(), buffer.getHeight(), frame.getRotation(),
                frame.getTimestampNs(), buffer);
    }

    // Waits for a frame on its way in, then returns the native source handle for the engine to
    // free; 0 when already disposed.
    synchronized long dispose() {
        long source = nativeSource;
        nativeSource = 0;
        return source;
    }

    private static native void nativeCapturerStarted(long nativeSource, boolean success);

    private static native void nativeCapturerStopped(long nativeSource);

    private static native void nativeOnFrameCaptured(long nativeSource, int width, int height,
            int rotation, long timestampNs, VideoFrame.Buffer buffer);
}

package com.kivaudio.sdk.video;

/**
 * Receives the camera's frames: the video engine hands one to the observer's {@code startCapture}
 * and the camera capturer feeds it.
 */
public interface CapturerObserver {
    void onCapturerStarted(boolean success);

    void onCapturerStopped();

    /** Called on the camera's thread, one frame at a time. */
    void onFrameCaptured(VideoFrame frame);
}

package com.kivaudio.sdk.video;

/** Receives pictures; called on the engine's or the camera's threads. */
public interface VideoSink {
    /** The frame is valid during the call; retain it to keep it longer. */
    void onFrame(VideoFrame frame);
}

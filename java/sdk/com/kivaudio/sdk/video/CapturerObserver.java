package com.kivaudio.sdk.video;

/**
 * Receives the camera's frames: the video engine hands one to the observer's {@code startCapture}
 * and the camera capturer feeds it.
 */
public interface CapturerObserver {}

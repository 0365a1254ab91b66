package com.kivaudio.sdk.test;

import java.nio.ByteBuffer;

/**
 * Test-only natives of {@code libKivAudioProbe.so} that drive the room API's JNI bridges the way the
 * engines do, without an engine.
 */
public final class ChannelBridgeProbe {
    static {
        System.loadLibrary("KivAudioProbe");
    }

    private ChannelBridgeProbe() {}

    /**
     * Binds a channel observer bridge to {@code observer}, checks that {@code other} (when not
     * null) is refused, sets the talking-volume targets when {@code volumes} is not null, and runs
     * the fixed callback script on this thread or on a new native thread. Returns 0, or the number
     * of the step that failed.
     */
    public static native int driveChannelObserver(Object observer, Object other, ByteBuffer volumes,
            String[] names, boolean onNativeThread);

    /**
     * Hands {@code frame} to a PCM bridge calling {@code method} on {@code engine} through
     * {@code buffer}; {@code frame} is updated to what the bridge left. Returns 1 when the bridge
     * reported a change, 0 when not, -1 when no bridge could be made.
     */
    public static native int driveAudioFrame(Object engine, String method, ByteBuffer buffer,
            byte[] frame, long observerId);

    /**
     * Hands one picture (planes filled with 1, 2 and 3; rotation 90; render time 123456789012) to a
     * frame bridge on {@code engine}. Returns the bridge's result (1 or 0) plus 10 when the first
     * Y byte came back changed, or -1 when no bridge could be made.
     */
    public static native int driveVideoFrame(Object engine, boolean render, int uid, int type,
            int width, int height);
}

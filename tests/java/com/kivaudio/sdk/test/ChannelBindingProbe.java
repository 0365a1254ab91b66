package com.kivaudio.sdk.test;

/**
 * Test-only natives of {@code libKivAudioProbe.so} that put a recording room engine behind the
 * ChannelEngine natives. The tests that use it run with the probe library standing in for
 * {@code libKivAudio.so}, so the natives and the recording engine are one library.
 */
public final class ChannelBindingProbe {
    static {
        System.loadLibrary("KivAudioProbe");
    }

    private ChannelBindingProbe() {}

    /** Makes the recording engine the library's room engine; clears its call log. */
    public static native void installRecordingEngine(boolean buildable);

    /** The engine operations called since the last call, each as "name(arguments)". */
    public static native String[] takeCalls();

    /**
     * Reports onJoinSuccess("room", 5, talker, unmuted, "me"), onOtherJoin(4000000000, audience,
     * muted, "peer") and talking volumes {0, 1, 40, "me"}, {77, 1, 90, "peer"} to the observer the
     * engine was built with; false without an engine.
     */
    public static native boolean reportToObserver();

    /**
     * Hands {@code frame} to the PCM observer the engine got in slot {@code which} (0 record, 1
     * playback, 2 ear monitor, 3 external player) with observer id 40 + which; the frame is updated
     * to what came back. -1 without an observer, else 1 when it was changed.
     */
    public static native int deliverPcm(int which, byte[] frame);

    /** Hands a 1x1 RGBA picture to the engine's frame observer; -1 without one, else 1 or 0. */
    public static native int deliverPicture();
}

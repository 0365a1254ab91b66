package com.kivaudio.sdk.test;

/**
 * Test-only natives of {@code libKivAudioProbe.so}, a library built from the same objects as
 * {@code libKivAudio.so} that reaches parts of the runtime no SDK call reaches yet.
 */
public final class NativeProbe {
    static {
        System.loadLibrary("KivAudioProbe");
    }

    private NativeProbe() {}

    /**
     * Collects the device information the way building the audio engine does: the Application
     * from {@code ActivityThread.currentApplication()}, system properties, the Android id.
     * Returns what the collection reports.
     */
    public static native boolean loadDeviceInfoFromStandIns();

    /** The collected texts: manufacturer, model, platform, version, package, device id. */
    public static native String[] deviceInfo();

    /**
     * Starts a native thread that asks for its JNI environment twice and ends without detaching
     * itself; returns, after the thread has ended, how many times it was attached to the VM.
     */
    public static native int attachDetachCycle();
}

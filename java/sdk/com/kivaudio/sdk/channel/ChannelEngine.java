package com.kivaudio.sdk.channel;

/**
 * The room API of the KivAudio SDK. Every native is bound by its exported JNI name when it is
 * first called; loading the class loads {@code libKivAudio.so}.
 *
 * <p>The process-wide natives take no engine handle. Set the log file, log level and device
 * values before the first engine is built: the engine reads them while it is built (the device
 * values again at each start of audio).
 */
public class ChannelEngine {
    static {
        System.loadLibrary("KivAudio");
    }

    /**
     * Names the log file the next engine writes to, limited to {@code sizeKb} KB. A null or empty
     * path keeps the path and size set before; without a call no log file is written.
     */
    public static native void SetLogFile(String path, int sizeKb);

    /**
     * Chooses the log level the next engine applies: 0 and 5 fatal only, 1 debug, 2 info (the
     * default), 3 warning, 4 error; other values leave the level unchanged.
     */
    public static native void SetLogLevel(int level);

    /** The library's version text, or null when it has none. */
    public static native String GetKivVersion();

    /** The device's native sample rate in Hz (default 16000). */
    public static native void setDeviceSampleRate(int sampleRate);

    /** The capture buffer size handed to the platform recorder (default 256). */
    public static native void setInputBufferSize(int size);

    /** The playback buffer size handed to the platform player (default 256). */
    public static native void setOutputBufferSize(int size);

    /** Whether the device supports the low-latency audio path (default false). */
    public static native void setLowLatencySupported(boolean supported);

    /** Whether the application has checked the platform's audio effects (default false). */
    public static native void setEffectChecked(boolean checked);
}

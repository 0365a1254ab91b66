package com.kivaudio.sdk;

/**
 * Entry point of the audio-only API: the process-wide settings and the single audio engine of the
 * process. Loading the class loads {@code libKivAudio.so}.
 *
 * <p>Set the log file, the log level and the device values before the engine is built; the device
 * values are read again at each start of audio.
 */
public class AudioFactory {
    static {
        System.loadLibrary("KivAudio");
    }

    protected AudioFactory() {}

    /** Names the log file of the next engine, limited to {@code sizeKb} KB; null or empty is ignored. */
    public static native void SetLogFile(String path, int sizeKb);

    /** 0 and 5 fatal only, 1 debug, 2 info (the default), 3 warning, 4 error. */
    public static native void SetLogLevel(int level);

    /** Why the last engine could not be built; empty when nothing failed. */
    public static native String GetError();

    /** The engine's handle, building the engine on the first call; 0 when the build fails. */
    public static native long nativeGetAudioInstance();

    public static native void setEffectChecked(boolean checked);

    public static native void setDeviceSampleRate(int rate);

    public static native void setInputBufferSize(int size);

    public static native void setOutputBufferSize(int size);

    /** The process's engine, or null when it cannot be built ({@link #GetError} says why). */
    public static AudioEngine getEngine() {
        long handle = nativeGetAudioInstance();
        return handle == 0 ? null : new AudioEngine(handle);
    }
}

package com.kivaudio.sdk;

import java.nio.ByteBuffer;

/** One source of a stream, fed with 16-bit PCM by the application. */
public class AudioSource {
    private final long handle;

    AudioSource(long handle) {
        this.handle = handle;
    }

    public long handle() {
        return handle;
    }

    public native void nativeSetEventObserver(long source, Object observer, int intervalMs, long observerId);

    public native void nativeSetDecodeParam(long source, int sampleRate, int channels);

    public native void nativeSetDecodeType(long source, int type);

    public native int nativeSourceStart(long source);

    public native boolean nativeSourceIsStart(long source);

    public native void nativePause(long source, boolean paused);

    /** Writes {@code len} bytes of the direct buffer; -1 when it holds fewer. */
    public native int nativeSourceWrite(long source, ByteBuffer data, int len);

    /** 0..400, 100 unchanged. */
    public native void nativeAdjustVolume(long source, float volume);

    public native int nativeGetWritedSize(long source);

    public native int nativeSourceStop(long source);

    /** Deletes the source and its event observer; the handle is dead afterwards. */
    public native void nativeSourceDelete(long source);
}

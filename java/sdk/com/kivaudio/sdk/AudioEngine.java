package com.kivaudio.sdk;

import java.nio.ByteBuffer;

/**
 * The audio engine: capture, processing, the uplink and downlink streams and playback. Every
 * native takes the engine handle first; a handle of 0 (or one of a deleted engine) does nothing
 * and returns -1, 0 or false.
 *
 * <p>Observers are called on the engine's own threads; keep them quick and thread-safe. Data
 * observers work on the direct buffer handed in with them: the engine copies each frame into it
 * and calls the data method with the length; returning true copies the buffer back over the
 * frame. An observer once set is kept until the engine is deleted.
 */
public class AudioEngine {
    /** Voice-activity events and levels of the captured audio. */
    public interface EventObserver {
        boolean eventEnabled(long observerId);

        void onEvent(int event, long observerId);

        void onVolume(int voice, int level, long observerId);
    }

    /** Captured PCM after processing, in the observer's format. */
    public interface RecordDataObserver {
        boolean recordDataEnabled(long observerId);

        boolean recordOnData(int length, long observerId);
    }

    /** Mixed PCM about to be played, in the observer's format. */
    public interface PlaybackDataObserver {
        boolean playbackDataEnabled(long observerId);

        boolean playbackOnData(int length, long observerId);
    }

    public static final int MODE_LISTEN = 0;
    public static final int MODE_TALK = 1;

    private final long handle;

    AudioEngine(long handle) {
        this.handle = handle;
    }

    public long handle() {
        return handle;
    }

    public AudioStream getOutputStream() {
        long stream = nativeGetOutputStream(handle);
        return stream == 0 ? null : new AudioStream(stream);
    }

    public AudioStream getInputStream() {
        long stream = nativeGetInputStream(handle);
        return stream == 0 ? null : new AudioStream(stream);
    }

    /**
     * Ten parameters; a value below its minimum keeps the default {0, 3, 1, 3, 0, 0, 0, 48000, 1,
     * 48000}. Element 7 is the sample rate, element 8 the channel count.
     */
    public native void nativeSetAudioParams(long engine, int p0, int p1, int p2, int p3, int p4, int p5,
            int p6, int sampleRate, int channels, int p9);

    public native void nativeSetEncodeType(long engine, int type);

    public native void nativeSetAudioScene(long engine, int scene);

    public native long nativeGetOutputStream(long engine);

    public native long nativeGetInputStream(long engine);

    public native int nativeDetectEcho(long engine);

    public native void nativeSetRecordEventObsever(long engine, Object observer, int intervalMs, long observerId);

    public native void nativeSetRecordDataObsever(long engine, Object observer, ByteBuffer buffer, long observerId,
            int sampleRate, int channels, int bufSize);

    public native void nativeSetPlaybackDataObsever(long engine, Object observer, ByteBuffer buffer,
            long observerId, int sampleRate, int channels, int bufSize);

    /** Mode 1 talk, 0 listen: 0 started, 1 already started, -1 refused. */
    public native int nativeEngineStart(long engine, int mode);

    public native boolean nativeEngineIsStarted(long engine);

    /** 0..400, 100 unchanged. */
    public native void nativeAdjustMicVolume(long engine, int volume);

    public native void nativeAdjustPlayVolume(long engine, int volume);

    public native void nativeEnableHowlingSuppression(long engine, boolean enable);

    /** Records microphone and playback into a WAV file while started. */
    public native void nativeStartRecord(long engine, String path);

    public native void nativeStopRecord(long engine);

    public native void nativeEngineStop(long engine);

    /** Deletes the engine and the observers set on it; the handle is dead afterwards. */
    public native void nativeEngineDelete(long engine);
}

package com.kivaudio.sdk;

import java.nio.ByteBuffer;

/**
 * One of the engine's streams: the downlink mixes its sources into what is played, the uplink
 * mixes them into what is encoded and handed to its sink.
 */
public class AudioStream {
    /** Encoded uplink packets (or PCM), copied into the sink's direct buffer. */
    public interface SinkObserver {
        boolean dataEnabled(long observerId);

        boolean onData(int length, long observerId);
    }

    private final long handle;

    AudioStream(long handle) {
        this.handle = handle;
    }

    public long handle() {
        return handle;
    }

    /** A new source of the stream, or null when every slot is used. */
    public AudioSource createFileSource() {
        long source = nativeCreateFileSource(handle);
        return source == 0 ? null : new AudioSource(source);
    }

    public AudioSource createRemoteSource() {
        long source = nativeCreateRemoteSource(handle);
        return source == 0 ? null : new AudioSource(source);
    }

    public native long nativeCreateRemoteSource(long stream);

    public native long nativeCreateFileSource(long stream);

    /** The uplink's packet receiver; a sink once set is kept. */
    public native void nativeSetAudioSink(long stream, Object observer, ByteBuffer buffer, long observerId);
}

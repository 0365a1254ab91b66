package android.media;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayDeque;

/**
 * Host stand-in for the platform's codec, in its synchronous buffer mode. Only the "audio/raw"
 * decoder exists: each queued input buffer comes out unchanged, with its presentation time and
 * flags, as the output buffer of the same index. The first output dequeue after {@link #start}
 * reports {@link #INFO_OUTPUT_FORMAT_CHANGED}, as the platform does. The surface argument of
 * {@link #configure} is untyped here because the host has no surfaces; callers pass null.
 */
public final class MediaCodec {
    public static final int BUFFER_FLAG_KEY_FRAME = 1;
    public static final int BUFFER_FLAG_CODEC_CONFIG = 2;
    public static final int BUFFER_FLAG_END_OF_STREAM = 4;
    public static final int INFO_TRY_AGAIN_LATER = -1;
    public static final int INFO_OUTPUT_FORMAT_CHANGED = -2;
    public static final int INFO_OUTPUT_BUFFERS_CHANGED = -3;
    public static final int CONFIGURE_FLAG_ENCODE = 1;

    private static final int BUFFER_COUNT = 4;

    /** Where an output buffer lies and what it carries. */
    public static final class BufferInfo {
        public int offset;
        public int size;
        public long presentationTimeUs;
        public int flags;

        public BufferInfo() {}

        public void set(int newOffset, int newSize, long newTimeUs, int newFlags) {
            offset = newOffset;
            size = newSize;
            presentationTimeUs = newTimeUs;
            flags = newFlags;
        }
    }

    private static final class Filled {
        final int index;
        final int size;
        final long timeUs;
        final int flags;

        Filled(int index, int size, long timeUs, int flags) {
            this.index = index;
            this.size = size;
            this.timeUs = timeUs;
            this.flags = flags;
        }
    }

    private enum State { CONFIGURING, CONFIGURED, RUNNING, RELEASED }

    private final ByteBuffer[] inputs = new ByteBuffer[BUFFER_COUNT];
    private final ByteBuffer[] outputs = new ByteBuffer[BUFFER_COUNT];
    private final ArrayDeque<Integer> freeInputs = new ArrayDeque<>();
    private final ArrayDeque<Filled> filled = new ArrayDeque<>();
    private MediaFormat outputFormat;
    private boolean formatReported;
    private State state = State.CONFIGURING;

    private MediaCodec() {}

    public static MediaCodec createDecoderByType(String type) throws IOException {
        if (!MediaFormat.MIMETYPE_AUDIO_RAW.equals(type)) {
            throw new IOException("no decoder for " + type);
        }
        return new MediaCodec();
    }

    public synchronized void configure(MediaFormat format, Object surface, MediaCrypto crypto, int flags) {
        if (state != State.CONFIGURING && state != State.CONFIGURED) {
            throw new IllegalStateException("configure in " + state);
        }
        if ((flags & CONFIGURE_FLAG_ENCODE) != 0) {
            throw new IllegalArgumentException("audio/raw is a decoder");
        }
        int size = format.containsKey(MediaFormat.KEY_MAX_INPUT_SIZE)
                ? format.getInteger(MediaFormat.KEY_MAX_INPUT_SIZE) : 8192;
        for (int i = 0; i < BUFFER_COUNT; i++) {
            inputs[i] = ByteBuffer.allocate(size);
            outputs[i] = ByteBuffer.allocate(size);
        }
        outputFormat = new MediaFormat(format);
        state = State.CONFIGURED;
    }

    public synchronized void start() {
        if (state != State.CONFIGURED) {
            throw new IllegalStateException("start in " + state);
        }
        state = State.RUNNING;
        resetBuffers();
        formatReported = false;
    }

    private void resetBuffers() {
        freeInputs.clear();
        filled.clear();
        for (int i = 0; i < BUFFER_COUNT; i++) {
            freeInputs.add(i);
        }
    }

    private void checkRunning() {
        if (state != State.RUNNING) {
            throw new IllegalStateException("codec is " + state);
        }
    }

    public synchronized int dequeueInputBuffer(long timeoutUs) {
        checkRunning();
        Integer index = freeInputs.poll();
        if (index == null) {
            return INFO_TRY_AGAIN_LATER;
        }
        inputs[index].clear();
        return index;
    }

    public synchronized ByteBuffer getInputBuffer(int index) {
        checkRunning();
        return inputs[index];
    }

    @Deprecated
    public synchronized ByteBuffer[] getInputBuffers() {
        checkRunning();
        return inputs.clone();
    }

    public synchronized void queueInputBuffer(int index, int offset, int size, long presentationTimeUs, int flags) {
        checkRunning();
        if (index < 0 || index >= BUFFER_COUNT || size < 0 || offset < 0 || offset + size > inputs[index].capacity()) {
            throw new IllegalArgumentException("bad input buffer " + index);
        }
        ByteBuffer out = outputs[index];
        out.clear();
        ByteBuffer in = inputs[index].duplicate();
        in.clear();
        in.position(offset);
        in.limit(offset + size);
        out.put(in);
        out.flip();
        filled.add(new Filled(index, size, presentationTimeUs, flags));
    }

    public synchronized int dequeueOutputBuffer(BufferInfo info, long timeoutUs) {
        checkRunning();
        if (!formatReported) {
            formatReported = true;
            return INFO_OUTPUT_FORMAT_CHANGED;
        }
        Filled f = filled.poll();
        if (f == null) {
            return INFO_TRY_AGAIN_LATER;
        }
        info.set(0, f.size, f.timeUs, f.flags);
        return f.index;
    }

    public synchronized ByteBuffer getOutputBuffer(int index) {
        checkRunning();
        return outputs[index];
    }

    @Deprecated
    public synchronized ByteBuffer[] getOutputBuffers() {
        checkRunning();
        return outputs.clone();
    }

    public synchronized MediaFormat getOutputFormat() {
        return new MediaFormat(outputFormat);
    }

    public synchronized void releaseOutputBuffer(int index, boolean render) {
        checkRunning();
        freeInputs.add(index);
    }

    public synchronized void flush() {
        checkRunning();
        resetBuffers();
    }

    /** Back to the unconfigured state, as on the platform. */
    public synchronized void stop() {
        if (state != State.RELEASED) {
            state = State.CONFIGURING;
        }
    }

    public synchronized void release() {
        state = State.RELEASED;
    }
}

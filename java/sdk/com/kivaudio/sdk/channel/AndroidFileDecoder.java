package com.kivaudio.sdk.channel;

import android.media.MediaCodec;
import android.media.MediaExtractor;
import android.media.MediaFormat;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * Decodes a music or effect file for the engine's sound mixer with the platform's media extractor
 * and codec into 16-bit PCM. The engine's decoding thread calls {@link #reset} at the start of
 * every play and then {@link #doFileDecode} until it reports the end of the file; each call leaves
 * one chunk of PCM in the direct buffer of {@link #getDecodeBuffer}. The engine makes and calls
 * instances itself; applications do not use this class.
 *
 * <p>Methods are called from several engine threads, so every method is synchronized.
 */
public class AndroidFileDecoder {
    private static final int DECODE_BUFFER_BYTES = 64 * 1024;
    private static final int DEFAULT_DEQUEUE_TIMEOUT_MS = 100;
    private static final int PRIME_ROUNDS = 50;

    private final ByteBuffer decodeBuffer =
            ByteBuffer.allocateDirect(DECODE_BUFFER_BYTES).order(ByteOrder.nativeOrder());
    private final MediaCodec.BufferInfo outputInfo = new MediaCodec.BufferInfo();

    private String path;
    private MediaExtractor extractor;
    private MediaCodec codec;
    private int sampleRate = -1;
    private int channels = -1;
    private int durationMs = -1;
    private int positionMs;
    private int dequeueTimeoutMs = DEFAULT_DEQUEUE_TIMEOUT_MS;
    private boolean legacyDequeue;
    private int loopCount;
    private int plays;
    private boolean inputDone;
    private boolean outputDone;
    // The part of an output buffer that did not fit into the decode buffer.
    private byte[] carry;
    private int carryOffset;

    public AndroidFileDecoder() {}

    /** The file to decode; 0, or -1 for a null path. */
    public synchronized int setFile(String filePath) {
        if (filePath == null) {
            return -1;
        }
        path = filePath;
        return 0;
    }

    /**
     * Opens the file's first audio track and starts its decoder. {@code loopCount} plays are
     * expected (-1: until the engine stops); the decoder is released after the last one.
     * 0, or -1 when the file cannot be decoded.
     */
    public synchronized int start(int loopCount, boolean publish) {
        release();
        sampleRate = -1;
        channels = -1;
        durationMs = -1;
        if (path == null) {
            return -1;
        }
        inputDone = false;
        outputDone = false;
        carry = null;
        try {
            MediaExtractor e = new MediaExtractor();
            extractor = e;
            e.setDataSource(path);
            int track = -1;
            MediaFormat format = null;
            for (int i = 0; i < e.getTrackCount(); i++) {
                MediaFormat f = e.getTrackFormat(i);
                String mime = f.getString(MediaFormat.KEY_MIME);
                if (mime != null && mime.startsWith("audio/")) {
                    track = i;
                    format = f;
                    break;
                }
            }
            if (format == null) {
                release();
                return -1;
            }
            e.selectTrack(track);
            MediaCodec c = MediaCodec.createDecoderByType(format.getString(MediaFormat.KEY_MIME));
            codec = c;
            c.configure(format, null, null, 0);
            c.start();
            sampleRate = format.getInteger(MediaFormat.KEY_SAMPLE_RATE);
            channels = format.getInteger(MediaFormat.KEY_CHANNEL_COUNT);
            durationMs = format.containsKey(MediaFormat.KEY_DURATION)
                    ? (int) (format.getLong(MediaFormat.KEY_DURATION) / 1000) : -1;
            adoptOutputFormat();
        } catch (IOException | RuntimeException ex) {
            release();
            return -1;
        }
        this.loopCount = loopCount;
        plays = 0;
        positionMs = 0;
        return 0;
    }

    // Some decoders put out another rate or channel count than the track declares (HE-AAC, for
    // one); what the engine is told must be what comes out. Decodes until the codec announces its
    // output format, within a few rounds; the first play's reset discards what was decoded here.
    private void adoptOutputFormat() {
        for (int round = 0; round < PRIME_ROUNDS && !outputDone; round++) {
            if (!inputDone) {
                feedInput();
            }
            int index = codec.dequeueOutputBuffer(outputInfo, dequeueTimeoutMs * 1000L);
            if (index == MediaCodec.INFO_OUTPUT_FORMAT_CHANGED) {
                MediaFormat out = codec.getOutputFormat();
                if (out.containsKey(MediaFormat.KEY_SAMPLE_RATE)) {
                    sampleRate = out.getInteger(MediaFormat.KEY_SAMPLE_RATE);
                }
                if (out.containsKey(MediaFormat.KEY_CHANNEL_COUNT)) {
                    channels = out.getInteger(MediaFormat.KEY_CHANNEL_COUNT);
                }
                return;
            }
            if (index >= 0) {
                outputDone = (outputInfo.flags & MediaCodec.BUFFER_FLAG_END_OF_STREAM) != 0;
                codec.releaseOutputBuffer(index, false);
            }
        }
    }

    /** Moves to {@code ms} from the file's start; 0, or -1 when not started or negative. */
    public synchronized int seekTo(int ms) {
        if (extractor == null || codec == null || ms < 0) {
            return -1;
        }
        try {
            extractor.seekTo(ms * 1000L, MediaExtractor.SEEK_TO_CLOSEST_SYNC);
            codec.flush();
        } catch (RuntimeException ex) {
            return -1;
        }
        inputDone = false;
        outputDone = false;
        carry = null;
        positionMs = ms;
        return 0;
    }

    /** Hz, or -1 when not started. */
    public synchronized int getFileSampleRate() {
        return sampleRate;
    }

    /** Channels, or -1 when not started. */
    public synchronized int getFileChannelNum() {
        return channels;
    }

    /** ms, or -1 when unknown. */
    public synchronized int getDuration() {
        return durationMs;
    }

    /** Position in ms of the last decoded chunk. */
    public synchronized int getCurPosition() {
        return positionMs;
    }

    /** How long one dequeue of the codec may wait, in ms. */
    public synchronized void setDequeueTimeout(int ms) {
        dequeueTimeoutMs = Math.max(0, ms);
    }

    /** Use the codec's buffer arrays instead of the per-index buffer calls (older platforms). */
    public synchronized void setLegacyDequeueHandle(boolean legacy) {
        legacyDequeue = legacy;
    }

    /** The direct buffer {@link #doFileDecode} fills from its start. */
    public synchronized ByteBuffer getDecodeBuffer() {
        return decodeBuffer;
    }

    /** Rewinds to the file's start for the next play. */
    public synchronized void reset() {
        plays++;
        positionMs = 0;
        inputDone = false;
        outputDone = false;
        carry = null;
        if (extractor == null || codec == null) {
            return;
        }
        try {
            extractor.seekTo(0, MediaExtractor.SEEK_TO_PREVIOUS_SYNC);
            codec.flush();
        } catch (RuntimeException ex) {
            release();
        }
    }

    /**
     * Decodes the next chunk into the decode buffer. Low 32 bits: the bytes written, 0 when the
     * codec had nothing ready, negative at the end of the file (or on failure); high 32 bits: the
     * chunk's position in ms.
     */
    public synchronized long doFileDecode() {
        if (carry != null) {
            return result(takeCarry());
        }
        if (codec == null || extractor == null || outputDone) {
            return result(-1);
        }
        try {
            if (!inputDone) {
                feedInput();
            }
            int index = codec.dequeueOutputBuffer(outputInfo, dequeueTimeoutMs * 1000L);
            if (index < 0) {
                // Try again later, or a format or buffer change: nothing decoded this time.
                return result(0);
            }
            boolean end = (outputInfo.flags & MediaCodec.BUFFER_FLAG_END_OF_STREAM) != 0;
            int written = 0;
            if (outputInfo.size > 0) {
                ByteBuffer out = outputBuffer(index).duplicate();
                out.clear();
                out.position(outputInfo.offset);
                out.limit(outputInfo.offset + outputInfo.size);
                positionMs = (int) (outputInfo.presentationTimeUs / 1000);
                written = copyOut(out);
            }
            codec.releaseOutputBuffer(index, false);
            if (end) {
                outputDone = true;
                if (loopCount != -1 && plays >= loopCount) {
                    release();
                }
                if (written == 0) {
                    return result(-1);
                }
            }
            return result(written);
        } catch (RuntimeException ex) {
            release();
            return result(-1);
        }
    }

    private void feedInput() {
        int index = codec.dequeueInputBuffer(dequeueTimeoutMs * 1000L);
        if (index < 0) {
            return;
        }
        ByteBuffer in = inputBuffer(index);
        in.clear();
        int size = extractor.readSampleData(in, 0);
        if (size < 0) {
            codec.queueInputBuffer(index, 0, 0, 0, MediaCodec.BUFFER_FLAG_END_OF_STREAM);
            inputDone = true;
        } else {
            codec.queueInputBuffer(index, 0, size, extractor.getSampleTime(), 0);
            extractor.advance();
        }
    }

    @SuppressWarnings("deprecation")
    private ByteBuffer inputBuffer(int index) {
        return legacyDequeue ? codec.getInputBuffers()[index] : codec.getInputBuffer(index);
    }

    @SuppressWarnings("deprecation")
    private ByteBuffer outputBuffer(int index) {
        return legacyDequeue ? codec.getOutputBuffers()[index] : codec.getOutputBuffer(index);
    }

    // Copies what fits into the decode buffer and keeps the rest for the next call.
    private int copyOut(ByteBuffer out) {
        int size = out.remaining();
        int n = Math.min(size, decodeBuffer.capacity());
        ByteBuffer target = decodeBuffer.duplicate();
        target.clear();
        ByteBuffer head = out.duplicate();
        head.limit(head.position() + n);
        target.put(head);
        if (n < size) {
            out.position(out.position() + n);
            carry = new byte[out.remaining()];
            out.get(carry);
            carryOffset = 0;
        }
        return n;
    }

    private int takeCarry() {
        int n = Math.min(carry.length - carryOffset, decodeBuffer.capacity());
        ByteBuffer target = decodeBuffer.duplicate();
        target.clear();
        target.put(carry, carryOffset, n);
        carryOffset += n;
        if (carryOffset >= carry.length) {
            carry = null;
        }
        return n;
    }

    private long result(int bytes) {
        return ((long) positionMs << 32) | (bytes & 0xffffffffL);
    }

    private void release() {
        if (codec != null) {
            try {
                codec.stop();
            } catch (RuntimeException ex) {
                // Released below either way.
            }
            codec.release();
            codec = null;
        }
        if (extractor != null) {
            extractor.release();
            extractor = null;
        }
    }
}

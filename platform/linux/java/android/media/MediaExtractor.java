package android.media;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * Host stand-in for the platform's media extractor. It understands 16-bit PCM WAV files, which it
 * offers as one "audio/raw" track cut into samples of {@link #FRAMES_PER_SAMPLE} frames; every
 * sample is a sync sample.
 */
public final class MediaExtractor {
    public static final int SEEK_TO_PREVIOUS_SYNC = 0;
    public static final int SEEK_TO_NEXT_SYNC = 1;
    public static final int SEEK_TO_CLOSEST_SYNC = 2;
    public static final int SAMPLE_FLAG_SYNC = 1;

    /** Frames in one sample handed out by {@link #readSampleData}. */
    public static final int FRAMES_PER_SAMPLE = 1024;

    private RandomAccessFile file;
    private MediaFormat format;
    private long dataOffset;
    private long dataFrames;
    private int frameBytes;
    private int rate;
    private boolean selected;
    private long frame;  // first frame of the current sample

    public MediaExtractor() {}

    public synchronized void setDataSource(String path) throws IOException {
        if (path == null) {
            throw new IllegalArgumentException("null path");
        }
        release();
        RandomAccessFile f = new RandomAccessFile(path, "r");
        try {
            parse(f, path);
        } catch (IOException | RuntimeException e) {
            f.close();
            throw e;
        }
        file = f;
    }

    private void parse(RandomAccessFile f, String path) throws IOException {
        byte[] riff = new byte[12];
        f.readFully(riff);
        if (riff[0] != 'R' || riff[1] != 'I' || riff[2] != 'F' || riff[3] != 'F'
                || riff[8] != 'W' || riff[9] != 'A' || riff[10] != 'V' || riff[11] != 'E') {
            throw new IOException("not a WAV file: " + path);
        }
        int channels = 0;
        int bits = 0;
        int tag = 0;
        byte[] head = new byte[8];
        while (true) {
            f.readFully(head);
            ByteBuffer b = ByteBuffer.wrap(head).order(ByteOrder.LITTLE_ENDIAN);
            int id = b.getInt(0);
            long size = b.getInt(4) & 0xffffffffL;
            if (id == 0x20746d66) {  // "fmt "
                if (size < 16) {
                    throw new IOException("short fmt chunk: " + path);
                }
                byte[] fmt = new byte[16];
                f.readFully(fmt);
                ByteBuffer fb = ByteBuffer.wrap(fmt).order(ByteOrder.LITTLE_ENDIAN);
                tag = fb.getShort(0) & 0xffff;
                channels = fb.getShort(2) & 0xffff;
                rate = fb.getInt(4);
                bits = fb.getShort(14) & 0xffff;
                f.seek(f.getFilePointer() + size - 16 + (size & 1));
            } else if (id == 0x61746164) {  // "data"
                if (tag != 1 || bits != 16 || channels < 1 || rate <= 0) {
                    throw new IOException("not 16-bit PCM: " + path);
                }
                frameBytes = channels * 2;
                dataOffset = f.getFilePointer();
                long bytes = Math.min(size, f.length() - dataOffset);
                dataFrames = bytes / frameBytes;
                break;
            } else {
                f.seek(f.getFilePointer() + size + (size & 1));
            }
        }
        format = new MediaFormat();
        format.setString(MediaFormat.KEY_MIME, MediaFormat.MIMETYPE_AUDIO_RAW);
        format.setInteger(MediaFormat.KEY_SAMPLE_RATE, rate);
        format.setInteger(MediaFormat.KEY_CHANNEL_COUNT, channels);
        format.setInteger(MediaFormat.KEY_PCM_ENCODING, AudioFormat.ENCODING_PCM_16BIT);
        format.setInteger(MediaFormat.KEY_MAX_INPUT_SIZE, FRAMES_PER_SAMPLE * frameBytes);
        format.setLong(MediaFormat.KEY_DURATION, dataFrames * 1_000_000L / rate);
        frame = 0;
    }

    public synchronized int getTrackCount() {
        return format != null ? 1 : 0;
    }

    public synchronized MediaFormat getTrackFormat(int index) {
        if (format == null || index != 0) {
            throw new IllegalArgumentException("no track " + index);
        }
        return new MediaFormat(format);
    }

    public synchronized void selectTrack(int index) {
        if (format == null || index != 0) {
            throw new IllegalArgumentException("no track " + index);
        }
        selected = true;
    }

    public synchronized void unselectTrack(int index) {
        selected = false;
    }

    /** Reads the current sample into {@code buffer} at {@code offset}; -1 after the last one. */
    public synchronized int readSampleData(ByteBuffer buffer, int offset) {
        if (!selected || file == null || frame >= dataFrames) {
            return -1;
        }
        int frames = (int) Math.min(FRAMES_PER_SAMPLE, dataFrames - frame);
        int bytes = frames * frameBytes;
        if (buffer.capacity() - offset < bytes) {
            throw new IllegalArgumentException("buffer too small for a sample");
        }
        byte[] data = new byte[bytes];
        try {
            file.seek(dataOffset + frame * frameBytes);
            file.readFully(data);
        } catch (IOException e) {
            return -1;
        }
        ByteBuffer target = buffer.duplicate();
        target.clear();
        target.position(offset);
        target.put(data);
        buffer.position(offset);
        buffer.limit(offset + bytes);
        return bytes;
    }

    public synchronized boolean advance() {
        if (!selected || frame >= dataFrames) {
            return false;
        }
        frame += FRAMES_PER_SAMPLE;
        return frame < dataFrames;
    }

    /** Presentation time of the current sample in microseconds; -1 after the last one. */
    public synchronized long getSampleTime() {
        if (!selected || frame >= dataFrames) {
            return -1;
        }
        return frame * 1_000_000L / rate;
    }

    public synchronized int getSampleTrackIndex() {
        return selected && frame < dataFrames ? 0 : -1;
    }

    public synchronized int getSampleFlags() {
        return selected && frame < dataFrames ? SAMPLE_FLAG_SYNC : 0;
    }

    public synchronized void seekTo(long timeUs, int mode) {
        if (format == null) {
            return;
        }
        long target = Math.max(0, timeUs) * rate / 1_000_000L;
        long previous = target / FRAMES_PER_SAMPLE * FRAMES_PER_SAMPLE;
        long next = previous == target ? previous : previous + FRAMES_PER_SAMPLE;
        long chosen;
        if (mode == SEEK_TO_NEXT_SYNC) {
            chosen = next;
        } else if (mode == SEEK_TO_CLOSEST_SYNC) {
            chosen = target - previous <= next - target ? previous : next;
        } else {
            chosen = previous;
        }
        frame = Math.min(chosen, dataFrames);
    }

    public synchronized void release() {
        if (file != null) {
            try {
                file.close();
            } catch (IOException e) {
                // Nothing is left to read from it.
            }
        }
        file = null;
        format = null;
        selected = false;
    }
}

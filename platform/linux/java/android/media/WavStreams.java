package android.media;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * Stand-in helper: the PCM data of a 16-bit WAV file for {@link AudioRecord}, and a WAV file being
 * written for {@link AudioTrack}.
 */
final class WavStreams {
    private static final int HEADER_BYTES = 44;

    private WavStreams() {}

    /** Reads the data chunk of a WAV file from its start. */
    static final class Reader implements AutoCloseable {
        private final RandomAccessFile file;
        private long remaining;

        Reader(String path) throws IOException {
            file = new RandomAccessFile(path, "r");
            try {
                byte[] riff = new byte[12];
                file.readFully(riff);
                if (riff[0] != 'R' || riff[1] != 'I' || riff[2] != 'F' || riff[3] != 'F'
                        || riff[8] != 'W' || riff[9] != 'A' || riff[10] != 'V' || riff[11] != 'E') {
                    throw new IOException("not a WAV file: " + path);
                }
                byte[] chunk = new byte[8];
                while (true) {
                    file.readFully(chunk);
                    ByteBuffer b = ByteBuffer.wrap(chunk).order(ByteOrder.LITTLE_ENDIAN);
                    int id = b.getInt(0);
                    long size = b.getInt(4) & 0xffffffffL;
                    if (id == 0x61746164) {  // "data"
                        remaining = Math.min(size, file.length() - file.getFilePointer());
                        break;
                    }
                    file.seek(file.getFilePointer() + size + (size & 1));
                }
            } catch (IOException e) {
                file.close();
                throw e;
            }
        }

        /** Fills {@code data} with the next bytes, and with silence after the end of the file. */
        void read(byte[] data, int offset, int size) throws IOException {
            int n = (int) Math.min(size, remaining);
            if (n > 0) {
                file.readFully(data, offset, n);
                remaining -= n;
            }
            for (int i = offset + n; i < offset + size; i++) {
                data[i] = 0;
            }
        }

        @Override
        public void close() throws IOException {
            file.close();
        }
    }

    /** Writes a 16-bit PCM WAV file; the sizes in the header are right after every write. */
    static final class Writer implements AutoCloseable {
        private final RandomAccessFile file;
        private final int rate;
        private final int channels;
        private long dataBytes;

        Writer(String path, int rate, int channels) throws IOException {
            this.rate = rate;
            this.channels = channels;
            file = new RandomAccessFile(path, "rw");
            file.setLength(0);
            file.write(header());
        }

        void write(byte[] data, int offset, int size) throws IOException {
            file.seek(HEADER_BYTES + dataBytes);
            file.write(data, offset, size);
            dataBytes += size;
            file.seek(0);
            file.write(header());
        }

        private byte[] header() {
            ByteBuffer b = ByteBuffer.allocate(HEADER_BYTES).order(ByteOrder.LITTLE_ENDIAN);
            b.put(new byte[] {'R', 'I', 'F', 'F'}).putInt((int) (36 + dataBytes));
            b.put(new byte[] {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}).putInt(16);
            b.putShort((short) 1).putShort((short) channels).putInt(rate).putInt(rate * channels * 2);
            b.putShort((short) (channels * 2)).putShort((short) 16);
            b.put(new byte[] {'d', 'a', 't', 'a'}).putInt((int) dataBytes);
            return b.array();
        }

        @Override
        public void close() throws IOException {
            file.close();
        }
    }

    /** Sleeps until the monotonic time {@code deadlineNanos}, or until {@code lock} is notified. */
    static void waitUntil(Object lock, long deadlineNanos) throws InterruptedException {
        long left = deadlineNanos - System.nanoTime();
        if (left > 0) {
            lock.wait(left / 1_000_000, (int) (left % 1_000_000));
        }
    }
}

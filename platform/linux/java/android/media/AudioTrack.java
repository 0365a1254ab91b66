package android.media;

import java.io.IOException;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * Host stand-in for the platform's PCM player. It plays into a WAV file in real time: while
 * playing, each write returns once its bytes would have been played at the track's rate. The file
 * is named by {@link #setOutputFile} or, when that names none, by the system property
 * {@code kiv.audiotrack.file}; without either the sound is discarded. Static switches let tests
 * make the platform refuse rates or fail to initialise.
 */
public class AudioTrack {
    public static final int STATE_UNINITIALIZED = 0;
    public static final int STATE_INITIALIZED = 1;
    public static final int PLAYSTATE_STOPPED = 1;
    public static final int PLAYSTATE_PAUSED = 2;
    public static final int PLAYSTATE_PLAYING = 3;
    public static final int MODE_STATIC = 0;
    public static final int MODE_STREAM = 1;
    public static final int ERROR = -1;
    public static final int ERROR_BAD_VALUE = -2;
    public static final int ERROR_INVALID_OPERATION = -3;

    /** The property naming the WAV file to play into. */
    public static final String OUTPUT_FILE_PROPERTY = "kiv.audiotrack.file";

    private static final int[] DEFAULT_RATES = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
    private static final int MIN_BUFFER_MS = 40;
    private static final int DEFAULT_NATIVE_RATE = 48000;

    private static volatile String outputFile;
    private static volatile int[] supportedRates = DEFAULT_RATES;
    private static volatile boolean failInitialisation;
    private static volatile int nativeOutputRate = DEFAULT_NATIVE_RATE;
    private static volatile AudioTrack lastCreated;

    private final int streamType;
    private final int rate;
    private final int channels;
    private final int bytesPerSecond;
    private final Set<Thread> writers = new LinkedHashSet<>();
    private WavStreams.Writer wav;
    private int state;
    private int playState = PLAYSTATE_STOPPED;
    private long scheduleStartNanos;
    private long scheduledBytes;
    private long bytesWritten;

    public AudioTrack(int streamType, int sampleRateInHz, int channelConfig, int audioFormat,
            int bufferSizeInBytes, int mode) {
        int count = AudioFormat.channelCount(channelConfig);
        if (audioFormat != AudioFormat.ENCODING_PCM_16BIT || count == 0 || bufferSizeInBytes <= 0
                || mode != MODE_STREAM || !isSupported(sampleRateInHz)) {
            throw new IllegalArgumentException("unsupported track parameters");
        }
        this.streamType = streamType;
        rate = sampleRateInHz;
        channels = count;
        bytesPerSecond = sampleRateInHz * count * 2;
        state = failInitialisation ? STATE_UNINITIALIZED : STATE_INITIALIZED;
        String path = outputFile != null ? outputFile : System.getProperty(OUTPUT_FILE_PROPERTY);
        if (state == STATE_INITIALIZED && path != null && !path.isEmpty()) {
            try {
                wav = new WavStreams.Writer(path, rate, channels);
            } catch (IOException e) {
                state = STATE_UNINITIALIZED;
            }
        }
        lastCreated = this;
    }

    /** The smallest buffer for the format (40 ms of audio), or ERROR_BAD_VALUE. */
    public static int getMinBufferSize(int sampleRateInHz, int channelConfig, int audioFormat) {
        int count = AudioFormat.channelCount(channelConfig);
        if (audioFormat != AudioFormat.ENCODING_PCM_16BIT || count == 0 || !isSupported(sampleRateInHz)) {
            return ERROR_BAD_VALUE;
        }
        return sampleRateInHz * count * 2 * MIN_BUFFER_MS / 1000;
    }

    /** The output rate of the device for a stream type. */
    public static int getNativeOutputSampleRate(int streamType) {
        return nativeOutputRate;
    }

    public synchronized int getState() {
        return state;
    }

    public synchronized int getPlayState() {
        return playState;
    }

    public int getStreamType() {
        return streamType;
    }

    public int getSampleRate() {
        return rate;
    }

    public synchronized void play() {
        checkInitialised("play()");
        playState = PLAYSTATE_PLAYING;
        scheduleStartNanos = System.nanoTime();
        scheduledBytes = 0;
        notifyAll();
    }

    public synchronized void stop() {
        checkInitialised("stop()");
        playState = PLAYSTATE_STOPPED;
        notifyAll();
    }

    public synchronized void flush() {
        // Nothing waits unplayed in the stand-in: every write has been played when it returns.
    }

    public synchronized void release() {
        playState = PLAYSTATE_STOPPED;
        state = STATE_UNINITIALIZED;
        if (wav != null) {
            try {
                wav.close();
            } catch (IOException e) {
                // the data written so far stays in the file
            }
            wav = null;
        }
        notifyAll();
    }

    /**
     * Plays {@code sizeInBytes} bytes, returning once they would have been played (at once while
     * not playing); the byte count, or ERROR_INVALID_OPERATION on an uninitialised track.
     */
    public synchronized int write(byte[] audioData, int offsetInBytes, int sizeInBytes) {
        if (state != STATE_INITIALIZED) {
            return ERROR_INVALID_OPERATION;
        }
        if (audioData == null || offsetInBytes < 0 || sizeInBytes < 0
                || offsetInBytes + sizeInBytes > audioData.length) {
            return ERROR_BAD_VALUE;
        }
        writers.add(Thread.currentThread());
        try {
            if (wav != null) {
                wav.write(audioData, offsetInBytes, sizeInBytes);
            }
        } catch (IOException e) {
            return ERROR;
        }
        bytesWritten += sizeInBytes;
        notifyAll();
        if (playState != PLAYSTATE_PLAYING) {
            return sizeInBytes;
        }
        scheduledBytes += sizeInBytes;
        long deadline = scheduleStartNanos + scheduledBytes * 1_000_000_000L / bytesPerSecond;
        try {
            while (System.nanoTime() < deadline && playState == PLAYSTATE_PLAYING) {
                WavStreams.waitUntil(this, deadline);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return sizeInBytes;
    }

    private void checkInitialised(String what) {
        if (state != STATE_INITIALIZED) {
            throw new IllegalStateException(what + " called on an uninitialized AudioTrack");
        }
    }

    private static boolean isSupported(int rate) {
        for (int r : supportedRates) {
            if (r == rate) {
                return true;
            }
        }
        return false;
    }

    // ---- Stand-in only: switches and observations for tests. ----

    /** The WAV file the next tracks play into; null falls back to the system property. */
    public static void setOutputFile(String path) {
        outputFile = path;
    }

    /** The rates the platform accepts; null restores 8000 to 48000 Hz. */
    public static void setSupportedRates(int[] rates) {
        supportedRates = rates != null ? rates.clone() : DEFAULT_RATES;
    }

    /** Makes the next tracks come up uninitialised. */
    public static void setFailInitialisation(boolean fail) {
        failInitialisation = fail;
    }

    /** The rate {@link #getNativeOutputSampleRate} reports. */
    public static void setNativeOutputSampleRate(int rate) {
        nativeOutputRate = rate;
    }

    /** Restores every switch and forgets the last track. */
    public static void resetStandIn() {
        outputFile = null;
        supportedRates = DEFAULT_RATES;
        failInitialisation = false;
        nativeOutputRate = DEFAULT_NATIVE_RATE;
        lastCreated = null;
    }

    /** The track created last, or null. */
    public static AudioTrack lastCreated() {
        return lastCreated;
    }

    /** Bytes accepted by write so far. */
    public synchronized long bytesWritten() {
        return bytesWritten;
    }

    /** The distinct threads that have called write, in order of their first write. */
    public synchronized Thread[] writerThreads() {
        List<Thread> list = new ArrayList<>(writers);
        return list.toArray(new Thread[0]);
    }
}

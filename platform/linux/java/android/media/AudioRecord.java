package android.media;

import java.io.IOException;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * Host stand-in for the platform's PCM recorder. It captures a WAV file in real time: each read
 * returns once the requested bytes would have been recorded at the recorder's rate, and silence
 * follows the end of the file. The file is named by {@link #setSourceFile} or, when that names
 * none, by the system property {@code kiv.audiorecord.file}; without either it records silence.
 * Static switches let tests make the platform refuse rates, fail to initialise or stall.
 */
public class AudioRecord {
    public static final int STATE_UNINITIALIZED = 0;
    public static final int STATE_INITIALIZED = 1;
    public static final int RECORDSTATE_STOPPED = 1;
    public static final int RECORDSTATE_RECORDING = 3;
    public static final int SUCCESS = 0;
    public static final int ERROR = -1;
    public static final int ERROR_BAD_VALUE = -2;
    public static final int ERROR_INVALID_OPERATION = -3;

    /** The property naming the WAV file to capture. */
    public static final String SOURCE_FILE_PROPERTY = "kiv.audiorecord.file";

    private static final int[] DEFAULT_RATES = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
    private static final int MIN_BUFFER_MS = 40;

    private static volatile String sourceFile;
    private static volatile int[] supportedRates = DEFAULT_RATES;
    private static volatile boolean failInitialisation;
    private static volatile boolean stalled;
    private static volatile AudioRecord lastCreated;
    private static int nextSessionId = 1;

    private final int source;
    private final int rate;
    private final int bytesPerSecond;
    private final int sessionId;
    private final Set<Thread> readers = new LinkedHashSet<>();
    private WavStreams.Reader wav;
    private int state;
    private int recordingState = RECORDSTATE_STOPPED;
    private int starts;
    private long scheduleStartNanos;
    private long scheduledBytes;

    public AudioRecord(int audioSource, int sampleRateInHz, int channelConfig, int audioFormat,
            int bufferSizeInBytes) {
        int channels = AudioFormat.channelCount(channelConfig);
        if (audioFormat != AudioFormat.ENCODING_PCM_16BIT || channels == 0 || bufferSizeInBytes <= 0
                || !isSupported(sampleRateInHz)) {
            throw new IllegalArgumentException("unsupported recorder parameters");
        }
        source = audioSource;
        rate = sampleRateInHz;
        bytesPerSecond = sampleRateInHz * channels * 2;
        synchronized (AudioRecord.class) {
            sessionId = nextSessionId++;
        }
        state = failInitialisation ? STATE_UNINITIALIZED : STATE_INITIALIZED;
        String path = sourceFile != null ? sourceFile : System.getProperty(SOURCE_FILE_PROPERTY);
        if (state == STATE_INITIALIZED && path != null && !path.isEmpty()) {
            try {
                wav = new WavStreams.Reader(path);
            } catch (IOException e) {
                state = STATE_UNINITIALIZED;
            }
        }
        lastCreated = this;
    }

    /** The smallest buffer for the format (40 ms of audio), or ERROR_BAD_VALUE. */
    public static int getMinBufferSize(int sampleRateInHz, int channelConfig, int audioFormat) {
        int channels = AudioFormat.channelCount(channelConfig);
        if (audioFormat != AudioFormat.ENCODING_PCM_16BIT || channels == 0 || !isSupported(sampleRateInHz)) {
            return ERROR_BAD_VALUE;
        }
        return sampleRateInHz * channels * 2 * MIN_BUFFER_MS / 1000;
    }

    public synchronized int getState() {
        return state;
    }

    public synchronized int getRecordingState() {
        return recordingState;
    }

    public int getAudioSessionId() {
        return sessionId;
    }

    public int getSampleRate() {
        return rate;
    }

    public int getAudioSource() {
        return source;
    }

    public synchronized void startRecording() {
        if (state != STATE_INITIALIZED) {
            throw new IllegalStateException("startRecording() called on an uninitialized AudioRecord");
        }
        recordingState = RECORDSTATE_RECORDING;
        starts++;
        restartSchedule();
        notifyAll();
    }

    public synchronized void stop() {
        if (state != STATE_INITIALIZED) {
            throw new IllegalStateException("stop() called on an uninitialized AudioRecord");
        }
        recordingState = RECORDSTATE_STOPPED;
        notifyAll();
    }

    public synchronized void release() {
        recordingState = RECORDSTATE_STOPPED;
        state = STATE_UNINITIALIZED;
        closeWav();
        notifyAll();
    }

    /**
     * Captures {@code sizeInBytes} bytes, returning once they would have been recorded. A stopped
     * or stalled recorder returns 0 after the same time; a released one ERROR_INVALID_OPERATION.
     */
    public synchronized int read(byte[] audioData, int offsetInBytes, int sizeInBytes) {
        if (state != STATE_INITIALIZED) {
            return ERROR_INVALID_OPERATION;
        }
        if (audioData == null || offsetInBytes < 0 || sizeInBytes < 0
                || offsetInBytes + sizeInBytes > audioData.length) {
            return ERROR_BAD_VALUE;
        }
        readers.add(Thread.currentThread());
        boolean delivering = recordingState == RECORDSTATE_RECORDING && !stalled;
        long deadline = delivering
                ? scheduleStartNanos + (scheduledBytes + sizeInBytes) * 1_000_000_000L / bytesPerSecond
                : System.nanoTime() + sizeInBytes * 1_000_000_000L / bytesPerSecond;
        try {
            while (System.nanoTime() < deadline && state == STATE_INITIALIZED
                    && (recordingState == RECORDSTATE_RECORDING && !stalled) == delivering) {
                WavStreams.waitUntil(this, deadline);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return 0;
        }
        if (!delivering || state != STATE_INITIALIZED || recordingState != RECORDSTATE_RECORDING || stalled) {
            restartSchedule();
            return 0;
        }
        try {
            if (wav != null) {
                wav.read(audioData, offsetInBytes, sizeInBytes);
            } else {
                java.util.Arrays.fill(audioData, offsetInBytes, offsetInBytes + sizeInBytes, (byte) 0);
            }
        } catch (IOException e) {
            return ERROR;
        }
        scheduledBytes += sizeInBytes;
        return sizeInBytes;
    }

    private void restartSchedule() {
        scheduleStartNanos = System.nanoTime();
        scheduledBytes = 0;
    }

    private void closeWav() {
        if (wav == null) {
            return;
        }
        try {
            wav.close();
        } catch (IOException e) {
            // nothing more to read from it either way
        }
        wav = null;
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

    /** The WAV file the next recorders capture; null falls back to the system property. */
    public static void setSourceFile(String path) {
        sourceFile = path;
    }

    /** The rates the platform accepts; null restores 8000 to 48000 Hz. */
    public static void setSupportedRates(int[] rates) {
        supportedRates = rates != null ? rates.clone() : DEFAULT_RATES;
    }

    /** Makes the next recorders come up uninitialised, as when the microphone is taken. */
    public static void setFailInitialisation(boolean fail) {
        failInitialisation = fail;
    }

    /** While set, recording recorders deliver nothing (each read returns 0 in real time). */
    public static void setStalled(boolean stall) {
        stalled = stall;
    }

    /** Restores every switch and forgets the last recorder. */
    public static void resetStandIn() {
        sourceFile = null;
        supportedRates = DEFAULT_RATES;
        failInitialisation = false;
        stalled = false;
        lastCreated = null;
    }

    /** The recorder created last, or null. */
    public static AudioRecord lastCreated() {
        return lastCreated;
    }

    /** Stops recording as the platform does when another application takes the microphone. */
    public synchronized void stopByPlatform() {
        recordingState = RECORDSTATE_STOPPED;
        notifyAll();
    }

    /** How often startRecording was called. */
    public synchronized int startCount() {
        return starts;
    }

    /** The distinct threads that have called read, in order of their first read. */
    public synchronized Thread[] readerThreads() {
        List<Thread> list = new ArrayList<>(readers);
        return list.toArray(new Thread[0]);
    }
}

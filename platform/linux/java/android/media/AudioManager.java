package android.media;

import java.util.ArrayList;
import java.util.List;

/**
 * Host stand-in for the platform's audio manager: the stream types and modes the library uses, and
 * the mode, Bluetooth SCO, speakerphone and stream-volume calls it makes. The stand-in keeps the
 * state those calls set and records every call, in order, as text such as "setMode(3)".
 */
public class AudioManager {
    public static final int STREAM_VOICE_CALL = 0;
    public static final int STREAM_MUSIC = 3;
    public static final int MODE_NORMAL = 0;
    public static final int MODE_IN_COMMUNICATION = 3;
    public static final int FLAG_PLAY_SOUND = 4;

    private static final AudioManager PLATFORM_INSTANCE = new AudioManager();
    private static final List<String> CALLS = new ArrayList<>();

    private int mode = MODE_NORMAL;
    private boolean bluetoothScoOn;
    private boolean bluetoothScoStarted;
    private boolean speakerphoneOn;
    private final int[] maxVolumes = new int[11];
    private final int[] volumes = new int[11];

    /** Created by the platform only. */
    protected AudioManager() {
        java.util.Arrays.fill(maxVolumes, 15);
        maxVolumes[STREAM_VOICE_CALL] = 5;
    }

    /** Stand-in only: the manager every context hands out for the audio service. */
    public static AudioManager platformInstance() {
        return PLATFORM_INSTANCE;
    }

    /** Stand-in only: the calls made so far on any manager, oldest first. */
    public static String[] recordedCalls() {
        synchronized (CALLS) {
            return CALLS.toArray(new String[0]);
        }
    }

    /** Stand-in only: forgets the recorded calls. */
    public static void clearRecordedCalls() {
        synchronized (CALLS) {
            CALLS.clear();
        }
    }

    private static void record(String call) {
        synchronized (CALLS) {
            CALLS.add(call);
        }
    }

    private static int checkedStream(int streamType) {
        if (streamType < 0 || streamType > 10) {
            throw new IllegalArgumentException("Bad stream type " + streamType);
        }
        return streamType;
    }

    public synchronized void setMode(int mode) {
        record("setMode(" + mode + ")");
        this.mode = mode;
    }

    public synchronized int getMode() {
        return mode;
    }

    public synchronized void startBluetoothSco() {
        record("startBluetoothSco()");
        bluetoothScoStarted = true;
    }

    public synchronized void stopBluetoothSco() {
        record("stopBluetoothSco()");
        bluetoothScoStarted = false;
    }

    /** Stand-in only: whether SCO was started and not stopped since. */
    public synchronized boolean isBluetoothScoStarted() {
        return bluetoothScoStarted;
    }

    public synchronized void setBluetoothScoOn(boolean on) {
        record("setBluetoothScoOn(" + on + ")");
        bluetoothScoOn = on;
    }

    public synchronized boolean isBluetoothScoOn() {
        return bluetoothScoOn;
    }

    public synchronized void setSpeakerphoneOn(boolean on) {
        record("setSpeakerphoneOn(" + on + ")");
        speakerphoneOn = on;
    }

    public synchronized boolean isSpeakerphoneOn() {
        return speakerphoneOn;
    }

    public synchronized int getStreamMaxVolume(int streamType) {
        return maxVolumes[checkedStream(streamType)];
    }

    public synchronized int getStreamVolume(int streamType) {
        return volumes[checkedStream(streamType)];
    }

    public synchronized void setStreamVolume(int streamType, int index, int flags) {
        record("setStreamVolume(" + streamType + "," + index + "," + flags + ")");
        int stream = checkedStream(streamType);
        volumes[stream] = Math.max(0, Math.min(index, maxVolumes[stream]));
    }

    /** Stand-in only: the range of a stream's volume index. */
    public synchronized void setStreamMaxVolume(int streamType, int max) {
        maxVolumes[checkedStream(streamType)] = max;
    }
}

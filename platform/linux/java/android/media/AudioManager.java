package android.media;

/** Host stand-in for the platform's audio manager: the stream types and modes the library uses. */
public class AudioManager {
    public static final int STREAM_VOICE_CALL = 0;
    public static final int STREAM_MUSIC = 3;
    public static final int MODE_NORMAL = 0;
    public static final int MODE_IN_COMMUNICATION = 3;

    /** Created by the platform only. */
    protected AudioManager() {}
}

package android.media;

/** Host stand-in for the platform's audio format constants the native library passes. */
public final class AudioFormat {
    /** 16-bit signed little-endian PCM. */
    public static final int ENCODING_PCM_16BIT = 2;
    /** Capture channel configurations. */
    public static final int CHANNEL_IN_MONO = 16;
    public static final int CHANNEL_IN_STEREO = 12;
    /** The older capture constant the native reader passes for mono. */
    public static final int CHANNEL_CONFIGURATION_MONO = 2;
    /** Playback channel masks. */
    public static final int CHANNEL_OUT_MONO = 4;
    public static final int CHANNEL_OUT_STEREO = 12;

    private AudioFormat() {}

    /** Channels of a capture or playback configuration; 0 for one the stand-ins do not know. */
    static int channelCount(int config) {
        switch (config) {
            case CHANNEL_CONFIGURATION_MONO:
            case CHANNEL_IN_MONO:
            case CHANNEL_OUT_MONO:
                return 1;
            case CHANNEL_IN_STEREO:  // same value as CHANNEL_OUT_STEREO
                return 2;
            default:
                return 0;
        }
    }
}

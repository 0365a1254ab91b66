package android.media;

/** Host stand-in for the platform's media recorder: only its capture source constants. */
public final class MediaRecorder {
    private MediaRecorder() {}

    /** Capture sources an {@link AudioRecord} is created with. */
    public static final class AudioSource {
        public static final int DEFAULT = 0;
        public static final int MIC = 1;
        public static final int VOICE_RECOGNITION = 6;
        public static final int VOICE_COMMUNICATION = 7;
        public static final int UNPROCESSED = 9;

        private AudioSource() {}
    }
}

package android.media.audiofx;

/**
 * Host stand-in for the platform's echo canceller on a capture session. Whether the platform offers it,
 * and whether asking throws, are switches.
 */
public class AcousticEchoCanceler extends AudioEffect {
    private static volatile boolean available = true;
    private static volatile boolean throwing = false;

    private AcousticEchoCanceler(int audioSession) {
        super(audioSession);
    }

    public static boolean isAvailable() {
        if (throwing) {
            throw new IllegalStateException("AcousticEchoCanceler unavailable");
        }
        return available;
    }

    public static AcousticEchoCanceler create(int audioSession) {
        if (throwing) {
            throw new IllegalStateException("AcousticEchoCanceler unavailable");
        }
        return available ? new AcousticEchoCanceler(audioSession) : null;
    }

    /** Stand-in only: whether {@link #isAvailable} reports the effect. */
    public static void setAvailable(boolean isAvailable) {
        available = isAvailable;
    }

    /** Stand-in only: whether {@link #isAvailable} and {@link #create} throw. */
    public static void setThrowing(boolean throwsException) {
        throwing = throwsException;
    }
}

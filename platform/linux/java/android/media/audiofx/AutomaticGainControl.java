package android.media.audiofx;

/**
 * Host stand-in for the platform's automatic gain control on a capture session. Whether the platform offers it,
 * and whether asking throws, are switches.
 */
public class AutomaticGainControl extends AudioEffect {
    private static volatile boolean available = true;
    private static volatile boolean throwing = false;

    private AutomaticGainControl(int audioSession) {
        super(audioSession);
    }

    public static boolean isAvailable() {
        if (throwing) {
            throw new IllegalStateException("AutomaticGainControl unavailable");
        }
        return available;
    }

    public static AutomaticGainControl create(int audioSession) {
        if (throwing) {
            throw new IllegalStateException("AutomaticGainControl unavailable");
        }
        return available ? new AutomaticGainControl(audioSession) : null;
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

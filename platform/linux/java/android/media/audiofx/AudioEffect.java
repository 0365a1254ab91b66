package android.media.audiofx;

import java.util.ArrayList;
import java.util.List;

/**
 * Host stand-in for the base of the platform's audio effects: an effect on one capture session that
 * can be enabled and disabled. The stand-in keeps every effect created, in order, so tests can see
 * which sessions got which effect in which state; the result of {@link #setEnabled} and the state a
 * new effect starts in are switches.
 */
public class AudioEffect {
    private static final List<AudioEffect> CREATED = new ArrayList<>();
    private static volatile int setEnabledResult = 0;
    private static volatile boolean initiallyEnabled = false;

    private final int sessionId;
    private boolean enabled;
    private int setEnabledCalls;
    private volatile boolean released;

    protected AudioEffect(int sessionId) {
        this.sessionId = sessionId;
        this.enabled = initiallyEnabled;
        synchronized (CREATED) {
            CREATED.add(this);
        }
    }

    public synchronized boolean getEnabled() {
        return enabled;
    }

    public synchronized int setEnabled(boolean enabled) {
        ++setEnabledCalls;
        if (setEnabledResult == 0) {
            this.enabled = enabled;
        }
        return setEnabledResult;
    }

    public void release() {
        released = true;
    }

    /** Stand-in only: whether {@link #release} was called. */
    public boolean released() {
        return released;
    }

    /** Stand-in only: the capture session the effect was created on. */
    public int sessionId() {
        return sessionId;
    }

    /** Stand-in only: how many times {@link #setEnabled} was called. */
    public synchronized int setEnabledCalls() {
        return setEnabledCalls;
    }

    /** Stand-in only: the effects created so far, oldest first. */
    public static AudioEffect[] createdEffects() {
        synchronized (CREATED) {
            return CREATED.toArray(new AudioEffect[0]);
        }
    }

    /** Stand-in only: forgets the created effects and restores the switches. */
    public static void resetStandIn() {
        synchronized (CREATED) {
            CREATED.clear();
        }
        setEnabledResult = 0;
        initiallyEnabled = false;
        AcousticEchoCanceler.setAvailable(true);
        NoiseSuppressor.setAvailable(true);
        AutomaticGainControl.setAvailable(true);
        AcousticEchoCanceler.setThrowing(false);
        NoiseSuppressor.setThrowing(false);
        AutomaticGainControl.setThrowing(false);
    }

    /** Stand-in only: what {@link #setEnabled} returns (0 success, negative a platform error). */
    public static void setSetEnabledResult(int result) {
        setEnabledResult = result;
    }

    /** Stand-in only: the state every effect created from now on starts in. */
    public static void setInitiallyEnabled(boolean enabled) {
        initiallyEnabled = enabled;
    }
}

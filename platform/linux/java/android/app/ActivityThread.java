package android.app;

/**
 * Host stand-in for the platform's main-thread record, which hands out the process's
 * Application. The process starts with a default {@link Application}; tests replace it.
 */
public final class ActivityThread {
    private static volatile Application currentApplication = new Application();

    private ActivityThread() {}

    /** The process's Application, or null when the process has none. */
    public static Application currentApplication() {
        return currentApplication;
    }

    /**
     * Stand-in only: makes {@code application} the one {@link #currentApplication} returns; null
     * stands for a process without an application.
     */
    public static void setCurrentApplication(Application application) {
        currentApplication = application;
    }
}

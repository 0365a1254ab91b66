package android.os;

/** Host stand-in for the platform's build information: the SDK level the library reads. */
public final class Build {
    private Build() {}

    /** The platform version. */
    public static final class VERSION {
        private VERSION() {}

        /** The SDK level; a stand-in field tests may change. */
        public static volatile int SDK_INT = 28;
    }
}

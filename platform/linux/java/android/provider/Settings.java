package android.provider;

import android.content.ContentResolver;
import java.util.HashMap;
import java.util.Map;
import java.util.Objects;

/** Host stand-in for the platform's settings provider. */
public final class Settings {
    private Settings() {}

    /**
     * The secure settings table. It starts with an Android id, as a device's does; tests change
     * or remove entries with {@link #putString}.
     */
    public static final class Secure {
        /** Key of the device's Android id. */
        public static final String ANDROID_ID = "android_id";

        /** The Android id the table starts with. */
        public static final String DEFAULT_ANDROID_ID = "4a1f09c2d37e85b6";

        private static final Map<String, String> values = new HashMap<>();

        static {
            values.put(ANDROID_ID, DEFAULT_ANDROID_ID);
        }

        private Secure() {}

        /**
         * The value stored under {@code name}, or null when there is none. A null resolver throws
         * NullPointerException, as on the platform.
         */
        public static String getString(ContentResolver resolver, String name) {
            Objects.requireNonNull(resolver, "resolver");
            synchronized (values) {
                return values.get(name);
            }
        }

        /** Stores {@code value} under {@code name}; a null value removes the entry. */
        public static boolean putString(ContentResolver resolver, String name, String value) {
            Objects.requireNonNull(resolver, "resolver");
            synchronized (values) {
                if (value == null) {
                    values.remove(name);
                } else {
                    values.put(name, value);
                }
            }
            return true;
        }
    }
}

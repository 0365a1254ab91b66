package android.content;

/**
 * Host stand-in for the platform's application context: the calls the native library makes on
 * the application object.
 */
public abstract class Context {
    /** The application's package name. */
    public abstract String getPackageName();

    /** The resolver through which the secure settings are read. */
    public abstract ContentResolver getContentResolver();
}

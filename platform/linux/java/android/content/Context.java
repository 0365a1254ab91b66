package android.content;

/**
 * Host stand-in for the platform's application context: the calls the native library makes on
 * the application object.
 */
public abstract class Context {
    /** The name of the audio service for {@link #getSystemService}. */
    public static final String AUDIO_SERVICE = "audio";

    /** The application's package name. */
    public abstract String getPackageName();

    /** The resolver through which the secure settings are read. */
    public abstract ContentResolver getContentResolver();

    /** The platform service of that name: the stand-in offers the audio manager only. */
    public Object getSystemService(String name) {
        return AUDIO_SERVICE.equals(name) ? android.media.AudioManager.platformInstance() : null;
    }
}

package android.app;

import android.content.ContentResolver;
import android.content.Context;

/**
 * Host stand-in for the platform's Application: a context with a package name and one content
 * resolver. Tests choose the package name through the constructor and may subclass it to make the
 * platform calls misbehave.
 */
public class Application extends Context {
    /** Package name of an application built without one. */
    public static final String DEFAULT_PACKAGE_NAME = "com.kivaudio.test";

    private final String packageName;
    private final ContentResolver contentResolver;

    public Application() {
        this(DEFAULT_PACKAGE_NAME);
    }

    /** Stand-in only: an application whose package is {@code packageName} (may be null). */
    public Application(String packageName) {
        this.packageName = packageName;
        this.contentResolver = new ContentResolver(this);
    }

    @Override
    public String getPackageName() {
        return packageName;
    }

    @Override
    public ContentResolver getContentResolver() {
        return contentResolver;
    }
}

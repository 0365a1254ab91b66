package android.content;

/**
 * Host stand-in for the platform's content resolver. The library only hands it on to the
 * secure-settings reader, so it holds nothing.
 */
public class ContentResolver {
    public ContentResolver(Context context) {}
}

package android.media;

/** Host stand-in: media decryption is never used on the host; the type exists for signatures. */
public final class MediaCrypto {
    private MediaCrypto() {}
}

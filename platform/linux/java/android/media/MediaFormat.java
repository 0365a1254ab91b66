package android.media;

import java.util.HashMap;
import java.util.Map;

/** Host stand-in for the platform's media format: a map of typed keys. */
public final class MediaFormat {
    public static final String KEY_MIME = "mime";
    public static final String KEY_SAMPLE_RATE = "sample-rate";
    public static final String KEY_CHANNEL_COUNT = "channel-count";
    public static final String KEY_DURATION = "durationUs";
    public static final String KEY_PCM_ENCODING = "pcm-encoding";
    public static final String KEY_MAX_INPUT_SIZE = "max-input-size";
    public static final String MIMETYPE_AUDIO_RAW = "audio/raw";

    private final Map<String, Object> values = new HashMap<>();

    public MediaFormat() {}

    MediaFormat(MediaFormat other) {
        values.putAll(other.values);
    }

    public boolean containsKey(String name) {
        return values.containsKey(name);
    }

    public String getString(String name) {
        Object v = values.get(name);
        return v instanceof String ? (String) v : null;
    }

    public int getInteger(String name) {
        Object v = values.get(name);
        if (!(v instanceof Integer)) {
            throw new NullPointerException("no integer " + name);
        }
        return (Integer) v;
    }

    public long getLong(String name) {
        Object v = values.get(name);
        if (!(v instanceof Long)) {
            throw new NullPointerException("no long " + name);
        }
        return (Long) v;
    }

    public void setString(String name, String value) {
        values.put(name, value);
    }

    public void setInteger(String name, int value) {
        values.put(name, value);
    }

    public void setLong(String name, long value) {
        values.put(name, value);
    }

    @Override
    public String toString() {
        return values.toString();
    }
}

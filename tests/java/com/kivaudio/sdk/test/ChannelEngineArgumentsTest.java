package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;

import com.kivaudio.sdk.channel.ChannelEngine;
import java.nio.ByteBuffer;
import java.util.function.Supplier;
import org.junit.Test;

/**
 * The binding's own checks of its Java arguments, which run before the handle is looked at: a null
 * string, array, buffer or observer that a call needs gives -2, as do buffers that are not direct or
 * too small for what the call says; relay arrays of different lengths and audio configurations outside
 * 0..3 give -1. Arguments the call may go without (token, user name, view) reach the handle check,
 * which gives -1 without an engine.
 */
public class ChannelEngineArgumentsTest {
    private static final int INVALID = -2;
    private static final int FAILED = -1;

    private final ChannelEngine engine = new ChannelEngine();
    private final ByteBuffer direct = ByteBuffer.allocateDirect(1024);
    private final ByteBuffer heap = ByteBuffer.allocate(1024);
    private final String[] one = {"room"};
    private final String[] two = {"a", "b"};
    private final String[] three = {"a", "b", "c"};

    private static Object[] row(String what, Object expected, Supplier<Object> call) {
        return new Object[] {what, expected, call};
    }

    private Object[][] cases() {
        ChannelEngine e = engine;
        return new Object[][] {
            row("join without a room", INVALID, () -> e.nativeJoin(0, "token", null, 1, "name")),
            row("join without a token", FAILED, () -> e.nativeJoin(0, null, "room", 1, "name")),
            row("join without a user name", FAILED, () -> e.nativeJoin(0, "token", "room", 1, null)),
            row("record without a path", INVALID, () -> e.nativeStartRecord(0, null)),
            row("sound mixing without a path", INVALID, () -> e.nativeStartSoundMixing(0, null, 1, false)),
            row("effect without a path", INVALID, () -> e.nativePlayEffect(0, 1, null, 1, false)),
            row("null observer", INVALID, () -> e.nativeSetObserver(0, null)),
            row("record observer, null buffer", INVALID, () -> e.nativeSetRecordDataObserver(0, null, 1, 16000, 1, 320)),
            row("record observer, heap buffer", INVALID, () -> e.nativeSetRecordDataObserver(0, heap, 1, 16000, 1, 320)),
            row("record observer, buffer smaller than frames", INVALID,
                    () -> e.nativeSetRecordDataObserver(0, direct, 1, 48000, 2, 1025)),
            row("record observer, negative buffer size", INVALID,
                    () -> e.nativeSetRecordDataObserver(0, direct, 1, 48000, 2, -1)),
            row("record observer, buffer that fits", FAILED,
                    () -> e.nativeSetRecordDataObserver(0, direct, 1, 48000, 2, 1024)),
            row("playback observer, null buffer", INVALID,
                    () -> e.nativeSetPlaybackDataObserver(0, null, 1, 16000, 1, 320)),
            row("playback observer, buffer smaller than frames", INVALID,
                    () -> e.nativeSetPlaybackDataObserver(0, direct, 1, 16000, 1, 2048)),
            row("ear monitor observer, heap buffer", INVALID,
                    () -> e.nativeSetEarMonitorDataObserver(0, heap, 1, 16000, 1, 320)),
            row("ear monitor observer, buffer that fits", FAILED,
                    () -> e.nativeSetEarMonitorDataObserver(0, direct, 1, 16000, 1, 320)),
            row("external frame, null buffer", INVALID, () -> e.nativePushExternalRecordFrame(0, null, 320)),
            row("external frame, heap buffer", INVALID, () -> e.nativePushExternalRecordFrame(0, heap, 320)),
            row("external frame longer than its buffer", INVALID,
                    () -> e.nativePushExternalRecordFrame(0, direct, 1025)),
            row("external frame of negative length", INVALID, () -> e.nativePushExternalRecordFrame(0, direct, -1)),
            row("external frame that fits", FAILED, () -> e.nativePushExternalRecordFrame(0, direct, 1024)),
            row("external player on, null buffer", INVALID,
                    () -> e.nativeSetExternalPlayer(0, true, null, 1, 16000, 1, 0)),
            row("external player on, buffer below 10 ms of 48 kHz stereo", INVALID,
                    () -> e.nativeSetExternalPlayer(0, true, direct, 1, 48000, 2, 0)),
            row("external player on, buffer below the minimum frame", INVALID,
                    () -> e.nativeSetExternalPlayer(0, true, direct, 1, 16000, 1, 2000)),
            row("external player on, buffer that fits", FAILED,
                    () -> e.nativeSetExternalPlayer(0, true, direct, 1, 16000, 1, 1024)),
            row("external player off without a buffer", FAILED,
                    () -> e.nativeSetExternalPlayer(0, false, null, 1, 16000, 1, 0)),
            // Without targets only the interval is set: no argument error, the handle decides.
            row("volume detection, null buffer", FAILED, () -> e.nativeSetVolumeDetection(0, null, 1000, one)),
            row("volume detection, heap buffer", INVALID, () -> e.nativeSetVolumeDetection(0, heap, 1000, one)),
            row("volume detection, null names", FAILED, () -> e.nativeSetVolumeDetection(0, direct, 1000, null)),
            row("volume detection with both targets", FAILED, () -> e.nativeSetVolumeDetection(0, direct, 1000, one)),
            row("audio config profile 4", FAILED, () -> e.nativeSetAudioConfig(0, 4, 0)),
            row("audio config mode -1", FAILED, () -> e.nativeSetAudioConfig(0, 0, -1)),
            row("external video frame without a buffer", INVALID,
                    () -> e.nativePushExternalVideoFrame(0, 1, 0, 0L, null)),
            row("local view removed (null view)", FAILED, () -> e.nativeSetupLocalVideo(0, null, 1, 0)),
            row("relay without rooms", INVALID, () -> e.nativeStartChannelRelay(0, null, one)),
            row("relay without tokens", INVALID, () -> e.nativeStartChannelRelay(0, one, null)),
            row("relay of 2 rooms and 3 tokens", FAILED, () -> e.nativeStartChannelRelay(0, two, three)),
            row("relay with a null room", INVALID,
                    () -> e.nativeStartChannelRelay(0, new String[] {"a", null}, two)),
            row("relay update without tokens", INVALID, () -> e.nativeUpdateChannelRelay(0, one, null)),
            row("relay update of 3 rooms and 2 tokens", FAILED, () -> e.nativeUpdateChannelRelay(0, three, two)),
            row("relay update with a null token", INVALID,
                    () -> e.nativeUpdateChannelRelay(0, two, new String[] {null, "b"})),
            row("camera query without a capturer", true, () -> e.nativeIsCameraTorchSupported(null, 0)),
            row("zoom query without a capturer", -1.0f, () -> e.nativeGetCameraMaxZoomFactor(null, 0)),
            row("camera call without a capturer", FAILED, () -> e.nativeSetCameraTorchOn(null, 0, true)),
        };
    }

    @Test
    public void argumentsAreCheckedBeforeTheHandle() {
        for (Object[] c : cases()) {
            @SuppressWarnings("unchecked")
            Supplier<Object> call = (Supplier<Object>) c[2];
            assertEquals((String) c[0], c[1], call.get());
        }
    }

    @Test
    public void withoutAnAppKeyNoEngineIsMade() {
        assertEquals(0L, engine.nativeGetChannelInstance(null));
        assertEquals(FAILED, engine.nativeLeave(0));
    }

    @Test
    public void anEngineThatCannotBeMadeIsExplained() {
        long handle = engine.nativeGetChannelInstance("app-key");
        if (handle != 0) {
            ChannelEngine.nativeDestroy();  // a library with a room engine built in
            return;
        }
        assertFalse("GetError after a failed build", ChannelEngine.GetError().isEmpty());
        ChannelEngine.nativeDestroy();
        assertEquals(FAILED, engine.nativeSetObserver(0, new RecordingChannelObserver()));
    }
}

package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import org.junit.Test;

/**
 * The channel observer bridge driven as the engine drives it: each callback reaches the Java observer
 * by name and signature with its arguments converted (uids unsigned, roles 0 or 1, texts decoded as
 * UTF-8 into valid strings), from Java threads and from native threads.
 */
public class ChannelObserverBridgeTest {
    private static final String ROOM = "room-\u623f\u95f4";
    private static final String MIC = "\ud83c\udfa4mic";
    // What the bridge must make of bytes that are not UTF-8: the platform's own decoding of them.
    private static final String BROKEN = utf8("bad", 0xff, 0xfe, 0xc0, "name");
    private static final String TRUNCATED = utf8("cut", 0xe6, 0x88);

    private static String utf8(Object... parts) {
        java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
        for (Object part : parts) {
            if (part instanceof String) {
                bytes.writeBytes(((String) part).getBytes(StandardCharsets.UTF_8));
            } else {
                bytes.write((Integer) part);
            }
        }
        return new String(bytes.toByteArray(), StandardCharsets.UTF_8);
    }

    private static final String VOLUMES =
            "onTalkingVolumeIndication(3, 0/1/80/me, 1001/0/12/" + BROKEN + ", 1002/1/255/" + MIC + ")";

    /** The script's callbacks as the observer must see them, talking volumes at index 10. */
    private static List<String> expectedCalls(String volumes) {
        List<String> calls = new ArrayList<>(Arrays.asList(
                "onJoinSuccess(" + ROOM + ", 4294967295, 1, true, " + MIC + ")",
                "onReJoinSuccess(" + ROOM + ", 7, 0, false, )",
                "onOtherJoin(1001, 1, false, " + BROKEN + ")",
                "onJoinFail(7, client baned by server)",
                "onConnectionBreak()",
                "onConnectionLost()",
                "onWarning(1009, connection interrupt)",
                "onError(4, audio device error)",
                "onLeave()",
                "onOtherLeave(1001, 5, )",
                "onMuteStatusChanged(0, true, me)",
                "onRoleStatusChanged(2147483648, 1, " + TRUNCATED + ")",
                "onNetworkStats(1001, 2, 3, 5, 6, 70, 8, peer)",
                "onAudioRouteChanged(2)",
                "onSoundStateChanged(4)",
                "onEffectFinished(12)",
                "onUserEnableVideo(1001, true, peer)",
                "onUserEnableLocalVideo(1001, false, peer)",
                "onUserMuteVideo(1001, true, peer)",
                "onFirstLocalVideoFrame(480, 640, 0, me)",
                "onFirstLocalVideoFramePublished(0, me)",
                "onFirstRemoteVideoDecoded(1001, 480, 640, 0, me)",
                "onFirstRemoteVideoFrame(1001, 480, 640, 0, me)",
                "onChannelRelayStateChanged(2, 0)"));
        if (volumes != null) {
            calls.add(10, volumes);
        }
        return calls;
    }

    private static void assertValidText(List<String> calls) {
        for (String call : calls) {
            for (int i = 0; i < call.length(); i++) {
                char c = call.charAt(i);
                if (Character.isHighSurrogate(c)) {
                    assertTrue("paired surrogate in " + call,
                            i + 1 < call.length() && Character.isLowSurrogate(call.charAt(++i)));
                } else {
                    assertFalse("lone surrogate in " + call, Character.isLowSurrogate(c));
                }
            }
        }
    }

    @Test
    public void everyCallbackArrivesWithItsArguments() {
        ByteBuffer volumes = ByteBuffer.allocateDirect(12 * 4);
        String[] names = new String[4];
        RecordingChannelObserver observer = new RecordingChannelObserver(volumes, names);
        RecordingChannelObserver other = new RecordingChannelObserver();

        assertEquals(0, ChannelBridgeProbe.driveChannelObserver(observer, other, volumes, names, false));

        assertEquals(expectedCalls(VOLUMES), observer.calls());
        assertEquals("the refused observer", List.of(), other.calls());
        assertTrue("invalid bytes become replacement characters", BROKEN.contains("\ufffd"));
        assertValidText(observer.calls());
    }

    @Test
    public void callbacksFromANativeThreadArriveTheSameAndLeaveNoThreadAttached() {
        Set<Thread> before = new HashSet<>(Thread.getAllStackTraces().keySet());
        ByteBuffer volumes = ByteBuffer.allocateDirect(12 * 3);
        String[] names = new String[3];
        RecordingChannelObserver observer = new RecordingChannelObserver(volumes, names);

        assertEquals(0, ChannelBridgeProbe.driveChannelObserver(observer, null, volumes, names, true));

        assertEquals(expectedCalls(VOLUMES), observer.calls());
        assertEquals(1, observer.threads().size());
        assertFalse("called on the test thread", observer.threads().contains(Thread.currentThread()));
        Set<Thread> left = new HashSet<>(Thread.getAllStackTraces().keySet());
        left.removeAll(before);
        assertEquals("threads left attached", Set.of(), left);
    }

    @Test
    public void talkingVolumesAreCutToWhatTheTargetsHold() {
        Object[][] cases = {
            // buffer bytes, names, the callback's line
            {24, 5, "onTalkingVolumeIndication(2, 0/1/80/me, 1001/0/12/" + BROKEN + ")"},
            {64, 1, "onTalkingVolumeIndication(1, 0/1/80/me)"},
            {11, 3, "onTalkingVolumeIndication(0)"},
            {36, 3, VOLUMES},
        };
        for (Object[] c : cases) {
            ByteBuffer volumes = ByteBuffer.allocateDirect((Integer) c[0]);
            String[] names = new String[(Integer) c[1]];
            RecordingChannelObserver observer = new RecordingChannelObserver(volumes, names);
            assertEquals(0, ChannelBridgeProbe.driveChannelObserver(observer, null, volumes, names, false));
            assertEquals(c[0] + " bytes, " + c[1] + " names", c[2], observer.calls().get(10));
        }
    }

    @Test
    public void withoutVolumeTargetsTheVolumeCallbackIsNotMade() {
        RecordingChannelObserver observer = new RecordingChannelObserver();
        assertEquals(0, ChannelBridgeProbe.driveChannelObserver(observer, null, null, null, false));
        assertEquals(expectedCalls(null), observer.calls());
    }

    /** An observer that implements only two callbacks. */
    public static class PartialObserver {
        final List<String> calls = new ArrayList<>();

        public void onLeave() {
            calls.add("onLeave()");
        }

        public void onJoinFail(int code, String message) {
            calls.add("onJoinFail(" + code + ", " + message + ")");
        }

        // Same name, another signature: not a callback.
        public void onError(String message) {
            calls.add("onError(" + message + ")");
        }
    }

    @Test
    public void anObserverGetsOnlyTheCallbacksItHas() {
        PartialObserver observer = new PartialObserver();
        assertEquals(0, ChannelBridgeProbe.driveChannelObserver(observer, null, null, null, false));
        assertEquals(List.of("onJoinFail(7, client baned by server)", "onLeave()"), observer.calls);
    }

    /** Throws from two callbacks. */
    public static class ThrowingObserver extends RecordingChannelObserver {
        @Override
        public void onConnectionBreak() {
            throw new IllegalStateException("observer failure");
        }

        @Override
        public void onNetworkStats(long uid, int txQuality, int rxQuality, int upLoss, int downLoss,
                int rtt, int jitter, String userName) {
            throw new IllegalStateException("observer failure");
        }
    }

    @Test
    public void anExceptionFromTheObserverStopsOnlyThatCallback() {
        ThrowingObserver observer = new ThrowingObserver();
        assertEquals(0, ChannelBridgeProbe.driveChannelObserver(observer, null, null, null, true));
        List<String> expected = expectedCalls(null);
        expected.remove("onConnectionBreak()");
        expected.remove("onNetworkStats(1001, 2, 3, 5, 6, 70, 8, peer)");
        assertEquals(expected, observer.calls());
    }
}

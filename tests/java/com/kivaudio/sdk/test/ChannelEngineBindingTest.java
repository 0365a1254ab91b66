package com.kivaudio.sdk.test;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import android.view.View;
import com.kivaudio.sdk.channel.ChannelEngine;
import java.lang.ref.WeakReference;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * The natives in front of an engine: a recording engine stands behind them (probe library in place
 * of libKivAudio.so) and logs what each native hands on, so the conversions, the handle check, the
 * observer wiring and the release of every Java reference at nativeDestroy can be seen.
 */
public class ChannelEngineBindingTest {
    private static final int RESULT = 7;  // what the recording engine returns
    // The frame bridge and the camera capturer outlive nativeDestroy: the first Java engine object the
    // frame bridge is made with, and the first capturer, stay for the whole VM.
    private static final RecordingChannelEngine FRAMES = new RecordingChannelEngine(null);
    private static final Object CAPTURER = new Object();

    private final ByteBuffer pcm = ByteBuffer.allocateDirect(64);
    private RecordingChannelEngine app;
    private long handle;

    @Before
    public void buildEngine() {
        ChannelBindingProbe.installRecordingEngine(true);
        app = new RecordingChannelEngine(pcm);
        handle = app.nativeGetChannelInstance("app-key");
        assertNotEquals(0L, handle);
        assertEquals(List.of("create()"), calls());
    }

    @After
    public void destroyEngine() {
        ChannelEngine.nativeDestroy();
    }

    private static List<String> calls() {
        return Arrays.asList(ChannelBindingProbe.takeCalls());
    }

    private static Object[] row(Object result, String call, Supplier<Object> invoke) {
        return new Object[] {result, call, invoke};
    }

    @Test
    public void eachNativeHandsItsArgumentsOnConverted() {
        ChannelEngine e = app;
        long h = handle;
        Object view = new View(null);
        Object capturer = CAPTURER;
        Object[][] cases = {
            row(RESULT, "setAudioConfig(1, 3)", () -> e.nativeSetAudioConfig(h, 1, 3)),
            row(RESULT, "setVolumeDetection(300)", () -> e.nativeSetVolumeDetection(h, null, 300, null)),
            row(RESULT, "join(, room-\u623f\u95f4, 4294967295, \ud83c\udfa4)",
                    () -> e.nativeJoin(h, null, "room-\u623f\u95f4", -1, "\ud83c\udfa4")),
            row(RESULT, "join(t, r, 42, (null))", () -> e.nativeJoin(h, "t", "r", 42, null)),
            row(RESULT, "changeRole(1)", () -> e.nativeChangeRole(h, 2)),
            row(RESULT, "changeRole(0)", () -> e.nativeChangeRole(h, 0)),
            row(RESULT, "muteRemoteAudio(4294967294, 1)", () -> e.nativeMuteRemoteAudio(h, -2, true)),
            row(RESULT, "adjustUserPlaybackVolume(9, 400)", () -> e.nativeAdjustUserPlaybackVolume(h, 9, 400)),
            row(0, "routeAudioTo(3)", () -> e.nativeRouteAudioTo(h, 3)),
            row(0, "setCallVolume(50)", () -> e.nativeSetCallVolume(h, 50)),
            row(RESULT, "setRecordDataObserver(observer, 5, 48000, 2, 64)",
                    () -> e.nativeSetRecordDataObserver(h, pcm, 5, 48000, 2, 64)),
            row(RESULT, "setExternalPlayer(0, none, 1, 16000, 1, 0)",
                    () -> e.nativeSetExternalPlayer(h, false, null, 1, 16000, 1, 0)),
            row(RESULT, "pushExternalRecordFrame(3, first 9)", () -> {
                ByteBuffer frame = ByteBuffer.allocateDirect(8);
                frame.put(0, (byte) 9);
                return e.nativePushExternalRecordFrame(h, frame, 3);
            }),
            row(RESULT, "startSoundMixing(f.mp3, -1, 1)", () -> e.nativeStartSoundMixing(h, "f.mp3", -1, true)),
            row(RESULT, "playEffect(3, e.wav, 2, 0)", () -> e.nativePlayEffect(h, 3, "e.wav", 2, false)),
            row(RESULT, "setVolumeOfEffect(3, 60)", () -> e.nativeSetVolumeOfEffect(h, 3, 60)),
            row(RESULT, "setVideoEncoderConfiguration(1, 2, 3, 4, 5, 6, 7, 8)",
                    () -> e.nativeSetVideoEncoderConfiguration(h, 1, 2, 3, 4, 5, 6, 7, 8)),
            row(RESULT, "setupLocalVideo(view, 1, 2, 0)", () -> e.nativeSetupLocalVideo(h, view, 1, 2)),
            row(RESULT, "setupLocalVideo(none, 1, 0, 0)", () -> e.nativeSetupLocalVideo(h, null, 1, 0)),
            row(RESULT, "setupRemoteVideo(view, 1, 2, 4294967295)",
                    () -> e.nativeSetupRemoteVideo(h, view, -1, 1, 2)),
            row(RESULT, "setRemoteRenderMode(8, 2, 1)", () -> e.nativeSetRemoteRenderMode(h, 8, 2, 1)),
            row(RESULT, "muteRemoteVideoStream(8, 1)", () -> e.nativeMuteRemoteVideoStream(h, 8, true)),
            row(RESULT, "setBeautyEffectOptions(1, 3, 0.25, 0.5, 0.75, 1)",
                    () -> e.nativeSetBeautyEffectOptions(h, true, 3, 0.25f, 0.5f, 0.75f, 1.0f)),
            row(RESULT, "setExternalVideoSource(1, 0)", () -> e.nativeSetExternalVideoSource(h, true, false)),
            row(RESULT, "pushExternalVideoFrame(1, buffer, 90, 123456789)",
                    () -> e.nativePushExternalVideoFrame(h, 1, 90, 123456789L, new Object())),
            row(RESULT, "startChannelRelay(a:t1, b:t2)",
                    () -> e.nativeStartChannelRelay(h, new String[] {"a", "b"}, new String[] {"t1", "t2"})),
            row(RESULT, "updateChannelRelay()", () -> e.nativeUpdateChannelRelay(h, new String[0], new String[0])),
            row(false, "isCameraZoomSupported()", () -> e.nativeIsCameraZoomSupported(capturer, h)),
            row(false, "isCameraFocusPositionInPreviewSupported()",
                    () -> e.nativeIsCameraFocusSupported(capturer, h)),
            row(2.5f, "getCameraMaxZoomFactor()", () -> e.nativeGetCameraMaxZoomFactor(capturer, h)),
            row(RESULT, "setCameraExposurePosition(0.5, 0.25)",
                    () -> e.nativeSetCameraExposurePosition(capturer, h, 0.5f, 0.25f)),
            row(RESULT, "setCameraTorchOn(1)", () -> e.nativeSetCameraTorchOn(capturer, h, true)),
        };
        for (Object[] c : cases) {
            @SuppressWarnings("unchecked")
            Supplier<Object> invoke = (Supplier<Object>) c[2];
            assertEquals("result of " + c[1], c[0], invoke.get());
            assertEquals(List.of(c[1]), calls());
        }
    }

    /** The operation each handle native calls, by the binding's naming rule and its one exception. */
    private static String operationOf(String nativeName) {
        if (nativeName.equals("nativeIsCameraFocusSupported")) {
            return "isCameraFocusPositionInPreviewSupported";
        }
        String name = nativeName.substring("native".length());
        return Character.toLowerCase(name.charAt(0)) + name.substring(1);
    }

    @Test
    public void everyHandleNativeReachesItsOperationOnceAndAStaleHandleReachesNothing() throws Exception {
        List<Method> natives = new ArrayList<>();
        for (Method method : ChannelEngine.class.getDeclaredMethods()) {
            if (Modifier.isNative(method.getModifiers()) && !Modifier.isStatic(method.getModifiers())
                    && !method.getName().equals("nativeGetChannelInstance")) {
                natives.add(method);
            }
        }
        assertEquals(84, natives.size());
        for (Method method : natives) {
            method.invoke(app, arguments(method, handle));
            List<String> calls = calls();
            if (method.getName().equals("nativeSetObserver")) {
                assertEquals("the observer stays in the binding", List.of(), calls);
                continue;
            }
            assertEquals(method.getName(), 1, calls.size());
            assertTrue(method.getName() + " called " + calls.get(0),
                    calls.get(0).startsWith(operationOf(method.getName()) + "("));
        }
        for (long stale : new long[] {handle + 8, handle - 8, ~handle}) {
            for (Method method : natives) {
                method.invoke(app, arguments(method, stale));
            }
            assertEquals("calls through handle " + stale, List.of(), calls());
        }
    }

    private static Object[] arguments(Method method, long handle) {
        Class<?>[] types = method.getParameterTypes();
        Object[] args = new Object[types.length];
        for (int i = 0; i < types.length; i++) {
            Class<?> type = types[i];
            args[i] = type == long.class ? (Object) handle
                    : type == int.class ? (Object) 1
                    : type == boolean.class ? (Object) true
                    : type == float.class ? (Object) 0.5f
                    : type == String.class ? "room"
                    : type == String[].class ? new String[] {"room"}
                    : type == ByteBuffer.class ? ByteBuffer.allocateDirect(4096)
                    : new Object();
        }
        return args;
    }

    @Test
    public void theObserverAndTheBridgesReachJava() {
        ByteBuffer volumes = ByteBuffer.allocateDirect(24);
        String[] names = new String[2];
        RecordingChannelObserver observer = new RecordingChannelObserver(volumes, names);
        assertEquals("not an observer", -2, app.nativeSetObserver(handle, new Object()));
        assertEquals(0, app.nativeSetObserver(handle, observer));
        assertEquals("a second observer changes nothing", 0,
                app.nativeSetObserver(handle, new RecordingChannelObserver()));
        assertEquals("the same observer again", 0, app.nativeSetObserver(handle, observer));
        assertEquals(RESULT, app.nativeSetVolumeDetection(handle, volumes, 500, names));
        assertEquals(RESULT, app.nativeSetPlaybackDataObserver(handle, pcm, 3, 16000, 1, 32));
        assertEquals(RESULT, FRAMES.nativeRegisterVideoFrameObserver(handle, 2, true, false));
        calls();

        assertTrue(ChannelBindingProbe.reportToObserver());
        assertEquals(List.of("onJoinSuccess(room, 5, 0, false, me)", "onOtherJoin(4000000000, 1, true, peer)",
                "onTalkingVolumeIndication(2, 0/1/40/me, 77/1/90/peer)"), observer.calls());

        app.changeWhatArrives(true);
        FRAMES.changeWhatArrives(true);
        int framesBefore = FRAMES.calls().size();
        byte[] frame = {10, 20, 30};
        assertEquals(1, ChannelBindingProbe.deliverPcm(1, frame));
        assertArrayEquals(new byte[] {11, 21, 31}, frame);
        assertEquals(-1, ChannelBindingProbe.deliverPcm(0, frame));
        assertEquals(1, ChannelBindingProbe.deliverPicture());
        assertEquals(List.of("playbackOnData(3, 41: 10 20 30)"), app.calls());
        List<String> frames = FRAMES.calls();
        assertEquals(framesBefore + 1, frames.size());
        assertEquals("onCaptureVideoFrame(2, 1x1, strides 4/0/0, y true/4/1, u true/0, v true/0, 0, 0)",
                frames.get(frames.size() - 1));
    }

    @Test
    public void theFirstBuffersStayRegistered() {
        ByteBuffer later = ByteBuffer.allocateDirect(64);
        assertEquals(RESULT, app.nativeSetRecordDataObserver(handle, pcm, 1, 16000, 1, 64));
        assertEquals(RESULT, app.nativeSetRecordDataObserver(handle, later, 2, 16000, 1, 64));
        byte[] frame = {5};
        assertEquals(0, ChannelBindingProbe.deliverPcm(0, frame));
        assertEquals(5, pcm.get(0));
        assertEquals(0, later.get(0));
    }

    @Test
    public void theEngineIsOneAndItsHandleDiesWithIt() {
        assertEquals("the second call returns the same engine", handle,
                new ChannelEngine().nativeGetChannelInstance("other-key"));
        ChannelEngine.nativeDestroy();
        assertEquals(List.of("~RecordingEngine()"), calls());
        assertEquals(-1, app.nativeLeave(handle));
        assertEquals(List.of(), calls());
        assertEquals(false, ChannelBindingProbe.reportToObserver());
    }

    @Test
    public void theFrameBridgeOutlivesDestroy() {
        assertEquals(RESULT, FRAMES.nativeRegisterVideoFrameObserver(handle, 2, true, false));
        ChannelEngine.nativeDestroy();
        buildEngine();
        RecordingChannelEngine other = new RecordingChannelEngine(null);
        assertEquals(RESULT, other.nativeRegisterVideoFrameObserver(handle, 0, false, false));
        int before = FRAMES.calls().size();
        ChannelBindingProbe.deliverPicture();
        assertEquals("frames reach the object the bridge was first made with", before + 1, FRAMES.calls().size());
        assertEquals(List.of(), other.calls());
    }

    @Test
    public void anEngineThatCannotBeBuiltGivesNoHandle() {
        ChannelEngine.nativeDestroy();
        ChannelBindingProbe.installRecordingEngine(false);
        assertEquals(0L, app.nativeGetChannelInstance("app-key"));
        assertEquals(0L, app.nativeGetChannelInstance(null));
        assertEquals(List.of("create()"), calls());
        assertEquals(-1, app.nativeSetObserver(handle, new Object()));
    }

    /** Registers Java objects of every kind the binding keeps; returns weak references to them. */
    private List<WeakReference<Object>> registerEverything() {
        RecordingChannelEngine owner = new RecordingChannelEngine(null);
        long h = owner.nativeGetChannelInstance("app-key");  // the engine's Java object is now `owner`
        assertEquals(handle, h);
        RecordingChannelObserver observer = new RecordingChannelObserver();
        ByteBuffer[] buffers = new ByteBuffer[5];
        for (int i = 0; i < buffers.length; i++) {
            buffers[i] = ByteBuffer.allocateDirect(4096);
        }
        String[] names = new String[4];
        assertEquals(0, owner.nativeSetObserver(h, observer));
        assertEquals(RESULT, owner.nativeSetRecordDataObserver(h, buffers[0], 1, 16000, 1, 320));
        assertEquals(RESULT, owner.nativeSetPlaybackDataObserver(h, buffers[1], 1, 16000, 1, 320));
        assertEquals(RESULT, owner.nativeSetEarMonitorDataObserver(h, buffers[2], 1, 16000, 1, 320));
        assertEquals(RESULT, owner.nativeSetExternalPlayer(h, true, buffers[3], 1, 16000, 1, 320));
        assertEquals(RESULT, owner.nativeSetVolumeDetection(h, buffers[4], 500, names));
        assertEquals(RESULT, FRAMES.nativeRegisterVideoFrameObserver(h, 0, false, false));
        assertEquals(RESULT, owner.nativeSetCameraTorchOn(CAPTURER, h, true));
        List<WeakReference<Object>> refs = new ArrayList<>();
        for (Object o : new Object[] {owner, observer, names}) {
            refs.add(new WeakReference<>(o));
        }
        for (ByteBuffer b : buffers) {
            refs.add(new WeakReference<>(b));
        }
        return refs;
    }

    /** How many of {@code refs} survive a few collections. */
    private static int reachable(List<WeakReference<Object>> refs) throws InterruptedException {
        int left = refs.size();
        for (int round = 0; round < 20 && left > 0; round++) {
            System.gc();
            Thread.sleep(10);
            left = (int) refs.stream().filter(r -> r.get() != null).count();
        }
        return left;
    }

    @Test
    public void registeredObjectsAreHeldUntilDestroyReleasesThemAll() throws Exception {
        List<WeakReference<Object>> refs = registerEverything();
        assertEquals("held while registered", refs.size(), reachable(refs));
        ChannelEngine.nativeDestroy();
        assertEquals("left reachable after nativeDestroy", 0, reachable(refs));
    }

    @Test
    public void versionAndErrorTextsStillWork() {
        assertEquals("V_VIDEO_1.6.2", ChannelEngine.GetKivVersion());
        assertNotNull(ChannelEngine.GetError());
        assertEquals("", ChannelEngine.GetError());
    }
}

package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.fail;

import com.kivaudio.sdk.channel.ChannelEngine;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.ByteBuffer;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import org.junit.Test;

/**
 * Every native of ChannelEngine, found by reflection and called without an engine: each must be
 * exported under its JNI name (a missing or misspelt export fails the call with
 * UnsatisfiedLinkError) and give its failure value for handle 0 and for a handle that names no
 * engine.
 */
public class ChannelEngineNativesTest {
    private static final int FAILED = -1;
    private static final Boolean CAMERA_QUERY_FAILED = true;  // the byte 255
    private static final Float ZOOM_QUERY_FAILED = -1.0f;

    private static final String[] INT_NATIVES = {
        "nativeSetAudioConfig", "nativeSetObserver", "nativeSetRecordDataObserver",
        "nativeSetPlaybackDataObserver", "nativeSetEarMonitorDataObserver", "nativeSetExternalRecorder",
        "nativePushExternalRecordFrame", "nativeSetExternalPlayer", "nativeSetVolumeDetection",
        "nativeSetSpeakerOn", "nativeRouteAudioTo", "nativeJoin", "nativeChangeRole", "nativeMuteLocalAudio",
        "nativeMuteRemoteAudio", "nativeMuteAllRemoteAudio", "nativeSetDefaultMuteAllRemoteAudio",
        "nativeAdjustUserPlaybackVolume", "nativeAdjustRecordingVolume", "nativeAdjustPlaybackVolume",
        "nativeStartRecord", "nativeStopRecord", "nativeEnableInEarMonitoring",
        "nativeSetInEarMonitoringVolume", "nativeLeave", "nativeStartSoundMixing", "nativeStopSoundMixing",
        "nativePauseSoundMixing", "nativeResumeSoundMixing", "nativeSetSoundMixingPosition",
        "nativeGetSoundMixingCurrentPosition", "nativeGetSoundMixingDuration", "nativeSetSoundMixingPitch",
        "nativeAdjustSoundMixingVolume", "nativeAdjustSoundMixingPlayoutVolume",
        "nativeAdjustSoundMixingPublishVolume", "nativeGetSoundMixingPlayoutVolume",
        "nativeGetSoundMixingPublishVolume", "nativePlayEffect", "nativeStopEffect", "nativePauseEffect",
        "nativeResumeEffect", "nativeStopAllEffects", "nativePauseAllEffects", "nativeResumeAllEffects",
        "nativeGetEffectsVolume", "nativeSetEffectsVolume", "nativeSetVolumeOfEffect", "nativeEnableAudio",
        "nativeDisableAudio", "nativeEnableLocalAudio", "nativeSetCallVolume", "nativeEnableVideo",
        "nativeDisableVideo", "nativeSetVideoEncoderConfiguration", "nativeSetupLocalVideo",
        "nativeSetupRemoteVideo", "nativeSetLocalRenderMode", "nativeSetRemoteRenderMode",
        "nativeStartPreview", "nativeStopPreview", "nativeSwitchCamera", "nativeEnableLocalVideo",
        "nativeMuteLocalVideoStream", "nativeMuteRemoteVideoStream", "nativeMuteAllRemoteVideoStreams",
        "nativeRegisterVideoFrameObserver", "nativeSetBeautyEffectOptions", "nativeSetExternalVideoSource",
        "nativePushExternalVideoFrame", "nativeStartChannelRelay", "nativeUpdateChannelRelay",
        "nativeStopChannelRelay", "nativeSetCameraZoomFactor", "nativeSetCameraFocusPositionInPreview",
        "nativeSetCameraExposurePosition", "nativeSetCameraTorchOn", "nativeSetCameraAutoFocusFaceModeEnabled",
    };
    private static final String[] CAMERA_QUERIES = {
        "nativeIsCameraZoomSupported", "nativeIsCameraTorchSupported", "nativeIsCameraFocusSupported",
        "nativeIsCameraExposurePositionSupported", "nativeIsCameraAutoFocusFaceModeSupported",
    };
    private static final String[] PROCESS_NATIVES = {
        "SetLogFile", "SetLogLevel", "GetError", "GetKivVersion", "nativeGetChannelInstance",
        "setEffectChecked", "setDeviceSampleRate", "setInputBufferSize", "setOutputBufferSize",
        "setLowLatencySupported", "nativeSetDnsServer", "nativeDestroy",
    };

    /** The failure value of each native that takes a handle. */
    private static Map<String, Object> handleFailures() {
        Map<String, Object> failures = new TreeMap<>();
        for (String name : INT_NATIVES) {
            failures.put(name, FAILED);
        }
        for (String name : CAMERA_QUERIES) {
            failures.put(name, CAMERA_QUERY_FAILED);
        }
        failures.put("nativeGetCameraMaxZoomFactor", ZOOM_QUERY_FAILED);
        return failures;
    }

    private static Map<String, Method> natives() {
        Map<String, Method> natives = new TreeMap<>();
        for (Method method : ChannelEngine.class.getDeclaredMethods()) {
            if (Modifier.isNative(method.getModifiers())) {
                assertEquals("overloaded native " + method.getName(), null, natives.put(method.getName(), method));
            }
        }
        return natives;
    }

    /** Arguments that pass every argument check: only the handle can make the call fail. */
    private static Object[] arguments(Method method, long handle) {
        Class<?>[] types = method.getParameterTypes();
        Object[] args = new Object[types.length];
        for (int i = 0; i < types.length; i++) {
            Class<?> type = types[i];
            if (type == long.class) {
                args[i] = handle;
            } else if (type == int.class) {
                args[i] = 0;
            } else if (type == boolean.class) {
                args[i] = false;
            } else if (type == float.class) {
                args[i] = 0.0f;
            } else if (type == String.class) {
                args[i] = "room";
            } else if (type == String[].class) {
                args[i] = new String[] {"room"};
            } else if (type == ByteBuffer.class) {
                args[i] = ByteBuffer.allocateDirect(4096);
            } else if (type == Object.class) {
                args[i] = new Object();
            } else {
                fail("no argument for " + type + " of " + method.getName());
            }
        }
        return args;
    }

    private static Object call(Method method, Object target, Object... args) throws Exception {
        try {
            return method.invoke(target, args);
        } catch (InvocationTargetException e) {
            if (e.getCause() instanceof UnsatisfiedLinkError) {
                throw new AssertionError(method.getName() + " is not exported", e.getCause());
            }
            throw e;
        }
    }

    @Test
    public void theClassDeclaresExactlyTheNativesOfTheBinding() {
        TreeSet<String> expected = new TreeSet<>(handleFailures().keySet());
        expected.addAll(java.util.Arrays.asList(PROCESS_NATIVES));
        assertEquals(96, expected.size());
        assertEquals(expected, natives().keySet());
    }

    @Test
    public void everyHandleNativeFailsWithoutAnEngine() throws Exception {
        ChannelEngine engine = new ChannelEngine();
        Map<String, Method> natives = natives();
        long[] handles = {0L, 0x7654321L, -1L};
        for (Map.Entry<String, Object> expected : handleFailures().entrySet()) {
            Method method = natives.get(expected.getKey());
            assertNotNull(expected.getKey(), method);
            for (long handle : handles) {
                assertEquals(expected.getKey() + " with handle " + handle, expected.getValue(),
                        call(method, engine, arguments(method, handle)));
            }
        }
    }

    @Test
    public void everyProcessNativeIsExported() throws Exception {
        Map<String, Method> natives = natives();
        ChannelEngine engine = new ChannelEngine();
        String log = HostPlatform.scratchDir().resolve("natives.log").toString();
        Object[][] calls = {
            // native, arguments, result
            {"SetLogFile", new Object[] {log, 64}, null},
            {"SetLogLevel", new Object[] {2}, null},
            {"GetKivVersion", new Object[] {}, "V_VIDEO_1.6.2"},
            {"nativeGetChannelInstance", new Object[] {null}, 0L},
            {"setEffectChecked", new Object[] {false}, null},
            {"setDeviceSampleRate", new Object[] {16000}, null},
            {"setInputBufferSize", new Object[] {256}, null},
            {"setOutputBufferSize", new Object[] {256}, null},
            {"setLowLatencySupported", new Object[] {false}, null},
            {"nativeSetDnsServer", new Object[] {"CN", "127.0.0.1"}, null},
            {"nativeDestroy", new Object[] {}, null},
        };
        for (Object[] c : calls) {
            Method method = natives.get((String) c[0]);
            assertNotNull((String) c[0], method);
            Object target = Modifier.isStatic(method.getModifiers()) ? null : engine;
            assertEquals((String) c[0], c[2], call(method, target, (Object[]) c[1]));
        }
        assertNotNull("GetError", call(natives.get("GetError"), null));
    }
}

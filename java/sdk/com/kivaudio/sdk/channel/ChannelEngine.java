package com.kivaudio.sdk.channel;

import java.nio.ByteBuffer;

/**
 * The room API of the KivAudio SDK. Every native is bound by its exported JNI name when it is
 * first called; loading the class loads {@code libKivAudio.so}.
 *
 * <p>The process-wide natives take no engine handle. Set the log file, log level and device
 * values before the first engine is built: the engine reads them while it is built (the device
 * values again at each start of audio).
 *
 * <p>The instance natives take the handle returned by {@link #nativeGetChannelInstance} first
 * (the camera natives take the camera capturer first and the handle second). A handle of 0, or
 * one that does not name the live engine, gives -1 (camera capability queries: {@code true}, the
 * byte 255; the zoom query: -1.0); a null string, array, buffer or observer that the call needs
 * gives -2. Other results are the engine's: 0 success, -1 refused (closing, not connected, not
 * joined), -2 invalid argument.
 *
 * <p>The engine calls back on its own threads: the observer given to {@link #nativeSetObserver}
 * (its callbacks by name and signature) and the PCM and frame methods of this object, which an
 * application overrides in a subclass. Keep them quick and thread-safe.
 */
public class ChannelEngine {
    static {
        System.loadLibrary("KivAudio");
    }

    public ChannelEngine() {}

    // ---- Process-wide ----

    /**
     * Names the log file the next engine writes to, limited to {@code sizeKb} KB. A null or empty
     * path keeps the path and size set before; without a call no log file is written.
     */
    public static native void SetLogFile(String path, int sizeKb);

    /**
     * Chooses the log level the next engine applies: 0 and 5 fatal only, 1 debug, 2 info (the
     * default), 3 warning, 4 error; other values leave the level unchanged.
     */
    public static native void SetLogLevel(int level);

    /** Why the last engine could not be built; empty when nothing failed. */
    public static native String GetError();

    /** The library's version text, or null when it has none. */
    public static native String GetKivVersion();

    /** The device's native sample rate in Hz (default 16000). */
    public static native void setDeviceSampleRate(int sampleRate);

    /** The capture buffer size handed to the platform recorder (default 256). */
    public static native void setInputBufferSize(int size);

    /** The playback buffer size handed to the platform player (default 256). */
    public static native void setOutputBufferSize(int size);

    /** Whether the device supports the low-latency audio path (default false). */
    public static native void setLowLatencySupported(boolean supported);

    /** Whether the application has checked the platform's audio effects (default false). */
    public static native void setEffectChecked(boolean checked);

    /** The DNS region and comma-separated servers used by connections made afterwards. */
    public static native void nativeSetDnsServer(String region, String servers);

    /** Destroys the engine and releases every reference the library keeps to Java objects. */
    public static native void nativeDestroy();

    /**
     * The audio route the engine starts on when none was set: 0 loudspeaker, 1 earpiece, 2 wired
     * headset, 3 Bluetooth. A host has only the loudspeaker.
     */
    public static int getAudioRoute() {
        return 0;
    }

    /**
     * Creates the process's engine on this object, or returns the existing one; 0 when none can
     * be made ({@link #GetError} says why).
     */
    public native long nativeGetChannelInstance(String appKey);

    // ---- Audio configuration, observers, external audio ----

    public native int nativeSetAudioConfig(long handle, int profile, int audioMode);

    /** The application's observer; the first one stays, another one is refused with -1. */
    public native int nativeSetObserver(long handle, Object observer);

    public native int nativeSetRecordDataObserver(long handle, ByteBuffer buffer, int observerId,
            int sampleRate, int channels, int bufferSize);

    public native int nativeSetPlaybackDataObserver(long handle, ByteBuffer buffer, int observerId,
            int sampleRate, int channels, int bufferSize);

    public native int nativeSetEarMonitorDataObserver(long handle, ByteBuffer buffer, int observerId,
            int sampleRate, int channels, int bufferSize);

    public native int nativeSetExternalRecorder(long handle, boolean enable, int sampleRate,
            int channels);

    public native int nativePushExternalRecordFrame(long handle, ByteBuffer data, int length);

    public native int nativeSetExternalPlayer(long handle, boolean enable, ByteBuffer buffer,
            int observerId, int sampleRate, int channels, int minFrameSize);

    /**
     * Talking volumes every {@code intervalMs}: entry i is written as three native-order ints
     * (uid, voice, level) at byte 12 * i of {@code buffer} and its user name at {@code names[i]},
     * then {@code onTalkingVolumeIndication(count)} is called.
     */
    public native int nativeSetVolumeDetection(long handle, ByteBuffer buffer, int intervalMs,
            String[] names);

    public native int nativeSetSpeakerOn(long handle, boolean on);

    public native int nativeRouteAudioTo(long handle, int route);

    // ---- Joining, roles, muting, volumes ----

    /** A null token is sent as empty; a null user name keeps the name set before. */
    public native int nativeJoin(long handle, String token, String room, int uid, String userName);

    public native int nativeChangeRole(long handle, int role);

    public native int nativeMuteLocalAudio(long handle, boolean mute);

    public native int nativeMuteRemoteAudio(long handle, int uid, boolean mute);

    public native int nativeMuteAllRemoteAudio(long handle, boolean mute);

    public native int nativeSetDefaultMuteAllRemoteAudio(long handle, boolean mute);

    public native int nativeAdjustUserPlaybackVolume(long handle, int uid, int volume);

    public native int nativeAdjustRecordingVolume(long handle, int volume);

    public native int nativeAdjustPlaybackVolume(long handle, int volume);

    public native int nativeStartRecord(long handle, String filePath);

    public native int nativeStopRecord(long handle);

    public native int nativeEnableInEarMonitoring(long handle, boolean enable);

    public native int nativeSetInEarMonitoringVolume(long handle, int volume);

    public native int nativeLeave(long handle);

    // ---- Sound mixing and effects ----

    public native int nativeStartSoundMixing(long handle, String filePath, int loopCount,
            boolean publish);

    public native int nativeStopSoundMixing(long handle);

    public native int nativePauseSoundMixing(long handle);

    public native int nativeResumeSoundMixing(long handle);

    public native int nativeSetSoundMixingPosition(long handle, int positionMs);

    public native int nativeGetSoundMixingCurrentPosition(long handle);

    public native int nativeGetSoundMixingDuration(long handle);

    public native int nativeSetSoundMixingPitch(long handle, int pitch);

    public native int nativeAdjustSoundMixingVolume(long handle, int volume);

    public native int nativeAdjustSoundMixingPlayoutVolume(long handle, int volume);

    public native int nativeAdjustSoundMixingPublishVolume(long handle, int volume);

    public native int nativeGetSoundMixingPlayoutVolume(long handle);

    public native int nativeGetSoundMixingPublishVolume(long handle);

    public native int nativePlayEffect(long handle, int effectId, String filePath, int loopCount,
            boolean publish);

    public native int nativeStopEffect(long handle, int effectId);

    public native int nativePauseEffect(long handle, int effectId);

    public native int nativeResumeEffect(long handle, int effectId);

    public native int nativeStopAllEffects(long handle);

    public native int nativePauseAllEffects(long handle);

    public native int nativeResumeAllEffects(long handle);

    public native int nativeGetEffectsVolume(long handle);

    public native int nativeSetEffectsVolume(long handle, int volume);

    public native int nativeSetVolumeOfEffect(long handle, int effectId, int volume);

    public native int nativeEnableAudio(long handle);

    public native int nativeDisableAudio(long handle);

    public native int nativeEnableLocalAudio(long handle, boolean enable);

    public native int nativeSetCallVolume(long handle, int volume);

    // ---- Video, views, preview ----

    public native int nativeEnableVideo(long handle);

    public native int nativeDisableVideo(long handle);

    public native int nativeSetVideoEncoderConfiguration(long handle, int width, int height,
            int frameRate, int minFrameRate, int bitrate, int minBitrate, int orientation,
            int mirror);

    /** {@code view} is an {@code android.view.View}, or null to remove the view. */
    public native int nativeSetupLocalVideo(long handle, Object view, int renderMode,
            int mirrorMode);

    public native int nativeSetupRemoteVideo(long handle, Object view, int uid, int renderMode,
            int mirrorMode);

    public native int nativeSetLocalRenderMode(long handle, int renderMode, int mirrorMode);

    public native int nativeSetRemoteRenderMode(long handle, int uid, int renderMode,
            int mirrorMode);

    public native int nativeStartPreview(long handle);

    public native int nativeStopPreview(long handle);

    public native int nativeSwitchCamera(long handle);

    public native int nativeEnableLocalVideo(long handle, boolean enable);

    public native int nativeMuteLocalVideoStream(long handle, boolean muted);

    public native int nativeMuteRemoteVideoStream(long handle, int uid, boolean muted);

    public native int nativeMuteAllRemoteVideoStreams(long handle, boolean muted);

    /** Delivers pictures to {@link #onCaptureVideoFrame} and {@link #onRenderVideoFrame}. */
    public native int nativeRegisterVideoFrameObserver(long handle, int preferredFormat,
            boolean rotationApplied, boolean mirrorApplied);

    public native int nativeSetBeautyEffectOptions(long handle, boolean enabled, int level,
            float lightening, float smoothness, float redness, float sharpness);

    public native int nativeSetExternalVideoSource(long handle, boolean enable, boolean useTexture);

    public native int nativePushExternalVideoFrame(long handle, int format, int rotation,
            long timestampNs, Object videoFrameBuffer);

    // ---- Channel relay: rooms[i] with tokens[i] ----

    public native int nativeStartChannelRelay(long handle, String[] rooms, String[] tokens);

    public native int nativeUpdateChannelRelay(long handle, String[] rooms, String[] tokens);

    public native int nativeStopChannelRelay(long handle);

    // ---- Camera: the capturer object first, then the handle ----

    public native boolean nativeIsCameraZoomSupported(Object capturer, long handle);

    public native boolean nativeIsCameraTorchSupported(Object capturer, long handle);

    public native boolean nativeIsCameraFocusSupported(Object capturer, long handle);

    public native boolean nativeIsCameraExposurePositionSupported(Object capturer, long handle);

    public native boolean nativeIsCameraAutoFocusFaceModeSupported(Object capturer, long handle);

    public native float nativeGetCameraMaxZoomFactor(Object capturer, long handle);

    public native int nativeSetCameraZoomFactor(Object capturer, long handle, float factor);

    public native int nativeSetCameraFocusPositionInPreview(Object capturer, long handle, float x,
            float y);

    public native int nativeSetCameraExposurePosition(Object capturer, long handle, float x,
            float y);

    public native int nativeSetCameraTorchOn(Object capturer, long handle, boolean on);

    public native int nativeSetCameraAutoFocusFaceModeEnabled(Object capturer, long handle,
            boolean enabled);

    // ---- Called by the engine ----

    /**
     * A captured PCM frame of {@code length} bytes is in the buffer given to
     * {@link #nativeSetRecordDataObserver}; return true after changing it to have the change
     * used.
     */
    protected boolean recordOnData(int length, long observerId) {
        return false;
    }

    /** A PCM frame about to be played, as {@link #recordOnData}. */
    protected boolean playbackOnData(int length, long observerId) {
        return false;
    }

    /** A PCM frame of the in-ear monitor, as {@link #recordOnData}. */
    protected boolean earMonitorOnData(int length, long observerId) {
        return false;
    }

    /** A played PCM frame for the application's own output, as {@link #recordOnData}. */
    protected boolean externalPlaybackOnData(int length, long observerId) {
        return false;
    }

    /**
     * The local picture: type 0 planar I420 (y, u, v) or 2 RGBA (in y; u and v empty). The
     * buffers cover the frame's own memory and are valid only during the call; return true after
     * changing the picture.
     */
    protected boolean onCaptureVideoFrame(int type, int width, int height, int yStride,
            int uStride, int vStride, ByteBuffer y, ByteBuffer u, ByteBuffer v, int rotation,
            long renderTimeMs) {
        return false;
    }

    /** A remote user's picture, as {@link #onCaptureVideoFrame}. */
    protected boolean onRenderVideoFrame(int uid, int type, int width, int height, int yStride,
            int uStride, int vStride, ByteBuffer y, ByteBuffer u, ByteBuffer v, int rotation,
            long renderTimeMs) {
        return false;
    }
}

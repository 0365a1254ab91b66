package com.kivaudio.sdk.test;

import com.kivaudio.sdk.video.CapturerObserver;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The application's side of the channel observer: every callback the library makes, by name and
 * signature, recorded as one line with its arguments. Talking volumes are read back from the
 * application's direct buffer and name array.
 */
public class RecordingChannelObserver {
    private final List<String> calls = Collections.synchronizedList(new ArrayList<>());
    private final Set<Thread> threads = ConcurrentHashMap.newKeySet();
    private final ByteBuffer volumes;
    private final String[] names;

    public RecordingChannelObserver() {
        this(null, null);
    }

    /** {@code volumes} and {@code names} are the targets given for talking volumes. */
    public RecordingChannelObserver(ByteBuffer volumes, String[] names) {
        this.volumes = volumes != null ? volumes.duplicate().order(ByteOrder.nativeOrder()) : null;
        this.names = names;
    }

    public List<String> calls() {
        synchronized (calls) {
            return new ArrayList<>(calls);
        }
    }

    /** The threads the callbacks came on. */
    public Set<Thread> threads() {
        return threads;
    }

    protected void record(String call) {
        threads.add(Thread.currentThread());
        calls.add(call);
    }

    public void onJoinSuccess(String room, long uid, int role, boolean muted, String userName) {
        record("onJoinSuccess(" + room + ", " + uid + ", " + role + ", " + muted + ", " + userName + ")");
    }

    public void onReJoinSuccess(String room, long uid, int role, boolean muted, String userName) {
        record("onReJoinSuccess(" + room + ", " + uid + ", " + role + ", " + muted + ", " + userName + ")");
    }

    public void onOtherJoin(long uid, int role, boolean muted, String userName) {
        record("onOtherJoin(" + uid + ", " + role + ", " + muted + ", " + userName + ")");
    }

    public void onJoinFail(int code, String message) {
        record("onJoinFail(" + code + ", " + message + ")");
    }

    public void onConnectionBreak() {
        record("onConnectionBreak()");
    }

    public void onConnectionLost() {
        record("onConnectionLost()");
    }

    public void onWarning(int code, String message) {
        record("onWarning(" + code + ", " + message + ")");
    }

    public void onError(int code, String message) {
        record("onError(" + code + ", " + message + ")");
    }

    public void onLeave() {
        record("onLeave()");
    }

    public void onOtherLeave(long uid, int role, String userName) {
        record("onOtherLeave(" + uid + ", " + role + ", " + userName + ")");
    }

    public void onTalkingVolumeIndication(int count) {
        StringBuilder line = new StringBuilder("onTalkingVolumeIndication(" + count);
        for (int i = 0; i < count && volumes != null; i++) {
            line.append(", ").append(volumes.getInt(12 * i)).append('/')
                    .append(volumes.getInt(12 * i + 4)).append('/')
                    .append(volumes.getInt(12 * i + 8)).append('/').append(names[i]);
        }
        record(line.append(')').toString());
    }

    public void onMuteStatusChanged(long uid, boolean muted, String userName) {
        record("onMuteStatusChanged(" + uid + ", " + muted + ", " + userName + ")");
    }

    public void onRoleStatusChanged(long uid, int role, String userName) {
        record("onRoleStatusChanged(" + uid + ", " + role + ", " + userName + ")");
    }

    public void onNetworkStats(long uid, int txQuality, int rxQuality, int upLoss, int downLoss,
            int rtt, int jitter, String userName) {
        record("onNetworkStats(" + uid + ", " + txQuality + ", " + rxQuality + ", " + upLoss + ", "
                + downLoss + ", " + rtt + ", " + jitter + ", " + userName + ")");
    }

    public void onAudioRouteChanged(int route) {
        record("onAudioRouteChanged(" + route + ")");
    }

    public void onSoundStateChanged(int state) {
        record("onSoundStateChanged(" + state + ")");
    }

    public void onEffectFinished(int effectId) {
        record("onEffectFinished(" + effectId + ")");
    }

    public void onUserEnableVideo(long uid, boolean enabled, String userName) {
        record("onUserEnableVideo(" + uid + ", " + enabled + ", " + userName + ")");
    }

    public void onUserEnableLocalVideo(long uid, boolean enabled, String userName) {
        record("onUserEnableLocalVideo(" + uid + ", " + enabled + ", " + userName + ")");
    }

    public void onUserMuteVideo(long uid, boolean muted, String userName) {
        record("onUserMuteVideo(" + uid + ", " + muted + ", " + userName + ")");
    }

    public void onFirstLocalVideoFrame(int width, int height, int elapsedMs, String userName) {
        record("onFirstLocalVideoFrame(" + width + ", " + height + ", " + elapsedMs + ", " + userName + ")");
    }

    public void onFirstLocalVideoFramePublished(int elapsedMs, String userName) {
        record("onFirstLocalVideoFramePublished(" + elapsedMs + ", " + userName + ")");
    }

    public void onFirstRemoteVideoDecoded(long uid, int width, int height, int elapsedMs, String userName) {
        record("onFirstRemoteVideoDecoded(" + uid + ", " + width + ", " + height + ", " + elapsedMs + ", "
                + userName + ")");
    }

    public void onFirstRemoteVideoFrame(long uid, int width, int height, int elapsedMs, String userName) {
        record("onFirstRemoteVideoFrame(" + uid + ", " + width + ", " + height + ", " + elapsedMs + ", "
                + userName + ")");
    }

    public void onChannelRelayStateChanged(int state, int code) {
        record("onChannelRelayStateChanged(" + state + ", " + code + ")");
    }

    public void startCapture(CapturerObserver observer, boolean frontCamera, int height, int width,
            int frameRate) {
        record("startCapture(" + frontCamera + ", " + height + ", " + width + ", " + frameRate + ")");
    }

    public void stopCapture() {
        record("stopCapture()");
    }
}

package com.kivaudio.sdk.test;

import com.kivaudio.sdk.channel.ChannelEngine;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * The application's ChannelEngine: records each PCM and picture callback and, when asked, changes
 * what it was handed (PCM bytes incremented, first Y byte set to 0x7f).
 */
public class RecordingChannelEngine extends ChannelEngine {
    private final List<String> calls = Collections.synchronizedList(new ArrayList<>());
    private final ByteBuffer pcm;
    private volatile boolean change;

    /** {@code pcm} is the direct buffer registered for PCM. */
    public RecordingChannelEngine(ByteBuffer pcm) {
        this.pcm = pcm;
    }

    public void changeWhatArrives(boolean change) {
        this.change = change;
    }

    public List<String> calls() {
        synchronized (calls) {
            return new ArrayList<>(calls);
        }
    }

    private boolean pcm(String method, int length, long observerId) {
        StringBuilder line = new StringBuilder(method + "(" + length + ", " + observerId + ":");
        for (int i = 0; i < length; i++) {
            line.append(' ').append(pcm.get(i));
            if (change) {
                pcm.put(i, (byte) (pcm.get(i) + 1));
            }
        }
        calls.add(line.append(')').toString());
        return change;
    }

    @Override
    protected boolean recordOnData(int length, long observerId) {
        return pcm("recordOnData", length, observerId);
    }

    @Override
    protected boolean playbackOnData(int length, long observerId) {
        return pcm("playbackOnData", length, observerId);
    }

    @Override
    protected boolean earMonitorOnData(int length, long observerId) {
        return pcm("earMonitorOnData", length, observerId);
    }

    @Override
    protected boolean externalPlaybackOnData(int length, long observerId) {
        return pcm("externalPlaybackOnData", length, observerId);
    }

    private static String plane(ByteBuffer plane) {
        return plane.isDirect() + "/" + plane.capacity() + (plane.capacity() > 0 ? "/" + plane.get(0) : "");
    }

    private boolean picture(String prefix, int type, int width, int height, int yStride, int uStride,
            int vStride, ByteBuffer y, ByteBuffer u, ByteBuffer v, int rotation, long renderTimeMs) {
        calls.add(prefix + type + ", " + width + "x" + height + ", strides " + yStride + "/" + uStride + "/"
                + vStride + ", y " + plane(y) + ", u " + plane(u) + ", v " + plane(v) + ", " + rotation + ", "
                + renderTimeMs + ")");
        if (change) {
            y.put(0, (byte) 0x7f);
        }
        return change;
    }

    @Override
    protected boolean onCaptureVideoFrame(int type, int width, int height, int yStride, int uStride,
            int vStride, ByteBuffer y, ByteBuffer u, ByteBuffer v, int rotation, long renderTimeMs) {
        return picture("onCaptureVideoFrame(", type, width, height, yStride, uStride, vStride, y, u, v,
                rotation, renderTimeMs);
    }

    @Override
    protected boolean onRenderVideoFrame(int uid, int type, int width, int height, int yStride, int uStride,
            int vStride, ByteBuffer y, ByteBuffer u, ByteBuffer v, int rotation, long renderTimeMs) {
        return picture("onRenderVideoFrame(" + uid + ", ", type, width, height, yStride, uStride, vStride, y, u,
                v, rotation, renderTimeMs);
    }
}

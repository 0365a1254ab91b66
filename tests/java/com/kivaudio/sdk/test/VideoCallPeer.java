package com.kivaudio.sdk.test;

import com.kivaudio.sdk.channel.ChannelEngine;
import com.kivaudio.sdk.video.SurfaceViewRenderer;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;

/**
 * The far side of a video call, in a JVM of its own (one engine per process): joins the room on the
 * DNS server given, with video on and the camera's test pattern, prints "joined <uid>" and stays
 * until it reads "quit"; then leaves, destroys the engine and prints "left".
 * Arguments: DNS server, app key, room, user name.
 */
public final class VideoCallPeer {
    private VideoCallPeer() {}

    public static void main(String[] args) throws Exception {
        ChannelEngine.nativeSetDnsServer("CN", args[0]);
        ChannelEngineVideoViewTest.ViewObserver observer = new ChannelEngineVideoViewTest.ViewObserver();
        ChannelEngine app = new ChannelEngine();
        long handle = app.nativeGetChannelInstance(args[1]);
        if (handle == 0 || app.nativeSetObserver(handle, observer) != 0 || app.nativeEnableVideo(handle) != 0) {
            System.out.println("failed engine");
            return;
        }
        app.nativeSetupLocalVideo(handle, new SurfaceViewRenderer(null), 1, 0);
        if (app.nativeJoin(handle, "token", args[2], 0, args[3]) != 0) {
            System.out.println("failed join");
            return;
        }
        String joined = null;
        for (int i = 0; i < 1500 && joined == null; ++i) {
            for (String call : observer.calls()) {
                if (call.startsWith("onJoinSuccess(")) {
                    joined = call.split(", ")[1];
                }
            }
            Thread.sleep(10);
        }
        System.out.println(joined != null ? "joined " + joined : "failed no join");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line = in.readLine(); line != null && !line.equals("quit"); line = in.readLine()) {
            // nothing else to do: the camera runs
        }
        app.nativeLeave(handle);
        ChannelEngine.nativeDestroy();
        System.out.println("left");
        System.out.flush();
    }
}

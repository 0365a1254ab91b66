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
 * Arguments: DNS server, app key, room, user name [, "indexed"].
 * Indexed: an external source in place of the camera; on "send" it pushes IndexedPictures frames
 * 0, 1, 2 ... at their frame rate, on "stop" it stops and prints "sent <frames>".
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
        boolean indexed = args.length > 4 && args[4].equals("indexed");
        if (indexed) {
            app.nativeSetVideoEncoderConfiguration(handle, IndexedPictures.WIDTH, IndexedPictures.HEIGHT,
                    IndexedPictures.FPS, 7, 0, 0, 0, 0);
            app.nativeSetExternalVideoSource(handle, true, false);
        } else {
            app.nativeSetupLocalVideo(handle, new SurfaceViewRenderer(null), 1, 0);
        }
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
        Sender sender = null;
        for (String line = in.readLine(); line != null && !line.equals("quit"); line = in.readLine()) {
            // Without "indexed" there is nothing else to do: the camera runs.
            if (indexed && line.equals("send") && sender == null) {
                sender = new Sender(app, handle);
                sender.start();
            } else if (indexed && line.equals("stop") && sender != null) {
                System.out.println("sent " + sender.finish());
                System.out.flush();
            }
        }
        if (sender != null) {
            sender.finish();
        }
        app.nativeLeave(handle);
        ChannelEngine.nativeDestroy();
        System.out.println("left");
        System.out.flush();
    }

    /** Pushes the indexed frames on their schedule until finished. */
    private static final class Sender extends Thread {
        private final ChannelEngine app;
        private final long handle;
        private volatile boolean stop;
        private int sent;

        Sender(ChannelEngine app, long handle) {
            this.app = app;
            this.handle = handle;
        }

        @Override
        public void run() {
            long start = System.nanoTime();
            for (int i = 0; !stop; ++i) {
                long due = start + i * 1_000_000_000L / IndexedPictures.FPS;
                long wait = due - System.nanoTime();
                if (wait > 0) {
                    try {
                        Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
                    } catch (InterruptedException e) {
                        return;
                    }
                }
                app.nativePushExternalVideoFrame(handle, 1, 0, System.nanoTime(), IndexedPictures.frame(i));
                sent = i + 1;
            }
        }

        int finish() throws InterruptedException {
            stop = true;
            join();
            return sent;
        }
    }
}

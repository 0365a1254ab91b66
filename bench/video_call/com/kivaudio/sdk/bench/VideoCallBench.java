package com.kivaudio.sdk.bench;

import android.view.View;
import com.kivaudio.sdk.channel.ChannelEngine;
import static com.kivaudio.sdk.test.IndexedPictures.FPS;
import static com.kivaudio.sdk.test.IndexedPictures.HEIGHT;
import static com.kivaudio.sdk.test.IndexedPictures.WIDTH;
import static com.kivaudio.sdk.test.IndexedPictures.indexOf;
import static com.kivaudio.sdk.test.IndexedPictures.luma;
import static com.kivaudio.sdk.test.IndexedPictures.psnr;

import com.kivaudio.sdk.test.IndexedPictures;
import com.kivaudio.sdk.video.CapturerObserver;
import com.kivaudio.sdk.video.JavaI420Buffer;
import com.kivaudio.sdk.video.SurfaceViewRenderer;
import com.kivaudio.sdk.video.VideoFrame;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;

/**
 * A video call through the room, measured: for each codec, scripted loss on the media service's way
 * to the receiver and video repair packets off or on, one engine (a JVM of its own) sends 640x480
 * frames at 15 fps whose top rows carry the frame index, another shows them in a remote view. The
 * receiver compares each picture's luma with the frame sent under that index (PSNR), counts frames
 * never shown and freezes (no new picture for more than 200 ms), and measures the delay from the
 * frame's scheduled capture to its display (wall clock, one host).
 *
 *   java -cp ... com.kivaudio.sdk.bench.VideoCallBench <kiv_channel_loopback> [frames [codecs]]
 * (inside a network namespace of its own; it binds 127.0.95.1 and 127.0.96.1).
 */
public final class VideoCallBench {
    static final String APP_KEY = "kivbenchkey1";
    static final String ROOM = "benchroom";

    private VideoCallBench() {}

    public static void main(String[] args) throws Exception {
        if (args.length >= 1 && args[0].equals("send")) {
            send(args);
            return;
        }
        if (args.length >= 1 && args[0].equals("receive")) {
            receive(args);
            return;
        }
        String tool = args[0];
        int frames = args.length > 1 ? Integer.parseInt(args[1]) : 120;
        String[] codecs = {"VP8", "VP9", "H264"};
        int[] losses = {0, 5, 20};
        List<String> rows = new ArrayList<>();
        // An optional list of codecs ("VP9,H264") measures only those.
        List<String> only = args.length > 2 ? java.util.Arrays.asList(args[2].split(",")) : null;
        for (int codec = 1; codec <= 3; ++codec) {
            if (only != null && !only.contains(codecs[codec - 1])) {
                continue;
            }
            for (int loss : losses) {
                for (int fec = 0; fec <= 1; ++fec) {
                    String result = oneCall(tool, codec, loss, fec, frames);
                    rows.add(String.format(Locale.ROOT, "| %-5s | %3d %% | %-3s | %s", codecs[codec - 1], loss,
                            fec == 1 ? "on" : "off", result));
                    System.err.println(rows.get(rows.size() - 1));
                }
            }
        }
        System.out.println("| codec | loss  | FEC | luma PSNR dB | frames lost | freezes | delay ms (median / p95) |");
        System.out.println("|-------|-------|-----|--------------|-------------|---------|-------------------------|");
        for (String row : rows) {
            System.out.println(row);
        }
    }

    // ---- the orchestrator ----

    private static String oneCall(String tool, int codec, int loss, int fec, int frames) throws Exception {
        String config = "{\"audio_configs\":{\"talker_params\":{\"enable\":true,\"audio_params\":[{\"audio_mode\":[0,1,2,3],"
                + "\"video_fec_enabled\":" + fec + "}],\"video_params\":{\"codec\":" + codec + "}}}}";
        Process loopback = new ProcessBuilder(tool, "--address", "127.0.95.1", "--dns-address", "127.0.96.1",
                "--app-key", APP_KEY, "--center-config", config, "--video-loss", Integer.toString(loss))
                .redirectError(ProcessBuilder.Redirect.DISCARD)
                .start();
        BufferedReader out = new BufferedReader(new InputStreamReader(loopback.getInputStream(), StandardCharsets.UTF_8));
        PrintWriter in = new PrintWriter(new OutputStreamWriter(loopback.getOutputStream(), StandardCharsets.UTF_8), true);
        String dns = out.readLine().substring(4);
        out.readLine();  // ready
        long start = System.currentTimeMillis() + 4000;
        Process receiver = child("receive", dns, Long.toString(start), Integer.toString(frames));
        BufferedReader receiverOut = new BufferedReader(new InputStreamReader(receiver.getInputStream(), StandardCharsets.UTF_8));
        String joined = receiverOut.readLine();  // "joined": the receiver is in the room first
        Process sender = child("send", dns, Long.toString(start), Integer.toString(frames));
        String result = receiverOut.readLine();
        sender.waitFor(30, TimeUnit.SECONDS);
        receiver.waitFor(30, TimeUnit.SECONDS);
        sender.destroyForcibly();
        receiver.destroyForcibly();
        in.println("quit");
        loopback.waitFor(10, TimeUnit.SECONDS);
        loopback.destroyForcibly();
        return joined != null && joined.equals("joined") && result != null ? result : "failed: " + joined + " " + result;
    }

    private static Process child(String role, String dns, String start, String frames) throws Exception {
        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        return new ProcessBuilder(java, "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
                System.getProperty("java.class.path"), VideoCallBench.class.getName(), role, dns, start, frames)
                .redirectError(ProcessBuilder.Redirect.DISCARD)
                .start();
    }

    // ---- the two sides ----

    /** Joins with video on, as an application: the engine's observer methods it needs. */
    public static class Side {
        final List<String> calls = Collections.synchronizedList(new ArrayList<>());

        void record(String call) {
            calls.add(call);
        }

        public void onJoinSuccess(String room, long uid, int role, boolean muted, String userName) {
            record("onJoinSuccess(" + uid + ")");
        }

        public void onOtherJoin(long uid, int role, boolean muted, String userName) {
            record("onOtherJoin(" + uid + ")");
        }

        public void initRenderView(View view) {
            ((SurfaceViewRenderer) view).init();
        }

        public void deInitRenderView(View view) {
            ((SurfaceViewRenderer) view).release();
        }

        public void startCapture(CapturerObserver observer, boolean frontCamera, int height, int width, int frameRate) {}

        public void stopCapture() {}

        String waitFor(String prefix, long timeoutMs) throws InterruptedException {
            long end = System.currentTimeMillis() + timeoutMs;
            while (System.currentTimeMillis() < end) {
                synchronized (calls) {
                    for (String c : calls) {
                        if (c.startsWith(prefix)) {
                            return c;
                        }
                    }
                }
                Thread.sleep(5);
            }
            return null;
        }
    }

    private static long join(ChannelEngine app, Side side, String dns, String name, boolean external) throws Exception {
        ChannelEngine.nativeSetDnsServer("CN", dns);
        long handle = app.nativeGetChannelInstance(APP_KEY);
        app.nativeSetObserver(handle, side);
        app.nativeEnableVideo(handle);
        app.nativeSetVideoEncoderConfiguration(handle, WIDTH, HEIGHT, FPS, 7, 0, 0, 0, 0);
        if (external) {
            app.nativeSetExternalVideoSource(handle, true, false);
        }
        app.nativeJoin(handle, "token", ROOM, 0, name);
        return side.waitFor("onJoinSuccess(", 15000) != null ? handle : 0;
    }

    private static void send(String[] args) throws Exception {
        Side side = new Side();
        ChannelEngine app = new ChannelEngine();
        long handle = join(app, side, args[1], "sender", true);
        long start = Long.parseLong(args[2]);
        int frames = Integer.parseInt(args[3]);
        // Frames before the start let the stream settle (bitrate ramp-up); they carry no index.
        long settle = start - 2500;
        while (System.currentTimeMillis() < settle) {
            Thread.sleep(5);
        }
        for (int i = -37; i < frames; ++i) {
            long due = start + (long) i * 1000 / FPS;
            long wait = due - System.currentTimeMillis();
            if (wait > 0) {
                Thread.sleep(wait);
            }
            JavaI420Buffer buffer = IndexedPictures.frame(Math.max(0, i));
            app.nativePushExternalVideoFrame(handle, 1, 0, System.nanoTime(), buffer);
        }
        Thread.sleep(1500);
        app.nativeLeave(handle);
        ChannelEngine.nativeDestroy();
    }

    private static void receive(String[] args) throws Exception {
        Side side = new Side();
        ChannelEngine app = new ChannelEngine();
        long handle = join(app, side, args[1], "receiver", false);
        System.out.println(handle != 0 ? "joined" : "failed join");
        System.out.flush();
        long start = Long.parseLong(args[2]);
        int frames = Integer.parseInt(args[3]);
        String other = side.waitFor("onOtherJoin(", 20000);
        if (other == null) {
            System.out.println("failed: no sender");
            return;
        }
        int uid = Integer.parseInt(other.substring("onOtherJoin(".length(), other.length() - 1));
        SurfaceViewRenderer view = new SurfaceViewRenderer(null);
        final double[] psnrSum = {0};
        final int[] psnrCount = {0};
        final boolean[] seen = new boolean[frames];
        final List<Long> delays = Collections.synchronizedList(new ArrayList<>());
        final long[] lastShown = {0};
        final int[] lastIndex = {-1};
        final int[] freezes = {0};
        view.addFrameListener(frame -> {
            long now = System.currentTimeMillis();
            VideoFrame.I420Buffer i420 = frame.getBuffer().toI420();
            if (i420.getWidth() != WIDTH || i420.getHeight() != HEIGHT) {
                return;
            }
            int index = indexOf(i420.getDataY(), i420.getStrideY());
            long due = start + (long) index * 1000 / FPS;
            if (now < start || index >= frames || index == lastIndex[0]) {
                return;
            }
            synchronized (seen) {
                if (lastShown[0] != 0 && now - lastShown[0] > 200) {
                    ++freezes[0];
                }
                lastShown[0] = now;
                lastIndex[0] = index;
                seen[index] = true;
                psnrSum[0] += psnr(i420.getDataY(), i420.getStrideY(), luma(index));
                ++psnrCount[0];
            }
            delays.add(now - due);
        });
        app.nativeSetupRemoteVideo(handle, view, uid, 2, 0);
        long end = start + (long) frames * 1000 / FPS + 1200;
        while (System.currentTimeMillis() < end) {
            Thread.sleep(20);
        }
        app.nativeSetupRemoteVideo(handle, null, uid, 2, 0);
        int shown;
        double meanPsnr;
        int frozen;
        synchronized (seen) {
            shown = 0;
            for (boolean s : seen) {
                shown += s ? 1 : 0;
            }
            meanPsnr = psnrCount[0] > 0 ? psnrSum[0] / psnrCount[0] : 0;
            frozen = freezes[0];
        }
        List<Long> sorted = new ArrayList<>(delays);
        Collections.sort(sorted);
        long median = sorted.isEmpty() ? -1 : sorted.get(sorted.size() / 2);
        long p95 = sorted.isEmpty() ? -1 : sorted.get(Math.min(sorted.size() - 1, sorted.size() * 95 / 100));
        System.out.println(String.format(Locale.ROOT, "%12.1f | %4d of %3d | %7d | %6d / %-6d           |", meanPsnr,
                frames - shown, frames, frozen, median, p95));
        System.out.flush();
        app.nativeLeave(handle);
        ChannelEngine.nativeDestroy();
    }
}

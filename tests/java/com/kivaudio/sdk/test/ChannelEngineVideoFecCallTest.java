package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.kivaudio.sdk.channel.ChannelEngine;
import com.kivaudio.sdk.video.SurfaceViewRenderer;
import com.kivaudio.sdk.video.VideoFrame;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import org.junit.After;
import org.junit.Test;

/**
 * Video repair packets through the room: two engines in two JVMs on the loopback media service, which
 * loses a share of the video and repair packets on the way to this side and forwards no
 * retransmission, so a lost packet can come back only rebuilt from the repair packets. The far side
 * (VideoCallPeer, indexed) sends pictures that carry their frame index; this side shows them in a
 * remote view and notes each index it shows and how closely the picture matches the one sent.
 */
public class ChannelEngineVideoFecCallTest {
    private static final String APP_KEY = "kivtestkey1";
    private static final String ROOM = "jvmvideofec";
    private static final int LOSS_PERCENT = 20;
    /** How long each call sends. */
    private static final int SEND_MS = 10000;
    /** The first 2 s are not judged: the first key frame and the sender's bitrate ramp-up. */
    private static final int FIRST_JUDGED = 30;
    /** The last frames sent may sit in a block the stop leaves without its repair packets. */
    private static final int TAIL_FRAMES = 15;

    private LoopbackTool loopback;
    private Process peer;
    private PrintWriter peerIn;
    private long handle;

    /** What one call showed. */
    private static final class Call {
        int sent;
        int judged;
        int shown;
        final List<Integer> missing = new ArrayList<>();
        double worstPsnr = 99;
        int scaled;
        String receivedStats;
        String senderStats;

        String describe() {
            return String.format(Locale.ROOT, "shown %d of %d judged frames (of %d sent; %d shown scaled down), worst PSNR"
                    + " %.1f dB, missing %s; service to this side: %s, from the sender: %s", shown, judged, sent, scaled,
                    worstPsnr, missing, receivedStats, senderStats);
        }
    }

    @After
    public void stop() throws Exception {
        if (handle != 0) {
            ChannelEngine.nativeDestroy();
            handle = 0;
        }
        if (peer != null) {
            peerIn.println("quit");
            if (!peer.waitFor(15, TimeUnit.SECONDS)) {
                peer.destroyForcibly();
            }
            peer = null;
        }
        if (loopback != null) {
            loopback.close();
            loopback = null;
        }
    }

    @Test
    public void repairPacketsRebuildWhatTheWayLost() throws Exception {
        Call with = oneCall(1);
        Call without = oneCall(0);
        System.out.println("with video FEC: " + with.describe());
        System.out.println("without video FEC: " + without.describe());

        // Retransmissions were asked for and none got through; the repair packets reached this side.
        assertTrue("the sender's retransmissions were dropped: " + with.senderStats,
                field(with.senderStats, 2) > 0);
        assertTrue("repair packets were sent and forwarded: " + with.senderStats + " / " + with.receivedStats,
                field(with.senderStats, 3) > 0 && field(with.receivedStats, 5) > 0);
        assertEquals("no repair packets without video FEC: " + without.senderStats, 0, field(without.senderStats, 3));

        // With repair packets the frames are shown, and shown as sent: each rebuilt packet is whole. A
        // rebuilt packet comes a whole block (about half a second here) after it was due, so on a loaded
        // machine the receiver's playout may skip a frame or two as too late, but the picture never stops.
        assertTrue(with.describe(), with.shown * 100 >= with.judged * 95);
        assertTrue("the longest run of frames not shown: " + with.describe(), longestGap(with.missing) <= 4);
        assertTrue(with.describe(), with.worstPsnr >= 20);
        // Without them the same way leaves gaps: the check above would see a receiver that does not rebuild.
        assertTrue("without repair packets frames go missing: " + without.describe(),
                without.shown <= with.shown - without.judged / 5);
    }

    private static int longestGap(List<Integer> missing) {
        int longest = 0;
        int run = 0;
        for (int i = 0; i < missing.size(); ++i) {
            run = i > 0 && missing.get(i) == missing.get(i - 1) + 1 ? run + 1 : 1;
            longest = Math.max(longest, run);
        }
        return longest;
    }

    private static long field(String stats, int index) {
        return Long.parseLong(stats.split(" ")[index]);
    }

    private Call oneCall(int fec) throws Exception {
        String config = "{\"audio_configs\":{\"talker_params\":{\"enable\":true,\"audio_params\":[{\"audio_mode\":[0,1,2,3],"
                + "\"video_fec_enabled\":" + fec + "}],\"video_params\":{\"codec\":1}}}}";
        // 121: the payload type of the sender's retransmissions.
        loopback = new LoopbackTool(37, APP_KEY, "--center-config", config, "--video-loss", Integer.toString(LOSS_PERCENT),
                "--drop-video-payload-type", "121");
        ChannelEngine.nativeSetDnsServer("CN", loopback.dns);

        ChannelEngineVideoViewTest.ViewObserver observer = new ChannelEngineVideoViewTest.ViewObserver();
        ChannelEngine app = new ChannelEngine();
        handle = app.nativeGetChannelInstance(APP_KEY);
        assertNotEquals("engine: " + ChannelEngine.GetError(), 0L, handle);
        assertEquals(0, app.nativeSetObserver(handle, observer));
        assertEquals(0, app.nativeEnableVideo(handle));
        assertEquals(0, app.nativeJoin(handle, "token", ROOM, 0, "alice"));
        await("join", () -> observer.calls().stream().anyMatch(c -> c.startsWith("onJoinSuccess(" + ROOM + ", ")));

        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        peer = new ProcessBuilder(java, "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("java.class.path"), VideoCallPeer.class.getName(), loopback.dns, APP_KEY, ROOM,
                "bob", "indexed")
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        BufferedReader peerOut = new BufferedReader(new InputStreamReader(peer.getInputStream(), StandardCharsets.UTF_8));
        peerIn = new PrintWriter(new OutputStreamWriter(peer.getOutputStream(), StandardCharsets.UTF_8), true);
        String joined = peerOut.readLine();
        assertTrue("the far side joined: " + joined, joined != null && joined.startsWith("joined "));
        int bob = Integer.parseInt(joined.substring("joined ".length()));

        final int maxFrames = SEND_MS * IndexedPictures.FPS / 1000 + 100;
        final boolean[] seen = new boolean[maxFrames];
        final double[] worst = {99};
        final int[] lastIndex = {-1};
        final int[] scaled = {0};
        SurfaceViewRenderer view = new SurfaceViewRenderer(null);
        view.addFrameListener(frame -> {
            VideoFrame.I420Buffer i420 = frame.getBuffer().toI420();
            try {
                // The sender may scale the picture down while its bitrate is low: such frames count too.
                boolean fullSize = i420.getWidth() == IndexedPictures.WIDTH && i420.getHeight() == IndexedPictures.HEIGHT;
                int index = IndexedPictures.indexOf(i420.getDataY(), i420.getStrideY(), i420.getWidth(), i420.getHeight());
                synchronized (seen) {
                    if (index >= maxFrames || index == lastIndex[0]) {
                        return;
                    }
                    lastIndex[0] = index;
                    seen[index] = true;
                    if (!fullSize) {
                        ++scaled[0];
                    } else if (index >= FIRST_JUDGED) {
                        worst[0] = Math.min(worst[0],
                                IndexedPictures.psnr(i420.getDataY(), i420.getStrideY(), IndexedPictures.luma(index)));
                    }
                }
            } finally {
                i420.release();
            }
        });
        assertEquals(0, app.nativeSetupRemoteVideo(handle, view, bob, 1, 0));
        await("the far user's video", () -> observer.calls().stream().anyMatch(c -> c.startsWith("onUserEnableVideo(" + bob + ", true")));

        peerIn.println("send");
        Thread.sleep(SEND_MS);
        peerIn.println("stop");
        String sent = peerOut.readLine();
        assertTrue("the far side stopped sending: " + sent, sent != null && sent.startsWith("sent "));
        // Time for the last complete blocks' repair packets and the rebuilt frames to be shown.
        Thread.sleep(1500);

        Call call = new Call();
        call.sent = Integer.parseInt(sent.substring("sent ".length()));
        call.receivedStats = loopback.command("videostats alice");
        call.senderStats = loopback.command("videostats bob");
        assertEquals(0, app.nativeSetupRemoteVideo(handle, null, bob, 1, 0));
        synchronized (seen) {
            for (int i = FIRST_JUDGED; i < Math.min(call.sent - TAIL_FRAMES, maxFrames); ++i) {
                ++call.judged;
                if (seen[i]) {
                    ++call.shown;
                } else {
                    call.missing.add(i);
                }
            }
            call.worstPsnr = worst[0];
            call.scaled = scaled[0];
        }
        assertTrue("frames were judged: " + call.describe(), call.judged >= 60);

        peerIn.println("quit");
        assertEquals("left", peerOut.readLine());
        assertTrue(peer.waitFor(15, TimeUnit.SECONDS));
        assertEquals(0, peer.exitValue());
        peer = null;
        assertEquals(0, app.nativeLeave(handle));
        await("leave", () -> observer.calls().contains("onLeave()"));
        ChannelEngine.nativeDestroy();
        handle = 0;
        for (String c : observer.calls()) {
            assertTrue("no errors: " + c, !c.startsWith("onError("));
        }
        loopback.close();
        loopback = null;
        return call;
    }

    private static void await(String what, BooleanSupplier done) throws InterruptedException {
        Await.until(what, 30, done);
    }
}

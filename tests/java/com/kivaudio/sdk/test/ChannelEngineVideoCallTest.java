package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.kivaudio.sdk.channel.ChannelEngine;
import com.kivaudio.sdk.video.SurfaceViewRenderer;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import org.junit.After;
import org.junit.Test;

/**
 * A video call through the room: two engines in two JVMs on the loopback media service, once per
 * codec the server chooses, over a way that loses video packets, with and without video repair
 * packets. The far side (VideoCallPeer, a process of its own) sends its camera's test pattern; this
 * side shows the far user in a remote view, hears of the first decoded picture with its real size,
 * and leaves.
 */
public class ChannelEngineVideoCallTest {
    private static final String APP_KEY = "kivtestkey1";
    private static final String ROOM = "jvmvideocall";

    private LoopbackTool loopback;
    private Process peer;
    private BufferedReader peerOut;
    private PrintWriter peerIn;
    private ChannelEngineVideoViewTest.ViewObserver observer;
    private final ChannelEngine app = new ChannelEngine();
    private long handle;
    private String dns;

    /** Starts the loopback service with the server's video codec and video FEC switch and scripted video loss. */
    private void startLoopback(int codec, int lossPercent, int fec) throws Exception {
        String config = "{\"audio_configs\":{\"talker_params\":{\"enable\":true,\"audio_params\":[{\"audio_mode\":[0,1,2,3],"
                + "\"video_fec_enabled\":" + fec + "}],\"video_params\":{\"codec\":" + codec + "}}}}";
        loopback = new LoopbackTool(33, APP_KEY, "--center-config", config, "--video-loss", Integer.toString(lossPercent));
        dns = loopback.dns;
        ChannelEngine.nativeSetDnsServer("CN", dns);
    }

    private void stopLoopback() throws Exception {
        if (loopback == null) {
            return;
        }
        loopback.close();
        loopback = null;
    }

    @After
    public void stop() throws Exception {
        if (handle != 0) {
            ChannelEngine.nativeDestroy();
        }
        if (peer != null) {
            peerIn.println("quit");
            if (!peer.waitFor(15, TimeUnit.SECONDS)) {
                peer.destroyForcibly();
            }
        }
        stopLoopback();
    }

    private static void await(String what, BooleanSupplier done) throws InterruptedException {
        Await.until(what, 30, done);
    }

    private String awaitPrefix(String prefix) throws InterruptedException {
        await(prefix + " in " + observer.calls(),
                () -> observer.calls().stream().anyMatch(c -> c.startsWith(prefix)));
        return observer.calls().stream().filter(c -> c.startsWith(prefix)).findFirst().get();
    }

    @Test
    public void theFarUsersCameraReachesTheRemoteView() throws Exception {
        // Each codec once, through a lossy way with and without video repair packets.
        oneCall(1, 0, 0);
        oneCall(2, 5, 1);
        oneCall(3, 20, 1);
        oneCall(1, 20, 0);
    }

    private void oneCall(int codec, int lossPercent, int fec) throws Exception {
        startLoopback(codec, lossPercent, fec);
        observer = new ChannelEngineVideoViewTest.ViewObserver();
        handle = app.nativeGetChannelInstance(APP_KEY);
        assertNotEquals("engine: " + ChannelEngine.GetError(), 0L, handle);
        assertEquals(0, app.nativeSetObserver(handle, observer));
        assertEquals(0, app.nativeEnableVideo(handle));
        assertEquals(0, app.nativeJoin(handle, "token", ROOM, 0, "alice"));
        awaitPrefix("onJoinSuccess(" + ROOM + ", ");

        String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
        peer = new ProcessBuilder(java, "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("java.class.path"), VideoCallPeer.class.getName(), dns, APP_KEY, ROOM, "bob")
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        peerOut = new BufferedReader(new InputStreamReader(peer.getInputStream(), StandardCharsets.UTF_8));
        peerIn = new PrintWriter(new OutputStreamWriter(peer.getOutputStream(), StandardCharsets.UTF_8), true);
        String joined = peerOut.readLine();
        assertTrue("the far side joined: " + joined, joined != null && joined.startsWith("joined "));
        int bob = Integer.parseInt(joined.substring("joined ".length()));

        SurfaceViewRenderer view = new SurfaceViewRenderer(null);
        assertEquals(0, app.nativeSetupRemoteVideo(handle, view, bob, 1, 0));
        awaitPrefix("onUserEnableVideo(" + bob + ", true");
        await("pictures of the far user", () -> view.getFramesRendered() >= 15);
        String decoded = awaitPrefix("onFirstRemoteVideoDecoded(" + bob + ", ");
        assertTrue(decoded + " has the size shown",
                decoded.startsWith("onFirstRemoteVideoDecoded(" + bob + ", " + view.getFrameWidth() + ", "
                        + view.getFrameHeight() + ", "));
        String frame = awaitPrefix("onFirstRemoteVideoFrame(" + bob + ", ");
        assertTrue(frame, frame.startsWith("onFirstRemoteVideoFrame(" + bob + ", " + view.getFrameWidth() + ", "));

        peerIn.println("quit");
        assertEquals("left", peerOut.readLine());
        assertTrue(peer.waitFor(15, TimeUnit.SECONDS));
        assertEquals(0, peer.exitValue());
        peer = null;
        awaitPrefix("onOtherLeave(" + bob + ", ");
        assertEquals(0, app.nativeLeave(handle));
        awaitPrefix("onLeave()");
        ChannelEngine.nativeDestroy();
        handle = 0;
        for (String call : observer.calls()) {
            assertTrue("no errors: " + call, !call.startsWith("onError("));
        }
        stopLoopback();
    }
}

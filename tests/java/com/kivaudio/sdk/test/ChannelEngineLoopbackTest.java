package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.kivaudio.sdk.channel.ChannelEngine;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * A room end to end through the JNI natives and the observer bridge: the application creates the
 * engine, joins a room on the loopback media service (a process of its own, found through
 * KIV_CHANNEL_LOOPBACK, with a DNS responder the engine is pointed at), sees a second client join,
 * turn talker, mute itself and leave, changes its own role, leaves and destroys the engine.
 */
public class ChannelEngineLoopbackTest {
    private static final String APP_KEY = "kivtestkey1";
    private static final String ROOM = "jvmroom";

    private LoopbackTool loopback;
    private RecordingChannelObserver observer;
    private final ChannelEngine app = new ChannelEngine();
    private long handle;

    @Before
    public void startLoopback() throws Exception {
        loopback = new LoopbackTool(25, APP_KEY);
        ChannelEngine.nativeSetDnsServer("CN", loopback.dns);
    }

    @After
    public void stopLoopback() throws Exception {
        if (handle != 0) {
            ChannelEngine.nativeDestroy();
        }
        loopback.close();
    }

    private String command(String line) throws Exception {
        return loopback.command(line);
    }

    private void await(String what, Predicate<List<String>> done) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(15);
        while (System.nanoTime() < deadline) {
            if (done.test(observer.calls())) {
                return;
            }
            Thread.sleep(10);
        }
        fail("no " + what + " in " + observer.calls());
    }

    private void awaitCall(String call) throws InterruptedException {
        await(call, calls -> calls.contains(call));
    }

    private void awaitPrefix(String prefix) throws InterruptedException {
        await(prefix, calls -> calls.stream().anyMatch(c -> c.startsWith(prefix)));
    }

    @Test
    public void joinsMeetsAPeerAndLeaves() throws Exception {
        // Twice: the second engine (and its audio engine) is built anew after the first one's Destroy.
        oneCall(ROOM);
        oneCall(ROOM + "2");
    }

    private void oneCall(String room) throws Exception {
        observer = new RecordingChannelObserver();
        handle = app.nativeGetChannelInstance(APP_KEY);
        assertNotEquals("engine: " + ChannelEngine.GetError(), 0L, handle);
        assertEquals(0, app.nativeSetObserver(handle, observer));
        assertEquals("one engine per process", handle, app.nativeGetChannelInstance("another-key"));

        assertEquals(0, app.nativeJoin(handle, "token", room, 0, "alice"));
        awaitPrefix("onJoinSuccess(" + room + ", ");
        String joined = observer.calls().stream().filter(c -> c.startsWith("onJoinSuccess(")).findFirst().get();
        assertTrue(joined, joined.endsWith(", false, alice)"));
        // The join enters as audience; the wanted talker role follows through the server.
        awaitCall("onRoleStatusChanged(0, 0, alice)");

        String uid = command("join " + room + " bob").substring("joined ".length());
        awaitCall("onOtherJoin(" + uid + ", 1, false, bob)");
        command("talker");
        awaitCall("onRoleStatusChanged(" + uid + ", 0, bob)");
        command("mute");
        awaitCall("onMuteStatusChanged(" + uid + ", true, bob)");

        assertEquals(0, app.nativeChangeRole(handle, 1));
        awaitCall("onRoleStatusChanged(0, 1, alice)");
        assertEquals(0, app.nativeMuteRemoteAudio(handle, Integer.parseInt(uid), true));
        assertEquals(-2, app.nativeMuteRemoteAudio(handle, 0, true));

        command("leave");
        awaitCall("onOtherLeave(" + uid + ", 0, bob)");

        assertEquals(0, app.nativeLeave(handle));
        awaitCall("onLeave()");
        ChannelEngine.nativeDestroy();
        assertEquals("a destroyed engine's handle is refused", -1, app.nativeLeave(handle));
        handle = 0;
        for (String call : observer.calls()) {
            assertTrue("no errors: " + call, !call.startsWith("onError("));
        }
    }
}

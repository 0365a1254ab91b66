package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.kivaudio.sdk.channel.ChannelEngine;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.LongToIntFunction;
import org.junit.Test;

/**
 * The engine destroyed every 300 ms while one thread builds it again whenever its handle went stale
 * and the others keep calling the room API with the handle they last saw: every call gives an engine result or -1 for a stale handle, the
 * observer's callbacks keep arriving on the engine's threads, and the VM survives.
 */
public class ChannelEngineDestroyStressTest {
    private static final String APP_KEY = "kivtestkey1";
    private static final long RUN_MS = 3000;

    private final AtomicLong handle = new AtomicLong();
    private final AtomicBoolean running = new AtomicBoolean(true);
    private final Set<Integer> results = ConcurrentHashMap.newKeySet();
    private final AtomicInteger calls = new AtomicInteger();
    private final List<Throwable> failures = new ArrayList<>();

    private Thread caller(String name, LongToIntFunction call) {
        Thread t = new Thread(() -> {
            try {
                while (running.get()) {
                    results.add(call.applyAsInt(handle.get()));
                    calls.incrementAndGet();
                }
            } catch (Throwable e) {
                synchronized (failures) {
                    failures.add(e);
                }
            }
        }, name);
        t.start();
        return t;
    }

    @Test
    public void callsAndCallbacksSurviveAConcurrentDestroy() throws Exception {
        ChannelEngine app = new ChannelEngine();
        RecordingChannelObserver observer = new RecordingChannelObserver();
        handle.set(app.nativeGetChannelInstance(APP_KEY));
        assertNotEquals("engine: " + ChannelEngine.GetError(), 0L, handle.get());
        ByteBuffer pcm = ByteBuffer.allocateDirect(4096);
        String[] names = new String[4];

        List<Thread> threads = new ArrayList<>();
        // As an application that builds the engine again when its handle went stale: right after a
        // destroy this races the destroy's own cleanup of the observer bridge.
        threads.add(caller("join", h -> {
            int result = app.nativeJoin(h, "token", "stressroom", 0, "me");
            if (result == -1) {
                long current = app.nativeGetChannelInstance(APP_KEY);
                if (current != 0) {
                    handle.set(current);
                    app.nativeSetObserver(current, observer);
                }
            }
            return result;
        }));
        threads.add(caller("observer", h -> app.nativeSetObserver(h, observer)));
        threads.add(caller("config", h -> app.nativeSetAudioConfig(h, 1, 0)));
        threads.add(caller("mute", h -> app.nativeMuteLocalAudio(h, (h & 1) == 0)));
        threads.add(caller("volume", h -> app.nativeAdjustPlaybackVolume(h, 80)));
        threads.add(caller("leave", h -> app.nativeLeave(h)));
        threads.add(caller("pcm", h -> app.nativeSetRecordDataObserver(h, pcm, 1, 16000, 1, 320)));
        threads.add(caller("detect", h -> app.nativeSetVolumeDetection(h, pcm, 200, names)));
        threads.add(caller("video", h -> app.nativeMuteLocalVideoStream(h, true)));

        int rounds = 0;
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(RUN_MS);
        while (System.nanoTime() < end) {
            Thread.sleep(300);
            ChannelEngine.nativeDestroy();
            rounds++;
        }
        running.set(false);
        for (Thread t : threads) {
            t.join(20000);
            assertTrue(t.getName() + " still calling", !t.isAlive());
        }
        ChannelEngine.nativeDestroy();

        assertEquals(List.of(), failures);
        assertTrue("rounds " + rounds, rounds >= 5);
        assertTrue("calls " + calls.get(), calls.get() > 1000);
        for (int result : results) {
            assertTrue("result " + result + " of " + results, result == 0 || result == -1 || result == -2);
        }
        assertTrue("the engines answered " + observer.calls(),
                observer.calls().stream().anyMatch(c -> c.startsWith("onError(")));
    }
}

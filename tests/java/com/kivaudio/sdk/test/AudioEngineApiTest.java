package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import com.kivaudio.sdk.AudioEngine;
import com.kivaudio.sdk.AudioFactory;
import com.kivaudio.sdk.AudioSource;
import com.kivaudio.sdk.AudioStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.After;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The audio-only Java API against the built library and the Linux OpenSL ES library: handles,
 * the parameter block, observers called back on the engine's threads, and what deleting an engine
 * or a source frees. Run under -Xcheck:jni.
 */
public class AudioEngineApiTest {
    private static Path logFile;
    private AudioEngine engine;

    @BeforeClass
    public static void nameTheLogFile() {
        logFile = HostPlatform.scratchDir().resolve("audio-api.log");
        AudioFactory.SetLogFile(logFile.toString(), 4096);
        AudioFactory.SetLogLevel(2);
    }

    @After
    public void deleteTheEngine() {
        if (engine != null) {
            engine.nativeEngineDelete(engine.handle());
            engine = null;
        }
    }

    private AudioEngine build() {
        engine = AudioFactory.getEngine();
        assertNotNull(AudioFactory.GetError(), engine);
        assertEquals("", AudioFactory.GetError());
        return engine;
    }

    private static String log() throws IOException {
        return Files.exists(logFile) ? new String(Files.readAllBytes(logFile), StandardCharsets.UTF_8) : "";
    }

    private static String androidLog() throws IOException {
        String path = System.getenv("KIV_ANDROID_LOG_PATH");
        if (path == null || !Files.exists(Path.of(path))) {
            return "";
        }
        return new String(Files.readAllBytes(Path.of(path)), StandardCharsets.UTF_8);
    }

    /** Counts the packets the uplink hands over. */
    static final class CountingSink implements AudioStream.SinkObserver {
        final AtomicInteger packets = new AtomicInteger();
        final AtomicLong lastId = new AtomicLong(-1);
        final CountDownLatch some = new CountDownLatch(5);

        @Override
        public boolean dataEnabled(long observerId) {
            return true;
        }

        @Override
        public boolean onData(int length, long observerId) {
            lastId.set(observerId);
            packets.incrementAndGet();
            some.countDown();
            return false;
        }
    }

    /** Turns every captured frame into a constant, which the uplink then carries. */
    static final class RewritingRecorder implements AudioEngine.RecordDataObserver {
        final ByteBuffer buffer = ByteBuffer.allocateDirect(4096).order(ByteOrder.LITTLE_ENDIAN);
        final CountDownLatch some = new CountDownLatch(5);

        @Override
        public boolean recordDataEnabled(long observerId) {
            return true;
        }

        @Override
        public boolean recordOnData(int length, long observerId) {
            for (int i = 0; i + 1 < length; i += 2) {
                buffer.putShort(i, (short) 1234);
            }
            some.countDown();
            return true;
        }
    }

    /** Keeps the first sample of each packet. */
    static final class SampleSink implements AudioStream.SinkObserver {
        final ByteBuffer buffer = ByteBuffer.allocateDirect(4096).order(ByteOrder.LITTLE_ENDIAN);
        final AtomicInteger lastSample = new AtomicInteger();
        final CountDownLatch some = new CountDownLatch(20);

        @Override
        public boolean dataEnabled(long observerId) {
            return true;
        }

        @Override
        public boolean onData(int length, long observerId) {
            lastSample.set(buffer.getShort(0));
            some.countDown();
            return false;
        }
    }

    static final class Events implements AudioEngine.EventObserver {
        @Override
        public boolean eventEnabled(long observerId) {
            return false;
        }

        @Override
        public void onEvent(int event, long observerId) {}

        @Override
        public void onVolume(int voice, int level, long observerId) {}
    }

    @Test
    public void zeroHandlesDoNothing() {
        AudioEngine any = build();
        assertEquals(-1, any.nativeEngineStart(0, 1));
        assertFalse(any.nativeEngineIsStarted(0));
        assertEquals(0, any.nativeGetOutputStream(0));
        assertEquals(-1, any.nativeDetectEcho(0));
        any.nativeEngineStop(0);
        any.nativeEngineDelete(0);
        AudioStream stream = any.getOutputStream();
        assertEquals(0, stream.nativeCreateFileSource(0));
        AudioSource source = stream.createFileSource();
        assertEquals(-1, source.nativeSourceStart(0));
        source.nativeSourceDelete(source.handle());
    }

    @Test
    public void startRefusesModesOtherThanTalkAndListen() {
        AudioEngine e = build();
        assertEquals(-1, e.nativeEngineStart(e.handle(), 2));
        assertFalse(e.nativeEngineIsStarted(e.handle()));
        assertEquals(0, e.nativeEngineStart(e.handle(), AudioEngine.MODE_LISTEN));
        assertTrue(e.nativeEngineIsStarted(e.handle()));
        assertEquals(1, e.nativeEngineStart(e.handle(), AudioEngine.MODE_LISTEN));
        e.nativeEngineStop(e.handle());
        assertFalse(e.nativeEngineIsStarted(e.handle()));
    }

    @Test
    public void invalidParametersKeepTheirDefaults() throws Exception {
        AudioEngine e = build();
        e.nativeSetAudioParams(e.handle(), -5, -5, -5, -5, -5, -5, -5, 0, -5, 0);
        assertEquals(0, e.nativeEngineStart(e.handle(), AudioEngine.MODE_TALK));
        e.nativeEngineStop(e.handle());
        assertTrue(log(), log().contains("use AudioConfig ch=1, rate=48000"));
        e.nativeSetAudioParams(e.handle(), 0, 0, 0, 0, 0, 0, 0, 16000, 2, 16000);
        assertEquals(0, e.nativeEngineStart(e.handle(), AudioEngine.MODE_TALK));
        e.nativeEngineStop(e.handle());
        assertTrue(log(), log().contains("use AudioConfig ch=2, rate=16000"));
    }

    @Test
    public void secondSinkKeepsTheFirst() throws Exception {
        AudioEngine e = build();
        AudioStream uplink = e.getInputStream();
        CountingSink first = new CountingSink();
        CountingSink second = new CountingSink();
        uplink.nativeSetAudioSink(uplink.handle(), first, ByteBuffer.allocateDirect(2048), 77);
        uplink.nativeSetAudioSink(uplink.handle(), second, ByteBuffer.allocateDirect(2048), 78);
        assertEquals(0, e.nativeEngineStart(e.handle(), AudioEngine.MODE_TALK));
        assertTrue(first.some.await(10, TimeUnit.SECONDS));
        e.nativeEngineStop(e.handle());
        assertEquals(77, first.lastId.get());
        assertEquals(0, second.packets.get());
    }

    @Test
    public void recordObserverChangesWhatIsSent() throws Exception {
        AudioEngine e = build();
        e.nativeSetAudioParams(e.handle(), 0, 3, 1, 3, 0, 0, 0, 16000, 1, 16000);
        RewritingRecorder recorder = new RewritingRecorder();
        e.nativeSetRecordDataObsever(e.handle(), recorder, recorder.buffer, 5, 16000, 1, 0);
        AudioStream uplink = e.getInputStream();
        SampleSink sink = new SampleSink();
        uplink.nativeSetAudioSink(uplink.handle(), sink, sink.buffer, 6);
        assertEquals(0, e.nativeEngineStart(e.handle(), AudioEngine.MODE_TALK));
        assertTrue(recorder.some.await(10, TimeUnit.SECONDS));
        assertTrue(sink.some.await(10, TimeUnit.SECONDS));
        e.nativeEngineStop(e.handle());
        assertEquals(1234, sink.lastSample.get());
    }

    @Test
    public void sourceWritesAndDeleteFreesItsObserver() throws Exception {
        AudioEngine e = build();
        AudioStream downlink = e.getOutputStream();
        AudioSource source = downlink.createFileSource();
        assertNotNull(source);
        source.nativeSetDecodeParam(source.handle(), 16000, 1);
        source.nativeSetEventObserver(source.handle(), new Events(), 200, 9);
        assertEquals(0, e.nativeEngineStart(e.handle(), AudioEngine.MODE_LISTEN));
        assertEquals(0, source.nativeSourceStart(source.handle()));
        assertTrue(source.nativeSourceIsStart(source.handle()));
        ByteBuffer pcm = ByteBuffer.allocateDirect(320);
        assertNotEquals(-1, source.nativeSourceWrite(source.handle(), pcm, 320));
        // More than the buffer holds is refused.
        assertEquals(-1, source.nativeSourceWrite(source.handle(), pcm, 640));
        source.nativeAdjustVolume(source.handle(), 150.7f);
        source.nativeSourceStop(source.handle());
        source.nativeSourceDelete(source.handle());
        e.nativeEngineStop(e.handle());
        assertTrue(androidLog().contains("~EventObserverImpl"));
    }

    @Test
    public void deletingTheEngineFreesItsObservers() throws Exception {
        AudioEngine e = build();
        AudioStream uplink = e.getInputStream();
        uplink.nativeSetAudioSink(uplink.handle(), new CountingSink(), ByteBuffer.allocateDirect(2048), 1);
        e.nativeSetRecordEventObsever(e.handle(), new Events(), 100, 2);
        assertEquals(0, e.nativeEngineStart(e.handle(), AudioEngine.MODE_TALK));
        long handle = e.handle();
        e.nativeEngineDelete(handle);
        engine = null;
        assertTrue(androidLog().contains("~DataObserverImpl"));
        assertTrue(androidLog().contains("~EventObserverImpl"));
        // The handle of a deleted engine does nothing.
        assertEquals(-1, e.nativeEngineStart(handle, 1));
        // A new engine is built on the next request.
        build();
    }
}

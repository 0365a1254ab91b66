package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;

import com.kivaudio.sdk.channel.ChannelEngine;
import java.nio.file.Path;
import org.junit.Test;

/**
 * The process-wide natives of ChannelEngine, called the way an application calls them before it
 * builds an engine. Run under -Xcheck:jni, where any misuse of JNI in them is reported.
 */
public class ProcessNativesTest {
    @Test
    public void loadingChannelEngineLoadsTheLibrary() throws Exception {
        Class<?> engine = Class.forName("com.kivaudio.sdk.channel.ChannelEngine", true,
                ProcessNativesTest.class.getClassLoader());
        assertEquals(ChannelEngine.class, engine);
        // A second load request from another class finds the library already loaded.
        System.loadLibrary("KivAudio");
    }

    @Test
    public void versionTextIsTheLibrarysVersion() {
        assertEquals("V_VIDEO_1.6.2", ChannelEngine.GetKivVersion());
    }

    @Test
    public void logLevelAcceptsAnyValue() {
        int[] levels = {0, 1, 2, 3, 4, 5, 6, 7, -1, Integer.MIN_VALUE, Integer.MAX_VALUE};
        for (int level : levels) {
            ChannelEngine.SetLogLevel(level);
        }
        ChannelEngine.SetLogLevel(2);
    }

    @Test
    public void logFileAcceptsAnyPathAndSize() {
        Path dir = HostPlatform.scratchDir();
        Path log = dir.resolve("kiv.log");
        Object[][] calls = {
            {log.toString(), 512},
            {dir.resolve("journal-\u65e5\u5fd7-\u00e9t\u00e9.log").toString(), 64},
            {log.toString(), 0},
            {log.toString(), -1},
            {log.toString(), Integer.MAX_VALUE},
            {"", 512},
            {null, 512},
        };
        for (Object[] call : calls) {
            ChannelEngine.SetLogFile((String) call[0], (Integer) call[1]);
        }
        // The file belongs to the next engine that is built; naming it creates nothing yet.
        assertFalse(log.toFile().exists());
    }

    @Test
    public void deviceSettersAcceptAnyValue() {
        int[] values = {0, 1, 256, 8000, 16000, 44100, 48000, -1, Integer.MIN_VALUE,
            Integer.MAX_VALUE};
        for (int value : values) {
            ChannelEngine.setDeviceSampleRate(value);
            ChannelEngine.setInputBufferSize(value);
            ChannelEngine.setOutputBufferSize(value);
        }
        for (boolean flag : new boolean[] {true, false}) {
            ChannelEngine.setLowLatencySupported(flag);
            ChannelEngine.setEffectChecked(flag);
        }
        // Back to the defaults for whatever runs after this in the same VM.
        ChannelEngine.setDeviceSampleRate(16000);
        ChannelEngine.setInputBufferSize(256);
        ChannelEngine.setOutputBufferSize(256);
    }
}

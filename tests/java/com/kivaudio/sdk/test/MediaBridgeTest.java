package com.kivaudio.sdk.test;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;

import java.nio.ByteBuffer;
import java.util.List;
import org.junit.Test;

/**
 * The PCM and picture bridges driven as the audio and video engines drive them: frames pass through
 * the application's direct buffer (or over the frame's own memory) to the ChannelEngine object's
 * methods, and come back only when the application says it changed them.
 */
public class MediaBridgeTest {
    private static final byte[] FRAME = {1, 2, 3, 4, 5, 6};

    @Test
    public void pcmFramesPassThroughTheApplicationsBuffer() {
        String[] methods = {"recordOnData", "playbackOnData", "earMonitorOnData", "externalPlaybackOnData"};
        for (String method : methods) {
            for (boolean change : new boolean[] {false, true}) {
                ByteBuffer buffer = ByteBuffer.allocateDirect(8);
                RecordingChannelEngine engine = new RecordingChannelEngine(buffer);
                engine.changeWhatArrives(change);
                byte[] frame = FRAME.clone();

                int result = ChannelBridgeProbe.driveAudioFrame(engine, method, buffer, frame, -99L);

                String what = method + (change ? " changing" : " reading");
                assertEquals(what, change ? 1 : 0, result);
                assertEquals(what, List.of(method + "(6, -99: 1 2 3 4 5 6)"), engine.calls());
                assertArrayEquals(what, change ? new byte[] {2, 3, 4, 5, 6, 7} : FRAME, frame);
            }
        }
    }

    @Test
    public void aFrameLargerThanTheBufferIsSkipped() {
        ByteBuffer buffer = ByteBuffer.allocateDirect(4);
        RecordingChannelEngine engine = new RecordingChannelEngine(buffer);
        engine.changeWhatArrives(true);
        byte[] frame = FRAME.clone();

        assertEquals(0, ChannelBridgeProbe.driveAudioFrame(engine, "recordOnData", buffer, frame, 1L));
        assertEquals(List.of(), engine.calls());
        assertArrayEquals(FRAME, frame);
    }

    @Test
    public void noBridgeWithoutADirectBufferOrTheMethod() {
        ByteBuffer heap = ByteBuffer.allocate(64);
        RecordingChannelEngine engine = new RecordingChannelEngine(heap);
        assertEquals(-1, ChannelBridgeProbe.driveAudioFrame(engine, "recordOnData", heap, FRAME.clone(), 1L));
        ByteBuffer direct = ByteBuffer.allocateDirect(64);
        assertEquals(-1, ChannelBridgeProbe.driveAudioFrame(engine, "noSuchOnData", direct, FRAME.clone(), 1L));
        assertEquals(-1, ChannelBridgeProbe.driveAudioFrame(new Object(), "recordOnData", direct, FRAME.clone(), 1L));
    }

    @Test
    public void picturesReachJavaOverTheirPlanes() {
        Object[][] cases = {
            // render, uid, type, width, height, the call
            {false, 0, 0, 4, 4, "onCaptureVideoFrame(0, 4x4, strides 4/2/2, y true/16/1, u true/4/2, v true/4/3, 90, "
                    + "123456789012)"},
            {true, 77, 0, 6, 2, "onRenderVideoFrame(77, 0, 6x2, strides 6/3/3, y true/12/1, u true/3/2, v true/3/3, "
                    + "90, 123456789012)"},
            {true, -5, 2, 3, 2, "onRenderVideoFrame(-5, 2, 3x2, strides 12/0/0, y true/24/1, u true/0, v true/0, 90, "
                    + "123456789012)"},
            {false, 0, 2, 1, 1, "onCaptureVideoFrame(2, 1x1, strides 4/0/0, y true/4/1, u true/0, v true/0, 90, "
                    + "123456789012)"},
        };
        for (Object[] c : cases) {
            for (boolean change : new boolean[] {false, true}) {
                RecordingChannelEngine engine = new RecordingChannelEngine(null);
                engine.changeWhatArrives(change);
                int result = ChannelBridgeProbe.driveVideoFrame(engine, (Boolean) c[0], (Integer) c[1],
                        (Integer) c[2], (Integer) c[3], (Integer) c[4]);
                assertEquals(c[5] + (change ? " changing" : ""), change ? 11 : 0, result);
                assertEquals(List.of(c[5]), engine.calls());
            }
        }
    }
}

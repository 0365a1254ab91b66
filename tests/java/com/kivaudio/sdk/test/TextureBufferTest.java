package com.kivaudio.sdk.test;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;

import com.kivaudio.sdk.video.TextureBufferImpl;
import com.kivaudio.sdk.video.VideoFrame;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.BeforeClass;
import org.junit.Test;

/** The SDK's texture buffer as an application holds it, over the real library. */
public class TextureBufferTest {
    private static final float[] IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    private static final float[] MIRROR = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1};

    @BeforeClass
    public static void loadLibrary() {
        System.loadLibrary("KivAudio");
    }

    @Test
    public void refusesWhatCannotBeAPicture() {
        VideoFrame.TextureBuffer.Type rgb = VideoFrame.TextureBuffer.Type.RGB;
        assertThrows(IllegalArgumentException.class, () -> new TextureBufferImpl(0, 10, rgb, 1, null, null));
        assertThrows(IllegalArgumentException.class, () -> new TextureBufferImpl(10, -1, rgb, 1, null, null));
        assertThrows(IllegalArgumentException.class, () -> new TextureBufferImpl(10, 10, null, 1, null, null));
        assertThrows(IllegalArgumentException.class,
                () -> new TextureBufferImpl(10, 10, rgb, 1, new float[15], null));
    }

    @Test
    public void keepsItsOwnMatrixAndTellsItsType() {
        float[] matrix = MIRROR.clone();
        TextureBufferImpl buffer = new TextureBufferImpl(64, 48, VideoFrame.TextureBuffer.Type.OES, 7, matrix, null);
        matrix[0] = 5;
        assertArrayEquals(MIRROR, buffer.getTransformMatrix(), 0f);
        buffer.getTransformMatrix()[0] = 9;
        assertArrayEquals(MIRROR, buffer.getTransformMatrix(), 0f);
        assertEquals(0x8D65, buffer.getType().getGlTarget());
        assertEquals(7, buffer.getTextureId());
        assertEquals(64, buffer.getWidth());
        assertEquals(48, buffer.getHeight());
        TextureBufferImpl plain = new TextureBufferImpl(2, 2, VideoFrame.TextureBuffer.Type.RGB, 1, null, null);
        assertArrayEquals(IDENTITY, plain.getTransformMatrix(), 0f);
        assertEquals(0x0DE1, plain.getType().getGlTarget());
    }

    @Test
    public void theLastReleaseGivesTheTextureBack() {
        AtomicInteger released = new AtomicInteger();
        TextureBufferImpl buffer =
                new TextureBufferImpl(2, 2, VideoFrame.TextureBuffer.Type.RGB, 1, null, released::incrementAndGet);
        buffer.retain();
        buffer.release();
        assertEquals(0, released.get());
        buffer.release();
        assertEquals(1, released.get());
    }

    @Test
    public void readingBackWithoutTheTexturesContextFailsClearly() {
        TextureBufferImpl buffer = new TextureBufferImpl(16, 16, VideoFrame.TextureBuffer.Type.RGB, 1, null, null);
        IllegalStateException e = assertThrows(IllegalStateException.class, buffer::toI420);
        assertEquals(true, e.getMessage().contains("EGL context"));
    }
}

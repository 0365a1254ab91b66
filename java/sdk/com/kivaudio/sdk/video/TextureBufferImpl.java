package com.kivaudio.sdk.video;

import java.util.Arrays;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The SDK's texture buffer: an application texture with its type, transform matrix and size. The
 * texture stays the application's; {@code releaseCallback} runs once the last reference is released.
 */
public final class TextureBufferImpl implements VideoFrame.TextureBuffer {
    private static final float[] IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    private final int width;
    private final int height;
    private final Type type;
    private final int id;
    private final float[] transformMatrix;
    private final Runnable releaseCallback;
    private final AtomicInteger refCount = new AtomicInteger(1);

    /** {@code transformMatrix} null means identity. */
    public TextureBufferImpl(int width, int height, Type type, int id, float[] transformMatrix,
            Runnable releaseCallback) {
        if (width <= 0 || height <= 0) {
            throw new IllegalArgumentException("bad size " + width + "x" + height);
        }
        if (type == null) {
            throw new IllegalArgumentException("type is null");
        }
        if (transformMatrix != null && transformMatrix.length != 16) {
            throw new IllegalArgumentException("the transform matrix has 16 values");
        }
        this.width = width;
        this.height = height;
        this.type = type;
        this.id = id;
        this.transformMatrix = transformMatrix == null ? IDENTITY.clone() : transformMatrix.clone();
        this.releaseCallback = releaseCallback;
    }

    @Override
    public Type getType() {
        return type;
    }

    @Override
    public int getTextureId() {
        return id;
    }

    @Override
    public float[] getTransformMatrix() {
        return transformMatrix.clone();
    }

    @Override
    public int getWidth() {
        return width;
    }

    @Override
    public int getHeight() {
        return height;
    }

    /** Reads the texture back; the texture's EGL context must be current on this thread. */
    @Override
    public VideoFrame.I420Buffer toI420() {
        JavaI420Buffer picture = nativeToI420(id, type == Type.OES, transformMatrix, width, height);
        if (picture == null) {
            throw new IllegalStateException("texture " + id + " could not be read back (is its EGL context current?)");
        }
        return picture;
    }

    @Override
    public void retain() {
        refCount.incrementAndGet();
    }

    @Override
    public void release() {
        if (refCount.decrementAndGet() == 0 && releaseCallback != null) {
            releaseCallback.run();
        }
    }

    @Override
    public String toString() {
        return "TextureBufferImpl(" + type + " " + id + ", " + width + "x" + height + ", "
                + Arrays.toString(transformMatrix) + ")";
    }

    private static native JavaI420Buffer nativeToI420(int id, boolean oes, float[] transformMatrix, int width,
            int height);
}

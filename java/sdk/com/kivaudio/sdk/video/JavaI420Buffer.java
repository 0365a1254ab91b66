package com.kivaudio.sdk.video;

import java.nio.ByteBuffer;

/** An I420 picture in Java-owned direct memory, packed (strides width and (width + 1) / 2). */
public final class JavaI420Buffer implements VideoFrame.I420Buffer {
    private final int width;
    private final int height;
    private final ByteBuffer y;
    private final ByteBuffer u;
    private final ByteBuffer v;
    private final int strideY;
    private final int strideUV;

    private JavaI420Buffer(int width, int height) {
        this.width = width;
        this.height = height;
        this.strideY = width;
        this.strideUV = (width + 1) / 2;
        int chromaHeight = (height + 1) / 2;
        this.y = ByteBuffer.allocateDirect(strideY * height);
        this.u = ByteBuffer.allocateDirect(strideUV * chromaHeight);
        this.v = ByteBuffer.allocateDirect(strideUV * chromaHeight);
    }

    /** A zeroed picture of the given size. */
    public static JavaI420Buffer allocate(int width, int height) {
        if (width <= 0 || height <= 0) {
            throw new IllegalArgumentException("bad size " + width + "x" + height);
        }
        return new JavaI420Buffer(width, height);
    }

    @Override
    public int getWidth() {
        return width;
    }

    @Override
    public int getHeight() {
        return height;
    }

    @Override
    public ByteBuffer getDataY() {
        return y.duplicate();
    }

    @Override
    public ByteBuffer getDataU() {
        return u.duplicate();
    }

    @Override
    public ByteBuffer getDataV() {
        return v.duplicate();
    }

    @Override
    public int getStrideY() {
        return strideY;
    }

    @Override
    public int getStrideU() {
        return strideUV;
    }

    @Override
    public int getStrideV() {
        return strideUV;
    }

    @Override
    public VideoFrame.I420Buffer toI420() {
        return this;
    }

    // Java-owned memory: the collector frees it once nobody holds the buffer.
    @Override
    public void retain() {}

    @Override
    public void release() {}
}

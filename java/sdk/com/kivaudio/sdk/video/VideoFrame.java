package com.kivaudio.sdk.video;

import java.nio.ByteBuffer;

/** One picture: its buffer, the clockwise rotation needed to show it upright, and its time. */
public class VideoFrame {
    /** Picture memory. */
    public interface Buffer {
        int getWidth();

        int getHeight();

        /** The picture as planar I420 (the buffer itself when it is one). */
        I420Buffer toI420();

        void retain();

        void release();
    }

    /** Planar YUV 4:2:0 over direct byte buffers. */
    public interface I420Buffer extends Buffer {
        ByteBuffer getDataY();

        ByteBuffer getDataU();

        ByteBuffer getDataV();

        int getStrideY();

        int getStrideU();

        int getStrideV();
    }

    /**
     * A picture in an OpenGL ES texture of the application's EGL context, in GL orientation (texture
     * coordinate (0, 0) is the picture's bottom-left corner). Its {@code toI420()} reads the texture
     * back and must be called on a thread where that context is current.
     */
    public interface TextureBuffer extends Buffer {
        enum Type {
            /** GL_TEXTURE_EXTERNAL_OES: a camera or decoder surface. */
            OES(0x8D65),
            /** GL_TEXTURE_2D. */
            RGB(0x0DE1);

            private final int glTarget;

            Type(int glTarget) {
                this.glTarget = glTarget;
            }

            public int getGlTarget() {
                return glTarget;
            }
        }

        Type getType();

        int getTextureId();

        /**
         * Column-major 4 x 4 matrix that maps unit texture coordinates to the coordinates the texture is
         * sampled at (as SurfaceTexture.getTransformMatrix gives it); 16 values.
         */
        float[] getTransformMatrix();
    }

    private final Buffer buffer;
    private final int rotation;
    private final long timestampNs;

    public VideoFrame(Buffer buffer, int rotation, long timestampNs) {
        if (buffer == null) {
            throw new IllegalArgumentException("buffer is null");
        }
        if (rotation % 90 != 0) {
            throw new IllegalArgumentException("rotation must be a multiple of 90");
        }
        this.buffer = buffer;
        this.rotation = rotation;
        this.timestampNs = timestampNs;
    }

    public Buffer getBuffer() {
        return buffer;
    }

    /** Degrees clockwise: 0, 90, 180 or 270. */
    public int getRotation() {
        return rotation;
    }

    public long getTimestampNs() {
        return timestampNs;
    }

    /** Width once the rotation is applied. */
    public int getRotatedWidth() {
        return rotation % 180 == 0 ? buffer.getWidth() : buffer.getHeight();
    }

    /** Height once the rotation is applied. */
    public int getRotatedHeight() {
        return rotation % 180 == 0 ? buffer.getHeight() : buffer.getWidth();
    }

    public void retain() {
        buffer.retain();
    }

    public void release() {
        buffer.release();
    }
}

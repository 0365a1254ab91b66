package com.kivaudio.sdk.test;

import com.kivaudio.sdk.video.JavaI420Buffer;
import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * Pictures that carry their own frame index: a moving, textured gradient with the index in the top
 * rows as 16 black or white blocks, so that the receiving side can tell which frame it shows and
 * compare it with the one sent under that index.
 */
public final class IndexedPictures {
    public static final int WIDTH = 640;
    public static final int HEIGHT = 480;
    public static final int FPS = 15;
    static final int CODE_ROWS = 16;
    static final int CODE_BITS = 16;

    private IndexedPictures() {}

    /** The luma plane of frame `index` (WIDTH x HEIGHT, no padding). */
    public static byte[] luma(int index) {
        byte[] y = new byte[WIDTH * HEIGHT];
        for (int r = 0; r < HEIGHT; ++r) {
            for (int c = 0; c < WIDTH; ++c) {
                int v;
                if (r < CODE_ROWS) {
                    int bit = c / (WIDTH / CODE_BITS);
                    v = ((index >> bit) & 1) != 0 ? 235 : 16;
                } else {
                    v = 40 + ((c + 3 * index) % 160) / 2 + ((r / 8 + c / 8 + index / 4) % 2) * 60
                            + (int) (20 * Math.sin((r + index) * 0.05));
                }
                y[r * WIDTH + c] = (byte) Math.max(0, Math.min(255, v));
            }
        }
        return y;
    }

    /** Frame `index` as a buffer for an external video source: its luma, grey chroma. */
    public static JavaI420Buffer frame(int index) {
        byte[] grey = new byte[(WIDTH / 2) * (HEIGHT / 2)];
        Arrays.fill(grey, (byte) 128);
        JavaI420Buffer buffer = JavaI420Buffer.allocate(WIDTH, HEIGHT);
        fill(buffer.getDataY(), buffer.getStrideY(), luma(index), WIDTH, HEIGHT);
        fill(buffer.getDataU(), buffer.getStrideU(), grey, WIDTH / 2, HEIGHT / 2);
        fill(buffer.getDataV(), buffer.getStrideV(), grey, WIDTH / 2, HEIGHT / 2);
        return buffer;
    }

    private static void fill(ByteBuffer plane, int stride, byte[] data, int width, int height) {
        for (int r = 0; r < height; ++r) {
            plane.position(r * stride);
            plane.put(data, r * width, width);
        }
        plane.rewind();
    }

    /** The index a shown luma plane of WIDTH x HEIGHT carries. */
    public static int indexOf(ByteBuffer y, int stride) {
        return indexOf(y, stride, WIDTH, HEIGHT);
    }

    /**
     * The index a shown luma plane carries, also when the sender scaled the picture down: each block
     * is read by its mean, away from its edges.
     */
    public static int indexOf(ByteBuffer y, int stride, int width, int height) {
        int index = 0;
        int block = width / CODE_BITS;
        int rows = CODE_ROWS * height / HEIGHT;
        int rowMargin = rows / 4;
        int columnMargin = block / 5;
        for (int bit = 0; bit < CODE_BITS; ++bit) {
            long sum = 0;
            int n = 0;
            for (int r = rowMargin; r < rows - rowMargin; ++r) {
                for (int c = bit * block + columnMargin; c < (bit + 1) * block - columnMargin; ++c) {
                    sum += y.get(r * stride + c) & 0xFF;
                    ++n;
                }
            }
            if (n > 0 && sum / n > 128) {
                index |= 1 << bit;
            }
        }
        return index;
    }

    /** PSNR in dB of a shown luma plane against the one sent, below the index rows. */
    public static double psnr(ByteBuffer y, int stride, byte[] sent) {
        double sq = 0;
        int n = 0;
        for (int r = CODE_ROWS; r < HEIGHT; ++r) {
            for (int c = 0; c < WIDTH; ++c) {
                int d = (y.get(r * stride + c) & 0xFF) - (sent[r * WIDTH + c] & 0xFF);
                sq += d * d;
                ++n;
            }
        }
        double mse = sq / n;
        return mse <= 1e-9 ? 99.0 : 10 * Math.log10(255.0 * 255.0 / mse);
    }
}

package com.kivaudio.sdk.test;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;

/**
 * A signal that shows every lost 20 ms of audio: a tone that changes its pitch every 20 ms (never
 * to the same pitch twice in a row). Where a packet is lost and concealed, the concealment goes on
 * with the previous pitch or fades, so that step no longer carries its own pitch.
 *
 * <p>{@code ToneSteps write WAV RATE SECONDS} writes the signal (16-bit mono).
 * {@code ToneSteps count SENT_WAV HEARD_WAV [FROM TO]} finds the steps (from step FROM up to TO) in what was heard (aligned in blocks of
 * half a second, so the playout may drift) and prints {@code steps N matching M}; with
 * {@code -DtoneSteps.blocks=true} also each block's count and offset.
 */
public final class ToneSteps {
    private static final double[] PITCHES = {430, 610, 790, 970, 1150, 1330, 1510, 1690, 1870, 2050, 2230, 2410};
    private static final int HOP = 40;

    private ToneSteps() {}

    public static void main(String[] args) throws IOException {
        if (args.length == 4 && args[0].equals("write")) {
            int rate = Integer.parseInt(args[2]);
            writeWav(Paths.get(args[1]), signal(rate, Integer.parseInt(args[3])), rate);
        } else if ((args.length == 3 || args.length == 5) && args[0].equals("count")) {
            int[] sentRate = new int[1];
            int[] heardRate = new int[1];
            short[] sent = readWav(Paths.get(args[1]), sentRate);
            short[] heard = readWav(Paths.get(args[2]), heardRate);
            if (sentRate[0] != heardRate[0]) {
                throw new IOException("rates differ: " + sentRate[0] + " and " + heardRate[0]);
            }
            int steps = sent.length / step(sentRate[0]);
            int from = args.length == 5 ? Integer.parseInt(args[3]) : 0;
            int to = args.length == 5 ? Math.min(steps, Integer.parseInt(args[4])) : steps;
            System.out.println("steps " + (to - from) + " matching " + matching(sequence(steps), from, to, heard, sentRate[0]));
        } else {
            System.err.println("usage: ToneSteps write WAV RATE SECONDS | count SENT_WAV HEARD_WAV [FROM TO]");
            System.exit(2);
        }
    }

    private static int step(int rate) { return rate / 50; }

    /** The pitch of each step: a fixed pseudo-random walk without repeats. */
    private static int[] sequence(int steps) {
        int[] s = new int[steps];
        long x = 12345;
        for (int i = 0; i < steps; i++) {
            do {
                x = (x * 48271) % 2147483647;
                s[i] = (int) (x % PITCHES.length);
            } while (i > 0 && s[i] == s[i - 1]);
        }
        return s;
    }

    private static short[] signal(int rate, int seconds) {
        int n = step(rate);
        int steps = seconds * 50;
        int[] seq = sequence(steps);
        short[] out = new short[steps * n];
        for (int i = 0; i < steps; i++) {
            for (int j = 0; j < n; j++) {
                out[i * n + j] = (short) (9000 * Math.sin(2 * Math.PI * PITCHES[seq[i]] * j / rate));
            }
        }
        return out;
    }

    /** The pitch that dominates `length` samples from `from`, or -1 for silence or no clear pitch. */
    private static int dominant(short[] x, int from, int length, int rate) {
        double best = 0;
        double second = 0;
        int which = -1;
        double energy = 0;
        for (int i = 0; i < length; i++) {
            energy += (double) x[from + i] * x[from + i];
        }
        for (int p = 0; p < PITCHES.length; p++) {
            double w = 2 * Math.PI * PITCHES[p] / rate;
            double c = 2 * Math.cos(w);
            double s1 = 0;
            double s2 = 0;
            for (int i = 0; i < length; i++) {
                double s0 = x[from + i] + c * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            double power = s1 * s1 + s2 * s2 - c * s1 * s2;
            if (power > best) {
                second = best;
                best = power;
                which = p;
            } else if (power > second) {
                second = power;
            }
        }
        // A clear pitch: well above the rest and carrying a good part of the window's energy.
        if (energy < length * 300.0 * 300.0 || best < 4 * second || best < 0.25 * energy * length / 2) {
            return -1;
        }
        return which;
    }

    private static int matching(int[] seq, int from, int to, short[] heard, int rate) {
        int n = step(rate);
        int window = n / 2;
        int positions = (heard.length - window) / HOP;
        if (positions <= 0) {
            return 0;
        }
        int[] dom = new int[positions];
        for (int p = 0; p < positions; p++) {
            dom[p] = dominant(heard, p * HOP, window, rate);
        }
        // Each step is judged on its middle half, at the offset (in hops) that fits its block best.
        int middle = n / 4;
        int block = 25;
        int total = 0;
        int previous = -1;
        for (int first = from; first < to; first += block) {
            int last = Math.min(to, first + block);
            int lo = 0;
            int hi = positions;
            if (previous >= 0) {
                lo = Math.max(0, previous - 4000 / HOP);
                hi = Math.min(positions, previous + 4000 / HOP);
            }
            int bestOffset = -1;
            int bestCount = -1;
            for (int offset = lo; offset < hi; offset++) {
                int count = 0;
                for (int k = first; k < last; k++) {
                    int p = offset + (k * n + middle) / HOP;
                    if (p < positions && dom[p] == seq[k]) {
                        count++;
                    }
                }
                if (count > bestCount) {
                    bestCount = count;
                    bestOffset = offset;
                }
            }
            previous = bestOffset;
            total += Math.max(bestCount, 0);
            if (Boolean.getBoolean("toneSteps.blocks")) {
                System.err.println("steps " + first + "-" + (last - 1) + ": " + bestCount + " at " + bestOffset * HOP);
            }
        }
        return total;
    }

    private static short[] readWav(Path path, int[] rate) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(path)).order(ByteOrder.LITTLE_ENDIAN);
        b.position(12);
        short[] samples = new short[0];
        while (b.remaining() >= 8) {
            int id = b.getInt();
            int size = b.getInt();
            int start = b.position();
            if (id == 0x20746d66) { // "fmt "
                b.getShort();
                if (b.getShort() != 1) {
                    throw new IOException(path + ": not mono");
                }
                rate[0] = b.getInt();
            } else if (id == 0x61746164) { // "data"
                int count = Math.min(size, b.remaining()) / 2;
                samples = new short[count];
                b.asShortBuffer().get(samples);
            }
            b.position(Math.min(b.limit(), start + size + (size & 1)));
        }
        return samples;
    }

    private static void writeWav(Path path, short[] samples, int rate) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(44 + 2 * samples.length).order(ByteOrder.LITTLE_ENDIAN);
        b.putInt(0x46464952).putInt(36 + 2 * samples.length).putInt(0x45564157);
        b.putInt(0x20746d66).putInt(16).putShort((short) 1).putShort((short) 1).putInt(rate).putInt(2 * rate)
                .putShort((short) 2).putShort((short) 16);
        b.putInt(0x61746164).putInt(2 * samples.length);
        b.asShortBuffer().put(samples);
        Files.write(path, Arrays.copyOf(b.array(), b.capacity()));
    }
}

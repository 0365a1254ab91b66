import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * What a listener got of what a talker said: the recordings are lined up on the one clock both
 * sound devices note their first sample on, the mouth-to-ear delay is the peak of their
 * cross-correlation, and the talker's speech is then compared 10 ms frame by 10 ms frame.
 */
final class CallAnalysis {
    private CallAnalysis() {}

    /** A mono 16-bit recording. */
    static final class Recording {
        final short[] samples;
        final int rate;

        Recording(short[] samples, int rate) {
            this.samples = samples;
            this.rate = rate;
        }
    }

    /** Reads a 16-bit PCM WAV file; several channels are reduced to the first. */
    static Recording readWav(Path path) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(path)).order(ByteOrder.LITTLE_ENDIAN);
        if (b.remaining() < 12 || b.getInt(0) != 0x46464952 || b.getInt(8) != 0x45564157) {
            throw new IOException("not a WAV file: " + path);
        }
        int channels = 0;
        int rate = 0;
        int bits = 0;
        int at = 12;
        while (at + 8 <= b.limit()) {
            int id = b.getInt(at);
            long size = b.getInt(at + 4) & 0xffffffffL;
            int body = at + 8;
            if (id == 0x20746d66 && size >= 16 && body + 16 <= b.limit()) {  // "fmt "
                channels = b.getShort(body + 2);
                rate = b.getInt(body + 4);
                bits = b.getShort(body + 14);
            } else if (id == 0x61746164) {  // "data"
                if (channels < 1 || rate <= 0 || bits != 16) {
                    throw new IOException("not 16-bit PCM: " + path);
                }
                int bytes = (int) Math.min(size, b.limit() - body);
                int frames = bytes / (2 * channels);
                short[] s = new short[frames];
                for (int i = 0; i < frames; i++) {
                    s[i] = b.getShort(body + 2 * i * channels);
                }
                return new Recording(s, rate);
            }
            at = body + (int) size + (int) (size & 1);
        }
        throw new IOException("no sound in " + path);
    }

    static void writeWav(Path path, short[] samples, int rate) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(44 + 2 * samples.length).order(ByteOrder.LITTLE_ENDIAN);
        b.putInt(0x46464952).putInt(36 + 2 * samples.length).putInt(0x45564157);
        b.putInt(0x20746d66).putInt(16).putShort((short) 1).putShort((short) 1).putInt(rate).putInt(2 * rate)
                .putShort((short) 2).putShort((short) 16);
        b.putInt(0x61746164).putInt(2 * samples.length);
        for (short s : samples) {
            b.putShort(s);
        }
        Files.write(path, b.array());
    }

    /**
     * The monotonic time (us) of the first sample of the last recorder ("capture") or player
     * ("play") a device file notes; -1 when there is none.
     */
    static long lastStart(Path times, String what) throws IOException {
        if (!Files.exists(times)) {
            return -1;
        }
        long last = -1;
        List<String> lines = Files.readAllLines(times);
        for (String line : lines) {
            String[] f = line.trim().split(" ");
            if (f.length >= 2 && f[0].equals(what)) {
                last = Long.parseLong(f[1]);
            }
        }
        return last;
    }

    /** One direction of the call. */
    static final class Result {
        int rate;
        double sentSeconds;       // of speech (active frames) in the talker's turn
        double heardSeconds;      // active frames that arrived matching
        int activeFrames;
        int missingFrames;        // active frames lost, concealed or otherwise not matching
        int longestGapMs;         // the longest run of missing active frames (silent frames between do not end it)
        int windows;              // one-second windows with speech in them
        int windowsMatching;
        double delayMs = Double.NaN;       // at the peak of the whole turn
        double delayMedianMs = Double.NaN; // over the matching one-second windows
        double delayMaxMs = Double.NaN;
        double segmentalSnrDb = Double.NaN;
        double logSpectralDistanceDb = Double.NaN;
        boolean timed;            // both devices noted their start: delays are absolute
    }

    private static final double MAX_DELAY_S = 3.0;
    private static final int BLOCK_MS = 200;
    private static final double BLOCK_SLACK_S = 0.04;

    /**
     * Compares {@code sent[from, to)} with what {@code received} holds; captureUs and playUs are
     * the devices' first-sample times (-1 when unknown: delays are then relative to the files).
     */
    static Result analyse(Recording sent, int from, int to, Recording received, long captureUs, long playUs) {
        Result r = new Result();
        int rate = sent.rate;
        r.rate = rate;
        r.timed = captureUs >= 0 && playUs >= 0;
        if (received.rate != rate) {
            return r;
        }
        from = Math.max(0, from);
        to = Math.min(to, sent.samples.length);
        long base = r.timed ? Math.round((captureUs - playUs) * rate / 1e6) : 0;
        int frame = rate / 100;
        double[] s = toDouble(sent.samples, from, to - from);
        double[] rec = toDouble(received.samples, 0, received.samples.length);

        // Frames that carry speech: within 30 dB of the loudest.
        int frames = s.length / frame;
        double[] energy = new double[frames];
        double peak = 0;
        for (int f = 0; f < frames; f++) {
            energy[f] = sumSquares(s, f * frame, frame) / frame;
            peak = Math.max(peak, energy[f]);
        }
        double floor = Math.max(peak * 1e-3, 100.0 * 100.0);
        boolean[] active = new boolean[frames];
        for (int f = 0; f < frames; f++) {
            active[f] = energy[f] > floor;
            if (active[f]) {
                r.activeFrames++;
            }
        }
        r.sentSeconds = r.activeFrames / 100.0;
        if (r.activeFrames == 0) {
            return r;
        }

        // The whole turn's delay: the cross-correlation's peak.
        int maxLag = (int) (MAX_DELAY_S * rate);
        long start = from + base;
        double[] window = slice(rec, start, s.length + maxLag);
        int lag = bestLag(s, window, maxLag);
        r.delayMs = lag * 1000.0 / rate;

        // Then block by block near the delay of the block before, so that a playout that stretched
        // or shrank time to hide a loss does not count as lost speech. What arrived is put back
        // together from the blocks so lined up.
        int block = BLOCK_MS * rate / 1000;
        int slack = (int) (BLOCK_SLACK_S * rate);
        double[] aligned = new double[s.length];
        boolean[] matchedBlock = new boolean[frames];
        List<Double> delays = new ArrayList<>();
        int current = lag;
        for (int bs = 0; bs < s.length; bs += block) {
            int bl = Math.min(block, s.length - bs);
            boolean speech = false;
            for (int f = bs / frame; f < (bs + bl) / frame; f++) {
                speech |= active[f];
            }
            double[] part = Arrays.copyOfRange(s, bs, bs + bl);
            double[] around = slice(rec, start + bs + current - slack, bl + 2 * slack);
            int local = speech ? bestLagDirect(part, around, 2 * slack) : slack;
            double[] got = Arrays.copyOfRange(around, local, local + bl);
            System.arraycopy(got, 0, aligned, bs, bl);
            if (speech && correlation(part, got) >= 0.5) {
                current += local - slack;
                delays.add(current * 1000.0 / rate);
                for (int f = bs / frame; f < (bs + bl) / frame; f++) {
                    matchedBlock[f] = true;
                }
            }
        }
        if (!delays.isEmpty()) {
            double[] d = delays.stream().mapToDouble(Double::doubleValue).sorted().toArray();
            r.delayMedianMs = d[d.length / 2];
            r.delayMaxMs = d[d.length - 1];
        }
        // A second of speech matches when what arrived of it, so lined up, holds its waveform.
        for (int ws = 0; ws < s.length; ws += rate) {
            int wl = Math.min(rate, s.length - ws);
            boolean speech = false;
            for (int f = ws / frame; f < (ws + wl) / frame; f++) {
                speech |= active[f];
            }
            if (!speech) {
                continue;
            }
            r.windows++;
            if (correlation(Arrays.copyOfRange(s, ws, ws + wl), Arrays.copyOfRange(aligned, ws, ws + wl)) >= 0.5) {
                r.windowsMatching++;
            }
        }

        // The level the path gave the speech, so that a louder or softer copy is no error.
        double sr = 0;
        double rr = 0;
        for (int i = 0; i < s.length; i++) {
            sr += s[i] * aligned[i];
            rr += aligned[i] * aligned[i];
        }
        double gain = rr > 0 ? sr / rr : 1;

        double snrSum = 0;
        double lsdSum = 0;
        int fft = Integer.highestOneBit(frame * 2 - 1) << 1;
        int gap = 0;
        for (int f = 0; f < frames; f++) {
            if (!active[f]) {
                continue;
            }
            int o = f * frame;
            double se = 0;
            double ne = 0;
            double ge = 0;
            for (int i = o; i < o + frame; i++) {
                double g = gain * aligned[i];
                se += s[i] * s[i];
                ge += g * g;
                ne += (s[i] - g) * (s[i] - g);
            }
            double snr = 10 * Math.log10(se / Math.max(ne, 1e-9));
            snrSum += Math.max(-10, Math.min(35, snr));
            lsdSum += logSpectralDistance(s, aligned, o, frame, gain, fft);
            // Every speech frame must arrive with no less than 1/30 of its energy; a voiced one
            // (within 15 dB of the loudest) must also keep its waveform. A codec keeps little of an
            // unvoiced frame's waveform, so those are judged by their energy alone.
            boolean voiced = energy[f] > peak * 0.03;
            boolean matches = matchedBlock[f] && ge >= se / 30 && (!voiced
                    || correlation(Arrays.copyOfRange(s, o, o + frame), Arrays.copyOfRange(aligned, o, o + frame)) >= 0.5);
            if (!matches) {
                r.missingFrames++;
                gap++;
                r.longestGapMs = Math.max(r.longestGapMs, gap * 10);
            } else {
                gap = 0;
            }
        }
        r.segmentalSnrDb = snrSum / r.activeFrames;
        r.logSpectralDistanceDb = lsdSum / r.activeFrames;
        r.heardSeconds = (r.activeFrames - r.missingFrames) / 100.0;
        return r;
    }

    private static double[] toDouble(short[] s, int from, int n) {
        double[] d = new double[n];
        for (int i = 0; i < n; i++) {
            d[i] = s[from + i];
        }
        return d;
    }

    /** x[start, start + n), silence where x has nothing. */
    private static double[] slice(double[] x, long start, int n) {
        double[] out = new double[n];
        for (int i = 0; i < n; i++) {
            long j = start + i;
            if (j >= 0 && j < x.length) {
                out[i] = x[(int) j];
            }
        }
        return out;
    }

    private static double sumSquares(double[] x, int from, int n) {
        double e = 0;
        for (int i = from; i < from + n; i++) {
            e += x[i] * x[i];
        }
        return e;
    }

    static double correlation(double[] a, double[] b) {
        double ab = 0;
        double aa = 0;
        double bb = 0;
        for (int i = 0; i < a.length; i++) {
            ab += a[i] * b[i];
            aa += a[i] * a[i];
            bb += b[i] * b[i];
        }
        return aa > 0 && bb > 0 ? ab / Math.sqrt(aa * bb) : 0;
    }

    /** The lag in [0, maxLag] at which {@code y} holds {@code x} best (by FFT). */
    private static int bestLag(double[] x, double[] y, int maxLag) {
        int n = Integer.highestOneBit(Math.max(x.length + y.length, 2) - 1) << 1;
        double[] xr = Arrays.copyOf(x, n);
        double[] xi = new double[n];
        double[] yr = Arrays.copyOf(y, n);
        double[] yi = new double[n];
        fft(xr, xi, false);
        fft(yr, yi, false);
        for (int k = 0; k < n; k++) {
            // conj(X) * Y
            double re = xr[k] * yr[k] + xi[k] * yi[k];
            double im = xr[k] * yi[k] - xi[k] * yr[k];
            yr[k] = re;
            yi[k] = im;
        }
        fft(yr, yi, true);
        int best = 0;
        for (int d = 1; d <= maxLag && d < n; d++) {
            if (yr[d] > yr[best]) {
                best = d;
            }
        }
        return best;
    }

    private static int bestLagDirect(double[] x, double[] y, int maxLag) {
        int best = 0;
        double bestValue = Double.NEGATIVE_INFINITY;
        for (int d = 0; d <= maxLag; d++) {
            double c = 0;
            for (int i = 0; i < x.length; i++) {
                c += x[i] * y[i + d];
            }
            if (c > bestValue) {
                bestValue = c;
                best = d;
            }
        }
        return best;
    }

    private static double logSpectralDistance(double[] s, double[] r, int o, int n, double gain, int size) {
        double[] sr = new double[size];
        double[] si = new double[size];
        double[] rr = new double[size];
        double[] ri = new double[size];
        for (int i = 0; i < n; i++) {
            double w = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / n);
            sr[i] = s[o + i] * w;
            rr[i] = gain * r[o + i] * w;
        }
        fft(sr, si, false);
        fft(rr, ri, false);
        // Spectra are compared over the 50 dB below the sent frame's strongest bin: what lies
        // further down is inaudible beside it and would only weigh the noise suppressor's work.
        int bins = size / 2 + 1;
        double top = 0;
        for (int k = 0; k < bins; k++) {
            top = Math.max(top, sr[k] * sr[k] + si[k] * si[k]);
        }
        double floor = Math.max(top * 1e-5, 1.0);
        double sum = 0;
        for (int k = 0; k < bins; k++) {
            double ps = Math.max(sr[k] * sr[k] + si[k] * si[k], floor);
            double pr = Math.max(rr[k] * rr[k] + ri[k] * ri[k], floor);
            double d = 10 * Math.log10(ps / pr);
            sum += d * d;
        }
        return Math.sqrt(sum / bins);
    }

    /** In-place radix-2 FFT; the inverse is scaled by 1/n. */
    static void fft(double[] re, double[] im, boolean inverse) {
        int n = re.length;
        for (int i = 1, j = 0; i < n; i++) {
            int bit = n >> 1;
            for (; (j & bit) != 0; bit >>= 1) {
                j ^= bit;
            }
            j ^= bit;
            if (i < j) {
                double t = re[i];
                re[i] = re[j];
                re[j] = t;
                t = im[i];
                im[i] = im[j];
                im[j] = t;
            }
        }
        for (int len = 2; len <= n; len <<= 1) {
            double angle = 2 * Math.PI / len * (inverse ? 1 : -1);
            double wr = Math.cos(angle);
            double wi = Math.sin(angle);
            for (int i = 0; i < n; i += len) {
                double cr = 1;
                double ci = 0;
                for (int k = 0; k < len / 2; k++) {
                    int a = i + k;
                    int b = a + len / 2;
                    double tr = re[b] * cr - im[b] * ci;
                    double ti = re[b] * ci + im[b] * cr;
                    re[b] = re[a] - tr;
                    im[b] = im[a] - ti;
                    re[a] += tr;
                    im[a] += ti;
                    double nr = cr * wr - ci * wi;
                    ci = cr * wi + ci * wr;
                    cr = nr;
                }
            }
        }
        if (inverse) {
            for (int i = 0; i < n; i++) {
                re[i] /= n;
                im[i] /= n;
            }
        }
    }
}

import com.kivaudio.sdk.channel.ChannelEngine;
import java.io.BufferedReader;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;

/**
 * Loads the KivAudio library the way an application does, hands it the log file and level, and
 * prints the library's version text.
 *
 * <p>Usage: {@code KivDemo [options] [log file [log level [log size in KB]]]}
 *
 * <p>With KIV_DEMO_LOOPBACK naming the loopback tool (kiv_channel_loopback) it then makes a voice
 * call on the loopback media service the tool runs: two parties, alice and bob, each an engine of
 * its own in a JVM of its own, join one room as talkers. Alice's microphone says the speech
 * recording first while bob listens, then bob's says it while alice listens; each speaker writes
 * a WAV file. A line a second shows what each side's engine reports, and the end shows how much of
 * the speech each side heard and how late.
 *
 * <p>Options: {@code --speech WAV} (the recording the microphones say; KIV_DEMO_SPEECH),
 * {@code --seconds N} (length of the call, default 24: each side talks for 10 s), {@code --loss PERCENT[:BURST]} (the
 * service drops that share of the audio on its way to each listener), {@code --uplink-loss
 * PERCENT[:BURST]} (on its way in from each talker), {@code --music FILE} (alice mixes it into her
 * uplink), {@code --rate 16000|48000}, {@code --audio-mode 0..3} (the engine's audio mode; default 0),
 * {@code --out DIR} (where the WAV files go).
 */
public final class KivDemo {
    private static final String DEFAULT_LOG_FILE = "kiv-demo.log";
    private static final int DEFAULT_LOG_LEVEL = 2;
    private static final int DEFAULT_LOG_SIZE_KB = 512;
    static final String APP_KEY = "kivdemokey1";
    static final String ROOM = "demo";

    private KivDemo() {}

    /** The command line. */
    static final class Options {
        String logFile = DEFAULT_LOG_FILE;
        int logLevel = DEFAULT_LOG_LEVEL;
        int logSizeKb = DEFAULT_LOG_SIZE_KB;
        String speech = System.getenv("KIV_DEMO_SPEECH");
        int seconds = 24;
        String loss = "0";
        String uplinkLoss = "0";
        String music;
        int rate = 16000;
        int audioMode = 0;
        String out;
        // A party of the call (the demo starts two of these).
        String party;
        String dns;
        String peerName;
        int talkers = 2;
        int cycles;
        boolean fec = true;
    }

    public static void main(String[] args) {
        Options o = parse(args);
        ChannelEngine.SetLogFile(o.logFile, o.logSizeKb);
        ChannelEngine.SetLogLevel(o.logLevel);

        if (o.party != null) {
            System.exit(new Party(o).run() ? 0 : 1);
        }

        String version = ChannelEngine.GetKivVersion();
        if (version == null) {
            System.err.println("KivDemo: the library reports no version");
            System.exit(1);
        }
        System.out.println(version);

        String loopback = System.getenv("KIV_DEMO_LOOPBACK");
        if (loopback != null && !loopback.isEmpty()) {
            try {
                System.exit(new DemoCall(loopback, o).run() ? 0 : 1);
            } catch (IOException | InterruptedException e) {
                System.err.println("KivDemo: the call failed: " + e);
                System.exit(1);
            }
        }
    }

    private static Options parse(String[] args) {
        Options o = new Options();
        List<String> positional = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (!a.startsWith("--")) {
                positional.add(a);
                continue;
            }
            if (i + 1 >= args.length) {
                usage(a + " needs a value");
            }
            String v = args[++i];
            switch (a) {
                case "--speech": o.speech = v; break;
                case "--seconds": o.seconds = parseInt(v, "seconds"); break;
                case "--loss": o.loss = checkLoss(v); break;
                case "--uplink-loss": o.uplinkLoss = checkLoss(v); break;
                case "--music": o.music = v; break;
                case "--rate": o.rate = parseInt(v, "rate"); break;
                case "--audio-mode": o.audioMode = parseInt(v, "audio mode"); break;
                case "--out": o.out = v; break;
                case "--party": o.party = v; break;
                case "--dns": o.dns = v; break;
                case "--peer": o.peerName = v; break;
                case "--talkers": o.talkers = parseInt(v, "talkers"); break;
                case "--cycles": o.cycles = parseInt(v, "cycles"); break;
                case "--fec": o.fec = !v.equals("off"); break;
                default: usage("unknown option " + a);
            }
        }
        if (positional.size() > 3) {
            usage("too many arguments");
        }
        if (positional.size() > 0) o.logFile = positional.get(0);
        if (positional.size() > 1) o.logLevel = parseInt(positional.get(1), "log level");
        if (positional.size() > 2) o.logSizeKb = parseInt(positional.get(2), "log size");
        if (o.seconds < 8 || o.seconds > 3600) {
            usage("--seconds takes 8 to 3600");
        }
        if (o.talkers < 2 || o.talkers > 16 || o.cycles < 0) {
            usage("--talkers takes 2 to 16, --cycles 0 or more");
        }
        if (o.rate != 16000 && o.rate != 48000) {
            usage("--rate takes 16000 or 48000");
        }
        if (o.audioMode < 0 || o.audioMode > 3) {
            usage("--audio-mode takes 0 to 3");
        }
        return o;
    }

    private static String checkLoss(String v) {
        String[] f = v.split(":", -1);
        try {
            double p = Double.parseDouble(f[0]);
            int burst = f.length > 1 ? Integer.parseInt(f[1]) : 1;
            if (f.length <= 2 && p >= 0 && p <= 100 && burst >= 1) {
                return v;
            }
        } catch (NumberFormatException e) {
            // reported below
        }
        usage("a loss is PERCENT[:BURST] with PERCENT from 0 to 100: " + v);
        return null;
    }

    // ------------------------------------------------------------------------------------------
    // One party: an engine that joins the room as talker, says what its microphone (the sound
    // device) records and plays what it receives, and reports on stdout:
    //   "joined <uid>", "live <key=value ...>" once a second, "left" and "done".

    /** The engine's callbacks: kept for the party to wait on and to report. */
    public static final class PartyObserver {
        private final List<String> calls = new ArrayList<>();
        final ByteBuffer volumes = ByteBuffer.allocateDirect(12 * 16).order(ByteOrder.nativeOrder());
        final String[] volumeNames = new String[16];
        // The levels of the last report: a talker that fell silent drops out of the list.
        volatile Map<String, Integer> levels = Map.of();
        volatile String net = "txq=- rxq=- uploss=- downloss=- rtt=- jitter=-";

        synchronized void forget() {
            calls.clear();
        }

        private synchronized void seen(String call) {
            calls.add(call);
            notifyAll();
        }

        /** Waits up to 15 s for a callback beginning with {@code prefix} (or finds it came). */
        synchronized boolean await(String prefix) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(15);
            while (calls.stream().noneMatch(c -> c.startsWith(prefix))) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                if (left <= 0) {
                    System.out.println("error no " + prefix + "...) came");
                    return false;
                }
                wait(left);
            }
            return true;
        }

        public void onJoinSuccess(String room, long uid, int role, boolean muted, String userName) {
            seen("onJoinSuccess(" + uid);
        }
        public void onReJoinSuccess(String room, long uid, int role, boolean muted, String userName) {}
        public void onOtherJoin(long uid, int role, boolean muted, String userName) {
            seen("onOtherJoin(" + userName);
        }
        public void onJoinFail(int code, String message) {
            System.out.println("error join failed " + code + " " + message);
            seen("onJoinFail(");
        }
        public void onConnectionBreak() {}
        public void onConnectionLost() { System.out.println("error connection lost"); }
        public void onWarning(int code, String message) {}
        public void onError(int code, String message) { System.out.println("error " + code + " " + message); }
        public void onLeave() { seen("onLeave("); }
        public void onOtherLeave(long uid, int role, String userName) {}
        public void onTalkingVolumeIndication(int count) {
            // The local user's entry and the remote users' entries come in separate reports.
            Map<String, Integer> now = new java.util.TreeMap<>(levels);
            for (int i = 0; i < count && i < volumeNames.length; i++) {
                if (volumes.getInt(12 * i) == 0) {
                    now.clear();
                }
            }
            for (int i = 0; i < count && i < volumeNames.length; i++) {
                String name = volumeNames[i];
                if (name != null && !name.isEmpty()) {
                    now.put(name, volumes.getInt(12 * i + 8));
                }
            }
            levels = now;
        }
        public void onMuteStatusChanged(long uid, boolean muted, String userName) {}
        public void onRoleStatusChanged(long uid, int role, String userName) {
            if (uid == 0 && role == 0) {
                seen("talker(");
            }
        }
        public void onNetworkStats(long uid, int txQuality, int rxQuality, int upLoss, int downLoss, int rtt,
                int jitter, String userName) {
            if (uid == 0) {
                net = "txq=" + txQuality + " rxq=" + rxQuality + " uploss=" + upLoss + " downloss=" + downLoss
                        + " rtt=" + rtt + " jitter=" + jitter;
            }
        }
        public void onAudioRouteChanged(int route) {}
        public void onSoundStateChanged(int state) {}
        public void onEffectFinished(int effectId) {}
        public void onUserEnableVideo(long uid, boolean enabled, String userName) {}
        public void onUserEnableLocalVideo(long uid, boolean enabled, String userName) {}
        public void onUserMuteVideo(long uid, boolean muted, String userName) {}
        public void onFirstLocalVideoFrame(int width, int height, int elapsedMs, String userName) {}
        public void onFirstLocalVideoFramePublished(int elapsedMs, String userName) {}
        public void onFirstRemoteVideoDecoded(long uid, int width, int height, int elapsedMs, String userName) {}
        public void onFirstRemoteVideoFrame(long uid, int width, int height, int elapsedMs, String userName) {}
        public void onChannelRelayStateChanged(int state, int code) {}
    }

    private static final class Party {
        private final Options o;

        Party(Options o) {
            this.o = o;
        }

        boolean run() {
            ChannelEngine.nativeSetDnsServer("CN", o.dns);
            ChannelEngine engine = new ChannelEngine();
            PartyObserver observer = new PartyObserver();
            long handle = engine.nativeGetChannelInstance(APP_KEY);
            if (handle == 0) {
                System.out.println("error no engine: " + ChannelEngine.GetError());
                return false;
            }
            try {
                engine.nativeSetObserver(handle, observer);
                if (o.rate == 48000 || o.audioMode != 0) {
                    engine.nativeSetAudioConfig(handle, o.rate == 48000 ? 2 : 0, o.audioMode);
                }
                engine.nativeSetVolumeDetection(handle, observer.volumes, 1000, observer.volumeNames);
                long joinedAt = System.nanoTime();
                engine.nativeJoin(handle, "token", ROOM, 0, o.party);
                if (!observer.await("onJoinSuccess(")) return false;
                System.out.println("joined");
                if (!observer.await("talker(")) return false;
                if (o.peerName != null && !observer.await("onOtherJoin(" + o.peerName)) return false;
                System.out.println("talker");
                Usage before = Usage.now();
                // On the clock the sound devices note their starts on (CLOCK_MONOTONIC).
                if (o.music != null) {
                    System.out.println("music " + System.nanoTime() / 1000);
                }
                if (o.music != null && engine.nativeStartSoundMixing(handle, o.music, 1, true) != 0) {
                    System.out.println("error the music cannot be mixed in: " + o.music);
                }
                // The microphone's recording runs for the call's length; the other side's last
                // words need a little longer to arrive.
                long end = joinedAt + TimeUnit.MILLISECONDS.toNanos(o.seconds * 1000L + 1500);
                while (System.nanoTime() < end) {
                    Thread.sleep(Math.min(1000, Math.max(1, TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime()))));
                    StringBuilder line = new StringBuilder("live ").append(observer.net).append(" volumes=");
                    boolean first = true;
                    for (Map.Entry<String, Integer> e : observer.levels.entrySet()) {
                        line.append(first ? "" : ",").append(e.getKey()).append(':').append(e.getValue());
                        first = false;
                    }
                    System.out.println(line);
                }
                Usage after = Usage.now();
                System.out.println(String.format(Locale.ROOT, "cost cpu=%.3f wall=%.3f threads=%d rss_kb=%d rss_start_kb=%d switches=%d",
                        after.cpuSeconds - before.cpuSeconds, (after.nanos - before.nanos) / 1e9, after.threads, after.rssKb,
                        before.rssKb, after.switches - before.switches));
                engine.nativeLeave(handle);
                boolean left = observer.await("onLeave(");
                System.out.println("left");
                // Joining and leaving again and again must not grow the process.
                long firstRss = 0;
                for (int c = 1; left && c <= o.cycles; c++) {
                    observer.forget();
                    engine.nativeJoin(handle, "token", ROOM, 0, o.party);
                    left = observer.await("onJoinSuccess(") && observer.await("talker(");
                    Thread.sleep(300);
                    engine.nativeLeave(handle);
                    left &= observer.await("onLeave(");
                    if (c == 1) {
                        firstRss = Usage.now().rssKb;
                    }
                }
                if (o.cycles > 0) {
                    System.out.println("cycles n=" + o.cycles + " rss_first_kb=" + firstRss + " rss_last_kb=" + Usage.now().rssKb);
                }
                return left;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            } finally {
                ChannelEngine.nativeDestroy();
                System.out.println("done");
            }
        }
    }

    /** What this process has used so far: CPU time, threads, resident size, context switches. */
    private static final class Usage {
        long nanos;
        double cpuSeconds;
        int threads;
        long rssKb;
        long switches;

        static Usage now() {
            Usage u = new Usage();
            u.nanos = System.nanoTime();
            u.cpuSeconds = ProcessHandle.current().info().totalCpuDuration().map(d -> d.toNanos() / 1e9).orElse(0.0);
            try {
                for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
                    String[] f = line.split("\\s+");
                    if (f.length < 2) continue;
                    switch (f[0]) {
                        case "Threads:": u.threads = Integer.parseInt(f[1]); break;
                        case "VmRSS:": u.rssKb = Long.parseLong(f[1]); break;
                        default: break;
                    }
                }
                // Context switches are counted per thread.
                try (java.util.stream.Stream<Path> tasks = Files.list(Paths.get("/proc/self/task"))) {
                    for (Path task : (Iterable<Path>) tasks::iterator) {
                        try {
                            for (String line : Files.readAllLines(task.resolve("status"))) {
                                if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:")) {
                                    u.switches += Long.parseLong(line.substring(line.indexOf(':') + 1).trim());
                                }
                            }
                        } catch (IOException e) {
                            // the thread ended meanwhile
                        }
                    }
                }
            } catch (IOException | NumberFormatException e) {
                // not on Linux: CPU time only
            }
            return u;
        }
    }

    // ------------------------------------------------------------------------------------------
    // The call: the loopback service, two parties, the live lines and the summary.

    private static final class DemoCall {
        private static final String[] NAMES = {"alice", "bob"};
        private final List<String> parties = new ArrayList<>();
        private final Map<String, String> costs = new ConcurrentHashMap<>();
        private volatile long musicStartUs = -1;
        private final String tool;
        private final Options o;
        private final Path out;
        private BufferedReader toolOut;
        private PrintWriter toolIn;
        private final Map<String, String> live = new ConcurrentHashMap<>();
        private final Map<String, String> state = new ConcurrentHashMap<>();

        DemoCall(String tool, Options o) {
            this.tool = tool;
            this.o = o;
            this.out = Paths.get(o.out != null ? o.out : "kiv-demo-call").toAbsolutePath();
            for (int p = 0; p < o.talkers; p++) {
                parties.add(p < 2 ? NAMES[p] : "talker" + (p + 1));
            }
        }

        boolean run() throws IOException, InterruptedException {
            if (o.speech == null || o.speech.isEmpty()) {
                System.out.println("demo: no speech recording to say (--speech or KIV_DEMO_SPEECH)");
                return false;
            }
            Files.createDirectories(out);
            CallAnalysis.Recording speech = CallAnalysis.readWav(Paths.get(o.speech));
            if (speech.rate != o.rate) {
                System.out.println("demo: the speech recording is at " + speech.rate + " Hz, the call at " + o.rate);
                return false;
            }
            // Each microphone's recording: a lead-in while both join, then alice's turn, a pause
            // and bob's turn; each says the speech in its own turn and is silent in the other's.
            int rate = o.rate;
            int lead = 2 * rate;
            int turn = (o.seconds - 4) * rate / 2;
            int[] turnStart = {lead, lead + turn + rate};
            for (int p = 0; p < 2; p++) {
                short[] mic = new short[o.seconds * rate];
                // With music alice's turn is the music she mixes in, her microphone silent.
                if (p == 1 || o.music == null) {
                    System.arraycopy(speech.samples, 0, mic, turnStart[p], Math.min(turn, speech.samples.length));
                }
                CallAnalysis.writeWav(mic(p), mic, rate);
                Files.deleteIfExists(speaker(p));
                Files.deleteIfExists(times(p));
            }

            List<String> command = new ArrayList<>(List.of(tool, "--address", OwnLoopback.ip(27, 1), "--dns-address",
                    OwnLoopback.ip(28, 1), "--app-key", APP_KEY, "--downlink-loss", o.loss, "--uplink-loss", o.uplinkLoss));
            if (!o.fec) {
                // The room's configuration turns the system's audio FEC off for every audio mode.
                command.addAll(List.of("--center-config", "{\"audio_configs\":{\"talker_params\":{\"enable\":true,"
                        + "\"audio_params\":[{\"audio_mode\":[0,1,2,3],\"fec_enabled\":0}]}}}"));
            }
            Process service = new ProcessBuilder(command)
                    .redirectError(out.resolve("service.log").toFile())
                    .start();
            toolOut = new BufferedReader(new InputStreamReader(service.getInputStream(), StandardCharsets.UTF_8));
            toolIn = new PrintWriter(new OutputStreamWriter(service.getOutputStream(), StandardCharsets.UTF_8), true);
            List<Process> parties = new ArrayList<>();
            boolean ok = false;

            try {
                String dns = toolOut.readLine();
                if (dns == null || !dns.startsWith("dns ") || !"ready".equals(toolOut.readLine())) {
                    System.out.println("demo: the loopback media service did not start (see " + out.resolve("service.log") + ")");
                    return false;
                }
                System.out.println("demo: loopback media service up" + (o.loss.equals("0") ? "" : ", dropping " + o.loss
                        + "% of the audio to each listener") + (o.uplinkLoss.equals("0") ? "" : ", " + o.uplinkLoss
                        + "% from each talker"));
                for (int p = 0; p < o.talkers; p++) {
                    parties.add(startParty(p, dns.substring(4)));
                }
                System.out.println("demo: alice and bob join room " + ROOM + "; alice talks first, then bob ("
                        + o.seconds + " s)");
                ok = watch(parties);
            } finally {
                for (Process p : parties) {
                    if (!p.waitFor(20, TimeUnit.SECONDS)) {
                        p.destroyForcibly();
                    }
                }
                toolIn.println("quit");
                if (!service.waitFor(5, TimeUnit.SECONDS)) {
                    service.destroyForcibly();
                }
            }
            if (!ok) {
                System.out.println("demo: call failed (logs in " + out + ")");
                return false;
            }
            return summary(speech, turnStart, turn);
        }

        // Further talkers say what alice or bob says and play to nowhere.
        private Path mic(int p) { return out.resolve(NAMES[p % 2] + "-microphone.wav"); }
        private Path speaker(int p) { return out.resolve(parties.get(p) + "-speaker.wav"); }
        private Path times(int p) { return out.resolve(parties.get(p) + "-device-times.txt"); }

        private Process startParty(int p, String dns) throws IOException {
            String javaBin = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
            List<String> command = new ArrayList<>(List.of(javaBin));
            // The parties run as the demo does (-Xcheck:jni and the like carry over).
            for (String a : java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()) {
                if (a.startsWith("-X") || a.startsWith("-ea")) {
                    command.add(a);
                }
            }
            command.addAll(List.of(
                    "-Djava.library.path=" + System.getProperty("java.library.path"),
                    "-cp", System.getProperty("java.class.path"), "KivDemo",
                    "--party", parties.get(p), "--dns", dns,
                    "--seconds", Integer.toString(o.seconds), "--rate", Integer.toString(o.rate),
                    "--audio-mode", Integer.toString(o.audioMode)));
            if (p < 2) {
                command.add("--peer");
                command.add(NAMES[1 - p]);
            }
            if (p == 0 && o.cycles > 0) {
                command.add("--cycles");
                command.add(Integer.toString(o.cycles));
            }
            if (p == 0 && o.music != null) {
                command.add("--music");
                command.add(Paths.get(o.music).toAbsolutePath().toString());
            }
            String name = parties.get(p);
            command.add(out.resolve(name + ".log").toString());
            command.add(Integer.toString(o.logLevel));
            command.add(Integer.toString(o.logSizeKb));
            ProcessBuilder b = new ProcessBuilder(command)
                    .redirectError(out.resolve(name + "-stderr.log").toFile());
            Map<String, String> env = b.environment();
            env.put("KIV_OPENSLES_CAPTURE", mic(p).toString());
            if (p < 2) {
                env.put("KIV_OPENSLES_PLAYBACK", speaker(p).toString());
            } else {
                env.remove("KIV_OPENSLES_PLAYBACK");
            }
            env.put("KIV_OPENSLES_TIMES", times(p).toString());
            env.put("KIV_ANDROID_LOG_PATH", out.resolve(name + "-android.log").toString());
            Process process = b.start();
            state.put(name, "starting");
            Thread reader = new Thread(() -> read(name, process), name + "-reader");
            reader.setDaemon(true);
            reader.start();
            return process;
        }

        private void read(String name, Process process) {
            try (BufferedReader r = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                String line;
                while ((line = r.readLine()) != null) {
                    if (line.startsWith("live ")) {
                        live.put(name, line.substring(5));
                    } else if (line.startsWith("music ")) {
                        musicStartUs = Long.parseLong(line.substring(6).trim());
                    } else if (line.startsWith("cost ") || line.startsWith("cycles ")) {
                        costs.merge(name, line.substring(line.indexOf(' ') + 1), (a, b) -> a + " " + b);
                    } else if (line.startsWith("error")) {
                        System.out.println("demo: " + name + ": " + line);
                        state.put(name, "failed");
                    } else if (!"failed".equals(state.get(name))) {
                        state.put(name, line);
                        if (line.equals("talker")) {
                            System.out.println("demo: " + name + " is in the room as talker");
                        }
                    }
                }
            } catch (IOException e) {
                state.put(name, "failed");
            }
        }

        /** The live lines until both parties are done. */
        private boolean watch(List<Process> parties) throws IOException, InterruptedException {
            long begin = System.nanoTime();
            long deadline = begin + TimeUnit.SECONDS.toNanos(o.seconds + 40L + 2L * o.cycles);
            int tick = 0;
            String line0 = "";
            while (parties.stream().anyMatch(Process::isAlive)) {
                if (System.nanoTime() > deadline) {
                    System.out.println("demo: the parties did not finish");
                    return false;
                }
                Thread.sleep(1000);
                tick++;
                toolIn.println("stats");
                String stats = toolOut.readLine();
                if (live.isEmpty()) {
                    continue;
                }
                if (o.talkers > 2) {
                    line0 = "    (and " + (o.talkers - 2) + " more talkers)";
                }
                StringBuilder line = new StringBuilder(String.format(Locale.ROOT, "%3d s", tick));
                Map<String, long[]> packets = parseStats(stats);
                for (String name : NAMES) {
                    line.append(" | ").append(name).append(": ").append(describe(live.get(name)));
                    long[] c = packets.get(name);
                    String other = name.equals(NAMES[0]) ? NAMES[1] : NAMES[0];
                    long[] oc = packets.get(other);
                    if (c != null) {
                        // Sent by this side, received by it, and lost on the way to it.
                        long lostToIt = c[3] + (oc != null ? oc[2] : 0);
                        line.append(String.format(Locale.ROOT, " packets sent %d received %d lost %d", c[0] + c[2], c[1], lostToIt));
                    }
                }
                System.out.println(line + line0);
            }
            boolean ok = true;
            for (int p = 0; p < parties.size(); p++) {
                Process party = parties.get(p);
                String name = this.parties.get(p);
                if (party.exitValue() != 0 || !"done".equals(state.get(name))) {
                    System.out.println("demo: " + name + " failed (see " + out.resolve(name + "-stderr.log") + ")");
                    ok = false;
                }
            }
            return ok;
        }

        /** name -> {audio in, audio out, dropped in, dropped out, recovered} from a "stats" line. */
        private static Map<String, long[]> parseStats(String line) {
            Map<String, long[]> m = new LinkedHashMap<>();
            if (line == null || !line.startsWith("stats")) {
                return m;
            }
            for (String entry : line.substring(5).trim().split(" ")) {
                String[] f = entry.split(":");
                if (f.length != 7) {
                    continue;
                }
                long[] v = new long[5];
                for (int i = 0; i < 5; i++) {
                    v[i] = Long.parseLong(f[2 + i]);
                }
                m.put(f[1], v);
            }
            return m;
        }

        private static String describe(String live) {
            if (live == null) {
                return "joining";
            }
            Map<String, String> f = new LinkedHashMap<>();
            for (String kv : live.split(" ")) {
                int eq = kv.indexOf('=');
                if (eq > 0) {
                    f.put(kv.substring(0, eq), kv.substring(eq + 1));
                }
            }
            return "quality tx " + f.get("txq") + " rx " + f.get("rxq") + ", loss up " + f.get("uploss") + "% down "
                    + f.get("downloss") + "%, rtt " + f.get("rtt") + " ms, volumes " + f.getOrDefault("volumes", "");
        }

        private boolean summary(CallAnalysis.Recording speech, int[] turnStart, int turn) throws IOException {
            System.out.println("demo: call ended");
            StringBuilder record = new StringBuilder();
            boolean heard = true;
            for (int p = 0; p < 2; p++) {
                int q = 1 - p;
                String dir = NAMES[p] + "->" + NAMES[q];
                if (!Files.exists(speaker(q))) {
                    System.out.println("demo: " + NAMES[q] + "'s speaker wrote nothing");
                    heard = false;
                    continue;
                }
                CallAnalysis.Recording sent = CallAnalysis.readWav(mic(p));
                int from = turnStart[p];
                long saidUs = CallAnalysis.lastStart(times(p), "capture");
                String what = "speech";
                if (p == 0 && o.music != null) {
                    sent = CallAnalysis.readWav(Paths.get(o.music));
                    from = 0;
                    saidUs = musicStartUs;
                    what = "music";
                }
                CallAnalysis.Recording got = CallAnalysis.readWav(speaker(q));
                CallAnalysis.Result r = CallAnalysis.analyse(sent, from, from + turn, got, saidUs,
                        CallAnalysis.lastStart(times(q), "play"));
                System.out.println(String.format(Locale.ROOT,
                        "demo: %s heard %.1f s of the %.1f s of %s %s said; mouth-to-ear %.0f ms (median %.0f, max %.0f%s);"
                                + " %d of %d 10 ms frames lost or concealed; %d of %d one-second windows match;"
                                + " segmental SNR %.1f dB, log-spectral distance %.1f dB",
                        NAMES[q], r.heardSeconds, r.sentSeconds, what, NAMES[p], r.delayMs, r.delayMedianMs, r.delayMaxMs,
                        r.timed ? "" : ", relative to the files", r.missingFrames, r.activeFrames, r.windowsMatching,
                        r.windows, r.segmentalSnrDb, r.logSpectralDistanceDb));
                record.append(String.format(Locale.ROOT,
                        "%s.sent_s=%.2f%n%s.heard_s=%.2f%n%s.delay_ms=%.1f%n%s.delay_median_ms=%.1f%n%s.delay_max_ms=%.1f%n"
                                + "%s.active_frames=%d%n%s.missing_frames=%d%n%s.windows=%d%n%s.windows_matching=%d%n"
                                + "%s.segmental_snr_db=%.2f%n%s.lsd_db=%.2f%n%s.longest_gap_ms=%d%n",
                        dir, r.sentSeconds, dir, r.heardSeconds, dir, r.delayMs, dir, r.delayMedianMs, dir, r.delayMaxMs,
                        dir, r.activeFrames, dir, r.missingFrames, dir, r.windows, dir, r.windowsMatching,
                        dir, r.segmentalSnrDb, dir, r.logSpectralDistanceDb, dir, r.longestGapMs));
                heard &= r.heardSeconds > 0;
            }
            for (String name : parties) {
                String cost = costs.get(name);
                if (cost == null) {
                    continue;
                }
                Map<String, String> f = new LinkedHashMap<>();
                for (String kv : cost.split(" ")) {
                    int eq = kv.indexOf('=');
                    if (eq > 0) {
                        f.put(kv.substring(0, eq), kv.substring(eq + 1));
                        record.append(name).append('.').append(kv).append(System.lineSeparator());
                    }
                }
                if (name.equals(NAMES[0]) || name.equals(NAMES[1])) {
                    double wall = Double.parseDouble(f.get("wall"));
                    System.out.println(String.format(Locale.ROOT,
                            "demo: %s's engine used %.3f CPU-seconds per call second, %s threads, %.0f context switches a second, %s kB resident",
                            name, Double.parseDouble(f.get("cpu")) / wall, f.get("threads"),
                            Long.parseLong(f.get("switches")) / wall, f.get("rss_kb")));
                }
            }
            Files.writeString(out.resolve("summary.txt"), record.toString());
            System.out.println("demo: what each side heard: " + speaker(1) + " (bob), " + speaker(0) + " (alice)");
            System.out.println("demo: what each microphone said: " + mic(0) + ", " + mic(1));
            return heard;
        }
    }

    private static int parseInt(String text, String what) {
        try {
            return Integer.parseInt(text);
        } catch (NumberFormatException e) {
            usage(what + " is not a number: " + text);
            return 0;
        }
    }

    private static void usage(String problem) {
        System.err.println("KivDemo: " + problem);
        System.err.println("usage: KivDemo [--speech WAV] [--seconds N] [--loss PERCENT[:BURST]] [--uplink-loss PERCENT[:BURST]]"
                + " [--music FILE] [--rate 16000|48000] [--audio-mode 0..3] [--out DIR] [log file [log level [log size in KB]]]");
        System.exit(2);
    }

    /**
     * Loopback addresses of this demo's own: a slot of 127.0.0.0/8 first taken from the pid and
     * claimed by a bound socket (the layout the project's tests use), so that demos and test runs
     * side by side never bind the service's fixed ports on the same address.
     */
    static final class OwnLoopback {
        private static final int NETS = 64;
        private static final int FIRST_SLOT = 4;
        private static final int SLOTS = 1020;
        private static final int CLAIM_PORT = 61999;
        private static DatagramSocket claim;  // held for the life of the process
        private static int slot = -1;

        private OwnLoopback() {}

        private static String inSlot(int s, int net, int host) {
            int v = s * NETS + (net & (NETS - 1));
            return "127." + ((v >> 8) & 255) + "." + (v & 255) + "." + (host & 255);
        }

        static synchronized String ip(int net, int host) {
            if (slot < 0) {
                int start = (int) (ProcessHandle.current().pid() % SLOTS);
                slot = FIRST_SLOT + start;
                for (int i = 0; i < SLOTS; ++i) {
                    int s = FIRST_SLOT + (start + i) % SLOTS;
                    try {
                        claim = new DatagramSocket(
                                new InetSocketAddress(InetAddress.getByName(inSlot(s, NETS - 1, 255)), CLAIM_PORT));
                        slot = s;
                        break;
                    } catch (IOException taken) {
                        // another process holds this slot: try the next one
                    }
                }
            }
            return inSlot(slot, net, host);
        }
    }
}

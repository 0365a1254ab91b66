import com.kivaudio.sdk.channel.ChannelEngine;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * Loads the KivAudio library the way an application does, hands it the log file and level, and
 * prints the library's version text.
 *
 * <p>Usage: {@code KivDemo [log file [log level [log size in KB]]]}
 *
 * <p>With KIV_DEMO_LOOPBACK naming the loopback tool (kiv_channel_loopback), it then makes a call on
 * the loopback media service the tool runs: it joins a room, a second client joins, turns talker,
 * mutes itself and leaves, and the demo leaves; every callback of the engine is printed.
 */
public final class KivDemo {
    private static final String DEFAULT_LOG_FILE = "kiv-demo.log";
    private static final int DEFAULT_LOG_LEVEL = 2;
    private static final int DEFAULT_LOG_SIZE_KB = 512;

    private KivDemo() {}

    public static void main(String[] args) {
        if (args.length > 3) {
            usage("too many arguments");
        }
        String logFile = args.length > 0 ? args[0] : DEFAULT_LOG_FILE;
        int logLevel = args.length > 1 ? parseInt(args[1], "log level") : DEFAULT_LOG_LEVEL;
        int logSizeKb = args.length > 2 ? parseInt(args[2], "log size") : DEFAULT_LOG_SIZE_KB;

        ChannelEngine.SetLogFile(logFile, logSizeKb);
        ChannelEngine.SetLogLevel(logLevel);

        String version = ChannelEngine.GetKivVersion();
        if (version == null) {
            System.err.println("KivDemo: the library reports no version");
            System.exit(1);
        }
        System.out.println(version);

        String loopback = System.getenv("KIV_DEMO_LOOPBACK");
        if (loopback != null && !loopback.isEmpty()) {
            try {
                System.exit(new DemoCall(loopback).run() ? 0 : 1);
            } catch (IOException | InterruptedException e) {
                System.err.println("KivDemo: the call failed: " + e);
                System.exit(1);
            }
        }
    }

    /** The engine's callbacks, printed as they come and kept for the script to wait on. */
    public static final class DemoObserver {
        private final BlockingQueue<String> calls = new LinkedBlockingQueue<>();

        private void seen(String call) {
            System.out.println("  engine: " + call);
            calls.add(call);
        }

        /** Waits up to 15 s for a callback beginning with {@code prefix}. */
        boolean await(String prefix) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(15);
            while (true) {
                long left = deadline - System.nanoTime();
                String call = left > 0 ? calls.poll(left, TimeUnit.NANOSECONDS) : null;
                if (call == null) {
                    System.out.println("demo: no " + prefix + "...) came");
                    return false;
                }
                if (call.startsWith(prefix)) {
                    return true;
                }
            }
        }

        public void onJoinSuccess(String room, long uid, int role, boolean muted, String userName) {
            seen("onJoinSuccess(" + room + ", " + uid + ", " + role + ", " + muted + ", " + userName + ")");
        }
        public void onReJoinSuccess(String room, long uid, int role, boolean muted, String userName) {
            seen("onReJoinSuccess(" + room + ", " + uid + ", " + role + ", " + muted + ", " + userName + ")");
        }
        public void onOtherJoin(long uid, int role, boolean muted, String userName) {
            seen("onOtherJoin(" + uid + ", " + role + ", " + muted + ", " + userName + ")");
        }
        public void onJoinFail(int code, String message) { seen("onJoinFail(" + code + ", " + message + ")"); }
        public void onConnectionBreak() { seen("onConnectionBreak()"); }
        public void onConnectionLost() { seen("onConnectionLost()"); }
        public void onWarning(int code, String message) { seen("onWarning(" + code + ", " + message + ")"); }
        public void onError(int code, String message) { seen("onError(" + code + ", " + message + ")"); }
        public void onLeave() { seen("onLeave()"); }
        public void onOtherLeave(long uid, int role, String userName) {
            seen("onOtherLeave(" + uid + ", " + role + ", " + userName + ")");
        }
        public void onTalkingVolumeIndication(int count) {}
        public void onMuteStatusChanged(long uid, boolean muted, String userName) {
            seen("onMuteStatusChanged(" + uid + ", " + muted + ", " + userName + ")");
        }
        public void onRoleStatusChanged(long uid, int role, String userName) {
            seen("onRoleStatusChanged(" + uid + ", " + role + ", " + userName + ")");
        }
        public void onNetworkStats(long uid, int txQuality, int rxQuality, int upLoss, int downLoss, int rtt,
                int jitter, String userName) {}
        public void onAudioRouteChanged(int route) {}
        public void onSoundStateChanged(int state) { seen("onSoundStateChanged(" + state + ")"); }
        public void onEffectFinished(int effectId) { seen("onEffectFinished(" + effectId + ")"); }
        public void onUserEnableVideo(long uid, boolean enabled, String userName) {}
        public void onUserEnableLocalVideo(long uid, boolean enabled, String userName) {}
        public void onUserMuteVideo(long uid, boolean muted, String userName) {}
        public void onFirstLocalVideoFrame(int width, int height, int elapsedMs, String userName) {}
        public void onFirstLocalVideoFramePublished(int elapsedMs, String userName) {}
        public void onFirstRemoteVideoDecoded(long uid, int width, int height, int elapsedMs, String userName) {}
        public void onFirstRemoteVideoFrame(long uid, int width, int height, int elapsedMs, String userName) {}
        public void onChannelRelayStateChanged(int state, int code) {}
    }

    /** One call on the loopback service, driven step by step. */
    private static final class DemoCall {
        private static final String APP_KEY = "kivdemokey1";
        private static final String ROOM = "demo";
        private final String tool;
        private BufferedReader toolOut;
        private PrintWriter toolIn;

        DemoCall(String tool) {
            this.tool = tool;
        }

        private String tell(String command) throws IOException {
            System.out.println("demo: peer " + command);
            toolIn.println(command);
            return toolOut.readLine();
        }

        boolean run() throws IOException, InterruptedException {
            Process service = new ProcessBuilder(tool, "--address", "127.0.27.1", "--dns-address", "127.0.28.1",
                    "--app-key", APP_KEY)
                    .redirectError(ProcessBuilder.Redirect.DISCARD)
                    .start();
            toolOut = new BufferedReader(new InputStreamReader(service.getInputStream(), StandardCharsets.UTF_8));
            toolIn = new PrintWriter(new OutputStreamWriter(service.getOutputStream(), StandardCharsets.UTF_8), true);
            boolean ok = false;
            try {
                String dns = toolOut.readLine();
                if (dns == null || !dns.startsWith("dns ") || !"ready".equals(toolOut.readLine())) {
                    System.out.println("demo: the loopback service did not start");
                    return false;
                }
                System.out.println("demo: loopback media service up, DNS at " + dns.substring(4));
                ChannelEngine.nativeSetDnsServer("CN", dns.substring(4));
                ok = call();
            } finally {
                toolIn.println("quit");
                if (!service.waitFor(5, TimeUnit.SECONDS)) {
                    service.destroyForcibly();
                }
            }
            System.out.println(ok ? "demo: call ended" : "demo: call failed");
            return ok;
        }

        private boolean call() throws IOException, InterruptedException {
            ChannelEngine engine = new ChannelEngine();
            DemoObserver observer = new DemoObserver();
            long handle = engine.nativeGetChannelInstance(APP_KEY);
            if (handle == 0) {
                System.out.println("demo: no engine: " + ChannelEngine.GetError());
                return false;
            }
            try {
                engine.nativeSetObserver(handle, observer);
                System.out.println("demo: alice joins room " + ROOM);
                engine.nativeJoin(handle, "token", ROOM, 0, "alice");
                if (!observer.await("onJoinSuccess(")) return false;
                String joined = tell("join " + ROOM + " bob");
                if (joined == null || !joined.startsWith("joined ")) return false;
                if (!observer.await("onOtherJoin(")) return false;
                tell("talker");
                if (!observer.await("onRoleStatusChanged(" + joined.substring(7))) return false;
                tell("mute");
                if (!observer.await("onMuteStatusChanged(")) return false;
                tell("leave");
                if (!observer.await("onOtherLeave(")) return false;
                System.out.println("demo: alice leaves");
                engine.nativeLeave(handle);
                return observer.await("onLeave(");
            } finally {
                ChannelEngine.nativeDestroy();
                System.out.println("demo: engine destroyed");
            }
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
        System.err.println("usage: KivDemo [log file [log level [log size in KB]]]");
        System.exit(2);
    }
}

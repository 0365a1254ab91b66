import com.kivaudio.sdk.channel.ChannelEngine;

/**
 * Loads the KivAudio library the way an application does, hands it the log file and level, and
 * prints the library's version text.
 *
 * <p>Usage: {@code KivDemo [log file [log level [log size in KB]]]}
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

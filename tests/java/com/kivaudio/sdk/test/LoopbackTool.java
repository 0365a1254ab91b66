package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The loopback media service and its scripted second client in a process of their own (the tool
 * named by KIV_CHANNEL_LOOPBACK), on this JVM's own loopback addresses; one command line in, one
 * answer line out.
 */
final class LoopbackTool {
    private final Process process;
    private final BufferedReader out;
    private final PrintWriter in;
    /** Where the tool's DNS responder listens, for nativeSetDnsServer. */
    final String dns;

    /** Starts the tool on networks {@code net} (service) and {@code net + 1} (DNS); {@code options} go on its command line. */
    LoopbackTool(int net, String appKey, String... options) throws IOException {
        String tool = System.getenv("KIV_CHANNEL_LOOPBACK");
        assertTrue("KIV_CHANNEL_LOOPBACK names the loopback tool", tool != null && !tool.isEmpty());
        List<String> command = new ArrayList<>(List.of(tool, "--address", LoopbackNet.ip(net, 1), "--dns-address",
                LoopbackNet.ip(net + 1, 1), "--app-key", appKey));
        command.addAll(Arrays.asList(options));
        process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        in = new PrintWriter(new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8), true);
        String line = out.readLine();
        assertTrue("the tool says where its DNS responder is: " + line, line != null && line.startsWith("dns "));
        assertEquals("ready", out.readLine());
        dns = line.substring(4);
    }

    /** Sends one command and returns its answer, which must not be a failure. */
    String command(String line) throws IOException {
        in.println(line);
        String answer = out.readLine();
        assertTrue(line + " -> " + answer, answer != null && !answer.startsWith("failed") && !answer.startsWith("unknown"));
        return answer;
    }

    /** Asks the tool to quit and waits for it (forcibly after 10 s). */
    void close() throws InterruptedException {
        in.println("quit");
        if (!process.waitFor(10, TimeUnit.SECONDS)) {
            process.destroyForcibly();
        }
    }
}

package com.kivaudio.sdk.test;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.Map;

/**
 * The host's stand-ins for platform state that lives outside the JVM: the system-property file the
 * library's property shim reads, and each test's scratch directory. Both are named by the
 * environment the test runner sets.
 */
final class HostPlatform {
    private HostPlatform() {}

    /** The test's own scratch directory, created on first use. */
    static Path scratchDir() {
        String dir = System.getenv("KIV_TEST_TMPDIR");
        Path path = dir != null && !dir.isEmpty()
                ? Paths.get(dir)
                : Paths.get(System.getProperty("java.io.tmpdir"), "kiv-java-tests");
        try {
            return Files.createDirectories(path);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * Replaces the device's system properties with {@code properties}, written as one
     * {@code name=value} line each. The file is swapped in whole so that a reader never sees it
     * half written.
     */
    static void setSystemProperties(Map<String, String> properties) {
        String file = System.getenv("KIV_SYSTEM_PROPERTIES");
        if (file == null || file.isEmpty()) {
            throw new IllegalStateException("KIV_SYSTEM_PROPERTIES names no file");
        }
        StringBuilder text = new StringBuilder();
        properties.forEach((name, value) -> text.append(name).append('=').append(value).append('\n'));
        Path target = Paths.get(file);
        try {
            Path parent = target.toAbsolutePath().getParent();
            Files.createDirectories(parent);
            Path staged = Files.createTempFile(parent, "system", ".properties.tmp");
            Files.write(staged, text.toString().getBytes(StandardCharsets.UTF_8));
            Files.move(staged, target, StandardCopyOption.REPLACE_EXISTING,
                    StandardCopyOption.ATOMIC_MOVE);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}

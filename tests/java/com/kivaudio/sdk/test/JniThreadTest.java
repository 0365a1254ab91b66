package com.kivaudio.sdk.test;

import static org.junit.Assert.assertEquals;

import java.util.HashSet;
import java.util.Set;
import java.util.stream.Collectors;
import org.junit.Test;

/** Native threads that call into Java: attached on first use, detached when they end. */
public class JniThreadTest {
    @Test
    public void nativeThreadAttachesOnceAndIsDetachedWhenItEnds() {
        Set<Thread> before = Thread.getAllStackTraces().keySet();

        assertEquals("attachments of one native thread", 1, NativeProbe.attachDetachCycle());

        // A native thread that ended still attached would stay behind as a live Java thread.
        Set<Thread> left = new HashSet<>(Thread.getAllStackTraces().keySet());
        left.removeAll(before);
        assertEquals("threads left attached", "",
                left.stream().map(Thread::getName).sorted().collect(Collectors.joining(", ")));
    }

    @Test
    public void everyNewNativeThreadIsAttachedAgain() {
        for (int round = 1; round <= 3; round++) {
            assertEquals("attachments in round " + round, 1, NativeProbe.attachDetachCycle());
        }
    }
}

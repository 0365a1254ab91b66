package com.kivaudio.sdk.test;

import static org.junit.Assert.fail;

import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/** Polls a condition the engine's threads bring about, failing the test when it does not come. */
final class Await {
    private Await() {}

    /** Returns once {@code done} holds; fails with "no " + {@code what} after {@code seconds}. */
    static void until(String what, int seconds, BooleanSupplier done) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (System.nanoTime() < deadline) {
            if (done.getAsBoolean()) {
                return;
            }
            Thread.sleep(10);
        }
        fail("no " + what);
    }
}

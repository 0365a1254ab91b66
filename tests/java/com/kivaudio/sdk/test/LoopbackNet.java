package com.kivaudio.sdk.test;

import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;

/**
 * Loopback addresses private to this JVM, laid out like the native tests' own: a slot first taken
 * from the pid and claimed by a bound socket, so that concurrent test runs never share an address.
 */
final class LoopbackNet {
    private static final int NETS = 64;
    private static final int FIRST_SLOT = 4;
    private static final int SLOTS = 1020;
    private static final int CLAIM_PORT = 61999;
    private static DatagramSocket claim;
    private static int slot = -1;

    private LoopbackNet() {}

    private static String inSlot(int s, int net, int host) {
        int v = s * NETS + (net & (NETS - 1));
        return "127." + ((v >> 8) & 255) + "." + (v & 255) + "." + (host & 255);
    }

    private static synchronized int slot() {
        if (slot >= 0) {
            return slot;
        }
        int start = (int) (ProcessHandle.current().pid() % SLOTS);
        for (int i = 0; i < SLOTS; ++i) {
            int s = FIRST_SLOT + (start + i) % SLOTS;
            try {
                claim = new DatagramSocket(
                        new InetSocketAddress(InetAddress.getByName(inSlot(s, NETS - 1, 255)), CLAIM_PORT));
                slot = s;
                return slot;
            } catch (Exception taken) {
                // another process holds this slot: try the next one
            }
        }
        slot = FIRST_SLOT + start;
        return slot;
    }

    /** The address of host {@code host} on network {@code net} (0..62) of this process. */
    static String ip(int net, int host) {
        return inSlot(slot(), net, host);
    }
}

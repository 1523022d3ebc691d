package io.zorvan.rte.extension.halvex.bench;

import java.lang.management.ManagementFactory;

// Java heap bytes the calling thread has allocated so far: read before and
// after a run of calls, it gives what the calls allocated on that thread.
public final class HeapCounter {
    private static final com.sun.management.ThreadMXBean THREADS =
            (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();

    private HeapCounter() {}

    // -1 when the VM does not count them.
    public static long allocatedBytes() {
        return THREADS.getThreadAllocatedBytes(Thread.currentThread().getId());
    }
}

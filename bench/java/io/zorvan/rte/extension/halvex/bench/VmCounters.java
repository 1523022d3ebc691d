package io.zorvan.rte.extension.halvex.bench;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryMXBean;

// What the VM counts of itself, for the benchmarks that measure a session's
// cost in a fresh VM: its collections, its heap and the bytes each kind of
// thread has allocated. Read around a measured window, never inside it.
public final class VmCounters {
    private static final com.sun.management.ThreadMXBean THREADS =
            (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
    private static final MemoryMXBean MEMORY = ManagementFactory.getMemoryMXBean();

    private VmCounters() {}

    // The young collector's collections so far (G1's "G1 Young Generation",
    // or any collector whose name says young or copy).
    public static long youngCollections() {
        long n = 0;
        for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
            if (isYoung(gc)) n += gc.getCollectionCount();
        }
        return n;
    }

    public static long youngCollectionMillis() {
        long ms = 0;
        for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
            if (isYoung(gc)) ms += gc.getCollectionTime();
        }
        return ms;
    }

    private static boolean isYoung(GarbageCollectorMXBean gc) {
        String name = gc.getName();
        return name.contains("Young") || name.contains("Copy") || name.contains("Scavenge");
    }

    // A full collection, then what the heap holds.
    public static long heapUsedAfterCollection() {
        System.gc();
        return MEMORY.getHeapMemoryUsage().getUsed();
    }

    // Class metadata and compiled code.
    public static long nonHeapUsed() {
        return MEMORY.getNonHeapMemoryUsage().getUsed();
    }

    public static long loadedClasses() {
        return ManagementFactory.getClassLoadingMXBean().getLoadedClassCount();
    }

    // Bytes allocated so far by the live threads of the shipped layer (its
    // own, named "halvex-...", and OkHttp's and Okio's), or by every live
    // thread when `all`.
    public static long allocatedBytes(boolean all) {
        long bytes = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            String name = t.getName();
            if (all || name.startsWith("halvex-") || name.startsWith("OkHttp")
                    || name.startsWith("Okio")) {
                long b = THREADS.getThreadAllocatedBytes(t.getId());
                if (b > 0) bytes += b;
            }
        }
        return bytes;
    }
}

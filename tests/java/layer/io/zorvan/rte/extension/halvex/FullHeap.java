package io.zorvan.rte.extension.halvex;

import java.io.PrintWriter;
import java.io.StringWriter;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The heap filled to its last bytes by the test's own arrays, until freed:
 * every allocation anywhere in the VM fails meanwhile, a class's first load
 * included, so nothing on the test's thread may allocate in between, and a
 * test first rehearses the calls it makes then (rehearse()).
 */
final class FullHeap {
  private volatile List<Object> chunks = new ArrayList<>(1 << 16);
  private final AtomicBoolean freed = new AtomicBoolean();
  private volatile boolean soon;

  private FullHeap() {}

  /** The heap full now, until free(). */
  static FullHeap now() {
    FullHeap heap = new FullHeap();
    heap.fill();
    return heap;
  }

  /**
   * The heap full now, until a thread of the test's frees it, `millis` after
   * freeSoon(): long enough for the layer's threads to run into the full heap
   * (a loaded machine only lengthens it), and independent of them all, since
   * a full heap may stop any of them.
   */
  static FullHeap untilFreedAfter(final long millis) {
    final FullHeap heap = new FullHeap();
    Thread freer = new Thread(new Runnable() {
      @Override
      public void run() {
        try {
          while (!heap.soon) Thread.sleep(5);
          Thread.sleep(millis);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
        heap.free();
      }
    }, "test-heap-freer");
    freer.setDaemon(true);
    freer.start();
    heap.fill();
    return heap;
  }

  /** Starts the wait of untilFreedAfter; allocates nothing. */
  void freeSoon() {
    soon = true;
  }

  private void fill() {
    List<Object> held = chunks;
    // Halving sizes down to the smallest object, so no thread's buffer keeps room.
    for (int size = 1 << 20; size > 0;) {
      try {
        held.add(new byte[size]);
      } catch (OutOfMemoryError e) {
        size /= 2;
      }
    }
    for (int i = 0; i < 1 << 16; i++) {
      try {
        held.add(new Object());
      } catch (OutOfMemoryError e) {
        break;
      }
    }
  }

  void free() {
    chunks = null;
    freed.set(true);
  }

  /** Loads what filling, freeing, waiting and a failure's trace use, so that none of it loads on a full heap. */
  static void rehearse() throws InterruptedException {
    // The layer's warm-up, which a full heap would cut short, has ended.
    HalvexHelper.pendingAudioMillis();
    for (Thread t : Thread.getAllStackTraces().keySet()) {
      if (t.getName().equals("halvex-warm-up")) t.join(60000);
    }
    // The VM's own classes for a stack trace: one that fails to load on a
    // full heap would fail every later trace of the VM.
    new Throwable().printStackTrace(new PrintWriter(new StringWriter()));
    FullHeap heap = new FullHeap();
    heap.freeSoon();
    heap.free();
    heap.awaitFreed(0);
  }

  /** Waits, allocating nothing, until freed or the timeout; whether it was freed. */
  boolean awaitFreed(long timeoutMillis) throws InterruptedException {
    for (long end = System.nanoTime() + timeoutMillis * 1000000L; !freed.get() && System.nanoTime() < end;) {
      Thread.sleep(10);
    }
    return freed.get();
  }
}

package io.zorvan.rte.extension.halvex;

import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.locks.LockSupport;

/**
 * The session steps whose post to the event thread failed for lack of heap
 * (a start's first step, a closing), posted again until they go: so a
 * session started or cancelled on a full heap still gets its events, and its
 * one closing, once the heap has room. Adding allocates nothing: the
 * sessions are linked through a field of their own.
 *
 * It also starts a new event thread when the last one died (the pool's own
 * wait for work can run out of heap), so the tasks queued meanwhile run.
 *
 * Thread rule: add and reviveEventThread on any thread; the rest on this
 * class's own thread, which sleeps until one of those is called.
 */
final class PostRetry {
  /** A session with steps to post again. */
  interface Step {
    /** [retry thread] Posts what did not go; false if some still did not. */
    boolean postAgain();

    /** The next one waiting, or null: the link, kept by the step itself. */
    Step nextWaiting();

    void nextWaiting(Step next);
  }

  // How long the thread waits between rounds while the heap stays full.
  private static final long ROUND_NANOS = 50_000_000L;
  private static final AtomicReference<Step> WAITING = new AtomicReference<Step>();
  // The event thread died and wants another.
  private static volatile boolean revive;
  private static final Thread THREAD = start();

  private PostRetry() {}

  /** [any thread] Loads the class, and so starts its thread. */
  static void ready() {}

  /** [any thread] The step's session has steps to post again; allocates nothing. */
  static void add(Step step) {
    Step head;
    do {
      head = WAITING.get();
      step.nextWaiting(head);
    } while (!WAITING.compareAndSet(head, step));
    LockSupport.unpark(THREAD);
  }

  /** [the dying event thread] Starts another, now or once the heap has room; allocates nothing. */
  static void reviveEventThread() {
    revive = true;
    LockSupport.unpark(THREAD);
  }

  private static Thread start() {
    Thread t = EventThread.daemons("halvex-post-retry").newThread(new Runnable() {
      @Override
      public void run() {
        while (true) {
          LockSupport.park(PostRetry.class);
          while (revive) {
            revive = false;
            if (!EventThread.revive()) {
              revive = true;
              LockSupport.parkNanos(PostRetry.class, ROUND_NANOS);
            }
          }
          for (Step s = WAITING.getAndSet(null); s != null || WAITING.get() != null;) {
            if (s == null) {
              // Added meanwhile, or put back for lack of heap: another round.
              LockSupport.parkNanos(PostRetry.class, ROUND_NANOS);
              s = WAITING.getAndSet(null);
              continue;
            }
            Step next = s.nextWaiting();
            boolean posted;
            try {
              posted = s.postAgain();
            } catch (Throwable e) {
              posted = false;
            }
            if (!posted) add(s);
            s = next;
          }
        }
      }
    });
    t.start();
    return t;
  }
}

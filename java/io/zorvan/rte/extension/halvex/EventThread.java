package io.zorvan.rte.extension.halvex;

import java.util.concurrent.Executor;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.TimeUnit;

/**
 * The layer's one thread. Every session step and every event runs here, in
 * the order it was posted, so no helper call ever does work or fires an event
 * on the plug-in's threads, and an app that answers an event with a property
 * call cannot deadlock against the call that caused it. Per session it holds
 * a bounded number of tasks: the steps the caller posts once each, OkHttp's
 * callbacks (messages within the session's bound) and its timers.
 */
final class EventThread {
  private static final ScheduledThreadPoolExecutor LOOP = newLoop();

  static {
    // Its thread, ready before any post can fail.
    PostRetry.ready();
  }

  /** [any thread] `post`, for whoever takes an Executor (a test gives its own). */
  static final Executor POSTER = new Executor() {
    @Override
    public void execute(Runnable task) {
      post(task);
    }
  };

  private EventThread() {}

  /** [any thread] Runs the task on the event thread, after those posted before it. */
  static void post(Runnable task) {
    LOOP.execute(guarded(task));
  }

  /** [any thread] Runs the task on the event thread after the delay. */
  static ScheduledFuture<?> schedule(Runnable task, long delayMillis) {
    return LOOP.schedule(guarded(task), delayMillis, TimeUnit.MILLISECONDS);
  }

  // A task that throws must neither kill the thread nor stop a repeated task
  // silently; there is nobody to tell but the session itself.
  private static Runnable guarded(final Runnable task) {
    return new Runnable() {
      @Override
      public void run() {
        try {
          task.run();
        } catch (Throwable t) {
          // Dropped: the session's own checks end it.
        }
      }
    };
  }

  /**
   * [retry thread] A new event thread, if the last one died (the pool's own
   * wait can run out of heap, which ends its thread); false while there is
   * no room for one. The tasks posted meanwhile wait for it.
   */
  static boolean revive() {
    try {
      LOOP.prestartCoreThread();
      return true;
    } catch (OutOfMemoryError e) {
      return false;
    }
  }

  private static ScheduledThreadPoolExecutor newLoop() {
    final ThreadFactory daemons = daemons("halvex-events");
    // The pool's thread never ends but by dying: then PostRetry starts another.
    ThreadFactory threads = new ThreadFactory() {
      @Override
      public Thread newThread(final Runnable r) {
        return daemons.newThread(new Runnable() {
          @Override
          public void run() {
            try {
              r.run();
            } finally {
              PostRetry.reviveEventThread();
            }
          }
        });
      }
    };
    ScheduledThreadPoolExecutor loop = new ScheduledThreadPoolExecutor(1, threads);
    loop.setRemoveOnCancelPolicy(true);
    loop.setExecuteExistingDelayedTasksAfterShutdownPolicy(false);
    return loop;
  }

  // The library prints nothing, not even a thread's death.
  private static final Thread.UncaughtExceptionHandler SILENT = new Thread.UncaughtExceptionHandler() {
    @Override
    public void uncaughtException(Thread t, Throwable e) {}
  };

  /** Daemon threads: the layer never keeps a VM from exiting. */
  static ThreadFactory daemons(final String name) {
    return new ThreadFactory() {
      @Override
      public Thread newThread(Runnable r) {
        Thread t = new Thread(r, name);
        t.setDaemon(true);
        t.setUncaughtExceptionHandler(SILENT);
        return t;
      }
    };
  }
}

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

  private static ScheduledThreadPoolExecutor newLoop() {
    ScheduledThreadPoolExecutor loop = new ScheduledThreadPoolExecutor(1, daemons("halvex-events"));
    loop.setRemoveOnCancelPolicy(true);
    loop.setExecuteExistingDelayedTasksAfterShutdownPolicy(false);
    return loop;
  }

  /** Daemon threads: the layer never keeps a VM from exiting. */
  static ThreadFactory daemons(final String name) {
    return new ThreadFactory() {
      @Override
      public Thread newThread(Runnable r) {
        Thread t = new Thread(r, name);
        t.setDaemon(true);
        return t;
      }
    };
  }
}

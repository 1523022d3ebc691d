package io.zorvan.rte.extension.halvex.test;

import java.lang.ref.WeakReference;

/** Tells whether an object has become unreachable, so a dropped global reference shows. */
public final class GcProbe {
  private GcProbe() {}

  private static WeakReference<Object> watched = new WeakReference<>(null);

  public static synchronized void watch(Object o) {
    watched = new WeakReference<>(o);
  }

  /** Runs the collector a few times; true once the watched object is gone. */
  public static synchronized boolean collected() throws InterruptedException {
    for (int i = 0; i < 20 && watched.get() != null; ++i) {
      System.gc();
      Thread.sleep(5);
    }
    return watched.get() == null;
  }

  /** Live Java threads, attached native threads included. */
  public static int liveThreads() {
    return Thread.getAllStackTraces().size();
  }
}

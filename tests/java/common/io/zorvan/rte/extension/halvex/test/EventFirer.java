package io.zorvan.rte.extension.halvex.test;

import io.zorvan.rte.extension.halvex.ExtensionControl;

/** Calls nativeFireEvent from Java threads, as the speech clients do. */
public final class EventFirer {
  private EventFirer() {}

  /** Fires one event on a new Java thread and waits for it. */
  public static void fireOnNewThread(String provider, String extension, String key,
      String value) throws InterruptedException {
    Thread t = new Thread(
        () -> ExtensionControl.nativeFireEvent(provider, extension, key, value),
        "event-firer");
    t.start();
    t.join();
  }

  /**
   * Fires `eachThread` events from each of `threads` Java threads at once;
   * event i of thread t has the key "t<t>" and the value "<i>".
   */
  public static void fireFromThreads(String provider, String extension, int threads,
      int eachThread) throws InterruptedException {
    Thread[] all = new Thread[threads];
    for (int t = 0; t < threads; ++t) {
      final String key = "t" + t;
      all[t] = new Thread(() -> {
        for (int i = 0; i < eachThread; ++i) {
          ExtensionControl.nativeFireEvent(provider, extension, key, Integer.toString(i));
        }
      }, "event-firer-" + t);
    }
    for (Thread t : all) t.start();
    for (Thread t : all) t.join();
  }
}

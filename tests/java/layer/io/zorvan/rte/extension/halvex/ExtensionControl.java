package io.zorvan.rte.extension.halvex;

import java.util.ArrayList;
import java.util.List;

/**
 * Stands in for the layer's own class, ahead of it on the class path: the
 * events go into a list instead of into a plug-in.
 */
public final class ExtensionControl {
  /** One fired event. */
  static final class Event {
    final String key;
    final String value;

    Event(String key, String value) {
      this.key = key;
      this.value = value;
    }

    @Override
    public String toString() {
      return key + " " + value;
    }
  }

  private static final List<Event> EVENTS = new ArrayList<>();

  private ExtensionControl() {}

  static void fire(String key, String value) {
    synchronized (EVENTS) {
      EVENTS.add(new Event(key, value));
      EVENTS.notifyAll();
    }
  }

  /** Takes every event fired so far. */
  static List<Event> take() {
    synchronized (EVENTS) {
      List<Event> all = new ArrayList<>(EVENTS);
      EVENTS.clear();
      return all;
    }
  }

  /** Waits until `count` events have come, or the timeout; then takes them all. */
  static List<Event> await(int count, long timeoutMillis) throws InterruptedException {
    long end = System.currentTimeMillis() + timeoutMillis;
    synchronized (EVENTS) {
      for (long left = timeoutMillis; EVENTS.size() < count && left > 0; left = end - System.currentTimeMillis()) {
        EVENTS.wait(left);
      }
    }
    return take();
  }
}

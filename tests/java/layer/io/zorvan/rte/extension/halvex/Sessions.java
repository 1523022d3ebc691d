package io.zorvan.rte.extension.halvex;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import org.json.JSONException;
import org.json.JSONObject;

/** Starting sessions as the plug-in does, and reading the events they fire. */
final class Sessions {
  private Sessions() {}

  static void startAsr(String endpoint) {
    startAsr(endpoint, "16k");
  }

  static void startAsr(String endpoint, String sample) {
    HalvexHelper.initAsr("appkey", "secret", endpoint);
    HalvexHelper.startAsr("", "en", "pcm", sample, "", false, false, "", "");
  }

  static void startEval(String endpoint, String eof) {
    HalvexHelper.initEval(endpoint);
    HalvexHelper.startEval("", "en", "appkey", "", "", "pcm", "x", eof);
  }

  static void startEval(String endpoint) {
    HalvexHelper.initEval(endpoint);
    HalvexHelper.startEval("sent", "en", "appkey", "", "1.6", "pcm", "text", "");
  }

  /** The message of the session's one error event, after which it closed; null if it did not so end. */
  static String failedWith(List<ExtensionControl.Event> events, String service) {
    if (events.size() != 2 || !events.get(0).key.equals("error") || !events.get(1).key.equals(service + "_closed")) {
      return null;
    }
    try {
      JSONObject error = new JSONObject(events.get(0).value);
      // Every error the layer makes names its service and a cause it knows.
      if (!error.getString("service").equals(service) || causeKey(error.getString("cause")) == null) return null;
      return error.getString("message");
    } catch (JSONException e) {
      return null;
    }
  }

  /** The "cause" of the one error of `failedWith`, or null. */
  static String causeOf(List<ExtensionControl.Event> events, String service) {
    if (failedWith(events, service) == null) return null;
    try {
      return new JSONObject(events.get(0).value).getString("cause");
    } catch (JSONException e) {
      return null;
    }
  }

  private static Cause causeKey(String key) {
    for (Cause c : Cause.values()) {
      if (c.key.equals(key)) return c;
    }
    return null;
  }

  /** The events until the first of `key` (included), or the timeout. */
  static List<ExtensionControl.Event> until(String key, long timeoutMillis) throws InterruptedException {
    List<ExtensionControl.Event> events = new ArrayList<>();
    long end = System.currentTimeMillis() + timeoutMillis;
    while (System.currentTimeMillis() < end) {
      for (ExtensionControl.Event e : ExtensionControl.await(1, 100)) {
        events.add(e);
        if (e.key.equals(key)) return events;
      }
    }
    return events;
  }

  /** Where the service's closing event with this value is, -1 if none. */
  static int closedAt(List<ExtensionControl.Event> events, String service, String value) {
    for (int i = 0; i < events.size(); i++) {
      if (events.get(i).key.equals(service + "_closed") && events.get(i).value.equals(value)) return i;
    }
    return -1;
  }

  /** Holds the event thread until the latch returned is counted down. */
  static CountDownLatch holdEventThread() throws InterruptedException {
    final CountDownLatch held = new CountDownLatch(1);
    final CountDownLatch release = new CountDownLatch(1);
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        held.countDown();
        try {
          release.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }
    });
    held.await();
    return release;
  }

  /** Whether the event thread ran everything posted before this call, within the timeout. */
  static boolean eventThreadCaughtUp(long timeoutMillis) throws InterruptedException {
    final CountDownLatch ran = new CountDownLatch(1);
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        ran.countDown();
      }
    });
    return ran.await(timeoutMillis, java.util.concurrent.TimeUnit.MILLISECONDS);
  }

  /** Live threads that are not daemons, other than the caller, within 2 s. */
  static List<String> otherLiveThreadsAfterAWhile() throws InterruptedException {
    List<String> left = otherLiveThreads();
    for (int i = 0; i < 40 && !left.isEmpty(); i++) {
      Thread.sleep(50);
      left = otherLiveThreads();
    }
    return left;
  }

  /** Live threads that are not daemons, other than the caller. */
  static List<String> otherLiveThreads() {
    List<String> names = new ArrayList<>();
    for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
      Thread t = e.getKey();
      if (t != Thread.currentThread() && t.isAlive() && !t.isDaemon() && !t.getName().equals("DestroyJavaVM")) {
        names.add(t.getName());
      }
    }
    return names;
  }

  /** A partial result of exactly `chars` characters. */
  static String partialOf(int chars) {
    String head = "{\"type\":\"partial\",\"text\":\"";
    StringBuilder m = new StringBuilder(head);
    for (int i = head.length(); i < chars - 2; i++) m.append('x');
    return m.append("\"}").toString();
  }

  /** The audio of a session's messages: those between the options (the first) and the end marker (the last), one after the other. */
  static byte[] audio(List<byte[]> messages) {
    java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
    for (int i = 1; i < messages.size() - 1; i++) out.write(messages.get(i), 0, messages.get(i).length);
    return out.toByteArray();
  }

  /**
   * Null when no audio message (as for audio()) runs over a multiple of
   * `bytes` into the audio, and each but the last ends at one, unless the
   * stream `paused` (then one may end short of it); else what breaks that.
   */
  static String messageRule(List<byte[]> messages, int bytes, boolean paused) {
    long at = 0;
    for (int i = 1; i < messages.size() - 1; i++) {
      long end = at + messages.get(i).length;
      boolean last = i == messages.size() - 2;
      if (end == at || (end - 1) / bytes != at / bytes || (!last && !paused && end % bytes != 0)) {
        return "audio message " + i + " of " + (messages.size() - 2) + ": bytes " + at + " to " + end;
      }
      at = end;
    }
    return null;
  }

  static String repeat(char c, int n) {
    char[] chars = new char[n];
    Arrays.fill(chars, c);
    return new String(chars);
  }
}

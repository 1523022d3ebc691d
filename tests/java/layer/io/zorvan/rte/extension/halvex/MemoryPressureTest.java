package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.lang.management.ManagementFactory;
import java.lang.management.MemoryMXBean;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import org.json.JSONObject;
import org.junit.Rule;
import org.junit.Test;

/**
 * Closings and starts when the heap is nearly full; runs in a VM of its own
 * with -Xmx64m. Every started session gets exactly one closing.
 */
public final class MemoryPressureTest {
  @Rule public final LayerReset reset = new LayerReset();

  private static int count(List<ExtensionControl.Event> events, String key) {
    int n = 0;
    for (ExtensionControl.Event e : events) n += e.key.equals(key) ? 1 : 0;
    return n;
  }

  // What the calls a test makes on a full heap load, loaded before: a
  // session started and cancelled, the heap filled and freed.
  private static void rehearse(String url) throws Exception {
    FullHeap.rehearse();
    CountDownLatch release = Sessions.holdEventThread();
    try {
      Sessions.startAsr(url);
      HalvexHelper.cancelSessions("rehearsal");
    } finally {
      release.countDown();
    }
    Sessions.until("asr_closed", 5000);
    FullHeap.now().free();
    ExtensionControl.take();
  }

  // What the heap holds once the collector has run.
  private static long usedHeap() {
    MemoryMXBean memory = ManagementFactory.getMemoryMXBean();
    System.gc();
    return memory.getHeapMemoryUsage().getUsed();
  }

  @Test
  public void aReplaceStormOnAStalledEventThreadClosesEverySessionAndHoldsAFewRings() throws Exception {
    assertTrue("a heap of 64 MB (-Xmx64m)", Runtime.getRuntime().maxMemory() <= 64L << 20);
    final int starts = 200;
    try (MuteServer mute = new MuteServer()) {
      HalvexHelper.initAsr("appkey", "secret", mute.url());
      long before = usedHeap();
      // The app's own allocations go on meanwhile.
      List<byte[]> apps = new ArrayList<>();
      int appFailures = 0;
      long slowestNanos = 0;
      CountDownLatch release = Sessions.holdEventThread();
      long held;
      try {
        for (int i = 0; i < starts; i++) {
          long t = System.nanoTime();
          HalvexHelper.startAsr("", "en", "pcm", "16k", "", false, false, "", "");
          slowestNanos = Math.max(slowestNanos, System.nanoTime() - t);
          try {
            apps.add(new byte[256 << 10]);
          } catch (OutOfMemoryError e) {
            appFailures++;
          }
          if (apps.size() > 8) apps.remove(0);
        }
        apps.clear();
        try {
          held = usedHeap() - before;
        } catch (OutOfMemoryError e) {
          held = Runtime.getRuntime().maxMemory();  // the sessions filled it
        }
      } finally {
        release.countDown();
      }
      HalvexHelper.cancelSessions("done");
      List<ExtensionControl.Event> events = new ArrayList<>();
      for (int i = 0; i < 100 && count(events, "asr_closed") < starts; i++) {
        events.addAll(ExtensionControl.await(1000000, 100));
      }
      int closings = count(events, "asr_closed");
      int outOfMemory = 0;
      for (ExtensionControl.Event e : events) {
        if (e.key.equals("error") && new JSONObject(e.value).getString("message").contains("out of memory")) {
          outOfMemory++;
        }
      }
      System.out.printf("replace storm at -Xmx64m, event thread stalled: %d closings of %d starts,"
          + " %d out of memory, heap held %.1f MB, slowest start call %.1f ms, %d of the app's 256 KiB"
          + " allocations failed%n", closings, starts, outOfMemory, held / 1e6, slowestNanos / 1e6, appFailures);
      assertEquals("closings of the started sessions", starts, closings);
      assertEquals("the app's own allocations that failed", 0, appFailures);
      // A ring is about 1.1 MB at 16 kHz: a few of them, and the sessions' small objects.
      assertTrue("heap held by " + starts + " replaced sessions: " + held / 1e6 + " MB", held < 12L << 20);
    }
  }

  // The cancel comes on a full heap, and its closing is made there, or its
  // post fails: the session is still closed, once, by the cancel (its connect
  // runs on the full heap too).
  @Test
  public void aCancelOnAFullHeapStillEndsTheSessionOnce() throws Exception {
    try (MuteServer mute = new MuteServer()) {
      rehearse(mute.url());
      // A text's first use makes its String: made before the heap is full.
      String onAFullHeap = "on a full heap";
      CountDownLatch release = Sessions.holdEventThread();
      FullHeap full;
      try {
        Sessions.startAsr(mute.url());
        full = FullHeap.untilFreedAfter(2000);
        try {
          HalvexHelper.cancelSessions(onAFullHeap);
        } catch (OutOfMemoryError e) {
          // The app may see it; the session must still close.
        }
      } finally {
        release.countDown();
      }
      // Meanwhile the event thread runs the connect and the cancel on the full heap.
      full.freeSoon();
      boolean freed = full.awaitFreed(30000);
      assertTrue("the heap given back", freed);
      HalvexHelper.cancelSessions("again");
      List<ExtensionControl.Event> events = Sessions.until("asr_closed", 5000);
      events.addAll(ExtensionControl.await(1000, 500));
      assertEquals("one closing: " + events, 1, count(events, "asr_closed"));
      String reason = new JSONObject(events.get(events.size() - 1).value).getString("reason");
      assertTrue("closed by the cancel: " + events, reason.equals(onAFullHeap) || reason.equals("again"));
    }
  }

  // The connect runs on a full heap; memory comes back a moment later.
  @Test
  public void aConnectThatCannotRunEndsWithAnErrorAndItsClosingWithinTheConnectsBound() throws Exception {
    try (MuteServer mute = new MuteServer()) {
      rehearse(mute.url());
      System.setProperty("io.zorvan.halvex.connectTimeoutSeconds", "2");
      CountDownLatch release = Sessions.holdEventThread();
      FullHeap full;
      try {
        Sessions.startAsr(mute.url());
        full = FullHeap.untilFreedAfter(1000);
      } finally {
        release.countDown();
      }
      // Meanwhile the event thread runs the connect on the full heap.
      full.freeSoon();
      boolean freed = full.awaitFreed(30000);
      assertTrue("the heap given back", freed);
      List<ExtensionControl.Event> events = Sessions.until("asr_closed", 2000 + 8000);
      assertEquals("an error and the closing within the connect's bound: " + events, 2, events.size());
      assertEquals("error", events.get(0).key);
      assertEquals("asr_closed", events.get(1).key);
    }
  }

  // The init's cancel cannot be posted on the full heap: the new credentials
  // are still kept, and the session it ends still gets its one closing.
  @Test
  public void anInitOnAFullHeapKeepsTheNewCredentialsAndClosesTheFedSession() throws Exception {
    try (MuteServer mute = new MuteServer(); WsServer service = new WsServer(WsServer.Mode.KEEP)) {
      rehearse(mute.url());
      HalvexHelper.initAsr("old appkey", "secret", mute.url());
      HalvexHelper.startAsr("", "en", "pcm", "16k", "", false, false, "", "");
      assertTrue(Sessions.eventThreadCaughtUp(5000));
      String url = service.url();
      // A text's first use makes its String: made before the heap is full.
      String appkey = "new appkey";
      String secret = "secret";
      FullHeap full = FullHeap.now();
      try {
        HalvexHelper.initAsr(appkey, secret, url);
      } catch (OutOfMemoryError e) {
        // As for the cancel.
      } finally {
        full.free();
      }
      List<ExtensionControl.Event> events = Sessions.until("asr_closed", 5000);
      HalvexHelper.startAsr("", "en", "pcm", "16k", "", false, false, "", "");
      List<byte[]> got = service.messages(1, 5000);
      assertEquals("the init's session closed, once: " + events, 1, count(events, "asr_closed"));
      assertEquals("the next start went to the new endpoint", 1, got.size());
      assertEquals("with the new appkey", "new appkey",
          new JSONObject(new String(got.get(0), StandardCharsets.UTF_8)).getString("appkey"));
    }
  }
}

package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertTrue;

import java.lang.management.ManagementFactory;
import java.util.List;
import org.junit.Test;

/** Each service's first ring is made at load, on a thread of the layer's: the first start allocates none. */
public final class RingAtLoadTest {
  @Test
  public void theFirstStartAfterTheLoadAllocatesNoRing() throws Exception {
    // The load: the class is initialised, as the plug-in's lookup does.
    HalvexHelper.pendingAudioMillis();
    for (Thread t : Thread.getAllStackTraces().keySet()) {
      if (t.getName().equals("halvex-warm-up")) t.join(60000);
    }
    com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
    long self = Thread.currentThread().getId();
    threads.getThreadAllocatedBytes(self);
    long before = threads.getThreadAllocatedBytes(self);
    Sessions.startAsr("ws://speech.invalid/");  // fails in its first step
    long allocated = threads.getThreadAllocatedBytes(self) - before;
    List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
    assertTrue("a session at the placeholder ends with an error and its closing: " + events,
        events.size() == 2 && events.get(1).key.equals("asr_closed"));
    // The ring is 960,000 bytes and 30,000 slots at 16 kHz; the first start
    // also loads what the warm-up did not touch.
    assertTrue("the first start allocated no ring: " + allocated + " bytes", allocated < 200000);
  }
}

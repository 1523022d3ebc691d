package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertTrue;

import java.lang.management.ManagementFactory;
import java.util.Arrays;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;

/** Each service's ring: made once, and taken by the next session once a session has finished. */
public final class RingTest {
  @Rule public final LayerReset reset = new LayerReset();

  // The first start of a service in a VM may allocate its ring (the layer
  // makes one for each service at load, on a thread of its own); a start
  // after a session has finished takes that session's ring.
  @Test
  public void aStartAfterAFinishedSessionTakesItsRingAndAllocatesNone() throws Exception {
    com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
    long self = Thread.currentThread().getId();
    long[] allocated = new long[3];
    for (int round = 0; round < allocated.length; round++) {
      threads.getThreadAllocatedBytes(self);
      long before = threads.getThreadAllocatedBytes(self);
      Sessions.startAsr("ws://speech.invalid/");  // fails in its first step
      allocated[round] = threads.getThreadAllocatedBytes(self) - before;
      List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
      assertTrue("a session at the placeholder ends with an error and its closing: " + events,
          events.size() == 2 && events.get(1).key.equals("asr_closed"));
    }
    // The ring is 960,000 bytes and 30,000 slots at 16 kHz; a start without
    // it makes a few small objects.
    for (int round = 1; round < allocated.length; round++) {
      assertTrue("start " + (round + 1) + " allocated no ring: " + Arrays.toString(allocated) + " bytes",
          allocated[round] < 16384);
    }
  }
}

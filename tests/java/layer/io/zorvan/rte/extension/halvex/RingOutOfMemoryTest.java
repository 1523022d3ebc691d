package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.ByteBuffer;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;

/** A start whose ring does not fit in the heap; runs in a VM of its own with -Xmx48m. */
public final class RingOutOfMemoryTest {
  @Rule public final LayerReset reset = new LayerReset();

  @Test
  public void aStartWithNoRoomForItsRingEndsWithOneErrorAndOneClosing() throws Exception {
    assertTrue("a heap of less than 64 MiB (-Xmx48m)", Runtime.getRuntime().maxMemory() < 64L << 20);
    // 64 MiB, the largest ring, in a heap of less.
    System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "100000");
    Sessions.startAsr("ws://speech.invalid/");
    ByteBuffer frame = ByteBuffer.allocateDirect(320);
    HalvexHelper.sendAsrAudioFrame(frame);  // taken by nothing, and no failure
    List<ExtensionControl.Event> events = ExtensionControl.await(3, 3000);
    assertEquals("one error and one closing: " + events, 2, events.size());
    assertTrue("the error names the memory: " + events,
        events.get(0).key.equals("error") && events.get(0).value.contains("out of memory"));
    assertEquals("then the closing: " + events, "asr_closed", events.get(1).key);
    assertEquals("no audio held", 0, HalvexHelper.pendingAudioMillis());
    // With a bound that fits, the service works again.
    System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "30");
    Sessions.startAsr("ws://speech.invalid/");
    events = ExtensionControl.await(2, 5000);
    assertTrue("the next start connects as usual: " + events, events.size() == 2
        && events.get(0).value.contains("placeholder") && events.get(1).key.equals("asr_closed"));
  }
}

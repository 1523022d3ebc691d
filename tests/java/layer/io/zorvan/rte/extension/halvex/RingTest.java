package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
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

  // The service's spare ends up the 8 kHz one: each start takes the spare,
  // and a finished session gives its ring back when the spare is empty.
  private static void leaveAnEightKilohertzSpare(String url) throws Exception {
    Sessions.startAsr(url, "16k");  // takes the spare
    assertTrue(Sessions.eventThreadCaughtUp(5000));
    HalvexHelper.startAsr("", "en", "pcm", "8k", "", false, false, "", "");  // makes an 8 kHz ring
    assertTrue(Sessions.eventThreadCaughtUp(5000));
    HalvexHelper.startAsr("", "en", "pcm", "8k", "", false, false, "", "");  // takes the first's, gives the 8 kHz
    assertTrue(Sessions.eventThreadCaughtUp(5000));
    HalvexHelper.cancelSessions("spare made");
    assertTrue(Sessions.eventThreadCaughtUp(5000));
    ExtensionControl.take();
  }

  @Test
  public void anEightKilohertzRingIsNotTakenByASixteenKilohertzSession() throws Exception {
    try (MuteServer mute = new MuteServer();
        WsServer service = new WsServer(WsServer.Mode.KEEP, 3000, 0)) {
      leaveAnEightKilohertzSpare(mute.url());
      // 20 s at 16 kHz wait for the upgrade: more than an 8 kHz ring holds.
      Sessions.startAsr(service.url(), "16k");
      final int frames = 2000;
      ByteBuffer frame = ByteBuffer.allocateDirect(320);
      for (int i = 0; i < frames; i++) {
        frame.clear();
        for (int j = 0; j < 320; j++) frame.put((byte) (i * 7 + j));
        frame.flip();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      HalvexHelper.stopAsr();
      List<byte[]> got = service.messagesUntil("{\"type\":\"end\"}", 20000);
      byte[] expected = new byte[frames * 320];
      for (int i = 0; i < frames; i++) {
        for (int j = 0; j < 320; j++) expected[i * 320 + j] = (byte) (i * 7 + j);
      }
      assertArrayEquals("every frame whole, in order; events " + ExtensionControl.take(), expected, Sessions.audio(got));
    }
  }
}

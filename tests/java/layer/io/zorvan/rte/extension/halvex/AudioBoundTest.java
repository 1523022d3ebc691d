package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.ByteBuffer;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;

/**
 * The outgoing bound (30 s of audio by default, in bytes and in frames):
 * the audio the ring, OkHttp's queue and a full socket buffer hold, past
 * which the session fails, once.
 */
public final class AudioBoundTest {
  @Rule public final LayerReset reset = new LayerReset();

  private static void send(ByteBuffer frame, int times) {
    for (int i = 0; i < times; i++) {
      frame.clear();
      HalvexHelper.sendAsrAudioFrame(frame);
    }
  }

  private static void assertFailedOverTheBound(String what, String bound, List<ExtensionControl.Event> events) {
    String failure = Sessions.failedWith(events, "asr");
    assertTrue(what + ": " + events,
        failure != null && failure.contains("more than " + bound + " of audio waiting to be sent"));
    assertEquals(what + ": the cause", "queue_full", Sessions.causeOf(events, "asr"));
  }

  @Test
  public void framesWaitInTheRingUntilTheBoundThenFailTheSessionOnce() throws Exception {
    try (MuteServer mute = new MuteServer()) {
      // Never answers the upgrade: every frame waits in the ring.
      Sessions.startAsr(mute.url());
      ByteBuffer frame = ByteBuffer.allocateDirect(320);  // 10 ms at 16 kHz
      // 30 s is the bound: exactly that much is held; the frames past it
      // fail the session, once.
      send(frame, 3000);
      assertTrue("30 s of audio held without an event", ExtensionControl.await(1, 300).isEmpty());
      assertEquals("ms waiting", 30000, HalvexHelper.pendingAudioMillis());
      send(frame, 500);
      assertFailedOverTheBound("the outgoing bound", "30 s", ExtensionControl.await(2, 5000));
      assertEquals("nothing waits once the session is over", 0, HalvexHelper.pendingAudioMillis());
      HalvexHelper.stopAsr();
      assertTrue("nothing more of the failed session", ExtensionControl.await(1, 500).isEmpty());
      // Its 960 kB ring goes with it.
      assertTrue("the recognition service holds no session once it is over and stopped: "
          + HalvexHelper.ASR.open() + ", " + HalvexHelper.ASR.fed(),
          HalvexHelper.ASR.open() == null && HalvexHelper.ASR.fed() == null);
    }
  }

  @Test
  public void theSlotBoundHoldsToItsEdge() throws Exception {
    try (MuteServer mute = new MuteServer()) {
      Sessions.startAsr(mute.url());
      // 30 000 frames of one sample each: 1.875 s, far inside the bytes, fill
      // every slot of 30 s of frames of 1 ms.
      ByteBuffer frame = ByteBuffer.allocateDirect(2);
      send(frame, 30000);
      assertTrue("30 000 small frames held without an event", ExtensionControl.await(1, 300).isEmpty());
      assertEquals("ms of 30 000 small frames waiting", 1875, HalvexHelper.pendingAudioMillis());
      send(frame, 1);
      assertFailedOverTheBound("the 30 001st frame fails the session", "30 s", ExtensionControl.await(2, 5000));
      HalvexHelper.stopAsr();
    }
  }

  @Test
  public void audioInOkHttpsQueueCountsTowardTheBound() throws Exception {
    try (WsServer deaf = new WsServer(WsServer.Mode.DEAF)) {
      Sessions.startAsr(deaf.url());
      assertTrue("the upgrade answered", deaf.upgraded(5000));
      // 60 s of audio in 3 s: the event thread keeps the ring nearly empty,
      // so only what waits in OkHttp's queue and the socket can reach 30 s.
      ByteBuffer frame = ByteBuffer.allocateDirect(320);
      for (int i = 0; i < 6000; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
        if (i % 100 == 99) Thread.sleep(50);
      }
      assertFailedOverTheBound("audio held past the ring fails the session", "30 s", ExtensionControl.await(2, 5000));
      HalvexHelper.stopAsr();
    }
  }

  @Test
  public void aNegativeSettingIsClampedAndStillEndsTheSession() throws Exception {
    try (MuteServer mute = new MuteServer()) {
      System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "-1");
      Sessions.startAsr(mute.url());
      System.clearProperty("io.zorvan.halvex.maxQueuedAudioSeconds");
      send(ByteBuffer.allocateDirect(320), 1);
      assertFailedOverTheBound("a bound of -1 s is one of 0 s", "0 s", ExtensionControl.await(2, 5000));
      HalvexHelper.stopAsr();
    }
  }
}

package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.Rule;
import org.junit.Test;

/** A stop: the end marker follows the audio, each service's own. */
public final class StopTest {
  @Rule public final LayerReset reset = new LayerReset();

  @Test
  public void eachServiceEndsWithItsOwnEndMarker() throws Exception {
    String[][] cases = {{"gnoend", "gnoend"}, {"", "{\"type\":\"end\"}"}};
    for (String[] c : cases) {
      try (WsServer service = new WsServer(WsServer.Mode.KEEP)) {
        Sessions.startEval(service.url(), c[0]);
        ByteBuffer frame = ByteBuffer.allocateDirect(320);
        for (int i = 0; i < 3; i++) {
          frame.clear();
          HalvexHelper.sendEvalAudioFrame(frame);
        }
        HalvexHelper.stopEval();
        // The three frames are less than a message: the stop sends them, part-filled, before the marker.
        List<byte[]> got = service.messagesUntil(c[1], 10000);
        String last = got.isEmpty() ? "nothing" : new String(got.get(got.size() - 1), StandardCharsets.UTF_8);
        assertTrue("the evaluation with eof \"" + c[0] + "\" ends with " + c[1] + ": " + got.size()
            + " messages, the last " + last, got.size() == 3 && got.get(1).length == 960 && last.equals(c[1]));
        HalvexHelper.cancelSessions("done");
        Sessions.until("eval_closed", 5000);
      }
    }
  }

  // A stop only records itself: the event thread, ticking while audio comes,
  // sends the end marker after every frame before the stop.
  @Test
  public void aStopIsTakenByTheNextTickWhileAudioStreams() throws Exception {
    stopAfterFrames(false);
  }

  // One that sleeps is woken by the stop itself, as by a frame.
  @Test
  public void aStopWakesASleepingSession() throws Exception {
    stopAfterFrames(true);
  }

  private static void stopAfterFrames(boolean sleeping) throws Exception {
    try (WsServer service = new WsServer(WsServer.Mode.KEEP)) {
      Sessions.startAsr(service.url());
      final SpeechSession session = HalvexHelper.ASR.fed();
      int frames = sleeping ? 1 : 60;
      ByteBuffer frame = ByteBuffer.allocateDirect(320);
      for (int i = 0; i < frames; i++) {
        frame.clear();
        frame.put(0, (byte) i);
        HalvexHelper.sendAsrAudioFrame(frame);
        // Frames published between ticks, and the stop right after the last.
        if (!sleeping) Thread.sleep(1);
      }
      if (sleeping) {
        long deadline = System.currentTimeMillis() + 10000;
        while (!session.audio.asleep() && System.currentTimeMillis() < deadline) Thread.sleep(10);
        assertTrue("the session went to sleep", session.audio.asleep());
      }
      HalvexHelper.stopAsr();
      if (sleeping) {
        // Posted after the stop, so it runs after the wake the stop posted
        // and before the thread's next look at the connection, a second on.
        final AtomicReference<Object> queued = new AtomicReference<>();
        final CountDownLatch looked = new CountDownLatch(1);
        EventThread.post(new Runnable() {
          @Override
          public void run() {
            queued.set(session.audio.endQueued());
            looked.countDown();
          }
        });
        looked.await(10, TimeUnit.SECONDS);
        assertEquals("a stop wakes the sleeping session at once", Boolean.TRUE, queued.get());
      }
      List<byte[]> got = service.messagesUntil("{\"type\":\"end\"}", 10000);
      byte[] audio = Sessions.audio(got);
      boolean inOrder = audio.length == frames * 320;
      for (int i = 0; inOrder && i < frames; i++) inOrder = audio[i * 320] == (byte) i;
      assertTrue((sleeping ? "asleep" : "streaming") + ": the options, " + frames + " frames in order, the end marker;"
          + " got " + got.size() + " messages, " + audio.length + " bytes of audio, events " + ExtensionControl.take(),
          inOrder && new String(got.get(got.size() - 1), StandardCharsets.UTF_8).equals("{\"type\":\"end\"}"));
    }
  }
}

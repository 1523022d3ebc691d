package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import java.nio.ByteBuffer;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.Rule;
import org.junit.Test;

/**
 * The layer's own pings through OkHttp (the OkHttp on the class path, whose
 * internals they reach): several on their way, each pong counting every
 * byte written before its ping, and OkHttp's own pinger never failing the
 * connection meanwhile.
 */
public final class PingsTest {
  @Rule public final LayerReset reset = new LayerReset();

  // On the event thread, where the pings live.
  private static <T> T onEventThread(final Callable<T> task) throws Exception {
    final AtomicReference<T> got = new AtomicReference<>();
    final CountDownLatch done = new CountDownLatch(1);
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        try {
          got.set(task.call());
        } catch (Exception e) {
          // Left null.
        }
        done.countDown();
      }
    });
    assertTrue(done.await(10, TimeUnit.SECONDS));
    return got.get();
  }

  @Test
  public void thePongsConfirmWhatWasWrittenBeforeTheirPingsAndTheRoundTrip() throws Exception {
    assertTrue("this OkHttp lets the layer ping", Pings.available());
    try (WsServer service = new WsServer(WsServer.Mode.KEEP)) {
      Sessions.startAsr(service.url());
      final SpeechSession session = HalvexHelper.ASR.fed();
      ByteBuffer frame = ByteBuffer.allocateDirect(320);
      for (int i = 0; i < 50; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      // The options and the 50 frames of 320 bytes in four messages of 125 ms.
      service.messages(5, 10000);
      final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
      long[] seen;
      do {
        Thread.sleep(50);
        seen = onEventThread(new Callable<long[]>() {
          @Override
          public long[] call() {
            Connection c = session.connection();
            LinkWatch.Pinger p = c == null ? null : c.pinger();
            return p == null ? null : new long[] {p.confirmedBytes(), p.roundTripNanos(), c.written()};
          }
        });
        assertNotNull("the connection has the layer's pings", seen);
      } while (seen[0] < seen[2] && System.nanoTime() < deadline);
      assertEquals("every byte written, the pings' own too, confirmed", seen[2], seen[0]);
      assertTrue("the frames are among them", seen[0] > 50 * 320);
      assertTrue("a round trip measured", seen[1] > 0 && seen[1] < TimeUnit.SECONDS.toNanos(5));
    }
  }

  @Test
  public void manyPingsOnTheirWayAtOnceNeverFailTheConnection() throws Exception {
    // A service that reads nothing: the pings pile up, unanswered, and only
    // the layer's dead window, not OkHttp's pinger, may end the session.
    try (WsServer service = new WsServer(WsServer.Mode.DEAF)) {
      Sessions.startAsr(service.url());
      final SpeechSession session = HalvexHelper.ASR.fed();
      assertTrue(service.upgraded(10000));
      Thread.sleep(2000);
      Long outstanding = onEventThread(new Callable<Long>() {
        @Override
        public Long call() {
          Connection c = session.connection();
          return c == null || c.pinger() == null ? -1L : c.pinger().outstanding();
        }
      });
      assertTrue("several pings on their way: " + outstanding, outstanding > 1);
      assertEquals("the session still runs", session, HalvexHelper.ASR.fed());
    }
  }
}

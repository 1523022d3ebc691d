package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.util.List;
import org.junit.Rule;
import org.junit.Test;

/**
 * The service's time to answer: it starts once the end marker has left, and
 * each message the service sends, text or binary, starts it again.
 */
public final class AnswerClockTest {
  @Rule public final LayerReset reset = new LayerReset();

  private static final long ANSWER_SECONDS = 3;

  private static void assertNoAnswerError(List<ExtensionControl.Event> events) throws Exception {
    String failure = Sessions.failedWith(events, "asr");
    assertTrue("no answer, then the closing: " + events, failure != null
        && failure.startsWith("no answer within " + ANSWER_SECONDS + " s"));
  }

  // Only lower bounds on time: a loaded machine is late, never early.
  @Test
  public void theAnswerClockStartsWhenTheEndMarkerHasLeft() throws Exception {
    System.setProperty("io.zorvan.halvex.answerTimeoutSeconds", String.valueOf(ANSWER_SECONDS));
    try (WsServer service = new WsServer(WsServer.Mode.PUSH)) {
      Sessions.startAsr(service.url());
      assertEquals("the session opened", 1, service.messages(1, 5000).size());
      // Silent for longer than its time to answer before the stop.
      Thread.sleep(ANSWER_SECONDS * 1000 + 500);
      HalvexHelper.stopAsr();
      assertEquals("the end marker left", 2, service.messages(2, 5000).size());
      long left = System.nanoTime();
      List<ExtensionControl.Event> events = Sessions.until("asr_closed", ANSWER_SECONDS * 1000 + 8000);
      long waited = (System.nanoTime() - left) / 1000000;
      assertNoAnswerError(events);
      assertTrue("the error came " + waited + " ms after the end marker left", waited >= ANSWER_SECONDS * 1000 - 500);
    }
  }

  @Test
  public void aBinaryMessageFromTheServiceStartsTheAnswerClockAgain() throws Exception {
    System.setProperty("io.zorvan.halvex.answerTimeoutSeconds", String.valueOf(ANSWER_SECONDS));
    try (WsServer service = new WsServer(WsServer.Mode.PUSH)) {
      Sessions.startAsr(service.url());
      assertEquals("the session opened", 1, service.messages(1, 5000).size());
      HalvexHelper.stopAsr();
      assertEquals("the end marker left", 2, service.messages(2, 5000).size());
      // Twice the time to answer, a binary message every 200 ms.
      long end = System.nanoTime() + 2 * ANSWER_SECONDS * 1000000000L;
      while (System.nanoTime() < end) {
        service.push(WsServer.binaryFrame(new byte[] {1, 2, 3}));
        Thread.sleep(200);
      }
      List<ExtensionControl.Event> during = ExtensionControl.take();
      assertTrue("no event while binary messages come: " + during, during.isEmpty());
      assertNoAnswerError(Sessions.until("asr_closed", ANSWER_SECONDS * 1000 + 8000));
    }
  }
}

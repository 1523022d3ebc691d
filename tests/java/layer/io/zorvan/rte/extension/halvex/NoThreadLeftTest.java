package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;

/** A session cancelled or replaced leaves no thread that keeps the VM alive. */
public final class NoThreadLeftTest {
  @Rule public final LayerReset reset = new LayerReset();

  @Test
  public void aCancelledSessionWithTheAppsReasonLeavesNoThread() throws Exception {
    cancelBothServices("the app went away");
  }

  @Test
  public void aCancelledSessionWithNoReasonLeavesNoThread() throws Exception {
    cancelBothServices(null);
  }

  private static void cancelBothServices(String reason) throws Exception {
    try (WsServer asr = new WsServer(WsServer.Mode.TALK); WsServer eval = new WsServer(WsServer.Mode.TALK)) {
      Sessions.startAsr(asr.url());
      Sessions.startEval(eval.url(), "");
      assertFalse("the services were heard", ExtensionControl.await(5, 5000).isEmpty());
      assertFalse("OkHttp's writer threads run while the sessions are open", Sessions.otherLiveThreads().isEmpty());
      // Stopped, and the service never answers: still open, so still cancelled.
      HalvexHelper.stopAsr();
      HalvexHelper.cancelSessions(reason);
      String closing = "{\"code\":-1,\"reason\":\"" + (reason == null ? "cancelled" : reason) + "\"}";
      List<ExtensionControl.Event> events = new ArrayList<>();
      for (int i = 0; i < 20 && (Sessions.closedAt(events, "asr", closing) < 0
          || Sessions.closedAt(events, "eval", closing) < 0); i++) {
        events.addAll(ExtensionControl.await(1000000, 100));
      }
      for (String service : new String[] {"asr", "eval"}) {
        int closed = Sessions.closedAt(events, service, closing);
        boolean last = closed >= 0;
        for (int i = closed + 1; i < events.size() && last; i++) last = !events.get(i).key.startsWith(service + "_");
        assertTrue(service + " cancelled (reason " + reason + "), closed last: " + events, last);
      }
      List<String> left = Sessions.otherLiveThreadsAfterAWhile();
      assertTrue("threads that keep the VM alive 2 s after the cancel: " + left, left.isEmpty());
    }
  }

  @Test
  public void noThreadOutlivesASessionCancelledOrReplacedAsTheServiceCloses() throws Exception {
    // The service closes at once after the upgrade. The session is cancelled
    // or replaced while OkHttp reads that close, with the event thread
    // sometimes busy then, so the close waits there unhandled.
    final int rounds = 60;
    try (WsServer closing = new WsServer(WsServer.Mode.CLOSE)) {
      for (int round = 0; round < rounds; round++) {
        Sessions.startAsr(closing.url());
        if (round % 3 != 2) {
          final long busyMillis = round % 3 == 0 ? 200 : 20;
          EventThread.post(new Runnable() {
            @Override
            public void run() {
              try {
                Thread.sleep(busyMillis);
              } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
              }
            }
          });
        }
        Thread.sleep(round % 4 * 5);
        if (round % 2 == 0) {
          HalvexHelper.cancelSessions("raced");
        } else {
          Sessions.startAsr("ws://speech.invalid/");  // replaced by one that fails at once
        }
        // Cancelled, or already failed by the early close; a replacement
        // fails at once at its placeholder name.
        boolean closed = false;
        for (int i = 0; i < 50 && !closed; i++) {
          for (ExtensionControl.Event e : ExtensionControl.await(1000000, 100)) {
            closed |= e.key.equals("asr_closed") && (round % 2 == 0 || e.value.contains("placeholder"));
          }
        }
        assertTrue("round " + round + " closed", closed);
      }
    }
    List<String> left = Sessions.otherLiveThreadsAfterAWhile();
    assertTrue(left.size() + " threads that keep the VM alive after " + rounds
        + " sessions cancelled or replaced as the service closed: " + left, left.isEmpty());
  }
}

package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.util.List;
import org.junit.Rule;
import org.junit.Test;

/**
 * Each service holds one session: a new start replaces the open one, and an
 * init ends the one it can no longer feed.
 */
public final class OneSessionPerServiceTest {
  @Rule public final LayerReset reset = new LayerReset();

  @Test
  public void aNewStartClosesTheStreamingSessionBeforeAnyEventOfTheNewOne() throws Exception {
    aNewStartClosesTheOldSession(false);
  }

  @Test
  public void aNewStartClosesTheStoppedSessionBeforeAnyEventOfTheNewOne() throws Exception {
    // Stopped and waiting for its answer: open all the same.
    aNewStartClosesTheOldSession(true);
  }

  private static void aNewStartClosesTheOldSession(boolean stopped) throws Exception {
    try (WsServer talking = new WsServer(WsServer.Mode.TALK)) {
      // The old session hears a partial every few milliseconds; the new one
      // fails in its very first step, at its options. No init between them:
      // an init would end the old session itself.
      Sessions.startAsr(talking.url());
      if (stopped) HalvexHelper.stopAsr();
      List<ExtensionControl.Event> before = ExtensionControl.await(20, 5000);
      assertTrue("the talking service was heard: " + before, before.size() >= 20);
      for (int i = 0; i < before.size(); i++) {
        assertEquals("relayed as sent, in order", "{\"type\":\"partial\",\"n\":" + i + "}", before.get(i).value);
      }
      HalvexHelper.setSessionExtras("not a JSON object");
      HalvexHelper.startAsr("", "en", "pcm", "16k", "", false, false, "", "");
      HalvexHelper.setSessionExtras("");
      List<ExtensionControl.Event> after = ExtensionControl.await(100000, 1500);
      int oldClosed = -1;
      int newError = -1;
      for (int i = 0; i < after.size(); i++) {
        ExtensionControl.Event e = after.get(i);
        if (e.key.equals("asr_closed") && e.value.contains("replaced by a new session") && oldClosed < 0) oldClosed = i;
        if (e.key.equals("error") && e.value.contains("cannot make the session options") && newError < 0) newError = i;
      }
      assertTrue("the old session closed as replaced (stopped: " + stopped + "): " + after, oldClosed >= 0);
      assertTrue("the new session's error after the old one's closing: " + after, newError > oldClosed);
      for (int i = oldClosed + 1; i < after.size(); i++) {
        assertFalse("no result after the old session's closing: " + after.get(i), after.get(i).key.equals("asr_result"));
      }
      assertTrue("the new session: one error, one closing: " + after.subList(oldClosed, after.size()),
          after.size() == oldClosed + 3 && after.get(after.size() - 1).key.equals("asr_closed"));
    }
  }

  @Test
  public void anInitEndsTheStreamingRecognitionSession() throws Exception {
    anInitDuringASession("asr", false);
  }

  @Test
  public void anInitLeavesTheStoppedRecognitionSessionAlone() throws Exception {
    anInitDuringASession("asr", true);
  }

  @Test
  public void anInitEndsTheStreamingEvaluationSession() throws Exception {
    anInitDuringASession("eval", false);
  }

  @Test
  public void anInitLeavesTheStoppedEvaluationSessionAlone() throws Exception {
    anInitDuringASession("eval", true);
  }

  private static void anInitDuringASession(String service, boolean stopped) throws Exception {
    boolean asr = service.equals("asr");
    try (WsServer talking = new WsServer(WsServer.Mode.TALK)) {
      if (asr) {
        Sessions.startAsr(talking.url());
      } else {
        Sessions.startEval(talking.url());
      }
      if (stopped) {
        if (asr) {
          HalvexHelper.stopAsr();
        } else {
          HalvexHelper.stopEval();
        }
      }
      assertTrue("the talking service was heard", ExtensionControl.await(5, 5000).size() >= 5);
      if (asr) {
        HalvexHelper.initAsr("appkey", "secret", talking.url());
      } else {
        HalvexHelper.initEval(talking.url());
      }
      String closed = "{\"code\":-1,\"reason\":\"init_" + service
          + " during the session: no more audio reaches it\"}";
      List<ExtensionControl.Event> after = ExtensionControl.await(100000, 1500);
      int closings = 0;
      int at = -1;
      for (int i = 0; i < after.size(); i++) {
        ExtensionControl.Event e = after.get(i);
        assertFalse("no error: " + e.value, e.key.equals("error"));
        if (e.key.equals(service + "_closed")) {
          closings++;
          at = i;
          assertEquals("the reason says why", closed, e.value);
        }
      }
      if (stopped) {
        // Still waiting for its answer: the init leaves it be.
        assertEquals("no closing: " + after, 0, closings);
      } else {
        assertTrue("one closing, the last event: " + after, closings == 1 && at == after.size() - 1);
        assertEquals("nothing waits once it is over", 0, HalvexHelper.pendingAudioMillis());
      }
    }
  }
}

package io.zorvan.rte.extension.halvex;

import static org.hamcrest.CoreMatchers.is;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import org.json.JSONObject;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/**
 * A start is all or nothing: whatever a setting says, the session it
 * replaces gets its one closing, and the new one either runs or ends with an
 * error and its one closing; no value overflows what is made of it.
 */
public final class StartAllOrNothingTest {
  @Rule public final LayerReset reset = new LayerReset();
  @Rule public final ErrorCollector errors = new ErrorCollector();

  private static int count(List<ExtensionControl.Event> events, String key) {
    int n = 0;
    for (ExtensionControl.Event e : events) n += e.key.equals(key) ? 1 : 0;
    return n;
  }

  // 9.3e15 s is 9.3e18 ms and slots, past a long.
  @Test
  public void aStartWithASettingPastItsRangeStillClosesTheSessionItReplaces() throws Exception {
    try (WsServer talking = new WsServer(WsServer.Mode.TALK)) {
      Sessions.startAsr(talking.url());
      assertFalse("the old session was heard", ExtensionControl.await(5, 5000).isEmpty());
      System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "9300000000000000");
      HalvexHelper.startAsr("", "en", "pcm", "16k", "", false, false, "", "");
      System.clearProperty("io.zorvan.halvex.maxQueuedAudioSeconds");
      List<ExtensionControl.Event> events = Sessions.until("asr_closed", 5000);
      assertTrue("the old session closed as replaced: " + events, !events.isEmpty()
          && events.get(events.size() - 1).value.contains("replaced by a new session"));
      // The new one runs, or it ends with its error and its closing.
      HalvexHelper.cancelSessions("done");
      List<ExtensionControl.Event> after = Sessions.until("asr_closed", 5000);
      assertEquals("the new session's one closing: " + after, 1, count(after, "asr_closed"));
    }
  }

  /**
   * Each limit at values past what its unit conversions hold: the session
   * runs (its options, audio and end marker reach the service, and no error
   * comes while the service is silent) or ends with an error naming the
   * setting; either way it gets one closing.
   */
  @Test
  public void aSettingPastItsRangeIsClampedOrRefusedNeverOverflowed() throws Exception {
    String[] keys = {"connectTimeoutSeconds", "answerTimeoutSeconds", "maxQueuedAudioSeconds",
        "maxIncomingMessageBytes", "maxPendingMessages", "maxPendingMessageBytes", "pingIntervalSeconds",
        "maxWriteWaitSeconds", "sendBufferBytes"};
    String[] values = {"9223372036854775807", "9.3e15", "10000000000"};
    for (String key : keys) {
      for (String value : values) {
        String what = key + "=" + value;
        try (WsServer service = new WsServer(WsServer.Mode.KEEP)) {
          System.setProperty("io.zorvan.halvex." + key, value);
          Sessions.startAsr(service.url());
          System.clearProperty("io.zorvan.halvex." + key);
          ByteBuffer frame = ByteBuffer.allocateDirect(320);
          for (int i = 0; i < 3; i++) {
            frame.clear();
            HalvexHelper.sendAsrAudioFrame(frame);
          }
          HalvexHelper.stopAsr();
          List<byte[]> got = service.messagesUntil("{\"type\":\"end\"}", 5000);
          // The options, the three frames in one part-filled message, the end marker.
          int sent = got.size() == 3 && Sessions.audio(got).length == 960 ? got.size() : -got.size();
          // An overflowed deadline fails at the next tick.
          List<ExtensionControl.Event> events = ExtensionControl.await(1000, 300);
          HalvexHelper.cancelSessions("done");
          events.addAll(Sessions.until("asr_closed", 5000));
          List<String> errorTexts = new ArrayList<>();
          for (ExtensionControl.Event e : events) {
            if (e.key.equals("error")) errorTexts.add(new JSONObject(e.value).getString("message"));
          }
          errors.checkThat(what + ": one closing: " + events, count(events, "asr_closed"), is(1));
          boolean ran = sent == 3 && errorTexts.isEmpty();
          boolean refused = errorTexts.size() == 1 && errorTexts.get(0).contains(key);
          errors.checkThat(what + ": ran (" + sent + " messages sent) or refused by name: " + events,
              ran || refused, is(true));
        }
      }
    }
  }
}

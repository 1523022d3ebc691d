package io.zorvan.rte.extension.halvex;

import static org.hamcrest.CoreMatchers.is;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import org.json.JSONArray;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/**
 * The sample names and the audio rate they ask for: only the exact text
 * "8k" is 8 kHz, in the layer as in the plug-in and the speech services. The
 * cases file shared with them is the system property halvex.test.sampleRateCases.
 */
public final class SampleRateTest {
  @Rule public final LayerReset reset = new LayerReset();
  @Rule public final ErrorCollector errors = new ErrorCollector();

  @Test
  public void onlyTheExactText8kIs8000Hz() throws Exception {
    String file = System.getProperty("halvex.test.sampleRateCases");
    assertNotNull("the system property halvex.test.sampleRateCases names the cases file", file);
    JSONArray cases = new JSONArray(new String(Files.readAllBytes(Paths.get(file)), StandardCharsets.UTF_8));
    assertTrue("the cases were read: " + cases, cases.length() > 5);
    for (int i = 0; i < cases.length(); i++) {
      String sample = cases.getJSONArray(i).getString(0);
      int rate = cases.getJSONArray(i).getInt(1);
      errors.checkThat("\"" + sample + "\" asks for " + rate + " Hz", HalvexHelper.sampleRateFor(sample), is(rate));
    }
  }

  @Test
  public void theRecognitionsSampleSetsTheAudioRateOfBothServices() throws Exception {
    // As in the plug-in, only "8k" is 8 kHz; the evaluation follows too.
    Object[][] cases = {{"8k", 1000L}, {"16k", 500L}, {"8kHz", 500L}};
    try (MuteServer mute = new MuteServer()) {
      for (Object[] c : cases) {
        Sessions.startAsr(mute.url(), (String) c[0]);
        long asr = pendingAfterSmallFrames(false);
        Sessions.startEval(mute.url(), "");
        long eval = pendingAfterSmallFrames(true);
        assertEquals("100 frames of 160 bytes after a start with sample " + c[0] + " (recognition)", c[1], asr);
        assertEquals("100 frames of 160 bytes after a start with sample " + c[0] + " (evaluation)", c[1], eval);
      }
    }
  }

  /** What 100 frames of 160 bytes to the open session leave pending; the session is then cancelled. */
  private static long pendingAfterSmallFrames(boolean eval) throws InterruptedException {
    ByteBuffer frame = ByteBuffer.allocateDirect(160);
    for (int i = 0; i < 100; i++) {
      frame.clear();
      if (eval) {
        HalvexHelper.sendEvalAudioFrame(frame);
      } else {
        HalvexHelper.sendAsrAudioFrame(frame);
      }
    }
    long pending = HalvexHelper.pendingAudioMillis();
    HalvexHelper.cancelSessions("done");
    Sessions.until(eval ? "eval_closed" : "asr_closed", 5000);
    return pending;
  }
}

package io.zorvan.rte.extension.halvex;

import static org.hamcrest.CoreMatchers.is;

import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/** The ring, its bytes and its frame slots together, never exceeds 64 MiB, whatever the setting. */
public final class RingCapTest {
  @Rule public final LayerReset reset = new LayerReset();
  @Rule public final ErrorCollector errors = new ErrorCollector();

  @Test
  public void theRingNeverExceeds64MiBWhateverTheSetting() throws Exception {
    String[][] cases = {{"100000", "16k"}, {"100000", "8k"}, {"4000", "8k"}, {"2097", "16k"}};
    com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
    long self = Thread.currentThread().getId();
    try (MuteServer mute = new MuteServer()) {
      // What a first session loads is not the ring's.
      Sessions.startAsr(mute.url());
      HalvexHelper.cancelSessions("loaded");
      Sessions.until("asr_closed", 5000);
      for (String[] c : cases) {
        String what = c[0] + " s at " + c[1];
        System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", c[0]);
        // The ring is made on the caller's thread, at the start.
        threads.getThreadAllocatedBytes(self);
        long before = threads.getThreadAllocatedBytes(self);
        Sessions.startAsr(mute.url(), c[1]);
        long made = threads.getThreadAllocatedBytes(self) - before;
        System.clearProperty("io.zorvan.halvex.maxQueuedAudioSeconds");
        // The session has its ring: it takes audio, with no error.
        HalvexHelper.sendAsrAudioFrame(ByteBuffer.allocateDirect(320));
        List<ExtensionControl.Event> events = ExtensionControl.await(1, 300);
        errors.checkThat(what + ": no event, the frame taken: " + events, events.isEmpty(), is(true));
        errors.checkThat(what + ": bytes the start made (" + made + ") within 64 MiB and a little",
            made <= (64L << 20) + (64 << 10), is(true));
        HalvexHelper.cancelSessions("next");
        Sessions.until("asr_closed", 5000);
      }
    }
  }
}

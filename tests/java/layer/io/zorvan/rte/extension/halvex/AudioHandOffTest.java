package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;

/** The audio thread's frame call and the frames' way from the ring to the service. */
public final class AudioHandOffTest {
  @Rule public final LayerReset reset = new LayerReset();

  @Test
  public void theFrameCallAllocatesNothingAndReadsTheFrame() throws Exception {
    try (MuteServer mute = new MuteServer()) {
      com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
      long self = Thread.currentThread().getId();
      ByteBuffer frame = ByteBuffer.allocateDirect(320);  // 10 ms at 16 kHz
      // The VM charges its own one-off work to the thread that runs into it
      // (asking the JIT for a method makes that class's string constants; a
      // deoptimisation), which on a busy machine can be this one. A frame
      // path that allocates does so in every attempt.
      long allocated = -1;
      for (int attempt = 0; attempt < 3 && allocated != 0; attempt++) {
        if (attempt > 0) {
          HalvexHelper.cancelSessions("measured again");
          Sessions.until("asr_closed", 5000);
        }
        // Never answers the upgrade: every frame waits in the ring.
        Sessions.startAsr(mute.url());
        for (int i = 0; i < 100; i++) {
          frame.clear();
          HalvexHelper.sendAsrAudioFrame(frame);
        }
        threads.getThreadAllocatedBytes(self);
        long start = threads.getThreadAllocatedBytes(self);
        for (int i = 0; i < 2000; i++) {
          frame.clear();
          HalvexHelper.sendAsrAudioFrame(frame);
        }
        allocated = threads.getThreadAllocatedBytes(self) - start;
      }
      assertEquals("bytes 2000 frame calls allocated, in each of 3 attempts", 0, allocated);
      assertEquals("the frame was read", 0, frame.remaining());
      assertEquals("ms waiting", 21000, HalvexHelper.pendingAudioMillis());
    }
  }

  @Test
  public void framesLeaveAsOneMessageEachInOrderAcrossTheRingsWrap() throws Exception {
    // A ring of 1 s (32 000 bytes) and frames of a size that does not divide
    // it, so frames wrap around its end again and again.
    System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "1");
    HalvexHelper.setSessionExtras("{\"phrases\":[\"a b\"],\"appkey\":\"forged\"}");
    try (WsServer service = new WsServer(WsServer.Mode.KEEP)) {
      Sessions.startAsr(service.url());
      System.clearProperty("io.zorvan.halvex.maxQueuedAudioSeconds");
      HalvexHelper.setSessionExtras("");
      final int frames = 1000;
      final int size = 333;
      ByteBuffer frame = ByteBuffer.allocateDirect(size);
      for (int i = 0; i < frames; i++) {
        frame.clear();
        for (int j = 0; j < size; j++) frame.put((byte) (i * 7 + j));
        frame.flip();
        long deadline = System.currentTimeMillis() + 5000;
        while (HalvexHelper.pendingAudioMillis() > 500 && System.currentTimeMillis() < deadline) Thread.sleep(1);
        HalvexHelper.sendAsrAudioFrame(frame);
        // Read whole: sent again, it has no bytes left, and takes nothing.
        if (i % 10 == 0) HalvexHelper.sendAsrAudioFrame(frame);
      }
      HalvexHelper.stopAsr();
      // Frames after the stop: none reaches the service.
      for (int i = 0; i < 3; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      List<byte[]> got = service.messages(frames + 2, 10000);
      assertEquals("the options, " + frames + " frames and the end marker; events " + ExtensionControl.take(),
          frames + 2, got.size());
      String options = new String(got.get(0), StandardCharsets.UTF_8);
      // In the layer's order, the app's extras after, never over, the layer's own members.
      assertTrue("the options: " + options, options.startsWith("{\"type\":\"start\",\"appkey\":\"appkey\",\"timestamp\":")
          && options.endsWith(",\"user_id\":\"\",\"phrases\":[\"a b\"]}"));
      for (int i = 0; i < frames; i++) {
        byte[] expected = new byte[size];
        for (int j = 0; j < size; j++) expected[j] = (byte) (i * 7 + j);
        assertArrayEquals("frame " + i + " arrived whole and in order", expected, got.get(1 + i));
      }
      assertEquals("the end marker last", "{\"type\":\"end\"}", new String(got.get(frames + 1), StandardCharsets.UTF_8));
      assertEquals("nothing after the end marker", frames + 2, service.messages(frames + 3, 500).size());
    }
  }
}

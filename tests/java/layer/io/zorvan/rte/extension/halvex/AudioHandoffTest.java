package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotSame;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicReference;
import okio.ByteString;
import org.junit.Rule;
import org.junit.Test;

/**
 * The audio's way from the caller to the sink, its bounds and its sleep:
 * through the plug-in's frame call to a service, and on its own with a fake
 * sink and clock.
 */
public final class AudioHandoffTest {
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

  // --- The hand-off on its own ----------------------------------------------

  private static final long MS = 1_000_000L;
  private static final long T0 = 1_000_000 * MS;
  private static final String END = "{\"type\":\"end\"}";

  /** Keeps what it is sent; refuses once `accepts` runs out. */
  static final class FakeSink implements AudioHandoff.Sink {
    final List<byte[]> messages = new ArrayList<>();
    long queued;
    long room = Long.MAX_VALUE;
    int accepts = Integer.MAX_VALUE;

    @Override
    public boolean send(ByteString frame) {
      if (accepts-- <= 0) return false;
      messages.add(frame.toByteArray());
      return true;
    }

    @Override
    public boolean send(String text) {
      if (accepts-- <= 0) return false;
      messages.add(text.getBytes(StandardCharsets.UTF_8));
      return true;
    }

    @Override
    public long queuedBytes(long now) {
      return queued;
    }

    @Override
    public long room(long now) {
      return room;
    }

    String last() {
      return new String(messages.get(messages.size() - 1), StandardCharsets.UTF_8);
    }
  }

  /** The tasks posted, by which: the wake or the overflow. */
  static final class Posts implements Executor {
    final List<Runnable> posted = new ArrayList<>();
    final Runnable wake = new Runnable() {
      @Override
      public void run() {}
    };
    final Runnable overflow = new Runnable() {
      @Override
      public void run() {}
    };

    @Override
    public void execute(Runnable task) {
      posted.add(task);
    }

    int count(Runnable which) {
      int n = 0;
      for (Runnable r : posted) n += r == which ? 1 : 0;
      return n;
    }
  }

  private final Posts posts = new Posts();

  private AudioHandoff handoff(long seconds, int rate, AtomicReference<FrameRing> spare) {
    Settings s = Settings.current().with(Settings.Key.MAX_QUEUED_AUDIO_SECONDS, seconds);
    return new AudioHandoff(s, rate, END, spare, posts, posts.wake, posts.overflow);
  }

  private static ByteBuffer frame(int size, int seed) {
    ByteBuffer b = ByteBuffer.allocateDirect(size);
    for (int i = 0; i < size; i++) b.put((byte) (seed * 31 + i));
    b.flip();
    return b;
  }

  private static byte[] bytes(int size, int seed) {
    byte[] b = new byte[size];
    frame(size, seed).get(b);
    return b;
  }

  @Test
  public void framesLeaveOneMessageEachInOrderAcrossTheRingsWrapThenTheMarker() {
    // 1 s at 16 kHz, 32 000 bytes; 333-byte frames wrap around its end.
    AudioHandoff a = handoff(1, 16000, null);
    FakeSink sink = new FakeSink();
    int sent = 0;
    for (int round = 0; round < 30; round++) {
      for (int i = 0; i < 50; i++) a.sendAudio(frame(333, sent + i));
      assertEquals(AudioHandoff.Pumped.SENT, a.pump(sink, T0));
      sent += 50;
    }
    a.sendAudio(frame(333, sent));
    a.end();
    assertFalse(a.endQueued());
    assertEquals(AudioHandoff.Pumped.SENT, a.pump(sink, T0));
    assertTrue(a.endQueued());
    assertEquals(sent + 2, sink.messages.size());
    for (int i = 0; i <= sent; i++) assertArrayEquals("frame " + i, bytes(333, i), sink.messages.get(i));
    assertEquals(END, sink.last());
    // The marker goes once.
    a.pump(sink, T0);
    assertEquals(sent + 2, sink.messages.size());
    assertEquals(sent + 1, a.receivedFrames());
    assertEquals(0, posts.posted.size());
  }

  @Test
  public void aRefusedFrameOrMarkerIsSaidAndTheMarkerNeverOvertakesAFrame() {
    AudioHandoff a = handoff(1, 16000, null);
    FakeSink sink = new FakeSink();
    sink.accepts = 1;
    a.sendAudio(frame(320, 1));
    a.sendAudio(frame(320, 2));
    a.end();
    assertEquals(AudioHandoff.Pumped.FRAME_REFUSED, a.pump(sink, T0));
    assertFalse("no marker after a refused frame", a.endQueued());
    AudioHandoff b = handoff(1, 16000, null);
    FakeSink refusing = new FakeSink();
    refusing.accepts = 1;
    b.sendAudio(frame(320, 1));
    b.end();
    assertEquals(AudioHandoff.Pumped.END_REFUSED, b.pump(refusing, T0));
  }

  // The sink may hold only so much that has not arrived (the pongs say how
  // much): the rest waits in the ring, counted as held, and the marker
  // waits behind it.
  @Test
  public void theSinksRoomBoundsWhatGoesAndTheRestWaitsInTheRingAheadOfTheMarker() {
    AudioHandoff a = handoff(1, 16000, null);
    FakeSink sink = new FakeSink();
    sink.room = 700;
    for (int i = 0; i < 5; i++) a.sendAudio(frame(320, i));
    a.end();
    assertEquals(AudioHandoff.Pumped.SENT, a.pump(sink, T0));
    assertEquals("two frames fit", 2, sink.messages.size());
    assertFalse("the marker waits behind the frames", a.endQueued());
    assertEquals(30, a.pendingAudioMillis());
    assertEquals(640, a.takenBytes());
    sink.room = 0;
    a.pump(sink, T0);
    assertEquals(2, sink.messages.size());
    sink.room = Long.MAX_VALUE;
    a.pump(sink, T0);
    assertEquals(6, sink.messages.size());
    assertTrue(a.endQueued());
    for (int i = 0; i < 5; i++) assertArrayEquals("frame " + i, bytes(320, i), sink.messages.get(i));
    assertEquals(END, sink.last());
  }

  @Test
  public void theBoundsInBytesAndSlotsHoldToTheirEdgeAndTheOverflowIsPostedOnce() {
    // 1 s at 8 kHz: 16 000 bytes and 1 000 slots.
    AudioHandoff bytes = handoff(1, 8000, null);
    for (int i = 0; i < 50; i++) bytes.sendAudio(frame(320, i));
    assertEquals(0, posts.count(posts.overflow));
    assertEquals(1000, bytes.pendingAudioMillis());
    bytes.sendAudio(frame(1, 0));
    bytes.sendAudio(frame(320, 0));
    assertEquals(1, posts.count(posts.overflow));
    assertEquals(50, bytes.receivedFrames());
    // Frames of one sample: the slots run out first.
    AudioHandoff slots = handoff(1, 8000, null);
    for (int i = 0; i < 1000; i++) slots.sendAudio(frame(2, i));
    assertEquals(1, posts.count(posts.overflow));
    slots.sendAudio(frame(2, 0));
    assertEquals(2, posts.count(posts.overflow));
    // What the sink holds counts too, and what it took is room again.
    AudioHandoff queued = handoff(1, 8000, null);
    FakeSink sink = new FakeSink();
    for (int i = 0; i < 40; i++) queued.sendAudio(frame(320, i));
    sink.queued = 12800;
    queued.pump(sink, T0);
    assertEquals(800, queued.pendingAudioMillis());
    for (int i = 0; i < 10; i++) queued.sendAudio(frame(320, i));
    assertEquals(2, posts.count(posts.overflow));
    queued.sendAudio(frame(320, 0));
    assertEquals(3, posts.count(posts.overflow));
  }

  @Test
  public void aFrameOrAStopWakesASleepingThreadOnceAndAStreamingOneNever() {
    AudioHandoff a = handoff(1, 16000, null);
    FakeSink sink = new FakeSink();
    a.opened(T0);
    a.sendAudio(frame(320, 0));
    a.pump(sink, T0);
    assertEquals("audio came lately: tick", AudioHandoff.TICK_MILLIS, a.nextTick(T0 + 199 * MS, false));
    assertFalse(a.asleep());
    a.sendAudio(frame(320, 1));
    assertEquals("a streaming thread is not woken", 0, posts.count(posts.wake));
    a.pump(sink, T0 + 200 * MS);
    assertEquals(AudioHandoff.TICK_MILLIS, a.nextTick(T0 + 399 * MS, false));
    // 0.2 s without a frame: asleep.
    assertEquals(AudioHandoff.WATCH_MILLIS, a.nextTick(T0 + 400 * MS, false));
    assertTrue(a.asleep());
    a.sendAudio(frame(320, 2));
    a.sendAudio(frame(320, 3));
    assertEquals("the first frame wakes it, once", 1, posts.count(posts.wake));
    a.awake();
    a.pump(sink, T0 + 500 * MS);
    assertEquals(AudioHandoff.WATCH_MILLIS, a.nextTick(T0 + 700 * MS, false));
    a.end();
    assertEquals("and a stop", 2, posts.count(posts.wake));
  }

  @Test
  public void aStopBetweenTheLookAndTheSleepIsSeen() {
    AudioHandoff a = handoff(1, 16000, null);
    FakeSink sink = new FakeSink();
    a.opened(T0);
    a.pump(sink, T0 + 300 * MS);
    // The stop comes after the pump looked and before the thread sleeps:
    // it finds the thread awake and posts nothing.
    a.end();
    assertEquals(0, posts.count(posts.wake));
    assertEquals(AudioHandoff.TICK_MILLIS, a.nextTick(T0 + 300 * MS, false));
    assertFalse(a.asleep());
    a.pump(sink, T0 + 310 * MS);
    assertEquals(END, sink.last());
    // A frame after the look keeps it ticking too.
    AudioHandoff b = handoff(1, 16000, null);
    b.opened(T0);
    b.pump(sink, T0 + 300 * MS);
    b.sendAudio(frame(320, 0));
    assertEquals(AudioHandoff.TICK_MILLIS, b.nextTick(T0 + 300 * MS, false));
  }

  @Test
  public void afterTheMarkerTheThreadTicksUntilItHasLeftThenWatches() {
    AudioHandoff a = handoff(1, 16000, null);
    FakeSink sink = new FakeSink();
    a.opened(T0);
    a.end();
    a.pump(sink, T0);
    assertEquals(AudioHandoff.TICK_MILLIS, a.nextTick(T0 + 900 * MS, false));
    assertEquals(AudioHandoff.WATCH_MILLIS, a.nextTick(T0 + 900 * MS, true));
    assertFalse("a session that awaits its answer is not woken by frames", a.asleep());
    sink.queued = 1;
    a.pump(sink, T0);
    assertEquals(AudioHandoff.TICK_MILLIS, a.nextTick(T0 + 900 * MS, true));
  }

  @Test
  public void aRingIsReusedOnlyByASessionItFits() {
    AtomicReference<FrameRing> spare = new AtomicReference<>();
    AudioHandoff narrow = handoff(30, 8000, spare);
    narrow.giveBackRing();
    FrameRing eightKilohertz = spare.get();
    assertSame(narrow.ring(), eightKilohertz);
    // A 16 kHz session needs twice the bytes: a ring of its own, which holds
    // 20 s of distinct frames intact.
    AudioHandoff wide = handoff(30, 16000, spare);
    assertNotSame(eightKilohertz, wide.ring());
    FakeSink sink = new FakeSink();
    for (int i = 0; i < 2000; i++) wide.sendAudio(frame(320, i));
    assertEquals(0, posts.count(posts.overflow));
    wide.pump(sink, T0);
    for (int i = 0; i < 2000; i++) assertArrayEquals("frame " + i, bytes(320, i), sink.messages.get(i));
    wide.giveBackRing();
    // The same rate and bound take the ring back.
    assertSame(wide.ring(), handoff(30, 16000, spare).ring());
    assertNull(spare.get());
  }

  @Test
  public void aPreparedRingIsTheOneTheFirstSessionTakes() {
    AtomicReference<FrameRing> spare = new AtomicReference<>();
    Settings s = Settings.current();
    AudioHandoff.prepareRing(16000, s, spare);
    FrameRing prepared = spare.get();
    assertSame(prepared, new AudioHandoff(s, 16000, END, spare, posts, posts.wake, posts.overflow).ring());
    // A spare already there is kept.
    AudioHandoff.prepareRing(16000, s, spare);
    FrameRing kept = spare.get();
    AudioHandoff.prepareRing(16000, s, spare);
    assertSame(kept, spare.get());
  }

  @Test
  public void aClosedHandoffTakesNothingAndHoldsNothing() {
    AudioHandoff a = handoff(1, 16000, null);
    a.sendAudio(frame(320, 0));
    assertEquals(10, a.pendingAudioMillis());
    a.close();
    assertTrue(a.closed());
    a.sendAudio(frame(320, 1));
    assertEquals(1, a.receivedFrames());
    assertEquals(0, a.pendingAudioMillis());
    // Nothing to take: an empty frame, and a frame read whole already.
    AudioHandoff b = handoff(1, 16000, null);
    ByteBuffer f = frame(320, 0);
    b.sendAudio(f);
    b.sendAudio(f);
    b.sendAudio(ByteBuffer.allocateDirect(0));
    assertEquals(1, b.receivedFrames());
  }

  @Test
  public void theLargestSettingMakesTheLargestRingAndNoNegativeSlotCount() {
    System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "9.3e15");
    try {
      Settings s = Settings.current();
      long seconds = AudioHandoff.MAX_RING_BYTES / (16000 * 2 + AudioHandoff.FRAME_SLOTS_PER_SECOND * FrameRing.SLOT_BYTES);
      AtomicReference<FrameRing> spare = new AtomicReference<>();
      AudioHandoff.prepareRing(16000, s, spare);
      AudioHandoff a = new AudioHandoff(s, 16000, END, spare, posts, posts.wake, posts.overflow);
      assertEquals(seconds, a.maxQueuedSeconds);
      assertEquals(seconds * 32000, a.maxQueuedBytes);
      for (int i = 0; i < 100; i++) a.sendAudio(frame(2, i));
      assertEquals(100, a.receivedFrames());
      assertEquals(0, posts.count(posts.overflow));
    } finally {
      System.clearProperty("io.zorvan.halvex.maxQueuedAudioSeconds");
    }
  }
}

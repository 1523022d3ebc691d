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
  public void framesLeaveInMessagesOfTheSettingsAudioInOrderAcrossTheRingsWrap() throws Exception {
    // A ring of 1 s (32 000 bytes) and frames of a size that divides neither
    // it nor a message (125 ms, 4 000 bytes), so frames wrap around its end
    // and messages end inside frames, again and again.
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
      List<byte[]> got = service.messagesUntil(END, 10000);
      assertEquals("the options, the audio and the end marker; events " + ExtensionControl.take(), END,
          new String(got.get(got.size() - 1), StandardCharsets.UTF_8));
      String options = new String(got.get(0), StandardCharsets.UTF_8);
      // In the layer's order, the app's extras after, never over, the layer's own members.
      assertTrue("the options: " + options, options.startsWith("{\"type\":\"start\",\"appkey\":\"appkey\",\"timestamp\":")
          && options.endsWith(",\"user_id\":\"\",\"phrases\":[\"a b\"]}"));
      byte[] expected = new byte[frames * size];
      for (int i = 0; i < frames; i++) {
        for (int j = 0; j < size; j++) expected[i * size + j] = (byte) (i * 7 + j);
      }
      assertArrayEquals("every frame's bytes, in order", expected, Sessions.audio(got));
      // The caller waits while half a second is pending, a pause that sends
      // a part-filled message.
      assertNull(Sessions.messageRule(got, 4000, true));
      assertEquals("nothing after the end marker", got.size(), service.messages(got.size() + 1, 500).size());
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

  // One message per frame, unless `messageMillis` says otherwise: the
  // bounds, the sleep and the rings are the same either way.
  private AudioHandoff handoff(long seconds, int rate, AtomicReference<FrameRing> spare) {
    return handoff(seconds, rate, spare, 0);
  }

  private AudioHandoff handoff(long seconds, int rate, AtomicReference<FrameRing> spare, long messageMillis) {
    Settings s = Settings.current().with(Settings.Key.MAX_QUEUED_AUDIO_SECONDS, seconds)
        .with(Settings.Key.AUDIO_MESSAGE_MILLIS, messageMillis);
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
  public void framesLeaveInMessagesOfTheSettingsAudioInOrderAcrossTheRingsWrapThenTheMarker() {
    // {audioMessageMillis, rate, frame bytes, bytes a message carries (0:
    // one frame)}. 1 s rings (32 000 or 16 000 bytes) that the frames wrap
    // around; frames that divide a message or end inside one.
    int[][] cases = {{0, 16000, 333, 0}, {125, 16000, 333, 4000}, {125, 16000, 320, 4000}, {125, 8000, 320, 2000},
        {10, 16000, 320, 320}, {3, 8000, 320, 48}};
    for (int[] c : cases) {
      String name = c[0] + " ms at " + c[1] + " Hz, frames of " + c[2] + " bytes";
      AudioHandoff a = handoff(1, c[1], null, c[0]);
      FakeSink sink = new FakeSink();
      java.io.ByteArrayOutputStream expected = new java.io.ByteArrayOutputStream();
      int sent = 0;
      for (int round = 0; round < 30; round++) {
        for (int i = 0; i < 20; i++) {
          a.sendAudio(frame(c[2], sent + i));
          expected.write(bytes(c[2], sent + i), 0, c[2]);
        }
        // A new frame came before each pump: the stream has not paused.
        assertEquals(AudioHandoff.Pumped.SENT, a.pump(sink, T0 + round * MS));
        sent += 20;
      }
      a.sendAudio(frame(c[2], sent));
      expected.write(bytes(c[2], sent), 0, c[2]);
      a.end();
      assertFalse(a.endQueued());
      assertEquals(AudioHandoff.Pumped.SENT, a.pump(sink, T0 + 30 * MS));
      assertTrue(a.endQueued());
      assertEquals(END, sink.last());
      List<byte[]> all = new ArrayList<>();
      all.add(new byte[0]);  // where the options go
      all.addAll(sink.messages);
      assertArrayEquals(name, expected.toByteArray(), Sessions.audio(all));
      if (c[3] == 0) {
        assertEquals(name + ": one message per frame and the marker", sent + 2, sink.messages.size());
      } else {
        assertNull(name, Sessions.messageRule(all, c[3], false));
      }
      // The marker goes once.
      int messages = sink.messages.size();
      a.pump(sink, T0 + 40 * MS);
      assertEquals(name, messages, sink.messages.size());
      assertEquals(name, sent + 1, a.receivedFrames());
      assertEquals(name, 0, posts.posted.size());
    }
  }

  @Test
  public void aPartFilledMessageWaitsForItsAudioUntilTheStreamPausesOrStops() {
    // 125 ms at 16 kHz: 4 000 bytes a message.
    AudioHandoff a = handoff(1, 16000, null, 125);
    FakeSink sink = new FakeSink();
    a.opened(T0);
    for (int i = 0; i < 13; i++) a.sendAudio(frame(320, i));
    a.pump(sink, T0);
    assertEquals("a whole message goes; the rest of its last frame waits", 1, sink.messages.size());
    assertEquals(4000, sink.messages.get(0).length);
    assertEquals("waiting: half a frame", 5, a.pendingAudioMillis());
    a.pump(sink, T0 + 49 * MS);
    assertEquals("no frame for 49 ms: it still waits", 1, sink.messages.size());
    a.pump(sink, T0 + 50 * MS);
    assertEquals("for 50 ms: the stream paused, and it goes", 2, sink.messages.size());
    assertEquals(160, sink.messages.get(1).length);
    assertEquals(0, a.pendingAudioMillis());
    // The next message ends at the next cut, 250 ms into the audio.
    for (int i = 13; i < 25; i++) a.sendAudio(frame(320, i));
    a.pump(sink, T0 + 200 * MS);
    assertEquals(3, sink.messages.size());
    assertEquals(3840, sink.messages.get(2).length);
    // A stop sends what waits, then the marker.
    a.sendAudio(frame(320, 25));
    a.pump(sink, T0 + 210 * MS);
    assertEquals(3, sink.messages.size());
    a.end();
    a.pump(sink, T0 + 211 * MS);
    assertEquals(5, sink.messages.size());
    assertArrayEquals(bytes(320, 25), sink.messages.get(3));
    assertEquals(END, sink.last());
  }

  @Test
  public void whileAudioStreamsTheThreadTicksWhenTheNextMessageIsWhole() {
    // 125 ms at 16 kHz, 32 bytes a millisecond.
    AudioHandoff a = handoff(1, 16000, null, 125);
    FakeSink sink = new FakeSink();
    a.opened(T0);
    for (int i = 0; i < 3; i++) a.sendAudio(frame(320, i));
    a.pump(sink, T0);
    assertEquals("30 ms of 125 came: 95 ms to go, and the frame's lateness", 95 + AudioHandoff.LATE_FRAME_MILLIS,
        a.nextTick(T0, false));
    for (int i = 3; i < 25; i++) a.sendAudio(frame(320, i));
    a.pump(sink, T0 + 100 * MS);
    assertEquals(2, sink.messages.size());
    assertEquals("two whole messages went: a whole one to go", 125 + AudioHandoff.LATE_FRAME_MILLIS,
        a.nextTick(T0 + 100 * MS, false));
    // One frame per message ticks every 10 ms; so does a marker that has not left.
    AudioHandoff b = handoff(1, 16000, null, 0);
    b.opened(T0);
    b.sendAudio(frame(320, 0));
    b.pump(sink, T0);
    assertEquals(AudioHandoff.TICK_MILLIS, b.nextTick(T0, false));
    a.end();
    a.pump(sink, T0 + 110 * MS);
    assertEquals(AudioHandoff.TICK_MILLIS, a.nextTick(T0 + 110 * MS, false));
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

package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import org.junit.Test;

/** The link's verdicts on a fake clock and fake socket figures. */
public final class LinkWatchTest {
  private static final long S = 1_000_000_000L;
  private static final long MS = 1_000_000L;
  // Far from 0, as System.nanoTime() is.
  private static final long T0 = 1000 * S;

  /** Socket figures a test sets by hand. */
  static final class FakeFigures implements LinkWatch.Figures {
    long written;
    long held;
    long writeStarted;  // 0: no write under way
    long blockedWrites;
    long lastBlocked;
    long queue;

    @Override
    public long written() {
      return written;
    }

    @Override
    public long heldInSocket(long now) {
      return held;
    }

    @Override
    public long writeWaitNanos(long now) {
      return writeStarted == 0 ? 0 : now - writeStarted;
    }

    @Override
    public long blockedWrites() {
      return blockedWrites;
    }

    @Override
    public boolean blockedWithin(long now, long nanos) {
      return lastBlocked != 0 && now - lastBlocked < nanos;
    }

    @Override
    public boolean writing() {
      return writeStarted != 0;
    }

    @Override
    public long queueSize() {
      return queue;
    }
  }

  private static LinkWatch watch(int rate) {
    // pings every 4 s, writes wait 3 s at most, 20 s for the answer
    return new LinkWatch(4000, 3000, 20000, rate);
  }

  @Test
  public void aWriteMayWaitUpToTheBoundAndNotANanosecondMore() {
    // blocked writes before, how long the write under way has waited, the verdict
    Object[][] cases = {
        {0L, 0L, null},
        {0L, 3 * S, null},
        {0L, 3 * S + 1, Cause.DEAD_LINK},
        {2L, 3 * S, null},
        {2L, 3 * S + 1, Cause.SLOW_LINK},
    };
    for (Object[] c : cases) {
      FakeFigures f = new FakeFigures();
      f.blockedWrites = (Long) c[0];
      long now = T0 + 10 * S;
      f.writeStarted = (Long) c[1] == 0 ? 0 : now - (Long) c[1];
      Failure verdict = watch(16000).watch(now, f);
      assertEquals(c[0] + " blocked, waited " + c[1], c[2], verdict == null ? null : verdict.cause);
    }
    FakeFigures f = new FakeFigures();
    f.writeStarted = T0;
    assertTrue(watch(16000).watch(T0 + 4 * S, f).message.contains("took nothing for 3 s"));
  }

  @Test
  public void theLinksSpeedIsWhatLeftBetweenTwoSamplesAWindowApart() {
    FakeFigures f = new FakeFigures();
    LinkWatch w = watch(16000);
    assertEquals("no sample yet", "", w.speed());
    w.watch(T0, f);
    assertEquals("one sample", "", w.speed());
    // 96 kB in 6 s, of which 48 kB still in a full socket: 8 kB/s.
    f.written = 96000;
    f.held = 48000;
    w.watch(T0 + 4 * S, f);
    assertEquals("no sample inside the window", "", w.speed());
    w.watch(T0 + 6 * S, f);
    assertEquals(" (it took 8.0 kB/s over 6 s; the audio needs 32.0 kB/s)", w.speed());
    // The next window: 16 kB/s over exactly 5 s, and 8 kHz audio needs 16 kB/s.
    LinkWatch slow = watch(8000);
    FakeFigures g = new FakeFigures();
    slow.watch(T0, g);
    g.written = 80000;
    slow.watch(T0 + 5 * S, g);
    assertEquals(" (it took 16.0 kB/s over 5 s; the audio needs 16.0 kB/s)", slow.speed());
    // Less in the socket's books than before (the buffer drained): never below 0.
    g.held = 200000;
    slow.watch(T0 + 10 * S, g);
    assertEquals(" (it took 0.0 kB/s over 5 s; the audio needs 16.0 kB/s)", slow.speed());
    // The speed goes into the slow link's words.
    g.blockedWrites = 1;
    g.writeStarted = T0 + 10 * S;
    assertTrue(slow.watch(T0 + 14 * S, g).message.endsWith(slow.speed()));
  }

  @Test
  public void aMissedPongIsASlowLinkWhileAudioWaitsElseADeadOne() {
    // last blocked write ago (0: never), OkHttp's queue, the verdict
    Object[][] cases = {
        {0L, 0L, Cause.DEAD_LINK},
        {3 * S, 0L, Cause.SLOW_LINK},
        {4 * S, 0L, Cause.DEAD_LINK},
        {0L, 32000L, Cause.DEAD_LINK},
        {0L, 32001L, Cause.SLOW_LINK},
    };
    for (Object[] c : cases) {
      FakeFigures f = new FakeFigures();
      long now = T0 + 100 * S;
      if ((Long) c[0] != 0) f.lastBlocked = now - (Long) c[0];
      f.queue = (Long) c[1];
      assertEquals(c[0] + " ago, queue " + c[1], c[2], watch(16000).pongMissed(now, f).cause);
    }
  }

  @Test
  public void theAnswerClockStartsOnceTheMarkerHasLeftAndEachMessageStartsItAgain() {
    FakeFigures f = new FakeFigures();
    LinkWatch w = watch(16000);
    // The marker waits in OkHttp's queue, then in a write: no clock.
    f.queue = 20;
    assertNull(w.answer(T0, f, false));
    assertNull(w.answer(T0 + 60 * S, f, false));
    assertFalse(w.endSent());
    f.queue = 0;
    f.writeStarted = T0 + 60 * S;
    assertNull(w.answer(T0 + 61 * S, f, false));
    assertFalse(w.endSent());
    // Left at 70 s: the 20 s count from there.
    f.writeStarted = 0;
    long left = T0 + 70 * S;
    assertNull(w.answer(left, f, false));
    assertTrue(w.endSent());
    assertEquals(20001, w.answerLeftMillis(left));
    assertNull(w.answer(left + 20 * S, f, false));
    assertEquals(Cause.NO_ANSWER, w.answer(left + 20 * S + 1, f, false).cause);
    // A message at 85 s starts the 20 s again.
    w.heard(left + 15 * S);
    assertNull(w.answer(left + 35 * S, f, true));
    assertEquals(5001, w.answerLeftMillis(left + 30 * S));
    assertEquals(1, w.answerLeftMillis(left + 60 * S));
    Failure late = w.answer(left + 35 * S + MS, f, true);
    assertTrue(late.message, late.message.startsWith("no close within 20 s"));
  }
}

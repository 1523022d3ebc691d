package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import org.junit.Test;

/** The link's verdicts, from what it carries, on a fake clock, fake socket figures and fake pongs. */
public final class LinkWatchTest {
  private static final long S = 1_000_000_000L;
  private static final long MS = 1_000_000L;
  // Far from 0, as System.nanoTime() is.
  private static final long T0 = 1000 * S;

  /** Pings whose pongs a test hands out. */
  static final class FakePinger implements LinkWatch.Pinger {
    long sent;  // pings asked for
    long outstanding;
    long oldest;
    long newest;
    long roundTrip;
    long confirmed;
    boolean pongCame;

    @Override
    public boolean send(long now) {
      sent++;
      if (outstanding++ == 0) oldest = now;
      newest = now;
      return true;
    }

    @Override
    public boolean poll(long now) {
      boolean came = pongCame;
      pongCame = false;
      return came;
    }

    @Override
    public long outstanding() {
      return outstanding;
    }

    @Override
    public long oldestNanos() {
      return outstanding == 0 ? 0 : oldest;
    }

    @Override
    public long newestNanos() {
      return newest;
    }

    @Override
    public long roundTripNanos() {
      return roundTrip;
    }

    @Override
    public long confirmedBytes() {
      return confirmed;
    }

    /** Every ping so far answered at `now`, the service having had `bytes`, after `rtt`. */
    void pong(long now, long bytes, long rtt) {
      outstanding = 0;
      confirmed = bytes;
      roundTrip = rtt;
      pongCame = true;
    }
  }

  /** Socket figures a test sets by hand. */
  static final class FakeFigures implements LinkWatch.Figures {
    long written;
    long held;
    long writeStarted;  // 0: no write under way
    long lastBlocked;
    long queue;
    long lastRead;
    long connectRoundTrip;
    FakePinger pinger;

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
    public boolean blockedWithin(long now, long nanos) {
      return writeWaitNanos(now) > 20 * MS || (lastBlocked != 0 && now - lastBlocked < nanos);
    }

    @Override
    public long lastUnblockedNanos() {
      return lastBlocked;
    }

    @Override
    public boolean writing() {
      return writeStarted != 0;
    }

    @Override
    public long queueSize() {
      return queue;
    }

    @Override
    public long lastReadNanos() {
      return lastRead;
    }

    @Override
    public long connectRoundTripNanos() {
      return connectRoundTrip;
    }

    @Override
    public LinkWatch.Pinger pinger() {
      return pinger;
    }
  }

  // The dead window's floor 4 s, the slow window's 10 s, 20 s for the answer.
  private static LinkWatch opened(FakeFigures f, int rate) {
    LinkWatch w = new LinkWatch(4000, 10000, 20000, rate);
    w.opened(T0, f);
    return w;
  }

  private static FakeFigures withPings(long connectRoundTrip) {
    FakeFigures f = new FakeFigures();
    f.pinger = new FakePinger();
    f.connectRoundTrip = connectRoundTrip;
    return f;
  }

  private static Cause verdict(LinkWatch w, long now, FakeFigures f, long heldMillis) {
    Failure v = w.watch(now, f, heldMillis, 0);
    return v == null ? null : v.cause;
  }

  @Test
  public void deadIsNothingBackForTheWindowWhilePingsGoUnansweredAndTheWindowGrowsWithTheRoundTrip() {
    // connect round trip, nothing back for, pings on the way, the verdict
    Object[][] cases = {
        {10 * MS, 4 * S - 1, true, null},
        {10 * MS, 4 * S, true, Cause.DEAD_LINK},
        // Nothing came back, but no ping is on its way: nothing to judge by.
        {10 * MS, 60 * S, false, null},
        // 3 s a round trip: two of them and a second.
        {3 * S, 7 * S - 1, true, null},
        {3 * S, 7 * S, true, Cause.DEAD_LINK},
    };
    for (Object[] c : cases) {
      FakeFigures f = withPings((Long) c[0]);
      LinkWatch w = opened(f, 16000);
      if ((Boolean) c[2]) {
        w.watch(T0, f, 0, 0);
      }
      long now = T0 + (Long) c[1];
      if (!(Boolean) c[2]) {
        f.pinger.newest = now;  // none due
      }
      assertEquals(c[0] + " a round trip, silent " + c[1], c[3], verdict(w, now, f, 0));
    }
    // A byte back (a pong, a message) or a write that got room is movement.
    FakeFigures f = withPings(10 * MS);
    LinkWatch w = opened(f, 16000);
    w.watch(T0, f, 0, 0);
    f.lastRead = T0 + 3 * S;
    assertNull(verdict(w, T0 + 6 * S, f, 0));
    f.lastBlocked = T0 + 6 * S;
    assertNull(verdict(w, T0 + 9 * S, f, 0));
    Failure dead = w.watch(T0 + 10 * S, f, 0, 0);
    assertEquals(Cause.DEAD_LINK, dead.cause);
    assertEquals("the link is dead: nothing came back for 4 s, and the service stopped answering pings"
        + " (round trip 10 ms)", dead.message);
  }

  @Test
  public void withoutPingsDeadIsAWriteThatWaitsTheWindowWithNothingBack() {
    FakeFigures f = new FakeFigures();
    LinkWatch w = opened(f, 16000);
    f.writeStarted = T0 + S;
    assertNull(verdict(w, T0 + 5 * S - 1, f, 0));
    assertEquals(Cause.DEAD_LINK, verdict(w, T0 + 5 * S, f, 0));
    assertTrue(w.watch(T0 + 5 * S, f, 0, 0).message.startsWith("audio stopped leaving the device"));
    // Something came back meanwhile: not dead, however long the write waits.
    f.lastRead = T0 + 4 * S;
    assertNull(verdict(w, T0 + 7 * S, f, 0));
  }

  // Pongs every second that say the service had `bytesPerSecond` more each,
  // with the audio held growing by `growth` ms a second from `heldMillis`.
  private static Failure feed(LinkWatch w, FakeFigures f, long from, long seconds, long bytesPerSecond,
      long heldMillis, long growth) {
    Failure v = null;
    for (long t = 1; t <= seconds && v == null; t++) {
      long now = from + t * S;
      f.lastRead = now;
      f.written += bytesPerSecond;
      f.pinger.pong(now, f.written, f.connectRoundTrip);
      v = w.watch(now, f, heldMillis + t * growth, 0);
    }
    return v;
  }

  @Test
  public void slowIsLessThanTheAudioNeedsOverTheWindowAndItsLaterHalfWithAudioWaiting() {
    // 8 kB/s delivered, 32 kB/s needed, 5 s of audio waiting: slow once the 10 s window is covered.
    FakeFigures f = withPings(10 * MS);
    LinkWatch w = opened(f, 16000);
    assertNull(feed(w, f, T0, 9, 8000, 2000, 750));
    Failure slow = feed(w, f, T0 + 9 * S, 1, 8000, 8750, 750);
    assertEquals(Cause.SLOW_LINK, slow.cause);
    assertEquals("the link is too slow for the audio (it carried 8.0 kB/s over the last 10 s; the audio needs"
        + " 32.0 kB/s; round trip 10 ms)", slow.message);
    // The same link with little audio waiting keeps up with what it is given.
    FakeFigures g = withPings(10 * MS);
    assertNull(feed(opened(g, 16000), g, T0, 30, 8000, 1999, 0));
    // Nor is one that catches up after a stall, holding less and less.
    FakeFigures c = withPings(10 * MS);
    assertNull(feed(opened(c, 16000), c, T0, 30, 8000, 20000, -100));
    // 3 s a round trip: the window is twelve of them, and slow start's first
    // seconds do not count once the link carries the audio.
    FakeFigures h = withPings(3 * S);
    LinkWatch opening = opened(h, 16000);
    assertNull(feed(opening, h, T0, 18, 4000, 2000, 800));
    assertNull(feed(opening, h, T0 + 18 * S, 30, 60000, 16400, -500));
    FakeFigures k = withPings(3 * S);
    LinkWatch bottleneck = opened(k, 16000);
    assertNull(feed(bottleneck, k, T0, 35, 16000, 2000, 500));
    Failure late = feed(bottleneck, k, T0 + 35 * S, 1, 16000, 19500, 500);
    assertEquals(Cause.SLOW_LINK, late.cause);
    assertTrue(late.message, late.message.contains("it carried 16.0 kB/s over the last 36 s"));
    // Without pongs the layer cannot tell what arrived: no verdict of this kind.
    FakeFigures blind = new FakeFigures();
    LinkWatch unknown = opened(blind, 16000);
    for (long t = 1; t <= 60; t++) {
      blind.lastRead = T0 + t * S;
      assertNull(unknown.watch(T0 + t * S, blind, 10000, 0));
    }
  }

  @Test
  public void theLayerWritesAheadOfThePongsThreeTimesWhatTheyConfirmedOverARoundTripAndAPingSpacing() {
    FakeFigures f = withPings(S);
    LinkWatch w = opened(f, 16000);
    // 1 s a round trip: what the audio needs over half of it.
    assertEquals("before any pong", 16000, w.allowance(f));
    FakeFigures near = withPings(MS);
    assertEquals("at least", LinkWatch.MIN_ALLOWANCE, opened(near, 16000).allowance(near));
    feed(w, f, T0, 5, 40000, 0, 0);
    // 40 kB/s over 1.25 s, three times.
    assertEquals(150000, w.allowance(f));
    FakeFigures none = new FakeFigures();
    assertEquals("no bound without pings", Long.MAX_VALUE, opened(none, 16000).allowance(none));
    // What the connection holds unconfirmed: written past the last pong's count.
    f.written += 5000;
    assertEquals(5000, w.unconfirmed(f, T0 + 6 * S));
  }

  @Test
  public void theAnswerClockStartsOnceThePongsSayTheMarkerArrivedAndEachMessageStartsItAgain() {
    FakeFigures f = withPings(10 * MS);
    LinkWatch w = opened(f, 16000);
    // The marker waits in OkHttp's queue, then in a write: no clock.
    f.queue = 20;
    assertNull(w.answer(T0, f, false));
    f.queue = 0;
    f.writeStarted = T0 + S;
    assertNull(w.answer(T0 + 2 * S, f, false));
    assertFalse(w.endLeft());
    // In the socket up to byte 5000: left, not yet arrived.
    f.writeStarted = 0;
    f.written = 5000;
    assertNull(w.answer(T0 + 3 * S, f, false));
    assertTrue(w.endLeft());
    assertFalse(w.endSent());
    f.pinger.confirmed = 4999;
    assertNull(w.answer(T0 + 60 * S, f, false));
    assertFalse(w.endSent());
    // Arrived at 61 s: the 20 s count from there.
    f.pinger.confirmed = 5000;
    long arrived = T0 + 61 * S;
    assertNull(w.answer(arrived, f, false));
    assertTrue(w.endSent());
    assertEquals(20001, w.answerLeftMillis(arrived));
    assertNull(w.answer(arrived + 20 * S, f, false));
    assertEquals(Cause.NO_ANSWER, w.answer(arrived + 20 * S + 1, f, false).cause);
    w.heard(arrived + 15 * S);
    assertNull(w.answer(arrived + 35 * S, f, true));
    Failure late = w.answer(arrived + 35 * S + MS, f, true);
    assertTrue(late.message, late.message.startsWith("no close within 20 s"));
  }

  @Test
  public void withoutPingsAMarkerThatWentIntoAFullSocketIsASlowLinksWhenNoAnswerComes() {
    // The socket was full when the marker went in, or not.
    for (boolean full : new boolean[] {true, false}) {
      FakeFigures f = new FakeFigures();
      LinkWatch w = opened(f, 16000);
      if (full) f.lastBlocked = T0 + S;
      assertNull(w.answer(T0 + 2 * S, f, false));
      assertTrue("the clock runs at once without pings", w.endSent());
      Failure v = w.answer(T0 + 23 * S, f, false);
      assertEquals("full " + full, full ? Cause.SLOW_LINK : Cause.NO_ANSWER, v.cause);
    }
  }

  @Test
  public void okHttpsOwnMissedPongIsASlowLinkWhileAudioWaitsElseADeadOne() {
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
      assertEquals(c[0] + " ago, queue " + c[1], c[2], opened(f, 16000).pongMissed(now, f, 4000).cause);
    }
  }
}

package io.zorvan.rte.extension.halvex;

import java.util.Locale;

/**
 * The verdicts on one connection's link, each returned as a Failure (null:
 * all is well) for the session to act on: a write that waits too long for
 * room (dead, or slow when writes have waited before), a missed pong (dead,
 * or slow when the ping waited behind audio), and no answer in time once the
 * end marker has left; and what the link carried lately, for the words of a
 * slow link.
 *
 * Thread rule: event thread only. Time comes in as `now` (System.nanoTime()
 * on the event thread), and the socket's figures through Figures, so a test
 * drives it with a fake clock and fake figures.
 */
final class LinkWatch {
  /** What the connection's socket and OkHttp's queue say, as the watch reads them. */
  interface Figures {
    /** Bytes written to the socket so far. */
    long written();

    /** What the socket holds that has not left, as far as can be known. */
    long heldInSocket(long now);

    /** How long the write under way has waited, in ns; 0 for none. */
    long writeWaitNanos(long now);

    /** How many writes have waited for room and got it. */
    long blockedWrites();

    /** Whether a write has waited for room within the last `nanos`. */
    boolean blockedWithin(long now, long nanos);

    /** Whether a write is under way. */
    boolean writing();

    /** Bytes in OkHttp's own queue. */
    long queueSize();
  }

  // What the link carried over this window names a slow link.
  static final long RATE_WINDOW_NANOS = 5_000_000_000L;
  private static final long NANOS_PER_MILLI = 1_000_000L;

  private final long pingIntervalMillis;
  private final long maxWriteWaitMillis;
  private final long answerTimeoutMillis;
  private final int sampleRate;

  // Two samples of what left through the socket, RATE_WINDOW_NANOS or more apart.
  private int samples;
  private long rateFromBytes;
  private long rateFromNanos;
  private long rateToBytes;
  private long rateToNanos;
  // The answer clock: the end marker has left the layer, and when the
  // service was last heard.
  private boolean endSent;
  private long lastHeardNanos;

  LinkWatch(Settings settings, int sampleRate) {
    this(settings.millis(Settings.Key.PING_INTERVAL_SECONDS), settings.millis(Settings.Key.MAX_WRITE_WAIT_SECONDS),
        settings.millis(Settings.Key.ANSWER_TIMEOUT_SECONDS), sampleRate);
  }

  LinkWatch(long pingIntervalMillis, long maxWriteWaitMillis, long answerTimeoutMillis, int sampleRate) {
    this.pingIntervalMillis = pingIntervalMillis;
    this.maxWriteWaitMillis = maxWriteWaitMillis;
    this.answerTimeoutMillis = answerTimeoutMillis;
    this.sampleRate = sampleRate;
  }

  /**
   * [event thread] Takes a sample of the rate when the window has passed,
   * then the verdict on the write under way: a write that waits for room
   * longer than the bound means nothing leaves the device.
   */
  Failure watch(long now, Figures f) {
    if (samples == 0 || now - rateToNanos >= RATE_WINDOW_NANOS) {
      rateFromBytes = rateToBytes;
      rateFromNanos = rateToNanos;
      // What went into the socket less what a full buffer holds.
      rateToBytes = f.written() - f.heldInSocket(now);
      rateToNanos = now;
      samples++;
    }
    if (f.writeWaitNanos(now) <= maxWriteWaitMillis * NANOS_PER_MILLI) return null;
    // A full buffer drains in steps of a third or so, so on a link far
    // slower than the audio one step may take longer than the bound: a link
    // that has made writes wait before is named slow first.
    if (f.blockedWrites() > 0) return Failure.nothingLeftAfterSlowWrites(maxWriteWaitMillis / 1000, speed());
    return Failure.nothingLeft(maxWriteWaitMillis / 1000);
  }

  /**
   * [event thread] The verdict on a ping OkHttp saw unanswered. Pings wait
   * behind the audio: a link that still takes some, slowly (the socket was
   * full lately, or a second of audio waits in OkHttp's queue), is slow, not
   * dead.
   */
  Failure pongMissed(long now, Figures f) {
    if (f.blockedWithin(now, pingIntervalMillis * NANOS_PER_MILLI) || f.queueSize() > sampleRate * 2L) {
      return Failure.pingBehindAudio(pingIntervalMillis / 1000, speed());
    }
    return Failure.noPong(pingIntervalMillis / 1000);
  }

  /**
   * What the link carried lately, in parentheses after a space, for a
   * failure about a slow link; empty before there are two samples.
   */
  String speed() {
    if (samples < 2) return "";
    long nanos = rateToNanos - rateFromNanos;
    long bytesPerSecond = Math.max(0, rateToBytes - rateFromBytes) * 1_000_000_000L / Math.max(1, nanos);
    return String.format(Locale.ROOT, " (it took %.1f kB/s over %.0f s; the audio needs %.1f kB/s)",
        bytesPerSecond / 1000.0, nanos / 1e9, sampleRate * 2 / 1000.0);
  }

  /** [event thread] The service sent something: its time to answer starts again. */
  void heard(long now) {
    lastHeardNanos = now;
  }

  /**
   * [event thread, once the end marker is queued] OkHttp tells nobody when a
   * message has left; its queue running empty after the marker, with no
   * write under way, says it is in the socket. From then on the service has
   * its time to answer, and each message it sends starts that time again.
   * The verdict once that time has passed.
   */
  Failure answer(long now, Figures f, boolean finalSeen) {
    if (!endSent) {
      if (f.queueSize() > 0 || f.writing()) return null;
      endSent = true;
      lastHeardNanos = now;
    }
    if (now - lastHeardNanos > answerTimeoutMillis * NANOS_PER_MILLI) {
      return Failure.noAnswer(finalSeen, answerTimeoutMillis / 1000);
    }
    return null;
  }

  /** [event thread] Whether the end marker has left, and the answer clock runs. */
  boolean endSent() {
    return endSent;
  }

  /** [event thread] Milliseconds until the answer is late, at least 1; only once the clock runs. */
  long answerLeftMillis(long now) {
    return Math.max(1, (lastHeardNanos + answerTimeoutMillis * NANOS_PER_MILLI - now) / NANOS_PER_MILLI + 1);
  }
}

package io.zorvan.rte.extension.halvex;

import java.util.Locale;

/**
 * The verdicts on one connection's link, each returned as a Failure (null:
 * all is well), judged by what the link carries, never by how long one
 * write waited:
 *
 * - dead: nothing has moved for the dead window: no byte came back (no
 *   pong, no message), no write that waited for room got it, while pings
 *   are on their way unanswered (without pings: while a write waits). The
 *   window is the setting's floor, or two round trips and a second when
 *   that is longer. A blackout, where nothing moves, is always dead.
 * - slow: over the slow window (the setting's floor, or twelve round trips
 *   when longer: TCP needs some to open its window) the link delivered less
 *   than the audio needs, and over the window's second half too, while
 *   audio waits to be sent, more of it than at the half's start (a link
 *   catching up after a stall holds less and less). The window counts
 *   from the end of the last silence the link came back from: a stall is
 *   no slow link, and the catching up after it neither. Only with the layer's pings; without them the
 *   bound on held audio names a slow link.
 * - no answer: the answer clock, which starts once the end marker has
 *   reached the service as far as the layer can know (a pong for a ping
 *   written after it; without pings, once it is in the socket), ran out.
 *
 * What the link delivered comes from the pongs (Pinger): each says how much
 * of what was written had arrived, so every rate in a message is one the
 * link really carried, over the window it names. The round trip is the
 * least of the TCP connect's and the pongs'. Without pings the socket's
 * takings while it was full stand in for deliveries.
 *
 * It also sets how far the layer may write ahead of what the pongs have
 * confirmed (`allowance`), so that the socket never holds much that has not
 * left: a ping then waits behind little, and the pongs keep coming on a
 * link that works, however long its round trip.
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

    /** What the socket holds that has not left, as far as can be known without pongs. */
    long heldInSocket(long now);

    /** How long the write under way has waited, in ns; 0 for none. */
    long writeWaitNanos(long now);

    /** Whether a write has waited for room within the last `nanos`. */
    boolean blockedWithin(long now, long nanos);

    /** When a write that waited for room last got it; 0 for never. */
    long lastUnblockedNanos();

    /** Whether a write is under way. */
    boolean writing();

    /** Bytes in OkHttp's own queue. */
    long queueSize();

    /** When a byte last came back over the socket; 0 for never. */
    long lastReadNanos();

    /** The TCP connect's round trip, in ns; 0 unknown. */
    long connectRoundTripNanos();

    /** The layer's own pings on the connection; null for none. */
    Pinger pinger();
  }

  /** Pings and their pongs (Pings), as the watch uses them. */
  interface Pinger {
    boolean send(long now);

    /** Matches the pongs that came; true when any did. */
    boolean poll(long now);

    long outstanding();

    /** When the oldest unanswered ping was queued; 0 for none. */
    long oldestNanos();

    /** When the newest ping was queued; 0 for none. */
    long newestNanos();

    long roundTripNanos();

    /** Bytes written before the last answered ping. */
    long confirmedBytes();
  }

  private static final long S = 1_000_000_000L;
  private static final long NANOS_PER_MILLI = 1_000_000L;
  // What the dead window adds to two round trips: a pong's own jitter.
  private static final long DEAD_MARGIN_NANOS = S;
  // The slow window in round trips: slow start opens a window of 100 kB from
  // ten segments in about four, and the backlog it left needs several more.
  private static final long SLOW_ROUND_TRIPS = 12;
  // How much more than the pongs confirmed over the last round trip the
  // layer may write ahead: a little faster than TCP opens its own window,
  // so that TCP, not the layer, sets the pace, in full segments.
  private static final long GROWTH = 3;
  // Audio waiting that makes a link too slow for it, not only slow.
  private static final long SLOW_BACKLOG_MILLIS = 2000;
  // The least the layer may write ahead of the pongs: a slow link drains it
  // in well under the dead window (0.6 s at 64 kbit/s), so its pongs keep
  // coming; the window opens from there, three times a round trip.
  static final long MIN_ALLOWANCE = 4 << 10;
  // The least silence that is a stall, not the pongs' own spacing.
  private static final long GAP_NANOS = 3 * S / 2;
  // The least window over which the pongs' rate sets the allowance.
  private static final long RATE_NANOS = 2 * S;
  // What a ping takes on the socket at most: its frame, or its TLS record.
  private static final long PING_BYTES = 64;
  // Pings go this often while the event thread ticks for audio, and at each
  // look otherwise (a second); the setting turns them off with 0.
  static final long PING_SPACING_NANOS = S / 4;
  // Without pings, the socket's takings while full, sampled this often.
  private static final long FULL_SAMPLE_NANOS = S / 2;
  // A write that has waited this long has met a full send buffer.
  private static final long BLOCKED_NANOS = 20_000_000L;
  // Deliveries kept: the pongs of the longest window at the densest pings.
  private static final int SAMPLES = 256;
  // How often the held audio is sampled: the ring covers two minutes.
  private static final long HELD_SAMPLE_NANOS = S / 2;

  private final long deadFloorNanos;
  private final long slowFloorNanos;
  private final long answerTimeoutNanos;
  private final int sampleRate;

  private long openedNanos;  // 0: not open yet
  // The last read seen, and when the link last came back from a silence.
  private long lastRead;
  private long steadySince;
  private long writtenAtOpen;
  private long roundTripNanos;  // the least seen; 0 unknown
  private long lastRoundTripNanos;
  // Deliveries: bytes the service had by then (pongs), or the socket took
  // while full (without pings); a ring, oldest first.
  private final long[] sampleNanos = new long[SAMPLES];
  private final long[] sampleBytes = new long[SAMPLES];
  private int samples;
  private int newest = -1;
  // The samples are pongs' (false: a full socket's takings).
  private boolean delivered = true;
  // The audio held, a sample every HELD_SAMPLE_NANOS; a ring, oldest first.
  private final long[] heldNanos = new long[SAMPLES];
  private final long[] held = new long[SAMPLES];
  private int helds;
  private int newestHeld = -1;
  // The answer clock: the end marker has left the layer (its end at
  // `endOffset` of the socket's bytes), then reached the service.
  private boolean endLeft;
  private long endOffset;
  private long endLeftNanos;
  private boolean fullWhenEndLeft;
  private boolean endSent;
  private long lastHeardNanos;

  LinkWatch(Settings settings, int sampleRate) {
    this(settings.millis(Settings.Key.MAX_WRITE_WAIT_SECONDS), settings.millis(Settings.Key.SLOW_LINK_SECONDS),
        settings.millis(Settings.Key.ANSWER_TIMEOUT_SECONDS), sampleRate);
  }

  LinkWatch(long deadFloorMillis, long slowFloorMillis, long answerTimeoutMillis, int sampleRate) {
    this.deadFloorNanos = deadFloorMillis * NANOS_PER_MILLI;
    this.slowFloorNanos = slowFloorMillis * NANOS_PER_MILLI;
    this.answerTimeoutNanos = answerTimeoutMillis * NANOS_PER_MILLI;
    this.sampleRate = sampleRate;
  }

  /** [event thread] The connection is open: what was written (the upgrade) has arrived. */
  void opened(long now, Figures f) {
    openedNanos = now;
    writtenAtOpen = f.written();
    roundTrip(f.connectRoundTripNanos());
    // Without pongs only a full socket's takings say what left.
    if (f.pinger() != null) sample(now, writtenAtOpen);
  }

  /**
   * [event thread] Pings and matches their pongs, then the verdicts on the
   * link: dead, then slow. `heldMillis` is the audio waiting to be sent
   * (the ring and what the connection holds unconfirmed), `audioBytes` the
   * audio handed to the connection so far.
   */
  Failure watch(long now, Figures f, long heldMillis, long audioBytes) {
    if (openedNanos == 0) return null;
    Pinger p = f.pinger();
    if (p != null) {
      if (p.poll(now)) {
        lastRoundTripNanos = p.roundTripNanos();
        roundTrip(lastRoundTripNanos);
        sample(now, Math.max(writtenAtOpen, p.confirmedBytes()));
      }
      if (now - Math.max(p.newestNanos(), openedNanos - PING_SPACING_NANOS) >= PING_SPACING_NANOS) p.send(now);
    } else if (f.writeWaitNanos(now) > BLOCKED_NANOS && (newest < 0 || now - sampleNanos[newest] >= FULL_SAMPLE_NANOS)) {
      sample(now, f.written());
      delivered = false;
    }
    long dead = deadWindowNanos();
    long read = f.lastReadNanos();
    // A silence the link came back from: the slow window starts after it.
    if (read - lastRead > gapNanos() && lastRead != 0) steadySince = read;
    lastRead = read;
    long moved = Math.max(openedNanos, Math.max(read, f.lastUnblockedNanos()));
    if (now - moved >= dead) {
      if (p != null && p.outstanding() > 0 && now - p.oldestNanos() >= dead) {
        return Failure.nothingCameBack(seconds(now - moved), roundTripText());
      }
      if (p == null && f.writeWaitNanos(now) >= dead) {
        return Failure.nothingLeft(seconds(now - moved), roundTripText());
      }
    }
    // Without pongs the layer cannot tell what arrived: the bound on held
    // audio names a slow link there. A link catching up after a stall holds
    // less and less: only a growing backlog is a slow link's.
    long window = slowWindowNanos();
    long heldBefore = heldAt(now - window / 2);
    holding(now, heldMillis);
    if (p != null && now - Math.max(openedNanos, steadySince) >= window && heldMillis >= SLOW_BACKLOG_MILLIS
        && heldBefore >= 0 && heldMillis > heldBefore) {
      long need = neededBytesPerSecond(f.written(), audioBytes);
      long over = rate(window);
      long lately = rate(window / 2);
      if (over >= 0 && lately >= 0 && over < need && lately < need) {
        return Failure.tooSlow(speed(window, over, need));
      }
    }
    return null;
  }

  /**
   * [event thread] The verdict on OkHttp's own ping gone unanswered (only
   * where the layer cannot ping itself): slow when audio waits behind it
   * and the socket took some lately, else dead.
   */
  Failure pongMissed(long now, Figures f, long pingIntervalMillis) {
    if (f.blockedWithin(now, pingIntervalMillis * NANOS_PER_MILLI) || f.queueSize() > sampleRate * 2L) {
      return Failure.pingBehindAudio(pingIntervalMillis / 1000, speed());
    }
    return Failure.noPong(pingIntervalMillis / 1000);
  }

  /**
   * [event thread] How many bytes the connection may hold that the pongs
   * have not confirmed: three times the rate they confirmed (over two
   * seconds, or a round trip and a ping spacing when longer) for a round
   * trip and a ping spacing, so the layer opens its window a little faster
   * than TCP does, once a round trip, and never writes far ahead of what
   * the link carries: a ping then waits behind little. No bound without the
   * layer's pings.
   */
  long allowance(Figures f) {
    if (f.pinger() == null) return Long.MAX_VALUE;
    long lag = roundTripNanos + PING_SPACING_NANOS;
    // Over two seconds at least: pongs come in bursts, and a burst taken for
    // the link's rate would fill its queue.
    long rate = recentRate(Math.max(lag, RATE_NANOS));
    // Until the pongs say more, what the audio needs over half a round trip:
    // a slow link then still sees its pongs come while it drains it.
    long least = Math.max(MIN_ALLOWANCE, sampleRate * 2L * roundTripNanos / 2 / S);
    return rate <= 0 ? least : Math.max(least, GROWTH * rate * lag / S);
  }

  /**
   * [event thread] How many bytes the connection may take in one tick (10
   * ms) with the layer's pings: three times what the link delivers in one,
   * and twice what the audio needs at least, so the writes spread over
   * time, pings go out between them, and the pongs keep coming steadily
   * instead of all at once after a burst. No bound without the pings.
   */
  long perTick(Figures f, long audioBytes) {
    if (f.pinger() == null) return Long.MAX_VALUE;
    long rate = Math.max(0, recentRate(Math.max(roundTripNanos + PING_SPACING_NANOS, RATE_NANOS)));
    long need = neededBytesPerSecond(f.written(), audioBytes);
    return Math.max(2 * need, GROWTH * rate) * AudioHandoff.TICK_MILLIS / 1000;
  }

  /**
   * [event thread] Bytes written to the socket that the service has not had
   * as far as the layer knows; the pings on their way do not count, so an
   * idle connection holds nothing.
   */
  long unconfirmed(Figures f, long now) {
    Pinger p = f.pinger();
    if (p == null) return f.heldInSocket(now);
    long bytes = f.written() - Math.max(writtenAtOpen, p.confirmedBytes());
    return bytes <= PING_BYTES * p.outstanding() ? 0 : bytes;
  }

  /** What the link delivered lately, for the words of a full queue; empty before there is a figure. */
  String speed() {
    long window = slowWindowNanos();
    long over = rate(window);
    if (over < 0) over = rate(window / 2);
    if (over < 0) return "";
    return speed(Math.min(window, span()), over, neededBytesPerSecond(0, 0));
  }

  private String speed(long window, long bytesPerSecond, long need) {
    return String.format(Locale.ROOT, " (%s %.1f kB/s over the last %.0f s; the audio needs %.1f kB/s%s)",
        delivered ? "it carried" : "the socket, full, took", bytesPerSecond / 1000.0, window / 1e9, need / 1000.0,
        roundTripText());
  }

  private String roundTripText() {
    if (roundTripNanos == 0) return "";
    return roundTripNanos < S ? String.format(Locale.ROOT, "; round trip %d ms", roundTripNanos / NANOS_PER_MILLI)
        : String.format(Locale.ROOT, "; round trip %.1f s", roundTripNanos / 1e9);
  }

  private static long seconds(long nanos) {
    return nanos / S;
  }

  /** [event thread] The dead window: the floor, or two round trips and a second when longer. */
  long deadWindowNanos() {
    return Math.max(deadFloorNanos, 2 * roundTripNanos + DEAD_MARGIN_NANOS);
  }

  // A silence longer than this between the pongs (which come four times a
  // second while audio streams, once a second otherwise) is a stall.
  private long gapNanos() {
    return Math.max(GAP_NANOS, roundTripNanos + S);
  }

  /** [event thread] The slow window: the floor, or twelve round trips when longer. */
  long slowWindowNanos() {
    return Math.max(slowFloorNanos, SLOW_ROUND_TRIPS * roundTripNanos);
  }

  /** [event thread] The least round trip seen, in ns; 0 unknown. */
  long roundTripNanos() {
    return roundTripNanos;
  }

  private void roundTrip(long nanos) {
    if (nanos > 0 && (roundTripNanos == 0 || nanos < roundTripNanos)) roundTripNanos = nanos;
  }

  // What the audio needs in the connection's bytes: its own rate and the
  // framing on the way (WebSocket headers, TLS records), as measured so far.
  private long neededBytesPerSecond(long written, long audioBytes) {
    long audio = sampleRate * 2L;
    if (audioBytes < audio || written - writtenAtOpen <= audioBytes) return audio;
    return audio * (written - writtenAtOpen) / audioBytes;
  }

  private void holding(long now, long millis) {
    if (newestHeld >= 0 && now - heldNanos[newestHeld] < HELD_SAMPLE_NANOS) return;
    newestHeld = (newestHeld + 1) % SAMPLES;
    heldNanos[newestHeld] = now;
    held[newestHeld] = millis;
    if (helds < SAMPLES) helds++;
  }

  // The audio held at the latest sample at or before `at`; -1 for none.
  private long heldAt(long at) {
    for (int k = 0; k < helds; k++) {
      int i = (newestHeld - k + SAMPLES) % SAMPLES;
      if (heldNanos[i] <= at) return held[i];
    }
    return -1;
  }

  private void sample(long now, long bytes) {
    newest = (newest + 1) % SAMPLES;
    sampleNanos[newest] = now;
    sampleBytes[newest] = bytes;
    if (samples < SAMPLES) samples++;
  }

  // The time the samples cover.
  private long span() {
    if (samples < 2) return 0;
    return sampleNanos[newest] - sampleNanos[(newest - samples + 1 + SAMPLES) % SAMPLES];
  }

  // Bytes a second delivered between the newest sample and the latest one
  // at least `window` before it; -1 when the samples do not reach back so far.
  private long rate(long window) {
    if (samples < 2) return -1;
    long to = sampleNanos[newest];
    for (int k = 1; k < samples; k++) {
      int i = (newest - k + SAMPLES) % SAMPLES;
      long nanos = to - sampleNanos[i];
      if (nanos >= window) return Math.max(0, sampleBytes[newest] - sampleBytes[i]) * S / Math.max(1, nanos);
    }
    return -1;
  }

  // Bytes a second delivered over about the last `window`: between the
  // newest sample and the newest one at least that much older, or the oldest.
  private long recentRate(long window) {
    if (samples < 2) return -1;
    long to = sampleNanos[newest];
    for (int k = 1; k < samples; k++) {
      int i = (newest - k + SAMPLES) % SAMPLES;
      long nanos = to - sampleNanos[i];
      if (nanos >= window || k == samples - 1) {
        return Math.max(0, sampleBytes[newest] - sampleBytes[i]) * S / Math.max(1, nanos);
      }
    }
    return -1;
  }

  /** [event thread] The service sent something: its time to answer starts again. */
  void heard(long now) {
    lastHeardNanos = now;
  }

  /**
   * [event thread, once the end marker is queued] The marker has left the
   * layer once OkHttp's queue has run empty after it with no write under
   * way; it has reached the service once a pong says every byte up to it
   * has (without pings, as soon as it has left). From then on the service
   * has its time to answer, and each message it sends starts that time
   * again. The verdict once that time has passed; a marker that may still
   * be in a socket that was full when it went in is a slow link's.
   */
  Failure answer(long now, Figures f, boolean finalSeen) {
    if (!endLeft) {
      if (f.queueSize() > 0 || f.writing()) return null;
      endLeft = true;
      endOffset = f.written();
      endLeftNanos = now;
      fullWhenEndLeft = f.blockedWithin(now, slowWindowNanos());
    }
    Pinger p = f.pinger();
    if (!endSent) {
      if (p != null && Math.max(writtenAtOpen, p.confirmedBytes()) < endOffset) return null;
      endSent = true;
      lastHeardNanos = now;
    }
    if (now - lastHeardNanos > answerTimeoutNanos) {
      if (p == null && fullWhenEndLeft && !finalSeen) {
        return Failure.markerInFullSocket(seconds(now - endLeftNanos), speed());
      }
      return Failure.noAnswer(finalSeen, answerTimeoutNanos / S);
    }
    return null;
  }

  /** [event thread] Whether the end marker has left the layer (it may still be on its way). */
  boolean endLeft() {
    return endLeft;
  }

  /** [event thread] Whether the end marker has reached the service, and the answer clock runs. */
  boolean endSent() {
    return endSent;
  }

  /** [event thread] Milliseconds until the answer is late, at least 1; only once the clock runs. */
  long answerLeftMillis(long now) {
    return Math.max(1, (lastHeardNanos + answerTimeoutNanos - now) / NANOS_PER_MILLI + 1);
  }
}

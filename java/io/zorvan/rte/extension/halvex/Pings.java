package io.zorvan.rte.extension.halvex;

import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicLongArray;
import okhttp3.WebSocket;

/**
 * The layer's own pings on one connection, each answered by a pong that
 * says two things: the link carries both ways, and every byte written to
 * the socket before the ping has reached the service (TCP keeps the order).
 * So the pongs give the round trip as the stream sees it and the bytes that
 * have really arrived, on ws:// and wss:// alike, on a desktop VM and on
 * Android, whatever the layer's socket sees of the frames.
 *
 * OkHttp 3 has no public ping, and its own pinger fails the connection when
 * one pong is later than its fixed interval, which a long round trip, or
 * audio queued ahead of the ping, overruns on a link that works. So
 * OkHttp's pinger is off, and the layer's pings are written on OkHttp's own
 * writer thread (its WebSocket's executor, where its pinger runs too, so
 * nothing else writes meanwhile) through the method its pinger uses, with
 * the pinger's "awaiting a pong" flag cleared first, so that several pings
 * may be on their way; pongs come back in order and OkHttp counts them.
 * Where OkHttp's internals are not as expected (`available()` false),
 * OkHttp's own pinger runs instead, at the setting's interval. A service
 * that sends pongs nobody asked for would make pings look answered early.
 *
 * Threads: made, sent and polled on the event thread; each ping's write and
 * its figures on OkHttp's writer thread, handed over in atomic arrays.
 */
final class Pings implements LinkWatch.Pinger {
  /** Pings on their way at most; past it none is sent until some are answered. */
  static final int MAX_OUTSTANDING = 64;
  private static final String REAL_WEB_SOCKET = "okhttp3.internal.ws.RealWebSocket";
  private static final Field EXECUTOR;
  private static final Field AWAITING_PONG;
  private static final Method WRITE_PING;
  private static final Method PONG_COUNT;

  static {
    Field executor = null;
    Field awaiting = null;
    Method writePing = null;
    Method pongCount = null;
    try {
      Class<?> c = Class.forName(REAL_WEB_SOCKET);
      executor = c.getDeclaredField("executor");
      awaiting = c.getDeclaredField("awaitingPong");
      writePing = c.getDeclaredMethod("writePingFrame");
      pongCount = c.getDeclaredMethod("receivedPongCount");
      executor.setAccessible(true);
      awaiting.setAccessible(true);
      writePing.setAccessible(true);
      pongCount.setAccessible(true);
      if (!Executor.class.isAssignableFrom(executor.getType()) || awaiting.getType() != boolean.class
          || pongCount.getReturnType() != int.class) {
        executor = null;
      }
    } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
      executor = null;
    }
    EXECUTOR = executor;
    AWAITING_PONG = executor == null ? null : awaiting;
    WRITE_PING = executor == null ? null : writePing;
    PONG_COUNT = executor == null ? null : pongCount;
  }

  private final WebSocket socket;
  private final WriteWatch writes;
  // Per ping, by its number modulo MAX_OUTSTANDING: the socket's count with
  // the ping in it, and when; written on OkHttp's writer thread once the
  // ping is in the socket, read once answered.
  private final AtomicLongArray writtenThrough = new AtomicLongArray(MAX_OUTSTANDING);
  private final AtomicLongArray writtenNanos = new AtomicLongArray(MAX_OUTSTANDING);
  // Event thread only.
  private final long[] queuedNanos = new long[MAX_OUTSTANDING];
  private long queued;  // pings queued so far
  private long answered;  // pongs matched so far
  private int pongBase = -1;  // OkHttp's count before the first ping
  private long roundTripNanos;
  private long confirmedBytes;

  private Pings(WebSocket socket, WriteWatch writes) {
    this.socket = socket;
    this.writes = writes;
  }

  /** Whether OkHttp's internals let the layer ping; else OkHttp's own pinger must. */
  static boolean available() {
    return EXECUTOR != null;
  }

  /** [event thread] The pings of `socket` (OkHttp's), or null where they cannot be had. */
  static Pings of(WebSocket socket, WriteWatch writes) {
    return available() && socket.getClass().getName().equals(REAL_WEB_SOCKET) ? new Pings(socket, writes) : null;
  }

  /**
   * [event thread, once the connection is open] Queues a ping on OkHttp's
   * writer thread; false when none went (OkHttp has no writer yet, the
   * connection is over, or too many are on their way).
   */
  @Override
  public boolean send(long now) {
    if (queued - answered >= MAX_OUTSTANDING) return false;
    Executor executor;
    try {
      executor = (Executor) EXECUTOR.get(socket);
      if (pongBase < 0) pongBase = (Integer) PONG_COUNT.invoke(socket);
    } catch (ReflectiveOperationException | RuntimeException e) {
      return false;
    }
    // OkHttp makes its writer thread once the upgrade is through.
    if (executor == null) return false;
    final int slot = (int) (queued % MAX_OUTSTANDING);
    writtenThrough.set(slot, -1);
    try {
      executor.execute(new Runnable() {
        @Override
        public void run() {
          try {
            synchronized (socket) {
              AWAITING_PONG.setBoolean(socket, false);
            }
            WRITE_PING.invoke(socket);
          } catch (ReflectiveOperationException | RuntimeException e) {
            // The connection is failing; its own callback says why.
          }
          writtenNanos.set(slot, System.nanoTime());
          // Nothing else writes on this thread meanwhile: the count is exact,
          // the ping's own bytes in it.
          writtenThrough.set(slot, writes.written());
        }
      });
    } catch (RuntimeException e) {
      // Shut down: the connection is over.
      return false;
    }
    queuedNanos[slot] = now;
    queued++;
    return true;
  }

  /** [event thread] Matches the pongs that have come to the pings, oldest first; true when any came. */
  @Override
  public boolean poll(long now) {
    if (queued == answered) return false;
    long pongs;
    try {
      pongs = (Integer) PONG_COUNT.invoke(socket) - pongBase;
    } catch (ReflectiveOperationException | RuntimeException e) {
      return false;
    }
    boolean any = false;
    while (answered < queued && answered < pongs) {
      int slot = (int) (answered % MAX_OUTSTANDING);
      long before = writtenThrough.get(slot);
      // Its write's figures come first; a pong before them is not its own.
      if (before < 0) break;
      answered++;
      any = true;
      roundTripNanos = Math.max(1, now - Math.max(queuedNanos[slot], Math.min(now, writtenNanos.get(slot))));
      confirmedBytes = Math.max(confirmedBytes, before);
    }
    return any;
  }

  /** [event thread] Pings on their way, unanswered. */
  @Override
  public long outstanding() {
    return queued - answered;
  }

  /** [event thread] When the oldest unanswered ping was queued; 0 for none. */
  @Override
  public long oldestNanos() {
    return queued == answered ? 0 : queuedNanos[(int) (answered % MAX_OUTSTANDING)];
  }

  /** [event thread] When the newest ping was queued; 0 for none. */
  @Override
  public long newestNanos() {
    return queued == 0 ? 0 : queuedNanos[(int) ((queued - 1) % MAX_OUTSTANDING)];
  }

  /** [event thread] The last answered ping's round trip, from its write to its pong, in ns; 0 for none. */
  @Override
  public long roundTripNanos() {
    return roundTripNanos;
  }

  /** [event thread] Bytes written to the socket that the service has had, as the pongs say. */
  @Override
  public long confirmedBytes() {
    return confirmedBytes;
  }
}
